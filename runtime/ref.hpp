// Owning references to Python objects.
#pragma once

#include "python.hpp"

namespace sorvane::rt {

/// Owning reference; steals on construction.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    // Adds a reference (null is let through) so that this Ref's own later release balances it, and
    // the caller keeps the one it had.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() {
        // A thread without the interpreter lock leaves the reference as it is rather than
        // releasing it.
        if (interpreter_usable()) Py_XDECREF(p_);
    }
    PyObject* get() const { return p_; }
    // Passes ownership to the caller, who must release it; this Ref then holds null, so its
    // destructor does nothing.
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace sorvane::rt
