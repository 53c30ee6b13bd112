// genevar: per-gene means, variances and clipped sums of sparse count matrices,
// for choosing variable genes. The column-major functions and the row-major
// clipped sums split their work by stored entries through coreops'
// get_thread_offset, bound from its C-level API table at import.
#include <algorithm>

#include "../coreops/capi.hpp"
#include "../coreops/shares.hpp"
#include "../coreops/sparse.hpp"
#include "../runtime/messages.hpp"
#include "../runtime/runtime.hpp"
#include "clipped.hpp"
#include "moments.hpp"

namespace sorvane::genevar {
namespace {

using rt::View;

using Threads = rt::Threads<rt::clamped_team>;

// ---------------------------------------------------------------- the bound work split

rt::CFunction<coreops::capi::get_thread_offset> g_thread_offset;

/// coreops' split by stored entries of the rows (or genes) of `indptr`.
template <class I>
auto split_of(const View<const I>& indptr) {
    return coreops::row_split(g_thread_offset, indptr);
}

// ---------------------------------------------------------------- checks shared by the four

/// Per-gene scratch cannot be made for no genes; refused before anything is
/// written, whatever the thread count.
void require_genes(std::uint64_t genes) {
    if (genes == 0) rt::raise(PyExc_ValueError, "%s", rt::msg::null_array);
}

void require_outputs(std::uint64_t genes, std::initializer_list<std::pair<const char*, std::size_t>> arrays) {
    for (const auto& [name, size] : arrays) rt::require_length(name, size, genes);
}

/// An output written over another would lose it, and one written over an
/// input would change what the sums or the formulas read after it: the first
/// G entries of the moments (`counted` of nonzero_count) must lie apart from
/// each other and from the bytes `read` of the inputs.
void require_apart(std::size_t genes, const View<float>& mean, const View<float>& var,
                   const View<unsigned int>& nonzero_count, std::size_t counted,
                   std::initializer_list<rt::Extent> read) {
    rt::require_apart({rt::extent("mean", mean, genes), rt::extent("var", var, genes),
                       rt::extent("nonzero_count", nonzero_count, counted)},
                      read);
}

/// The same for the clipped sums.
void require_apart(std::size_t genes, const View<float>& batch_counts_sum, const View<float>& squared_batch_counts_sum,
                   std::initializer_list<rt::Extent> read) {
    rt::require_apart({rt::extent("batch_counts_sum", batch_counts_sum, genes),
                       rt::extent("squared_batch_counts_sum", squared_batch_counts_sum, genes)},
                      read);
}

/// A mask is in use when it has any bytes; its entries read `indices` as well.
template <class V, class I>
std::size_t stored_of(const View<const V>& data, const View<const I>& indices, const View<char>& cell_mask) {
    return cell_mask.empty() ? data.size() : std::min(data.size(), indices.size());
}

const unsigned char* bytes(const View<char>& v) { return reinterpret_cast<const unsigned char*>(v.data); }

// ---------------------------------------------------------------- Python-visible functions

struct MeanVarCsr {
    static constexpr const char* name = "gene_mean_and_variance_csr";
    static constexpr const char* args[] = {"data",   "indices", "indptr", "cell_indices",  "num_cells",
                                           "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<const long long> cell_indices,
                    unsigned long long num_cells, unsigned int num_dataset_genes, View<float> mean, View<float> var,
                    View<unsigned int> nonzero_count, Threads num_threads) {
        const unsigned int genes = num_dataset_genes;
        require_genes(genes);
        require_outputs(genes, {{"mean", mean.size()}, {"var", var.size()}, {"nonzero_count", nonzero_count.size()}});
        rt::require_length("data", data.size(), indices.size());
        const bool selected = !cell_indices.empty();
        if (selected) rt::require_length("cell_indices", cell_indices.size(), num_cells);
        const Compressed<V, I> m{data.data, indices.data, indptr.data, indptr.empty() ? 0 : indptr.size() - 1,
                                 indices.size()};
        const MomentsOut out{mean.data, var.data, nonzero_count.data};
        // Without a selection the items are the stored entries; with one, the
        // entries of the rows it lists, about as many per row as the matrix has.
        const std::uint64_t rows = indptr.empty() ? 0 : indptr.size() - 1;
        const std::uint64_t entries = coreops::stored_entries(indptr.data, rows, indices.size());
        const std::uint64_t work =
            !selected ? indices.size() : num_cells + (rows == 0 ? 0 : entries / rows * num_cells);
        coreops::run_cut(num_threads, selected ? num_cells : indices.size(), work, [&](std::uint64_t T, bool serial) {
            // An output written over another would lose it; the serial path
            // writes nonzero_count whole.
            require_apart(genes, mean, var, nonzero_count, serial ? nonzero_count.size() : genes,
                          {rt::extent("data", data, indices.size()), rt::extent("indices", indices),
                           rt::extent("indptr", indptr),
                           rt::extent("cell_indices", cell_indices, selected ? num_cells : 0)});
            moments_csr(m, cell_indices.data, selected, num_cells, genes, out, coreops::scatter_shares(T, work, genes));
            // The serial path clears nonzero_count over its whole length; only
            // after the pass, so that a refused index still leaves it untouched.
            if (serial) std::fill(nonzero_count.data + genes, nonzero_count.data + nonzero_count.size(), 0u);
        });
    }
};

struct MeanVarCsc {
    static constexpr const char* name = "gene_mean_and_variance_csc";
    static constexpr const char* args[] = {"data",   "indices", "indptr", "cell_mask",     "num_cells",
                                           "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<char> cell_mask,
                    unsigned long long num_cells, unsigned int num_dataset_genes, View<float> mean, View<float> var,
                    View<unsigned int> nonzero_count, Threads num_threads) {
        const unsigned int genes = num_dataset_genes;
        require_genes(genes);
        // Both paths read the first genes + 1 offsets, and only those.
        rt::require_length("indptr", indptr.size(), std::size_t{genes} + 1);
        require_outputs(genes, {{"mean", mean.size()}, {"var", var.size()}, {"nonzero_count", nonzero_count.size()}});
        const View<const I> offsets{indptr.data, {std::size_t{genes} + 1}};
        const Compressed<V, I> m{data.data, indices.data, indptr.data, genes, stored_of(data, indices, cell_mask)};
        const MomentsOut out{mean.data, var.data, nonzero_count.data};
        const std::uint64_t work = genes + coreops::stored_entries(indptr.data, genes, m.stored);
        // Without a mask the cells (indices) are not read.
        require_apart(genes, mean, var, nonzero_count, genes,
                      {rt::extent("data", data, m.stored),
                       rt::extent("indices", indices, cell_mask.empty() ? 0 : m.stored), rt::extent("indptr", offsets),
                       rt::extent("cell_mask", cell_mask)});
        coreops::run_cut(num_threads, genes, work, [&](std::uint64_t T, bool) {
            moments_csc(m, bytes(cell_mask), cell_mask.size(), num_cells, out, T, split_of(offsets));
        });
    }
};

struct ClippedSumCsr {
    static constexpr const char* name = "clipped_sum_csr";
    static constexpr const char* args[] = {"data",        "indices",  "indptr",           "num_cells",
                                           "num_dataset_genes", "cell_indices", "clip_val", "batch_counts_sum",
                                           "squared_batch_counts_sum", "num_threads"};
    static constexpr int lines[] = {254, 255, 256, 257, 258, 259, 260, 261, 262, 263};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, unsigned long long num_cells,
                    unsigned int num_dataset_genes, View<const long long> cell_indices, View<const float> clip_val,
                    View<float> batch_counts_sum, View<float> squared_batch_counts_sum, Threads num_threads) {
        const unsigned int genes = num_dataset_genes;
        rt::at_line(line_no_genes, [&] { require_genes(genes); });
        require_outputs(genes, {{"clip_val", clip_val.size()},
                                {"batch_counts_sum", batch_counts_sum.size()},
                                {"squared_batch_counts_sum", squared_batch_counts_sum.size()}});
        // num_cells names the cells both paths visit: the selected ones, or
        // every row. Serial and parallel paths would otherwise count different
        // cells, and one of them read past its array.
        const bool selected = !cell_indices.empty();
        if (!selected && indptr.empty()) throw rt::too_short("indptr", 0, 1);
        const std::size_t cells = selected ? cell_indices.size() : indptr.size() - 1;
        if (num_cells != cells)
            rt::raise(PyExc_ValueError, rt::msg::num_cells_differs, num_cells, selected ? "cell_indices" : "indptr",
                      cells, selected ? "entries" : "rows");
        const Compressed<V, I> m{data.data, indices.data, indptr.data, indptr.empty() ? 0 : indptr.size() - 1,
                                 std::min(data.size(), indices.size())};
        require_apart(genes, batch_counts_sum, squared_batch_counts_sum,
                      {rt::extent("data", data, m.stored), rt::extent("indices", indices, m.stored),
                       rt::extent("indptr", indptr), rt::extent("cell_indices", cell_indices),
                       rt::extent("clip_val", clip_val, genes)});
        const ClippedOut out{batch_counts_sum.data, squared_batch_counts_sum.data};
        const std::uint64_t rows = indptr.empty() ? 0 : indptr.size() - 1;
        const std::uint64_t entries = coreops::stored_entries(indptr.data, rows, m.stored);
        const std::uint64_t work = num_cells + (rows == 0 ? 0 : entries / rows * num_cells);
        coreops::run_cut(num_threads, num_cells, work, [&](std::uint64_t T, bool serial) {
            clipped_csr(m, cell_indices.data, selected, num_cells, genes, clip_val.data, out,
                        coreops::scatter_shares(T, work, genes), serial, split_of(indptr));
        });
    }
};

struct ClippedSumCsc {
    static constexpr const char* name = "clipped_sum_csc";
    static constexpr const char* args[] = {"data",     "indices",          "indptr",
                                           "cell_mask", "clip_val",        "batch_counts_sum",
                                           "squared_batch_counts_sum", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indices, View<const I> indptr, View<char> cell_mask,
                    View<const float> clip_val, View<float> batch_counts_sum, View<float> squared_batch_counts_sum,
                    Threads num_threads) {
        // An empty indptr describes no genes (not 2^32 − 1 of them).
        const auto genes = static_cast<unsigned int>(indptr.empty() ? 0 : indptr.size() - 1);
        require_genes(genes);
        require_outputs(genes, {{"clip_val", clip_val.size()},
                                {"batch_counts_sum", batch_counts_sum.size()},
                                {"squared_batch_counts_sum", squared_batch_counts_sum.size()}});
        const Compressed<V, I> m{data.data, indices.data, indptr.data, genes, stored_of(data, indices, cell_mask)};
        // Without a mask the cells (indices) are not read.
        require_apart(genes, batch_counts_sum, squared_batch_counts_sum,
                      {rt::extent("data", data, m.stored),
                       rt::extent("indices", indices, cell_mask.empty() ? 0 : m.stored), rt::extent("indptr", indptr),
                       rt::extent("cell_mask", cell_mask), rt::extent("clip_val", clip_val, genes)});
        const ClippedOut out{batch_counts_sum.data, squared_batch_counts_sum.data};
        const std::uint64_t work = genes + coreops::stored_entries(indptr.data, genes, m.stored);
        coreops::run_cut(num_threads, genes, work, [&](std::uint64_t T, bool) {
            clipped_csc(m, bytes(cell_mask), cell_mask.size(), clip_val.data, out, T, split_of(indptr));
        });
    }
};

// ---------------------------------------------------------------- set-up

void setup(PyObject* module) {
    rt::import_capi(rt::level_module("coreops").c_str(), g_thread_offset);
    rt::add_functions(module, {
                                  &rt::declare<MeanVarCsr>(),
                                  &rt::declare<MeanVarCsc>(),
                                  &rt::declare<ClippedSumCsr>(),
                                  &rt::declare<ClippedSumCsc>(),
                              });
}

const rt::ModuleSpec spec = {"genevar", {}, setup};

}  // namespace
}  // namespace sorvane::genevar

SORVANE_MODULE(genevar, sorvane::genevar::spec)
