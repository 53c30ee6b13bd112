// What a neighbour search's float inputs may hold: every value the search
// makes (norms, partial distances, distances) must be a finite float32 below
// FLT_MAX, the mark of an empty slot, and the squared values must not sink
// below the normal floats, where distances lose their precision. The inputs
// are scanned once before anything is written, except the reference rows of a
// cross search, which the search checks as it first reads them. Nothing here
// touches the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "../runtime/finite.hpp"
#include "../runtime/kernel.hpp"
#include "search.hpp"

namespace sorvane::nearfind {

/// Bound on |cell_norms|, 2^125. With coordinates within coordinate_bound(d)
/// a squared norm is at most 2^124 and |2·x·y| at most 2^125, so a distance
/// n_i + (n_p − 2·x_i·x_p) stays below 3·2^125 < 2^127 and a partial distance
/// |c|² − 2·q·c below 2^126, with room for rounding: finite and below FLT_MAX.
inline constexpr float kLargestNorm = 0x1p125f;

/// Below 2^-63 the square of even the largest coordinate is no normal float:
/// the squared norms (the caller's cell_norms among them) and products lose
/// their precision, and at 1e-25 every distance is 0. A matrix of zeros is
/// exact and allowed.
inline constexpr float kSmallestLargest = 0x1p-63f;

/// 2^62 / √d, rounded down to a float: d squares of it are at most 2^124.
inline float coordinate_bound(std::uint32_t d) {
    const double bound = 0x1p62 / std::sqrt(static_cast<double>(d));
    float f = static_cast<float>(bound);
    if (static_cast<double>(f) > bound) f = std::nextafter(f, 0.0f);
    return f;
}

/// The first position of p[0 … n) whose magnitude bits exceed `bound_bits`
/// (a NaN's always do); n if none.
inline std::size_t first_beyond(const float* p, std::size_t n, std::uint32_t bound_bits) {
    std::size_t i = 0;
    while (i < n && (std::bit_cast<std::uint32_t>(p[i]) & 0x7fffffffu) <= bound_bits) ++i;
    return i;
}

/// The magnitude bits of the largest entry of each of `count` arrays, found in
/// one pass over all of them: one region of at most `team` threads, each
/// taking a contiguous share of the arrays laid end to end, so that a thread
/// held up by other load delays one region rather than one per array.
inline void largest_magnitudes(const float* const* arrays, const std::size_t* lengths, std::uint32_t* largest,
                               std::size_t count, std::uint64_t team) {
    std::size_t total = 0;
    for (std::size_t a = 0; a < count; ++a) total += lengths[a];
    if (team <= 1 || total < (std::size_t{1} << 16)) {
        for (std::size_t a = 0; a < count; ++a) largest[a] = rt::magnitude_bits(arrays[a], lengths[a]);
        return;
    }
    std::unique_ptr<std::atomic<std::uint32_t>[]> top(new std::atomic<std::uint32_t>[count]);
    for (std::size_t a = 0; a < count; ++a) top[a].store(0, std::memory_order_relaxed);
    rt::parallel_blocks(total, team, [&](std::size_t begin, std::size_t end) {
        std::size_t start = 0;  // of array a, in the arrays laid end to end
        for (std::size_t a = 0; a < count && start < end; start += lengths[a], ++a) {
            const std::size_t from = std::max(begin, start), to = std::min(end, start + lengths[a]);
            if (from >= to) continue;
            const std::uint32_t bits = rt::magnitude_bits(arrays[a] + (from - start), to - from);
            std::uint32_t seen = top[a].load(std::memory_order_relaxed);
            while (bits > seen && !top[a].compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
            }
        }
    });
    for (std::size_t a = 0; a < count; ++a) largest[a] = top[a].load(std::memory_order_relaxed);
}

/// Refuses entry `at` of an array, not finite or outside ±bound: for a matrix
/// of rows of d (d > 0) named with its row in `row_unit` and its column, for a
/// vector (d = 0) by its position alone.
[[noreturn]] inline void refuse_entry(const char* name, const char* row_unit, const float* p, std::size_t at,
                                      std::uint32_t d, float bound) {
    if (std::isfinite(p[at])) throw rt::entry_outside(name, at, p[at], -bound, bound);
    if (d == 0) throw rt::entry_not_finite(name, at, p[at]);
    throw rt::entry_not_finite(name, at, p[at], row_unit, at / d, "component", at % d);
}

/// Refuses an array of n entries whose largest magnitude bits pass those of
/// ±bound, at its first such entry; the slow scan runs only then.
inline void refuse_beyond(const char* name, const char* row_unit, const float* p, std::size_t n, std::uint32_t d,
                          std::uint32_t largest, float bound) {
    const std::uint32_t bound_bits = std::bit_cast<std::uint32_t>(bound);
    if (largest > bound_bits) refuse_entry(name, row_unit, p, first_beyond(p, n, bound_bits), d, bound);
}

/// The float inputs in argument order: Y (cross search), X, centroids,
/// cell_norms, before anything is written. Only the rows of X that the
/// clusters cover (and their norms) are read, and only they are checked. The
/// largest magnitude of the cells, queries and references together, must keep
/// its square normal: a tiny X against ordinary queries (or the reverse) gives
/// distances as precise as float32 holds them.
/// The cross search reads X cluster by cluster, most of the call's memory
/// traffic: its rows are left to the search (check_reference_rows) unless the
/// queries alone cannot show the scale. Returns whether they were left.
inline bool check_inputs(const Problem& p, std::uint64_t team) {
    const float bound = coordinate_bound(p.d);
    const std::uint64_t covered = p.cluster_offsets[p.num_clusters];
    enum { kY, kX, kCentroids, kNorms, kCount };
    const float* const arrays[kCount] = {p.queries, p.X, p.centroids, p.cell_norms};
    std::size_t lengths[kCount] = {p.self() ? 0 : p.num_queries * p.d, p.self() ? covered * p.d : 0,
                                   std::size_t{p.num_clusters} * p.d, covered};
    std::uint32_t largest[kCount];
    largest_magnitudes(arrays, lengths, largest, kCount, team);
    refuse_beyond("Y", "cell", p.queries, lengths[kY], p.d, largest[kY], bound);
    const std::uint32_t smallest_bits = std::bit_cast<std::uint32_t>(kSmallestLargest);
    const bool left = !p.self() && largest[kY] >= smallest_bits;
    if (!p.self() && !left) {
        lengths[kX] = covered * p.d;
        largest_magnitudes(&arrays[kX], &lengths[kX], &largest[kX], 1, team);
    }
    refuse_beyond("X", "cell", p.X, lengths[kX], p.d, largest[kX], bound);
    const std::uint32_t scale = std::max(largest[kY], largest[kX]);
    if (scale != 0 && scale < smallest_bits)
        throw rt::largest_below(p.self() ? "X" : "X and Y", rt::magnitude(scale), kSmallestLargest);
    refuse_beyond("centroids", "cluster", p.centroids, lengths[kCentroids], p.d, largest[kCentroids], bound);
    refuse_beyond("cell_norms", nullptr, p.cell_norms, covered, 0, largest[kNorms], kLargestNorm);
    return left;
}

/// After a cross search stopped at ReferenceBeyond: names the first entry of X
/// not finite or outside the bound among the rows of the clusters the queries
/// search (clusters lie in ascending rows), whichever thread met which first.
[[noreturn]] inline void refuse_reference(const Problem& p, const Outputs& o) {
    std::unique_ptr<bool[]> searched(new bool[p.num_clusters]());
    for (std::uint64_t q = 0; q < p.num_queries; ++q) {
        const std::uint32_t* clusters = o.nearest_clusters.row(q);
        const float* distances = o.centroid_distances.row(q);
        for (std::uint32_t j = 0; j < p.num_clusters_searched; ++j)
            if (distances[j] < FLT_MAX && clusters[j] < p.num_clusters) searched[clusters[j]] = true;
    }
    const float bound = std::bit_cast<float>(p.reference_bound_bits);
    for (std::uint32_t c = 0; c < p.num_clusters; ++c) {
        if (!searched[c]) continue;
        const std::uint64_t begin = std::uint64_t{p.cluster_offsets[c]} * p.d;
        const std::uint64_t n = std::uint64_t{p.cluster_offsets[c + 1]} * p.d - begin;
        const std::size_t at = first_beyond(p.X + begin, n, p.reference_bound_bits);
        if (at < n) refuse_entry("X", "cell", p.X, begin + at, p.d, bound);
    }
    throw ReferenceBeyond();  // not reached: the search met such an entry
}

}  // namespace sorvane::nearfind
