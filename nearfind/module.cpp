// nearfind: the nearest neighbours of every cell among the same cells
// (nearfind_self) or among reference cells (nearfind_cross), by squared
// Euclidean distance, scanning only the cells of each query's nearest k-means
// clusters. Distance blocks and the neighbour max-heap come from coreops'
// C-level API, bound at import; the squared norms are centrofit's own routine.
#include <vector>

#include "../coreops/capi.hpp"
#include "../runtime/runtime.hpp"
#include "driver.hpp"

namespace sorvane::nearfind {
namespace {

using rt::View;
namespace capi = coreops::capi;

rt::CFunction<capi::partial_distances> g_partial_distances;
rt::CFunction<capi::max_heap_sort> g_max_heap_sort;
rt::CFunction<capi::max_heap_replace_top> g_max_heap_replace_top;

/// What the driver needs of the interpreter.
struct Host {
    using Signals = rt::TeamSignals;
    void poll() { rt::check_signals(); }
    template <class F>
    void unlocked(F&& f) {
        rt::unlocked(std::forward<F>(f));
    }
};

/// ⌊1048576 / (4 · chunk_size)⌋ centroids per tile, so that a tile of float32
/// partial distances stays within 1 MiB; 1 for larger chunks; at most the
/// clusters.
std::uint32_t tile_size(std::uint32_t chunk_size, std::uint32_t num_clusters) {
    const std::uint32_t tile = chunk_size <= 262144 ? 1048576 / (4 * chunk_size) : 1;
    return std::min(tile, num_clusters);
}

/// Multiply-adds of a search worth a thread of the call's team: some 15 µs.
constexpr std::uint64_t kSearchGrain = std::uint64_t{1} << 17;

[[noreturn]] void null_array() { rt::raise(PyExc_ValueError, "%s", rt::msg::null_array); }

/// Positions, chunk starts and stored row numbers are 32 bits wide.
void require_rows_below_2_32(const char* name, std::size_t rows) {
    if (rows > UINT32_MAX) throw rt::too_many(name, rows, UINT32_MAX, "rows");
}

/// An output matrix holds `rows` rows of at least `cols` entries; its width
/// matters only where a row is written.
template <class T>
void require_matrix(const char* name, const View<T, 2>& m, std::uint64_t rows, std::uint32_t cols) {
    if (m.rows() < rows) throw rt::too_few(name, m.rows(), rows, "rows");
    if (rows != 0 && m.cols() < cols) throw rt::too_few(name, m.cols(), cols, "columns");
}

/// The arguments both functions share, checked before anything is written.
struct Common {
    View<const float, 2> X;
    View<const float, 2> centroids;
    View<const unsigned int> num_cells_per_cluster;
    View<const float> cell_norms;
    View<unsigned int, 2> neighbors;
    View<float, 2> distances;
    View<float, 2> centroid_distances;
    View<unsigned int, 2> nearest_clusters;
    unsigned int num_neighbors, num_clusters_searched, chunk_size_centrofit, chunk_size_search;
    bool is_mac;
    unsigned int num_threads;
};

/// Checks what both functions need and runs the search; `Y` and `query_norms`
/// are given for the cross search, `sorted_order` for the self search.
void search(const Common& a, const View<const float, 2>* Y, const View<float>* query_norms,
            const View<const unsigned int>* sorted_order) {
    // Every check comes before any work: the chunk counts divide by the sizes.
    if (a.chunk_size_centrofit == 0) throw rt::at_least_one("chunk_size_centrofit");
    if (a.chunk_size_search == 0) throw rt::at_least_one("chunk_size_search");
    // The parallel path's tables have a slot per thread of the team.
    if (a.is_mac && a.num_threads == 0) throw rt::at_least_one("num_threads");
    const auto num_clusters = static_cast<std::uint32_t>(a.centroids.rows());
    if (num_clusters == 0) null_array();
    // The heaps write their first entry whatever their size.
    if (a.num_neighbors == 0) throw rt::at_least_one("num_neighbors");
    // More searched clusters than clusters leave slots the search would read
    // as cluster numbers.
    if (a.num_clusters_searched == 0 || a.num_clusters_searched > num_clusters)
        throw rt::value_outside("num_clusters_searched", a.num_clusters_searched, 1, num_clusters);
    const std::uint64_t num_X = a.X.rows();
    const std::uint64_t num_queries = Y ? Y->rows() : num_X;
    require_rows_below_2_32("X", num_X);
    if (Y) require_rows_below_2_32("Y", num_queries);
    const auto d = static_cast<std::uint32_t>(a.X.cols());
    // The norms read the first value of every row.
    if (a.X.cols() == 0) throw rt::too_few("X", 0, 1, "columns");
    if (a.X.cols() > UINT32_MAX) throw rt::too_many("X", a.X.cols(), UINT32_MAX, "columns");
    // Centroid and query rows reach the distance blocks as packed rows of X's width.
    if (a.centroids.cols() != d) throw rt::differs("centroids", a.centroids.cols(), "columns", "X", d, "columns");
    if (Y && num_queries != 0 && Y->cols() != d) throw rt::differs("Y", Y->cols(), "columns", "X", d, "columns");
    rt::require_length("num_cells_per_cluster", a.num_cells_per_cluster.size(), num_clusters);
    rt::require_length("cell_norms", a.cell_norms.size(), num_X);
    if (sorted_order) rt::require_length("sorted_order", sorted_order->size(), num_X);
    if (query_norms) rt::require_length("query_norms", query_norms->size(), num_queries);
    require_matrix("neighbors", a.neighbors, num_queries, a.num_neighbors);
    require_matrix("distances", a.distances, num_queries, a.num_neighbors);
    require_matrix("centroid_distances", a.centroid_distances, num_queries, a.num_clusters_searched);
    require_matrix("nearest_clusters", a.nearest_clusters, num_queries, a.num_clusters_searched);
    // The search reads the queries, the reference rows and the nearest
    // clusters again after outputs are written: no output may lie over them,
    // nor over another output.
    std::vector<rt::Extent> written = {rt::extent("nearest_clusters", a.nearest_clusters, num_queries),
                                       rt::extent("centroid_distances", a.centroid_distances, num_queries),
                                       rt::extent("neighbors", a.neighbors, num_queries),
                                       rt::extent("distances", a.distances, num_queries)};
    if (query_norms) written.push_back(rt::extent("query_norms", *query_norms, num_queries));
    std::vector<rt::Extent> read = {rt::extent("X", a.X), rt::extent("centroids", a.centroids),
                                    rt::extent("num_cells_per_cluster", a.num_cells_per_cluster, num_clusters),
                                    rt::extent("cell_norms", a.cell_norms, num_X)};
    if (Y) read.push_back(rt::extent("Y", *Y));
    if (sorted_order) read.push_back(rt::extent("sorted_order", *sorted_order, num_X));
    rt::require_apart(written.data(), written.size(), read.data(), read.size());

    // Cluster offsets and the largest cluster, in one pass; the clusters must
    // lie within X (and cover it, for the self search, whose queries are X).
    const std::unique_ptr<float[]> centroid_norms(new float[num_clusters]);
    const std::unique_ptr<std::uint32_t[]> offsets(new std::uint32_t[std::uint64_t{num_clusters} + 1]);
    std::uint64_t total = 0;
    std::uint32_t max_cluster_size = 0;
    offsets[0] = 0;
    for (std::uint32_t c = 0; c < num_clusters; ++c) {
        const std::uint32_t n = a.num_cells_per_cluster[c];
        total += n;
        offsets[c + 1] = static_cast<std::uint32_t>(total);
        max_cluster_size = std::max(max_cluster_size, n);
    }
    if (sorted_order ? total != num_X : total > num_X)
        throw rt::invalid(rt::msg::sums_to, "num_cells_per_cluster", static_cast<unsigned long long>(total), "X",
                          static_cast<unsigned long long>(num_X));

    Problem p{};
    p.queries = Y ? Y->data : a.X.data;
    p.num_queries = num_queries;
    p.X = a.X.data;
    p.cell_norms = a.cell_norms.data;
    p.query_norms = query_norms ? query_norms->data : a.cell_norms.data;
    p.sorted_order = sorted_order ? sorted_order->data : nullptr;
    p.centroids = a.centroids.data;
    p.centroid_norms = centroid_norms.get();
    p.cluster_offsets = offsets.get();
    p.num_clusters = num_clusters;
    p.d = d;
    p.num_neighbors = a.num_neighbors;
    p.num_clusters_searched = a.num_clusters_searched;
    p.chunk_size = a.chunk_size_centrofit;
    p.block_size = a.chunk_size_search;
    p.tile = tile_size(a.chunk_size_centrofit, num_clusters);
    p.max_cluster_size = max_cluster_size;
    p.num_chunks = static_cast<std::uint32_t>((num_queries + a.chunk_size_centrofit - 1) / a.chunk_size_centrofit);
    p.num_blocks = static_cast<std::uint32_t>((num_queries + a.chunk_size_search - 1) / a.chunk_size_search);
    const Outputs o{{a.neighbors.data, a.neighbors.cols()},
                    {a.distances.data, a.distances.cols()},
                    {a.centroid_distances.data, a.centroid_distances.cols()},
                    {a.nearest_clusters.data, a.nearest_clusters.cols()}};
    const Kernels k{g_partial_distances.get(), g_max_heap_sort.get(), g_max_heap_replace_top.get()};
    Host host;
    Driver<Host> driver(p, k, host, o, centroid_norms.get(), query_norms ? query_norms->data : nullptr);

    // The useful team is capped at the chunks; with is_mac one thread takes the
    // parallel path, and no queries the serial one.
    const std::uint64_t T = std::min<std::uint64_t>(a.num_threads, p.num_chunks);
    if (T >= 2 || (T == 1 && a.is_mac)) {
        // Its shares: the team the call gets, no larger than the search is
        // worth (a query against the centroids and the rows of the clusters
        // it searches, of the mean size), fixed here for every region.
        const std::uint64_t rows = num_clusters + std::uint64_t{a.num_clusters_searched} * total / num_clusters;
        std::uint64_t work = 0;
        if (__builtin_mul_overflow(num_queries * d, rows, &work)) work = UINT64_MAX;
        const std::uint64_t want = std::max<std::uint64_t>(1, std::min(T, rt::worth(work, kSearchGrain)));
        rt::note_call_threads(want);
        driver.parallel(rt::granted_shares(want, work, kSearchGrain));
    } else {
        driver.serial();
    }
}

struct NearfindSelf {
    static constexpr const char* name = "nearfind_self";
    static constexpr const char* args[] = {
        "X", "sorted_order", "centroids", "num_cells_per_cluster", "neighbors", "distances", "cell_norms",
        "centroid_distances", "nearest_clusters", "num_neighbors", "num_clusters_searched", "chunk_size_centrofit",
        "chunk_size_search", "is_mac", "num_threads"};
    static void run(View<const float, 2> X, View<const unsigned int> sorted_order, View<const float, 2> centroids,
                    View<const unsigned int> num_cells_per_cluster, View<unsigned int, 2> neighbors,
                    View<float, 2> distances, View<const float> cell_norms, View<float, 2> centroid_distances,
                    View<unsigned int, 2> nearest_clusters, unsigned int num_neighbors,
                    unsigned int num_clusters_searched, unsigned int chunk_size_centrofit,
                    unsigned int chunk_size_search, bool is_mac, rt::Threads<rt::clamped_team> num_threads) {
        const Common a{X,         centroids,          num_cells_per_cluster, cell_norms,
                       neighbors, distances,          centroid_distances,    nearest_clusters,
                       num_neighbors, num_clusters_searched, chunk_size_centrofit, chunk_size_search,
                       is_mac,    num_threads.requested};
        search(a, nullptr, nullptr, &sorted_order);
    }
};

struct NearfindCross {
    static constexpr const char* name = "nearfind_cross";
    static constexpr const char* args[] = {
        "Y", "X", "centroids", "num_cells_per_cluster", "cell_norms", "neighbors", "distances",
        "centroid_distances", "nearest_clusters", "query_norms", "num_neighbors", "num_clusters_searched",
        "chunk_size_centrofit", "chunk_size_search", "is_mac", "num_threads"};
    static void run(View<const float, 2> Y, View<const float, 2> X, View<const float, 2> centroids,
                    View<const unsigned int> num_cells_per_cluster, View<const float> cell_norms,
                    View<unsigned int, 2> neighbors, View<float, 2> distances, View<float, 2> centroid_distances,
                    View<unsigned int, 2> nearest_clusters, View<float> query_norms, unsigned int num_neighbors,
                    unsigned int num_clusters_searched, unsigned int chunk_size_centrofit,
                    unsigned int chunk_size_search, bool is_mac, rt::Threads<rt::clamped_team> num_threads) {
        const Common a{X,         centroids,          num_cells_per_cluster, cell_norms,
                       neighbors, distances,          centroid_distances,    nearest_clusters,
                       num_neighbors, num_clusters_searched, chunk_size_centrofit, chunk_size_search,
                       is_mac,    num_threads.requested};
        search(a, &Y, &query_norms, nullptr);
    }
};

void setup(PyObject* module) {
    rt::import_capi(rt::level_module("coreops").c_str(), g_partial_distances, g_max_heap_sort,
                    g_max_heap_replace_top);
    rt::add_functions(module, {&rt::declare<NearfindSelf>(), &rt::declare<NearfindCross>()});
}

const rt::ModuleSpec spec = {"nearfind", {}, setup};

}  // namespace
}  // namespace sorvane::nearfind

SORVANE_MODULE(nearfind, sorvane::nearfind::spec)
