// Per-cell quality metrics of a count matrix: total count, stored entries and
// mitochondrial fraction, for row-major (rows are cells) and column-major
// (columns are genes) input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "../coreops/grain.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/kernel.hpp"
#include "counts.hpp"

namespace sorvane::cellcheck {

using coreops::Entries;
using coreops::for_row_blocks;
using coreops::row_entries;
using coreops::RowRange;
using coreops::share_rows;

/// A compressed sparse count matrix. `stored` is the number of entries that
/// `data` and `indices` both hold; offsets past it are refused.
template <class V, class I>
struct CountMatrix {
    const V* data;
    const I* indices;
    const I* indptr;
    std::size_t stored;
};

/// One byte per gene, non-zero for a mitochondrial gene. Cells have few such
/// genes (tens of thousands of genes, a dozen or two mitochondrial), so their
/// numbers are also listed: comparing each entry with a short list vectorises,
/// where looking a byte up per entry does not.
struct GeneFlags {
    const char* flags;
    std::size_t size;
    std::vector<std::uint32_t> listed;  // the flagged genes, when there are at most kListed
    bool use_list = false;

    static constexpr std::size_t kListed = 32;

    GeneFlags(const char* f, std::size_t n) : flags(f), size(n) {
        std::size_t count = 0;
        for (std::size_t g = 0; g < n; ++g) count += f[g] != 0;
        if (count > kListed) return;
        listed.reserve(count);
        for (std::size_t g = 0; g < n; ++g)
            if (f[g] != 0) listed.push_back(static_cast<std::uint32_t>(g));
        use_list = true;
    }
};

/// The three per-cell outputs.
struct Metrics {
    std::uint32_t* num_counts;
    std::uint32_t* num_genes_per_cell;
    float* mito_fraction;
};

struct Sums {
    std::uint32_t total = 0, mt = 0;
};

/// A row-major gene number outside the flags: a negative one is the index's
/// fault; a larger one may be either's, and `mt_genes` is the array named, with
/// the length the matrix needs of it.
template <class I>
std::invalid_argument gene_outside(const I* indices, std::size_t k, std::size_t flags) {
    if (indices[k] < 0) return rt::outside("indices", k, indices[k], flags);
    return rt::too_short_for("mt_genes", flags, "indices", k, static_cast<unsigned long long>(indices[k]));
}

/// Total and mitochondrial sums of the entries e of one row-major row, in
/// blocks of entries whose loops the compiler vectorises: each block first
/// marks its mitochondrial entries (against the short list, or through the
/// flags read at a clamped position), noting gene numbers outside the flags,
/// then adds its counts. The first entry outside is refused after the row's
/// loop, before anything of the row is written. The sums wrap modulo 2^32, so
/// any order of additions gives the same bits.
template <class V, class I>
inline Sums row_sums(const CountMatrix<V, I>& m, const GeneFlags& mt, Entries e) {
    if (mt.size == 0) throw gene_outside(m.indices, e.begin, mt.size);
    using U = std::make_unsigned_t<I>;
    constexpr std::size_t B = 128;
    const V* __restrict data = m.data;
    const I* __restrict indices = m.indices;
    const unsigned char* __restrict flags = reinterpret_cast<const unsigned char*>(mt.flags);
    // Largest gene number inside the flags; negative numbers wrap past it.
    const U last = mt.size - 1 < static_cast<std::size_t>(std::numeric_limits<U>::max())
                       ? static_cast<U>(mt.size - 1)
                       : std::numeric_limits<U>::max();
    U outside = 0;
    std::uint32_t total = 0, mts = 0;
    alignas(64) std::uint32_t keep[B];
    for (std::size_t j0 = e.begin; j0 < e.end; j0 += B) {
        const std::size_t n = std::min(B, e.end - j0);
        const I* __restrict idx = indices + j0;
        const V* __restrict val = data + j0;
        if (mt.use_list) {
            U lo = std::numeric_limits<U>::max(), hi = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const U g = static_cast<U>(idx[k]);
                lo = g < lo ? g : lo;
                hi = g > hi ? g : hi;
            }
            outside |= hi > last;
            // Only listed genes within the block's range can match; a block of
            // a sorted row spans a small part of the genes, and usually none.
            auto gene = std::lower_bound(mt.listed.begin(), mt.listed.end(), lo,
                                         [](std::uint32_t a, U b) { return static_cast<U>(a) < b; });
            if (gene == mt.listed.end() || static_cast<U>(*gene) > hi) {
                for (std::size_t k = 0; k < n; ++k) total += count_of(val[k]);
                continue;
            }
            for (std::size_t k = 0; k < n; ++k) keep[k] = 0;
            for (; gene != mt.listed.end() && static_cast<U>(*gene) <= hi; ++gene) {
                const U g = static_cast<U>(*gene);
                for (std::size_t k = 0; k < n; ++k) keep[k] |= 0u - static_cast<std::uint32_t>(static_cast<U>(idx[k]) == g);
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                const U g = static_cast<U>(idx[k]);
                outside |= g > last;
                keep[k] = 0u - static_cast<std::uint32_t>(flags[g < last ? g : last] != 0);
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t c = count_of(val[k]);
            total += c;
            mts += c & keep[k];
        }
    }
    if (outside) {
        for (std::size_t k = e.begin; k < e.end; ++k)
            if (!rt::in_range(indices[k], mt.size)) throw gene_outside(indices, k, mt.size);
    }
    return {total, mts};
}

/// Row-major metrics of rows 0 … n − 1 (n = len(indptr) − 1). Every row is
/// computed by the same step whatever T is, so all thread counts agree bit
/// for bit. A row with no stored entries gets 0 and the fixed NaN; a row whose
/// counts add to 0 gets the NaN of 0/0.
template <class V, class I, class Split>
void metrics_csr(const CountMatrix<V, I>& m, unsigned int n, const GeneFlags& mt, Metrics out, std::uint64_t T,
                 const Split& split) {
    for_row_blocks(T, n, split, [&](unsigned int first, unsigned int end) {
        for (unsigned int r = first; r < end; ++r) {
            // Stored entries, wrapped to 32 bits as the offsets' difference.
            out.num_genes_per_cell[r] =
                static_cast<std::uint32_t>(m.indptr[r + 1]) - static_cast<std::uint32_t>(m.indptr[r]);
            const Entries e = row_entries(m.indptr, r, m.stored);
            if (e.begin == e.end) {
                out.num_counts[r] = 0;
                out.mito_fraction[r] = empty_row_fraction();
                continue;
            }
            const Sums s = row_sums(m, mt, e);
            out.num_counts[r] = s.total;
            out.mito_fraction[r] = fraction(s.mt, s.total);
        }
    });
}

// ---------------------------------------------------------------- column-major scatter

/// Adds every stored entry of genes [g0, g1) to its cell through `sink`. The
/// gene's flag is read once, choosing a loop that feeds both sums or the total
/// only. A cell number outside [0, num_cells) is noted, adds nothing (to cell
/// 0), and the first one is refused after its gene.
template <class V, class I, class Sink>
void scatter_genes(const CountMatrix<V, I>& m, const char* mt_genes, unsigned int g0, unsigned int g1,
                   std::size_t num_cells, Sink& sink) {
    using U = std::make_unsigned_t<I>;
    const V* __restrict data = m.data;
    const I* __restrict indices = m.indices;
    auto entries = [&]<bool Mt>(Entries e) {
        bool outside = false;
        for (std::size_t j = e.begin; j < e.end; ++j) {
            const U c = static_cast<U>(indices[j]);  // negative cell numbers wrap past every bound
            const bool inside = c < num_cells;
            outside |= !inside;
            sink.template add<Mt>(inside ? c : 0, inside ? count_of(data[j]) : 0u, inside);
        }
        if (outside)
            for (std::size_t j = e.begin; j < e.end; ++j)
                if (!rt::in_range(indices[j], num_cells)) throw rt::outside("indices", j, indices[j], num_cells);
    };
    for (unsigned int g = g0; g < g1; ++g) {
        const Entries e = row_entries(m.indptr, g, m.stored);
        if (e.begin == e.end) continue;
        if (mt_genes[g] != 0)
            entries.template operator()<true>(e);
        else
            entries.template operator()<false>(e);
    }
}

/// Per-cell partial sums of one share. Every stored entry updates the cell's
/// hot slot (its total, and its entry count where kept); the mitochondrial
/// sums, reached only by the few mitochondrial genes, live in an array of
/// their own so that the hot array stays small enough for the cache.
struct TotalAndEntries {
    std::uint32_t total, entries;
};
struct TotalOnly {
    std::uint32_t total;
};

template <class Hot>
struct ShareSums {
    std::unique_ptr<Hot[]> hot;
    std::unique_ptr<std::uint32_t[]> mt;
};

template <class Hot>
struct ShareSink {
    Hot* hot;
    std::uint32_t* mt;
    /// `counted` is 0 for an entry that is refused (its value is 0 too).
    template <bool Mt>
    void add(std::size_t c, std::uint32_t v, bool counted) {
        hot[c].total += v;
        if constexpr (requires { hot[c].entries; }) hot[c].entries += counted;
        if constexpr (Mt) mt[c] += v;
    }
};

/// One cell's sums over all shares.
struct CellSums {
    std::uint32_t total = 0, mt = 0, entries = 0;
};

/// Adds the T shares' partials cell by cell, in share order (the sums are
/// exact modulo 2^32, so any order gives the same bits), and hands each cell's
/// sums to `write`. Cells are split in blocks over the granted team.
template <class Hot, class Write>
void merge_cells(const std::vector<ShareSums<Hot>>& shares, std::size_t num_cells, std::uint64_t T,
                 Write&& write) {
    const std::uint64_t merge = std::min(T, rt::worth(T * num_cells, coreops::kEntryGrain));  // T values per cell
    rt::parallel_blocks(num_cells, merge, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            CellSums sum;
            for (const ShareSums<Hot>& share : shares) {
                sum.total += share.hot[c].total;
                if constexpr (requires { share.hot[c].entries; }) sum.entries += share.hot[c].entries;
                sum.mt += share.mt[c];
            }
            write(c, sum);
        }
    });
}

/// Runs the scatter of every share into partial arrays of its own: share s
/// sizes (and zeroes) its arrays, then adds the genes of its range. All T
/// shares run, whatever team OpenMP grants, so every array is filled before
/// anything reads it.
template <class Hot, class V, class I, class Split>
std::vector<ShareSums<Hot>> scatter_shares(const CountMatrix<V, I>& m, unsigned int num_genes, const char* mt_genes,
                                           std::size_t num_cells, std::uint64_t T, const Split& split) {
    std::vector<ShareSums<Hot>> shares(T);
    rt::run_shares(T, [&](std::uint64_t s) {
        ShareSums<Hot>& mine = shares[s];
        mine.hot.reset(new Hot[num_cells]());
        mine.mt.reset(new std::uint32_t[num_cells]());
        ShareSink<Hot> sink{mine.hot.get(), mine.mt.get()};
        const RowRange genes = share_rows(split, s, T, num_genes);
        if (genes.first < genes.second) scatter_genes(m, mt_genes, genes.first, genes.second, num_cells, sink);
    });
    return shares;
}

/// Column-major metrics of `num_cells` cells over T shares of the genes; one
/// share (T ≤ 1) sums in the calling thread. Each cell is written once, after
/// every sum. No cells: no writes at all.
template <class V, class I, class Split>
void metrics_csc(const CountMatrix<V, I>& m, unsigned int num_genes, const char* mt_genes, std::size_t num_cells,
                 Metrics out, std::uint64_t T, const Split& split) {
    if (num_cells == 0) return;
    if (T <= 1) {
        // One share's sums, packed so each entry touches one cache line, then
        // written out.
        ShareSums<TotalAndEntries> sums{std::unique_ptr<TotalAndEntries[]>(new TotalAndEntries[num_cells]()),
                                        std::unique_ptr<std::uint32_t[]>(new std::uint32_t[num_cells]())};
        ShareSink<TotalAndEntries> sink{sums.hot.get(), sums.mt.get()};
        scatter_genes(m, mt_genes, 0, num_genes, num_cells, sink);
        for (std::size_t c = 0; c < num_cells; ++c) {
            out.num_counts[c] = sums.hot[c].total;
            out.num_genes_per_cell[c] = sums.hot[c].entries;
            out.mito_fraction[c] = fraction(sums.mt[c], sums.hot[c].total);
        }
        return;
    }
    const auto shares = scatter_shares<TotalAndEntries>(m, num_genes, mt_genes, num_cells, T, split);
    merge_cells(shares, num_cells, T, [&](std::size_t c, const CellSums& s) {
        out.num_counts[c] = s.total;
        out.num_genes_per_cell[c] = s.entries;
        out.mito_fraction[c] = fraction(s.mt, s.total);
    });
}

}  // namespace sorvane::cellcheck
