"""Smoke test of an installed wheel, run in a fresh venv that holds only the
wheel and its dependencies: no compiler on the path, no source tree. Imports
every module at every level this CPU runs (the best one included), makes one
small call of each, checks it against NumPy, and checks that the OpenMP
runtime comes from sorvane.libs/ beside the package.

Run:  python .ci/wheel_smoke.py
"""

import os
import pathlib
import shutil
import sys
import tempfile

import numpy as np

import sorvane

MODULES = ("coreops", "bulkread", "cellcheck", "normalize", "genevar", "eigenfold", "centrofit", "nearfind",
           "cograph", "harmonize", "embed", "groupagg", "scalefit", "labels")
rng = np.random.default_rng(7)
# 60 cells x 40 genes of counts, about a third stored.
dense = (rng.poisson(1.0, (60, 40)) * (rng.random((60, 40)) < 0.35)).astype(np.int32)
rows, cols = np.nonzero(dense)
data, indices = dense[rows, cols], cols.astype(np.int32)
indptr = np.concatenate([[0], np.cumsum(np.count_nonzero(dense, axis=1))]).astype(np.int32)
# Two far-apart groups of 50 points in 5 dimensions, groups interleaved.
points = (rng.normal(size=(100, 5)) + np.repeat([[0.0] * 5, [20.0] * 5], 50, axis=0))[rng.permutation(100)]
points = points.astype(np.float32)
u32, f32 = np.uint32, np.float32


def coreops(m):
    labels = rng.integers(0, 9, 1000).astype(np.int32)
    counts = np.zeros(9, u32)
    m.bin_count(labels, counts, 2)
    assert (counts == np.bincount(labels, minlength=9)).all()


def bulkread(m):
    payload = np.arange(100, dtype=np.float64)
    with tempfile.TemporaryFile() as f:
        f.write(b"\0" * 16 + payload.tobytes())
        f.flush()
        out = np.zeros(100, np.float64)
        offsets = np.array([16], np.uint64)
        m.read_all_datasets(f.fileno(), [out], offsets, None, None, None, None, None, None, 8, 8, 2)
    assert (out == payload).all()


def cellcheck(m):
    mt = np.zeros(40, np.uint8)
    mt[:4] = 1
    total, genes, fraction = np.zeros(60, u32), np.zeros(60, u32), np.zeros(60, f32)
    m.cellcheck_metrics_csr(data, indices, indptr, mt, total, genes, fraction, 2)
    assert (total == dense.sum(1)).all() and (genes == np.count_nonzero(dense, 1)).all()
    has = total > 0
    assert np.allclose(fraction[has], dense[has, :4].sum(1) / total[has], rtol=1e-6)


def normalize(m):
    out, sums = np.zeros(len(data), f32), np.zeros(60, np.uint64)
    m.normalize_csr(data, indices, indptr, None, out, sums, 60, 0, 2)
    expected = np.log1p(data * (1e4 / np.repeat(dense.sum(1), np.diff(indptr))))
    assert (sums == dense.sum(1)).all() and np.allclose(out, expected, rtol=1e-5)


def genevar(m):
    mean, var, nonzero = np.zeros(40, f32), np.zeros(40, f32), np.zeros(40, u32)
    m.gene_mean_and_variance_csr(data, indices, indptr, None, 60, 40, mean, var, nonzero, 2)
    assert np.allclose(mean, dense.mean(0), rtol=1e-5) and np.allclose(var, dense.var(0, ddof=1), rtol=1e-4)


def eigenfold(m):
    csc = [np.ascontiguousarray(a) for a in csc_of(dense)]
    pcs = np.zeros((60, 3), f32)
    assert m.irlba(data.astype(f32), indices, indptr, *csc, 60, 40, 3, 12, 1e-5, 100, 0, False, True, 2, 16, pcs)
    sigma = np.maximum(dense.std(0, ddof=1), 1e-8)
    singular = np.linalg.svd((dense - dense.mean(0)) / sigma, compute_uv=False)[:3]
    assert np.allclose(np.linalg.norm(pcs, axis=0), singular, rtol=1e-3)


def csc_of(matrix):
    """(data as float32, indices, indptr) of the column-major form."""
    c, r = np.nonzero(matrix.T)
    return (matrix[r, c].astype(f32), r.astype(np.int32),
            np.concatenate([[0], np.cumsum(np.count_nonzero(matrix, axis=0))]).astype(np.int32))


def kmeans(m, k=2):
    labels, counts = np.zeros(100, u32), np.zeros(k, u32)
    centroids, new = np.zeros((k, 5), f32), np.zeros((k, 5), f32)
    norms, distances = np.zeros(100, f32), np.zeros(100, f32)
    passes = m.centrofit(points, labels, centroids, new, counts, distances, norms, True, 5, 20, 1e-4, 2.0, 32, 0,
                         False, 2)
    return labels, (new if passes % 2 else centroids), counts, norms


def centrofit(m):
    labels, _, counts, _ = kmeans(m)
    truth = points[:, 0] > 10
    assert (labels == labels[truth][0]).sum() == 50 and (labels[truth] == labels[truth][0]).all()
    assert sorted(counts) == [50, 50]


def nearfind(m):
    labels, centroids, counts, norms = kmeans(sorvane.load("centrofit", m.__name__.split(".")[1]))
    order = np.argsort(labels, kind="stable").astype(u32)
    X, k = np.ascontiguousarray(points[order]), 5
    neighbors, distances = np.zeros((100, k), u32), np.zeros((100, k), f32)
    clusters, centroid_d = np.zeros((100, 2), u32), np.zeros((100, 2), f32)
    m.nearfind_self(X, order, centroids, counts, neighbors, distances, np.ascontiguousarray(norms[order]),
                    centroid_d, clusters, k, 2, 32, 32, False, 2)
    full = ((points[:, None] - points[None]) ** 2).sum(-1)
    np.fill_diagonal(full, np.inf)
    truth = np.sort(full, axis=1)[:, :k]
    assert np.allclose(distances, truth[order], rtol=1e-3, atol=1e-3)


def cograph(m):
    neighbors = np.array([[1, 2], [0, 2], [0, 1], [2, 0]], u32)
    indptr_out = np.zeros(5, np.int64)
    cols, weights = m.cograph(neighbors, None, indptr_out, 1, "neighbors", 2)
    assert indptr_out[-1] == len(cols) == len(weights) and ((weights > 0) & (weights <= 1)).all()
    assert np.isclose(weights[indptr_out[0]:indptr_out[1]][list(cols[:indptr_out[1]]).index(1)], 1.0)


def harmonize(m):
    out = np.zeros_like(points)
    m.normalize_rows(points, out, 2, False)
    assert np.allclose(out, points / np.linalg.norm(points, axis=1, keepdims=True), rtol=1e-4)


def embed(m):
    distances = np.sort(rng.random((50, 6)).astype(f32), axis=1)
    weights = np.zeros(50 * 6, f32)
    m.umap_fuzzy_weights(distances, weights, 2)
    weights = weights.reshape(50, 6)
    assert (weights[:, 0] == 1).all() and ((weights > 0) & (weights <= 1)).all()
    assert np.allclose(weights.sum(1), np.log2(6), atol=1e-3)


def groupagg(m):
    groups = rng.integers(0, 3, 60)
    order = np.argsort(groups, kind="stable").astype(u32)
    ends = np.cumsum(np.bincount(groups, minlength=3)).astype(u32)
    result = np.zeros((3, 40), u32)
    m.groupby_sum_csr(data, indices, indptr, order, ends, result, 2)
    assert all((result[g] == dense[groups == g].sum(0)).all() for g in range(3))


def scalefit(m):
    X = np.outer([1.0, 2.0, 4.0], rng.integers(1, 50, 30)).astype(np.int32)
    library = X.sum(1).astype(np.int64)
    out = np.zeros(3, f32)
    m.calc_scalefit(X, 0.3, 0.05, -1e10, 0, out, library, 2)
    assert np.allclose(out, library, rtol=1e-5)  # proportional samples: every factor 1


def labels(m):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots()
    ax.scatter(points[:, 0], points[:, 1])
    before = len(ax.texts)
    m.label(ax, points[:3, 0], points[:3, 1], ["a", "b", "c"], points[:, 0], points[:, 1])
    assert len(ax.texts) == before + 3
    plt.close(fig)


def openmp_libraries():
    """Paths of the OpenMP runtimes mapped into this process."""
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if "libgomp" in line and "/" in line}


if __name__ == "__main__":
    compilers = [c for c in ("cc", "c++", "gcc", "g++") if shutil.which(c)]
    assert not compilers, f"a compiler is on the path: {compilers}"
    package = pathlib.Path(sorvane.__file__).parent
    print(f"sorvane from {package}; levels this CPU runs: {', '.join(sorvane.supported_levels())}")
    failed = passed = 0
    for level in sorvane.supported_levels():
        for name in MODULES:
            try:
                globals()[name](sorvane.load(name, level))
                passed += 1
            except Exception as error:  # report every module, then fail
                failed += 1
                print(f"FAILED {level}.{name}: {type(error).__name__}: {error}")
    libraries = openmp_libraries()
    print("OpenMP runtime:", ", ".join(sorted(libraries)))
    if not libraries or any(pathlib.Path(p).parent != package.parent / "sorvane.libs" for p in libraries):
        failed += 1
        print("FAILED: the OpenMP runtime does not come from sorvane.libs/")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
