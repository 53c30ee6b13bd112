// Per-gene sums and sums of squares of counts clipped at a per-gene ceiling,
// over selected cells of row-major (rows are cells) and column-major (columns
// are genes) count matrices.
//
// An entry whose test value (clip_test_value) is above the gene's ceiling
// counts as the ceiling itself and is only counted (N); every other entry adds
// its count to S and its square to Q, exactly modulo 2^64. The ceiling enters
// once per gene, in the output formulas, so every thread count gives the same
// bits as the serial path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../coreops/grain.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/kernel.hpp"
#include "counts.hpp"
#include "matrix.hpp"

namespace sorvane::genevar {

/// One gene's in-range sum S, in-range sum of squares Q and out-of-range count N.
struct ClippedSums {
    std::uint64_t sum = 0, sum_sq = 0, out = 0;

    /// Branch-free: whether an entry is above its ceiling is data, not control.
    template <class V>
    void add(V v, float ceiling) {
        const bool above = clip_test_value(v) > ceiling;  // a NaN on either side is never above
        const std::uint64_t c = kept(to_count(v), !above);
        sum += c;
        sum_sq += c * c;
        out += above;
    }
    /// The same for a narrow count, through the 32-bit conversions.
    template <class V>
    void add_narrow(V v, float ceiling) {
        const bool above = narrow_test_value(v) > ceiling;
        const std::uint64_t c = kept(narrow_count(v), !above);
        sum += c;
        sum_sq += c * c;
        out += above;
    }
    ClippedSums& operator+=(const ClippedSums& o) {
        sum += o.sum;
        sum_sq += o.sum_sq;
        out += o.out;
        return *this;
    }
};

/// The outputs, `genes` float32 entries each.
struct ClippedOut {
    float* batch_counts_sum;
    float* squared_batch_counts_sum;
};

/// batch = f32(S) + c × f32(N); squared = f32(Q) + (c × c) × f32(N); all float32,
/// every product and sum rounded on its own in that order. With no entry above
/// the ceiling the terms are left out: c × 0 adds a zero, which changes no
/// bit, but is NaN for an infinite c or c × c (a ceiling of +inf, or of 2^64
/// and more). A NaN ceiling keeps its NaN outputs.
inline void write_clipped(const ClippedOut& out, std::size_t g, const ClippedSums& a, float c) {
    const bool none_above = a.out == 0 && c == c;
    const float n = to_float32(a.out);
    const float cn = none_above ? 0.0f : c * n;
    out.batch_counts_sum[g] = to_float32(a.sum) + cn;
    const float cc = c * c;
    const float ccn = none_above ? 0.0f : cc * n;
    out.squared_batch_counts_sum[g] = to_float32(a.sum_sq) + ccn;
}

// ---------------------------------------------------------------- row-major

/// The lines of the module's file that name the row-major clipped sums'
/// failures in a traceback: no genes, the serial sums, the per-share tables
/// and a share's sums (over selected cells, or over every row).
inline constexpr int line_no_genes = 285;
inline constexpr int line_serial_sums = 283;
inline constexpr int line_share_tables = 324;
inline constexpr int line_share_sums_selected = 357;
inline constexpr int line_share_sums_rows = 331;

/// Adds stored entries [begin, end) to their genes, against each gene's
/// ceiling. A gene is the low 32 bits of its index and must be below `genes`.
template <class V, class I>
inline void add_clipped_entries(const Compressed<V, I>& m, Entries e, std::uint32_t genes, const float* clip_val,
                                ClippedSums* acc) {
    checked_blocks(m, e, genes, [&](std::size_t begin, std::size_t end, bool narrow) {
        const V* data = m.data;
        const I* indices = m.indices;
        if (narrow)
            for (std::size_t j = begin; j < end; ++j) {
                const std::uint32_t g = low32(indices[j]);
                acc[g].add_narrow(data[j], clip_val[g]);
            }
        else
            for (std::size_t j = begin; j < end; ++j) {
                const std::uint32_t g = low32(indices[j]);
                acc[g].add(data[j], clip_val[g]);
            }
    });
}

/// Row-major clipped sums over the rows named by `cells` (all `num_cells` of
/// its positions; a row listed twice counts twice) or, without a selection,
/// over all `num_cells` rows of the matrix. The serial path runs in the
/// calling thread; the parallel one has T ≥ 1 shares fill partials of their own (⌈num_cells/T⌉ positions of
/// `cells` each, or the rows `split` gives them, balanced by stored entries),
/// added gene by gene in share order. Nothing is written when an index or
/// offset is refused.
template <class V, class I, class Split>
void clipped_csr(const Compressed<V, I>& m, const long long* cells, bool selected, std::uint64_t num_cells,
                 std::uint32_t genes, const float* clip_val, const ClippedOut& out, std::uint64_t T, bool serial,
                 const Split& split) {
    auto add_rows = [&](rt::Range rows, ClippedSums* acc) {
        for (std::size_t k = rows.begin; k < rows.end; ++k) {
            const Entries e = selected ? selected_entries(m, selected_row(m, cells, k))
                                       : row_entries(m.indptr, k, k + 1, m.stored);
            add_clipped_entries(m, e, genes, clip_val, acc);
        }
    };
    if (serial) {
        auto acc = rt::at_line(line_serial_sums, [&] { return std::vector<ClippedSums>(genes); });
        add_rows({0, static_cast<std::size_t>(num_cells)}, acc.data());
        for (std::size_t g = 0; g < genes; ++g) write_clipped(out, g, acc[g], clip_val[g]);
        return;
    }
    auto parts = rt::at_line(line_share_tables, [&] { return SharePartials<ClippedSums>(T); });
    const int line_share_sums = selected ? line_share_sums_selected : line_share_sums_rows;
    rt::run_shares(T, [&](std::uint64_t s) {
        ClippedSums* acc = rt::at_line(line_share_sums, [&] { return parts.make(s, genes); });
        rt::Range rows = chunk_of(num_cells, T, s);
        if (!selected) {
            const coreops::RowRange r = coreops::share_rows(split, s, T, static_cast<unsigned int>(m.rows));
            rows = {r.first, std::max(r.first, r.second)};
        }
        add_rows(rows, acc);
    });
    const std::uint64_t merge = std::min(T, rt::worth(T * genes, coreops::kEntryGrain));  // T partials per gene
    rt::parallel_blocks(genes, merge, [&](std::size_t g0, std::size_t g1) {
        for (std::size_t g = g0; g < g1; ++g) write_clipped(out, g, parts.total(g), clip_val[g]);
    });
}

// ---------------------------------------------------------------- column-major

/// One gene's clipped sums over all its entries, each value turned into its
/// count and its test value by `count` and `test`. Branch-free, so it
/// vectorises.
template <class V, class Count, class Test>
inline ClippedSums clipped_by(const V* data, Entries e, float ceiling, Count count, Test test) {
    std::uint64_t sum = 0, sum_sq = 0, out = 0;
    for (std::size_t j = e.begin; j < e.end; ++j) {
        const bool above = test(data[j]) > ceiling;
        const std::uint64_t c = kept(count(data[j]), !above);
        sum += c;
        sum_sq += c * c;
        out += above;
    }
    return {sum, sum_sq, out};
}

/// One gene's clipped sums over the entries whose cell (the low 32 bits of its
/// index) has a non-zero mask byte. Cells outside the mask are noted in the
/// loop and refused after it, at the first such entry.
template <class V, class I, class Count, class Test>
inline ClippedSums masked_clipped_by(const V* data, const I* indices, const unsigned char* mask, std::size_t cells,
                                     Entries e, float ceiling, Count count, Test test) {
    std::uint64_t sum = 0, sum_sq = 0, out = 0;
    bool bad = false;
    for (std::size_t j = e.begin; j < e.end; ++j) {
        const std::uint32_t cell = low32(indices[j]);
        const bool inside = cell < cells;
        bad |= !inside;
        const bool take = inside & (mask[inside ? cell : 0] != 0);
        const bool above = test(data[j]) > ceiling;
        const std::uint64_t c = kept(count(data[j]), take & !above);
        sum += c;
        sum_sq += c * c;
        out += take & above;
    }
    if (bad)
        for (std::size_t j = e.begin; j < e.end; ++j)
            if (low32(indices[j]) >= cells) throw rt::outside("indices", j, indices[j], cells);
    return {sum, sum_sq, out};
}

/// One gene's clipped sums, masked when `cells` > 0, through the 32-bit
/// conversions when the gene holds narrow counts only.
template <class V, class I>
inline ClippedSums gene_clipped(const V* data, const I* indices, const unsigned char* mask, std::size_t cells,
                                Entries e, float ceiling) {
    auto sums = [&](auto count, auto test) {
        return cells == 0 ? clipped_by(data, e, ceiling, count, test)
                          : masked_clipped_by(data, indices, mask, cells, e, ceiling, count, test);
    };
    if (all_narrow(data, e.begin, e.end))
        return sums([](V v) { return std::uint64_t{narrow_count(v)}; }, [](V v) { return narrow_test_value(v); });
    return sums([](V v) { return to_count(v); }, [](V v) { return clip_test_value(v); });
}

/// Column-major clipped sums of genes 0 … m.rows − 1. With a mask (`cells` >
/// 0) an entry counts when its cell's byte is non-zero. Each gene is summed by
/// the one share that owns it (genes split by stored entries through `split`);
/// the output pass then runs over all genes. Nothing is written when an index
/// or offset is refused.
template <class V, class I, class Split>
void clipped_csc(const Compressed<V, I>& m, const unsigned char* mask, std::size_t cells, const float* clip_val,
                 const ClippedOut& out, std::uint64_t T, const Split& split) {
    const auto genes = static_cast<std::uint32_t>(m.rows);
    std::vector<ClippedSums> sums(genes);
    coreops::for_row_blocks(T, genes, split, [&](unsigned int first, unsigned int end) {
        for (unsigned int g = first; g < end; ++g) {
            const Entries e = row_entries(m.indptr, g, g + 1, m.stored);
            sums[g] = gene_clipped(m.data, m.indices, mask, cells, e, clip_val[g]);
        }
    });
    for (std::size_t g = 0; g < genes; ++g) write_clipped(out, g, sums[g], clip_val[g]);
}

}  // namespace sorvane::genevar
