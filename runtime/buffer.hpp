// Typed views over the buffer protocol: an argument's array taken as a View
// for the duration of a call.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "errors.hpp"
#include "types.hpp"
#include "view.hpp"

namespace sorvane::rt {

/// What a view asks of a buffer: element kind and size, writability and
/// dimension count.
struct ElementSpec {
    const char* name;  // "const int", "unsigned int"
    char kind;         // 'i', 'u', 'f', 'c'
    std::size_t size;
    bool readonly;
    int ndim;
};

/// Acquires `o` as a buffer of `spec`, C-contiguous, writable unless
/// `readonly`. On failure sets the Python error and returns false.
bool acquire_buffer(PyObject* o, const ElementSpec& spec, Py_buffer* buffer);

template <class T, int ND>
struct ViewSpec {
    using E = std::remove_const_t<T>;
    static std::string name() { return (std::is_const_v<T> ? std::string("const ") : std::string()) + TypeName<E>::value; }
    /// "const int[::1]", "float[:, ::1]": the view as variant names and C-level
    /// keys spell it.
    static std::string text() { return name() + (ND == 1 ? "[::1]" : "[:, ::1]"); }
    static const ElementSpec& get() {
        static const std::string text = name();
        static const ElementSpec spec{text.c_str(), TypeName<E>::kind, sizeof(E), std::is_const_v<T>, ND};
        return spec;
    }
};

/// Holds a Py_buffer for the duration of a call and exposes it as a View.
template <class T, int ND>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_ && interpreter_usable()) PyBuffer_Release(&buffer_);
    }
    /// Throws ErrorAlreadySet on failure; None gives the empty view.
    void load(PyObject* o) {
        if (o == Py_None) return;
        if (!acquire_buffer(o, ViewSpec<T, ND>::get(), &buffer_)) fail();
        held_ = true;
        view_.data = static_cast<T*>(buffer_.buf);
        for (int d = 0; d < ND; ++d) view_.shape[d] = static_cast<std::size_t>(buffer_.shape[d]);
    }
    /// For dispatch: can `o` be taken as this view? Leaves no error behind.
    static bool probe(PyObject* o) {
        Py_buffer b;
        if (!acquire_buffer(o, ViewSpec<T, ND>::get(), &b)) {
            PyErr_Clear();
            return false;
        }
        PyBuffer_Release(&b);
        return true;
    }
    const View<T, ND>& value() const { return view_; }
    PyObject* owner() const { return held_ ? buffer_.obj : nullptr; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
    View<T, ND> view_{};
};

}  // namespace sorvane::rt
