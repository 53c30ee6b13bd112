// The C-level API of coreops: the kernels it publishes in `__pyx_capi__`, each
// declared once here as a descriptor (runtime/capi.hpp). coreops exports them
// from these declarations; importing modules bind them with one line each:
//
//   rt::CFunction<coreops::capi::get_thread_offset> g_split;
//   rt::import_capi(rt::level_module("coreops").c_str(), g_split);  // in the module's set-up
//   auto rows = g_split.of<I>()(coreops::capi::record_of(indptr), t, T);
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "../runtime/types.hpp"
#include "../runtime/view.hpp"

namespace sorvane::coreops::capi {

/// The view record passed by value to exported kernels in place of a typed
/// view: owner, first element, then extent, stride and suboffset of up to
/// eight dimensions. The kernels read only the first element and extent.
struct ViewRecord {
    // record_of leaves owner null, because `r{}` value-initialises every field, and view_of never
    // reads it, so a record carries no ownership of the memory it points at.
    void* owner;
    // Points at the first element as raw bytes; record_of casts away const here, so one record
    // type serves both const and mutable views.
    char* data;
    // Only shape[0] is written by record_of and read by view_of; the other seven extents stay
    // zero.
    std::int64_t shape[8];
    // record_of sets strides[0] to the element size (4 for a 4-byte element), describing a
    // contiguous vector.
    std::int64_t strides[8];
    // Set to −1 in every slot, which in the Python buffer protocol marks a dimension as needing no
    // pointer indirection.
    std::int64_t suboffsets[8];
};

template <class T>
ViewRecord record_of(const rt::View<T, 1>& v) {
    ViewRecord r{};
    // The cast drops const only to fit the char* field; the kernel side rebuilds a typed view
    // through view_of.
    r.data = reinterpret_cast<char*>(const_cast<std::remove_const_t<T>*>(v.data));
    r.shape[0] = static_cast<std::int64_t>(v.shape[0]);
    r.strides[0] = sizeof(T);
    for (auto& s : r.suboffsets) s = -1;
    return r;
}

// Rebuilds a one-dimensional view from data and shape[0] alone, ignoring strides, so it relies on
// the contiguous layout record_of writes.
template <class T>
rt::View<T, 1> view_of(const ViewRecord& r) {
    return rt::View<T, 1>{reinterpret_cast<T*>(r.data), {static_cast<std::size_t>(r.shape[0])}};
}

/// (first row, end row) of one thread of a team.
using ThreadRange = std::pair<unsigned int, unsigned int>;

// Signature texts are exactly as the capsules carry them, spacing included.

struct norm {
    static constexpr const char* name = "norm";
    // The function pointer type below must agree with this text, with ViewRecord standing for each
    // __Pyx_memviewslice.
    static constexpr const char* signature = "float (__Pyx_memviewslice)";
    using function = float (*)(ViewRecord);
};

struct random_normal {
    static constexpr const char* name = "random_normal";
    static constexpr const char* signature = "float (unsigned PY_LONG_LONG *)";
    using function = float (*)(unsigned long long*);
};

struct random_uniform {
    static constexpr const char* name = "random_uniform";
    // Shares random_normal's text because both take the state by pointer and return float; editing
    // one signature edits both.
    static constexpr const char* signature = random_normal::signature;
    using function = float (*)(unsigned long long*);
};

struct get_thread_offset {
    static constexpr const char* name = "get_thread_offset";
    // The double space after the pair type and the space before each comma are kept verbatim.
    static constexpr const char* signature =
        "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )";
    using function = ThreadRange (*)(ViewRecord, const unsigned int, const unsigned int);
    using group = rt::IndexTypes;
    // group names the element types the kernel is exported for, and param<T> the typed view that
    // its ViewRecord stands for at each of them.
    template <class T>
    using param = rt::View<const T>;
};

struct srand {
    static constexpr const char* name = "srand";
    // Takes its 64-bit argument by value, where rand and randint take the state through a pointer.
    static constexpr const char* signature = "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )";
    using function = unsigned long long (*)(const unsigned long long);
};

struct rand {
    static constexpr const char* name = "rand";
    static constexpr const char* signature = "unsigned int (unsigned PY_LONG_LONG *)";
    using function = unsigned int (*)(unsigned long long*);
};

struct randint {
    static constexpr const char* name = "randint";
    // The bound comes first and the state pointer last, matching the function type.
    static constexpr const char* signature = "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)";
    using function = unsigned int (*)(const unsigned int, unsigned long long*);
};

struct bin_count_nogil {
    static constexpr const char* name = "bin_count_nogil";
    static constexpr const char* signature = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)";
    using function = void (*)(ViewRecord, ViewRecord, unsigned int);
    using group = rt::LabelTypes;
    // Uses LabelTypes rather than IndexTypes, so its element types are chosen apart from those of
    // the offset kernels.
    template <class T>
    using param = rt::View<const T>;
};

struct get_thread_offsets {
    static constexpr const char* name = "get_thread_offsets";
    // Writes its results through the unsigned int pointer instead of returning one pair like
    // get_thread_offset.
    static constexpr const char* signature = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )";
    using function = void (*)(ViewRecord, unsigned int*, const unsigned int);
    using group = rt::IndexTypes;
    template <class T>
    using param = rt::View<const T>;
};

struct sgemm {
    static constexpr const char* name = "sgemm";
    // The parameters follow standard BLAS sgemm order: two transpose flags, m, n, k, alpha, A,
    // lda, B, ldb, beta, C, ldc.
    static constexpr const char* signature =
        "void (char const , char const , int const , int const , int const , float const , float const *, int const , "
        "float const *, int const , float const , float *, int const )";
    using function = void (*)(const char, const char, const int, const int, const int, const float, const float*,
                              const int, const float*, const int, const float, float*, const int);
    // Only sgemm, sgemv and partial_distances define blas; code that tests the member must allow
    // for descriptors that lack it.
    static constexpr bool blas = true;
};

struct sgemv {
    static constexpr const char* name = "sgemv";
    // Standard BLAS sgemv order: transpose flag, m, n, alpha, A, lda, x, incx, beta, y, incy.
    static constexpr const char* signature =
        "void (char const , int const , int const , float const , float const *, int const , float const *, int const , "
        "float const , float *, int const )";
    using function = void (*)(const char, const int, const int, const float, const float*, const int, const float*,
                              const int, const float, float*, const int);
    static constexpr bool blas = true;
};

struct partial_distances {
    static constexpr const char* name = "partial_distances";
    static constexpr const char* signature =
        "void (float const *, float const *, float const *, float *, unsigned int const , unsigned int const , "
        "unsigned int const , unsigned int const )";
    using function = void (*)(const float*, const float*, const float*, float*, const unsigned int,
                              const unsigned int, const unsigned int, const unsigned int);
    static constexpr bool blas = true;
};

// Stamps out one descriptor per heap kernel; #kernel stringises the argument, so each exported
// name equals its struct name.
#define SORVANE_HEAP_KERNEL(kernel)                                                                   \
    struct kernel {                                                                                   \
        static constexpr const char* name = #kernel;                                                  \
        static constexpr const char* signature = "void (unsigned int *, float *, unsigned int const )"; \
        using function = void (*)(unsigned int*, float*, const unsigned int);                         \
    };
// These four kernels share one signature; the replace-top pair below adds a float and an unsigned
// int parameter.
SORVANE_HEAP_KERNEL(max_heap_pop)
SORVANE_HEAP_KERNEL(max_heap_sort)
SORVANE_HEAP_KERNEL(min_heap_pop)
SORVANE_HEAP_KERNEL(min_heap_sort)
#undef SORVANE_HEAP_KERNEL

#define SORVANE_HEAP_REPLACE_TOP(kernel)                                                           \
    struct kernel {                                                                                \
        static constexpr const char* name = #kernel;                                               \
        static constexpr const char* signature =                                                   \
            "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"; \
        using function = void (*)(unsigned int*, float*, const unsigned int, const float, const unsigned int); \
    };
SORVANE_HEAP_REPLACE_TOP(max_heap_replace_top)
SORVANE_HEAP_REPLACE_TOP(min_heap_replace_top)
#undef SORVANE_HEAP_REPLACE_TOP

}  // namespace sorvane::coreops::capi
