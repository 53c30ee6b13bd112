// Python-visible function objects: plain functions, type variants and the
// dispatchers that pick a variant from the dtypes of the deciding arguments.
//
// A module declares a function as a struct:
//
//   struct GetnnzCsr {
//       static constexpr const char* name = "getnnz_csr";
//       static constexpr const char* args[] = {"indptr", "output", "num_threads"};
//       using groups = rt::Groups<rt::IndexTypes>;
//       template <class I>
//       static void run(rt::View<const I> indptr, rt::View<unsigned> output, unsigned num_threads);
//   };
//
// Variant names, numbered names, dispatch keys, the table order and the
// deciding arguments are all derived from the parameter types of `run`.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "python.hpp"

namespace sorvane::rt {

template <class... Ts>
struct Types {
    static constexpr std::size_t size = sizeof...(Ts);
};
template <class... Gs>
struct Groups {
    static constexpr std::size_t size = sizeof...(Gs);
};

using IndexTypes = Types<int, long long>;
using LabelTypes = Types<int, unsigned int, long long, unsigned long long>;
using ValueTypes = Types<int, unsigned int, long long, unsigned long long, float, double>;

// ---------------------------------------------------------------- argument holders

template <class P>
struct Arg;

template <class T, int ND>
struct Arg<View<T, ND>> {
    Buffer<T, ND> buffer;
    void load(PyObject* o) { buffer.load(o); }
    const View<T, ND>& value() const { return buffer.value(); }
    static std::string text() { return ViewSpec<T, ND>::name() + (ND == 1 ? "[::1]" : "[:, ::1]"); }
    static constexpr int ndim = ND;
    static bool probe(PyObject* o) { return Buffer<std::add_const_t<T>, ND>::probe(o); }
};

template <class T>
    requires std::is_integral_v<T>
struct Arg<T> {
    T v{};
    void load(PyObject* o) { v = to_integer<T>(o); }
    T value() const { return v; }
    static std::string text() { return TypeName<T>::value; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

template <>
struct Arg<double> {
    double v{};
    void load(PyObject* o) { v = to_double(o); }
    double value() const { return v; }
    static std::string text() { return "double"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

template <>
struct Arg<float> {
    float v{};
    void load(PyObject* o) { v = to_float(to_double(o)); }
    float value() const { return v; }
    static std::string text() { return "float"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// Any Python object, borrowed for the call.
template <>
struct Arg<PyObject*> {
    PyObject* v = nullptr;
    void load(PyObject* o) { v = o; }
    PyObject* value() const { return v; }
    static std::string text() { return "object"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

// ---------------------------------------------------------------- declarations

struct ParamInfo {
    std::string text;  // "const int[::1]", "unsigned int", "object"
    int ndim;
    bool (*probe)(PyObject*);
};

struct FunctionSpec;

struct VariantInfo {
    vectorcallfunc call;
    std::vector<ParamInfo> params;
    std::vector<int> index;  // position of its type in each group
};

struct GroupInfo {
    std::vector<const char*> names;  // C type names, in table order
    std::vector<char> kinds;         // 'i', 'u', 'f'
    std::vector<std::size_t> sizes;
    int deciding = -1;      // position of the deciding argument
    int ndim = 1;           // its dimension count
};

struct FunctionSpec {
    const char* name;
    std::vector<const char*> args;
    std::vector<GroupInfo> groups;      // empty for a plain function
    std::vector<VariantInfo> variants;  // one for a plain function; else the product, first group slowest
};

/// The object layout shared by plain functions, variants and dispatchers.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* dict;
    // Dispatchers only.
    PyObject* signatures;         // dict key -> variant
    PyObject* signatures_proxy;   // read-only view of it
    std::vector<PyObject*>* variants;  // borrowed from `signatures`, in table order
};

/// Binds vectorcall arguments to the declared parameters. Fills `slots`
/// (borrowed) and returns true, or sets the binding error and returns false.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                    PyObject** slots);

template <class R>
PyObject* to_python(R&& r) {
    if constexpr (std::is_same_v<std::decay_t<R>, bool>)
        return PyBool_FromLong(r ? 1 : 0);
    else if constexpr (std::is_same_v<std::decay_t<R>, Ref>)
        return r.release();
    else
        return r;  // PyObject*, new reference
}

template <class F>
struct Signature;
template <class R, class... Ps>
struct Signature<R (*)(Ps...)> {
    using result = R;
    using params = std::tuple<Ps...>;
    static constexpr std::size_t count = sizeof...(Ps);
    static std::vector<ParamInfo> info() { return {ParamInfo{Arg<Ps>::text(), Arg<Ps>::ndim, &Arg<Ps>::probe}...}; }
};

template <auto Fn, class Sig, std::size_t... I>
PyObject* invoke(PyObject** slots, std::index_sequence<I...>) {
    using Params = typename Sig::params;
    std::tuple<Arg<std::tuple_element_t<I, Params>>...> holders;
    // Converted in declared order; the first failure unwinds.
    (std::get<I>(holders).load(slots[I]), ...);
    if constexpr (std::is_void_v<typename Sig::result>) {
        Fn(std::get<I>(holders).value()...);
        Py_RETURN_NONE;
    } else {
        PyObject* result = to_python(Fn(std::get<I>(holders).value()...));
        if (!result) fail();
        return result;
    }
}

template <auto Fn>
PyObject* call_variant(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    using Sig = Signature<decltype(Fn)>;
    const FunctionSpec& spec = *reinterpret_cast<FunctionObject*>(self)->spec;
    PyObject* slots[Sig::count > 0 ? Sig::count : 1];
    if (!bind_arguments(spec, args, nargsf, kwnames, slots)) {
        add_traceback(qualified(spec.name).c_str());
        return nullptr;
    }
    try {
        return invoke<Fn, Sig>(slots, std::make_index_sequence<Sig::count>{});
    } catch (...) {
        set_error_from_current_exception();
        add_traceback(qualified(spec.name).c_str());
        return nullptr;
    }
}

// ---------------------------------------------------------------- building specs

template <class... Ts>
GroupInfo group_info(Types<Ts...>) {
    GroupInfo g;
    g.names = {TypeName<Ts>::value...};
    g.kinds = {TypeName<Ts>::kind...};
    g.sizes = {sizeof(Ts)...};
    return g;
}

template <auto Fn>
VariantInfo variant_info(std::vector<int> index) {
    return VariantInfo{&call_variant<Fn>, Signature<decltype(Fn)>::info(), std::move(index)};
}

template <class F, class... As>
void add_variants_1(FunctionSpec& s, Types<As...>) {
    int i = 0;
    (s.variants.push_back(variant_info<&F::template run<As>>({i++})), ...);
}

template <class F, class A, class... Bs>
void add_variants_row(FunctionSpec& s, int i, Types<Bs...>) {
    int j = 0;
    (s.variants.push_back(variant_info<&F::template run<A, Bs>>({i, j++})), ...);
}

template <class F, class G2, class... As>
void add_variants_2(FunctionSpec& s, Types<As...>) {
    int i = 0;
    (add_variants_row<F, As>(s, i++, G2{}), ...);
}

/// Finds each group's deciding argument: the first parameter whose type
/// changes when only that group's type changes.
void derive_deciding_arguments(FunctionSpec& s);

template <class F, class G1>
void add_groups(FunctionSpec& s, Groups<G1>) {
    s.groups = {group_info(G1{})};
    add_variants_1<F>(s, G1{});
}
template <class F, class G1, class G2>
void add_groups(FunctionSpec& s, Groups<G1, G2>) {
    s.groups = {group_info(G1{}), group_info(G2{})};
    add_variants_2<F, G2>(s, G1{});
}

/// The spec of a declared function, built once.
template <class F>
const FunctionSpec& declare() {
    static const FunctionSpec s = [] {
        FunctionSpec spec;
        spec.name = F::name;
        spec.args.assign(std::begin(F::args), std::end(F::args));
        if constexpr (requires { typename F::groups; }) {
            add_groups<F>(spec, typename F::groups{});
            derive_deciding_arguments(spec);
        } else {
            spec.variants.push_back(variant_info<&F::run>({}));
        }
        return spec;
    }();
    return s;
}

/// Creates the function object of `spec` (a dispatcher with its variants when
/// the function is type-generic) and stores it in the module.
void add_function(PyObject* module, const FunctionSpec& spec);

}  // namespace sorvane::rt
