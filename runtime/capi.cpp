// C-level function tables: export of our kernels, import of another module's
// kernels, and SciPy's BLAS/LAPACK capsules.
#include <cstring>

#include "python.hpp"

namespace sorvane::rt {

void export_function(PyObject* module, const char* key, void* address, const char* signature) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* table = PyDict_GetItemString(dict, "__pyx_capi__");
    Ref made;
    if (!table) {
        made = checked(PyDict_New());
        if (PyObject_SetAttrString(module, "__pyx_capi__", made.get()) < 0) fail();
        table = made.get();
    }
    Ref capsule(checked(PyCapsule_New(address, signature, nullptr)));
    if (PyDict_SetItemString(table, key, capsule.get()) < 0) fail();
}

void* import_function(PyObject* table, const char* module_name, const char* key, const char* signature,
                      bool optional) {
    // A table that is not a dictionary fails the lookup itself, in either
    // pass, rather than reading as a table without the key.
    if (!PyDict_Check(table)) raise(PyExc_ImportError, msg::capi_missing, module_name, "function", key);
    PyObject* capsule = PyDict_GetItemString(table, key);
    if (!capsule) {
        if (optional) return nullptr;
        raise(PyExc_ImportError, msg::capi_missing, module_name, "function", key);
    }
    const char* name = PyCapsule_GetName(capsule);
    if (!name && PyErr_Occurred()) fail();
    if (!PyCapsule_IsValid(capsule, name) || !name || std::strcmp(name, signature) != 0)
        raise(PyExc_TypeError, msg::capi_wrong_signature, "function", module_name, key, signature, name ? name : "");
    void* address = PyCapsule_GetPointer(capsule, name);
    if (!address) fail();
    return address;
}

namespace {
Ref capi_table(const char* module_name) {
    Ref module(checked(PyImport_ImportModule(module_name)));
    return checked(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
}
}  // namespace

void import_capi(const char* module_name, CapiEntry* entries, std::size_t count) {
    Ref table = capi_table(module_name);
    for (std::size_t i = 0; i < count; ++i)
        if (entries[i].bracketed)
            *entries[i].slot = import_function(table.get(), module_name, entries[i].bracketed, entries[i].signature, true);
    for (std::size_t i = 0; i < count; ++i)
        if (!*entries[i].slot)
            *entries[i].slot = import_function(table.get(), module_name, entries[i].numbered, entries[i].signature, false);
}

void bind_scipy(const char* module_name, CapiEntry* entries, std::size_t count) {
    Ref table = capi_table(module_name);
    for (std::size_t i = 0; i < count; ++i)
        if (!*entries[i].slot)
            *entries[i].slot = import_function(table.get(), module_name, entries[i].numbered, entries[i].signature, false);
}

void import_into(PyObject* module, const char* name, const char* as) {
    Ref imported(checked(PyImport_ImportModule(name)));
    if (PyObject_SetAttrString(module, as, imported.get()) < 0) fail();
}

void import_from(PyObject* module, const char* from, const char* name) {
    Ref source(checked(PyImport_ImportModule(from)));
    PyObject* value = PyObject_GetAttrString(source.get(), name);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            Ref text(checked(PyUnicode_FromString(name)));
            raise(PyExc_ImportError, msg::cannot_import_name, text.get());
        }
        fail();
    }
    Ref hold(value);
    if (PyObject_SetAttrString(module, name, value) < 0) fail();
}

}  // namespace sorvane::rt
