// The two steps of a neighbour search through a k-means clustering: the
// nearest clusters of every query (one chunk of queries against tiles of
// centroids), then the nearest reference rows among the rows of those clusters
// (one block of queries, grouped by the clusters they search). A chunk or a
// block is worked by the same kernel calls on the same rows whichever thread
// or path runs it, and offers its candidates in the same order, so every path
// and every thread count gives the same outputs. Nothing here touches the
// interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include <immintrin.h>

#include "../coreops/capi.hpp"
#include "../runtime/finite.hpp"

namespace sorvane::nearfind {

/// coreops' kernels as the module bound them.
struct Kernels {
    coreops::capi::partial_distances::function partial_distances;
    coreops::capi::max_heap_sort::function max_heap_sort;
    coreops::capi::max_heap_replace_top::function max_heap_replace_top;
};

/// A row-major matrix addressed through its own row stride (elements).
template <class T>
struct Rows {
    T* data = nullptr;
    std::size_t stride = 0;
    T* row(std::uint64_t r) const { return data + r * stride; }
};

/// What one call searches: shared and read-only in both steps.
struct Problem {
    const float* queries;          // num_queries × d (X for the self search, Y for the cross one)
    std::uint64_t num_queries;     // below 2³²
    const float* X;                // reference rows, grouped by cluster in cluster order, rows of d
    const float* cell_norms;       // squared norm of every row of X
    const float* query_norms;      // squared norm of every query (cell_norms for the self search)
    const std::uint32_t* sorted_order;  // self: the number stored for each row of X; cross: null
    const float* centroids;        // num_clusters × d
    const float* centroid_norms;   // num_clusters
    const std::uint32_t* cluster_offsets;  // num_clusters + 1: cluster c is rows [offsets[c], offsets[c+1]) of X
    std::uint32_t num_clusters;
    std::uint32_t d;
    std::uint32_t num_neighbors;          // k ≥ 1
    std::uint32_t num_clusters_searched;  // 1 … num_clusters
    std::uint32_t chunk_size;             // queries per chunk of the nearest-cluster step
    std::uint32_t block_size;             // queries per block of the search
    std::uint32_t tile;                   // centroids per distance tile (row stride of a tile)
    std::uint32_t max_cluster_size;
    std::uint32_t num_chunks;
    std::uint32_t num_blocks;
    // Cross search: a flag per cluster, set once its rows of X are found within
    // ±reference_bound (magnitude bits) as the search first reads them; null
    // when X was checked whole before the search.
    std::atomic<std::uint8_t>* reference_checked = nullptr;
    std::uint32_t reference_bound_bits = 0;

    bool self() const { return sorted_order != nullptr; }
    const float* query(std::uint64_t q) const { return queries + q * d; }
    std::uint64_t chunk_start(std::uint32_t c) const { return std::uint64_t{c} * chunk_size; }
    std::uint32_t chunk_queries(std::uint32_t c) const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_size, num_queries - chunk_start(c)));
    }
    std::uint64_t block_start(std::uint32_t b) const { return std::uint64_t{b} * block_size; }
    std::uint32_t block_queries(std::uint32_t b) const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, num_queries - block_start(b)));
    }
    /// Queries a chunk or block can hold: no more than there are, so that a
    /// chunk size far above the queries sizes no scratch for rows that never come.
    std::uint64_t chunk_rows() const { return std::min<std::uint64_t>(chunk_size, num_queries); }
    std::uint64_t block_rows() const { return std::min<std::uint64_t>(block_size, num_queries); }
};

/// The caller's outputs; only the first k (neighbours) or num_clusters_searched
/// (clusters) entries of a row are touched.
struct Outputs {
    Rows<std::uint32_t> neighbors;
    Rows<float> distances;
    Rows<float> centroid_distances;
    Rows<std::uint32_t> nearest_clusters;
};

/// Bit l set for each of the sixteen values add + row[l] (or row[l] alone)
/// strictly below `worst`; a NaN never is. The additions are the same single
/// float32 additions as the scalar ones.
template <bool Add>
inline unsigned below(const float* row, float add, float worst) {
#if defined(__AVX512F__)
    __m512 v = _mm512_loadu_ps(row);
    if constexpr (Add) v = _mm512_add_ps(_mm512_set1_ps(add), v);
    return _mm512_cmp_ps_mask(v, _mm512_set1_ps(worst), _CMP_LT_OQ);
#elif defined(__AVX__)
    const __m256 w = _mm256_set1_ps(worst);
    unsigned bits = 0;
    for (int h = 0; h < 2; ++h) {
        __m256 v = _mm256_loadu_ps(row + 8 * h);
        if constexpr (Add) v = _mm256_add_ps(_mm256_set1_ps(add), v);
        bits |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, w, _CMP_LT_OQ))) << (8 * h);
    }
    return bits;
#else
    const __m128 w = _mm_set1_ps(worst);
    unsigned bits = 0;
    for (int q = 0; q < 4; ++q) {
        __m128 v = _mm_loadu_ps(row + 4 * q);
        if constexpr (Add) v = _mm_add_ps(_mm_set1_ps(add), v);
        bits |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(v, w))) << (4 * q);
    }
    return bits;
#endif
}

/// Offers the values add + row[j], j = 0 … m − 1 in order, to a max-heap whose
/// root is `worst`: take(j, value) is called for each value strictly below the
/// root at its turn (a NaN never is) and returns the new root. The root only
/// falls, so of a block of sixteen values only those below the root at the
/// start of the block can be taken: one vector comparison finds them, and they
/// are tested again, in order, against the root as it falls.
template <bool Add, class Take>
inline void offer_row(const float* __restrict row, std::uint32_t m, float add, float worst, Take&& take) {
    auto value = [&](std::uint32_t j) { return Add ? add + row[j] : row[j]; };
    std::uint32_t j = 0;
    for (; j + 16 <= m; j += 16)
        for (unsigned bits = below<Add>(row + j, add, worst); bits != 0; bits &= bits - 1) {
            const std::uint32_t at = j + static_cast<std::uint32_t>(__builtin_ctz(bits));
            const float v = value(at);
            if (worst > v) worst = take(at, v);
        }
    for (; j < m; ++j) {
        const float v = value(j);
        if (worst > v) worst = take(j, v);
    }
}

// ---------------------------------------------------------------- nearest clusters

/// Nearest clusters of the queries of chunk c: their rows of
/// centroid_distances start at FLT_MAX, every centroid is offered in ascending
/// cluster number by partial distance |c|² − 2·q·c, and each row is sorted.
///   tile_buffer: chunk_rows() × tile floats
inline void nearest_clusters_chunk(const Problem& p, const Kernels& k, const Outputs& o, std::uint32_t c,
                                   float* tile_buffer) {
    const std::uint64_t start = p.chunk_start(c);
    const std::uint32_t n = p.chunk_queries(c), K = p.num_clusters, size = p.num_clusters_searched;
    for (std::uint32_t i = 0; i < n; ++i) std::fill_n(o.centroid_distances.row(start + i), size, FLT_MAX);
    for (std::uint32_t tile_start = 0; tile_start < K; tile_start += std::min(p.tile, K - tile_start)) {
        const std::uint32_t m = std::min(p.tile, K - tile_start);
        k.partial_distances(p.query(start), p.centroids + std::uint64_t{tile_start} * p.d,
                            p.centroid_norms + tile_start, tile_buffer, n, m, p.tile, p.d);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t* clusters = o.nearest_clusters.row(start + i);
            float* distances = o.centroid_distances.row(start + i);
            offer_row<false>(tile_buffer + std::size_t{i} * p.tile, m, 0.0f, distances[0],
                             [&](std::uint32_t j, float v) {
                                 k.max_heap_replace_top(clusters, distances, tile_start + j, v, size);
                                 return distances[0];
                             });
        }
    }
    for (std::uint32_t i = 0; i < n; ++i)
        k.max_heap_sort(o.nearest_clusters.row(start + i), o.centroid_distances.row(start + i), size);
}

// ---------------------------------------------------------------- the search

/// A searched cluster's rows of X hold an entry not finite or beyond the
/// bound; the driver names the entry.
struct ReferenceBeyond : std::exception {
    const char* what() const noexcept override { return "reference rows beyond the bound"; }
};

/// Cross search: the first time a search reads cluster c's rows of X, one pass
/// finds their largest magnitude, and leaves them in cache for the product
/// that follows. Two threads may both scan a cluster; the result is the same.
inline void check_reference_rows(const Problem& p, std::uint32_t c, std::uint32_t start, std::uint32_t size) {
    std::atomic<std::uint8_t>& checked = p.reference_checked[c];
    if (checked.load(std::memory_order_relaxed)) return;
    if (rt::magnitude_bits(p.X + std::uint64_t{start} * p.d, std::uint64_t{size} * p.d) > p.reference_bound_bits)
        throw ReferenceBeyond();
    checked.store(1, std::memory_order_relaxed);
}

/// Scratch of the search, one set per serial call or per thread, sized once:
///   pairs: block_rows() × num_clusters_searched keys
///   query_rows: block_rows() × d floats
///   block: block_floats() floats
struct SearchScratch {
    std::unique_ptr<std::uint64_t[]> pairs;
    std::unique_ptr<float[]> query_rows;
    std::unique_ptr<float[]> block;

    /// Distance floats a block needs: a run's queries × its cluster's rows,
    /// with no call of more than 2³² − 1 floats (the kernel's positions are
    /// 32 bits wide; a longer run is cut into calls of fewer queries).
    static std::uint64_t block_floats(const Problem& p) {
        return std::min<std::uint64_t>(p.block_rows() * p.max_cluster_size, UINT32_MAX);
    }
    void allocate(const Problem& p) {
        pairs.reset(new std::uint64_t[p.block_rows() * p.num_clusters_searched]);
        query_rows.reset(new float[p.block_rows() * p.d]);
        block.reset(new float[block_floats(p)]);
    }
};

/// The keys (cluster << 32 | query in block) of the clusters found for the
/// queries of a block, sorted, and their count. A slot the nearest-cluster step
/// never filled (its distance still FLT_MAX; the checked inputs fill every one)
/// names no cluster and is left out, as is a number that is no cluster; a
/// repeated key is kept once, so a run never holds more queries than the block.
inline std::size_t block_keys(const Problem& p, const Outputs& o, std::uint64_t start, std::uint32_t n,
                              std::uint64_t* keys) {
    std::size_t count = 0;
    for (std::uint32_t q = 0; q < n; ++q) {
        const std::uint32_t* clusters = o.nearest_clusters.row(start + q);
        const float* distances = o.centroid_distances.row(start + q);
        for (std::uint32_t j = 0; j < p.num_clusters_searched; ++j)
            if (distances[j] < FLT_MAX && clusters[j] < p.num_clusters)
                keys[count++] = std::uint64_t{clusters[j]} << 32 | q;
    }
    std::sort(keys, keys + count);
    return static_cast<std::size_t>(std::unique(keys, keys + count) - keys);
}

/// Block b of the search: the queries' rows of distances start at FLT_MAX;
/// every query is offered the rows of its clusters in ascending cluster number,
/// each cluster in ascending row, at distance query norm + (|x|² − 2·q·x) (one
/// float32 addition, not clamped); the self search skips the query's own row
/// and stores sorted_order of a row, the cross search the row itself. Each row
/// is sorted at the end.
inline void search_block(const Problem& p, const Kernels& k, const Outputs& o, std::uint32_t b, SearchScratch& s) {
    const std::uint64_t start = p.block_start(b);
    const std::uint32_t n = p.block_queries(b), size = p.num_neighbors, d = p.d;
    for (std::uint32_t q = 0; q < n; ++q) std::fill_n(o.distances.row(start + q), size, FLT_MAX);
    const std::size_t num_keys = block_keys(p, o, start, n, s.pairs.get());
    for (std::size_t first = 0; first < num_keys;) {
        const auto cluster = static_cast<std::uint32_t>(s.pairs[first] >> 32);
        std::size_t end = first + 1;
        while (end < num_keys && static_cast<std::uint32_t>(s.pairs[end] >> 32) == cluster) ++end;
        const std::uint32_t cluster_start = p.cluster_offsets[cluster];
        const std::uint32_t cluster_size = p.cluster_offsets[cluster + 1] - cluster_start;
        // An empty cluster offers nothing, and a BLAS refuses its zero stride.
        if (cluster_size == 0) {
            first = end;
            continue;
        }
        if (p.reference_checked) check_reference_rows(p, cluster, cluster_start, cluster_size);
        const std::size_t most = std::max<std::uint32_t>(1, UINT32_MAX / cluster_size);
        for (std::size_t from = first; from < end; from += most) {
            const auto run = static_cast<std::uint32_t>(std::min(most, end - from));
            for (std::uint32_t r = 0; r < run; ++r)
                std::memcpy(s.query_rows.get() + std::size_t{r} * d, p.query(start + (s.pairs[from + r] & 0xFFFFFFFFu)),
                            sizeof(float) * d);
            k.partial_distances(s.query_rows.get(), p.X + std::uint64_t{cluster_start} * d, p.cell_norms + cluster_start,
                                s.block.get(), run, cluster_size, cluster_size, d);
            for (std::uint32_t r = 0; r < run; ++r) {
                const std::uint64_t Q = start + (s.pairs[from + r] & 0xFFFFFFFFu);
                std::uint32_t* neighbors = o.neighbors.row(Q);
                float* distances = o.distances.row(Q);
                // The query's own row, when it lies in this cluster (self search).
                const std::uint64_t own = p.self() && Q >= cluster_start && Q - cluster_start < cluster_size
                                              ? Q - cluster_start
                                              : UINT64_MAX;
                offer_row<true>(s.block.get() + std::size_t{r} * cluster_size, cluster_size, p.query_norms[Q],
                                distances[0], [&](std::uint32_t j, float v) {
                                    if (j == own) return distances[0];
                                    const std::uint32_t row = cluster_start + j;
                                    k.max_heap_replace_top(neighbors, distances,
                                                           p.self() ? p.sorted_order[row] : row, v, size);
                                    return distances[0];
                                });
            }
        }
        first = end;
    }
    for (std::uint32_t q = 0; q < n; ++q) k.max_heap_sort(o.neighbors.row(start + q), o.distances.row(start + q), size);
}

}  // namespace sorvane::nearfind
