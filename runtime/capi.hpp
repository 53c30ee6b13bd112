// C-level function tables (`__pyx_capi__`): a kernel is declared once, on the
// exporting side, as a descriptor; the exporter publishes it and importers bind
// it from that one declaration, with typed function pointers and no keys or
// signature texts written by hand.
//
//   struct norm {                                   // a plain kernel
//       static constexpr const char* name = "norm";
//       static constexpr const char* signature = "float (__Pyx_memviewslice)";
//       using function = float (*)(ViewRecord);
//   };
//   struct get_thread_offset {                      // a type-generic kernel
//       static constexpr const char* name = "get_thread_offset";
//       static constexpr const char* signature = "…";
//       using function = ThreadRange (*)(ViewRecord, const unsigned int, const unsigned int);
//       using group = rt::IndexTypes;               // one function per type
//       template <class T> using param = rt::View<const T>;  // the argument that carries it
//   };
//
// A plain kernel is published under its name. A generic one is published once
// per type under "__pyx_fuse_<i><name>", i counting the group's types in
// order, and under "<name>[<param>]" ("get_thread_offset[const int[::1]]"),
// the bracketed keys entered in the order of their texts. A kernel that calls
// BLAS or LAPACK adds `static constexpr bool blas = true`: every call of a
// module that binds one runs OpenBLAS on one thread (blas.hpp).
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "blas.hpp"
#include "buffer.hpp"

namespace sorvane::rt {

template <class D>
concept GenericKernel = requires { typename D::group; };

template <class D>
constexpr bool calls_blas() {
    if constexpr (requires { D::blas; })
        return D::blas;
    else
        return false;
}

/// A routine of the BLAS library itself (`static constexpr bool in_blas =
/// true`), whose calls are counted for fork (blas::InBlas).
template <class D>
constexpr bool runs_in_blas() {
    if constexpr (requires { D::in_blas; })
        return D::in_blas;
    else
        return false;
}

/// The function an importer calls for a routine that runs in BLAS: the bound
/// one, counted while it runs.
template <class D, class F>
struct InBlasCall;
template <class D, class R, class... A>
struct InBlasCall<D, R (*)(A...)> {
    static inline void* const* bound = nullptr;  // the importer's slot
    static R call(A... args) {
        const blas::InBlas counted;
        return reinterpret_cast<R (*)(A...)>(*bound)(args...);
    }
};

template <class V>
struct ParamText;
template <class T, int ND>
struct ParamText<View<T, ND>> {
    static std::string text() { return ViewSpec<T, ND>::text(); }
};

/// "__pyx_fuse_<i><name>"
std::string numbered_key(const char* name, std::size_t i);

/// The key texts of a generic kernel, one per type of its group, in order.
template <GenericKernel D, class... Ts>
std::vector<std::string> bracketed_keys(Types<Ts...>) {
    return {std::string(D::name) + "[" + ParamText<typename D::template param<Ts>>::text() + "]"...};
}

// ---------------------------------------------------------------- import

/// One key to bind: a generic kernel's function has a bracketed and a numbered
/// key, a plain kernel only its plain key (`numbered`).
struct CapiEntry {
    std::string bracketed;  // empty for a plain kernel
    std::string numbered;
    const char* signature;
    void** slot;
};

/// Imports `module_name`, reads its `__pyx_capi__` and binds the entries in
/// two passes: bracketed keys first (a missing one is tolerated), then the
/// numbered or plain key of every slot still empty. The messages are the
/// table's own (capi_missing, capi_wrong_signature).
void import_entries(const char* module_name, std::vector<CapiEntry>& entries);

/// Finds OpenBLAS through SciPy's BLAS table (or takes what another module
/// found), for the pins of this module's calls.
void locate_blas() noexcept;

/// An importer's binding of kernel D: its address, or one per type.
template <class D>
class CFunction {
public:
    using descriptor = D;
    using function = typename D::function;

    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }
    function get() const {
        if constexpr (runs_in_blas<D>())
            return address_ ? &InBlasCall<D, function>::call : nullptr;
        else
            return reinterpret_cast<function>(address_);
    }
    bool bound() const { return address_ != nullptr; }

    void add_entries(std::vector<CapiEntry>& out) {
        if constexpr (runs_in_blas<D>()) InBlasCall<D, function>::bound = &address_;
        out.push_back({std::string(), D::name, D::signature, &address_});
    }

private:
    void* address_ = nullptr;
};

template <GenericKernel D>
class CFunction<D> {
public:
    using descriptor = D;
    using function = typename D::function;
    using group = typename D::group;

    /// The function for element type T of the group.
    template <class T>
    function of() const {
        return reinterpret_cast<function>(addresses_[index<T>(group{})]);
    }

    void add_entries(std::vector<CapiEntry>& out) {
        const std::vector<std::string> brackets = bracketed_keys<D>(group{});
        for (std::size_t i = 0; i < group::size; ++i)
            out.push_back({brackets[i], numbered_key(D::name, i), D::signature, &addresses_[i]});
    }

private:
    template <class T, class... Ts>
    static constexpr std::size_t index(Types<Ts...>) {
        constexpr bool match[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (match[i]) return i;
        return sizeof...(Ts);
    }
    std::array<void*, group::size> addresses_{};
};

/// Binds every slot from `module_name`'s table, in the two passes of
/// import_entries; one line per kernel at the importer.
template <class... Slots>
void import_capi(const char* module_name, Slots&... slots) {
    std::vector<CapiEntry> entries;
    (slots.add_entries(entries), ...);
    import_entries(module_name, entries);
    if constexpr ((calls_blas<typename Slots::descriptor>() || ...)) locate_blas();
}

// ---------------------------------------------------------------- export

/// The exporting module's `__pyx_capi__`, found or made at construction.
class CapiTable {
public:
    explicit CapiTable(PyObject* module);

    template <class D>
        requires(!GenericKernel<D>)
    void add(typename D::function f) {
        add_entry(D::name, reinterpret_cast<void*>(f), D::signature);
    }

    /// `pick` names the function of each type: []<class T> { return &kernel<T>; }
    template <GenericKernel D, class Pick>
    void add(Pick pick) {
        add_generic<D>(pick, typename D::group{});
    }

private:
    template <class D, class Pick, class... Ts>
    void add_generic(Pick pick, Types<Ts...> group) {
        static_assert((std::is_same_v<decltype(pick.template operator()<Ts>()), typename D::function> && ...),
                      "each exported function must have the descriptor's function type");
        void* addresses[] = {reinterpret_cast<void*>(pick.template operator()<Ts>())...};
        for (std::size_t i = 0; i < group.size; ++i)
            add_entry(numbered_key(D::name, i).c_str(), addresses[i], D::signature);
        add_bracketed(bracketed_keys<D>(group), addresses, D::signature);
    }
    void add_entry(const char* key, void* address, const char* signature);
    void add_bracketed(std::vector<std::string> keys, void* const* addresses, const char* signature);

    PyObject* table_;
};

}  // namespace sorvane::rt
