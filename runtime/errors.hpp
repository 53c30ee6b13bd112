// Python errors from C++: raising, the pending-error exception, turning C++
// exceptions into Python ones, traceback entries, notes and unraisable reports.
#pragma once

#include <string>

#include "ref.hpp"

namespace sorvane::rt {

/// Thrown when a Python exception is already pending.
struct ErrorAlreadySet {};

[[noreturn]] inline void fail() { throw ErrorAlreadySet{}; }
/// PyErr_Format, then unwind to the binding wrapper.
[[noreturn]] void raise(PyObject* type, const char* format, ...);
/// Throws ErrorAlreadySet when p is null; returns p otherwise.
inline PyObject* check(PyObject* p) {
    if (!p) fail();
    return p;
}
inline Ref checked(PyObject* p) { return Ref(check(p)); }

/// Turns the exception being handled into the pending Python exception:
/// standard-library exceptions by kind, anything else RuntimeError; a Located
/// failure (located.hpp) as the exception it carries. Not for a forced unwind,
/// which callers let pass (see threads.hpp).
void set_error_from_current_exception() noexcept;

/// The line a Located failure being handled names, else 0.
int located_line() noexcept;

/// Adds a traceback entry named `funcname` in this module's file, at `line`.
void add_traceback(const char* funcname, int line = 0) noexcept;

/// Adds a note (PEP 678) to the pending exception, such as which list item a
/// view error is about; best effort.
void add_note(const std::string& text) noexcept;

/// For functions that cannot raise: reports `message` as an unraisable error
/// of `type` naming this module's `function`. Takes the interpreter lock for
/// the report.
void report_unraisable(PyObject* type, const char* message, const char* function) noexcept;

}  // namespace sorvane::rt
