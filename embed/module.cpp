// embed: two-dimensional layouts of the cells by UMAP, PaCMAP and LocalMAP.
// Random streams and the neighbour heap are coreops' kernels, bound from its
// C-level API table at import.
#include <iterator>
#include <string>
#include <vector>

#include "../coreops/capi.hpp"
#include "../runtime/runtime.hpp"
#include "layout.hpp"
#include "pairs.hpp"
#include "umap.hpp"

namespace sorvane::embed {
namespace {

using rt::View;

// ---------------------------------------------------------------- the bound kernels

rt::CFunction<coreops::capi::random_normal> g_random_normal;
rt::CFunction<coreops::capi::random_uniform> g_random_uniform;
rt::CFunction<coreops::capi::srand> g_srand;
rt::CFunction<coreops::capi::randint> g_randint;
rt::CFunction<coreops::capi::max_heap_sort> g_heap_sort;
rt::CFunction<coreops::capi::max_heap_replace_top> g_heap_replace_top;

Random random_kernels() { return {g_srand.get(), g_randint.get(), g_random_uniform.get(), g_random_normal.get()}; }
Heap heap_kernels() { return {g_heap_replace_top.get(), g_heap_sort.get()}; }

// ---------------------------------------------------------------- UMAP

struct UmapFuzzyWeights {
    static constexpr const char* name = "umap_fuzzy_weights";
    static constexpr const char* args[] = {"distances", "data", "num_threads"};
    static void run(View<const float, 2> distances, View<float> data, unsigned int num_threads) {
        const std::size_t N = distances.rows(), K = distances.cols();
        if (N == 0 || K == 0) return;
        rt::require_length("data", data.size(), N * K);
        // Weights written over distances would change the rows read after
        // them, or by other threads meanwhile: no weight may lie over a distance.
        rt::require_apart({rt::extent("data", data, N * K)}, {rt::extent("distances", distances)});
        const auto rows = [&](std::size_t b, std::size_t e) {
            fuzzy_rows(distances.data, data.data, static_cast<std::uint32_t>(K), b, e);
        };
        // A row with a NaN or infinite distance raises; blocks are handed out in
        // order, so the lowest such row is the one reported.
        if (num_threads == 1)
            return rows(0, N);
        rt::unlocked([&] {
            // A row bisects its scale with up to 64 passes over its K entries.
            const std::uint64_t shares = call_shares(std::min<std::uint64_t>(team_of(num_threads), N), N * K * 64,
                                                     rt::kStreamGrain);
            for_cells_balanced(N, shares, rows, kFuzzyBlock);
        });
    }
};

/// The signal checks of umap_optimize's epochs: after each, and within each
/// through the ticks of its edge loops. The parallel path draws stream t for
/// share t and moves the shared layout from every thread at once: its team is
/// the one asked for, however busy the machine.
struct UmapSignals {
    rt::TeamSignals team;
    rt::Ticks ticks() { return rt::Ticks(); }
    template <class F>
    void rounds(std::uint64_t rounds, std::uint64_t T, F&& body) {
        rt::run_polled_rounds(rounds, T, team, body, rt::Fit::requested);
    }
    void poll() { rt::check_signals(); }
};

/// Every vertex number (the low 32 bits of an entry) is below V; the first
/// that is not is reported.
template <class I>
void check_vertices(const char* name, const View<const I>& v, std::size_t n, std::uint32_t V) {
    bool bad = false;
    for (std::size_t i = 0; i < n; ++i) bad |= static_cast<std::uint32_t>(v[i]) >= V;
    if (!bad) return;
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<std::uint32_t>(v[i]) >= V) throw rt::outside(name, i, v[i], V);
}

struct UmapOptimize {
    static constexpr const char* name = "umap_optimize";
    static constexpr const char* args[] = {"embedding", "head",          "tail",
                                           "weights",   "num_iterations", "a",
                                           "b",         "gamma",          "initial_alpha",
                                           "negative_sample_rate", "seed", "num_threads"};
    using groups = rt::Groups<rt::IndexTypes>;
    template <class I>
    static void run(View<float, 2> embedding, View<const I> head, View<const I> tail, View<const float> weights,
                    unsigned int num_iterations, float a, float b, float gamma, float initial_alpha,
                    unsigned int negative_sample_rate, unsigned int seed, unsigned int num_threads) {
        const auto V = static_cast<std::uint32_t>(embedding.rows());
        if (V == 0) throw std::invalid_argument(rt::msg::null_array);  // no streams to make
        if (embedding.cols() < 2) throw rt::too_few("embedding", embedding.cols(), 2, "columns");
        const std::size_t E = head.size();
        rt::require_length("tail", tail.size(), E);
        rt::require_length("weights", weights.size(), E);
        // Every epoch reads the edges again: the layout must not be written over them.
        rt::require_apart({rt::extent("embedding", embedding)},
                          {rt::extent("head", head), rt::extent("tail", tail, E), rt::extent("weights", weights, E)});
        check_vertices("head", head, E, V);
        check_vertices("tail", tail, E, V);
        check_weights(weights.data, E);
        const UmapParams params{a, b, gamma, initial_alpha, num_iterations, negative_sample_rate, V};
        check_params(params);

        const Random random = random_kernels();
        std::vector<unsigned long long> states(V);
        umap_prepare(embedding.data, embedding.cols(), V, seed, states.data(), random);
        UmapSignals signals;  // made with the lock held
        const auto epochs = [&](bool serial, std::uint64_t shares) {
            umap_epochs(embedding.data, embedding.cols(), head.data, tail.data, weights.data, E, params, serial, shares,
                        states.data(), random, signals);
        };
        std::uint64_t T = std::min<std::uint64_t>(num_threads, V);
        if (T == 1) return epochs(true, 1);  // each edge on its head's stream, lock held
        if (num_threads == 0) {
            // The default team, capped at the streams there are; the streams
            // stay as the jitter left them.
            T = std::min<std::uint64_t>(team_of(0), V);
        } else {
            for (std::uint64_t t = 0; t < T; ++t) states[t] = random.srand(static_cast<std::uint32_t>(seed + t));
        }
        rt::unlocked([&] { epochs(false, T); });
    }
};

// ---------------------------------------------------------------- PaCMAP and LocalMAP

/// The arguments of `pacmap` and `localmap` (LocalMAP adds max_distance).
struct LayoutArgs {
    View<const float, 2> PCs;
    View<float, 2> embedding, momentum, velocity, gradients;
    View<float> total_distances;
    View<unsigned int, 2> neighbor_pairs, mid_near_pairs, further_pairs;
    View<unsigned int> neighbor_pair_indices, neighbor_pair_indptr, mid_near_pair_indices, mid_near_pair_indptr,
        further_pair_indices, further_pair_indptr;
    View<const unsigned int, 2> neighbors;
    View<const float, 2> distances;
    unsigned int num_neighbors, num_extra_neighbors, num_mid_near_pairs, num_further_pairs;
    unsigned int p1, p2, p3;
    float learning_rate, max_distance;
    unsigned long long seed;
    bool match_parallel;
    PyObject* neighbors_key;
    unsigned int num_threads;
};

std::string with_commas(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

template <class T>
void require_rows(const char* name, const View<T, 2>& v, std::size_t n) {
    if (v.rows() < n) throw rt::too_few(name, v.rows(), n, "rows");
}

void require_pair_columns(const char* name, std::size_t have, std::size_t cells, std::size_t reserved) {
    if (have != 0 && cells < have + reserved)
        rt::raise(PyExc_ValueError, rt::msg::too_many_pairs, name, have, cells, cells > reserved ? cells - reserved : 0);
}

void require_lists(const char* indices_name, const View<unsigned int>& indices, const char* indptr_name,
                   const View<unsigned int>& indptr, std::size_t n, std::size_t k) {
    constexpr std::size_t kMaxEntries = 0xFFFFFFFFu;  // the offsets are 32-bit
    const std::size_t need = 2 * n * k;
    if (need > kMaxEntries) rt::raise(PyExc_ValueError, rt::msg::too_many_entries, indices_name, need, kMaxEntries);
    rt::require_length(indices_name, indices.size(), need);
    rt::require_length(indptr_name, indptr.size(), n + 1);
}

/// Everything the layout reads or writes per cell, checked before anything
/// is written; also the pair counts that would make the draws endless.
void check_layout_shapes(const LayoutArgs& a, std::size_t n, bool serial) {
    if (a.PCs.cols() < 2) throw rt::too_few("PCs", a.PCs.cols(), 2, "columns");
    const std::pair<const char*, const View<float, 2>*> state[] = {
        {"embedding", &a.embedding}, {"momentum", &a.momentum}, {"velocity", &a.velocity}, {"gradients", &a.gradients}};
    for (const auto& [name, v] : state) {
        require_rows(name, *v, n);
        if (v->cols() != 2) rt::raise(PyExc_ValueError, rt::msg::wrong_width, name, v->cols(), std::size_t{2});
    }
    rt::require_length("total_distances", a.total_distances.size(), n);
    require_rows("neighbor_pairs", a.neighbor_pairs, n);
    require_rows("mid_near_pairs", a.mid_near_pairs, n);
    require_rows("further_pairs", a.further_pairs, n);
    require_rows("neighbors", a.neighbors, n);
    require_rows("distances", a.distances, n);
    const std::size_t C = a.distances.cols(), K = a.neighbor_pairs.cols();
    if (C < 6) throw rt::too_few("distances", C, 6, "columns");
    if (C < K) throw rt::too_few("distances", C, K, "columns");
    if (a.neighbors.cols() < C) throw rt::too_few("neighbors", a.neighbors.cols(), C, "columns");
    require_pair_columns("mid_near_pairs", a.mid_near_pairs.cols(), n, 6);
    require_pair_columns("further_pairs", a.further_pairs.cols(), n, K + 1);
    if (serial) return;
    require_lists("neighbor_pair_indices", a.neighbor_pair_indices, "neighbor_pair_indptr", a.neighbor_pair_indptr, n,
                  K);
    require_lists("mid_near_pair_indices", a.mid_near_pair_indices, "mid_near_pair_indptr", a.mid_near_pair_indptr, n,
                  a.mid_near_pairs.cols());
    require_lists("further_pair_indices", a.further_pair_indices, "further_pair_indptr", a.further_pair_indptr, n,
                  a.further_pairs.cols());
}

/// Every array the call writes must be apart from every other array it
/// writes or reads: the pairs and partner lists are read again as cell
/// numbers and offsets after the later arrays are written. The serial path
/// neither reads nor writes the partner lists.
void check_layout_apart(const LayoutArgs& a, std::size_t n, bool serial) {
    std::vector<rt::Extent> written = {rt::extent("neighbor_pairs", a.neighbor_pairs, n),
                                       rt::extent("mid_near_pairs", a.mid_near_pairs, n),
                                       rt::extent("further_pairs", a.further_pairs, n)};
    if (!serial)
        written.insert(written.end(), {rt::extent("neighbor_pair_indices", a.neighbor_pair_indices),
                                       rt::extent("neighbor_pair_indptr", a.neighbor_pair_indptr),
                                       rt::extent("mid_near_pair_indices", a.mid_near_pair_indices),
                                       rt::extent("mid_near_pair_indptr", a.mid_near_pair_indptr),
                                       rt::extent("further_pair_indices", a.further_pair_indices),
                                       rt::extent("further_pair_indptr", a.further_pair_indptr)});
    written.insert(written.end(), {rt::extent("total_distances", a.total_distances, n),
                                   rt::extent("embedding", a.embedding, n), rt::extent("momentum", a.momentum, n),
                                   rt::extent("velocity", a.velocity, n), rt::extent("gradients", a.gradients, n)});
    const rt::Extent read[] = {rt::extent("PCs", a.PCs, n), rt::extent("neighbors", a.neighbors, n),
                               rt::extent("distances", a.distances, n)};
    rt::require_apart(written.data(), written.size(), read, std::size(read));
}

PartnerLists lists_of(const View<unsigned int>& indices, const View<unsigned int>& indptr) {
    return {indices.data, indices.size(), indptr.data, indptr.size()};
}

template <bool Local>
void layout(const LayoutArgs& a) {
    constexpr const char* function = Local ? "localmap" : "pacmap";
    if (a.neighbors_key != Py_None && !PyUnicode_Check(a.neighbors_key))
        rt::raise(PyExc_TypeError, rt::msg::incorrect_type, "neighbors_key", "str", Py_TYPE(a.neighbors_key)->tp_name);
    const std::size_t n = a.PCs.rows();
    const bool serial = a.num_threads == 1 && !a.match_parallel;
    if (n != 0) check_layout_shapes(a, n, serial);
    // With no cells the parallel path still writes the partner lists' offsets.
    check_layout_apart(a, n, serial);
    check_layout_values({n, a.PCs.data, a.PCs.cols(), a.distances.data, a.distances.cols(), a.neighbor_pairs.cols(),
                         a.mid_near_pairs.cols(), a.further_pairs.cols(), a.p1 + a.p2 + a.p3, a.learning_rate,
                         a.max_distance, Local});
    const Random random = random_kernels();
    const std::size_t K = a.neighbor_pairs.cols(), M = a.mid_near_pairs.cols(), F = a.further_pairs.cols();
    const std::uint64_t T = std::min<std::uint64_t>(a.num_threads, n);  // 0: the OpenMP default
    // The parallel path's shares, for every loop whose result does not depend
    // on them: its team, no larger than one iteration's pairs are worth, and
    // fixed here for every region of the call.
    const std::uint64_t shares = serial ? 1 : call_shares(std::min<std::uint64_t>(team_of(T), n), n * (K + M + F),
                                                          kGradientGrain);

    // Neighbour pairs, then the messages of their two flags.
    const NeighborInput pairs_in{n, a.neighbors.data, a.neighbors.cols(), a.distances.data, a.distances.cols(),
                                 a.neighbor_pairs.data, static_cast<std::uint32_t>(K), a.total_distances.data};
    NeighborFlags flags;
    if (T <= 1 && !a.match_parallel)
        get_neighbor_pairs(pairs_in, heap_kernels(), true, 0, flags);
    else
        rt::unlocked([&] { get_neighbor_pairs(pairs_in, heap_kernels(), false, T, flags); });
    if (flags.too_large || flags.self_neighbors) {
        rt::Ref key(rt::checked(PyObject_Repr(a.neighbors_key)));
        if (flags.too_large)
            rt::raise(PyExc_ValueError, rt::msg::neighbor_index_too_large, key.get(),
                      with_commas(a.neighbors.rows()).c_str(), function);
        rt::raise(PyExc_ValueError, rt::msg::own_neighbor, key.get(), key.get(), key.get());
    }

    // Mid-near and further pairs: one stream per cell, so every path and team
    // draws the same pairs.
    const MidNearInput mid_in{a.seed, n, a.PCs.data, a.PCs.cols(), a.mid_near_pairs.data, M};
    const FurtherInput further_in{a.seed + static_cast<std::uint32_t>(a.num_mid_near_pairs * static_cast<std::uint32_t>(n)),
                                  n, a.neighbor_pairs.data, K, a.further_pairs.data, F};
    if (serial) {
        sample_mid_near_pairs(mid_in, random, 0, n);
        sample_further_pairs(further_in, random, 0, n);
    } else {
        rt::unlocked([&] {
            for_cells_balanced(n, shares, [&](std::size_t b, std::size_t e) { sample_mid_near_pairs(mid_in, random, b, e); },
                               kSampleBlock);
            for_cells_balanced(n, shares, [&](std::size_t b, std::size_t e) { sample_further_pairs(further_in, random, b, e); },
                               kSampleBlock);
        });
    }

    const LayoutState st{n, a.PCs.data, a.PCs.cols(), a.embedding.data, a.momentum.data, a.velocity.data,
                         a.gradients.data};
    const Schedule schedule{a.p1, a.p2, a.p3, a.learning_rate, a.max_distance};
    const float max_distance2 = a.max_distance * a.max_distance;
    const auto redraw_cells = [&](std::uint32_t t, const float* embedding, std::size_t b, std::size_t e) {
        const FurtherInput redraw_in{a.seed + t, n, a.neighbor_pairs.data, K, a.further_pairs.data, F};
        resample_further_pairs(redraw_in, embedding, max_distance2, random, b, e);
    };
    const PairMatrix matrices[3] = {{a.neighbor_pairs.data, n, K}, {a.mid_near_pairs.data, n, M},
                                    {a.further_pairs.data, n, F}};

    if (serial) {
        initialise(st, 0, n);
        optimisation_loop<Local>(
            schedule,
            [&](const IterationTerms& terms, float a_t) {
                gradient_serial(st, terms, matrices[0], matrices[1], matrices[2]);
                adam(st, a_t, 0, n, st.embedding);
            },
            [&](std::uint32_t t) {
                if (n == 0) return;
                rt::unlocked([&] { rt::run_shares(1, [&](std::uint64_t) { redraw_cells(t, st.embedding, 0, n); }); });
            },
            [] { rt::check_signals(); });
        return;
    }

    // Per-cell partner lists. The cursors are made here, once, so that no
    // list is ever left unfilled under the gradient.
    std::vector<std::uint32_t> cursors[3] = {std::vector<std::uint32_t>(n), std::vector<std::uint32_t>(n),
                                             std::vector<std::uint32_t>(n)};
    const PartnerLists lists[3] = {lists_of(a.neighbor_pair_indices, a.neighbor_pair_indptr),
                                   lists_of(a.mid_near_pair_indices, a.mid_near_pair_indptr),
                                   lists_of(a.further_pair_indices, a.further_pair_indptr)};
    const auto reformat = [&](std::size_t kind) {
        reformat_for_parallel(matrices[kind], T > 1, lists[kind], cursors[kind].data());
    };

    if (shares == 1) {
        // One share: the gradient in the lists' order straight from the pair
        // matrices (gradient_in_list_order), with the bits of every team and
        // each pair's term formed once; Adam in place. The lists are
        // the call's output alone here: the further ones are made once, from
        // the pairs the last redraw left.
        rt::unlocked([&] {
            reformat(0);
            reformat(1);
        });
        rt::check_signals();
        rt::unlocked([&] {
            initialise(st, 0, n);
            optimisation_loop<Local>(
                schedule,
                [&](const IterationTerms& terms, float a_t) {
                    gradient_in_list_order(st, terms, matrices[0], matrices[1], matrices[2]);
                    adam(st, a_t, 0, n, st.embedding);
                },
                [&](std::uint32_t t) { redraw_cells(t, st.embedding, 0, n); }, [] { rt::check_signals(); });
            reformat(2);
        });
        return;
    }

    rt::unlocked([&] {
        if (shares >= 3)
            rt::run_shares(3, reformat);
        else
            for (std::size_t kind = 0; kind < 3; ++kind) reformat(kind);
    });
    rt::check_signals();

    // Two layout buffers: a block's cells take their gradient from the current
    // one and their Adam move into the other, so one region per iteration
    // suffices (the moves wait for every gradient of the iteration).
    std::vector<float> spare(2 * n);
    const auto constant = [](const PartnerLists& l) { return ConstLists{l.indices, l.indptr}; };
    const ConstLists nn = constant(lists[0]), mn = constant(lists[1]), fp = constant(lists[2]);
    rt::unlocked([&] {
        LayoutState current = st;
        float* other = spare.data();
        const auto settle = [&] {  // the layout of the last iteration into `embedding`
            if (current.embedding != st.embedding) std::copy(current.embedding, current.embedding + 2 * n, st.embedding);
        };
        for_cells_balanced(n, shares, [&](std::size_t b, std::size_t e) { initialise(st, b, e); });
        optimisation_loop<Local>(
            schedule,
            [&](const IterationTerms& terms, float a_t) {
                for_cells_balanced(n, shares, [&](std::size_t b, std::size_t e) {
                    gradient_cells(current, terms, nn, mn, fp, b, e);
                    adam(current, a_t, b, e, other);
                }, kGradientBlock);
                std::swap(current.embedding, other);
            },
            [&](std::uint32_t t) {
                for_cells_balanced(n, shares, [&](std::size_t b, std::size_t e) { redraw_cells(t, current.embedding, b, e); },
                                   kRedrawBlock);
                reformat(2);
            },
            [&] {
                try {
                    rt::check_signals();
                } catch (...) {
                    settle();
                    throw;
                }
            });
        settle();
    });
}

#define SORVANE_LAYOUT_ARRAYS                                                                                    \
    "PCs", "embedding", "momentum", "velocity", "gradients", "total_distances", "neighbor_pairs", "mid_near_pairs", \
        "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",                  \
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",            \
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations", \
        "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate"

#define SORVANE_LAYOUT_PARAMS                                                                                        \
    View<const float, 2> PCs, View<float, 2> embedding, View<float, 2> momentum, View<float, 2> velocity,            \
        View<float, 2> gradients, View<float> total_distances, View<unsigned int, 2> neighbor_pairs,                 \
        View<unsigned int, 2> mid_near_pairs, View<unsigned int, 2> further_pairs,                                   \
        View<unsigned int> neighbor_pair_indices, View<unsigned int> neighbor_pair_indptr,                           \
        View<unsigned int> mid_near_pair_indices, View<unsigned int> mid_near_pair_indptr,                           \
        View<unsigned int> further_pair_indices, View<unsigned int> further_pair_indptr,                             \
        View<const unsigned int, 2> neighbors, View<const float, 2> distances, unsigned int num_neighbors,           \
        unsigned int num_extra_neighbors, unsigned int num_mid_near_pairs, unsigned int num_further_pairs,           \
        unsigned int num_phase_1_iterations, unsigned int num_phase_2_iterations,                                    \
        unsigned int num_phase_3_iterations, float learning_rate

#define SORVANE_LAYOUT_VALUES(max_distance)                                                                         \
    LayoutArgs {                                                                                                    \
        PCs, embedding, momentum, velocity, gradients, total_distances, neighbor_pairs, mid_near_pairs,             \
            further_pairs, neighbor_pair_indices, neighbor_pair_indptr, mid_near_pair_indices, mid_near_pair_indptr, \
            further_pair_indices, further_pair_indptr, neighbors, distances, num_neighbors, num_extra_neighbors,    \
            num_mid_near_pairs, num_further_pairs, num_phase_1_iterations, num_phase_2_iterations,                  \
            num_phase_3_iterations, learning_rate, max_distance, seed, match_parallel, neighbors_key, num_threads   \
    }

struct Pacmap {
    static constexpr const char* name = "pacmap";
    static constexpr const char* args[] = {SORVANE_LAYOUT_ARRAYS, "seed", "match_parallel", "neighbors_key",
                                           "num_threads"};
    static void run(SORVANE_LAYOUT_PARAMS, unsigned long long seed, bool match_parallel, PyObject* neighbors_key,
                    unsigned int num_threads) {
        layout<false>(SORVANE_LAYOUT_VALUES(0.0f));
    }
};

struct Localmap {
    static constexpr const char* name = "localmap";
    static constexpr const char* args[] = {SORVANE_LAYOUT_ARRAYS, "max_distance", "seed", "match_parallel",
                                           "neighbors_key", "num_threads"};
    static void run(SORVANE_LAYOUT_PARAMS, float max_distance, unsigned long long seed, bool match_parallel,
                    PyObject* neighbors_key, unsigned int num_threads) {
        layout<true>(SORVANE_LAYOUT_VALUES(max_distance));
    }
};

#undef SORVANE_LAYOUT_ARRAYS
#undef SORVANE_LAYOUT_PARAMS
#undef SORVANE_LAYOUT_VALUES

// ---------------------------------------------------------------- set-up

void setup(PyObject* module) {
    rt::import_capi(rt::level_module("coreops").c_str(), g_random_normal, g_random_uniform, g_srand, g_randint,
                    g_heap_sort, g_heap_replace_top);
    rt::add_functions(module, {
                                  &rt::declare<Pacmap>(),
                                  &rt::declare<Localmap>(),
                                  &rt::declare<UmapFuzzyWeights>(),
                                  &rt::declare<UmapOptimize>(),
                              });
}

const rt::ModuleSpec spec = {"embed", {}, setup};

}  // namespace
}  // namespace sorvane::embed

SORVANE_MODULE(embed, sorvane::embed::spec)
