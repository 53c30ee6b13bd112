// What both layouts share: the methods, the pass flag, the factors and the
// blocks a pass runs in.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../coreops/counts.hpp"
#include "../runtime/kernel.hpp"

namespace sorvane::normalize {

using coreops::to_count;
using coreops::to_float32;
using coreops::u64_to_float32;

/// Method 0: log1p of the counts per 10000; 1: scaled to the mean total of the
/// passing cells, then log1p; 2: method 1, then each cell's values rescaled so
/// that their sum becomes the mean of those sums over the passing cells.
enum class Method { per_10000, mean_depth, rescaled, sums_only };

/// Per-cell pass flag: one byte per cell, non-zero passes; without a flag
/// (an empty array) every cell passes.
struct Flags {
    const unsigned char* bytes = nullptr;  // null: no flag
    bool passes(std::size_t c) const { return bytes == nullptr || bytes[c] != 0; }
};

/// Count total of the passing cells and their number, both modulo 2^64.
struct Totals {
    std::uint64_t sum = 0, cells = 0;
};

/// float32(a) / float32(b): each unsigned 64-bit number rounded once to float32,
/// then one single-precision division, unguarded (0/0 is NaN, x/0 is inf).
inline float ratio(std::uint64_t a, std::uint64_t b) { return u64_to_float32(a) / u64_to_float32(b); }

inline constexpr float per_10000 = 10000.0f;

/// body(begin, end) over [0, n): in the calling thread for T ≤ 1, else in
/// static blocks over the shares of a region of T. For passes whose results do
/// not depend on how they are cut.
template <class Body>
void for_blocks(std::size_t n, std::uint64_t T, Body&& body) {
    if (T <= 1) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    rt::parallel_blocks(n, T, body);
}

/// Sum of the counts of n stored values, modulo 2^64.
template <class V>
inline std::uint64_t count_total_exact(const V* x, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += to_count(x[i]);
    return s;
}

/// The same sum. Floating values in (−1, 2^31), all that real counts take,
/// truncate through 32-bit lanes, which every level converts in vectors; a
/// row holding any other value (or NaN) is summed again by the full rule, and
/// its first value that is not finite, if any, goes to `*non_finite` (when
/// asked for; n when there is none).
template <class V>
inline std::uint64_t count_total(const V* x, std::size_t n, std::size_t* non_finite = nullptr) {
    if constexpr (std::is_integral_v<V>) {
        return count_total_exact(x, n);
    } else {
        std::uint64_t s = 0;
        unsigned int outside = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const V v = x[i];
            const bool small = (v > V(-1)) & (v < V(2147483648.0));
            outside |= !small;
            s += static_cast<std::uint32_t>(static_cast<std::int32_t>(small ? v : V(0)));
        }
        if (!outside) return s;
        if (non_finite) {
            std::size_t i = 0;
            while (i < n && std::isfinite(x[i])) ++i;
            *non_finite = i;
        }
        return count_total_exact(x, n);
    }
}

}  // namespace sorvane::normalize
