// Clipped per-gene standard deviations σ: the sample standard deviation
// (divisor n − 1) of each gene over all n cells, absent values counting as
// zeros, formed in float64 from the sum and the sum of squares, rounded to
// float32 and held at or above 1e-8 so the operator can divide by it.
//
// A gene without variance (the same value in every cell, as far as its sums
// can tell) gets σ = +∞ instead: its column of the centred matrix is zero, and
// dividing by +∞ leaves it out of the products. Divided by 1e-8, its constant
// would enter every product times 1e8, and the implicit centring would then
// lose the other genes to the rounding of that constant.
//
// A gene with a non-finite stored value gets NaN, which no other gene can
// get: finite float32 values cannot overflow a float64 sum of their squares.
// The caller refuses the data on seeing it, so the passes need no test per
// value.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "../runtime/kernel.hpp"

namespace sorvane::eigenfold {

/// The float32 nearest to 1e-8 (bits 0x322bcc77).
inline constexpr float kFloor = 1e-8f;

/// double → float32 rounded to nearest, with no undefined cast past the
/// float32 range.
inline float to_float32(double x) {
    constexpr double kMax = 3.4028234663852886e38;       // FLT_MAX
    constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp: rounds to infinity
    if (x > kMax) return x >= kOverflow ? HUGE_VALF : FLT_MAX;
    return static_cast<float>(x);  // NaN and non-negative finite values (σ is never negative)
}

/// The constants of one σ pass over n cells: n itself and 1 / (n·(n − 1)),
/// the product taken modulo 2^64 (so 1/0 = +∞ for n ≤ 1, and σ the floor).
struct StddevScale {
    double n, inverse;
    explicit StddevScale(std::uint64_t num_cells)
        : n(static_cast<double>(num_cells)), inverse(1.0 / static_cast<double>(num_cells * (num_cells - 1))) {}
};

/// σ of one gene from its sums: √(inverse·(n·s2 − s1²)) with s1² rounded
/// first and the bracket one fused multiply-subtract, held at the floor. A
/// bracket within the rounding of the sums ((n + 1)·2^-50·s1², which covers a
/// constant gene at any n, and n = 1) is no variance: +∞. Sums of non-finite
/// data give NaN. The same on every path and thread count.
inline float clipped(double s1, double s2, const StddevScale& scale) {
    if (!std::isfinite(s2)) return std::numeric_limits<float>::quiet_NaN();
    const double square = s1 * s1;
    const double bracket = std::fma(scale.n, s2, -square);
    if (!(bracket > (scale.n + 1.0) * 0x1p-50 * square)) return HUGE_VALF;
    const float sd = to_float32(std::sqrt(scale.inverse * bracket));
    return sd > kFloor ? sd : kFloor;
}

/// σ from a cells-major triple: one scatter pass over the `num_entries`
/// stored values of its rows in storage order (gene numbers already checked
/// below `num_genes`), then one independent pass over the genes.
/// data, indices: from the first row's first entry, num_entries each; out:
/// num_genes.
template <class I>
void clipped_stddev_csr(const float* data, const I* indices, std::uint64_t num_entries, std::uint64_t num_cells,
                        std::uint32_t num_genes, float* out) {
    const auto s1 = std::make_unique<double[]>(num_genes);  // zero-filled
    const auto s2 = std::make_unique<double[]>(num_genes);
    for (std::uint64_t k = 0; k < num_entries; ++k) {
        const std::uint32_t g = static_cast<std::uint32_t>(indices[k]);
        const double x = data[k];
        s1[g] = s1[g] + x;
        s2[g] = std::fma(x, x, s2[g]);
    }
    const StddevScale scale(num_cells);
    for (std::uint32_t g = 0; g < num_genes; ++g) out[g] = clipped(s1[g], s2[g], scale);
}

/// σ of one gene from its contiguous run of values: eight interleaved float64
/// lanes over whole groups of eight (squares fused), folded in a fixed tree,
/// then the tail in order. The same on every path and thread count.
inline float gene_stddev(const float* run, std::uint64_t length, const StddevScale& scale) {
    if (length == 0) return HUGE_VALF;  // all zeros
    double a1[8] = {}, a2[8] = {};
    const std::uint64_t whole = length / 8 * 8;
    for (std::uint64_t i = 0; i < whole; i += 8)
        for (int l = 0; l < 8; ++l) {
            const double x = run[i + l];
            a1[l] = a1[l] + x;
            a2[l] = std::fma(x, x, a2[l]);
        }
    double s1 = ((a1[0] + a1[4]) + (a1[2] + a1[6])) + ((a1[1] + a1[5]) + (a1[3] + a1[7]));
    double s2 = ((a2[0] + a2[4]) + (a2[2] + a2[6])) + ((a2[1] + a2[5]) + (a2[3] + a2[7]));
    for (std::uint64_t i = whole; i < length; ++i) {
        const double x = run[i];
        s1 = s1 + x;
        s2 = std::fma(x, x, s2);
    }
    return clipped(s1, s2, scale);
}

/// σ of genes [first, end) from a genes-major triple whose offsets are
/// checked (non-decreasing, inside `data`).
template <class I>
void clipped_stddev_csc(const float* data, const I* indptr, std::uint32_t first, std::uint32_t end,
                        const StddevScale& scale, float* out) {
    for (std::uint32_t g = first; g < end; ++g) {
        const std::uint64_t start = static_cast<std::uint64_t>(indptr[g]);
        const std::uint64_t stop = static_cast<std::uint64_t>(indptr[g + 1]);
        out[g] = gene_stddev(data + start, stop - start, scale);
    }
}

/// The first position in [first, end) whose value is not finite, or `end`.
/// Only for data already known to hold one, so it need not be fast.
inline std::uint64_t first_non_finite(const float* data, std::uint64_t first, std::uint64_t end) {
    while (first < end && std::isfinite(data[first])) ++first;
    return first;
}

}  // namespace sorvane::eigenfold
