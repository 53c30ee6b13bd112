// The processor's single-precision reciprocal-square-root estimate, refined by
// one Newton–Raphson step. Always the 12-bit RSQRTSS/RSQRTPS estimate, on every
// level: AVX-512's 14-bit VRSQRT14 would give other bits, and the levels must
// agree on one processor. Nothing here touches the interpreter.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace sorvane::embed {

/// The 12-bit estimate of 1/√x (RSQRTSS).
inline float rsqrt_estimate(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

/// One Newton–Raphson step from the estimate r0 of 1/√d, in this order:
/// ((d·r0)·r0 − 3)·(−0.5·r0).
inline float rsqrt_newton(float d, float r0) { return ((d * r0) * r0 - 3.0f) * (-0.5f * r0); }

/// out[i] = the 12-bit estimate of 1/√x[i] for i < n, four lanes at a time
/// (RSQRTPS gives each lane what RSQRTSS gives it alone).
inline void rsqrt_estimates(const float* x, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_rsqrt_ps(_mm_loadu_ps(x + i)));
    for (; i < n; ++i) out[i] = rsqrt_estimate(x[i]);
}

}  // namespace sorvane::embed
