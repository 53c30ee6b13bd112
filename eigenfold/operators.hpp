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

/// cells = Z·x from a cells-major triple; genes: scratch x / σ.
template <class I>
void matvec_csr(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes, const Compressed<I>& m,
                const float* x, const float* sigma) {
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = x[g] / sigma[g];
    for (std::uint64_t r = 0; r < num_cells; ++r) cells[r] = row_dot(m, r, genes);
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
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = row_dot(m, g, cells) / sigma[g];
}

}  // namespace sorvane::eigenfold
