// Group-wise sums and stored-entry counts of a row-major (cells × genes)
// sparse matrix, the cells of each group listed in `group_indices`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "../coreops/counts.hpp"
#include "../coreops/grain.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/kernel.hpp"
#include "markers.hpp"

namespace sorvane::groupagg {

using coreops::count_of;
using coreops::Entries;
using coreops::row_entries;

/// The groups of the cells: group g covers positions [start, end) of
/// `indices` (cell numbers), start = ends[g − 1] (0 for g = 0), end = ends[g].
/// A group's range comes from its own two entries only; start ≥ end is empty.
struct CellGroups {
    const std::uint32_t* indices;
    std::size_t length;  // of `indices`
    const std::uint32_t* ends;
    std::size_t count;   // groups: len(group_ends)

    /// Positions of group g; a non-empty range must end inside `indices`.
    rt::Range range(std::size_t g) const {
        const std::uint32_t start = g == 0 ? 0u : ends[g - 1], end = ends[g];
        if (!(start < end)) return {0, 0};
        if (end > length) throw rt::outside("group_ends", g, end, length + 1);
        return {start, end};
    }
};

/// The rows of a row-major matrix: `rows` = len(indptr) − 1 (0 for an empty
/// `indptr`), and `stored` the entries that `indices` (and `data`, where it is
/// read) hold.
template <class V, class I>
struct Rows {
    const V* data;
    const I* indices;
    const I* indptr;
    std::size_t rows;
    std::size_t stored;
};

/// visit(j) for every stored entry j of the cells at positions [k0, k1), in
/// position order and, within a cell, in entry order. Cell numbers and the
/// offsets they reach are checked as they are read. Always inlined: out of
/// line, the visitor's captures (the output row's address) were loaded again
/// from memory at every entry, a fifth of the time of a count.
template <class V, class I, class Visit>
[[gnu::always_inline]] inline void for_group_entries(const Rows<V, I>& m, const CellGroups& groups, std::size_t k0, std::size_t k1,
                              Visit&& visit) {
    for (std::size_t k = k0; k < k1; ++k) {
        const std::uint32_t cell = groups.indices[k];
        if (cell >= m.rows) throw rt::outside("group_indices", k, cell, m.rows);
        const Entries e = row_entries(m.indptr, cell, m.stored);
        // The cells of a group lie anywhere in the matrix: start loading the
        // next one's entries while this one is added (a hint only, it reads
        // nothing).
        if (k + 1 < k1) {
            const std::uint32_t next = groups.indices[k + 1];
            const std::size_t j = next < m.rows ? static_cast<std::size_t>(m.indptr[next]) : m.stored;
            if (j < m.stored) {
                for (std::size_t line = 0; line < 256; line += 64) {
                    __builtin_prefetch(reinterpret_cast<const char*>(m.indices + j) + line);
                    if (m.data) __builtin_prefetch(reinterpret_cast<const char*>(m.data + j) + line);
                }
            }
        }
        for (std::size_t j = e.begin; j < e.end; ++j) visit(j);
    }
}

/// The column that stored entry j adds to: its gene, below `columns`.
template <class I>
inline std::size_t gene_column(const I* indices, std::size_t j, std::size_t columns) {
    const I gene = indices[j];
    if (!rt::in_range(gene, columns)) throw rt::outside("indices", j, gene, columns);
    return static_cast<std::size_t>(gene);
}

// ---------------------------------------------------------------- sums

/// result[g, ·] over all genes: the 32-bit counts of the group's entries,
/// wrapping. Groups are whole tasks; each row has one writer and adds in the
/// same order whatever the team, so every T gives the same bits.
template <class V, class I>
void groupby_sum(const Rows<V, I>& m, const CellGroups& groups, const View<std::uint32_t, 2>& result,
                 std::uint64_t T) {
    const std::size_t columns = result.cols();
    auto group = [&](std::size_t g) {
        std::uint32_t* row = result.row(g);
        std::fill(row, row + columns, 0u);
        const rt::Range r = groups.range(g);
        for_group_entries(m, groups, r.begin, r.end, [&](std::size_t j) {
            row[gene_column(m.indices, j, columns)] += count_of(m.data[j]);
        });
    };
    if (T <= 1) {
        for (std::size_t g = 0; g < groups.count; ++g) group(g);
        return;
    }
    // Groups differ in size, so whichever thread comes free takes the next.
    rt::dynamic_blocks(groups.count, T, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) group(g);
    });
}

// ---------------------------------------------------------------- counts (and totals)

/// How a count function turns stored entry j into its output column: the gene
/// itself, or the gene's column in `gene_map` (−1: not counted).
template <class I>
struct AllGenes {
    const I* indices;
    std::size_t columns;
    static constexpr bool skips = false;
    std::size_t column(std::size_t j) const { return gene_column(indices, j, columns); }
};

template <class I>
struct GeneSubset {
    const I* indices;
    const std::int32_t* gene_map;
    std::size_t genes;    // len(gene_map)
    std::size_t columns;  // output columns
    static constexpr bool skips = true;
    static constexpr std::size_t kSkip = ~std::size_t{0};
    std::size_t column(std::size_t j) const {
        const std::size_t gene = gene_column(indices, j, genes);
        const std::int32_t c = gene_map[gene];
        if (c == -1) return kSkip;
        if (!rt::in_range(c, columns)) throw rt::outside("gene_map", gene, c, columns);
        return static_cast<std::size_t>(c);
    }
};

/// A destination: one row of counts and, for the totals, one row of float64.
struct CountRow {
    std::uint32_t* nnz;
    double* total;
};

/// Adds the entries of positions [k0, k1) into `dest`. Totals take each value
/// converted to float64 as it is and add it to the running value, in entry
/// order.
template <bool Totals, class V, class I, class Map>
inline void count_into(const Rows<V, I>& m, const CellGroups& groups, const Map& map, std::size_t k0,
                       std::size_t k1, CountRow dest) {
    for_group_entries(m, groups, k0, k1, [&](std::size_t j) {
        const std::size_t c = map.column(j);
        if constexpr (Map::skips)
            if (c == Map::kSkip) return;
        dest.nnz[c] += 1;
        if constexpr (Totals) dest.total[c] = static_cast<double>(m.data[j]) + dest.total[c];
    });
}

/// The outputs of a count function: `nnz` (groups × columns) and, for the
/// totals, `total` of at least the same rows and columns.
struct CountOutputs {
    View<std::uint32_t, 2> nnz;
    View<double, 2> total;
};

/// Serial path (T = 0, the calling thread) and one-group-per-task path: each group clears its
/// rows (each output over its own columns) and counts straight into them, so
/// both give the same bits.
template <bool Totals, class V, class I, class Map>
void count_by_group(const Rows<V, I>& m, const CellGroups& groups, const Map& map, const CountOutputs& out,
                    std::uint64_t T) {
    auto group = [&](std::size_t g) {
        const CountRow dest{out.nnz.row(g), Totals ? out.total.row(g) : nullptr};
        std::fill(dest.nnz, dest.nnz + out.nnz.cols(), 0u);
        if constexpr (Totals) std::fill(dest.total, dest.total + out.total.cols(), 0.0);
        const rt::Range r = groups.range(g);
        count_into<Totals>(m, groups, map, r.begin, r.end, dest);
    };
    if (T == 0) {
        for (std::size_t g = 0; g < groups.count; ++g) group(g);
        return;
    }
    rt::dynamic_blocks(groups.count, T, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) group(g);
    });
}

/// Scratch-row path, for fewer groups than threads: every group's positions
/// are cut into chunks of ⌈size / T⌉, chunk t counted into scratch row t, and
/// the rows are then added per gene in row order, totals from 0.0. With
/// totals T is the count asked for, so their bits follow it (never the team
/// OpenMP grants); counts alone are the same for any T. Chunks past the group's last position would hold zeros
/// only; they are skipped, which leaves every sum as it was (a float64 sum
/// started from +0.0 is never −0.0, so adding +0.0 changes nothing) and sizes
/// the scratch by the rows that can ever be non-empty.
template <bool Totals, class V, class I, class Map>
void count_by_scratch_rows(const Rows<V, I>& m, const CellGroups& groups, const Map& map, const CountOutputs& out,
                           std::uint64_t T) {
    const std::size_t genes = out.nnz.cols();
    if (genes == 0) return;
    const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(T, std::max<std::size_t>(groups.length, 1)));
    // Sizes in 64 bits, checked: rows × genes never wraps to a short buffer.
    if (genes > ~std::size_t{0} / sizeof(double) / rows) throw std::bad_alloc();
    std::unique_ptr<std::uint32_t[]> thread_nnz(new std::uint32_t[rows * genes]);
    std::unique_ptr<double[]> thread_total(Totals ? new double[rows * genes] : nullptr);
    for (std::size_t g = 0; g < groups.count; ++g) {
        const rt::Range r = groups.range(g);
        const std::uint64_t size = r.end - r.begin;
        const std::uint64_t chunk = (size + T - 1) / T;
        const std::uint64_t used = chunk == 0 ? 0 : (size + chunk - 1) / chunk;
        rt::run_shares(used, [&](std::uint64_t t) {
            const CountRow dest{thread_nnz.get() + t * genes, Totals ? thread_total.get() + t * genes : nullptr};
            std::fill(dest.nnz, dest.nnz + genes, 0u);
            if constexpr (Totals) std::fill(dest.total, dest.total + genes, 0.0);
            const std::size_t k0 = r.begin + t * chunk;
            count_into<Totals>(m, groups, map, k0, std::min<std::size_t>(k0 + chunk, r.end), dest);
        });
        std::uint32_t* nnz = out.nnz.row(g);
        double* total = Totals ? out.total.row(g) : nullptr;
        const std::uint64_t merge = std::min(T, rt::worth(used * genes, coreops::kEntryGrain));  // `used` rows per gene
        item_blocks(genes, merge, [&](std::size_t p0, std::size_t p1) {
            std::fill(nnz + p0, nnz + p1, 0u);
            if constexpr (Totals) std::fill(total + p0, total + p1, 0.0);
            for (std::uint64_t t = 0; t < used; ++t) {
                const std::uint32_t* row = thread_nnz.get() + t * genes;
                for (std::size_t p = p0; p < p1; ++p) nnz[p] += row[p];
                if constexpr (Totals) {
                    const double* sums = thread_total.get() + t * genes;
                    for (std::size_t p = p0; p < p1; ++p) total[p] = total[p] + sums[p];
                }
            }
        });
    }
}

}  // namespace sorvane::groupagg
