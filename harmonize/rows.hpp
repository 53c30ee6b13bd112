// Unit-length rows: the one row factor that every unit scaling of the module
// uses, and the row-scaling kernels. Nothing here touches the interpreter.
#pragma once

#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "../coreops/rsqrt.hpp"
#include "../runtime/kernel.hpp"

namespace sorvane::harmonize {

/// Σ x_j² in a fixed order: four lane sums over the groups of four, lane l
/// adding x[l], x[4 + l], … in group order; s = (p1 + p3) + (p0 + p2), then the
/// n mod 4 leftovers added in order. SSE on every level, so levels agree.
inline float sum_squares(const float* x, std::size_t n) {
    const std::size_t groups = n / 4;
    float s = 0.0f;
    if (groups > 0) {
        __m128 p = _mm_setzero_ps();
        for (std::size_t g = 0; g < groups; ++g) {
            const __m128 v = _mm_loadu_ps(x + 4 * g);
            p = _mm_add_ps(p, _mm_mul_ps(v, v));
        }
        alignas(16) float lane[4];
        _mm_store_ps(lane, p);
        s = (lane[1] + lane[3]) + (lane[0] + lane[2]);
    }
    for (std::size_t j = 4 * groups; j < n; ++j) s = s + x[j] * x[j];
    return s;
}

/// out[j] = x[j]·f for j < n (out may be x).
inline void scale_row(const float* x, float* out, std::size_t n, float f) {
    for (std::size_t j = 0; j < n; ++j) out[j] = x[j] * f;
}

/// What a row of zeros becomes: NaN (0·∞, the plain factor's result, as
/// normalize_rows documents), or zero, for harmony's own rows, where a NaN
/// would spread to every assignment.
enum class ZeroRow { nan, zero };

/// x (n entries) scaled to unit length into out (may be x). A row whose sum
/// of squares is a normal number gets x[j]·(refined 1/√sum), the bits every
/// function and path share. One whose sum underflows is first scaled by
/// 2^100, one whose sum overflows by 2^-100 (both exact), so that the factor
/// neither becomes ∞ nor multiplies ∞ by 0; that leaves true zeros, and
/// non-finite entries, which give NaN in their own row.
template <ZeroRow zero>
inline void unit_row(const float* x, float* out, std::size_t n) {
    float q = sum_squares(x, n);
    if (q < FLT_MIN || q > FLT_MAX) {
        scale_row(x, out, n, q < FLT_MIN ? 0x1p100f : 0x1p-100f);
        q = sum_squares(out, n);
        if (zero == ZeroRow::zero && q == 0.0f) return;
        x = out;
    }
    scale_row(x, out, n, coreops::rsqrt_refined(q));
}

/// harmony's own rows (centroids, corrected rows) to unit length in place: a
/// zero row stays zero.
inline void unit_row_in_range(float* x, std::size_t n) { unit_row<ZeroRow::zero>(x, x, n); }

/// Rows [begin, end) of `in` (row stride `in_stride`) scaled to unit length
/// into `out` (row stride `out_stride`); `out` may be `in`. A zero row gives NaN.
inline void unit_rows(const float* in, std::size_t in_stride, float* out, std::size_t out_stride, std::size_t cols,
                      std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) unit_row<ZeroRow::nan>(in + i * in_stride, out + i * out_stride, cols);
}

/// Entries of unit rows worth a thread of their own: some 3.5 µs, about
/// what starting a thread of an idle team costs (2,000 rows of 50 took 21 µs
/// on one thread, 11 µs on eight).
inline constexpr std::uint64_t kRowsGrain = 16384;

}  // namespace sorvane::harmonize
