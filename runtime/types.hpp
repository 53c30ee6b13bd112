// Element types and the type lists of type-generic functions. Nothing here
// touches the interpreter.
#pragma once

#include <cstddef>

namespace sorvane::rt {

/// The C name of an element type, as variant names and dispatch keys spell it,
/// and its kind: 'i' signed, 'u' unsigned, 'f' floating, 'c' byte.
template <class T>
struct TypeName;
#define SORVANE_TYPE_NAME(T, text, kind_char)      \
    template <>                                    \
    struct TypeName<T> {                           \
        static constexpr const char* value = text; \
        static constexpr char kind = kind_char;    \
    };
SORVANE_TYPE_NAME(int, "int", 'i')
SORVANE_TYPE_NAME(unsigned int, "unsigned int", 'u')
SORVANE_TYPE_NAME(long long, "long long", 'i')
SORVANE_TYPE_NAME(unsigned long long, "unsigned long long", 'u')
SORVANE_TYPE_NAME(float, "float", 'f')
SORVANE_TYPE_NAME(double, "double", 'f')
SORVANE_TYPE_NAME(char, "char", 'c')
#undef SORVANE_TYPE_NAME

/// The element types of one generic group, in table order.
template <class... Ts>
struct Types {
    static constexpr std::size_t size = sizeof...(Ts);
};
/// The generic groups of a function, first group varying slowest in its table.
template <class... Gs>
struct Groups {
    static constexpr std::size_t size = sizeof...(Gs);
};

using IndexTypes = Types<int, long long>;
using LabelTypes = Types<int, unsigned int, long long, unsigned long long>;
using ValueTypes = Types<int, unsigned int, long long, unsigned long long, float, double>;

}  // namespace sorvane::rt
