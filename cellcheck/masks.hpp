// Cell masks: cells under a maximum mitochondrial fraction, and cells that
// store an entry for one marker gene (with an optional format check).
#pragma once

#include <cstdint>
#include <vector>

#include "../coreops/sparse.hpp"
#include "../runtime/kernel.hpp"
#include "counts.hpp"
#include "metrics.hpp"  // also names coreops' walking helpers in this namespace

namespace sorvane::cellcheck {

/// mito_mask[r] for rows 0 … n − 1 of a row-major matrix: 1 when the row's
/// total is not 0 and its fraction is at most `limit`.
template <class V, class I, class Split>
void mito_mask_csr(const CountMatrix<V, I>& m, unsigned int n, const GeneFlags& mt, float limit, unsigned char* mito_mask,
                   std::uint64_t T, const Split& split) {
    for_row_blocks(T, n, split, [&](unsigned int first, unsigned int end) {
        for (unsigned int r = first; r < end; ++r) {
            const Entries e = row_entries(m.indptr, r, m.stored);
            if (e.begin == e.end) {
                mito_mask[r] = 0;
                continue;
            }
            const Sums s = row_sums(m, mt, e);
            mito_mask[r] = passes(s.mt, s.total, limit);
        }
    });
}

/// mito_mask[c] for the `num_cells` cells of a column-major matrix, by the
/// same rule as the row-major mask. No cells: nothing is written.
template <class V, class I, class Split>
void mito_mask_csc(const CountMatrix<V, I>& m, unsigned int num_genes, const char* mt_genes, float limit,
                   unsigned char* mito_mask, std::size_t num_cells, std::uint64_t T, const Split& split) {
    if (num_cells == 0) return;
    if (T <= 1) {
        std::vector<TotalOnly> row_sums(num_cells, TotalOnly{0});
        std::vector<std::uint32_t> mt_sums(num_cells, 0u);
        ShareSink<TotalOnly> sink{row_sums.data(), mt_sums.data()};
        scatter_genes(m, mt_genes, 0, num_genes, num_cells, sink);
        for (std::size_t c = 0; c < num_cells; ++c) mito_mask[c] = passes(mt_sums[c], row_sums[c].total, limit);
        return;
    }
    const auto shares = scatter_shares<TotalOnly>(m, num_genes, mt_genes, num_cells, T, split);
    merge_cells(shares, num_cells, T,
                [&](std::size_t c, const CellSums& s) { mito_mask[c] = passes(s.mt, s.total, limit); });
}

// ---------------------------------------------------------------- marker gene

/// Lower bound of `key` in the entries e, then an equality test: exact on
/// rows sorted ascending, and it may miss the key on unsorted rows.
template <class I>
inline unsigned char contains_sorted(const I* indices, Entries e, I key) {
    std::size_t p = e.begin, count = e.end - e.begin;
    while (count > 0) {
        const std::size_t half = count / 2;
        if (indices[p + half] < key) {
            p += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return p != e.end && indices[p] == key ? 1 : 0;
}

/// Linear scan that stops at the first hit: exact on rows in any order. It
/// tests blocks of 64 entries at once, so the compare vectorises; the answer
/// is the same as stopping at the very entry.
template <class I>
inline unsigned char contains_scan(const I* indices, Entries e, I key) {
    constexpr std::size_t kBlock = 64;
    std::size_t j = e.begin;
    for (; j + kBlock <= e.end; j += kBlock) {
        unsigned int hits = 0;
        for (std::size_t k = 0; k < kBlock; ++k) hits |= indices[j + k] == key;
        if (hits) return 1;
    }
    for (; j < e.end; ++j)
        if (indices[j] == key) return 1;
    return 0;
}

/// mask[r] = contains(row r) for rows 0 … n − 1; an empty row gets 0.
template <class I, class Contains, class Split>
void marker_mask(const I* indices, std::size_t stored, const I* indptr, unsigned int n, I key, unsigned char* mask,
                 std::uint64_t T, const Split& split, Contains contains) {
    for_row_blocks(T, n, split, [&](unsigned int first, unsigned int end) {
        for (unsigned int r = first; r < end; ++r) {
            const Entries e = row_entries(indptr, r, stored);
            mask[r] = e.begin == e.end ? 0 : contains(indices, e, key);
        }
    });
}

/// Whether every row's columns are strictly increasing (canonical) and
/// non-decreasing (sorted).
struct Format {
    bool canonical = true, sorted = true;
};

/// The marker mask by a full scan of every row (no early exit), testing each
/// column against the one before it in the same row as it goes. Each share
/// keeps its own flags; they are combined after the region, so the result is
/// the same for every thread count.
template <class I, class Split>
Format marker_mask_check(const I* indices, std::size_t stored, const I* indptr, unsigned int n, I key,
                         unsigned char* mask, std::uint64_t T, const Split& split) {
    auto rows = [&](unsigned int first, unsigned int end, Format& f) {
        // Integer accumulators and neighbours read by position keep the loop
        // free of carried values, so it vectorises.
        unsigned int repeated = 0, descending = 0;
        for (unsigned int r = first; r < end; ++r) {
            mask[r] = 0;
            const Entries e = row_entries(indptr, r, stored);
            if (e.begin == e.end) continue;
            unsigned int hit = indices[e.begin] == key;
            for (std::size_t j = e.begin + 1; j < e.end; ++j) {
                repeated |= indices[j] <= indices[j - 1];
                descending |= indices[j] < indices[j - 1];
                hit |= indices[j] == key;
            }
            mask[r] = hit ? 1 : 0;
        }
        f.canonical = f.canonical && repeated == 0;
        f.sorted = f.sorted && descending == 0;
    };
    Format result;
    if (T <= 1) {
        if (n > 0) rows(0, n, result);
        return result;
    }
    std::vector<Format> shares(T);
    rt::run_shares(T, [&](std::uint64_t s) {
        const RowRange r = share_rows(split, s, T, n);
        if (r.first < r.second) rows(r.first, r.second, shares[s]);
    });
    for (const Format& f : shares) {
        result.canonical = result.canonical && f.canonical;
        result.sorted = result.sorted && f.sorted;
    }
    return result;
}

}  // namespace sorvane::cellcheck
