// Squared Euclidean norms of float32 rows in one fixed summation order, so the
// same row gives the same bits in every module, on every path and at every
// thread count. centrofit and nearfind both compile this header; the distance
// tiles rank by |c|² − 2·x·c, and these norms turn that back into distances.
//
// Order for a row x of d ≥ 1 values (float32 throughout):
//   s0 = x[0]·x[0], a plain product;
//   the further m = d − 1 values go into sixteen lanes by fused multiply-adds,
//   lane l taking values 1+l, 17+l, … of the whole blocks of sixteen;
//   the lanes fold to eight (l + 8 onto l); if eight or more values remain, the
//   next eight are fused lane-wise into those eight; the eight fold as a tree
//   ((0+4)+(2+6)) + ((1+5)+(3+7)), and s = s0 + that;
//   the last (fewer than eight) values are fused into s in order.
// Nothing here touches the interpreter.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "../runtime/kernel.hpp"

namespace sorvane::centrofit {

/// The sum of term(i)² for i < d in the order above; term(i) gives the i-th
/// value (a coordinate, or a coordinate difference). d must be at least 1.
template <class Term>
inline float lane_order_squares(std::uint32_t d, Term&& term) {
    const float first = term(0);
    const float s0 = first * first;
    if (d == 1) return s0;
    const std::uint32_t m = d - 1;
    const std::uint32_t whole = m & ~std::uint32_t{15};
    float lanes[16] = {};
    for (std::uint32_t b = 0; b < whole; b += 16)
        for (std::uint32_t l = 0; l < 16; ++l) {
            const float v = term(1 + b + l);
            lanes[l] = std::fma(v, v, lanes[l]);
        }
    float eight[8];
    for (int l = 0; l < 8; ++l) eight[l] = lanes[l] + lanes[l + 8];
    std::uint32_t next = whole;
    if (m - whole >= 8) {
        for (std::uint32_t l = 0; l < 8; ++l) {
            const float v = term(1 + whole + l);
            eight[l] = std::fma(v, v, eight[l]);
        }
        next += 8;
    }
    float four[4];
    for (int l = 0; l < 4; ++l) four[l] = eight[l] + eight[l + 4];
    const float two0 = four[0] + four[2], two1 = four[1] + four[3];
    float s = s0 + (two0 + two1);
    for (std::uint32_t i = next; i < m; ++i) {
        const float v = term(1 + i);
        s = std::fma(v, v, s);
    }
    return s;
}

/// Squared norm of one row of d ≥ 1 contiguous values.
inline float squared_norm(const float* __restrict x, std::uint32_t d) {
    return lane_order_squares(d, [x](std::uint32_t i) { return x[i]; });
}

/// Squared Euclidean distance of two rows of d ≥ 1 values, the squares of the
/// differences x − y summed in the same order.
inline float squared_distance(const float* __restrict x, const float* __restrict y, std::uint32_t d) {
    return lane_order_squares(d, [x, y](std::uint32_t i) { return x[i] - y[i]; });
}

/// Squared norms of `rows` rows of a row-major matrix.
///   matrix: rows × columns float32, row-major and contiguous (row stride = columns)
///   columns: values per row, at least 1
///   output: `rows` float32, output[i] = squared norm of row i
///   team: 0 or 1 computes in the calling thread; more runs one parallel region
///         of that many shares, static contiguous blocks of rows (the first
///         rows mod team shares take one row more). The caller releases the
///         interpreter lock around a region.
/// Each row's result depends only on the row, so every team gives the same bits.
inline void squared_row_norms(const float* matrix, std::uint64_t rows, std::uint32_t columns, float* output,
                              std::uint64_t team) {
    auto block = [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) output[i] = squared_norm(matrix + i * columns, columns);
    };
    if (team <= 1) {
        block(0, rows);
        return;
    }
    rt::parallel_blocks(rows, team, block);
}

}  // namespace sorvane::centrofit
