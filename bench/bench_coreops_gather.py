"""coreops gathers and concatenations against NumPy / SciPy.

Our calls allocate their outputs the way the Python layer does (np.empty), so
both sides pay for first-touch page faults of the result.
"""

import numpy as np
import scipy.sparse as sp

import smoke
from bench import Case

import sorvane

coreops = __import__(f"sorvane.{sorvane.best_level()}.coreops", fromlist=["coreops"])

# Sizes as fractions of the full ones.
SCALE = smoke.size(1, 1 / 1000)


def scaled(n):
    return max(int(n * SCALE), 1)


def _dense_case(dtype):
    # 1 GiB in eight uneven pieces.
    rng = np.random.default_rng(1)
    size = np.dtype(dtype).itemsize
    total = scaled((1 << 30) // size)
    cuts = np.sort(rng.choice(total, 7, replace=False))
    pieces = [np.ascontiguousarray(p) for p in np.split(np.ones(total, dtype), cuts)]
    return Case(
        f"concatenate_dense 1 GiB {np.dtype(dtype).name}, 8 pieces",
        lambda t: coreops.concatenate_dense(pieces, t),
        lambda: np.concatenate(pieces),
        "np.concatenate",
        entries=total,
        nbytes=2 * total * size,
    )


def _dense_rows_case():
    rng = np.random.default_rng(2)
    pieces = [rng.random((int(n), 50), dtype=np.float32) for n in rng.integers(scaled(50_000), scaled(400_000), 12)]
    return Case(
        f"concatenate_dense 2-D float32, 12 pieces, {sum(p.nbytes for p in pieces) >> 20} MiB",
        lambda t: coreops.concatenate_dense(pieces, t),
        lambda: np.concatenate(pieces),
        "np.concatenate",
    )


def _random_csr(rng, rows, cols, nnz_per_row, index_dtype):
    counts = rng.poisson(nnz_per_row, rows)
    indptr = np.zeros(rows + 1, np.int64)
    np.cumsum(counts, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, cols, nnz).astype(index_dtype)
    data = rng.integers(1, 100, nnz).astype(np.uint32)
    m = sp.csr_matrix((data, indices, indptr), shape=(rows, cols))
    # SciPy picks the narrowest index type; the bench wants the one asked for.
    m.indices, m.indptr = m.indices.astype(index_dtype), m.indptr.astype(index_dtype)
    return m


def _hstack_case(index_dtype):
    rng = np.random.default_rng(3)
    rows = scaled(300_000)
    widths = [8_000, 12_000, 5_000]
    mats = [_random_csr(rng, rows, w, 60, index_dtype) for w in widths]
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(index_dtype)
    nnz = sum(m.nnz for m in mats)

    def ours(t):
        data = np.empty(nnz, np.uint32)
        indices = np.empty(nnz, index_dtype)
        indptr = np.empty(rows + 1, index_dtype)
        coreops.csr_hstack(mats, offsets, data, indices, indptr, rows, t)

    return Case(
        f"csr_hstack 3 × {rows} rows, {nnz / 1e6:.0f} M entries, {np.dtype(index_dtype).name}",
        ours,
        lambda: sp.hstack(mats, format="csr"),
        "scipy.sparse.hstack(csr)",
    )


def _take_case(name, x, idx):
    """A gather into a preallocated output against np.take(..., out=)."""
    out = np.empty(len(idx), x.dtype)
    return Case(name, lambda t: coreops.parallel_subset_1d_native(x, idx, out, t),
                lambda: np.take(x, idx, out=out), "np.take(out=)",
                entries=len(idx), nbytes=len(idx) * (idx.itemsize + 2 * x.itemsize))


def _subset_1d_cases():
    rng = np.random.default_rng(4)
    for dtype, bits in ((np.uint32, 32), (np.uint64, 63)):
        x = rng.integers(0, 2**bits, scaled(100_000_000), dtype=dtype)
        random = rng.integers(0, len(x), scaled(30_000_000))
        yield _take_case(f"parallel_subset_1d_native 30 M random of 100 M {np.dtype(dtype).name}", x, random)
        ordered = np.sort(rng.choice(len(x), scaled(30_000_000), replace=False)).astype(np.uint32)
        yield _take_case(f"parallel_subset_1d_native 30 M sorted of 100 M {np.dtype(dtype).name}", x, ordered)
        del x, random, ordered


def _subset_2d_case():
    rng = np.random.default_rng(6)
    x = rng.integers(0, 2**32, (scaled(2_000_000), 64), dtype=np.uint32)
    idx = rng.integers(0, len(x), scaled(1_000_000)).astype(np.int32)

    def ours(t):
        out = np.empty((len(idx), x.shape[1]), np.uint32)
        coreops.parallel_subset_2d_native(x, idx, out, t)

    return Case("parallel_subset_2d_native 1 M rows × 64 uint32", ours, lambda: x[idx], "fancy indexing")


def _indptrs_case():
    rng = np.random.default_rng(7)
    parts = []
    for n in rng.integers(1, scaled(4_000_000), 24):
        p = np.zeros(n + 1, np.int64)
        np.cumsum(rng.integers(0, 50, n), out=p[1:])
        parts.append(p)

    def reference():
        shifts = np.cumsum([0] + [int(p[-1]) for p in parts[:-1]])
        return np.concatenate([parts[0]] + [p[1:] + s for p, s in zip(parts[1:], shifts[1:])])

    return Case(
        f"concatenate_indptrs_int64 24 inputs, {sum(len(p) for p in parts) / 1e6:.0f} M entries",
        lambda t: coreops.concatenate_indptrs_int64(parts, t),
        reference,
        "np.concatenate + shifts",
    )


def cases():
    yield _dense_case(np.float32)
    yield _dense_case(np.float64)
    yield _dense_rows_case()
    yield _hstack_case(np.int32)
    yield _hstack_case(np.int64)
    yield from _subset_1d_cases()
    yield _subset_2d_case()
    yield _indptrs_case()
