"""cellcheck: per-cell metrics and cell masks of a 50k cells x 30k genes count
matrix with 2,000 stored counts per cell (sorted int32 gene numbers), row- and
column-major, against vectorised NumPy/SciPy versions of the same
computations, and the row-major metrics of int32 counts against the bare
np.add.reduceat of the totals."""

import numpy as np
import scipy.sparse as sp

import smoke
from bench import Case

import sorvane

cc = sorvane.load("cellcheck")

CELLS, GENES, PER_CELL = smoke.size((50_000, 30_000, 2_000), (2_000, 30_000, 200))
MALAT1 = 12_345
LIMIT = 0.05


def count_matrix(seed=0):
    """Row-major float32 counts, int32 indices: each row 2,000 distinct genes in
    ascending order (gaps of 1 to 14 keep the last one below 30,000)."""
    rng = np.random.default_rng(seed)
    gaps = rng.integers(1, 15, (CELLS, PER_CELL), dtype=np.int32)
    indices = np.cumsum(gaps, axis=1, dtype=np.int32).ravel()
    indices -= 1
    del gaps
    data = rng.integers(1, 10, CELLS * PER_CELL, dtype=np.int32).astype(np.float32)
    indptr = np.arange(CELLS + 1, dtype=np.int32) * PER_CELL
    mt_genes = np.zeros(GENES, np.uint8)
    mt_genes[rng.choice(GENES, 13, replace=False)] = 1
    return data, indices, indptr, mt_genes


def outputs():
    return np.zeros(CELLS, np.uint32), np.zeros(CELLS, np.uint32), np.zeros(CELLS, np.float32)


# ---------------------------------------------------------------- NumPy/SciPy references


def counts(data):
    return data.astype(np.uint32)  # truncation toward zero; counts here are in range


def reference_metrics_csr(data, indices, indptr, mt_genes):
    c = counts(data)
    starts = indptr[:-1]
    total = np.add.reduceat(c, starts)
    mt = np.add.reduceat(np.where(mt_genes[indices] != 0, c, np.uint32(0)), starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        return total, np.diff(indptr), mt.astype(np.float32) / total.astype(np.float32)


def reference_metrics_csc(data, indices, indptr, mt_genes):
    c = counts(data).astype(np.float64)
    flagged = np.repeat(mt_genes != 0, np.diff(indptr))
    total = np.bincount(indices, weights=c, minlength=CELLS)
    mt = np.bincount(indices, weights=np.where(flagged, c, 0.0), minlength=CELLS)
    entries = np.bincount(indices, minlength=CELLS)
    with np.errstate(invalid="ignore", divide="ignore"):
        return total, entries, mt.astype(np.float32) / total.astype(np.float32)


def reference_mask(metrics):
    total, _, fraction = metrics
    return (total != 0) & (fraction <= np.float32(LIMIT))


def reference_marker(indices, indptr):
    return np.logical_or.reduceat(indices == MALAT1, indptr[:-1])


def reference_marker_check(indices, indptr):
    mask = reference_marker(indices, indptr)
    steps = np.diff(indices)
    inside = np.ones(steps.size, bool)
    inside[indptr[1:-1] - 1] = False  # a row's first entry is not compared with the row before
    return mask, bool((steps[inside] > 0).all()), bool((steps[inside] >= 0).all())


# ---------------------------------------------------------------- cases


def streamed(data, indices, indptr):
    """Stored entries and the bytes of one pass over a compressed matrix."""
    return dict(entries=len(data), nbytes=data.nbytes + indices.nbytes + indptr.nbytes)


def cases():
    data, indices, indptr, mt_genes = count_matrix()
    shape = "50k x 30k, 2k/cell"
    size = streamed(data, indices, indptr)

    out = outputs()
    ref = reference_metrics_csr(data, indices, indptr, mt_genes)
    cc.cellcheck_metrics_csr(data, indices, indptr, mt_genes, *out, 8)
    assert np.array_equal(out[0], ref[0]) and np.array_equal(out[2], ref[2])
    yield Case(f"cellcheck_metrics_csr {shape}",
               lambda t: cc.cellcheck_metrics_csr(data, indices, indptr, mt_genes, *out, t),
               lambda: reference_metrics_csr(data, indices, indptr, mt_genes), "np.add.reduceat", **size)

    counts32 = data.astype(np.int32)
    starts = indptr[:-1]
    yield Case(f"cellcheck_metrics_csr int32 counts {shape}",
               lambda t: cc.cellcheck_metrics_csr(counts32, indices, indptr, mt_genes, *out, t),
               lambda: np.add.reduceat(counts32, starts), "np.add.reduceat (totals only)",
               **streamed(counts32, indices, indptr))

    mask = np.zeros(CELLS, np.uint8)
    cc.mito_mask_csr(data, indices, indptr, mt_genes, LIMIT, mask, 8)
    assert np.array_equal(mask.astype(bool), reference_mask(ref))
    yield Case(f"mito_mask_csr {shape}",
               lambda t: cc.mito_mask_csr(data, indices, indptr, mt_genes, LIMIT, mask, t),
               lambda: reference_mask(reference_metrics_csr(data, indices, indptr, mt_genes)),
               "np.add.reduceat + compare", **size)
    yield Case(f"mito_mask_csr int32 counts {shape}",
               lambda t: cc.mito_mask_csr(counts32, indices, indptr, mt_genes, LIMIT, mask, t),
               lambda: np.add.reduceat(counts32, starts), "np.add.reduceat (totals only)",
               **streamed(counts32, indices, indptr))
    del counts32

    expected = reference_marker_check(indices, indptr)
    assert cc.malat1_mask_csr_check(indices, indptr, MALAT1, mask, 8) == expected[1:]
    assert np.array_equal(mask.astype(bool), expected[0])
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan"):
        fn = getattr(cc, name)
        yield Case(f"{name} {shape}", lambda t, fn=fn: fn(indices, indptr, MALAT1, mask, t),
                   lambda: reference_marker(indices, indptr), "np.logical_or.reduceat")
    yield Case(f"malat1_mask_csr_check {shape}",
               lambda t: cc.malat1_mask_csr_check(indices, indptr, MALAT1, mask, t),
               lambda: reference_marker_check(indices, indptr), "reduceat + np.diff")
    del ref

    csc = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES)).tocsc()
    del data, indices, indptr
    data, indices, indptr = csc.data, csc.indices, csc.indptr
    del csc
    size = streamed(data, indices, indptr)
    ref = reference_metrics_csc(data, indices, indptr, mt_genes)
    cc.cellcheck_metrics_csc(data, indices, indptr, mt_genes, *out, 8)
    assert np.array_equal(out[0], ref[0]) and np.array_equal(out[2], ref[2])
    yield Case(f"cellcheck_metrics_csc {shape}",
               lambda t: cc.cellcheck_metrics_csc(data, indices, indptr, mt_genes, *out, t),
               lambda: reference_metrics_csc(data, indices, indptr, mt_genes), "np.bincount", **size)
    cc.mito_mask_csc(data, indices, indptr, mt_genes, LIMIT, mask, 8)
    assert np.array_equal(mask.astype(bool), reference_mask(ref))
    yield Case(f"mito_mask_csc {shape}",
               lambda t: cc.mito_mask_csc(data, indices, indptr, mt_genes, LIMIT, mask, t),
               lambda: reference_mask(reference_metrics_csc(data, indices, indptr, mt_genes)),
               "np.bincount + compare", **size)
