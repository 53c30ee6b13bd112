// coreops: array utilities for the Python layer and the C-level kernels that
// the other modules bind through __pyx_capi__.
#include <cstring>
#include <type_traits>

#include "../runtime/numpy.hpp"
#include "../runtime/runtime.hpp"
#include "../runtime/scipy.hpp"
#include "bincount.hpp"
#include "capi.hpp"
#include "gather.hpp"
#include "heap.hpp"
#include "linalg.hpp"
#include "random.hpp"
#include "rowstats.hpp"
#include "shares.hpp"
#include "sparse.hpp"
#include "split.hpp"
#include "stacking.hpp"

namespace sorvane::coreops {
namespace {

using capi::ViewRecord;
using rt::Threads;
using rt::View;

// ---------------------------------------------------------------- C-level kernels

rt::CFunction<rt::scipy::sgemm> g_sgemm;
// setup binds both BLAS entry points with rt::import_capi from rt::scipy::blas_module. The
// wrappers below call through them.
rt::CFunction<rt::scipy::sgemv> g_sgemv;

// BLAS takes every argument by pointer, so each by-value argument is copied into a local and its
// address is passed.
void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
           const float* a, const int lda, const float* b, const int ldb, const float beta, float* c, const int ldc) {
    char ta = transa, tb = transb;
    int M = m, N = n, K = k, LDA = lda, LDB = ldb, LDC = ldc;
    float al = alpha, be = beta;
    // The const_cast is needed because the imported prototype takes float* for a and b, which BLAS
    // only reads.
    g_sgemm(&ta, &tb, &M, &N, &K, &al, const_cast<float*>(a), &LDA, const_cast<float*>(b), &LDB, &be, c, &LDC);
}

// Follows the same pattern as sgemm: local copies for every scalar, and the read-only arrays are
// cast to the non-const pointers the import expects.
void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
           const float* x, const int incx, const float beta, float* y, const int incy) {
    char t = trans;
    int M = m, N = n, LDA = lda, INCX = incx, INCY = incy;
    float al = alpha, be = beta;
    g_sgemv(&t, &M, &N, &al, const_cast<float*>(a), &LDA, const_cast<float*>(x), &INCX, &be, y, &INCY);
}

/// out[i·stride + j] = norms[j] − 2·(query i · reference j), one BLAS call.
void partial_distances(const float* queries, const float* references, const float* norms, float* out,
                       const unsigned int n, const unsigned int m, const unsigned int stride, const unsigned int dim) {
    // Row by row, from each row's 32-bit start: one contiguous copy per row,
    // which a 32-bit position per element would keep from vectorising.
    if (n != 0 && m != 0)
        for (unsigned int i = 0; i < n; ++i) std::memcpy(out + i * stride, norms, sizeof(float) * m);
    // BLAS works column-major. Seen that way, out is an m×n matrix with leading dimension stride,
    // so stride must be at least m. references are dim×m, transposed to m×dim, and queries are
    // dim×n. With beta = 1 the product is added to the copied norms. Example: n=2, m=3, stride=4
    // gives out[1·4+2] = norms[2] − 2·(query 1 · reference 2).
    sgemm('T', 'N', static_cast<int>(m), static_cast<int>(n), static_cast<int>(dim), -2.0f, references,
          static_cast<int>(dim), queries, static_cast<int>(dim), 1.0f, out, static_cast<int>(stride));
}

// Reads shape[0] consecutive float32 values from the record's data pointer; the record's strides
// are not used.
float norm_record(ViewRecord v) { return norm(reinterpret_cast<const float*>(v.data), v.shape[0]); }

// Each shim gives one inline header function a definition with exactly the parameter types of its
// capi pointer alias.
unsigned long long srand_export(const unsigned long long seed) { return srand(seed); }
unsigned int rand_export(unsigned long long* state) { return rand(state); }
unsigned int randint_export(const unsigned int n, unsigned long long* state) { return randint(n, state); }
// The uniform and normal draws share one pointer type, random_float_t.
float random_uniform_export(unsigned long long* state) { return random_uniform(state); }
float random_normal_export(unsigned long long* state) { return random_normal(state); }

// Reads the record's data as shape[0] offsets of type I. The template lambda in export_kernels
// picks the instantiation for each index type.
template <class I>
capi::ThreadRange get_thread_offset(ViewRecord indptr, const unsigned int t, const unsigned int T) {
    return thread_offset(reinterpret_cast<const I*>(indptr.data), static_cast<std::uint64_t>(indptr.shape[0]), t, T);
}

// The same reinterpretation as get_thread_offset. The results go through the caller's offsets
// pointer instead of being returned.
template <class I>
void get_thread_offsets(ViewRecord indptr, unsigned int* offsets, const unsigned int T) {
    thread_offsets(reinterpret_cast<const I*>(indptr.data), static_cast<std::uint64_t>(indptr.shape[0]), offsets, T);
}

// Max = true builds the max-heap entries, which keep the k smallest distances; false builds the
// min-heap entries, which keep the k largest.
template <bool Max>
void heap_pop_export(unsigned int* indices, float* distances, const unsigned int size) {
    heap_pop<Max>(indices, distances, size);
}
template <bool Max>
void heap_sort_export(unsigned int* indices, float* distances, const unsigned int size) {
    heap_sort<Max>(indices, distances, size);
}
template <bool Max>
void heap_replace_top_export(unsigned int* indices, float* distances, const unsigned int index, const float distance,
                             const unsigned int size) {
    heap_replace_top<Max>(indices, distances, index, distance, size);
}

/// The histogram for C-level callers: needs no interpreter lock and cannot
/// raise. When per-share scratch cannot be had it counts serially into the
/// bins, which needs none, so the result is always complete. Labels outside
/// the bins are skipped and reported.
template <class A>
void bin_count_nogil(ViewRecord arr_record, ViewRecord bins_record, unsigned int num_threads) {
    // Typed views are built from the raw records, because this C-level entry receives no Python
    // objects to check.
    const View<const A> arr = capi::view_of<const A>(arr_record);
    const View<unsigned int> bins = capi::view_of<unsigned int>(bins_record);
    // Never more threads than labels. With no labels T is 0, and the serial path below only clears
    // the bins.
    const std::uint64_t T = std::min<std::uint64_t>(num_threads, arr.size());
    // Labels worth one thread are counted below, in the calling thread.
    if (T >= 2 && rt::worth(arr.size(), kEntryGrain) >= 2) {
        // Set only after histogram_parallel returns. Any exception leaves it false, and the serial
        // path then recounts from scratch.
        bool done = false;
        rt::unlocked([&] {
            // The catch-all stays inside the lambda so that nothing escapes this function, which
            // must not raise.
            try {
                const std::uint64_t granted = rt::granted_shares(T, arr.size(), kEntryGrain);
                // The granted shares are cut again for the label count and the bin count before
                // the parallel count uses them.
                const std::uint64_t shares = scatter_shares(granted, arr.size(), bins.size());
                histogram_parallel(arr.data, arr.size(), bins.data, bins.size(), shares, UnitWeight{});
                done = true;
            } catch (...) {
            }
        });
        if (done) return;
    }
    // The bins are cleared first because a failed parallel attempt may have left partial counts,
    // and the bins are overwritten, not added to.
    std::fill(bins.data, bins.data + bins.size(), 0u);
    // Every bad label is skipped, but only the first is reported. Example: labels {0, 5, 7} with 3
    // bins report 5 at i = 1 and skip 7 silently.
    std::size_t bad = 0;
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const A label = arr[i];
        if (rt::in_range(label, bins.size()))
            ++bins[label];
        else if (bad++ == 0)
            rt::report_unraisable(PyExc_ValueError, rt::outside("arr", i, label, bins.size()).what(), "bin_count_nogil");
    }
}

// ---------------------------------------------------------------- Python-visible functions

/// A histogram whose bins are the same however its labels are cut (counts,
/// integer weights): one share is the serial count.
template <class A, class W, class Weight>
void exact(const View<const A>& arr, const View<W>& counts, Weight weight,
           const Threads<rt::clamped_team>& num_threads) {
    // The label count serves both as the number of items and as the measure of work. The bool
    // argument is ignored here.
    run_cut(num_threads, arr.size(), arr.size(), [&](std::uint64_t shares, bool) {
        // The share count is cut again for the label and bin counts, so it can fall to one and
        // take the serial branch.
        shares = scatter_shares(shares, arr.size(), counts.size());
        if (shares <= 1)
            histogram_serial(arr.data, arr.size(), counts.data, counts.size(), weight);
        else
            histogram_parallel(arr.data, arr.size(), counts.data, counts.size(), shares, weight);
    });
}

// Each struct like this describes one Python function for rt::declare: its name, its argument
// names in order, the dtype groups the templated run is built for, and run itself.
struct BinCount {
    static constexpr const char* name = "bin_count";
    static constexpr const char* args[] = {"arr", "counts", "num_threads"};
    using groups = rt::Groups<rt::LabelTypes>;
    template <class A>
    static void run(View<const A> arr, View<unsigned int> counts, Threads<rt::clamped_team> num_threads) {
        // The bins are cleared and counted while the labels are read.
        rt::require_apart({rt::extent("counts", counts)}, {rt::extent("arr", arr)});
        // Plain counts give the same bins for any cut, so exact may trim the shares freely.
        exact(arr, counts, UnitWeight{}, num_threads);
    }
};

struct WeightedBinCount {
    static constexpr const char* name = "weighted_bin_count";
    static constexpr const char* args[] = {"arr", "weights", "counts", "num_threads"};
    using groups = rt::Groups<rt::LabelTypes, rt::ValueTypes>;
    template <class A, class W>
    static void run(View<const A> arr, View<const W> weights, View<W> counts, Threads<rt::clamped_team> num_threads) {
        // weights must hold exactly one value per label.
        rt::require_length("weights", weights.size(), arr.size());
        // Only the first arr.size() weights are checked for overlap with counts, since those are
        // all the count reads.
        rt::require_apart({rt::extent("counts", counts)},
                          {rt::extent("arr", arr), rt::extent("weights", weights, arr.size())});
        const ArrayWeight<W> weight{weights.data};
        if constexpr (std::is_integral_v<W>) {  // sums modulo 2^bits: any cut gives the same bins
            exact(arr, counts, weight, num_threads);
        } else {  // the count sets the order of the float sums
            // T is passed straight to histogram_parallel without a scatter_shares trim, so the
            // same team size repeats the same float summation order.
            num_threads.run(arr.size(), [&](std::uint64_t T) {
                if (T <= 1)
                    histogram_serial(arr.data, arr.size(), counts.data, counts.size(), weight);
                else
                    histogram_parallel(arr.data, arr.size(), counts.data, counts.size(), T, weight);
            });
        }
    }
};

/// `indptr` must hold one offset more than the rows written (none for no rows).
inline void require_offsets(std::size_t have, std::size_t rows) {
    // With no rows any indptr is accepted. Three rows need four offsets.
    if (rows > 0) rt::require_length("indptr", have, rows + 1);
}

/// The offsets that rows of a CSR matrix read.
inline std::size_t offsets_read(std::size_t rows) { return rows > 0 ? rows + 1 : 0; }

/// A per-row result written over the offsets would change the rows after it.
template <class I, class O>
void require_apart_from_offsets(const View<O>& output, const View<const I>& indptr) {
    // Only the offsets that the output rows read are checked. An output of 3 rows is compared with
    // indptr[0..4).
    rt::require_apart({rt::extent("output", output)}, {rt::extent("indptr", indptr, offsets_read(output.size()))});
}

struct GetCountAtLeastThresholdCsr {
    static constexpr const char* name = "get_count_at_least_threshold_csr";
    static constexpr const char* args[] = {"data", "indptr", "threshold", "output", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indptr, unsigned int threshold, View<char> output,
                    Threads<rt::clamped_team> num_threads) {
        // The output length fixes the row count, and indptr must cover it.
        const std::size_t rows = output.size();
        require_offsets(indptr.size(), rows);
        // Rows are summed while other rows' bytes are written.
        rt::require_apart({rt::extent("output", output)},
                          {rt::extent("data", data), rt::extent("indptr", indptr, offsets_read(rows))});
        // pass takes the share count. The defaulted bool lets it serve both as run_cut's callback
        // and for the direct serial call.
        auto pass = [&](std::uint64_t shares, bool = false) {
            // data.size() is passed so that the kernel knows how many stored entries exist.
            coreops::get_count_at_least_threshold_csr(data.data, data.size(), indptr.data, threshold, output.data,
                                                      rows, shares);
        };
        // Row numbers of the split are 32-bit; larger matrices take the serial path.
        if (rows >= (1ULL << 32) - 1)
            pass(1);
        else
            run_cut(num_threads, rows, rows + stored_entries(indptr.data, rows, data.size()), pass);
    }
};

// Each row reads two offsets and writes one count. Under the kItemGrain of 2^15, fewer than 65,536
// rows run in the calling thread.
struct GetnnzCsr {
    static constexpr const char* name = "getnnz_csr";
    static constexpr const char* args[] = {"indptr", "output", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indptr, View<unsigned int> output, Threads<rt::clamped_team> num_threads) {
        require_offsets(indptr.size(), output.size());
        require_apart_from_offsets(output, indptr);
        // The grain is kItemGrain because the work per row is a single subtraction and store.
        run_cut(num_threads, output.size(), output.size(), [&](std::uint64_t T, bool) {
            coreops::getnnz_csr(indptr.data, output.data, output.size(), T);
        }, kItemGrain);
    }
};

// The threshold has the index type I, the type of the offsets it is compared against.
struct GetnnzAtLeastThresholdCsr {
    static constexpr const char* name = "getnnz_at_least_threshold_csr";
    static constexpr const char* args[] = {"indptr", "threshold", "output", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indptr, I threshold, View<char> output, Threads<rt::clamped_team> num_threads) {
        // The same offset rule as getnnz_csr: one more offset than output bytes.
        require_offsets(indptr.size(), output.size());
        require_apart_from_offsets(output, indptr);
        run_cut(num_threads, output.size(), output.size(), [&](std::uint64_t T, bool) {
            coreops::getnnz_at_least_threshold_csr(indptr.data, threshold, output.data, output.size(), T);
        }, kItemGrain);
    }
};

// Writes one byte per element of nnz.
struct GreaterThanOrEqual {
    static constexpr const char* name = "greater_than_or_equal";
    static constexpr const char* args[] = {"nnz", "threshold", "output", "num_threads"};
    using groups = rt::Groups<rt::LabelTypes>;
    template <class A>
    static void run(View<const A> nnz, A threshold, View<char> output, Threads<rt::clamped_team> num_threads) {
        // nnz and output must have equal length.
        rt::require_length("nnz", nnz.size(), output.size());
        rt::require_apart({rt::extent("output", output)}, {rt::extent("nnz", nnz, output.size())});
        run_cut(num_threads, output.size(), output.size(), [&](std::uint64_t T, bool) {
            coreops::greater_than_or_equal(nnz.data, threshold, output.data, output.size(), T);
        }, kItemGrain);
    }
};

// Takes no thread count: the scan runs in the calling thread and returns a bool to Python.
struct HasAllZeroColumns {
    static constexpr const char* name = "has_all_zero_columns";
    static constexpr const char* args[] = {"X"};
    using groups = rt::Groups<rt::ValueTypes>;
    template <class T>
    static bool run(View<const T, 2> X) {
        // The 2-D view supplies the row and column counts that the kernel scans over.
        return coreops::has_all_zero_columns(X.data, X.rows(), X.cols());
    }
};

using UnsignedTypes = rt::Types<unsigned int, unsigned long long>;

// The values are 32- or 64-bit unsigned integers, and the indices are any label type.
struct ParallelSubset1d {
    static constexpr const char* name = "parallel_subset_1d_native";
    static constexpr const char* args[] = {"input_arr", "indices", "output_arr", "num_threads"};
    using groups = rt::Groups<UnsignedTypes, rt::LabelTypes>;
    template <class V, class A>
    static void run(View<const V> input_arr, View<const A> indices, View<V> output_arr,
                    Threads<rt::default_team> num_threads) {
        const std::size_t n = indices.size();
        // output_arr must have exactly one slot per index.
        rt::require_length("output_arr", output_arr.size(), n);
        // With no indices the call returns before any overlap check or team start.
        if (n == 0) return;
        // The gather reads the values while it writes, and trusts the indices
        // it checked: the entries it writes must be neither.
        rt::require_apart({rt::extent("output_arr", output_arr, n)},
                          {rt::extent("input_arr", input_arr), rt::extent("indices", indices)});
        // The same team size T serves both the index check and the gather, and the check runs
        // first over all n indices.
        num_threads.run(n, [&](std::uint64_t T) {
            check_indices(indices.data, n, input_arr.size(), T);
            gather_1d(input_arr.data, indices.data, n, output_arr.data, T);
        });
    }
};

// Unlike the 1-D case, the output may overlap the input. Overlapping rows are handled below by
// reading from a copy.
struct ParallelSubset2d {
    static constexpr const char* name = "parallel_subset_2d_native";
    static constexpr const char* args[] = {"input_arr", "indices", "output_arr", "num_threads"};
    using groups = rt::Groups<UnsignedTypes, rt::LabelTypes>;
    template <class V, class A>
    static void run(View<const V, 2> input_arr, View<const A> indices, View<V, 2> output_arr,
                    Threads<rt::default_team> num_threads) {
        // The column count comes from the input. The output may be wider, and its extra columns
        // are not written.
        const std::size_t n = indices.size(), num_cols = input_arr.cols();
        if (n == 0) return;
        // The output may hold more rows than indices, and only the first n rows are written.
        if (output_arr.rows() < n) throw rt::too_few("output_arr", output_arr.rows(), n, "rows");
        if (output_arr.cols() < num_cols) throw rt::too_few("output_arr", output_arr.cols(), num_cols, "columns");
        // The gather trusts the indices it checked: the rows it writes must not be them.
        if (num_cols != 0)
            rt::require_disjoint("output_arr", View<V, 2>{output_arr.data, {n, output_arr.cols()}}, "indices", indices);
        num_threads.run(n, [&](std::uint64_t T) {
            check_indices(indices.data, n, input_arr.rows(), T);
            // Rows written over the input are gathered as if into another
            // array: the input rows under them are read from a copy.
            const rt::Range saved = rows_under(input_arr.data, input_arr.rows(), num_cols * sizeof(V),
                                               output_arr.data, n * output_arr.cols() * sizeof(V));
            // An empty range means the written rows lie clear of every input row.
            if (saved.begin == saved.end)
                gather_rows(input_arr.data, indices.data, n, output_arr.data, output_arr.cols(), num_cols, T);
            else
                gather_rows_over_input(input_arr.data, indices.data, n, output_arr.data, output_arr.cols(), num_cols,
                                       saved, T);
        });
    }
};

// The team size follows stacking::hstack_rule rather than a clamped team.
struct CsrHstack {
    static constexpr const char* name = "csr_hstack";
    static constexpr const char* args[] = {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes, UnsignedTypes>;
    template <class I, class U>
    static void run(const rt::ListArg& arrays, View<const I> offsets, View<U> data, View<I> indices, View<I> indptr,
                    unsigned int num_major, Threads<stacking::hstack_rule> num_threads) {
        // All checking and work happens in stacking::csr_hstack.
        stacking::csr_hstack(arrays, offsets, data, indices, indptr, num_major, num_threads);
    }
};

template <class I>
struct ConcatenateIndptrs {
    static constexpr const char* name = sizeof(I) == 4 ? "concatenate_indptrs_int32" : "concatenate_indptrs_int64";
    static constexpr const char* args[] = {"arrays", "num_threads"};
    // Returns a new Python object built from the list of arrays.
    static rt::Ref run(const rt::ListArg& arrays, Threads<rt::one_or_more> num_threads) {
        return stacking::concatenate_indptrs<I>(arrays, num_threads);
    }
};

struct ConcatenateDense {
    static constexpr const char* name = "concatenate_dense";
    static constexpr const char* args[] = {"arrays", "num_threads"};
    // The module object from rt::state() is passed to the concatenation.
    static rt::Ref run(const rt::ListArg& arrays, Threads<rt::one_or_more> num_threads) {
        return stacking::concatenate_dense(rt::state().module, arrays, num_threads);
    }
};

// ---------------------------------------------------------------- set-up

void export_kernels(PyObject* module) {
    // Each add registers one capsule under its capi key. The signature texts in kernels.hpp
    // describe what these entries carry.
    rt::CapiTable table(module);
    table.add<capi::norm>(&norm_record);
    table.add<capi::random_normal>(&random_normal_export);
    table.add<capi::random_uniform>(&random_uniform_export);
    // Index-typed kernels are given as template lambdas that return the instantiation for each I.
    table.add<capi::get_thread_offset>([]<class I> { return &get_thread_offset<I>; });
    table.add<capi::srand>(&srand_export);
    table.add<capi::rand>(&rand_export);
    table.add<capi::randint>(&randint_export);
    // bin_count_nogil is instantiated the same way, over label types.
    table.add<capi::bin_count_nogil>([]<class A> { return &bin_count_nogil<A>; });
    table.add<capi::get_thread_offsets>([]<class I> { return &get_thread_offsets<I>; });
    table.add<capi::sgemm>(&sgemm);
    table.add<capi::sgemv>(&sgemv);
    table.add<capi::partial_distances>(&partial_distances);
    // The max-heap entries use Max = true and the min-heap entries use Max = false, for pop, sort
    // and replace-top alike.
    table.add<capi::max_heap_pop>(&heap_pop_export<true>);
    table.add<capi::max_heap_sort>(&heap_sort_export<true>);
    table.add<capi::min_heap_pop>(&heap_pop_export<false>);
    table.add<capi::min_heap_sort>(&heap_sort_export<false>);
    table.add<capi::max_heap_replace_top>(&heap_replace_top_export<true>);
    table.add<capi::min_heap_replace_top>(&heap_replace_top_export<false>);
}

void setup(PyObject* module) {
    // The kernel table is exported before the numpy type check and before the BLAS import that
    // fills g_sgemm and g_sgemv.
    export_kernels(module);
    rt::check_numpy_types();
    // This fills the two CFunction slots that the sgemm and sgemv wrappers call.
    rt::import_capi(rt::scipy::blas_module, g_sgemm, g_sgemv);

    // The imported names are stored on the module object under the given aliases.
    rt::import_into(module, "numpy", "np");
    rt::import_into(module, "threading", "threading");
    rt::import_numpy_capi();
    rt::import_from(module, "signal", "set_wakeup_fd");
    rt::import_from(module, "socket", "socketpair");
    // Each declare builds a Python function from one descriptor struct.
    rt::add_functions(module, {
                                  &rt::declare<BinCount>(),
                                  &rt::declare<ConcatenateDense>(),
                                  &rt::declare<ConcatenateIndptrs<int>>(),
                                  &rt::declare<ConcatenateIndptrs<long long>>(),
                                  &rt::declare<CsrHstack>(),
                                  &rt::declare<GetCountAtLeastThresholdCsr>(),
                                  &rt::declare<GetnnzCsr>(),
                                  &rt::declare<GetnnzAtLeastThresholdCsr>(),
                                  &rt::declare<GreaterThanOrEqual>(),
                                  &rt::declare<HasAllZeroColumns>(),
                                  &rt::declare<ParallelSubset1d>(),
                                  &rt::declare<ParallelSubset2d>(),
                                  &rt::declare<WeightedBinCount>(),
                              });
}

// The module name, a list of names, and setup, which runs when the module is built.
const rt::ModuleSpec spec = {"coreops", {"zip", "__import__", "enumerate", "Ellipsis", "id"}, setup};

}  // namespace
}  // namespace sorvane::coreops

// Makes spec the definition of the coreops extension module.
SORVANE_MODULE(coreops, sorvane::coreops::spec)
