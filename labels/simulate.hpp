// The force simulation: label boxes repel one another while they overlap,
// points repel a box that comes within `padding` of them, and a box that
// touches nothing is pulled back toward its point by a damped spring. Labels
// whose leader lines cross exchange places.
#pragma once

#include <bit>
#include <utility>

#include "geometry.hpp"
#include "index.hpp"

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
/// one at a time in a fixed order (labels, anchors, background points, each
/// ascending), which fixes the rounding of the sums.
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
/// inside the padded rectangle and within its rounded corners.
inline bool near_box(float dx, float dy, float hw, float hh, float reach_x, float reach_y, float padding2) {
    const float adx = std::fabs(dx), ady = std::fabs(dy);
    if (!(adx <= reach_x && ady <= reach_y)) return false;
    float ox = adx - hw, oy = ady - hh;
    if (!(ox > 0.0f)) ox = 0.0f;
    if (!(oy > 0.0f)) oy = 0.0f;
    return ox * ox + oy * oy <= padding2;
}

/// Largest extents of the leader lines (centre to anchor) along x and y: an
/// upper bound, raised as lines change and remade once per iteration.
struct LineReach {
    float x = 0.0f, y = 0.0f;
    void cover(const Labels& labels, std::uint32_t i) {
        const float lx = std::fabs(labels.ax(i) - labels.cx(i)), ly = std::fabs(labels.ay(i) - labels.cy(i));
        if (lx > x) x = lx;
        if (ly > y) y = ly;
    }
};

/// Moves label i by its forces: toward its anchor when nothing touched it,
/// then by its damped velocity (a wider label keeps more of it), clamped into
/// the frame and held on a leash of 2 × hw around the anchor.
inline void move_label(const Labels& labels, const Frame& frame, const float* width, float* velocity,
                       std::uint32_t i, Force& f, float pull) {
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    const float cx = labels.cx(i), cy = labels.cy(i);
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
}

namespace detail {

/// The force terms on label i from the labels whose boxes overlap its box.
inline void label_terms(const Labels& labels, Index& index, std::uint32_t i, float push, float min_sep2, Force& f) {
    const float cx = labels.cx(i), cy = labels.cy(i), hw = labels.half_width[i], hh = labels.half_height[i];
    const float rx = hw + index.hw_max, ry = hh + index.hh_max;
    const std::uint32_t k =
        index.labels.collect(lower_bound_of(cx, rx), upper_bound_of(cx, rx), lower_bound_of(cy, ry),
                             upper_bound_of(cy, ry), index.candidates.data(), index.ascending, [i](std::uint32_t j) { return j != i; });
    for (std::uint32_t c = 0; c < k; ++c) {
        const std::uint32_t j = index.candidates[c];
        const float dx = cx - labels.cx(j), dy = cy - labels.cy(j);
        if (hw + labels.half_width[j] > std::fabs(dx) && hh + labels.half_height[j] > std::fabs(dy))
            f.add(dx, dy, push, min_sep2);
    }
}

/// `value` where `keep`, else +0: a select as a bit mask, which keeps the loop
/// below free of branches under strict floating point (the compiler will not
/// turn a float select into a vector blend there).
inline float masked(float value, bool keep) {
    return std::bit_cast<float>(std::bit_cast<std::int32_t>(value) & -static_cast<std::int32_t>(keep));
}

/// The terms of `count` points (coordinates in `xs`, `ys`), whether or not
/// they are within reach: the same operations as near_box and Force::add (its
/// doubling as a factor of 1 or 2, exact either way), in a loop of
/// independent iterations that vectorises. (The arrays are parameters so that
/// the compiler takes their restrict.)
inline void background_terms(const float* __restrict xs, const float* __restrict ys, std::uint32_t count,
                             float* __restrict term_x, float* __restrict term_y, std::int32_t* __restrict near,
                             float cx, float cy, float hw, float hh, float reach_x, float reach_y, float padding2,
                             float strength, float min_sep2) {
    for (std::uint32_t c = 0; c < count; ++c) {
        const float dx = cx - xs[c];
        const float dy = cy - ys[c];
        const float adx = std::fabs(dx), ady = std::fabs(dy);
        const float ox = adx - hw, oy = ady - hh;
        // max(ox, 0)² as masked(ox², ox > 0): the same value, NaN included.
        const float corner = masked(ox * ox, ox > 0.0f) + masked(oy * oy, oy > 0.0f);
        near[c] = static_cast<std::int32_t>(adx <= reach_x) & static_cast<std::int32_t>(ady <= reach_y) &
                  static_cast<std::int32_t>(corner <= padding2);
        float d2 = dx * dx + dy * dy;
        d2 = d2 < min_sep2 ? min_sep2 : d2;
        const float q = strength / (d2 * std::sqrt(d2));
        // adx − ady > 0 exactly when adx > ady (also for infinities and NaN).
        const float along_x = (adx - ady) > 0.0f ? 1.0f : 2.0f;
        term_x[c] = along_x * (q * dx);
        term_y[c] = (3.0f - along_x) * (q * dy);
    }
}

/// The force terms on label i from the anchors and background points within
/// `padding` of its box.
inline void point_terms(const Labels& labels, const Points& points, Index& index, std::uint32_t i, float padding,
                        float padding2, float point_push, float min_sep2, Force& f) {
    const float cx = labels.cx(i), cy = labels.cy(i), hw = labels.half_width[i], hh = labels.half_height[i];
    const float reach_x = padding + hw, reach_y = padding + hh;
    const float y0 = lower_bound_of(cy, reach_y), y1 = upper_bound_of(cy, reach_y);
    const std::uint32_t k = index.anchors.collect(lower_bound_of(cx, reach_x), upper_bound_of(cx, reach_x), y0, y1,
                                                  index.candidates.data(), index.ascending, [](std::uint32_t) { return true; });
    for (std::uint32_t c = 0; c < k; ++c) {
        const std::uint32_t j = index.candidates[c];
        const float dx = cx - labels.ax(j), dy = cy - labels.ay(j);
        if (near_box(dx, dy, hw, hh, reach_x, reach_y, padding2)) f.add(dx, dy, point_push, min_sep2);
    }
    if (points.m == 0) return;
    // The window of x, [cx − reach, cx + reach]; rows of NaN x past it are never
    // within reach.
    const std::uint32_t lo = first_at_or_after(points, cx - reach_x);
    if (lo >= points.ordered) return;
    const std::uint32_t stop = first_beyond(points, lo, cx + reach_x);
    // Each band's run of the window: its terms, each put in the slot of its
    // row, and the rows within reach marked; then the marked slots added in
    // row order, one at a time, as a scan of the window adds them.
    const Bands& bands = index.bands;
    float* slot_x = index.slot_x.data();
    float* slot_y = index.slot_y.data();
    std::uint64_t* marks = index.marks.data();
    const std::uint32_t words = (stop - lo + 63) >> 6;
    std::fill(marks, marks + words, 0);
    for (std::uint32_t b = bands.band(y0), last = bands.band(y1); b <= last; ++b) {
        std::uint32_t first, end;
        bands.run(b, lo, stop, &first, &end);
        const std::uint32_t length = end - first;
        background_terms(bands.xs() + first, bands.ys() + first, length, index.term_x.data(), index.term_y.data(),
                         index.near.data(), cx, cy, hw, hh, reach_x, reach_y, padding2, point_push, min_sep2);
        const std::uint32_t* rows = bands.rows() + first;
        for (std::uint32_t c = 0; c < length; ++c) {
            const std::uint32_t offset = rows[c] - lo;
            slot_x[offset] = index.term_x[c];
            slot_y[offset] = index.term_y[c];
            marks[offset >> 6] |= static_cast<std::uint64_t>(index.near[c]) << (offset & 63);
        }
    }
    float fx = f.fx, fy = f.fy;
    std::uint64_t kept = 0;
    for (std::uint32_t w = 0; w < words; ++w) {
        for (std::uint64_t word = marks[w]; word != 0; word &= word - 1) {
            const std::uint32_t offset = (w << 6) + static_cast<std::uint32_t>(std::countr_zero(word));
            fx = fx + slot_x[offset];
            fy = fy + slot_y[offset];
            ++kept;
        }
    }
    f.fx = fx;
    f.fy = fy;
    f.contacts += kept;
}

/// Exchanges label i with every label whose leader line crosses its own, in
/// ascending order of the other label; returns the number of exchanges.
inline std::uint64_t exchange(const Labels& labels, Index& index, LineReach& reach, std::uint32_t i) {
    std::uint64_t exchanges = 0;
    std::uint32_t after = 0;  // candidates from this label on
    const float ax = labels.ax(i), ay = labels.ay(i);
    for (;;) {
        // Lines that cross have overlapping bounding boxes: a label whose line
        // can meet i's has its centre within the reach of i's box.
        const float cx = labels.cx(i), cy = labels.cy(i);
        const float x0 = cx < ax ? cx : ax, x1 = cx < ax ? ax : cx, y0 = cy < ay ? cy : ay, y1 = cy < ay ? ay : cy;
        const std::uint32_t k = index.labels.collect(
            lower_bound_of(x0, reach.x), upper_bound_of(x1, reach.x), lower_bound_of(y0, reach.y),
            upper_bound_of(y1, reach.y), index.candidates.data(), index.ascending,
            [i, after](std::uint32_t j) { return j != i && j >= after; });
        bool swapped = false;
        for (std::uint32_t c = 0; c < k && !swapped; ++c) {
            const std::uint32_t j = index.candidates[c];
            if (!crosses(labels.cx(i), labels.cy(i), ax, ay, labels.cx(j), labels.cy(j), labels.ax(j), labels.ay(j)))
                continue;
            std::swap(labels.cx(i), labels.cx(j));
            std::swap(labels.cy(i), labels.cy(j));
            index.labels.moved(labels, i);
            index.labels.moved(labels, j);
            reach.cover(labels, i);
            reach.cover(labels, j);
            ++exchanges;
            after = j + 1;
            swapped = true;  // i's line changed: its candidates too
        }
        if (!swapped) return exchanges;
    }
}

}  // namespace detail

/// Moves `labels.centers` (and `velocity`, n × 2) by at most `max_iter`
/// iterations; returns the iterations run. `width`: n weights in [0, 1]; a
/// wider label keeps more of its velocity. `points`: background points
/// ascending by x. `stop()` is asked after every iteration: true ends the
/// simulation there (a long one must not outlast a Ctrl-C). Allocates nothing.
template <class Stop = NeverStop>
inline std::uint32_t simulate_labels(const Labels& labels, const Frame& frame, const Points& points, const float* width,
                            float* velocity, const SimulateParams& p, Index& index, const Stop& stop = Stop{}) {
    const std::uint32_t n = labels.n;
    if (p.max_iter == 0 || n == 0) return 0;
    const float padding2 = p.padding * p.padding;
    float push = p.initial_push, pull = p.attraction;
    index.labels.build(labels);
    for (std::uint32_t k = 1;; ++k) {
        push = push * push_decay;
        pull = pull * pull_decay;
        const float point_push = (p.padding * 100.0f) * push;
        LineReach reach;
        for (std::uint32_t i = 0; i < n; ++i) reach.cover(labels, i);
        std::uint64_t T = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            Force f;
            detail::label_terms(labels, index, i, push, p.min_sep2, f);
            detail::point_terms(labels, points, index, i, p.padding, padding2, point_push, p.min_sep2, f);
            T += f.contacts;
            move_label(labels, frame, width, velocity, i, f, pull);
            index.labels.moved(labels, i);
            reach.cover(labels, i);
            if (T == 0 || k % 5 == 0) T += detail::exchange(labels, index, reach, i);
        }
        if (T == 0 || k == p.max_iter || stop()) return k;
    }
}

}  // namespace sorvane::labels
