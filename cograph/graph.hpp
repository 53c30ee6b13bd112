// The shared-nearest-neighbour graph of the cells: from the k-nearest-neighbour
// matrix (cells × k, row i the neighbours of cell i), every pair of cells that
// shares at least `min_shared` members of their closed neighbourhoods, weighted
// by the Jaccard index of the two, as a compressed sparse row matrix.
//
// The shared counts of cell i come from one candidate list: the cells that
// list i, then for each neighbour m of i, m itself and the other cells that
// list m. Each cell j occurs in it as often as it shares a member with i; the
// list is sorted and its runs of equal values counted. A count pass gives the
// row lengths, a fill pass rebuilds the same lists and writes the rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "../runtime/kernel.hpp"
#include "../runtime/large_array.hpp"
#include "sort.hpp"

namespace sorvane::cograph {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

/// A hint to start loading the cache line at p; reads nothing. Written as
/// assembly because the vectoriser drops __builtin_prefetch from the loops it
/// vectorises.
inline void prefetch_line(const void* p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p))); }

// ---------------------------------------------------------------- reverse lists

/// For every cell j, the cells whose rows list j, ascending, a cell listed c
/// times occurring c times: cells [indptr[j], indptr[j + 1]) of `indices`.
struct ReverseLists {
    rt::LargeArray<u64> indptr;   // num_cells + 1
    rt::LargeArray<u32> indices;  // num_cells × k
};

/// Neighbour entry that is not a cell: its flat position in the matrix.
struct OutsideEntry {
    u64 position;
};

/// Builds the reverse lists of the first `num_cells` rows of `neighbors`
/// (k columns). Every entry is checked before it is counted, in row order and
/// then column order; the first one not below `num_cells` is thrown as
/// OutsideEntry. num_cells × k > 0.
inline ReverseLists reverse_lists(const u32* neighbors, u64 num_cells, u64 k) {
    const u64 entries = num_cells * k;
    ReverseLists r;
    r.indptr = rt::LargeArray<u64>(num_cells + 1);
    u64* const count = r.indptr.get();
    std::fill(count, count + num_cells + 1, 0);
    // The counters lie anywhere: ask for the ones a few entries ahead.
    constexpr u64 ahead = 16;
    for (u64 e = 0; e < entries; ++e) {
        const u32 j = neighbors[e];
        if (j >= num_cells) throw OutsideEntry{e};
        if (e + ahead < entries) prefetch_line(count + std::min<u64>(neighbors[e + ahead], num_cells));
        ++count[j];
    }
    u64 sum = 0;
    for (u64 j = 0; j < num_cells; ++j) {
        const u64 c = count[j];
        count[j] = sum;
        sum += c;
    }
    count[num_cells] = entries;
    r.indices = rt::LargeArray<u32>(entries);
    u32* const indices = r.indices.get();
    for (u64 i = 0, e = 0; i < num_cells; ++i)
        for (u64 c = 0; c < k; ++c, ++e) {
            if (e + ahead < entries) prefetch_line(count + neighbors[e + ahead]);
            indices[count[neighbors[e]]++] = static_cast<u32>(i);
        }
    // Each counter now holds the next list's start: move them up one place.
    for (u64 x = num_cells; x > 0; --x) count[x] = count[x - 1];
    count[0] = 0;
    return r;
}

// ---------------------------------------------------------------- candidate lists

/// Scratch of one thread: the candidate list and the spare half the sort
/// needs, grown only when a cell's list exceeds them.
class Candidates {
public:
    /// Room for a list of n: whole registers for the sort, and n + 1 run
    /// starts in whichever half the sorted list leaves free.
    void reserve(std::size_t n) {
        n = vsort::padded(n + 1);
        if (n <= capacity_) return;
        n = std::max(n, 2 * capacity_);
        list_ = std::make_unique_for_overwrite<u32[]>(n);
        spare_ = std::make_unique_for_overwrite<u32[]>(n);
        capacity_ = n;
    }
    u32* list() { return list_.get(); }
    u32* spare() { return spare_.get(); }

private:
    std::unique_ptr<u32[]> list_, spare_;
    std::size_t capacity_ = 0;
};

/// A pair whose shared count leaves no room in the union: only rows that
/// repeat entries can count L ≥ 2(k + 1) members.
struct TooManyShared {
    u64 cell, other, shared, limit;
};

/// What both passes read.
struct Graph {
    const u32* neighbors;     // num_cells × k
    u64 num_cells;
    u64 k;
    const u64* rev_indptr;    // num_cells + 1
    const u32* rev_indices;   // num_cells × k
    const std::int64_t* map;  // cell → row and column id; null: the cell number itself
    u32 min_shared;

    u64 row_of(u64 i) const { return map ? static_cast<u64>(map[i]) : i; }

    /// Starts loading what cell i's list will read: its reverse list and
    /// those of its neighbours (`offsets`), or only the offsets of its
    /// neighbours' reverse lists, which the other prefetch then needs.
    void prefetch_cell(u64 i, bool offsets) const {
        const u32* row = neighbors + i * k;
        if (offsets) {
            for (u64 c = 0; c < k; ++c) prefetch_line(rev_indptr + row[c]);
            return;
        }
        prefetch_line(rev_indices + rev_indptr[i]);
        for (u64 c = 0; c < k; ++c) {
            const u32* list = rev_indices + rev_indptr[row[c]];
            prefetch_line(list);
            prefetch_line(list + 16);
        }
    }

    /// Sorted candidate list of cell i in `scratch`; returns it and sets n.
    /// The reverse lists of i's neighbours are copied whole, so the list also
    /// holds i itself `extra` times more than it should (once per entry of
    /// i's row for each time i lists that entry); retained_runs() takes them
    /// off again.
    u32* sorted_candidates(u64 i, Candidates& scratch, std::size_t& n, u64& extra) const {
        const u32* row = neighbors + i * k;
        std::size_t bound = rev_indptr[i + 1] - rev_indptr[i] + k;
        for (u64 c = 0; c < k; ++c) bound += rev_indptr[row[c] + 1] - rev_indptr[row[c]];
        scratch.reserve(bound);
        u32* out = scratch.list();
        const u32* from = rev_indices + rev_indptr[i];
        out = std::copy(from, rev_indices + rev_indptr[i + 1], out);
        for (u64 c = 0; c < k; ++c) {
            const u32 m = row[c];
            *out++ = m;
            out = std::copy(rev_indices + rev_indptr[m], rev_indices + rev_indptr[m + 1], out);
        }
        u64 repeats = 0;
        for (u64 c = 0; c < k; ++c)
            for (u64 d = 0; d < k; ++d) repeats += row[c] == row[d];
        extra = repeats;
        n = static_cast<std::size_t>(out - scratch.list());
        return vsort::sort(scratch.list(), scratch.spare(), n);
    }

    /// Compacts the retained runs (L ≥ min_shared) of sorted[0, n) in place:
    /// afterwards the q-th of them, in ascending order, is the value
    /// sorted[q] occurring shared[q] times. Returns their number; throws
    /// TooManyShared for the first retained run that leaves the union empty or
    /// negative. `shared` has room for n + 1 values.
    std::size_t retained_runs(u64 i, u32* sorted, std::size_t n, u64 extra, u32* shared) const {
        if (n == 0) return 0;
        // Where each run starts, without a branch per value.
        u32* const starts = shared;
        std::size_t runs = 1;
        starts[0] = 0;
        for (std::size_t p = 1; p < n; ++p) {
            starts[runs] = static_cast<u32>(p);
            runs += sorted[p] != sorted[p - 1];
        }
        starts[runs] = static_cast<u32>(n);
        // Run r is read before slot kept ≤ r is written, in both arrays.
        const u64 limit = 2 * (k + 1);
        std::size_t kept = 0;
        bool too_many = false;
        const u32 self = static_cast<u32>(i);
        for (std::size_t r = 0; r < runs; ++r) {
            const u32 j = sorted[starts[r]];
            const u32 length = starts[r + 1] - starts[r] - (j == self ? static_cast<u32>(extra) : 0u);
            const bool keep = length >= min_shared && length > 0;
            sorted[kept] = j;
            shared[kept] = length;
            kept += keep;
            too_many |= keep & (length >= limit);
        }
        if (too_many)
            for (std::size_t q = 0; q < kept; ++q)
                if (shared[q] >= limit) throw TooManyShared{i, sorted[q], shared[q], limit};
        return kept;
    }
};

// ---------------------------------------------------------------- the passes

/// What one pass does with each cell, given its sorted candidates.
enum class Pass { Count, Fill };

/// Outputs: `indptr` (int64) gets the row lengths in the count pass and holds
/// the row offsets in the fill pass; `indices` and `data` are nnz long.
struct Outputs {
    std::int64_t* indptr;
    u32* indices;
    float* data;
};

/// Pass P over cells [cell, end); `cell` is left at the cell that failed.
template <Pass P>
void pass_cells(const Graph& g, const Outputs& out, u64& cell, u64 end, Candidates& scratch) {
    const u32 twice_num_neighbors_plus_one = static_cast<u32>(2 * (g.k + 1));
    // Reverse lists lie anywhere: their offsets are asked for 2 × ahead cells
    // early, their first lines ahead cells early.
    constexpr u64 ahead = 2;
    for (; cell < end; ++cell) {
        const u64 i = cell;
        if (i + 2 * ahead < end) g.prefetch_cell(i + 2 * ahead, true);
        if (i + ahead < end) g.prefetch_cell(i + ahead, false);
        std::size_t n = 0;
        u64 extra = 0;
        u32* const sorted = g.sorted_candidates(i, scratch, n, extra);
        u32* const shared = sorted == scratch.list() ? scratch.spare() : scratch.list();
        const u64 row = g.row_of(i);
        const std::size_t kept = g.retained_runs(i, sorted, n, extra, shared);
        if constexpr (P == Pass::Count) {
            out.indptr[row + 1] = static_cast<std::int64_t>(kept);
        } else {
            const std::int64_t p = out.indptr[row];
            u32* const indices = out.indices + p;
            float* const data = out.data + p;
            if (g.map) {
                for (std::size_t q = 0; q < kept; ++q) indices[q] = static_cast<u32>(g.map[sorted[q]]);
            } else {
                std::copy(sorted, sorted + kept, indices);
            }
            // float32 of the two unsigned 32-bit counts (exact below 2^24), divided.
            for (std::size_t q = 0; q < kept; ++q)
                data[q] = static_cast<float>(shared[q]) / static_cast<float>(twice_num_neighbors_plus_one - shared[q]);
        }
    }
}

/// Work a thread should take at the least, in candidate-list values: a cell
/// sorts about (k + 1)^2 of them, a nanosecond or two each.
inline constexpr std::uint64_t kCandidateGrain = std::uint64_t{1} << 15;

/// Runs pass P over all cells: in the calling thread with one scratch list for
/// a team of 1 or less, otherwise in one region (of no more threads than the
/// cells' candidate lists are worth) whose threads each take a static block of
/// cells (over the threads actually granted) and keep their own list,
/// scratch[thread number]. The count pass reserves each list to
/// (k + 1)^2 first; the fill pass reuses them. The failure of the lowest cell
/// is rethrown after the region.
template <Pass P>
void run_pass(const Graph& g, const Outputs& out, std::uint64_t T, std::vector<Candidates>& scratch) {
    const u64 reserve_size = (g.k + 1) * (g.k + 1);
    if (T <= 1) {
        if constexpr (P == Pass::Count) scratch[0].reserve(reserve_size);
        u64 cell = 0;
        pass_cells<P>(g, out, cell, g.num_cells, scratch[0]);
        return;
    }
    rt::FirstError errors;
    const std::uint64_t work = g.num_cells * reserve_size;
    rt::region(std::min(T, rt::worth(work, kCandidateGrain)), [&](std::uint64_t thread, std::uint64_t granted) {
        const rt::Range block = rt::static_block(g.num_cells, granted, thread);
        u64 cell = block.begin;
        if constexpr (P == Pass::Count) {
            bool reserved = true;
            try {
                scratch[thread].reserve(reserve_size);
            } catch (...) {
                errors.record(cell, std::current_exception());
                reserved = false;
            }
            // Every list is reserved before any cell starts.
            rt::barrier();
            if (!reserved) return;
        }
        try {
            pass_cells<P>(g, out, cell, block.end, scratch[thread]);
        } catch (...) {
            errors.record(cell, std::current_exception());
        }
    });
    errors.rethrow();
}

}  // namespace sorvane::cograph
