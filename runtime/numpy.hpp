// NumPy at set-up and at call time: its C interface table, the checks of its
// type objects, and its ndarray type.
#pragma once

#include "python.hpp"

namespace sorvane::rt {

/// Imports NumPy's C interface table ("numpy._core.multiarray failed to import").
void import_numpy_capi();
/// Checks NumPy's type objects against the sizes of the headers we build with.
void check_numpy_types();
/// Finds NumPy's ndarray type, cached once found; null when NumPy is missing.
PyObject* ndarray_type();
/// TypeError "Cannot convert <type> to numpy.ndarray" unless `o` is an ndarray
/// (or a subclass), or None when `allow_none`.
void require_ndarray(PyObject* o, bool allow_none);

}  // namespace sorvane::rt
