// Per-row statistics of CSR matrices, element-wise threshold tests and the
// all-zero-column test of dense matrices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../runtime/kernel.hpp"
#include "arith.hpp"
#include "split.hpp"

namespace sorvane::coreops {

// The range loops are functions of their own: inside a lambda that captures by
// reference, a byte store may alias the captured pointers, which stops the
// compiler from vectorising.

template <class I>
void nnz_rows(const I* __restrict indptr, unsigned int* __restrict output, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = static_cast<unsigned int>(wrap_sub(indptr[i + 1], indptr[i]));
}

template <class I>
void nnz_at_least_rows(const I* __restrict indptr, const I threshold, char* __restrict output, std::size_t begin,
                       std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = wrap_sub(indptr[i + 1], indptr[i]) >= threshold;
}

template <class A>
void at_least_items(const A* __restrict nnz, const A threshold, char* __restrict output, std::size_t begin,
                    std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = nnz[i] >= threshold;
}

/// Runs loop(begin, end) over n items: in the calling thread for T ≤ 1,
/// else in static blocks over a team.
template <class Loop>
void over_items(std::size_t n, std::uint64_t T, Loop loop) {
    if (T <= 1) loop(0, n);
    else rt::parallel_blocks(n, T, loop);
}

/// output[i] = (indptr[i+1] − indptr[i]) mod 2^32 for i < n.
template <class I>
void getnnz_csr(const I* indptr, unsigned int* output, std::size_t n, std::uint64_t T) {
    over_items(n, T, [=](std::size_t b, std::size_t e) { nnz_rows(indptr, output, b, e); });
}

/// output[i] = 1 when row i stores at least `threshold` entries (signed, in I).
template <class I>
void getnnz_at_least_threshold_csr(const I* indptr, I threshold, char* output, std::size_t n, std::uint64_t T) {
    over_items(n, T, [=](std::size_t b, std::size_t e) { nnz_at_least_rows(indptr, threshold, output, b, e); });
}

/// output[i] = 1 when nnz[i] ≥ threshold.
template <class A>
void greater_than_or_equal(const A* nnz, A threshold, char* output, std::size_t n, std::uint64_t T) {
    over_items(n, T, [=](std::size_t b, std::size_t e) { at_least_items(nnz, threshold, output, b, e); });
}

/// threshold in the value type: int32 keeps the 32 bits, 64-bit types widen
/// with zeros, float32 rounds to nearest, float64 is exact.
template <class V>
inline V threshold_as(unsigned int threshold) {
    if constexpr (std::is_same_v<V, int>)
        return static_cast<int>(threshold);  // modular since C++20
    else
        return static_cast<V>(threshold);
}

/// Bytes of rows [begin, end): 1 when the row's sum reaches `limit`.
template <class V, class I>
void rows_at_least(const V* __restrict data, std::size_t ndata, const I* __restrict indptr, V limit,
                   char* __restrict output, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t start = static_cast<std::uint64_t>(static_cast<long long>(indptr[i]));
        const std::uint64_t stop = static_cast<std::uint64_t>(static_cast<long long>(indptr[i + 1]));
        V sum = 0;
        if (start < stop) {
            if (stop > ndata) throw rt::outside("indptr", i + 1, indptr[i + 1], ndata + 1);
            sum = row_sum(data + start, static_cast<std::size_t>(stop - start));
        }
        output[i] = sum >= limit;
    }
}

/// output[i] = 1 when the sum of row i's values reaches `threshold`. Rows are
/// split by stored entries; offsets that would read past `data` are refused.
template <class V, class I>
void get_count_at_least_threshold_csr(const V* data, std::size_t ndata, const I* indptr, unsigned int threshold,
                                      char* output, std::size_t nrows, std::uint64_t T) {
    const V limit = threshold_as<V>(threshold);
    if (T <= 1) {
        rows_at_least(data, ndata, indptr, limit, output, 0, nrows);
        return;
    }
    rt::run_shares(T, [&](std::uint64_t t) {
        const auto [first, end] =
            thread_offset(indptr, nrows + 1, static_cast<unsigned int>(t), static_cast<unsigned int>(T));
        if (first < end) rows_at_least(data, ndata, indptr, limit, output, first, end);
    });
}

/// True when some column of the R × C row-major matrix holds no non-zero
/// element. Scans rows (not strided columns) and stops as soon as every
/// column has been seen non-zero. NaN counts as non-zero.
template <class T>
bool has_all_zero_columns(const T* X, std::size_t R, std::size_t C) {
    if (C == 0) return false;
    if (R == 0) return true;
    std::vector<unsigned char> seen(C, 0);
    constexpr std::size_t kBlock = 16;
    for (std::size_t r = 0; r < R; r += kBlock) {
        const std::size_t rend = std::min(R, r + kBlock);
        for (std::size_t q = r; q < rend; ++q) {
            const T* row = X + q * C;
            for (std::size_t c = 0; c < C; ++c) seen[c] |= static_cast<unsigned char>(row[c] != 0);
        }
        std::size_t remaining = 0;
        for (std::size_t c = 0; c < C; ++c) remaining += seen[c] == 0;
        if (remaining == 0) return false;
    }
    return true;
}

}  // namespace sorvane::coreops
