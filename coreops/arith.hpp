// Arithmetic that wraps in the element type, as the results require, without
// signed overflow.
#pragma once

#include <type_traits>

namespace sorvane::coreops {

template <class T>
inline T wrap_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}

template <class T>
inline T wrap_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

/// Sum of n values in the value type. Integers wrap; floats use lanes combined
/// in a fixed order, so every path groups a row the same way.
template <class V>
inline V row_sum(const V* __restrict x, std::size_t n) {
    if constexpr (std::is_integral_v<V>) {
        using U = std::make_unsigned_t<V>;
        U s = 0;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<U>(x[i]);
        return static_cast<V>(s);
    } else {
        // Sixteen float lanes (eight double) keep a full vector register busy
        // without reassociating: lane j sums x[j], x[j + L], … in order.
        constexpr int L = sizeof(V) == 4 ? 16 : 8;
        V acc[L] = {};
        std::size_t i = 0;
        for (; i + L <= n; i += L)
            for (int j = 0; j < L; ++j) acc[j] += x[i + j];
        for (int width = L / 2; width >= 1; width /= 2)
            for (int j = 0; j < width; ++j) acc[j] += acc[j + width];
        V s = acc[0];
        for (; i < n; ++i) s += x[i];
        return s;
    }
}

}  // namespace sorvane::coreops
