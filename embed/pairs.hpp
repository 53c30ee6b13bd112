// The pairs of the PaCMAP and LocalMAP layouts: neighbour pairs chosen by
// scaled distance, mid-near and further pairs drawn from one PCG32 stream per
// cell and pass (so no pair depends on the thread count), LocalMAP's local
// redraws, and the per-cell partner lists of the parallel gradients. Pair
// matrices are uint32, one row per cell, row i holding cell i's partners.
// Nothing here touches the interpreter.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "random.hpp"

namespace sorvane::embed {

inline constexpr float kLargest = std::numeric_limits<float>::max();

/// The OpenMP default team for a count of 0.
inline std::uint64_t team_of(std::uint64_t T) {
    return T != 0 ? T : static_cast<std::uint64_t>(std::max(1, omp_get_max_threads()));
}

/// The shares of a call whose results do not depend on them: at most T, no
/// more than `work` units are worth at `grain` each, and no more than the
/// team the call gets. That team is fixed here, before the call's first
/// region, so that every region of more than one thread runs on it.
inline std::uint64_t call_shares(std::uint64_t T, std::uint64_t work, std::uint64_t grain) {
    const std::uint64_t want = std::max<std::uint64_t>(1, std::min(T, rt::worth(work, grain)));
    rt::note_call_threads(want);
    return rt::granted_shares(want, work, grain);
}

/// Static blocks of cells [0, n) over `team` shares (0: the OpenMP default);
/// no region when there are no cells. Every routine below gives each cell a
/// result of its own, so the cut changes nothing.
template <class F>
void for_cells(std::size_t n, std::uint64_t team, F&& body) {
    if (n == 0) return;
    rt::parallel_blocks(n, std::min<std::uint64_t>(team_of(team), n), body);
}

/// The same over blocks handed to whichever thread comes free, for the loops
/// run every iteration: a thread slowed by other load, or by cells with long
/// partner lists, holds up only its current block. A block is at least
/// `least` cells, enough work to outweigh handing it out.
template <class F>
void for_cells_balanced(std::size_t n, std::uint64_t team, F&& body, std::size_t least = 1024) {
    if (n == 0) return;
    const std::uint64_t T = std::min<std::uint64_t>(team_of(team), n);
    rt::dynamic_blocks(n, T, std::max<std::size_t>(least, n / (16 * T)), body);
}

/// Cells per block of the pair draws, at the least: a cell's mid-near and
/// further pairs take a microsecond or two.
inline constexpr std::size_t kSampleBlock = 32;
/// Cells per block of LocalMAP's redraws, at the least: a cell's redraw takes
/// some 3 µs (up to 100 draws per further pair).
inline constexpr std::size_t kRedrawBlock = 16;

inline bool contains(const std::uint32_t* row, std::size_t n, std::uint64_t value) {
    for (std::size_t k = 0; k < n; ++k)
        if (row[k] == value) return true;
    return false;
}

// ---------------------------------------------------------------- neighbour pairs

struct NeighborInput {
    std::size_t num_cells;
    const std::uint32_t* neighbors;  // num_cells rows of `neighbors_stride`, the first C read
    std::size_t neighbors_stride;
    const float* distances;          // num_cells × C, C ≥ 6
    std::size_t C;
    std::uint32_t* pairs;            // num_cells × K, written
    std::uint32_t K;
    float* total_distances;          // num_cells, written
};

/// Set by the selection: an index not below the number of cells, a cell listed
/// as its own neighbour. Only ever raised, by atomic OR.
struct NeighborFlags {
    int too_large = 0;
    int self_neighbors = 0;
};

/// Sum of the Euclidean distances to the 4th, 5th and 6th neighbours, kept
/// positive. A neighbour search lists a cell at the same coordinates at 0 or
/// at a rounding residue of either sign; a negative one is taken as 0, where
/// its square root would make the sum NaN.
inline float total_distance(const float* d) {
    auto root = [](float x) { return std::sqrt(std::max(x, 0.0f)); };  // −0 and NaN as they are
    const float t = root(d[3]) + root(d[4]) + root(d[5]);
    return 3e-10f > t ? 3e-10f : t;
}

inline void total_distances(const NeighborInput& in, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) in.total_distances[i] = total_distance(in.distances + i * in.C);
}

/// Selects the pairs of cells [begin, end) into their rows, `buffer` (K floats)
/// holding the heap's keys. Returns false at the first invalid neighbour, after
/// raise_flag(&flag) for it. A row starts as the cell itself in every slot, so
/// a slot no candidate fills (NaN or huge keys) holds a pair that exerts no
/// force rather than a stale index.
template <class Raise>
bool select_pairs(const NeighborInput& in, const Heap& heap, float* buffer, std::size_t begin, std::size_t end,
                  NeighborFlags& flags, Raise&& raise_flag) {
    const std::uint32_t K = in.K;
    for (std::size_t i = begin; i < end; ++i) {
        std::uint32_t* row = in.pairs + i * K;
        std::fill(row, row + K, static_cast<std::uint32_t>(i));
        std::fill(buffer, buffer + K, kLargest);
        const std::uint32_t* nb = in.neighbors + i * in.neighbors_stride;
        const float* dist = in.distances + i * in.C;
        for (std::size_t c = 0; c < in.C; ++c) {
            const std::uint32_t j = nb[c];
            if (j >= in.num_cells) {
                raise_flag(&flags.too_large);
                return false;
            }
            if (j == i) {
                raise_flag(&flags.self_neighbors);
                return false;
            }
            // A negative distance (a duplicate's residue) gives a key below
            // every other: the duplicate is among the nearest, as at 0.
            const float key = dist[c] / in.total_distances[j];
            if (key < buffer[0]) heap.replace_top(row, buffer, j, key, K);
        }
        heap.sort(row, buffer, K);
    }
    return true;
}

/// One-thread path (`team` unused) or parallel path over `team` shares. Every
/// total distance is written before any cell is selected, since the keys read
/// the candidates' totals. K = 0 raises, as a heap without slots has no root.
inline void get_neighbor_pairs(const NeighborInput& in, const Heap& heap, bool one_thread, std::uint64_t team,
                               NeighborFlags& flags) {
    if (one_thread) {
        total_distances(in, 0, in.num_cells);
        if (in.K == 0) throw std::invalid_argument(rt::msg::null_array);
        std::vector<float> buffer(in.K);
        select_pairs(in, heap, buffer.data(), 0, in.num_cells, flags, [](int* flag) { *flag = 1; });
        return;
    }
    for_cells(in.num_cells, team, [&](std::size_t b, std::size_t e) { total_distances(in, b, e); });
    if (in.K == 0) throw std::invalid_argument(rt::msg::null_array);
    for_cells(in.num_cells, team, [&](std::size_t b, std::size_t e) {
        std::vector<float> buffer(in.K);
        // A share that meets an invalid neighbour abandons its block; the
        // others complete theirs, so both flags may end up set.
        select_pairs(in, heap, buffer.data(), b, e, flags, [](int* flag) {
#pragma omp critical(embed_neighbor_pair_exit)
            std::atomic_ref<int>(*flag).fetch_or(1, std::memory_order_relaxed);
        });
    });
}

// ---------------------------------------------------------------- mid-near and further pairs

/// Squared distance of two rows of D floats; eight lanes, then their sum.
inline float squared_distance(const float* a, const float* b, std::size_t D) {
    float lane[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= D; k += 8)
        for (std::size_t l = 0; l < 8; ++l) {
            const float d = a[k + l] - b[k + l];
            lane[l] += d * d;
        }
    for (std::size_t l = 0; k < D; ++k, ++l) {
        const float d = a[k] - b[k];
        lane[l] += d * d;
    }
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

struct MidNearInput {
    std::uint64_t seed;
    std::size_t num_cells;
    const float* PCs;  // num_cells × D
    std::size_t D;
    std::uint32_t* pairs;  // num_cells × M, written
    std::size_t M;
};

/// Mid-near pairs of cells [begin, end): each partner the second nearest of six
/// distinct random cells that are neither the cell nor an earlier partner.
/// Needs num_cells ≥ M + 6, or the draws never end.
inline void sample_mid_near_pairs(const MidNearInput& in, const Random& random, std::size_t begin, std::size_t end) {
    const auto n = static_cast<std::uint32_t>(in.num_cells);
    for (std::size_t i = begin; i < end; ++i) {
        unsigned long long state = random.srand(in.seed + i);
        std::uint32_t* row = in.pairs + i * in.M;
        const float* pi = in.PCs + i * in.D;
        for (std::size_t m = 0; m < in.M; ++m) {
            std::uint32_t sample[6];
            for (std::size_t s = 0; s < 6; ++s) {
                std::uint32_t t;
                do t = random.randint(n, &state);
                while (t == i || contains(sample, s, t) || contains(row, m, t));
                sample[s] = t;
            }
            // Both start at a drawn cell, so NaN distances still give a cell.
            float nearest = kLargest, second = kLargest;
            std::uint32_t nearest_cell = sample[0], second_cell = sample[0];
            for (std::uint32_t t : sample) {
                const float d = squared_distance(pi, in.PCs + t * in.D, in.D);
                if (d < nearest) {
                    second = nearest;
                    second_cell = nearest_cell;
                    nearest = d;
                    nearest_cell = t;
                } else if (d < second) {
                    second = d;
                    second_cell = t;
                }
            }
            row[m] = second_cell;
        }
    }
}

struct FurtherInput {
    std::uint64_t base;  // seed + (num_mid_near_pairs × num_cells mod 2^32)
    std::size_t num_cells;
    const std::uint32_t* neighbor_pairs;  // num_cells × K
    std::size_t K;
    std::uint32_t* pairs;  // num_cells × F, written
    std::size_t F;
};

/// Further pairs of cells [begin, end): uniform among the cells that are not
/// the cell, one of its neighbour partners or an earlier further partner.
/// Needs num_cells ≥ K + F + 1, or the draws never end.
inline void sample_further_pairs(const FurtherInput& in, const Random& random, std::size_t begin, std::size_t end) {
    const auto n = static_cast<std::uint32_t>(in.num_cells);
    for (std::size_t i = begin; i < end; ++i) {
        unsigned long long state = random.srand(in.base + i);
        const std::uint32_t* nb = in.neighbor_pairs + i * in.K;
        std::uint32_t* row = in.pairs + i * in.F;
        for (std::size_t j = 0; j < in.F; ++j) {
            std::uint32_t t;
            do t = random.randint(n, &state);
            while (t == i || contains(nb, in.K, t) || contains(row, j, t));
            row[j] = t;
        }
    }
}

/// LocalMAP's redraw after iteration t (base = seed + t): each further partner
/// becomes the first of at most 100 draws that is not the cell, a neighbour
/// partner or an earlier further partner, and lies within the radius in the
/// layout (row stride 2); otherwise it keeps its partner.
inline void resample_further_pairs(const FurtherInput& in, const float* embedding, float max_distance2,
                                   const Random& random, std::size_t begin, std::size_t end) {
    const auto n = static_cast<std::uint32_t>(in.num_cells);
    for (std::size_t i = begin; i < end; ++i) {
        unsigned long long state = random.srand(in.base + i);
        const std::uint32_t* nb = in.neighbor_pairs + i * in.K;
        std::uint32_t* row = in.pairs + i * in.F;
        const float xi = embedding[2 * i], yi = embedding[2 * i + 1];
        for (std::size_t j = 0; j < in.F; ++j)
            for (int attempt = 0; attempt < 100; ++attempt) {
                const std::uint32_t u = random.randint(n, &state);
                // Any failed test rejects the draw, so the cheapest and most
                // selective one, the radius, goes first.
                const float dx = xi - embedding[2 * std::size_t{u}], dy = yi - embedding[2 * std::size_t{u} + 1];
                if (dx * dx + dy * dy > max_distance2) continue;
                if (u == i || contains(nb, in.K, u) || contains(row, j, u)) continue;
                row[j] = u;
                break;
            }
    }
}

// ---------------------------------------------------------------- per-cell partner lists

/// A pair matrix of R rows and k partners each.
struct PairMatrix {
    const std::uint32_t* data;
    std::size_t R, k;
};

/// Per-cell partner lists: cell x's partners are indices[indptr[x] … indptr[x+1]).
struct PartnerLists {
    std::uint32_t* indices;  // at least 2·R·k entries
    std::size_t num_indices;
    std::uint32_t* indptr;  // at least R + 1 entries
    std::size_t num_indptr;
};

/// Lists every pair (i, P[i, c]) from both ends: cell x's list holds the cells
/// before x that name it, its own partners, then the cells after x that name
/// it. With `clear` the indices past the 2·R·k listed are set to 0: a call of
/// more than one thread clears both arrays whole, and every other entry is
/// written here. `cursor` (R entries) is the caller's, so the routine itself
/// cannot fail. Partners must be below R and 2·R·k below 2^32.
inline void reformat_for_parallel(const PairMatrix& P, bool clear, const PartnerLists& out, std::uint32_t* cursor) {
    if (clear && out.num_indices > 2 * P.R * P.k) std::fill(out.indices + 2 * P.R * P.k, out.indices + out.num_indices, 0u);
    if (out.num_indptr == 0) return;  // no cells
    std::uint32_t* indptr = out.indptr;
    const auto k = static_cast<std::uint32_t>(P.k);
    indptr[0] = 0;
    for (std::size_t r = 1; r < out.num_indptr; ++r) indptr[r] = k;
    const std::size_t pairs = P.R * P.k;
    for (std::size_t p = 0; p < pairs; ++p) indptr[P.data[p] + 1] += 1;
    for (std::size_t r = 2; r < out.num_indptr; ++r) indptr[r] += indptr[r - 1];
    std::copy(indptr, indptr + P.R, cursor);
    for (std::size_t i = 0; i < P.R; ++i)
        for (std::size_t c = 0; c < P.k; ++c) {
            const std::uint32_t j = P.data[i * P.k + c];
            out.indices[cursor[i]++] = j;
            out.indices[cursor[j]++] = static_cast<std::uint32_t>(i);
        }
}

}  // namespace sorvane::embed
