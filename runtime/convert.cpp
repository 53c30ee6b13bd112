/*
 * Converts Python arguments to C integers and doubles, and each failure sets a Python error and
 * leaves through raise or fail. Each integer conversion first turns the object into an int with
 * as_int, then picks its overflow message by range.
 */
#include "convert.hpp"

#include <climits>

#include "errors.hpp"
#include "messages.hpp"

namespace sorvane::rt {

namespace {

/// An int object for `o`: itself, or the result of its __int__.
Ref as_int(PyObject* o) {
    if (PyLong_Check(o)) return Ref::borrow(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) raise(PyExc_TypeError, msg::integer_required);
    Ref r(check(nb->nb_int(o)));
    // The result of __int__ must be an int: an exact int is used as it is, a subclass is accepted
    // with a DeprecationWarning, and a warning raised as an error stops the conversion.
    if (PyLong_CheckExact(r.get())) return r;
    if (PyLong_Check(r.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1, msg::int_returned_subclass, Py_TYPE(r.get())->tp_name) < 0)
            fail();
        return r;
    }
    raise(PyExc_TypeError, msg::int_returned_non_int, Py_TYPE(r.get())->tp_name);
}

// Reads only the sign, so a negative value of any size gets the negative-to-unsigned message
// before any conversion of its magnitude.
bool negative(PyObject* v) { return _PyLong_Sign(v) < 0; }

}  // namespace

template <>
int to_integer<int>(PyObject* o) {
    Ref v = as_int(o);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) fail();
    if (overflow) raise(PyExc_OverflowError, msg::python_int_too_large_long);
    if (x < INT_MIN || x > INT_MAX) {
        // Small magnitudes get the conversion's own message, large ones the
        // interpreter's, as the C long path would give them.
        const unsigned long long magnitude = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : x;
        // Example: 3000000000 has a magnitude below 2**60 and gets value_too_large for int, while
        // 2**61 gets the interpreter's message.
        if (magnitude >= (1ULL << 60)) raise(PyExc_OverflowError, msg::python_int_too_large_long);
        raise(PyExc_OverflowError, msg::value_too_large, "int");
    }
    return static_cast<int>(x);
}

template <>
unsigned int to_integer<unsigned int>(PyObject* o) {
    Ref v = as_int(o);
    if (negative(v.get())) raise(PyExc_OverflowError, msg::negative_to_unsigned, "unsigned int");
    unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
    // All ones is also a valid result, so only a set error marks a failure.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail();
    // Example: 4294967296, which is 2**32, exceeds UINT_MAX and is refused.
    if (x > UINT_MAX) raise(PyExc_OverflowError, msg::value_too_large, "unsigned int");
    return static_cast<unsigned int>(x);
}

template <>
long long to_integer<long long>(PyObject* o) {
    Ref v = as_int(o);
    long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) fail();
    return x;
}

template <>
unsigned long long to_integer<unsigned long long>(PyObject* o) {
    Ref v = as_int(o);
    if (negative(v.get())) raise(PyExc_OverflowError, msg::negative_to_unsigned, "unsigned PY_LONG_LONG");
    unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail();
    return x;
}

double to_double(PyObject* o) {
    // PyFloat_AsDouble also takes objects with __float__, and since -1.0 is a valid result, only a
    // set error marks a failure.
    double x = PyFloat_AsDouble(o);
    if (x == -1.0 && PyErr_Occurred()) fail();
    return x;
}

}  // namespace sorvane::rt
