// Single-precision log(1 + x·scale) with fixed bits: one branch-free sequence
// of operations for every product above −1 that float32 holds, the product
// x·scale never rounded on its own, every listed fusion an explicit fma and
// every other operation rounded alone (the build forbids contraction); the
// rare products outside that range are settled value by value. The same steps
// run on one value or on 4, 8 or 16 lanes, so a result never depends on the
// lanes it went through.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <immintrin.h>

namespace sorvane::normalize {

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x16 __attribute__((vector_size(64)));
typedef std::uint32_t u32x4 __attribute__((vector_size(16)));
typedef std::uint32_t u32x8 __attribute__((vector_size(32)));
typedef std::uint32_t u32x16 __attribute__((vector_size(64)));
typedef std::int32_t i32x4 __attribute__((vector_size(16)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));
typedef std::int32_t i32x16 __attribute__((vector_size(64)));

/// Float, unsigned and signed types of N lanes; one lane is the plain scalar.
template <int N>
struct Lanes;
template <>
struct Lanes<1> {
    using F = float;
    using U = std::uint32_t;
    using I = std::int32_t;
};
template <>
struct Lanes<4> {
    using F = f32x4;
    using U = u32x4;
    using I = i32x4;
};
template <>
struct Lanes<8> {
    using F = f32x8;
    using U = u32x8;
    using I = i32x8;
};
template <>
struct Lanes<16> {
    using F = f32x16;
    using U = u32x16;
    using I = i32x16;
};

/// The widest lanes the level has registers for; 8 lanes on v2 run as two
/// halves.
#ifdef __AVX512F__
inline constexpr int widest_lanes = 16;
#else
inline constexpr int widest_lanes = 8;
#endif

namespace lanes {

/// c in every lane: a broadcast (c − +0 is c for every c, −0 and NaN included).
template <int N>
inline typename Lanes<N>::F splat(float c) {
    if constexpr (N == 1)
        return c;
    else
        return c - typename Lanes<N>::F{};
}

/// a·b + c rounded once, lane by lane: the fma instruction where the level has
/// one, else the library's exact fmaf.
inline float fused(float a, float b, float c) { return std::fma(a, b, c); }

template <class V>
inline V fused_lanes(V a, V b, V c) {
    V r{};
    for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(float)); ++l) r[l] = std::fma(a[l], b[l], c[l]);
    return r;
}
inline f32x4 fused(f32x4 a, f32x4 b, f32x4 c) {
#ifdef __FMA__
    return _mm_fmadd_ps(a, b, c);
#else
    return fused_lanes(a, b, c);
#endif
}
inline f32x8 fused(f32x8 a, f32x8 b, f32x8 c) {
#ifdef __FMA__
    return _mm256_fmadd_ps(a, b, c);
#else
    return fused_lanes(a, b, c);
#endif
}
#ifdef __AVX512F__
inline f32x16 fused(f32x16 a, f32x16 b, f32x16 c) { return _mm512_fmadd_ps(a, b, c); }
#endif

/// k = (iu >> 23, logical) − 127 as float32 (exact: |k| < 2^9).
template <int N>
inline typename Lanes<N>::F exponent_of(typename Lanes<N>::U iu) {
    using I = typename Lanes<N>::I;
    const I k = std::bit_cast<I>(iu >> 23) - 127;
    if constexpr (N == 1)
        return static_cast<float>(k);
    else
        return __builtin_convertvector(k, typename Lanes<N>::F);
}

/// The key of u = 1 + x·scale: its bits less 1, unsigned. It is at most
/// `inside_key` exactly when u is a positive finite number, the domain of the
/// reduction (+0 wraps to the largest key; negatives, +inf and NaN lie above).
template <int N>
inline typename Lanes<N>::U key_of(typename Lanes<N>::F u) {
    return std::bit_cast<typename Lanes<N>::U>(u) - 1u;
}
inline constexpr std::uint32_t inside_key = 0x7f7ffffeu;

/// Lane by lane maximum, and the largest lane.
template <class U>
inline U maximum(U a, U b) {
    return a > b ? a : b;
}
template <class U>
inline std::uint32_t largest(U v) {
    if constexpr (std::is_same_v<U, std::uint32_t>) {
        return v;
    } else {
        std::uint32_t m = 0;
        for (int l = 0; l < static_cast<int>(sizeof(U) / sizeof(std::uint32_t)); ++l) m = v[l] > m ? v[l] : m;
        return m;
    }
}

}  // namespace lanes

/// log1p(x·scale) where u = 1 + x·scale (rounded) is not a positive finite
/// number, so outside what the reduction covers; `y` is what the steps gave.
/// u is 0 only when x·scale is exactly −1 (the exact sum 1 + x·scale is
/// otherwise at least 2^-47 away from 0), where the steps' correction is 0/0;
/// below 0 the product is below −1: NaN for both, one NaN. u is +inf for
/// finite x and scale only when x·scale passes float32's largest value: there
/// log1p(p) = log(p) far below float precision, and the double product is
/// exact (two 24-bit significands), so one double log1p rounded to float32
/// gives it. A NaN or infinite operand keeps y (NaN).
[[gnu::cold]] inline float beyond_reduction(float x, float scale, float u, float y) {
    if (u <= 0.0f) return std::numeric_limits<float>::quiet_NaN();
    if (u == HUGE_VALF && std::isfinite(x) && std::isfinite(scale))
        return static_cast<float>(std::log1p(static_cast<double>(x) * static_cast<double>(scale)));
    return y;
}

// The polynomial coefficients and the two parts of ln 2 (the high part's low
// seven significand bits are zero, so k·ln2_hi is exact for every k here).
inline constexpr float P1 = std::bit_cast<float>(0x3f2aaaaau);
inline constexpr float P2 = std::bit_cast<float>(0x3eccce13u);
inline constexpr float P3 = std::bit_cast<float>(0x3e91e9eeu);
inline constexpr float P4 = std::bit_cast<float>(0x3e789e26u);
inline constexpr float ln2_hi = std::bit_cast<float>(0x3f317180u);
inline constexpr float ln2_lo = std::bit_cast<float>(0x3717f7d1u);

/// log(1 + x·scale) on N lanes. Reduction: u = 1 + x·scale (one rounding) is
/// written r·2^k with r in [√2/2, √2) by integer steps on its bits; what the
/// rounding of u lost returns as the correction c = (x·scale − (u − 1)) / u;
/// log r comes from s = f / (2 + f), f = r − 1, through a degree-4 polynomial
/// in s². No step tests its argument: zero, tiny, negative, infinite and NaN
/// products take the same path; log1p_span settles what they give.
template <int N>
inline typename Lanes<N>::F scaled_log1p(typename Lanes<N>::F x, typename Lanes<N>::F scale) {
    using F = typename Lanes<N>::F;
    using U = typename Lanes<N>::U;
    using lanes::fused;
    using lanes::splat;
    const F one = splat<N>(1.0f), half = splat<N>(0.5f);

    const F u = fused(x, scale, one);
    const U iu = std::bit_cast<U>(u) + 0x004afb0du;
    const F dk = lanes::exponent_of<N>(iu);
    const F r = std::bit_cast<F>((iu & 0x007fffffu) + 0x3f3504f3u);
    const F f = r - 1.0f;
    const F d = 1.0f - u;
    const F c = fused(x, scale, d) / u;
    const F s = f / (f + 2.0f);
    const F z = s * s;
    const F w = z * z;
    const F t1 = w * fused(w, splat<N>(P4), splat<N>(P2));
    const F p = fused(w, splat<N>(P3), splat<N>(P1));
    const F R = fused(p, z, t1);
    const F ff = f * f;
    const F B = fused(ff, half, R);
    const F A = fused(dk, splat<N>(ln2_lo), c);
    const F C = fused(s, B, A);
    const F D = fused(-ff, half, C);
    const F E = f + D;
    return fused(dk, splat<N>(ln2_hi), E);
}

/// One float32 for all lanes.
struct Uniform {
    float value;
    float operator()(std::size_t) const { return value; }
};

template <int N, class Get>
inline typename Lanes<N>::F gather(const Get& get, std::size_t i) {
    if constexpr (std::is_same_v<Get, Uniform>) {
        return lanes::splat<N>(get.value);
    } else if constexpr (N == 1) {
        return get(i);
    } else {
        typename Lanes<N>::F v{};
        for (int l = 0; l < N; ++l) v[l] = get(i + l);
        return v;
    }
}

/// out[i] = scaled_log1p of lanes i … i + N − 1; returns the lanes' keys of u
/// (u formed again as the steps form it, so that the steps stay as they are).
/// Keep: the lanes' values also go to kept[0 … N − 1].
template <int N, bool Keep = false, class X, class S>
inline typename Lanes<N>::U log1p_lanes(float* out, std::size_t i, const X& x_of, const S& scale_of,
                                        [[maybe_unused]] float* kept = nullptr) {
    const typename Lanes<N>::F x = gather<N>(x_of, i), scale = gather<N>(scale_of, i);
    if constexpr (Keep) std::memcpy(kept, &x, sizeof x);
    const typename Lanes<N>::F y = scaled_log1p<N>(x, scale);
    if constexpr (N == 1)
        out[i] = y;
    else
        std::memcpy(out + i, &y, sizeof y);
    return lanes::key_of<N>(lanes::fused(x, scale, lanes::splat<N>(1.0f)));
}

/// What the steps do not cover, for values [begin, end): a value of 0 gives
/// +0 whatever its factor (0 · inf would be NaN), and a u outside (0, +inf)
/// goes to beyond_reduction. Only for the rare stretches that hold such a u.
template <class X, class S>
[[gnu::cold, gnu::noinline]] void settle(float* out, std::size_t begin, std::size_t end, const X& x_of,
                                         const S& scale_of) {
    for (std::size_t i = begin; i < end; ++i) {
        const float x = x_of(i), scale = scale_of(i);
        const float u = lanes::fused(x, scale, 1.0f);
        if (x == 0.0f)
            out[i] = 0.0f;
        else if (lanes::key_of<1>(u) > lanes::inside_key)
            out[i] = beyond_reduction(x, scale, u, out[i]);
    }
}

/// out[i] = log1p(x_of(i) · scale_of(i)) for i in [0, n), x_of and scale_of
/// giving float32 values. In stretches of 2048: blocks of the widest lanes,
/// then (on 16 lanes) one block of 8, one block of 4 when at least four are
/// left, then singly, through scaled_log1p. The largest key of u, kept as a
/// lane-wise maximum, tells whether a stretch needs settling (a value of 0
/// with a factor that is not finite has a NaN u, so it is found there too).
/// The bits of a value never depend on its lanes or its stretch.
///
/// Settling reads a stretch's values again after its outputs are written: with
/// Keep, where out is the memory x_of reads (values replaced in place), each
/// block also stores the values it read in a buffer of the stretch, and
/// settling reads them there.
template <bool Keep, class X, class S>
inline void log1p_stretches(float* out, std::size_t n, const X& x_of, const S& scale_of) {
    constexpr std::size_t W = widest_lanes, stretch = 2048;
    alignas(64) float kept[Keep ? stretch : 1];
    for (std::size_t begin = 0; begin < n; begin += stretch) {
        const std::size_t end = begin + std::min(stretch, n - begin);
        auto keep = [&](std::size_t i) { return Keep ? kept + (i - begin) : nullptr; };
        typename Lanes<W>::U keys{};
        std::uint32_t key = 0;
        std::size_t i = begin;
        for (; i + W <= end; i += W)
            keys = lanes::maximum(keys, log1p_lanes<W, Keep>(out, i, x_of, scale_of, keep(i)));
        if constexpr (W > 8) {
            if (i + 8 <= end) {
                key = lanes::largest(log1p_lanes<8, Keep>(out, i, x_of, scale_of, keep(i)));
                i += 8;
            }
        }
        if (i + 4 <= end) {
            key = lanes::maximum(key, lanes::largest(log1p_lanes<4, Keep>(out, i, x_of, scale_of, keep(i))));
            i += 4;
        }
        for (; i < end; ++i) key = lanes::maximum(key, log1p_lanes<1, Keep>(out, i, x_of, scale_of, keep(i)));
        if (lanes::maximum(key, lanes::largest(keys)) > lanes::inside_key) [[unlikely]] {
            if constexpr (Keep)
                settle(out, begin, end, [&](std::size_t k) { return kept[k - begin]; }, scale_of);
            else
                settle(out, begin, end, x_of, scale_of);
        }
    }
}

template <class X, class S>
inline void log1p_span(float* out, std::size_t n, const X& x_of, const S& scale_of) {
    log1p_stretches<false>(out, n, x_of, scale_of);
}

/// log1p_span with float32 values replaced by their outputs.
template <class S>
inline void log1p_in_place(float* values, std::size_t n, const S& scale_of) {
    log1p_stretches<true>(values, n, [values](std::size_t i) { return values[i]; }, scale_of);
}

}  // namespace sorvane::normalize
