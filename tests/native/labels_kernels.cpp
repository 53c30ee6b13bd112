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

/// stages: 1 simulation, 2 clean-up, 3 both. Writes the iterations and the
/// cycles run to counts[0] and counts[1].
extern "C" void layout_indexed(const Scene* s, int stages, std::uint32_t* counts) {
    using namespace sorvane::labels;
    const Labels labels{s->centers, s->anchors, s->half_width, s->half_height, s->n};
    const Points points(s->scatter, s->m);
    const Frame frame{s->frame[0], s->frame[1], s->frame[2], s->frame[3]};
    Index index(labels, points, frame, s->padding);
    if (stages & 1)
        counts[0] = simulate_labels(labels, frame, points, s->width, s->velocity,
                                    SimulateParams{s->padding, s->attraction, s->push, s->min_sep2, s->max_iter},
                                    index);
    if (stages & 2) counts[1] = cleanup_labels(labels, frame, s->padding, points, s->ex, s->ey, index);
}

extern "C" void layout_reference(const Scene* s, int stages, std::uint32_t* counts) {
    using namespace reference;
    const Labels labels{s->centers, s->anchors, s->half_width, s->half_height, s->n};
    const Points points(s->scatter, s->m);
    const Frame frame{s->frame[0], s->frame[1], s->frame[2], s->frame[3]};
    if (stages & 1)
        counts[0] = simulate_labels(labels, frame, points, s->width, s->velocity,
                                    SimulateParams{s->padding, s->attraction, s->push, s->min_sep2, s->max_iter});
    if (stages & 2) counts[1] = cleanup_labels(labels, frame, s->padding, points, s->ex, s->ey);
}

// The stages' building blocks, for fixtures checked by hand. Label centres and
// extents are passed as small arrays: label i at (c[2i], c[2i+1]).

namespace {
sorvane::labels::Labels two(float* c, const float* a, const float* hw, const float* hh) {
    return {c, a, hw, hh, 2};
}
}  // namespace

extern "C" int helper_separate(float* c, const float* hw, const float* hh) {
    const float a[4] = {};
    return sorvane::labels::separate(two(c, a, hw, hh), 0, 1);
}

extern "C" int helper_push_off_point(float* c, float hw, float hh, float px, float py) {
    const float a[4] = {}, w[2] = {hw, hw}, h[2] = {hh, hh};
    return sorvane::labels::push_off_point(two(c, a, w, h), 0, c[0] - px, c[1] - py);
}

extern "C" int helper_clear_own_anchor(float* c, const float* anchor, float hw, float hh, const float* frame,
                                       float padding) {
    const float w[2] = {hw, hw}, h[2] = {hh, hh};
    const float a[4] = {anchor[0], anchor[1], 0.0f, 0.0f};
    return sorvane::labels::clear_own_anchor(two(c, a, w, h), 0,
                                             sorvane::labels::Frame{frame[0], frame[1], frame[2], frame[3]}, padding);
}

extern "C" int helper_crosses(const float* p) {
    return sorvane::labels::crosses(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

extern "C" int helper_clips(const float* p) {
    return sorvane::labels::clips(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

extern "C" int helper_near_box(float dx, float dy, float hw, float hh, float padding) {
    return sorvane::labels::near_box(dx, dy, hw, hh, padding + hw, padding + hh, padding * padding);
}

/// The force of `count` terms at offsets (d[2k], d[2k+1]); out: fx, fy, contacts.
extern "C" void helper_force(const float* d, std::uint32_t count, float strength, float min_sep2, float* out) {
    sorvane::labels::Force f;
    for (std::uint32_t k = 0; k < count; ++k) f.add(d[2 * k], d[2 * k + 1], strength, min_sep2);
    out[0] = f.fx;
    out[1] = f.fy;
    out[2] = static_cast<float>(f.contacts);
}

extern "C" float helper_clamp(float x, float lo, float hi) { return sorvane::labels::clamp_low_first(x, lo, hi); }
