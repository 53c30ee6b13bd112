// Single-precision exp, ln and pow of our own on four SSE lanes, and
// fixed-order row sums. Every level runs the same instructions (VEX-encoded
// from v3 on), each operation rounded on its own, so the three levels give the
// same bits; scalar uses go through lane 0. Nothing here touches the
// interpreter.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace sorvane::harmonize {

/// e^x to about 1 ulp. Overflow gives +∞, underflow 0 (gradually through the
/// subnormals), NaN stays NaN.
inline __m128 exp4(__m128 x) {
    // Clamped so that 2^n below stays two normal factors; min/max with the
    // bound first keep a NaN.
    __m128 c = _mm_min_ps(_mm_set1_ps(88.8f), x);
    c = _mm_max_ps(_mm_set1_ps(-104.0f), c);
    const __m128 round = _mm_set1_ps(12582912.0f);  // 1.5·2^23: adding it rounds to an integer
    const __m128 t = _mm_add_ps(_mm_mul_ps(c, _mm_set1_ps(1.44269504088896341f)), round);
    const __m128 n = _mm_sub_ps(t, round);
    // r = c − n·ln 2 in two steps; n·0.693359375 is exact.
    __m128 r = _mm_sub_ps(c, _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
    r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
    __m128 p = _mm_set1_ps(1.9875691500e-4f);
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.3981999507e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(8.3334519073e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(4.1665795894e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.6666665459e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(5.0000001201e-1f));
    p = _mm_mul_ps(p, _mm_mul_ps(r, r));
    p = _mm_add_ps(p, r);
    p = _mm_add_ps(p, _mm_set1_ps(1.0f));
    // 2^n as 2^h · 2^(n−h), both normal for n in [−150, 129]; p·2^h is exact,
    // so the result is rounded once.
    const __m128i ni = _mm_sub_epi32(_mm_castps_si128(t), _mm_castps_si128(round));
    const __m128i h = _mm_srai_epi32(ni, 1);
    const __m128i bias = _mm_set1_epi32(127);
    const __m128 f1 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(h, bias), 23));
    const __m128 f2 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(ni, h), bias), 23));
    return _mm_mul_ps(_mm_mul_ps(p, f1), f2);
}

/// Natural logarithm to about 1 ulp: ln 0 = −∞, ln of a negative number NaN,
/// ln ∞ = ∞, NaN stays NaN; subnormals are scaled into the normal range first.
inline __m128 ln4(__m128 x) {
    const __m128 subnormal = _mm_cmplt_ps(x, _mm_set1_ps(1.17549435e-38f));
    const __m128 xs = _mm_blendv_ps(x, _mm_mul_ps(x, _mm_set1_ps(8388608.0f)), subnormal);  // ·2^23
    const __m128i bits = _mm_castps_si128(xs);
    __m128i e = _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(0xff)), _mm_set1_epi32(126));
    e = _mm_sub_epi32(e, _mm_and_si128(_mm_castps_si128(subnormal), _mm_set1_epi32(23)));
    const __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f000000)));  // [0.5, 1)
    const __m128 low = _mm_cmplt_ps(m, _mm_set1_ps(0.707106781186547524f));
    e = _mm_add_epi32(e, _mm_castps_si128(low));  // −1 where low
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 f = _mm_blendv_ps(_mm_sub_ps(m, one), _mm_sub_ps(_mm_add_ps(m, m), one), low);  // [√½ − 1, √2 − 1)
    const __m128 z = _mm_mul_ps(f, f);
    __m128 y = _mm_set1_ps(7.0376836292e-2f);
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-1.1514610310e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(1.1676998740e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-1.2420140846e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(1.4249322787e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-1.6668057665e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(2.0000714765e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-2.4999993993e-1f));
    y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(3.3333331174e-1f));
    y = _mm_mul_ps(_mm_mul_ps(y, f), z);
    const __m128 fe = _mm_cvtepi32_ps(e);
    y = _mm_add_ps(y, _mm_mul_ps(fe, _mm_set1_ps(-2.12194440e-4f)));
    y = _mm_add_ps(y, _mm_mul_ps(z, _mm_set1_ps(-0.5f)));
    __m128 result = _mm_add_ps(f, y);
    result = _mm_add_ps(result, _mm_mul_ps(fe, _mm_set1_ps(0.693359375f)));
    const __m128 zero = _mm_setzero_ps(), inf = _mm_set1_ps(__builtin_inff());
    result = _mm_blendv_ps(result, _mm_sub_ps(zero, inf), _mm_cmpeq_ps(x, zero));
    result = _mm_blendv_ps(result, _mm_set1_ps(__builtin_nanf("")), _mm_cmplt_ps(x, zero));
    result = _mm_blendv_ps(result, inf, _mm_cmpeq_ps(x, inf));
    return _mm_blendv_ps(result, x, _mm_cmpunord_ps(x, x));
}

/// y·ln x, the exponent of x^y; exactly 0 where y = 0 or x = 1 (also for an
/// infinite y or a zero x there).
inline __m128 log_pow4(__m128 x, __m128 y) {
    const __m128 unit = _mm_or_ps(_mm_cmpeq_ps(y, _mm_setzero_ps()), _mm_cmpeq_ps(x, _mm_set1_ps(1.0f)));
    return _mm_andnot_ps(unit, _mm_mul_ps(y, ln4(x)));
}

/// x^y as e^(y·ln x), for the bases in (0, 1] of the diversity factor; y = 0
/// or x = 1 gives exactly 1 (e^0 is exactly 1).
inline __m128 pow4(__m128 x, __m128 y) { return exp4(log_pow4(x, y)); }

/// x·ln x with 0·ln 0 = 0, so an assignment that underflowed to 0 adds
/// nothing to the entropy.
inline __m128 xlnx4(__m128 x) {
    const __m128 zero = _mm_setzero_ps();
    return _mm_blendv_ps(_mm_mul_ps(x, ln4(x)), zero, _mm_cmpeq_ps(x, zero));
}

inline float exp_f(float x) { return _mm_cvtss_f32(exp4(_mm_set_ss(x))); }
inline float ln_f(float x) { return _mm_cvtss_f32(ln4(_mm_set_ss(x))); }

/// out[k] = f(at) for k < n, four lanes at a time: `at(p)` loads p[k … k+3]
/// (the tail zero-padded), so every entry goes through the same lane code.
template <class F>
inline void map4(float* out, std::size_t n, F&& f) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(out + k, f([k](const float* p) { return _mm_loadu_ps(p + k); }));
    if (k < n) {
        const std::size_t m = n - k;
        auto partial = [k, m](const float* p) {
            alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (std::size_t i = 0; i < m; ++i) t[i] = p[k + i];
            return _mm_load_ps(t);
        };
        alignas(16) float t[4];
        _mm_store_ps(t, f(partial));
        for (std::size_t i = 0; i < m; ++i) out[k + i] = t[i];
    }
}

/// Σ x[0..n) over eight lanes: lane l adds x[l], x[8 + l], … in order; the
/// lanes are combined as ((0+4)+(2+6)) + ((1+5)+(3+7)), then the n mod 8
/// leftovers are added in order. Fixed, so every level gives the same bits.
inline float lane_sum8(const float* x, std::size_t n) {
    __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();  // lanes 0–3 and 4–7
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) {
        a = _mm_add_ps(a, _mm_loadu_ps(x + 8 * g));
        b = _mm_add_ps(b, _mm_loadu_ps(x + 8 * g + 4));
    }
    alignas(16) float l[4];
    _mm_store_ps(l, _mm_add_ps(a, b));  // 0+4, 1+5, 2+6, 3+7
    float s = (l[0] + l[2]) + (l[1] + l[3]);
    for (std::size_t j = 8 * groups; j < n; ++j) s += x[j];
    return s;
}

}  // namespace sorvane::harmonize
