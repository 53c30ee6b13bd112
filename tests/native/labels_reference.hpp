// The layout stages as the plain scans of every pair, a literal reading of
// their definition, kept for the tests: the module's indexed stages must give
// the same layout, bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "labels/cleanup.hpp"
#include "labels/simulate.hpp"

namespace reference {

// The building blocks are the module's own, tested on their own; what differs
// here is only how the stages find the pairs they act on.
using sorvane::labels::clamp_low_first;
using sorvane::labels::clear_own_anchor;
using sorvane::labels::clips;
using sorvane::labels::crosses;
using sorvane::labels::first_at_or_after;
using sorvane::labels::Force;
using sorvane::labels::Frame;
using sorvane::labels::Labels;
using sorvane::labels::line_end;
using sorvane::labels::max_separation_passes;
using sorvane::labels::move_label;
using sorvane::labels::near_box;
using sorvane::labels::opposite;
using sorvane::labels::Points;
using sorvane::labels::pull_decay;
using sorvane::labels::push_decay;
using sorvane::labels::push_off_line;
using sorvane::labels::push_off_point;
using sorvane::labels::side;
using sorvane::labels::SimulateParams;

/// Moves `labels.centers` (and `velocity`, n × 2) by at most `max_iter`
/// iterations. `width`: n weights in [0, 1]; a wider label keeps more of its
/// velocity. `points`: background points ascending by x. Allocates nothing.
inline std::uint32_t simulate_labels(const Labels& labels, const Frame& frame, const Points& points, const float* width,
                            float* velocity, const SimulateParams& p) {
    const std::uint32_t n = labels.n;
    if (p.max_iter == 0 || n == 0) return 0;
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
            move_label(labels, frame, width, velocity, i, f, pull);
            if (T == 0 || k % 5 == 0) {
                for (std::uint32_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    if (crosses(labels.cx(i), labels.cy(i), labels.ax(i), labels.ay(i), labels.cx(j), labels.cy(j), labels.ax(j),
                                labels.ay(j))) {
                        std::swap(labels.cx(i), labels.cx(j));
                        std::swap(labels.cy(i), labels.cy(j));
                        ++T;
                    }
                }
            }
        }
        if (T == 0 || k == p.max_iter) return k;
    }
}

/// Every box clamped into the frame shrunk by its half extents.
inline void clamp_into(const Labels& labels, const Frame& frame) {
    for (std::uint32_t i = 0; i < labels.n; ++i) {
        const float hw = labels.half_width[i], hh = labels.half_height[i];
        labels.cx(i) = clamp_low_first(labels.cx(i), frame.left + hw, frame.right - hw);
        labels.cy(i) = clamp_low_first(labels.cy(i), frame.bottom + hh, frame.top - hh);
    }
}

/// Separates two overlapping boxes along the axis of the smaller overlap (x on
/// a tie), each by half of it; i goes + when its coordinate is not below j's.
/// Returns whether a centre moved: an overlap below the rounding of the centres
/// moves nothing and is no overlap. Written apart from the module's `separate`,
/// whose layouts must agree with it.
inline bool separate_pair(const Labels& labels, std::size_t i, std::size_t j) {
    const float dx = labels.cx(i) - labels.cx(j), dy = labels.cy(i) - labels.cy(j);
    const float ox = labels.half_width[i] + labels.half_width[j] - std::fabs(dx);
    const float oy = labels.half_height[i] + labels.half_height[j] - std::fabs(dy);
    if (!(ox > 0.0f && oy > 0.0f)) return false;
    const float xi = labels.cx(i), yi = labels.cy(i), xj = labels.cx(j), yj = labels.cy(j);
    if (oy < ox) {
        const float half = oy * 0.5f;
        labels.cy(i) = dy >= 0.0f ? labels.cy(i) + half : labels.cy(i) - half;
        labels.cy(j) = dy >= 0.0f ? labels.cy(j) - half : labels.cy(j) + half;
    } else {
        const float half = ox * 0.5f;
        labels.cx(i) = dx >= 0.0f ? labels.cx(i) + half : labels.cx(i) - half;
        labels.cx(j) = dx >= 0.0f ? labels.cx(j) - half : labels.cx(j) + half;
    }
    return labels.cx(i) != xi || labels.cy(i) != yi || labels.cx(j) != xj || labels.cy(j) != yj;
}

/// Repairs the layout in at most 6n + 6 cycles (32-bit arithmetic). `ex`, `ey`:
/// n entries each, working storage for the leader-line ends. Allocates nothing.
inline std::uint32_t cleanup_labels(const Labels& labels, const Frame& frame, float padding, const Points& points, float* ex,
                           float* ey) {
    const std::uint32_t n = labels.n;
    if (n == 0) return 0;
    const std::uint32_t cycles = 6u * n + 6u;
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        for (std::uint32_t i = 0; i < n; ++i) line_end(labels, i, ex, ey);

        // Crossing leader lines exchange their labels.
        bool changed = false;
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            for (std::uint32_t j = i + 1; j < n; ++j) {
                if (!crosses(labels.ax(i), labels.ay(i), ex[i], ey[i], labels.ax(j), labels.ay(j), ex[j], ey[j]))
                    continue;
                std::swap(labels.cx(i), labels.cx(j));
                std::swap(labels.cy(i), labels.cy(j));
                line_end(labels, i, ex, ey);
                line_end(labels, j, ex, ey);
                changed = true;
            }
        }

        // Labels off the other labels' leader lines.
        for (std::uint32_t i = 0; i < n; ++i) {
            const float ax = labels.ax(i), ay = labels.ay(i);
            const float dx = ex[i] - ax, dy = ey[i] - ay;
            const float length2 = dx * dx + dy * dy;
            if (!(length2 >= 1e-12f)) continue;
            const float inverse = 1.0f / std::sqrt(length2);
            const float nx = (ay - ey[i]) * inverse, ny = (ex[i] - ax) * inverse;
            const float x0 = ax < ex[i] ? ax : ex[i], x1 = ax < ex[i] ? ex[i] : ax;
            const float y0 = ay < ey[i] ? ay : ey[i], y1 = ay < ey[i] ? ey[i] : ay;
            for (std::uint32_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const float left = labels.cx(j) - labels.half_width[j] - 0.5f;
                const float right = labels.cx(j) + labels.half_width[j] + 0.5f;
                const float bottom = labels.cy(j) - labels.half_height[j] - 0.5f;
                const float top = labels.cy(j) + labels.half_height[j] + 0.5f;
                if (!(x0 <= right && x1 >= left && y0 <= top && y1 >= bottom)) continue;
                if (!clips(ax, ay, dx, dy, left, right, bottom, top)) continue;
                push_off_line(labels, j, ax, ay, nx, ny);
                changed = true;
            }
        }

        // Labels off anchors and background points, then off their own anchor.
        for (std::uint32_t i = 0; i < n; ++i) {
            const float hw = labels.half_width[i], hh = labels.half_height[i];
            for (std::uint32_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const float dx = labels.cx(i) - labels.ax(j), dy = labels.cy(i) - labels.ay(j);
                if (std::fabs(dx) < hw && std::fabs(dy) < hh) changed |= push_off_point(labels, i, dx, dy);
            }
            if (points.m > 0) {
                for (std::uint32_t s = first_at_or_after(points, labels.cx(i) - hw);
                     s < points.m && !(points.x(s) > labels.cx(i) + hw); ++s) {
                    const float dy = labels.cy(i) - points.y(s);
                    if (std::fabs(dy) < hh) changed |= push_off_point(labels, i, labels.cx(i) - points.x(s), dy);
                }
            }
            changed |= clear_own_anchor(labels, i, frame, padding);
        }

        // Overlapping boxes apart, inside the frame.
        bool overlap_free = false;
        bool settled = false;
        for (std::uint32_t pass = 0; pass < max_separation_passes; ++pass) {
            bool moved = false;
            for (std::uint32_t i = 0; i + 1 < n; ++i)
                for (std::uint32_t j = i + 1; j < n; ++j) moved |= separate_pair(labels, i, j);
            clamp_into(labels, frame);
            if (!moved) {
                overlap_free = pass == 0;
                settled = true;
                break;
            }
        }
        if (settled && overlap_free && !changed) return cycle + 1;
    }
    return cycles;
}

}  // namespace reference
