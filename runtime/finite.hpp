// Scans of float arrays for what their arithmetic can hold: the largest
// magnitude (to scale by a power of two, or to refuse) and the first entry
// that is not finite (to name it). One pass of integer maxima over the bits,
// which vectorises on every level; nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "region.hpp"

namespace sorvane::rt {

/// Bits of |x|: they order as the magnitudes, with +inf at 0x7f800000 and
/// every NaN above it.
inline constexpr std::uint32_t kInfinityBits = 0x7f800000u;

/// The largest of the magnitude bits of p[0 … n): above kInfinityBits when an
/// entry is NaN, equal to it when the largest is infinite, else the bits of
/// the largest |entry| (0 for n = 0).
inline std::uint32_t magnitude_bits(const float* p, std::size_t n) {
    constexpr std::size_t kLanes = 16;
    std::uint32_t lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l)
            lanes[l] = std::max(lanes[l], std::bit_cast<std::uint32_t>(p[i + l]) & 0x7fffffffu);
    std::uint32_t top = 0;
    for (std::size_t l = 0; l < kLanes; ++l) top = std::max(top, lanes[l]);
    for (; i < n; ++i) top = std::max(top, std::bit_cast<std::uint32_t>(p[i]) & 0x7fffffffu);
    return top;
}

/// The same over a region of at most `team` threads (a maximum: the same for
/// every team).
inline std::uint32_t magnitude_bits(const float* p, std::size_t n, std::uint64_t team) {
    if (team <= 1 || n < (std::size_t{1} << 16)) return magnitude_bits(p, n);
    std::atomic<std::uint32_t> top{0};
    parallel_blocks(n, team, [&](std::size_t begin, std::size_t end) {
        const std::uint32_t bits = magnitude_bits(p + begin, end - begin);
        std::uint32_t seen = top.load(std::memory_order_relaxed);
        while (bits > seen && !top.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
        }
    });
    return top.load(std::memory_order_relaxed);
}

/// The largest |entry| as a float, for magnitude bits of finite entries.
inline float magnitude(std::uint32_t bits) { return std::bit_cast<float>(bits); }

/// The first position of p[0 … n) whose value is not finite, or n. Meant for
/// arrays already known to hold one (magnitude_bits said so).
inline std::size_t first_non_finite(const float* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && std::isfinite(p[i])) ++i;
    return i;
}

}  // namespace sorvane::rt
