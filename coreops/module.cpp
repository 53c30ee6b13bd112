// coreops: array utilities for the Python layer and the C-level kernels that
// the other modules bind through __pyx_capi__.
#include "../runtime/numpy.hpp"
#include "../runtime/runtime.hpp"
#include "../runtime/scipy.hpp"
#include "bincount.hpp"
#include "heap.hpp"
#include "kernels.hpp"
#include "linalg.hpp"
#include "random.hpp"
#include "rowstats.hpp"
#include "split.hpp"
#include "stacking.hpp"

namespace sorvane::coreops {
namespace {

using rt::View;

// ---------------------------------------------------------------- C-level kernels

rt::scipy::sgemm_t g_sgemm = nullptr;
rt::scipy::sgemv_t g_sgemv = nullptr;

void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
           const float* a, const int lda, const float* b, const int ldb, const float beta, float* c, const int ldc) {
    char ta = transa, tb = transb;
    int M = m, N = n, K = k, LDA = lda, LDB = ldb, LDC = ldc;
    float al = alpha, be = beta;
    g_sgemm(&ta, &tb, &M, &N, &K, &al, const_cast<float*>(a), &LDA, const_cast<float*>(b), &LDB, &be, c, &LDC);
}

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
    if (n != 0 && m != 0)
        for (unsigned int i = 0; i < n; ++i)
            for (unsigned int j = 0; j < m; ++j) out[i * stride + j] = norms[j];
    sgemm('T', 'N', static_cast<int>(m), static_cast<int>(n), static_cast<int>(dim), -2.0f, references,
          static_cast<int>(dim), queries, static_cast<int>(dim), 1.0f, out, static_cast<int>(stride));
}

float norm_record(rt::ViewRecord v) { return norm(reinterpret_cast<const float*>(v.data), v.shape[0]); }

unsigned long long srand_export(const unsigned long long seed) { return srand(seed); }
unsigned int rand_export(unsigned long long* state) { return rand(state); }
unsigned int randint_export(const unsigned int n, unsigned long long* state) { return randint(n, state); }
float random_uniform_export(unsigned long long* state) { return random_uniform(state); }
float random_normal_export(unsigned long long* state) { return random_normal(state); }

template <class I>
capi::ThreadRange get_thread_offset(rt::ViewRecord indptr, const unsigned int t, const unsigned int T) {
    return thread_offset(reinterpret_cast<const I*>(indptr.data), static_cast<std::uint64_t>(indptr.shape[0]), t, T);
}

template <class I>
void get_thread_offsets(rt::ViewRecord indptr, unsigned int* offsets, const unsigned int T) {
    thread_offsets(reinterpret_cast<const I*>(indptr.data), static_cast<std::uint64_t>(indptr.shape[0]), offsets, T);
}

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

/// Reports a failure of a function that cannot raise, as an unraisable error
/// naming it. Takes the interpreter lock for the report.
void report_unraisable(PyObject* type, const char* message, const char* function) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyErr_SetString(type, message);
    PyObject* where = PyUnicode_FromString(rt::qualified(function).c_str());
    if (!where) PyErr_Clear();
    PyErr_WriteUnraisable(where ? where : Py_None);
    Py_XDECREF(where);
    PyGILState_Release(gil);
}

/// The histogram for C-level callers: needs no interpreter lock and cannot
/// raise. When per-share scratch cannot be had it counts serially into the
/// bins, which needs none, so the result is always complete. Labels outside
/// the bins are skipped and reported.
template <class A>
void bin_count_nogil(rt::ViewRecord arr_record, rt::ViewRecord bins_record, unsigned int num_threads) {
    const View<const A> arr = rt::view_of<const A>(arr_record);
    const View<unsigned int> bins = rt::view_of<unsigned int>(bins_record);
    const std::uint64_t T = std::min<std::uint64_t>(num_threads, arr.size());
    if (T >= 2) {
        PyThreadState* saved = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
        bool done = false;
        try {
            histogram_parallel(arr.data, arr.size(), bins.data, bins.size(), T, UnitWeight{});
            done = true;
        } catch (...) {
        }
        if (saved) PyEval_RestoreThread(saved);
        if (done) return;
    }
    std::fill(bins.data, bins.data + bins.size(), 0u);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const A label = arr[i];
        if (rt::in_range(label, bins.size()))
            ++bins[label];
        else if (bad++ == 0)
            report_unraisable(PyExc_ValueError, rt::outside("arr", i, label, bins.size()).what(), "bin_count_nogil");
    }
}

// ---------------------------------------------------------------- Python-visible functions

struct BinCount {
    static constexpr const char* name = "bin_count";
    static constexpr const char* args[] = {"arr", "counts", "num_threads"};
    using groups = rt::Groups<rt::LabelTypes>;
    template <class A>
    static void run(View<const A> arr, View<unsigned int> counts, unsigned int num_threads) {
        rt::serial_or_parallel(rt::clamp_threads(num_threads, arr.size()), [&](std::uint64_t T) {
            if (T <= 1)
                histogram_serial(arr.data, arr.size(), counts.data, counts.size(), UnitWeight{});
            else
                histogram_parallel(arr.data, arr.size(), counts.data, counts.size(), T, UnitWeight{});
        });
    }
};

struct WeightedBinCount {
    static constexpr const char* name = "weighted_bin_count";
    static constexpr const char* args[] = {"arr", "weights", "counts", "num_threads"};
    using groups = rt::Groups<rt::LabelTypes, rt::ValueTypes>;
    template <class A, class W>
    static void run(View<const A> arr, View<const W> weights, View<W> counts, unsigned int num_threads) {
        rt::require_length("weights", weights.size(), arr.size());
        const ArrayWeight<W> weight{weights.data};
        rt::serial_or_parallel(rt::clamp_threads(num_threads, arr.size()), [&](std::uint64_t T) {
            if (T <= 1)
                histogram_serial(arr.data, arr.size(), counts.data, counts.size(), weight);
            else
                histogram_parallel(arr.data, arr.size(), counts.data, counts.size(), T, weight);
        });
    }
};

/// `indptr` must hold one offset more than the rows written (none for no rows).
inline void require_offsets(std::size_t have, std::size_t rows) {
    if (rows > 0) rt::require_length("indptr", have, rows + 1);
}

struct GetCountAtLeastThresholdCsr {
    static constexpr const char* name = "get_count_at_least_threshold_csr";
    static constexpr const char* args[] = {"data", "indptr", "threshold", "output", "num_threads"};
    using groups = rt::Groups<rt::ValueTypes, rt::IndexTypes>;
    template <class V, class I>
    static void run(View<const V> data, View<const I> indptr, unsigned int threshold, View<char> output,
                    unsigned int num_threads) {
        const std::size_t rows = output.size();
        require_offsets(indptr.size(), rows);
        // Row numbers of the split are 32-bit; larger matrices take the serial path.
        const std::uint64_t T = rows < (1ULL << 32) - 1 ? rt::clamp_threads(num_threads, rows) : 1;
        rt::serial_or_parallel(T, [&](std::uint64_t team) {
            coreops::get_count_at_least_threshold_csr(data.data, data.size(), indptr.data, threshold, output.data,
                                                      rows, team);
        });
    }
};

struct GetnnzCsr {
    static constexpr const char* name = "getnnz_csr";
    static constexpr const char* args[] = {"indptr", "output", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indptr, View<unsigned int> output, unsigned int num_threads) {
        require_offsets(indptr.size(), output.size());
        rt::serial_or_parallel(rt::clamp_threads(num_threads, output.size()), [&](std::uint64_t T) {
            coreops::getnnz_csr(indptr.data, output.data, output.size(), T);
        });
    }
};

struct GetnnzAtLeastThresholdCsr {
    static constexpr const char* name = "getnnz_at_least_threshold_csr";
    static constexpr const char* args[] = {"indptr", "threshold", "output", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<const I> indptr, I threshold, View<char> output, unsigned int num_threads) {
        require_offsets(indptr.size(), output.size());
        rt::serial_or_parallel(rt::clamp_threads(num_threads, output.size()), [&](std::uint64_t T) {
            coreops::getnnz_at_least_threshold_csr(indptr.data, threshold, output.data, output.size(), T);
        });
    }
};

struct GreaterThanOrEqual {
    static constexpr const char* name = "greater_than_or_equal";
    static constexpr const char* args[] = {"nnz", "threshold", "output", "num_threads"};
    using groups = rt::Groups<rt::LabelTypes>;
    template <class A>
    static void run(View<const A> nnz, A threshold, View<char> output, unsigned int num_threads) {
        rt::require_length("nnz", nnz.size(), output.size());
        rt::serial_or_parallel(rt::clamp_threads(num_threads, output.size()), [&](std::uint64_t T) {
            coreops::greater_than_or_equal(nnz.data, threshold, output.data, output.size(), T);
        });
    }
};

struct HasAllZeroColumns {
    static constexpr const char* name = "has_all_zero_columns";
    static constexpr const char* args[] = {"X"};
    using groups = rt::Groups<rt::ValueTypes>;
    template <class T>
    static bool run(View<const T, 2> X) {
        return coreops::has_all_zero_columns(X.data, X.rows(), X.cols());
    }
};

using UnsignedTypes = rt::Types<unsigned int, unsigned long long>;

/// The team of the gathers: 0 is the OpenMP default, nothing is clamped.
inline std::uint64_t gather_threads(unsigned int num_threads) {
    return num_threads == 0 ? static_cast<std::uint64_t>(omp_get_max_threads()) : num_threads;
}

struct ParallelSubset1d {
    static constexpr const char* name = "parallel_subset_1d_native";
    static constexpr const char* args[] = {"input_arr", "indices", "output_arr", "num_threads"};
    using groups = rt::Groups<UnsignedTypes, rt::LabelTypes>;
    template <class V, class A>
    static void run(View<const V> input_arr, View<const A> indices, View<V> output_arr, unsigned int num_threads) {
        const std::size_t n = indices.size();
        rt::require_length("output_arr", output_arr.size(), n);
        if (n == 0) return;
        const std::uint64_t threads = gather_threads(num_threads);
        rt::NoGil nogil;
        check_indices(indices.data, n, input_arr.size(), threads);
        gather_1d(input_arr.data, indices.data, n, output_arr.data, threads);
    }
};

struct ParallelSubset2d {
    static constexpr const char* name = "parallel_subset_2d_native";
    static constexpr const char* args[] = {"input_arr", "indices", "output_arr", "num_threads"};
    using groups = rt::Groups<UnsignedTypes, rt::LabelTypes>;
    template <class V, class A>
    static void run(View<const V, 2> input_arr, View<const A> indices, View<V, 2> output_arr,
                    unsigned int num_threads) {
        const std::size_t n = indices.size(), num_cols = input_arr.cols();
        if (n == 0) return;
        if (output_arr.rows() < n) throw rt::too_few("output_arr", output_arr.rows(), n, "rows");
        if (output_arr.cols() < num_cols) throw rt::too_few("output_arr", output_arr.cols(), num_cols, "columns");
        const std::uint64_t threads = gather_threads(num_threads);
        rt::NoGil nogil;
        check_indices(indices.data, n, input_arr.rows(), threads);
        gather_rows(input_arr.data, num_cols, indices.data, n, output_arr.data, output_arr.cols(), num_cols, threads);
    }
};

struct CsrHstack {
    static constexpr const char* name = "csr_hstack";
    static constexpr const char* args[] = {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes, UnsignedTypes>;
    template <class I, class U>
    static void run(PyObject* arrays, View<const I> offsets, View<U> data, View<I> indices, View<I> indptr,
                    unsigned int num_major, unsigned int num_threads) {
        stacking::csr_hstack(arrays, offsets, data, indices, indptr, num_major, num_threads);
    }
};

template <class I>
struct ConcatenateIndptrs {
    static constexpr const char* name = sizeof(I) == 4 ? "concatenate_indptrs_int32" : "concatenate_indptrs_int64";
    static constexpr const char* args[] = {"arrays", "num_threads"};
    static rt::Ref run(PyObject* arrays, unsigned int num_threads) {
        return stacking::concatenate_indptrs<I>(arrays, num_threads, sizeof(I) == 4 ? NPY_INT32 : NPY_INT64);
    }
};

struct ConcatenateDense {
    static constexpr const char* name = "concatenate_dense";
    static constexpr const char* args[] = {"arrays", "num_threads"};
    static rt::Ref run(PyObject* arrays, unsigned int num_threads) {
        return stacking::concatenate_dense(rt::state().module, arrays, num_threads);
    }
};

// ---------------------------------------------------------------- set-up

void export_kernels(PyObject* module) {
    using namespace capi;
    struct Entry {
        const char* key;
        void* address;
        const char* signature;
    };
    auto fn = [](auto f) { return reinterpret_cast<void*>(f); };
    const Entry table[] = {
        {"norm", fn(&norm_record), norm_signature},
        {"random_normal", fn(&random_normal_export), random_float_signature},
        {"random_uniform", fn(&random_uniform_export), random_float_signature},
        {"__pyx_fuse_0get_thread_offset", fn(&get_thread_offset<int>), thread_offset_signature},
        {"__pyx_fuse_1get_thread_offset", fn(&get_thread_offset<long long>), thread_offset_signature},
        {"get_thread_offset[const int[::1]]", fn(&get_thread_offset<int>), thread_offset_signature},
        {"get_thread_offset[const long long[::1]]", fn(&get_thread_offset<long long>), thread_offset_signature},
        {"srand", fn(&srand_export), srand_signature},
        {"rand", fn(&rand_export), rand_signature},
        {"randint", fn(&randint_export), randint_signature},
        {"__pyx_fuse_0bin_count_nogil", fn(&bin_count_nogil<int>), bin_count_nogil_signature},
        {"__pyx_fuse_1bin_count_nogil", fn(&bin_count_nogil<unsigned int>), bin_count_nogil_signature},
        {"__pyx_fuse_2bin_count_nogil", fn(&bin_count_nogil<long long>), bin_count_nogil_signature},
        {"__pyx_fuse_3bin_count_nogil", fn(&bin_count_nogil<unsigned long long>), bin_count_nogil_signature},
        {"bin_count_nogil[const int[::1]]", fn(&bin_count_nogil<int>), bin_count_nogil_signature},
        {"bin_count_nogil[const long long[::1]]", fn(&bin_count_nogil<long long>), bin_count_nogil_signature},
        {"bin_count_nogil[const unsigned int[::1]]", fn(&bin_count_nogil<unsigned int>), bin_count_nogil_signature},
        {"bin_count_nogil[const unsigned long long[::1]]", fn(&bin_count_nogil<unsigned long long>),
         bin_count_nogil_signature},
        {"__pyx_fuse_0get_thread_offsets", fn(&get_thread_offsets<int>), thread_offsets_signature},
        {"__pyx_fuse_1get_thread_offsets", fn(&get_thread_offsets<long long>), thread_offsets_signature},
        {"get_thread_offsets[const int[::1]]", fn(&get_thread_offsets<int>), thread_offsets_signature},
        {"get_thread_offsets[const long long[::1]]", fn(&get_thread_offsets<long long>), thread_offsets_signature},
        {"sgemm", fn(&sgemm), sgemm_signature},
        {"sgemv", fn(&sgemv), sgemv_signature},
        {"partial_distances", fn(&partial_distances), partial_distances_signature},
        {"max_heap_pop", fn(&heap_pop_export<true>), heap_signature},
        {"max_heap_sort", fn(&heap_sort_export<true>), heap_signature},
        {"min_heap_pop", fn(&heap_pop_export<false>), heap_signature},
        {"min_heap_sort", fn(&heap_sort_export<false>), heap_signature},
        {"max_heap_replace_top", fn(&heap_replace_top_export<true>), heap_replace_top_signature},
        {"min_heap_replace_top", fn(&heap_replace_top_export<false>), heap_replace_top_signature},
    };
    for (const Entry& e : table) rt::export_function(module, e.key, e.address, e.signature);
}

void setup(PyObject* module) {
    export_kernels(module);
    rt::check_numpy_types();
    rt::CapiEntry blas[] = {
        {nullptr, "sgemm", rt::scipy::sgemm_signature, reinterpret_cast<void**>(&g_sgemm)},
        {nullptr, "sgemv", rt::scipy::sgemv_signature, reinterpret_cast<void**>(&g_sgemv)},
    };
    rt::bind_scipy(rt::scipy::blas_module, blas, std::size(blas));

    rt::import_into(module, "numpy", "np");
    rt::import_into(module, "threading", "threading");
    rt::import_numpy_capi();
    rt::import_from(module, "signal", "set_wakeup_fd");
    rt::import_from(module, "socket", "socketpair");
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

const rt::ModuleSpec spec = {"coreops", {"zip", "__import__", "enumerate", "Ellipsis", "id"}, setup};

}  // namespace
}  // namespace sorvane::coreops

SORVANE_MODULE(coreops, sorvane::coreops::spec)
