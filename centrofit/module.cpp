// centrofit: k-means clustering of the cells (rows of a float32 matrix of
// principal components), seeded by k-means|| or by distinct random cells, with
// Lloyd passes over BLAS distance tiles. Random streams, BLAS, distance tiles
// and the min-heap come from coreops' C-level API, bound at import.
#include "../coreops/capi.hpp"
#include "../runtime/runtime.hpp"
#include "driver.hpp"

namespace sorvane::centrofit {
namespace {

using rt::View;
namespace capi = coreops::capi;

rt::CFunction<capi::random_uniform> g_random_uniform;
rt::CFunction<capi::srand> g_srand;
rt::CFunction<capi::randint> g_randint;
rt::CFunction<capi::sgemm> g_sgemm;
rt::CFunction<capi::partial_distances> g_partial_distances;
rt::CFunction<capi::min_heap_sort> g_min_heap_sort;
rt::CFunction<capi::min_heap_replace_top> g_min_heap_replace_top;

Kernels bound_kernels() {
    return {g_srand.get(),  g_randint.get(), g_random_uniform.get(), g_sgemm.get(), g_partial_distances.get(),
            g_min_heap_sort.get(), g_min_heap_replace_top.get()};
}

/// What the kernels need of the interpreter.
struct Host {
    void poll() { rt::check_signals(); }
    template <class F>
    void unlocked(F&& f) {
        rt::unlocked(std::forward<F>(f));
    }
    /// Runs f; its failure gets a traceback entry named after the step.
    template <class F>
    void step(const char* name, F&& f) {
        try {
            f();
        } catch (...) {
            if (rt::thread_ending()) throw;
            rt::set_error_from_current_exception();
            rt::add_traceback(rt::qualified(name).c_str());
            throw rt::ErrorAlreadySet{};
        }
    }
};

/// ⌊1048576 / (4 · chunk_size)⌋ centroids per tile, so that a tile of float32
/// partial distances stays within 1 MiB; 1 for larger chunks; at most the
/// clusters.
std::uint32_t tile_size(std::uint32_t chunk_size, std::uint32_t num_clusters) {
    const std::uint32_t tile = chunk_size <= 262144 ? 1048576 / (4 * chunk_size) : 1;
    return std::min(tile, num_clusters);
}

/// Multiply-adds of a Lloyd pass (cells × clusters × dimensions) worth a
/// thread of the call's team: some 15 µs.
constexpr std::uint64_t kPassGrain = std::uint64_t{1} << 17;

/// The shares of a call whose results do not depend on them: at most T, no
/// more than `work` units are worth at `grain` each, and no more than the
/// team the call gets. That team is fixed here, before the call's first
/// region, so that every region of more than one thread runs on it.
std::uint64_t call_shares(std::uint64_t T, std::uint64_t work, std::uint64_t grain) {
    const std::uint64_t want = std::max<std::uint64_t>(1, std::min(T, rt::worth(work, grain)));
    rt::note_call_threads(want);
    return rt::granted_shares(want, work, grain);
}

[[noreturn]] void null_array() { rt::raise(PyExc_ValueError, "%s", rt::msg::null_array); }

struct Centrofit {
    static constexpr const char* name = "centrofit";
    static constexpr const char* args[] = {"X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster",
                                           "min_distances", "cell_norms", "centrofit_barbar", "num_init_iterations",
                                           "num_centrofit_iterations", "tolerance", "oversampling_factor",
                                           "chunk_size", "seed", "is_mac", "num_threads"};
    static PyObject* run(View<const float, 2> X, View<unsigned int> cluster_labels, View<float, 2> centroids,
                         View<float, 2> centroids_new, View<unsigned int> num_cells_per_cluster,
                         View<float> min_distances, View<float> cell_norms, bool centrofit_barbar,
                         unsigned int num_init_iterations, unsigned int num_centrofit_iterations, float tolerance,
                         float oversampling_factor, unsigned int chunk_size, unsigned long long seed, bool is_mac,
                         rt::Threads<rt::clamped_team> num_threads) {
        // Every check comes before any work.
        if (chunk_size == 0) throw rt::at_least_one("chunk_size");
        // 0 would wrap the pass limit: with a tolerance of 0 or NaN, or an
        // objective of 0, the passes would not end.
        if (num_centrofit_iterations == 0) throw rt::at_least_one("num_centrofit_iterations");
        // The parallel path divides its work by the count it is given.
        if (is_mac && num_threads.requested == 0) throw rt::at_least_one("num_threads");
        const std::uint64_t num_cells = X.rows();
        // The passes read rows of the centroids' width from X.
        if (num_cells != 0 && X.cols() != centroids.cols())
            rt::raise(PyExc_ValueError, rt::msg::differing_extents, 0, static_cast<Py_ssize_t>(centroids.cols()),
                      static_cast<Py_ssize_t>(X.cols()));
        const auto num_clusters = static_cast<std::uint32_t>(centroids.rows());
        const auto num_dimensions = static_cast<std::uint32_t>(centroids.cols());
        // The norms read the first value of every row.
        if (num_dimensions == 0) null_array();
        for (int dim = 0; dim < 2; ++dim)
            if (centroids_new.shape[dim] != centroids.shape[dim]) {
                const char* unit = dim == 0 ? "rows" : "columns";
                rt::raise(PyExc_ValueError, rt::msg::differs, "centroids_new",
                          std::to_string(centroids_new.shape[dim]).c_str(), unit, "centroids",
                          std::to_string(centroids.shape[dim]).c_str());
            }
        rt::require_length("cluster_labels", cluster_labels.size(), num_cells);
        rt::require_length("num_cells_per_cluster", num_cells_per_cluster.size(), num_clusters);
        rt::require_length("min_distances", min_distances.size(), num_cells);
        if (!cell_norms.empty()) rt::require_length("cell_norms", cell_norms.size(), num_cells);
        // The relocation trusts the labels the assignment wrote, and every pass
        // reads the cells again: no output may be written over them, nor over
        // another output.
        rt::require_apart({rt::extent("cluster_labels", cluster_labels, num_cells), rt::extent("centroids", centroids),
                           rt::extent("centroids_new", centroids_new),
                           rt::extent("num_cells_per_cluster", num_cells_per_cluster, num_clusters),
                           rt::extent("min_distances", min_distances, num_cells),
                           rt::extent("cell_norms", cell_norms, cell_norms.empty() ? 0 : num_cells)},
                          {rt::extent("X", X)});
        // No clusters: the k-means|| passes would never end.
        if (num_clusters == 0) null_array();
        // More clusters than cells: the random draws would never end, and the
        // relocation could not fill the empty clusters.
        if (num_cells != 0 && num_clusters > num_cells)
            rt::raise(PyExc_ValueError, rt::msg::value_outside, "num_clusters",
                      static_cast<unsigned long long>(num_clusters), 1ULL, static_cast<unsigned long long>(num_cells));

        const std::uint64_t chunks = (num_cells + chunk_size - 1) / chunk_size;
        const Cells cells{X.data,     num_cells,
                          num_clusters, num_dimensions,
                          chunk_size, static_cast<std::uint32_t>(chunks),
                          tile_size(chunk_size, num_clusters)};
        std::uint64_t T = num_threads.team(cells.num_chunks);
        // One thread with is_mac runs the parallel path; no cells run the serial one.
        const bool parallel = T >= 2 || (T == 1 && is_mac);
        // The parallel path's shares: its team, no larger than a Lloyd pass is
        // worth, fixed here for every region of the call.
        std::uint64_t pass = 0;
        if (__builtin_mul_overflow(cells.num_cells * num_clusters, num_dimensions, &pass)) pass = UINT64_MAX;
        if (parallel) T = call_shares(T, pass, kPassGrain);
        const Outputs outputs{cluster_labels.data, centroids.data,     centroids_new.data,
                              num_cells_per_cluster.data, min_distances.data,
                              cell_norms.empty() ? nullptr : cell_norms.data};
        const Options options{centrofit_barbar, num_init_iterations, num_centrofit_iterations, tolerance,
                              oversampling_factor, seed, parallel, T};
        const Kernels kernels = bound_kernels();
        Host host;
        const std::uint32_t passes = Driver<Host>(cells, kernels, host, outputs, options).run();
        return PyLong_FromUnsignedLong(passes);
    }
};

void setup(PyObject* module) {
    rt::import_capi(rt::level_module("coreops").c_str(), g_random_uniform, g_srand, g_randint, g_sgemm,
                    g_partial_distances, g_min_heap_sort, g_min_heap_replace_top);
    rt::add_functions(module, {&rt::declare<Centrofit>()});
}

const rt::ModuleSpec spec = {"centrofit", {}, setup};

}  // namespace
}  // namespace sorvane::centrofit

SORVANE_MODULE(centrofit, sorvane::centrofit::spec)
