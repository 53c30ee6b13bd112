"""cograph: the shared-nearest-neighbour graph of 1M points of clustered 10-D
data (50 Gaussian clusters), their 20 nearest neighbours from
scipy.spatial.cKDTree, edges sharing at least 3 cells (Jaccard ≥ 1/13),
without and with a map into a 1.1M-cell dataset, against a SciPy version: A
the kNN adjacency plus the diagonal, the sparse product A·Aᵀ, its diagonal
removed, the threshold applied and the Jaccard weights computed.

Per entry: time per stored neighbour entry (cells × k). The neighbour search
takes a few minutes and is done once."""

import numpy as np
import scipy.sparse as sp
from scipy.spatial import cKDTree

import smoke
from bench import Case

import sorvane

cg = sorvane.load("cograph")

CELLS, DIMS, K, CLUSTERS = smoke.size(1_000_000, 5_000), 10, 20, 50
FULL_CELLS = smoke.size(1_100_000, 5_500)
MIN_SHARED = 3


def neighbours(seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 10, (CLUSTERS, DIMS))
    points = (centres[rng.integers(0, CLUSTERS, CELLS)] + rng.normal(0, 1, (CELLS, DIMS))).astype(np.float32)
    _, found = cKDTree(points).query(points, K + 1, workers=-1)
    # Each point is its own nearest: keep the 20 others (a point with an exact
    # twin may list the twin first and itself later; drop whichever is itself).
    others = found != np.arange(CELLS)[:, None]
    others[others.sum(1) > K, K] = False
    return found[others].reshape(CELLS, K).astype(np.uint32)


def scipy_version(neighbors, cell_map=None):
    n, k = neighbors.shape
    A = sp.csr_matrix((np.ones(n * (k + 1), np.float32), np.hstack([np.arange(n)[:, None], neighbors]).ravel(),
                       np.arange(0, n * (k + 1) + 1, k + 1)), shape=(n, n))
    S = (A @ A.T).tocsr()
    S.setdiag(0)
    S.data[S.data < MIN_SHARED] = 0
    S.eliminate_zeros()
    S.data /= 2 * (k + 1) - S.data
    if cell_map is not None:
        S = S.tocoo()
        S = sp.csr_matrix((S.data, (cell_map[S.row], cell_map[S.col])), shape=(FULL_CELLS, FULL_CELLS))
    return S


def cases():
    neighbors = neighbours()
    cell_map = np.sort(np.random.default_rng(1).choice(FULL_CELLS, CELLS, replace=False)).astype(np.int64)
    for name, m, rows in (("no map", None, CELLS), ("map into 1.1M", cell_map, FULL_CELLS)):
        indptr = np.zeros(rows + 1, np.int64)
        indices, data = cg.cograph(neighbors, m, indptr, MIN_SHARED, "neighbors", 8)
        expected = scipy_version(neighbors, m)
        expected.sort_indices()
        assert np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
        assert np.allclose(data, expected.data, rtol=1e-6)
        del indices, data, expected
        yield Case(f"cograph 1M cells, k = 20, min 3, {name}",
                   lambda t, m=m, p=indptr: cg.cograph(neighbors, m, p, MIN_SHARED, "neighbors", t),
                   lambda m=m: scipy_version(neighbors, m), "SciPy A·Aᵀ", entries=CELLS * K)
