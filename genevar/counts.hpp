// Stored values as whole counts, and the reads of index arrays, for genevar.
// Counts are unsigned 64-bit; every sum of them, and every square, wraps
// modulo 2^64. Each conversion is a small named function so that it can move
// into a header shared with normalize, whose count differs only for a float64
// NaN (there NaN counts 2^63, here 0).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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
/// Bit patterns of a floating-point type: its unsigned integer of equal width,
/// and the magnitudes (sign bit clear) of 2^63, 2^64 and infinity.
template <class F>
struct FloatBits;
template <>
struct FloatBits<float> {
    using U = std::uint32_t;
    static constexpr U two63 = 0x5F000000u, two64 = 0x5F800000u, inf = 0x7F800000u;
};
template <>
struct FloatBits<double> {
    using U = std::uint64_t;
    static constexpr U two63 = 0x43E0000000000000u, two64 = 0x43F0000000000000u, inf = 0x7FF0000000000000u;
};

/// Truncation toward zero through an offset of 2^63, taken in the value's own
/// precision (a float32 is never widened):
/// - |v| < 2^63: v truncated to a signed 64-bit integer, its bits as unsigned;
/// - 2^63 ≤ v < 2^64: v − 2^63 (exact) truncated, with the top bit set;
/// - v ≥ 2^64 and +inf: 0 (the offset branch, whose truncation is out of range);
/// - v ≤ −2^63 and −inf: 2^63 (the pattern an out-of-range truncation gives);
/// - NaN: 2^63 for float32 (truncated directly), 0 for float64 (`nan_zero`:
///   it takes the offset branch).
/// No value outside the signed 64-bit range reaches the conversion, whose
/// result C++ leaves undefined. The class is read from the bits with integer
/// compares and every floating-point operation runs unconditionally, only its
/// result being selected, so the per-gene loops vectorise.
template <class F, bool nan_zero>
inline std::uint64_t truncated_count(F v) {
    using B = FloatBits<F>;
    using U = typename B::U;
    const U bits = std::bit_cast<U>(v);
    const U magnitude = bits & (~U{0} >> 1);
    const bool positive = (bits >> (8 * sizeof(U) - 1)) == 0;
    const bool nan = magnitude > B::inf;
    const bool small = magnitude < B::two63;
    const bool high = positive & !small & (magnitude < B::two64);
    const bool zero = (positive & (magnitude >= B::two64) & !nan) | (nan_zero & nan);
    const F shifted = v - static_cast<F>(9223372036854775808.0);
    const F safe = small ? v : high ? shifted : F(0);
    const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(safe));
    return small ? t : high ? t ^ top_bit : zero ? 0 : top_bit;
}
}  // namespace detail

/// float32 truncated toward zero: [0, 2^64) gives its integer part, (−1, 0)
/// gives 0, (−2^63, −1] its truncation modulo 2^64; ≤ −2^63, −inf and NaN give
/// 2^63; ≥ 2^64 and +inf give 0.
inline std::uint64_t to_count(float v) { return detail::truncated_count<float, false>(v); }
/// float64: the same rule, except that NaN gives 0.
inline std::uint64_t to_count(double v) { return detail::truncated_count<double, true>(v); }

/// The nearest float32 / float64 to an unsigned 64-bit integer, ties to even,
/// in one rounding over the whole range (2^63 and above included).
inline float to_float32(std::uint64_t x) { return static_cast<float>(x); }
inline double to_float64(std::uint64_t x) { return static_cast<double>(x); }

/// The float32 that a stored value is compared with a ceiling as: its count
/// rounded to float32 for the integer types and float64; for float32 the value
/// itself truncated toward zero, still a float32 (equal to the count's float32
/// for every value in (−1, 2^64); −1.5 tests as −1, +inf as +inf, and a NaN
/// stays NaN and is above nothing).
template <class V>
inline float clip_test_value(V v) {
    return to_float32(to_count(v));
}
/// Truncation of a float32 on its bits: the fraction bits of its mantissa are
/// cleared (all but the sign below 1, none from 2^23 up, so infinities and
/// NaN pass unchanged). Integer operations only, so the per-gene loops
/// vectorise.
template <>
inline float clip_test_value<float>(float v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;  // biased: 127 is 2^0, 150 is 2^23
    const std::uint32_t fraction_bits = exponent < 127 ? 31 : exponent < 150 ? 150 - exponent : 0;
    return std::bit_cast<float>(bits & ~((std::uint32_t{1} << fraction_bits) - 1));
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
/// hold, and their counts, squares and test values need only 32-bit
/// conversions and a 32 × 32 → 64-bit product, which every level vectorises;
/// the full rules are left to the genes that need them.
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

/// The count of a narrow value, equal to to_count(v).
template <class V>
inline std::uint32_t narrow_count(V v) {
    if constexpr (std::is_floating_point_v<V>)
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    else
        return static_cast<std::uint32_t>(v);
}

/// The test value of a narrow value, equal to clip_test_value(v): the count's
/// float32 in one rounding (a float32's truncation is a float32 already).
template <class V>
inline float narrow_test_value(V v) {
    return static_cast<float>(static_cast<std::int32_t>(narrow_count(v)));
}

/// `count` when `keep`, else 0, by a mask rather than a branch: whether a cell
/// is selected or a count clipped is data, and a mispredicted branch per entry
/// would cost more than the entry's whole work.
inline std::uint64_t kept(std::uint64_t count, bool keep) { return count & (std::uint64_t{0} - keep); }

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
