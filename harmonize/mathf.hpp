// Single-precision exp, ln and pow of our own on vectors of lanes, and
// fixed-order row sums. Each lane runs the same sequence of IEEE operations,
// each rounded on its own (no contraction), whatever the vector width: the
// widest the level has (4 lanes on v2, 8 on v3, 16 on v4), so the three levels
// give the same bits. Scalar uses go through lane 0. Nothing here touches the
// interpreter.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "../runtime/lanes.hpp"

namespace sorvane::harmonize {

/// Vectors of N float lanes with the int and unsigned vectors of their size.
template <std::size_t N>
struct Lanes {
    static constexpr std::size_t n = N;
    typedef float F __attribute__((vector_size(4 * N)));
    typedef int I __attribute__((vector_size(4 * N)));
    typedef unsigned U __attribute__((vector_size(4 * N)));
    typedef float Unaligned __attribute__((vector_size(4 * N), aligned(4)));
};

/// The lanes of a float vector type.
template <class F>
struct LanesOf;
template <>
struct LanesOf<Lanes<4>::F> : Lanes<4> {};
template <>
struct LanesOf<Lanes<8>::F> : Lanes<8> {};
template <>
struct LanesOf<Lanes<16>::F> : Lanes<16> {};

using Wide = Lanes<rt::kLevelLanes>;
using wfloat = Wide::F;
inline constexpr std::size_t kWide = Wide::n;

template <class F>
inline F splat(float v) {
    return F{} + v;
}


/// Is every lane of a comparison's result true?
template <class I>
inline bool all_lanes(I m) {
#if defined(__AVX512DQ__)
    if constexpr (sizeof(I) == 64) return _mm512_movepi32_mask((__m512i)m) == 0xffff;
#endif
#if defined(__AVX__)
    if constexpr (sizeof(I) == 32) return _mm256_movemask_ps((__m256)m) == 0xff;
#endif
    if constexpr (sizeof(I) == 16) {
        return _mm_movemask_ps((__m128)m) == 0xf;
    } else {
        bool all = true;
        for (std::size_t i = 0; i < sizeof(I) / 4; ++i) all &= m[i] != 0;
        return all;
    }
}

/// Vector loads and stores at any float's address, as float accesses (which
/// a copy through bytes would not be, and so would make the compiler reload
/// every pointer after each store).
template <class F>
inline F load(const float* p) {
    return *reinterpret_cast<const typename LanesOf<F>::Unaligned*>(p);
}

template <class F>
inline void store(float* p, F v) {
    *reinterpret_cast<typename LanesOf<F>::Unaligned*>(p) = v;
}

/// e^x to about 1 ulp. Overflow gives +∞, underflow 0 (gradually through the
/// subnormals), NaN stays NaN.
template <class F>
[[gnu::always_inline]] inline F exp_v(F x) {
    using I = typename LanesOf<F>::I;
    using U = typename LanesOf<F>::U;
    // Clamped so that 2^n below stays two normal factors; the bound compared
    // first keeps a NaN (min(88.8, x), then max(−104, ·)).
    const F high = splat<F>(88.8f), low = splat<F>(-104.0f);
    F c = high < x ? high : x;
    c = low > c ? low : c;
    const F round = splat<F>(12582912.0f);  // 1.5·2^23: adding it rounds to an integer
    const F t = c * 1.44269504088896341f + round;
    const F n = t - round;
    // r = c − n·ln 2 in two steps; n·0.693359375 is exact.
    F r = c - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    F p = splat<F>(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r);
    p = p + r;
    p = p + 1.0f;
    // 2^n as 2^h · 2^(n−h), both normal for n in [−150, 129]; p·2^h is exact,
    // so the result is rounded once.
    const U ni = (U)t - (U)round;
    const U h = (U)((I)ni >> 1);
    const F f1 = (F)((h + 127u) << 23);
    const F f2 = (F)((ni - h + 127u) << 23);
    return (p * f1) * f2;
}

/// Natural logarithm to about 1 ulp: ln 0 = −∞, ln of a negative number NaN,
/// ln ∞ = ∞, NaN stays NaN; subnormals are scaled into the normal range first.
/// `Special` false leaves out what only those inputs need, for lanes known to
/// be normal, positive and finite: the same bits there.
template <class F, bool Special = true>
[[gnu::always_inline]] inline F ln_v(F x) {
    using I = typename LanesOf<F>::I;
    I subnormal = {};
    F xs = x;
    if constexpr (Special) {
        subnormal = x < splat<F>(1.17549435e-38f);
        xs = subnormal ? x * 8388608.0f : x;  // ·2^23
    }
    const I bits = (I)xs;
    I e = ((bits >> 23) & 0xff) - 126;
    if constexpr (Special) e = e - (subnormal & 23);
    const F m = (F)((bits & 0x007fffff) | 0x3f000000);  // [0.5, 1)
    const I low = m < splat<F>(0.707106781186547524f);
    e = e + low;  // −1 where low
    const F f = low ? (m + m) - 1.0f : m - 1.0f;  // [√½ − 1, √2 − 1)
    const F z = f * f;
    F y = splat<F>(7.0376836292e-2f);
    y = y * f + -1.1514610310e-1f;
    y = y * f + 1.1676998740e-1f;
    y = y * f + -1.2420140846e-1f;
    y = y * f + 1.4249322787e-1f;
    y = y * f + -1.6668057665e-1f;
    y = y * f + 2.0000714765e-1f;
    y = y * f + -2.4999993993e-1f;
    y = y * f + 3.3333331174e-1f;
    y = (y * f) * z;
    const F fe = __builtin_convertvector(e, F);
    y = y + fe * -2.12194440e-4f;
    y = y + z * -0.5f;
    F result = f + y;
    result = result + fe * 0.693359375f;
    if constexpr (!Special) return result;
    const F zero = F{}, inf = splat<F>(__builtin_inff());
    result = x == zero ? -inf : result;
    result = x < zero ? splat<F>(__builtin_nanf("")) : result;
    result = x == inf ? inf : result;
    return x != x ? x : result;
}

/// y·ln x, the exponent of x^y; exactly 0 where y = 0 or x = 1 (also for an
/// infinite y or a zero x there).
template <class F>
inline F log_pow_v(F x, F y) {
    return ((y == F{}) | (x == splat<F>(1.0f))) ? F{} : y * ln_v(x);
}

/// x·ln x with 0·ln 0 = 0, so an assignment that underflowed to 0 adds
/// nothing to the entropy.
template <class F>
inline F xlnx_v(F x) {
    // Assignments are nearly always normal numbers: then the logarithm's
    // special cases can be skipped for the whole vector.
    if (all_lanes((x >= splat<F>(1.17549435e-38f)) & (x <= splat<F>(3.40282347e+38f))))
        return x * ln_v<F, false>(x);
    return x == F{} ? F{} : x * ln_v(x);
}

inline float exp_f(float x) { return exp_v(splat<Lanes<4>::F>(x))[0]; }
inline float ln_f(float x) { return ln_v(splat<Lanes<4>::F>(x))[0]; }

/// out[k] = f(at) for k < n: `at(p)` loads p[k …] as a vector, of kWide lanes
/// while they last, then of 8 and 4, the last 1 to 3 entries zero-padded to 4;
/// `f` is generic over the width, and every entry goes through the same lane
/// code whichever width carries it.
template <class F>
inline void map_wide(float* out, std::size_t n, F&& f) {
    std::size_t k = 0;
    for (; k + kWide <= n; k += kWide) store(out + k, f([k](const float* p) { return load<wfloat>(p + k); }));
    if constexpr (kWide > 8)
        if (k + 8 <= n) {
            store(out + k, f([k](const float* p) { return load<Lanes<8>::F>(p + k); }));
            k += 8;
        }
    if constexpr (kWide > 4)
        for (; k + 4 <= n; k += 4) store(out + k, f([k](const float* p) { return load<Lanes<4>::F>(p + k); }));
    if (k < n) {
        const std::size_t m = n - k;
        auto partial = [k, m](const float* p) {
            Lanes<4>::F v = {};
            for (std::size_t i = 0; i < m; ++i) v[i] = p[k + i];
            return v;
        };
        const Lanes<4>::F v = f(partial);
        for (std::size_t i = 0; i < m; ++i) out[k + i] = v[i];
    }
}

/// Σ x[0..n) over eight lanes: lane l adds x[l], x[8 + l], … in order; the
/// lanes are combined as ((0+4)+(2+6)) + ((1+5)+(3+7)), then the n mod 8
/// leftovers are added in order. Fixed, so every level gives the same bits.
inline float lane_sum8(const float* x, std::size_t n) {
    using F8 = Lanes<8>::F;
    F8 a = {};
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) a = a + load<F8>(x + 8 * g);
    const float l0 = a[0] + a[4], l1 = a[1] + a[5], l2 = a[2] + a[6], l3 = a[3] + a[7];
    float s = (l0 + l2) + (l1 + l3);
    for (std::size_t j = 8 * groups; j < n; ++j) s += x[j];
    return s;
}

}  // namespace sorvane::harmonize
