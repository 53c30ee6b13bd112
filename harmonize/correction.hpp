// Harmony's correction: per cluster a ridge regression of the principal
// components on an unpenalised intercept and one indicator per batch,
// weighted by the soft assignments; each cell loses its batch terms. Each
// kernel is one region; none allocates. Nothing here touches the interpreter.
#pragma once

#include <algorithm>
#include <cstddef>

#include "clustering.hpp"

namespace sorvane::harmonize {

/// Does batch b take part in the regression of cluster k? A batch without
/// cells never does: its share 0/0 would make every intercept NaN.
inline bool takes_part(const Context& x, std::size_t b, std::size_t k) {
    const unsigned int cells = x.w.N_b[b];
    return cells != 0 && x.w.O[b * x.l.K + k] >= static_cast<float>(cells) * 1e-5f;
}

/// Moments Σ R_ik·x_i per (slab, batch) group, built piece by piece: slab 0
/// straight into W[b], slab s ≥ 1 into the rows slab_starts[s] + b·K … of Z,
/// which lie inside the slab's own rows (every slab has at least B·K cells
/// when there are several) and are rewritten by the embedding correction.
inline void batch_moments(Context& x) {
    const std::size_t K = x.l.K, D = x.l.D;
    for_items(x.l.slabs, x.l.team, [&](std::size_t s, std::size_t thread) {
        const std::size_t first = x.w.slab_piece_offsets[s];
        for (std::size_t p = first; p < x.w.slab_piece_offsets[s + 1]; ++p) {
            const std::size_t b = x.w.piece_batches[p];
            const std::size_t q0 = x.w.piece_starts[p], n = x.w.piece_starts[p + 1] - q0;
            const unsigned int* cells = x.w.batch_order.data() + q0;
            gather(x.a.PCs, D, cells, n, x.tile(thread));
            gather(x.a.R, K, cells, n, x.dist(thread));
            float* moments = s == 0 ? x.w.W.data() + b * K * D : x.a.Z + (x.w.slab_starts[s] + b * K) * D;
            const float beta = (p != first && x.w.piece_batches[p - 1] == b) ? 1.0f : 0.0f;
            x.blas.gemm('N', 'T', D, K, n, 1.0f, x.tile(thread), D, x.dist(thread), K, beta, moments, D);
        }
    });
}

/// W[b][k] = the moment of batch b in cluster k, slab partials added in slab
/// order; slabs without cells of b (whose rows are stale) are skipped.
inline void reduce_moments(Context& x) {
    const std::size_t B = x.l.B, K = x.l.K, D = x.l.D;
    for_items(B * K, x.l.team, [&](std::size_t pair, std::size_t) {
        const std::size_t b = pair / K, k = pair % K;
        float* w = x.w.W.data() + pair * D;
        if (x.w.slab_counts[b] == 0) std::fill_n(w, D, 0.0f);
        for (std::size_t s = 1; s < x.l.slabs; ++s) {
            if (x.w.slab_counts[s * B + b] == 0) continue;
            const float* part = x.a.Z + (x.w.slab_starts[s] + b * K + k) * D;
            for (std::size_t j = 0; j < D; ++j) w[j] += part[j];
        }
    });
}

/// a_k = Σ_b d·S_kb / Σ_b d·O_bk with d = λ/(O + λ), λ = E·alpha, over the
/// batches taking part; left as accumulated when the denominator is not
/// positive.
inline void solve_intercepts(Context& x, float alpha) {
    const std::size_t B = x.l.B, K = x.l.K, D = x.l.D;
    for_items(K, x.l.team, [&](std::size_t k, std::size_t) {
        float* a = x.w.intercepts.data() + k * D;
        std::fill_n(a, D, 0.0f);
        float den = 0.0f;
        for (std::size_t b = 0; b < B; ++b) {
            if (!takes_part(x, b, k)) continue;
            const float o = x.w.O[b * K + k];
            const float lambda = x.w.E[b * K + k] * alpha;
            const float d = lambda / (o + lambda);
            den += o * d;
            const float* w = x.w.W.data() + (b * K + k) * D;
            for (std::size_t j = 0; j < D; ++j) a[j] += w[j] * d;
        }
        if (den > 0.0f) {
            const float inv = 1.0f / den;
            for (std::size_t j = 0; j < D; ++j) a[j] = a[j] * inv;
        }
    });
}

/// W[b][k] = (S_kb − O_bk·a_k) / (E_bk·alpha + O_bk), or 0 for a batch below
/// 1e-5 of its cells in the cluster (or without cells).
inline void solve_batch_terms(Context& x, float alpha) {
    const std::size_t K = x.l.K, D = x.l.D;
    for_items(x.l.B, x.l.team, [&](std::size_t b, std::size_t) {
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
    });
}

/// Z_i = x_i − Σ_k R_ik·W[b(i)][k], raw when `converged`, else scaled to unit
/// length; with `next` (another outer iteration follows) also the cold-start
/// assignment of the new rows, refilling R, O_slab and Y_chunk[0 … slabs).
inline void correct_embedding(Context& x, bool converged, bool next) {
    const std::size_t K = x.l.K, D = x.l.D;
    for_items(x.l.slabs, x.l.team, [&](std::size_t s, std::size_t thread) {
        float* tile = x.tile(thread);
        for (std::size_t p = x.w.slab_piece_offsets[s]; p < x.w.slab_piece_offsets[s + 1]; ++p) {
            const std::size_t b = x.w.piece_batches[p];
            const std::size_t q0 = x.w.piece_starts[p], n = x.w.piece_starts[p + 1] - q0;
            const unsigned int* cells = x.w.batch_order.data() + q0;
            gather(x.a.PCs, D, cells, n, tile);
            gather(x.a.R, K, cells, n, x.dist(thread));
            x.blas.gemm('N', 'N', D, n, K, -1.0f, x.w.W.data() + b * K * D, D, x.dist(thread), K, 1.0f, tile, D);
            for (std::size_t r = 0; r < n; ++r) {
                float* row = tile + r * D;
                if (!converged) scale_row(row, row, D, row_factor(row, D));
                std::copy_n(row, D, x.a.Z + std::size_t{cells[r]} * D);
            }
            if (!converged && next) assign_piece(x, s, p, thread, nullptr, nullptr);
        }
    });
}

}  // namespace sorvane::harmonize
