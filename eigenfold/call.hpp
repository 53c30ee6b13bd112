// What one call of irlba is given: its options, the caller's triples, the
// routines bound at import, and the phases it reports to its host.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "../coreops/capi.hpp"
#include "../runtime/kernel.hpp"
#include "../runtime/scipy.hpp"
#include "operators.hpp"

namespace sorvane::eigenfold {

/// What a run is doing, reported to the host as each phase begins, with the
/// end of every pass: a profiler can time them; the module's host ignores
/// them.
enum class Phase : int {
    setup,                // checks, buffers, σ, start vector
    matvec,               // Z·V_j (the product with X, its scaling and centring)
    cells_orthogonalise,  // U_j against the earlier columns, its norm and scaling
    rmatvec,              // Zᵀ·U_j (the product with Xᵀ and its scaling)
    genes_orthogonalise,  // V_(j+1) or the remainder against V, its norm and scaling
    second_pass,          // a second Gram–Schmidt pass, on either side
    svd,                  // the small SVD and the convergence test
    restart_u,            // U·Ub
    restart_v,            // V·Vbtᵀ, the new B
    components,           // PCs = U·Ub·diag(Sb)
    probe,                // the probe for values the converged triplets lack
    achieved,             // a converged result's values against what its directions achieve
    count
};

/// The routines bound at import.
template <class I>
struct Services {
    coreops::capi::sgemm::function sgemm;
    coreops::capi::sgemv::function sgemv;
    rt::scipy::sgesdd::function sgesdd;
    coreops::capi::norm::function norm_record;
    coreops::capi::random_normal::function random_normal;
    coreops::capi::srand::function srand;
    coreops::capi::get_thread_offsets::function thread_offsets;  // the variant for I

    float norm(const float* v, std::uint64_t n) const {
        return norm_record(coreops::capi::record_of(rt::View<const float>{v, {n}}));
    }
};

/// One compressed triple as the caller passed it.
template <class I>
struct Triple {
    rt::View<const float> data;
    rt::View<const I> indices;
    rt::View<const I> indptr;
    Compressed<I> compressed() const { return {data.data, indices.data, indptr.data}; }
};

struct Options {
    std::uint64_t num_cells;
    std::uint32_t num_genes, k, subspace_size;
    float tolerance;
    std::uint32_t max_iterations;
    std::uint64_t seed;
    bool match_parallel, is_csr;
    std::uint32_t num_threads;  // at least 1
    std::uint64_t chunk_size;
};

inline std::string message(const char* format, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return buffer;
}

/// Uninitialised float32 storage; a count that cannot be allocated raises
/// MemoryError.
template <class T>
std::unique_ptr<T[]> allocate(std::uint64_t count) {
    return std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(count));
}

}  // namespace sorvane::eigenfold
