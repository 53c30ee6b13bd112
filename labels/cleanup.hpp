// The deterministic clean-up after the simulation: cycles of repairs
// (crossing leader lines exchanged, labels pushed off leader lines, off points
// and off their own anchor, overlapping boxes separated inside the axes box)
// until a cycle changes nothing.
#pragma once

#include <cstring>
#include <utility>

#include "geometry.hpp"
#include "index.hpp"

namespace sorvane::labels {

inline constexpr std::uint32_t max_separation_passes = 200;

/// A leader line ends at the anchor clamped into the label's box: the point
/// of the box nearest the anchor.
inline void line_end(const Labels& labels, std::size_t i, float* ex, float* ey) {
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    ex[i] = clamp_low_first(labels.ax(i), labels.cx(i) - hw, labels.cx(i) + hw);
    ey[i] = clamp_low_first(labels.ay(i), labels.cy(i) - hh, labels.cy(i) + hh);
}

/// Does the segment a + t·d, t in [0, 1], pass through the box? Liang–Barsky,
/// the edges in the order left, right, bottom, top.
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

/// Moves label i so that a point at (dx, dy) from its centre, inside its box,
/// lies on the box edge: along the axis of the smaller depth (x on a tie; a
/// NaN depth never wins), away from the point. Returns whether the centre
/// moved: a point on a vertical edge gives a move of zero, which changes
/// nothing and must not keep the clean-up cycling.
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
/// the box in the frame and is nearest along the axis it changes (the earlier
/// side on a tie). Returns whether the centre moved.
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

/// Label i clamped into the frame shrunk by its half extents.
inline void clamp_into(const Labels& labels, std::uint32_t i, const Frame& frame) {
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    labels.cx(i) = clamp_low_first(labels.cx(i), frame.left + hw, frame.right - hw);
    labels.cy(i) = clamp_low_first(labels.cy(i), frame.bottom + hh, frame.top - hh);
}

/// Separates two overlapping boxes along the axis of the smaller overlap (x on
/// a tie), each by half of it; i goes + when its coordinate is not below j's.
/// Returns whether a centre moved: an overlap smaller than the rounding of the
/// centres moves nothing, and counting it would keep the passes (and the
/// clean-up) going to their limits.
inline bool separate(const Labels& labels, std::size_t i, std::size_t j) {
    const float dx = labels.cx(i) - labels.cx(j), dy = labels.cy(i) - labels.cy(j);
    const float ox = labels.half_width[i] + labels.half_width[j] - std::fabs(dx);
    const float oy = labels.half_height[i] + labels.half_height[j] - std::fabs(dy);
    if (!(ox > 0.0f && oy > 0.0f)) return false;
    if (oy < ox) {
        const float half = oy * 0.5f, yi = labels.cy(i), yj = labels.cy(j);
        labels.cy(i) = dy >= 0.0f ? yi + half : yi - half;
        labels.cy(j) = dy >= 0.0f ? yj - half : yj + half;
        return labels.cy(i) != yi || labels.cy(j) != yj;
    }
    const float half = ox * 0.5f, xi = labels.cx(i), xj = labels.cx(j);
    labels.cx(i) = dx >= 0.0f ? xi + half : xi - half;
    labels.cx(j) = dx >= 0.0f ? xj - half : xj + half;
    return labels.cx(i) != xi || labels.cx(j) != xj;
}

/// Do the boxes of i and j overlap (as separate tests it)?
inline bool overlap(const Labels& labels, std::size_t i, std::size_t j) {
    const float ox = labels.half_width[i] + labels.half_width[j] - std::fabs(labels.cx(i) - labels.cx(j));
    const float oy = labels.half_height[i] + labels.half_height[j] - std::fabs(labels.cy(i) - labels.cy(j));
    return ox > 0.0f && oy > 0.0f;
}

/// Pushes label j off a leader line from (ax, ay) with unit normal (nx, ny):
/// along the normal until its box is 1.5 pixels clear of the line.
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

namespace detail {

/// Candidates near a label that moves while they are visited: collected
/// around where the label was, widened by `drift`, and collected again (from
/// the index after the last one visited) once the label has moved further
/// than that.
struct Drift {
    float x0, y0, drift;
    /// NaN positions or reaches count as within: no test passes for them, so
    /// collecting again would gain nothing (and could repeat forever).
    bool within(float x, float y) const { return !(std::fabs(x - x0) > drift) && !(std::fabs(y - y0) > drift); }
};

/// The leader lines longer than a reach, along x or y: the crossing step
/// finds the short ones through the anchor grid within that reach of a line,
/// and tests the boxes of the long ones directly (a few lines that cleared a
/// crowd can be hundreds of pixels long).
struct LongLines {
    Changes& changes;
    float reach;
    std::uint32_t count = 0;             // slots in use
    std::uint32_t highest_exchange = 0;  // 1 + the highest label exchanged in this step

    bool long_line(const Labels& labels, std::uint32_t i, const float* ex, const float* ey) const {
        return std::fabs(ex[i] - labels.ax(i)) > reach || std::fabs(ey[i] - labels.ay(i)) > reach;
    }

    /// Keeps label i's box in its slot (a new slot when its line is long for
    /// the first time in this step).
    void update(const Labels& labels, std::uint32_t i, const float* ex, const float* ey) {
        std::uint32_t slot = changes.long_slot[i];
        if (slot == no_label) {
            if (!long_line(labels, i, ex, ey)) return;
            slot = count++;
            changes.long_slot[i] = slot;
            changes.long_label[slot] = i;
            changes.long_lines.set(i);
        }
        const float ax = labels.ax(i), ay = labels.ay(i);
        changes.long_x0[slot] = ax < ex[i] ? ax : ex[i];
        changes.long_x1[slot] = ax < ex[i] ? ex[i] : ax;
        changes.long_y0[slot] = ay < ey[i] ? ay : ey[i];
        changes.long_y1[slot] = ay < ey[i] ? ey[i] : ay;
    }

    /// Appends to `out` the long lines from label `after` on whose boxes meet
    /// [x0, x1] × [y0, y1] (touching counts, as in crosses); returns the new
    /// count. The boxes are tested in a loop that vectorises.
    std::uint32_t meeting(float x0, float x1, float y0, float y1, std::uint32_t after, std::uint32_t* out,
                          std::uint32_t k) const {
        meets(changes.long_label.data(), changes.long_x0.data(), changes.long_x1.data(), changes.long_y0.data(),
              changes.long_y1.data(), count, changes.long_meets.data(), after, x0, x1, y0, y1);
        const std::uint8_t* m = changes.long_meets.data();
        for (std::uint32_t s = 0; s < count; s += 8) {
            std::uint64_t word;
            std::memcpy(&word, m + s, 8);  // eight slots at once: most meet nothing
            if (word == 0) continue;
            for (std::uint32_t t = s; t < s + 8 && t < count; ++t)
                if (m[t]) out[k++] = changes.long_label[t];
        }
        return k;
    }

    static void meets(const std::uint32_t* __restrict label, const float* __restrict x0s,
                      const float* __restrict x1s, const float* __restrict y0s, const float* __restrict y1s,
                      std::uint32_t count, std::uint8_t* __restrict out, std::uint32_t after, float x0, float x1,
                      float y0, float y1) {
        for (std::uint32_t s = 0; s < count; ++s)
            out[s] = static_cast<std::uint8_t>((label[s] >= after) & (x0s[s] <= x1) & (x1s[s] >= x0) &
                                               (y0s[s] <= y1) & (y1s[s] >= y0));
    }
};

/// Records a change of label i's centre: its grid cell, the clock, the stamps
/// of the cells it left and entered and of its anchor's cell, and the pairs it
/// now overlaps (overlaps appear only where a label moves; the lower label of
/// a pair is the one whose separation scan must see it).
inline void touch(const Labels& labels, Index& index, std::uint32_t i) {
    Changes& changes = index.changes;
    const std::uint32_t before = index.labels.cell(i);
    index.labels.moved(labels, i);
    const std::uint64_t now = ++changes.clock;
    changes.moved_at[i] = now;
    changes.cell_time[before] = now;
    changes.cell_time[index.labels.cell(i)] = now;
    changes.anchor_time[changes.anchor_cell[i]] = now;
    changes.unclamped.set(i);
    const float cx = labels.cx(i), cy = labels.cy(i);
    const float rx = labels.half_width[i] + index.hw_max, ry = labels.half_height[i] + index.hh_max;
    // A pair marks only its lower label, so a label already marked needs no
    // test; the candidates are tested as the cells are walked.
    LabelSet& overlapping = changes.overlapping;
    index.labels.each(lower_bound_of(cx, rx), upper_bound_of(cx, rx), lower_bound_of(cy, ry), upper_bound_of(cy, ry),
                      [&](std::uint32_t j) {
                          const std::uint32_t low = std::min(i, j);
                          if (j != i && !overlapping.test(low) && overlap(labels, i, j)) overlapping.set(low);
                      });
}

/// Crossing leader lines exchange their labels: every pair i < j in order.
inline bool exchange_crossings(const Labels& labels, Index& index, float* ex, float* ey) {
    const std::uint32_t n = labels.n;
    Changes& changes = index.changes;
    LongLines lines{changes, 2.0f * (index.hw_max + index.hh_max)};
    for (std::uint32_t s = 0; s < n; ++s) changes.long_slot[s] = no_label;
    changes.long_lines.clear();
    std::uint64_t latest = 0;
    for (std::uint32_t i = n; i-- > 0;) {
        if (lines.long_line(labels, i, ex, ey) && changes.moved_at[i] > latest) latest = changes.moved_at[i];
        changes.long_change[i] = latest;
    }
    for (std::uint32_t i = 0; i < n; ++i) lines.update(labels, i, ex, ey);
    bool changed = false;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        const float ax = labels.ax(i), ay = labels.ay(i);
        std::uint32_t after = i + 1;
        bool clean = true;
        for (bool swapped = true; swapped;) {
            swapped = false;
            // A short line that can cross i's has its anchor within the reach
            // of the bounding box of i's line; a long one has a box that meets it.
            const float x0 = ax < ex[i] ? ax : ex[i], x1 = ax < ex[i] ? ex[i] : ax;
            const float y0 = ay < ey[i] ? ay : ey[i], y1 = ay < ey[i] ? ey[i] : ay;
            const float qx0 = lower_bound_of(x0, lines.reach), qx1 = upper_bound_of(x1, lines.reach);
            const float qy0 = lower_bound_of(y0, lines.reach), qy1 = upper_bound_of(y1, lines.reach);
            if (clean && changes.moved_at[i] <= changes.crossings_clean[i] && lines.highest_exchange <= i + 1 &&
                changes.long_change[i + 1] <= changes.crossings_clean[i] &&
                Changes::quiet(changes.anchor_time, index.cells, index.cells.range(qx0, qx1, qy0, qy1),
                               changes.crossings_clean[i]))
                break;  // neither i's line nor any line that could cross it changed
            std::uint32_t* candidates = index.candidates.data();
            std::uint32_t k = index.anchors.gather(qx0, qx1, qy0, qy1, candidates, [&](std::uint32_t j) {
                return j >= after && !changes.long_lines.test(j);
            });
            k = lines.meeting(x0, x1, y0, y1, after, candidates, k);
            index.ascending(candidates, k);
            for (std::uint32_t c = 0; c < k; ++c) {
                const std::uint32_t j = candidates[c];
                if (!crosses(ax, ay, ex[i], ey[i], labels.ax(j), labels.ay(j), ex[j], ey[j])) continue;
                std::swap(labels.cx(i), labels.cx(j));
                std::swap(labels.cy(i), labels.cy(j));
                line_end(labels, i, ex, ey);
                line_end(labels, j, ex, ey);
                touch(labels, index, i);
                touch(labels, index, j);
                changes.end_at[i] = changes.moved_at[i];
                changes.end_at[j] = changes.moved_at[j];
                lines.update(labels, i, ex, ey);
                lines.update(labels, j, ex, ey);
                lines.highest_exchange = std::max(lines.highest_exchange, j + 1);
                changed = true;
                clean = false;
                after = j + 1;
                swapped = true;  // i's line changed: its candidates too
                break;
            }
            if (!swapped && clean) changes.crossings_clean[i] = changes.clock;
        }
    }
    return changed;
}

/// Labels pushed off the other labels' leader lines.
inline bool clear_lines(const Labels& labels, Index& index, const float* ex, const float* ey) {
    Changes& changes = index.changes;
    bool changed = false;
    for (std::uint32_t i = 0; i < labels.n; ++i) {
        const float ax = labels.ax(i), ay = labels.ay(i);
        const float dx = ex[i] - ax, dy = ey[i] - ay;
        const float length2 = dx * dx + dy * dy;
        if (!(length2 >= 1e-12f)) continue;
        const float x0 = ax < ex[i] ? ax : ex[i], x1 = ax < ex[i] ? ex[i] : ax;
        const float y0 = ay < ey[i] ? ay : ey[i], y1 = ay < ey[i] ? ey[i] : ay;
        const float rx = index.hw_max + 0.5f, ry = index.hh_max + 0.5f;
        const float qx0 = lower_bound_of(x0, rx), qx1 = upper_bound_of(x1, rx);
        const float qy0 = lower_bound_of(y0, ry), qy1 = upper_bound_of(y1, ry);
        if (changes.moved_at[i] <= changes.lines_clean[i] &&
            Changes::quiet(changes.cell_time, index.cells, index.cells.range(qx0, qx1, qy0, qy1),
                           changes.lines_clean[i]))
            continue;  // neither the line nor any box it could cross changed
        const float inverse = 1.0f / std::sqrt(length2);
        const float nx = (ay - ey[i]) * inverse, ny = (ex[i] - ax) * inverse;
        const std::uint32_t k = index.labels.collect(qx0, qx1, qy0, qy1, index.candidates.data(), index.ascending,
                                                     [i](std::uint32_t j) { return j != i; });
        bool pushed = false;
        for (std::uint32_t c = 0; c < k; ++c) {
            const std::uint32_t j = index.candidates[c];
            const float left = labels.cx(j) - labels.half_width[j] - 0.5f;
            const float right = labels.cx(j) + labels.half_width[j] + 0.5f;
            const float bottom = labels.cy(j) - labels.half_height[j] - 0.5f;
            const float top = labels.cy(j) + labels.half_height[j] + 0.5f;
            if (!(x0 <= right && x1 >= left && y0 <= top && y1 >= bottom)) continue;
            if (!clips(ax, ay, dx, dy, left, right, bottom, top)) continue;
            push_off_line(labels, j, ax, ay, nx, ny);
            touch(labels, index, j);
            pushed = true;
        }
        changed |= pushed;
        // A label pushed earlier in this step keeps its old line end until the
        // next cycle: its scan counts as clean only with the end of its centre.
        if (!pushed && changes.end_at[i] >= changes.moved_at[i]) changes.lines_clean[i] = changes.clock;
    }
    return changed;
}

/// Label i pushed off the other anchors inside its box, in ascending order.
inline bool clear_anchors(const Labels& labels, Index& index, std::uint32_t i) {
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    bool changed = false;
    std::uint32_t after = 0;
    for (;;) {
        const Drift d{labels.cx(i), labels.cy(i), std::fabs(hw) + std::fabs(hh)};
        const float rx = hw + d.drift, ry = hh + d.drift;
        const std::uint32_t k = index.anchors.collect(
            lower_bound_of(d.x0, rx), upper_bound_of(d.x0, rx), lower_bound_of(d.y0, ry), upper_bound_of(d.y0, ry),
            index.candidates.data(), index.ascending, [i, after](std::uint32_t j) { return j != i && j >= after; });
        std::uint32_t c = 0;
        for (; c < k; ++c) {
            const std::uint32_t j = index.candidates[c];
            if (!d.within(labels.cx(i), labels.cy(i))) break;
            const float dx = labels.cx(i) - labels.ax(j), dy = labels.cy(i) - labels.ay(j);
            if (std::fabs(dx) < hw && std::fabs(dy) < hh) changed |= push_off_point(labels, i, dx, dy);
            after = j + 1;
        }
        // Done when every candidate was visited without moving too far: a
        // label that moved further since the last one may reach others.
        if (c == k && d.within(labels.cx(i), labels.cy(i))) return changed;
    }
}

/// Label i pushed off the background points inside its box: the rows from
/// the first with x ≥ cx − hw, in order, until one lies past the right edge
/// of the box where it then is.
inline bool clear_background(const Labels& labels, const Points& points, Index& index, std::uint32_t i) {
    if (points.m == 0) return false;
    const float hw = labels.half_width[i], hh = labels.half_height[i];
    bool changed = false;
    std::uint32_t s = first_at_or_after(points, labels.cx(i) - hw);
    while (s < points.m) {
        // Mark the rows whose band can hold a point inside the box while it
        // stays within `drift` of where it is now, up to the first row past
        // the box's right edge at that distance, which stops the scan (NaN x
        // never does). A row outside the bands that would stop the scan first
        // is followed by marked rows that stop it too: x ascends, and the box
        // moves only at marked rows.
        const Drift d{labels.cx(i), labels.cy(i), std::fabs(hw) + std::fabs(hh)};
        const std::uint32_t beyond = first_beyond(points, s, upper_bound_of(d.x0, hw + d.drift));
        const std::uint32_t stop = beyond < points.ordered ? beyond : points.m;
        index.bands.mark(lower_bound_of(d.y0, hh + d.drift), upper_bound_of(d.y0, hh + d.drift), s, stop);
        for (std::uint32_t r = index.bands.next(s); r < stop; r = index.bands.next(r + 1)) {
            if (!d.within(labels.cx(i), labels.cy(i))) break;  // mark again from row s
            if (points.x(r) > labels.cx(i) + hw) return changed;
            const float dy = labels.cy(i) - points.y(r);
            if (std::fabs(dy) < hh) changed |= push_off_point(labels, i, labels.cx(i) - points.x(r), dy);
            s = r + 1;
        }
        if (index.bands.next(s) >= stop && d.within(labels.cx(i), labels.cy(i))) return changed;
    }
    return changed;
}

/// Labels off anchors and background points, then off their own anchor. A
/// label's moves here depend on its centre alone: one that has not changed
/// since they last moved nothing is passed over.
inline bool clear_points(const Labels& labels, const Points& points, const Frame& frame, float padding,
                         Index& index) {
    Changes& changes = index.changes;
    bool changed = false;
    for (std::uint32_t i = 0; i < labels.n; ++i) {
        if (changes.moved_at[i] <= changes.points_clean[i]) continue;
        bool moved = clear_anchors(labels, index, i);
        moved |= clear_background(labels, points, index, i);
        moved |= clear_own_anchor(labels, i, frame, padding);
        if (moved)
            touch(labels, index, i);
        else
            changes.points_clean[i] = changes.clock;
        changed |= moved;
    }
    return changed;
}

/// One separation pass: every pair i < j in order, for the labels i that may
/// overlap a label of a higher index (the others would find nothing);
/// returns whether any label moved.
inline bool separation_pass(const Labels& labels, Index& index) {
    const std::uint32_t n = labels.n;
    LabelSet& overlapping = index.changes.overlapping;
    bool moved = false;
    for (std::uint32_t i = overlapping.next(0, n); i + 1 < n; i = overlapping.next(i + 1, n)) {
        overlapping.reset(i);
        const float hw = labels.half_width[i], hh = labels.half_height[i];
        std::uint32_t after = i + 1;
        bool any = false;
        for (;;) {
            const Drift d{labels.cx(i), labels.cy(i), index.hh_max};
            const float rx = hw + index.hw_max + d.drift, ry = hh + index.hh_max + d.drift;
            const std::uint32_t k = index.labels.collect(
                lower_bound_of(d.x0, rx), upper_bound_of(d.x0, rx), lower_bound_of(d.y0, ry),
                upper_bound_of(d.y0, ry), index.candidates.data(), index.ascending,
                [after](std::uint32_t j) { return j >= after; });
            std::uint32_t c = 0;
            for (; c < k; ++c) {
                const std::uint32_t j = index.candidates[c];
                if (!d.within(labels.cx(i), labels.cy(i))) break;
                if (separate(labels, i, j)) {
                    touch(labels, index, j);
                    any = true;
                }
                after = j + 1;
            }
            if (c == k && d.within(labels.cx(i), labels.cy(i))) break;
        }
        if (any) {
            touch(labels, index, i);
            moved = true;
        }
    }
    return moved;
}

/// Clamps into the frame every label changed since it was last clamped (the
/// others would not move); returns nothing, as clamping is no change.
inline void clamp_changed(const Labels& labels, const Frame& frame, Index& index) {
    const std::uint32_t n = labels.n;
    LabelSet& unclamped = index.changes.unclamped;
    for (std::uint32_t i = unclamped.next(0, n); i < n; i = unclamped.next(i + 1, n)) {
        unclamped.reset(i);
        const float x = labels.cx(i), y = labels.cy(i);
        clamp_into(labels, i, frame);
        if (labels.cx(i) != x || labels.cy(i) != y) touch(labels, index, i);
    }
}

}  // namespace detail

/// Repairs the layout in at most 6n + 6 cycles (32-bit arithmetic); returns the
/// cycles it ran, or 6n + 6 when it found the cycles left to repeat. `ex`,
/// `ey`: n entries each, working storage for the leader-line ends. `stop()`
/// is asked before every cycle and separation pass: true ends the clean-up
/// there (a crowded one can run for minutes). Allocates nothing.
template <class Stop = NeverStop>
inline std::uint32_t cleanup_labels(const Labels& labels, const Frame& frame, float padding, const Points& points, float* ex,
                           float* ey, Index& index, const Stop& stop = Stop{}) {
    const std::uint32_t n = labels.n;
    if (n == 0) return 0;
    index.labels.build(labels);
    Changes& changes = index.changes;
    changes.reset();
    const std::uint32_t cycles = 6u * n + 6u;
    const std::size_t bytes = 2 * static_cast<std::size_t>(n) * sizeof(float);
    float* before = index.snapshots[0].data();  // centres at the start of this cycle
    float* earlier = index.snapshots[1].data();  // and of the one before
    for (std::uint32_t cycle = 0; cycle < cycles; ++cycle) {
        if (stop()) return cycle;
        std::swap(before, earlier);
        std::memcpy(before, labels.centers, bytes);
        for (std::uint32_t i = 0; i < n; ++i) line_end(labels, i, ex, ey);
        std::fill(changes.end_at.begin(), changes.end_at.end(), changes.clock);
        bool changed = detail::exchange_crossings(labels, index, ex, ey);
        changed |= detail::clear_lines(labels, index, ex, ey);
        changed |= detail::clear_points(labels, points, frame, padding, index);

        // Overlapping boxes apart, inside the frame.
        bool overlap_free = false, settled = false;
        for (std::uint32_t pass = 0; pass < max_separation_passes; ++pass) {
            if (stop()) return cycle;
            const bool moved = detail::separation_pass(labels, index);
            detail::clamp_changed(labels, frame, index);
            if (!moved) {
                overlap_free = pass == 0;
                settled = true;
                break;
            }
        }
        if (settled && overlap_free && !changed) return cycle + 1;
        // A cycle is a function of the centres alone (the line ends are made
        // from them). Centres back where they were one cycle ago, or two,
        // repeat from here to the last cycle: its result is known now.
        if (std::memcmp(labels.centers, before, bytes) == 0) return cycles;
        if (cycle > 0 && std::memcmp(labels.centers, earlier, bytes) == 0) {
            if ((cycles - 1 - cycle) % 2 == 1) std::memcpy(labels.centers, before, bytes);
            return cycles;
        }
    }
    return cycles;
}

}  // namespace sorvane::labels
