// The processor's single-precision reciprocal-square-root estimate (about 12
// correct bits), and 1/√s from it by one Newton–Raphson step. Always the SSE
// instruction, whatever the level: AVX-512's own estimate has 14 bits, so
// levels would disagree. Nothing here touches the interpreter.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace sorvane::coreops {

/// RSQRTSS: +∞ for s = 0.
inline float rsqrt_estimate(float s) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s))); }

/// RSQRTPS on four lanes: per lane the same bits as rsqrt_estimate.
inline __m128 rsqrt_estimate4(__m128 s) { return _mm_rsqrt_ps(s); }

/// out[i] = rsqrt_estimate(x[i]) for i < n, four lanes at a time.
inline void rsqrt_estimates(const float* x, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_rsqrt_ps(_mm_loadu_ps(x + i)));
    for (; i < n; ++i) out[i] = rsqrt_estimate(x[i]);
}

/// One Newton–Raphson step from the estimate e of 1/√s: ((s·e)·e − 3)·(e·−0.5),
/// each operation rounded on its own in this order (= e·(1.5 − 0.5·s·e²)).
/// A zero s gives NaN (0·∞).
inline float rsqrt_newton(float s, float e) {
    float t = s * e;
    t = t * e;
    t = t + -3.0f;
    return t * (e * -0.5f);
}

/// 1/√s from the estimate by one Newton–Raphson step.
inline float rsqrt_refined(float s) { return rsqrt_newton(s, rsqrt_estimate(s)); }

}  // namespace sorvane::coreops
