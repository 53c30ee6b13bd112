// Parallel gathers, side-by-side stacking of CSR matrices and the chunked
// concatenations of offset arrays and dense memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../runtime/kernel.hpp"
#include "grain.hpp"

namespace sorvane::coreops {

// Gathers and CSR stacking give the same result however their loops are cut,
// so they hand out blocks dynamically (rt::dynamic_blocks) of about these sizes.
inline constexpr std::size_t gather_block = std::size_t{1} << 19;       // entries
inline constexpr std::size_t gather_block_bytes = std::size_t{1} << 21;  // per block of rows
inline constexpr std::size_t csr_block_rows = std::size_t{1} << 12;

// ---------------------------------------------------------------- gathers

/// IndexError-kind failure at the first entry of indices[0, n) outside
/// [0, bound); the lowest failing block wins, so the lowest bad position is
/// reported whatever the team. Writes nothing.
template <class A>
void check_indices(const A* indices, std::size_t n, std::size_t bound, std::uint64_t threads) {
    rt::dynamic_blocks(n, threads, gather_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!rt::in_range(indices[i], bound)) throw rt::index_outside("indices", i, indices[i], bound);
    });
}

/// output[i] = input[indices[i]] for i < n; indices already checked.
template <class V, class A>
void gather_1d(const V* input, const A* indices, std::size_t n, V* output, std::uint64_t threads) {
    rt::dynamic_blocks(n, threads, gather_block, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) output[i] = input[static_cast<std::size_t>(indices[i])];
    });
}

/// Row i of output (row length out_stride) ← columns [0, num_cols) of the row
/// that row(indices[i]) points at; indices already checked, and no source row
/// shares bytes with the rows written.
template <class V, class A, class Row>
void gather_rows_from(const A* indices, std::size_t n, V* output, std::size_t out_stride, std::size_t num_cols,
                      std::uint64_t threads, Row row) {
    if (num_cols == 0) return;
    const std::size_t rows = gather_block_bytes / (num_cols * sizeof(V));
    rt::dynamic_blocks(n, threads, rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            std::memcpy(output + i * out_stride, row(static_cast<std::size_t>(indices[i])), num_cols * sizeof(V));
    });
}

/// Row gather from an input (row length num_cols) that the output's written
/// rows do not overlap.
template <class V, class A>
void gather_rows(const V* input, const A* indices, std::size_t n, V* output, std::size_t out_stride,
                 std::size_t num_cols, std::uint64_t threads) {
    gather_rows_from(indices, n, output, out_stride, num_cols, threads,
                     [=](std::size_t r) { return input + r * num_cols; });
}

/// The rows [begin, end) of an input of `rows` rows of `row_bytes` bytes that
/// share a byte with [out, out + out_bytes); empty when none does.
inline rt::Range rows_under(const void* input, std::size_t rows, std::size_t row_bytes, const void* out,
                            std::size_t out_bytes) {
    const std::size_t in_bytes = rows * row_bytes;
    if (!rt::overlap(input, in_bytes, out, out_bytes)) return {0, 0};
    const auto in = reinterpret_cast<std::uintptr_t>(input), o = reinterpret_cast<std::uintptr_t>(out);
    const std::size_t lo = std::max(in, o) - in, hi = std::min(in + in_bytes, o + out_bytes) - in;
    return {lo / row_bytes, (hi + row_bytes - 1) / row_bytes};
}

/// Row gather whose written rows overlap input rows [saved.begin, saved.end):
/// those rows are copied aside first and read from the copy, so every row is
/// gathered as it was before the call, in any order the team takes them.
template <class V, class A>
void gather_rows_over_input(const V* input, const A* indices, std::size_t n, V* output, std::size_t out_stride,
                            std::size_t num_cols, rt::Range saved, std::uint64_t threads) {
    const std::size_t count = saved.end - saved.begin;
    const std::unique_ptr<V[]> copy(new V[count * num_cols]);
    const V* first = input + saved.begin * num_cols;
    rt::dynamic_blocks(count * num_cols, threads, gather_block, [&](std::size_t begin, std::size_t end) {
        std::memcpy(copy.get() + begin, first + begin, (end - begin) * sizeof(V));
    });
    const V* aside = copy.get();
    gather_rows_from(indices, n, output, out_stride, num_cols, threads, [=](std::size_t r) {
        return r - saved.begin < count ? aside + (r - saved.begin) * num_cols : input + r * num_cols;
    });
}

// ---------------------------------------------------------------- csr_hstack

/// One input matrix: its arrays and the entries its indptr may address
/// (the shorter of data and indices).
template <class U, class I>
struct CsrPart {
    const U* data;
    const I* indices;
    const I* indptr;
    std::size_t data_size, indices_size;
};

inline std::string part_name(std::size_t j, const char* field) {
    return "arrays[" + std::to_string(j) + "]." + field;
}

/// Checks rows [begin, end) of every part: offsets never decrease, the first
/// is not negative and the last addresses only stored entries. Writes nothing.
template <class U, class I>
void check_rows(const CsrPart<U, I>* parts, std::size_t m, std::size_t num_major, std::size_t begin,
                std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            const I* p = parts[j].indptr;
            if (i == 0 && p[0] < 0) {
                const std::size_t bound = std::min(parts[j].data_size, parts[j].indices_size) + 1;
                throw rt::outside(part_name(j, "indptr").c_str(), 0, p[0], bound);
            }
            if (p[i + 1] < p[i]) throw rt::decreasing(part_name(j, "indptr").c_str(), i + 1, p[i + 1], p[i]);
            if (i + 1 == num_major) {
                const auto last = static_cast<std::size_t>(p[num_major]);
                if (last > parts[j].data_size) throw rt::too_short(part_name(j, "data").c_str(), parts[j].data_size, last);
                if (last > parts[j].indices_size)
                    throw rt::too_short(part_name(j, "indices").c_str(), parts[j].indices_size, last);
            }
        }
}

/// Copies row i of every part to data/indices from position p on, shifting
/// the column numbers of parts 1 … m−1 by offsets[j] (wrapping, never UB).
/// Returns the position after the row.
template <class U, class I>
inline std::size_t copy_row(const CsrPart<U, I>* parts, std::size_t m, const I* offsets, std::size_t i, std::size_t p,
                     U* data, I* indices) {
    using UI = std::make_unsigned_t<I>;
    for (std::size_t j = 0; j < m; ++j) {
        const I* ip = parts[j].indptr;
        const auto start = static_cast<std::size_t>(ip[i]);
        const auto n = static_cast<std::size_t>(ip[i + 1] - ip[i]);
        std::copy_n(parts[j].data + start, n, data + p);
        const I* src = parts[j].indices + start;
        I* dst = indices + p;
        if (j == 0) {
            std::copy_n(src, n, dst);
        } else {
            const UI shift = static_cast<UI>(offsets[j]);
            for (std::size_t k = 0; k < n; ++k) dst[k] = static_cast<I>(static_cast<UI>(src[k]) + shift);
        }
        p += n;
    }
    return p;
}

template <class U, class I>
void csr_hstack_check(const CsrPart<U, I>* parts, std::size_t m, std::size_t num_major, std::uint64_t threads) {
    if (threads <= 1) {
        check_rows(parts, m, num_major, 0, num_major);
        return;
    }
    rt::dynamic_blocks(num_major, threads, csr_block_rows,
                       [&](std::size_t begin, std::size_t end) { check_rows(parts, m, num_major, begin, end); });
}

/// Result rows of a checked input, in the calling thread.
template <class U, class I>
void csr_hstack_serial(const CsrPart<U, I>* parts, std::size_t m, const I* offsets, std::size_t num_major, U* data,
                       I* indices, I* indptr) {
    indptr[0] = 0;
    std::size_t p = 0;
    for (std::size_t i = 0; i < num_major; ++i) {
        p = copy_row(parts, m, offsets, i, p, data, indices);
        indptr[i + 1] = static_cast<I>(p);
    }
}

/// Row lengths, a serial prefix sum, then the copies, each region handing
/// out blocks of rows.
template <class U, class I>
void csr_hstack_parallel(const CsrPart<U, I>* parts, std::size_t m, const I* offsets, std::size_t num_major, U* data,
                         I* indices, I* indptr, std::uint64_t threads) {
    indptr[0] = 0;
    if (num_major == 0) return;
    rt::dynamic_blocks(num_major, threads, csr_block_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            I length = 0;
            for (std::size_t j = 0; j < m; ++j) length += parts[j].indptr[i + 1] - parts[j].indptr[i];
            indptr[i + 1] = length;
        }
    });
    for (std::size_t k = 2; k <= num_major; ++k) indptr[k] += indptr[k - 1];
    rt::dynamic_blocks(num_major, threads, csr_block_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            copy_row(parts, m, offsets, i, static_cast<std::size_t>(indptr[i]), data, indices);
    });
}

// ---------------------------------------------------------------- chunked concatenations

/// Input i's place in a concatenation cut into fixed-size chunks numbered
/// across the inputs in list order.
struct ChunkedInput {
    std::uint64_t count;         // units (entries or bytes) of the input
    std::uint64_t offset;        // position of its first unit in the result
    std::uint64_t chunk_count;   // ⌈count / chunk⌉
    std::uint64_t chunk_offset;  // global number of its first chunk
};

/// Chunks [⌊total·t/T⌋, ⌊total·(t+1)/T⌋) of share t; exact for any total.
inline std::uint64_t chunk_bound(std::uint64_t total, std::uint64_t t, std::uint64_t T) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * t / T);
}

/// The input holding global chunk c (c below the total): the first whose
/// chunks end after it.
inline std::size_t input_of_chunk(const ChunkedInput* inputs, std::size_t m, std::uint64_t c) {
    const ChunkedInput* it = std::upper_bound(inputs, inputs + m, c, [](std::uint64_t chunk, const ChunkedInput& in) {
        return chunk < in.chunk_offset + in.chunk_count;
    });
    return static_cast<std::size_t>(it - inputs);
}

/// Walks global chunks [from, to) piece by piece, a piece being the part of
/// the range inside one input and, when `cut` > 0, inside one block of 2^cut
/// chunks. piece(i, first_unit, units) copies; after a piece that reaches a
/// block end, stop() may end the walk. Returns the chunk reached.
template <unsigned ChunkUnits, class Piece, class Stop>
std::uint64_t walk_chunks(const ChunkedInput* inputs, std::size_t m, std::uint64_t from, std::uint64_t to,
                          unsigned cut, Piece&& piece, Stop&& stop) {
    if (from >= to) return to;
    std::size_t i = input_of_chunk(inputs, m, from);
    while (from < to) {
        const ChunkedInput& in = inputs[i];
        std::uint64_t end = std::min(to, in.chunk_offset + in.chunk_count);
        if (cut) end = std::min(end, ((from >> cut) + 1) << cut);
        if (end > from) {
            const std::uint64_t first = ChunkUnits * (from - in.chunk_offset);
            const std::uint64_t units = std::min<std::uint64_t>(ChunkUnits * (end - from), in.count - first);
            piece(i, first, units);
            const bool crossed = cut && (from >> cut) != (end >> cut);
            from = end;
            if (crossed && stop()) return from;
        }
        if (from == in.chunk_offset + in.chunk_count) ++i;
    }
    return from;
}

/// Offset concatenation: entries 1 … n_i − 1 of input i go to result
/// positions 1 + offset_i onward, plus shift_i (modulo 2^bits of I); input 0
/// is copied unchanged.
template <class I>
struct IndptrSource {
    const I* entries;  // entry 1 of the input
    std::make_unsigned_t<I> shift;
};

template <class I>
inline void shifted_copy(const I* src, std::uint64_t n, I* dst, std::make_unsigned_t<I> shift, bool plain) {
    using UI = std::make_unsigned_t<I>;
    if (plain) {
        std::copy_n(src, n, dst);
        return;
    }
    for (std::uint64_t k = 0; k < n; ++k) dst[k] = static_cast<I>(static_cast<UI>(src[k]) + shift);
}

template <class I>
void concatenate_indptrs_serial(const IndptrSource<I>* sources, const ChunkedInput* inputs, std::size_t m, I* result) {
    result[0] = 0;
    for (std::size_t i = 0; i < m; ++i)
        shifted_copy(sources[i].entries, inputs[i].count, result + 1 + inputs[i].offset, sources[i].shift, i == 0);
}

/// T shares of the chunks; `total_chunks` ≥ 1 and 1 ≤ T ≤ total_chunks.
template <class I>
void concatenate_indptrs_parallel(const IndptrSource<I>* sources, const ChunkedInput* inputs, std::size_t m,
                                  std::uint64_t total_chunks, I* result, std::uint64_t T) {
    constexpr unsigned chunk = 64 / sizeof(I);
    result[0] = 0;
    rt::run_shares(T, [&](std::uint64_t t) {
        walk_chunks<chunk>(
            inputs, m, chunk_bound(total_chunks, t, T), chunk_bound(total_chunks, t + 1, T), 0,
            [&](std::size_t i, std::uint64_t first, std::uint64_t n) {
                shifted_copy(sources[i].entries + first, n, result + 1 + inputs[i].offset + first, sources[i].shift,
                             i == 0);
            },
            [] { return false; });
    });
}

/// Dense concatenation: byte ranges, 64-byte chunks. Polls are placed after
/// pieces that reach a multiple of 2^19 chunks (32 MiB of the result).
inline constexpr unsigned dense_poll_shift = 19;

/// Copies chunks [from, to) of the inputs into `result`; returns the chunk
/// reached, which is below `to` only when stop() answered true.
template <class Stop>
std::uint64_t copy_dense_chunks(const char* const* pointers, const ChunkedInput* inputs, std::size_t m, char* result,
                                std::uint64_t from, std::uint64_t to, Stop&& stop) {
    return walk_chunks<64>(
        inputs, m, from, to, dense_poll_shift,
        [&](std::size_t i, std::uint64_t first, std::uint64_t n) {
            std::memcpy(result + inputs[i].offset + first, pointers[i] + first, n);
        },
        stop);
}

}  // namespace sorvane::coreops
