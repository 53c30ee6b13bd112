// harmonize: Harmony batch integration of principal components, label
// transfer by neighbour vote, and unit-length rows. Binds SciPy's sgemm and
// sgemv, and coreops' srand, randint and bin_count_nogil.
#include <omp.h>

#include <climits>

#include "../coreops/capi.hpp"
#include "../runtime/runtime.hpp"
#include "../runtime/scipy.hpp"
#include "harmony.hpp"
#include "rows.hpp"
#include "vote.hpp"

namespace sorvane::harmonize {
namespace {

using rt::View;

rt::CFunction<rt::scipy::sgemm> g_sgemm;
rt::CFunction<rt::scipy::sgemv> g_sgemv;
rt::CFunction<coreops::capi::srand> g_srand;
rt::CFunction<coreops::capi::randint> g_randint;
rt::CFunction<coreops::capi::bin_count_nogil> g_bin_count;

// ---------------------------------------------------------------- Python-visible functions

struct LabelTransfer {
    static constexpr const char* name = "label_transfer";
    static constexpr const char* args[] = {"neighbors",           "original_cell_type_column", "num_cell_types",
                                           "cell_types",          "confidences",               "next_best_cell_types",
                                           "next_best_confidences", "num_threads"};
    static void run(View<const unsigned int, 2> neighbors, View<const unsigned int> original_cell_type_column,
                    unsigned int num_cell_types, View<unsigned int> cell_types, View<float> confidences,
                    View<unsigned int> next_best_cell_types, View<float> next_best_confidences,
                    rt::Threads<rt::clamped_team> num_threads) {
        const std::size_t cells = neighbors.rows(), k = neighbors.cols();
        // No counters can be made for no labels; one label has no runner-up
        // for the vote to compare.
        if (num_cell_types == 0) rt::raise(PyExc_ValueError, rt::msg::null_array);
        if (num_cell_types < 2) throw rt::at_least("num_cell_types", 2);
        const bool two_best = next_best_cell_types.size() != 0;
        rt::require_length("cell_types", cell_types.size(), cells);
        rt::require_length("confidences", confidences.size(), cells);
        if (two_best) {
            rt::require_length("next_best_cell_types", next_best_cell_types.size(), cells);
            rt::require_length("next_best_confidences", next_best_confidences.size(), cells);
        }
        // The counters are sized by the labels as they stand now, and every
        // cell's vote reads the neighbours and their labels: no output may be
        // written over them, nor over another output.
        const std::size_t runner_up = two_best ? cells : 0;
        rt::require_apart({rt::extent("cell_types", cell_types, cells), rt::extent("confidences", confidences, cells),
                           rt::extent("next_best_cell_types", next_best_cell_types, runner_up),
                           rt::extent("next_best_confidences", next_best_confidences, runner_up)},
                          {rt::extent("original_cell_type_column", original_cell_type_column),
                           rt::extent("neighbors", neighbors)});
        const VoteInput in{neighbors.data,
                           cells,
                           k,
                           original_cell_type_column.data,
                           original_cell_type_column.size(),
                           num_cell_types,
                           label_counters(original_cell_type_column.data, original_cell_type_column.size(),
                                          num_cell_types),
                           1.0f / static_cast<float>(k)};
        const VoteOutput out{cell_types.data, confidences.data, two_best ? next_best_cell_types.data : nullptr,
                             two_best ? next_best_confidences.data : nullptr};
        const auto votes = [&](std::size_t begin, std::size_t end) {
            std::vector<unsigned int> counts(in.counters);
            if (auto fault = vote(in, out, counts.data(), begin, end)) throw *fault;
        };
        num_threads.run(cells, [&](std::uint64_t T) {
            if (num_threads.serial(T)) return votes(0, cells);
            // A cell reads its k neighbours' labels and clears and scans its counters.
            rt::parallel_blocks(cells, call_shares(T, cells * (k + in.counters), kVoteGrain), votes);
        });
    }
};

struct NormalizeRows {
    static constexpr const char* name = "normalize_rows";
    static constexpr const char* args[] = {"arr", "out", "num_threads", "is_mac"};
    static void run(View<const float, 2> arr, View<float, 2> out, unsigned int num_threads, bool is_mac) {
        const std::size_t rows = arr.rows(), cols = arr.cols();
        if (out.rows() < rows) throw rt::too_few("out", out.rows(), rows, "rows");
        if (rows != 0 && out.cols() < cols) throw rt::too_few("out", out.cols(), cols, "columns");
        // Each row is read whole before it is written, so `out` may hold every
        // row of `arr` where it lies (the same array); any other overlap would
        // read rows already scaled, or scale rows half overwritten.
        const bool in_place = static_cast<const void*>(out.data) == static_cast<const void*>(arr.data) &&
                              (rows <= 1 || out.cols() == cols);
        if (!in_place) rt::require_apart({rt::extent("out", out, rows)}, {rt::extent("arr", arr)});
        // Rows without columns have nothing to scale, however many there are.
        if (cols == 0) return;
        const std::uint64_t T = std::min<std::uint64_t>(num_threads, rows);
        if (T <= 1 && !is_mac) {
            unit_rows(arr.data, cols, out.data, out.cols(), cols, 0, rows);
            return;
        }
        rt::unlocked([&] {
            if (rows == 0) return;
            const std::uint64_t team = T == 0 ? static_cast<std::uint64_t>(std::max(1, omp_get_max_threads())) : T;
            rt::parallel_blocks(rows, call_shares(team, rows * cols, kRowsGrain), [&](std::size_t begin, std::size_t end) {
                unit_rows(arr.data, cols, out.data, out.cols(), cols, begin, end);
            });
        });
    }
};

/// What the harmony driver needs of the interpreter and of coreops.
struct Host {
    const View<const unsigned int>& labels;
    std::size_t batches;

    unsigned long long srand(unsigned long long seed) const { return g_srand(seed); }
    unsigned int randint(unsigned int n, unsigned long long* state) const { return g_randint(n, state); }
    /// In the calling thread: a nanosecond a cell, and a region of coreops'
    /// own would start a team of another size than the call's.
    void count_batches(unsigned int* counts) const {
        const View<unsigned int> bins{counts, {batches}};
        g_bin_count.of<unsigned int>()(coreops::capi::record_of(labels), coreops::capi::record_of(bins), 1);
    }
    /// The interpreter's print, with the line as its only argument.
    void print(const std::string& line) const {
        rt::locked([&] {
            rt::Ref print = rt::module_global(rt::state().module, "print");
            rt::Ref text = rt::checked(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
            rt::checked(PyObject_CallOneArg(print.get(), text.get()));
        });
    }
    void poll() const { rt::check_signals(); }
};

struct Harmony {
    static constexpr const char* name = "harmony";
    static constexpr const char* args[] = {"PCs",
                                           "Z",
                                           "Y",
                                           "R",
                                           "batch_labels",
                                           "num_batches",
                                           "max_iterations",
                                           "max_clustering_iterations",
                                           "block_proportion",
                                           "tolerance",
                                           "early_stopping",
                                           "clustering_tolerance",
                                           "theta",
                                           "tau",
                                           "alpha",
                                           "sigma",
                                           "chunk_size",
                                           "seed",
                                           "verbose",
                                           "num_threads"};
    static void run(View<const float, 2> PCs, View<float, 2> Z, View<float, 2> Y, View<float, 2> R,
                    View<const unsigned int> batch_labels, unsigned int num_batches, unsigned int max_iterations,
                    unsigned int max_clustering_iterations, float block_proportion, float tolerance,
                    bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha, float sigma,
                    unsigned int chunk_size, unsigned long long seed, bool verbose, unsigned int num_threads) {
        const std::size_t N = Z.rows(), D = Z.cols(), K = Y.rows(), B = num_batches;
        // Sizes the work layout divides by, and shapes it reads, before
        // anything is allocated.
        // Cell numbers are 32-bit; BLAS sizes and leading dimensions are ints.
        if (N == 0) throw rt::too_few("Z", 0, 1, "rows");
        if (N > UINT_MAX) throw rt::too_many("Z", N, UINT_MAX, "rows");
        if (D > INT_MAX) throw rt::too_many("Z", D, INT_MAX, "columns");
        if (K == 0) throw rt::too_few("Y", 0, 1, "rows");
        if (K > INT_MAX) throw rt::too_many("Y", K, INT_MAX, "rows");
        if (PCs.rows() != N) throw rt::differs("PCs", PCs.rows(), "rows", "Z", N, "rows");
        if (PCs.cols() != D) throw rt::differs("PCs", PCs.cols(), "columns", "Z", D, "columns");
        if (Y.cols() != D) throw rt::differs("Y", Y.cols(), "columns", "Z", D, "columns");
        if (R.rows() != N) throw rt::differs("R", R.rows(), "rows", "Z", N, "rows");
        if (R.cols() != K) throw rt::differs("R", R.cols(), "columns", "Y", K, "rows");
        if (batch_labels.size() != N) throw rt::differs("batch_labels", batch_labels.size(), "entries", "Z", N, "rows");
        if (B == 0) throw rt::at_least_one("num_batches");
        if (chunk_size == 0) throw rt::at_least_one("chunk_size");
        if (std::min<std::size_t>(chunk_size, N) > INT_MAX) throw rt::too_many("chunk_size", chunk_size, INT_MAX, "cells");
        // ⌈proportion·N⌉ in single precision, at most N: a proportion of 1 or
        // more is one block.
        const float blocks = std::ceil(block_proportion * static_cast<float>(N));
        if (!(blocks > 0.0f)) throw rt::above_zero("block_proportion");
        const std::size_t block_size = blocks >= static_cast<float>(N) ? N : static_cast<std::size_t>(blocks);
        for (std::size_t i = 0; i < N; ++i)
            if (batch_labels[i] >= B) throw rt::outside("batch_labels", i, batch_labels[i], B);
        // Every kernel trusts the labels checked here, each correction reads
        // PCs again, and Z, Y and R are each read after another has been
        // written: no output may lie over another, over PCs or over the labels.
        rt::require_apart({rt::extent("Z", Z), rt::extent("Y", Y), rt::extent("R", R)},
                          {rt::extent("PCs", PCs), rt::extent("batch_labels", batch_labels)});

        Layout layout = Layout::make(N, D, K, B, chunk_size, std::min(block_size, N), num_threads);
        // Empty scratch buffers cannot be made: no threads (no tile rows) or
        // no components (no intercepts).
        if (num_threads == 0 || D == 0) rt::raise(PyExc_ValueError, rt::msg::null_array);
        layout.grant();
        Work work(layout);
        Context context{layout, work, {PCs.data, Z.data, Y.data, R.data, batch_labels.data},
                        {g_sgemm.get(), g_sgemv.get()}};
        const Params params{max_iterations, max_clustering_iterations, tolerance, clustering_tolerance, theta, tau,
                            alpha, sigma, early_stopping, verbose, seed};
        Host host{batch_labels, B};
        rt::unlocked([&] { run_harmony(context, params, host); });
    }
};

// ---------------------------------------------------------------- set-up

void setup(PyObject* module) {
    rt::import_capi(rt::scipy::blas_module, g_sgemm, g_sgemv);
    rt::import_capi(rt::level_module("coreops").c_str(), g_srand, g_randint, g_bin_count);
    rt::add_functions(module, {
                                  &rt::declare<LabelTransfer>(),
                                  &rt::declare<NormalizeRows>(),
                                  &rt::declare<Harmony>(),
                              });
}

const rt::ModuleSpec spec = {"harmonize", {"print"}, setup};

}  // namespace
}  // namespace sorvane::harmonize

SORVANE_MODULE(harmonize, sorvane::harmonize::spec)
