// The work layout of one harmony call: its sizes and derived counts, the
// working buffers, the BLAS routines it calls and the region helper of its
// kernels. Nothing here touches the interpreter.
//
// Cells are cut three ways. Blocks of `block_size` positions of the shuffled
// cell order, each in block chunks of at most `chunk` positions, for the
// clustering pass; slabs of consecutive cells, each grouped by batch and cut
// into pieces of at most `chunk` cells, for the cold-start assignment and the
// correction. Every sum over cells is formed per chunk, piece or slab in a
// fixed order and the partials are added in slot order, so results do not
// depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "../runtime/kernel.hpp"

namespace sorvane::harmonize {

/// SciPy's single-precision BLAS, every argument by address (reference BLAS
/// order), called with sizes that fit an int (checked by the caller).
struct Blas {
    using Gemm = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
    using Gemv = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
    Gemm sgemm = nullptr;
    Gemv sgemv = nullptr;

    /// C (column-major m × n, ldc) = alpha·op(A)·op(B) + beta·C.
    void gemm(char transa, char transb, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
              std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) const {
        int M = static_cast<int>(m), N = static_cast<int>(n), K = static_cast<int>(k);
        int LDA = static_cast<int>(lda), LDB = static_cast<int>(ldb), LDC = static_cast<int>(ldc);
        sgemm(&transa, &transb, &M, &N, &K, &alpha, const_cast<float*>(a), &LDA, const_cast<float*>(b), &LDB, &beta,
              c, &LDC);
    }
    /// y = alpha·A·x + beta·y, A column-major m × n (trans 'N').
    void gemv(char trans, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda, const float* x,
              float beta, float* y) const {
        int M = static_cast<int>(m), N = static_cast<int>(n), LDA = static_cast<int>(lda), one = 1;
        sgemv(&trans, &M, &N, &alpha, const_cast<float*>(a), &LDA, const_cast<float*>(x), &one, &beta, y, &one);
    }
};

/// n floats rounded up to whole cache lines of 64 bytes.
inline std::size_t line_floats(std::size_t n) { return (n + 15) / 16 * 16; }

/// An allocator on cache-line boundaries, for the scratch that threads write
/// at once.
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    template <class U>
    bool operator==(const LineAligned<U>&) const {
        return true;
    }
};

/// The multiply-adds of a clustering pass (N·K·D) worth a thread of the
/// call's team: a pass runs a barrier per block, some twenty, and the
/// correction a few more.
inline constexpr std::uint64_t kTeamGrain = std::uint64_t{1} << 20;

/// Sizes and derived counts. All counts are exact in size_t; the caller has
/// checked N < 2^32 and that K and D fit an int.
struct Layout {
    std::size_t N, D, K, B;
    std::size_t chunk;             // cells per chunk, block chunk and piece: chunk_size capped at N
    std::size_t threads;           // num_threads as given (at least 1)
    std::size_t num_chunks;        // ⌈N / chunk⌉
    std::size_t block_size;        // positions per block, 1 … N
    std::size_t num_blocks;        // ⌈N / block_size⌉
    std::size_t chunks_per_block;  // ⌈block_size / chunk⌉
    std::size_t block_chunks;      // block chunks over all blocks
    std::size_t slabs;             // min(max(N / (B·K), 1), num_chunks)
    std::size_t max_pieces;        // num_chunks + min(slabs·B, N)
    std::size_t team;              // the call's team (grant): the threads of its regions, and their tiles
    // Strides of the scratch that threads write at once, per thread or per
    // block chunk, in whole cache lines so that no two share one.
    std::size_t tile_stride, dist_stride, k_stride, bk_stride, counts_stride, flags_stride, kd_stride;

    static Layout make(std::size_t N, std::size_t D, std::size_t K, std::size_t B, std::size_t chunk_size,
                       std::size_t block_size, std::size_t threads) {
        Layout l{};
        l.N = N, l.D = D, l.K = K, l.B = B, l.threads = threads;
        // A chunk longer than N cuts exactly as one of N cells, and sizes no
        // tile beyond the cells.
        l.chunk = std::min(chunk_size, N);
        l.num_chunks = (N + l.chunk - 1) / l.chunk;
        l.block_size = block_size;
        l.num_blocks = (N + block_size - 1) / block_size;
        l.chunks_per_block = (l.chunk - 1 + block_size) / l.chunk;
        const std::size_t last = N - (l.num_blocks - 1) * block_size;
        l.block_chunks = (l.num_blocks - 1) * l.chunks_per_block + (last + l.chunk - 1) / l.chunk;
        l.slabs = std::min(std::max<std::size_t>(N / (B * K), 1), l.num_chunks);
        l.max_pieces = l.num_chunks + std::min(l.slabs * B, N);
        l.team = std::min<std::size_t>({threads, l.num_chunks, rt::worth(l.work(), kTeamGrain)});
        l.tile_stride = line_floats(l.chunk * D);
        l.dist_stride = line_floats(l.chunk * K);
        l.k_stride = line_floats(K);
        l.bk_stride = line_floats(B * K);
        l.counts_stride = line_floats(2 * B * K + K);
        l.flags_stride = (B + 63) / 64 * 64;
        l.kd_stride = line_floats(K * D);
        return l;
    }
    /// The multiply-adds of a clustering pass, about N·K·D.
    std::uint64_t work() const {
        std::uint64_t w = 0;
        if (__builtin_mul_overflow(std::uint64_t{N} * K, D, &w)) w = UINT64_MAX;  // N·K < 2^64: N < 2^32, K < 2^31
        return w;
    }
    /// Fixes the call's team: the threads its regions get of the `team` asked
    /// for (at most the CPUs the call may use now), which size the per-thread
    /// tiles. Every later region runs on it, or on fewer threads where the
    /// call's team shrinks.
    void grant() {
        rt::note_call_threads(team);
        team = rt::granted_shares(team, work(), kTeamGrain);
    }
    /// Block `j`: its first and end position of the cell order, and its chunks.
    std::size_t block_start(std::size_t j) const { return j * block_size; }
    std::size_t block_end(std::size_t j) const { return std::min(block_start(j) + block_size, N); }
    std::size_t block_chunk_count(std::size_t j) const {
        return (block_end(j) - block_start(j) + chunk - 1) / chunk;
    }
};

/// The shares of a call whose results do not depend on them: at most T, no
/// more than `work` units are worth at `grain` each, and no more than the
/// team the call gets. That team is fixed here, before the call's first
/// region, so that every region of more than one thread runs on it.
inline std::uint64_t call_shares(std::uint64_t T, std::uint64_t work, std::uint64_t grain) {
    const std::uint64_t want = std::max<std::uint64_t>(1, std::min(T, rt::worth(work, grain)));
    rt::note_call_threads(want);
    return rt::granted_shares(want, work, grain);
}

/// a·b·…, or std::bad_alloc (MemoryError) when the element count of a buffer
/// would not fit in memory's addressing.
inline std::size_t elements(std::initializer_list<std::size_t> factors) {
    std::size_t n = 1;
    for (std::size_t f : factors)
        if (__builtin_mul_overflow(n, f, &n)) throw std::bad_alloc();
    if (n > PTRDIFF_MAX / sizeof(float)) throw std::bad_alloc();
    return n;
}

/// Every working buffer of one call, zero-filled at creation and freed with
/// the object (on every path).
struct Work {
    std::vector<unsigned int> N_b, cell_order, slab_starts, slab_counts, batch_cursors, slab_piece_offsets,
        piece_batches, piece_starts, batch_order;
    std::vector<float> Pr_b, theta_batch, cluster_diversity_penalty, E, O, diversity, intercepts, W, centrofit_errors,
        entropy_terms;
    // Per thread, per slab or per block chunk, in the strides of the layout.
    std::vector<float, LineAligned<float>> O_slab, Y_chunk, R_sums, Z_chunk, distances, terms, counts, delta_O, ratio,
        log_factor;
    std::vector<unsigned char, LineAligned<unsigned char>> literal;  // every ratio entry of the batch normal

    explicit Work(const Layout& l)
        : N_b(l.B),
          cell_order(l.N),
          slab_starts(elements({l.slabs + 1})),
          slab_counts(elements({l.slabs, l.B})),
          batch_cursors(elements({l.team, l.B})),
          slab_piece_offsets(elements({l.slabs + 1})),
          piece_batches(l.max_pieces),
          piece_starts(elements({l.max_pieces + 1})),
          batch_order(l.N),
          Pr_b(l.B),
          theta_batch(l.B),
          cluster_diversity_penalty(l.K),
          E(elements({l.B, l.K})),
          O(elements({l.B, l.K})),
          diversity(elements({l.B, l.K})),
          intercepts(elements({l.K, l.D})),
          W(elements({l.B, l.K, l.D})),
          centrofit_errors(l.block_chunks),
          entropy_terms(l.block_chunks),
          O_slab(elements({l.slabs, l.bk_stride})),
          Y_chunk(elements({l.block_chunks, l.kd_stride})),
          R_sums(elements({2, l.chunks_per_block, l.k_stride})),
          Z_chunk(elements({l.team, l.tile_stride})),
          distances(elements({l.team, l.dist_stride})),
          terms(elements({l.team, l.k_stride})),
          counts(elements({l.team, l.counts_stride})),
          delta_O(elements({2, l.chunks_per_block, l.bk_stride})),
          ratio(elements({l.chunks_per_block, l.bk_stride})),
          log_factor(elements({l.chunks_per_block, l.bk_stride})),
          literal(elements({l.chunks_per_block, l.flags_stride})) {}
};

/// The caller's arrays: PCs and Z N × D, Y K × D, R N × K, batch labels N.
struct Arrays {
    const float* PCs;
    float* Z;
    float* Y;
    float* R;
    const unsigned int* labels;
};

/// One region of the call's `team` over `items` work items, each thread
/// taking a contiguous block (the first items mod threads one item more) of
/// the threads that actually run; body(item, thread), the thread number
/// indexing the per-thread tiles. Work of one thread's worth (`work` units
/// below two grains of rt::kStreamGrain) runs in the calling thread.
template <class F>
void for_items(std::size_t items, std::size_t team, std::uint64_t work, F&& body) {
    if (items == 0) return;
    rt::region(std::min<std::uint64_t>(team, rt::worth(work, rt::kStreamGrain)), [&](std::uint64_t thread, std::uint64_t granted) {
        const rt::Range r = rt::static_block(items, granted, thread);
        for (std::size_t i = r.begin; i < r.end; ++i) body(i, static_cast<std::size_t>(thread));
    });
}

}  // namespace sorvane::harmonize
