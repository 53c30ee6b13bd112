/*
 * Implements the Python callable type for this module's functions, along with argument binding and
 * dispatch between type variants. bind_arguments fills one slot per declared parameter from
 * positional arguments, then keywords, then the defaults tuple. add_function registers a plain
 * function directly. For a type-generic function it creates one object per variant, stores them in
 * a dict keyed by type names, and adds a dispatcher over that dict. The dispatcher names one
 * element type per group from the deciding argument and forwards the call to the variant at the
 * matching mixed-radix index.
 */
#include "function.hpp"

#include <structmember.h>

#include <algorithm>

#include "messages.hpp"
#include "module.hpp"
#include "numpy.hpp"

namespace sorvane::rt {

// ---------------------------------------------------------------- binding

bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                    PyObject** slots, PyObject* defaults) {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.args.size());
    const Py_ssize_t positional = static_cast<Py_ssize_t>(spec.positional);
    const Py_ssize_t required = static_cast<Py_ssize_t>(spec.required);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // "exactly" when the positional count is fixed, else the bound that the
    // count given breaks.
    auto wrong_count = [&](Py_ssize_t given) {
        // Example with positional 3 and required 1: given 4 gives "at most 3", given 0 gives "at
        // least 1". With required equal to positional 2, any count gives "exactly 2".
        const bool exact = required == positional;
        const Py_ssize_t expected = exact || given > required ? positional : required;
        PyErr_Format(PyExc_TypeError, msg::wrong_arg_count, spec.name,
                     exact ? "exactly" : (given > required ? "at most" : "at least"), expected,
                     expected == 1 ? "" : "s", given);
        return false;
    };
    // Surplus positional arguments are rejected before any keyword is looked at.
    if (nargs > positional) return wrong_count(nargs);
    // Every slot is reset, so a null slot means that parameter has not yet been given.
    for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = i < nargs ? args[i] : nullptr;

    // Keywords: missing parameters are reported before unexpected or repeated
    // keywords, so the first keyword error is held back until then.
    PyObject* bad_keyword = nullptr;
    const char* bad_message = nullptr;
    // Keyword values follow the positional ones in args, at nargs + k, and a null kwnames means
    // there are none.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // A non-string key fails at once, unlike the keyword errors that are held back below.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, msg::keywords_must_be_strings, spec.name);
            return false;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i)
            if (PyUnicode_CompareWithASCIIString(key, spec.args[i]) == 0) {
                found = i;
                break;
            }
        // found below nargs means the parameter was also passed positionally, and a filled slot
        // means a repeated keyword. Only the first such keyword is kept for the message.
        if (found < 0 || found < nargs || slots[found]) {
            if (!bad_keyword) {
                bad_keyword = key;
                bad_message = found < 0 ? msg::unexpected_keyword : msg::multiple_values;
            }
            continue;
        }
        slots[found] = args[nargs + k];
    }
    // The count reported is the index of the first missing required slot. Example: with required
    // 3, one positional argument and slot 2 given by keyword, slot 1 is empty, so the message says
    // "at least 3" with 1 given.
    for (Py_ssize_t i = nargs; i < required; ++i)
        if (!slots[i]) return wrong_count(i);
    if (bad_keyword) {
        PyErr_Format(PyExc_TypeError, bad_message, spec.name, bad_keyword);
        return false;
    }
    // Defaults begin at the first optional parameter, so parameter i takes defaults[i - required].
    // Slots before max(nargs, required) are already filled or were checked above.
    for (Py_ssize_t i = std::max(nargs, required); i < nparams; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults, i - required);
    return true;
}

void Arg<PyInt>::load(PyObject* o, const char* name) {
    // bool fails the exact check and goes through PyNumber_Long, so True is held as the plain int
    // 1.
    if (PyLong_CheckExact(o)) {
        held = Ref::borrow(o);
    } else if (PyNumber_Check(o)) {
        held = checked(PyNumber_Long(o));
    } else {
        raise(PyExc_TypeError, msg::incorrect_type, name, "int", Py_TYPE(o)->tp_name);
    }
}

// Each call returns a new reference; the none kind falls through to a new reference to None.
PyObject* Default::make() const {
    switch (kind) {
        case Kind::integer: return PyLong_FromLongLong(integer);
        case Kind::real: return PyFloat_FromDouble(real);
        case Kind::text: return PyUnicode_FromString(text);
        case Kind::none: break;
    }
    return Py_NewRef(Py_None);
}

// ---------------------------------------------------------------- the object type

namespace {

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // tp_call sends calls through the vectorcall slot, so both calling conventions reach the same
    // function.
    return PyVectorcall_Call(self, args, kwargs);
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The object is untracked before its fields are cleared so the collector never traverses it
    // half-cleared. The variants vector holds borrowed pointers, so deleting it releases no
    // references.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->signatures_proxy);
    delete f->variants;
    f->variants = nullptr;
    PyObject_GC_Del(self);
}

// name and qualname are strings, which cannot take part in reference cycles, so they are not
// visited.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->signatures);
    Py_VISIT(f->signatures_proxy);
    return 0;
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<sorvane_function %U at %p>", f->qualname, self);
}

/// A dispatcher's table; None on one of its variants (a function declared
/// type-generic that holds no table); a plain function has no such attribute.
PyObject* get_signatures(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->signatures_proxy) return Py_NewRef(f->signatures_proxy);
    // A spec that has groups but an object without a proxy identifies one of the variants made by
    // add_function.
    if (!f->spec->groups.empty()) Py_RETURN_NONE;
    PyErr_SetString(PyExc_AttributeError, "__signatures__");
    return nullptr;
}

PyObject* get_doc(PyObject* self, void*) {
    const char* doc = reinterpret_cast<FunctionObject*>(self)->spec->doc;
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}

/// The defaults of the positional parameters, as a tuple, or None.
PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec& spec = *f->spec;
    // The defaults tuple holds the optional positional parameters first, then the keyword-only
    // ones. Example: with positional 3 and required 1, the first 2 entries are returned.
    if (!f->defaults || spec.positional <= spec.required) Py_RETURN_NONE;
    return PyTuple_GetSlice(f->defaults, 0, static_cast<Py_ssize_t>(spec.positional - spec.required));
}

/// The defaults of the keyword-only parameters, as a new dict, or None.
PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec& spec = *f->spec;
    if (!f->defaults || spec.positional >= spec.args.size()) Py_RETURN_NONE;
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    // The keyword-only parameter i uses defaults[i - required], the same mapping that
    // bind_arguments uses.
    for (std::size_t i = spec.positional; i < spec.args.size(); ++i)
        if (PyDict_SetItemString(dict.get(), spec.args[i],
                                 PyTuple_GET_ITEM(f->defaults, static_cast<Py_ssize_t>(i - spec.required))) < 0)
            return nullptr;
    return dict.release();
}

/// A new dict of the declared annotations, in declaration order.
PyObject* get_annotations(PyObject* self, void*) {
    const FunctionSpec& spec = *reinterpret_cast<FunctionObject*>(self)->spec;
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (const Annotation& a : spec.annotations) {
        Ref text(PyUnicode_FromString(a.text));
        if (!text || PyDict_SetItemString(dict.get(), a.name, text.get()) < 0) return nullptr;
    }
    return dict.release();
}

// __module__ can be assigned, while __name__ and __qualname__ are read-only.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// f[key]: a string is used unchanged, a type stands for its __name__, a tuple
/// for its items joined with "|", anything else for its str().
PyObject* key_text(PyObject* key) {
    if (PyUnicode_Check(key)) return Py_NewRef(key);
    if (PyType_Check(key)) return PyObject_GetAttrString(key, "__name__");
    return PyObject_Str(key);
}

PyObject* function_getitem(PyObject* self, PyObject* key) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "function is not type-generic");
        return nullptr;
    }
    Ref text;
    // f[int, float] becomes "int|float", the same form key_of uses for two groups.
    if (PyTuple_Check(key)) {
        Ref parts(PyList_New(0));
        if (!parts) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
            Ref part(key_text(PyTuple_GET_ITEM(key, i)));
            if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
        }
        Ref bar(PyUnicode_FromString("|"));
        if (!bar) return nullptr;
        text = Ref(PyUnicode_Join(bar.get(), parts.get()));
    } else {
        text = Ref(key_text(key));
    }
    if (!text) return nullptr;
    // The lookup returns a borrowed reference, or null with no error when the key is missing. That
    // case becomes a KeyError naming the joined text.
    PyObject* variant = PyDict_GetItemWithError(f->signatures, text.get());
    if (!variant) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, text.get());
        return nullptr;
    }
    return Py_NewRef(variant);
}

PyMappingMethods function_mapping = {nullptr, function_getitem, nullptr};

// The static type is filled in by a lambda so that fields can be set by name; new_function readies
// it on first use.
PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "sorvane_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_as_mapping = &function_mapping;
    t.tp_call = function_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = function_traverse;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

FunctionObject* new_function(const FunctionSpec& spec, vectorcallfunc call, const char* name, const char* qualname) {
    if (!(FunctionType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&FunctionType) < 0) fail();
    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) fail();
    f->vectorcall = call;
    f->spec = &spec;
    // Every field is nulled before tracking, so traverse and dealloc see nulls and not garbage if
    // a later step fails.
    f->name = f->qualname = f->module = f->dict = f->defaults = f->signatures = f->signatures_proxy = nullptr;
    f->variants = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // The guard owns the new reference: if any check() below throws, it releases the half-built
    // object, and dealloc's Py_CLEAR calls skip fields that were never set.
    Ref guard(reinterpret_cast<PyObject*>(f));
    if (!spec.defaults.empty()) {
        f->defaults = check(PyTuple_New(static_cast<Py_ssize_t>(spec.defaults.size())));
        for (std::size_t i = 0; i < spec.defaults.size(); ++i)
            PyTuple_SET_ITEM(f->defaults, static_cast<Py_ssize_t>(i), check(spec.defaults[i].make()));
    }
    f->name = check(PyUnicode_FromString(name));
    f->qualname = check(PyUnicode_FromString(qualname));
    f->module = check(PyUnicode_FromString(state().full_name.c_str()));
    return reinterpret_cast<FunctionObject*>(guard.release());
}

// ---------------------------------------------------------------- dispatch

constexpr int kUnnamed = -1;
// kError and kUnnamed are negative so that neither can be confused with a type position, which is
// 0 or more.
constexpr int kError = -2;

/// Reads dtype.kind, dtype.itemsize and ndim of a NumPy array.
bool array_traits(PyObject* o, char* kind, Py_ssize_t* itemsize, long* ndim) {
    Ref dtype(PyObject_GetAttrString(o, "dtype"));
    if (!dtype) return false;
    Ref size(PyObject_GetAttrString(dtype.get(), "itemsize"));
    if (!size) return false;
    Ref kind_text(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind_text) return false;
    Ref dims(PyObject_GetAttrString(o, "ndim"));
    if (!dims) return false;
    *itemsize = PyLong_AsSsize_t(size.get());
    *ndim = PyLong_AsLong(dims.get());
    // The PyLong_As* calls return -1 with an error set on failure, so one check covers both. kind
    // becomes 0 unless dtype.kind is a one-character string.
    if (PyErr_Occurred()) return false;
    const char* k = PyUnicode_Check(kind_text.get()) ? PyUnicode_AsUTF8(kind_text.get()) : nullptr;
    if (!k) {
        PyErr_Clear();
        *kind = 0;
    } else {
        *kind = k[0] && !k[1] ? k[0] : 0;
    }
    return true;
}

/// The position in group g of the element type that `o` names, kUnnamed, or
/// kError with the exception pending.
int name_type(const FunctionSpec& spec, std::size_t g, PyObject* o) {
    const GroupInfo& group = spec.groups[g];
    // None names position 0, the group's first type.
    if (o == Py_None) return 0;
    Py_ssize_t known_size = -1;
    PyObject* ndarray = ndarray_type();
    if (!ndarray && PyErr_Occurred()) return kError;
    // NumPy arrays are matched by dtype kind, itemsize and ndim. For example, a 1-D float64 array
    // has kind 'f' and size 8. With no match, the code falls through to the buffer path and keeps
    // the dtype itemsize.
    if (ndarray && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(ndarray))) {
        char kind;
        long ndim;
        if (!array_traits(o, &kind, &known_size, &ndim)) return kError;
        if ((kind == 'i' || kind == 'u' || kind == 'f') && (known_size == 4 || known_size == 8) &&
            ndim == group.ndim) {
            for (std::size_t t = 0; t < group.names.size(); ++t)
                if (group.kinds[t] == kind && static_cast<Py_ssize_t>(group.sizes[t]) == known_size)
                    return static_cast<int>(t);
        }
    }
    // The buffer path, as memoryview() would request it.
    Py_buffer b;
    // TypeError or ValueError means the object offers no usable buffer, so the group stays
    // unnamed; any other error is passed on.
    if (PyObject_GetBuffer(o, &b, PyBUF_FULL_RO) < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return kUnnamed;
        }
        return kError;
    }
    const Py_ssize_t size = known_size >= 0 ? known_size : b.itemsize;
    const int ndim = b.ndim;
    PyBuffer_Release(&b);
    if (ndim != group.ndim) return kUnnamed;
    // Try each candidate of that size with the view its variants take.
    std::size_t stride = 1;
    // Variants are laid out with later groups varying fastest. With group sizes [2, 3] and g = 0,
    // stride is 3, so t = 1 starts at variant 3, whose parameter at the deciding position is used
    // for probing.
    for (std::size_t h = g + 1; h < spec.groups.size(); ++h) stride *= spec.groups[h].names.size();
    for (std::size_t t = 0; t < group.names.size(); ++t) {
        if (static_cast<Py_ssize_t>(group.sizes[t]) != size) continue;
        const ParamInfo& param = spec.variants[t * stride].params[group.deciding];
        // Candidates are tried in declaration order, and the first whose view accepts the object
        // wins.
        if (param.probe(o)) return static_cast<int>(t);
    }
    return kUnnamed;
}

/// The dispatcher's traceback entry, at the line of the function's first argument.
void add_dispatch_traceback(const FunctionSpec& spec) {
    add_traceback(qualified("__pyx_fused_cpdef").c_str(), spec.line_of(0));
}

PyObject* dispatch_failure(const FunctionSpec& spec, PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    add_dispatch_traceback(spec);
    return nullptr;
}

PyObject* dispatch(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec& spec = *f->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // One entry per group, with room for two.
    int names[2] = {kUnnamed, kUnnamed};
    for (std::size_t g = 0; g < spec.groups.size(); ++g) {
        const int pos = spec.groups[g].deciding;
        PyObject* arg = nullptr;
        if (nargs > pos) {
            arg = args[pos];
        } else if (kwnames) {
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
                if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), spec.args[pos]) == 0) {
                    arg = args[nargs + k];
                    break;
                }
        }
        if (!arg) {
            const Py_ssize_t n = static_cast<Py_ssize_t>(spec.args.size());
            // The count reported is the full number of declared parameters.
            PyErr_Format(PyExc_TypeError, msg::expected_at_least, n, n == 1 ? "" : "s", nargs);
            add_dispatch_traceback(spec);
            return nullptr;
        }
        names[g] = name_type(spec, g, arg);
        if (names[g] == kError) {
            add_dispatch_traceback(spec);
            return nullptr;
        }
    }
    std::size_t index = 0;
    if (spec.groups.size() == 1) {
        if (names[0] == kUnnamed) return dispatch_failure(spec, PyExc_TypeError, msg::no_matching_signature);
        index = static_cast<std::size_t>(names[0]);
    } else {
        // Every combination has its key, so an unnamed group matches all of its
        // types: more than one match is ambiguous.
        std::size_t matches = 1;
        for (std::size_t g = 0; g < spec.groups.size(); ++g)
            if (names[g] == kUnnamed) matches *= spec.groups[g].names.size();
        if (matches == 0) return dispatch_failure(spec, PyExc_TypeError, msg::no_matching_signature);
        if (matches > 1) return dispatch_failure(spec, PyExc_TypeError, msg::ambiguous_types);
        // Mixed-radix index: names [1, 2] with sizes [2, 3] gives 1·3 + 2 = 5.
        for (std::size_t g = 0; g < spec.groups.size(); ++g)
            index = index * spec.groups[g].names.size() + static_cast<std::size_t>(names[g]);
    }
    // The arguments are forwarded unchanged, so the variant binds them itself.
    return PyObject_Vectorcall((*f->variants)[index], args, nargsf, kwnames);
}

// Example: index {0, 1} for a function named f gives "__pyx_fuse_0_1f".
std::string numbered_name(const FunctionSpec& spec, const VariantInfo& v) {
    std::string name = "__pyx_fuse_";
    for (std::size_t g = 0; g < v.index.size(); ++g) {
        if (g) name += "_";
        name += std::to_string(v.index[g]);
    }
    return name + spec.name;
}

/// "name[const int[::1],int]": the parameters whose type moves with a group.
std::string variant_name(const FunctionSpec& spec, const VariantInfo& v) {
    std::string name = std::string(spec.name) + "[";
    bool first = true;
    // A parameter goes into the name only when its text differs in at least one variant.
    for (std::size_t p = 0; p < v.params.size(); ++p) {
        bool generic = false;
        for (const VariantInfo& w : spec.variants)
            if (w.params[p].text != v.params[p].text) {
                generic = true;
                break;
            }
        if (!generic) continue;
        if (!first) name += ",";
        name += v.params[p].text;
        first = false;
    }
    return name + "]";
}

std::string key_of(const FunctionSpec& spec, const VariantInfo& v) {
    std::string key;
    for (std::size_t g = 0; g < v.index.size(); ++g) {
        if (g) key += "|";
        key += spec.groups[g].names[v.index[g]];
    }
    return key;
}

}  // namespace

void add_function(PyObject* module, const FunctionSpec& spec) {
    Ref function;
    // A plain function calls its only variant directly.
    if (spec.groups.empty()) {
        function = Ref(reinterpret_cast<PyObject*>(new_function(spec, spec.variants[0].call, spec.name, spec.name)));
    } else {
        Ref table(check(PyDict_New()));
        auto variants = std::make_unique<std::vector<PyObject*>>();
        for (const VariantInfo& v : spec.variants) {
            const std::string qualname = variant_name(spec, v);
            Ref variant(reinterpret_cast<PyObject*>(
                new_function(spec, v.call, numbered_name(spec, v).c_str(), qualname.c_str())));
            if (PyDict_SetItemString(table.get(), key_of(spec, v).c_str(), variant.get()) < 0) fail();
            // The table holds the variants' references, and the dispatcher keeps the table in
            // signatures. These pointers therefore stay valid until the dispatcher's dealloc
            // deletes the vector.
            variants->push_back(variant.get());  // kept alive by the table
        }
        auto* f = new_function(spec, dispatch, spec.name, spec.name);
        function = Ref(reinterpret_cast<PyObject*>(f));
        // __signatures__ returns the read-only proxy, while function_getitem looks up in the dict
        // itself.
        f->signatures_proxy = check(PyDictProxy_New(table.get()));
        f->signatures = table.release();
        f->variants = variants.release();
    }
    // PyModule_AddObjectRef does not steal, so the module takes its own reference and the Ref
    // releases this one.
    if (PyModule_AddObjectRef(module, spec.name, function.get()) < 0) fail();
}

}  // namespace sorvane::rt
