// Spatial indexes of the layout: a grid of the label centres, kept up to date
// as the labels move, a fixed grid of the anchors, and bands of the background
// points. Each gives the candidates near a place in ascending index order, a
// superset of those that pass the stages' own tests, so the stages add their
// terms and make their moves in the same order as a scan of every index would.
//
// The storage is allocated once, when the index is made (by the driver); the
// stages only refill and walk it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry.hpp"

namespace sorvane::labels {

inline constexpr std::uint32_t no_label = UINT32_MAX;

/// Coordinates to cells along one axis. Monotone, so every value in [lo, hi]
/// lies in a cell between those of lo and hi; NaN and values before the first
/// cell go to the first, values past the last cell to the last.
struct Axis {
    float origin = 0.0f;
    float inverse = 0.0f;
    std::uint32_t cells = 1;

    /// Cells of about `size` over [lo, hi], at most `most` of them; one cell
    /// when the span or the size is not a positive finite number.
    static Axis over(float lo, float hi, float size, std::uint32_t most) {
        Axis a;
        const float span = hi - lo;
        if (!(std::isfinite(lo) && std::isfinite(span) && span > 0.0f && std::isfinite(size) && size > 0.0f))
            return a;
        const float wanted = std::ceil(span / size);
        a.cells = wanted >= static_cast<float>(most) ? most : std::max(1u, static_cast<std::uint32_t>(wanted));
        a.origin = lo;
        a.inverse = static_cast<float>(a.cells) / span;
        return a;
    }

    std::uint32_t cell(float v) const {
        const float t = (v - origin) * inverse;
        if (!(t >= 0.0f)) return 0;
        if (!(t < static_cast<float>(cells))) return cells - 1;
        return static_cast<std::uint32_t>(t);
    }
};

/// Query bounds: [a − r, b + r] widened by a slack relative to the values, so
/// that no rounding in a stage's test (a difference of floats of different
/// magnitudes) can pass a candidate that lies outside them. Infinite or NaN
/// reaches give infinite or NaN bounds, which the axes clamp.
inline float lower_bound_of(float a, float r) { return a - r - (std::fabs(a) + std::fabs(r)) * 0x1p-16f; }
inline float upper_bound_of(float b, float r) { return b + r + (std::fabs(b) + std::fabs(r)) * 0x1p-16f; }

/// Puts candidate lists of distinct indices in ascending order: a short list
/// by insertion, a long one through a bit set over the indices (one pass over
/// the words its indices span), one spread too thinly for that by sorting.
class Ascending {
public:
    void allocate(std::uint32_t count) { bits_.assign(count / 64 + 1, 0); }

    void operator()(std::uint32_t* a, std::uint32_t k) {
        if (k <= 24) {
            for (std::uint32_t i = 1; i < k; ++i) {
                const std::uint32_t v = a[i];
                std::uint32_t j = i;
                for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
                a[j] = v;
            }
            return;
        }
        std::uint32_t low = a[0], high = a[0];
        for (std::uint32_t i = 1; i < k; ++i) {
            low = std::min(low, a[i]);
            high = std::max(high, a[i]);
        }
        const std::uint32_t first = low >> 6, last = high >> 6;
        if (last - first > 8 * k) {
            std::sort(a, a + k);
            return;
        }
        for (std::uint32_t i = 0; i < k; ++i) bits_[a[i] >> 6] |= std::uint64_t{1} << (a[i] & 63);
        std::uint32_t out = 0;
        for (std::uint32_t w = first; w <= last; ++w) {
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
                a[out++] = (w << 6) + static_cast<std::uint32_t>(std::countr_zero(word));
            bits_[w] = 0;
        }
    }

private:
    std::vector<std::uint64_t> bits_;
};

/// A rectangle of cells.
struct CellRange {
    std::uint32_t x0, x1, y0, y1;
};

/// A two-axis grid.
struct Cells {
    Axis x, y;

    std::uint32_t count() const { return x.cells * y.cells; }
    std::uint32_t of(float px, float py) const { return y.cell(py) * x.cells + x.cell(px); }
    CellRange range(float x0, float x1, float y0, float y1) const {
        return {x.cell(x0), x.cell(x1), y.cell(y0), y.cell(y1)};
    }
};

/// The label centres by cell, as doubly linked lists, updated as labels move.
class LabelGrid {
public:
    void allocate(const Cells& cells, std::uint32_t n) {
        cells_ = cells;
        head_.assign(cells.count(), no_label);
        next_.assign(n, no_label);
        prev_.assign(n, no_label);
        cell_.assign(n, 0);
    }

    void build(const Labels& labels) {
        std::fill(head_.begin(), head_.end(), no_label);
        for (std::uint32_t i = labels.n; i-- > 0;) link(i, cells_.of(labels.cx(i), labels.cy(i)));
    }

    /// Label i's centre changed.
    void moved(const Labels& labels, std::uint32_t i) {
        const std::uint32_t c = cells_.of(labels.cx(i), labels.cy(i));
        if (c == cell_[i]) return;
        unlink(i);
        link(i, c);
    }

    std::uint32_t cell(std::uint32_t i) const { return cell_[i]; }

    /// Calls `visit` with each label in the cells that [x0, x1] × [y0, y1]
    /// touches, in no order.
    template <class Visit>
    void each(float x0, float x1, float y0, float y1, Visit&& visit) const {
        const CellRange r = cells_.range(x0, x1, y0, y1);
        for (std::uint32_t cy = r.y0; cy <= r.y1; ++cy)
            for (std::uint32_t cx = r.x0; cx <= r.x1; ++cx)
                for (std::uint32_t j = head_[cy * cells_.x.cells + cx]; j != no_label; j = next_[j]) visit(j);
    }

    /// The labels in the cells that [x0, x1] × [y0, y1] touches and that
    /// `keep` accepts, in no order, into `out`; returns their count.
    template <class Keep>
    std::uint32_t gather(float x0, float x1, float y0, float y1, std::uint32_t* out, Keep&& keep) const {
        std::uint32_t k = 0;
        each(x0, x1, y0, y1, [&](std::uint32_t j) {
            if (keep(j)) out[k++] = j;
        });
        return k;
    }

    /// As gather, ascending.
    template <class Keep>
    std::uint32_t collect(float x0, float x1, float y0, float y1, std::uint32_t* out, Ascending& ascending,
                          Keep&& keep) const {
        const std::uint32_t k = gather(x0, x1, y0, y1, out, keep);
        ascending(out, k);
        return k;
    }

private:
    void link(std::uint32_t i, std::uint32_t c) {
        cell_[i] = c;
        prev_[i] = no_label;
        next_[i] = head_[c];
        if (next_[i] != no_label) prev_[next_[i]] = i;
        head_[c] = i;
    }
    void unlink(std::uint32_t i) {
        if (prev_[i] != no_label)
            next_[prev_[i]] = next_[i];
        else
            head_[cell_[i]] = next_[i];
        if (next_[i] != no_label) prev_[next_[i]] = prev_[i];
    }

    Cells cells_;
    std::vector<std::uint32_t> head_, next_, prev_, cell_;
};

/// Fixed items (anchors, background points) by cell: each cell's items in
/// ascending order, the cells stored one after another.
class FixedGrid {
public:
    /// Allocates and fills: item i at (x(i), y(i)).
    template <class X, class Y>
    void build(const Cells& cells, std::uint32_t count, X&& x, Y&& y) {
        cells_ = cells;
        start_.assign(cells.count() + 1, 0);
        items_.assign(count, 0);
        for (std::uint32_t i = 0; i < count; ++i) ++start_[cells.of(x(i), y(i)) + 1];
        for (std::uint32_t c = 0; c < cells.count(); ++c) start_[c + 1] += start_[c];
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (std::uint32_t i = 0; i < count; ++i) items_[fill[cells.of(x(i), y(i))]++] = i;
    }

    const Cells& cells() const { return cells_; }
    const std::uint32_t* begin(std::uint32_t c) const { return items_.data() + start_[c]; }
    const std::uint32_t* end(std::uint32_t c) const { return items_.data() + start_[c + 1]; }

    /// The items in the cells that [x0, x1] × [y0, y1] touches and that
    /// `keep` accepts, in no order, into `out`; returns their count.
    template <class Keep>
    std::uint32_t gather(float x0, float x1, float y0, float y1, std::uint32_t* out, Keep&& keep) const {
        const CellRange r = cells_.range(x0, x1, y0, y1);
        std::uint32_t k = 0;
        for (std::uint32_t cy = r.y0; cy <= r.y1; ++cy)
            for (std::uint32_t cx = r.x0; cx <= r.x1; ++cx) {
                const std::uint32_t c = cy * cells_.x.cells + cx;
                for (const std::uint32_t* j = begin(c); j != end(c); ++j)
                    if (keep(*j)) out[k++] = *j;
            }
        return k;
    }

    /// As LabelGrid::collect.
    template <class Keep>
    std::uint32_t collect(float x0, float x1, float y0, float y1, std::uint32_t* out, Ascending& ascending,
                          Keep&& keep) const {
        const CellRange r = cells_.range(x0, x1, y0, y1);
        std::uint32_t k = 0;
        for (std::uint32_t cy = r.y0; cy <= r.y1; ++cy)
            for (std::uint32_t cx = r.x0; cx <= r.x1; ++cx) {
                const std::uint32_t c = cy * cells_.x.cells + cx;
                for (const std::uint32_t* j = begin(c); j != end(c); ++j)
                    if (keep(*j)) out[k++] = *j;
            }
        ascending(out, k);
        return k;
    }

private:
    Cells cells_;
    std::vector<std::uint32_t> start_, items_;
};

/// Background points in bands of y. The rows are sorted by x, so within a
/// band the points of an x-window [lo, stop) of rows are one run, found by
/// bisection; each band keeps its rows' coordinates too, so a run is
/// contiguous. Runs of several bands are merged by row, or marked in a bit set
/// over the window, which yields the rows in ascending order.
class Bands {
public:
    void build(const Points& points, Axis y) {
        Cells cells;
        cells.y = y;
        grid_.build(cells, points.m, [](std::uint32_t) { return 0.0f; },
                    [&](std::uint32_t s) { return points.y(s); });
        const std::uint32_t* rows = grid_.begin(0);
        xs_.resize(points.m);
        ys_.resize(points.m);
        for (std::uint32_t k = 0; k < points.m; ++k) {
            xs_[k] = points.x(rows[k]);
            ys_[k] = points.y(rows[k]);
        }
        bits_.assign(points.m / 64 + 2, 0);
    }

    std::uint32_t band(float y) const { return grid_.cells().y.cell(y); }
    /// Positions [first, end) of band b's rows within [lo, stop), in the arrays
    /// below.
    void run(std::uint32_t b, std::uint32_t lo, std::uint32_t stop, std::uint32_t* first, std::uint32_t* end) const {
        const std::uint32_t* p = std::lower_bound(grid_.begin(b), grid_.end(b), lo);
        const std::uint32_t* q = std::lower_bound(p, grid_.end(b), stop);
        *first = static_cast<std::uint32_t>(p - grid_.begin(0));
        *end = static_cast<std::uint32_t>(q - grid_.begin(0));
    }
    const std::uint32_t* rows() const { return grid_.begin(0); }
    const float* xs() const { return xs_.data(); }
    const float* ys() const { return ys_.data(); }

    /// Marks the rows in [lo, stop) whose band meets [y0, y1].
    void mark(float y0, float y1, std::uint32_t lo, std::uint32_t stop) {
        lo_ = lo;
        stop_ = stop;
        if (stop <= lo) return;
        std::fill(bits_.begin(), bits_.begin() + ((stop - lo + 63) >> 6), 0);
        for (std::uint32_t b = band(y0), last = band(y1); b <= last; ++b) {
            std::uint32_t first, end;
            run(b, lo, stop, &first, &end);
            for (const std::uint32_t* s = rows() + first; s != rows() + end; ++s) {
                const std::uint32_t offset = *s - lo;
                bits_[offset >> 6] |= std::uint64_t{1} << (offset & 63);
            }
        }
    }

    /// The first marked row at or after `from`, or the window's stop.
    std::uint32_t next(std::uint32_t from) const {
        if (from >= stop_) return stop_;
        std::uint32_t offset = from - lo_;
        const std::uint32_t words = (stop_ - lo_ + 63) >> 6;
        std::uint32_t w = offset >> 6;
        std::uint64_t word = bits_[w] & (~std::uint64_t{0} << (offset & 63));
        while (word == 0) {
            if (++w >= words) return stop_;
            word = bits_[w];
        }
        offset = (w << 6) + static_cast<std::uint32_t>(std::countr_zero(word));
        return offset < stop_ - lo_ ? lo_ + offset : stop_;
    }

private:
    FixedGrid grid_;
    std::vector<float> xs_, ys_;
    std::vector<std::uint64_t> bits_;
    std::uint32_t lo_ = 0, stop_ = 0;
};

/// First row at or after `from` with x > end among the ordered rows; the
/// ordered count when there is none.
inline std::uint32_t first_beyond(const Points& points, std::uint32_t from, float end) {
    std::uint32_t lo = from, hi = points.ordered;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (points.x(mid) > end)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/// A set of labels, one bit each.
class LabelSet {
public:
    void allocate(std::uint32_t n) { words_.assign(n / 64 + 1, 0); }
    void fill() { std::fill(words_.begin(), words_.end(), ~std::uint64_t{0}); }
    void set(std::uint32_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    void reset(std::uint32_t i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
    void clear() { std::fill(words_.begin(), words_.end(), 0); }
    bool test(std::uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
    /// The first member at or after `from`, or `n` when there is none below n.
    std::uint32_t next(std::uint32_t from, std::uint32_t n) const {
        if (from >= n) return n;
        std::uint32_t w = from >> 6;
        std::uint64_t word = words_[w] & (~std::uint64_t{0} << (from & 63));
        while (word == 0) {
            if (++w > (n - 1) >> 6) return n;
            word = words_[w];
        }
        const std::uint32_t i = (w << 6) + static_cast<std::uint32_t>(std::countr_zero(word));
        return i < n ? i : n;
    }

private:
    std::vector<std::uint64_t> words_;
};

/// What the clean-up knows about changes, so that a cycle redoes only the
/// work whose inputs changed: a clock that ticks at every change of a centre,
/// when each label last changed, when each cell of the label grid and of the
/// anchor grid last saw a change, and when each label's scans last found
/// nothing to do. A scan whose inputs are unchanged since it found nothing
/// would find nothing again.
struct Changes {
    std::uint64_t clock = 0;
    std::vector<std::uint64_t> moved_at;     // per label: its last change
    std::vector<std::uint64_t> end_at;       // per label: when its line end was computed
    std::vector<std::uint64_t> cell_time;    // per label-grid cell
    std::vector<std::uint64_t> anchor_time;  // per anchor-grid cell: a change of a label anchored there
    std::vector<std::uint32_t> anchor_cell;  // per label: the cell of its anchor
    std::vector<std::uint64_t> crossings_clean, lines_clean, points_clean;  // per label: 0 never
    LabelSet overlapping;  // labels that may overlap a label of a higher index
    LabelSet unclamped;    // labels changed since they were last clamped
    LabelSet long_lines;   // labels whose leader line is long (the crossing step)
    std::vector<std::uint64_t> long_change;  // n + 1: latest change of a long line at or above each label
    // The long lines' bounding boxes, one slot each, in the order they became
    // long: label, x0, x1, y0, y1; the slot of each label (no_label: none),
    // and whether a slot's box meets the box being tested.
    std::vector<std::uint32_t> long_label, long_slot;
    std::vector<float> long_x0, long_x1, long_y0, long_y1;
    std::vector<std::uint8_t> long_meets;

    void allocate(std::uint32_t n, std::uint32_t cells) {
        moved_at.assign(n, 0);
        end_at.assign(n, 0);
        cell_time.assign(cells, 0);
        anchor_time.assign(cells, 0);
        anchor_cell.assign(n, 0);
        crossings_clean.assign(n, 0);
        lines_clean.assign(n, 0);
        points_clean.assign(n, 0);
        overlapping.allocate(n);
        unclamped.allocate(n);
        long_lines.allocate(n);
        long_change.assign(n + 1, 0);
        long_label.assign(n, 0);
        long_slot.assign(n, no_label);
        long_x0.assign(n, 0.0f);
        long_x1.assign(n, 0.0f);
        long_y0.assign(n, 0.0f);
        long_y1.assign(n, 0.0f);
        long_meets.assign(n + 8, 0);
    }

    /// Nothing known clean, everything possibly overlapping and unclamped.
    void reset() {
        clock = 1;
        std::fill(moved_at.begin(), moved_at.end(), 1);
        std::fill(end_at.begin(), end_at.end(), 0);
        std::fill(cell_time.begin(), cell_time.end(), 1);
        std::fill(anchor_time.begin(), anchor_time.end(), 1);
        std::fill(crossings_clean.begin(), crossings_clean.end(), 0);
        std::fill(lines_clean.begin(), lines_clean.end(), 0);
        std::fill(points_clean.begin(), points_clean.end(), 0);
        overlapping.fill();
        unclamped.fill();
    }

    /// Have the cells of `r` (stamps `time`) seen no change after `since`?
    static bool quiet(const std::vector<std::uint64_t>& time, const Cells& cells, const CellRange& r,
                      std::uint64_t since) {
        for (std::uint32_t cy = r.y0; cy <= r.y1; ++cy)
            for (std::uint32_t cx = r.x0; cx <= r.x1; ++cx)
                if (time[cy * cells.x.cells + cx] > since) return false;
        return true;
    }
};

/// Everything the two stages index, made once per call by the driver.
struct Index {
    float hw_max = 0.0f, hh_max = 0.0f;  // largest half extents
    Cells cells;                         // of the label and anchor grids
    LabelGrid labels;
    FixedGrid anchors;
    Bands bands;
    std::vector<std::uint32_t> candidates;  // n
    std::vector<float> snapshots[2];        // n × 2 each: the centres one and two cycles back
    Ascending ascending;
    Changes changes;
    // Background terms of one label: the terms of a band's run and whether
    // each is within reach, the terms by row, and the rows within reach
    // (m each, or one bit per row).
    std::vector<float> term_x, term_y;
    std::vector<std::int32_t> near;
    std::vector<float> slot_x, slot_y;
    std::vector<std::uint64_t> marks;

    Index(const Labels& l, const Points& points, const Frame& frame, float padding) {
        bool finite = std::isfinite(padding);
        for (std::uint32_t i = 0; i < l.n; ++i) {
            const float hw = l.half_width[i], hh = l.half_height[i];
            finite = finite && std::isfinite(hw) && std::isfinite(hh);
            hw_max = std::max(hw_max, hw);
            hh_max = std::max(hh_max, hh);
        }
        // Non-finite extents make every box meet every other: one cell then,
        // and the stages test every pair.
        if (finite) {
            const float mx = 2.0f * (hw_max + std::fabs(padding)), my = 2.0f * (hh_max + std::fabs(padding));
            cells.x = Axis::over(frame.left - mx, frame.right + mx, std::max(2.0f * hw_max, 1.0f), 128);
            cells.y = Axis::over(frame.bottom - my, frame.top + my, std::max(2.0f * hh_max, 1.0f), 128);
        }
        labels.allocate(cells, l.n);
        anchors.build(cells, l.n, [&](std::uint32_t i) { return l.ax(i); }, [&](std::uint32_t i) { return l.ay(i); });
        const Axis band = finite ? Axis::over(frame.bottom - 2.0f * (hh_max + std::fabs(padding)),
                                              frame.top + 2.0f * (hh_max + std::fabs(padding)),
                                              std::max(hh_max + std::fabs(padding), 1.0f), 4096)
                                 : Axis{};
        bands.build(points, band);
        candidates.assign(l.n, 0);
        snapshots[0].assign(2 * static_cast<std::size_t>(l.n), 0.0f);
        snapshots[1].assign(2 * static_cast<std::size_t>(l.n), 0.0f);
        ascending.allocate(l.n);
        changes.allocate(l.n, cells.count());
        for (std::uint32_t i = 0; i < l.n; ++i) changes.anchor_cell[i] = cells.of(l.ax(i), l.ay(i));
        term_x.assign(points.m, 0.0f);
        term_y.assign(points.m, 0.0f);
        near.assign(points.m, 0);
        slot_x.assign(points.m, 0.0f);
        slot_y.assign(points.m, 0.0f);
        marks.assign(points.m / 64 + 1, 0);
    }
};

}  // namespace sorvane::labels
