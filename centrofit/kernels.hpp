// What every step of k-means shares: the coreops kernels bound at import, the
// level's vector registers and the row work built on them (copies, sums, the
// strict nearest-value scan of a distance row), and the one summation routine
// of the seeding totals. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "../coreops/capi.hpp"
#include "../runtime/lanes.hpp"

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

/// One register of float32 or uint32 lanes at the level's own width.
inline constexpr std::uint32_t kLanes = static_cast<std::uint32_t>(rt::kLevelLanes);
using Floats = float __attribute__((vector_size(4 * kLanes)));
using Uints = std::uint32_t __attribute__((vector_size(4 * kLanes)));

template <class V, class T>
inline V splat(T x) {
    V v;
    for (std::uint32_t l = 0; l < kLanes; ++l) v[l] = x;
    return v;
}

inline Floats load_floats(const float* p) {
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_floats(float* p, Floats v) { std::memcpy(p, &v, sizeof v); }

/// to[j] = from[j] for j < n, in register-wide moves; the last block of a row
/// of at least one register overlaps the one before and writes equal values
/// again. A library copy per row would cost more than rows of a few hundred
/// values do.
inline void copy_row(float* __restrict to, const float* __restrict from, std::size_t n) {
    if (n < kLanes) {
        for (std::size_t j = 0; j < n; ++j) to[j] = from[j];
        return;
    }
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) store_floats(to + j, load_floats(from + j));
    if (j < n) store_floats(to + n - kLanes, load_floats(from + n - kLanes));
}

/// sum[j] += x[j] for j < n, one float32 addition each.
inline void add_row(float* __restrict sum, const float* __restrict x, std::size_t n) {
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) store_floats(sum + j, load_floats(sum + j) + load_floats(x + j));
    for (; j < n; ++j) sum[j] += x[j];
}

/// `v` with each lane l swapped for lane l xor S.
template <std::uint32_t S, class V, std::size_t... L>
inline V swap_lanes(V v, std::index_sequence<L...>) {
    return __builtin_shufflevector(v, v, (L ^ S)...);
}

/// `v` with every lane holding fold over all lanes, by butterfly steps of
/// half the width, a quarter, … one; fold(a, b) takes lanes of equal rank.
template <std::uint32_t S = kLanes / 2, class V, class Fold>
inline V fold_lanes(V v, Fold fold) {
    v = fold(swap_lanes<S>(v, std::make_index_sequence<kLanes>{}), v);
    if constexpr (S > 1) return fold_lanes<S / 2>(v, fold);
    return v;
}

/// The first position of row[0 … n) whose value is strictly below `best`, with
/// the lowest position among equal values, as a left-to-right scan with `best >
/// value` finds it; a NaN never wins. On a find, `best` becomes that value and
/// `index` becomes base + its position; otherwise both stay.
///
/// Two sweeps instead of one scan: the smallest value below `best`, then the
/// first position holding a value equal to it. The minimum is the same in
/// whatever order values meet (a value enters a lane only when strictly below
/// it, so a NaN never does), and equality takes −0 and +0 alike as the scan's
/// comparison does, so the position and the value are the scan's. Four
/// independent lane sets keep the first sweep from waiting on one comparison
/// after another. A row of at least one register's width ends with a block
/// that overlaps the one before it: a value seen twice changes neither the
/// minimum nor the first position.
inline void scan_row(const float* __restrict row, std::uint32_t n, float& best, std::uint32_t& index,
                     std::uint32_t base) {
    const float start = best;
    if (n < kLanes) {
        std::uint32_t at = n;
        float low = start;
        for (std::uint32_t j = 0; j < n; ++j)
            if (row[j] < low) {
                low = row[j];
                at = j;
            }
        if (at != n) {
            best = low;
            index = base + at;
        }
        return;
    }
    constexpr std::uint32_t W = kLanes;
    auto lower = [](Floats v, Floats m) { return v < m ? v : m; };
    Floats m0 = splat<Floats>(start), m1 = m0, m2 = m0, m3 = m0;
    const std::uint32_t last = n - W;  // start of the final, possibly overlapping, block
    std::uint32_t b = 0;
    for (; b + 4 * W <= n; b += 4 * W) {
        m0 = lower(load_floats(row + b), m0);
        m1 = lower(load_floats(row + b + W), m1);
        m2 = lower(load_floats(row + b + 2 * W), m2);
        m3 = lower(load_floats(row + b + 3 * W), m3);
    }
    for (; b + W <= n; b += W) m1 = lower(load_floats(row + b), m1);
    if (b < n) m2 = lower(load_floats(row + last), m2);
    // Lanes may end as −0 and +0 for one minimum; both compare equal to it.
    const Floats low = fold_lanes(lower(lower(m0, m1), lower(m2, m3)), lower);
    if (!(low[0] < start)) return;
    // The first position of a value equal to the minimum, lane by lane, then
    // the smallest of the lanes'. A lane whose value differs (or is NaN) offers
    // all bits set, no position. No branch on where the minimum lies: a branch
    // there would go wrong for about every row.
    auto earlier = [](Uints a, Uints c) { return a < c ? a : c; };
    auto offer = [&](std::uint32_t block, Uints here) {
        return here | reinterpret_cast<Uints>(load_floats(row + block) != low);
    };
    Uints here;
    for (std::uint32_t l = 0; l < W; ++l) here[l] = l;
    Uints at = offer(0, here);
    for (b = W; b + W <= n; b += W) {
        here += W;
        at = earlier(offer(b, here), at);
    }
    if (b < n) at = earlier(offer(last, here + (last - (b - W))), at);
    const std::uint32_t found = fold_lanes(at, earlier)[0];
    best = row[found];
    index = base + found;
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
