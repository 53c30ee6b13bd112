"""embed: UMAP weights and layout, PaCMAP and LocalMAP on 200k cells with 50
principal components and neighbours from scipy's cKDTree, against umap-learn
(fuzzy_simplicial_set, optimize_layout_euclidean on its graph of the same
neighbours, JIT warmed) and the pacmap package (given the same neighbour
pairs). The peers run in their own parallel modes; they are skipped when not
installed."""

import numpy as np
from scipy.spatial import cKDTree

from bench import Case

import sorvane

em = sorvane.load("embed")

CELLS, DIMS = 200_000, 50
K_UMAP, EPOCHS = 15, 200
K_PAIRS, EXTRA, MID_NEAR, FURTHER = 10, 5, 5, 20
ITERATIONS = (100, 100, 250)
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
