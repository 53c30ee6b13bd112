// irlba: the k leading principal components of Z = (X − 1·μᵀ)·D⁻¹ (X the
// float32 cells × genes count matrix, μ its gene means, D its clipped gene
// standard deviations) by the augmented implicitly restarted Lanczos
// bidiagonalisation of Baglama and Reichel, in float32: one classical
// Gram–Schmidt pass per new vector, a small SVD by sgesdd, a residual test
// relative to the largest singular value seen, and a thick restart.
//
// Two paths with the same mathematics. The serial path runs in the calling
// thread on the operator kernels and BLAS. The parallel path runs the cells
// side in regions whose sums over cells are blocked (blocks.hpp), so its
// result has the same bits for every thread count at a given chunk size.
//
// Bases are column-major: column j of U (cells) or V (genes) is the j-th basis
// vector, contiguous. Nothing here touches the interpreter: the host passes
// the bound C-level routines, releases the lock and checks for signals.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "../coreops/capi.hpp"
#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "../runtime/scipy.hpp"
#include "blocks.hpp"
#include "operators.hpp"
#include "stddev.hpp"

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

// ---------------------------------------------------------------- checks of the caller's arrays

inline constexpr std::uint64_t kMaxDimension = 2147483647;  // BLAS and LAPACK take int dimensions

/// A vector that a second Gram–Schmidt pass leaves below this fraction of the
/// largest norm seen (2^-17, 64 float32 ulps) is rounding noise, not a new
/// direction: a breakdown. Runs whose space ran out left at most 2^-20 in our
/// trials (what the rounding of the earlier steps put outside their span),
/// while real couplings between nearly equal singular values came down to
/// 2^-13. A remainder below it ends a pass whose relations are exact to that
/// level, which the residual test at tolerances of 1e-5 would pass anyway.
inline constexpr double kRounding = 1.0 / 131072;

/// The least relative slack of the bounds a converged result must meet
/// (plausible): float32 rounding of the steps, well below the tolerances used.
inline constexpr double kSlack = 1.0 / 65536;

/// A cells-side column whose Σu² exceeds this many times Σ(u − mean)² (a mean
/// more than 32 times its root mean square deviation) is centred before its
/// sums over the cells are used (mean_dominates, dominated_by_mean).
inline constexpr double kMeanDominates = 1024.0;

/// The most Lanczos steps of the probe for missed copies of a singular value
/// (missed_by_probe): its largest Ritz value converges to the largest value
/// outside the converged triplets by a Chebyshev rate, within these steps
/// where a missed value stands 1 % above the rest.
inline constexpr int kProbeSteps = 20;

/// Starts of the probe. A start whose steps find the space outside the
/// converged triplets explored early (or that leaves nothing outside them)
/// may have reached a missed value by a weight below what the test tells from
/// rounding: a draw with 8e-4 of itself on a missed copy and the rest on the
/// one other value outside looked explored after one step. The next draws
/// look again. A start that runs its steps out has seen a space larger than
/// it could explore, where a second would cost as much again.
inline constexpr int kProbeStarts = 2;

/// A fresh direction after a breakdown: draws tried, and the fraction of a
/// draw's norm that must survive the projections (far above their rounding,
/// far below the 1/√N a draw keeps beside a basis of N − 1 of N dimensions
/// for the N ≤ 65536 where that can happen).
inline constexpr int kFreshAttempts = 3;
inline constexpr double kFreshLeft = 1.0 / 4096;

/// The sgesdd workspace bound for an n × (n + 1) matrix with job "S"
/// (4n² + 7n), with room for the blocking LAPACK adds to its optimum.
inline std::uint64_t workspace_bound(std::uint64_t n) {
    if (n > 1000000) return std::numeric_limits<std::uint64_t>::max();  // far past int32 either way
    return 4 * n * n + 7 * n + 256 * (n + 1);
}

/// Checks the offsets of a triple of `rows` rows: enough entries, a start at
/// or above 0, no decrease, and an end inside `indices` and `data`. Returns
/// the entries the rows cover.
template <class I>
std::pair<std::uint64_t, std::uint64_t> check_offsets(const Triple<I>& t, std::uint64_t rows, const char* data_name,
                                                      const char* indices_name, const char* indptr_name) {
    rt::require_length(indptr_name, t.indptr.size(), rows + 1);
    const I* p = t.indptr.data;
    const std::size_t stored = std::min(t.indices.size(), t.data.size());
    if (p[0] < 0) throw rt::outside(indptr_name, 0, p[0], stored + 1);
    for (std::uint64_t r = 1; r <= rows; ++r)
        if (p[r] < p[r - 1]) throw rt::decreasing(indptr_name, r, p[r], p[r - 1]);
    const std::uint64_t end = static_cast<std::uint64_t>(p[rows]);
    rt::require_length(indices_name, t.indices.size(), end);
    rt::require_length(data_name, t.data.size(), end);
    return {static_cast<std::uint64_t>(p[0]), end};
}

/// Whether row [a, b) of a compressed triple may break the index rules (every
/// index in [0, bound), none repeated within its row). A row that strictly
/// increases from an index at or above 0 to one below `bound` keeps them; any
/// other row needs the exact scan. The loop has no early exit, so it
/// vectorises.
template <class I>
bool irregular(const I* indices, std::uint64_t a, std::uint64_t b, std::uint64_t bound) {
    if (a == b) return false;
    bool flag = !rt::in_range(indices[a], bound) || !rt::in_range(indices[b - 1], bound);
    for (std::uint64_t k = a + 1; k < b; ++k) flag |= indices[k] <= indices[k - 1];
    return flag;
}

/// A stored entry's share of a matrix's fingerprint: its position (cell ·
/// genes + gene, below 2^62) and value bits, mixed (the finaliser of
/// splitmix64) so that different entries add up to different sums but with
/// odds near 2^-64. Zeros (either sign) add nothing: a stored zero and an
/// absent entry are the same matrix.
inline std::uint64_t entry_print(std::uint64_t position, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint64_t h = position * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(bits) * 0xC2B2AE3D27D4EB4Full);
    h = (h ^ (h >> 31)) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return value != 0.0f ? h : 0;
}

/// Checks the indices of rows [first, end) of a triple whose offsets are
/// checked, in order, and throws for the lowest bad position: an index outside
/// [0, bound), or one its row held before ("cell 3 stores gene 2 twice"; the
/// products would sum the two, σ would not). Only irregular rows (unsorted, or
/// bad) are scanned entry by entry, against the stamps in `marks`: per index,
/// the number + 1 of the last row that held it, zero-filled once, on the first
/// such row.
///
/// With `data`, returns the wrapping sum of entry_print over the rows' entries,
/// read while each row is in cache: the same for a matrix in either layout,
/// whatever the order of entries in a row or the split into shares.
/// `position(r, index)` = `row_step`·r + `index_step`·index.
template <class I>
std::uint64_t check_rows(const char* name, const char* unit, const I* indices, const I* indptr, std::uint64_t first,
                         std::uint64_t end, std::uint64_t bound, const float* data, std::uint64_t row_step,
                         std::uint64_t index_step) {
    std::unique_ptr<std::uint32_t[]> marks;
    std::uint64_t print = 0;
    for (std::uint64_t r = first; r < end; ++r) {
        const std::uint64_t a = static_cast<std::uint64_t>(indptr[r]), b = static_cast<std::uint64_t>(indptr[r + 1]);
        if (irregular(indices, a, b, bound)) {
            if (!marks) marks = std::make_unique<std::uint32_t[]>(bound);
            const std::uint32_t stamp = static_cast<std::uint32_t>(r + 1);  // rows stay below 2^31
            for (std::uint64_t k = a; k < b; ++k) {
                if (!rt::in_range(indices[k], bound)) throw rt::outside(name, k, indices[k], bound);
                std::uint32_t& mark = marks[static_cast<std::uint64_t>(indices[k])];
                if (mark == stamp) throw rt::repeated_in(name, k, indices[k], unit, r);
                mark = stamp;
            }
        }
        if (!data) continue;
        const std::uint64_t base = row_step * r;
        for (std::uint64_t k = a; k < b; ++k)
            print += entry_print(base + index_step * static_cast<std::uint64_t>(indices[k]), data[k]);
    }
    return print;
}

// ---------------------------------------------------------------- small symmetric tridiagonals

/// The number of eigenvalues above x of the symmetric tridiagonal matrix with
/// diagonal a[0 … m − 1] and off-diagonal b[1 … m − 1] (b[i] couples rows
/// i − 1 and i): the positive pivots of its LDLᵀ less x (a Sturm count).
inline int eigenvalues_above(const double* a, const double* b, int m, double x) {
    int count = 0;
    double d = 1.0;
    for (int i = 0; i < m; ++i) {
        d = a[i] - x - (i > 0 ? b[i] * b[i] / d : 0.0);
        if (d == 0.0) d = -DBL_MIN;  // an eigenvalue at x is not above it
        count += d > 0.0;
    }
    return count;
}

/// A lower bound within rounding of the largest eigenvalue of that matrix,
/// by bisection between its Gershgorin bounds.
inline double largest_eigenvalue(const double* a, const double* b, int m) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int i = 0; i < m; ++i) {
        const double r = (i > 0 ? std::fabs(b[i]) : 0.0) + (i + 1 < m ? std::fabs(b[i + 1]) : 0.0);
        lo = std::min(lo, a[i] - r);
        hi = std::max(hi, a[i] + r);
    }
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (!(mid > lo && mid < hi)) break;
        if (eigenvalues_above(a, b, m, mid) > 0)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

/// The unit eigenvector y of that matrix for its eigenvalue theta, by two
/// steps of inverse iteration (a dense solve with partial pivoting; m is
/// small).
inline void eigenvector(const double* a, const double* b, int m, double theta, double* y) {
    constexpr int M = 64;
    static_assert(kProbeSteps <= M);
    double t[M][M], r[M];
    for (int i = 0; i < m; ++i) y[i] = 1.0;
    // A shift just off theta keeps the system solvable.
    const double shift = theta + std::max(std::fabs(theta), 1.0) * 1e-13;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) t[i][j] = 0.0;
            t[i][i] = a[i] - shift;
            if (i > 0) t[i][i - 1] = t[i - 1][i] = b[i];
            r[i] = y[i];
        }
        for (int c = 0; c < m; ++c) {
            int p = c;
            for (int i = c + 1; i < m; ++i)
                if (std::fabs(t[i][c]) > std::fabs(t[p][c])) p = i;
            if (p != c) {
                for (int j = 0; j < m; ++j) std::swap(t[c][j], t[p][j]);
                std::swap(r[c], r[p]);
            }
            if (t[c][c] == 0.0) t[c][c] = DBL_MIN;
            for (int i = c + 1; i < m; ++i) {
                const double f = t[i][c] / t[c][c];
                for (int j = c; j < m; ++j) t[i][j] -= f * t[c][j];
                r[i] -= f * r[c];
            }
        }
        for (int i = m - 1; i >= 0; --i) {
            double v = r[i];
            for (int j = i + 1; j < m; ++j) v -= t[i][j] * y[j];
            y[i] = v / t[i][i];
        }
        double norm = 0.0;
        for (int i = 0; i < m; ++i) norm += y[i] * y[i];
        norm = std::sqrt(norm);
        for (int i = 0; i < m; ++i) y[i] /= norm;
    }
}

// ---------------------------------------------------------------- the call

template <class I, class Host>
class Irlba {
public:
    Irlba(const Services<I>& s, const Host& host, const Triple<I>& mv, const Triple<I>& rmv, const Options& o,
          rt::View<float, 2> pcs)
        : s_(s), host_(host), mv_(mv), rmv_(rmv), o_(o), pcs_(pcs), nc_(o.num_cells), ng_(o.num_genes),
          n_(o.subspace_size), serial_(o.num_threads == 1 && !o.match_parallel), blocks_(o.num_cells, o.chunk_size),
          gene_blocks_(o.num_genes, kGeneChunk),
          inverse_cells_(1.0f / static_cast<float>(o.num_cells)) {}

    /// Returns whether the k requested triplets converged.
    bool run() {
        host_.phase(Phase::setup);
        state_ = s_.srand(o_.seed);
        check();
        allocate_buffers();
        if (!serial_) make_offsets();
        stddev();
        start_vector();
        if (o_.max_iterations == 0) return false;  // no basis: PCs is left as it is
        std::fill(B_.get(), B_.get() + n_ * (n_ + 1), 0.0f);
        bool converged = false;
        if (serial_)
            converged = iterate([&](std::uint32_t j0) { return serial_pass(j0); },
                                [&](std::uint32_t kc) { serial_restart_u(kc); });
        else
            host_.unlocked([&] {
                converged = iterate([&](std::uint32_t j0) { return parallel_pass(j0); },
                                    [&](std::uint32_t kc) { parallel_restart_u(kc); });
            });
        if (o_.k > 0 && finished_) write_components();
        return converged;
    }

private:
    // ------------------------------------------------------------ set-up

    /// Every check before the first allocation: the counts, the shapes, the
    /// offsets of each triple in the layout its path reads, and the indices.
    void check() {
        if (o_.chunk_size == 0) throw rt::at_least_one("chunk_size");
        // NaN would never converge, ±inf always or never: none is a tolerance.
        if (!std::isfinite(o_.tolerance)) throw rt::not_finite("tolerance", o_.tolerance);
        if (ng_ == 0 || nc_ == 0 || n_ == 0) throw std::invalid_argument(rt::msg::null_array);
        if (nc_ > kMaxDimension) throw rt::value_outside("num_cells", nc_, 1, kMaxDimension);
        if (ng_ > kMaxDimension) throw rt::value_outside("num_genes", ng_, 1, kMaxDimension);
        if (o_.k > n_) throw rt::value_outside("k", o_.k, 0, n_);
        if (o_.k > 0 && (pcs_.rows() != nc_ || pcs_.cols() != o_.k))
            throw std::invalid_argument(message(rt::msg::shape_mismatch, "PCs", pcs_.rows(), pcs_.cols(),
                                                static_cast<std::size_t>(nc_), static_cast<std::size_t>(o_.k)));
        if (workspace_bound(n_) > kMaxDimension)
            throw std::invalid_argument(message(rt::msg::workspace_too_large, static_cast<unsigned>(n_),
                                                static_cast<unsigned long long>(workspace_bound(n_))));

        // Cells-major rows are cells, genes-major rows are genes.
        const bool mv_cells = serial_ ? o_.is_csr : true;
        const bool rmv_cells = serial_ ? o_.is_csr : false;
        const std::uint64_t mv_rows = mv_cells ? nc_ : ng_, rmv_rows = rmv_cells ? nc_ : ng_;
        if (serial_) {
            // Both triples in the layout is_csr names, with exactly its rows:
            // the CSC triple of a (CSR, CSC) pair read as CSR is refused here
            // wherever cells and genes differ in number.
            serial_length("indptr_matvec", mv_.indptr.size(), mv_rows);
            serial_length("indptr_rmatvec", rmv_.indptr.size(), rmv_rows);
        }
        // The parallel path reads one triple in the orientation is_csr does not
        // name: the CSC rmatvec triple of a CSR call, the CSR matvec triple of
        // a CSC call. Its offsets must count exactly those rows, so that the
        // call's own triple, which the serial path may take twice, is never
        // read as the other one.
        const bool other_mv = !serial_ && !o_.is_csr, other_rmv = !serial_ && o_.is_csr;
        if (other_mv && mv_.indptr.size() != nc_ + 1)
            throw rt::needed_for("indptr_matvec", mv_.indptr.size(), nc_ + 1, "cells");
        check_offsets(mv_, mv_rows, "data_matvec", "indices_matvec", "indptr_matvec");
        if (other_rmv && rmv_.indptr.size() != ng_ + 1)
            throw rt::needed_for("indptr_rmatvec", rmv_.indptr.size(), ng_ + 1, "genes");
        check_offsets(rmv_, rmv_rows, "data_rmatvec", "indices_rmatvec", "indptr_rmatvec");
        // The same arrays passed twice (the serial paths allow it) are read
        // once. Otherwise the two triples must hold one matrix, which lengths
        // cannot tell where cells and genes are as many (one layout passed
        // twice to the parallel path, or a CSR and a CSC triple to the serial
        // one): their fingerprints, formed while the indices are checked,
        // must agree.
        const bool repeated = rmv_.data.data == mv_.data.data && rmv_.indices.data == mv_.indices.data &&
                              rmv_.indptr.data == mv_.indptr.data && rmv_cells == mv_cells;
        std::uint64_t mv_print = 0, rmv_print = 0;
        host_.unlocked_if(!serial_, [&] {
            mv_print = check_triple("indices_matvec", mv_cells, mv_, mv_rows, !repeated);
            if (!repeated) rmv_print = check_triple("indices_rmatvec", rmv_cells, rmv_, rmv_rows, true);
        });
        if (mv_print != rmv_print) {
            // A value that is not finite or beyond the bound makes them differ
            // too: it is named first, as the products would name it.
            first_bad_value(sigma_reads_rows() ? mv_ : rmv_, sigma_reads_rows() ? mv_cells : rmv_cells,
                            sigma_reads_rows() ? "data_matvec" : "data_rmatvec");
            first_bad_value(sigma_reads_rows() ? rmv_ : mv_, sigma_reads_rows() ? rmv_cells : mv_cells,
                            sigma_reads_rows() ? "data_rmatvec" : "data_matvec");
            if (serial_)
                throw rt::invalid(rt::msg::serial_layout_differs, o_.is_csr ? "cells-major" : "genes-major",
                                  o_.is_csr ? "CSR" : "CSC");
            throw std::invalid_argument(rt::msg::parallel_layout_differs);
        }
    }

    /// Throws for the first value of a checked triple that is not finite or
    /// beyond kLargestValue, if any.
    void first_bad_value(const Triple<I>& t, bool cells_major, const char* name) const {
        const I* p = t.indptr.data;
        const std::uint64_t end = static_cast<std::uint64_t>(p[cells_major ? nc_ : ng_]);
        const std::uint64_t k = first_beyond(t.data.data, static_cast<std::uint64_t>(p[0]), end);
        if (k < end) throw bad_value(t, cells_major, name, k);
    }

    /// The serial path reads a triple in the layout is_csr names: exactly
    /// `rows` + 1 offsets.
    void serial_length(const char* name, std::size_t have, std::uint64_t rows) const {
        if (have == rows + 1) return;
        throw rt::invalid(rt::msg::serial_layout_length, name, have, o_.is_csr ? "cells-major" : "genes-major",
                          static_cast<std::size_t>(rows + 1), o_.is_csr ? "CSR" : "CSC");
    }

    /// The indices of a triple with checked offsets, on the call's threads
    /// (the serial path: in the calling thread), in shares of at least 64 Ki
    /// entries balanced by entries; the lowest bad position is reported
    /// whatever the share count. With `print`, returns the triple's
    /// fingerprint (check_rows), else 0.
    std::uint64_t check_triple(const char* name, bool cells_major, const Triple<I>& t, std::uint64_t rows,
                               bool print) {
        const I* p = t.indptr.data;
        const char* unit = cells_major ? "cell" : "gene";
        const std::uint64_t bound = cells_major ? ng_ : nc_;
        // Positions cell · genes + gene: a cells-major row is a cell.
        const std::uint64_t row_step = cells_major ? ng_ : 1, index_step = cells_major ? 1 : ng_;
        const float* data = print ? t.data.data : nullptr;
        const std::uint64_t entries = static_cast<std::uint64_t>(p[rows] - p[0]);
        const std::uint64_t shares = std::min<std::uint64_t>(serial_ ? 1 : o_.num_threads, entries / 65536);
        if (shares <= 1) return check_rows(name, unit, t.indices.data, p, 0, rows, bound, data, row_step, index_step);
        const auto split = allocate<unsigned int>(shares + 1);
        const auto prints = std::make_unique<std::uint64_t[]>(shares);
        s_.thread_offsets(coreops::capi::record_of(rt::View<const I>{p, {rows + 1}}), split.get(),
                          static_cast<unsigned int>(shares));
        rt::run_shares(shares, [&](std::uint64_t s) {
            prints[s] = check_rows(name, unit, t.indices.data, p, split[s], split[s + 1], bound, data, row_step,
                                   index_step);
        });
        std::uint64_t total = 0;
        for (std::uint64_t s = 0; s < shares; ++s) total += prints[s];
        return total;
    }

    void allocate_buffers() {
        sigma_ = allocate<float>(ng_);
        U_ = allocate<float>(nc_ * n_);
        U_new_ = allocate<float>(nc_ * n_);
        V_ = allocate<float>(ng_ * n_);
        V_new_ = allocate<float>(ng_ * n_);
        B_ = allocate<float>(n_ * (n_ + 1));
        Ub_ = allocate<float>(n_ * n_);
        Sb_ = allocate<float>(n_);
        Vbt_ = allocate<float>(n_ * (n_ + 1));
        remainder_ = allocate<float>(ng_);
        iwork_ = allocate<int>(8 * n_);
        if (o_.k > 0) probe_ = allocate<float>(3 * ng_);
        lwork_ = query_workspace();
        work_ = allocate<float>(static_cast<std::uint64_t>(lwork_));
        if (!serial_) {
            block_sums_ = allocate<float>(blocks_.count);
            partial_work_ = allocate<float>(blocks_.count * n_);
            gene_partial_ = allocate<float>(gene_blocks_.count * n_);
        }
        U = U_.get();
        U_new = U_new_.get();
        V = V_.get();
        V_new = V_new_.get();
    }

    /// sgesdd's workspace for the n × (n + 1) SVD. Its float answer is rounded
    /// up, not truncated: past 2^24 a float can fall below the integer LAPACK
    /// needs. The coefficients of Gram–Schmidt share it, so it holds n at least.
    int query_workspace() {
        char job = 'S';
        int m = static_cast<int>(n_), cols = m + 1, ld = m, query = -1, info = 0;
        float answer = 0.0f;
        s_.sgesdd(&job, &m, &cols, B_.get(), &ld, Sb_.get(), Ub_.get(), &ld, Vbt_.get(), &ld, &answer, &query,
                  iwork_.get(), &info);
        if (info != 0) throw std::runtime_error(message(rt::msg::lapack_failed, "sgesdd", info));
        double need = answer;
        if (!(need >= 0.0)) need = static_cast<double>(workspace_bound(n_));  // NaN: ask for the documented bound
        if (need >= 16777216.0) need = std::nextafter(answer, HUGE_VALF);
        need = std::ceil(need);
        if (need > static_cast<double>(kMaxDimension))
            throw std::invalid_argument(
                message(rt::msg::workspace_too_large, static_cast<unsigned>(n_),
                        static_cast<unsigned long long>(std::min(need, 1e19))));
        return std::max(static_cast<int>(need), std::max(m, 1));
    }

    /// Row ranges of both triples balanced by stored entries; is_csr names
    /// which count clamps which direction.
    void make_offsets() {
        const std::uint64_t t = o_.num_threads;
        T_mv_ = std::min(t, o_.is_csr ? nc_ : ng_);
        T_rmv_ = std::min(t, o_.is_csr ? ng_ : nc_);
        mv_offsets_ = allocate<unsigned int>(T_mv_ + 1);
        rmv_offsets_ = allocate<unsigned int>(T_rmv_ + 1);
        // The offsets the rows use, so longer arrays split as their rows.
        s_.thread_offsets(coreops::capi::record_of(rt::View<const I>{mv_.indptr.data, {nc_ + 1}}), mv_offsets_.get(),
                          static_cast<unsigned int>(T_mv_));
        s_.thread_offsets(coreops::capi::record_of(rt::View<const I>{rmv_.indptr.data, {ng_ + 1}}),
                          rmv_offsets_.get(), static_cast<unsigned int>(T_rmv_));
    }

    /// σ of every gene, from the triple its path reads: the cells-major one
    /// on the serial cells-major path, the genes-major one elsewhere. Data
    /// with a value beyond kLargestValue or not finite are refused here, before
    /// any product.
    void stddev() {
        const StddevScale scale(nc_);
        if (sigma_reads_rows()) {
            const I* p = mv_.indptr.data;
            const std::uint64_t first = static_cast<std::uint64_t>(p[0]), end = static_cast<std::uint64_t>(p[nc_]);
            if (clipped_stddev_csr(mv_.data.data + first, mv_.indices.data + first, end - first, nc_, ng_,
                                   sigma_.get())) {
                const std::uint64_t k = first_beyond(mv_.data.data, first, end);
                if (k < end) throw bad_value(mv_, true, "data_matvec", k);
            }
        } else {
            if (serial_ || std::min<std::uint64_t>(o_.num_threads, ng_) <= 1) {
                clipped_stddev_csc(rmv_.data.data, rmv_.indptr.data, 0, ng_, scale, sigma_.get());
            } else {
                // One share per range of the genes split, over the threads granted.
                const std::uint64_t entries = static_cast<std::uint64_t>(rmv_.indptr.data[ng_] - rmv_.indptr.data[0]);
                host_.unlocked([&] {
                    run_shares(T_rmv_, entries, [&](std::uint64_t s) {
                        clipped_stddev_csc(rmv_.data.data, rmv_.indptr.data, rmv_offsets_[s], rmv_offsets_[s + 1],
                                           scale, sigma_.get());
                    });
                });
            }
            if (any_nan(sigma_.get(), ng_)) {
                // Runs follow the genes in order, so the first gene marked
                // holds the lowest position.
                const float* nan = std::find_if(sigma_.get(), sigma_.get() + ng_, [](float v) { return v != v; });
                const std::uint64_t g = static_cast<std::uint64_t>(nan - sigma_.get());
                throw bad_value(rmv_, false, "data_rmatvec",
                                first_beyond(rmv_.data.data, static_cast<std::uint64_t>(rmv_.indptr.data[g]),
                                             static_cast<std::uint64_t>(rmv_.indptr.data[g + 1])));
            }
        }
        for (std::uint64_t g = 0; g < ng_; ++g)
            if (sigma_[g] == kUnresolved) {
                sigma_[g] = HUGE_VALF;
                unresolved_ = true;
            }
        measure(scale);
    }

    /// Whether σ comes from the cells-major matvec triple (the serial
    /// cells-major path) rather than the genes-major rmatvec triple.
    bool sigma_reads_rows() const { return serial_ && o_.is_csr; }

    /// Whether σ marks a gene with a value beyond the bound or not finite
    /// (NaN, which nothing else gives). No early exit, so it vectorises.
    static bool any_nan(const float* sigma, std::uint64_t n) {
        bool found = false;
        for (std::uint64_t g = 0; g < n; ++g) found |= sigma[g] != sigma[g];
        return found;
    }

    /// The error for entry k of a triple, beyond kLargestValue or not finite;
    /// a non-finite one is named with its cell and gene.
    std::invalid_argument bad_value(const Triple<I>& t, bool cells_major, const char* name, std::uint64_t k) const {
        const float v = t.data.data[k];
        if (std::isfinite(v))
            return rt::entry_outside(name, static_cast<std::size_t>(k), v, -kLargestValue, kLargestValue);
        // The row is the last one starting at or before k.
        const I* p = t.indptr.data;
        const std::uint64_t rows = cells_major ? nc_ : ng_;
        const std::uint64_t row = static_cast<std::uint64_t>(
            std::upper_bound(p, p + rows + 1, k,
                             [](std::uint64_t v, I offset) { return v < static_cast<std::uint64_t>(offset); }) -
            p - 1);
        const std::uint64_t index = static_cast<std::uint64_t>(t.indices.data[k]);
        return rt::entry_not_finite(name, static_cast<std::size_t>(k), v, "cell",
                                    static_cast<std::size_t>(cells_major ? row : index), "gene",
                                    static_cast<std::size_t>(cells_major ? index : row));
    }

    /// The size of Z: ‖Z‖_F² and a bound on its rank (for `plausible`), and Z
    /// scaled by 2^shift_ when it is small. A gene with σ above the floor has
    /// σ = float32(its deviation), a column of squared norm n − 1 within
    /// 2^-23; only floored genes need their sums again.
    ///
    /// Z is small when every gene with variance has σ at the floor and no
    /// column of Z = (X − μ)/1e-8 reaches norm 1. The Lanczos steps' absolute
    /// floors (α, β ≥ 1e-8; the scale of the test and of the rounding check ≥
    /// 2.4e-5) would take such a Z for rounding noise. σ/2^shift is exact (a
    /// shift of at most 99 keeps it normal), so the run sees 2^shift·Z exactly
    /// and PCs are scaled back at the end. Some gene's ‖x − μ‖ must reach
    /// FLT_MIN: below it the terms of Xᵀ·y turn subnormal and lose the
    /// precision of float32.
    void measure(const StddevScale& scale) {
        std::uint64_t varying = 0, floored = 0;
        for (std::uint64_t g = 0; g < ng_; ++g) {
            if (sigma_[g] == HUGE_VALF) continue;  // no variance: a zero column
            ++varying;
            floored += sigma_[g] == kFloor;
        }
        rank_bound_ = std::min(nc_ - 1, varying);
        z_squared_ = static_cast<double>(nc_ - 1) * static_cast<double>(varying);
        if (floored == 0) return;
        Spreads spreads;
        if (sigma_reads_rows()) {
            const I* p = mv_.indptr.data;
            const std::uint64_t first = static_cast<std::uint64_t>(p[0]), end = static_cast<std::uint64_t>(p[nc_]);
            spreads = spreads_csr(mv_.data.data + first, mv_.indices.data + first, end - first, ng_, scale,
                                  sigma_.get());
        } else {
            spreads = spreads_csc(rmv_.data.data, rmv_.indptr.data, ng_, scale, sigma_.get());
        }
        z_squared_ = spreads.z_squared;
        if (floored < varying) return;  // a column of norm √(n − 1)
        const double root = std::sqrt(spreads.largest);
        const double column = root / kFloor;
        if (column >= 1.0) return;
        if (root < FLT_MIN) {
            const rt::RealOutside shown(root, FLT_MIN, HUGE_VAL);  // the digits that tell it from the bound
            throw rt::invalid(rt::msg::spread_too_small, sigma_reads_rows() ? "data_matvec" : "data_rmatvec",
                              shown.value.c_str(), shown.low.c_str());
        }
        int e;
        std::frexp(column, &e);  // column = m·2^e, m in [0.5, 1)
        shift_ = std::min(1 - e, 99);
        const float down = std::ldexp(1.0f, -shift_);
        for (std::uint64_t g = 0; g < ng_; ++g) sigma_[g] = sigma_[g] * down;
        z_squared_ = std::ldexp(z_squared_, 2 * shift_);
    }

    /// V_0: num_genes standard normal draws from the seed's one stream,
    /// normalised; the same on both paths and for every thread count.
    void start_vector() {
        draw(V, ng_);
        const float inverse = 1.0f / s_.norm(V, ng_);
        for (std::uint64_t g = 0; g < ng_; ++g) V[g] = V[g] * inverse;
    }

    /// v[0 … n − 1]: the next n standard normal draws of the call's one
    /// stream, in the calling thread, so every path and thread count draws
    /// the same.
    void draw(float* v, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) v[i] = s_.random_normal(&state_);
    }

    // ------------------------------------------------------------ the outer loop

    float& b(std::uint64_t row, std::uint64_t col) { return B_[row + col * n_]; }
    float ub(std::uint64_t row, std::uint64_t col) const { return Ub_[row + col * n_]; }

    /// The SVD of the first `rows` rows and rows + 1 columns of B: all of it,
    /// or what an exhausted Krylov space filled. The missing triplets have
    /// singular value 0, Ub the unit vectors beyond `rows`, so they add
    /// nothing to PCs.
    void svd(std::uint32_t rows) {
        if (rows > 0) {
            char job = 'S';
            int m = static_cast<int>(rows), cols = m + 1, ld = static_cast<int>(n_), lwork = lwork_, info = 0;
            s_.sgesdd(&job, &m, &cols, B_.get(), &ld, Sb_.get(), Ub_.get(), &ld, Vbt_.get(), &ld, work_.get(), &lwork,
                      iwork_.get(), &info);
            if (info != 0) throw std::runtime_error(message(rt::msg::lapack_failed, "sgesdd", info));
        }
        if (rows == n_) return;
        for (std::uint64_t c = 0; c < n_; ++c) {
            float* column = Ub_.get() + c * n_;
            std::fill(column + (c < rows ? rows : 0), column + n_, 0.0f);
            if (c >= rows) {
                column[c] = 1.0f;
                Sb_[c] = 0.0f;
            }
        }
        // Their right vectors are 0: Vbt has rows + 1 columns of the SVD.
        for (std::uint64_t c = 0; c <= n_; ++c) {
            float* column = Vbt_.get() + c * n_;
            std::fill(column + (c <= rows ? rows : 0), column + n_, 0.0f);
        }
    }

    /// The scale of rounding in the vectors of a pass: the largest singular
    /// value, Lanczos norm or product norm seen so far (each at most ‖Z‖).
    void note_scale(double value) { scale_ = std::max(scale_, value); }

    /// Whether a vector of norm `after` left by a second Gram–Schmidt pass is
    /// rounding noise: the Krylov space of the vectors so far has ended (a
    /// breakdown), and the decomposition so far is exact.
    bool exhausted(double after) const { return after < kRounding * scale_; }

    /// Whether one Gram–Schmidt pass needs a second: it removed most of the
    /// vector (‖after‖ < ‖before‖/√2), so that what is left carries the
    /// rounding of what it removed, or it left rounding noise.
    bool needs_second_pass(double after, double before) const {
        return after * after < 0.5 * (before * before) || exhausted(after);
    }

    /// Ends a pass after `rows` rows of B where a breakdown leaves no room
    /// (the basis spans its side's part of Z) or the remainder is at rounding
    /// level: the remainder is 0 and the basis columns from `rows` on are
    /// zero, so the decomposition so far, exact, is used as it stands.
    std::uint32_t end_exhausted(std::uint32_t rows) {
        std::fill(remainder_.get(), remainder_.get() + ng_, 0.0f);
        std::fill(U + rows * nc_, U + n_ * nc_, 0.0f);
        // V past V_rows holds nothing this call wrote, yet the restart and the
        // probe take all n columns times Vbt's zeros (0·NaN is NaN).
        if (rows + 1 < n_) std::fill(V + (rows + 1) * ng_, V + n_ * ng_, 0.0f);
        return rows;
    }

    /// Whether U_0 … U_(j−1) may leave room for U_j: Z's columns are
    /// centred, so the cells side lives in the num_cells − 1 dimensions
    /// orthogonal to 1 (within them, the draws tell: fresh_direction).
    bool cells_room(std::uint32_t j) const { return j + 1 < nc_; }
    /// Whether V_0 … V_j may leave room for V_(j+1) among the genes.
    bool genes_room(std::uint32_t j) const { return j + 1 < ng_; }

    /// A breakdown (a new vector at rounding level while its side has room)
    /// goes on with a fresh direction, made by `make` from the next draws of
    /// the call's stream (returning the norm of what it made), then made
    /// orthogonal to the basis by `orthogonalise` (two Gram–Schmidt passes; on
    /// the cells side centred too, returning the norm left) and normalised.
    /// Its entry in B is 0: Z·V_j lies in the span of the earlier U (or Zᵀ·U_j
    /// in that of the earlier V) to rounding, and a direction orthogonal to the
    /// basis keeps the decomposition exact. A draw the passes nearly cancel
    /// (the basis almost fills the space) is drawn again. Returns false when
    /// no draw survives: the basis then spans its side's part of Z.
    ///
    /// A draw reaches the basis through Z (Z·g for a draw g over the genes,
    /// Zᵀ·y for a centred draw y over the cells), so that it lives where Z
    /// does: a direction Z maps to 0 (a gene without variance, cells outside
    /// Z's range) spends a basis vector on nothing and leaves the room it
    /// seemed to fill.
    template <class Make, class Orthogonalise>
    bool fresh_direction(float* v, std::uint64_t length, Make&& make, Orthogonalise&& orthogonalise) {
        for (int attempt = 0; attempt < kFreshAttempts; ++attempt) {
            const double made = make();
            const double left = orthogonalise();
            if (made > 0.0 && left > kFreshLeft * made) {
                scale(v, static_cast<float>(1.0 / left), length);
                return true;
            }
        }
        return false;
    }

    /// Passes, SVDs, tests and restarts. The last permitted iteration ends
    /// before its restart, so U, Ub and Sb always belong to one SVD when the
    /// components are formed.
    template <class Pass, class RestartU>
    bool iterate(Pass&& pass, RestartU&& restart_u) {
        std::uint32_t kc = 0, iteration = 0;
        float smax = 2.4221818e-05f;  // (2^-23)^(2/3): the scale floor of the test
        scale_ = smax;
        for (;;) {
            const std::uint32_t rows = pass(kc);
            host_.pass_end(rows - std::min(rows, kc));
            host_.phase(Phase::svd);
            svd(rows);
            const float rnorm = s_.norm(remainder_.get(), ng_);
            if (rnorm != 0.0f) {
                const float inverse = 1.0f / rnorm;
                for (std::uint64_t g = 0; g < ng_; ++g) remainder_[g] = remainder_[g] * inverse;
            }
            smax = std::max(smax, Sb_[0]);
            note_scale(smax);
            finished_ = true;
            if (o_.k == 0) return true;
            const float threshold = o_.tolerance * smax;
            std::uint32_t num_converged = 0;
            for (std::uint32_t i = 0; i < o_.k; ++i)
                if (std::fabs(rnorm * ub(n_ - 1, i)) < threshold) ++num_converged;
            const double margin = std::max<double>(threshold, kSlack * smax);
            if (num_converged == o_.k && !missed_above(rnorm, margin)) {
                if (!missed_by_probe(margin)) return plausible();
                // A value was missed: go on from the probe's direction.
                if (iteration + 1 == o_.max_iterations) return false;
                kc = std::min(o_.k, static_cast<std::uint32_t>(n_ - 1));
                restart_locked(kc, restart_u);
                ++iteration;
                continue;
            }
            // A zero remainder (the relations are exact) cannot start the
            // next pass; without convergence (tolerance ≤ 0) the call ends
            // here, with this SVD's components.
            if (rnorm == 0.0f) return false;
            kc = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                n_ - 1, std::max<std::uint64_t>(kc, std::uint64_t{o_.k} + num_converged)));
            if (iteration + 1 == o_.max_iterations) return false;
            host_.phase(Phase::restart_u);
            restart_u(kc);
            std::swap(U, U_new);
            host_.phase(Phase::restart_v);
            if (kc > 0)
                s_.sgemm('N', 'T', static_cast<int>(ng_), static_cast<int>(kc), static_cast<int>(n_), 1.0f, V,
                         static_cast<int>(ng_), Vbt_.get(), static_cast<int>(n_), 0.0f, V_new, static_cast<int>(ng_));
            std::swap(V, V_new);
            std::memcpy(V + kc * ng_, remainder_.get(), ng_ * sizeof(float));
            std::fill(B_.get(), B_.get() + n_ * (n_ + 1), 0.0f);
            for (std::uint32_t i = 0; i < kc; ++i) {
                b(i, i) = Sb_[i];
                b(i, kc) = rnorm * ub(n_ - 1, i);
            }
            ++iteration;
        }
    }

    /// Whether Z has a k-th singular value above Sb[k − 1] + `margin`, as the
    /// remainder shows. The residual test only asks whether the k Ritz
    /// triplets are Z's own; where the remainder does not reach them (a
    /// block of B after a breakdown, or a repeated value the start vector
    /// never saw) they are exact, yet a larger value can be missing from
    /// them. B with the remainder's column appended, [B | ρ·e_(n−1)], is a
    /// compression of Z, so its k-th singular value is at most Z's; its
    /// squares are the eigenvalues of D + z·zᵀ, D = diag(Sb²), z = ρ·Ub(n−1, :).
    /// Such a matrix has more eigenvalues above t than D has by one exactly
    /// when 1 + Σ z_i²/(d_i − t) < 0 (the inertia of a rank-one update),
    /// which counts them without another SVD.
    bool missed_above(float rnorm, double margin) const {
        const double s = static_cast<double>(Sb_[o_.k - 1]) + margin;
        double t = s * s;
        // t must differ from every d_i; a larger t finds fewer values above it.
        for (bool equal = true; equal;) {
            equal = false;
            for (std::uint32_t i = 0; i < n_; ++i) equal |= static_cast<double>(Sb_[i]) * Sb_[i] == t;
            if (equal) t = std::nextafter(t, HUGE_VAL);
        }
        std::uint32_t above = 0;
        double f = 1.0;
        for (std::uint32_t i = 0; i < n_; ++i) {
            const double d = static_cast<double>(Sb_[i]) * Sb_[i];
            const double z = static_cast<double>(rnorm) * ub(n_ - 1, i);
            above += d > t;
            f += z * z / (d - t);
        }
        return above + (f < 0.0) >= o_.k;
    }

    /// Whether the k leading singular values of the last SVD can be Z's (and
    /// Z is known: no gene varies below the rounding of its sums): their
    /// squares add up to at most ‖Z‖_F², and the first is at least
    /// ‖Z‖_F/√rank, both within the tolerance (at least 2^-16). A float32
    /// product that has lost its precision (genes whose mean is far above
    /// their spread) can converge on the decomposition of another matrix;
    /// such a result is not reported as converged.
    bool plausible() const {
        if (unresolved_) return false;
        if (z_squared_ == 0.0) return true;  // Z = 0
        const double slack = std::max(static_cast<double>(o_.tolerance), kSlack);
        double squares = 0.0;
        for (std::uint32_t i = 0; i < o_.k; ++i) squares += static_cast<double>(Sb_[i]) * Sb_[i];
        const double most = z_squared_ * (1.0 + slack) * (1.0 + slack);
        const double under = std::max(0.0, 1.0 - slack);
        const double least = z_squared_ / static_cast<double>(rank_bound_) * under * under;
        const double top = static_cast<double>(Sb_[0]) * Sb_[0];
        return squares <= most && top >= least;
    }

    /// PCs = U·Ub[:, :k]·diag(Sb[:k]), scaled back by 2^-shift_.
    void write_components() {
        host_.phase(Phase::components);
        for (std::uint32_t j = 0; j < o_.k; ++j)
            for (std::uint64_t r = 0; r < n_; ++r) Ub_[r + j * n_] = Ub_[r + j * n_] * Sb_[j];
        if (serial_)
            s_.sgemm('T', 'T', static_cast<int>(o_.k), static_cast<int>(nc_), static_cast<int>(n_), 1.0f, Ub_.get(),
                     static_cast<int>(n_), U, static_cast<int>(nc_), 0.0f, pcs_.data, static_cast<int>(o_.k));
        else
            host_.unlocked([&] {
                dense_product_rows(U, nc_, Ub_.get(), n_, pcs_.data, nc_, n_, o_.k, cells_shares());
            });
        if (shift_ == 0) return;
        const float down = std::ldexp(1.0f, -shift_);
        for (std::uint64_t i = 0; i < nc_ * o_.k; ++i) pcs_.data[i] = pcs_.data[i] * down;
    }

    // ------------------------------------------------------------ the serial pass

    /// Steps j0 … n − 1; returns the rows of B filled: n, or fewer when a
    /// breakdown found the basis spanning its side's space.
    std::uint32_t serial_pass(std::uint32_t j0) {
        const Compressed<I> mv = mv_.compressed(), rmv = rmv_.compressed();
        float* scratch = U_new;  // column 0 of U_new holds no value during a pass
        float alpha = 0.0f;
        for (std::uint32_t j = j0; j < n_; ++j) {
            float* uj = U + j * nc_;
            const float* vj = V + j * ng_;
            host_.phase(Phase::matvec);
            const float mean = o_.is_csr ? matvec_csr(uj, remainder_.get(), nc_, ng_, mv, vj, sigma_.get())
                                         : matvec_csc(uj, remainder_.get(), nc_, ng_, mv, vj, sigma_.get());
            host_.phase(Phase::cells_orthogonalise);
            float norm = s_.norm(uj, nc_);
            if (!std::isfinite(norm)) product_not_finite();
            if (dominated_by_mean(mean, norm)) {
                // The mean's rounding is left in every cell: centre again.
                subtract_mean(uj, nc_);
                norm = s_.norm(uj, nc_);
            }
            bool fresh = false;
            if (j > 0) {
                const float before = norm;
                note_scale(before);
                project_serial(U, nc_, j, uj);
                norm = s_.norm(uj, nc_);
                if (needs_second_pass(norm, before)) {
                    // The second pass centres again too: the earlier columns'
                    // rounding-level means, which the projections bring in,
                    // are what is left of a vector that was all in their span.
                    host_.phase(Phase::second_pass);
                    project_serial(U, nc_, j, uj);
                    subtract_mean(uj, nc_);
                    norm = s_.norm(uj, nc_);
                    if (exhausted(norm)) {
                        if (!cells_room(j) || !fresh_direction(
                                                  uj, nc_, [&] { return fresh_cells_product(uj); },
                                                  [&] { return serial_fresh_cells(j, uj); }))
                            return end_exhausted(j);
                        fresh = true;
                    }
                    host_.phase(Phase::cells_orthogonalise);
                }
            }
            if (fresh) {
                alpha = 0.0f;
            } else {
                alpha = std::max(norm, kFloor);
                note_scale(alpha);
                scale(uj, 1.0f / alpha, nc_);
            }
            b(j, j) = alpha;
            float* target = j + 1 < n_ ? V + (j + 1) * ng_ : remainder_.get();
            host_.phase(Phase::rmatvec);
            if (o_.is_csr)
                rmatvec_csr(scratch, target, nc_, ng_, rmv, uj, sigma_.get());
            else
                rmatvec_csc(scratch, target, nc_, ng_, rmv, uj, sigma_.get());
            host_.phase(Phase::genes_orthogonalise);
            subtract_scaled(target, alpha, vj);
            const float before = s_.norm(target, ng_);
            if (!std::isfinite(before)) product_not_finite();
            note_scale(before);
            project_serial(V, ng_, j + 1, target);
            norm = s_.norm(target, ng_);
            fresh = false;
            if (needs_second_pass(norm, before)) {
                host_.phase(Phase::second_pass);
                project_serial(V, ng_, j + 1, target);
                norm = s_.norm(target, ng_);
                if (exhausted(norm)) {
                    // A remainder at rounding level is an exact one: 0.
                    if (j + 1 == n_) return end_exhausted(j + 1);
                    if (!genes_room(j) || !fresh_genes(target, j + 1)) return end_exhausted(j + 1);
                    fresh = true;
                }
                host_.phase(Phase::genes_orthogonalise);
            }
            if (j + 1 == n_) break;  // the remainder: no normalisation, no entry in B, no check
            float beta = 0.0f;
            if (!fresh) {
                beta = std::max(norm, kFloor);
                note_scale(beta);
                scale(target, 1.0f / beta, ng_);
            }
            b(j, j + 1) = beta;
            host_.check_signals();
        }
        return static_cast<std::uint32_t>(n_);
    }

    /// Whether a product's mean dominated its spread, from the mean the
    /// product subtracted and the norm of what is left: the raw Σu² = ‖u‖² +
    /// n·mean² more than kMeanDominates times ‖u‖².
    bool dominated_by_mean(float mean, float norm) const {
        const double m = mean, r = norm;
        return static_cast<double>(nc_) * m * m > (kMeanDominates - 1.0) * r * r;
    }

    /// A fresh draw u for U_j: centred, and two Gram–Schmidt passes against
    /// U_0 … U_(j−1), each centring again; returns its norm.
    float serial_fresh_cells(std::uint32_t j, float* u) {
        subtract_mean(u, nc_);
        for (int pass = 0; pass < 2; ++pass) {
            project_serial(U, nc_, j, u);
            subtract_mean(u, nc_);
        }
        return s_.norm(u, nc_);
    }

    /// u = Z·g, centred, for the next num_genes draws g (in column 0 of V_new,
    /// which holds nothing during a pass); returns its norm.
    double fresh_cells_product(float* u) {
        float* g = V_new;
        draw(g, ng_);
        if (serial_) {
            if (o_.is_csr)
                matvec_csr(u, remainder_.get(), nc_, ng_, mv_.compressed(), g, sigma_.get());
            else
                matvec_csc(u, remainder_.get(), nc_, ng_, mv_.compressed(), g, sigma_.get());
            return s_.norm(u, nc_);
        }
        for (std::uint64_t i = 0; i < ng_; ++i) remainder_[i] = g[i] / sigma_[i];
        sparse_row_products(mv_.compressed(), remainder_.get(), u, mv_offsets_.get(), T_mv_);
        block_column_sums(u, blocks_, block_sums_.get(), o_.num_threads);
        return std::sqrt(static_cast<double>(center(u, block_total() * inverse_cells_)));
    }

    /// v = Zᵀ·y for the next num_cells draws y, centred (in column 0 of U_new,
    /// which holds nothing during a pass or before a restart); returns its
    /// norm.
    double fresh_genes_product(float* v) {
        float* y = U_new;
        draw(y, nc_);
        if (serial_) {
            // Both kernels centre y; the column-major one in place, its scratch.
            if (o_.is_csr)
                rmatvec_csr(y, v, nc_, ng_, rmv_.compressed(), y, sigma_.get());
            else
                rmatvec_csc(y, v, nc_, ng_, rmv_.compressed(), y, sigma_.get());
        } else {
            block_column_sums(y, blocks_, block_sums_.get(), o_.num_threads);
            center(y, block_total() * inverse_cells_);
            sparse_row_products(rmv_.compressed(), y, v, rmv_offsets_.get(), T_rmv_);
            for (std::uint64_t g = 0; g < ng_; ++g) v[g] = v[g] / sigma_[g];
        }
        return s_.norm(v, ng_);
    }

    /// A fresh direction in v, orthogonal to V_0 … V_(columns − 1) by two
    /// Gram–Schmidt passes; false where none survives.
    bool fresh_genes(float* v, std::uint32_t columns) {
        return fresh_direction(v, ng_, [&] { return fresh_genes_product(v); },
                               [&] { return orthogonalise_genes(V, columns, v); });
    }

    /// v made orthogonal to the first `columns` columns of M (genes × n) by
    /// two Gram–Schmidt passes, as the path forms them; returns its norm.
    double orthogonalise_genes(const float* M, std::uint32_t columns, float* v) {
        for (int pass = 0; pass < 2; ++pass) {
            if (serial_)
                project_serial(M, ng_, columns, v);
            else
                project_genes(M, ng_, columns, v, gene_blocks_, gene_partial_.get(), n_, work_.get(),
                              o_.num_threads);
        }
        return s_.norm(v, ng_);
    }

    /// u = Z·x, centred, as the path forms it, with a genes-length scratch.
    void product(float* u, const float* x, float* scratch) {
        if (serial_) {
            if (o_.is_csr)
                matvec_csr(u, scratch, nc_, ng_, mv_.compressed(), x, sigma_.get());
            else
                matvec_csc(u, scratch, nc_, ng_, mv_.compressed(), x, sigma_.get());
            return;
        }
        for (std::uint64_t i = 0; i < ng_; ++i) scratch[i] = x[i] / sigma_[i];
        sparse_row_products(mv_.compressed(), scratch, u, mv_offsets_.get(), T_mv_);
        // Twice: a mean far above the spread leaves its rounding after one
        // centring, which the transposed product would multiply by n·μ/σ.
        for (int pass = 0; pass < 2; ++pass) {
            block_column_sums(u, blocks_, block_sums_.get(), o_.num_threads);
            center(u, block_total() * inverse_cells_);
        }
    }

    /// v = Zᵀ·y for a centred y, as the path forms it (the column-major
    /// serial kernel centres y in place, as its scratch).
    void transposed_product(float* v, float* y) {
        if (serial_) {
            if (o_.is_csr)
                rmatvec_csr(y, v, nc_, ng_, rmv_.compressed(), y, sigma_.get());
            else
                rmatvec_csc(y, v, nc_, ng_, rmv_.compressed(), y, sigma_.get());
            return;
        }
        sparse_row_products(rmv_.compressed(), y, v, rmv_offsets_.get(), T_rmv_);
        for (std::uint64_t g = 0; g < ng_; ++g) v[g] = v[g] / sigma_[g];
    }

    /// Whether Z has a value that the k converged triplets lack and that
    /// would put their values short of Z's by more than `margin`
    /// (miss_threshold), as a probe finds. The start vector reaches one direction of each
    /// repeated singular value, so single-vector Lanczos can converge without
    /// the further copies of a value: exact triplets that pass every test.
    /// The probe runs Lanczos on ZᵀZ with the k right Ritz vectors
    /// W = V·Vbt[0 … k − 1]ᵀ (in V_new) projected out, from Zᵀ·y for a
    /// centred draw y. Its largest Ritz value θ is at most Z's largest
    /// squared value outside W, so Z has k + 1 values at least those of
    /// {Sb[0], …, Sb[k − 1], √θ}. A probe that finds one leaves its Ritz vector
    /// in `remainder` for restart_locked. It reads U, Ub and Sb only, so a
    /// call that converges keeps their bits.
    bool missed_by_probe(double margin) {
        host_.phase(Phase::probe);
        const std::uint32_t k = o_.k;
        s_.sgemm('N', 'T', static_cast<int>(ng_), static_cast<int>(k), static_cast<int>(n_), 1.0f, V,
                 static_cast<int>(ng_), Vbt_.get(), static_cast<int>(n_), 0.0f, V_new, static_cast<int>(ng_));
        const double least = miss_threshold(margin);
        unsigned long long start = state_;
        double a[kProbeSteps], b[kProbeSteps + 1];
        int m = 0;
        bool found = false;
        for (int attempt = 0; attempt < kProbeStarts && !found; ++attempt) {
            start = state_;
            m = 0;
            bool explored = true;  // also where nothing of the start is left outside W
            if (probe_start()) {
                explored = false;
                while (m < kProbeSteps) {
                    probe_step(m, a, b);
                    ++m;
                    const double theta = largest_eigenvalue(a, b, m);
                    if (theta > least * least) {
                        found = true;
                        break;
                    }
                    // The space outside W explored: nothing further out. A
                    // step that adds nothing to θ is no such sign. Where the
                    // values outside W crowd together, β is as small as their
                    // spread, and the recurrence multiplies what rounding left
                    // outside Z's range (and in W) by α/β, some 10³, per step:
                    // one step goes to that far end of the spectrum, near 0,
                    // and the next ones climb on.
                    if (!(b[m] > kRounding * std::max(theta, a[m - 1]))) {
                        explored = true;
                        break;
                    }
                    host_.check_signals();
                }
            }
            if (!explored) break;
        }
        if (!found) return false;
        // The Ritz vector: the same steps again (the same draws, the same
        // arithmetic), adding y_j·q_j.
        double y[kProbeSteps];
        eigenvector(a, b, m, largest_eigenvalue(a, b, m), y);
        state_ = start;
        probe_start();
        float* ritz = remainder_.get();
        std::fill(ritz, ritz + ng_, 0.0f);
        for (int j = 0; j < m; ++j) {
            const float* q = probe_.get() + ng_;  // probe_step keeps q_j there
            const float weight = static_cast<float>(y[j]);
            for (std::uint64_t g = 0; g < ng_; ++g) ritz[g] = std::fma(weight, q[g], ritz[g]);
            if (j + 1 < m) probe_step(j, a, b);
        }
        const double left = orthogonalise_genes(V_new, k, ritz);
        scale(ritz, static_cast<float>(1.0 / left), ng_);
        return true;
    }

    /// The least x such that Sb[0 … k − 1] with x added, sorted, exceed Sb
    /// somewhere by more than `margin`: Sb[i] + margin for the last i where
    /// Sb[i − 1] (∞ for i = 0) stands above that. With x a value of Z on a
    /// direction the k triplets lack, Z's own k values are at least those of
    /// that set, so the result would be short of them.
    double miss_threshold(double margin) const {
        double least = HUGE_VAL, above = HUGE_VAL;
        for (std::uint32_t i = 0; i < o_.k; ++i) {
            const double value = static_cast<double>(Sb_[i]) + margin;
            if (above > value) least = value;
            above = Sb_[i];
        }
        return least;
    }

    /// q_0 of the probe (the second third of probe_; the first holds q_(j−1),
    /// zero, the last the next vector): Zᵀ·y for the next num_cells draws y,
    /// centred, orthogonal to W, unit. False where nothing of it is left
    /// outside W but rounding.
    bool probe_start() {
        float* q_prev = probe_.get();
        float* q = q_prev + ng_;
        float* y = U_new;  // nothing lives there before a restart
        draw(y, nc_);
        if (!serial_) {
            block_column_sums(y, blocks_, block_sums_.get(), o_.num_threads);
            center(y, block_total() * inverse_cells_);
        }
        transposed_product(q, y);
        const double made = s_.norm(q, ng_);
        const double left = orthogonalise_genes(V_new, o_.k, q);
        if (!(made > 0.0) || !(left > kFreshLeft * made)) return false;
        scale(q, static_cast<float>(1.0 / left), ng_);
        std::fill(q_prev, q_prev + ng_, 0.0f);
        b_probe_ = 0.0;
        return true;
    }

    /// Lanczos step j of the probe on P·ZᵀZ·P (P: W projected out): w =
    /// P·ZᵀZ·q_j − α_j·q_j − β_j·q_(j−1), re-orthogonalised against q_j and
    /// q_(j−1) once; records α_j in a[j] and β_(j+1) = ‖w‖ in b[j + 1], and
    /// moves q_j to q_(j−1) and w/β_(j+1) to q_j. V serves as the product's
    /// scratch: W replaces it if the run goes on.
    void probe_step(int j, double* a, double* b) {
        float* q_prev = probe_.get();
        float* q = q_prev + ng_;
        float* w = q + ng_;
        product(U_new, q, V);
        transposed_product(w, U_new);
        orthogonalise_genes(V_new, o_.k, w);
        const double beta = b_probe_;
        double alpha = 0.0;
        for (int round = 0; round < 2; ++round) {
            double dq = 0.0, dp = 0.0;
            for (std::uint64_t g = 0; g < ng_; ++g) {
                dq += static_cast<double>(q[g]) * w[g];
                dp += static_cast<double>(q_prev[g]) * w[g];
            }
            if (round == 0) dp = beta;  // the recurrence's own coupling first
            const float cq = static_cast<float>(dq), cp = static_cast<float>(dp);
            for (std::uint64_t g = 0; g < ng_; ++g) w[g] = std::fma(-cp, q_prev[g], std::fma(-cq, q[g], w[g]));
            alpha += dq;
        }
        const double next = s_.norm(w, ng_);
        a[j] = alpha;
        b[j + 1] = next;
        b_probe_ = next;
        const float inverse = next > 0.0 ? static_cast<float>(1.0 / next) : 0.0f;
        for (std::uint64_t g = 0; g < ng_; ++g) {
            q_prev[g] = q[g];
            q[g] = w[g] * inverse;
        }
    }

    /// Goes on after the probe found a missed value: the first kc converged
    /// triplets kept as they are (their couplings to the remainder, below the
    /// tolerance, dropped), and the probe's direction, orthogonal to them, as
    /// V_kc for the next pass to explore.
    template <class RestartU>
    void restart_locked(std::uint32_t kc, RestartU&& restart_u) {
        restart_u(kc);
        std::swap(U, U_new);
        std::swap(V, V_new);  // W, from missed_by_probe
        std::memcpy(V + kc * ng_, remainder_.get(), ng_ * sizeof(float));
        std::fill(B_.get(), B_.get() + n_ * (n_ + 1), 0.0f);
        for (std::uint32_t i = 0; i < kc; ++i) b(i, i) = Sb_[i];
    }

    /// v −= M·(Mᵀ·v) over the first `columns` columns of M (rows × n,
    /// column-major): one classical Gram–Schmidt pass by sgemv.
    void project_serial(const float* M, std::uint64_t rows, std::uint32_t columns, float* v) {
        const int m = static_cast<int>(rows), c = static_cast<int>(columns);
        s_.sgemv('T', m, c, 1.0f, M, m, v, 1, 0.0f, work_.get(), 1);
        s_.sgemv('N', m, c, -1.0f, M, m, work_.get(), 1, 1.0f, v, 1);
    }

    void serial_restart_u(std::uint32_t kc) {
        if (kc > 0)
            s_.sgemm('N', 'N', static_cast<int>(nc_), static_cast<int>(kc), static_cast<int>(n_), 1.0f, U,
                     static_cast<int>(nc_), Ub_.get(), static_cast<int>(n_), 0.0f, U_new, static_cast<int>(nc_));
    }

    static void scale(float* v, float factor, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) v[i] = v[i] * factor;
    }

    /// v −= alpha·previous, one fused multiply-add per gene.
    void subtract_scaled(float* v, float alpha, const float* previous) const {
        for (std::uint64_t g = 0; g < ng_; ++g) v[g] = std::fma(-alpha, previous[g], v[g]);
    }

    // ------------------------------------------------------------ the parallel pass

    std::uint64_t cells_shares() const { return std::min<std::uint64_t>(o_.num_threads, nc_); }

    /// The float32 sum of the block slots, in block order.
    float block_total() const { return ordered_sum(block_sums_.get(), blocks_.count); }

    /// Σ over the blocks, in block order, of partial_work[b, column]: the
    /// squares a block region stored there.
    double block_squares(std::uint32_t column) const {
        double s = 0.0;
        for (std::uint64_t blk = 0; blk < blocks_.count; ++blk) s += partial_work_[blk * n_ + column];
        return s;
    }

    /// Steps j0 … n − 1; returns the rows of B filled: n, or fewer when a
    /// breakdown found the basis spanning its side's space.
    std::uint32_t parallel_pass(std::uint32_t j0) {
        const Compressed<I> mv = mv_.compressed(), rmv = rmv_.compressed();
        float alpha = 0.0f;
        for (std::uint32_t j = j0; j < n_; ++j) {
            float* uj = U + j * nc_;
            const float* vj = V + j * ng_;
            host_.phase(Phase::matvec);
            for (std::uint64_t g = 0; g < ng_; ++g) remainder_[g] = vj[g] / sigma_[g];
            sparse_row_products(mv, remainder_.get(), uj, mv_offsets_.get(), T_mv_);
            host_.phase(Phase::cells_orthogonalise);
            float squared_norm;
            bool fresh = false;
            if (j == 0) {
                squared_norm = center_first(uj);
            } else {
                double before = 0.0;
                squared_norm = orthogonalise_cells(j, &before);
                note_scale(before);
                if (needs_second_pass(std::sqrt(static_cast<double>(squared_norm)), before)) {
                    host_.phase(Phase::second_pass);
                    squared_norm = orthogonalise_cells(j, nullptr);
                    if (exhausted(std::sqrt(static_cast<double>(squared_norm)))) {
                        if (!cells_room(j) || !fresh_direction(
                                                  uj, nc_, [&] { return fresh_cells_product(uj); },
                                                  [&] { return parallel_fresh_cells(j); }))
                            return end_exhausted(j);
                        fresh = true;
                    }
                    host_.phase(Phase::cells_orthogonalise);
                }
            }
            if (fresh) {
                alpha = 0.0f;
            } else {
                // max(√squared_norm, 1e-8): below the least float32 whose root
                // rounds to 1e-8 the norm is the floor.
                float inverse;
                if (squared_norm < 9.9999995e-17f) {
                    alpha = kFloor;
                    inverse = 1e8f;
                } else {
                    alpha = std::sqrt(squared_norm);
                    inverse = 1.0f / alpha;
                }
                note_scale(alpha);
                scale_column(uj, inverse, nc_, cells_shares());
            }
            b(j, j) = alpha;
            float* target = j + 1 < n_ ? V + (j + 1) * ng_ : remainder_.get();
            host_.phase(Phase::rmatvec);
            sparse_row_products(rmv, uj, target, rmv_offsets_.get(), T_rmv_);
            for (std::uint64_t g = 0; g < ng_; ++g) target[g] = target[g] / sigma_[g];
            host_.phase(Phase::genes_orthogonalise);
            subtract_scaled(target, alpha, vj);
            const float before = s_.norm(target, ng_);
            if (!std::isfinite(before)) product_not_finite();
            note_scale(before);
            genes_gram_schmidt(target, j + 1);
            float norm = s_.norm(target, ng_);
            fresh = false;
            if (needs_second_pass(norm, before)) {
                host_.phase(Phase::second_pass);
                genes_gram_schmidt(target, j + 1);
                norm = s_.norm(target, ng_);
                if (exhausted(norm)) {
                    if (j + 1 == n_) return end_exhausted(j + 1);
                    if (!genes_room(j) || !fresh_genes(target, j + 1)) return end_exhausted(j + 1);
                    fresh = true;
                }
                host_.phase(Phase::genes_orthogonalise);
            }
            if (j + 1 == n_) break;
            float beta = 0.0f;
            if (!fresh) {
                beta = std::max(norm, kFloor);
                note_scale(beta);
                scale(target, 1.0f / beta, ng_);
            }
            b(j, j + 1) = beta;
            host_.check_signals();
        }
        return static_cast<std::uint32_t>(n_);
    }

    /// u −= mean for every cell; returns Σ u² of the centred column, from its
    /// block sums.
    float center(float* u, float mean) {
        center_block_squares(u, mean, blocks_, block_sums_.get(), o_.num_threads);
        return block_total();
    }

    /// Whether the mean of column j dominates its spread, from the block sums
    /// (total Σu, with its mean) and block squares of one block_dot_products
    /// pass: Σu² more than kMeanDominates times Σ(u − mean)². A float32 sum
    /// over the cells of such a column keeps the rounding of the mean, not
    /// the spread: its dot products cost orthogonality, and one centring
    /// leaves a mean that the transposed product (which does not centre its
    /// input) multiplies by n·μ/σ.
    bool mean_dominates(std::uint32_t j, float total, float mean) const {
        const double squares = block_squares(j);
        return squares > kMeanDominates * (squares - static_cast<double>(total) * mean);
    }

    /// Centres U_0 (the first column of a pass from k_current = 0); returns
    /// its squared norm. A column whose mean dominates its spread is centred
    /// twice, the second time by the mean of the centred values.
    float center_first(float* u) {
        block_dot_products(U, nc_, 0, blocks_, block_sums_.get(), partial_work_.get(), n_, o_.num_threads);
        const float total = block_total();
        if (!std::isfinite(total)) product_not_finite();
        const float mean = total * inverse_cells_;
        if (!mean_dominates(0, total, mean)) return center(u, mean);
        center(u, mean);
        block_column_sums(u, blocks_, block_sums_.get(), o_.num_threads);
        return center(u, block_total() * inverse_cells_);
    }

    /// A fresh draw in U_j: centred and made orthogonal to U_0 … U_(j−1) by
    /// two blocked passes; returns its norm.
    double parallel_fresh_cells(std::uint32_t j) {
        orthogonalise_cells(j, nullptr);
        return std::sqrt(static_cast<double>(orthogonalise_cells(j, nullptr)));
    }

    /// One classical Gram–Schmidt pass of U_j against U_0 … U_(j−1) with its
    /// centring: coefficients and mean from the uncentred column (the earlier
    /// columns have mean 0; from the centred one where the mean dominates),
    /// then one projection, then a second centring.
    /// Returns the squared norm of the result; with `before`, also the norm of
    /// the centred column before the projection.
    float orthogonalise_cells(std::uint32_t j, double* before) {
        float* uj = U + j * nc_;
        const std::uint64_t T = o_.num_threads;
        block_dot_products(U, nc_, j, blocks_, block_sums_.get(), partial_work_.get(), n_, T);
        float total = block_total();
        if (!std::isfinite(total)) product_not_finite();
        float mean = total * inverse_cells_;
        if (mean_dominates(j, total, mean)) {
            // Coefficients from the centred column: the serial path's order.
            center(uj, mean);
            block_dot_products(U, nc_, j, blocks_, block_sums_.get(), partial_work_.get(), n_, T);
            total = block_total();
            mean = total * inverse_cells_;
        }
        // ‖U_j − mean‖² = Σu² − mean·Σu, from the block squares.
        if (before) *before = std::sqrt(std::max(0.0, block_squares(j) - static_cast<double>(total) * mean));
        float* coef = work_.get();
        std::fill(coef, coef + j, 0.0f);
        for (std::uint64_t blk = 0; blk < blocks_.count; ++blk) {
            const float* row = partial_work_.get() + blk * n_;
            for (std::uint32_t l = 0; l < j; ++l) coef[l] = coef[l] + row[l];
        }
        // Centre again: the projection carries the earlier columns'
        // rounding-level means, amplified by β/α at every step, and the
        // transposed product does not centre its input, so any mean left here
        // would enter V as ū·Xᵀ1 = ū·n·μ. The norm is that of the centred column.
        project_block_sums(U, nc_, j, mean, coef, blocks_, block_sums_.get(), T);
        return center(uj, block_total() * inverse_cells_);
    }

    /// v −= Σ_{c<columns} (V_c·v)·V_c over blocks of genes, on the call's
    /// threads when there is more than one block.
    void genes_gram_schmidt(float* v, std::uint32_t columns) {
        project_genes(V, ng_, columns, v, gene_blocks_, gene_partial_.get(), n_, work_.get(), o_.num_threads);
    }

    void parallel_restart_u(std::uint32_t kc) {
        dense_product_columns(U, nc_, Ub_.get(), n_, U_new, nc_, nc_, n_, kc, cells_shares());
    }

    // ------------------------------------------------------------ a product that is not finite

    /// A product came out not finite (its norm or its sum over the cells
    /// says so, at every step). The triple σ read holds finite values within
    /// kLargestValue, with which the products of the same matrix stay finite
    /// (Z·x: x/σ scales each gene to its spread; Xᵀ·y: the bound). So the
    /// other triple holds a value that is not finite or beyond the bound,
    /// named here by its lowest position, or else another matrix.
    [[noreturn]] void product_not_finite() const {
        const bool rows_read = sigma_reads_rows();
        const Triple<I>& t = rows_read ? rmv_ : mv_;
        const char* name = rows_read ? "data_rmatvec" : "data_matvec";
        // Serial paths read both triples in one layout; the parallel path's
        // matvec triple is cells-major.
        const bool cells_major = serial_ ? o_.is_csr : true;
        const I* p = t.indptr.data;
        const std::uint64_t rows = cells_major ? nc_ : ng_;
        const std::uint64_t end = static_cast<std::uint64_t>(p[rows]);
        const std::uint64_t k = first_beyond(t.data.data, static_cast<std::uint64_t>(p[0]), end);
        if (k < end) throw bad_value(t, cells_major, name, k);
        throw std::invalid_argument(rt::msg::different_triples);
    }

    // ------------------------------------------------------------ state

    const Services<I>& s_;
    const Host& host_;
    const Triple<I>& mv_;
    const Triple<I>& rmv_;
    const Options& o_;
    rt::View<float, 2> pcs_;
    const std::uint64_t nc_, ng_, n_;
    const bool serial_;
    const Blocks blocks_;
    const Blocks gene_blocks_;   // the genes-side Gram–Schmidt's blocks
    const float inverse_cells_;  // 1 / num_cells, the factor of the blocked means

    std::unique_ptr<float[]> sigma_, U_, U_new_, V_, V_new_, B_, Ub_, Sb_, Vbt_, remainder_, work_, block_sums_,
        partial_work_, gene_partial_;
    std::unique_ptr<int[]> iwork_;
    std::unique_ptr<unsigned int[]> mv_offsets_, rmv_offsets_;
    int lwork_ = 0;
    std::uint64_t T_mv_ = 0, T_rmv_ = 0;
    float *U = nullptr, *U_new = nullptr, *V = nullptr, *V_new = nullptr;  // roles exchange at restarts
    bool finished_ = false;  // an SVD of the current basis exists
    std::unique_ptr<float[]> probe_;  // the probe's q_(j−1), q_j and next vector (missed_by_probe)
    double b_probe_ = 0.0;            // β_j of the probe's current step
    int shift_ = 0;                 // the run sees 2^shift_·Z (measure)
    double z_squared_ = 0.0;        // ‖Z‖_F² of the Z the run sees
    std::uint64_t rank_bound_ = 0;  // min(num_cells − 1, genes with variance) ≥ rank of Z
    bool unresolved_ = false;       // a gene varies below the rounding of its sums (kUnresolved)
    unsigned long long state_ = 0;  // the call's random stream: the start vector, then fresh directions
    double scale_ = 0.0;            // the largest singular value or vector norm seen (note_scale)
};

template <class I, class Host>
bool irlba(const Services<I>& s, const Host& host, const Triple<I>& mv, const Triple<I>& rmv, const Options& o,
           rt::View<float, 2> pcs) {
    return Irlba<I, Host>(s, host, mv, rmv, o, pcs).run();
}

}  // namespace sorvane::eigenfold
