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
// A gene with a stored value that is not finite, or beyond kLargestValue,
// gets NaN, which no other gene can get. The caller refuses the data on seeing
// it; the passes test only each gene's sum of squares, and scan the values of
// a gene whose sum is past the bound's square.
#pragma once

#include <algorithm>
#include <bit>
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

/// to_float32 for either sign: a sum past the float32 range ends at ±∞, as a
/// float32 sum would.
inline float to_float32_signed(double x) {
    return static_cast<float>(std::copysign(static_cast<double>(to_float32(std::fabs(x))), x));
}

/// The constants of one σ pass over n cells: n itself and 1 / (n·(n − 1)),
/// the product taken modulo 2^64 (so 1/0 = +∞ for n ≤ 1, and σ the floor).
struct StddevScale {
    double n, inverse;
    explicit StddevScale(std::uint64_t num_cells)
        : n(static_cast<double>(num_cells)), inverse(1.0 / static_cast<double>(num_cells * (num_cells - 1))) {}
};

/// The largest |value| a triple may hold. Every partial sum of Xᵀ·y (y of
/// norm 1, ≤ 2^31 cells) then stays below 2·√n·2^111 < 2^127.5, within
/// float32: a rounded sum never exceeds twice the sum of its terms'
/// magnitudes, and Σ|x·y| ≤ ‖x‖·‖y‖ ≤ √n·2^111. Z·x needs no bound: x/σ
/// scales each gene to its spread. σ ≤ √2·2^111 stays finite too.
inline constexpr float kLargestValue = 0x1p111f;
inline constexpr std::uint32_t kLargestBits = 0x77000000u;  // the bits of kLargestValue
inline constexpr double kLargestSquare = 0x1p222;          // a sum of squares at or below it holds no larger value

/// The first position in [first, end) whose value is beyond kLargestValue or
/// not finite, or `end`. Only for data that may hold one, so it need not be
/// fast.
inline std::uint64_t first_beyond(const float* data, std::uint64_t first, std::uint64_t end) {
    while (first < end && (std::bit_cast<std::uint32_t>(data[first]) & 0x7fffffffu) <= kLargestBits) ++first;
    return first;
}

/// n·s2 − s1² of a gene, n(n − 1) times its variance: s1² rounded first, the
/// bracket one fused multiply-subtract. A bracket within the rounding of the
/// sums ((n + 1)·2^-50·s1², which covers a constant gene at any n, and n = 1)
/// is no variance: 0.
inline double variance_bracket(double s1, double s2, const StddevScale& scale) {
    const double square = s1 * s1;
    const double bracket = std::fma(scale.n, s2, -square);
    return bracket > (scale.n + 1.0) * 0x1p-50 * square ? bracket : 0.0;
}

/// σ of one gene from its sums: √(inverse·bracket), held at the floor; +∞
/// for a gene without variance. Sums of non-finite data give NaN. The same
/// on every path and thread count.
inline float clipped(double s1, double s2, const StddevScale& scale) {
    if (!std::isfinite(s2)) return std::numeric_limits<float>::quiet_NaN();
    const double bracket = variance_bracket(s1, s2, scale);
    if (!(bracket > 0.0)) return HUGE_VALF;
    const float sd = to_float32(std::sqrt(scale.inverse * bracket));
    return sd > kFloor ? sd : kFloor;
}

/// σ of a gene whose float64 sums cannot tell its variance from their rounding
/// although its values differ (a mean some 2^25/√n times its deviation or
/// more): it is left out as a gene without variance is, and the caller, told
/// by this one value of σ below 0, reports the run as not converged.
inline constexpr float kUnresolved = -HUGE_VALF;

/// Whether the values of a gene, its `length` stored values `run` among n
/// cells (the others 0), are all equal.
inline bool constant_values(const float* run, std::uint64_t length, double n) {
    if (length == 0) return true;
    bool same = true;
    for (std::uint64_t i = 1; i < length; ++i) same &= run[i] == run[0];
    return same && (static_cast<double>(length) == n || run[0] == 0.0f);
}

/// Marks kUnresolved the genes of `out` at +∞ (no variance by their sums)
/// whose values in the `num_entries` stored values of a cells-major triple's
/// rows are not all equal.
template <class I>
void mark_unresolved_csr(const float* data, const I* indices, std::uint64_t num_entries, double n,
                         std::uint32_t num_genes, float* out) {
    const auto first = std::make_unique<float[]>(num_genes);
    const auto count = std::make_unique<std::uint64_t[]>(num_genes);  // zero-filled
    const auto differs = std::make_unique<bool[]>(num_genes);
    for (std::uint64_t k = 0; k < num_entries; ++k) {
        const std::uint32_t g = static_cast<std::uint32_t>(indices[k]);
        if (out[g] != HUGE_VALF) continue;
        if (count[g]++ == 0)
            first[g] = data[k];
        else
            differs[g] = differs[g] || data[k] != first[g];
    }
    for (std::uint32_t g = 0; g < num_genes; ++g)
        if (count[g] > 0 && (differs[g] || (static_cast<double>(count[g]) != n && first[g] != 0.0f)))
            out[g] = kUnresolved;
}

/// Σx and Σx² of the `num_entries` values of a cells-major triple's rows, per
/// gene, in storage order (squares fused); s1, s2: num_genes zeros.
template <class I>
void csr_sums(const float* data, const I* indices, std::uint64_t num_entries, double* s1, double* s2) {
    for (std::uint64_t k = 0; k < num_entries; ++k) {
        const std::uint32_t g = static_cast<std::uint32_t>(indices[k]);
        const double x = data[k];
        s1[g] = s1[g] + x;
        s2[g] = std::fma(x, x, s2[g]);
    }
}

/// σ from a cells-major triple: one scatter pass over the `num_entries`
/// stored values of its rows in storage order (gene numbers already checked
/// below `num_genes`), then one independent pass over the genes.
/// data, indices: from the first row's first entry, num_entries each; out:
/// num_genes. Returns whether a gene's sum of squares passed kLargestSquare:
/// only then may a value be beyond kLargestValue or not finite.
template <class I>
bool clipped_stddev_csr(const float* data, const I* indices, std::uint64_t num_entries, std::uint64_t num_cells,
                        std::uint32_t num_genes, float* out) {
    const auto s1 = std::make_unique<double[]>(num_genes);  // zero-filled
    const auto s2 = std::make_unique<double[]>(num_genes);
    csr_sums(data, indices, num_entries, s1.get(), s2.get());
    const StddevScale scale(num_cells);
    bool large = false, unmeasured = false;
    for (std::uint32_t g = 0; g < num_genes; ++g) {
        out[g] = clipped(s1[g], s2[g], scale);
        large |= !(s2[g] <= kLargestSquare);
        unmeasured |= out[g] == HUGE_VALF && s2[g] > 0.0;
    }
    if (unmeasured) mark_unresolved_csr(data, indices, num_entries, scale.n, num_genes, out);
    return large;
}

/// Σx and Σx² of a contiguous run: eight interleaved float64 lanes over whole
/// groups of eight (squares fused), folded in a fixed tree, then the tail in
/// order. The same on every path and thread count.
inline void run_sums(const float* run, std::uint64_t length, double& s1, double& s2) {
    double a1[8] = {}, a2[8] = {};
    const std::uint64_t whole = length / 8 * 8;
    for (std::uint64_t i = 0; i < whole; i += 8)
        for (int l = 0; l < 8; ++l) {
            const double x = run[i + l];
            a1[l] = a1[l] + x;
            a2[l] = std::fma(x, x, a2[l]);
        }
    s1 = ((a1[0] + a1[4]) + (a1[2] + a1[6])) + ((a1[1] + a1[5]) + (a1[3] + a1[7]));
    s2 = ((a2[0] + a2[4]) + (a2[2] + a2[6])) + ((a2[1] + a2[5]) + (a2[3] + a2[7]));
    for (std::uint64_t i = whole; i < length; ++i) {
        const double x = run[i];
        s1 = s1 + x;
        s2 = std::fma(x, x, s2);
    }
}

/// σ of one gene from its contiguous run of values; NaN when the run holds a
/// value beyond kLargestValue or not finite, kUnresolved when its sums cannot
/// tell its variance. With `mean`, also the gene's mean over the n cells,
/// from the same sum.
inline float gene_stddev(const float* run, std::uint64_t length, const StddevScale& scale, double* mean = nullptr) {
    if (mean) *mean = 0.0;
    if (length == 0) return HUGE_VALF;  // all zeros
    double s1, s2;
    run_sums(run, length, s1, s2);
    if (mean) *mean = s1 / scale.n;
    if (!(s2 <= kLargestSquare) && first_beyond(run, 0, length) < length)
        return std::numeric_limits<float>::quiet_NaN();
    const float sd = clipped(s1, s2, scale);
    if (sd == HUGE_VALF && !constant_values(run, length, scale.n)) return kUnresolved;
    return sd;
}

/// σ of genes [first, end) from a genes-major triple whose offsets are
/// checked (non-decreasing, inside `data`); with `means`, each gene's mean
/// too (float64, num_genes entries).
template <class I>
void clipped_stddev_csc(const float* data, const I* indptr, std::uint32_t first, std::uint32_t end,
                        const StddevScale& scale, float* out, double* means = nullptr) {
    for (std::uint32_t g = first; g < end; ++g) {
        const std::uint64_t start = static_cast<std::uint64_t>(indptr[g]);
        const std::uint64_t stop = static_cast<std::uint64_t>(indptr[g + 1]);
        out[g] = gene_stddev(data + start, stop - start, scale, means ? means + g : nullptr);
    }
}

/// Spreads of the genes: the largest Σ(x − μ)² of a gene (its bracket over
/// n; 0 when none varies), and ‖Z‖² = Σ over the genes of Σ(x − μ)²/σ², the
/// squared Frobenius norm of Z for the σ given (a gene of σ = +∞ adds 0).
struct Spreads {
    double largest = 0.0, z_squared = 0.0;
    void add(double bracket, const StddevScale& scale, float sigma) {
        const double spread = bracket / scale.n;
        largest = std::max(largest, spread);
        z_squared += spread / (static_cast<double>(sigma) * sigma);
    }
};

/// Spreads from a genes-major triple of checked, finite data.
template <class I>
Spreads spreads_csc(const float* data, const I* indptr, std::uint32_t num_genes, const StddevScale& scale,
                    const float* sigma) {
    Spreads out;
    for (std::uint32_t g = 0; g < num_genes; ++g) {
        const std::uint64_t start = static_cast<std::uint64_t>(indptr[g]);
        double s1, s2;
        run_sums(data + start, static_cast<std::uint64_t>(indptr[g + 1]) - start, s1, s2);
        out.add(variance_bracket(s1, s2, scale), scale, sigma[g]);
    }
    return out;
}

/// The same from the rows of a cells-major triple (as clipped_stddev_csr).
template <class I>
Spreads spreads_csr(const float* data, const I* indices, std::uint64_t num_entries, std::uint32_t num_genes,
                    const StddevScale& scale, const float* sigma) {
    const auto s1 = std::make_unique<double[]>(num_genes);
    const auto s2 = std::make_unique<double[]>(num_genes);
    csr_sums(data, indices, num_entries, s1.get(), s2.get());
    Spreads out;
    for (std::uint32_t g = 0; g < num_genes; ++g) out.add(variance_bracket(s1[g], s2[g], scale), scale, sigma[g]);
    return out;
}

}  // namespace sorvane::eigenfold
