// Normalisation of a row-major (compressed sparse row) count matrix: rows are
// cells. No row is ever split between threads, every count total is an
// integer sum and the one float32 total (method 2) is formed in cell order by
// the calling thread, so every thread count gives the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "../coreops/sparse.hpp"
#include "cells.hpp"
#include "log1p.hpp"

namespace sorvane::normalize {

/// A row-major count matrix of n rows. Row r holds positions [indptr[r],
/// indptr[r+1]) of `data` and `normalized`; offsets are read at 64 bits (int32
/// sign-extended) and compared unsigned, and an end not past its start is an
/// empty row. The caller has checked that every non-empty row lies inside
/// both arrays.
template <class V, class I>
struct Rows {
    const V* data;
    const I* indptr;
    unsigned int n;
    float* normalized;             ///< one float32 per stored value, written
    unsigned long long* row_sums;  ///< one count total per row, written
    /// No two rows share a stored entry (row_reach); else a row's outputs are
    /// summed before the next row writes any.
    bool ordered = true;
};

struct Span {
    std::size_t begin, end;
    std::size_t size() const { return end - begin; }
};

template <class I>
inline std::uint64_t offset(I v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

template <class I>
inline Span row_span(const I* indptr, std::size_t r) {
    const std::uint64_t b = offset(indptr[r]), e = offset(indptr[r + 1]);
    return b < e ? Span{b, e} : Span{0, 0};
}

/// Where the first n rows lie: the end of the last stored value that any of
/// them reaches (0 when every row is empty), and whether each non-empty row
/// starts at or past the ends of all rows before it, so that no two rows share
/// a stored entry. Offsets that never decrease settle both in one pass over
/// them; only offsets that go back take a second.
struct Reach {
    std::uint64_t furthest;
    bool ordered;
};

template <class I>
inline Reach row_reach(const I* indptr, std::size_t n) {
    std::uint64_t furthest = 0;
    bool rising = true;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t b = offset(indptr[r]), e = offset(indptr[r + 1]);
        const std::uint64_t reach = b < e ? e : 0;
        furthest = reach > furthest ? reach : furthest;
        rising &= b <= e;
    }
    if (rising) return {furthest, true};
    std::uint64_t before = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const Span j = row_span(indptr, r);
        if (j.size() == 0) continue;
        if (j.begin < before) return {furthest, false};
        before = j.end;
    }
    return {furthest, true};
}

/// The first of the n rows that is not empty and ends past `limit` stored
/// values (n when none does).
template <class I>
inline std::size_t first_row_past(const I* indptr, std::size_t n, std::uint64_t limit) {
    for (std::size_t r = 0; r < n; ++r)
        if (row_span(indptr, r).end > limit) return r;
    return n;
}

/// out = log1p of each stored value of the span, scaled by `scale`; float32
/// values may be `out` itself.
template <class V>
[[gnu::always_inline]] inline void log1p_row(const V* data, float* out, Span j, float scale) {
    if constexpr (std::is_same_v<V, float>) {
        if (data == out) {
            log1p_in_place(out + j.begin, j.size(), Uniform{scale});
            return;
        }
    }
    const V* x = data + j.begin;
    log1p_span(out + j.begin, j.size(), [x](std::size_t i) { return to_float32(x[i]); }, Uniform{scale});
}

/// Sum of a row's outputs in storage order, one float32 addition at a time.
inline float sequential_sum(const float* x, Span j) {
    float s = 0.0f;
    for (std::size_t i = j.begin; i < j.end; ++i) s += x[i];
    return s;
}

/// The sequential sums of four rows at once: each row's additions stay in its
/// own storage order, but the four chains of dependent additions interleave,
/// so the processor overlaps them instead of waiting on one.
inline void sequential_sums_4(const float* x, const Span* j, float* sums) {
    std::size_t common = j[0].size();
    for (int g = 1; g < 4; ++g) common = std::min(common, j[g].size());
    const float *x0 = x + j[0].begin, *x1 = x + j[1].begin, *x2 = x + j[2].begin, *x3 = x + j[3].begin;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t i = 0; i < common; ++i) {
        s0 += x0[i];
        s1 += x1[i];
        s2 += x2[i];
        s3 += x3[i];
    }
    const float partial[4] = {s0, s1, s2, s3};
    for (int g = 0; g < 4; ++g) {
        float s = partial[g];
        for (std::size_t i = j[g].begin + common; i < j[g].end; ++i) s += x[i];
        sums[g] = s;
    }
}

/// Rows 0 … n − 1 through `body(first, end, share)`: in the calling thread for
/// T ≤ 1 (share 0), else once per share of T, each share's rows from the split
/// by stored entries (coreops' get_thread_offset over the first n + 1 offsets).
template <class Split, class Body>
void for_row_shares(std::uint64_t T, unsigned int n, const Split& split, Body&& body) {
    if (T <= 1) {
        if (n > 0) body(0u, n, std::uint64_t{0});
        return;
    }
    rt::run_shares(T, [&](std::uint64_t s) {
        const coreops::RowRange r = coreops::share_rows(split, s, T, n);
        if (r.first < r.second) body(r.first, r.second, s);
    });
}

/// Method 0: each row finished in one visit: total, stored, factor
/// 10000 / float32(total), then the log1p of every value.
template <class V, class I, class Split>
void counts_per_10000(const Rows<V, I>& m, std::uint64_t T, const Split& split) {
    for_row_shares(T, m.n, split, [&](unsigned int first, unsigned int end, std::uint64_t) {
        for (unsigned int r = first; r < end; ++r) {
            const Span j = row_span(m.indptr, r);
            const std::uint64_t total = count_total(m.data + j.begin, j.size());
            m.row_sums[r] = total;
            if (j.size() > 0) log1p_row(m.data, m.normalized, j, per_10000 / u64_to_float32(total));
        }
    });
}

/// Fills `row_sums` and returns the total and number of the passing rows. Each
/// share adds its rows into a slot of its own; the slots are added after the
/// region (integer sums modulo 2^64: any order gives the same totals). A value
/// that `refuse` names in a passing row is refused, the first of the lowest
/// such row; only rows that hold a value outside (−1, 2^31) are searched.
template <class V, class I, class Split>
Totals row_totals(const Rows<V, I>& m, Flags flags, Refuse refuse, std::uint64_t T, const Split& split) {
    std::vector<Totals> slots(T > 1 ? T : 1);
    for_row_shares(T, m.n, split, [&](unsigned int first, unsigned int end, std::uint64_t s) {
        Totals t;
        for (unsigned int r = first; r < end; ++r) {
            const Span j = row_span(m.indptr, r);
            const bool passes = flags.passes(r);
            std::size_t bad = j.size();
            const std::uint64_t total =
                count_total(m.data + j.begin, j.size(), passes ? refuse : Refuse::nothing, &bad);
            m.row_sums[r] = total;
            if (bad < j.size())
                throw rt::entry_not_finite("data", j.begin + bad, static_cast<double>(m.data[j.begin + bad]));
            if (passes) t.add(total);
        }
        slots[s] = t;
    });
    Totals all;
    for (const Totals& t : slots) all += t;
    return all;
}

/// Methods 1 and 2: every row, passing or not, scaled by
/// normalization_factor / float32(row total), then log1p. For method 2 each
/// row's outputs are then summed in storage order into new_row_sums, four
/// rows at a time where no two rows share an entry.
template <class V, class I, class Split>
void mean_depth(const Rows<V, I>& m, float normalization_factor, float* new_row_sums, std::uint64_t T,
                const Split& split) {
    auto scale_row = [&](unsigned int r) {
        const Span j = row_span(m.indptr, r);
        if (j.size() > 0) log1p_row(m.data, m.normalized, j, normalization_factor / u64_to_float32(m.row_sums[r]));
        return j;
    };
    for_row_shares(T, m.n, split, [&](unsigned int first, unsigned int end, std::uint64_t) {
        unsigned int r = first;
        if (new_row_sums && m.ordered) {
            for (; r + 4 <= end; r += 4) {
                const Span j[4] = {scale_row(r), scale_row(r + 1), scale_row(r + 2), scale_row(r + 3)};
                sequential_sums_4(m.normalized, j, new_row_sums + r);
            }
        }
        for (; r < end; ++r) {
            const Span j = scale_row(r);
            if (new_row_sums) new_row_sums[r] = sequential_sum(m.normalized, j);
        }
    });
}

/// Method 2's second rescale: each row's values times
/// new_normalization_factor / new_row_sums[r], one rounding each; a value of
/// 0 stays 0.
template <class V, class I, class Split>
void rescale_rows(const Rows<V, I>& m, float new_normalization_factor, const float* new_row_sums,
                  std::uint64_t T, const Split& split) {
    for_row_shares(T, m.n, split, [&](unsigned int first, unsigned int end, std::uint64_t) {
        for (unsigned int r = first; r < end; ++r) {
            const Span j = row_span(m.indptr, r);
            const float factor = new_normalization_factor / new_row_sums[r];
            float* x = m.normalized;
            if (std::isfinite(factor))
                for (std::size_t i = j.begin; i < j.end; ++i) x[i] = x[i] * factor;
            else  // outputs that sum to 0 or NaN, or no passing cell: their mean NaN
                for (std::size_t i = j.begin; i < j.end; ++i) x[i] = rescaled(x[i], factor);
        }
    });
}

/// normalize_csr on n > 0 rows with T shares (T ≤ 1: the calling thread).
template <class V, class I, class Split>
void normalize_rows(const Rows<V, I>& m, Flags flags, Method method, std::uint64_t T, const Split& split) {
    if (method == Method::per_10000) {
        counts_per_10000(m, T, split);
        return;
    }
    const Totals totals = row_totals(m, flags, refusal(method, m.n), T, split);
    if (method == Method::sums_only) return;
    const float normalization_factor = mean_total(totals);
    if (method == Method::mean_depth) {
        mean_depth(m, normalization_factor, nullptr, T, split);
        return;
    }
    // Every entry is written before it is read.
    const std::unique_ptr<float[]> new_row_sums(new float[m.n]);
    mean_depth(m, normalization_factor, new_row_sums.get(), T, split);
    const float new_total_sum = passing_sums_total(new_row_sums.get(), m.n, flags);
    const float new_normalization_factor = new_total_sum / u64_to_float32(totals.cells);
    rescale_rows(m, new_normalization_factor, new_row_sums.get(), T, split);
}

}  // namespace sorvane::normalize
