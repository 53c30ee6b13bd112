// Label transfer: each query cell takes the cell type most of its reference
// neighbours carry. Nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "../runtime/kernel.hpp"

namespace sorvane::harmonize {

/// Neighbours and counters of the vote worth a thread of their own: some
/// 15 µs.
inline constexpr std::uint64_t kVoteGrain = 8192;

struct VoteInput {
    const unsigned int* neighbors;  /// cells × k reference indices, row-major
    std::size_t cells, k;
    const unsigned int* labels;     /// cell type of each reference cell
    std::size_t references;         /// entries of `labels`
    unsigned int types;             /// at least 2; every label read must be below it
    std::size_t counters;           /// counters per thread: 2 … types (see label_counters)
    float inv_k;                    /// f32(1/k)
};

/// Counters the vote needs: one per label up to the largest label below
/// `types` that the references carry, and at least two. A label above them
/// gets no vote, and a label without votes never wins nor comes second ahead
/// of a lower one, so the vote is the same as over `types` counters, while a
/// type count far above the labels costs neither memory nor time.
inline std::size_t label_counters(const unsigned int* labels, std::size_t references, unsigned int types) {
    unsigned int largest = 1;
    for (std::size_t i = 0; i < references; ++i) {
        const unsigned int label = labels[i];
        largest = label < types && label > largest ? label : largest;
    }
    return std::size_t{largest} + 1;
}

struct VoteOutput {
    unsigned int* winners;
    float* confidences;
    unsigned int* runners_up;  /// null: only the winner is computed
    float* runner_up_confidences;
};

/// Votes cells [begin, end) with `counts` (`counters` of them) as scratch. A
/// neighbour index outside `labels` or a label outside the types stops
/// nothing: the cell is skipped and the first such fault (in cell order) is
/// returned, to be raised once the pass is over.
inline std::optional<std::invalid_argument> vote(const VoteInput& in, const VoteOutput& out, unsigned int* counts,
                                                 std::size_t begin, std::size_t end) {
    std::optional<std::invalid_argument> fault;
    const std::size_t types = in.types, counters = in.counters;
    for (std::size_t i = begin; i < end; ++i) {
        std::fill(counts, counts + counters, 0u);
        const unsigned int* row = in.neighbors + i * in.k;
        bool ok = true;
        for (std::size_t j = 0; j < in.k; ++j) {
            const unsigned int n = row[j];
            if (n >= in.references) {
                if (!fault) fault = rt::outside("neighbors", i * in.k + j, n, in.references);
                ok = false;
                break;
            }
            const unsigned int label = in.labels[n];
            if (label >= types) {
                if (!fault) fault = rt::outside("original_cell_type_column", n, label, types);
                ok = false;
                break;
            }
            ++counts[label];
        }
        if (!ok) continue;
        // Ties go to the lower label: labels are taken only on a strictly
        // larger count.
        if (!out.runners_up) {
            unsigned int best = 0, best_count = counts[0];
            if (counts[1] > best_count) best = 1, best_count = counts[1];
            for (unsigned int l = 2; l < counters; ++l)
                if (counts[l] > best_count) best = l, best_count = counts[l];
            out.winners[i] = best;
            out.confidences[i] = static_cast<float>(best_count) * in.inv_k;
        } else {
            unsigned int best = 0, second = 1;
            if (counts[0] < counts[1]) best = 1, second = 0;
            unsigned int best_count = counts[best], second_count = counts[second];
            for (unsigned int l = 2; l < counters; ++l) {
                const unsigned int c = counts[l];
                if (c > best_count) {
                    second = best, second_count = best_count;
                    best = l, best_count = c;
                } else if (c > second_count) {
                    second = l, second_count = c;
                }
            }
            out.winners[i] = best;
            out.confidences[i] = static_cast<float>(best_count) * in.inv_k;
            out.runners_up[i] = second;
            out.runner_up_confidences[i] = static_cast<float>(second_count) * in.inv_k;
        }
    }
    return fault;
}

}  // namespace sorvane::harmonize
