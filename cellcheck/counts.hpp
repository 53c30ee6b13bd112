// The per-cell fraction and mask rule, built on the whole 32-bit counts of
// coreops/counts.hpp; every sum of counts wraps modulo 2^32.
#pragma once

#include <bit>
#include <cstdint>

#include "../coreops/counts.hpp"

namespace sorvane::cellcheck {

using coreops::count_of;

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
