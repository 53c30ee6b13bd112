// Euclidean norm of a float32 vector in a fixed summation order.
#pragma once

#include <cmath>
#include <cstdint>

namespace sorvane::coreops {

/// sqrt of the float32 sum of squares. n ≤ 7: sequential sum. Otherwise
/// sixteen fused lanes over whole blocks, folded to eight, one more fused
/// block of eight when it fits, folded to one, then a fused tail.
inline float norm(const float* v, std::int64_t n) {
    if (n <= 0) return 0.0f;
    const std::uint32_t len = static_cast<std::uint32_t>(n);
    float s = 0.0f;
    if (len <= 7) {
        for (std::uint32_t i = 0; i < len; ++i) s = s + v[i] * v[i];
        return std::sqrt(s);
    }
    const std::uint32_t e = 16 * (len / 16);
    float acc[16] = {};
    for (std::uint32_t b = 0; b < e; b += 16)
        for (int l = 0; l < 16; ++l) acc[l] = std::fma(v[b + l], v[b + l], acc[l]);
    float q[8];
    for (int l = 0; l < 8; ++l) q[l] = acc[l] + acc[l + 8];
    std::uint32_t tail = e;
    if (len - e >= 8) {
        for (int l = 0; l < 8; ++l) q[l] = std::fma(v[e + l], v[e + l], q[l]);
        tail = e + 8;
    }
    float w[4];
    for (int l = 0; l < 4; ++l) w[l] = q[l] + q[l + 4];
    const float z0 = w[0] + w[2], z1 = w[1] + w[3];
    s = z0 + z1;
    for (std::uint32_t i = tail; i < len; ++i) s = std::fma(v[i], v[i], s);
    return std::sqrt(s);
}

}  // namespace sorvane::coreops
