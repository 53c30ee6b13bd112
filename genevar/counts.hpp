// Stored values as whole counts, and the reads of index arrays, for genevar.
// Counts are unsigned 64-bit; every sum of them, and every square, wraps
// modulo 2^64. Each conversion is a small named function so that it can move
// into a header shared with normalize, whose count differs only for a float64
// NaN (there NaN counts 2^63, here 0).
#pragma once

#include <cmath>
#include <cstdint>

namespace sorvane::genevar {

inline constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

/// int32: sign-extended to 64 bits, the bits read as unsigned (−3 counts 2^64 − 3).
inline std::uint64_t to_count(int v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
/// uint32: zero-extended.
inline std::uint64_t to_count(unsigned int v) { return v; }
/// int64: its bits read as unsigned; the same count as the uint64 of that pattern.
inline std::uint64_t to_count(long long v) { return static_cast<std::uint64_t>(v); }
inline std::uint64_t to_count(unsigned long long v) { return v; }

namespace detail {
/// Truncation toward zero through an offset of 2^63, both taken in the value's
/// own precision (a float32 is never widened first). Values from 2^63 up lose
/// 2^63 (exactly, below 2^64), are truncated and get the top bit back. A value
/// that does not fit a signed 64-bit integer takes the pattern 2^63, which is
/// what the processor's truncation gives it; it is never handed to the
/// conversion, whose result C++ leaves undefined. Selects, no branches, so the
/// per-gene loops can vectorise.
///
/// `high` decides which values take the offset: v ≥ 2^63 for float32, so a
/// float32 NaN truncates directly and counts 2^63; "not below 2^63" for
/// float64, so a float64 NaN takes the offset and counts 0.
template <class F>
inline std::uint64_t truncated_count(F v, bool high) {
    constexpr F two63 = static_cast<F>(9223372036854775808.0);
    const F w = high ? v - two63 : v;
    const bool fits = w >= -two63 && w < two63;  // NaN fits nowhere
    const std::uint64_t t =
        fits ? static_cast<std::uint64_t>(static_cast<std::int64_t>(fits ? w : F(0))) : top_bit;
    return high ? t ^ top_bit : t;
}
}  // namespace detail

/// float32 truncated toward zero: [0, 2^64) gives its integer part, (−1, 0)
/// gives 0, (−2^63, −1] its truncation modulo 2^64; ≤ −2^63, −inf and NaN give
/// 2^63; ≥ 2^64 and +inf give 0.
inline std::uint64_t to_count(float v) { return detail::truncated_count(v, v >= 9223372036854775808.0f); }
/// float64: the same rule, except that NaN gives 0.
inline std::uint64_t to_count(double v) { return detail::truncated_count(v, !(v < 9223372036854775808.0)); }

/// The nearest float32 / float64 to an unsigned 64-bit integer, ties to even,
/// in one rounding over the whole range (2^63 and above included).
inline float to_float32(std::uint64_t x) { return static_cast<float>(x); }
inline double to_float64(std::uint64_t x) { return static_cast<double>(x); }

/// The float32 that a stored value is compared with a ceiling as: its count
/// rounded to float32 for the integer types and float64; for float32 the value
/// itself truncated toward zero, still a float32 (equal to the count's float32
/// for every value in (−1, 2^64); a NaN stays NaN and is above nothing).
template <class V>
inline float clip_test_value(V v) {
    return to_float32(to_count(v));
}
template <>
inline float clip_test_value<float>(float v) {
    return std::trunc(v);
}

/// The gene (or cell) number of an index entry: its low 32 bits, unsigned.
template <class I>
inline std::uint32_t low32(I v) {
    return static_cast<std::uint32_t>(v);
}

/// An offset of `indptr`, widened to 64 bits with its sign and read as
/// unsigned, so that offsets are compared as unsigned 64-bit numbers.
template <class I>
inline std::uint64_t offset(I v) {
    return static_cast<std::uint64_t>(static_cast<long long>(v));
}

}  // namespace sorvane::genevar
