"""eigenfold: irlba (k = 50, subspace_size = 100) on 500k cells x 2,000 genes
with about 130 stored counts per cell, against scanpy's
sc.pp.pca(svd_solver="arpack", n_comps=50) on the same matrix pre-scaled by
1/sigma, so that both take the SVD of the same Z = (X - mean) / sigma.

One thread runs irlba's serial path (the row-major triple twice, BLAS on one
thread); all cores run the parallel path (row-major and column-major triples).
The timed peer has its BLAS pinned to one thread; its time at all cores is
printed once, with the accuracy check that comes before the timing: the first
20 singular values within 1e-3 relative and the matching PC columns with
|corr| >= 0.999.
"""

import time

import numpy as np
import scipy.sparse as sp

from bench import Case, available_cores

import sorvane

ef = sorvane.load("eigenfold")

CELLS, GENES, PER_CELL, CLUSTERS = 500_000, 2_000, 130, 20
K, SUBSPACE, TOLERANCE, MAX_ITERATIONS, CHUNK, SEED = 50, 100, 1e-5, 200, 4096, 0


def count_matrix(seed=0):
    """Row-major float32 counts with int32 indices: each cell draws about 130
    genes (Poisson) from one of 20 cluster profiles, counts 1 to 5; draws of
    the same gene are merged."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, CLUSTERS, CELLS)
    profiles = rng.gamma(0.6, 1.0, GENES) * rng.gamma(2.0, 0.5, (CLUSTERS, GENES))
    cdf = np.cumsum(profiles, axis=1)
    cdf /= cdf[:, -1:]
    lengths = rng.poisson(PER_CELL, CELLS).clip(1, GENES)
    rows = np.repeat(np.arange(CELLS), lengths)
    genes = np.empty(rows.size, np.int32)
    for c in range(CLUSTERS):
        pick = labels[rows] == c
        genes[pick] = np.searchsorted(cdf[c], rng.random(pick.sum()))
    values = rng.integers(1, 6, rows.size).astype(np.float32)
    X = sp.csr_matrix((values, (rows, genes)), shape=(CELLS, GENES), dtype=np.float32)
    X.sum_duplicates()
    X.indices = X.indices.astype(np.int32)
    X.indptr = X.indptr.astype(np.int32)
    return X


def clipped_stddev(X):
    """float32 ddof-1 standard deviation per gene, floored at 1e-8."""
    mean = np.asarray(X.mean(axis=0), dtype=np.float64).ravel()
    square = np.asarray(X.multiply(X).mean(axis=0), dtype=np.float64).ravel()
    variance = (square - mean * mean) * (CELLS / (CELLS - 1))
    return np.maximum(np.sqrt(np.maximum(variance, 0)).astype(np.float32), np.float32(1e-8))


def compare(pcs, adata):
    """Singular values from the column norms; scanpy's from its variances."""
    ours = np.linalg.norm(pcs.astype(np.float64), axis=0)
    theirs = np.sqrt(adata.uns["pca"]["variance"] * (CELLS - 1))
    rel = np.abs(ours[:20] - theirs[:20]) / theirs[:20]
    corr = [abs(np.corrcoef(pcs[:, i], adata.obsm["X_pca"][:, i])[0, 1]) for i in range(20)]
    return rel.max(), min(corr)


def cases():
    import anndata
    import scanpy as sc
    from threadpoolctl import threadpool_limits

    X = count_matrix()
    C = X.tocsc()
    sigma = clipped_stddev(X)
    scaled = anndata.AnnData(X @ sp.diags(1.0 / sigma.astype(np.float64)).astype(np.float32))
    cores = available_cores()
    shape = f"{CELLS // 1000}k x {GENES}, {X.nnz / CELLS:.0f}/cell, k={K}"

    def ours(t):
        pcs = np.empty((CELLS, K), np.float32)
        if t == 1:
            triples = (X.data, X.indices, X.indptr) * 2
        else:
            triples = (X.data, X.indices, X.indptr, C.data, C.indices, C.indptr)
        # The serial path's sgemv/sgemm calls get one BLAS thread, like the peer's.
        with threadpool_limits(limits=1 if t == 1 else None):
            ef.irlba(*triples, CELLS, GENES, K, SUBSPACE, TOLERANCE, MAX_ITERATIONS, SEED, False, True, t, CHUNK,
                     pcs)
        return pcs

    def peer(threads):
        with threadpool_limits(limits=threads):
            return sc.pp.pca(scaled, n_comps=K, svd_solver="arpack", zero_center=True, copy=True)

    # The peer at all cores is timed once here, with the accuracy check: its
    # time is that of the sparse products, which SciPy runs on one thread.
    start = time.perf_counter()
    reference = peer(cores)
    print(f"# sc.pp.pca arpack with {cores} BLAS threads: {time.perf_counter() - start:.1f} s", flush=True)
    for t in (1, cores):
        start = time.perf_counter()
        rel, corr = compare(ours(t), reference)
        print(f"# irlba with {t} thread(s): {time.perf_counter() - start:.1f} s; first 20 singular values within "
              f"{rel:.1e} relative, min |corr| {corr:.5f}", flush=True)
        assert rel < 1e-3 and corr >= 0.999

    yield Case(f"irlba {shape} (peer on 1 BLAS thread)", ours, lambda: peer(1), "sc.pp.pca arpack")
