// The interpreter side of the binding layer: errors and traceback entries,
// conversions, typed views, the lock, and module-wide state. Bindings include
// this (through runtime.hpp); kernels never do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel.hpp"
#include "messages.hpp"

#ifndef SORVANE_LEVEL
#error "SORVANE_LEVEL must name the build level, for example x86_64_v4"
#endif

namespace sorvane::rt {

// ---------------------------------------------------------------- references

/// Owning reference; steals on construction.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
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
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- errors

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
/// standard-library exceptions by kind, anything else RuntimeError.
void set_error_from_current_exception() noexcept;

/// Adds a traceback entry named `funcname` in this module's file.
void add_traceback(const char* funcname) noexcept;

// ---------------------------------------------------------------- module-wide state

struct ModuleState {
    const char* name = nullptr;  // bare name, such as "coreops"
    std::string full_name;       // "sorvane.x86_64_v4.coreops"
    std::string file_name;       // "sorvane/x86_64_v4/coreops"
    PyObject* module = nullptr;
    std::int64_t interpreter = -1;
    PyObject* ndarray = nullptr;  // NumPy's ndarray type once found (strong ref)
};
ModuleState& state();

/// "sorvane.x86_64_vN.<module>.<name>"
std::string qualified(const char* name);

// ---------------------------------------------------------------- the lock

/// Releases the interpreter lock for its scope.
class NoGil {
public:
    NoGil() : saved_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(saved_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* saved_;
};

// ---------------------------------------------------------------- element types

template <class T>
struct TypeName;
#define SORVANE_TYPE_NAME(T, text, kind_char)          \
    template <>                                        \
    struct TypeName<T> {                               \
        static constexpr const char* value = text;     \
        static constexpr char kind = kind_char;        \
    };
SORVANE_TYPE_NAME(int, "int", 'i')
SORVANE_TYPE_NAME(unsigned int, "unsigned int", 'u')
SORVANE_TYPE_NAME(long long, "long long", 'i')
SORVANE_TYPE_NAME(unsigned long long, "unsigned long long", 'u')
SORVANE_TYPE_NAME(float, "float", 'f')
SORVANE_TYPE_NAME(double, "double", 'f')
SORVANE_TYPE_NAME(char, "char", 'c')
#undef SORVANE_TYPE_NAME

// ---------------------------------------------------------------- conversions

/// Python int (or an object with __int__) to a C integer, with the messages of
/// the calling convention.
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
double to_double(PyObject* o);

/// double to float, rounding to nearest; values beyond the float range give
/// ±FLT_MAX or ±infinity as IEEE rounding would, with no undefined cast.
inline float to_float(double x) {
    constexpr double kMax = 3.4028234663852886e38;           // FLT_MAX
    constexpr double kOverflow = 3.4028235677973366e38;      // FLT_MAX + half an ulp: rounds to infinity
    if (x > kMax || x < -kMax) {
        const double magnitude = x < 0 ? -x : x;
        const float result = magnitude >= kOverflow ? __builtin_inff() : 3.40282347e38f;
        return x < 0 ? -result : result;
    }
    return static_cast<float>(x);
}

// ---------------------------------------------------------------- typed views

/// Acquires `o` as a typed view of `ndim` dimensions with element `T` (kind and
/// size), C-contiguous, writable unless `readonly`. On failure sets the Python
/// error and returns false; None gives the empty view.
struct ElementSpec {
    const char* name;  // "const int", "unsigned int"
    char kind;         // 'i', 'u', 'f', 'c'
    std::size_t size;
    bool readonly;
    int ndim;
};
bool acquire_buffer(PyObject* o, const ElementSpec& spec, Py_buffer* buffer);

template <class T, int ND>
struct ViewSpec {
    using E = std::remove_const_t<T>;
    static std::string name() { return (std::is_const_v<T> ? std::string("const ") : std::string()) + TypeName<E>::value; }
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
        if (held_) PyBuffer_Release(&buffer_);
    }
    /// Throws ErrorAlreadySet on failure.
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

// ---------------------------------------------------------------- parallel regions

/// Runs a kernel with the interpreter lock released; exceptions (the first of
/// a region) propagate after the lock is taken back.
template <class F>
decltype(auto) without_gil(F&& f) {
    NoGil nogil;
    return f();
}

/// The team size after the clamp: min(num_threads, work items).
inline std::uint64_t clamp_threads(std::uint32_t num_threads, std::uint64_t items) {
    return std::min<std::uint64_t>(num_threads, items);
}

/// A team of 0 or 1 runs in the calling thread with the lock held; a larger
/// team runs with the lock released. `f` receives the team size.
template <class F>
void serial_or_parallel(std::uint64_t T, F&& f) {
    if (T >= 2) {
        NoGil nogil;
        f(T);
    } else {
        f(T);
    }
}

// ---------------------------------------------------------------- numpy

/// Imports NumPy's C interface table ("numpy._core.multiarray failed to import").
void import_numpy_capi();
/// Checks NumPy's type objects against the sizes of the headers we build with.
void check_numpy_types();
/// Finds NumPy's ndarray type, cached once found; null when NumPy is missing.
PyObject* ndarray_type();
/// TypeError "Cannot convert <type> to numpy.ndarray" unless `o` is an ndarray
/// (or a subclass), or None when `allow_none`.
void require_ndarray(PyObject* o, bool allow_none);

// ---------------------------------------------------------------- plain-object arguments

/// TypeError "Argument 'name' has incorrect type (expected list, got …)" unless
/// `o` is exactly a list or None (None fails later, at its first use).
void require_list(PyObject* o, const char* name);
/// Strong references to the items of a list, taken at once, so code that runs
/// later (attribute look-ups, signal handlers, other threads) cannot free them.
std::vector<Ref> list_items(PyObject* list);

/// Adds a note (PEP 678) to the pending exception, such as which list item a
/// view error is about; best effort.
void add_note(const std::string& text) noexcept;

// ---------------------------------------------------------------- capsules

/// Adds a capsule named `signature` under `key` to the module's __pyx_capi__.
void export_function(PyObject* module, const char* key, void* address, const char* signature);

/// Binds a function from another module's __pyx_capi__ table. Missing keys
/// raise ImportError unless `optional`; a capsule with another name raises
/// TypeError. Returns null when optional and missing.
void* import_function(PyObject* table, const char* module_name, const char* key, const char* signature,
                      bool optional);

/// One kernel to bind from another module: a type-generic kernel has both a
/// bracketed and a numbered key; a plain kernel only the plain key (`numbered`).
struct CapiEntry {
    const char* bracketed;  // null for a plain kernel
    const char* numbered;
    const char* signature;
    void** slot;
};
/// Imports `module_name` and binds every entry in two passes: bracketed keys
/// first (missing ones tolerated), then numbered or plain keys for what is left.
void import_capi(const char* module_name, CapiEntry* entries, std::size_t count);

/// Binds SciPy routines from the capsule table of `module_name` (for example
/// "scipy.linalg.cython_blas"); entries already bound are skipped.
void bind_scipy(const char* module_name, CapiEntry* entries, std::size_t count);

// ---------------------------------------------------------------- module attributes

/// `import name` stored as `as` in the module.
void import_into(PyObject* module, const char* name, const char* as);
/// `from module import name` stored under `name`.
void import_from(PyObject* module, const char* from, const char* name);

}  // namespace sorvane::rt
