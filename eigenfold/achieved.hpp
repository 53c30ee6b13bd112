// What a converged result's directions achieve, from the stored values in
// float64: for each column p_i of PCs (cells × k, row-major), ‖Zᵀ·p_i‖² with
// Z = (X − 1·μᵀ)·D⁻¹ as the call scales it, and ‖X·D⁻¹‖_F², the size of the
// rounding of a float32 product with X.
//
// The iterations see Z only through float32 products, and the small SVD's
// values can drift from what their vectors do: on flat spectra by some 3e-5 of
// the largest while every direction was right to 2e-6. One pass over the
// stored entries tells, at the cost of k multiply-adds per entry.
//
// Zᵀ·p = D⁻¹·(Xᵀ·p − (Σ_c x_cg)·mean(p)): p's column means taken out after
// the sums, exactly enough in float64 (they are at rounding level, p being
// centred). Every sum runs in a fixed order, so the results depend on neither
// the team nor the level.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "../runtime/kernel.hpp"
#include "call.hpp"
#include "operators.hpp"

namespace sorvane::eigenfold {

/// Genes per block of the pass over a genes-major triple: each block sums its
/// genes into a row of its own, and the rows are added in block order.
inline constexpr std::uint64_t kAchievedGenes = 32;

/// mean[i] = Σ_c p_ci / num_cells and squares[i] = Σ_c p_ci² for the k
/// columns of `pcs` (num_cells × k, row-major), in float64, in cell order.
inline void column_moments(const float* pcs, std::uint64_t num_cells, std::uint32_t k, double* mean,
                           double* squares) {
    std::fill(mean, mean + k, 0.0);
    std::fill(squares, squares + k, 0.0);
    for (std::uint64_t c = 0; c < num_cells; ++c) {
        const float* row = pcs + c * k;
        for (std::uint32_t i = 0; i < k; ++i) {
            const double p = row[i];
            mean[i] += p;
            squares[i] += p * p;
        }
    }
    const double n = static_cast<double>(num_cells);
    for (std::uint32_t i = 0; i < k; ++i) mean[i] /= n;
}

/// Adds gene g's part to out (k + 1 values): out[i] += ((t[i] − mean[i]·sum)/σ)²
/// for i < k, out[k] += squares/σ², where t[i] = Σ_c x_cg·p_ci, sum = Σ_c x_cg
/// and squares = Σ_c x_cg². A gene without variance (σ = +∞) adds 0.
inline void add_gene(const double* t, double sum, double squares, float sigma, const double* mean,
                     std::uint32_t k, double* out) {
    const double s = sigma;
    for (std::uint32_t i = 0; i < k; ++i) {
        const double w = (t[i] - mean[i] * sum) / s;
        out[i] += w * w;
    }
    out[k] += squares / s / s;
}

/// The sums of `add_gene` over every gene of a genes-major triple into out
/// (k + 1 values): blocks of kAchievedGenes genes handed out over a team of
/// `team` threads, each summing its genes in order into its own row, the rows
/// then added in block order.
template <class I>
void achieved_genes_major(const Compressed<I>& t, std::uint64_t num_genes, const float* pcs, std::uint32_t k,
                          const double* mean, const float* sigma, std::uint64_t team, double* out) {
    const std::uint64_t blocks = (num_genes + kAchievedGenes - 1) / kAchievedGenes;
    const std::uint64_t width = std::uint64_t{k} + 1;
    const auto rows = allocate<double>(blocks * width);
    const auto sums = allocate<double>(blocks * k);  // each block's t of its current gene
    const std::uint64_t entries = static_cast<std::uint64_t>(t.indptr[num_genes] - t.indptr[0]);
    const std::uint64_t T = rt::worth(entries * width, rt::kStreamGrain) > 1 ? std::max<std::uint64_t>(team, 1) : 1;
    rt::dynamic_blocks(num_genes, T, kAchievedGenes, [&](std::size_t first, std::size_t end) {
        const std::uint64_t b = first / kAchievedGenes;
        double* row = rows.get() + b * width;
        double* acc = sums.get() + b * k;
        std::fill(row, row + width, 0.0);
        for (std::uint64_t g = first; g < end; ++g) {
            std::fill(acc, acc + k, 0.0);
            double sum = 0.0, squares = 0.0;
            const std::uint64_t e1 = static_cast<std::uint64_t>(t.indptr[g + 1]);
            std::uint64_t e = static_cast<std::uint64_t>(t.indptr[g]);
            // Four entries at a time, added as (0 + 1) + (2 + 3): a quarter of
            // the reads and writes of acc, a grouping fixed by the positions.
            for (; e + 4 <= e1; e += 4) {
                const double x0 = t.data[e], x1 = t.data[e + 1], x2 = t.data[e + 2], x3 = t.data[e + 3];
                const float* p0 = pcs + static_cast<std::uint64_t>(t.indices[e]) * k;
                const float* p1 = pcs + static_cast<std::uint64_t>(t.indices[e + 1]) * k;
                const float* p2 = pcs + static_cast<std::uint64_t>(t.indices[e + 2]) * k;
                const float* p3 = pcs + static_cast<std::uint64_t>(t.indices[e + 3]) * k;
                for (std::uint32_t i = 0; i < k; ++i)
                    acc[i] += (x0 * static_cast<double>(p0[i]) + x1 * static_cast<double>(p1[i])) +
                              (x2 * static_cast<double>(p2[i]) + x3 * static_cast<double>(p3[i]));
                sum += (x0 + x1) + (x2 + x3);
                squares += (x0 * x0 + x1 * x1) + (x2 * x2 + x3 * x3);
            }
            for (; e < e1; ++e) {
                const double x = t.data[e];
                const float* p = pcs + static_cast<std::uint64_t>(t.indices[e]) * k;
                for (std::uint32_t i = 0; i < k; ++i) acc[i] += x * static_cast<double>(p[i]);
                sum += x;
                squares += x * x;
            }
            add_gene(acc, sum, squares, sigma[g], mean, k, row);
        }
    });
    std::fill(out, out + width, 0.0);
    for (std::uint64_t b = 0; b < blocks; ++b)
        for (std::uint64_t i = 0; i < width; ++i) out[i] += rows[b * width + i];
}

/// The same sums from a cells-major triple (the serial path's CSR), in the
/// calling thread: each gene's t, Σx and Σx² scattered in cell order into
/// num_genes × (k + 2) float64 slots, then added gene by gene in gene order.
template <class I>
void achieved_cells_major(const Compressed<I>& m, std::uint64_t num_cells, std::uint64_t num_genes, const float* pcs,
                          std::uint32_t k, const double* mean, const float* sigma, double* out) {
    const std::uint64_t width = std::uint64_t{k} + 2;
    const auto slots = allocate<double>(num_genes * width);
    std::fill(slots.get(), slots.get() + num_genes * width, 0.0);
    for (std::uint64_t c = 0; c < num_cells; ++c) {
        const float* p = pcs + c * k;
        const std::uint64_t e1 = static_cast<std::uint64_t>(m.indptr[c + 1]);
        for (std::uint64_t e = static_cast<std::uint64_t>(m.indptr[c]); e < e1; ++e) {
            const double x = m.data[e];
            double* s = slots.get() + static_cast<std::uint64_t>(m.indices[e]) * width;
            for (std::uint32_t i = 0; i < k; ++i) s[i] += x * static_cast<double>(p[i]);
            s[k] += x;
            s[k + 1] += x * x;
        }
    }
    std::fill(out, out + k + 1, 0.0);
    for (std::uint64_t g = 0; g < num_genes; ++g) {
        const double* s = slots.get() + g * width;
        add_gene(s, s[k], s[k + 1], sigma[g], mean, k, out);
    }
}

}  // namespace sorvane::eigenfold
