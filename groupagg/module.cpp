// groupagg: group-wise sums and stored-entry counts of sparse count matrices
// (row- and column-major) and marker statistics of cell types. coreops'
// get_thread_offset, bound at import, splits the column-major sums and counts
// over threads by stored entries.
#include <algorithm>
#include <initializer_list>

#include "../coreops/capi.hpp"
#include "../coreops/shares.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/runtime.hpp"
#include "colmajor.hpp"
#include "markers.hpp"
#include "rowmajor.hpp"

namespace sorvane::groupagg {
namespace {

using rt::View;

/// Capped at the work items; 0 or 1 serial with the lock held.
using Clamped = rt::Threads<rt::clamped_team>;
/// Capped at the work items, 0 the OpenMP default; never serial.
inline constexpr rt::ThreadRule clamped_default{rt::Zero::Default, true, false};
using ClampedDefault = rt::Threads<clamped_default>;
/// Not capped, 0 the OpenMP default; exactly 1 chooses the serial path.
using Uncapped = rt::Threads<rt::default_team>;

rt::CFunction<coreops::capi::get_thread_offset> g_thread_offset;

// ---------------------------------------------------------------- shared checks

/// A 2-D array that must hold at least rows × cols (checked only when
/// something is written).
template <class T>
void require_shape(const char* name, const View<T, 2>& v, std::size_t rows, std::size_t cols) {
    if (v.rows() < rows) throw rt::too_few(name, v.rows(), rows, "rows");
    if (v.cols() < cols) throw rt::too_few(name, v.cols(), cols, "columns");
}

/// Rows (or columns) described by `indptr`: one fewer than its entries.
template <class I>
std::size_t lines_of(const View<const I>& indptr) {
    return indptr.size() == 0 ? 0 : indptr.size() - 1;
}

// ---------------------------------------------------------------- marker statistics

#define SORVANE_MARKER_INPUTS "detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells"

using Counts2D = View<const unsigned int, 2>;
using Counts1D = View<const unsigned int>;

/// Checks the sizes a marker pass reads and writes, then runs it.
template <Marker K, class ThreadsT>
void marker_pass(const MarkerInputs& in, const MarkerOutputs& out, const ThreadsT& num_threads,
                 std::size_t num_cells_length, std::size_t total_length) {
    const std::size_t n = in.detection_count.rows(), G = in.detection_count.cols();
    // Nothing is read or written without cell types or genes; a matrix of no
    // genes can still claim any number of rows, which must not cost a pass.
    if (n == 0 || G == 0) return;
    rt::require_length("num_cells_per_cell_type", num_cells_length, n);
    if (K != Marker::Rate) rt::require_length("total_detection_count", total_length, G);
    require_shape("detection_rate", out.detection_rate, n, G);
    if (K != Marker::Rate) require_shape("fold_change", out.fold_change, n, G);
    if (K == Marker::Candidates) require_shape("is_pareto", out.is_pareto, n, G);
    // An output written over another would lose it; one written over the
    // counts would change the rows still to be read.
    rt::require_apart({rt::extent("detection_rate", out.detection_rate, n),
                       rt::extent("fold_change", out.fold_change, K != Marker::Rate ? n : 0),
                       rt::extent("is_pareto", out.is_pareto, K == Marker::Candidates ? n : 0)},
                      {rt::extent("detection_count", in.detection_count),
                       {"total_detection_count", in.total_detection_count,
                        K != Marker::Rate ? G * sizeof(unsigned int) : 0},
                       {"num_cells_per_cell_type", in.num_cells_per_cell_type, n * sizeof(unsigned int)}});
    coreops::run_cut(num_threads, n, n * G, [&](std::uint64_t T, bool) { markers<K>(in, out, T); });
}

struct GetDetectionRate {
    static constexpr const char* name = "get_detection_rate";
    static constexpr const char* args[] = {SORVANE_MARKER_INPUTS, "detection_rate", "num_threads"};
    static void run(Counts2D detection_count, Counts1D total_detection_count, Counts1D num_cells_per_cell_type,
                    unsigned int total_num_cells, View<float, 2> detection_rate, Clamped num_threads) {
        marker_pass<Marker::Rate>({detection_count, total_detection_count.data, num_cells_per_cell_type.data,
                                   total_num_cells, 0.0f, 0.0f},
                                  {detection_rate, {}, {}}, num_threads, num_cells_per_cell_type.size(),
                                  total_detection_count.size());
    }
};

struct GetDetectionRateAndFoldChange {
    static constexpr const char* name = "get_detection_rate_and_fold_change";
    static constexpr const char* args[] = {SORVANE_MARKER_INPUTS, "detection_rate", "fold_change", "num_threads"};
    static void run(Counts2D detection_count, Counts1D total_detection_count, Counts1D num_cells_per_cell_type,
                    unsigned int total_num_cells, View<float, 2> detection_rate, View<float, 2> fold_change,
                    ClampedDefault num_threads) {
        marker_pass<Marker::FoldChange>({detection_count, total_detection_count.data, num_cells_per_cell_type.data,
                                         total_num_cells, 0.0f, 0.0f},
                                        {detection_rate, fold_change, {}}, num_threads,
                                        num_cells_per_cell_type.size(), total_detection_count.size());
    }
};

struct GetCandidates {
    static constexpr const char* name = "get_detection_rate_and_fold_change_and_pareto_candidates";
    static constexpr const char* args[] = {SORVANE_MARKER_INPUTS, "min_detection_rate", "min_fold_change",
                                           "detection_rate", "fold_change", "is_pareto", "num_threads"};
    static void run(Counts2D detection_count, Counts1D total_detection_count, Counts1D num_cells_per_cell_type,
                    unsigned int total_num_cells, float min_detection_rate, float min_fold_change,
                    View<float, 2> detection_rate, View<float, 2> fold_change, View<char, 2> is_pareto,
                    ClampedDefault num_threads) {
        marker_pass<Marker::Candidates>({detection_count, total_detection_count.data, num_cells_per_cell_type.data,
                                         total_num_cells, min_detection_rate, min_fold_change},
                                        {detection_rate, fold_change, is_pareto}, num_threads,
                                        num_cells_per_cell_type.size(), total_detection_count.size());
    }
};

#undef SORVANE_MARKER_INPUTS

struct ParetoFront {
    static constexpr const char* name = "pareto_front";
    static constexpr const char* args[] = {"detection_rate", "fold_change", "is_pareto", "num_threads"};
    static void run(View<float, 2> detection_rate, View<float, 2> fold_change, View<char, 2> is_pareto,
                    Uncapped num_threads) {
        const std::size_t n = detection_rate.rows(), G = detection_rate.cols();
        // No genes: no flag to clear, however many rows the arrays claim.
        if (n == 0 || G == 0) return;
        require_shape("fold_change", fold_change, n, G);
        require_shape("is_pareto", is_pareto, n, G);
        // Each row's flags are cleared while its measures are still read.
        rt::require_apart({rt::extent("is_pareto", is_pareto, n)},
                          {rt::extent("detection_rate", detection_rate, n), rt::extent("fold_change", fold_change, n)});
        // Exactly one thread asked for is the serial rule; any other count,
        // whatever team it gives, the parallel one.
        if (num_threads.requested == 1) {
            pareto_front<true>(detection_rate, fold_change, is_pareto, 1);
            return;
        }
        // Every row is flagged alone: the rows are cut by the team granted, and
        // a call worth one thread keeps the lock.
        const std::uint64_t T = num_threads.team();
        if (rt::worth(n * G, coreops::kEntryGrain) <= 1)
            pareto_front<false>(detection_rate, fold_change, is_pareto, 1);
        else
            rt::unlocked([&] {
                const std::uint64_t shares = rt::granted_shares(T, n * G, coreops::kEntryGrain);
                pareto_front<false>(detection_rate, fold_change, is_pareto, shares);
            });
    }
};

// ---------------------------------------------------------------- row-major group-by

/// The work of a pass over the groups: the stored entries of the cells they
/// list (the matrix's entries in proportion) and their output rows.
template <class V, class I>
std::uint64_t group_work(const Rows<V, I>& m, const CellGroups& groups, std::size_t columns) {
    const std::uint64_t listed = std::min<std::uint64_t>(groups.length, m.rows);
    const std::uint64_t entries = m.rows == 0 ? 0 : static_cast<std::uint64_t>(
        static_cast<unsigned __int128>(m.stored) * listed / m.rows);
    return entries + groups.count * columns;
}

#define SORVANE_GROUPS "group_indices", "group_ends"

using U32 = View<const unsigned int>;

CellGroups groups_of(const U32& group_indices, const U32& group_ends) {
    return {group_indices.data, group_indices.size(), group_ends.data, group_ends.size()};
}

/// The matrix with its values: entries must lie in both `data` and `indices`.
template <class V, class I>
Rows<V, I> rows_of(const View<const V>& data, const View<const I>& indices, const View<const I>& indptr) {
    return {data.data, indices.data, indptr.data, lines_of(indptr), std::min(data.size(), indices.size())};
}

/// Its structure only, for the counts.
template <class I>
Rows<char, I> structure_of(const View<const I>& indices, const View<const I>& indptr) {
    return {nullptr, indices.data, indptr.data, lines_of(indptr), indices.size()};
}

/// The three paths of the count functions: exactly one thread asked for runs
/// serially with the lock held; at least as many groups as threads (or 0, the
/// OpenMP default) gives each thread whole groups; fewer groups than threads
/// spread every group's cells over all of them.
template <bool Totals, class V, class I, class Map>
void count_groups(const Rows<V, I>& m, const CellGroups& groups, const Map& map, const CountOutputs& out,
                  std::initializer_list<rt::Extent> read, const Uncapped& num_threads) {
    if (groups.count != 0) {
        require_shape("nnz", out.nnz, groups.count, 0);
        if (Totals) require_shape("total", out.total, groups.count, out.nnz.cols());
    }
    // The counts written over the totals would lose them, or the reverse; an
    // output over the matrix, the groups or the map would change what later
    // groups read.
    const std::size_t written = groups.count;
    const rt::Extent outputs[] = {rt::extent("nnz", out.nnz, written),
                                  rt::extent("total", out.total, Totals ? written : 0)};
    rt::require_apart(outputs, Totals ? 2 : 1, read.begin(), read.size());
    const bool whole_groups = num_threads.requested <= 1 || groups.count >= num_threads.requested;
    if (out.nnz.cols() == 0) {
        // No column to count into, on any path; the paths that take whole
        // groups still clear each group's row of totals over all its columns.
        if (Totals && whole_groups)
            for (std::size_t g = 0; g < groups.count; ++g) std::fill_n(out.total.row(g), out.total.cols(), 0.0);
        return;
    }
    if (num_threads.requested == 1) {
        count_by_group<Totals>(m, groups, map, out, 0);
        return;
    }
    // Counts are the same however the work is cut, so they take the team
    // granted (a call worth one thread keeps the lock); the totals' chunks
    // follow the count asked for.
    const std::uint64_t T = num_threads.team(), work = group_work(m, groups, out.nnz.cols());
    auto count = [&](std::uint64_t granted) {
        if (whole_groups)
            count_by_group<Totals>(m, groups, map, out, granted);
        else
            count_by_scratch_rows<Totals>(m, groups, map, out, Totals ? T : granted);
    };
    if (rt::worth(work, coreops::kEntryGrain) <= 1)
        count(1);
    else
        rt::unlocked([&] { count(rt::granted_shares(T, work, coreops::kEntryGrain)); });
}

struct GroupbySumCsr {
    static constexpr const char* name = "groupby_sum_csr";
    static constexpr const char* args[] = {"data", "indices", "indptr", SORVANE_GROUPS, "result", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, U32 group_indices,
                    U32 group_ends, View<unsigned int, 2> result, Clamped num_threads) {
        const CellGroups cell_groups = groups_of(group_indices, group_ends);
        if (cell_groups.count != 0) require_shape("result", result, cell_groups.count, 0);
        const Rows<V, I> m = rows_of(data, indices, indptr);
        // A group's row written over the matrix or the groups would change
        // what later groups read.
        rt::require_apart({rt::extent("result", result, cell_groups.count)},
                          {rt::extent("data", data, m.stored), rt::extent("indices", indices, m.stored),
                           rt::extent("indptr", indptr), rt::extent("group_indices", group_indices),
                           rt::extent("group_ends", group_ends)});
        if (result.cols() == 0) return;  // no column to add to
        coreops::run_cut(num_threads, cell_groups.count, group_work(m, cell_groups, result.cols()),
                         [&](std::uint64_t T, bool) { groupby_sum(m, cell_groups, result, T); });
    }
};

struct GroupbyGetnnzCsr {
    static constexpr const char* name = "groupby_getnnz_csr";
    static constexpr const char* args[] = {"indices", "indptr", SORVANE_GROUPS, "nnz", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indices, View<const I> indptr, U32 group_indices, U32 group_ends,
                    View<unsigned int, 2> nnz, Uncapped num_threads) {
        count_groups<false>(structure_of(indices, indptr), groups_of(group_indices, group_ends),
                            AllGenes<I>{indices.data, nnz.cols()}, CountOutputs{nnz, {}},
                            {rt::extent("indices", indices), rt::extent("indptr", indptr),
                             rt::extent("group_indices", group_indices), rt::extent("group_ends", group_ends)},
                            num_threads);
    }
};

struct GroupbyGetnnzCsrForGeneSubset {
    static constexpr const char* name = "groupby_getnnz_csr_for_gene_subset";
    static constexpr const char* args[] = {"indices", "indptr", SORVANE_GROUPS, "gene_map", "nnz", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indices, View<const I> indptr, U32 group_indices, U32 group_ends,
                    View<const int> gene_map, View<unsigned int, 2> nnz, Uncapped num_threads) {
        count_groups<false>(structure_of(indices, indptr), groups_of(group_indices, group_ends),
                            GeneSubset<I>{indices.data, gene_map.data, gene_map.size(), nnz.cols()},
                            CountOutputs{nnz, {}},
                            {rt::extent("indices", indices), rt::extent("indptr", indptr),
                             rt::extent("group_indices", group_indices), rt::extent("group_ends", group_ends),
                             rt::extent("gene_map", gene_map)},
                            num_threads);
    }
};

struct GroupbyGetnnzAndTotalCsr {
    static constexpr const char* name = "groupby_getnnz_and_total_csr_for_gene_subset";
    static constexpr const char* args[] = {"data", "indices", "indptr", SORVANE_GROUPS, "gene_map", "nnz", "total",
                                           "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, U32 group_indices,
                    U32 group_ends, View<const int> gene_map, View<unsigned int, 2> nnz, View<double, 2> total,
                    Uncapped num_threads) {
        const Rows<V, I> m = rows_of(data, indices, indptr);
        count_groups<true>(m, groups_of(group_indices, group_ends),
                           GeneSubset<I>{indices.data, gene_map.data, gene_map.size(), nnz.cols()},
                           CountOutputs{nnz, total},
                           {rt::extent("data", data, m.stored), rt::extent("indices", indices, m.stored),
                            rt::extent("indptr", indptr), rt::extent("group_indices", group_indices),
                            rt::extent("group_ends", group_ends), rt::extent("gene_map", gene_map)},
                           num_threads);
    }
};

#undef SORVANE_GROUPS

// ---------------------------------------------------------------- column-major group-by

template <class V, class I>
Columns<V, I> columns_of(const View<const V>& data, const View<const I>& indices, const View<const I>& indptr,
                         const View<const int>& group_map) {
    return {data.data,      indices.data,     indptr.data, lines_of(indptr), std::min(data.size(), indices.size()),
            group_map.data, group_map.size()};
}

template <class I>
Columns<char, I> column_structure_of(const View<const I>& indices, const View<const I>& indptr,
                                     const View<const int>& group_map) {
    return {nullptr, indices.data, indptr.data, lines_of(indptr), indices.size(), group_map.data, group_map.size()};
}

/// Clears the outputs whole (lock held), then adds every output column;
/// `body(T)` runs the chosen form on T = min(num_threads, columns), serially
/// for T ≤ 1.
template <class Body>
void column_pass(const char* counts_name, const GroupColumns& out, std::initializer_list<rt::Extent> read,
                 const Clamped& num_threads, std::uint64_t work, Body&& body) {
    // Both are cleared whole: the counts written over the totals would lose
    // them, or the reverse (only the counts-and-totals function has totals);
    // an output over the matrix or the maps would change the columns still
    // to be read.
    rt::require_apart({rt::extent(counts_name, out.counts), rt::extent("total", out.total)}, read);
    clear(out);
    coreops::run_cut(num_threads, out.counts.cols(), work, [&](std::uint64_t T, bool) { body(T); });
}

/// The column-major sums and counts over all genes read one matrix column per
/// output column: `indptr` must describe exactly as many.
template <class I>
void require_matching_columns(const View<const I>& indptr, std::size_t columns, const char* output) {
    if (columns != 0 && indptr.size() != columns + 1)
        throw rt::differs("indptr", indptr.size(), "entries", output, columns, "columns");
}

template <Add A, class V, class I>
void all_genes(const Columns<V, I>& m, const View<const I>& indptr, bool has_missing, const char* counts_name,
               const GroupColumns& out, std::initializer_list<rt::Extent> read, const Clamped& num_threads) {
    const auto split = coreops::row_split(g_thread_offset, indptr);
    const std::size_t columns = out.counts.cols();
    column_pass(counts_name, out, read, num_threads,
                columns + coreops::stored_entries(indptr.data, columns, m.stored), [&](std::uint64_t T) {
        if (has_missing)
            groupby_all_genes<A, true>(m, out, T, split);
        else
            groupby_all_genes<A, false>(m, out, T, split);
    });
}

template <Add A, class V, class I>
void gene_subset(const Columns<V, I>& m, const View<const unsigned int>& gene_map, bool has_missing,
                 const GroupColumns& out, std::initializer_list<rt::Extent> read, const Clamped& num_threads) {
    rt::require_length("gene_map", gene_map.size(), out.counts.cols());
    // About the matrix's entries per column, for each output column.
    const std::size_t columns = out.counts.cols();
    const std::uint64_t per_column = m.columns == 0 ? 0 : m.stored / m.columns;
    column_pass("nnz", out, read, num_threads, columns + per_column * columns, [&](std::uint64_t T) {
        if (has_missing)
            groupby_gene_subset<A, true>(m, gene_map.data, out, T);
        else
            groupby_gene_subset<A, false>(m, gene_map.data, out, T);
    });
}

struct GroupbySumCsc {
    static constexpr const char* name = "groupby_sum_csc";
    static constexpr const char* args[] = {"data", "indices", "indptr", "group_map", "has_missing", "result",
                                           "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<const int> group_map,
                    bool has_missing, View<unsigned int, 2> result, Clamped num_threads) {
        require_matching_columns(indptr, result.cols(), "result");
        const Columns<V, I> m = columns_of(data, indices, indptr, group_map);
        all_genes<Add::Sum>(m, indptr, has_missing, "result", GroupColumns{result, {}},
                            {rt::extent("data", data, m.stored), rt::extent("indices", indices, m.stored),
                             rt::extent("indptr", indptr), rt::extent("group_map", group_map)},
                            num_threads);
    }
};

struct GroupbyGetnnzCsc {
    static constexpr const char* name = "groupby_getnnz_csc";
    static constexpr const char* args[] = {"indices", "indptr", "group_map", "has_missing", "nnz", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indices, View<const I> indptr, View<const int> group_map, bool has_missing,
                    View<unsigned int, 2> nnz, Clamped num_threads) {
        require_matching_columns(indptr, nnz.cols(), "nnz");
        all_genes<Add::Count>(column_structure_of(indices, indptr, group_map), indptr, has_missing, "nnz",
                              GroupColumns{nnz, {}},
                              {rt::extent("indices", indices), rt::extent("indptr", indptr),
                               rt::extent("group_map", group_map)},
                              num_threads);
    }
};

struct GroupbyGetnnzCscForGeneSubset {
    static constexpr const char* name = "groupby_getnnz_csc_for_gene_subset";
    static constexpr const char* args[] = {"indices", "indptr", "group_map", "gene_map", "has_missing", "nnz",
                                           "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indices, View<const I> indptr, View<const int> group_map,
                    View<const unsigned int> gene_map, bool has_missing, View<unsigned int, 2> nnz,
                    Clamped num_threads) {
        gene_subset<Add::Count>(column_structure_of(indices, indptr, group_map), gene_map, has_missing,
                                GroupColumns{nnz, {}},
                                {rt::extent("indices", indices), rt::extent("indptr", indptr),
                                 rt::extent("group_map", group_map), rt::extent("gene_map", gene_map, nnz.cols())},
                                num_threads);
    }
};

struct GroupbyGetnnzAndTotalCsc {
    static constexpr const char* name = "groupby_getnnz_and_total_csc_for_gene_subset";
    static constexpr const char* args[] = {"data", "indices", "indptr", "group_map", "gene_map", "has_missing",
                                           "nnz", "total", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<const int> group_map,
                    View<const unsigned int> gene_map, bool has_missing, View<unsigned int, 2> nnz,
                    View<double, 2> total, Clamped num_threads) {
        require_shape("total", total, nnz.rows(), nnz.cols());
        const Columns<V, I> m = columns_of(data, indices, indptr, group_map);
        gene_subset<Add::CountAndTotal>(m, gene_map, has_missing, GroupColumns{nnz, total},
                                        {rt::extent("data", data, m.stored), rt::extent("indices", indices, m.stored),
                                         rt::extent("indptr", indptr), rt::extent("group_map", group_map),
                                         rt::extent("gene_map", gene_map, nnz.cols())},
                                        num_threads);
    }
};

// ---------------------------------------------------------------- set-up

void setup(PyObject* module) {
    rt::import_capi(rt::level_module("coreops").c_str(), g_thread_offset);
    rt::add_functions(module, {
                                  &rt::declare<GetDetectionRate>(),
                                  &rt::declare<GetDetectionRateAndFoldChange>(),
                                  &rt::declare<GetCandidates>(),
                                  &rt::declare<GroupbyGetnnzCsc>(),
                                  &rt::declare<GroupbyGetnnzCscForGeneSubset>(),
                                  &rt::declare<GroupbyGetnnzAndTotalCsc>(),
                                  &rt::declare<GroupbyGetnnzCsr>(),
                                  &rt::declare<GroupbyGetnnzCsrForGeneSubset>(),
                                  &rt::declare<GroupbyGetnnzAndTotalCsr>(),
                                  &rt::declare<GroupbySumCsr>(),
                                  &rt::declare<GroupbySumCsc>(),
                                  &rt::declare<ParetoFront>(),
                              });
}

const rt::ModuleSpec spec = {"groupagg", {}, setup};

}  // namespace
}  // namespace sorvane::groupagg

SORVANE_MODULE(groupagg, sorvane::groupagg::spec)
