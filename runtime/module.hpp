// Multi-phase module set-up shared by every module: the creation step, the
// execution step with its interpreter and version checks, and rollback.
#pragma once

#include <vector>

#include "function.hpp"

namespace sorvane::rt {

struct ModuleSpec {
    const char* name;                         // bare module name
    std::vector<const char*> builtins;        // builtins the module's code looks up
    /// Module-specific steps after the builtins: C-level tables, type checks,
    /// bindings and module-level statements. Throws ErrorAlreadySet on failure.
    void (*setup)(PyObject* module);
};

/// The module definition for PyInit_<name>.
PyObject* module_init(const ModuleSpec& spec);

/// Creates the functions, in order, and stores them in the module.
void add_functions(PyObject* module, const std::vector<const FunctionSpec*>& functions);

}  // namespace sorvane::rt

/// Defines PyInit_<name>.
#define SORVANE_MODULE(name, spec) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::sorvane::rt::module_init(spec); }
