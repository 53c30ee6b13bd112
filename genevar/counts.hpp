// Stored values as whole counts, and the reads of index arrays, for genevar.
// Counts are unsigned 64-bit (coreops/counts.hpp, shared with normalize, whose
// count differs only for a float64 NaN); every sum of them, and every square,
// wraps modulo 2^64.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../coreops/counts.hpp"

namespace sorvane::genevar {

/// The 64-bit count of a stored value: coreops' rule, a float64 NaN counting 0
/// (a float32 NaN, like normalize's, counts 2^63).
template <class V>
inline std::uint64_t to_count(V v) {
    return coreops::to_count<coreops::DoubleNaN::upper_path>(v);
}

/// The nearest float32 / float64 to an unsigned 64-bit integer, ties to even,
/// in one rounding over the whole range (2^63 and above included).
inline float to_float32(std::uint64_t x) { return coreops::u64_to_float32(x); }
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

using coreops::all_narrow;
using coreops::narrow_count;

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
