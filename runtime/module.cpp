/*
 * Builds each extension module through CPython's multi-phase initialisation. module_init fills the
 * shared ModuleState and a static PyModuleDef whose create and exec slots read the spec it stored,
 * so it must run before either slot. create ties the module to one interpreter and hands back the
 * existing module on repeat imports. exec installs builtins, warns on a version mismatch,
 * registers the module in sys.modules, checks the builtins the code needs, joins the process-wide
 * board of teams and runs the module's own setup. If exec fails, it clears the stored module.
 */
#include "module.hpp"

#include "errors.hpp"
#include "function.hpp"
#include "messages.hpp"
#include "teams.hpp"
#include "threads.hpp"
#include "unwind.hpp"

namespace sorvane::rt {

namespace {

// Set by module_init and read by exec. Only the address is kept, so the spec must outlive the
// module.
const ModuleSpec* g_spec = nullptr;

/// Copies a spec attribute to the module; a missing attribute is skipped.
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        // Only AttributeError means the attribute is absent. Any other lookup error is raised
        // through fail().
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return;
        }
        fail();
    }
    Ref hold(value);
    // Used for __path__: a None submodule_search_locations leaves the module without __path__
    // rather than setting it to None.
    if (skip_none && value == Py_None) return;
    if (PyObject_SetAttrString(module, to, value) < 0) fail();
}

// Where the first module leaves the board of running calls' teams for the
// others: the interpreter's own dictionary for extensions (one interpreter
// per process holds these modules).
constexpr const char* kTeams = "sorvane.teams";

/// Makes this module share the process's board of teams (teams.hpp), and
/// takes a first reading so that the first call has a window behind it.
void attach_teams() {
    // With no interpreter dictionary, nothing is published and this module keeps whatever attach
    // returns.
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    // PyDict_GetItemString returns a borrowed reference and suppresses lookup errors, so a missing
    // key and a failed lookup both give null.
    PyObject* capsule = dict ? PyDict_GetItemString(dict, kTeams) : nullptr;
    void* shared = capsule && PyCapsule_IsValid(capsule, kTeams) ? PyCapsule_GetPointer(capsule, kTeams) : nullptr;
    void* mine = teams::attach(shared);
    // A capsule is published only when attach hands back a pointer other than the one found, so
    // the first module to load leaves its board for the later ones.
    if (mine && mine != shared && dict) {
        // Never freed: calls of any module may hold it until the process ends.
        Ref made(checked(PyCapsule_New(mine, kTeams, nullptr)));
        if (PyDict_SetItemString(dict, kTeams, made.get()) < 0) fail();
    }
    teams::prime();
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    ModuleState& s = state();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // PyInterpreterState_GetID returns -1 with a Python error already set, so null is returned as
    // is.
    if (id == -1) return nullptr;
    // The first create records the interpreter. Any later create from a different interpreter
    // fails with ImportError.
    if (s.interpreter == -1) {
        s.interpreter = id;
    } else if (s.interpreter != id) {
        PyErr_SetString(PyExc_ImportError, msg::interpreter_change);
        return nullptr;
    }
    // Once exec has succeeded, a later create returns that same object with a new reference, so
    // exec sees s.module == module and returns 0.
    if (s.module) return Py_NewRef(s.module);
    try {
        Ref name(checked(PyObject_GetAttrString(spec, "name")));
        Ref module(checked(PyModule_NewObject(name.get())));
        copy_spec_attribute(spec, module.get(), "loader", "__loader__", false);
        copy_spec_attribute(spec, module.get(), "origin", "__file__", false);
        copy_spec_attribute(spec, module.get(), "parent", "__package__", false);
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true);
        return module.release();
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    }
}

void check_version() {
    // Py_Version holds the runtime major version in bits 24–31 and the minor in bits 16–23. Micro
    // version and release level are ignored by the comparison below.
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    // PyErr_WarnFormat returns a negative value when warnings are turned into errors; that case
    // fails the import.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::version_mismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                         state().full_name.c_str(), msg::does_not_match, major, minor) < 0)
        fail();
}

int exec(PyObject* module) {
    ModuleState& s = state();
    // s.module is non-null only after an earlier exec succeeded, because a failed exec clears it.
    if (s.module) {
        if (s.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError, msg::reinitialisation, g_spec->name);
        return -1;
    }
    s.module = Py_NewRef(module);
    // Failures before the version check is passed add no "init" traceback entry; later failures
    // add one.
    bool traced = false;
    try {
        PyObject* builtins = check(PyImport_AddModule("builtins"));
        if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) fail();
        check_version();

        traced = true;
        PyObject* modules = PyImport_GetModuleDict();
        // PyDict_Contains returns -1 on error. The temporary key Ref lives until the end of the
        // full expression, so the pointer stays valid during the call.
        const int present = PyDict_Contains(modules, Ref(checked(PyUnicode_FromString(s.full_name.c_str()))).get());
        if (present < 0) fail();
        // An entry already present, such as one placed by the import machinery, is not replaced.
        if (!present && PyDict_SetItemString(modules, s.full_name.c_str(), module) < 0) fail();

        // Each listed builtin must exist now, so a missing one fails the import with the NameError
        // Python would raise at lookup.
        for (const char* name : g_spec->builtins) {
            PyObject* value = PyObject_GetAttrString(builtins, name);
            if (!value) {
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    PyErr_Clear();
                    Ref text(checked(PyUnicode_FromString(name)));
                    PyErr_Format(PyExc_NameError, msg::name_not_defined, text.get());
                }
                fail();
            }
            Py_DECREF(value);
        }
        attach_teams();
        note_main_thread();
        g_spec->setup(module);
        Ref test(checked(PyDict_New()));
        if (PyObject_SetAttrString(module, "__test__", test.get()) < 0) fail();
        return 0;
    } catch (...) {
        // An ending thread's exception keeps propagating rather than becoming a Python error.
        if (thread_ending()) throw;  // the interpreter is ending this thread
        set_error_from_current_exception();
        if (traced) add_traceback(("init " + s.full_name).c_str());
        // Drops the reference and nulls s.module, so a later import can run exec again.
        Py_CLEAR(s.module);
        return -1;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

// Static because PyModuleDef_Init keeps a pointer to it. module_init fills every field but the
// head.
PyModuleDef definition = {PyModuleDef_HEAD_INIT};

}  // namespace

PyObject* module_init(const ModuleSpec& spec) {
    g_spec = &spec;
    ModuleState& s = state();
    s.name = spec.name;
    // For example, the name "coreops" gives "sorvane." + SORVANE_LEVEL + ".coreops".
    s.full_name = level_module(spec.name);
    s.file_name = std::string("sorvane/") + SORVANE_LEVEL + "/" + spec.name;
    definition.m_name = spec.name;
    definition.m_doc = spec.doc;
    // Zero per-module storage: all state lives in the process-wide ModuleState.
    definition.m_size = 0;
    definition.m_methods = nullptr;
    definition.m_slots = slots;
    return PyModuleDef_Init(&definition);
}

void add_functions(PyObject* module, const std::vector<const FunctionSpec*>& functions) {
    for (const FunctionSpec* spec : functions) add_function(module, *spec);
}

ModuleState& state() {
    // Function-local static: one instance per loaded library, shared by both slots and every call.
    static ModuleState s;
    return s;
}

std::string qualified(const char* name) { return state().full_name + "." + name; }

std::string level_module(const char* name) { return std::string("sorvane.") + SORVANE_LEVEL + "." + name; }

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

Ref module_global(PyObject* module, const char* name) {
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(module), name);
    if (value) return Ref::borrow(value);
    // PyEval_GetBuiltins can return null when no frame is running; then only the module's
    // dictionary is searched.
    PyObject* builtins = PyEval_GetBuiltins();
    value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (value) return Ref::borrow(value);
    Ref text(checked(PyUnicode_FromString(name)));
    raise(PyExc_NameError, msg::name_not_defined, text.get());
}

}  // namespace sorvane::rt
