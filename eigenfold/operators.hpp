// Products with Z = (X − 1·μᵀ)·D⁻¹, the centred and scaled cells × genes
// matrix, without forming it, for the serial path: X is a float32 compressed
// triple, D the diagonal of σ. μ is never needed:
//   Z·x  = X·(x / σ) − mean(X·(x / σ))·1
//   Zᵀ·y = (Xᵀ·(y − mean(y)·1)) / σ
// One kernel per direction and layout. Means are one running float32 sum in
// cell order divided by float32(num_cells). Gathers round each product before
// adding it; scatters add by fused multiply-add. Offsets and indices are
// checked by the caller.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorvane::eigenfold {

/// A compressed triple: the entries of row r are [indptr[r], indptr[r + 1]).
template <class I>
struct Compressed {
    const float* data;
    const I* indices;
    const I* indptr;
};

inline void subtract_mean(float* v, std::uint64_t n) {
    float total = 0.0f;
    for (std::uint64_t r = 0; r < n; ++r) total = total + v[r];
    const float mean = total / static_cast<float>(n);
    for (std::uint64_t r = 0; r < n; ++r) v[r] = v[r] - mean;
}

/// out = v − mean(v)
inline void centred(const float* v, float* out, std::uint64_t n) {
    float total = 0.0f;
    for (std::uint64_t r = 0; r < n; ++r) total = total + v[r];
    const float mean = total / static_cast<float>(n);
    for (std::uint64_t r = 0; r < n; ++r) out[r] = v[r] - mean;
}

/// Σ data[k]·x[indices[k]] over the entries of row r, in storage order.
template <class I>
inline float row_dot(const Compressed<I>& m, std::uint64_t r, const float* x) {
    float s = 0.0f;
    const std::uint64_t end = static_cast<std::uint64_t>(m.indptr[r + 1]);
    for (std::uint64_t k = static_cast<std::uint64_t>(m.indptr[r]); k < end; ++k)
        s = s + m.data[k] * x[m.indices[k]];
    return s;
}

/// out[r] = row_dot(m, r, x) for rows [first, end). Short rows are bound by
/// memory and go one by one. Long rows are bound by their add chains, so eight
/// of them advance together, one entry each per round; every row keeps its own
/// storage order, so the sums are those of row_dot bit for bit.
template <class I>
void rows_dot(const Compressed<I>& m, const float* x, float* out, std::uint64_t first, std::uint64_t end) {
    constexpr int R = 8;
    std::uint64_t r = first;
    const bool long_rows =
        end > first && static_cast<std::uint64_t>(m.indptr[end] - m.indptr[first]) >= 256 * (end - first);
    for (; long_rows && r + R <= end; r += R) {
        std::uint64_t pos[R], stop[R];
        float s[R];
        for (int q = 0; q < R; ++q) {
            pos[q] = static_cast<std::uint64_t>(m.indptr[r + q]);
            stop[q] = static_cast<std::uint64_t>(m.indptr[r + q + 1]);
            s[q] = 0.0f;
        }
        // Rounds over the entries all rows still have; a row that is done
        // drops out, so there are at most R rounds.
        for (;;) {
            std::uint64_t common = ~std::uint64_t{0};
            bool all = true;
            for (int q = 0; q < R; ++q) {
                if (pos[q] < stop[q])
                    common = std::min(common, stop[q] - pos[q]);
                else
                    all = false;
            }
            if (common == ~std::uint64_t{0}) break;
            if (all) {
                for (std::uint64_t t = 0; t < common; ++t)
                    for (int q = 0; q < R; ++q) {
                        const std::uint64_t k = pos[q] + t;
                        s[q] = s[q] + m.data[k] * x[m.indices[k]];
                    }
            } else {
                for (std::uint64_t t = 0; t < common; ++t)
                    for (int q = 0; q < R; ++q)
                        if (pos[q] < stop[q]) {
                            const std::uint64_t k = pos[q] + t;
                            s[q] = s[q] + m.data[k] * x[m.indices[k]];
                        }
            }
            for (int q = 0; q < R; ++q)
                if (pos[q] < stop[q]) pos[q] += common;
        }
        for (int q = 0; q < R; ++q) out[r + q] = s[q];
    }
    for (; r < end; ++r) out[r] = row_dot(m, r, x);
}

/// cells = Z·x from a cells-major triple; genes: scratch x / σ.
template <class I>
void matvec_csr(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes, const Compressed<I>& m,
                const float* x, const float* sigma) {
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = x[g] / sigma[g];
    rows_dot(m, genes, cells, 0, num_cells);
    subtract_mean(cells, num_cells);
}

/// genes = Zᵀ·y from a cells-major triple; cells: scratch y − mean(y).
template <class I>
void rmatvec_csr(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes,
                 const Compressed<I>& m, const float* y, const float* sigma) {
    centred(y, cells, num_cells);
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = 0.0f;
    for (std::uint64_t r = 0; r < num_cells; ++r) {
        const float c = cells[r];
        const std::uint64_t end = static_cast<std::uint64_t>(m.indptr[r + 1]);
        for (std::uint64_t k = static_cast<std::uint64_t>(m.indptr[r]); k < end; ++k)
            genes[m.indices[k]] = std::fma(m.data[k], c, genes[m.indices[k]]);
    }
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = genes[g] / sigma[g];
}

/// cells = Z·x from a genes-major triple; genes: scratch x / σ.
template <class I>
void matvec_csc(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes, const Compressed<I>& m,
                const float* x, const float* sigma) {
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = x[g] / sigma[g];
    for (std::uint64_t r = 0; r < num_cells; ++r) cells[r] = 0.0f;
    for (std::uint32_t g = 0; g < num_genes; ++g) {
        const float v = genes[g];
        const std::uint64_t end = static_cast<std::uint64_t>(m.indptr[g + 1]);
        for (std::uint64_t k = static_cast<std::uint64_t>(m.indptr[g]); k < end; ++k)
            cells[m.indices[k]] = std::fma(m.data[k], v, cells[m.indices[k]]);
    }
    subtract_mean(cells, num_cells);
}

/// genes = Zᵀ·y from a genes-major triple; cells: scratch y − mean(y).
template <class I>
void rmatvec_csc(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes,
                 const Compressed<I>& m, const float* y, const float* sigma) {
    centred(y, cells, num_cells);
    rows_dot(m, cells, genes, 0, num_genes);
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = genes[g] / sigma[g];
}

}  // namespace sorvane::eigenfold
