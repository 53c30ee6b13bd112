"""eigenfold: irlba (k = 50, subspace_size = 100, tolerance 1e-5) on a
realistic matrix, 200k cells x 2,000 variable genes of log-normalised
negative-binomial counts with about 400 stored per cell, against SciPy's
svds(solver="arpack") on a LinearOperator of the same implicitly centred and
scaled matrix, the way scanpy runs its sparse PCA (its products stream the
pre-scaled CSR matrix and its transpose on one thread; threadpoolctl limits
ARPACK's BLAS).

Ours at 1 thread is the serial path (the CSR triple twice); the parallel path
(CSR and CSC triples) runs at 1 thread with match_parallel and at 4 threads.
Before the timing, the singular values of every run are checked against
ARPACK's: the first 50 within 1e-4 relative. The runs are timed in rounds,
each round running every one once; the table gives medians over the rounds.

Run:  python bench/bench_eigenfold.py [--repeat 3] [--threads 4] [--cells 200000]
(or through bench.py, which times ours and the peer at 1 thread and all cores).
"""

import argparse
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

import smoke
from bench import Case

import sorvane

ef = sorvane.load("eigenfold")

CELLS, GENES, CELL_TYPES = smoke.size(200_000, 3_000), smoke.size(2_000, 300), 10
K, SUBSPACE, TOLERANCE, MAX_ITERATIONS, CHUNK, SEED = *smoke.size((50, 100), (10, 20)), 1e-5, 1000, 4096, 0


def realistic_matrix(cells=CELLS, genes=GENES, cell_types=CELL_TYPES, seed=0, chunk=10_000):
    """Row-major float32 log1p(counts per 10,000) with int32 indices. Counts are
    negative binomial (dispersion 2) around a cell type's gene profile (heavy-
    tailed gene means times log-normal fold changes per type) times a log-normal
    library size; the 2,000 genes hold about a quarter of a cell's counts.
    Chunks of cells draw from their own seeded streams, in parallel."""
    root = np.random.SeedSequence(seed)
    rng = np.random.default_rng(root.spawn(1)[0])
    profile = rng.lognormal(-2.05, 1.3, genes) * rng.lognormal(0.0, 0.8, (cell_types, genes))
    cell_type = rng.integers(0, cell_types, cells)
    size = rng.lognormal(0.0, 0.4, cells)
    dispersion = 2.0
    starts = range(0, cells, chunk)

    def part(args):
        start, stream = args
        g = np.random.default_rng(stream)
        mean = size[start : start + chunk, None] * profile[cell_type[start : start + chunk]]
        return sp.csr_matrix(g.poisson(g.gamma(dispersion, mean / dispersion)).astype(np.float32))

    with ThreadPoolExecutor(4) as pool:
        X = sp.vstack(list(pool.map(part, zip(starts, root.spawn(len(starts) + 1)[1:]))), format="csr")
    total = np.asarray(X.sum(axis=1), dtype=np.float64).ravel() * 4.0 + 1.0
    X.data = np.log1p(X.data / np.repeat(total, np.diff(X.indptr)) * 1e4).astype(np.float32)
    X.indices = X.indices.astype(np.int32)
    X.indptr = X.indptr.astype(np.int32)
    return X


def clipped_stddev(X):
    """float32 ddof-1 standard deviation per gene, floored at 1e-8."""
    n = X.shape[0]
    mean = np.asarray(X.mean(axis=0), dtype=np.float64).ravel()
    square = np.asarray(X.multiply(X).mean(axis=0), dtype=np.float64).ravel()
    variance = (square - mean * mean) * (n / (n - 1))
    return np.maximum(np.sqrt(np.maximum(variance, 0)).astype(np.float32), np.float32(1e-8))


def arpack_operator(X, sigma):
    """Z = (X − mean)/σ as a LinearOperator: the scaled matrix stored once
    (sharing X's indices), its means subtracted implicitly."""
    from scipy.sparse.linalg import LinearOperator

    scaled = sp.csr_matrix((X.data / sigma[X.indices], X.indices, X.indptr), shape=X.shape)
    mu = np.asarray(scaled.mean(axis=0), dtype=np.float32).ravel()
    scaled_t = scaled.T

    def matvec(x):
        x = np.asarray(x, np.float32).ravel()
        return scaled @ x - mu @ x

    def rmatvec(y):
        y = np.asarray(y, np.float32).ravel()
        return scaled_t @ y - mu * y.sum()

    return LinearOperator(X.shape, matvec=matvec, rmatvec=rmatvec, dtype=np.float32)


def arpack(operator, threads):
    """Singular values from svds(solver="arpack") with scanpy's start vector."""
    from scipy.sparse.linalg import svds
    from threadpoolctl import threadpool_limits

    v0 = np.random.RandomState(0).uniform(-1, 1, min(operator.shape))
    with threadpool_limits(limits=threads):
        _, s, _ = svds(operator, k=K, solver="arpack", v0=v0)
    return np.sort(s)[::-1]


def irlba(X, C, threads, match_parallel=False):
    """PCs from the serial path (one thread, no match_parallel) or the parallel
    path."""
    pcs = np.empty((X.shape[0], K), np.float32)
    serial = threads == 1 and not match_parallel
    triples = (X.data, X.indices, X.indptr) * 2 if serial else (X.data, X.indices, X.indptr, C.data, C.indices,
                                                                  C.indptr)
    converged = ef.irlba(*triples, X.shape[0], X.shape[1], K, SUBSPACE, TOLERANCE, MAX_ITERATIONS, SEED,
                         match_parallel, True, threads, CHUNK, pcs)
    assert converged
    return pcs


def singular_values(pcs):
    return np.linalg.norm(pcs.astype(np.float64), axis=0)


def median_seconds(runs, repeat):
    """Median seconds of each run over `repeat` rounds, each round running
    every run once, so that a change in the machine's load falls on all."""
    times = {name: [] for name in runs}
    for _ in range(repeat):
        for name, fn in runs.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--cells", type=int, default=CELLS)
    args = parser.parse_args()
    T = args.threads
    X = realistic_matrix(cells=args.cells)
    C = X.tocsc()
    operator = arpack_operator(X, clipped_stddev(X))
    print(f"# {args.cells // 1000}k cells x {GENES} genes, {X.nnz / args.cells:.0f} stored per cell; k = {K}, "
          f"subspace {SUBSPACE}, tolerance {TOLERANCE}, chunk {CHUNK}; median of {args.repeat}", flush=True)

    reference = arpack(operator, T)
    runs = {
        "ARPACK, 1 thread": lambda: arpack(operator, 1),
        f"ARPACK, {T} threads": lambda: arpack(operator, T),
        "irlba serial, 1 thread": lambda: irlba(X, C, 1),
        "irlba parallel, 1 thread (match_parallel)": lambda: irlba(X, C, 1, True),
        f"irlba parallel, {T} threads": lambda: irlba(X, C, T),
    }
    for name, fn in runs.items():
        if name.startswith("irlba"):
            rel = np.abs(singular_values(fn()) - reference) / reference
            print(f"# {name}: singular values within {rel.max():.1e} of ARPACK's", flush=True)
            assert rel.max() < 1e-4
    seconds = median_seconds(runs, args.repeat)
    print("\n| run | seconds |\n|---|---|")
    for name, t in seconds.items():
        print(f"| {name} | {t:.2f} |")
    s = list(seconds.values())
    print(f"\n| ratio | value | target |\n|---|---|---|\n"
          f"| ARPACK 1 thread / irlba serial | {s[0] / s[2]:.2f}x | >= 1.5x |\n"
          f"| ARPACK {T} threads / irlba parallel {T} threads | {s[1] / s[4]:.2f}x | >= 5x |\n"
          f"| irlba parallel 1 thread / {T} threads | {s[3] / s[4]:.2f}x | >= 3x |\n"
          f"| irlba parallel 1 thread / serial | {s[3] / s[2]:.2f}x | <= 1.10x |")


def cases():
    X = realistic_matrix()
    C = X.tocsc()
    operator = arpack_operator(X, clipped_stddev(X))
    yield Case(f"irlba {CELLS // 1000}k x {GENES}, {X.nnz / CELLS:.0f}/cell, k={K}",
               lambda t: irlba(X, C, t), lambda t: arpack(operator, t), "svds arpack", threaded_reference=True)


if __name__ == "__main__":
    main()
