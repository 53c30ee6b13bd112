#include "capi.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "blas.hpp"
#include "messages.hpp"
#include "scipy.hpp"

namespace sorvane::rt {

std::string numbered_key(const char* name, std::size_t i) { return "__pyx_fuse_" + std::to_string(i) + name; }

// ---------------------------------------------------------------- import

namespace {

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

Ref capi_table(const char* module_name) {
    Ref module(checked(PyImport_ImportModule(module_name)));
    return checked(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
}

}  // namespace

void import_entries(const char* module_name, std::vector<CapiEntry>& entries) {
    Ref table = capi_table(module_name);
    // The bracketed keys of one kernel are looked up in the order of their
    // texts, as the exporter enters them ("const int" < "const long long" <
    // "const unsigned int" …).
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t end = first;
        while (end < entries.size() && !entries[end].bracketed.empty() &&
               entries[end].signature == entries[first].signature)
            ++end;
        if (end == first) {
            ++first;
            continue;
        }
        std::vector<std::size_t> order(end - first);
        std::iota(order.begin(), order.end(), first);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return entries[a].bracketed < entries[b].bracketed; });
        for (std::size_t i : order)
            *entries[i].slot = import_function(table.get(), module_name, entries[i].bracketed.c_str(),
                                               entries[i].signature, true);
        first = end;
    }
    // A slot bound by an earlier, failed import stays bound.
    for (CapiEntry& e : entries)
        if (!*e.slot) *e.slot = import_function(table.get(), module_name, e.numbered.c_str(), e.signature, false);
}

namespace {

// Where the first module that binds BLAS leaves the OpenBLAS controls for the
// others: the interpreter's own dictionary for extensions (one interpreter per
// process holds these modules).
constexpr const char* kBlasControls = "sorvane.blas_controls";

/// The shared controls, or null. Borrowed; never fails.
blas::Controls* shared_blas_controls(PyObject* dict) {
    PyObject* capsule = dict ? PyDict_GetItemString(dict, kBlasControls) : nullptr;
    if (!capsule || !PyCapsule_IsValid(capsule, kBlasControls)) return nullptr;
    return static_cast<blas::Controls*>(PyCapsule_GetPointer(capsule, kBlasControls));
}

}  // namespace

void locate_blas() noexcept {
    if (blas::located()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!blas::adopt(shared_blas_controls(dict))) {
        PyObject* module = PyImport_ImportModule(scipy::blas_module);
        PyObject* table = module ? PyObject_GetAttrString(module, "__pyx_capi__") : nullptr;
        PyObject* capsule = table && PyDict_Check(table) ? PyDict_GetItemString(table, scipy::sgemm::name) : nullptr;
        const char* name = capsule ? PyCapsule_GetName(capsule) : nullptr;
        void* address = name ? PyCapsule_GetPointer(capsule, name) : nullptr;
        if (blas::Controls* found = address ? blas::locate(address) : nullptr) {
            // Never freed: a call of any module may hold the controls until
            // the process ends.
            PyObject* shared = PyCapsule_New(found, kBlasControls, nullptr);
            if (shared && dict) PyDict_SetItemString(dict, kBlasControls, shared);
            Py_XDECREF(shared);
        }
        Py_XDECREF(table);
        Py_XDECREF(module);
    }
    PyErr_Clear();  // without the table there is nothing to pin
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------- export

CapiTable::CapiTable(PyObject* module) {
    PyObject* table = PyDict_GetItemString(PyModule_GetDict(module), "__pyx_capi__");
    if (!table) {
        Ref made(checked(PyDict_New()));
        if (PyObject_SetAttrString(module, "__pyx_capi__", made.get()) < 0) fail();
        table = made.get();  // the module holds it
    }
    table_ = table;
}

void CapiTable::add_entry(const char* key, void* address, const char* signature) {
    Ref capsule(checked(PyCapsule_New(address, signature, nullptr)));
    if (PyDict_SetItemString(table_, key, capsule.get()) < 0) fail();
}

void CapiTable::add_bracketed(std::vector<std::string> keys, void* const* addresses, const char* signature) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    for (std::size_t i : order) add_entry(keys[i].c_str(), addresses[i], signature);
}

}  // namespace sorvane::rt
