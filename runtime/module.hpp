// Module set-up shared by every module: the multi-phase creation and execution
// steps with their interpreter and version checks and rollback, the
// module-wide state, and the module-level statements (imports into the
// module, look-ups of its globals).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ref.hpp"

namespace sorvane::rt {

struct FunctionSpec;

struct ModuleSpec {
    const char* name;                   // bare module name
    std::vector<const char*> builtins;  // builtins the module's code looks up
    /// Module-specific steps after the builtins: C-level tables, type checks,
    /// bindings and module-level statements. Throws ErrorAlreadySet on failure.
    void (*setup)(PyObject* module);
    const char* doc = nullptr;          // the module's docstring, if any
};

/// The module definition for PyInit_<name>.
PyObject* module_init(const ModuleSpec& spec);

/// Creates the functions, in order, and stores them in the module.
void add_functions(PyObject* module, const std::vector<const FunctionSpec*>& functions);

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

/// "sorvane.x86_64_vN.<module>": a module of this build's level.
std::string level_module(const char* name);

// ---------------------------------------------------------------- module-level statements

/// `import name` stored as `as` in the module.
void import_into(PyObject* module, const char* name, const char* as);
/// `from module import name` stored under `name`.
void import_from(PyObject* module, const char* from, const char* name);

/// Looks `name` up in the module's globals, then in the builtins; NameError
/// "name '%U' is not defined" when it is in neither. New reference.
Ref module_global(PyObject* module, const char* name);

}  // namespace sorvane::rt

/// Defines PyInit_<name>.
#define SORVANE_MODULE(name, spec) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::sorvane::rt::module_init(spec); }
