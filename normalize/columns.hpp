// Normalisation of a column-major (compressed sparse column) count matrix:
// `indices` holds the cell of each stored value, so a cell's values are
// spread over all gene columns and the per-cell totals are scattered. Cell
// totals are integer sums, every float32 sum over cells or stored values is
// made by the calling thread in a fixed order, and each output depends only
// on its value and its cell's factors, so every thread count gives the same
// bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "../coreops/grain.hpp"
#include "cells.hpp"
#include "log1p.hpp"

namespace sorvane::normalize {

// Where known failures appear in the function's traceback entry.
inline constexpr int line_new_row_sums_serial = 361;
inline constexpr int line_share_buffers = 386;
inline constexpr int line_share_buffer = 396;
inline constexpr int line_new_row_sums_parallel = 438;

/// A column-major count matrix of `stored` values over `num_cells` cells.
template <class V, class I>
struct Columns {
    const V* data;
    const I* indices;              ///< the cell of each stored value, checked by the scatter
    std::size_t stored;
    unsigned int num_cells;
    float* normalized;             ///< one float32 per stored value, written
    unsigned long long* row_sums;  ///< one count total per cell, written
    std::size_t row_sums_length;   ///< all of it is cleared
};

/// Adds the counts of stored values [begin, end) into sums[cell], in blocks
/// whose cells are checked first: a block's cells are reduced to their largest
/// (a negative one reads as huge) in a loop that vectorises, and a cell
/// outside [0, num_cells) stops the pass at its first position before any
/// value of the block is added. The adding loop then holds no test, and takes
/// the 32-bit conversion for blocks of narrow counts. A value that `refuse`
/// names in a cell that `flags` passes stops the pass at its position; only
/// blocks that are not narrow hold one.
template <class V, class I, class S>
void scatter_counts(const Columns<V, I>& m, std::size_t begin, std::size_t end, S* sums, Flags flags = {},
                    Refuse refuse = Refuse::nothing) {
    const V* data = m.data;
    const I* cells = m.indices;
    const std::uint64_t n = m.num_cells;
    constexpr std::size_t block = 1024;
    for (std::size_t b = begin; b < end; b += std::min(block, end - b)) {
        const std::size_t e = b + std::min(block, end - b);
        std::uint64_t highest = 0;
        for (std::size_t k = b; k < e; ++k) highest = std::max(highest, rt::as_unsigned_offset(cells[k]));
        if (highest >= n)
            for (std::size_t k = b; k < e; ++k)
                if (!rt::in_range(cells[k], n)) throw rt::outside("indices", k, cells[k], n);
        if (coreops::all_narrow(data, b, e)) {
            for (std::size_t k = b; k < e; ++k) sums[cells[k]] += coreops::narrow_count(data[k]);
            continue;
        }
        if constexpr (std::is_floating_point_v<V>)
            if (refuse != Refuse::nothing)
                for (std::size_t k = b; k < e; ++k)
                    if (refused(data[k], refuse) && flags.passes(static_cast<std::size_t>(cells[k])))
                        throw rt::entry_not_finite("data", k, static_cast<double>(data[k]));
        for (std::size_t k = b; k < e; ++k) sums[cells[k]] += to_count(data[k]);
    }
}

/// Fills row_sums (cleared over its whole length first) with T shares:
/// shares 0 … T − 2 add blocks of ⌈stored/T⌉ values into zeroed per-cell
/// buffers of their own, the last share adds its block straight into row_sums,
/// then the buffers are added in, cell by cell. Returns the passing cells'
/// total and number, formed in the same pass (integer sums modulo 2^64, so
/// neither the blocks nor the order of the additions change them). A value
/// that `refuse` names in a passing cell is refused, the first by position.
template <class V, class I>
Totals scatter_row_sums(const Columns<V, I>& m, Flags flags, Refuse refuse, std::uint64_t T) {
    std::fill(m.row_sums, m.row_sums + m.row_sums_length, std::uint64_t{0});
    if (T <= 1) {
        scatter_counts(m, 0, m.stored, m.row_sums, flags, refuse);
        Totals t;
        for (unsigned int c = 0; c < m.num_cells; ++c)
            if (flags.passes(c)) t.add(m.row_sums[c]);
        return t;
    }
    auto buffers = rt::at_line(line_share_buffers, [&] { return std::vector<std::unique_ptr<std::uint64_t[]>>(T - 1); });
    const std::uint64_t chunk = (m.stored + T - 1) / T;
    rt::run_shares(T, [&](std::uint64_t t) {
        const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(t * chunk, m.stored));
        if (t == T - 1) {
            scatter_counts(m, start, m.stored, m.row_sums, flags, refuse);
            return;
        }
        // Zeroed by the share that fills it, even for an empty block.
        rt::at_line(line_share_buffer, [&] { buffers[t].reset(new std::uint64_t[m.num_cells]()); });
        scatter_counts(m, start, std::min<std::size_t>(start + chunk, m.stored), buffers[t].get(), flags, refuse);
    });
    std::atomic<std::uint64_t> sum{0}, cells{0};
    const std::uint64_t merge = std::min(T, rt::worth(T * m.num_cells, coreops::kEntryGrain));  // T values per cell
    rt::parallel_blocks(m.num_cells, merge, [&](std::size_t begin, std::size_t end) {
        Totals t;
        for (std::size_t c = begin; c < end; ++c) {
            std::uint64_t total = m.row_sums[c];
            for (const auto& buffer : buffers) total += buffer[c];
            m.row_sums[c] = total;
            if (flags.passes(c)) t.add(total);
        }
        sum.fetch_add(t.sum, std::memory_order_relaxed);
        cells.fetch_add(t.cells, std::memory_order_relaxed);
    });
    Totals all;
    all.sum = sum.load();
    all.cells = cells.load();
    return all;
}

/// normalized[k] = log1p of value k times factor(cell of k); float32 values
/// may be `normalized` itself.
template <class V, class I, class Factor>
void log1p_values(const Columns<V, I>& m, const Factor& factor, std::uint64_t T) {
    for_blocks(m.stored, T, [&](std::size_t begin, std::size_t end) {
        const V* x = m.data + begin;
        const I* cells = m.indices + begin;
        if constexpr (std::is_same_v<V, float>) {
            if (m.data == m.normalized) {
                log1p_in_place(m.normalized + begin, end - begin, [&](std::size_t i) { return factor(cells[i]); });
                return;
            }
        }
        log1p_span(m.normalized + begin, end - begin, [x](std::size_t i) { return to_float32(x[i]); },
                   [&](std::size_t i) { return factor(cells[i]); });
    });
}

/// normalize_csc with T shares (T ≤ 1: the calling thread); `serial` names
/// the path in a failure's traceback line.
///
/// A cell's factor numerator / float32(row_sums[c]) is one float32 quotient
/// whichever value asks for it, so it is formed once per cell into a table
/// when memory allows, else per value. Method 2 then reuses the table for its
/// per-cell sums and, in place, for the rescale factors.
template <class V, class I>
void normalize_columns(const Columns<V, I>& m, Flags flags, Method method, std::uint64_t T, bool serial) {
    const bool to_mean = method != Method::per_10000;
    const Totals totals = scatter_row_sums(m, to_mean ? flags : Flags{}, refusal(method, m.num_cells), T);
    const float numerator = method == Method::per_10000 ? per_10000 : mean_total(totals);
    const std::size_t n = m.num_cells;
    // The passes over cells alone: as many shares as the cells are worth.
    const std::uint64_t cell_shares = std::min(T, rt::worth(n, coreops::kEntryGrain));
    std::unique_ptr<float[]> table(new (std::nothrow) float[n]);
    if (table) {
        float* f = table.get();
        for_blocks(n, cell_shares, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) f[c] = numerator / u64_to_float32(m.row_sums[c]);
        });
        log1p_values(m, [f](I c) { return f[c]; }, T);
    } else {
        log1p_values(m, [&](I c) { return numerator / u64_to_float32(m.row_sums[c]); }, T);
    }
    if (method != Method::rescaled) return;

    float* new_row_sums = table.get();
    if (!new_row_sums) {
        const int line = serial ? line_new_row_sums_serial : line_new_row_sums_parallel;
        table.reset(rt::at_line(line, [&] { return new float[n]; }));
        new_row_sums = table.get();
    }
    std::fill(new_row_sums, new_row_sums + n, 0.0f);
    // One float32 addition per stored value, in storage order.
    for (std::size_t k = 0; k < m.stored; ++k) new_row_sums[m.indices[k]] += m.normalized[k];
    const float new_total_sum = passing_sums_total(new_row_sums, n, flags);
    const float new_normalization_factor = new_total_sum / u64_to_float32(totals.cells);
    // The table now holds each cell's rescale factor; one that is not finite
    // asks for the pass that keeps 0 at 0 in its cells (rescaled), as the
    // row-major rescale does per row: other cells keep the plain product,
    // signed zeros included.
    std::atomic<bool> not_finite{false};
    for_blocks(n, cell_shares, [&](std::size_t begin, std::size_t end) {
        bool finite = true;
        for (std::size_t c = begin; c < end; ++c) {
            new_row_sums[c] = new_normalization_factor / new_row_sums[c];
            finite &= std::isfinite(new_row_sums[c]);
        }
        if (!finite) not_finite.store(true, std::memory_order_relaxed);
    });
    const float* factor = new_row_sums;
    const bool keep_zeros = not_finite.load();
    for_blocks(m.stored, T, [&](std::size_t begin, std::size_t end) {
        float* x = m.normalized;
        if (keep_zeros)
            for (std::size_t k = begin; k < end; ++k) {
                const float f = factor[m.indices[k]];
                x[k] = std::isfinite(f) ? x[k] * f : rescaled(x[k], f);
            }
        else
            for (std::size_t k = begin; k < end; ++k) x[k] = x[k] * factor[m.indices[k]];
    });
}

}  // namespace sorvane::normalize
