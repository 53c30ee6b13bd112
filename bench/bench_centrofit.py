"""centrofit: k-means of 1M cells x 50 float32 principal components, k = 256
and 1,000, against faiss ``Kmeans`` and scikit-learn ``KMeans(algorithm="lloyd")``.

- Lloyd cases: ten passes, tolerance 0, every implementation starting from the
  same k random cells, so seeding stays out of the times. Ours makes eleven
  assignments (ten passes and the final one), as scikit-learn does; faiss makes
  ten. faiss trains on every cell (max_points_per_centroid = cells).
- The peers run at 1 thread and at all cores like ours: faiss through
  ``faiss.omp_set_num_threads``, scikit-learn through threadpoolctl (OpenMP and
  BLAS).
- Ours runs with ``is_mac`` set, so "1 thread" is one thread with OpenBLAS
  pinned to it; the serial path (num_threads 1 without is_mac) lets OpenBLAS
  start its own threads.
- Seeding cases: k-means|| (5 passes, oversampling 2) plus one pass against
  random cells plus one pass; the difference is the k-means|| seeding.
- notes(): our objective (sum of cell_norms + min_distances) against
  scikit-learn's inertia from the same cells, and once, at k = 256, each seeded
  its own way (k-means|| against k-means++, which alone takes minutes here).

On a shared machine run with OMP_WAIT_POLICY=PASSIVE: with threads that spin
while they wait, faiss (OpenMP around an OpenMP OpenBLAS) ran 30 to 40 times
slower under load.
"""

import numpy as np

from bench import Case, available_cores

import sorvane

cf = sorvane.load("centrofit")

CELLS, DIMS = 1_000_000, 50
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
    for k in (256, 1000):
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
    out = outputs(256)
    centrofit(X, out, True, PASSES, available_cores())
    with threadpool_limits(available_cores()):
        fitted = KMeans(256, n_init=1, max_iter=PASSES, tol=0.0, algorithm="lloyd", random_state=SEED).fit(X)
    return NOTES + [compare(f"objective after {PASSES} passes, k=256, k-means|| against k-means++ seeding",
                            objective(out), fitted.inertia_)]
