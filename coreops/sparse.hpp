// Walking a compressed sparse matrix safely, for every module that reads one:
// the stored entries of one row (or column) and the split of the rows over
// threads by stored entries, through coreops' get_thread_offset as bound by
// the importing module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "../runtime/kernel.hpp"
#include "capi.hpp"

namespace sorvane::coreops {

/// Rows [first, end) of one share.
using RowRange = std::pair<unsigned int, unsigned int>;

/// The split of the rows of `indptr` by stored entries, through an importer's
/// binding of get_thread_offset (an rt::CFunction<capi::get_thread_offset>):
/// split(share, T) gives the rows of that share.
template <class I, class Bound>
struct RowSplit {
    const Bound& bound;
    capi::ViewRecord indptr;
    RowRange operator()(unsigned int t, unsigned int T) const { return bound.template of<I>()(indptr, t, T); }
};

template <class I, class Bound>
RowSplit<I, Bound> row_split(const Bound& bound, const rt::View<const I>& indptr) {
    return {bound, capi::record_of(indptr)};
}

struct Entries {
    std::size_t begin, end;
};

/// The entries [indptr[r], indptr[r + 1]) of row r. An end not past its start
/// is an empty row; a non-empty row must lie inside the `limit` stored entries
/// that `data`/`indices` hold, else the offsets are refused.
template <class I>
inline Entries row_entries(const I* indptr, std::size_t r, std::size_t limit) {
    const I start = indptr[r], end = indptr[r + 1];
    if (!(start < end)) return {0, 0};
    if (start < 0) throw rt::outside("indptr", r, start, limit + 1);
    if (static_cast<std::uint64_t>(end) > limit) throw rt::outside("indptr", r + 1, end, limit + 1);
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

/// Stored entries that rows [0, rows) address, indptr[rows] − indptr[0]
/// within [0, limit]: the work of a pass over them, before any offset is
/// checked.
template <class I>
inline std::uint64_t stored_entries(const I* indptr, std::size_t rows, std::size_t limit) {
    if (rows == 0) return 0;
    const long long first = static_cast<long long>(indptr[0]), last = static_cast<long long>(indptr[rows]);
    if (last <= first) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first), limit);
}

/// The rows [first, end) of share s of T. A lower-bound search is monotone in
/// its target even over offsets that decrease, so the T ranges adjoin and
/// cover every row exactly once whatever the offsets hold.
template <class Split>
inline RowRange share_rows(const Split& split, std::uint64_t s, std::uint64_t T, unsigned int n) {
    const RowRange r = split(static_cast<unsigned int>(s), static_cast<unsigned int>(T));
    return {std::min(r.first, n), std::min(r.second, n)};
}

/// body(first, end) over rows 0 … n − 1: in the calling thread for T ≤ 1,
/// else once per share of T, the shares balanced by stored entries.
template <class Split, class Body>
void for_row_blocks(std::uint64_t T, unsigned int n, const Split& split, Body&& body) {
    if (T <= 1) {
        if (n > 0) body(0u, n);
        return;
    }
    rt::run_shares(T, [&](std::uint64_t s) {
        const RowRange r = share_rows(split, s, T, n);
        if (r.first < r.second) body(r.first, r.second);
    });
}

}  // namespace sorvane::coreops
