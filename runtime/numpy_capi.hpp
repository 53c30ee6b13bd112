// NumPy's C interface, for the modules that create arrays. The table pointer
// is filled by import_numpy_capi() (numpy.hpp) during module set-up.
#pragma once

#include "numpy.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL sorvane_ARRAY_API
#ifndef SORVANE_NUMPY_TABLE_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API 0x00000007 /* NumPy 1.7 */
#define NPY_TARGET_VERSION 0x00000011    /* NumPy 1.25: the oldest interface we accept */
#include <numpy/arrayobject.h>
