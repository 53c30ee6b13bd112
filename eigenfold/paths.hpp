// The operations of irlba's two paths, over which the Lanczos pass, the fresh
// directions, the probe and the restart are written once (irlba.hpp).
//
// SerialOps: the operator kernels of the layout is_csr names (operators.hpp)
// and BLAS, in the calling thread. ParallelOps: the cells side in regions
// whose sums over cells are blocked (blocks.hpp), so its results have the same
// bits for every thread count at a given chunk size. The two differ in
// arithmetic (where the centring falls, how sums are grouped), so each keeps
// its own order; what they share is the mathematics of each operation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "achieved.hpp"
#include "blocks.hpp"
#include "call.hpp"
#include "checks.hpp"
#include "operators.hpp"
#include "stddev.hpp"

namespace sorvane::eigenfold {

/// What both paths' operations read and write: the call, its σ, scratch and
/// bases. U, V (cells × n and genes × n, column-major) and their _new twins
/// exchange roles at restarts.
template <class I>
struct Frame {
    const Services<I>& s;
    const Options& o;
    const Checks<I>& checks;
    Compressed<I> mv, rmv;
    std::uint64_t nc, ng, n;
    float* sigma = nullptr;
    float* remainder = nullptr;  // genes: the remainder of a pass, or a product's scratch
    float* work = nullptr;       // sgesdd's workspace; the Gram–Schmidt coefficients share it
    float *U = nullptr, *U_new = nullptr, *V = nullptr, *V_new = nullptr;
};

/// The cells-side vector after one orthogonalisation (with its centring):
/// its norm, the norm of the centred vector before the projection (steps
/// past the first), and what the path's normalisation takes (the norm, or
/// its square).
struct CellsNorm {
    double norm = 0.0, before = 0.0;
    float raw = 0.0f;
};

/// A cells-side column whose Σu² exceeds this many times Σ(u − mean)² (a mean
/// more than 32 times its root mean square deviation) is centred before its
/// sums over the cells are used (dominated_by_mean, mean_dominates).
inline constexpr double kMeanDominates = 1024.0;

/// A Lanczos value α or β and the factor its vector is scaled by.
struct Scaling {
    float value, inverse;
};

/// v[i] = v[i]·factor.
inline void scale(float* v, float factor, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) v[i] = v[i] * factor;
}

// ---------------------------------------------------------------- the serial path

template <class I>
struct SerialOps {
    static constexpr bool parallel = false;
    Frame<I>& f;

    explicit SerialOps(Frame<I>& frame) : f(frame) {}
    void follow_team() {}

    /// u = Z·x, centred, with a genes-length scratch; returns the mean
    /// subtracted.
    float product(float* u, const float* x, float* scratch) const {
        return f.o.is_csr ? matvec_csr(u, scratch, f.nc, static_cast<std::uint32_t>(f.ng), f.mv, x, f.sigma)
                          : matvec_csc(u, scratch, f.nc, static_cast<std::uint32_t>(f.ng), f.mv, x, f.sigma);
    }
    /// U_j = Z·V_j; returns the mean the product subtracted.
    float step_product(float* u, const float* x) { return product(u, x, f.remainder); }
    /// u = Z·x, centred, for the probe.
    void centred_product(float* u, const float* x, float* scratch) { product(u, x, scratch); }
    /// u = Z·g for a fresh draw g; returns its norm.
    double fresh_cells_product(float* u, const float* g) {
        product(u, g, f.remainder);
        return f.s.norm(u, f.nc);
    }
    /// v = Zᵀ·y; the kernels centre y themselves (the column-major one into
    /// `scratch`, which may be y).
    void transposed_product(float* v, float* y, float* scratch) {
        if (f.o.is_csr)
            rmatvec_csr(scratch, v, f.nc, static_cast<std::uint32_t>(f.ng), f.rmv, y, f.sigma);
        else
            rmatvec_csc(scratch, v, f.nc, static_cast<std::uint32_t>(f.ng), f.rmv, y, f.sigma);
    }
    /// A draw over the cells before Zᵀ: the kernels centre it.
    void centre_draw(float*) {}

    /// U_j after its product: its norm (a product that is not finite is
    /// refused), centred again where its mean dominated, then for j > 0 one
    /// Gram–Schmidt pass against U_0 … U_(j−1).
    CellsNorm orthogonalise_cells(std::uint32_t j, float* uj, float mean) {
        float norm = f.s.norm(uj, f.nc);
        if (!std::isfinite(norm)) f.checks.product_not_finite();
        if (dominated_by_mean(mean, norm)) {
            // The mean's rounding is left in every cell: centre again.
            subtract_mean(uj, f.nc);
            norm = f.s.norm(uj, f.nc);
        }
        if (j == 0) return {norm, 0.0, norm};
        const float before = norm;
        project(f.U, f.nc, j, uj);
        norm = f.s.norm(uj, f.nc);
        return {norm, before, norm};
    }
    /// The second pass, which centres again too: the earlier columns'
    /// rounding-level means, which the projections bring in, are what is left
    /// of a vector that was all in their span.
    CellsNorm orthogonalise_cells_again(std::uint32_t j, float* uj) {
        project(f.U, f.nc, j, uj);
        subtract_mean(uj, f.nc);
        const float norm = f.s.norm(uj, f.nc);
        return {norm, 0.0, norm};
    }
    /// A fresh draw u for U_j: centred, and two Gram–Schmidt passes against
    /// U_0 … U_(j−1), each centring again; returns its norm.
    double fresh_cells(std::uint32_t j, float* u) {
        subtract_mean(u, f.nc);
        for (int pass = 0; pass < 2; ++pass) {
            project(f.U, f.nc, j, u);
            subtract_mean(u, f.nc);
        }
        return f.s.norm(u, f.nc);
    }
    /// α = max(‖U_j‖, 1e-8).
    Scaling cells_alpha(float norm) const {
        const float alpha = std::max(norm, kFloor);
        return {alpha, 1.0f / alpha};
    }
    void scale_cells(float* u, float inverse) { scale(u, inverse, f.nc); }

    /// v −= M·(Mᵀ·v) over the first `columns` columns of M (genes × n).
    void project_genes(const float* M, std::uint32_t columns, float* v) { project(M, f.ng, columns, v); }

    /// U_new[:, :kc] = U·Ub[:, :kc].
    void restart_u(const float* Ub, std::uint32_t kc) {
        if (kc > 0)
            f.s.sgemm('N', 'N', static_cast<int>(f.nc), static_cast<int>(kc), static_cast<int>(f.n), 1.0f, f.U,
                      static_cast<int>(f.nc), Ub, static_cast<int>(f.n), 0.0f, f.U_new, static_cast<int>(f.nc));
    }
    /// PCs = U·Ub[:, :k] (row-major, k per row).
    void components(const float* Ub, float* pcs) {
        f.s.sgemm('T', 'T', static_cast<int>(f.o.k), static_cast<int>(f.nc), static_cast<int>(f.n), 1.0f, Ub,
                  static_cast<int>(f.n), f.U, static_cast<int>(f.nc), 0.0f, pcs, static_cast<int>(f.o.k));
    }
    /// What the k columns of PCs achieve (achieved.hpp), from the triple of
    /// the layout is_csr names.
    void achieved(const float* pcs, const double* mean, double* out) {
        if (f.o.is_csr)
            achieved_cells_major(f.mv, f.nc, f.ng, pcs, f.o.k, mean, f.sigma, out);
        else
            achieved_genes_major(f.rmv, f.ng, pcs, f.o.k, mean, f.sigma, 1, out);
    }
    /// σ of every gene from a genes-major triple.
    void stddev_csc(const StddevScale& scale, const Compressed<I>& t) {
        clipped_stddev_csc(t.data, t.indptr, 0, static_cast<std::uint32_t>(f.ng), scale, f.sigma);
    }

private:
    /// Whether a product's mean dominated its spread, from the mean the
    /// product subtracted and the norm of what is left: the raw Σu² = ‖u‖² +
    /// n·mean² more than kMeanDominates times ‖u‖².
    bool dominated_by_mean(float mean, float norm) const {
        const double m = mean, r = norm;
        return static_cast<double>(f.nc) * m * m > (kMeanDominates - 1.0) * r * r;
    }

    /// v −= M·(Mᵀ·v) over the first `columns` columns of M (rows × n,
    /// column-major): one classical Gram–Schmidt pass by sgemv.
    void project(const float* M, std::uint64_t rows, std::uint32_t columns, float* v) {
        const int m = static_cast<int>(rows), c = static_cast<int>(columns);
        f.s.sgemv('T', m, c, 1.0f, M, m, v, 1, 0.0f, f.work, 1);
        f.s.sgemv('N', m, c, -1.0f, M, m, f.work, 1, 1.0f, v, 1);
    }
};

// ---------------------------------------------------------------- the parallel path

template <class I>
struct ParallelOps {
    static constexpr bool parallel = true;
    Frame<I>& f;

    /// `team`: the threads the call's regions run on (rt::region_threads of
    /// its thread count), which follow_team follows before each pass. Every
    /// result of this path is formed per block of cells, per block of genes
    /// or per row, so the work is cut into as many shares as the team has
    /// threads, not as the thread count asks: a team of one runs each region
    /// as one share. The rows of the cells-major triple follow the blocks of
    /// cells, formed with their sums; the genes-major triple's are split by
    /// ranges balanced by stored entries.
    ParallelOps(Frame<I>& frame, const Triple<I>& rmv, std::uint64_t team)
        : f(frame), team_(0), blocks_(f.nc, f.o.chunk_size), gene_blocks_(f.ng, kGeneChunk),
          inverse_cells_(1.0f / static_cast<float>(f.nc)), rmv_indptr_(rmv.indptr.data) {
        block_sums_ = allocate<float>(blocks_.count);
        means_ = allocate<double>(f.ng);
        coef_sums_ = allocate<double>(f.n);
        partial_work_ = allocate<float>(blocks_.count * f.n);
        gene_partial_ = allocate<float>(gene_blocks_.count * f.n);
        // Room for the genes split of the largest team the call can have.
        const std::uint64_t most = std::max<std::uint64_t>({team, rt::team_size(f.o.num_threads), 1});
        rmv_offsets_ = allocate<unsigned int>(std::min(most, f.ng) + 1);
        set_team(team);
    }

    /// Takes the call's team as the runtime decides it again (as load comes
    /// and goes, or other calls start and end): before each pass, so that a
    /// long call neither keeps a team the load no longer leaves it nor stays
    /// on one thread once the CPUs come free. The bits do not change.
    void follow_team() { set_team(rt::follow_call_team(f.o.num_threads)); }

    /// U_j = X·(V_j/σ) − μ·(V_j/σ), centred by the product's exact mean as
    /// its rows are formed, block by block with the first dot products of
    /// orthogonalise_cells, which takes out what rounding left of the mean.
    float step_product(float* u, const float* x) {
        pending_mean_ = scaled(x, f.remainder);
        pending_ = u;
        return 0.0f;
    }
    /// u = Z·x for the probe: centred by μ·(x/σ) as its rows are formed, then
    /// by the mean left (its rounding, which the transposed product would
    /// multiply by n·μ/σ).
    void centred_product(float* u, const float* x, float* scratch) {
        rows_sums(u, x, scratch);
        center(u, block_total() * inverse_cells_);
    }
    /// u = Z·g, centred, for a fresh draw g; returns its norm.
    double fresh_cells_product(float* u, const float* g) {
        rows_sums(u, g, f.remainder);
        return std::sqrt(static_cast<double>(center(u, block_total() * inverse_cells_)));
    }
    /// v = Zᵀ·y for a centred y.
    void transposed_product(float* v, float* y, float*) {
        sparse_row_products(f.rmv, y, v, rmv_offsets_.get(), T_rmv_);
        for (std::uint64_t g = 0; g < f.ng; ++g) v[g] = v[g] / f.sigma[g];
    }
    /// A draw over the cells centred before Zᵀ.
    void centre_draw(float* y) {
        block_column_sums(y, blocks_, block_sums_.get(), team_);
        center(y, block_total() * inverse_cells_);
    }

    /// U_j after its product: U_0 centred (twice where its mean dominates),
    /// later columns centred and made orthogonal in one blocked pass.
    CellsNorm orthogonalise_cells(std::uint32_t j, float* uj, float) {
        if (j == 0) {
            const float squared = center_first(uj);
            return {std::sqrt(static_cast<double>(squared)), 0.0, squared};
        }
        double before = 0.0;
        const float squared = orthogonalise(j, &before);
        return {std::sqrt(static_cast<double>(squared)), before, squared};
    }
    CellsNorm orthogonalise_cells_again(std::uint32_t j, float*) {
        const float squared = orthogonalise(j, nullptr);
        return {std::sqrt(static_cast<double>(squared)), 0.0, squared};
    }
    /// A fresh draw in U_j: centred and made orthogonal to U_0 … U_(j−1) by
    /// two blocked passes; returns its norm.
    double fresh_cells(std::uint32_t j, float*) {
        orthogonalise(j, nullptr);
        return std::sqrt(static_cast<double>(orthogonalise(j, nullptr)));
    }
    /// α = max(√squared, 1e-8): below the least float32 whose root rounds to
    /// 1e-8 the norm is the floor.
    Scaling cells_alpha(float squared) const {
        if (squared < 9.9999995e-17f) return {kFloor, 1e8f};
        const float alpha = std::sqrt(squared);
        return {alpha, 1.0f / alpha};
    }
    void scale_cells(float* u, float inverse) { scale_column(u, inverse, f.nc, team_); }

    /// v −= Σ_{c<columns} (M_c·v)·M_c over blocks of genes, on the call's
    /// team where the work is worth it (blocks and their column groups for the
    /// dot products, ranges of genes for the subtraction).
    void project_genes(const float* M, std::uint32_t columns, float* v) {
        eigenfold::project_genes(M, f.ng, columns, v, gene_blocks_, gene_partial_.get(), f.n, f.work,
                                 team_);
    }

    void restart_u(const float* Ub, std::uint32_t kc) {
        dense_product_columns(f.U, f.nc, Ub, f.n, f.U_new, f.nc, f.nc, f.n, kc, team_);
    }
    void components(const float* Ub, float* pcs) {
        dense_product_rows(f.U, f.nc, Ub, f.n, pcs, f.nc, f.n, f.o.k, team_);
    }
    /// What the k columns of PCs achieve (achieved.hpp), from the genes-major
    /// triple, its genes in blocks over the call's team.
    void achieved(const float* pcs, const double* mean, double* out) {
        achieved_genes_major(f.rmv, f.ng, pcs, f.o.k, mean, f.sigma, team_, out);
    }
    /// σ of every gene, one share per range of the genes split, and the
    /// genes' means μ.
    void stddev_csc(const StddevScale& scale, const Compressed<I>& t) {
        const std::uint64_t entries = static_cast<std::uint64_t>(t.indptr[f.ng] - t.indptr[0]);
        if (shares_of(T_rmv_, entries) == 1) {
            clipped_stddev_csc(t.data, t.indptr, 0, static_cast<std::uint32_t>(f.ng), scale, f.sigma, means_.get());
            return;
        }
        rt::run_shares(T_rmv_, [&](std::uint64_t s) {
            clipped_stddev_csc(t.data, t.indptr, rmv_offsets_[s], rmv_offsets_[s + 1], scale, f.sigma,
                               means_.get());
        });
    }

private:
    /// Stored entries of the matvec triple's rows.
    std::uint64_t mv_entries() const { return static_cast<std::uint64_t>(f.mv.indptr[f.nc] - f.mv.indptr[0]); }

    /// scratch = x/σ; returns μ·(x/σ), the mean over the cells of X·(x/σ),
    /// summed in float64 in four lanes (gene g in lane g mod 4).
    float scaled(const float* x, float* scratch) const {
        double lane[4] = {};
        const std::uint64_t whole = f.ng / 4 * 4;
        for (std::uint64_t i = 0; i < whole; i += 4)
            for (int l = 0; l < 4; ++l) {
                scratch[i + l] = x[i + l] / f.sigma[i + l];
                lane[l] += means_[i + l] * scratch[i + l];
            }
        for (std::uint64_t i = whole; i < f.ng; ++i) {
            scratch[i] = x[i] / f.sigma[i];
            lane[i - whole] += means_[i] * scratch[i];
        }
        return to_float32_signed((lane[0] + lane[2]) + (lane[1] + lane[3]));
    }

    /// u = X·(x/σ) − μ·(x/σ) (`scratch` takes x/σ), and its block sums, in
    /// one region.
    void rows_sums(float* u, const float* x, float* scratch) {
        const float mean = scaled(x, scratch);
        block_column_sums_after(
            u, blocks_, block_sums_.get(), team_,
            [&](std::uint64_t first, std::uint64_t end) { rows_dot_centred(f.mv, scratch, mean, u, first, end); },
            mv_entries());
    }

    /// block_dot_products of column j; a product step_product left pending
    /// is formed in the same region, block by block.
    void dot_products(std::uint32_t j) {
        float* u = pending_;
        pending_ = nullptr;
        if (!u) {
            block_dot_products(f.U, f.nc, j, blocks_, block_sums_.get(), partial_work_.get(), f.n, team_);
            return;
        }
        block_dot_products(
            f.U, f.nc, j, blocks_, block_sums_.get(), partial_work_.get(), f.n, team_,
            [&](std::uint64_t first, std::uint64_t end) {
                rows_dot_centred(f.mv, f.remainder, pending_mean_, u, first, end);
            },
            std::max<std::uint64_t>(mv_entries(), 1));
    }

    /// The sum of the block slots, in block order (ordered_sum).
    float block_total() const { return ordered_sum(block_sums_.get(), blocks_.count); }

    /// Σ over the blocks, in block order, of partial_work[b, column]: the
    /// squares a block region stored there.
    double block_squares(std::uint32_t column) const {
        double s = 0.0;
        for (std::uint64_t blk = 0; blk < blocks_.count; ++blk) s += partial_work_[blk * f.n + column];
        return s;
    }

    /// u −= mean for every cell; returns Σ u² of the centred column, from its
    /// block sums.
    float center(float* u, float mean) {
        center_block_squares(u, mean, blocks_, block_sums_.get(), team_);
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
        dot_products(0);
        const float total = block_total();
        if (!std::isfinite(total)) f.checks.product_not_finite();
        const float mean = total * inverse_cells_;
        if (!mean_dominates(0, total, mean)) return center(u, mean);
        center(u, mean);
        block_column_sums(u, blocks_, block_sums_.get(), team_);
        return center(u, block_total() * inverse_cells_);
    }

    /// One classical Gram–Schmidt pass of U_j against U_0 … U_(j−1) with its
    /// centring: coefficients and the mean left from the column as its
    /// product formed it (centred by μ·(x/σ), so the sums over the cells round
    /// at the scale of its spread, not of a mean far above it; from the
    /// column centred again where the mean left still dominates), then one
    /// projection, then a second centring.
    /// Returns the squared norm of the result; with `before`, also the norm of
    /// the centred column before the projection.
    float orthogonalise(std::uint32_t j, double* before) {
        float* uj = f.U + j * f.nc;
        dot_products(j);
        float total = block_total();
        if (!std::isfinite(total)) f.checks.product_not_finite();
        float mean = total * inverse_cells_;
        if (mean_dominates(j, total, mean)) {
            // Coefficients from the centred column: the serial path's order.
            center(uj, mean);
            block_dot_products(f.U, f.nc, j, blocks_, block_sums_.get(), partial_work_.get(), f.n, team_);
            total = block_total();
            mean = total * inverse_cells_;
        }
        // ‖U_j − mean‖² = Σu² − mean·Σu, from the block squares.
        if (before) *before = std::sqrt(std::max(0.0, block_squares(j) - static_cast<double>(total) * mean));
        // Each coefficient the float64 sum of its blocks' partials in block
        // order (ordered_sum), the rows read as they are stored.
        double* sums = coef_sums_.get();
        std::fill(sums, sums + j, 0.0);
        for (std::uint64_t blk = 0; blk < blocks_.count; ++blk) {
            const float* row = partial_work_.get() + blk * f.n;
            for (std::uint32_t l = 0; l < j; ++l) sums[l] += row[l];
        }
        float* coef = f.work;
        for (std::uint32_t l = 0; l < j; ++l) coef[l] = to_float32_signed(sums[l]);
        // Centre again: the projection carries the earlier columns'
        // rounding-level means, amplified by β/α at every step, and the
        // transposed product does not centre its input, so any mean left here
        // would enter V as ū·Xᵀ1 = ū·n·μ. The norm is that of the centred column.
        project_block_sums(f.U, f.nc, j, mean, coef, blocks_, block_sums_.get(), team_);
        return center(uj, block_total() * inverse_cells_);
    }

    void set_team(std::uint64_t team) {
        team = std::max<std::uint64_t>(team, 1);
        if (team == team_) return;
        team_ = team;
        const std::uint64_t T_rmv = std::min(team_, f.ng);
        if (T_rmv == T_rmv_) return;
        T_rmv_ = T_rmv;
        // The offsets the rows use, so longer arrays split as their rows.
        f.s.thread_offsets(coreops::capi::record_of(rt::View<const I>{rmv_indptr_, {f.ng + 1}}), rmv_offsets_.get(),
                           static_cast<unsigned int>(T_rmv_));
    }

    std::uint64_t team_;
    const Blocks blocks_;
    const Blocks gene_blocks_;   // the genes-side Gram–Schmidt's blocks
    const float inverse_cells_;  // 1 / num_cells, the factor of the blocked means
    std::unique_ptr<float[]> block_sums_, partial_work_, gene_partial_;
    std::unique_ptr<double[]> means_;     // the genes' means μ, from σ's sums
    std::unique_ptr<double[]> coef_sums_;  // the Gram–Schmidt coefficients as they are summed
    const I* rmv_indptr_;
    std::unique_ptr<unsigned int[]> rmv_offsets_;
    std::uint64_t T_rmv_ = 0;
    float* pending_ = nullptr;  // a column whose product step_product left to dot_products
    float pending_mean_ = 0.0f;  // and the mean its rows subtract
};

}  // namespace sorvane::eigenfold
