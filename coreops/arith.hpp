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

/// Sum of n values in the value type. Integers wrap; floats use eight lanes
/// combined in a fixed order, so every path groups a row the same way.
template <class V>
inline V row_sum(const V* x, std::size_t n) {
    if constexpr (std::is_integral_v<V>) {
        using U = std::make_unsigned_t<V>;
        U s = 0;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<U>(x[i]);
        return static_cast<V>(s);
    } else {
        V acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j) acc[j] += x[i + j];
        V s = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
        for (; i < n; ++i) s += x[i];
        return s;
    }
}

}  // namespace sorvane::coreops
