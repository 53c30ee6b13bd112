"""harmonize: harmony on 500k cells × 50 PCs (10 batches, 100 clusters)
against harmonypy from the same starting centroids and parameters, per outer
iteration and to convergence; normalize_rows (1M × 50) against a multi-threaded
NumPy add moving the same bytes (the triad's traffic: two reads, one write);
label_transfer (1M queries, k 30, 50 types) against a NumPy vote.

Notes after each case give what the table cannot: iterations run, the
correlation of the corrected PCs with harmonypy's, bandwidth in GB/s."""

import contextlib
import io
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from bench import Case, available_cores

import sorvane

hz = sorvane.load("harmonize")

CELLS, PCS, BATCHES, CLUSTERS = 500_000, 50, 10, 100
THETA, SIGMA, ALPHA, BLOCK, TOL, TOL_CLUSTER, KMEANS = 2.0, 0.1, 0.2, 0.05, 1e-2, 1e-3, 4
CHUNK = 256


def note(text):
    print(f"| note | {text} | | | | | | |", flush=True)


def harmony_data(seed=0):
    """Clustered PCs with a per-batch shift, and harmonypy's own starting
    centroids (its initialisation, run without iterations)."""
    import harmonypy
    import pandas as pd

    rng = np.random.default_rng(seed)
    labels = rng.integers(0, BATCHES, CELLS)
    centres = rng.normal(size=(40, PCS)) * 3
    shift = rng.normal(size=(BATCHES, PCS))
    X = (centres[rng.integers(0, 40, CELLS)] + rng.normal(size=(CELLS, PCS)) + shift[labels]).astype(np.float32)
    meta = pd.DataFrame({"batch": labels.astype(str)})
    with contextlib.redirect_stderr(io.StringIO()):
        start = harmonypy.run_harmony(X, meta, ["batch"], theta=THETA, sigma=SIGMA, nclust=CLUSTERS,
                                      max_iter_harmony=0, verbose=False, random_state=0)
    Y = np.ascontiguousarray(np.asarray(start.Y, np.float32).T)  # K × D
    Z = (X / np.linalg.norm(X, axis=1, keepdims=True)).astype(np.float32)
    return X, Z, Y, labels.astype(np.uint32), meta


def harmony_cases():
    import harmonypy

    X, Z0, Y0, labels, meta = harmony_data()
    R = np.empty((CELLS, CLUSTERS), np.float32)
    last = {}

    def ours(iterations):
        def run(t):
            Z, Y = Z0.copy(), Y0.copy()
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                hz.harmony(X, Z, Y, R, labels, BATCHES, iterations, KMEANS, BLOCK, TOL, True, TOL_CLUSTER, THETA,
                           0.0, ALPHA, SIGMA, CHUNK, 0, True, t)
            last["ours"] = Z, out.getvalue().count("Completed")
        return run

    def theirs(iterations):
        def run():
            with contextlib.redirect_stderr(io.StringIO()):
                ho = harmonypy.run_harmony(X, meta, ["batch"], theta=THETA, sigma=SIGMA, nclust=CLUSTERS,
                                           max_iter_harmony=iterations, max_iter_kmeans=KMEANS, block_size=BLOCK,
                                           epsilon_harmony=TOL, epsilon_cluster=TOL_CLUSTER, alpha=ALPHA,
                                           verbose=False, random_state=0)
            Zc = np.asarray(ho.Z_corr)
            last["theirs"] = Zc if Zc.shape == (CELLS, PCS) else Zc.T, len(ho.objective_harmony) - 1
        return run

    for iterations, label in ((1, "1 outer iteration"), (10, "to convergence (at most 10)")):
        yield Case(f"harmony 500k × 50, 10 batches, 100 clusters, {label}", ours(iterations), theirs(iterations),
                   "harmonypy")
        (z, ours_its), (zc, their_its) = last["ours"], last["theirs"]
        corr = min(np.corrcoef(z[:, j], zc[:, j])[0, 1] for j in range(PCS))
        note(f"iterations: ours {ours_its}, harmonypy {their_its}; lowest per-PC correlation of corrected PCs "
             f"{corr:.4f}")


def threaded(fn, n, cores):
    """fn(begin, end) over `cores` slices of n items in Python threads (NumPy
    releases the lock in its loops)."""
    bounds = np.linspace(0, n, cores + 1).astype(np.int64)
    with ThreadPoolExecutor(cores) as pool:
        list(pool.map(lambda i: fn(bounds[i], bounds[i + 1]), range(cores)))


def normalize_case():
    rows, cols = 1_000_000, 50
    rng = np.random.default_rng(1)
    arr = rng.normal(size=(rows, cols)).astype(np.float32)
    out = np.empty_like(arr)
    out.fill(0)
    moved = 2 * arr.nbytes  # one read, one write
    # The same bytes as three streams (two read, one written).
    n = moved // 12
    a, b, c = np.zeros(n, np.float32), np.ones(n, np.float32), np.ones(n, np.float32)
    cores = available_cores()
    reference = lambda: threaded(lambda s, e: np.add(b[s:e], c[s:e], out=a[s:e]), n, cores)
    yield Case(f"normalize_rows 1M × 50 float32 ({moved >> 20} MiB moved)",
               lambda t: hz.normalize_rows(arr, out, t, False), reference,
               f"NumPy add, {cores} threads, same bytes")
    note(f"normalize_rows moves {moved / 1e9:.2f} GB; '{cores}t vs ref' is its share of the add's bandwidth")


def label_case():
    queries, refs, k, types = 1_000_000, 1_000_000, 30, 50
    rng = np.random.default_rng(2)
    column = rng.integers(0, types, refs).astype(np.uint32)
    # Neighbours mostly of one type, as after a good neighbour search.
    home = rng.integers(0, refs, queries)
    neighbors = np.where(rng.random((queries, k)) < 0.7, home[:, None], rng.integers(0, refs, (queries, k)))
    neighbors = neighbors.astype(np.uint32)
    outs = (np.empty(queries, np.uint32), np.empty(queries, np.float32), np.empty(queries, np.uint32),
            np.empty(queries, np.float32))

    def numpy_vote():
        labels = column[neighbors].astype(np.int64)
        counts = np.bincount((np.arange(queries)[:, None] * types + labels).ravel(),
                             minlength=queries * types).reshape(queries, types)
        best = counts.argmax(1)
        top = counts[np.arange(queries), best]
        counts[np.arange(queries), best] = -1
        second = counts.argmax(1)
        return best, top / k, second, counts[np.arange(queries), second] / k

    yield Case("label_transfer 1M queries, k 30, 50 types, two best",
               lambda t: hz.label_transfer(neighbors, column, types, *outs, t), numpy_vote, "NumPy vote")


def cases():
    yield from harmony_cases()
    yield from normalize_case()
    yield from label_case()
