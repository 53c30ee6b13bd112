// Integer and float conversions of arguments, with the messages of the calling
// convention.
#pragma once

#include "python.hpp"

namespace sorvane::rt {

/// Python int (or an object with __int__) to a C integer.
template <class T>
T to_integer(PyObject* o);
template <>
int to_integer<int>(PyObject* o);
template <>
unsigned int to_integer<unsigned int>(PyObject* o);
template <>
long long to_integer<long long>(PyObject* o);
template <>
unsigned long long to_integer<unsigned long long>(PyObject* o);

/// Python float (or an object with __float__) to a double.
double to_double(PyObject* o);

/// double to float, rounding to nearest; values beyond the float range give
/// ±FLT_MAX or ±infinity as IEEE rounding would, with no undefined cast.
inline float to_float(double x) {
    constexpr double kMax = 3.4028234663852886e38;       // FLT_MAX
    constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp: rounds to infinity
    if (x > kMax || x < -kMax) {
        const double magnitude = x < 0 ? -x : x;
        const float result = magnitude >= kOverflow ? __builtin_inff() : 3.40282347e38f;
        return x < 0 ? -result : result;
    }
    return static_cast<float>(x);
}

}  // namespace sorvane::rt
