// The deterministic clean-up after the simulation: cycles of repairs
// (crossing leader lines exchanged, labels pushed off leader lines, off points
// and off their own anchor, overlapping boxes separated inside the axes box)
// until a cycle changes nothing.
#pragma once

#include <utility>

#include "geometry.hpp"

namespace sorvane::labels {

inline constexpr std::uint32_t max_separation_passes = 200;

/// A leader line ends at the anchor clamped into the label's box: the point
/// of the box nearest the anchor.
inline void line_end(const Labels& labels, std::size_t i, float* ex, float* ey) {
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    ex[i] = clamp_low_first(labels.ax(i), labels.cx(i) - hw, labels.cx(i) + hw);
    ey[i] = clamp_low_first(labels.ay(i), labels.cy(i) - hh, labels.cy(i) + hh);
}

/// Does the segment a + t·(d), t in [0, 1], pass through the box (Liang–Barsky:
/// left, right, bottom, top)?
inline bool clips(float ax, float ay, float dx, float dy, float left, float right, float bottom, float top) {
    const float p[4] = {-dx, dx, -dy, dy};
    const float q[4] = {ax - left, right - ax, ay - bottom, top - ay};
    float t0 = 0.0f, t1 = 1.0f;
    for (int e = 0; e < 4; ++e) {
        if (std::fabs(p[e]) < 1e-12f) {
            if (q[e] < 0.0f) return false;
            continue;
        }
        const float r = q[e] / p[e];
        if (p[e] < 0.0f) {
            if (r > t1) return false;
            if (r > t0) t0 = r;
        } else {
            if (r < t0) return false;
            if (r < t1) t1 = r;
        }
    }
    return t0 < t1;
}

/// Moves label i so that a point at (dx, dy) from its centre, strictly inside
/// its box, lies on the box edge: along the axis of the smaller depth (x on a
/// tie), away from the point. Returns whether the centre moved: a point on a
/// vertical edge already gives a move of zero, which is no change.
inline bool push_off_point(const Labels& labels, std::size_t i, float dx, float dy) {
    const float depth_x = labels.half_width[i] - std::fabs(dx);
    const float depth_y = labels.half_height[i] - std::fabs(dy);
    if (depth_x <= depth_y) {
        const float before = labels.cx(i);
        labels.cx(i) = dx >= 0.0f ? before + depth_x : before - depth_x;
        return labels.cx(i) != before;
    }
    const float before = labels.cy(i);
    labels.cy(i) = dy >= 0.0f ? before + depth_y : before - depth_y;
    return labels.cy(i) != before;
}

/// Label i relocated beside its own anchor, `padding` from it, when its padded
/// box holds the anchor: to the right, left, above or below, whichever keeps
/// the box in the frame and is nearest (an earlier side on a tie). Returns
/// whether the centre moved.
inline bool clear_own_anchor(const Labels& labels, std::size_t i, const Frame& frame, float padding) {
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    const float cx = labels.cx(i), cy = labels.cy(i), ax = labels.ax(i), ay = labels.ay(i);
    if (!(std::fabs(cx - ax) < hw + padding && std::fabs(cy - ay) < hh + padding)) return false;
    const float candidates[4][2] = {
        {ax + hw + padding, cy},
        {ax - padding - hw, cy},
        {cx, ay + hh + padding},
        {cx, ay - hh - padding},
    };
    int best = -1;
    float best_distance = 0.0f;
    for (int c = 0; c < 4; ++c) {
        const float x = candidates[c][0], y = candidates[c][1];
        if (!(x - hw >= frame.left && x + hw <= frame.right && y - hh >= frame.bottom && y + hh <= frame.top))
            continue;
        const float distance = c < 2 ? std::fabs(x - cx) : std::fabs(y - cy);
        if (best < 0 || distance < best_distance) {
            best = c;
            best_distance = distance;
        }
    }
    if (best < 0) return false;
    labels.cx(i) = candidates[best][0];
    labels.cy(i) = candidates[best][1];
    return labels.cx(i) != cx || labels.cy(i) != cy;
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
/// Returns whether they overlapped.
inline bool separate(const Labels& labels, std::size_t i, std::size_t j) {
    const float dx = labels.cx(i) - labels.cx(j), dy = labels.cy(i) - labels.cy(j);
    const float ox = labels.half_width[i] + labels.half_width[j] - std::fabs(dx);
    const float oy = labels.half_height[i] + labels.half_height[j] - std::fabs(dy);
    if (!(ox > 0.0f && oy > 0.0f)) return false;
    if (oy < ox) {
        const float half = oy * 0.5f;
        labels.cy(i) = dy >= 0.0f ? labels.cy(i) + half : labels.cy(i) - half;
        labels.cy(j) = dy >= 0.0f ? labels.cy(j) - half : labels.cy(j) + half;
    } else {
        const float half = ox * 0.5f;
        labels.cx(i) = dx >= 0.0f ? labels.cx(i) + half : labels.cx(i) - half;
        labels.cx(j) = dx >= 0.0f ? labels.cx(j) - half : labels.cx(j) + half;
    }
    return true;
}

/// Pushes label j off the leader line a–a+d of another label: along the unit
/// normal (nx, ny) until its box is 1.5 pixels clear of the line.
inline void push_off_line(const Labels& labels, std::size_t j, float ax, float ay, float nx, float ny) {
    const float reach = std::fabs(nx) * labels.half_width[j] + std::fabs(ny) * labels.half_height[j];
    const float s = nx * (labels.cx(j) - ax) + ny * (labels.cy(j) - ay);
    const float move = reach - std::fabs(s) + 1.5f;
    if (s >= 0.0f) {
        labels.cx(j) = labels.cx(j) + move * nx;
        labels.cy(j) = labels.cy(j) + move * ny;
    } else {
        labels.cx(j) = labels.cx(j) - move * nx;
        labels.cy(j) = labels.cy(j) - move * ny;
    }
}

/// Repairs the layout in at most 6n + 6 cycles (32-bit arithmetic). `ex`, `ey`:
/// n entries each, working storage for the leader-line ends. Allocates nothing.
inline void cleanup_labels(const Labels& labels, const Frame& frame, float padding, const Points& points, float* ex,
                           float* ey) {
    const std::uint32_t n = labels.n;
    if (n == 0) return;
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
                for (std::uint32_t j = i + 1; j < n; ++j) moved |= separate(labels, i, j);
            clamp_into(labels, frame);
            if (!moved) {
                overlap_free = pass == 0;
                settled = true;
                break;
            }
        }
        if (settled && overlap_free && !changed) return;
    }
}

}  // namespace sorvane::labels
