// The parallel regions of the parallel Lanczos path. Every sum over cells is
// cut into fixed blocks of `chunk` cells, each formed by one share into a slot
// of its own and combined by the calling thread in block order (in float64,
// rounded once: ordered_sum); every other output element is computed whole by
// one share. So the results have the same bits for any thread count, granted
// team and level. Within a block a sum runs
// in sixteen lanes (lane l takes the cells first + l, first + 16 + l, …),
// folded as fold16 does: a grouping that depends on the block's length only.
// Products are rounded before they are added unless a fused multiply-add is
// written out.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "../runtime/kernel.hpp"
#include "operators.hpp"
#include "stddev.hpp"

namespace sorvane::eigenfold {

/// Blocks of `chunk` cells over `num_cells` cells; only the last may be short.
struct Blocks {
    std::uint64_t num_cells, chunk, count;
    Blocks(std::uint64_t cells, std::uint64_t chunk_size)
        : num_cells(cells), chunk(chunk_size),
          count(chunk_size == 0 ? 0 : cells / chunk_size + (cells % chunk_size != 0)) {}
    std::uint64_t begin(std::uint64_t b) const { return b * chunk; }
    std::uint64_t end(std::uint64_t b) const { return std::min(num_cells, b * chunk + chunk); }
};

/// Multiply-adds (or stored entries) a thread should take in a region at the
/// least: a few microseconds of work, against the cost of starting it (on
/// 700 cells a team of 8 ran 1.5 to 3 times slower than one thread with no
/// such floor).
inline constexpr std::uint64_t kWorkPerShare = 16384;

/// The shares of a region of `work` units on a call's team of `team` threads:
/// one, run in the calling thread, where the work is worth one thread; else
/// one per thread of the team, so that a team of one runs one share with one
/// share's fixed costs. Every sum is formed per block or per row, so the
/// number of shares changes no bit.
inline std::uint64_t shares_of(std::uint64_t team, std::uint64_t work) {
    return rt::worth(work, kWorkPerShare) > 1 ? std::max<std::uint64_t>(team, 1) : 1;
}

/// body(share) for shares 0 … S − 1: in the calling thread for one share,
/// else over the call's team.
template <class F>
void run_shares(std::uint64_t S, F&& body) {
    if (S <= 1)
        body(std::uint64_t{0});
    else
        rt::run_shares(S, std::forward<F>(body));
}

/// body(first, end) over items [0, n), cut into one static range of whole
/// `unit`s per share (shares_of).
template <class F>
void static_shares(std::uint64_t n, std::uint64_t team, std::uint64_t work, F&& body, std::uint64_t unit = 1) {
    if (n == 0) return;
    const std::uint64_t units = n / unit + (n % unit != 0);
    const std::uint64_t S = std::min(shares_of(team, work), units);
    if (S <= 1) {
        body(std::size_t{0}, static_cast<std::size_t>(n));
        return;
    }
    rt::run_shares(S, [&](std::uint64_t share) {
        const rt::Range r = rt::static_block(units, S, share);
        const std::size_t first = r.begin * unit, end = std::min<std::size_t>(n, r.end * unit);
        if (first < end) body(first, end);
    });
}

/// body(b) for every block, the blocks split statically over the call's
/// team of `team` threads; each cell costs `per_cell` multiply-adds.
template <class F>
void for_blocks(const Blocks& blocks, std::uint64_t team, std::uint64_t per_cell, F&& body) {
    static_shares(blocks.count, team, blocks.num_cells * per_cell, [&](std::size_t first, std::size_t end) {
        for (std::size_t b = first; b < end; ++b) body(b);
    });
}

/// body(first, end) over cells [0, n), split statically over the call's team
/// of `team` threads in whole `unit`s of cells; each cell costs `per_cell`
/// multiply-adds.
template <class F>
void for_cells(std::uint64_t n, std::uint64_t team, std::uint64_t per_cell, F&& body, std::uint64_t unit = 1) {
    static_shares(n, team, n * per_cell, body, unit);
}

/// Σ values[i] over i < n, added in order in float64 and rounded once:
/// the sum over the blocks of their partials. In float32 its rounding would
/// grow with the count of blocks (n/chunk), and a centring sum off by
/// rounding leaves a mean that the transposed product multiplies by n·μ/σ.
inline float ordered_sum(const float* values, std::uint64_t n) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) s += values[i];
    return to_float32_signed(s);
}

/// Σ v[i] over a block, in sixteen lanes.
inline float lane_sum(const float* v, std::uint64_t n) {
    float s[16] = {};
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int l = 0; l < 16; ++l) s[l] = s[l] + v[i + l];
    for (std::uint64_t l = 0; i + l < n; ++l) s[l] = s[l] + v[i + l];
    return fold16(s);
}

/// Σ v[i]² over a block, in sixteen lanes.
inline float lane_squares(const float* v, std::uint64_t n) {
    float s[16] = {};
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int l = 0; l < 16; ++l) s[l] = s[l] + v[i + l] * v[i + l];
    for (std::uint64_t l = 0; i + l < n; ++l) s[l] = s[l] + v[i + l] * v[i + l];
    return fold16(s);
}

/// Σ x_q[i]·y[i] over a block for Q columns x_q at once (y read once per
/// sixteen cells), each in sixteen lanes.
template <int Q>
inline void lane_dots(const float* const* x, const float* y, std::uint64_t n, float* out) {
    float s[Q][16] = {};
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int q = 0; q < Q; ++q)
            for (int l = 0; l < 16; ++l) s[q][l] = s[q][l] + x[q][i + l] * y[i + l];
    for (int q = 0; q < Q; ++q) {
        for (std::uint64_t l = 0; i + l < n; ++l) s[q][l] = s[q][l] + x[q][i + l] * y[i + l];
        out[q] = fold16(s[q]);
    }
}

/// Column groups of `columns` columns: groups of four (0–3, 4–7, …) below
/// 4⌊columns/4⌋, whose dot products share the reads of the other vector,
/// then each of the last columns mod 4 alone. A column's dot product does not
/// depend on its group.
inline std::uint32_t column_groups(std::uint32_t columns) { return columns / 4 + columns % 4; }

/// t[c] = Σ M[first + i, c]·y[i] over i < n, in sixteen lanes, for the columns
/// c of groups [g0, g1) (M column-major, leading dimension ld).
inline void group_dots(const float* M, std::uint64_t ld, std::uint32_t columns, std::uint64_t first, const float* y,
                       std::uint64_t n, std::uint64_t g0, std::uint64_t g1, float* t) {
    constexpr int Q = 4;
    const std::uint32_t whole = columns / Q;
    for (std::uint64_t g = g0; g < g1; ++g) {
        if (g < whole) {
            const std::uint64_t l = g * Q;
            const float* x[Q];
            for (int q = 0; q < Q; ++q) x[q] = M + (l + q) * ld + first;
            lane_dots<Q>(x, y, n, t + l);
        } else {
            const std::uint64_t l = std::uint64_t{whole} * Q + (g - whole);
            const float* x[1] = {M + l * ld + first};
            lane_dots<1>(x, y, n, t + l);
        }
    }
}

/// The parts a block's `tasks` (its column groups, and its own sums) are cut
/// into: one where there are blocks enough for every thread of the team
/// (two each), else as many as give the team that much work.
inline std::uint64_t parts_per_block(std::uint64_t blocks, std::uint64_t team, std::uint64_t tasks) {
    if (team <= 1 || blocks >= 2 * team || blocks == 0) return 1;
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(tasks, (2 * team + blocks - 1) / blocks));
}

/// body(b, t0, t1) for tasks [t0, t1) of every block b, each block's `tasks`
/// tasks cut into parts_per_block parts, the parts split statically over the
/// call's team; `work`: multiply-adds in all.
template <class F>
void for_block_tasks(const Blocks& blocks, std::uint64_t tasks, std::uint64_t team, std::uint64_t work, F&& body) {
    const std::uint64_t parts = parts_per_block(blocks.count, shares_of(team, work), tasks);
    static_shares(blocks.count * parts, team, work, [&](std::size_t first, std::size_t end) {
        for (std::size_t item = first; item < end; ++item) {
            const std::uint64_t b = item / parts;
            const rt::Range r = rt::static_block(tasks, parts, item % parts);
            body(b, r.begin, r.end);
        }
    });
}

// ---------------------------------------------------------------- block reductions

/// block_sums[b] = Σ u[i] over block b.
inline void block_column_sums(const float* u, const Blocks& blocks, float* block_sums, std::uint64_t team) {
    for_blocks(blocks, team, 1,
               [&](std::uint64_t b) { block_sums[b] = lane_sum(u + blocks.begin(b), blocks.end(b) - blocks.begin(b)); });
}

/// u[i] −= mean for every cell; block_sums[b] = Σ u[i]² of the new values over block b.
inline void center_block_squares(float* u, float mean, const Blocks& blocks, float* block_sums,
                                 std::uint64_t team) {
    for_blocks(blocks, team, 2, [&](std::uint64_t b) {
        float* v = u + blocks.begin(b);
        const std::uint64_t n = blocks.end(b) - blocks.begin(b);
        for (std::uint64_t i = 0; i < n; ++i) v[i] = v[i] - mean;
        block_sums[b] = lane_squares(v, n);
    });
}

/// No work before a block's sums.
struct NoRows {
    void operator()(std::uint64_t, std::uint64_t) const {}
};

/// For column j of U (column-major, leading dimension ld): block_sums[b] =
/// Σ U[i, j] and partial_work[b·stride + l] = Σ U[i, l]·U[i, j] over block b,
/// for l < j; partial_work[b·stride + j] = Σ U[i, j]², the column's own
/// squares. Four columns l at a time share the reads of column j (group_dots);
/// where blocks are fewer than the team can use, a block's column groups are
/// cut into parts of their own.
///
/// rows(first, end), given, forms the cells [first, end) of column j first
/// (`row_work` multiply-adds in all): in the same region, block by block, so
/// that each block's sums read what it has just written; where blocks are cut
/// into parts, in a region of its own before them.
template <class Rows = NoRows>
void block_dot_products(const float* U, std::uint64_t ld, std::uint32_t j, const Blocks& blocks, float* block_sums,
                        float* partial_work, std::uint64_t stride, std::uint64_t team, Rows&& rows = {},
                        std::uint64_t row_work = 0) {
    const float* uj = U + j * ld;
    const std::uint64_t tasks = 1 + column_groups(j), work = blocks.num_cells * (j + 2);
    const bool whole = parts_per_block(blocks.count, shares_of(team, work + row_work), tasks) == 1;
    if (!whole && row_work > 0)
        for_blocks(blocks, team, row_work / std::max<std::uint64_t>(blocks.num_cells, 1),
                   [&](std::uint64_t b) { rows(blocks.begin(b), blocks.end(b)); });
    // Task 0: the column's own sums; task 1 + g: column group g.
    for_block_tasks(blocks, tasks, team, work + (whole ? row_work : 0),
                    [&](std::uint64_t b, std::uint64_t t0, std::uint64_t t1) {
                        const std::uint64_t first = blocks.begin(b), n = blocks.end(b) - first;
                        const float* y = uj + first;
                        float* t = partial_work + b * stride;
                        if (t0 == 0) {
                            if (whole && row_work > 0) rows(first, first + n);
                            block_sums[b] = lane_sum(y, n);
                            t[j] = lane_squares(y, n);
                        }
                        group_dots(U, ld, j, first, y, n, std::max<std::uint64_t>(t0, 1) - 1, t1 - 1, t);
                    });
}

/// block_sums[b] = Σ u[i] over block b, each block's cells formed first by
/// rows(first, end) in the same region (`row_work` multiply-adds in all).
template <class Rows>
void block_column_sums_after(float* u, const Blocks& blocks, float* block_sums, std::uint64_t team, Rows&& rows,
                             std::uint64_t row_work) {
    for_blocks(blocks, team, 1 + row_work / std::max<std::uint64_t>(blocks.num_cells, 1), [&](std::uint64_t b) {
        rows(blocks.begin(b), blocks.end(b));
        block_sums[b] = lane_sum(u + blocks.begin(b), blocks.end(b) - blocks.begin(b));
    });
}

/// acc[c] = mean + Σ_{l<j} coef[l]·U[i0 + c, l] for a tile of W cells: the
/// first 4⌊j/4⌋ columns in four interleaved lanes of rounded products (lane q
/// takes l ≡ q mod 4), added as (lane 0 + lane 2) + (lane 1 + lane 3), then
/// mean; the last j mod 4 columns by fused multiply-adds in column order
/// (starting from mean when j < 4). Tiles of more than one cell ask for the
/// cells two tiles on in every column: the j column streams are more than the
/// hardware prefetcher follows.
template <int W>
inline void projection_tile(const float* U, std::uint64_t ld, std::uint32_t j, float mean, const float* coef,
                            std::uint64_t i0, float* acc) {
    const std::uint32_t whole = j / 4 * 4;
    if (whole > 0) {
        float lane[4][W] = {};
        for (std::uint32_t l = 0; l < whole; l += 4)
            for (int q = 0; q < 4; ++q) {
                const float* x = U + (l + q) * ld + i0;
                if constexpr (W > 1)
                    for (int c = 0; c < W; c += 16) __builtin_prefetch(x + 2 * W + c);
                const float a = coef[l + q];
                for (int c = 0; c < W; ++c) lane[q][c] = lane[q][c] + a * x[c];
            }
        for (int c = 0; c < W; ++c) acc[c] = ((lane[0][c] + lane[2][c]) + (lane[1][c] + lane[3][c])) + mean;
    } else {
        for (int c = 0; c < W; ++c) acc[c] = mean;
    }
    for (std::uint32_t l = whole; l < j; ++l) {
        const float* x = U + l * ld + i0;
        const float a = coef[l];
        for (int c = 0; c < W; ++c) acc[c] = std::fma(a, x[c], acc[c]);
    }
}

/// Cells per tile of the projection (a cell's result does not depend on it).
inline constexpr int kProjectionTile = 64;

/// U[i, j] −= mean + Σ_{l<j} coef[l]·U[i, l] for the cells [first, end).
inline void project_cells(float* U, std::uint64_t ld, std::uint32_t j, float mean, const float* coef,
                          std::uint64_t first, std::uint64_t end) {
    constexpr int W = kProjectionTile;
    float* uj = U + j * ld;
    float acc[W];
    std::uint64_t i = first;
    for (; i + W <= end; i += W) {
        projection_tile<W>(U, ld, j, mean, coef, i, acc);
        for (int c = 0; c < W; ++c) uj[i + c] = uj[i + c] - acc[c];
    }
    for (; i < end; ++i) {
        projection_tile<1>(U, ld, j, mean, coef, i, acc);
        uj[i] = uj[i] - acc[0];
    }
}

/// U[i, j] −= mean + Σ_{l<j} coef[l]·U[i, l] for every cell (centring and one
/// classical Gram–Schmidt pass at once); block_sums[b] = Σ U[i, j] of the new
/// values over block b (what block_column_sums would give), for the centring
/// that follows. Block by block where blocks are enough for the team; else
/// the cells split over the team in whole tiles, then the sums.
inline void project_block_sums(float* U, std::uint64_t ld, std::uint32_t j, float mean, const float* coef,
                               const Blocks& blocks, float* block_sums, std::uint64_t team) {
    float* uj = U + j * ld;
    const std::uint64_t work = blocks.num_cells * (j + 1);
    if (parts_per_block(blocks.count, shares_of(team, work), 2) == 1) {
        for_blocks(blocks, team, j + 1, [&](std::uint64_t b) {
            const std::uint64_t first = blocks.begin(b), end = blocks.end(b);
            project_cells(U, ld, j, mean, coef, first, end);
            block_sums[b] = lane_sum(uj + first, end - first);
        });
        return;
    }
    for_cells(blocks.num_cells, team, j + 1,
              [&](std::size_t first, std::size_t end) { project_cells(U, ld, j, mean, coef, first, end); },
              kProjectionTile);
    block_column_sums(uj, blocks, block_sums, team);
}

// ---------------------------------------------------------------- the genes side

/// Genes per block of the genes-side Gram–Schmidt: a block forms its dot
/// products alone, and the blocks are added in block order, whatever the team.
inline constexpr std::uint64_t kGeneChunk = 4096;

/// v −= Σ_{c<columns} (V_c·v)·V_c (V column-major, leading dimension ld, over
/// the genes of `blocks`), every coefficient taken before any subtraction.
/// Block b writes its sixteen-lane dot products into row b of `partial` (row
/// stride `stride`); coef[c] adds the rows in block order; each gene then
/// subtracts Σ_c coef[c]·V[g, c], added in column order.
inline void project_genes(const float* V, std::uint64_t ld, std::uint32_t columns, float* v, const Blocks& blocks,
                          float* partial, std::uint64_t stride, float* coef, std::uint64_t team) {
    const std::uint64_t work = blocks.num_cells * columns;
    for_block_tasks(blocks, column_groups(columns), team, work,
                    [&](std::uint64_t b, std::uint64_t g0, std::uint64_t g1) {
                        const std::uint64_t first = blocks.begin(b), n = blocks.end(b) - first;
                        group_dots(V, ld, columns, first, v + first, n, g0, g1, partial + b * stride);
                    });
    for (std::uint32_t c = 0; c < columns; ++c) {
        float s = partial[c];
        for (std::uint64_t b = 1; b < blocks.count; ++b) s = s + partial[b * stride + c];
        coef[c] = s;
    }
    // Each gene alone: any split of the genes gives the same bits.
    constexpr std::uint64_t kTile = 256;
    for_cells(blocks.num_cells, team, columns, [&](std::size_t first, std::size_t end) {
        for (std::uint64_t g0 = first; g0 < end; g0 += kTile) {
            const std::uint64_t w = std::min<std::uint64_t>(kTile, end - g0);
            float acc[kTile] = {};
            for (std::uint32_t c = 0; c < columns; ++c) {
                const float* x = V + c * ld + g0;
                const float a = coef[c];
                for (std::uint64_t i = 0; i < w; ++i) acc[i] = acc[i] + a * x[i];
            }
            for (std::uint64_t i = 0; i < w; ++i) v[g0 + i] = v[g0 + i] - acc[i];
        }
    }, 16);
}

/// u[i] = factor·u[i] for every cell.
inline void scale_column(float* u, float factor, std::uint64_t num_cells, std::uint64_t team) {
    for_cells(num_cells, team, 1, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) u[i] = factor * u[i];
    });
}

// ---------------------------------------------------------------- sparse rows

/// out[r] = Σ data[k]·x[indices[k]] over the entries of row r in storage
/// order (0 for an empty row), for every row; share s takes the rows
/// [offsets[s], offsets[s + 1]).
template <class I>
void sparse_row_products(const Compressed<I>& m, const float* x, float* out, const unsigned int* offsets,
                         std::uint64_t shares) {
    const std::uint64_t entries = static_cast<std::uint64_t>(m.indptr[offsets[shares]] - m.indptr[offsets[0]]);
    if (shares_of(shares, entries) == 1)
        rows_dot(m, x, out, offsets[0], offsets[shares]);
    else
        rt::run_shares(shares, [&](std::uint64_t s) { rows_dot(m, x, out, offsets[s], offsets[s + 1]); });
}

// ---------------------------------------------------------------- dense products

/// Out(i, m) = Σ_o X(i, o)·C(o, m) over o < depth for the W cells from i0 and
/// every m < columns; X and C column-major. Per element: in whole groups of
/// eight columns one chain of fused multiply-adds over o; in the remaining
/// columns four interleaved lanes of rounded products over the first
/// 4⌊depth/4⌋ terms, added as (lane 0 + lane 2) + (lane 1 + lane 3), then the
/// last terms by fused multiply-adds. The grouping depends on the column only.
template <int W, class Store>
inline void dense_tile(const float* X, std::uint64_t ldx, const float* C, std::uint64_t ldc, std::uint64_t depth,
                       std::uint64_t columns, std::uint64_t i0, Store&& store) {
    const std::uint64_t groups = columns / 8 * 8;
    for (std::uint64_t m0 = 0; m0 < groups; m0 += 8) {
        float acc[8][W] = {};
        for (std::uint64_t o = 0; o < depth; ++o) {
            const float* x = X + o * ldx + i0;
            // The first group of columns asks for the next tile of every row
            // of the depth: more streams than the hardware prefetcher follows.
            if (W > 1 && m0 == 0)
                for (int c = 0; c < W; c += 16) __builtin_prefetch(x + W + c);
            for (int q = 0; q < 8; ++q) {
                const float c = C[o + (m0 + q) * ldc];
                for (int i = 0; i < W; ++i) acc[q][i] = std::fma(x[i], c, acc[q][i]);
            }
        }
        for (int q = 0; q < 8; ++q) store(i0, m0 + q, acc[q]);
    }
    const std::uint64_t whole = depth / 4 * 4;
    for (std::uint64_t m = groups; m < columns; ++m) {
        float lane[4][W] = {};
        for (std::uint64_t o = 0; o < whole; o += 4)
            for (int q = 0; q < 4; ++q) {
                const float* x = X + (o + q) * ldx + i0;
                const float c = C[o + q + m * ldc];
                for (int i = 0; i < W; ++i) lane[q][i] = lane[q][i] + x[i] * c;
            }
        float acc[W];
        for (int i = 0; i < W; ++i) acc[i] = (lane[0][i] + lane[2][i]) + (lane[1][i] + lane[3][i]);
        for (std::uint64_t o = whole; o < depth; ++o) {
            const float* x = X + o * ldx + i0;
            const float c = C[o + m * ldc];
            for (int i = 0; i < W; ++i) acc[i] = std::fma(x[i], c, acc[i]);
        }
        store(i0, m, acc);
    }
}

/// Cells per tile of the dense products: whatever keeps the accumulators of
/// eight columns in registers. It changes no result.
#if defined(__AVX512F__)
inline constexpr int kDenseTile = 32;
#else
inline constexpr int kDenseTile = 8;
#endif

/// Out(i, m) = Σ_o X(i, o)·C(o, m) for i < rows, m < columns, the cells split
/// statically over the call's team of `team` threads; store(i0, m, values[W]) writes W cells.
template <class Store>
void dense_product(const float* X, std::uint64_t ldx, const float* C, std::uint64_t ldc, std::uint64_t rows,
                   std::uint64_t depth, std::uint64_t columns, std::uint64_t team, Store&& store) {
    if (rows == 0 || columns == 0) return;
    // Its tiles run at several multiply-adds a cycle: a quarter of the
    // count is what its time weighs against the other regions'.
    // Shares of whole tiles: a cell past the last whole tile of a share takes
    // the one-cell tile, several times slower.
    for_cells(rows, team, depth * columns / 4, [&](std::size_t first, std::size_t end) {
        std::size_t i = first;
        for (; i + kDenseTile <= end; i += kDenseTile)
            dense_tile<kDenseTile>(X, ldx, C, ldc, depth, columns, i, [&](std::uint64_t i0, std::uint64_t m, const float* v) {
                for (int c = 0; c < kDenseTile; ++c) store(i0 + c, m, v[c]);
            });
        for (; i < end; ++i)
            dense_tile<1>(X, ldx, C, ldc, depth, columns, i,
                          [&](std::uint64_t i0, std::uint64_t m, const float* v) { store(i0, m, v[0]); });
    }, kDenseTile);
}

/// Out = X·C[:, :columns], Out column-major with leading dimension ldo (the
/// restart of the cells-side basis).
inline void dense_product_columns(const float* X, std::uint64_t ldx, const float* C, std::uint64_t ldc, float* out,
                                  std::uint64_t ldo, std::uint64_t rows, std::uint64_t depth, std::uint64_t columns,
                                  std::uint64_t team) {
    dense_product(X, ldx, C, ldc, rows, depth, columns, team,
                  [&](std::uint64_t i, std::uint64_t m, float v) { out[i + m * ldo] = v; });
}

/// Out = X·C[:, :columns], Out row-major with `columns` entries per row (the
/// principal components).
inline void dense_product_rows(const float* X, std::uint64_t ldx, const float* C, std::uint64_t ldc, float* out,
                               std::uint64_t rows, std::uint64_t depth, std::uint64_t columns, std::uint64_t team) {
    dense_product(X, ldx, C, ldc, rows, depth, columns, team,
                  [&](std::uint64_t i, std::uint64_t m, float v) { out[i * columns + m] = v; });
}

}  // namespace sorvane::eigenfold
