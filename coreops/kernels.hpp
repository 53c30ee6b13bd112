// The C-level kernels that coreops exports in __pyx_capi__: their types, keys
// and signature texts. Importing modules bind them with rt::import_capi.
#pragma once

#include <utility>

#include "../runtime/kernel.hpp"

namespace sorvane::coreops::capi {

// The module name these kernels are exported under, the same name that the module spec in
// coreops/module.cpp gives.
inline constexpr const char* module_suffix = "coreops";

// Signature texts, exactly as the capsules carry them (spacing included).
inline constexpr const char* norm_signature = "float (__Pyx_memviewslice)";
// Serves both float draws, random_uniform and random_normal, which take the caller's PCG state by
// pointer and advance it.
inline constexpr const char* random_float_signature = "float (unsigned PY_LONG_LONG *)";
// The double space before the parameter list is part of the text, and a __Pyx_memviewslice
// parameter corresponds to rt::ViewRecord in the aliases below.
inline constexpr const char* thread_offset_signature =
    "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )";
// Takes the seed by value and returns the seeded state, which callers then pass by pointer to the
// draws.
inline constexpr const char* srand_signature = "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )";
// The state pointer is both read and written: each call advances it by one step.
inline constexpr const char* rand_signature = "unsigned int (unsigned PY_LONG_LONG *)";
// The bound comes first and the state second, matching randint_t.
inline constexpr const char* randint_signature = "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)";
// The thread count is the only unqualified parameter, as in bin_count_nogil_t.
inline constexpr const char* bin_count_nogil_signature =
    "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)";
// The offsets are written through a raw pointer that the caller owns.
inline constexpr const char* thread_offsets_signature =
    "void (__Pyx_memviewslice, unsigned int *, unsigned int const )";
// The wrapper in module.cpp takes these by value and passes them by address to the BLAS routine,
// so this text differs from the BLAS prototype.
inline constexpr const char* sgemm_signature =
    "void (char const , char const , int const , int const , int const , float const , float const *, int const , "
    "float const *, int const , float const , float *, int const )";
inline constexpr const char* sgemv_signature =
    "void (char const , int const , int const , float const , float const *, int const , float const *, int const , "
    "float const , float *, int const )";
// The order is queries, references, norms, output, then query count, reference count, output row
// stride and dimension.
inline constexpr const char* partial_distances_signature =
    "void (float const *, float const *, float const *, float *, unsigned int const , unsigned int const , "
    "unsigned int const , unsigned int const )";
// Shared by pop and sort, for both the max-heap and the min-heap.
inline constexpr const char* heap_signature = "void (unsigned int *, float *, unsigned int const )";
// The index and distance of the new entry come before the heap size.
inline constexpr const char* heap_replace_top_signature =
    "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )";

using ThreadRange = std::pair<unsigned int, unsigned int>;

using norm_t = float (*)(rt::ViewRecord);
using random_float_t = float (*)(unsigned long long*);
using thread_offset_t = ThreadRange (*)(rt::ViewRecord, const unsigned int, const unsigned int);
using srand_t = unsigned long long (*)(const unsigned long long);
using rand_t = unsigned int (*)(unsigned long long*);
using randint_t = unsigned int (*)(const unsigned int, unsigned long long*);
using bin_count_nogil_t = void (*)(rt::ViewRecord, rt::ViewRecord, unsigned int);
using thread_offsets_t = void (*)(rt::ViewRecord, unsigned int*, const unsigned int);
using sgemm_t = void (*)(const char, const char, const int, const int, const int, const float, const float*,
                         const int, const float*, const int, const float, float*, const int);
using sgemv_t = void (*)(const char, const int, const int, const float, const float*, const int, const float*,
                         const int, const float, float*, const int);
using partial_distances_t = void (*)(const float*, const float*, const float*, float*, const unsigned int,
                                     const unsigned int, const unsigned int, const unsigned int);
using heap_t = void (*)(unsigned int*, float*, const unsigned int);
using heap_replace_top_t = void (*)(unsigned int*, float*, const unsigned int, const float, const unsigned int);

}  // namespace sorvane::coreops::capi
