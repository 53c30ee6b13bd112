"""centrofit: k-means of 1M cells x 50 float32 principal components, k = 256
and 1,000, against faiss ``Kmeans`` and scikit-learn ``KMeans(algorithm="lloyd")``.

- Lloyd cases: ten passes, tolerance 0, every implementation starting from the
  same k random cells, so seeding stays out of the times. Ours makes eleven
  assignments (ten passes and the final one), as scikit-learn does; faiss makes
  ten. faiss trains on every cell (max_points_per_centroid = cells).
- The peers run at 1 thread and at all cores like ours: faiss through
  ``faiss.omp_set_num_threads``, scikit-learn through threadpoolctl (OpenMP and
  BLAS).
- Ours runs with ``is_mac`` set, so "1 thread" is the parallel path with one
  share. Every call of centrofit runs OpenBLAS on one thread, on the serial
  path (num_threads 1 without is_mac) as on the parallel one.
- Seeding cases: k-means|| (5 passes, oversampling 2) plus one pass against
  random cells plus one pass; the difference is the k-means|| seeding.
- notes(): our objective (sum of cell_norms + min_distances) against
  scikit-learn's inertia from the same cells, and once, at k = 256, each seeded
  its own way (k-means|| against k-means++, which alone takes minutes here).

On a shared machine run with OMP_WAIT_POLICY=PASSIVE: with threads that spin
while they wait, faiss (OpenMP around an OpenMP OpenBLAS) ran 30 to 40 times
slower under load.

The pipeline run (``python bench/bench_centrofit.py``, not part of bench.py):
the 200k x 50 principal components of pipeline_data.pipeline_pcs(), k = 200,
the time of one Lloyd pass at 1 thread and at 4, ours against scikit-learn
``KMeans(algorithm="lloyd")`` and faiss ``Kmeans`` from the same k cells (our
random initialisation's). A pass is timed as the difference of a run of
PASSES_LONG and one of PASSES_SHORT passes, divided by the difference, so
seeding, set-up and final assignment drop out; each implementation's runs
alternate with the others', and the table gives medians. Ours is timed on the
parallel path (is_mac, one share at 1 thread) and, at 1 thread, on the serial
path too. The inertia of each side's final centroids is recomputed in float64
by one function, so equal inertia means the same clustering. Run it with
OMP_WAIT_POLICY=PASSIVE on a shared machine (see above).
"""

import argparse
import statistics
import time

import numpy as np

import smoke
from bench import PEER_MISSING, Case, available_cores, format_seconds, missing_peer
from pipeline_data import pipeline_pcs

import sorvane

cf = sorvane.load("centrofit")

CELLS, DIMS = smoke.size(1_000_000, 5_000), 50
KS = smoke.size((256, 1000), (16, 40))
CHUNK = 1024  # tiles of 256 centroids: one tile for k = 256
SEED = 7
PASSES = 10
NOTES = []


def principal_components(seed=0):
    """400 groups of cells with the decaying spread of principal components."""
    rng = np.random.default_rng(seed)
    scale = (10.0 / np.sqrt(np.arange(1, DIMS + 1))).astype(np.float32)
    centres = rng.standard_normal((400, DIMS), dtype=np.float32) * (3 * scale)
    X = centres[rng.integers(0, 400, CELLS)]
    X += rng.standard_normal((CELLS, DIMS), dtype=np.float32) * scale
    return X


def outputs(k):
    return [np.zeros(CELLS, np.uint32), np.zeros((k, DIMS), np.float32), np.zeros((k, DIMS), np.float32),
            np.zeros(k, np.uint32), np.zeros(CELLS, np.float32), np.zeros(CELLS, np.float32)]


def centrofit(X, out, barbar, passes, threads):
    return cf.centrofit(X, *out, barbar, 5, passes, 0.0, 2.0, CHUNK, SEED, True, threads)


def objective(out):
    return float(out[5].sum(dtype=np.float64) + out[4].sum(dtype=np.float64))


def faiss_lloyd(X, initial):
    import faiss

    def run(threads):
        faiss.omp_set_num_threads(threads)
        km = faiss.Kmeans(DIMS, len(initial), niter=PASSES, max_points_per_centroid=CELLS, seed=SEED)
        km.train(X, init_centroids=initial)
        return km

    return run


def sklearn_lloyd(X, initial):
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits

    def run(threads):
        with threadpool_limits(threads):
            return KMeans(len(initial), init=initial, n_init=1, max_iter=PASSES, tol=0.0, algorithm="lloyd").fit(X)

    return run


def compare(label, ours, theirs):
    return f"{label}: ours {ours:.6g}, scikit-learn {theirs:.6g} ({100 * (ours / theirs - 1):+.3f} %)"


def cases():
    X = principal_components()
    cores = available_cores()
    for k in KS:
        out = outputs(k)
        centrofit(X, out, False, 1, cores)
        initial = out[1].copy()  # one pass leaves the initial centroids in `centroids`
        name = f"centrofit 1M x 50, k={k}: {PASSES} Lloyd passes"
        centrofit(X, out, False, PASSES, cores)
        fitted = sklearn_lloyd(X, initial)(cores)
        NOTES.append(compare(f"objective after {PASSES} passes from the same {k} cells", objective(out),
                             fitted.inertia_))
        yield Case(name, lambda t, out=out: centrofit(X, out, False, PASSES, t), faiss_lloyd(X, initial),
                   "faiss Kmeans", threaded_reference=True)
        yield Case(name, lambda t, out=out: centrofit(X, out, False, PASSES, t), sklearn_lloyd(X, initial),
                   "scikit-learn KMeans lloyd", threaded_reference=True)
        yield Case(f"centrofit 1M x 50, k={k}: k-means|| seeding + 1 pass",
                   lambda t, out=out: centrofit(X, out, True, 1, t),
                   lambda t, out=out: centrofit(X, out, False, 1, t), "random cells + 1 pass",
                   threaded_reference=True)


def notes():
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits

    X = principal_components()
    out = outputs(KS[0])
    centrofit(X, out, True, PASSES, available_cores())
    with threadpool_limits(available_cores()):
        fitted = KMeans(KS[0], n_init=1, max_iter=PASSES, tol=0.0, algorithm="lloyd", random_state=SEED).fit(X)
    return NOTES + [compare(f"objective after {PASSES} passes, k={KS[0]}, k-means|| against k-means++ seeding",
                            objective(out), fitted.inertia_)]


# ---------------------------------------------------------------- pipeline run

PIPELINE_K, PIPELINE_CHUNK = smoke.size(200, 100), 1024
PASSES_SHORT, PASSES_LONG = 1, smoke.size(11, 3)


def pipeline_outputs(n, k, d):
    return [np.zeros(n, np.uint32), np.zeros((k, d), np.float32), np.zeros((k, d), np.float32),
            np.zeros(k, np.uint32), np.zeros(n, np.float32), np.zeros(n, np.float32)]


def inertia(X, centroids, block=8192):
    """Sum of squared distances of the cells to their nearest centroid, float64."""
    C = centroids.astype(np.float64)
    c2 = (C**2).sum(1)
    total = 0.0
    for start in range(0, len(X), block):
        x = X[start:start + block].astype(np.float64)
        d = (x**2).sum(1)[:, None] - 2 * x @ C.T + c2[None]
        total += np.maximum(d.min(1), 0).sum()
    return total


def pipeline_sides(X, threads):
    """name -> run(passes) returning the final centroids, for one thread count;
    a peer that is not installed maps to the module name it lacks."""
    n, d = X.shape
    k = PIPELINE_K
    out = pipeline_outputs(n, k, d)
    cf.centrofit(X, *out, False, 5, 1, 0.0, 2.0, PIPELINE_CHUNK, SEED, True, 1)
    initial = out[1].copy()  # one pass leaves the initial centroids in `centroids`

    def ours(is_mac):
        def run(passes):
            p = cf.centrofit(X, *out, False, 5, passes, 0.0, 2.0, PIPELINE_CHUNK, SEED, is_mac, threads)
            return (out[2] if p % 2 else out[1]).copy()
        return run

    def sklearn():
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_limits

        def run(passes):
            with threadpool_limits(threads):
                fitted = KMeans(k, init=initial, n_init=1, max_iter=passes, tol=0.0, algorithm="lloyd").fit(X)
            assert fitted.n_iter_ == passes, "scikit-learn stopped early: the per-pass difference would be wrong"
            return fitted.cluster_centers_
        return run

    def faiss_kmeans():
        import faiss
        from threadpoolctl import threadpool_limits

        def run(passes):
            faiss.omp_set_num_threads(threads)
            with threadpool_limits(threads):
                km = faiss.Kmeans(d, k, niter=passes, max_points_per_centroid=n, seed=SEED)
                km.train(X, init_centroids=initial)
            return km.centroids
        return run

    sides = {"ours": ours(True)}
    if threads == 1:
        sides["ours, serial path"] = ours(False)
    for name, make in (("scikit-learn KMeans lloyd", sklearn), ("faiss Kmeans", faiss_kmeans)):
        try:
            sides[name] = make()
        except ModuleNotFoundError as error:
            if missing_peer(error) is None:
                raise
            sides[name] = missing_peer(error)
    return sides


def pipeline(repeat):
    X, _, _ = pipeline_pcs()
    print(f"k-means of {len(X):,} x {X.shape[1]} pipeline PCs, k = {PIPELINE_K}, chunk_size {PIPELINE_CHUNK}: "
          f"one Lloyd pass, median of {repeat} alternating runs\n")
    print(f"| threads | implementation | per Lloyd pass | its time / ours | inertia after {PASSES_LONG} passes "
          "| against ours |")
    print("|---|---|---|---|---|---|")
    for threads in (1, 4):
        sides = pipeline_sides(X, threads)
        missing = {name: module for name, module in sides.items() if isinstance(module, str)}
        sides = {name: run for name, run in sides.items() if name not in missing}
        times = {name: [] for name in sides}
        finals = {}
        for name, run in sides.items():  # warm-up: JIT, thread pools, page faults
            run(PASSES_SHORT)
        for _ in range(repeat):
            for name, run in sides.items():
                start = time.perf_counter()
                run(PASSES_SHORT)
                short = time.perf_counter() - start
                start = time.perf_counter()
                finals[name] = run(PASSES_LONG)
                long = time.perf_counter() - start
                times[name].append((long - short) / (PASSES_LONG - PASSES_SHORT))
        per_pass = {name: statistics.median(t) for name, t in times.items()}
        inertias = {name: inertia(X, final) for name, final in finals.items()}
        for name in sides:
            ratio = "-" if name == "ours" else f"{per_pass[name] / per_pass['ours']:.2f}x"
            print(f"| {threads} | {name} | {format_seconds(per_pass[name])} | {ratio} | {inertias[name]:.8g} "
                  f"| {inertias[name] / inertias['ours'] - 1:+.1e} |", flush=True)
        for name, module in missing.items():
            print(f"| {threads} | {name} | {PEER_MISSING} ({module}) | - | - | - |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    pipeline(parser.parse_args().repeat)


if __name__ == "__main__":
    main()
