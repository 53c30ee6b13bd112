// The compressed count matrices of genevar and the safe walk over their rows
// (or columns): offsets compared as unsigned 64-bit numbers, a row whose end is
// not above its start being empty, and every other row checked to lie within
// the stored entries before it is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../runtime/kernel.hpp"
#include "counts.hpp"

namespace sorvane::genevar {

/// A compressed sparse matrix. `rows` is the number of rows (columns for the
/// column-major form) that `indptr` describes; `stored` the number of entries
/// that every array read per entry holds.
template <class V, class I>
struct Compressed {
    const V* data;
    const I* indices;
    const I* indptr;
    std::size_t rows;
    std::size_t stored;
};

struct Entries {
    std::size_t begin, end;
};

/// The entries [indptr[r], indptr[next]) of a row. An end not above its start
/// (as unsigned 64-bit numbers, so a negative start reads as huge) gives no
/// entries; any other end must lie within `limit`, else the offset is refused.
template <class I>
inline Entries row_entries(const I* indptr, std::size_t r, std::size_t next, std::size_t limit) {
    const std::uint64_t begin = offset(indptr[r]), end = offset(indptr[next]);
    if (!(begin < end)) return {0, 0};
    if (end > limit) throw rt::outside("indptr", next, indptr[next], limit + 1);
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

/// The row of position k of `cell_indices`: its low 32 bits, which must name
/// a row of the matrix.
template <class V, class I>
inline std::uint32_t selected_row(const Compressed<V, I>& m, const long long* cells, std::size_t k) {
    const std::uint32_t r = low32(cells[k]);
    if (r >= m.rows) throw rt::outside("cell_indices", k, cells[k], m.rows);
    return r;
}

/// The entries of selected row r; the row after it is r + 1 in 32 bits.
template <class V, class I>
inline Entries selected_entries(const Compressed<V, I>& m, std::uint32_t r) {
    return row_entries(m.indptr, r, static_cast<std::uint32_t>(r + 1), m.stored);
}

/// Stored entries [begin, end) of row-major data, handed to `add(begin, end,
/// narrow)` in blocks whose genes are checked first: a block's genes are
/// reduced to their largest in a loop that vectorises, and a gene ≥ `genes` is
/// refused at its first position before `add` sees the block. `narrow` says
/// every value of the block is a narrow count, so `add` may take the 32-bit
/// conversions. The scatter loops of `add` then hold no test that can fail.
template <class V, class I, class Add>
inline void checked_blocks(const Compressed<V, I>& m, Entries e, std::uint32_t genes, Add add) {
    constexpr std::size_t block = 512;
    for (std::size_t b = e.begin; b < e.end; b += std::min(block, e.end - b)) {
        const std::size_t end = b + std::min(block, e.end - b);
        std::uint32_t highest = 0;
        for (std::size_t j = b; j < end; ++j) highest = std::max(highest, low32(m.indices[j]));
        if (highest >= genes)
            for (std::size_t j = b; j < end; ++j)
                if (low32(m.indices[j]) >= genes) throw rt::outside("indices", j, m.indices[j], genes);
        add(b, end, all_narrow(m.data, b, end));
    }
}

/// Per-share partial sums, one array of `genes` accumulators per share, each
/// made (zeroed) by the share that fills it, in its own thread.
template <class Acc>
class SharePartials {
public:
    explicit SharePartials(std::uint64_t shares) : parts_(shares) {}
    Acc* make(std::uint64_t share, std::size_t genes) {
        parts_[share].reset(new Acc[genes]());
        return parts_[share].get();
    }
    /// Gene g summed over the shares in share order.
    Acc total(std::size_t g) const {
        Acc t{};
        for (const auto& p : parts_) t += p[g];
        return t;
    }

private:
    std::vector<std::unique_ptr<Acc[]>> parts_;
};

/// Positions [share × chunk, min((share + 1) × chunk, n)) of ⌈n/T⌉-sized
/// blocks by share; empty for the shares past n.
inline rt::Range chunk_of(std::uint64_t n, std::uint64_t T, std::uint64_t share) {
    const std::uint64_t chunk = n / T + (n % T != 0);
    const std::uint64_t begin = std::min(share * chunk, n);
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(std::min(begin + chunk, n))};
}

}  // namespace sorvane::genevar
