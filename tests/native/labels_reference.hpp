// The layout stages as the plain scans of every pair, a literal reading of
// their definition, kept for the tests: the module's indexed stages must give
// the same layout, bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace reference {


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
        if (T == 0 || k == p.max_iter) return k;
    }
}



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
/// Returns whether a centre moved (the mend: an overlap below the rounding of
/// the centres moves nothing and is no overlap).
inline bool separate(const Labels& labels, std::size_t i, std::size_t j) {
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
                for (std::uint32_t j = i + 1; j < n; ++j) moved |= separate(labels, i, j);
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
