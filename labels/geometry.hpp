// Shared pieces of the two layout stages: the scene in display pixels, and the
// single-precision tests and moves both stages use. Every operation is
// rounded on its own, in the order written (the build forbids contraction),
// so a layout is the same on every level.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace sorvane::labels {

/// Label boxes and their anchors, display pixels (x right, y up).
struct Labels {
    float* centers;            ///< n × 2, row-major: box centres, moved in place
    const float* anchors;      ///< n × 2, row-major: the labelled points
    const float* half_width;   ///< n: half the text width plus the box padding
    const float* half_height;  ///< n: half the text height plus the box padding
    std::uint32_t n;

    float& cx(std::size_t i) const { return centers[2 * i]; }
    float& cy(std::size_t i) const { return centers[2 * i + 1]; }
    float ax(std::size_t i) const { return anchors[2 * i]; }
    float ay(std::size_t i) const { return anchors[2 * i + 1]; }
};

/// Background points, m × 2 row-major, rows ascending by x with the rows of
/// NaN x last, as NumPy sorts them; `ordered` counts the rows before those.
struct Points {
    const float* xy;
    std::uint32_t m;
    std::uint32_t ordered;

    Points(const float* xy_, std::uint32_t m_) : xy(xy_), m(m_), ordered(0) {
        // The NaN rows form the tail, so the first of them is found by bisection.
        std::uint32_t lo = 0, hi = m;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (std::isnan(x(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        ordered = lo;
    }

    float x(std::size_t s) const { return xy[2 * s]; }
    float y(std::size_t s) const { return xy[2 * s + 1]; }
};

/// A stop request that never comes: the stages run to their limits. The
/// driver passes one that asks the interpreter for pending signals.
struct NeverStop {
    bool operator()() const { return false; }
};

/// The axes box, display pixels.
struct Frame {
    float left, bottom, right, top;
};

/// x clamped to [lo, hi], the lower bound tested first: a box wider than the
/// frame goes to its right end; NaN goes to hi, so a clamped value is never NaN
/// unless a bound is.
inline float clamp_low_first(float x, float lo, float hi) {
    if (x < lo) return lo;
    return x < hi ? x : hi;
}

/// Side of p against the line through a and b: the sign of (b − a) × (p − a).
inline float side(float ax, float ay, float bx, float by, float px, float py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

inline bool opposite(float s, float t) { return (s > 0.0f && t < 0.0f) || (s < 0.0f && t > 0.0f); }

/// Do segments p–q and u–v cross: p and q strictly on opposite sides of the
/// line through u and v, and u and v strictly on opposite sides of the line
/// through p and q; touching or collinear segments do not cross. Segments that
/// cross have overlapping bounding boxes; testing that first keeps the
/// rounding noise of nearly collinear, far-apart segments from counting as a
/// crossing (and lets the spatial index skip pairs whose boxes are apart).
inline bool crosses(float px, float py, float qx, float qy, float ux, float uy, float vx, float vy) {
    const bool boxes = (px < qx ? px : qx) <= (ux < vx ? vx : ux) && (ux < vx ? ux : vx) <= (px < qx ? qx : px) &&
                       (py < qy ? py : qy) <= (uy < vy ? vy : uy) && (uy < vy ? uy : vy) <= (py < qy ? qy : py);
    if (!boxes) return false;
    return opposite(side(ux, uy, vx, vy, px, py), side(ux, uy, vx, vy, qx, qy)) &&
           opposite(side(px, py, qx, qy, ux, uy), side(px, py, qx, qy, vx, vy));
}

/// Index of the first point with x ≥ key, m when there is none (also for a
/// NaN key): a bisection of the ordered rows.
inline std::uint32_t first_at_or_after(const Points& points, float key) {
    std::uint32_t lo = 0, hi = points.ordered;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (points.x(mid) >= key)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo < points.ordered ? lo : points.m;
}

}  // namespace sorvane::labels
