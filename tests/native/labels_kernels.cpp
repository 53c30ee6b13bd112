// The layout stages for the tests, through ctypes: the module's indexed
// stages and the reference scans of every pair, on the same arrays.
#include "labels/cleanup.hpp"
#include "labels/simulate.hpp"
#include "labels_reference.hpp"

namespace {

struct Scene {
    float* centers;
    const float* anchors;
    const float* half_width;
    const float* half_height;
    std::uint32_t n;
    const float* scatter;
    std::uint32_t m;
    const float* frame;  // left, bottom, right, top
    const float* width;
    float* velocity;
    float padding, attraction, push, min_sep2;
    std::uint32_t max_iter;
    float* ex;
    float* ey;
};

}  // namespace

/// stages: 1 simulation, 2 clean-up, 3 both.
extern "C" void layout_indexed(const Scene* s, int stages) {
    using namespace sorvane::labels;
    const Labels labels{s->centers, s->anchors, s->half_width, s->half_height, s->n};
    const Points points(s->scatter, s->m);
    const Frame frame{s->frame[0], s->frame[1], s->frame[2], s->frame[3]};
    Index index(labels, points, frame, s->padding);
    if (stages & 1)
        simulate_labels(labels, frame, points, s->width, s->velocity,
                        SimulateParams{s->padding, s->attraction, s->push, s->min_sep2, s->max_iter}, index);
    if (stages & 2) cleanup_labels(labels, frame, s->padding, points, s->ex, s->ey, index);
}

extern "C" void layout_reference(const Scene* s, int stages) {
    using namespace reference;
    const Labels labels{s->centers, s->anchors, s->half_width, s->half_height, s->n};
    const Points points(s->scatter, s->m);
    const Frame frame{s->frame[0], s->frame[1], s->frame[2], s->frame[3]};
    if (stages & 1)
        simulate_labels(labels, frame, points, s->width, s->velocity,
                        SimulateParams{s->padding, s->attraction, s->push, s->min_sep2, s->max_iter});
    if (stages & 2) cleanup_labels(labels, frame, s->padding, points, s->ex, s->ey);
}
