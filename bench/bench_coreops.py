"""coreops: histograms and row statistics against NumPy."""

import numpy as np
import scipy.sparse as sp

import smoke
from bench import Case

import sorvane

co = sorvane.load("coreops")


def csr(rows, cols, density, seed=0):
    rng = np.random.default_rng(seed)
    per_row = int(cols * density)
    indptr = np.arange(rows + 1, dtype=np.int64) * per_row
    data = rng.integers(1, 20, rows * per_row).astype(np.float32)
    return data, indptr


LABELS, ROWS, DENSE_ROWS = smoke.size((50_000_000, 1_000_000, 20_000), (100_000, 2_000, 200))


def cases():
    rng = np.random.default_rng(0)
    labels = rng.integers(0, 1000, LABELS).astype(np.int32)
    counts = np.zeros(1000, np.uint32)
    yield Case("bin_count 50M int32 labels, 1000 bins", lambda t: co.bin_count(labels, counts, t),
               lambda: np.bincount(labels, minlength=1000), "np.bincount")
    weights = rng.random(labels.size).astype(np.float32)
    wcounts = np.zeros(1000, np.float32)
    yield Case("weighted_bin_count 50M float32", lambda t: co.weighted_bin_count(labels, weights, wcounts, t),
               lambda: np.bincount(labels, weights=weights, minlength=1000), "np.bincount(weights)")
    del labels, weights

    data, indptr = csr(ROWS, 30_000, 0.02)
    rows = indptr.size - 1
    out32 = np.zeros(rows, np.uint32)
    yield Case("getnnz_csr 1M rows", lambda t: co.getnnz_csr(indptr, out32, t), lambda: np.diff(indptr), "np.diff")
    mask = np.zeros(rows, np.uint8)
    yield Case("getnnz_at_least_threshold_csr 1M rows",
               lambda t: co.getnnz_at_least_threshold_csr(indptr, 500, mask, t),
               lambda: np.diff(indptr) >= 500, "np.diff >= t")
    yield Case("get_count_at_least_threshold_csr 1Mx30k 2%",
               lambda t: co.get_count_at_least_threshold_csr(data, indptr, 5000, mask, t),
               lambda: np.add.reduceat(data, indptr[:-1]) >= 5000, "np.add.reduceat >= t")
    del data
    nnz = rng.integers(0, 1200, LABELS).astype(np.uint32)
    big_mask = np.zeros(nnz.size, np.uint8)
    yield Case("greater_than_or_equal 50M uint32", lambda t: co.greater_than_or_equal(nnz, 600, big_mask, t),
               lambda: nnz >= 600, "nnz >= t")

    dense = (rng.random((DENSE_ROWS, 2_000)) < 0.02).astype(np.float32)
    yield Case("has_all_zero_columns 20k x 2k sparse-ish", lambda t: co.has_all_zero_columns(dense),
               lambda: (dense == 0).all(0).any(), "(X == 0).all(0).any()")
