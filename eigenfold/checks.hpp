// The checks of the caller's arrays before irlba allocates anything: counts
// and shapes, the offsets of each triple in the layout its path reads, the
// indices (in range, none repeated within a row), and that the two triples
// hold one matrix (their fingerprints agree). Also the errors that name a bad
// value, before any product or when a product comes out not finite.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "../runtime/kernel.hpp"
#include "../runtime/messages.hpp"
#include "call.hpp"
#include "stddev.hpp"

namespace sorvane::eigenfold {

inline constexpr std::uint64_t kMaxDimension = 2147483647;  // BLAS and LAPACK take int dimensions

/// The sgesdd workspace bound for an n × (n + 1) matrix with job "S"
/// (4n² + 7n), with room for the blocking LAPACK adds to its optimum.
inline std::uint64_t workspace_bound(std::uint64_t n) {
    if (n > 1000000) return std::numeric_limits<std::uint64_t>::max();  // far past int32 either way
    return 4 * n * n + 7 * n + 256 * (n + 1);
}

/// Checks the offsets of a triple of `rows` rows: enough entries, a start at
/// or above 0, no decrease, and an end inside `indices` and `data`. Returns
/// the entries the rows cover.
template <class I>
std::pair<std::uint64_t, std::uint64_t> check_offsets(const Triple<I>& t, std::uint64_t rows, const char* data_name,
                                                      const char* indices_name, const char* indptr_name) {
    rt::require_length(indptr_name, t.indptr.size(), rows + 1);
    const I* p = t.indptr.data;
    const std::size_t stored = std::min(t.indices.size(), t.data.size());
    if (p[0] < 0) throw rt::outside(indptr_name, 0, p[0], stored + 1);
    for (std::uint64_t r = 1; r <= rows; ++r)
        if (p[r] < p[r - 1]) throw rt::decreasing(indptr_name, r, p[r], p[r - 1]);
    const std::uint64_t end = static_cast<std::uint64_t>(p[rows]);
    rt::require_length(indices_name, t.indices.size(), end);
    rt::require_length(data_name, t.data.size(), end);
    return {static_cast<std::uint64_t>(p[0]), end};
}

/// Whether row [a, b) of a compressed triple may break the index rules (every
/// index in [0, bound), none repeated within its row). A row that strictly
/// increases from an index at or above 0 to one below `bound` keeps them; any
/// other row needs the exact scan. The loop has no early exit, so it
/// vectorises.
template <class I>
bool irregular(const I* indices, std::uint64_t a, std::uint64_t b, std::uint64_t bound) {
    if (a == b) return false;
    bool flag = !rt::in_range(indices[a], bound) || !rt::in_range(indices[b - 1], bound);
    for (std::uint64_t k = a + 1; k < b; ++k) flag |= indices[k] <= indices[k - 1];
    return flag;
}

/// A stored entry's share of a matrix's fingerprint: its position (cell ·
/// genes + gene, below 2^62) and value bits, mixed (the finaliser of
/// splitmix64) so that different entries add up to different sums but with
/// odds near 2^-64. Zeros (either sign) add nothing: a stored zero and an
/// absent entry are the same matrix.
inline std::uint64_t entry_print(std::uint64_t position, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint64_t h = position * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(bits) * 0xC2B2AE3D27D4EB4Full);
    h = (h ^ (h >> 31)) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return value != 0.0f ? h : 0;
}

/// Checks the indices of rows [first, end) of a triple whose offsets are
/// checked, in order, and throws for the lowest bad position: an index outside
/// [0, bound), or one its row held before ("cell 3 stores gene 2 twice"; the
/// products would sum the two, σ would not). Only irregular rows (unsorted, or
/// bad) are scanned entry by entry, against the stamps in `marks`: per index,
/// the number + 1 of the last row that held it, zero-filled once, on the first
/// such row.
///
/// With `data`, returns the wrapping sum of entry_print over the rows' entries,
/// read while each row is in cache: the same for a matrix in either layout,
/// whatever the order of entries in a row or the split into shares.
/// `position(r, index)` = `row_step`·r + `index_step`·index.
template <class I>
std::uint64_t check_rows(const char* name, const char* unit, const I* indices, const I* indptr, std::uint64_t first,
                         std::uint64_t end, std::uint64_t bound, const float* data, std::uint64_t row_step,
                         std::uint64_t index_step) {
    std::unique_ptr<std::uint32_t[]> marks;
    std::uint64_t print = 0;
    for (std::uint64_t r = first; r < end; ++r) {
        const std::uint64_t a = static_cast<std::uint64_t>(indptr[r]), b = static_cast<std::uint64_t>(indptr[r + 1]);
        if (irregular(indices, a, b, bound)) {
            if (!marks) marks = std::make_unique<std::uint32_t[]>(bound);
            const std::uint32_t stamp = static_cast<std::uint32_t>(r + 1);  // rows stay below 2^31
            for (std::uint64_t k = a; k < b; ++k) {
                if (!rt::in_range(indices[k], bound)) throw rt::outside(name, k, indices[k], bound);
                std::uint32_t& mark = marks[static_cast<std::uint64_t>(indices[k])];
                if (mark == stamp) throw rt::repeated_in(name, k, indices[k], unit, r);
                mark = stamp;
            }
        }
        if (!data) continue;
        const std::uint64_t base = row_step * r;
        for (std::uint64_t k = a; k < b; ++k)
            print += entry_print(base + index_step * static_cast<std::uint64_t>(indices[k]), data[k]);
    }
    return print;
}


/// The checks of one call's triples, and the errors that name their values.
/// `serial`: the call takes the serial path (both triples in the layout
/// is_csr names); otherwise the matvec triple is cells-major and the rmatvec
/// triple genes-major.
template <class I>
class Checks {
public:
    Checks(const Triple<I>& mv, const Triple<I>& rmv, const Options& o, bool serial)
        : mv_(mv), rmv_(rmv), o_(o), nc_(o.num_cells), ng_(o.num_genes), n_(o.subspace_size), serial_(serial) {}

    /// Every check before the first allocation: the counts, the shapes, the
    /// offsets of each triple in the layout its path reads, and the indices.
    /// The indices are checked on the call's team of `team` threads (the lock
    /// released by `host`) on the parallel path.
    template <class Host>
    void check(const Host& host, coreops::capi::get_thread_offsets::function thread_offsets, std::uint64_t team,
               rt::View<float, 2> pcs) const {
        if (o_.chunk_size == 0) throw rt::at_least_one("chunk_size");
        // NaN would never converge, ±inf always or never: none is a tolerance.
        if (!std::isfinite(o_.tolerance)) throw rt::not_finite("tolerance", o_.tolerance);
        if (ng_ == 0 || nc_ == 0 || n_ == 0) throw std::invalid_argument(rt::msg::null_array);
        if (nc_ > kMaxDimension) throw rt::value_outside("num_cells", nc_, 1, kMaxDimension);
        if (ng_ > kMaxDimension) throw rt::value_outside("num_genes", ng_, 1, kMaxDimension);
        if (o_.k > n_) throw rt::value_outside("k", o_.k, 0, n_);
        if (o_.k > 0 && (pcs.rows() != nc_ || pcs.cols() != o_.k))
            throw std::invalid_argument(message(rt::msg::shape_mismatch, "PCs", pcs.rows(), pcs.cols(),
                                                static_cast<std::size_t>(nc_), static_cast<std::size_t>(o_.k)));
        if (workspace_bound(n_) > kMaxDimension)
            throw std::invalid_argument(message(rt::msg::workspace_too_large, static_cast<unsigned>(n_),
                                                static_cast<unsigned long long>(workspace_bound(n_))));

        // Cells-major rows are cells, genes-major rows are genes.
        const bool mv_cells = serial_ ? o_.is_csr : true;
        const bool rmv_cells = serial_ ? o_.is_csr : false;
        const std::uint64_t mv_rows = mv_cells ? nc_ : ng_, rmv_rows = rmv_cells ? nc_ : ng_;
        if (serial_) {
            // Both triples in the layout is_csr names, with exactly its rows:
            // the CSC triple of a (CSR, CSC) pair read as CSR is refused here
            // wherever cells and genes differ in number.
            serial_length("indptr_matvec", mv_.indptr.size(), mv_rows);
            serial_length("indptr_rmatvec", rmv_.indptr.size(), rmv_rows);
        }
        // The parallel path reads one triple in the orientation is_csr does not
        // name: the CSC rmatvec triple of a CSR call, the CSR matvec triple of
        // a CSC call. Its offsets must count exactly those rows, so that the
        // call's own triple, which the serial path may take twice, is never
        // read as the other one.
        const bool other_mv = !serial_ && !o_.is_csr, other_rmv = !serial_ && o_.is_csr;
        if (other_mv && mv_.indptr.size() != nc_ + 1)
            throw rt::needed_for("indptr_matvec", mv_.indptr.size(), nc_ + 1, "cells");
        const auto mv_entries = check_offsets(mv_, mv_rows, "data_matvec", "indices_matvec", "indptr_matvec");
        if (other_rmv && rmv_.indptr.size() != ng_ + 1)
            throw rt::needed_for("indptr_rmatvec", rmv_.indptr.size(), ng_ + 1, "genes");
        const auto rmv_entries = check_offsets(rmv_, rmv_rows, "data_rmatvec", "indices_rmatvec", "indptr_rmatvec");
        // PCs is written once the triples have been read for the last time,
        // but written over them it would rewrite the caller's matrix.
        if (o_.k > 0)
            rt::require_apart({rt::extent("PCs", pcs)},
                              {entries("data_matvec", mv_.data.data, mv_entries),
                               entries("indices_matvec", mv_.indices.data, mv_entries),
                               entries("indptr_matvec", mv_.indptr.data, {0, mv_rows + 1}),
                               entries("data_rmatvec", rmv_.data.data, rmv_entries),
                               entries("indices_rmatvec", rmv_.indices.data, rmv_entries),
                               entries("indptr_rmatvec", rmv_.indptr.data, {0, rmv_rows + 1})});
        // The same arrays passed twice (the serial paths allow it) are read
        // once. Otherwise the two triples must hold one matrix, which lengths
        // cannot tell where cells and genes are as many (one layout passed
        // twice to the parallel path, or a CSR and a CSC triple to the serial
        // one): their fingerprints, formed while the indices are checked,
        // must agree.
        const bool repeated = rmv_.data.data == mv_.data.data && rmv_.indices.data == mv_.indices.data &&
                              rmv_.indptr.data == mv_.indptr.data && rmv_cells == mv_cells;
        std::uint64_t mv_print = 0, rmv_print = 0;
        host.unlocked_if(!serial_, [&] {
            mv_print = check_triple(thread_offsets, team, "indices_matvec", mv_cells, mv_, mv_rows, !repeated);
            if (!repeated)
                rmv_print = check_triple(thread_offsets, team, "indices_rmatvec", rmv_cells, rmv_, rmv_rows, true);
        });
        if (mv_print != rmv_print) {
            // A value that is not finite or beyond the bound makes them differ
            // too: it is named first, as the products would name it.
            first_bad_value(sigma_reads_rows() ? mv_ : rmv_, sigma_reads_rows() ? mv_cells : rmv_cells,
                            sigma_reads_rows() ? "data_matvec" : "data_rmatvec");
            first_bad_value(sigma_reads_rows() ? rmv_ : mv_, sigma_reads_rows() ? rmv_cells : mv_cells,
                            sigma_reads_rows() ? "data_rmatvec" : "data_matvec");
            if (serial_)
                throw rt::invalid(rt::msg::serial_layout_differs, o_.is_csr ? "cells-major" : "genes-major",
                                  o_.is_csr ? "CSR" : "CSC");
            throw std::invalid_argument(rt::msg::parallel_layout_differs);
        }
    }

    /// Whether σ comes from the cells-major matvec triple (the serial
    /// cells-major path) rather than the genes-major rmatvec triple.
    bool sigma_reads_rows() const { return serial_ && o_.is_csr; }

    /// The error for entry k of a triple, beyond kLargestValue or not finite;
    /// a non-finite one is named with its cell and gene.
    std::invalid_argument bad_value(const Triple<I>& t, bool cells_major, const char* name, std::uint64_t k) const {
        const float v = t.data.data[k];
        if (std::isfinite(v))
            return rt::entry_outside(name, static_cast<std::size_t>(k), v, -kLargestValue, kLargestValue);
        // The row is the last one starting at or before k.
        const I* p = t.indptr.data;
        const std::uint64_t rows = cells_major ? nc_ : ng_;
        const std::uint64_t row = static_cast<std::uint64_t>(
            std::upper_bound(p, p + rows + 1, k,
                             [](std::uint64_t v, I offset) { return v < static_cast<std::uint64_t>(offset); }) -
            p - 1);
        const std::uint64_t index = static_cast<std::uint64_t>(t.indices.data[k]);
        return rt::entry_not_finite(name, static_cast<std::size_t>(k), v, "cell",
                                    static_cast<std::size_t>(cells_major ? row : index), "gene",
                                    static_cast<std::size_t>(cells_major ? index : row));
    }

    /// A product came out not finite (its norm or its sum over the cells
    /// says so, at every step). The triple σ read holds finite values within
    /// kLargestValue, with which the products of the same matrix stay finite
    /// (Z·x: x/σ scales each gene to its spread; Xᵀ·y: the bound). So the
    /// other triple holds a value that is not finite or beyond the bound,
    /// named here by its lowest position, or else another matrix.
    [[noreturn]] void product_not_finite() const {
        const bool rows_read = sigma_reads_rows();
        const Triple<I>& t = rows_read ? rmv_ : mv_;
        const char* name = rows_read ? "data_rmatvec" : "data_matvec";
        // Serial paths read both triples in one layout; the parallel path's
        // matvec triple is cells-major.
        const bool cells_major = serial_ ? o_.is_csr : true;
        const I* p = t.indptr.data;
        const std::uint64_t rows = cells_major ? nc_ : ng_;
        const std::uint64_t end = static_cast<std::uint64_t>(p[rows]);
        const std::uint64_t k = first_beyond(t.data.data, static_cast<std::uint64_t>(p[0]), end);
        if (k < end) throw bad_value(t, cells_major, name, k);
        throw std::invalid_argument(rt::msg::different_triples);
    }

private:
    /// Entries [first, end) of an array, the part of it a call reads.
    template <class T>
    static rt::Extent entries(const char* name, const T* data, std::pair<std::uint64_t, std::uint64_t> span) {
        return {name, data + span.first, static_cast<std::size_t>(span.second - span.first) * sizeof(T)};
    }

    /// Throws for the first value of a checked triple that is not finite or
    /// beyond kLargestValue, if any.
    void first_bad_value(const Triple<I>& t, bool cells_major, const char* name) const {
        const I* p = t.indptr.data;
        const std::uint64_t end = static_cast<std::uint64_t>(p[cells_major ? nc_ : ng_]);
        const std::uint64_t k = first_beyond(t.data.data, static_cast<std::uint64_t>(p[0]), end);
        if (k < end) throw bad_value(t, cells_major, name, k);
    }

    /// The serial path reads a triple in the layout is_csr names: exactly
    /// `rows` + 1 offsets.
    void serial_length(const char* name, std::size_t have, std::uint64_t rows) const {
        if (have == rows + 1) return;
        throw rt::invalid(rt::msg::serial_layout_length, name, have, o_.is_csr ? "cells-major" : "genes-major",
                          static_cast<std::size_t>(rows + 1), o_.is_csr ? "CSR" : "CSC");
    }

    /// The indices of a triple with checked offsets, on the call's team (the
    /// serial path: in the calling thread), in at most one share per thread,
    /// each of at least 64 Ki entries, balanced by entries; the lowest bad
    /// position is reported whatever the share count. With `print`, returns
    /// the triple's fingerprint (check_rows), else 0.
    std::uint64_t check_triple(coreops::capi::get_thread_offsets::function thread_offsets, std::uint64_t team,
                               const char* name,
                               bool cells_major, const Triple<I>& t, std::uint64_t rows, bool print) const {
        const I* p = t.indptr.data;
        const char* unit = cells_major ? "cell" : "gene";
        const std::uint64_t bound = cells_major ? ng_ : nc_;
        // Positions cell · genes + gene: a cells-major row is a cell.
        const std::uint64_t row_step = cells_major ? ng_ : 1, index_step = cells_major ? 1 : ng_;
        const float* data = print ? t.data.data : nullptr;
        const std::uint64_t entries = static_cast<std::uint64_t>(p[rows] - p[0]);
        const std::uint64_t shares = std::min<std::uint64_t>(team, entries / 65536);
        if (shares <= 1) return check_rows(name, unit, t.indices.data, p, 0, rows, bound, data, row_step, index_step);
        const auto split = allocate<unsigned int>(shares + 1);
        const auto prints = std::make_unique<std::uint64_t[]>(shares);
        thread_offsets(coreops::capi::record_of(rt::View<const I>{p, {rows + 1}}), split.get(),
                       static_cast<unsigned int>(shares));
        rt::run_shares(shares, [&](std::uint64_t s) {
            prints[s] = check_rows(name, unit, t.indices.data, p, split[s], split[s + 1], bound, data, row_step,
                                   index_step);
        });
        std::uint64_t total = 0;
        for (std::uint64_t s = 0; s < shares; ++s) total += prints[s];
        return total;
    }

    const Triple<I>& mv_;
    const Triple<I>& rmv_;
    const Options& o_;
    const std::uint64_t nc_, ng_, n_;
    const bool serial_;
};

}  // namespace sorvane::eigenfold
