// Stored values as whole counts, and counts and values as float32. Modules
// that sum counts modulo 2^32 (cellcheck, groupagg) take count_of; those that
// sum in 64 bits (normalize, genevar) take to_count. Every conversion is
// explicit code with a fixed result for every input (NaN, infinities, out of
// range), so no conversion ever meets a case that C++ leaves undefined.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sorvane::coreops {

// ---------------------------------------------------------------- 32-bit counts

/// int32: its 32-bit pattern read as unsigned (−k counts 2^32 − k).
inline std::uint32_t count_of(int v) { return static_cast<std::uint32_t>(v); }
/// uint32: itself.
inline std::uint32_t count_of(unsigned int v) { return v; }
/// 64-bit integers: the low 32 bits.
inline std::uint32_t count_of(long long v) { return static_cast<std::uint32_t>(v); }
inline std::uint32_t count_of(unsigned long long v) { return static_cast<std::uint32_t>(v); }

/// Floating point: truncated toward zero where that gives 0 … 2^32 − 1;
/// everything else (−1 or below, 2^32 or above, infinities, NaN) counts
/// 2^32 − 1. The range test comes first, so the conversion never sees a value
/// whose truncation it cannot represent; NaN fails both comparisons.
inline std::uint32_t count_of(float v) {
    return v > -1.0f && v < 4294967296.0f ? static_cast<std::uint32_t>(v) : 0xFFFFFFFFu;
}
inline std::uint32_t count_of(double v) {
    return v > -1.0 && v < 4294967296.0 ? static_cast<std::uint32_t>(v) : 0xFFFFFFFFu;
}

// ---------------------------------------------------------------- 64-bit counts

inline constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

/// What a float64 NaN counts. A float NaN takes the signed path of the rule
/// (as every float32 NaN does) and counts 2^63, or takes the path of values at
/// or above 2^63 and counts 0; the modules differ only there.
enum class DoubleNaN { signed_path, upper_path };

/// Floating value to its unsigned 64-bit count, in the value's own precision:
///   [−2^63, 2^63): truncated toward zero, the int64 bits read as unsigned
///                  (so (−1, 0) counts 0 and −3.5 counts 2^64 − 3);
///   [2^63, 2^64):  trunc(v − 2^63) with the top bit set, exactly trunc(v);
///   below −2^63, −inf: 2^63;  2^64 and above, +inf: 0;  NaN: by `N`.
/// Written as selects over an argument that is always inside the int64 range,
/// so the loops that call it can vectorise where the target converts lanes.
template <DoubleNaN N, class F>
inline std::uint64_t float_count(F v) {
    constexpr F two63 = F(9223372036854775808.0);
    constexpr F two64 = F(18446744073709551616.0);
    const bool low = v >= -two63 && v < two63;
    const bool high = v >= two63 && v < two64;
    const F inside = low ? v : (high ? v - two63 : F(0));  // v − 2^63 is exact here
    const std::uint64_t t = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside));
    std::uint64_t nan_count = top_bit;
    if constexpr (std::is_same_v<F, double> && N == DoubleNaN::upper_path) nan_count = 0;
    const std::uint64_t outside = v >= two64 ? 0 : (v != v ? nan_count : top_bit);
    return low ? t : (high ? (t ^ top_bit) : outside);
}

/// The count a stored value adds to a 64-bit total:
///   int32: sign-extended, bits read as unsigned (−5 counts 2^64 − 5);
///   uint32: zero-extended;  int64: bits read as unsigned;  uint64: itself;
///   float32, float64: float_count (a float64 NaN by `N`).
/// normalize uses the default (every NaN counts 2^63); genevar counts a float64
/// NaN 0: to_count<DoubleNaN::upper_path>.
template <DoubleNaN N = DoubleNaN::signed_path, class V>
inline std::uint64_t to_count(V v) {
    if constexpr (std::is_floating_point_v<V>)
        return float_count<N>(v);
    else if constexpr (std::is_signed_v<V>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else
        return static_cast<std::uint64_t>(v);
}

/// uint64 to the nearest float32 (ties to even) in one rounding, over the whole
/// unsigned range: from 2^63 on, halve with the lost bit kept sticky, convert
/// as signed (still one rounding: the sticky bit lies below float precision)
/// and double exactly.
inline float u64_to_float32(std::uint64_t v) {
    if ((v >> 63) == 0) return static_cast<float>(static_cast<std::int64_t>(v));
    const float half = static_cast<float>(static_cast<std::int64_t>((v >> 1) | (v & 1)));
    return half + half;
}

/// float64 to the nearest float32, beyond the float range ±FLT_MAX or ±inf as
/// IEEE rounding gives them; the cast itself only ever sees in-range values.
inline float f64_to_float32(double v) {
    constexpr double max = 3.4028234663852886e38;       // FLT_MAX
    constexpr double overflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp: ties to +inf
    const double clamped = v > max ? max : (v < -max ? -max : v);
    const float r = static_cast<float>(clamped);
    const bool inf = v >= overflow || v <= -overflow;
    return inf ? (v > 0 ? __builtin_inff() : -__builtin_inff()) : r;
}

/// The float32 value of a stored value, one rounding to nearest (ties to even)
/// straight from the stored type: integers by their signed or unsigned value
/// (no int64 through float64, which would round twice), float64 rounded as
/// above, float32 unchanged.
template <class V>
inline float to_float32(V v) {
    if constexpr (std::is_same_v<V, float>)
        return v;
    else if constexpr (std::is_same_v<V, double>)
        return f64_to_float32(v);
    else if constexpr (std::is_same_v<V, unsigned long long>)
        return u64_to_float32(v);
    else
        return static_cast<float>(v);  // int32, uint32, int64: one conversion of the exact value
}

namespace detail {
/// The bits of 2^31 in a type's unsigned integer of equal width.
template <class V>
struct NarrowBound {
    using U = std::make_unsigned_t<V>;
    static constexpr U bound = 0x80000000u;
};
template <>
struct NarrowBound<float> {
    using U = std::uint32_t;
    static constexpr U bound = 0x4F000000u;
};
template <>
struct NarrowBound<double> {
    using U = std::uint64_t;
    static constexpr U bound = 0x41E0000000000000u;
};
}  // namespace detail

/// Narrow counts: values from 0 up to below 2^31 (for the floating-point
/// types from +0, so neither −0 nor NaN). They are nearly all that count data
/// hold, and need only 32-bit conversions, which every level vectorises; the
/// full rules are left to the blocks that need them.
///
/// Do data[begin, end) hold narrow counts only? One pass, a max reduction over
/// the values' bits (a float's bits order like its value from +0 up, and any
/// negative value's bits exceed them all).
template <class V>
inline bool all_narrow(const V* data, std::size_t begin, std::size_t end) {
    using B = detail::NarrowBound<V>;
    typename B::U largest = 0;
    for (std::size_t j = begin; j < end; ++j) largest = std::max(largest, std::bit_cast<typename B::U>(data[j]));
    return largest < B::bound;
}

/// The count of a narrow value, equal to to_count(v) (either NaN rule).
template <class V>
inline std::uint32_t narrow_count(V v) {
    if constexpr (std::is_floating_point_v<V>)
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    else
        return static_cast<std::uint32_t>(v);
}

}  // namespace sorvane::coreops
