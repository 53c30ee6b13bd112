// SciPy's BLAS and LAPACK routines for compiled extensions, as capsules in the
// __pyx_capi__ tables of scipy.linalg.cython_blas and cython_lapack. Every
// argument is passed by address, in reference BLAS order.
#pragma once

namespace sorvane::rt::scipy {

inline constexpr const char* blas_module = "scipy.linalg.cython_blas";
inline constexpr const char* lapack_module = "scipy.linalg.cython_lapack";

inline constexpr const char* sgemm_signature =
    "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
inline constexpr const char* sgemv_signature =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
inline constexpr const char* sgesdd_signature =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, int *, "
    "int *)";

using sgemm_t = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using sgemv_t = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using sgesdd_t = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*, float*, int*, int*,
                          int*);

}  // namespace sorvane::rt::scipy
