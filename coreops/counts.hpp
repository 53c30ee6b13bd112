// Stored values as whole 32-bit counts, for the modules that sum counts
// modulo 2^32. Nothing here touches the interpreter.
#pragma once

#include <cstdint>

namespace sorvane::coreops {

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

}  // namespace sorvane::coreops
