/*
 * Must come before the include so that this translation unit, unlike the others, leaves
 * NO_IMPORT_ARRAY undefined and holds the one definition of the table pointer named by
 * PY_ARRAY_UNIQUE_SYMBOL. import_numpy_capi fills that table from NumPy's capsule, then checks the
 * ABI version, the interface version and the byte order. Any ordinary failure becomes ImportError,
 * with the original error as its context. check_numpy_types compares NumPy's type objects with the
 * compiled header sizes. ndarray_type caches the ndarray type in ModuleState, using None as a "not
 * available" marker, and require_ndarray builds on it.
 */
#define SORVANE_NUMPY_TABLE_DEFINITION
#include "numpy_capi.hpp"

#include "errors.hpp"
#include "messages.hpp"
#include "module.hpp"

#include <numpy/ufuncobject.h>

namespace sorvane::rt {

namespace {

void import_table() {
    // The newer module path is tried first. Only ModuleNotFoundError triggers the fallback; any
    // other failure goes to check() with the error set.
    PyObject* m = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!m && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        m = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    Ref module(check(m));
    Ref capsule(checked(PyObject_GetAttrString(module.get(), "_ARRAY_API")));
    if (!PyCapsule_CheckExact(capsule.get())) raise(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        fail();
    }
    PyArray_API = table;
    // A runtime ABI version above the compiled 0x2000000 is rejected; an equal or lower one
    // passes.
    if (PyArray_GetNDArrayCVersion() > 0x2000000u)
        raise(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
              0x2000000, PyArray_GetNDArrayCVersion());
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    // 17 is 0x11, the same value as NPY_TARGET_VERSION in numpy_capi.hpp and the one named in the
    // message.
    if (PyArray_RUNTIME_VERSION < 17)
        raise(PyExc_RuntimeError, "module was compiled against NumPy C-API version 0x11 but the running NumPy has "
                                  "C-API version 0x%x", PyArray_RUNTIME_VERSION);
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE)
        raise(PyExc_RuntimeError, "FATAL: module compiled as little endian, but detected different endianness at runtime");
}

enum class SizeCheck { Ignore, Warn };

void check_type(PyObject* from, const char* module_name, const char* name, std::size_t expected, SizeCheck larger) {
    Ref type(checked(PyObject_GetAttrString(from, name)));
    if (!PyType_Check(type.get())) raise(PyExc_TypeError, msg::not_a_type, module_name, name);
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    const Py_ssize_t basic = t->tp_basicsize, item = t->tp_itemsize;
    // The full size is basic plus item size. A runtime type smaller than the header's struct is an
    // error.
    if (static_cast<std::size_t>(basic + item) < expected)
        raise(PyExc_ValueError, msg::type_size_changed, module_name, name, static_cast<Py_ssize_t>(expected),
              basic + item);
    // A larger type is only reported when Warn is requested, and then only its basic size is
    // compared.
    if (larger == SizeCheck::Warn && static_cast<std::size_t>(basic) > expected) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0, msg::type_size_changed, module_name, name,
                             static_cast<Py_ssize_t>(expected), basic) < 0)
            fail();
    }
}

}  // namespace

void import_numpy_capi() {
    try {
        import_table();
    } catch (const ErrorAlreadySet&) {
        // Errors outside Exception, such as KeyboardInterrupt, pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyObject *type, *value, *tb;
        // The original error is fetched and normalised, and its traceback attached, before it is
        // chained under the new ImportError.
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        PyErr_SetString(PyExc_ImportError, msg::numpy_import_failed);
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        // The original value becomes __context__ of the ImportError. Its type and traceback
        // references are dropped just after.
        PyException_SetContext(v2, value);  // steals value
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_Restore(t2, v2, tb2);
        throw;
    }
}

void check_numpy_types() {
    PyObject* builtins = check(PyImport_AddModule("builtins"));
    check_type(builtins, "builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::Warn);
    Ref numpy(checked(PyImport_ImportModule("numpy")));
    PyObject* np = numpy.get();
    check_type(np, "numpy", "dtype", sizeof(PyArray_Descr), SizeCheck::Ignore);
    check_type(np, "numpy", "flatiter", sizeof(PyArrayIterObject), SizeCheck::Ignore);
    check_type(np, "numpy", "broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::Ignore);
    check_type(np, "numpy", "ndarray", sizeof(PyArrayObject_fields), SizeCheck::Ignore);
    for (const char* scalar : {"generic", "number", "integer", "signedinteger", "unsignedinteger", "inexact",
                               "floating", "complexfloating", "flexible", "character"})
        check_type(np, "numpy", scalar, sizeof(PyObject), SizeCheck::Warn);
    check_type(np, "numpy", "ufunc", sizeof(PyUFuncObject), SizeCheck::Ignore);
}

PyObject* ndarray_type() {
    ModuleState& s = state();
    // None is a cached "not available" marker: the call returns null with no error set.
    if (s.ndarray) return s.ndarray == Py_None ? nullptr : s.ndarray;
    PyObject* numpy = PyImport_ImportModule("numpy");
    PyObject* type = numpy ? PyObject_GetAttrString(numpy, "ndarray") : nullptr;
    Py_XDECREF(numpy);
    if (!type) {
        // Only ordinary errors mean "no NumPy"; an interrupt fails this call and
        // the lookup is tried again on the next one.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
        s.ndarray = Py_NewRef(Py_None);
        return nullptr;
    }
    if (!PyType_Check(type)) {
        Py_DECREF(type);
        s.ndarray = Py_NewRef(Py_None);
        return nullptr;
    }
    // The strong reference from PyObject_GetAttrString stays in ModuleState for the life of the
    // process.
    s.ndarray = type;
    return type;
}

void require_ndarray(PyObject* o, bool allow_none) {
    if (allow_none && o == Py_None) return;
    PyObject* ndarray = ndarray_type();
    // Null with an error set is a failed lookup to propagate; null without one means NumPy is
    // unavailable and the TypeError below applies.
    if (!ndarray && PyErr_Occurred()) fail();
    if (ndarray && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(ndarray))) return;
    raise(PyExc_TypeError, msg::cannot_convert, Py_TYPE(o)->tp_name,
          ndarray ? reinterpret_cast<PyTypeObject*>(ndarray)->tp_name : "numpy.ndarray");
}

}  // namespace sorvane::rt
