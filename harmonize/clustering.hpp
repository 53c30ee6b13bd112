// Harmony's soft clustering: the slab tables, the cold-start assignment, the
// observed and expected counts, the centroid update and the block-wise
// reassignment with the diversity penalty. The set-up kernels are one region
// each, a clustering iteration is one region; none allocates. Nothing here
// touches the interpreter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstddef>

#include "layout.hpp"
#include "mathf.hpp"
#include "rows.hpp"

namespace sorvane::harmonize {

/// What the kernels of one call share: layout, buffers, arrays, BLAS and the
/// per-call scalars.
struct Context {
    const Layout& l;
    Work& w;
    Arrays a;
    Blas blas;
    float two_over_sigma = 0, half_sigma = 0, exp_neg_two_over_sigma = 0;
    // A power of two that the correction applies to the rows of PCs it reads,
    // 1 unless their moment sums could overflow.
    float pcs_scale = 1;

    float* tile(std::size_t thread) const { return w.Z_chunk.data() + thread * l.tile_stride; }
    float* dist(std::size_t thread) const { return w.distances.data() + thread * l.dist_stride; }
    float* terms(std::size_t thread) const { return w.terms.data() + thread * l.k_stride; }
};

/// Rows `cells[0..n)` of `src` (rows of `len`) into consecutive rows of `tile`.
inline void gather(const float* src, std::size_t len, const unsigned int* cells, std::size_t n, float* tile) {
    for (std::size_t r = 0; r < n; ++r) std::copy_n(src + std::size_t{cells[r]} * len, len, tile + r * len);
}

/// Asks for the cache lines of p[0..len) ahead of their use: the rows of a
/// shuffled chunk lie anywhere in memory.
inline void prefetch_row(const float* p, std::size_t len) {
    const char* bytes = reinterpret_cast<const char*>(p);
    const std::size_t size = len * sizeof(float);
    for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
    if (size != 0) __builtin_prefetch(bytes + size - 1);
}

/// dist (n × K) = two_over_sigma · tile (n × D) · Yᵀ: the scaled similarities.
inline void similarity(const Context& x, const float* tile, std::size_t n, float* dist) {
    x.blas.gemm('T', 'N', x.l.K, n, x.l.D, x.two_over_sigma, x.a.Y, x.l.D, tile, x.l.D, 0.0f, dist, x.l.K);
}

/// partial (K × D) = beta·partial + Σ_r dist[r][k]·tile[r]: centroid sums.
inline void add_centroid_sums(const Context& x, const float* tile, const float* dist, std::size_t n, float beta,
                              float* partial) {
    x.blas.gemm('N', 'T', x.l.D, x.l.K, n, 1.0f, tile, x.l.D, dist, x.l.K, beta, partial, x.l.D);
}

/// r (K entries) = r[k] / s, s the sum of the row's exponentials.
inline void scale_assignment(float* r, std::size_t K, float s) {
    const float w = 1.0f / s;
    for (std::size_t k = 0; k < K; ++k) r[k] = r[k] * w;
}

/// Does a row's sum of exponentials `s` let the literal form stand? Only a
/// normal number keeps 1/s finite and the row's largest entries exact to
/// rounding; an overflow (∞), a row that underflowed towards zero, or NaN do
/// not.
inline bool in_range(float s) { return s >= FLT_MIN && s <= FLT_MAX; }

/// The row's exponents t (K entries, in r) become e^(t − max t); returns their
/// sum. With the largest exponent subtracted first nothing overflows and the
/// largest entry is 1, so the sum is at least 1: the form for rows where the
/// literal one overflows or underflows.
inline float shifted_exponentials(float* r, std::size_t K) {
    float top = r[0];
    for (std::size_t k = 1; k < K; ++k) top = std::max(top, r[k]);
    map_wide(r, K, [&](auto at) { return exp_v(at(r) - top); });
    return lane_sum8(r, K);
}

/// Adds one cell's k-means and entropy terms: Σ_k (1 − half_sigma·C_k)·R_k and
/// Σ_k R_k·ln R_k, each summed in the row's fixed lane order.
inline void add_objective_terms(const Context& x, const float* C, const float* r, float* terms, float& ke, float& en) {
    const std::size_t K = x.l.K;
    for (std::size_t k = 0; k < K; ++k) terms[k] = (1.0f - x.half_sigma * C[k]) * r[k];
    ke += lane_sum8(terms, K);
    map_wide(terms, K, [&](auto at) { return xlnx_v(at(r)); });
    en += lane_sum8(terms, K);
}

// ---------------------------------------------------------------- slab tables

/// slab_starts[s] = s·N / slabs.
inline void fill_slab_starts(Context& x) {
    for (std::size_t s = 0; s <= x.l.slabs; ++s) x.w.slab_starts[s] = static_cast<unsigned int>(s * x.l.N / x.l.slabs);
}

/// slab_counts[s][b] = cells of batch b in slab s.
inline void slab_batch_count(Context& x) {
    const std::size_t B = x.l.B;
    for_items(x.l.slabs, x.l.team, x.l.N, [&](std::size_t s, std::size_t) {
        unsigned int* counts = x.w.slab_counts.data() + s * B;
        std::fill_n(counts, B, 0u);
        for (std::size_t i = x.w.slab_starts[s]; i < x.w.slab_starts[s + 1]; ++i) ++counts[x.a.labels[i]];
    });
}

/// Cuts every (slab, batch) group into pieces of at most `chunk` cells, in
/// slab order and batch order within a slab.
inline void fill_pieces(Context& x) {
    const std::size_t B = x.l.B, chunk = x.l.chunk;
    std::size_t p = 0;
    for (std::size_t s = 0; s < x.l.slabs; ++s) {
        x.w.slab_piece_offsets[s] = static_cast<unsigned int>(p);
        std::size_t start = x.w.slab_starts[s];
        for (std::size_t b = 0; b < B; ++b) {
            const std::size_t n = x.w.slab_counts[s * B + b];
            for (std::size_t j = 0; j * chunk < n; ++j, ++p) {
                x.w.piece_batches[p] = static_cast<unsigned int>(b);
                x.w.piece_starts[p] = static_cast<unsigned int>(start + j * chunk);
            }
            start += n;
        }
    }
    x.w.slab_piece_offsets[x.l.slabs] = static_cast<unsigned int>(p);
    x.w.piece_starts[p] = static_cast<unsigned int>(x.l.N);
}

/// batch_order: each slab's cells grouped by batch, ascending within a batch.
inline void slab_batch_sort(Context& x) {
    const std::size_t B = x.l.B;
    for_items(x.l.slabs, x.l.team, x.l.N, [&](std::size_t s, std::size_t thread) {
        unsigned int* cursor = x.w.batch_cursors.data() + thread * B;
        const unsigned int* counts = x.w.slab_counts.data() + s * B;
        unsigned int next = x.w.slab_starts[s];
        for (std::size_t b = 0; b < B; ++b) cursor[b] = next, next += counts[b];
        for (std::size_t i = x.w.slab_starts[s]; i < x.w.slab_starts[s + 1]; ++i)
            x.w.batch_order[cursor[x.a.labels[i]]++] = static_cast<unsigned int>(i);
    });
}

// ---------------------------------------------------------------- cold start

/// The cold-start assignment of piece p of slab s, whose rows are in `tile`:
/// R of its cells without the diversity factor, added into O_slab[s][b] (zeroed
/// at the slab's first piece and at each change of batch) and into Y_chunk[s]
/// (overwritten at the slab's first piece). With `ke`/`en` also the objective
/// terms.
inline void assign_piece(Context& x, std::size_t s, std::size_t p, std::size_t thread, float* ke, float* en) {
    const std::size_t K = x.l.K;
    const std::size_t first = x.w.slab_piece_offsets[s];
    const std::size_t b = x.w.piece_batches[p];
    const std::size_t q0 = x.w.piece_starts[p], n = x.w.piece_starts[p + 1] - q0;
    const unsigned int* cells = x.w.batch_order.data() + q0;
    float* tile = x.tile(thread);
    float* dist = x.dist(thread);
    similarity(x, tile, n, dist);
    float* observed = x.w.O_slab.data() + s * x.l.bk_stride + b * K;
    if (p == first || x.w.piece_batches[p - 1] != b) std::fill_n(observed, K, 0.0f);
    for (std::size_t r = 0; r < n; ++r) {
        float* C = dist + r * K;
        float* row = x.a.R + std::size_t{cells[r]} * K;
        map_wide(row, K, [&](auto at) { return exp_v(at(C) - x.two_over_sigma); });
        float sum = lane_sum8(row, K);
        if (!in_range(sum)) {
            // The exponents C − two_over_sigma, less their common part.
            std::copy_n(C, K, row);
            sum = shifted_exponentials(row, K);
        }
        scale_assignment(row, K, sum);
        for (std::size_t k = 0; k < K; ++k) observed[k] += row[k];
        if (ke) add_objective_terms(x, C, row, x.terms(thread), *ke, *en);
        std::copy_n(row, K, C);
    }
    add_centroid_sums(x, tile, dist, n, p == first ? 0.0f : 1.0f, x.w.Y_chunk.data() + s * x.l.kd_stride);
}

/// R of every cell from Z and Y, with O_slab, the slab rows of Y_chunk and
/// the slab objective partials.
inline void cold_start(Context& x) {
    for_items(x.l.slabs, x.l.team, x.l.work(), [&](std::size_t s, std::size_t thread) {
        float ke = 0.0f, en = 0.0f;
        for (std::size_t p = x.w.slab_piece_offsets[s]; p < x.w.slab_piece_offsets[s + 1]; ++p) {
            const std::size_t q0 = x.w.piece_starts[p], n = x.w.piece_starts[p + 1] - q0;
            gather(x.a.Z, x.l.D, x.w.batch_order.data() + q0, n, x.tile(thread));
            assign_piece(x, s, p, thread, &ke, &en);
        }
        x.w.centrofit_errors[s] = ke;
        x.w.entropy_terms[s] = en;
    });
}

// ---------------------------------------------------------------- counts and centroids

/// O[b][k] (pair = b·K + k) = Σ over the slabs holding cells of batch b of
/// O_slab[s][b][k].
inline void observed_count(Context& x, std::size_t pair) {
    const std::size_t B = x.l.B, K = x.l.K;
    const std::size_t b = pair / K;
    float o = 0.0f;
    for (std::size_t s = 0; s < x.l.slabs; ++s)
        if (x.w.slab_counts[s * B + b] != 0) o += x.w.O_slab[s * x.l.bk_stride + pair];
    x.w.O[pair] = o;
}

/// E[b][k] = Pr_b[b] · Σ_b' O[b'][k] for every b.
inline void expected_count(Context& x, std::size_t k) {
    const std::size_t B = x.l.B, K = x.l.K;
    float total = 0.0f;
    for (std::size_t b = 0; b < B; ++b) total += x.w.O[b * K + k];
    for (std::size_t b = 0; b < B; ++b) x.w.E[b * K + k] = x.w.Pr_b[b] * total;
}

/// O and E from O_slab, after a cold start.
inline void counts_from_slabs(Context& x) {
    for_items(x.l.B * x.l.K, x.l.team, x.l.B * x.l.K * x.l.slabs, [&](std::size_t pair, std::size_t) { observed_count(x, pair); });
    for_items(x.l.K, x.l.team, x.l.B * x.l.K, [&](std::size_t k, std::size_t) { expected_count(x, k); });
}

/// The caller's starting centroids scaled to unit length: a zero centroid
/// stays zero, and one too small or too large for its sum of squares is
/// rescaled first, rather than becoming NaN and spreading to all of R.
inline void unit_centroids(Context& x) {
    for_items(x.l.K, x.l.team, x.l.K * x.l.D, [&](std::size_t k, std::size_t) { unit_row_in_range(x.a.Y + k * x.l.D, x.l.D); });
}

/// Y[k] = Σ of the first `partials` slots of Y_chunk for cluster k, in slot
/// order, scaled to unit length, for the clusters [k0, k1): slot by slot, so
/// the partials stream through in memory order.
inline void update_centroids(Context& x, std::size_t k0, std::size_t k1, std::size_t partials) {
    const std::size_t D = x.l.D;
    float* y = x.a.Y + k0 * D;
    const std::size_t n = (k1 - k0) * D;
    std::fill_n(y, n, 0.0f);
    for (std::size_t m = 0; m < partials; ++m) {
        const float* src = x.w.Y_chunk.data() + m * x.l.kd_stride + k0 * D;
        for (std::size_t i = 0; i < n; ++i) y[i] += src[i];
    }
    for (std::size_t k = k0; k < k1; ++k) unit_row_in_range(x.a.Y + k * D, D);
}

// ---------------------------------------------------------------- clustering pass

/// The counts a thread's chunks read: its own copy of O and E, brought up to
/// date after every block by the same arithmetic in every thread.
struct Counts {
    float* O;
    float* E;
    float* total;  // K: the block's R_sums rows added up
};

/// Block chunk c of block j: new assignments of its cells with the diversity
/// factor, the counts taken without the chunk's own cells; R_sums[c] and
/// delta_O[c] of the block's half of those buffers get the change, slot
/// g = j·chunks_per_block + c the objective partials (`objective`) and centroid
/// sums (`centroids`).
inline void reassign_chunk(Context& x, const Counts& counts, std::size_t j, std::size_t c, std::size_t thread,
                           bool objective, bool centroids) {
    const std::size_t B = x.l.B, K = x.l.K, D = x.l.D;
    const std::size_t g = j * x.l.chunks_per_block + c;
    const std::size_t q0 = x.l.block_start(j) + c * x.l.chunk;
    const std::size_t n = std::min(q0 + x.l.chunk, x.l.block_end(j)) - q0;
    const unsigned int* cells = x.w.cell_order.data() + q0;
    const std::size_t half = (j & 1) * x.l.chunks_per_block;
    float* sums = x.w.R_sums.data() + (half + c) * x.l.k_stride;
    float* delta = x.w.delta_O.data() + (half + c) * x.l.bk_stride;
    float* ratio = x.w.ratio.data() + c * x.l.bk_stride;
    float* log_factor = x.w.log_factor.data() + c * x.l.bk_stride;
    unsigned char* literal = x.w.literal.data() + c * x.l.flags_stride;
    float* tile = x.tile(thread);
    float* dist = x.dist(thread);

    std::fill_n(sums, K, 0.0f);
    std::fill_n(delta, B * K, 0.0f);
    constexpr std::size_t ahead = 4;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = cells[r];
        if (r + ahead < n) {
            prefetch_row(x.a.Z + std::size_t{cells[r + ahead]} * D, D);
            prefetch_row(x.a.R + std::size_t{cells[r + ahead]} * K, K);
        }
        std::copy_n(x.a.Z + i * D, D, tile + r * D);
        const float* old = x.a.R + i * K;
        float* d = delta + std::size_t{x.a.labels[i]} * K;
        for (std::size_t k = 0; k < K; ++k) sums[k] += old[k];
        for (std::size_t k = 0; k < K; ++k) d[k] -= old[k];
    }
    for (std::size_t b = 0; b < B; ++b) {
        const float pr = x.w.Pr_b[b], theta = x.w.theta_batch[b];
        const float* e = counts.E + b * K;
        const float* o = counts.O + b * K;
        const float* d = delta + b * K;
        float* q = ratio + b * K;
        float* lg = log_factor + b * K;
        // E and O without the chunk's own cells; an exact division. lg is the
        // diversity factor's exponent, theta·ln base.
        map_wide(lg, K, [&](auto at) {
            using V = decltype(at(e));
            const V e_out = at(e) - splat<V>(pr) * at(sums);
            const V o_out = at(o) + at(d);
            const V num = splat<V>(1.0f) + e_out;
            return log_pow_v(num / (num + o_out), splat<V>(theta));
        });
        map_wide(q, K, [&](auto at) { return splat<decltype(at(lg))>(x.exp_neg_two_over_sigma) * exp_v(at(lg)); });
        // A ratio that overflowed or underflowed (a small sigma, a strong
        // diversity penalty) takes the batch's rows to the shifted form.
        bool normal = true;
        for (std::size_t k = 0; k < K; ++k) normal &= in_range(q[k]);
        literal[b] = normal;
    }
    similarity(x, tile, n, dist);
    for (std::size_t k = 0; k < K; ++k) sums[k] = -sums[k];
    float ke = 0.0f, en = 0.0f;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = cells[r];
        const std::size_t b = x.a.labels[i];
        float* C = dist + r * K;
        const float* q = ratio + b * K;
        float* row = x.a.R + i * K;
        float sum = 0.0f;
        if (literal[b]) {
            map_wide(row, K, [&](auto at) { return exp_v(at(C)) * at(q); });
            sum = lane_sum8(row, K);
        }
        if (!literal[b] || !in_range(sum)) {
            // The exponents C + theta·ln base, less their common part −two_over_sigma.
            const float* lg = log_factor + b * K;
            for (std::size_t k = 0; k < K; ++k) row[k] = C[k] + lg[k];
            sum = shifted_exponentials(row, K);
        }
        scale_assignment(row, K, sum);
        float* d = delta + b * K;
        for (std::size_t k = 0; k < K; ++k) sums[k] += row[k];
        for (std::size_t k = 0; k < K; ++k) d[k] += row[k];
        // While the row is at hand: its objective terms (the cells in order),
        // then the row in place of its similarities, which nothing reads again.
        if (objective) add_objective_terms(x, C, row, x.terms(thread), ke, en);
        if (centroids) std::copy_n(row, K, C);
    }
    if (objective) {
        x.w.centrofit_errors[g] = ke;
        x.w.entropy_terms[g] = en;
    }
    if (centroids) add_centroid_sums(x, tile, dist, n, 0.0f, x.w.Y_chunk.data() + g * x.l.kd_stride);
}

/// After block j: the R_sums rows of its n chunks added up in row order, then
/// O += delta_O of every chunk in chunk order and E += Pr_b · that total.
inline void accumulate_block(const Context& x, const Counts& counts, std::size_t j, std::size_t n) {
    const std::size_t B = x.l.B, K = x.l.K;
    const std::size_t half = (j & 1) * x.l.chunks_per_block;
    const std::size_t ks = x.l.k_stride, bks = x.l.bk_stride;
    const float* sums = x.w.R_sums.data() + half * ks;
    const float* delta = x.w.delta_O.data() + half * bks;
    std::copy_n(sums, K, counts.total);
    for (std::size_t c = 1; c < n; ++c)
        for (std::size_t k = 0; k < K; ++k) counts.total[k] += sums[c * ks + k];
    for (std::size_t b = 0; b < B; ++b) {
        float* o = counts.O + b * K;
        float* e = counts.E + b * K;
        const float pr = x.w.Pr_b[b];
        for (std::size_t k = 0; k < K; ++k) {
            float v = o[k];
            for (std::size_t c = 0; c < n; ++c) v += delta[c * bks + b * K + k];
            o[k] = v;
            e[k] += pr * counts.total[k];
        }
    }
}

/// One clustering iteration in one region: the centroid update from the
/// first `partials` slots of Y_chunk, then block by block the reassignment of
/// the block's chunks and the update of O and E. The chunks of a block see the
/// counts as the blocks before left them. Each thread updates a copy of its
/// own, so the threads meet once per block rather than twice; the halves of
/// R_sums and delta_O alternate between blocks, so a thread may start the next
/// block while another still reads the last one's. A block's chunks go to
/// whichever thread comes free: every chunk writes only its own slots, so
/// which thread takes it changes nothing, and a thread slowed by other load
/// does not hold the block up.
inline void clustering_pass(Context& x, std::size_t partials, bool objective, bool centroids) {
    const std::size_t B = x.l.B, K = x.l.K;
    std::atomic<std::size_t> next[2] = {0, 0};  // the next chunk of even and odd blocks
    // Threads beyond a block's chunks would only wait at its barrier.
    rt::region(std::min(x.l.team, x.l.chunks_per_block), [&](std::uint64_t thread, std::uint64_t granted) {
        const rt::Range clusters = rt::static_block(K, granted, thread);
        update_centroids(x, clusters.begin, clusters.end, partials);
        float* own = x.w.counts.data() + thread * x.l.counts_stride;
        const Counts counts{own, own + B * K, own + 2 * B * K};
        std::copy_n(x.w.O.data(), B * K, counts.O);
        std::copy_n(x.w.E.data(), B * K, counts.E);
        rt::barrier();
        for (std::size_t j = 0; j < x.l.num_blocks; ++j) {
            const std::size_t n = x.l.block_chunk_count(j);
            for (;;) {
                const std::size_t c = next[j & 1].fetch_add(1, std::memory_order_relaxed);
                if (c >= n) break;
                reassign_chunk(x, counts, j, c, thread, objective, centroids);
            }
            rt::barrier();
            // Every thread is past this block's chunks: its counter can serve
            // block j + 2, which no thread starts before the next barrier.
            if (thread == 0) next[j & 1].store(0, std::memory_order_relaxed);
            accumulate_block(x, counts, j, n);
        }
        if (thread == 0) {
            std::copy_n(counts.O, B * K, x.w.O.data());
            std::copy_n(counts.E, B * K, x.w.E.data());
        }
    });
}

}  // namespace sorvane::harmonize
