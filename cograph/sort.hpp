// Ascending sort of short lists of 32-bit cell numbers (a few hundred), by
// sorting networks in vector registers: each block of W values is sorted in
// one register, then sorted runs are merged pairwise, W values per step. The
// width follows the build's level: 16 lanes with AVX-512, 8 with AVX2, 4 with
// SSE4.1. About ten times faster than std::sort on these lists, whose order is
// close to random.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../runtime/lanes.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // every vector function is inlined

namespace sorvane::cograph::vsort {

inline constexpr std::size_t W = rt::kLevelLanes;

typedef std::uint32_t Vec __attribute__((vector_size(4 * W)));

#define SORVANE_VSORT_INLINE __attribute__((always_inline)) inline

SORVANE_VSORT_INLINE Vec vmin(Vec a, Vec b) { return a < b ? a : b; }
SORVANE_VSORT_INLINE Vec vmax(Vec a, Vec b) { return a < b ? b : a; }

/// Compare-exchange of lanes l and l ^ D. Lane l keeps the larger value when
/// bit D of l is set, the order reversed in blocks of S lanes whose bit S is
/// set (S = 0: every block ascending).
template <std::size_t D, std::size_t S, std::size_t... L>
SORVANE_VSORT_INLINE Vec exchange(Vec v, std::index_sequence<L...>) {
    const Vec partner = __builtin_shufflevector(v, v, (L ^ D)...);
    const Vec lo = vmin(v, partner), hi = vmax(v, partner);
    return __builtin_shufflevector(lo, hi, ((((L & D) != 0) != (S != 0 && (L & S) != 0)) ? W + L : L)...);
}

/// The strides D, D/2, …, 1 of one bitonic stage, directions in blocks of S.
template <std::size_t S, std::size_t D>
SORVANE_VSORT_INLINE Vec stage(Vec v) {
    v = exchange<D, (S < W ? S : 0)>(v, std::make_index_sequence<W>{});
    if constexpr (D > 1)
        return stage<S, D / 2>(v);
    else
        return v;
}

/// Bitonic sort of the W lanes, from blocks of S up.
template <std::size_t S = 2>
SORVANE_VSORT_INLINE Vec sort_lanes(Vec v) {
    v = stage<S, S / 2>(v);
    if constexpr (S < W)
        return sort_lanes<S * 2>(v);
    else
        return v;
}

template <std::size_t... L>
SORVANE_VSORT_INLINE Vec reversed(Vec v, std::index_sequence<L...>) {
    return __builtin_shufflevector(v, v, (W - 1 - L)...);
}

/// a and b sorted: afterwards a holds the W smallest of the 2W values and b
/// the W largest, both sorted.
SORVANE_VSORT_INLINE void merge_lanes(Vec& a, Vec& b) {
    const Vec r = reversed(b, std::make_index_sequence<W>{});
    const Vec lo = vmin(a, r), hi = vmax(a, r);  // each bitonic
    a = stage<W, W / 2>(lo);
    b = stage<W, W / 2>(hi);
}

SORVANE_VSORT_INLINE Vec load(const std::uint32_t* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
SORVANE_VSORT_INLINE void store(std::uint32_t* p, Vec v) { std::memcpy(p, &v, sizeof v); }

/// Merges the sorted runs a[0, na) and b[0, nb), both non-empty multiples of
/// W long, into out. A register carries the W largest values seen; the next W
/// come from the run whose next value is smaller.
inline void merge_runs(const std::uint32_t* a, std::size_t na, const std::uint32_t* b, std::size_t nb,
                       std::uint32_t* out) {
    const std::uint32_t* const a_end = a + na;
    const std::uint32_t* const b_end = b + nb;
    Vec carry = load(a), next = load(b);
    a += W;
    b += W;
    merge_lanes(carry, next);
    store(out, carry);
    out += W;
    carry = next;
    while (a < a_end && b < b_end) {
        const bool from_a = *a <= *b;
        next = load(from_a ? a : b);
        a += from_a ? W : 0;
        b += from_a ? 0 : W;
        merge_lanes(carry, next);
        store(out, carry);
        out += W;
        carry = next;
    }
    for (const std::uint32_t* rest = a < a_end ? a : b, *end = a < a_end ? a_end : b_end; rest < end; rest += W) {
        next = load(rest);
        merge_lanes(carry, next);
        store(out, carry);
        out += W;
        carry = next;
    }
    store(out, carry);
}

/// Room a list of n values needs for sort(): n rounded up to whole registers.
inline constexpr std::size_t padded(std::size_t n) { return (n + W - 1) / W * W; }

/// Sorts values[0, n) ascending. `values` and `spare` each have room for
/// padded(n) values; the sorted list ends up in one of them, which is
/// returned, the other being overwritten. The padding holds the largest value,
/// so the first n values of the result are the sorted input.
inline std::uint32_t* sort(std::uint32_t* values, std::uint32_t* spare, std::size_t n) {
    const std::size_t m = padded(n);
    std::fill(values + n, values + m, UINT32_MAX);
    for (std::size_t p = 0; p < m; p += W) store(values + p, sort_lanes(load(values + p)));
    std::uint32_t* from = values;
    std::uint32_t* to = spare;
    for (std::size_t run = W; run < m; run *= 2) {
        std::size_t p = 0;
        for (; p + run < m; p += 2 * run) merge_runs(from + p, run, from + p + run, std::min(run, m - p - run), to + p);
        if (p < m) std::copy(from + p, from + m, to + p);  // a last run without a partner
        std::swap(from, to);
    }
    return from;
}

#undef SORVANE_VSORT_INLINE

}  // namespace sorvane::cograph::vsort

#pragma GCC diagnostic pop
