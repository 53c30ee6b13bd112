// What both layouts share: the methods, the pass flag, the factors and the
// blocks a pass runs in.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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
};

/// Count total of the passing cells, modulo 2^64 like every count total, and
/// their number.
struct Totals {
    std::uint64_t sum = 0, cells = 0;

    void add(std::uint64_t total) {
        sum += total;
        cells += 1;
    }
    Totals& operator+=(const Totals& o) {
        sum += o.sum;
        cells += o.cells;
        return *this;
    }
};

/// The mean total of the passing cells: float32(their total) / float32(their
/// number), each rounded once, one single-precision division, unguarded (a
/// flag that passes no cell gives 0/0, NaN).
inline float mean_total(const Totals& t) { return u64_to_float32(t.sum) / u64_to_float32(t.cells); }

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
/// not pass; a NaN mean where no cell passes).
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

/// Which stored values of a passing cell methods 1 and 2 refuse, in a matrix of
/// two or more cells (a lone cell's mean is its own total: its values reach no
/// other cell).
enum class Refuse {
    nothing,
    /// NaN and −inf (method 1): each counts 2^63 into the mean total, so into
    /// every cell's factor. +inf counts 0, and its NaN output stays in its cell.
    counted,
    /// Every value that is not finite (method 2): its NaN output would also
    /// enter the mean of the cells' output sums, so every output.
    not_finite,
};

inline Refuse refusal(Method method, std::size_t num_cells) {
    if (num_cells <= 1) return Refuse::nothing;
    if (method == Method::mean_depth) return Refuse::counted;
    return method == Method::rescaled ? Refuse::not_finite : Refuse::nothing;
}

template <class V>
inline bool refused(V v, Refuse refuse) {
    if constexpr (std::is_floating_point_v<V>) {
        if (refuse == Refuse::not_finite) return !std::isfinite(v);
        if (refuse == Refuse::counted) return v != v || v == -std::numeric_limits<V>::infinity();
    }
    return false;
}

/// The same sum. Floating values in (−1, 2^31), all that real counts take,
/// truncate through 32-bit lanes, which every level converts in vectors; a
/// row holding any other value (or NaN) is summed again by the full rule, and
/// with `refuse` its first refused value, if any, goes to `*bad` (n when there
/// is none).
template <class V>
inline std::uint64_t count_total(const V* x, std::size_t n, Refuse refuse = Refuse::nothing,
                                 std::size_t* bad = nullptr) {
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
        if (refuse != Refuse::nothing) {
            std::size_t i = 0;
            while (i < n && !refused(x[i], refuse)) ++i;
            *bad = i;
        }
        return count_total_exact(x, n);
    }
}

}  // namespace sorvane::normalize
