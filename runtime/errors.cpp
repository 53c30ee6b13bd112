// Errors, traceback entries and the module-wide state.
#include <cstdarg>
#include <cstdio>
#include <ios>
#include <new>
#include <typeinfo>

#include "python.hpp"
#include <frameobject.h>

#include "python.hpp"

namespace sorvane::rt {

ModuleState& state() {
    static ModuleState s;
    return s;
}

std::string qualified(const char* name) { return state().full_name + "." + name; }

void raise(PyObject* type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    throw ErrorAlreadySet{};
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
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

void add_traceback(const char* funcname) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(state().file_name.c_str(), funcname, 0);
    PyObject* globals = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

// ---------------------------------------------------------------- bad input

namespace {
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}
}  // namespace

std::invalid_argument too_short(const char* name, std::size_t have, std::size_t need) {
    return std::invalid_argument(format(msg::too_short, name, have, need));
}
std::invalid_argument too_few(const char* name, std::size_t have, std::size_t need, const char* unit) {
    return std::invalid_argument(format(msg::too_few, name, have, unit, need));
}
std::invalid_argument at_least_one(const char* name) { return std::invalid_argument(format(msg::at_least_one, name)); }
std::invalid_argument outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::invalid_argument(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::invalid_argument outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::invalid_argument(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::invalid_argument decreasing(const char* name, std::size_t pos, long long value, long long previous) {
    return std::invalid_argument(
        format(msg::decreasing, name, pos, std::to_string(value).c_str(), std::to_string(previous).c_str()));
}
std::out_of_range index_outside(const char* name, std::size_t pos, long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}
std::out_of_range index_outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound) {
    return std::out_of_range(format(msg::index_outside, name, pos, std::to_string(value).c_str(), bound));
}

}  // namespace sorvane::rt
