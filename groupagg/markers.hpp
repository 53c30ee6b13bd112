// Marker statistics of cell types × genes: detection rates, fold changes
// against all other cells, candidate flags and the Pareto front of the
// candidates. Rows are cell types, columns genes; every operation is float32,
// rounded on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "../runtime/kernel.hpp"

namespace sorvane::groupagg {

using rt::View;

/// What a marker pass writes: rates only, rates and fold changes, or both
/// and the candidate flags.
enum class Marker { Rate, FoldChange, Candidates };

struct MarkerInputs {
    View<const std::uint32_t, 2> detection_count;    // n × G
    const std::uint32_t* total_detection_count;      // G (fold changes only)
    const std::uint32_t* num_cells_per_cell_type;    // n
    std::uint32_t total_num_cells;
    float min_detection_rate, min_fold_change;       // candidates only
};

struct MarkerOutputs {
    View<float, 2> detection_rate;  // at least n × G, each row through its own stride
    View<float, 2> fold_change;
    View<char, 2> is_pareto;
};

/// Cell type i. The rate is the count times the rounded reciprocal of the
/// type's cells, not a quotient: 5 of 6 cells give 0.83333337. The fold change
/// is (rate × background cells) / background count, the product rounded
/// first; both backgrounds are 32-bit differences that wrap.
template <Marker K>
inline void marker_row(const MarkerInputs& in, const MarkerOutputs& out, std::size_t i) {
    const std::size_t G = in.detection_count.cols();
    if (G == 0) return;
    const std::uint32_t num_cells = in.num_cells_per_cell_type[i];
    const float r = 1.0f / static_cast<float>(num_cells);
    const float background_cells = static_cast<float>(in.total_num_cells - num_cells);
    const std::uint32_t* count = in.detection_count.row(i);
    float* rate = out.detection_rate.row(i);
    if constexpr (K == Marker::Rate) {
        for (std::size_t j = 0; j < G; ++j) rate[j] = static_cast<float>(count[j]) * r;
    } else {
        float* fold = out.fold_change.row(i);
        const std::uint32_t* total = in.total_detection_count;
        unsigned char* flag = reinterpret_cast<unsigned char*>(K == Marker::Candidates ? out.is_pareto.row(i) : nullptr);
        for (std::size_t j = 0; j < G; ++j) {
            const float pair_rate = static_cast<float>(count[j]) * r;
            const float product = pair_rate * background_cells;
            const float pair_fold = product / static_cast<float>(total[j] - count[j]);
            rate[j] = pair_rate;
            fold[j] = pair_fold;
            if constexpr (K == Marker::Candidates)
                flag[j] = (pair_rate >= in.min_detection_rate) & (pair_fold >= in.min_fold_change);
        }
    }
}

/// body(begin, end) over items 0 … n − 1: in the calling thread for T ≤ 1,
/// else in static blocks over T shares. Every item is computed alone, so the
/// cut changes nothing.
template <class Body>
void item_blocks(std::size_t n, std::uint64_t T, Body&& body) {
    if (T <= 1) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    rt::parallel_blocks(n, T < n ? T : n, body);
}

template <Marker K>
void markers(const MarkerInputs& in, const MarkerOutputs& out, std::uint64_t T) {
    item_blocks(in.detection_count.rows(), T, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) marker_row<K>(in, out, i);
    });
}

// ---------------------------------------------------------------- Pareto front

/// One row of the two measures and the flags.
struct ParetoRow {
    const float* rate;
    const float* fold;
    unsigned char* flag;
    std::size_t G;
};

/// Genes are compared in blocks: each block is tested without branches, so
/// the test vectorises, and the scan stops after the first block that holds
/// a dominating gene.
inline constexpr std::size_t kParetoBlock = 64;

/// Does any gene of the row dominate gene g? Every other gene takes part,
/// flagged or not: it dominates when it is at least as good on both measures
/// and strictly better on one, or equal on both with a higher index. NaN
/// neither dominates nor is dominated.
inline bool dominated_by_any(const ParetoRow& row, std::size_t g) {
    const float r = row.rate[g], f = row.fold[g];
    for (std::size_t b = 0; b < row.G; b += kParetoBlock) {
        const std::size_t e = b + kParetoBlock < row.G ? b + kParetoBlock : row.G;
        unsigned hit = 0;
        for (std::size_t o = b; o < e; ++o) {
            const float ro = row.rate[o], fo = row.fold[o];
            const bool better = (ro != r) | (fo != f) | (o > g);
            hit |= static_cast<unsigned>((ro >= r) & (fo >= f) & better & (o != g));
        }
        if (hit) return true;
    }
    return false;
}

/// Does a gene whose flag is set now dominate gene g? A gene dominates when g
/// is greater on neither measure (NaN counts as not greater), so equal genes
/// dominate each other. Flags cleared earlier in the pass no longer count.
inline bool dominated_by_flagged(const ParetoRow& row, std::size_t g) {
    const float r = row.rate[g], f = row.fold[g];
    for (std::size_t b = 0; b < row.G; b += kParetoBlock) {
        const std::size_t e = b + kParetoBlock < row.G ? b + kParetoBlock : row.G;
        unsigned hit = 0;
        for (std::size_t o = b; o < e; ++o) {
            const bool dominates = !(r > row.rate[o]) & !(f > row.fold[o]);
            hit |= static_cast<unsigned>(dominates & (row.flag[o] != 0) & (o != g));
        }
        if (hit) return true;
    }
    return false;
}

/// The flagged genes of one row, gathered so that testing one against all
/// the others reads only them: (rate, fold change, gene, still flagged).
struct FlaggedGenes {
    std::unique_ptr<float[]> rate, fold;
    std::unique_ptr<std::uint32_t[]> gene;
    std::unique_ptr<unsigned char[]> live;

    /// Room for G genes, or none when memory is short (the scans then read
    /// the row itself, which gives the same flags).
    explicit FlaggedGenes(std::size_t G)
        : rate(new (std::nothrow) float[G]),
          fold(new (std::nothrow) float[G]),
          gene(new (std::nothrow) std::uint32_t[G]),
          live(new (std::nothrow) unsigned char[G]) {}
    bool usable() const { return rate && fold && gene && live; }
};

/// Does a gathered gene other than `self` dominate (r, f) of gene g? With
/// `Serial`, a gene still flagged that g exceeds on neither measure; else the
/// parallel rule of dominated_by_any.
template <bool Serial>
inline bool dominated_by_gathered(const FlaggedGenes& s, std::size_t count, std::size_t self, float r, float f,
                                  std::uint32_t g) {
    for (std::size_t b = 0; b < count; b += kParetoBlock) {
        const std::size_t e = b + kParetoBlock < count ? b + kParetoBlock : count;
        unsigned hit = 0;
        for (std::size_t o = b; o < e; ++o) {
            const float ro = s.rate[o], fo = s.fold[o];
            bool dominates;
            if constexpr (Serial)
                dominates = !(r > ro) & !(f > fo) & (s.live[o] != 0);
            else
                dominates = (ro >= r) & (fo >= f) & ((ro != r) | (fo != f) | (s.gene[o] > g));
            hit |= static_cast<unsigned>(dominates & (o != self));
        }
        if (hit) return true;
    }
    return false;
}

/// Clears the flag of every flagged gene that another gene dominates, genes
/// in ascending order. `Serial` selects the rule of a one-thread call. The
/// flagged genes are few: they are tested against each other first, and on
/// the parallel rule only a gene that no flagged gene dominates is scanned
/// against the whole row.
template <bool Serial>
inline void pareto_row(const ParetoRow& row, FlaggedGenes& scratch) {
    if (!scratch.usable()) {
        for (std::size_t g = 0; g < row.G; ++g) {
            if (row.flag[g] == 0) continue;
            const bool dominated = Serial ? dominated_by_flagged(row, g) : dominated_by_any(row, g);
            if (dominated) row.flag[g] = 0;
        }
        return;
    }
    std::size_t count = 0;
    for (std::size_t g = 0; g < row.G; ++g) {
        if (row.flag[g] == 0) continue;
        scratch.rate[count] = row.rate[g];
        scratch.fold[count] = row.fold[g];
        scratch.gene[count] = static_cast<std::uint32_t>(g);
        scratch.live[count] = 1;
        ++count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t g = scratch.gene[i];
        bool dominated = dominated_by_gathered<Serial>(scratch, count, i, scratch.rate[i], scratch.fold[i], g);
        if constexpr (!Serial) dominated = dominated || dominated_by_any(row, g);
        if (dominated) {
            row.flag[g] = 0;
            scratch.live[i] = 0;
        }
    }
}

/// Rows 0 … n − 1 of the three n × G arrays (each row through its own stride).
template <bool Serial>
void pareto_front(const View<float, 2>& rate, const View<float, 2>& fold, const View<char, 2>& flags,
                  std::uint64_t T) {
    const std::size_t G = rate.cols();
    auto rows = [&](std::size_t begin, std::size_t end) {
        FlaggedGenes scratch(G);
        for (std::size_t i = begin; i < end; ++i)
            pareto_row<Serial>({rate.row(i), fold.row(i), reinterpret_cast<unsigned char*>(flags.row(i)), G},
                               scratch);
    };
    if (Serial)
        rows(0, rate.rows());
    else
        item_blocks(rate.rows(), T, rows);
}

}  // namespace sorvane::groupagg
