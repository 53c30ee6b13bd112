// Single-precision exp, ln and pow of our own, and fixed-order row sums.
// They use only +, −, ×, ÷ and bit operations, each rounded on its own, with
// selects instead of branches: the compiler vectorises them at every level's
// width and every lane gives the same bits, so the three levels agree.
// Nothing here touches the interpreter.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace sorvane::harmonize {

/// e^x to about 1 ulp. Overflow gives +∞, underflow 0 (gradually through the
/// subnormals), NaN stays NaN.
inline float exp_f(float x) {
    // Clamped so that 2^n below stays representable as two normal factors;
    // NaN fails both tests and passes through.
    float c = x > 88.8f ? 88.8f : x;
    c = c < -104.0f ? -104.0f : c;
    constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
    const float t = c * 1.44269504088896341f + kRound;
    const float n = t - kRound;
    // r = c − n·ln 2 in two steps; n·0.693359375 is exact.
    float r = c - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r);
    p = p + r;
    p = p + 1.0f;
    // 2^n as 2^h · 2^(n−h), both normal for n in [−150, 129].
    const std::int32_t ni = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(t) - std::bit_cast<std::uint32_t>(kRound));
    const std::int32_t h = ni / 2;
    const float f1 = std::bit_cast<float>(static_cast<std::uint32_t>(h + 127) << 23);
    const float f2 = std::bit_cast<float>(static_cast<std::uint32_t>(ni - h + 127) << 23);
    return (p * f1) * f2;
}

/// Natural logarithm to about 1 ulp: ln 0 = −∞, ln of a negative number NaN,
/// ln ∞ = ∞; subnormals are scaled into the normal range first.
inline float ln_f(float x) {
    constexpr float kMinNormal = 1.17549435e-38f;
    const bool subnormal = x < kMinNormal;
    const float xs = subnormal ? x * 8388608.0f : x;  // ·2^23
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(xs);
    std::int32_t e = static_cast<std::int32_t>((bits >> 23) & 0xffu) - 126;
    e = subnormal ? e - 23 : e;
    const float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);  // [0.5, 1)
    const bool low = m < 0.707106781186547524f;
    e = low ? e - 1 : e;
    const float f = low ? (m + m) - 1.0f : m - 1.0f;  // in [√½ − 1, √2 − 1)
    const float z = f * f;
    float y = 7.0376836292e-2f;
    y = y * f + -1.1514610310e-1f;
    y = y * f + 1.1676998740e-1f;
    y = y * f + -1.2420140846e-1f;
    y = y * f + 1.4249322787e-1f;
    y = y * f + -1.6668057665e-1f;
    y = y * f + 2.0000714765e-1f;
    y = y * f + -2.4999993993e-1f;
    y = y * f + 3.3333331174e-1f;
    y = (y * f) * z;
    const float fe = static_cast<float>(e);
    y = y + fe * -2.12194440e-4f;
    y = y + z * -0.5f;
    float result = f + y;
    result = result + fe * 0.693359375f;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    result = x == 0.0f ? -kInf : result;
    result = x < 0.0f ? std::numeric_limits<float>::quiet_NaN() : result;
    result = x == kInf ? kInf : result;
    return x != x ? x : result;
}

/// x^y as e^(y·ln x), for the bases in (0, 1] of the diversity factor; y = 0
/// or x = 1 gives exactly 1.
inline float pow_f(float x, float y) {
    const float r = exp_f(y * ln_f(x));
    return (y == 0.0f || x == 1.0f) ? 1.0f : r;
}

/// x·ln x with 0·ln 0 = 0, so an assignment that underflowed to 0 adds
/// nothing to the entropy.
inline float xlnx(float x) { return x == 0.0f ? 0.0f : x * ln_f(x); }

/// Σ x[0..n) over eight lanes: lane l adds x[l], x[8 + l], … in order; the
/// lanes are combined as ((0+4)+(2+6)) + ((1+5)+(3+7)), then the n mod 8
/// leftovers are added in order. Fixed, so every level gives the same bits.
inline float lane_sum8(const float* x, std::size_t n) {
    float acc[8] = {};
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g)
        for (int l = 0; l < 8; ++l) acc[l] += x[8 * g + l];
    float s = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    for (std::size_t j = 8 * groups; j < n; ++j) s += x[j];
    return s;
}

}  // namespace sorvane::harmonize
