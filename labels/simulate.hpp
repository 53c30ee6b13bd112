// The force simulation: label boxes repel one another while they overlap,
// points repel a box that comes within `padding` of them, and a box that
// touches nothing is pulled back toward its point by a damped spring. Labels
// whose leader lines cross exchange places.
#pragma once

#include <utility>

#include "geometry.hpp"

namespace sorvane::labels {

inline constexpr float push_decay = 0.99999f;
inline constexpr float pull_decay = 0.9999f;

struct SimulateParams {
    float padding;       ///< clearance between a box and a point, pixels
    float attraction;    ///< spring strength before decay
    float initial_push;  ///< repulsion strength before decay
    float min_sep2;      ///< floor of every squared distance in a force term
    std::uint32_t max_iter;
};

/// The sum of one label's force terms and its contact count. Terms are added
/// in a fixed order (labels, anchors, background points, each ascending), which
/// fixes the rounding of the sums.
struct Force {
    float fx = 0.0f, fy = 0.0f;
    std::uint64_t contacts = 0;

    /// Repulsion from an object at (dx, dy) from the centre: strength / d³
    /// along (dx, dy), the component on the axis where the two are closer
    /// doubled.
    void add(float dx, float dy, float strength, float min_sep2) {
        float d2 = dx * dx + dy * dy;
        if (d2 < min_sep2) d2 = min_sep2;
        const float q = strength / (d2 * std::sqrt(d2));
        const float tx = q * dx, ty = q * dy;
        if (std::fabs(dx) > std::fabs(dy)) {
            fx = fx + tx;
            fy = fy + 2.0f * ty;
        } else {
            fx = fx + 2.0f * tx;
            fy = fy + ty;
        }
        ++contacts;
    }
};

/// Is a point at (dx, dy) from a box centre within `padding` of the box:
/// inside the padded rectangle and within the rounded corners.
inline bool near_box(float dx, float dy, float hw, float hh, float reach_x, float reach_y, float padding2) {
    const float adx = std::fabs(dx), ady = std::fabs(dy);
    if (!(adx <= reach_x && ady <= reach_y)) return false;
    float ox = adx - hw, oy = ady - hh;
    if (!(ox > 0.0f)) ox = 0.0f;
    if (!(oy > 0.0f)) oy = 0.0f;
    return ox * ox + oy * oy <= padding2;
}

/// Moves `labels.centers` (and `velocity`, n × 2) by at most `max_iter`
/// iterations. `width`: n weights in [0, 1]; a wider label keeps more of its
/// velocity. `points`: background points ascending by x. Allocates nothing.
inline void simulate_labels(const Labels& labels, const Frame& frame, const Points& points, const float* width,
                            float* velocity, const SimulateParams& p) {
    const std::uint32_t n = labels.n;
    if (p.max_iter == 0 || n == 0) return;
    const float padding2 = p.padding * p.padding;
    float push = p.initial_push, pull = p.attraction;
    for (std::uint32_t k = 1;; ++k) {
        push = push * push_decay;
        pull = pull * pull_decay;
        const float point_push = (p.padding * 100.0f) * push;
        std::uint64_t T = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const float hw = labels.half_width[i], hh = labels.half_height[i];
            const float reach_x = p.padding + hw, reach_y = p.padding + hh;
            const float cx = labels.cx(i), cy = labels.cy(i);
            Force f;
            for (std::uint32_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const float dx = cx - labels.cx(j), dy = cy - labels.cy(j);
                if (hw + labels.half_width[j] > std::fabs(dx) && hh + labels.half_height[j] > std::fabs(dy))
                    f.add(dx, dy, push, p.min_sep2);
            }
            for (std::uint32_t j = 0; j < n; ++j) {
                const float dx = cx - labels.ax(j), dy = cy - labels.ay(j);
                if (near_box(dx, dy, hw, hh, reach_x, reach_y, padding2)) f.add(dx, dy, point_push, p.min_sep2);
            }
            if (points.m > 0) {
                const float end = cx + reach_x;
                for (std::uint32_t s = first_at_or_after(points, cx - reach_x); s < points.m && !(points.x(s) > end);
                     ++s) {
                    const float dx = cx - points.x(s), dy = cy - points.y(s);
                    if (near_box(dx, dy, hw, hh, reach_x, reach_y, padding2))
                        f.add(dx, dy, point_push, p.min_sep2);
                }
            }
            T += f.contacts;
            const float ax = labels.ax(i), ay = labels.ay(i);
            if (f.contacts == 0) {
                f.fx = pull * (ax - cx);
                f.fy = pull * (ay - cy);
            }
            const float boost = f.contacts <= 10 ? 1.0f + 0.05f * static_cast<float>(f.contacts) : 1.5f;
            const float factor = (width[i] + 0.000001f) * 0.7f * boost;
            float* v = velocity + 2 * static_cast<std::size_t>(i);
            v[0] = v[0] * factor + f.fx;
            v[1] = v[1] * factor + f.fy;
            float x = clamp_low_first(cx + v[0], frame.left + hw, frame.right - hw);
            float y = clamp_low_first(cy + v[1], frame.bottom + hh, frame.top - hh);
            // The leash: at most 2 × hw from the anchor, whatever the direction.
            const float lx = x - ax, ly = y - ay;
            const float distance = std::sqrt(lx * lx + ly * ly);
            const float radius = 2.0f * hw;
            if (distance > radius) {
                const float scale = radius / distance;
                x = ax + lx * scale;
                y = ay + ly * scale;
            }
            labels.cx(i) = x;
            labels.cy(i) = y;
            if (T == 0 || k % 5 == 0) {
                for (std::uint32_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    if (crosses(labels.cx(i), labels.cy(i), ax, ay, labels.cx(j), labels.cy(j), labels.ax(j),
                                labels.ay(j))) {
                        std::swap(labels.cx(i), labels.cx(j));
                        std::swap(labels.cy(i), labels.cy(j));
                        ++T;
                    }
                }
            }
        }
        if (T == 0 || k == p.max_iter) return;
    }
}

}  // namespace sorvane::labels
