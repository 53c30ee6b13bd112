// What both layouts share: the methods, the pass flag, the factors and the
// blocks a pass runs in.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../coreops/counts.hpp"
#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"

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
    /// Some cell of the first n passes (the first byte, as a rule).
    bool passes_any(std::size_t n) const {
        for (std::size_t c = 0; c < n; ++c)
            if (passes(c)) return true;
        return false;
    }
};

/// Count total of the passing cells, exactly (`carries` × 2^64 + `sum`: the
/// totals of a cell are below 2^64, their sum need not be), and their number.
struct Totals {
    std::uint64_t sum = 0, cells = 0, carries = 0;

    void add(std::uint64_t total) {
        sum += total;
        carries += sum < total;
        cells += 1;
    }
    Totals& operator+=(const Totals& o) {
        sum += o.sum;
        carries += o.carries + (sum < o.sum);
        cells += o.cells;
        return *this;
    }
};

/// The float32 nearest to high × 2^64 + low, in one rounding: the bits below
/// the top 64 are kept as a sticky bit, far below float32 precision, and the
/// power of two comes back exactly.
inline float wide_to_float32(std::uint64_t high, std::uint64_t low) {
    if (high == 0) return u64_to_float32(low);
    const int shift = 64 - std::countl_zero(high);
    const unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
    const unsigned __int128 lost = v & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const std::uint64_t top = static_cast<std::uint64_t>(v >> shift) | (lost != 0);
    return std::ldexp(u64_to_float32(top), shift);
}

/// The mean total of the passing cells: float32(their total) / float32(their
/// number), each rounded once, one single-precision division, unguarded (0/0
/// is NaN). The total is exact: wrapped at 2^64 it would make every cell's
/// factor wrong.
inline float mean_total(const Totals& t) { return wide_to_float32(t.carries, t.sum) / u64_to_float32(t.cells); }

inline constexpr float per_10000 = 10000.0f;

/// Method 2's total of the passing cells' output sums: in cell order, one
/// float32 addition at a time. A passing cell whose sum is not finite (an
/// output NaN or infinite) would make their mean, and so every output, NaN:
/// refused, the lowest such cell.
inline float passing_sums_total(const float* sums, std::size_t n, Flags flags) {
    float total = 0.0f;
    for (std::size_t c = 0; c < n; ++c) {
        if (!flags.passes(c)) continue;
        if (!std::isfinite(sums[c])) throw rt::invalid(rt::msg::cell_sum_not_finite, c, rt::real(sums[c]).c_str());
        total += sums[c];
    }
    return total;
}

/// Method 2's rescale of one output: an output of 0 stays 0, also where the
/// factor is not finite (outputs that sum to 0, or to NaN in a cell that does
/// not pass).
inline float rescaled(float v, float factor) { return v != 0.0f ? v * factor : v; }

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
