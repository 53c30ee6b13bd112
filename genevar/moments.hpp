// Per-gene mean, unbiased variance and stored-entry count over selected cells,
// for row-major (rows are cells, `indices` holds genes) and column-major
// (columns are genes, `indices` holds cells) count matrices.
//
// Counts are summed exactly, in unsigned 64-bit integers modulo 2^64 (stored
// entries modulo 2^32), and turned into floating point once per gene, so every
// thread count gives the same bits as the serial path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../coreops/grain.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/kernel.hpp"
#include "counts.hpp"
#include "matrix.hpp"

namespace sorvane::genevar {

/// One gene's sums: counts, squared counts (each square modulo 2^64) and
/// stored entries, a stored zero included.
struct Moments {
    std::uint64_t sum = 0, sum_sq = 0;
    std::uint32_t entries = 0;

    void add(std::uint64_t c) {
        sum += c;
        sum_sq += c * c;
        entries += 1;
    }
    Moments& operator+=(const Moments& o) {
        sum += o.sum;
        sum_sq += o.sum_sq;
        entries += o.entries;
        return *this;
    }
};

/// The outputs, `genes` entries each: float32 mean and variance, uint32
/// stored entries.
struct MomentsOut {
    float* mean;
    float* var;
    std::uint32_t* nonzero_count;
};

/// The reciprocals of n and of n(n − 1) (the product modulo 2^64). Neither is
/// guarded: n = 0 makes both +inf, n = 1 the second.
struct Reciprocals {
    double n;
    float inv_num_cells;
    double inv_num_pairs_of_cells;
};
inline Reciprocals reciprocals(std::uint64_t num_cells) {
    return {to_float64(num_cells), 1.0f / to_float32(num_cells), 1.0 / to_float64(num_cells * (num_cells - 1))};
}

/// mean = f32(S) × (1 / f32(n)); var = f32((f64(Q) × f64(n) − f64(S) × f64(S)) ×
/// (1 / f64(n(n − 1)))), every operation rounded on its own in that order: the
/// unbiased variance (nQ − S²) / (n(n − 1)) as a product with the reciprocal.
inline void write_moments(const MomentsOut& out, std::size_t g, const Moments& m, const Reciprocals& r) {
    out.mean[g] = to_float32(m.sum) * r.inv_num_cells;
    const double s = to_float64(m.sum);
    const double nq = to_float64(m.sum_sq) * r.n;
    const double ss = s * s;
    const double diff = nq - ss;
    out.var[g] = static_cast<float>(diff * r.inv_num_pairs_of_cells);
    out.nonzero_count[g] = m.entries;
}

// ---------------------------------------------------------------- row-major

/// Adds stored entries [begin, end) to their genes. A gene is the low 32 bits
/// of its index and must be below `genes`.
template <class V, class I>
inline void add_entries(const Compressed<V, I>& m, Entries e, std::uint32_t genes, Moments* acc) {
    for (std::size_t j = e.begin; j < e.end; ++j) {
        const std::uint32_t g = low32(m.indices[j]);
        if (g >= genes) throw rt::outside("indices", j, m.indices[j], genes);
        acc[g].add(to_count(m.data[j]));
    }
}

/// Row-major statistics. With a selection (`cells` non-empty) the items are
/// the first `num_cells` positions of `cells`, each adding every stored entry
/// of its row (a row listed twice counts twice); without one they are all
/// stored entries, whatever row they lie in, and `num_cells` only enters the
/// formulas. T ≤ 1 runs in the calling thread; otherwise T shares of ⌈n/T⌉
/// items fill partials of their own, which are added gene by gene in share
/// order. Nothing is written when an index or offset is refused.
template <class V, class I>
void moments_csr(const Compressed<V, I>& m, const long long* cells, bool selected, std::uint64_t num_cells,
                 std::uint32_t genes, const MomentsOut& out, std::uint64_t T) {
    const Reciprocals r = reciprocals(num_cells);
    const std::uint64_t items = selected ? num_cells : m.stored;
    auto visit = [&](rt::Range block, Moments* acc) {
        if (!selected) return add_entries(m, {block.begin, block.end}, genes, acc);
        for (std::size_t k = block.begin; k < block.end; ++k)
            add_entries(m, selected_entries(m, selected_row(m, cells, k)), genes, acc);
    };
    if (T <= 1) {
        std::vector<Moments> acc(genes);
        visit({0, static_cast<std::size_t>(items)}, acc.data());
        for (std::size_t g = 0; g < genes; ++g) write_moments(out, g, acc[g], r);
        return;
    }
    SharePartials<Moments> parts(T);
    rt::run_shares(T, [&](std::uint64_t s) {
        Moments* acc = parts.make(s, genes);
        const rt::Range block = chunk_of(items, T, s);
        if (block.begin < block.end) visit(block, acc);
    });
    const std::uint64_t merge = std::min(T, rt::worth(T * genes, coreops::kEntryGrain));  // T partials per gene
    rt::parallel_blocks(genes, merge, [&](std::size_t g0, std::size_t g1) {
        for (std::size_t g = g0; g < g1; ++g) write_moments(out, g, parts.total(g), r);
    });
}

// ---------------------------------------------------------------- column-major

/// One gene's sums over its entries, every entry counted, each value turned
/// into its count by `count`. Branch-free, so it vectorises.
template <class V, class Count>
inline Moments moments_by(const V* data, Entries e, Count count) {
    std::uint64_t sum = 0, sum_sq = 0;
    for (std::size_t j = e.begin; j < e.end; ++j) {
        const std::uint64_t c = count(data[j]);
        sum += c;
        sum_sq += c * c;
    }
    return {sum, sum_sq, static_cast<std::uint32_t>(e.end - e.begin)};
}

/// One gene's sums over the entries whose cell (its index, sign-extended) has
/// a non-zero mask byte. Cells outside the mask are noted in the loop and
/// refused after it, at the first such entry.
template <class V, class I, class Count>
inline Moments masked_moments_by(const V* data, const I* indices, const unsigned char* mask, std::size_t cells,
                                 Entries e, Count count) {
    std::uint64_t sum = 0, sum_sq = 0;
    std::uint32_t entries = 0;
    bool bad = false;
    for (std::size_t j = e.begin; j < e.end; ++j) {
        const I cell = indices[j];
        const bool inside = rt::in_range(cell, cells);
        bad |= !inside;
        const bool take = inside & (mask[inside ? static_cast<std::size_t>(cell) : 0] != 0);
        const std::uint64_t c = kept(count(data[j]), take);
        sum += c;
        sum_sq += c * c;
        entries += take;
    }
    if (bad)
        for (std::size_t j = e.begin; j < e.end; ++j)
            if (!rt::in_range(indices[j], cells)) throw rt::outside("indices", j, indices[j], cells);
    return {sum, sum_sq, entries};
}

/// One gene's sums, masked when `cells` > 0, through the 32-bit conversion when
/// the gene holds narrow counts only.
template <class V, class I>
inline Moments gene_moments(const V* data, const I* indices, const unsigned char* mask, std::size_t cells,
                            Entries e) {
    auto sums = [&](auto count) {
        return cells == 0 ? moments_by(data, e, count) : masked_moments_by(data, indices, mask, cells, e, count);
    };
    if (all_narrow(data, e.begin, e.end)) return sums([](V v) { return std::uint64_t{narrow_count(v)}; });
    return sums([](V v) { return to_count(v); });
}

/// Column-major statistics of genes 0 … genes − 1 (`m.rows`; `m.indptr` holds
/// genes + 1 offsets). With a mask (`cells` > 0) an entry counts when its
/// cell's byte is non-zero. Each gene is summed by the one share that owns it
/// (genes split by stored entries through `split`); the formulas then run over
/// all genes. Nothing is written when an index or offset is refused.
template <class V, class I, class Split>
void moments_csc(const Compressed<V, I>& m, const unsigned char* mask, std::size_t cells, std::uint64_t num_cells,
                 const MomentsOut& out, std::uint64_t T, const Split& split) {
    const auto genes = static_cast<std::uint32_t>(m.rows);
    std::vector<Moments> sums(genes);
    coreops::for_row_blocks(T, genes, split, [&](unsigned int first, unsigned int end) {
        for (unsigned int g = first; g < end; ++g) {
            const Entries e = row_entries(m.indptr, g, g + 1, m.stored);
            sums[g] = gene_moments(m.data, m.indices, mask, cells, e);
        }
    });
    const Reciprocals r = reciprocals(num_cells);
    for (std::size_t g = 0; g < genes; ++g) write_moments(out, g, sums[g], r);
}

}  // namespace sorvane::genevar
