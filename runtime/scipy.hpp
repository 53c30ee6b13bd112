// SciPy's BLAS and LAPACK routines for compiled extensions, as descriptors of
// the capsules in the `__pyx_capi__` tables of scipy.linalg.cython_blas and
// cython_lapack (bind them with rt::import_capi). Every argument is passed by
// address, in reference BLAS order. Each runs inside the BLAS library
// (`in_blas`): its calls are counted so that a fork never splits one
// (blas::InBlas). The signature texts are those of the
// SciPy release we build and test against; the tests compare them with the
// installed SciPy's capsules.
#pragma once

namespace sorvane::rt::scipy {

inline constexpr const char* blas_module = "scipy.linalg.cython_blas";
inline constexpr const char* lapack_module = "scipy.linalg.cython_lapack";

struct sgemm {
    static constexpr const char* name = "sgemm";
    static constexpr const char* signature =
        "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
    using function = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*,
                              int*);
    static constexpr bool blas = true;
    static constexpr bool in_blas = true;
};

struct sgemv {
    static constexpr const char* name = "sgemv";
    static constexpr const char* signature =
        "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
    using function = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
    static constexpr bool blas = true;
    static constexpr bool in_blas = true;
};

struct sgesdd {
    static constexpr const char* name = "sgesdd";
    static constexpr const char* signature =
        "void (char *, int *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
        "__pyx_t_5scipy_6linalg_13cython_lapack_s *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
        "__pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, int *, "
        "int *)";
    using function = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*, float*, int*, int*,
                              int*);
    static constexpr bool blas = true;  // its products run in OpenBLAS
    static constexpr bool in_blas = true;
};

}  // namespace sorvane::rt::scipy
