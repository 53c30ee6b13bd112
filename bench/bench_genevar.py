"""genevar: per-gene means, variances and clipped sums of a 200k cells x 30k
genes count matrix with 2,000 stored float32 counts per cell, row- and
column-major, over all cells and over a random half of them, against
scikit-learn's mean_variance_axis and scanpy's helpers (run it from an
environment that has the peers, the `bench` extra). A STREAM-style triad row
gives the machine's bandwidth: streamed bytes are in each case's name, so
GB/s = bytes / time.

Peers: sklearn.utils.sparsefuncs.mean_variance_axis (the half selection by
0/1 weights, no copy); scanpy's mean/variance helper, which needs the
selected rows copied out; and the clipped-sum step of scanpy's
highly_variable_genes(flavor="seurat_v3"), on the row-major arrays (the
layout that step takes), selected rows copied out as scanpy does per batch.
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import scipy.sparse as sp

import smoke
from bench import Case

import sorvane

gv = sorvane.load("genevar")

CELLS, GENES, PER_CELL = smoke.size((200_000, 30_000, 2_000), (2_000, 30_000, 200))
NNZ = CELLS * PER_CELL
SHAPE = "200k x 30k, 2k/cell"


def count_matrix(seed=0, block=10_000):
    """Row-major float32 counts 1 … 9, int32 indices: each row 2,000 distinct
    genes in ascending order (gaps of 1 to 27 keep the last below 30,000).
    Built in blocks of rows to bound the temporaries."""
    rng = np.random.default_rng(seed)
    indices = np.empty(NNZ, np.int32)
    data = np.empty(NNZ, np.float32)
    for start in range(0, CELLS, block):
        rows = min(block, CELLS - start)
        gaps = rng.integers(1, 28, (rows, PER_CELL), dtype=np.int32)
        part = slice(start * PER_CELL, (start + rows) * PER_CELL)
        indices[part] = (np.cumsum(gaps, axis=1, dtype=np.int32) - 1).ravel()
        data[part] = rng.integers(1, 10, rows * PER_CELL, dtype=np.int32)
    indptr = np.arange(CELLS + 1, dtype=np.int32) * PER_CELL
    return data, indices, indptr


def gigabytes(entries, bytes_per_entry):
    return f"{entries * bytes_per_entry / 1e9:.2f} GB"


# ---------------------------------------------------------------- peers


def peer_mean_var():
    """(name, function(X, weights or None)) of each mean/variance peer present."""
    peers = []
    try:
        from sklearn.utils.sparsefuncs import mean_variance_axis

        peers.append(("sklearn mean_variance_axis",
                      lambda X, w: mean_variance_axis(X, axis=0, weights=w)))
    except ImportError:
        print("scikit-learn is missing: no mean_variance_axis reference", file=sys.stderr)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from scanpy.preprocessing._utils import _get_mean_var

        peers.append(("scanpy _get_mean_var",
                      lambda X, w: _get_mean_var(X if w is None else X[w.astype(bool)], axis=0)))
    except ImportError:
        print("scanpy is missing: no _get_mean_var reference", file=sys.stderr)
    return peers


def peer_clipped():
    """scanpy's clipped-sum step over a CSR matrix, or None."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped
    except ImportError:
        print("scanpy is missing: no clipped-sum reference", file=sys.stderr)
        return None

    def step(X, clip_val):
        return _sum_and_sum_squares_clipped(X.indices, X.data, n_cols=X.shape[1], clip_val=clip_val, nnz=X.nnz)

    return step


def peer_hvg():
    """scanpy's whole highly_variable_genes(flavor="seurat_v3"), or None."""
    try:
        import anndata
        import scanpy
        import skmisc.loess  # noqa: F401  (seurat_v3 fits its trend with it)
    except ImportError as e:
        print(f"highly_variable_genes(flavor='seurat_v3') not run: {e}", file=sys.stderr)
        return None

    def call(X):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            scanpy.pp.highly_variable_genes(anndata.AnnData(X), flavor="seurat_v3", n_top_genes=2000, inplace=False)

    return call


# ---------------------------------------------------------------- bandwidth


TRIAD = r"""
#include <cstddef>
extern "C" void triad(double* a, const double* b, const double* c, std::size_t n, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + 3.0 * c[i];
}
"""


def triad_kernel():
    """a = b + s*c compiled with the build's compiler and OpenMP, or None."""
    try:
        from sorvane import _build

        directory = tempfile.mkdtemp(prefix="sorvane_triad_")
        source, library = os.path.join(directory, "triad.cpp"), os.path.join(directory, "triad.so")
        with open(source, "w") as f:
            f.write(TRIAD)
        subprocess.run([_build.CXX, "-O3", "-march=native", "-shared", "-fPIC", *_build.OPENMP_FLAGS.split(),
                        source, "-o", library], check=True, capture_output=True)
        fn = ctypes.CDLL(library).triad
        fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        return fn
    except Exception as e:  # no compiler: no bandwidth row
        print(f"no triad row: {e}", file=sys.stderr)
        return None


# ---------------------------------------------------------------- cases


def cases():
    triad = triad_kernel()
    if triad is not None:
        n = smoke.size(1 << 27, 1 << 16)
        a, b, c = np.zeros(n), np.ones(n), np.ones(n)
        yield Case(f"stream triad a = b + s*c, 3 x 1 GiB float64 ({gigabytes(n, 24)})",
                   lambda t: triad(a.ctypes.data, b.ctypes.data, c.ctypes.data, n, t))
        del a, b, c

    data, indices, indptr = count_matrix()
    X = sp.csr_matrix((data, indices, indptr), shape=(CELLS, GENES))
    rng = np.random.default_rng(1)
    half = np.sort(rng.choice(CELLS, CELLS // 2, replace=False)).astype(np.int64)
    weights = np.zeros(CELLS, np.float32)  # scikit-learn wants the dtype of the data
    weights[half] = 1.0
    mask = weights.astype(np.uint8)
    mean, var, count = np.zeros(GENES, np.float32), np.zeros(GENES, np.float32), np.zeros(GENES, np.uint32)
    batch, squared = np.zeros(GENES, np.float32), np.zeros(GENES, np.float32)
    mean_var_peers, clipped_peer, hvg = peer_mean_var(), peer_clipped(), peer_hvg()

    # Ceilings as seurat_v3 draws them: mean + sqrt(n) * standard deviation.
    gv.gene_mean_and_variance_csr(data, indices, indptr, None, CELLS, GENES, mean, var, count, 8)
    clip_all = (mean + np.sqrt(np.float32(CELLS)) * np.sqrt(var)).astype(np.float32)
    gv.gene_mean_and_variance_csr(data, indices, indptr, half, half.size, GENES, mean, var, count, 8)
    clip_half = (mean + np.sqrt(np.float32(half.size)) * np.sqrt(var)).astype(np.float32)
    for name, peer in mean_var_peers:
        ref_mean, ref_var = peer(X, None)
        gv.gene_mean_and_variance_csr(data, indices, indptr, None, CELLS, GENES, mean, var, count, 8)
        np.testing.assert_allclose(mean, ref_mean, rtol=1e-5)
        np.testing.assert_allclose(var, ref_var, rtol=1e-3)  # scikit-learn's is the population variance

    # Row-major: all cells stream data and indices (8 B per entry).
    csr_all = lambda t: gv.gene_mean_and_variance_csr(data, indices, indptr, None, CELLS, GENES, mean, var, count, t)
    csr_half = lambda t: gv.gene_mean_and_variance_csr(data, indices, indptr, half, half.size, GENES, mean, var,
                                                       count, t)
    for name, peer in mean_var_peers:
        yield Case(f"gene_mean_and_variance_csr {SHAPE}, all cells ({gigabytes(NNZ, 8)})", csr_all,
                   lambda peer=peer: peer(X, None), name)
    for name, peer in mean_var_peers:
        yield Case(f"gene_mean_and_variance_csr {SHAPE}, half the cells", csr_half,
                   lambda peer=peer: peer(X, weights), name)

    clipped_all = lambda t: gv.clipped_sum_csr(data, indices, indptr, CELLS, GENES, None, clip_all, batch, squared, t)
    clipped_half = lambda t: gv.clipped_sum_csr(data, indices, indptr, half.size, GENES, half, clip_half, batch,
                                                squared, t)
    if clipped_peer is not None:
        ref_squared, ref_sum = clipped_peer(X, clip_all.astype(np.float64))  # squares first
        clipped_all(8)
        np.testing.assert_allclose(batch, ref_sum, rtol=1e-5)
        np.testing.assert_allclose(squared, ref_squared, rtol=1e-5)
    yield Case(f"clipped_sum_csr {SHAPE}, all cells ({gigabytes(NNZ, 8)})", clipped_all,
               clipped_peer and (lambda: clipped_peer(X, clip_all.astype(np.float64))), "scanpy clipped-sum step")
    yield Case(f"clipped_sum_csr {SHAPE}, half the cells", clipped_half,
               clipped_peer and (lambda: clipped_peer(X[half], clip_half.astype(np.float64))),
               "scanpy X[half] + clipped-sum step")
    if hvg is not None:
        both = lambda t: (csr_all(t), clipped_all(t))
        yield Case(f"mean/var + clipped sums csr {SHAPE}", both, lambda: hvg(X),
                   "scanpy highly_variable_genes(seurat_v3), whole call")

    # Column-major: all cells stream data only (4 B per entry); a mask also reads indices.
    Xc = X.tocsc()
    cdata, cindices, cindptr = Xc.data, Xc.indices, Xc.indptr
    csc_all = lambda t: gv.gene_mean_and_variance_csc(cdata, cindices, cindptr, None, CELLS, GENES, mean, var,
                                                      count, t)
    csc_half = lambda t: gv.gene_mean_and_variance_csc(cdata, cindices, cindptr, mask, half.size, GENES, mean, var,
                                                       count, t)
    csc_all(8)
    ref_all = (mean.copy(), var.copy())
    csr_all(8)
    assert np.array_equal(mean, ref_all[0]) and np.array_equal(var, ref_all[1])
    for name, peer in mean_var_peers:
        yield Case(f"gene_mean_and_variance_csc {SHAPE}, all cells ({gigabytes(NNZ, 4)})", csc_all,
                   lambda peer=peer: peer(Xc, None), name)
    for name, peer in mean_var_peers:
        yield Case(f"gene_mean_and_variance_csc {SHAPE}, half the cells ({gigabytes(NNZ, 8)})", csc_half,
                   lambda peer=peer: peer(Xc, weights), name)

    clipped_csc_all = lambda t: gv.clipped_sum_csc(cdata, cindices, cindptr, None, clip_all, batch, squared, t)
    clipped_csc_half = lambda t: gv.clipped_sum_csc(cdata, cindices, cindptr, mask, clip_half, batch, squared, t)
    yield Case(f"clipped_sum_csc {SHAPE}, all cells ({gigabytes(NNZ, 4)})", clipped_csc_all,
               clipped_peer and (lambda: clipped_peer(X, clip_all.astype(np.float64))),
               "scanpy clipped-sum step (CSR)")
    yield Case(f"clipped_sum_csc {SHAPE}, half the cells ({gigabytes(NNZ, 8)})", clipped_csc_half,
               clipped_peer and (lambda: clipped_peer(X[half], clip_half.astype(np.float64))),
               "scanpy X[half] + clipped-sum step (CSR)")
