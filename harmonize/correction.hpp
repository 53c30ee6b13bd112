// Harmony's correction: per cluster a ridge regression of the principal
// components on an unpenalised intercept and one indicator per batch,
// weighted by the soft assignments; each cell loses its batch terms. The
// kernels run in one region, the threads meeting between them; none
// allocates. Nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "clustering.hpp"

namespace sorvane::harmonize {

/// Does batch b take part in the regression of cluster k? A batch without
/// cells never does: its share 0/0 would make every intercept NaN.
inline bool takes_part(const Context& x, std::size_t b, std::size_t k) {
    const unsigned int cells = x.w.N_b[b];
    return cells != 0 && x.w.O[b * x.l.K + k] >= static_cast<float>(cells) * 1e-5f;
}

/// Rows `cells[0..n)` of PCs into `tile`, times the call's power of two when
/// it has one.
inline void gather_pcs(const Context& x, const unsigned int* cells, std::size_t n, float* tile) {
    gather(x.a.PCs, x.l.D, cells, n, tile);
    if (x.pcs_scale != 1.0f) scale_row(tile, tile, n * x.l.D, x.pcs_scale);
}

/// Moments Σ R_ik·x_i per (slab, batch) group of slab s, built piece by
/// piece: slab 0 straight into W[b], slab s ≥ 1 into the rows
/// slab_starts[s] + b·K … of Z, which lie inside the slab's own rows (every
/// slab has at least B·K cells when there are several) and are rewritten by
/// the embedding correction.
inline void batch_moments(Context& x, std::size_t s, std::size_t thread) {
    const std::size_t K = x.l.K, D = x.l.D;
    const std::size_t first = x.w.slab_piece_offsets[s];
    for (std::size_t p = first; p < x.w.slab_piece_offsets[s + 1]; ++p) {
        const std::size_t b = x.w.piece_batches[p];
        const std::size_t q0 = x.w.piece_starts[p], n = x.w.piece_starts[p + 1] - q0;
        const unsigned int* cells = x.w.batch_order.data() + q0;
        gather_pcs(x, cells, n, x.tile(thread));
        gather(x.a.R, K, cells, n, x.dist(thread));
        float* moments = s == 0 ? x.w.W.data() + b * K * D : x.a.Z + (x.w.slab_starts[s] + b * K) * D;
        const float beta = (p != first && x.w.piece_batches[p - 1] == b) ? 1.0f : 0.0f;
        x.blas.gemm('N', 'T', D, K, n, 1.0f, x.tile(thread), D, x.dist(thread), K, beta, moments, D);
    }
}

/// W[b][k] = the moment of batch b in cluster k (pair = b·K + k), slab
/// partials added in slab order; slabs without cells of b (whose rows are
/// stale) are skipped.
inline void reduce_moments(Context& x, std::size_t pair) {
    const std::size_t B = x.l.B, K = x.l.K, D = x.l.D;
    const std::size_t b = pair / K, k = pair % K;
    float* w = x.w.W.data() + pair * D;
    if (x.w.slab_counts[b] == 0) std::fill_n(w, D, 0.0f);
    for (std::size_t s = 1; s < x.l.slabs; ++s) {
        if (x.w.slab_counts[s * B + b] == 0) continue;
        const float* part = x.a.Z + (x.w.slab_starts[s] + b * K + k) * D;
        for (std::size_t j = 0; j < D; ++j) w[j] += part[j];
    }
}

/// a_k = Σ_b d·S_kb / Σ_b d·O_bk with d = λ/(O + λ), λ = E·alpha, over the
/// batches taking part; left as accumulated when the denominator is not
/// positive.
inline void solve_intercept(Context& x, std::size_t k, float alpha) {
    const std::size_t B = x.l.B, K = x.l.K, D = x.l.D;
    float* a = x.w.intercepts.data() + k * D;
    // a = Σ_b d·W[b][k] with d = E·weight / (O + λ); weight = alpha is the
    // literal d. Returns Σ_b d·O, and whether any λ was positive.
    auto accumulate = [&](float weight) {
        std::fill_n(a, D, 0.0f);
        float den = 0.0f;
        bool penalised = false;
        for (std::size_t b = 0; b < B; ++b) {
            if (!takes_part(x, b, k)) continue;
            const float o = x.w.O[b * K + k], e = x.w.E[b * K + k];
            const float lambda = e * alpha;
            const float d = (e * weight) / (o + lambda);
            penalised |= lambda > 0.0f;
            den += o * d;
            const float* w = x.w.W.data() + (b * K + k) * D;
            for (std::size_t j = 0; j < D; ++j) a[j] += w[j] * d;
        }
        return std::pair{den, penalised};
    };
    auto [den, penalised] = accumulate(alpha);
    // A tiny alpha leaves Σ d·O below the normal floats, where 1/den
    // overflows or the d underflow to nothing. The intercept is a ratio of two
    // sums over d, so it is formed again from d·2^100, which keeps the ratio.
    // With alpha = 0 (no λ positive) it stays 0.
    if (penalised && den >= 0.0f && den < FLT_MIN) den = accumulate(alpha * 0x1p100f).first;
    if (den > 0.0f) {
        const float inv = 1.0f / den;
        for (std::size_t j = 0; j < D; ++j) a[j] = a[j] * inv;
    }
}

/// W[b][k] = (S_kb − O_bk·a_k) / (E_bk·alpha + O_bk) for every k, or 0 for a
/// batch below 1e-5 of its cells in the cluster (or without cells).
inline void solve_batch_terms(Context& x, std::size_t b, float alpha) {
    const std::size_t K = x.l.K, D = x.l.D;
    const unsigned int cells = x.w.N_b[b];
    for (std::size_t k = 0; k < K; ++k) {
        float* w = x.w.W.data() + (b * K + k) * D;
        const float o = x.w.O[b * K + k];
        if (cells == 0 || static_cast<float>(cells) * 1e-5f > o) {
            std::fill_n(w, D, 0.0f);
            continue;
        }
        const float inv = 1.0f / (x.w.E[b * K + k] * alpha + o);
        const float* a = x.w.intercepts.data() + k * D;
        for (std::size_t j = 0; j < D; ++j) w[j] = (w[j] - o * a[j]) * inv;
    }
}

/// Z_i = x_i − Σ_k R_ik·W[b(i)][k] for the cells of slab s, raw when
/// `converged`, else scaled to unit length; with `next` (another outer
/// iteration follows) also the cold-start assignment of the new rows,
/// refilling the slab's R, O_slab and Y_chunk rows.
inline void correct_embedding(Context& x, std::size_t s, std::size_t thread, bool converged, bool next) {
    const std::size_t K = x.l.K, D = x.l.D;
    float* tile = x.tile(thread);
    for (std::size_t p = x.w.slab_piece_offsets[s]; p < x.w.slab_piece_offsets[s + 1]; ++p) {
        const std::size_t b = x.w.piece_batches[p];
        const std::size_t q0 = x.w.piece_starts[p], n = x.w.piece_starts[p + 1] - q0;
        const unsigned int* cells = x.w.batch_order.data() + q0;
        gather_pcs(x, cells, n, tile);
        gather(x.a.R, K, cells, n, x.dist(thread));
        x.blas.gemm('N', 'N', D, n, K, -1.0f, x.w.W.data() + b * K * D, D, x.dist(thread), K, 1.0f, tile, D);
        for (std::size_t r = 0; r < n; ++r) {
            float* row = tile + r * D;
            float* z = x.a.Z + std::size_t{cells[r]} * D;
            if (!converged) {
                unit_row_in_range(row, D);
                std::copy_n(row, D, z);
            } else if (x.pcs_scale != 1.0f) {
                scale_row(row, z, D, 1.0f / x.pcs_scale);
            } else {
                std::copy_n(row, D, z);
            }
        }
        if (!converged && next) assign_piece(x, s, p, thread, nullptr, nullptr);
    }
}

/// The correction of one outer iteration in one region: batch moments,
/// moment reduction, intercept solve, batch coefficient solve and embedding
/// correction, each over its own items and the threads meeting between them;
/// with `next` also the observed and expected counts of the new assignments.
/// Slabs go to whichever thread comes free: each writes only its own rows.
inline void correct(Context& x, float alpha, bool converged, bool next) {
    const std::size_t B = x.l.B, K = x.l.K, slabs = x.l.slabs;
    std::atomic<std::size_t> next_moments{0}, next_correction{0};
    rt::region(x.l.team, [&](std::uint64_t thread, std::uint64_t granted) {
        auto each = [&](std::size_t items, auto&& body) {
            const rt::Range r = rt::static_block(items, granted, thread);
            for (std::size_t i = r.begin; i < r.end; ++i) body(i);
        };
        for (std::size_t s; (s = next_moments.fetch_add(1, std::memory_order_relaxed)) < slabs;)
            batch_moments(x, s, thread);
        rt::barrier();
        each(B * K, [&](std::size_t pair) { reduce_moments(x, pair); });
        rt::barrier();
        each(K, [&](std::size_t k) { solve_intercept(x, k, alpha); });
        rt::barrier();
        each(B, [&](std::size_t b) { solve_batch_terms(x, b, alpha); });
        rt::barrier();
        for (std::size_t s; (s = next_correction.fetch_add(1, std::memory_order_relaxed)) < slabs;)
            correct_embedding(x, s, thread, converged, next);
        if (!next) return;
        rt::barrier();
        each(B * K, [&](std::size_t pair) { observed_count(x, pair); });
        rt::barrier();
        each(K, [&](std::size_t k) { expected_count(x, k); });
    });
}

}  // namespace sorvane::harmonize
