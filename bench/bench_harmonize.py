"""harmonize: harmony on 500k cells × 50 PCs (10 batches, 100 clusters)
against harmonypy from the same starting centroids and parameters, per outer
iteration and to convergence; normalize_rows (1M × 50) against a multi-threaded
NumPy add moving the same bytes (the triad's traffic: two reads, one write);
label_transfer (1M queries, k 30, 50 types) against a NumPy vote.

Notes after each case give what the table cannot: iterations run, the
correlation of the corrected PCs with harmonypy's, bandwidth in GB/s.

notes(): the pipeline case, harmony on the pipeline's principal components
(bench/pipeline_data.py: 200k cells × 50 PCs, 10 cell types, 4 batches) against
harmonypy, at 1 thread and at 4 in one run, medians of alternating runs:
- both sides get the same cells, batches, parameters (100 clusters, theta 2,
  sigma 0.1, block 0.05, ridge alpha 0.2, tau 0) and the same starting
  centroids (harmonypy's own initialisation, run without iterations);
- two settings: harmonypy's defaults to convergence (at most 4 clustering
  iterations of tolerance 1e-3 per outer iteration, tolerance 1e-2), and five
  outer iterations each with up to 20 clustering iterations of tolerance 1e-5;
- harmonypy runs under threadpoolctl limits and with ``ncores`` set to the
  same count (with ``ncores=0`` it takes every core whatever the limits);
- the lowest per-PC correlation of the corrected PCs, ours against harmonypy's
  (scaled to unit rows where our last iteration did not converge, since ours
  then returns unit rows).
Run it alone with ``python bench/bench_harmonize.py [--repeat 3]``; ``--before
PATH`` adds a column timing another build of the harmonize module (a .so).
On a shared machine OMP_WAIT_POLICY=PASSIVE keeps waiting threads from
spinning against the call's own.
"""

import argparse
import contextlib
import io
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import smoke
from bench import PEER_MISSING, Case, available_cores, missing_peer
from pipeline_data import pipeline_pcs

import sorvane

hz = sorvane.load("harmonize")

CELLS, PCS, BATCHES, CLUSTERS = smoke.size(500_000, 2_000), 50, 10, smoke.size(100, 10)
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
    rows, cols = smoke.size(1_000_000, 2_000), 50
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
    queries, refs, k, types = *smoke.size((1_000_000, 1_000_000), (2_000, 2_000)), 30, 50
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


# ---------------------------------------------------------------- the pipeline case

PIPELINE_CLUSTERS, PIPELINE_CHUNK, PIPELINE_THREADS = smoke.size(100, 10), 192, (1, 4)
PIPELINE_COMMON = dict(theta=2.0, sigma=0.1, block=0.05, alpha=0.2)
PIPELINE_SETTINGS = {
    "harmonypy's defaults, to convergence": dict(iterations=10, clustering=4, clustering_tolerance=1e-3,
                                                  tolerance=1e-2),
    "5 outer iterations, up to 20 clustering iterations": dict(iterations=5, clustering=20,
                                                               clustering_tolerance=1e-5, tolerance=None),
}
TARGETS = {1: 2.0, 4: 2.5}


def load_harmonize(path):
    """The harmonize module of another build, from its .so."""
    import importlib.util

    name = f"sorvane.{sorvane.best_level()}.harmonize"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pipeline_inputs():
    """The pipeline's PCs and batches, their unit rows, and harmonypy's starting
    centroids for them."""
    import harmonypy
    import pandas as pd

    X, _, batch = pipeline_pcs()
    meta = pd.DataFrame({"batch": batch.astype(str)})
    with contextlib.redirect_stderr(io.StringIO()):
        start = harmonypy.run_harmony(X, meta, ["batch"], theta=PIPELINE_COMMON["theta"],
                                      sigma=PIPELINE_COMMON["sigma"], nclust=PIPELINE_CLUSTERS, max_iter_harmony=0,
                                      verbose=False, random_state=0)
    Y = np.asarray(start.Y, np.float32)
    Y = np.ascontiguousarray(Y.T if Y.shape[0] != PIPELINE_CLUSTERS else Y)
    Z = (X / np.linalg.norm(X, axis=1, keepdims=True)).astype(np.float32)
    return X, Z, Y, batch.astype(np.uint32), meta


def pipeline_ours(module, inputs, setting, threads):
    """(seconds, corrected PCs, outer iterations, clustering iterations,
    converged) of one harmony call."""
    X, Z0, Y0, labels, _ = inputs
    Z, Y = Z0.copy(), Y0.copy()
    R = np.empty((len(X), PIPELINE_CLUSTERS), np.float32)
    tolerance = setting["tolerance"] if setting["tolerance"] is not None else -1e30
    out = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(out):
        module.harmony(X, Z, Y, R, labels, 4, setting["iterations"], setting["clustering"],
                       PIPELINE_COMMON["block"], tolerance, True, setting["clustering_tolerance"],
                       PIPELINE_COMMON["theta"], 0.0, PIPELINE_COMMON["alpha"], PIPELINE_COMMON["sigma"],
                       PIPELINE_CHUNK, 0, True, threads)
    seconds = time.perf_counter() - start
    text = out.getvalue()
    return seconds, Z, text.count("Completed"), text.count("Clustering iteration"), "Reached convergence" in text


def pipeline_theirs(inputs, setting, threads):
    """(seconds, corrected PCs, outer iterations, clustering iterations) of one
    harmonypy call limited to `threads`."""
    import harmonypy
    from threadpoolctl import threadpool_limits

    X, _, Y0, _, meta = inputs
    tolerance = setting["tolerance"] if setting["tolerance"] is not None else -1.0
    with threadpool_limits(threads), contextlib.redirect_stderr(io.StringIO()):
        start = time.perf_counter()
        ho = harmonypy.run_harmony(X, meta, ["batch"], theta=PIPELINE_COMMON["theta"],
                                   sigma=PIPELINE_COMMON["sigma"], nclust=PIPELINE_CLUSTERS,
                                   block_size=PIPELINE_COMMON["block"], max_iter_harmony=setting["iterations"],
                                   max_iter_kmeans=setting["clustering"],
                                   epsilon_cluster=setting["clustering_tolerance"], epsilon_harmony=tolerance,
                                   alpha=PIPELINE_COMMON["alpha"], verbose=False, random_state=0, ncores=threads)
        seconds = time.perf_counter() - start
    Zc = np.asarray(ho.Z_corr)
    Zc = Zc if Zc.shape == X.shape else Zc.T
    return seconds, Zc, len(ho.objective_harmony) - 1, int(np.sum(ho.kmeans_rounds))


def lowest_correlation(ours, theirs, converged):
    if not converged:  # our last iteration returns unit rows
        theirs = theirs / np.linalg.norm(theirs, axis=1, keepdims=True)
    return min(np.corrcoef(ours[:, j], theirs[:, j])[0, 1] for j in range(ours.shape[1]))


def pipeline_table(repeat=3, before=None):
    inputs = pipeline_inputs()
    builds = [("ours", hz)] + ([("before", load_harmonize(before))] if before else [])
    header = "| setting | threads | harmonypy | " + " | ".join(name for name, _ in builds) + \
             " | harmonypy / ours | target | outer iterations ours / theirs | clustering iterations ours / theirs " \
             "| lowest per-PC correlation |"
    lines = ["", f"harmony on the pipeline's PCs: {len(inputs[0]):,} cells × {inputs[0].shape[1]} PCs, 4 batches, "
             f"{PIPELINE_CLUSTERS} clusters, chunk_size {PIPELINE_CHUNK}; medians of {repeat} alternating runs", "",
             header, "|" + "---|" * (header.count("|") - 1)]
    for name, setting in PIPELINE_SETTINGS.items():
        for threads in PIPELINE_THREADS:
            times = {label: [] for label, _ in builds}
            times["harmonypy"] = []
            pipeline_ours(hz, inputs, setting, threads)  # warm-up: page faults, thread pools
            for _ in range(repeat):
                for label, module in builds:
                    seconds, Z, outer, clustering, converged = pipeline_ours(module, inputs, setting, threads)
                    times[label].append(seconds)
                    if label == "ours":
                        ours = (Z, outer, clustering, converged)
                seconds, Zc, their_outer, their_clustering = pipeline_theirs(inputs, setting, threads)
                times["harmonypy"].append(seconds)
            median = {label: statistics.median(values) for label, values in times.items()}
            Z, outer, clustering, converged = ours
            corr = lowest_correlation(Z, Zc, converged)
            lines.append(f"| {name} | {threads} | {median['harmonypy']:.3g} s | "
                         + " | ".join(f"{median[label]:.3g} s" for label, _ in builds)
                         + f" | {median['harmonypy'] / median['ours']:.2f}x | {TARGETS[threads]:.1f}x "
                         f"| {outer} / {their_outer} | {clustering} / {their_clustering} | {corr:.8f} |")
            print(lines[-1], file=sys.stderr, flush=True)
    return lines


def notes():
    return pipeline_table(smoke.size(3, 1))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", help="another build's harmonize .so, timed in its own column")
    args = parser.parse_args()
    try:
        for line in pipeline_table(args.repeat, args.before):
            print(line)
    except ModuleNotFoundError as error:
        if missing_peer(error) is None:
            raise
        print(f"{PEER_MISSING} ({missing_peer(error)}); pip install \".[bench]\" installs the peers")
