// The processor's single-precision reciprocal-square-root estimate (about 12
// correct bits), and 1/√s from it by one Newton–Raphson step. Always the SSE
// instruction, whatever the level: AVX-512's own estimate has 14 bits, so
// levels would disagree. Nothing here touches the interpreter.
#pragma once

#include <immintrin.h>

namespace sorvane::coreops {

/// RSQRTSS: +∞ for s = 0.
inline float rsqrt_estimate(float s) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s))); }

/// RSQRTPS on four lanes: per lane the same bits as rsqrt_estimate.
inline __m128 rsqrt_estimate4(__m128 s) { return _mm_rsqrt_ps(s); }

/// 1/√s as (s·e·e − 3)·(e·−0.5), from the estimate e, each operation rounded
/// on its own in this order: e·(1.5 − 0.5·s·e²), one Newton–Raphson step.
/// A zero s gives NaN (0·∞).
inline float rsqrt_refined(float s) {
    const float e = rsqrt_estimate(s);
    float t = s * e;
    t = t * e;
    t = t + -3.0f;
    return t * (e * -0.5f);
}

}  // namespace sorvane::coreops
