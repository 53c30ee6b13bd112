// Binding side of the stacking functions (stacking.cpp): they read Python
// lists of arrays and sparse matrices into the descriptors of gather.hpp,
// check everything before any output is written, and create their results.
#pragma once

#include "../runtime/runtime.hpp"

namespace sorvane::coreops::stacking {

/// 1 is the serial path; 0 is the OpenMP default team; no cap.
inline constexpr rt::ThreadRule hstack_rule{rt::Zero::Default, false, true};

template <class U, class I>
void csr_hstack(const rt::ListArg& arrays, rt::View<const I> offsets, rt::View<U> data, rt::View<I> indices,
                rt::View<I> indptr, unsigned int num_major, rt::Threads<hstack_rule> num_threads);

/// `arrays` as the offset arrays of stacked CSR matrices; the result is a new
/// int32 or int64 array.
template <class I>
rt::Ref concatenate_indptrs(const rt::ListArg& arrays, rt::Threads<rt::one_or_more> num_threads);

rt::Ref concatenate_dense(PyObject* module, const rt::ListArg& arrays, rt::Threads<rt::one_or_more> num_threads);

}  // namespace sorvane::coreops::stacking
