// PCG32 (XSH-RR) with the published default multiplier and increment. The
// caller owns the 64-bit state; every draw advances it in place.
#pragma once

#include <cmath>
#include <cstdint>

namespace sorvane::coreops {

inline constexpr std::uint64_t kPcgMultiplier = 6364136223846793005ULL;
inline constexpr std::uint64_t kPcgIncrement = 1442695040888963407ULL;

/// State after the standard seeding: start from 0, step, add the seed, step.
inline unsigned long long srand(const unsigned long long seed) {
    return (seed + kPcgIncrement) * kPcgMultiplier + kPcgIncrement;
}

/// 32 random bits: the output of the state before the step.
inline unsigned int rand(unsigned long long* state) {
    const std::uint64_t s = *state;
    *state = s * kPcgMultiplier + kPcgIncrement;
    const std::uint32_t x = static_cast<std::uint32_t>(((s ^ (s >> 18)) >> 27));
    const std::uint32_t r = static_cast<std::uint32_t>(s >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

/// Unbiased integer in [0, n) by multiply-and-reject; n = 0 gives 0.
inline unsigned int randint(const unsigned int n, unsigned long long* state) {
    std::uint64_t m = static_cast<std::uint64_t>(rand(state)) * n;
    std::uint32_t low = static_cast<std::uint32_t>(m);
    if (low < n) {
        const std::uint32_t threshold = (0u - n) % n;  // 2^32 mod n, only divides on this rare path
        while (low < threshold) {
            m = static_cast<std::uint64_t>(rand(state)) * n;
            low = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<unsigned int>(m >> 32);
}

/// float32 in [0, 1]: the 32 bits rounded to float, times 2^-32.
inline float random_uniform(unsigned long long* state) {
    return static_cast<float>(rand(state)) * 2.3283064e-10f;
}

/// Standard normal by the cosine half of Box-Muller, all in single precision.
inline float random_normal(unsigned long long* state) {
    float u1 = random_uniform(state);
    while (u1 == 0.0f) u1 = random_uniform(state);
    const float angle = static_cast<float>(rand(state)) * 1.46291812e-9f;  // 2π·2^-32 in float32
    const float radius = std::sqrt(-2.0f * std::log(u1));
    return std::cos(angle) * radius;
}

}  // namespace sorvane::coreops
