// irlba: the k leading principal components of Z = (X − 1·μᵀ)·D⁻¹ (X the
// float32 cells × genes count matrix, μ its gene means, D its clipped gene
// standard deviations) by the augmented implicitly restarted Lanczos
// bidiagonalisation of Baglama and Reichel, in float32: one classical
// Gram–Schmidt pass per new vector, a small SVD by sgesdd, a residual test
// relative to the largest singular value seen, and a thick restart. A result
// is reported as converged only where each value is what its direction
// achieves on Z, checked once in float64 (achieved.hpp).
//
// Two paths with the same mathematics, written once here over the
// operations each supplies (paths.hpp): the serial path in the calling
// thread on the operator kernels and BLAS; the parallel path with the cells
// side in regions whose sums over cells are blocked, so its result has the
// same bits for every thread count at a given chunk size.
//
// Bases are column-major: column j of U (cells) or V (genes) is the j-th basis
// vector, contiguous. Nothing here touches the interpreter: the host passes
// the bound C-level routines, releases the lock and checks for signals.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "achieved.hpp"
#include "call.hpp"
#include "checks.hpp"
#include "paths.hpp"
#include "stddev.hpp"
#include "tridiagonal.hpp"

namespace sorvane::eigenfold {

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

/// The Lanczos steps of the probe for missed copies of a singular value
/// (missed_by_probe): its largest Ritz value converges to the largest value
/// outside the converged triplets by a Chebyshev rate, within these steps
/// where a missed value stands 1 % above the rest.
inline constexpr int kProbeSteps = 20;

/// More steps where the largest value stands close above the k-th: a missed
/// copy of it must then be told from the values just below the k-th, and
/// Lanczos resolves a relative gap g of squares in some 1/√g steps. The probe
/// takes ⌈kProbeScale / √g⌉ steps, g = 1 − (Sb[k − 1] / Sb[0])², at least
/// kProbeSteps and at most kProbeMost: 20 where the k-th value stands more
/// than 2 % below the largest (real expression, whose top values spread far
/// wider, keeps its 20 steps and its bits), 52 where it stands 0.3 % below,
/// 164 at 0.03 %. Runs of a repeated largest value above a dense run of
/// others: a scale of 3 still missed a copy in 1 of 8,640, 4 in none of 43,200.
inline constexpr double kProbeScale = 4.0;
inline constexpr int kProbeMost = 256;

/// Starts of the probe. A start whose steps find the space outside the
/// converged triplets explored early (or that leaves nothing outside them)
/// may have reached a missed value by a weight below what the test tells from
/// rounding: a draw with 8e-4 of itself on a missed copy and the rest on the
/// one other value outside looked explored after one step. The next draws
/// look again, on the genes directly rather than through Z (probe_start). A
/// start that runs its steps out has seen a space larger than it could
/// explore, where a second would cost as much again.
inline constexpr int kProbeStarts = 2;

/// A fresh direction after a breakdown: draws tried, and the fraction of a
/// draw's norm that must survive the projections (far above their rounding,
/// far below the 1/√N a draw keeps beside a basis of N − 1 of N dimensions
/// for the N ≤ 65536 where that can happen).
inline constexpr int kFreshAttempts = 3;
inline constexpr double kFreshLeft = 1.0 / 4096;

// ---------------------------------------------------------------- the call

template <class I, class Host>
class Irlba {
public:
    Irlba(const Services<I>& s, const Host& host, const Triple<I>& mv, const Triple<I>& rmv, const Options& o,
          rt::View<float, 2> pcs)
        : s_(s), host_(host), mv_(mv), rmv_(rmv), o_(o), pcs_(pcs), nc_(o.num_cells), ng_(o.num_genes),
          n_(o.subspace_size), serial_(o.num_threads == 1 && !o.match_parallel), checks_(mv, rmv, o, serial_),
          f_{s, o, checks_, mv.compressed(), rmv.compressed(), nc_, ng_, n_} {}

    /// Returns whether the k requested triplets converged.
    bool run() {
        host_.phase(Phase::setup);
        state_ = s_.srand(o_.seed);
        // The parallel path's team, fixed for the call here, before its first
        // region.
        const std::uint64_t team = serial_ ? 1 : rt::region_threads(o_.num_threads);
        checks_.check(host_, s_.thread_offsets, team, pcs_);
        allocate_buffers();
        if (serial_) {
            SerialOps<I> ops(f_);
            return run(ops);
        }
        ParallelOps<I> ops(f_, rmv_, team);
        return run(ops);
    }

private:
    template <class Ops>
    bool run(Ops& ops) {
        stddev(ops);
        start_vector();
        if (o_.max_iterations == 0) return false;  // no basis: PCs is left as it is
        std::fill(B_.get(), B_.get() + n_ * (n_ + 1), 0.0f);
        bool converged = false;
        host_.unlocked_if(Ops::parallel, [&] { converged = iterate(ops); });
        if (o_.k > 0 && finished_) {
            write_components(ops);
            if (converged) converged = values_achieved(ops);
            scale_back();
        }
        return converged;
    }

    // ------------------------------------------------------------ set-up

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
        f_.sigma = sigma_.get();
        f_.remainder = remainder_.get();
        f_.work = work_.get();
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

    /// σ of every gene, from the triple its path reads: the cells-major one
    /// on the serial cells-major path, the genes-major one elsewhere. Data
    /// with a value beyond kLargestValue or not finite are refused here, before
    /// any product.
    template <class Ops>
    void stddev(Ops& ops) {
        const StddevScale scale(nc_);
        if (checks_.sigma_reads_rows()) {
            const I* p = mv_.indptr.data;
            const std::uint64_t first = static_cast<std::uint64_t>(p[0]), end = static_cast<std::uint64_t>(p[nc_]);
            if (clipped_stddev_csr(mv_.data.data + first, mv_.indices.data + first, end - first, nc_, ng_,
                                   sigma_.get())) {
                const std::uint64_t k = first_beyond(mv_.data.data, first, end);
                if (k < end) throw checks_.bad_value(mv_, true, "data_matvec", k);
            }
        } else {
            host_.unlocked_if(Ops::parallel, [&] { ops.stddev_csc(scale, f_.rmv); });
            if (any_nan(sigma_.get(), ng_)) {
                // Runs follow the genes in order, so the first gene marked
                // holds the lowest position.
                const float* nan = std::find_if(sigma_.get(), sigma_.get() + ng_, [](float v) { return v != v; });
                const std::uint64_t g = static_cast<std::uint64_t>(nan - sigma_.get());
                throw checks_.bad_value(rmv_, false, "data_rmatvec",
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

    /// Whether σ marks a gene with a value beyond the bound or not finite
    /// (NaN, which nothing else gives). No early exit, so it vectorises.
    static bool any_nan(const float* sigma, std::uint64_t n) {
        bool found = false;
        for (std::uint64_t g = 0; g < n; ++g) found |= sigma[g] != sigma[g];
        return found;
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
        if (checks_.sigma_reads_rows()) {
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
            throw rt::invalid(rt::msg::spread_too_small, checks_.sigma_reads_rows() ? "data_matvec" : "data_rmatvec",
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
    template <class Ops>
    bool iterate(Ops& ops) {
        std::uint32_t kc = 0, iteration = 0;
        float smax = 2.4221818e-05f;  // (2^-23)^(2/3): the scale floor of the test
        scale_ = smax;
        for (;;) {
            ops.follow_team();
            const std::uint32_t rows = pass(ops, kc);
            host_.pass_end(rows - std::min(rows, kc));
            host_.phase(Phase::svd);
            svd(rows);
            const float rnorm = s_.norm(remainder_.get(), ng_);
            if (rnorm != 0.0f) {
                const float inverse = 1.0f / rnorm;
                for (std::uint64_t g = 0; g < ng_; ++g) remainder_[g] = remainder_[g] * inverse;
            }
            smax = std::max(smax, Sb_[0]);
            smax_ = smax;
            note_scale(smax);
            finished_ = true;
            if (o_.k == 0) return true;
            const float threshold = o_.tolerance * smax;
            std::uint32_t num_converged = 0;
            for (std::uint32_t i = 0; i < o_.k; ++i)
                if (std::fabs(rnorm * ub(n_ - 1, i)) < threshold) ++num_converged;
            const double margin = std::max<double>(threshold, kSlack * smax);
            if (num_converged == o_.k && !missed_above(rnorm, margin)) {
                if (!missed_by_probe(ops, margin)) return plausible();
                // A value was missed: go on from the probe's direction.
                if (iteration + 1 == o_.max_iterations) return false;
                kc = std::min(o_.k, static_cast<std::uint32_t>(n_ - 1));
                restart_locked(ops, kc);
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
            ops.restart_u(Ub_.get(), kc);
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

    /// PCs = U·Ub[:, :k]·diag(Sb[:k]), of the Z the run sees (scale_back).
    template <class Ops>
    void write_components(Ops& ops) {
        host_.phase(Phase::components);
        for (std::uint32_t j = 0; j < o_.k; ++j)
            for (std::uint64_t r = 0; r < n_; ++r) Ub_[r + j * n_] = Ub_[r + j * n_] * Sb_[j];
        host_.unlocked_if(Ops::parallel, [&] { ops.components(Ub_.get(), pcs_.data); });
    }

    /// PCs scaled back by 2^-shift_, exactly.
    void scale_back() {
        if (shift_ == 0) return;
        const float down = std::ldexp(1.0f, -shift_);
        for (std::uint64_t i = 0; i < nc_ * o_.k; ++i) pcs_.data[i] = pcs_.data[i] * down;
    }

    /// Whether each value of a converged result, the norm of its column p_i
    /// of PCs, is what its direction achieves, ‖Zᵀ·p_i‖/‖p_i‖ (in float64 from
    /// the stored values, achieved.hpp), within max(tolerance, 2^-16) of the
    /// largest value seen, the margin within which the test takes values for
    /// equal, plus 2^-24·‖X·D⁻¹‖_F, the rounding of one float32 product with
    /// X (which grows with the genes' means against their spreads). Where the
    /// small SVD's values drifted from Z's (on flat spectra, by 3e-5 of the
    /// largest, every direction right to 2e-6), the result is not reported as
    /// converged. A zero column (a value beyond Z's rank) has no direction.
    /// It reads PCs only, so a result that passes keeps its bits.
    template <class Ops>
    bool values_achieved(Ops& ops) {
        host_.phase(Phase::achieved);
        const std::uint32_t k = o_.k;
        const auto sums = allocate<double>(3 * std::uint64_t{k} + 1);
        double* mean = sums.get();
        double* squares = mean + k;
        double* achieved = squares + k;  // k squared norms, then ‖X·D⁻¹‖_F²
        host_.unlocked_if(Ops::parallel, [&] {
            column_moments(pcs_.data, nc_, k, mean, squares);
            ops.achieved(pcs_.data, mean, achieved);
        });
        const double margin = std::max(static_cast<double>(o_.tolerance), kSlack) * static_cast<double>(smax_);
        const double bound = margin + 0x1p-24 * std::sqrt(achieved[k]);
        for (std::uint32_t i = 0; i < k; ++i) {
            if (squares[i] == 0.0) continue;
            const double value = std::sqrt(squares[i]);
            if (!(std::fabs(value - std::sqrt(achieved[i]) / value) <= bound)) return false;
        }
        return true;
    }

    // ------------------------------------------------------------ the pass

    /// Steps j0 … n − 1; returns the rows of B filled: n, or fewer when a
    /// breakdown found the basis spanning its side's space.
    template <class Ops>
    std::uint32_t pass(Ops& ops, std::uint32_t j0) {
        float alpha = 0.0f;
        for (std::uint32_t j = j0; j < n_; ++j) {
            float* uj = U + j * nc_;
            const float* vj = V + j * ng_;
            host_.phase(Phase::matvec);
            const float mean = ops.step_product(uj, vj);
            host_.phase(Phase::cells_orthogonalise);
            CellsNorm cells = ops.orthogonalise_cells(j, uj, mean);
            bool fresh = false;
            if (j > 0) {
                note_scale(cells.before);
                if (needs_second_pass(cells.norm, cells.before)) {
                    host_.phase(Phase::second_pass);
                    cells = ops.orthogonalise_cells_again(j, uj);
                    if (exhausted(cells.norm)) {
                        if (!cells_room(j) || !fresh_direction(
                                                  uj, nc_, [&] { return fresh_cells_product(ops, uj); },
                                                  [&] { return ops.fresh_cells(j, uj); }))
                            return end_exhausted(j);
                        fresh = true;
                    }
                    host_.phase(Phase::cells_orthogonalise);
                }
            }
            if (fresh) {
                alpha = 0.0f;
            } else {
                const Scaling a = ops.cells_alpha(cells.raw);
                alpha = a.value;
                note_scale(alpha);
                ops.scale_cells(uj, a.inverse);
            }
            b(j, j) = alpha;
            float* target = j + 1 < n_ ? V + (j + 1) * ng_ : remainder_.get();
            host_.phase(Phase::rmatvec);
            ops.transposed_product(target, uj, U_new);  // column 0 of U_new holds no value during a pass
            host_.phase(Phase::genes_orthogonalise);
            subtract_scaled(target, alpha, vj);
            const float before = s_.norm(target, ng_);
            if (!std::isfinite(before)) checks_.product_not_finite();
            note_scale(before);
            ops.project_genes(V, j + 1, target);
            float norm = s_.norm(target, ng_);
            fresh = false;
            if (needs_second_pass(norm, before)) {
                host_.phase(Phase::second_pass);
                ops.project_genes(V, j + 1, target);
                norm = s_.norm(target, ng_);
                if (exhausted(norm)) {
                    // A remainder at rounding level is an exact one: 0.
                    if (j + 1 == n_) return end_exhausted(j + 1);
                    if (!genes_room(j) || !fresh_genes(ops, target, j + 1)) return end_exhausted(j + 1);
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

    /// u = Z·g, centred, for the next num_genes draws g (in column 0 of V_new,
    /// which holds nothing during a pass); returns its norm.
    template <class Ops>
    double fresh_cells_product(Ops& ops, float* u) {
        float* g = V_new;
        draw(g, ng_);
        return ops.fresh_cells_product(u, g);
    }

    /// v = Zᵀ·y for the next num_cells draws y, centred (in column 0 of U_new,
    /// which holds nothing during a pass or before a restart); returns its
    /// norm.
    template <class Ops>
    double fresh_genes_product(Ops& ops, float* v) {
        float* y = U_new;
        draw(y, nc_);
        ops.centre_draw(y);
        ops.transposed_product(v, y, y);
        return s_.norm(v, ng_);
    }

    /// A fresh direction in v, orthogonal to V_0 … V_(columns − 1) by two
    /// Gram–Schmidt passes; false where none survives.
    template <class Ops>
    bool fresh_genes(Ops& ops, float* v, std::uint32_t columns) {
        return fresh_direction(v, ng_, [&] { return fresh_genes_product(ops, v); },
                               [&] { return orthogonalise_genes(ops, V, columns, v); });
    }

    /// v made orthogonal to the first `columns` columns of M (genes × n) by
    /// two Gram–Schmidt passes, as the path forms them; returns its norm.
    template <class Ops>
    double orthogonalise_genes(Ops& ops, const float* M, std::uint32_t columns, float* v) {
        for (int pass = 0; pass < 2; ++pass) ops.project_genes(M, columns, v);
        return s_.norm(v, ng_);
    }

    /// Whether Z has a value that the k converged triplets lack and that
    /// would put their values short of Z's by more than `margin`
    /// (miss_threshold), as a probe finds. The start vector reaches one direction of each
    /// repeated singular value, so single-vector Lanczos can converge without
    /// the further copies of a value: exact triplets that pass every test.
    /// The probe runs Lanczos on ZᵀZ with the k right Ritz vectors
    /// W = V·Vbt[0 … k − 1]ᵀ (in V_new) projected out, from Zᵀ·y for a
    /// centred draw y, and where that start finds nothing, from a draw over
    /// the genes (probe_start). Its largest Ritz value θ is at most Z's largest
    /// squared value outside W, so Z has k + 1 values at least those of
    /// {Sb[0], …, Sb[k − 1], √θ}. A probe that finds one leaves its Ritz vector
    /// in `remainder` for restart_locked. It reads U, Ub and Sb only, so a
    /// call that converges keeps their bits.
    template <class Ops>
    bool missed_by_probe(Ops& ops, double margin) {
        host_.phase(Phase::probe);
        const std::uint32_t k = o_.k;
        s_.sgemm('N', 'T', static_cast<int>(ng_), static_cast<int>(k), static_cast<int>(n_), 1.0f, V,
                 static_cast<int>(ng_), Vbt_.get(), static_cast<int>(n_), 0.0f, V_new, static_cast<int>(ng_));
        const double least = miss_threshold(margin);
        const int steps = probe_steps(margin);
        unsigned long long start = state_;
        double a[kProbeMost], b[kProbeMost + 1];
        int m = 0, used = 0;
        bool found = false;
        for (int attempt = 0; attempt < kProbeStarts && !found; ++attempt) {
            start = state_;
            used = attempt;
            m = 0;
            bool explored = true;  // also where nothing of the start is left outside W
            if (probe_start(ops, attempt)) {
                explored = false;
                while (m < steps) {
                    probe_step(ops, m, a, b);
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
        double y[kProbeMost];
        eigenvector(a, b, m, largest_eigenvalue(a, b, m), y);
        state_ = start;
        probe_start(ops, used);
        float* ritz = remainder_.get();
        std::fill(ritz, ritz + ng_, 0.0f);
        for (int j = 0; j < m; ++j) {
            const float* q = probe_.get() + ng_;  // probe_step keeps q_j there
            const float weight = static_cast<float>(y[j]);
            for (std::uint64_t g = 0; g < ng_; ++g) ritz[g] = std::fma(weight, q[g], ritz[g]);
            if (j + 1 < m) probe_step(ops, j, a, b);
        }
        const double left = orthogonalise_genes(ops, V_new, k, ritz);
        scale(ritz, static_cast<float>(1.0 / left), ng_);
        return true;
    }

    /// The probe's steps (kProbeScale): more than kProbeSteps only where the
    /// largest value stands within a few percent above the k-th, yet more
    /// than `margin` above it (a missed copy of a value within the margin
    /// moves no value past it); never more than the space outside the k
    /// triplets has directions.
    int probe_steps(double margin) const {
        const double top = Sb_[0], last = Sb_[o_.k - 1];
        if (!(top > last + margin)) return kProbeSteps;
        const double ratio = last / top;
        const double steps = std::ceil(kProbeScale / std::sqrt(1.0 - ratio * ratio));
        const double room = static_cast<double>(ng_ - std::min<std::uint64_t>(ng_, o_.k));
        return static_cast<int>(std::clamp(std::min(steps, room), double{kProbeSteps}, double{kProbeMost}));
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
    /// zero, the last the next vector), orthogonal to W, unit: for the first
    /// start Zᵀ·y, for the next num_cells draws y, centred; for a second, the
    /// next num_genes draws themselves. False where nothing of it is left
    /// outside W but rounding.
    ///
    /// Zᵀ·y weighs each direction by its singular value, which speeds the
    /// probe towards a large missed value, but leaves a small one (copies of
    /// a value 6e-4 of the largest, the largest in W) below the fraction of
    /// the start that must survive W, for one draw in four. A draw over the
    /// genes keeps some 1/√num_genes of itself on every direction, whatever
    /// its value.
    template <class Ops>
    bool probe_start(Ops& ops, int attempt) {
        float* q_prev = probe_.get();
        float* q = q_prev + ng_;
        if (attempt == 0) {
            float* y = U_new;  // nothing lives there before a restart
            draw(y, nc_);
            ops.centre_draw(y);
            ops.transposed_product(q, y, y);
        } else {
            draw(q, ng_);
        }
        const double made = s_.norm(q, ng_);
        const double left = orthogonalise_genes(ops, V_new, o_.k, q);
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
    template <class Ops>
    void probe_step(Ops& ops, int j, double* a, double* b) {
        float* q_prev = probe_.get();
        float* q = q_prev + ng_;
        float* w = q + ng_;
        ops.centred_product(U_new, q, V);
        ops.transposed_product(w, U_new, U_new);
        orthogonalise_genes(ops, V_new, o_.k, w);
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
    template <class Ops>
    void restart_locked(Ops& ops, std::uint32_t kc) {
        ops.restart_u(Ub_.get(), kc);
        std::swap(U, U_new);
        std::swap(V, V_new);  // W, from missed_by_probe
        std::memcpy(V + kc * ng_, remainder_.get(), ng_ * sizeof(float));
        std::fill(B_.get(), B_.get() + n_ * (n_ + 1), 0.0f);
        for (std::uint32_t i = 0; i < kc; ++i) b(i, i) = Sb_[i];
    }

    /// v −= alpha·previous, one fused multiply-add per gene.
    void subtract_scaled(float* v, float alpha, const float* previous) const {
        for (std::uint64_t g = 0; g < ng_; ++g) v[g] = std::fma(-alpha, previous[g], v[g]);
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
    const Checks<I> checks_;
    Frame<I> f_;  // what the path's operations share with the pass

    std::unique_ptr<float[]> sigma_, U_, U_new_, V_, V_new_, B_, Ub_, Sb_, Vbt_, remainder_, work_;
    std::unique_ptr<int[]> iwork_;
    int lwork_ = 0;
    // The bases, in f_: their roles exchange at restarts.
    float*& U = f_.U;
    float*& U_new = f_.U_new;
    float*& V = f_.V;
    float*& V_new = f_.V_new;
    bool finished_ = false;  // an SVD of the current basis exists
    std::unique_ptr<float[]> probe_;  // the probe's q_(j−1), q_j and next vector (missed_by_probe)
    double b_probe_ = 0.0;            // β_j of the probe's current step
    int shift_ = 0;                 // the run sees 2^shift_·Z (measure)
    double z_squared_ = 0.0;        // ‖Z‖_F² of the Z the run sees
    std::uint64_t rank_bound_ = 0;  // min(num_cells − 1, genes with variance) ≥ rank of Z
    bool unresolved_ = false;       // a gene varies below the rounding of its sums (kUnresolved)
    unsigned long long state_ = 0;  // the call's random stream: the start vector, then fresh directions
    double scale_ = 0.0;            // the largest singular value or vector norm seen (note_scale)
    float smax_ = 0.0f;             // the largest singular value seen, at least the test's floor
};

template <class I, class Host>
bool irlba(const Services<I>& s, const Host& host, const Triple<I>& mv, const Triple<I>& rmv, const Options& o,
           rt::View<float, 2> pcs) {
    return Irlba<I, Host>(s, host, mv, rmv, o, pcs).run();
}

}  // namespace sorvane::eigenfold
