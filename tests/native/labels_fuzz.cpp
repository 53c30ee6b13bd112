// Scenes of arbitrary floats (NaN, infinities, huge and tiny values, boxes
// wider than the frame) through both layout stages, indexed and as the plain
// scans of every pair: run under the sanitizers, this checks that the stages
// stay inside their arrays for any input, and that the two give the same bits.
//
//   labels_fuzz <scenes> <seed>     exit status 0 when every scene agreed
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "labels/cleanup.hpp"
#include "labels/simulate.hpp"
#include "labels_reference.hpp"

namespace {

// Draws from a 64-bit Mersenne Twister seeded from the command line, so a given seed replays the
// same scenes; below(n) reduces a raw draw modulo n and is only called here with non-zero
// constants.
struct Rng {
    std::mt19937_64 engine;
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine() % n); }
    /// Mostly ordinary coordinates, sometimes a special value.
    float value(float lo, float hi) {
        // Cases 0 to 6 give a special value, so about 7 draws in 40 are NaN, an infinity, a
        // magnitude near the float limit, a tiny value or zero; the rest are uniform in [lo, hi).
        switch (below(40)) {
            case 0: return std::nanf("");
            case 1: return INFINITY;
            case 2: return -INFINITY;
            case 3: return 3.0e38f;
            case 4: return -1.0e30f;
            case 5: return 1e-30f;
            case 6: return 0.0f;
            default: return static_cast<float>(lo + (hi - lo) * uniform());
        }
    }
};

// Centres, anchors, scatter and velocity hold interleaved x, y pairs; hw, hh and width hold one
// value per label; frame holds the four values handed to Frame in order.
struct Scene {
    std::uint32_t n, m;
    std::vector<float> centers, anchors, hw, hh, scatter, width, velocity;
    float frame[4];
    float padding, attraction, push, min_sep2;
    std::uint32_t max_iter;
};

Scene make(Rng& rng) {
    Scene s;
    // Up to 13 labels; about a third of scenes get no scatter points, and the rest 0 to 59.
    s.n = rng.below(14);
    s.m = rng.below(3) == 0 ? 0 : rng.below(60);
    // In one scene of three, every drawn value may be special, including frame edges, sizes and
    // parameters.
    const bool wild = rng.below(3) == 0;  // special values everywhere
    auto v = [&](float lo, float hi) { return wild ? rng.value(lo, hi) : static_cast<float>(lo + (hi - lo) * rng.uniform()); };
    s.frame[0] = v(0, 50);
    s.frame[1] = v(0, 50);
    // One time in eight, an edge equals its opposite, so the frame has zero width or height.
    s.frame[2] = s.frame[0] + (rng.below(8) == 0 ? 0.0f : v(20, 300));
    s.frame[3] = s.frame[1] + (rng.below(8) == 0 ? 0.0f : v(20, 300));
    for (std::uint32_t i = 0; i < s.n; ++i) {
        const float ax = v(-20, 350), ay = v(-20, 350);
        s.anchors.push_back(ax);
        s.anchors.push_back(ay);
        // One time in four, the centre starts exactly on its anchor.
        s.centers.push_back(rng.below(4) == 0 ? ax : v(-20, 350));
        s.centers.push_back(rng.below(4) == 0 ? ay : v(-20, 350));
        // One label in ten gets a half-width that may be negative or wider than the frame.
        s.hw.push_back(rng.below(10) == 0 ? v(-5, 400) : v(2, 40));
        s.hh.push_back(v(2, 15));
        s.width.push_back(v(0, 1));
        s.velocity.push_back(0.0f);
        s.velocity.push_back(0.0f);
    }
    for (std::uint32_t k = 0; k < s.m; ++k) {
        s.scatter.push_back(v(-20, 350));
        s.scatter.push_back(v(-20, 350));
    }
    // Rows ascending by x, NaN x last, as the driver sorts them.
    std::vector<std::uint32_t> order(s.m);
    for (std::uint32_t k = 0; k < s.m; ++k) order[k] = k;
    // NaN compares greater than everything and equal to other NaNs, so NaN x rows sink to the end;
    // the stable sort keeps equal keys in drawn order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const float xa = s.scatter[2 * a], xb = s.scatter[2 * b];
        if (std::isnan(xa)) return false;
        if (std::isnan(xb)) return true;
        return xa < xb;
    });
    std::vector<float> sorted;
    for (std::uint32_t k : order) {
        sorted.push_back(s.scatter[2 * k]);
        sorted.push_back(s.scatter[2 * k + 1]);
    }
    s.scatter = sorted;
    s.padding = rng.below(10) == 0 ? v(-3, 40) : 4.0f;
    s.attraction = v(0, 0.2f);
    s.push = v(0, 100);
    s.min_sep2 = v(0, 50);
    // Zero iterations is among the draws.
    s.max_iter = rng.below(40);
    return s;
}

template <class Run>
std::vector<float> run(Scene s, Run&& layout) {
    std::vector<float> ex(s.n + 1), ey(s.n + 1);
    layout(s, ex.data(), ey.data());
    return s.centers;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults are 200 scenes and seed 1.
    const int scenes = argc > 1 ? std::atoi(argv[1]) : 200;
    Rng rng{std::mt19937_64(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1)};
    int differ = 0;
    for (int k = 0; k < scenes; ++k) {
        const Scene scene = make(rng);
        // The indexed layout builds one Index and passes it to both stages; the plain one calls
        // the reference stages without it.
        const auto indexed = run(scene, [](Scene& s, float* ex, float* ey) {
            using namespace sorvane::labels;
            const Labels labels{s.centers.data(), s.anchors.data(), s.hw.data(), s.hh.data(), s.n};
            const Points points(s.scatter.data(), s.m);
            const Frame frame{s.frame[0], s.frame[1], s.frame[2], s.frame[3]};
            Index index(labels, points, frame, s.padding);
            simulate_labels(labels, frame, points, s.width.data(), s.velocity.data(),
                            SimulateParams{s.padding, s.attraction, s.push, s.min_sep2, s.max_iter}, index);
            cleanup_labels(labels, frame, s.padding, points, ex, ey, index);
        });
        const auto plain = run(scene, [](Scene& s, float* ex, float* ey) {
            using namespace reference;
            const Labels labels{s.centers.data(), s.anchors.data(), s.hw.data(), s.hh.data(), s.n};
            const Points points(s.scatter.data(), s.m);
            const Frame frame{s.frame[0], s.frame[1], s.frame[2], s.frame[3]};
            simulate_labels(labels, frame, points, s.width.data(), s.velocity.data(),
                            SimulateParams{s.padding, s.attraction, s.push, s.min_sep2, s.max_iter});
            cleanup_labels(labels, frame, s.padding, points, ex, ey);
        });
        // Bitwise comparison, so matching NaNs count as equal but +0 and -0 differ. Both vectors
        // have n pairs, and a scene with no labels is skipped.
        if (!indexed.empty() && std::memcmp(indexed.data(), plain.data(), indexed.size() * sizeof(float)) != 0) {
            std::printf("scene %d (n %u, m %u) differs\n", k, scene.n, scene.m);
            ++differ;
        }
    }
    std::printf("%d of %d scenes differ\n", differ, scenes);
    // Exit status 1 if any scene differed.
    return differ == 0 ? 0 : 1;
}
