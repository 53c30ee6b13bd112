// Python-level operations for modules that drive Python objects (Matplotlib
// axes, NumPy functions) from C++: attribute look-ups, calls with keywords and
// unpacking, each failing with the interpreter's own exception.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "errors.hpp"

namespace sorvane::rt {

/// One keyword argument of a call.
struct Keyword {
    const char* name;
    PyObject* value;
};

/// o.name
Ref attribute(PyObject* o, const char* name);
/// callable(*args, **keywords)
Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}, std::initializer_list<Keyword> keywords = {});
/// o.name(*args, **keywords)
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Keyword> keywords = {});

/// `a, b, … = iterable` for exactly `count` items, with the interpreter's
/// messages: ValueError "need more than 2 values to unpack" or "too many values
/// to unpack (expected 4)".
void unpack(PyObject* iterable, Ref* items, std::size_t count);

}  // namespace sorvane::rt
