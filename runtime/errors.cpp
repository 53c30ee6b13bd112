/*
 * Turns C++ failures into pending Python exceptions and adds context to them. raise sets the error
 * and then throws ErrorAlreadySet, so the binding wrapper only has to unwind.
 * set_error_from_current_exception and located_line must be called inside a catch block, because
 * each rethrows the exception being handled in order to inspect it. add_traceback and add_note set
 * the pending exception aside while they build their objects, then put it back. report_unraisable
 * takes the interpreter lock itself, so it can be called without it.
 */
#include "errors.hpp"

#include <cstdarg>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <frameobject.h>

#include "located.hpp"
#include "messages.hpp"
#include "module.hpp"

namespace sorvane::rt {

void raise(PyObject* type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    // The error is already pending here; the throw only unwinds to the wrapper, which leaves it in
    // place.
    throw ErrorAlreadySet{};
}

void set_error_from_current_exception() noexcept {
    try {
        // A bare rethrow with no exception being handled calls std::terminate, which is why this
        // runs only from within a catch block.
        throw;
    } catch (const ErrorAlreadySet&) {
        // ErrorAlreadySet thrown with nothing pending still reaches Python, as a SystemError.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const Located& e) {
        try {
            std::rethrow_exception(e.error);
        } catch (...) {
            // The carried exception is mapped by the same rules, one Located layer at a time.
            set_error_from_current_exception();
        }
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, msg::unknown_exception);
    }
}

int located_line() noexcept {
    try {
        throw;
    } catch (const Located& e) {
        return e.line;
    } catch (...) {
        return 0;
    }
}

void add_traceback(const char* funcname, int line) noexcept {
    PyObject *type, *value, *tb;
    // The pending error is held aside so that building the code, dict and frame runs with nothing
    // pending. It is restored before PyTraceBack_Here, which adds to the traceback of the pending
    // exception.
    PyErr_Fetch(&type, &value, &tb);
    // A new frame reports its code's first line.
    PyCodeObject* code = PyCode_NewEmpty(state().file_name.c_str(), funcname, line);
    PyObject* globals = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

void add_note(const std::string& text) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        if (tb) PyException_SetTraceback(value, tb);
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", text.c_str());
        // The note is best effort, so a failing add_note is cleared and the original exception
        // stays pending.
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    }
    PyErr_Restore(type, value, tb);
}

void report_unraisable(PyObject* type, const char* message, const char* function) noexcept {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyErr_SetString(type, message);
    PyObject* where = PyUnicode_FromString(qualified(function).c_str());
    if (!where) PyErr_Clear();
    // If the name cannot be built, the report falls back to None as its object.
    PyErr_WriteUnraisable(where ? where : Py_None);
    Py_XDECREF(where);
    PyGILState_Release(gil);
}

}  // namespace sorvane::rt
