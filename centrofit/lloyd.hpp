// One Lloyd pass of k-means, cut into the steps that the serial and the
// parallel path both run: the assignment of a chunk of cells over tiles of
// centroids, the fold of the per-chunk sums and distances in chunk order, the
// relocation of empty clusters and the division. Every chunk is worked by the
// same calls whichever thread runs it, and the sums meet in chunk order, so
// labels, distances, counts, centroids and the objective do not depend on the
// thread count. Nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "kernels.hpp"
#include "squared_row_norms.hpp"

namespace sorvane::centrofit {

/// The cells and the shapes of one call.
struct Cells {
    const float* X;              // num_cells × num_dimensions, row-major
    std::uint64_t num_cells;
    std::uint32_t num_clusters;
    std::uint32_t num_dimensions;
    std::uint32_t chunk_size;    // cells per chunk, at least 1
    std::uint32_t num_chunks;    // ⌈num_cells / chunk_size⌉
    std::uint32_t tile;          // centroids per distance tile (row stride of a tile)

    const float* row(std::uint64_t i) const { return X + i * num_dimensions; }
    std::uint64_t chunk_start(std::uint32_t c) const { return std::uint64_t{c} * chunk_size; }
    std::uint32_t chunk_cells(std::uint32_t c) const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_size, num_cells - chunk_start(c)));
    }
    /// Rows a tile buffer needs: no chunk holds more cells than there are.
    std::uint64_t tile_rows() const { return std::min<std::uint64_t>(chunk_size, num_cells); }
};

/// The per-cell outputs the assignment writes.
struct Assignment {
    std::uint32_t* labels;   // num_cells; on entry, the fallback label of each cell
    float* min_distances;    // num_cells partial distances |c|² − 2·x·c
};

/// Centroids seen by a pass: `centroids` rows and their squared norms.
struct Centroids {
    const float* rows;  // num_clusters × num_dimensions
    const float* norms;  // num_clusters
};

/// A distance tile of one thread, tile_rows() × tile floats, and what it
/// holds for the next product: the norms of the centroids of the tile at
/// `held`, in its first `rows` rows. A product adds −2·x·c to the norms it
/// finds in the tile, and the scan refills each row right after reading it,
/// while the row is in cache, instead of a separate sweep over the tile.
struct Tile {
    float* values;
    std::uint64_t held = 0;
    std::uint32_t rows = 0;  // 0 at the start of a pass: new centroids, new norms
};

/// Assignment of chunk c: every cell of the chunk gets the lowest-numbered
/// cluster at its smallest partial distance (strictly below FLT_MAX; a cell
/// with no such value keeps its entry label, which must be a cluster, and
/// FLT_MAX), then is counted into `counts` and, when `sums` is given
/// (num_clusters × num_dimensions, the chunk's own slice), added to its
/// cluster's row of it.
///
/// Each tile of distances is one product, as partial_distances makes it: the
/// tile's rows start as the centroid norms, and sgemm adds −2 times the cells
/// against the centroids.
inline void assign_chunk(const Cells& p, const Kernels& k, Centroids current, Assignment out, std::uint32_t c,
                         Tile& tile, std::uint32_t* counts, float* sums) {
    const std::uint64_t start = p.chunk_start(c);
    const std::uint32_t n = p.chunk_cells(c);
    const std::uint32_t d = p.num_dimensions, K = p.num_clusters, stride = p.tile;
    auto width_at = [&](std::uint64_t tile_start) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(stride, K - tile_start));
    };
    std::fill(out.min_distances + start, out.min_distances + start + n, FLT_MAX);
    for (std::uint64_t tile_start = 0; tile_start < K; tile_start += stride) {
        const std::uint32_t width = width_at(tile_start);
        const std::uint32_t ready = tile.held == tile_start ? std::min(tile.rows, n) : 0;
        for (std::uint32_t i = ready; i < n; ++i)
            copy_row(tile.values + std::size_t{i} * stride, current.norms + tile_start, width);
        k.sgemm('T', 'N', static_cast<int>(width), static_cast<int>(n), static_cast<int>(d), -2.0f,
                current.rows + tile_start * d, static_cast<int>(d), p.row(start), static_cast<int>(d), 1.0f,
                tile.values, static_cast<int>(stride));
        // The next product: the next tile of this chunk, or the first of the next.
        const std::uint64_t next = tile_start + stride < K ? tile_start + stride : 0;
        const std::uint32_t next_width = width_at(next);
        for (std::uint32_t i = 0; i < n; ++i) {
            float* row = tile.values + std::size_t{i} * stride;
            scan_row(row, width, out.min_distances[start + i], out.labels[start + i],
                     static_cast<std::uint32_t>(tile_start));
            copy_row(row, current.norms + next, next_width);
        }
        tile.held = next;
        tile.rows = n;
    }
    if (sums) std::fill(sums, sums + std::size_t{K} * d, 0.0f);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t label = out.labels[start + i];
        ++counts[label];
        if (sums) add_row(sums + std::size_t{label} * d, p.row(start + i), d);
    }
}

/// The centroid sums and the objective of a pass, added in chunk order: the
/// target starts at 0 and each chunk's sums are added to it, chunk 0 first;
/// the objective starts at the sum of the cells' squared norms and each
/// chunk's min_distances are added to it, cell by cell. Chunk order over
/// chunks of cells in order is cell order, so the objective is the
/// left-to-right sum over all cells.
///
/// add(c) takes chunk c, which must be the next. done(c) may be called from any
/// thread once chunk c is assigned, in any order: the chunks are added as soon
/// as every chunk before them is, by whichever thread finds them ready, while
/// the others go on assigning. Then no separate pass over all chunks' sums is
/// needed after the assignment.
class ChunkFold {
public:
    /// chunk_sums: the chunks' sums, chunk c at c × slice_stride; a stride of 0
    /// for one slice that every chunk reuses, when the chunks come in order
    /// and each is added before the next is assigned. `concurrent`: done() is
    /// used.
    ChunkFold(const Cells& p, const float* chunk_sums, std::size_t slice_stride, float* target,
              const float* min_distances, float sum_of_squared_norms, bool concurrent)
        : p_(p), sums_(chunk_sums), stride_(slice_stride), target_(target), min_distances_(min_distances),
          objective_(sum_of_squared_norms), ready_(concurrent ? p.num_chunks : 0) {
        std::fill(target_, target_ + std::size_t{p.num_clusters} * p.num_dimensions, 0.0f);
    }

    void add(std::uint32_t c) {
        add_row(target_, sums_ + c * stride_, std::size_t{p_.num_clusters} * p_.num_dimensions);
        const float* m = min_distances_ + p_.chunk_start(c);
        float total = objective_;
        for (std::uint32_t i = 0, n = p_.chunk_cells(c); i < n; ++i) total += m[i];
        objective_ = total;
        next_ = c + 1;
    }

    void done(std::uint32_t c) {
        ready_[c].store(true);
        // A thread that finds the fold taken leaves chunk c to the holder, who
        // looks at the chunk it stopped at again after letting go: either it
        // sees the chunk ready, or the thread that readied it finds the fold
        // free. So no ready chunk is left behind.
        while (!folding_.exchange(true)) {
            while (next_ < p_.num_chunks && ready_[next_].load()) add(next_);
            const std::uint32_t stop = next_;
            folding_.store(false);
            if (stop == p_.num_chunks || !ready_[stop].load()) return;
        }
    }

    /// The objective once every chunk is in.
    float objective() const { return objective_; }

private:
    const Cells& p_;
    const float* sums_;
    std::size_t stride_;
    float* target_;
    const float* min_distances_;
    float objective_;
    std::uint32_t next_ = 0;
    std::vector<std::atomic<bool>> ready_;
    std::atomic<bool> folding_{false};
};

/// counts[k] = the sum of the threads' counts, for k in [begin, end).
inline void combine_counts(const std::vector<std::vector<std::uint32_t>>& shares, std::uint32_t* counts,
                           std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) counts[k] = 0;
    for (const auto& share : shares)
        for (std::size_t k = begin; k < end; ++k) counts[k] += share[k];
}

/// Rows [begin, end) of `target` with a non-zero count are multiplied by the
/// float32 reciprocal of the count; the others stay as they are.
inline void divide(const Cells& p, float* target, const std::uint32_t* counts, std::size_t begin, std::size_t end) {
    const std::size_t d = p.num_dimensions;
    for (std::size_t k = begin; k < end; ++k) {
        if (counts[k] == 0) continue;
        const float r = 1.0f / static_cast<float>(counts[k]);
        float* __restrict row = target + k * d;
        for (std::size_t j = 0; j < d; ++j) row[j] *= r;
    }
}

/// The message of fewer distinct rows than clusters: with their number after
/// random cells, without it after k-means||, whose text names none.
inline std::invalid_argument too_few_rows(const Cells& p, std::uint64_t distinct, bool barbar) {
    if (barbar) return rt::invalid(rt::msg::too_many_clusters_seeding, rt::thousands(p.num_clusters).c_str());
    return rt::invalid(rt::msg::too_many_clusters, rt::thousands(p.num_clusters).c_str(),
                       rt::thousands(distinct).c_str());
}

/// The relocation's message. The driver has made sure that the cells have at
/// least num_clusters distinct rows, so when no cell qualifies to fill an
/// empty cluster (farthest_cells), some rows differ by less than float32
/// distances resolve.
inline std::invalid_argument relocation_error(const Cells& p) {
    return rt::invalid(rt::msg::too_many_clusters_resolved, rt::thousands(p.num_clusters).c_str());
}

/// The cells that fill the empty clusters of a pass, up to `num_empty` of
/// them: the cells farthest from the centroid they are assigned to
/// (`current`), farthest first. A cell qualifies only when it lies away from
/// its centroid (one on it would make a second centroid there, and the tie
/// would go to one of the two), when its cluster keeps another cell (else the
/// move empties that cluster), and when no cell picked before it has the same
/// row (two equal centroids). Fewer cells come back when fewer qualify; none
/// when no cell does, which with at least num_clusters distinct rows means
/// that rows differ by less than the float32 squares resolve: every cell of a
/// cluster with two or more then lies at squared distance 0 from its
/// centroid.
///
/// The farthest cells come from a min-heap; only where one of them does not
/// qualify are all cells ranked (by distance, then cell number) and taken in
/// that order as they qualify.
inline std::vector<std::uint32_t> farthest_cells(const Cells& p, const Kernels& k, const std::uint32_t* labels,
                                                 const float* current, const std::uint32_t* counts,
                                                 std::uint32_t num_empty) {
    const std::uint32_t d = p.num_dimensions;
    auto distance = [&](std::uint64_t i) { return squared_distance(p.row(i), current + std::size_t{labels[i]} * d, d); };
    // A min-heap of the farthest cells; its slots start below every distance.
    std::vector<std::uint32_t> cells(num_empty, 0);
    std::vector<float> far(num_empty, -FLT_MAX);
    for (std::uint64_t i = 0; i < p.num_cells; ++i) {
        const float e = distance(i);
        if (e > far[0]) k.min_heap_replace_top(cells.data(), far.data(), static_cast<std::uint32_t>(i), e, num_empty);
    }
    k.min_heap_sort(cells.data(), far.data(), num_empty);
    std::vector<std::uint32_t> left(counts, counts + p.num_clusters);
    std::vector<std::uint32_t> picked;
    picked.reserve(num_empty);
    auto take = [&](std::uint32_t cell, float e) {
        const std::uint32_t from = labels[cell];
        if (!(e > 0.0f) || left[from] < 2) return false;
        for (const std::uint32_t other : picked)
            if (std::equal(p.row(cell), p.row(cell) + d, p.row(other))) return false;
        --left[from];
        picked.push_back(cell);
        return true;
    };
    bool all = true;
    for (std::uint32_t j = 0; j < num_empty && all; ++j) all = take(cells[j], far[j]);
    if (all) return picked;
    std::vector<std::pair<float, std::uint32_t>> ranked;
    for (std::uint64_t i = 0; i < p.num_cells; ++i) {
        const float e = distance(i);
        if (e > 0.0f && counts[labels[i]] >= 2) ranked.emplace_back(e, static_cast<std::uint32_t>(i));
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    std::copy(counts, counts + p.num_clusters, left.begin());
    picked.clear();
    for (const auto& [e, cell] : ranked)
        if (take(cell, e) && picked.size() == num_empty) break;
    return picked;
}

/// The empty clusters of `counts`, in cluster order.
inline std::vector<std::uint32_t> empty_clusters(const Cells& p, const std::uint32_t* counts) {
    std::vector<std::uint32_t> empty;
    for (std::uint32_t c = 0; c < p.num_clusters; ++c)
        if (counts[c] == 0) empty.push_back(c);
    return empty;
}

/// Gives the empty clusters of a pass one cell each: farthest_cells, the
/// farthest to the lowest-numbered empty cluster. Each moved cell leaves its
/// old cluster's sum and count and becomes, alone, the sum of its new
/// cluster. Labels and min_distances stay as the assignment left them. Where
/// fewer cells qualify than clusters are empty, the highest-numbered stay
/// empty for this pass (their centroid row 0); a later pass may give them
/// cells. No relocation follows the final assignment.
///
/// Returns 0 when it moved a cell or nothing was empty, else the number of
/// empty clusters: no cell qualified. Then nothing moves.
inline std::uint32_t relocate_empty_clusters(const Cells& p, const Kernels& k, const std::uint32_t* labels,
                                             const float* current, float* target, std::uint32_t* counts) {
    const std::uint32_t d = p.num_dimensions;
    const std::vector<std::uint32_t> empty = empty_clusters(p, counts);
    if (empty.empty()) return 0;
    const std::vector<std::uint32_t> cells =
        farthest_cells(p, k, labels, current, counts, static_cast<std::uint32_t>(empty.size()));
    if (cells.empty()) return static_cast<std::uint32_t>(empty.size());
    for (std::size_t j = 0; j < cells.size(); ++j) {
        const std::uint32_t cell = cells[j], old = labels[cell], now = empty[j];
        const float* x = p.row(cell);
        float* from = target + std::size_t{old} * d;
        float* to = target + std::size_t{now} * d;
        for (std::uint32_t e = 0; e < d; ++e) {
            from[e] -= x[e];
            to[e] = x[e];
        }
        --counts[old];
        ++counts[now];
    }
    return 0;
}

}  // namespace sorvane::centrofit
