// What every step of k-means shares: the coreops kernels bound at import, the
// strict nearest-value scan of a distance row, and the one summation routine of
// the seeding totals. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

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

/// The first position of row[0 … n) whose value is strictly below `best`, with
/// the lowest position among equal values, as a left-to-right scan with `best >
/// value` finds it; a NaN never wins. On a find, `best` becomes that value and
/// `index` becomes base + its position; otherwise both stay.
///
/// Sixteen lanes keep their own first minimum (lane l sees positions l, l + 16,
/// …); the lanes then merge pairwise, a tie going to the lower position. This
/// finds the same position and value as the scan, and the lane loop vectorises.
inline void scan_row(const float* __restrict row, std::uint32_t n, float& best, std::uint32_t& index,
                     std::uint32_t base) {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    float low[16];
    std::uint32_t at[16];
    const float start = best;
    for (int l = 0; l < 16; ++l) {
        low[l] = start;
        at[l] = kNone;
    }
    const std::uint32_t whole = n & ~std::uint32_t{15};
    for (std::uint32_t b = 0; b < whole; b += 16)
        for (std::uint32_t l = 0; l < 16; ++l) {
            const float v = row[b + l];
            const bool lower = v < low[l];
            low[l] = lower ? v : low[l];
            at[l] = lower ? b + l : at[l];
        }
    for (std::uint32_t i = whole; i < n; ++i) {
        const std::uint32_t l = i - whole;
        const float v = row[i];
        if (v < low[l]) {
            low[l] = v;
            at[l] = i;
        }
    }
    // Lanes that found nothing hold `start` and kNone, so a lane that found a
    // value below it always wins, and equal values go to the lower position.
    for (int width = 8; width >= 1; width /= 2)
        for (int l = 0; l < width; ++l) {
            const bool other = low[l + width] < low[l] || (low[l + width] == low[l] && at[l + width] < at[l]);
            low[l] = other ? low[l + width] : low[l];
            at[l] = other ? at[l + width] : at[l];
        }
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
