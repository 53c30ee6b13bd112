"""embed: UMAP weights and layout, PaCMAP and LocalMAP on 200k cells with 50
principal components and neighbours from scipy's cKDTree, against umap-learn
(fuzzy_simplicial_set, optimize_layout_euclidean on its graph of the same
neighbours, JIT warmed) and the pacmap package (given the same neighbour
pairs). The peers run in their own parallel modes; they are skipped when not
installed.

The pipeline run (``python bench/bench_embed.py``, not part of bench.py): the
UMAP layout of the 200k x 50 principal components of
pipeline_data.pipeline_pcs(), on the graph of their 15 nearest other cells from
nearfind (searching 12 of 400 centrofit clusters), weighted by
umap_fuzzy_weights: 3M directed edges, 200 epochs, a = 1.577, b = 0.8951,
5 negative samples per used edge. umap-learn's ``optimize_layout_euclidean``
(``optimizer="compatibility"``, its plain stochastic gradient; ``move_other``,
as its own fit moves both ends of an edge) gets the same edges, with epochs per
sample from our weights, and the same start: the first two PCs scaled to
[0, 10]. Its JIT is warmed on a small graph first; numba's threads are set to
the count timed. Both sides run at 1 thread and at 4, alternating, medians of
--repeat runs. Each thread count runs twice: on an idle machine, and with every
CPU outside the call's own busy with one spinning process each (the call is
pinned to CPUs 0 … t−1, the load to the others). The tables give ns per edge
and epoch, the ratio to umap-learn and our scaling from 1 thread.
"""

import argparse
import multiprocessing
import os
import statistics
import time

import numpy as np
from scipy.spatial import cKDTree

import smoke
from bench import Case
from pipeline_data import pipeline_pcs

import sorvane

em = sorvane.load("embed")

CELLS, DIMS = smoke.size(200_000, 2_000), 50
K_UMAP, EPOCHS = 15, smoke.size(200, 20)
K_PAIRS, EXTRA, MID_NEAR, FURTHER = 10, 5, 5, 20
ITERATIONS = smoke.size((100, 100, 250), (10, 10, 20))
A, B = 1.577, 0.8951  # UMAP's curve for min_dist 0.1


def principal_components(seed=0):
    """Clustered cells whose spread falls off along the components, as PCs do."""
    rng = np.random.default_rng(seed)
    scale = (1.0 / np.arange(1, DIMS + 1) ** 0.8).astype(np.float32)
    centres = rng.normal(size=(30, DIMS)).astype(np.float32) * 6 * scale
    labels = rng.integers(0, 30, CELLS)
    return (centres[labels] + rng.normal(size=(CELLS, DIMS)).astype(np.float32) * scale).astype(np.float32)


def neighbours(X, k):
    """k nearest other cells: indices and Euclidean distances, self excluded."""
    dist, idx = cKDTree(X).query(X, k + 1, workers=-1)
    return idx[:, 1:].astype(np.uint32), dist[:, 1:].astype(np.float32)


def layout_arrays(X, neighbors, distances):
    n = len(X)
    z = lambda *shape, dtype=np.float32: np.zeros(shape, dtype)  # noqa: E731
    return dict(
        PCs=X, embedding=z(n, 2), momentum=z(n, 2), velocity=z(n, 2), gradients=z(n, 2), total_distances=z(n),
        neighbor_pairs=z(n, K_PAIRS, dtype=np.uint32), mid_near_pairs=z(n, MID_NEAR, dtype=np.uint32),
        further_pairs=z(n, FURTHER, dtype=np.uint32),
        neighbor_pair_indices=z(2 * n * K_PAIRS, dtype=np.uint32), neighbor_pair_indptr=z(n + 1, dtype=np.uint32),
        mid_near_pair_indices=z(2 * n * MID_NEAR, dtype=np.uint32), mid_near_pair_indptr=z(n + 1, dtype=np.uint32),
        further_pair_indices=z(2 * n * FURTHER, dtype=np.uint32), further_pair_indptr=z(n + 1, dtype=np.uint32),
        neighbors=neighbors, distances=distances, num_neighbors=K_PAIRS, num_extra_neighbors=EXTRA,
        num_mid_near_pairs=MID_NEAR, num_further_pairs=FURTHER, num_phase_1_iterations=ITERATIONS[0],
        num_phase_2_iterations=ITERATIONS[1], num_phase_3_iterations=ITERATIONS[2], learning_rate=1.0)


def umap_reference(X, idx, dist):
    """umap-learn's weights and layout on the same neighbours (self first, as it
    expects), or None when it is not installed."""
    try:
        from umap.layouts import optimize_layout_euclidean
        from umap.umap_ import fuzzy_simplicial_set, make_epochs_per_sample
    except ImportError:
        return None, None
    knn_idx = np.hstack([np.arange(len(X))[:, None], idx[:, :K_UMAP - 1]]).astype(np.int64)
    knn_dist = np.hstack([np.zeros((len(X), 1), np.float32), dist[:, :K_UMAP - 1]])

    def weights():
        return fuzzy_simplicial_set(X, K_UMAP, np.random.RandomState(0), "euclidean", knn_indices=knn_idx,
                                    knn_dists=knn_dist)[0]

    graph = weights().tocoo()
    epochs_per_sample = make_epochs_per_sample(graph.data, EPOCHS)
    start = X[:, :2].astype(np.float32)

    def layout(n_epochs=EPOCHS, g=graph, eps=epochs_per_sample, init=start):
        e = np.ascontiguousarray(init, dtype=np.float32)
        e = 10 * (e - e.min(0)) / (e.max(0) - e.min(0))
        rng_state = np.random.RandomState(0).randint(np.iinfo(np.int32).min + 1, np.iinfo(np.int32).max - 1,
                                                     3).astype(np.int64)
        return optimize_layout_euclidean(e, e, g.row, g.col, n_epochs, g.shape[1], eps, A, B, rng_state,
                                         gamma=1.0, initial_alpha=1.0, negative_sample_rate=5, parallel=True,
                                         optimizer="compatibility")

    small = graph.tocsr()[:1000, :1000].tocoo()  # compile the JIT before timing
    layout(2, small, make_epochs_per_sample(small.data, 2), start[:1000])
    return weights, layout


def pacmap_reference(X, neighbor_pairs, local):
    try:
        import pacmap
    except ImportError:
        return None
    pairs = np.stack([np.repeat(np.arange(len(X)), K_PAIRS), neighbor_pairs.ravel()], 1).astype(np.int32)
    cls = pacmap.LocalMAP if local else pacmap.PaCMAP

    def run(data=X, p=pairs):
        return cls(n_neighbors=K_PAIRS, MN_ratio=MID_NEAR / K_PAIRS, FP_ratio=FURTHER / K_PAIRS, pair_neighbors=p,
                   num_iters=ITERATIONS, apply_pca=False).fit_transform(data, init="pca")

    small = pairs[: 1000 * K_PAIRS]
    run(X[:1000], small[small[:, 1] < 1000]) if (small[:, 1] < 1000).all() else None  # warm the JIT where possible
    return run


def cases():
    X = principal_components()
    idx, dist = neighbours(X, K_PAIRS + EXTRA)
    squared = dist * dist
    shape = f"{CELLS // 1000}k cells, {DIMS} PCs"

    # UMAP: weights of the 15 neighbours, then 200 epochs over the directed
    # neighbour edges.
    data = np.zeros(CELLS * K_UMAP, np.float32)
    knn_squared = np.ascontiguousarray(squared[:, :K_UMAP])
    ref_weights, ref_layout = umap_reference(X, idx, dist)
    yield Case(f"umap_fuzzy_weights {shape}, k {K_UMAP}", lambda t: em.umap_fuzzy_weights(knn_squared, data, t),
               ref_weights, "umap-learn fuzzy_simplicial_set")
    em.umap_fuzzy_weights(knn_squared, data, 0)
    head = np.repeat(np.arange(CELLS, dtype=np.int32), K_UMAP)
    tail = idx[:, :K_UMAP].astype(np.int32).ravel()
    start = X[:, :2].copy()

    def umap_layout(t):
        e = start.copy()
        em.umap_optimize(e, head, tail, data, EPOCHS, A, B, 1.0, 1.0, 5, 0, t)
        return e

    yield Case(f"umap_optimize {shape}, k {K_UMAP}, {EPOCHS} epochs", umap_layout, ref_layout,
               "umap-learn optimize_layout_euclidean (parallel)")

    # PaCMAP and LocalMAP: 450 iterations; the peers get our neighbour pairs.
    arrays = layout_arrays(X, idx, squared)
    em.pacmap(**arrays, seed=0, match_parallel=False, neighbors_key="neighbors", num_threads=0)
    neighbor_pairs = arrays["neighbor_pairs"].copy()
    yield Case(f"pacmap {shape}, 450 iterations",
               lambda t: em.pacmap(**arrays, seed=0, match_parallel=False, neighbors_key="neighbors", num_threads=t),
               pacmap_reference(X, neighbor_pairs, False), "pacmap.PaCMAP (numba)")
    yield Case(f"localmap {shape}, 450 iterations",
               lambda t: em.localmap(**arrays, max_distance=10.0, seed=0, match_parallel=False,
                                     neighbors_key="neighbors", num_threads=t),
               pacmap_reference(X, neighbor_pairs, True), "pacmap.LocalMAP (numba)")


# ---------------------------------------------------------------- pipeline run

PIPELINE_K, PIPELINE_CLUSTERS, PIPELINE_SEARCHED = 15, smoke.size(400, 40), 12
# numba takes no more threads than CPUs: a small run on fewer than 4 takes all.
THREADS = (1, smoke.size(4, min(4, len(os.sched_getaffinity(0)))))


def pipeline_graph():
    """Edges (head, tail as int32), weights and the start layout of the
    pipeline cells: each cell's 15 nearest other cells by nearfind."""
    cf, nf = sorvane.load("centrofit"), sorvane.load("nearfind")
    X, _, _ = pipeline_pcs()
    n, d = X.shape
    k, K, s = PIPELINE_K, PIPELINE_CLUSTERS, PIPELINE_SEARCHED
    out = [np.zeros(n, np.uint32), np.zeros((K, d), np.float32), np.zeros((K, d), np.float32),
           np.zeros(K, np.uint32), np.zeros(n, np.float32), np.zeros(n, np.float32)]
    passes = cf.centrofit(X, *out, True, 5, 20, 1e-4, 2.0, 1024, 7, True, os.cpu_count())
    order = np.argsort(out[0], kind="stable").astype(np.uint32)
    found, squared = np.zeros((n, k), np.uint32), np.zeros((n, k), np.float32)
    nf.nearfind_self(np.ascontiguousarray(X[order]), order, out[2] if passes % 2 else out[1], out[3], found, squared,
                     out[5][order], np.zeros((n, s), np.float32), np.zeros((n, s), np.uint32), k, s, 1024, 2048, True,
                     os.cpu_count())
    neighbors, distances = np.empty_like(found), np.empty_like(squared)
    neighbors[order], distances[order] = found, squared  # rows back in cell order
    weights = np.zeros(n * k, np.float32)
    em.umap_fuzzy_weights(distances, weights, os.cpu_count())
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    tail = neighbors.astype(np.int32).ravel()
    start = X[:, :2].astype(np.float32)
    start = np.ascontiguousarray(10 * (start - start.min(0)) / (start.max(0) - start.min(0)), np.float32)
    return head, tail, weights, start


def umap_learn_layout(head, tail, weights, start, epochs):
    """run(threads) of umap-learn on our edges, or None when it is missing."""
    try:
        import numba
        from umap.layouts import optimize_layout_euclidean
        from umap.umap_ import make_epochs_per_sample
    except ImportError:
        return None

    def layout(threads, n_epochs=epochs, h=head, t=tail, w=weights, init=start):
        numba.set_num_threads(threads)
        e = init.copy()
        rng_state = np.random.RandomState(0).randint(np.iinfo(np.int32).min + 1, np.iinfo(np.int32).max - 1,
                                                     3).astype(np.int64)
        return optimize_layout_euclidean(e, e, h, t, n_epochs, len(e), make_epochs_per_sample(w, n_epochs), A, B,
                                         rng_state, gamma=1.0, initial_alpha=1.0, negative_sample_rate=5,
                                         parallel=True, move_other=True, optimizer="compatibility")

    few = head < 1000  # compile the JIT (serial and parallel) before timing
    for threads in THREADS:
        layout(threads, 2, head[few], tail[few] % 1000, weights[few], start[:1000])
    return layout


def spin():
    while True:
        pass


def pin(cpus):
    """Every thread of this process (the thread pools too) onto `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:  # a thread that has just ended
            pass


def busy_others(threads, cpus):
    """This process pinned to the first `threads` of `cpus`, and one spinning
    process on each of the others; returns the processes."""
    procs = []
    for cpu in cpus[threads:]:
        p = multiprocessing.Process(target=spin, daemon=True)
        p.start()
        os.sched_setaffinity(p.pid, {cpu})
        procs.append(p)
    pin(set(cpus[:threads]))
    return procs


def load_before(path):
    """Another build of embed (an .so file), to time the code before a change
    in the same run: loaded under another package name, it binds the coreops
    of this build."""
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader("sorvane_before.embed", path)
    spec = importlib.util.spec_from_file_location("sorvane_before.embed", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def pipeline(repeat, epochs, before):
    head, tail, weights, start = pipeline_graph()
    edges = len(head)
    reference = umap_learn_layout(head, tail, weights, start, epochs)

    def ours(module):
        def run(threads, n_epochs=epochs):
            e = start.copy()
            module.umap_optimize(e, head, tail, weights, n_epochs, A, B, 1.0, 1.0, 5, 0, threads)
            return e
        return run

    sides = {"ours": ours(em)}
    if before:
        sides["ours before"] = ours(load_before(before))
    if reference is not None:
        sides["umap-learn"] = reference
    print(f"UMAP layout of {len(start):,} pipeline cells: {edges:,} edges (k = {PIPELINE_K}), {epochs} epochs, "
          f"mean weight {weights.mean():.3f}; median of {repeat} alternating runs\n")
    print("| machine | threads | implementation | time | ns per edge and epoch | umap-learn / it | scaling from 1 thread |")
    print("|---|---|---|---|---|---|---|")
    cpus = sorted(os.sched_getaffinity(0))
    for load in ("idle", "others busy"):
        one = {}
        for threads in THREADS:
            procs = busy_others(threads, cpus) if load != "idle" else []
            try:
                times = {name: [] for name in sides}
                for name, run in sides.items():  # warm-up: thread pools, page faults
                    run(threads, n_epochs=2)
                for _ in range(repeat):
                    for name, run in sides.items():
                        begin = time.perf_counter()
                        run(threads)
                        times[name].append(time.perf_counter() - begin)
            finally:
                for p in procs:
                    p.kill()
                pin(set(cpus))
            t = {name: statistics.median(v) for name, v in times.items()}
            peer = t.get("umap-learn", float("nan"))
            for name, seconds in t.items():
                one.setdefault(name, seconds)
                print(f"| {load} | {threads} | {name} | {seconds:.3g} s | {seconds / edges / epochs * 1e9:.3g} "
                      f"| {peer / seconds:.2f}x | {one[name] / seconds:.2f}x |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--epochs", type=int, default=EPOCHS)
    parser.add_argument("--before", help="an embed .so of an earlier build, timed beside this one")
    args = parser.parse_args()
    pipeline(args.repeat, args.epochs, args.before)


if __name__ == "__main__":
    main()
