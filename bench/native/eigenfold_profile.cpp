// irlba with a host that times its phases per pass, and a plain streaming read
// of a compressed triple, for bench/profile_eigenfold.py. Loaded with ctypes;
// the bound routines come from coreops' and SciPy's capsules.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "eigenfold/irlba.hpp"

namespace {

using namespace sorvane;
using eigenfold::Phase;
using Clock = std::chrono::steady_clock;

constexpr int kPhases = static_cast<int>(Phase::count);

/// Seconds per phase, per pass; the pass's steps in the first column.
struct Timing {
    std::vector<double> rows;  // per pass: steps, then kPhases times
    double current[kPhases] = {};
    Phase phase = Phase::setup;
    Clock::time_point last = Clock::now();

    void close() {
        const Clock::time_point now = Clock::now();
        current[static_cast<int>(phase)] += std::chrono::duration<double>(now - last).count();
        last = now;
    }
};

struct ProfileHost {
    Timing* t;
    void check_signals() const {}
    template <class F>
    void unlocked(F&& f) const {
        f();
    }
    template <class F>
    void unlocked_if(bool, F&& f) const {
        f();
    }
    void phase(Phase p) const {
        t->close();
        t->phase = p;
    }
    void pass_end(std::uint32_t steps) const {
        t->close();
        t->rows.push_back(steps);
        for (int p = 0; p < kPhases; ++p) t->rows.push_back(t->current[p]);
        std::fill(t->current, t->current + kPhases, 0.0);
    }
};

}  // namespace

extern "C" int eigenfold_phases() { return kPhases; }

/// Finds OpenBLAS's thread controls from SciPy's `sgemm`, as a module that
/// binds BLAS does at import; each profiled call then holds it at one thread.
extern "C" void eigenfold_locate_blas(void* sgemm) { rt::blas::locate(sgemm); }

/// Runs irlba (int32 indices) and writes one row of 1 + phases doubles per
/// pass into `table` (room for `max_rows`), then one row of the time after the
/// last pass (svd, restart and components of the last one included). Returns
/// the rows written, negated when irlba did not converge; -1000000 on error.
extern "C" int eigenfold_profile(void* sgemm, void* sgemv, void* sgesdd, void* norm, void* random_normal, void* srand,
                                 void* thread_offsets, const float* data_mv, const int* indices_mv,
                                 const int* indptr_mv, std::uint64_t nnz_mv, const float* data_rmv,
                                 const int* indices_rmv, const int* indptr_rmv, std::uint64_t nnz_rmv,
                                 std::uint64_t num_cells, std::uint32_t num_genes, std::uint32_t k,
                                 std::uint32_t subspace_size, float tolerance, std::uint32_t max_iterations,
                                 std::uint64_t seed, int match_parallel, int is_csr, std::uint32_t num_threads,
                                 std::uint64_t chunk_size, float* pcs, double* table, int max_rows) {
    try {
        const eigenfold::Services<int> services{
            reinterpret_cast<coreops::capi::sgemm::function>(sgemm),
            reinterpret_cast<coreops::capi::sgemv::function>(sgemv),
            reinterpret_cast<rt::scipy::sgesdd::function>(sgesdd),
            reinterpret_cast<coreops::capi::norm::function>(norm),
            reinterpret_cast<coreops::capi::random_normal::function>(random_normal),
            reinterpret_cast<coreops::capi::srand::function>(srand),
            reinterpret_cast<coreops::capi::get_thread_offsets::function>(thread_offsets)};
        const bool serial = num_threads == 1 && !match_parallel;
        const std::uint64_t mv_rows = serial ? (is_csr ? num_cells : num_genes) : num_cells;
        const std::uint64_t rmv_rows = serial ? (is_csr ? num_cells : num_genes) : num_genes;
        const eigenfold::Triple<int> mv{{data_mv, {nnz_mv}}, {indices_mv, {nnz_mv}}, {indptr_mv, {mv_rows + 1}}};
        const eigenfold::Triple<int> rmv{{data_rmv, {nnz_rmv}}, {indices_rmv, {nnz_rmv}}, {indptr_rmv, {rmv_rows + 1}}};
        const eigenfold::Options options{num_cells, num_genes,     k,    subspace_size, tolerance, max_iterations, seed,
                                         match_parallel != 0, is_csr != 0, num_threads, chunk_size};
        rt::View<float, 2> out{pcs, {static_cast<std::size_t>(num_cells), static_cast<std::size_t>(k)}};
        Timing timing;
        // The routines are called here directly, not through a module's bound
        // ones: the pin is taken for the whole run.
        const rt::blas::Pin pin;
        pin.now();
        const bool converged = eigenfold::irlba(services, ProfileHost{&timing}, mv, rmv, options, out);
        timing.close();
        timing.rows.push_back(0);
        for (int p = 0; p < kPhases; ++p) timing.rows.push_back(timing.current[p]);
        const int rows = static_cast<int>(timing.rows.size() / (kPhases + 1));
        const int kept = std::min(rows, max_rows);
        std::memcpy(table, timing.rows.data(), sizeof(double) * kept * (kPhases + 1));
        return converged ? kept : -kept;
    } catch (...) {
        return -1000000;
    }
}

/// Seconds to read a triple's data, indices and offsets once on `threads`
/// threads (a static split of each array), the least of `repeat` reads.
extern "C" double stream_triple(const float* data, const int* indices, std::uint64_t nnz, const int* indptr,
                                std::uint64_t rows, int threads, int repeat, double* sink) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const Clock::time_point start = Clock::now();
        double total = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : total)
        {
            const std::uint64_t t = omp_get_thread_num(), T = omp_get_num_threads();
            // Sixteen lanes of each, so the read is not held up by a chain of
            // adds or xors.
            float s[16] = {};
            std::int32_t m[16] = {};
            const std::uint64_t first = nnz * t / T, end = nnz * (t + 1) / T;
            std::uint64_t i = first;
            for (; i + 16 <= end; i += 16)
                for (int l = 0; l < 16; ++l) {
                    s[l] += data[i + l];
                    m[l] ^= indices[i + l];
                }
            for (; i < end; ++i) m[0] ^= indices[i];
            for (std::uint64_t r = (rows + 1) * t / T; r < (rows + 1) * (t + 1) / T; ++r) m[0] ^= indptr[r];
            for (int l = 0; l < 16; ++l) total += s[l] + m[l];
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        *sink += total;
    }
    return best;
}
