// What every step of k-means shares: the coreops kernels bound at import, the
// strict nearest-value scan of a distance row, and the one summation routine of
// the seeding totals. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../coreops/capi.hpp"

namespace sorvane::centrofit {

/// coreops' kernels as the module bound them (random streams, BLAS, distance
/// tiles, min-heap).
struct Kernels {
    coreops::capi::srand::function srand;
    coreops::capi::randint::function randint;
    coreops::capi::random_uniform::function random_uniform;
    coreops::capi::sgemm::function sgemm;
    coreops::capi::partial_distances::function partial_distances;
    coreops::capi::min_heap_sort::function min_heap_sort;
    coreops::capi::min_heap_replace_top::function min_heap_replace_top;
};

/// Sixteen float32 or uint32 lanes; each level lowers them to its own
/// registers (one AVX-512 register, two AVX ones, four SSE ones).
using Floats16 = float __attribute__((vector_size(64)));
using Uints16 = std::uint32_t __attribute__((vector_size(64)));

/// The first position of row[0 … n) whose value is strictly below `best`, with
/// the lowest position among equal values, as a left-to-right scan with `best >
/// value` finds it; a NaN never wins. On a find, `best` becomes that value and
/// `index` becomes base + its position; otherwise both stay.
///
/// Sixteen lanes keep their own first minimum (lane l sees positions l, l + 16,
/// …); the lanes then merge pairwise, a tie going to the lower position. This
/// finds the same position and value as the scan, without a branch per value.
inline void scan_row(const float* __restrict row, std::uint32_t n, float& best, std::uint32_t& index,
                     std::uint32_t base) {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    const float start = best;
    Floats16 low;
    Uints16 at;
    for (int l = 0; l < 16; ++l) {
        low[l] = start;
        at[l] = kNone;
    }
    Uints16 position = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto take = [&](Floats16 v) {
        const auto lower = v < low;
        low = lower ? v : low;
        at = lower ? position : at;
        position += 16;
    };
    const std::uint32_t whole = n & ~std::uint32_t{15};
    for (std::uint32_t b = 0; b < whole; b += 16) {
        Floats16 v;
        std::memcpy(&v, row + b, sizeof v);
        take(v);
    }
    if (whole < n) {
        // The tail padded with `start`, which is never below a lane's minimum.
        Floats16 v;
        for (int l = 0; l < 16; ++l) v[l] = start;
        std::memcpy(&v, row + whole, sizeof(float) * (n - whole));
        take(v);
    }
    // Lanes that found nothing hold `start` and kNone, so a lane that found a
    // value below it always wins, and equal values go to the lower position.
    auto merge = [&](Floats16 other_low, Uints16 other_at) {
        const auto other = (other_low < low) | ((other_low == low) & (other_at < at));
        low = other ? other_low : low;
        at = other ? other_at : at;
    };
    merge(__builtin_shufflevector(low, low, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7),
          __builtin_shufflevector(at, at, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
    merge(__builtin_shufflevector(low, low, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11),
          __builtin_shufflevector(at, at, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
    merge(__builtin_shufflevector(low, low, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13),
          __builtin_shufflevector(at, at, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    merge(__builtin_shufflevector(low, low, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14),
          __builtin_shufflevector(at, at, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    if (at[0] != kNone) {
        best = low[0];
        index = base + at[0];
    }
}

/// The one summation routine of the seeding totals (the chunk totals and the
/// weighted distances), on every path: sixteen lanes over whole blocks of
/// sixteen, folded as a tree (l + 8, + 4, + 2, + 1 onto l), then the
/// remaining values added in order.
inline float lane_sum(const float* __restrict x, std::size_t n) {
    float lanes[16] = {};
    const std::size_t whole = n & ~std::size_t{15};
    for (std::size_t b = 0; b < whole; b += 16)
        for (int l = 0; l < 16; ++l) lanes[l] += x[b + l];
    for (int width = 8; width >= 1; width /= 2)
        for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
    float s = lanes[0];
    for (std::size_t i = whole; i < n; ++i) s += x[i];
    return s;
}

}  // namespace sorvane::centrofit
