// cellcheck: per-cell quality metrics and cell masks of sparse count matrices.
// Rows (or genes) are split over threads by coreops' get_thread_offset, bound
// from its C-level API table at import.
#include <array>

#include "../coreops/capi.hpp"
#include "../coreops/shares.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/runtime.hpp"
#include "masks.hpp"
#include "metrics.hpp"

namespace sorvane::cellcheck {
namespace {

using rt::View;

using Threads = rt::Threads<rt::clamped_team>;

// ---------------------------------------------------------------- the bound work split

rt::CFunction<coreops::capi::get_thread_offset> g_thread_offset;

/// coreops' split of the rows (or genes) of `indptr` by stored entries.
template <class I>
auto split_of(const View<const I>& indptr) {
    // The split is rebuilt from indptr each time the kernel runs, so each share's rows follow
    // coreops' division by stored entries for that exact matrix.
    return coreops::row_split(g_thread_offset, indptr);
}

/// Rows (or genes) of a compressed matrix: len(indptr) − 1 as a 32-bit count.
/// An empty `indptr` describes no matrix at all and is refused, rather than
/// wrapping to 2^32 − 1 rows.
template <class I>
unsigned int rows_of(const View<const I>& indptr) {
    if (indptr.size() == 0) throw rt::too_short("indptr", 0, 1);
    // For example, indptr [0, 2, 2, 5] gives 3 rows, the middle one with no stored entries.
    return static_cast<unsigned int>(indptr.size() - 1);
}

template <class V, class I>
CountMatrix<V, I> matrix_of(const View<const V>& data, const View<const I>& indices, const View<const I>& indptr) {
    // The entry count given to the kernels is the shorter of data and indices: 10 values with 8
    // indices give 8.
    return {data.data, indices.data, indptr.data, std::min(data.size(), indices.size())};
}

// Pairs the mt_genes bytes with their count. The CSR kernels get this bounded form, while the CSC
// kernels get only the raw pointer, after mt_genes has been checked to hold one byte per gene.
GeneFlags flags_of(const View<char>& mt_genes) { return {mt_genes.data, mt_genes.size()}; }

/// The work of a pass over the matrix: its rows (or genes) and the entries
/// they address.
template <class V, class I>
std::uint64_t row_work(const View<const I>& indptr, const View<const V>& data, const View<const I>& indices) {
    // For example, 3 rows addressing 5 stored entries weigh 8.
    const std::size_t rows = indptr.size() - 1;  // indptr is not empty here
    // stored_entries is given the same shorter length that matrix_of hands the kernels, so the
    // work matches what the kernels can reach.
    return rows + coreops::stored_entries(indptr.data, rows, std::min(data.size(), indices.size()));
}

/// What a pass over the matrix reads: the entries its offsets may address,
/// the offsets and the first `genes` bytes of mt_genes (all of them for the
/// row-major form, whose genes are any entry of indices).
template <class V, class I>
std::array<rt::Extent, 4> read_by_pass(const View<const V>& data, const View<const I>& indices,
                                       const View<const I>& indptr, const View<char>& mt_genes, std::size_t genes) {
    // Only the first `stored` elements of data and indices enter the read extents, the same count
    // matrix_of passes on.
    const std::size_t stored = std::min(data.size(), indices.size());
    return {rt::extent("data", data, stored), rt::extent("indices", indices, stored), rt::extent("indptr", indptr),
            rt::extent("mt_genes", mt_genes, genes)};
}

/// Outputs are written while the matrix is read (row-major) or its sums are
/// gathered (column-major): each is refused over an earlier output, and over
/// anything the pass reads.
template <std::size_t N>
void require_apart(const rt::Extent (&written)[N], const std::array<rt::Extent, 4>& read) {
    // Forwards the written list and the four read extents, each with its count. A fixed-size array
    // lets callers write the outputs as a braced list.
    rt::require_apart(written, N, read.data(), read.size());
}

Metrics metrics_of(View<unsigned int> num_counts, View<unsigned int> num_genes_per_cell, View<float> mito_fraction) {
    // Only the data pointers travel. Their lengths have already been checked against the row
    // count, or, for num_counts in the CSC form, taken as the cell count.
    return {num_counts.data, num_genes_per_cell.data, mito_fraction.data};
}

// The kernels take masks as unsigned char. The cast views the same bytes without copying them.
unsigned char* bytes(const View<char>& v) { return reinterpret_cast<unsigned char*>(v.data); }

// ---------------------------------------------------------------- Python-visible functions

#define SORVANE_MATRIX_ARGS "data", "indices", "indptr", "mt_genes"

struct MetricsCsr {
    static constexpr const char* name = "cellcheck_metrics_csr";
    // args names run's parameters in their order, including num_threads last.
    static constexpr const char* args[] = {SORVANE_MATRIX_ARGS, "num_counts", "num_genes_per_cell", "mito_fraction",
                                           "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<char> mt_genes,
                    View<unsigned int> num_counts, View<unsigned int> num_genes_per_cell, View<float> mito_fraction,
                    Threads num_threads) {
        // rows_of runs before any length check, so an empty indptr is reported as itself rather
        // than as a length mismatch against a wrapped count.
        const unsigned int n = rows_of(indptr);
        rt::require_length("num_counts", num_counts.size(), n);
        rt::require_length("num_genes_per_cell", num_genes_per_cell.size(), n);
        rt::require_length("mito_fraction", mito_fraction.size(), n);
        // Each output's written extent covers exactly its n slots, checked against everything the
        // pass reads, including every mt_genes byte.
        require_apart({rt::extent("num_counts", num_counts, n), rt::extent("num_genes_per_cell", num_genes_per_cell, n),
                       rt::extent("mito_fraction", mito_fraction, n)},
                      read_by_pass(data, indices, indptr, mt_genes, mt_genes.size()));
        // The serial flag is ignored: the CSR kernel is called the same way whichever path run_cut
        // takes, with T as the number of shares.
        coreops::run_cut(num_threads, n, row_work(indptr, data, indices), [&](std::uint64_t T, bool) {
            metrics_csr(matrix_of(data, indices, indptr), n, flags_of(mt_genes),
                        metrics_of(num_counts, num_genes_per_cell, mito_fraction), T, split_of(indptr));
        });
    }
};

// indptr here runs over genes, and the cell count comes from the outputs rather than from the
// matrix.
struct MetricsCsc {
    static constexpr const char* name = "cellcheck_metrics_csc";
    static constexpr const char* args[] = {SORVANE_MATRIX_ARGS, "num_counts", "num_genes_per_cell", "mito_fraction",
                                           "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<char> mt_genes,
                    View<unsigned int> num_counts, View<unsigned int> num_genes_per_cell, View<float> mito_fraction,
                    Threads num_threads) {
        const unsigned int num_genes = rows_of(indptr);
        // num_counts is never length-checked; its length defines the cell count, so num_counts of
        // length 100 means 100 cells.
        const std::size_t num_cells = num_counts.size();
        // One mt_genes byte per gene is required because the kernel receives only the pointer,
        // with no length of its own.
        rt::require_length("mt_genes", mt_genes.size(), num_genes);
        rt::require_length("num_genes_per_cell", num_genes_per_cell.size(), num_cells);
        rt::require_length("mito_fraction", mito_fraction.size(), num_cells);
        // Computed once because the same value drives both run_cut and scatter_shares, which must
        // agree.
        const std::uint64_t work = row_work(indptr, data, indices);
        coreops::run_cut(num_threads, num_genes, work, [&](std::uint64_t T, bool serial) {
            // The serial path writes num_genes_per_cell whole.
            const bool whole = serial && num_cells > 0;
            // The overlap check sits inside the callback because num_genes_per_cell's written
            // extent depends on the path. With 120 slots and 100 cells, the serial path claims all
            // 120, since it zeros the tail, while the parallel path claims 100.
            require_apart({rt::extent("num_counts", num_counts),
                           rt::extent("num_genes_per_cell", num_genes_per_cell,
                                      whole ? num_genes_per_cell.size() : num_cells),
                           rt::extent("mito_fraction", mito_fraction, num_cells)},
                          read_by_pass(data, indices, indptr, mt_genes, num_genes));
            // The kernel receives both the gene split from indptr and the scatter shares derived
            // from the same T and work over num_cells.
            metrics_csc(matrix_of(data, indices, indptr), num_genes, mt_genes.data, num_cells,
                        metrics_of(num_counts, num_genes_per_cell, mito_fraction),
                        coreops::scatter_shares(T, work, num_cells), split_of(indptr));
            // The serial path clears num_genes_per_cell over its whole length.
            if (whole)
                std::fill(num_genes_per_cell.data + num_cells, num_genes_per_cell.data + num_genes_per_cell.size(), 0u);
        });
    }
};

struct MitoMaskCsr {
    static constexpr const char* name = "mito_mask_csr";
    static constexpr const char* args[] = {SORVANE_MATRIX_ARGS, "max_mito_fraction", "mito_mask", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<char> mt_genes,
                    float max_mito_fraction, View<char> mito_mask, Threads num_threads) {
        const unsigned int n = rows_of(indptr);
        // One mask byte per row; a longer or shorter mask is refused before any work starts.
        rt::require_length("mito_mask", mito_mask.size(), n);
        require_apart({rt::extent("mito_mask", mito_mask, n)},
                      read_by_pass(data, indices, indptr, mt_genes, mt_genes.size()));
        // As in MetricsCsr, the serial flag is unused and the row split comes from split_of inside
        // the callback.
        coreops::run_cut(num_threads, n, row_work(indptr, data, indices), [&](std::uint64_t T, bool) {
            mito_mask_csr(matrix_of(data, indices, indptr), n, flags_of(mt_genes), max_mito_fraction,
                          bytes(mito_mask), T, split_of(indptr));
        });
    }
};

// The CSC mask takes its cell count from mito_mask's length, which is not checked against anything
// in the matrix.
struct MitoMaskCsc {
    static constexpr const char* name = "mito_mask_csc";
    static constexpr const char* args[] = {SORVANE_MATRIX_ARGS, "max_mito_fraction", "mito_mask", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<char> mt_genes,
                    float max_mito_fraction, View<char> mito_mask, Threads num_threads) {
        const unsigned int num_genes = rows_of(indptr);
        rt::require_length("mt_genes", mt_genes.size(), num_genes);
        // The whole mito_mask is checked apart from the reads, since its full length is what the
        // kernel writes over.
        require_apart({rt::extent("mito_mask", mito_mask)}, read_by_pass(data, indices, indptr, mt_genes, num_genes));
        const std::uint64_t work = row_work(indptr, data, indices);
        coreops::run_cut(num_threads, num_genes, work, [&](std::uint64_t T, bool) {
            // mito_mask.size() serves both as the cell count and as the range the scatter shares
            // are cut over.
            mito_mask_csc(matrix_of(data, indices, indptr), num_genes, mt_genes.data, max_mito_fraction,
                          bytes(mito_mask), mito_mask.size(), coreops::scatter_shares(T, work, mito_mask.size()),
                          split_of(indptr));
        });
    }
};

#undef SORVANE_MATRIX_ARGS

/// The marker-gene masks share their arguments and their checks.
/// `Scan`: the kernel reads every entry of a row, not a search's few.
template <bool Scan, class I, class Kernel>
void marker(const View<const I>& indices, const View<const I>& indptr, I key, View<char> mask,
            Threads num_threads, Kernel&& kernel) {
    const unsigned int n = rows_of(indptr);
    // The error name is fixed as MALAT1_mask because every marker entry point takes the mask under
    // that name.
    rt::require_length("MALAT1_mask", mask.size(), n);
    // Rows are searched while other rows' bytes are written.
    rt::require_apart({rt::extent("MALAT1_mask", mask, n)},
                      {rt::extent("indices", indices), rt::extent("indptr", indptr)});
    // A scanning kernel weighs rows plus stored entries. A search weighs a flat 16 per row, so
    // 1000 rows weigh 16000 whatever their entry counts.
    const std::uint64_t work =
        Scan ? n + coreops::stored_entries(indptr.data, n, indices.size()) : std::uint64_t{16} * n;
    coreops::run_cut(num_threads, n, work, [&](std::uint64_t T, bool) {
        // No data array takes part, so the full indices length, not a count capped by data, bounds
        // the kernel's reads.
        kernel(indices.data, indices.size(), indptr.data, n, key, bytes(mask), T, split_of(indptr));
    });
}

#define SORVANE_MARKER_ARGS "indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"

// Uses contains_sorted as the row test, with the flat per-row work estimate of marker<false>.
struct Malat1MaskCsr {
    static constexpr const char* name = "malat1_mask_csr";
    static constexpr const char* args[] = {SORVANE_MARKER_ARGS};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indices, View<const I> indptr, I MALAT1_index, View<char> MALAT1_mask,
                    Threads num_threads) {
        // The lambda forwards marker's arguments unchanged and appends the row test as the last
        // one.
        marker<false>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads,
                      [](auto... a) { marker_mask(a..., contains_sorted<I>); });
    }
};

// Same mask as Malat1MaskCsr, but the row test is contains_scan, so the work counts every stored
// entry.
struct Malat1MaskCsrScan {
    static constexpr const char* name = "malat1_mask_csr_scan";
    static constexpr const char* args[] = {SORVANE_MARKER_ARGS};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indices, View<const I> indptr, I MALAT1_index, View<char> MALAT1_mask,
                    Threads num_threads) {
        marker<true>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads,
                     [](auto... a) { marker_mask(a..., contains_scan<I>); });
    }
};

// Fills the mask through the scanning work estimate and also reports the row format as a Python
// pair of booleans, canonical first, then sorted.
struct Malat1MaskCsrCheck {
    static constexpr const char* name = "malat1_mask_csr_check";
    static constexpr const char* args[] = {SORVANE_MARKER_ARGS};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static PyObject* run(View<const I> indices, View<const I> indptr, I MALAT1_index, View<char> MALAT1_mask,
                         Threads num_threads) {
        // format holds what the kernel call returned; it is read only after run_cut has finished.
        Format format;
        marker<true>(indices, indptr, MALAT1_index, MALAT1_mask, num_threads,
                     [&](auto... a) { format = marker_mask_check(a...); });
        // PyTuple_Pack takes its own references to Py_True and Py_False and returns null on
        // failure, which passes straight back to the caller.
        return PyTuple_Pack(2, format.canonical ? Py_True : Py_False, format.sorted ? Py_True : Py_False);
    }
};

#undef SORVANE_MARKER_ARGS

// ---------------------------------------------------------------- set-up

void setup(PyObject* module) {
    // Binds g_thread_offset from coreops' C API before the functions are registered, since every
    // entry point reaches it through split_of.
    rt::import_capi(rt::level_module("coreops").c_str(), g_thread_offset);
    // Registers the seven Python-visible functions, each declared from its struct's name, args and
    // type groups.
    rt::add_functions(module, {
                                  &rt::declare<Malat1MaskCsr>(),
                                  &rt::declare<Malat1MaskCsrCheck>(),
                                  &rt::declare<Malat1MaskCsrScan>(),
                                  &rt::declare<MitoMaskCsr>(),
                                  &rt::declare<MitoMaskCsc>(),
                                  &rt::declare<MetricsCsr>(),
                                  &rt::declare<MetricsCsc>(),
                              });
}

const rt::ModuleSpec spec = {"cellcheck", {}, setup};

}  // namespace
}  // namespace sorvane::cellcheck

// Ties the module name cellcheck to spec, whose setup performs the import and registration above.
SORVANE_MODULE(cellcheck, sorvane::cellcheck::spec)
