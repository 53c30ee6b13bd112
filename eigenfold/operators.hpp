// Products with Z = (X − 1·μᵀ)·D⁻¹, the centred and scaled cells × genes
// matrix, without forming it, for the serial path: X is a float32 compressed
// triple, D the diagonal of σ. μ is never needed:
//   Z·x  = X·(x / σ) − mean(X·(x / σ))·1
//   Zᵀ·y = (Xᵀ·(y − mean(y)·1)) / σ
// One kernel per direction and layout. Means are one running float32 sum in
// cell order divided by float32(num_cells). Gathers sum each row in sixteen
// lanes of rounded products (sparse_dot); scatters add by fused multiply-add
// in storage order. Offsets and indices are checked by the caller.
#pragma once

#include <immintrin.h>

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

/// The mean of v[0 … n − 1]: one running sum in order over float32(n).
inline float mean_of(const float* v, std::uint64_t n) {
    float total = 0.0f;
    for (std::uint64_t r = 0; r < n; ++r) total = total + v[r];
    return total / static_cast<float>(n);
}

/// v −= mean(v); returns the mean.
inline float subtract_mean(float* v, std::uint64_t n) {
    const float mean = mean_of(v, n);
    for (std::uint64_t r = 0; r < n; ++r) v[r] = v[r] - mean;
    return mean;
}

/// out = v − mean(v)
inline void centred(const float* v, float* out, std::uint64_t n) {
    const float mean = mean_of(v, n);
    for (std::uint64_t r = 0; r < n; ++r) out[r] = v[r] - mean;
}

// ---------------------------------------------------------------- sparse rows

/// Sixteen float32 partial sums folded (l, l + 8), (l, l + 4), (l, l + 2),
/// (l, l + 1): the one grouping of every sixteen-lane sum here.
inline float fold16(float* lane) {
    for (int w = 8; w >= 1; w /= 2)
        for (int l = 0; l < w; ++l) lane[l] = lane[l] + lane[l + w];
    return lane[0];
}

/// Bytes ahead of a stream that a row product asks the cache for: gathers
/// keep the hardware prefetcher from running far enough ahead on its own.
inline constexpr std::uint64_t kAhead = 2048;

#if defined(__AVX512F__) && defined(__AVX512DQ__)
inline float fold16(__m512 v) {
    const __m256 a = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
    return _mm_cvtss_f32(_mm_add_ss(c, _mm_shuffle_ps(c, c, 1)));
}

/// x[indices[l]] for the lanes l of `mask` (0 elsewhere), for 32- or 64-bit
/// indices.
template <class I>
inline __m512 gather16(const float* x, const I* indices, __mmask16 mask) {
    if constexpr (sizeof(I) == 4) {
        const __m512i idx = _mm512_maskz_loadu_epi32(mask, indices);
        return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, idx, x, 4);
    } else {
        const __mmask8 lo = static_cast<__mmask8>(mask), hi = static_cast<__mmask8>(mask >> 8);
        const __m256 a = _mm512_mask_i64gather_ps(_mm256_setzero_ps(), lo, _mm512_maskz_loadu_epi64(lo, indices), x, 4);
        const __m256 b =
            _mm512_mask_i64gather_ps(_mm256_setzero_ps(), hi, _mm512_maskz_loadu_epi64(hi, indices + 8), x, 4);
        return _mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1);
    }
}
#endif

/// Σ data[k]·x[indices[k]] over the entries k of [first, end), in sixteen
/// lanes: lane l adds the products of entries first + l, first + 16 + l, …,
/// each rounded before it is added, and the lanes are folded as fold16 does.
/// The grouping depends on the length only: the same bits on every level.
template <class I>
inline float sparse_dot(const float* data, const I* indices, std::uint64_t first, std::uint64_t end, const float* x) {
    std::uint64_t k = first;
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    // Products of lanes past the end are +0: added to a sum that starts at +0
    // they change nothing.
    __m512 acc = _mm512_setzero_ps();
    for (; k + 16 <= end; k += 16) {
        __builtin_prefetch(data + k + kAhead / sizeof(float));
        __builtin_prefetch(indices + k + kAhead / sizeof(I));
        acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(data + k), gather16(x, indices + k, 0xffff)));
    }
    if (k < end) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (end - k)) - 1);
        acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, data + k), gather16(x, indices + k, mask)));
    }
    return fold16(acc);
#else
    float lane[16] = {};
    for (; k + 16 <= end; k += 16) {
        __builtin_prefetch(data + k + kAhead / sizeof(float));
        __builtin_prefetch(indices + k + kAhead / sizeof(I));
        for (int l = 0; l < 16; ++l) lane[l] = lane[l] + data[k + l] * x[indices[k + l]];
    }
    for (std::uint64_t l = 0; k + l < end; ++l) lane[l] = lane[l] + data[k + l] * x[indices[k + l]];
    return fold16(lane);
#endif
}

/// out[r] = sparse_dot over row r, for rows [first, end).
template <class I>
void rows_dot(const Compressed<I>& m, const float* x, float* out, std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t r = first; r < end; ++r)
        out[r] = sparse_dot(m.data, m.indices, static_cast<std::uint64_t>(m.indptr[r]),
                            static_cast<std::uint64_t>(m.indptr[r + 1]), x);
}

/// out[r] = sparse_dot over row r − mean, for rows [first, end): a product
/// centred as its rows are formed.
template <class I>
void rows_dot_centred(const Compressed<I>& m, const float* x, float mean, float* out, std::uint64_t first,
                      std::uint64_t end) {
    for (std::uint64_t r = first; r < end; ++r)
        out[r] = sparse_dot(m.data, m.indices, static_cast<std::uint64_t>(m.indptr[r]),
                            static_cast<std::uint64_t>(m.indptr[r + 1]), x) -
                 mean;
}

/// out[indices[k]] = fma(data[k], factor, out[indices[k]]) for k in [first,
/// end), in order.
template <class I>
inline void sparse_axpy(const float* data, const I* indices, std::uint64_t first, std::uint64_t end, float factor,
                        float* out) {
    std::uint64_t k = first;
    for (; k + 16 <= end; k += 16) {
        __builtin_prefetch(data + k + kAhead / sizeof(float));
        __builtin_prefetch(indices + k + kAhead / sizeof(I));
        for (int l = 0; l < 16; ++l) out[indices[k + l]] = std::fma(data[k + l], factor, out[indices[k + l]]);
    }
    for (; k < end; ++k) out[indices[k]] = std::fma(data[k], factor, out[indices[k]]);
}

/// cells = Z·x from a cells-major triple; genes: scratch x / σ. The total
/// of the mean is taken as the rows come out. Returns the mean subtracted.
template <class I>
float matvec_csr(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes, const Compressed<I>& m,
                const float* x, const float* sigma) {
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = x[g] / sigma[g];
    float total = 0.0f;
    for (std::uint64_t r = 0; r < num_cells; ++r) {
        cells[r] = sparse_dot(m.data, m.indices, static_cast<std::uint64_t>(m.indptr[r]),
                              static_cast<std::uint64_t>(m.indptr[r + 1]), genes);
        total = total + cells[r];
    }
    const float mean = total / static_cast<float>(num_cells);
    for (std::uint64_t r = 0; r < num_cells; ++r) cells[r] = cells[r] - mean;
    return mean;
}

/// genes = Zᵀ·y from a cells-major triple; each cell's y − mean(y) is formed
/// as its row is scattered (`cells`, the scratch, is not needed).
template <class I>
void rmatvec_csr(float* /*cells*/, float* genes, std::uint64_t num_cells, std::uint32_t num_genes,
                 const Compressed<I>& m, const float* y, const float* sigma) {
    const float mean = mean_of(y, num_cells);
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = 0.0f;
    for (std::uint64_t r = 0; r < num_cells; ++r)
        sparse_axpy(m.data, m.indices, static_cast<std::uint64_t>(m.indptr[r]),
                    static_cast<std::uint64_t>(m.indptr[r + 1]), y[r] - mean, genes);
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = genes[g] / sigma[g];
}

/// cells = Z·x from a genes-major triple; genes: scratch x / σ. Returns the
/// mean subtracted.
template <class I>
float matvec_csc(float* cells, float* genes, std::uint64_t num_cells, std::uint32_t num_genes, const Compressed<I>& m,
                const float* x, const float* sigma) {
    for (std::uint32_t g = 0; g < num_genes; ++g) genes[g] = x[g] / sigma[g];
    for (std::uint64_t r = 0; r < num_cells; ++r) cells[r] = 0.0f;
    for (std::uint32_t g = 0; g < num_genes; ++g)
        sparse_axpy(m.data, m.indices, static_cast<std::uint64_t>(m.indptr[g]),
                    static_cast<std::uint64_t>(m.indptr[g + 1]), genes[g], cells);
    return subtract_mean(cells, num_cells);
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
