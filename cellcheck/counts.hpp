// Stored values as whole counts, and the per-cell fraction and mask rule built
// on them. Counts are unsigned 32-bit and every sum of them wraps modulo 2^32.
#pragma once

#include <bit>
#include <cstdint>

namespace sorvane::cellcheck {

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

/// mt / total in single precision: each sum rounded to the nearest float32,
/// then one correctly rounded division. A zero total gives NaN (0/0) or +inf.
inline float fraction(std::uint32_t mt, std::uint32_t total) {
    return static_cast<float>(mt) / static_cast<float>(total);
}

/// A cell passes when its total is not 0 and its fraction is at most `limit`;
/// the comparison is ordered, so a NaN limit passes nothing.
inline unsigned char passes(std::uint32_t mt, std::uint32_t total, float limit) {
    return total != 0 && limit >= fraction(mt, total) ? 1 : 0;
}

/// The fraction written for a row without stored entries: a fixed quiet NaN.
inline float empty_row_fraction() { return std::bit_cast<float>(0x7FC00000u); }

}  // namespace sorvane::cellcheck
