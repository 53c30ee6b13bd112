"""normalize: per-cell normalisation of a 200k cells x 30k genes count matrix
with 2,000 stored float32 counts per cell, row- and column-major, against
scanpy's normalize_total + log1p on the same layout, plus the row sums alone
(method 3), a pure streaming pass, against SciPy's row sums.

scanpy works in place on its own copy of the matrix; running it again on its
own output does the same work, so no copy is timed. Method 1 scales to the
mean total of the cells and scanpy's target_sum=None to the median: the same
work, a different target."""

import warnings

import numpy as np
import scipy.sparse as sp

import smoke
from bench import Case

import sorvane

nz = sorvane.load("normalize")

CELLS, GENES, PER_CELL = smoke.size((200_000, 30_000, 2_000), (2_000, 30_000, 200))
NNZ = CELLS * PER_CELL


def count_matrix(seed=0):
    """Row-major float32 counts 1 … 9, int32 indices: each row 2,000 distinct
    genes in ascending order (gaps of 1 to 27 keep the last below 30,000)."""
    rng = np.random.default_rng(seed)
    gaps = rng.integers(1, 28, (CELLS, PER_CELL), dtype=np.int32)
    indices = np.cumsum(gaps, axis=1, dtype=np.int32).ravel()
    indices -= 1
    del gaps
    data = rng.integers(1, 10, NNZ, dtype=np.int32).astype(np.float32)
    indptr = np.arange(CELLS + 1, dtype=np.int32) * PER_CELL
    return data, indices, indptr


def scanpy_case(matrix, target_sum):
    """scanpy's normalize_total + log1p on an AnnData holding `matrix`."""
    import anndata
    import scanpy as sc

    adata = anndata.AnnData(X=matrix)

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sc.pp.normalize_total(adata, target_sum=target_sum)
            adata.uns.pop("log1p", None)  # else it warns that X looks log-transformed already
            sc.pp.log1p(adata)

    return run


def check_method_0(layout, arrays, out):
    """Our method 0 against scanpy's target_sum=1e4 + log1p on the first cells."""
    import anndata
    import scanpy as sc

    n = 2_000
    if layout == "csr":
        data, indices, indptr = arrays
        end = int(indptr[n])
        small = sp.csr_matrix((data[:end].copy(), indices[:end], indptr[: n + 1]), shape=(n, GENES))
        ours = out[:end]
    else:
        data, cells, col_ptr = arrays
        keep = cells < n
        kept_before = np.concatenate([[0], np.cumsum(keep)])
        small = sp.csc_matrix((data[keep].copy(), cells[keep], kept_before[col_ptr].astype(col_ptr.dtype)),
                              shape=(n, GENES))
        ours = out[keep]
    adata = anndata.AnnData(X=small)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.pp.normalize_total(adata, target_sum=1e4)
        sc.pp.log1p(adata)
    theirs = (sp.csr_matrix if layout == "csr" else sp.csc_matrix)(adata.X)  # scanpy may change the layout
    np.testing.assert_allclose(ours, theirs.data, rtol=2e-6)


def cases():
    data, indices, indptr = count_matrix()
    shape = "200k x 30k, 2k/cell"
    out = np.empty(NNZ, np.float32)
    row_sums = np.empty(CELLS, np.uint64)
    offsets = indptr.nbytes + row_sums.nbytes

    def csr(method):
        return lambda t: nz.normalize_csr(data, indices, indptr, None, out, row_sums, CELLS, method, t)

    csr(0)(8)
    check_method_0("csr", (data, indices, indptr), out)
    theirs = sp.csr_matrix((data.copy(), indices, indptr), shape=(CELLS, GENES))
    yield Case(f"normalize_csr method 0 {shape}", csr(0), scanpy_case(theirs, 1e4),
               "sc.pp.normalize_total(1e4) + log1p", NNZ, 8 * NNZ + offsets)
    yield Case(f"normalize_csr method 1 {shape}", csr(1), scanpy_case(theirs, None),
               "sc.pp.normalize_total(None) + log1p", NNZ, 12 * NNZ + offsets)
    del theirs
    X = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES))
    csr(3)(8)
    assert np.array_equal(row_sums, np.asarray(X.sum(axis=1)).ravel().astype(np.uint64))
    yield Case(f"normalize_csr method 3 (row sums) {shape}", csr(3), lambda: X.sum(axis=1), "X.sum(axis=1)",
               NNZ, 4 * NNZ + offsets)
    yield Case(f"normalize_csr method 2 {shape}", csr(2), None, "", NNZ, 20 * NNZ + offsets)

    del data, indices, indptr, out  # what the column-major copy does not share
    X = X.tocsc()
    data, cells, col_ptr = X.data, X.indices, X.indptr
    out = np.empty(NNZ, np.float32)

    def csc(method):
        return lambda t: nz.normalize_csc(data, cells, col_ptr, None, out, row_sums, CELLS, method, t)

    csc(0)(8)
    check_method_0("csc", (data, cells, col_ptr), out)
    theirs = sp.csc_matrix((data.copy(), cells, col_ptr), shape=(CELLS, GENES))
    del X
    yield Case(f"normalize_csc method 0 {shape}", csc(0), scanpy_case(theirs, 1e4),
               "sc.pp.normalize_total(1e4) + log1p", NNZ, 20 * NNZ + offsets)
    yield Case(f"normalize_csc method 1 {shape}", csc(1), scanpy_case(theirs, None),
               "sc.pp.normalize_total(None) + log1p", NNZ, 20 * NNZ + offsets)
