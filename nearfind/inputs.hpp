// What a neighbour search's float inputs may hold: every value the search
// makes (norms, partial distances, distances) must be a finite float32 below
// FLT_MAX, the mark of an empty slot, and the squared values must not sink
// below the normal floats, where distances lose their precision. The inputs
// are scanned once, before anything is written; nothing here touches the
// interpreter.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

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

/// Refuses a matrix of `rows` × d entries holding one not finite or beyond
/// ±bound, naming the first (its row and column in `row_unit`, "component");
/// returns the magnitude bits of its largest entry. One vectorised pass over
/// `team` threads; the slow scan for the position runs only on failure.
inline std::uint32_t check_matrix(const char* name, const char* row_unit, const float* p, std::uint64_t rows,
                                  std::uint32_t d, float bound, std::uint64_t team) {
    const std::size_t n = rows * d;
    const std::uint32_t bound_bits = std::bit_cast<std::uint32_t>(bound);
    const std::uint32_t largest = rt::magnitude_bits(p, n, team);
    if (largest > bound_bits) {
        const std::size_t at = first_beyond(p, n, bound_bits);
        if (!std::isfinite(p[at])) throw rt::entry_not_finite(name, at, p[at], row_unit, at / d, "component", at % d);
        throw rt::entry_outside(name, at, p[at], -bound, bound);
    }
    return largest;
}

/// The same for a vector, whose entries are named by position alone.
inline void check_vector(const char* name, const float* p, std::size_t n, float bound, std::uint64_t team) {
    const std::uint32_t bound_bits = std::bit_cast<std::uint32_t>(bound);
    if (rt::magnitude_bits(p, n, team) > bound_bits) {
        const std::size_t at = first_beyond(p, n, bound_bits);
        if (!std::isfinite(p[at])) throw rt::entry_not_finite(name, at, p[at]);
        throw rt::entry_outside(name, at, p[at], -bound, bound);
    }
}

/// The float inputs in argument order: Y (cross search), X, centroids,
/// cell_norms. Only the rows of X that the clusters cover (and their norms)
/// are read, and only they are checked. The scale of the cells, queries and
/// references together, must keep their squares normal: a tiny X against
/// ordinary queries (or the reverse) gives distances as precise as float32
/// holds them.
inline void check_inputs(const Problem& p, std::uint64_t team) {
    const float bound = coordinate_bound(p.d);
    const std::uint64_t covered = p.cluster_offsets[p.num_clusters];
    std::uint32_t largest = 0;
    if (!p.self()) largest = check_matrix("Y", "cell", p.queries, p.num_queries, p.d, bound, team);
    largest = std::max(largest, check_matrix("X", "cell", p.X, covered, p.d, bound, team));
    if (largest != 0 && largest < std::bit_cast<std::uint32_t>(kSmallestLargest))
        throw rt::largest_below(p.self() ? "X" : "X and Y", rt::magnitude(largest), kSmallestLargest);
    check_matrix("centroids", "cluster", p.centroids, p.num_clusters, p.d, bound, team);
    check_vector("cell_norms", p.cell_norms, covered, kLargestNorm, team);
}

}  // namespace sorvane::nearfind
