// Group-wise sums and stored-entry counts of a column-major (genes are
// columns) sparse matrix, each cell's group given by `group_map`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../coreops/counts.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/kernel.hpp"

namespace sorvane::groupagg {

using rt::View;

/// The columns of a column-major matrix and the group of every cell.
template <class V, class I>
struct Columns {
    const V* data;
    const I* indices;
    const I* indptr;
    std::size_t columns;  // len(indptr) − 1 (0 for an empty `indptr`)
    std::size_t stored;   // entries that `indices` (and `data`, where read) hold
    const std::int32_t* group_map;
    std::size_t cells;    // len(group_map)
};

/// The outputs: groups × output columns, `total` (where written) at least as
/// large as `nnz` (or `result`).
struct GroupColumns {
    View<std::uint32_t, 2> counts;
    View<double, 2> total;
};

/// add(group, j) for every stored entry j of matrix column `gene` whose cell
/// has a group. With `Missing`, group −1 is skipped; any other group must be
/// a row of the outputs. Cells and groups are checked as they are read.
template <bool Missing, class V, class I, class Add>
inline void column_entries(const Columns<V, I>& m, std::size_t gene, std::size_t groups, Add&& add) {
    const coreops::Entries e = coreops::row_entries(m.indptr, gene, m.stored);
    for (std::size_t j = e.begin; j < e.end; ++j) {
        const I cell = m.indices[j];
        if (!rt::in_range(cell, m.cells)) throw rt::outside("indices", j, cell, m.cells);
        const std::int32_t group = m.group_map[cell];
        if constexpr (Missing)
            if (group == -1) continue;
        if (!rt::in_range(group, groups)) throw rt::outside("group_map", static_cast<std::size_t>(cell), group, groups);
        add(static_cast<std::size_t>(group), j);
    }
}

/// What is added per entry: the 32-bit count of the value, 1, or 1 and the
/// value as float64 (`total` from +0.0, ascending entries).
enum class Add { Sum, Count, CountAndTotal };

/// Output columns [p0, p1). Output column p reads matrix column `gene_of(p)`.
template <Add A, bool Missing, class V, class I, class GeneOf>
inline void group_columns(const Columns<V, I>& m, const GroupColumns& out, std::size_t p0, std::size_t p1,
                          GeneOf&& gene_of) {
    const std::size_t width = out.counts.cols(), groups = out.counts.rows();
    std::uint32_t* counts = out.counts.data;
    for (std::size_t p = p0; p < p1; ++p) {
        column_entries<Missing>(m, gene_of(p), groups, [&](std::size_t group, std::size_t j) {
            if constexpr (A == Add::Sum)
                counts[group * width + p] += coreops::count_of(m.data[j]);
            else
                counts[group * width + p] += 1;
            if constexpr (A == Add::CountAndTotal) {
                double& t = out.total.row(group)[p];
                t = t + static_cast<double>(m.data[j]);
            }
        });
    }
}

/// Clears the outputs whole, each by its own extents, before anything is
/// counted.
inline void clear(const GroupColumns& out) {
    std::fill(out.counts.data, out.counts.data + out.counts.rows() * out.counts.cols(), 0u);
    std::fill(out.total.data, out.total.data + out.total.rows() * out.total.cols(), 0.0);
}

/// All genes: output column p is matrix column p. Threads take the column
/// ranges of coreops' split by stored entries, one range per share of T.
template <Add A, bool Missing, class V, class I, class Split>
void groupby_all_genes(const Columns<V, I>& m, const GroupColumns& out, std::uint64_t T, const Split& split) {
    auto same = [](std::size_t p) { return p; };
    const unsigned int n = static_cast<unsigned int>(out.counts.cols());
    coreops::for_row_blocks(T, n, split, [&](unsigned int first, unsigned int end) {
        group_columns<A, Missing>(m, out, first, end, same);
    });
}

/// A gene subset: output column p is matrix column gene_map[p]. Threads take
/// blocks of ⌈columns / T⌉ output columns, one block per share of T.
template <Add A, bool Missing, class V, class I>
void groupby_gene_subset(const Columns<V, I>& m, const std::uint32_t* gene_map, const GroupColumns& out,
                         std::uint64_t T) {
    const std::size_t n = out.counts.cols();
    auto gene_of = [&](std::size_t p) {
        const std::uint32_t gene = gene_map[p];
        if (gene >= m.columns) throw rt::outside("gene_map", p, gene, m.columns);
        return static_cast<std::size_t>(gene);
    };
    if (T <= 1) {
        group_columns<A, Missing>(m, out, 0, n, gene_of);
        return;
    }
    const std::size_t chunk = (n + T - 1) / T;
    rt::run_shares(T, [&](std::uint64_t s) {
        const std::size_t begin = std::min<std::size_t>(s * chunk, n);
        group_columns<A, Missing>(m, out, begin, std::min(begin + chunk, n), gene_of);
    });
}

}  // namespace sorvane::groupagg
