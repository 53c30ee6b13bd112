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

/// The first position in [first, end) whose index is outside [0, bound), or
/// `end`. The flag loop has no early exit, so it vectorises.
template <class I>
std::uint64_t first_outside(const I* indices, std::uint64_t first, std::uint64_t end, std::uint64_t bound) {
    using U = std::make_unsigned_t<I>;
    constexpr std::uint64_t kStep = 4096;
    for (std::uint64_t s = first; s < end; s += kStep) {
        const std::uint64_t e = std::min(end, s + kStep);
        bool bad = false;
        for (std::uint64_t i = s; i < e; ++i) bad |= static_cast<std::uint64_t>(static_cast<U>(indices[i])) >= bound;
        if (bad)
            for (std::uint64_t i = s; i < e; ++i)
                if (static_cast<std::uint64_t>(static_cast<U>(indices[i])) >= bound) return i;
    }
    return end;
}

/// Every index in [first, end) lies in [0, bound); the lowest bad position is
/// reported whatever the share count.
template <class I>
void check_indices(const char* name, const I* indices, std::uint64_t first, std::uint64_t end, std::uint64_t bound,
                   std::uint64_t shares) {
    auto scan = [&](std::uint64_t a, std::uint64_t b) {
        const std::uint64_t bad = first_outside(indices, a, b, bound);
        if (bad < b) throw rt::outside(name, bad, indices[bad], bound);
    };
    const std::uint64_t n = end - first;
    shares = std::min<std::uint64_t>(shares, n / 65536);  // shares of at least 64 Ki entries
    if (shares <= 1)
        scan(first, end);
    else
        rt::parallel_blocks(n, shares, [&](std::size_t a, std::size_t b) { scan(first + a, first + b); });
}

// ---------------------------------------------------------------- the call

template <class I, class Host>
class Irlba {
public:
    Irlba(const Services<I>& s, const Host& host, const Triple<I>& mv, const Triple<I>& rmv, const Options& o,
          rt::View<float, 2> pcs)
        : s_(s), host_(host), mv_(mv), rmv_(rmv), o_(o), pcs_(pcs), nc_(o.num_cells), ng_(o.num_genes),
          n_(o.subspace_size), serial_(o.num_threads == 1 && !o.match_parallel), blocks_(o.num_cells, o.chunk_size) {}

    /// Returns whether the k requested triplets converged.
    bool run() {
        unsigned long long state = s_.srand(o_.seed);
        check();
        allocate_buffers();
        if (!serial_) make_offsets();
        stddev();
        start_vector(state);
        if (o_.max_iterations == 0) return false;  // no basis: PCs is left as it is
        std::fill(B_.get(), B_.get() + n_ * (n_ + 1), 0.0f);
        bool converged = false;
        if (serial_)
            converged = iterate([&](std::uint32_t j0) { serial_pass(j0); },
                                [&](std::uint32_t kc) { serial_restart_u(kc); });
        else
            host_.unlocked([&] {
                converged = iterate([&](std::uint32_t j0) { parallel_pass(j0); },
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
        const auto mv_entries = check_offsets(mv_, mv_cells ? nc_ : ng_, "data_matvec", "indices_matvec", "indptr_matvec");
        const auto rmv_entries =
            check_offsets(rmv_, rmv_cells ? nc_ : ng_, "data_rmatvec", "indices_rmatvec", "indptr_rmatvec");
        // σ of the serial cells-major path reads every entry of
        // indices_matvec, with data_matvec.
        auto checked = mv_entries;
        if (serial_ && o_.is_csr) {
            rt::require_length("data_matvec", mv_.data.size(), mv_.indices.size());
            checked = {0, mv_.indices.size()};
        }
        // The same arrays passed twice (the serial paths allow it) are read once.
        const bool repeated = rmv_.indices.data == mv_.indices.data && rmv_cells == mv_cells &&
                              rmv_entries.first >= checked.first && rmv_entries.second <= checked.second;
        const std::uint64_t shares = serial_ ? 1 : o_.num_threads;
        host_.unlocked_if(!serial_, [&] {
            check_indices("indices_matvec", mv_.indices.data, checked.first, checked.second, mv_cells ? ng_ : nc_,
                          shares);
            if (!repeated)
                check_indices("indices_rmatvec", rmv_.indices.data, rmv_entries.first, rmv_entries.second,
                              rmv_cells ? ng_ : nc_, shares);
        });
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
        lwork_ = query_workspace();
        work_ = allocate<float>(static_cast<std::uint64_t>(lwork_));
        if (!serial_) {
            block_sums_ = allocate<float>(blocks_.count);
            partial_work_ = allocate<float>(blocks_.count * n_);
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

    void stddev() {
        if (serial_ && o_.is_csr) {
            clipped_stddev_csr(mv_.data.data, mv_.indices.data, mv_.indices.size(), nc_, ng_, sigma_.get());
            return;
        }
        const StddevScale scale(nc_);
        if (serial_ || std::min<std::uint64_t>(o_.num_threads, ng_) <= 1) {
            clipped_stddev_csc(rmv_.data.data, rmv_.indptr.data, 0, ng_, scale, sigma_.get());
            return;
        }
        // One share per range of the genes split, over the threads granted.
        host_.unlocked([&] {
            rt::run_shares(T_rmv_, [&](std::uint64_t s) {
                clipped_stddev_csc(rmv_.data.data, rmv_.indptr.data, rmv_offsets_[s], rmv_offsets_[s + 1], scale,
                                   sigma_.get());
            });
        });
    }

    /// V_0: num_genes standard normal draws from the seed's one stream,
    /// normalised; the same on both paths and for every thread count.
    void start_vector(unsigned long long& state) {
        for (std::uint64_t g = 0; g < ng_; ++g) V[g] = s_.random_normal(&state);
        const float inverse = 1.0f / s_.norm(V, ng_);
        for (std::uint64_t g = 0; g < ng_; ++g) V[g] = V[g] * inverse;
    }

    // ------------------------------------------------------------ the outer loop

    float& b(std::uint64_t row, std::uint64_t col) { return B_[row + col * n_]; }
    float ub(std::uint64_t row, std::uint64_t col) const { return Ub_[row + col * n_]; }

    void svd() {
        char job = 'S';
        int m = static_cast<int>(n_), cols = m + 1, ld = m, lwork = lwork_, info = 0;
        s_.sgesdd(&job, &m, &cols, B_.get(), &ld, Sb_.get(), Ub_.get(), &ld, Vbt_.get(), &ld, work_.get(), &lwork,
                  iwork_.get(), &info);
        if (info != 0) throw std::runtime_error(message(rt::msg::lapack_failed, "sgesdd", info));
    }

    /// Passes, SVDs, tests and restarts. The last permitted iteration ends
    /// before its restart, so U, Ub and Sb always belong to one SVD when the
    /// components are formed.
    template <class Pass, class RestartU>
    bool iterate(Pass&& pass, RestartU&& restart_u) {
        std::uint32_t kc = 0, iteration = 0;
        float smax = 2.4221818e-05f;  // (2^-23)^(2/3): the scale floor of the test
        for (;;) {
            pass(kc);
            svd();
            const float rnorm = s_.norm(remainder_.get(), ng_);
            if (rnorm != 0.0f) {
                const float inverse = 1.0f / rnorm;
                for (std::uint64_t g = 0; g < ng_; ++g) remainder_[g] = remainder_[g] * inverse;
            }
            smax = std::max(smax, Sb_[0]);
            finished_ = true;
            if (o_.k == 0) return true;
            const float threshold = o_.tolerance * smax;
            std::uint32_t num_converged = 0;
            for (std::uint32_t i = 0; i < o_.k; ++i)
                if (std::fabs(rnorm * ub(n_ - 1, i)) < threshold) ++num_converged;
            if (num_converged == o_.k) return true;
            // A zero remainder cannot start the next pass; without convergence
            // (tolerance ≤ 0) the call ends here, with this SVD's components.
            if (rnorm == 0.0f) return false;
            kc = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                n_ - 1, std::max<std::uint64_t>(kc, std::uint64_t{o_.k} + num_converged)));
            if (iteration + 1 == o_.max_iterations) return false;
            restart_u(kc);
            std::swap(U, U_new);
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

    /// PCs = U·Ub[:, :k]·diag(Sb[:k]).
    void write_components() {
        for (std::uint32_t j = 0; j < o_.k; ++j)
            for (std::uint64_t r = 0; r < n_; ++r) Ub_[r + j * n_] = Ub_[r + j * n_] * Sb_[j];
        if (serial_) {
            s_.sgemm('T', 'T', static_cast<int>(o_.k), static_cast<int>(nc_), static_cast<int>(n_), 1.0f, Ub_.get(),
                     static_cast<int>(n_), U, static_cast<int>(nc_), 0.0f, pcs_.data, static_cast<int>(o_.k));
            return;
        }
        host_.unlocked([&] {
            dense_product_rows(U, nc_, Ub_.get(), n_, pcs_.data, nc_, n_, o_.k, cells_shares());
        });
    }

    // ------------------------------------------------------------ the serial pass

    void serial_pass(std::uint32_t j0) {
        const Compressed<I> mv = mv_.compressed(), rmv = rmv_.compressed();
        float* scratch = U_new;  // column 0 of U_new holds no value during a pass
        const int nc = static_cast<int>(nc_), ng = static_cast<int>(ng_);
        float alpha = 0.0f;
        for (std::uint32_t j = j0; j < n_; ++j) {
            float* uj = U + j * nc_;
            const float* vj = V + j * ng_;
            if (o_.is_csr)
                matvec_csr(uj, remainder_.get(), nc_, ng_, mv, vj, sigma_.get());
            else
                matvec_csc(uj, remainder_.get(), nc_, ng_, mv, vj, sigma_.get());
            if (j > 0) {
                s_.sgemv('T', nc, static_cast<int>(j), 1.0f, U, nc, uj, 1, 0.0f, work_.get(), 1);
                s_.sgemv('N', nc, static_cast<int>(j), -1.0f, U, nc, work_.get(), 1, 1.0f, uj, 1);
            }
            alpha = std::max(s_.norm(uj, nc_), kFloor);
            scale(uj, 1.0f / alpha, nc_);
            b(j, j) = alpha;
            float* target = j + 1 < n_ ? V + (j + 1) * ng_ : remainder_.get();
            if (o_.is_csr)
                rmatvec_csr(scratch, target, nc_, ng_, rmv, uj, sigma_.get());
            else
                rmatvec_csc(scratch, target, nc_, ng_, rmv, uj, sigma_.get());
            subtract_scaled(target, alpha, vj);
            const int columns = static_cast<int>(j + 1);
            s_.sgemv('T', ng, columns, 1.0f, V, ng, target, 1, 0.0f, work_.get(), 1);
            s_.sgemv('N', ng, columns, -1.0f, V, ng, work_.get(), 1, 1.0f, target, 1);
            if (j + 1 == n_) break;  // the remainder: no normalisation, no entry in B, no check
            const float beta = std::max(s_.norm(target, ng_), kFloor);
            scale(target, 1.0f / beta, ng_);
            b(j, j + 1) = beta;
            host_.check_signals();
        }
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

    void parallel_pass(std::uint32_t j0) {
        const Compressed<I> mv = mv_.compressed(), rmv = rmv_.compressed();
        const float inverse_cells = 1.0f / static_cast<float>(nc_);
        const std::uint64_t T = o_.num_threads;
        float alpha = 0.0f;
        for (std::uint32_t j = j0; j < n_; ++j) {
            float* uj = U + j * nc_;
            const float* vj = V + j * ng_;
            for (std::uint64_t g = 0; g < ng_; ++g) remainder_[g] = vj[g] / sigma_[g];
            sparse_row_products(mv, remainder_.get(), uj, mv_offsets_.get(), T_mv_);
            float squared_norm;
            if (j == 0) {
                block_column_sums(uj, blocks_, block_sums_.get(), T);
                const float mean = block_total() * inverse_cells;
                center_block_squares(uj, mean, blocks_, block_sums_.get(), T);
                squared_norm = block_total();
            } else {
                block_dot_products(U, nc_, j, blocks_, block_sums_.get(), partial_work_.get(), n_, T);
                const float mean = block_total() * inverse_cells;
                float* coef = work_.get();
                std::fill(coef, coef + j, 0.0f);
                for (std::uint64_t blk = 0; blk < blocks_.count; ++blk) {
                    const float* row = partial_work_.get() + blk * n_;
                    for (std::uint32_t l = 0; l < j; ++l) coef[l] = coef[l] + row[l];
                }
                project_block_squares(U, nc_, j, mean, coef, blocks_, block_sums_.get(), T);
                // Centre again: the projection carries the earlier columns'
                // rounding-level means, amplified by β/α at every step, and the
                // transposed product below does not centre its input, so any
                // mean left here would enter V as ū·Xᵀ1 = ū·n·μ. The norm is
                // that of the centred column.
                block_column_sums(uj, blocks_, block_sums_.get(), T);
                center_block_squares(uj, block_total() * inverse_cells, blocks_, block_sums_.get(), T);
                squared_norm = block_total();
            }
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
            scale_column(uj, inverse, nc_, cells_shares());
            b(j, j) = alpha;
            float* target = j + 1 < n_ ? V + (j + 1) * ng_ : remainder_.get();
            sparse_row_products(rmv, uj, target, rmv_offsets_.get(), T_rmv_);
            for (std::uint64_t g = 0; g < ng_; ++g) target[g] = target[g] / sigma_[g];
            subtract_scaled(target, alpha, vj);
            genes_gram_schmidt(target, j + 1);
            if (j + 1 == n_) break;
            const float beta = std::max(s_.norm(target, ng_), kFloor);
            scale(target, 1.0f / beta, ng_);
            b(j, j + 1) = beta;
            host_.check_signals();
        }
    }

    /// v −= Σ_{c<columns} (V_c·v)·V_c, every coefficient taken before any
    /// subtraction, in the calling thread.
    void genes_gram_schmidt(float* v, std::uint32_t columns) {
        float* coef = work_.get();
        for (std::uint32_t c = 0; c < columns; ++c) coef[c] = dot(V + c * ng_, v, ng_);
        constexpr std::uint64_t kTile = 256;
        for (std::uint64_t g0 = 0; g0 < ng_; g0 += kTile) {
            const std::uint64_t w = std::min(kTile, ng_ - g0);
            float acc[kTile] = {};
            for (std::uint32_t c = 0; c < columns; ++c) {
                const float* x = V + c * ng_ + g0;
                const float a = coef[c];
                for (std::uint64_t i = 0; i < w; ++i) acc[i] = acc[i] + a * x[i];
            }
            for (std::uint64_t i = 0; i < w; ++i) v[g0 + i] = v[g0 + i] - acc[i];
        }
    }

    /// Σ a[i]·b[i]: sixteen interleaved lanes over whole groups of sixteen,
    /// folded 16 → 8 → 4 → 2 → 1, then the tail in order. The grouping depends
    /// on n only, the same at every level.
    static float dot(const float* a, const float* b, std::uint64_t n) {
        float lane[16] = {};
        const std::uint64_t whole = n / 16 * 16;
        for (std::uint64_t i = 0; i < whole; i += 16)
            for (int l = 0; l < 16; ++l) lane[l] = lane[l] + a[i + l] * b[i + l];
        for (int w = 8; w >= 1; w /= 2)
            for (int l = 0; l < w; ++l) lane[l] = lane[l] + lane[l + w];
        float s = lane[0];
        for (std::uint64_t i = whole; i < n; ++i) s = s + a[i] * b[i];
        return s;
    }

    void parallel_restart_u(std::uint32_t kc) {
        dense_product_columns(U, nc_, Ub_.get(), n_, U_new, nc_, nc_, n_, kc, cells_shares());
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

    std::unique_ptr<float[]> sigma_, U_, U_new_, V_, V_new_, B_, Ub_, Sb_, Vbt_, remainder_, work_, block_sums_,
        partial_work_;
    std::unique_ptr<int[]> iwork_;
    std::unique_ptr<unsigned int[]> mv_offsets_, rmv_offsets_;
    int lwork_ = 0;
    std::uint64_t T_mv_ = 0, T_rmv_ = 0;
    float *U = nullptr, *U_new = nullptr, *V = nullptr, *V_new = nullptr;  // roles exchange at restarts
    bool finished_ = false;  // an SVD of the current basis exists
};

template <class I, class Host>
bool irlba(const Services<I>& s, const Host& host, const Triple<I>& mv, const Triple<I>& rmv, const Options& o,
           rt::View<float, 2> pcs) {
    return Irlba<I, Host>(s, host, mv, rmv, o, pcs).run();
}

}  // namespace sorvane::eigenfold
