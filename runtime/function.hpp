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
//       static void run(rt::View<const I> indptr, rt::View<unsigned> output,
//                       rt::Threads<rt::clamped_team> num_threads);
//   };
//
// Variant names, numbered names, dispatch keys, the table order and the
// deciding arguments are all derived from the parameter types of `run`, and
// checked when the declaration compiles: one name per parameter, and every
// group decided by an array parameter whose type moves with it.
//
// Optional members, for functions with a richer Python surface (all checked
// when the declaration compiles):
//
//   static constexpr rt::Default defaults[] = {rt::none, 0.05, 4000, "0.45"};
//       defaults of the last parameters; the others are required
//   static constexpr std::size_t keyword_only = 2;
//       the last parameters are keyword-only (each needs a default)
//   static constexpr rt::Annotation annotations[] = {{"alpha", "float"}, {"return", "None"}};
//   static constexpr const char* doc = "...";
//   static constexpr int lines[] = {254, 255, 256};
//       one per parameter: the line the traceback entry names for a failure
//       to convert that argument; the first also for a failure to bind the
//       arguments and for the dispatcher's own failures (otherwise line 0)
//
// Without them every parameter is required and positional-or-keyword, and the
// count message says "exactly"; with them it says "at least" or "at most".
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "blas.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "lists.hpp"
#include "messages.hpp"
#include "module.hpp"
#include "threads.hpp"
#include "types.hpp"
#include "unwind.hpp"

namespace sorvane::rt {

// ---------------------------------------------------------------- argument holders

template <class P>
struct Arg;

// Each holder converts its argument in load(); holders with a type test run it
// in check(), once every argument is converted.

template <class T, int ND>
struct Arg<View<T, ND>> {
    Buffer<T, ND> buffer;
    void load(PyObject* o, const char*) { buffer.load(o); }
    const View<T, ND>& value() const { return buffer.value(); }
    static std::string text() { return ViewSpec<T, ND>::text(); }
    static constexpr int ndim = ND;
    static bool probe(PyObject* o) { return Buffer<std::add_const_t<T>, ND>::probe(o); }
};

/// Notes a call's `num_threads` (0: the OpenMP default) as the most threads
/// its regions start (region.hpp), whatever the function makes of it.
inline void note_num_threads(const char* name, std::uint64_t value) {
    if (std::strcmp(name, "num_threads") == 0)
        note_call_threads(value != 0 ? value : static_cast<std::uint64_t>(std::max(1, omp_get_max_threads())));
}

template <class T>
    requires std::is_integral_v<T>
struct Arg<T> {
    T v{};
    void load(PyObject* o, const char* name) {
        v = to_integer<T>(o);
        if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) note_num_threads(name, v);
    }
    T value() const { return v; }
    static std::string text() { return TypeName<T>::value; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

template <>
struct Arg<double> {
    double v{};
    void load(PyObject* o, const char*) { v = to_double(o); }
    double value() const { return v; }
    static std::string text() { return "double"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

template <>
struct Arg<float> {
    float v{};
    void load(PyObject* o, const char*) { v = to_float(to_double(o)); }
    float value() const { return v; }
    static std::string text() { return "float"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// A truth value: True and False directly, None as false, any other object by
/// its truth test (an exception from the test ends the call).
template <>
struct Arg<bool> {
    bool v = false;
    void load(PyObject* o, const char*) {
        if (o == Py_True || o == Py_False || o == Py_None) {
            v = o == Py_True;
            return;
        }
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) fail();
        v = truth != 0;
    }
    bool value() const { return v; }
    static std::string text() { return "bint"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// Any Python object, borrowed for the call.
template <>
struct Arg<PyObject*> {
    PyObject* v = nullptr;
    void load(PyObject* o, const char*) { v = o; }
    PyObject* value() const { return v; }
    static std::string text() { return "object"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// A str (or a subclass) or None, such as a dataset key used only in
/// messages. Borrowed for the call.
struct OptionalStr {
    PyObject* object = nullptr;
};

/// Its type is tested once every argument is converted: TypeError "Argument
/// 'key' has incorrect type (expected str, got int)".
template <>
struct Arg<OptionalStr> {
    OptionalStr v;
    const char* name = "";
    void load(PyObject* o, const char* arg_name) {
        v.object = o;
        name = arg_name;
    }
    void check() {
        if (v.object != Py_None && !PyUnicode_Check(v.object))
            raise(PyExc_TypeError, msg::incorrect_type, name, "str", Py_TYPE(v.object)->tp_name);
    }
    OptionalStr value() const { return v; }
    static std::string text() { return "str"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// A Python int argument, held as the int object: an exact int as given,
/// another number through int() (whose errors pass through), anything else
/// TypeError "Argument 'seed' has incorrect type (expected int, got str)".
struct PyInt {
    PyObject* object = nullptr;  // borrowed for the call
};

template <>
struct Arg<PyInt> {
    Ref held;
    void load(PyObject* o, const char* name);
    PyInt value() const { return PyInt{held.get()}; }
    static std::string text() { return "int"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// `num_threads`, an unsigned 32-bit count, with the function's thread rule.
template <ThreadRule R>
struct Arg<Threads<R>> {
    Threads<R> v{};
    void load(PyObject* o, const char* name) {
        v.requested = to_integer<unsigned int>(o);
        note_num_threads(name, v.requested);
    }
    Threads<R> value() const { return v; }
    static std::string text() { return "unsigned int"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

/// A list of arrays or matrices, passed by reference to the function.
template <>
struct Arg<const ListArg&> {
    ListArg v;
    void load(PyObject* o, const char* name) { v.bind(o, name); }
    void check() { v.check(); }
    const ListArg& value() const { return v; }
    static std::string text() { return "list"; }
    static constexpr int ndim = 0;
    static bool probe(PyObject*) { return false; }
};

// ---------------------------------------------------------------- declarations

/// The default of an optional parameter as a declaration writes it: None, an
/// int, a float or a str.
struct Default {
    enum class Kind { none, integer, real, text };
    Kind kind = Kind::none;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;
    constexpr Default(std::nullptr_t) {}
    constexpr Default(int v) : kind(Kind::integer), integer(v) {}
    constexpr Default(long long v) : kind(Kind::integer), integer(v) {}
    constexpr Default(double v) : kind(Kind::real), real(v) {}
    constexpr Default(const char* v) : kind(Kind::text), text(v) {}
    /// The Python object; new reference.
    PyObject* make() const;
};
inline constexpr std::nullptr_t none = nullptr;

/// One entry of `__annotations__`: a parameter name (or "return") and its text.
struct Annotation {
    const char* name;
    const char* text;
};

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
    std::vector<Default> defaults;      // of the last defaults.size() parameters
    std::size_t positional = 0;         // parameters that may be given by position
    std::size_t required = 0;           // leading parameters without a default
    std::vector<Annotation> annotations;
    const char* doc = nullptr;
    std::vector<int> lines;  // traceback line per argument, or empty

    /// The traceback line of a failure to bind (i = 0) or convert argument i.
    int line_of(std::size_t i) const { return i < lines.size() ? lines[i] : 0; }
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
    PyObject* defaults;  // tuple of the default objects, or null
    // Dispatchers only.
    PyObject* signatures;         // dict key -> variant
    PyObject* signatures_proxy;   // read-only view of it
    std::vector<PyObject*>* variants;  // borrowed from `signatures`, in table order
};

/// Binds vectorcall arguments to the declared parameters. Fills `slots`
/// (borrowed; omitted optional parameters from `defaults`, the tuple of the
/// spec's default objects) and returns true, or sets the binding error and
/// returns false.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                    PyObject** slots, PyObject* defaults = nullptr);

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

template <class H>
void check_argument(H& holder) {
    if constexpr (requires { holder.check(); }) holder.check();
}

/// `at` follows the argument being converted or tested, and ends past the
/// last one.
template <auto Fn, class Sig, std::size_t... I>
PyObject* invoke(const FunctionSpec& spec, PyObject** slots, std::size_t& at, std::index_sequence<I...>) {
    using Params = typename Sig::params;
    std::tuple<Arg<std::tuple_element_t<I, Params>>...> holders;
    // Converted in declared order, then type-tested in declared order; the
    // first failure unwinds.
    ((at = I, std::get<I>(holders).load(slots[I], spec.args[I])), ...);
    ((at = I, check_argument(std::get<I>(holders))), ...);
    at = Sig::count;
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
    auto* function = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec& spec = *function->spec;
    PyObject* slots[Sig::count > 0 ? Sig::count : 1];
    if (!bind_arguments(spec, args, nargsf, kwnames, slots, function->defaults)) {
        add_traceback(qualified(spec.name).c_str(), spec.line_of(0));
        return nullptr;
    }
    std::size_t at = 0;
    try {
        // A module that binds BLAS runs it on one thread for the whole call,
        // on every path (blas.hpp); elsewhere this does nothing.
        const blas::Pin pin;
        // Every region of the call runs on one team (region.hpp).
        const CallTeam team;
        return invoke<Fn, Sig>(spec, slots, at, std::make_index_sequence<Sig::count>{});
    } catch (...) {
        if (thread_ending()) throw;  // the interpreter is ending this thread at shutdown
        const int located = located_line();
        const int line = located != 0 ? located : spec.line_of(at);
        set_error_from_current_exception();
        add_traceback(qualified(spec.name).c_str(), line);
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

// ---------------------------------------------------------------- checks at compile time

template <class G>
struct GroupTypes;
template <class T0, class T1, class... Ts>
struct GroupTypes<Types<T0, T1, Ts...>> {
    using first = T0;
    using second = T1;
};

/// The parameter types of F::run<Ts...>.
template <class F, class... Ts>
using params_of = typename Signature<decltype(&F::template run<Ts...>)>::params;

/// The first position where two parameter lists differ, or -1.
template <class A, class B, std::size_t... I>
constexpr int first_difference(std::index_sequence<I...>) {
    constexpr bool same[] = {true, std::is_same_v<std::tuple_element_t<I, A>, std::tuple_element_t<I, B>>...};
    for (std::size_t i = 0; i < sizeof...(I); ++i)
        if (!same[i + 1]) return static_cast<int>(i);
    return -1;
}
template <class A, class B>
constexpr int first_difference() {
    return first_difference<A, B>(std::make_index_sequence<std::tuple_size_v<A>>{});
}

/// What a declaration implies, checked as it compiles: the parameter count
/// against the names, and for each group its deciding parameter (the first
/// whose type moves when only that group's type does), which must be an array.
template <class F, class Gs = void>
struct Declaration {
    using params = typename Signature<decltype(&F::run)>::params;
    static constexpr std::array<int, 0> deciding{};
};

template <class F, class G1>
struct Declaration<F, Groups<G1>> {
    static_assert(G1::size >= 2, "a generic group needs at least two types");
    using params = params_of<F, typename GroupTypes<G1>::first>;
    static constexpr int deciding[1] = {first_difference<params, params_of<F, typename GroupTypes<G1>::second>>()};
};

template <class F, class G1, class G2>
struct Declaration<F, Groups<G1, G2>> {
    static_assert(G1::size >= 2 && G2::size >= 2, "a generic group needs at least two types");
    using A0 = typename GroupTypes<G1>::first;
    using B0 = typename GroupTypes<G2>::first;
    using params = params_of<F, A0, B0>;
    static constexpr int deciding[2] = {first_difference<params, params_of<F, typename GroupTypes<G1>::second, B0>>(),
                                        first_difference<params, params_of<F, A0, typename GroupTypes<G2>::second>>()};
};

template <class Params>
constexpr int parameter_ndim(int p) {
    constexpr auto dims = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<int, sizeof...(I) + 1>{Arg<std::tuple_element_t<I, Params>>::ndim..., 0};
    }(std::make_index_sequence<std::tuple_size_v<Params>>{});
    return p < 0 ? 0 : dims[static_cast<std::size_t>(p)];
}

template <class F, class D>
constexpr bool check_declaration() {
    static_assert(std::size(F::args) == std::tuple_size_v<typename D::params>,
                  "args[] must name every parameter of run, one name each");
    for (int p : D::deciding)
        if (p < 0 || parameter_ndim<typename D::params>(p) < 1) return false;
    return true;
}

constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

/// The optional members: at most one default per parameter, every
/// keyword-only parameter with a default, every annotation naming a parameter
/// or "return".
template <class F>
constexpr bool check_surface() {
    constexpr std::size_t nargs = std::size(F::args);
    std::size_t ndefaults = 0, keyword_only = 0;
    if constexpr (requires { F::defaults; }) ndefaults = std::size(F::defaults);
    if constexpr (requires { F::keyword_only; }) keyword_only = F::keyword_only;
    if (ndefaults > nargs || keyword_only > ndefaults) return false;
    if constexpr (requires { F::annotations; }) {
        for (const Annotation& a : F::annotations) {
            bool found = same_text(a.name, "return");
            for (const char* name : F::args) found = found || same_text(a.name, name);
            if (!found) return false;
        }
    }
    return true;
}

template <class F>
void add_surface(FunctionSpec& spec) {
    static_assert(check_surface<F>(), "defaults: at most one per parameter and one for every keyword-only "
                                      "parameter; annotations: each names a parameter or \"return\"");
    if constexpr (requires { F::defaults; }) spec.defaults.assign(std::begin(F::defaults), std::end(F::defaults));
    if constexpr (requires { F::annotations; })
        spec.annotations.assign(std::begin(F::annotations), std::end(F::annotations));
    if constexpr (requires { F::doc; }) spec.doc = F::doc;
    if constexpr (requires { F::lines; }) {
        static_assert(std::size(F::lines) == std::size(F::args), "lines[] needs one line per parameter");
        spec.lines.assign(std::begin(F::lines), std::end(F::lines));
    }
    std::size_t keyword_only = 0;
    if constexpr (requires { F::keyword_only; }) keyword_only = F::keyword_only;
    spec.positional = spec.args.size() - keyword_only;
    spec.required = spec.args.size() - spec.defaults.size();
}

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
    if constexpr (requires { typename F::groups; }) {
        using D = Declaration<F, typename F::groups>;
        static_assert(check_declaration<F, D>(),
                      "every generic group must decide an array parameter of run: one whose type moves with it");
    } else {
        static_assert(check_declaration<F, Declaration<F>>());
    }
    static const FunctionSpec s = [] {
        FunctionSpec spec;
        spec.name = F::name;
        spec.args.assign(std::begin(F::args), std::end(F::args));
        add_surface<F>(spec);
        if constexpr (requires { typename F::groups; }) {
            using D = Declaration<F, typename F::groups>;
            add_groups<F>(spec, typename F::groups{});
            for (std::size_t g = 0; g < spec.groups.size(); ++g) {
                spec.groups[g].deciding = D::deciding[g];
                spec.groups[g].ndim = parameter_ndim<typename D::params>(D::deciding[g]);
            }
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
