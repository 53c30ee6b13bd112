// A parallel region of BLAS products through the runtime's region helper: each
// share multiplies its own block of A by B. Loaded with ctypes by the tests and
// the benchmark of the OpenBLAS pin, with `sgemm` taken from SciPy's table.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "runtime/blas.hpp"
#include "runtime/region.hpp"

namespace {
using Sgemm = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);

/// C_s (m × n) = A_s (m × k) · B (k × n), column-major, share s of the blocks;
/// counted as a routine of the library, as the modules' bound routines are
/// (which takes the call's pin).
void product(void* sgemm, int m, int n, int k, const float* a, const float* b, float* c, std::uint64_t s) {
    char no = 'N';
    int M = m, N = n, K = k, lda = m, ldb = k, ldc = m;
    float one = 1.0f, zero = 0.0f;
    const std::uint64_t a_block = static_cast<std::uint64_t>(m) * k, c_block = static_cast<std::uint64_t>(m) * n;
    const sorvane::rt::blas::InBlas counted;
    reinterpret_cast<Sgemm>(sgemm)(&no, &no, &M, &N, &K, &one, const_cast<float*>(a) + s * a_block, &lda,
                                   const_cast<float*>(b), &ldb, &zero, c + s * c_block, &ldc);
}
}  // namespace

/// Makes the region helper pin OpenBLAS, as a module that binds BLAS does.
extern "C" void pin_blas(void* sgemm) { sorvane::rt::blas::locate(sgemm); }

/// `shares` products in one region of at most `shares` threads.
extern "C" void products_in_region(void* sgemm, int shares, int m, int n, int k, const float* a, const float* b,
                                   float* c) {
    sorvane::rt::run_shares(static_cast<std::uint64_t>(shares),
                            [&](std::uint64_t s) { product(sgemm, m, n, k, a, b, c, s); });
}

/// The same products one after another in the calling thread, outside any
/// region, with OpenBLAS on one thread as a call of a module holds it.
extern "C" void products_in_turn(void* sgemm, int shares, int m, int n, int k, const float* a, const float* b,
                                 float* c) {
    const sorvane::rt::blas::Pin pin;
    for (int s = 0; s < shares; ++s) product(sgemm, m, n, k, a, b, c, static_cast<std::uint64_t>(s));
}

/// The largest per-thread OpenBLAS thread count that a routine of the library
/// in a share of one region sees, read through OpenBLAS's own `set_local`
/// (which returns the previous setting).
extern "C" int blas_threads_in_region(void* set_local, int shares) {
    using SetLocal = int (*)(int);
    std::atomic<int> most{0};
    sorvane::rt::run_shares(static_cast<std::uint64_t>(shares), [&](std::uint64_t) {
        const sorvane::rt::blas::InBlas counted;
        const int seen = reinterpret_cast<SetLocal>(set_local)(1);
        reinterpret_cast<SetLocal>(set_local)(seen);
        int m = most.load();
        while (seen > m && !most.compare_exchange_weak(m, seen)) {
        }
    });
    return most.load();
}
