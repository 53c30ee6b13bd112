"""groupagg: group sums and stored-entry counts of a 200k cells x 30k genes
count matrix with 2,000 stored counts per cell, row- and column-major, in 30
groups (and 4, where the row-major counts spread each group over all threads),
against scanpy's sc.get.aggregate; the marker chain (candidates, then Pareto
fronts) of 50 cell types x 30k genes against a vectorised NumPy version.

Streaming rates for the report: a stored entry is 8 bytes (float32 value and
int32 index; 4 for the counts, which read no values)."""

import numpy as np
import scipy.sparse as sp

import smoke
from bench import PEER_MISSING, Case

import sorvane

ga = sorvane.load("groupagg")

CELLS, GENES, PER_CELL = smoke.size((200_000, 30_000, 2_000), (2_000, 30_000, 200))
CELL_TYPES = 50

try:  # the peer lives in the benchmark environment only
    import anndata as ad
    import pandas as pd
    import scanpy as sc
except ImportError:
    sc = None


def count_matrix(seed=0):
    """Row-major float32 counts 1-9, int32 indices: each row 2,000 distinct
    genes in ascending order."""
    rng = np.random.default_rng(seed)
    indices = np.empty(CELLS * PER_CELL, np.int32)
    step = min(20_000, CELLS)
    for start in range(0, CELLS, step):  # in slices, to keep the scratch small
        gaps = rng.integers(1, 28, (step, PER_CELL), dtype=np.int32)
        block = np.cumsum(gaps, axis=1, dtype=np.int32)
        block -= 1
        indices[start * PER_CELL:(start + step) * PER_CELL] = block.ravel()
    data = rng.integers(1, 10, CELLS * PER_CELL, dtype=np.int8).astype(np.float32)
    indptr = np.arange(CELLS + 1, dtype=np.int32) * PER_CELL
    return data, indices, indptr


def labels_of(num_groups, seed):
    return np.random.default_rng(seed).integers(0, num_groups, CELLS)


def row_groups(labels, num_groups):
    """Cells ordered by group and each group's end."""
    group_indices = np.argsort(labels, kind="stable").astype(np.uint32)
    group_ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(np.uint32)
    return group_indices, group_ends


def scanpy_reference(X, labels, func):
    adata = ad.AnnData(X=X, obs=pd.DataFrame({"group": pd.Categorical(labels)},
                                             index=[str(i) for i in range(CELLS)]))
    return lambda: sc.get.aggregate(adata, by="group", func=func)


def with_peer(name, ours, X, labels, func):
    if sc is None:
        return Case(name, ours, reference_name=f"{PEER_MISSING} (scanpy)")
    return Case(name, ours, scanpy_reference(X, labels, func), f"sc.get.aggregate {func}")


def row_major_cases(data, indices, indptr):
    X = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES))
    shape = "200k x 30k, 2k/cell"
    for num_groups in (30, 4):
        labels = labels_of(num_groups, num_groups)
        group_indices, group_ends = row_groups(labels, num_groups)
        result = np.zeros((num_groups, GENES), np.uint32)
        ga.groupby_sum_csr(data, indices, indptr, group_indices, group_ends, result, 8)
        expected = np.zeros((num_groups, GENES))
        for g in range(num_groups):
            expected[g] = np.asarray(X[labels == g].sum(0)).ravel()
        assert np.array_equal(result, expected)
        if num_groups == 30:
            yield with_peer(f"groupby_sum_csr {shape}, {num_groups} groups",
                            lambda t, r=result, gi=group_indices, ge=group_ends:
                            ga.groupby_sum_csr(data, indices, indptr, gi, ge, r, t), X, labels, "sum")
        nnz = np.zeros((num_groups, GENES), np.uint32)
        yield with_peer(f"groupby_getnnz_csr {shape}, {num_groups} groups",
                        lambda t, n=nnz, gi=group_indices, ge=group_ends:
                        ga.groupby_getnnz_csr(indices, indptr, gi, ge, n, t), X, labels, "count_nonzero")
        gene_map = np.arange(GENES, dtype=np.int32)
        total = np.zeros((num_groups, GENES))
        ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, group_indices, group_ends, gene_map,
                                                        nnz, total, 8)
        assert np.array_equal(total, expected)
        yield Case(f"groupby_getnnz_and_total_csr_for_gene_subset {shape}, all genes, {num_groups} groups",
                   lambda t, n=nnz, s=total, gi=group_indices, ge=group_ends:
                   ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map, n, s, t))


def column_major_cases(data, indices, indptr):
    X = sp.csc_matrix((data, indices, indptr), shape=(CELLS, GENES))
    shape = "200k x 30k, 2k/cell"
    labels = labels_of(30, 30)
    group_map = labels.astype(np.int32)
    result = np.zeros((30, GENES), np.uint32)
    ga.groupby_sum_csc(data, indices, indptr, group_map, False, result, 8)
    assert np.array_equal(result[3], np.asarray(X[labels == 3].sum(0)).ravel())
    yield with_peer(f"groupby_sum_csc {shape}, 30 groups",
                    lambda t: ga.groupby_sum_csc(data, indices, indptr, group_map, False, result, t), X, labels, "sum")
    nnz = np.zeros((30, GENES), np.uint32)
    yield with_peer(f"groupby_getnnz_csc {shape}, 30 groups",
                    lambda t: ga.groupby_getnnz_csc(indices, indptr, group_map, False, nnz, t), X, labels,
                    "count_nonzero")
    subset = np.random.default_rng(1).choice(GENES, 2_000, replace=False).astype(np.uint32)
    nnz2, total = np.zeros((30, 2_000), np.uint32), np.zeros((30, 2_000))
    yield Case(f"groupby_getnnz_and_total_csc_for_gene_subset {shape}, 2k genes, 30 groups",
               lambda t: ga.groupby_getnnz_and_total_csc_for_gene_subset(data, indices, indptr, group_map, subset,
                                                                         False, nnz2, total, t))


# ---------------------------------------------------------------- markers


def marker_inputs(seed=2):
    """Detection counts of 50 cell types of 500-8,000 cells: every gene has a
    base rate, and each type raises a few hundred genes of its own."""
    rng = np.random.default_rng(seed)
    num_cells = rng.integers(500, 8_000, CELL_TYPES).astype(np.uint32)
    base = rng.beta(0.5, 8, GENES)
    p = np.tile(base, (CELL_TYPES, 1))
    for i in range(CELL_TYPES):
        raised = rng.choice(GENES, 300, replace=False)
        p[i, raised] = np.minimum(1, p[i, raised] * rng.uniform(2, 20, 300) + 0.05)
    detection = rng.binomial(num_cells[:, None], p).astype(np.uint32)
    return detection, detection.sum(0).astype(np.uint32), num_cells, int(num_cells.sum())


MIN_RATE, MIN_FOLD = 0.1, 2.0


def numpy_markers(detection, total_detection, num_cells, total_cells):
    """The same float32 arithmetic, then each row's candidates that no other
    candidate dominates, by broadcasting."""
    with np.errstate(divide="ignore", invalid="ignore"):
        rate = detection.astype(np.float32) * (np.float32(1) / num_cells.astype(np.float32))[:, None]
        background_cells = (np.uint32(total_cells) - num_cells).astype(np.float32)
        fold = (rate * background_cells[:, None]) / (total_detection[None, :] - detection).astype(np.float32)
    flags = (rate >= np.float32(MIN_RATE)) & (fold >= np.float32(MIN_FOLD))
    for i in range(detection.shape[0]):
        genes = np.flatnonzero(flags[i])
        r, f = rate[i, genes], fold[i, genes]
        ge = (r[None, :] >= r[:, None]) & (f[None, :] >= f[:, None])  # [g, o]: o at least as good as g
        strict = (r[None, :] != r[:, None]) | (f[None, :] != f[:, None]) | (genes[None, :] > genes[:, None])
        flags[i, genes[(ge & strict).any(1)]] = False
    return rate, fold, flags


def marker_cases():
    inputs = marker_inputs()
    rate, fold = np.zeros((CELL_TYPES, GENES), np.float32), np.zeros((CELL_TYPES, GENES), np.float32)
    flags = np.zeros((CELL_TYPES, GENES), np.uint8)

    def chain(t):
        ga.get_detection_rate_and_fold_change_and_pareto_candidates(*inputs, MIN_RATE, MIN_FOLD, rate, fold, flags, t)
        ga.pareto_front(rate, fold, flags, t)

    reference = numpy_markers(*inputs)
    for t in (1, 8):
        chain(t)
        assert np.array_equal(flags.astype(bool), reference[2])
    yield Case(f"markers: candidates + pareto_front, {CELL_TYPES} types x 30k genes", chain,
               lambda: numpy_markers(*inputs), "NumPy, broadcast fronts")


def cases():
    yield from marker_cases()
    data, indices, indptr = count_matrix()
    yield from row_major_cases(data, indices, indptr)
    csc = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES)).tocsc()
    del data, indices, indptr
    yield from column_major_cases(csc.data, csc.indices, csc.indptr)
