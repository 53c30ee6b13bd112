"""genevar: per-gene means, variances and clipped sums, row- and column-major,
against an exact model built from Python integers and NumPy's IEEE float32 and
float64 arithmetic; dispatch, the refusal of bad input, short teams and the
binding of coreops' work split at import."""

import importlib
import math

import numpy as np
import pytest

import sorvane
from conftest import (BEST, COREOPS_STAND_IN, SPLIT_SIGNATURE, load, outputs_over_each_other,
                      places_beside, places_over, real_allocator, refused_untouched, run_python, untouched,
                      with_output_over)


gv = load("genevar")
THREADS = (0, 1, 2, 3, 8)

VALUE_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_DTYPES = [np.int32, np.int64]
TYPE_PAIRS = [(v, i) for v in VALUE_DTYPES for i in INDEX_DTYPES]
KEYS12 = [f"{v}|{i}" for v in ("int", "unsigned int", "long long", "unsigned long long", "float", "double")
          for i in ("int", "long long")]
FUNCTIONS = ["gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc"]
TWO64 = 2**64

# Values of every kind a count conversion has to handle, per value type.
VALUE_POOLS = {
    np.int32: [0, 1, 2, 3, 7, 100, -1, -3, 2**31 - 1, -(2**31), 2**24 + 1],
    np.uint32: [0, 1, 2, 3, 7, 100, 2**31, 2**32 - 1, 2**24 + 1],
    np.int64: [0, 1, 2, 3, 7, 2**32, 2**32 + 5, -1, 2**40 + 3, -(2**63), 2**62 + 1],
    np.uint64: [0, 1, 2, 3, 7, 2**32, 2**63, 2**64 - 1, 2**63 + 2**40 + 1],
    np.float32: [0, 1, 2, 3, 0.5, 2.9, -0.5, -1, -1.5, np.nan, np.inf, -np.inf, 5e9, 1e19, 2.0**63, 3e19,
                 -1e19, -2.0**63, -1e30],
    np.float64: [0, 1, 2, 3, 0.5, 2.9, -0.5, -1, -1.5, np.nan, np.inf, -np.inf, 5e9, 1e19, 2.0**63, 2e19,
                 -1e19, -2.0**63, -1e300, 2.0**64 - 2048],
}
CEILING_POOL = [0.0, 1.0, 1.5, 2.0, 3.0, 7.0, -1.0, 2.0**24, 1e19, 3e19, np.inf, np.nan]


# ---------------------------------------------------------------- the exact model


def count_of(value, dtype):
    """The unsigned 64-bit count of one stored value, as a Python int."""
    if np.dtype(dtype).kind in "iu":
        return int(value) % TWO64
    x = float(value)
    if math.isnan(x):
        return 2**63 if dtype == np.float32 else 0
    if math.isinf(x):
        return 0 if x > 0 else 2**63
    t = math.trunc(x)
    if t >= TWO64:
        return 0
    if t <= -(2**63):
        return 2**63
    return t % TWO64


def f32(x):
    """The float32 nearest to the non-negative integer x, ties to even, in one
    rounding (NumPy's float32(x) goes through float64 and can round twice)."""
    shift = x.bit_length() - 24
    if shift <= 0:
        return np.float32(x)
    q, r = divmod(x, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return np.float32(q * 2.0**shift)


def test_model_conversion_rounds_once():
    # 2^60 + 2^36 + 1 is just above a float32 midpoint; through float64 it lands on it.
    assert f32(2**60 + 2**36 + 1) == np.float32(2.0**60 + 2.0**37)
    assert f32(2**24 + 1) == np.float32(2.0**24) and f32(2**24 + 3) == np.float32(2.0**24 + 4)


def ceiling_test_value(value, dtype):
    """The float32 that an entry is compared with its ceiling as."""
    if dtype == np.float32:
        return np.trunc(np.float32(value))
    return f32(count_of(value, dtype))


def sums(entries, genes, dtype, clip=None):
    """Per-gene (S, Q, N) over (gene, value) entries: S and Q of the counts in
    range (all of them without ceilings), N the entries above their ceiling;
    S and Q modulo 2^64, N the stored entries without ceilings."""
    S, Q, N = [0] * genes, [0] * genes, [0] * genes
    for g, v in entries:
        c = count_of(v, dtype)
        if clip is not None and ceiling_test_value(v, dtype) > clip[g]:
            N[g] += 1
            continue
        S[g] = (S[g] + c) % TWO64
        Q[g] = (Q[g] + c * c % TWO64) % TWO64
        if clip is None:
            N[g] += 1
    return S, Q, N


def mean_var(S, Q, C, n):
    """mean, var (float32) and the stored entries (uint32) by the formulas."""
    with np.errstate(all="ignore"):
        inv_n = np.float32(1) / f32(n)
        inv_pairs = np.float64(1) / np.float64(float(n * (n - 1) % TWO64))
        mean = np.array([f32(s) * inv_n for s in S], np.float32)
        var = np.array([np.float32((np.float64(float(q)) * np.float64(float(n)) - np.float64(float(s)) ** 2)
                                   * inv_pairs) for s, q in zip(S, Q)], np.float32)
    return mean, var, np.array(C, np.uint64).astype(np.uint32)


def clipped(S, Q, N, clip):
    """With nothing above a ceiling that is not NaN, the outputs are f32(S) and f32(Q)."""
    with np.errstate(all="ignore"):
        c = np.asarray(clip, np.float32)
        none = [n == 0 and not np.isnan(c[g]) for g, n in enumerate(N)]
        batch = np.array([f32(s) + (np.float32(0) if none[g] else c[g] * f32(n))
                          for g, (s, n) in enumerate(zip(S, N))], np.float32)
        squared = np.array([f32(q) + (np.float32(0) if none[g] else (c[g] * c[g]) * f32(n))
                            for g, (q, n) in enumerate(zip(Q, N))], np.float32)
    return batch, squared


def bits(a):
    a = np.asarray(a)
    return a.view(np.uint32) if a.dtype == np.float32 else a


def assert_bits(got, expected, msg=""):
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(bits(g), bits(e), err_msg=msg)


# ---------------------------------------------------------------- matrices


def to_csc(data, indices, indptr, genes):
    """The same entries in column-major order, duplicates and order kept."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    col_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=genes))])
    return data[order], rows[order].astype(indices.dtype), col_ptr.astype(indptr.dtype)


def rows_matrix(rows, dtype, index_dtype=np.int32):
    """CSR arrays from a list of rows of (gene, value) pairs."""
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_dtype)
    indices = np.array([g for r in rows for g, _ in r], index_dtype)
    data = np.array([v for r in rows for _, v in r], dtype=dtype)
    return data, indices, indptr


class Matrix:
    """A cells × genes matrix with duplicates, unsorted rows, empty rows and
    empty genes, values from the type's pool, in both layouts."""

    def __init__(self, rng, dtype, index_dtype, cells=50, genes=30, per_row=10):
        lengths = rng.integers(0, per_row, cells)
        lengths[::9] = 0
        self.indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
        nnz = int(self.indptr[-1])
        self.indices = rng.integers(0, genes - 2, nnz).astype(index_dtype)  # the last genes stay empty
        pool = np.array(VALUE_POOLS[dtype], dtype=dtype)
        self.data = np.where(rng.random(nnz) < 0.3, rng.choice(pool, nnz), rng.integers(0, 5, nnz).astype(dtype))
        self.rows = np.repeat(np.arange(cells), lengths)
        self.dtype, self.cells, self.genes = dtype, cells, genes
        self.csr = (self.data, self.indices, self.indptr)
        self.csc = to_csc(self.data, self.indices, self.indptr, genes)

    def entries(self, rows=None, mask=None):
        """(gene, value) of the entries of `rows` (in order, repeats counted)
        or of the rows whose mask byte is set; all entries by default."""
        starts, ends = self.indptr[:-1], self.indptr[1:]
        if rows is not None:
            picked = np.concatenate([np.arange(starts[r], ends[r]) for r in rows] + [np.zeros(0, int)])
        elif mask is not None:
            picked = np.flatnonzero(mask[self.rows] != 0)
        else:
            picked = np.arange(len(self.data))
        return list(zip(self.indices[picked].tolist(), self.data[picked].tolist()))


def moments_outputs(genes):
    return np.full(genes, 7, np.float32), np.full(genes, 7, np.float32), np.full(genes, 7, np.uint32)


def clipped_outputs(genes):
    return np.full(genes, 7, np.float32), np.full(genes, 7, np.float32)


def run(module, name, arrays, selection, num_cells, genes, num_threads, clip=None):
    """Calls one function in its own argument order and returns its outputs."""
    fn = getattr(module, name)
    if name.startswith("gene_mean"):
        out = moments_outputs(genes)
        assert fn(*arrays, selection, num_cells, genes, *out, num_threads) is None
    elif name == "clipped_sum_csr":
        out = clipped_outputs(genes)
        assert fn(*arrays, num_cells, genes, selection, clip, *out, num_threads) is None
    else:
        out = clipped_outputs(genes)
        assert fn(*arrays, selection, clip, *out, num_threads) is None
    return out


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    """genevar of every level that is installed: conversions and arithmetic
    must agree bit for bit across levels."""
    try:
        return importlib.import_module(f"sorvane.{request.param}.genevar")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


# ---------------------------------------------------------------- all variants against the model


@pytest.mark.parametrize("dtype, index_dtype", TYPE_PAIRS)
def test_all_variants_match_the_model(any_level, rng, dtype, index_dtype):
    m = Matrix(rng, dtype, index_dtype)
    selection = rng.integers(0, m.cells, 37)  # repeats, any order
    mask = np.where(rng.random(m.cells) < 0.5, rng.choice([1, 2, 255], m.cells), 0).astype(np.uint8)
    clip = np.array(rng.choice(CEILING_POOL, m.genes), np.float32)
    n_mask = int((mask != 0).sum())
    cases = [  # function, layout, selection, num_cells, entries visited
        ("gene_mean_and_variance_csr", m.csr, None, m.cells, m.entries()),
        ("gene_mean_and_variance_csr", m.csr, selection, len(selection), m.entries(rows=selection)),
        ("gene_mean_and_variance_csc", m.csc, None, m.cells, m.entries()),
        ("gene_mean_and_variance_csc", m.csc, mask, n_mask, m.entries(mask=mask)),
        ("clipped_sum_csr", m.csr, None, m.cells, m.entries()),
        ("clipped_sum_csr", m.csr, selection, len(selection), m.entries(rows=selection)),
        ("clipped_sum_csc", m.csc, None, None, m.entries()),
        ("clipped_sum_csc", m.csc, mask, None, m.entries(mask=mask)),
    ]
    for name, arrays, sel, num_cells, entries in cases:
        if name.startswith("gene_mean"):
            expected = mean_var(*sums(entries, m.genes, dtype), num_cells)
        else:
            expected = clipped(*sums(entries, m.genes, dtype, clip), clip)
        for num_threads in THREADS:
            got = run(any_level, name, arrays, sel, num_cells, m.genes, num_threads, clip)
            assert_bits(got, expected, f"{name} selection={sel is not None} num_threads={num_threads}")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_parallel_equals_serial_on_a_larger_matrix(rng, name):
    # Enough entries for uneven splits by stored entries and many shares.
    m = Matrix(rng, np.float32, np.int64, cells=3000, genes=400, per_row=60)
    selection = rng.integers(0, m.cells, 2500)
    mask = (rng.random(m.cells) < 0.4).astype(np.uint8)
    clip = rng.uniform(0, 4, m.genes).astype(np.float32)
    csr = name.endswith("csr")
    arrays = m.csr if csr else m.csc
    for sel, num_cells in ((None, m.cells), (selection if csr else mask, len(selection) if csr else 1200)):
        serial = run(gv, name, arrays, sel, num_cells, m.genes, 1, clip)
        for num_threads in (2, 3, 7, 64):
            assert_bits(run(gv, name, arrays, sel, num_cells, m.genes, num_threads, clip), serial)


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_long_rows_with_wide_values_in_some_blocks_match_the_model(rng, dtype):
    # Rows of up to 1,300 entries span several blocks of the row loop; wide
    # values (negative, 2^31 and up, NaN) sit in a few blocks only, so narrow
    # and full conversions meet in one row.
    m = Matrix(rng, dtype, np.int32, cells=12, genes=50, per_row=1300)
    wide = np.array(VALUE_POOLS[dtype], dtype=dtype)
    m.data[:] = rng.integers(0, 9, len(m.data)).astype(dtype)
    at = rng.choice(len(m.data), 6, replace=False)
    m.data[at] = rng.choice(wide, 6)
    clip = rng.uniform(0, 6, m.genes).astype(np.float32)
    for sel, num_cells in ((None, m.cells), (np.array([3, 0, 3, 11]), 4)):
        entries = m.entries(rows=sel) if sel is not None else m.entries()
        expected = clipped(*sums(entries, m.genes, dtype, clip), clip)
        for num_threads in (1, 3):
            got = run(gv, "clipped_sum_csr", m.csr, sel, num_cells, m.genes, num_threads, clip)
            assert_bits(got, expected, f"selection={sel is not None} num_threads={num_threads}")


@pytest.mark.parametrize("name", ["gene_mean_and_variance_csr", "clipped_sum_csr"])
@pytest.mark.parametrize("bad", [[700], [1299], [511, 512], [512, 1000]])
def test_first_bad_gene_of_a_long_row_is_named(name, bad):
    # A row of 1,300 entries: the first bad gene is refused, wherever it lies
    # in the row's blocks, on one thread as on several.
    indices = np.arange(1300, dtype=np.int32) % 40
    indices[bad] = 40 + np.arange(len(bad))
    indptr = np.array([0, 5, 1305], np.int32)
    indices = np.concatenate([np.arange(5, dtype=np.int32), indices])
    data = np.ones(len(indices), np.float32)
    for num_threads in (1, 2):
        call_args, out = bad_case_args(name, data, indices, indptr, None, genes=40)
        with pytest.raises(ValueError) as excinfo:
            getattr(gv, name)(*call_args, num_threads)
        assert str(excinfo.value) == f"indices[{5 + bad[0]}] = 40 is outside [0, 40)"
        assert all((o == 7).all() for o in out)


def test_row_and_column_forms_agree_and_match_numpy(rng):
    # Whole counts, one entry per cell and gene: the selected cells of a CSR
    # matrix and the same cells as a CSC mask give equal bits, and the
    # statistics agree with NumPy's on the dense selection.
    cells, genes = 400, 60
    dense = rng.integers(1, 20, (cells, genes)) * (rng.random((cells, genes)) < 0.3)
    dense[:, -3:] = 0
    rows, cols = np.nonzero(dense)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=cells))]).astype(np.int32)
    csr = (dense[rows, cols].astype(np.float32), cols.astype(np.int32), indptr)
    csc = to_csc(*csr, genes)
    mask = (rng.random(cells) < 0.6).astype(np.uint8)
    chosen_cells = np.flatnonzero(mask)
    clip = rng.uniform(2, 15, genes).astype(np.float32)
    for num_threads in (1, 3):
        by_rows = run(gv, "gene_mean_and_variance_csr", csr, chosen_cells, len(chosen_cells), genes, num_threads)
        assert_bits(by_rows, run(gv, "gene_mean_and_variance_csc", csc, mask, len(chosen_cells), genes, num_threads))
        clipped_rows = run(gv, "clipped_sum_csr", csr, chosen_cells, len(chosen_cells), genes, num_threads, clip)
        assert_bits(clipped_rows, run(gv, "clipped_sum_csc", csc, mask, None, genes, num_threads, clip))
    chosen = dense[chosen_cells].astype(np.float64)
    np.testing.assert_allclose(by_rows[0], chosen.mean(axis=0), rtol=2e-7, atol=0)
    np.testing.assert_allclose(by_rows[1], chosen.var(axis=0, ddof=1), rtol=1e-6, atol=0)
    np.testing.assert_array_equal(by_rows[2], (chosen != 0).sum(axis=0))
    clipped_dense = np.minimum(chosen, clip)
    np.testing.assert_allclose(clipped_rows[0], clipped_dense.sum(axis=0), rtol=1e-6, atol=0)
    np.testing.assert_allclose(clipped_rows[1], (clipped_dense**2).sum(axis=0), rtol=1e-6, atol=0)


# ---------------------------------------------------------------- worked examples of the formulas


def one_gene(rows, num_cells, selection=None, layout="csr", num_threads=0):
    """mean, var and count of gene 0 of a two-gene matrix given by its rows."""
    data, indices, indptr = rows_matrix(rows, np.float64)
    if layout == "csr":
        selection = None if selection is None else np.array(selection, np.int64)
        out = run(gv, "gene_mean_and_variance_csr", (data, indices, indptr), selection, num_cells, 2, num_threads)
    else:
        mask = None if selection is None else np.isin(np.arange(len(rows)), selection).astype(np.uint8)
        out = run(gv, "gene_mean_and_variance_csc", to_csc(data, indices, indptr, 2), mask, num_cells, 2,
                  num_threads)
    return float(out[0][0]), float(out[1][0]), int(out[2][0])


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "rows, num_cells, selection, expected",
    [
        # Counts 2 and 4 over four selected cells: the float32 nearest to 11/3.
        ([[(0, 2)], [(0, 4)], [], [(1, 1)]], 4, [0, 1, 2, 3], (1.5, 3.6666667461395264, 2)),
        # A mean is a product with the float32 reciprocal: 5 × f32(1/3), one ulp above f32(5/3).
        ([[(0, 2)], [(0, 3)], []], 3, None, (1.6666667461395264, 2.3333332538604736, 2)),
        # One cell: n(n − 1) = 0, so the variance is 0 × inf.
        ([[(0, 6)], []], 1, [0], (6.0, NAN, 1)),
        # Two entries with n = 1: Q − S² = 2 − 4 < 0.
        ([[(0, 1)], [(0, 1)]], 1, None, (2.0, -INF, 2)),
        # No cell selected: 0 × inf everywhere.
        ([[(0, 3)], []], 0, [0], (NAN, NAN, 0)),
        # No selection and num_cells 0: a positive sum gives +inf and −inf.
        ([[(0, 3)], []], 0, None, (INF, -INF, 1)),
        # Stored zeros and fractions count as entries, not as counts.
        ([[(0, 0.0)], [(0, 0.99)], [(0, -0.5)]], 3, None, (0.0, 0.0, 3)),
        # −1.0 counts 2^64 − 1: the sum wraps to 2, the squares add 1 + 9.
        ([[(0, -1.0)], [(0, 3.0)]], 2, None, (1.0, 8.0, 2)),
    ],
)
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_mean_and_variance_examples(rows, num_cells, selection, expected, layout):
    if layout == "csc" and num_cells == 0 and selection is not None:
        selection = []  # a mask selecting nothing
        expected = (NAN, NAN, 0)
    for num_threads in (0, 2):
        got = one_gene(rows, num_cells, selection, layout, num_threads)
        np.testing.assert_array_equal(np.array(got[:2], np.float32), np.array(expected[:2], np.float32))
        assert got[2] == expected[2]


def test_selection_reads_only_num_cells_rows_and_counts_repeats():
    data, indices, indptr = rows_matrix([[(0, 1)], [(0, 10)], [(0, 100)]], np.int32)
    for num_threads in (0, 2, 3):
        # Row 1 twice, then an entry past num_cells that names no row.
        mean, var, count = run(gv, "gene_mean_and_variance_csr", (data, indices, indptr),
                               np.array([1, 0, 1, 99]), 3, 1, num_threads)
        assert (mean[0], count[0]) == (np.float32(21) * (np.float32(1) / np.float32(3)), 3)


def test_without_selection_every_stored_entry_counts():
    # num_cells 1 but three rows: the formulas use 1, the sums every row.
    data, indices, indptr = rows_matrix([[(0, 1)], [(0, 2)], [(0, 4)]], np.uint32)
    for num_threads in (0, 2):
        mean, _, count = run(gv, "gene_mean_and_variance_csr", (data, indices, indptr), None, 1, 1, num_threads)
        assert (mean[0], count[0]) == (7.0, 3)


# ---------------------------------------------------------------- conversions


@pytest.mark.parametrize(
    "dtype, value, count",
    [
        (np.int32, -3, 2**64 - 3),
        (np.int32, -(2**31), 2**64 - 2**31),
        (np.uint32, 2**32 - 1, 2**32 - 1),
        (np.int64, -1, 2**64 - 1),
        (np.uint64, 2**64 - 1, 2**64 - 1),
        (np.uint64, 2**63 + 2**40 + 1, 2**63 + 2**40 + 1),
        (np.float32, 2.9, 2),
        (np.float32, -0.5, 0),
        (np.float32, -1.5, 2**64 - 1),
        (np.float32, np.nan, 2**63),
        (np.float32, np.inf, 0),
        (np.float32, -np.inf, 2**63),
        (np.float32, 2.0**63, 2**63),
        (np.float32, 1.8446743e19, 18446742974197923840),  # the largest float32 below 2^64
        (np.float32, 2.0**64, 0),
        (np.float32, -2.0**63, 2**63),
        (np.float32, -1e30, 2**63),
        (np.float64, np.nan, 0),
        (np.float64, np.inf, 0),
        (np.float64, -np.inf, 2**63),
        (np.float64, 1e19, 10**19),
        (np.float64, 2e19, 0),
        (np.float64, 2.0**64 - 2048, 2**64 - 2048),
        (np.float64, -1e300, 2**63),
    ],
)
def test_count_conversion(any_level, dtype, value, count):
    # One cell holding the value: the mean is the count rounded to float32,
    # and the model agrees.
    assert count_of(np.array(value, dtype).item(), dtype) == count
    data = np.array([value], dtype)
    for name, arrays in (("gene_mean_and_variance_csr", (data, np.zeros(1, np.int32), np.array([0, 1], np.int32))),
                         ("gene_mean_and_variance_csc", (data, np.zeros(1, np.int64), np.array([0, 1], np.int64)))):
        mean = run(any_level, name, arrays, None, 1, 1, 0)[0]
        assert bits(mean)[0] == bits(f32(count)), name


def test_gene_and_row_numbers_are_their_low_32_bits():
    # int64 index 2^32 + 1 is gene 1; cell_indices 2^32 + 1 is row 1; in
    # clipped_sum_csc an int64 cell 2^32 + 1 is cell 1 of the mask.
    data = np.array([5, 7], np.int64)
    indices = np.array([2**32 + 1, 0], np.int64)
    indptr = np.array([0, 1, 2], np.int64)
    for num_threads in (0, 2):
        mean, _, count = run(gv, "gene_mean_and_variance_csr", (data, indices, indptr),
                             np.array([2**32 + 1, 2**33]), 2, 2, num_threads)
        assert mean.tolist() == [3.5, 2.5] and count.tolist() == [1, 1]
        cells = np.array([2**32 + 1, 0], np.int64)
        batch, _ = run(gv, "clipped_sum_csc", (data, cells, np.array([0, 1, 2], np.int64)),
                       np.array([0, 1], np.uint8), None, 2, num_threads, np.full(2, 100, np.float32))
        assert batch.tolist() == [5.0, 0.0]


# ---------------------------------------------------------------- clipping


@pytest.mark.parametrize(
    "dtype, values, ceiling, batch, squared",
    [
        # Equal to the ceiling is in range; one above is not.
        (np.int32, [3, 4], 3.0, 6.0, 18.0),
        # 2^24 + 1 rounds to 2^24 in float32, so it is in range and adds its full square.
        (np.uint64, [2**24 + 1], 2.0**24, 2.0**24, 2.0**48 + 2.0**25),
        (np.float64, [2**24 + 1], 2.0**24, 2.0**24, 2.0**48 + 2.0**25),
        (np.float32, [2.9, 2.0], 2.0, 4.0, 8.0),
        (np.float32, [2.9, 2.0], 1.5, 3.0, 4.5),
        # A negative ceiling clips every count: −N and N.
        (np.int64, [0, 5, 9], -1.0, -3.0, 3.0),
        # Nothing is above +inf: S and Q, not c × 0 = NaN. A NaN ceiling gives NaN.
        (np.int32, [1, 2], np.inf, 3.0, 5.0),
        (np.float64, [1, 2], np.nan, np.nan, np.nan),
        # A finite ceiling above 2^64: −3 is in range (S wraps), and c × c, which
        # overflows, meets no entry above it: Q = 25 + 9.
        (np.int32, [5, -3], 3e19, 2.0, 34.0),
        # A negative int64 count is at least 2^63: above 2^62.
        (np.int64, [-1, 4], 2.0**62, 4.0 + 2.0**62, 16.0 + 2.0**124),
        # float32 tests the truncated value itself: NaN is above nothing, +inf above everything finite.
        (np.float32, [np.nan, 1.0], 5.0, 2.0**63, 1.0),
        (np.float32, [np.inf], 5.0, 5.0, 25.0),
        # A float32 −1.5 is not above 0 and adds 2^64 − 1: S wraps by −1.
        (np.float32, [-1.5, 3.0], 10.0, 2.0, 10.0),
    ],
)
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_clipping_edges(any_level, dtype, values, ceiling, batch, squared, layout):
    data, indices, indptr = rows_matrix([[(0, v)] for v in values] + [[]], dtype)
    clip = np.array([ceiling], np.float32)
    expected = clipped(*sums([(0, v) for v in data.tolist()], 1, dtype, clip), clip)
    np.testing.assert_array_equal(expected, (np.float32([batch]), np.float32([squared])))
    for num_threads in (0, 2):
        if layout == "csr":
            got = run(any_level, "clipped_sum_csr", (data, indices, indptr), None, len(values) + 1, 1, num_threads,
                      clip)
        else:
            got = run(any_level, "clipped_sum_csc", to_csc(data, indices, indptr, 1), None, None, 1, num_threads,
                      clip)
        assert_bits(got, expected)


# ---------------------------------------------------------------- what is written


@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
def test_outputs_past_the_genes_are_left_alone(num_threads):
    data, indices, indptr = rows_matrix([[(0, 1), (1, 2)], [(2, 3)], [(0, 4)]], np.int32)
    for name in FUNCTIONS:
        arrays = (data, indices, indptr) if name.endswith("csr") else to_csc(data, indices, indptr, 3)
        fn = getattr(gv, name)
        if name.startswith("gene_mean"):
            out = tuple(np.full(5, 7, o.dtype) for o in moments_outputs(1))
            fn(*arrays, None, 3, 3, *out, num_threads)
        else:
            out = tuple(np.full(5, 7, np.float32) for _ in range(2))
            clip = np.full(5, 10, np.float32)
            if name == "clipped_sum_csr":
                fn(*arrays, 3, 3, None, clip, *out, num_threads)
            else:
                fn(*arrays, None, clip, *out, num_threads)
        for o in out:
            if name == "gene_mean_and_variance_csr" and o.dtype == np.uint32 and num_threads <= 1:
                assert o[3:].tolist() == [0, 0]  # the serial path clears nonzero_count whole
                continue
            assert o[3:].tolist() == [7, 7], (name, num_threads)
            assert o[:3].tolist() != [7, 7, 7]


@pytest.mark.parametrize("cell_indices, num_cells, num_threads, tail", [
    (None, 3, 1, [0, 0]),  # serial: cleared over its whole length
    (None, 3, 0, [0, 0]),
    (np.array([2, 0], np.int64), 1, 8, [0, 0]),  # one selected cell: serial whatever num_threads says
    (None, 3, 2, [7, 7]),  # parallel: only the genes are written
    (np.array([2, 0], np.int64), 2, 2, [7, 7]),
])
def test_mean_and_variance_csr_serial_path_clears_nonzero_count_whole(cell_indices, num_cells, num_threads, tail):
    data, indices, indptr = rows_matrix([[(0, 1), (1, 2)], [(2, 3)], [(0, 4)]], np.int32)
    mean, var, nonzero = np.full(5, 7, np.float32), np.full(5, 7, np.float32), np.full(5, 7, np.uint32)
    gv.gene_mean_and_variance_csr(data, indices, indptr, cell_indices, num_cells, 3, mean, var, nonzero, num_threads)
    assert nonzero[3:].tolist() == tail
    # A refused gene leaves it untouched on the serial path too.
    nonzero[:] = 7
    with pytest.raises(ValueError, match=r"^indices\[2\] = 2 is outside \[0, 2\)$"):
        gv.gene_mean_and_variance_csr(data, indices, indptr, None, 3, 2, mean, var, nonzero, 1)
    assert nonzero.tolist() == [7] * 5


@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
def test_no_genes_raise_before_any_write(num_threads):
    data, indices, indptr = rows_matrix([[(0, 1)], [(0, 2)]], np.float32)
    message = "Cannot create native.array from NULL pointer"
    out = moments_outputs(2)
    sel = np.array([0, 1])
    calls = [
        lambda: gv.gene_mean_and_variance_csr(data, indices, indptr, None, 2, 0, *out, num_threads),
        lambda: gv.gene_mean_and_variance_csr(data, indices, indptr, sel, 2, 0, *out, num_threads),
        lambda: gv.gene_mean_and_variance_csc(data, indices, indptr, None, 2, 0, *out, num_threads),
        lambda: gv.clipped_sum_csr(data, indices, indptr, 2, 0, None, None, *out[:2], num_threads),
        lambda: gv.clipped_sum_csr(data, indices, indptr, 2, 0, sel, None, *out[:2], num_threads),
    ]
    for ptr in (np.zeros(1, np.int32), np.zeros(0, np.int32), None):
        calls.append(lambda ptr=ptr: gv.clipped_sum_csc(data, indices, ptr, None, None, *out[:2], num_threads))
    for call in calls:
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message
        assert [o.tolist() for o in out] == [[7, 7]] * 3


@pytest.mark.parametrize("num_threads", [0, 2])
def test_csc_uses_the_first_genes_plus_one_offsets(num_threads):
    # A longer indptr: its extra genes are neither summed nor written, on both paths.
    data, indices, indptr = rows_matrix([[(0, 1), (1, 2), (2, 3)], [(0, 4), (2, 5)]], np.int32)
    csc = to_csc(data, indices, indptr, 3)
    mean, var, count = run(gv, "gene_mean_and_variance_csc", csc, None, 2, 2, num_threads)
    expected = mean_var(*sums([(0, 1), (1, 2), (0, 4)], 2, np.int32), 2)
    assert_bits((mean, var, count), expected)


# ---------------------------------------------------------------- bad input is refused, never overrun


def bad_case_args(name, data, indices, indptr, selection, num_cells=2, genes=3):
    """Arguments of `name` over a two-row matrix of `genes` genes; outputs last."""
    if name.startswith("gene_mean"):
        out = moments_outputs(genes)
        return (data, indices, indptr, selection, num_cells, genes, *out), out
    out = clipped_outputs(genes)
    clip = np.full(genes, 10, np.float32)
    if name == "clipped_sum_csr":
        return (data, indices, indptr, num_cells, genes, selection, clip, *out), out
    return (data, indices, indptr, selection, clip, *out), out


# Rows (genes 0..2): [0: 1, 2: 1], [1: 1]; csc of it: genes [0], [1], [0] over cells.
D, I, P = np.ones(3, np.int32), np.array([0, 2, 1], np.int32), np.array([0, 2, 3], np.int32)
CD, CI, CP = np.ones(3, np.int32), np.array([0, 1, 0], np.int32), np.array([0, 1, 2, 3], np.int32)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize(
    "name, args, message",
    [
        # A gene outside num_dataset_genes, found where the pass reads it.
        ("gene_mean_and_variance_csr", (D, np.array([0, 3, 1], np.int32), P, None),
         "indices[1] = 3 is outside [0, 3)"),
        ("gene_mean_and_variance_csr", (D, np.array([0, 2, -1], np.int32), P, np.array([1, 0])),
         "indices[2] = -1 is outside [0, 3)"),
        ("clipped_sum_csr", (D, np.array([0, 2, 7], np.int32), P, None), "indices[2] = 7 is outside [0, 3)"),
        ("clipped_sum_csr", (D, np.array([0, 2, 7], np.int32), P, np.array([0, 1])),
         "indices[2] = 7 is outside [0, 3)"),
        # A selected row outside the matrix.
        ("gene_mean_and_variance_csr", (D, I, P, np.array([0, 2])), "cell_indices[1] = 2 is outside [0, 2)"),
        ("clipped_sum_csr", (D, I, P, np.array([-1, 0])), "cell_indices[0] = -1 is outside [0, 2)"),
        ("gene_mean_and_variance_csr", (D, I, None, np.array([0, 0])), "cell_indices[0] = 0 is outside [0, 0)"),
        # A non-empty row ending past the entries.
        ("gene_mean_and_variance_csr", (D, I, np.array([0, 2, 4], np.int32), np.array([1, 1])),
         "indptr[2] = 4 is outside [0, 4)"),
        ("clipped_sum_csr", (D, I, np.array([0, 2, 4], np.int32), None), "indptr[2] = 4 is outside [0, 4)"),
        ("clipped_sum_csr", (D[:2], I, P, np.array([1, 0])), "indptr[2] = 3 is outside [0, 3)"),
        ("gene_mean_and_variance_csc", (CD, CI, np.array([0, 1, 2, 5], np.int32), None),
         "indptr[3] = 5 is outside [0, 4)"),
        ("gene_mean_and_variance_csc", (CD[:2], CI, CP, None), "indptr[3] = 3 is outside [0, 3)"),
        ("gene_mean_and_variance_csc", (CD, CI[:2], CP, np.ones(2, np.uint8)), "indptr[3] = 3 is outside [0, 3)"),
        ("clipped_sum_csc", (CD[:2], CI, CP, None), "indptr[3] = 3 is outside [0, 3)"),
        # A masked cell outside the mask.
        ("gene_mean_and_variance_csc", (CD, np.array([0, 2, 0], np.int32), CP, np.ones(2, np.uint8)),
         "indices[1] = 2 is outside [0, 2)"),
        ("gene_mean_and_variance_csc", (CD, np.array([0, 1, -1], np.int32), CP, np.ones(2, np.uint8)),
         "indices[2] = -1 is outside [0, 2)"),
        ("clipped_sum_csc", (CD, np.array([0, 1, 2], np.int64), CP.astype(np.int64), np.zeros(2, np.uint8)),
         "indices[2] = 2 is outside [0, 2)"),
        ("clipped_sum_csc", (CD, np.array([0, -1, 0], np.int32), CP, np.ones(2, np.uint8)),
         "indices[1] = -1 is outside [0, 2)"),
    ],
)
def test_bad_indices_and_offsets_leave_outputs_untouched(name, args, message, num_threads):
    call_args, out = bad_case_args(name, *args)
    with pytest.raises(ValueError) as excinfo:
        getattr(gv, name)(*call_args, num_threads)
    assert str(excinfo.value) == message
    assert all((o == 7).all() for o in out)


OUTPUTS = {"gene_mean_and_variance": ("mean", "var", "nonzero_count"),
           "clipped_sum": ("batch_counts_sum", "squared_batch_counts_sum")}


def call_with_outputs(name, outputs, num_threads):
    """`name` over the two-row matrix (D, I, P) or its column-major form, with
    the given outputs."""
    matrix = (D, I, P) if name.endswith("csr") else (CD, CI, CP)
    call_args, out = bad_case_args(name, *matrix, None)
    names = OUTPUTS[name[:name.rindex("_")]]
    return getattr(gv, name)(*call_args[:-len(out)], *(outputs[n] for n in names), num_threads)


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize(
    "name, first, second, offset, message",
    [
        (name, *case)
        for name in ("gene_mean_and_variance_csr", "gene_mean_and_variance_csc")
        for case in [("mean", "var", None, "var shares memory with mean"),
                     ("mean", "nonzero_count", 4, "nonzero_count shares memory with mean"),
                     ("var", "nonzero_count", -8, "nonzero_count shares memory with var")]
    ] + [
        (name, *case)
        for name in ("clipped_sum_csr", "clipped_sum_csc")
        for case in [("batch_counts_sum", "squared_batch_counts_sum", None,
                      "squared_batch_counts_sum shares memory with batch_counts_sum"),
                     ("squared_batch_counts_sum", "batch_counts_sum", 8,
                      "squared_batch_counts_sum shares memory with batch_counts_sum")]
    ],
)
def test_outputs_over_each_other_are_refused_before_any_write(name, first, second, offset, message, num_threads):
    names = OUTPUTS[name[:name.rindex("_")]]
    template = moments_outputs(3) if len(names) == 3 else clipped_outputs(3)
    outputs = outputs_over_each_other(dict(zip(names, template)), first, second, offset)
    with pytest.raises(ValueError) as excinfo:
        call_with_outputs(name, outputs, num_threads)
    assert str(excinfo.value) == message
    assert untouched(outputs)


def small_calls():
    """(function, keyword arguments but num_threads, outputs, inputs read) of
    the four functions on four cells × four genes, with a selection of cells;
    sizes are multiples of the item sizes they are laid against."""
    data = np.array([3, 1, 4, 1, 5, 9, 2, 6], np.int64)
    genes, rows = np.array([0, 2, 3, 1, 2, 3, 0, 1], np.int64), np.array([0, 3, 3, 6, 8], np.int64)
    order = np.argsort(genes, kind="stable")
    cells = np.repeat(np.arange(4), np.diff(rows))[order]
    csr = dict(data=data, indices=genes, indptr=rows)
    csc = dict(data=data[order], indices=cells, indptr=np.array([0, 2, 4, 6, 8], np.int64))
    selection, mask = np.array([0, 2, 3, 2], np.int64), np.array([1, 1, 0, 1], np.uint8)
    clip = np.array([2, 10, 3, 100], np.float32)
    moments = dict(mean=np.full(4, 7, np.float32), var=np.full(4, 7, np.float32),
                   nonzero_count=np.full(4, 7, np.uint32))
    sums = dict(batch_counts_sum=np.full(4, 7, np.float32), squared_batch_counts_sum=np.full(4, 7, np.float32))
    return [
        ("gene_mean_and_variance_csr", {**csr, "cell_indices": selection, "num_cells": 4, "num_dataset_genes": 4,
                                        **moments}, tuple(moments), (*csr, "cell_indices")),
        ("gene_mean_and_variance_csc", {**csc, "cell_mask": mask, "num_cells": 3, "num_dataset_genes": 4, **moments},
         tuple(moments), (*csc, "cell_mask")),
        ("clipped_sum_csr", {**csr, "num_cells": 4, "num_dataset_genes": 4, "cell_indices": selection,
                             "clip_val": clip, **sums}, tuple(sums), (*csr, "cell_indices", "clip_val")),
        ("clipped_sum_csc", {**csc, "cell_mask": mask, "clip_val": clip, **sums}, tuple(sums),
         (*csc, "cell_mask", "clip_val")),
    ]


def step_of(args, output, source):
    return max(args[source].itemsize, args[output].itemsize)


OVER_INPUT = [(name, args, output, source, place) for name, args, outputs, inputs in small_calls()
              for output in outputs for source in inputs
              for place in places_over(args[source].nbytes, args[output].nbytes, step_of(args, output, source))]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("name, args, output, source, place", OVER_INPUT,
                         ids=[f"{c[0]}-{c[2]}-{c[3]}-{c[4]}" for c in OVER_INPUT])
def test_an_output_over_an_input_is_refused_before_any_write(name, args, output, source, place, num_threads):
    # The sums read the inputs, and the formulas the ceilings, while outputs
    # are written.
    offset = places_over(args[source].nbytes, args[output].nbytes, step_of(args, output, source))[place]
    args, buffer = with_output_over(args, output, source, offset)
    refused_untouched(getattr(gv, name), args, output, source, buffer, num_threads=num_threads)


BESIDE = [(name, args, output, source, place) for name, args, outputs, inputs in small_calls()
          for output in outputs for source in inputs for place in places_beside(8, 8)]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("name, args, output, source, place", BESIDE,
                         ids=[f"{c[0]}-{c[2]}-{c[3]}-{c[4]}" for c in BESIDE])
def test_an_output_beside_an_input_gives_the_same_bits(name, args, output, source, place, num_threads):
    expected = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}
    getattr(gv, name)(**expected, num_threads=num_threads)
    args, _ = with_output_over(args, output, source, places_beside(args[source].nbytes, args[output].nbytes)[place])
    getattr(gv, name)(**args, num_threads=num_threads)
    assert args[output].tobytes() == expected[output].tobytes()


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("name", ["gene_mean_and_variance_csc", "clipped_sum_csc"])
def test_column_major_cells_are_not_read_without_a_mask(name, num_threads):
    # With no mask only the values count: an output may lie over the cells.
    _, args, outputs, _ = next(c for c in small_calls() if c[0] == name)
    args = {**args, "cell_mask": None}
    if "num_cells" in args:
        args["num_cells"] = 4
    expected = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}
    getattr(gv, name)(**expected, num_threads=num_threads)
    args, _ = with_output_over(args, outputs[0], "indices", 0)
    getattr(gv, name)(**args, num_threads=num_threads)
    assert args[outputs[0]].tobytes() == expected[outputs[0]].tobytes()


@pytest.mark.parametrize("num_threads", [1, 2])
def test_mean_and_variance_csr_serial_path_writes_nonzero_count_whole(num_threads):
    # var over the entries of nonzero_count past the genes, which only the
    # serial path clears: refused there, written on the other.
    mean, var, count = moments_outputs(3)
    outputs = outputs_over_each_other({"mean": mean, "var": var, "nonzero_count": np.zeros(5, np.uint32)},
                                      "nonzero_count", "var", 12)
    if num_threads == 1:
        with pytest.raises(ValueError) as excinfo:
            call_with_outputs("gene_mean_and_variance_csr", outputs, num_threads)
        assert str(excinfo.value) == "nonzero_count shares memory with var"
        assert untouched(outputs)
    else:
        call_with_outputs("gene_mean_and_variance_csr", outputs, num_threads)
        expected = mean_var(*sums([(0, 1), (2, 1), (1, 1)], 3, np.int32), 2)
        assert_bits((outputs["mean"], outputs["var"], outputs["nonzero_count"][:3]), expected)


def test_short_arrays_and_mismatched_counts_are_refused():
    sel = np.array([0, 1])
    short = np.zeros(2, np.float32)
    clip = np.full(3, 10, np.float32)
    cases = [
        (lambda: gv.gene_mean_and_variance_csr(D, I, P, None, 2, 3, short, *moments_outputs(3)[1:], 2),
         "mean has 2 entries; at least 3 are needed"),
        (lambda: gv.gene_mean_and_variance_csr(D, I, P, None, 2, 3, *moments_outputs(3)[:2], None, 2),
         "nonzero_count has 0 entries; at least 3 are needed"),
        (lambda: gv.gene_mean_and_variance_csr(D[:2], I, P, None, 2, 3, *moments_outputs(3), 2),
         "data has 2 entries; at least 3 are needed"),
        (lambda: gv.gene_mean_and_variance_csr(D, I, P, sel, 3, 3, *moments_outputs(3), 2),
         "cell_indices has 2 entries; at least 3 are needed"),
        (lambda: gv.gene_mean_and_variance_csc(CD, CI, CP[:3], None, 2, 3, *moments_outputs(3), 2),
         "indptr has 3 entries; at least 4 are needed"),
        (lambda: gv.gene_mean_and_variance_csc(CD, CI, CP, None, 2, 3, *moments_outputs(3)[:2], None, 0),
         "nonzero_count has 0 entries; at least 3 are needed"),
        (lambda: gv.clipped_sum_csr(D, I, P, 2, 3, None, clip[:2], *clipped_outputs(3), 2),
         "clip_val has 2 entries; at least 3 are needed"),
        (lambda: gv.clipped_sum_csr(D, I, P, 2, 3, None, clip, short, short, 2),
         "batch_counts_sum has 2 entries; at least 3 are needed"),
        (lambda: gv.clipped_sum_csc(CD, CI, CP, None, None, *clipped_outputs(3), 2),
         "clip_val has 0 entries; at least 3 are needed"),
        (lambda: gv.clipped_sum_csc(CD, CI, CP, None, clip, clipped_outputs(3)[0], short, 2),
         "squared_batch_counts_sum has 2 entries; at least 3 are needed"),
        # num_cells names the cells both paths visit.
        (lambda: gv.clipped_sum_csr(D, I, P, 3, 3, sel, clip, *clipped_outputs(3), 2),
         "num_cells = 3, but cell_indices has 2 entries"),
        (lambda: gv.clipped_sum_csr(D, I, P, 1, 3, sel, clip, *clipped_outputs(3), 0),
         "num_cells = 1, but cell_indices has 2 entries"),
        (lambda: gv.clipped_sum_csr(D, I, P, 1, 3, None, clip, *clipped_outputs(3), 2),
         "num_cells = 1, but indptr has 2 rows"),
        (lambda: gv.clipped_sum_csr(D, I, P, 3, 3, None, clip, *clipped_outputs(3), 1),
         "num_cells = 3, but indptr has 2 rows"),
        (lambda: gv.clipped_sum_csr(D, I, None, 0, 3, None, clip, *clipped_outputs(3), 1),
         "indptr has 0 entries; at least 1 are needed"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message


def test_decreasing_offsets_give_empty_rows():
    # Offsets compared as unsigned numbers: a row ending before it starts, or
    # starting at a negative offset, is empty on every path. (Row 3, which
    # ends at −1, would be refused; it is not selected.)
    data = np.array([1, 2, 4, 8, 16, 32], np.int64)
    indices = np.zeros(6, np.int64)
    indptr = np.array([0, 4, 2, 6, -1, 3], np.int64)
    sel = np.array([0, 1, 2, 4])
    for num_threads in THREADS:
        mean, _, count = run(gv, "gene_mean_and_variance_csr", (data, indices, indptr), sel, 4, 1, num_threads)
        assert (mean[0] * np.float32(4), count[0]) == (np.float32(15 + 60), 8)
        batch, _ = run(gv, "clipped_sum_csr", (data, indices, indptr), sel, 4, 1, num_threads,
                       np.full(1, 100, np.float32))
        assert batch[0] == 75
        mean, _, count = run(gv, "gene_mean_and_variance_csc", (data, indices, indptr), None, 1, 3, num_threads)
        assert count.tolist() == [4, 0, 4]


# ---------------------------------------------------------------- dispatch and binding


def test_module_functions_tables_and_names():
    assert [n for n in vars(gv) if not n.startswith("__")] == FUNCTIONS
    assert gv.__test__ == {}
    for name in FUNCTIONS:
        fn = getattr(gv, name)
        assert list(fn.__signatures__) == KEYS12
        assert fn.__name__ == fn.__qualname__ == name
        for k, key in enumerate(KEYS12):
            variant = fn.__signatures__[key]
            value, index = key.split("|")
            assert variant.__qualname__ == f"{name}[const {value}[::1],const {index}[::1],const {index}[::1]]"
            assert variant.__name__ == f"__pyx_fuse_{k // 2}_{k % 2}{name}"
            assert variant.__module__ == f"sorvane.{BEST}.genevar"
    assert gv.clipped_sum_csc["float", "int"] is gv.clipped_sum_csc.__signatures__["float|int"]
    assert importlib.import_module(f"sorvane.{BEST}.genevar") is gv


def test_dispatch_picks_the_variant_by_position_or_keyword():
    data, indices, indptr = rows_matrix([[(0, 2.5)], [(1, 3.0)]], np.float32, np.int64)
    out = moments_outputs(2)
    gv.gene_mean_and_variance_csr(data=data, indices=indices, indptr=indptr, cell_indices=None, num_cells=2,
                                  num_dataset_genes=2, mean=out[0], var=out[1], nonzero_count=out[2], num_threads=2)
    assert out[0].tolist() == [1.0, 1.5]
    # A standard-library array is recognised through its buffer; None is "int".
    import array
    gv.gene_mean_and_variance_csr(array.array("d", [2.0]), None, None, None, 1, 1, *out, 2.9)
    assert out[2].tolist() == [0, 0]  # no entries; the serial path clears nonzero_count whole


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: gv.gene_mean_and_variance_csc(np.zeros(1)), TypeError, "Expected at least 10 arguments, got 1"),
        (lambda: gv.clipped_sum_csc(), TypeError, "Expected at least 8 arguments, got 0"),
        (lambda: gv.clipped_sum_csr(np.zeros(1), indptr=None), TypeError, "Expected at least 10 arguments, got 1"),
        (lambda: gv.clipped_sum_csc(np.zeros(1, np.int16), np.zeros(1, np.int32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: gv.gene_mean_and_variance_csr(np.zeros(1), np.zeros(1, np.uint32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: gv.gene_mean_and_variance_csc(np.zeros(1), np.zeros(1, np.int32), *[None] * 7), TypeError,
         "gene_mean_and_variance_csc() takes exactly 10 positional arguments (9 given)"),
        (lambda: gv.clipped_sum_csc(data=None, indices=None, indptr=None, cell_mask=None, clip_val=None,
                                    batch_counts_sum=None, squared_batch_counts_sum=None), TypeError,
         "clipped_sum_csc() takes exactly 8 positional arguments (7 given)"),
        (lambda: gv.clipped_sum_csr(None, None, None, 1, 1, None, None, None, None, 1, num_cells=2), TypeError,
         "clipped_sum_csr() got multiple values for keyword argument 'num_cells'"),
        (lambda: gv.gene_mean_and_variance_csr(None, None, None, None, 1, 1, None, None, None, -1), OverflowError,
         "can't convert negative value to unsigned int"),
        (lambda: gv.gene_mean_and_variance_csr(None, None, None, None, -1, 1, None, None, None, 1), OverflowError,
         "can't convert negative value to unsigned PY_LONG_LONG"),
        (lambda: gv.clipped_sum_csc(None, None, None, None, None, None, None, 2**32), OverflowError,
         "value too large to convert to unsigned int"),
        (lambda: gv.gene_mean_and_variance_csr(np.zeros(1), np.zeros(1, np.int64), np.zeros(2, np.int32),
                                               *[None] * 7), ValueError,
         "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
        (lambda: gv.clipped_sum_csc(np.zeros(1, ">f8"), None, None, None, None, None, None, 1), ValueError,
         "Big-endian buffer not supported on little-endian compiler"),
    ],
)
def test_dispatch_and_binding_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_cell_mask_is_taken_writable():
    # Only read, but a writable view: a read-only mask is refused, a bool one taken.
    data, indices, indptr = to_csc(*rows_matrix([[(0, 1)], [(0, 2)]], np.float64), 1)
    mask = np.ones(2, np.uint8)
    mask.flags.writeable = False
    data.flags.writeable = False
    for name in ("gene_mean_and_variance_csc", "clipped_sum_csc"):
        with pytest.raises(ValueError):
            run(gv, name, (data, indices, indptr), mask, 2, 1, 1, np.ones(1, np.float32))
    out = run(gv, "clipped_sum_csc", (data, indices, indptr), np.array([False, True]), None, 1, 1,
              np.full(1, 5, np.float32))
    assert out[0].tolist() == [2.0]


def test_failures_carry_a_traceback_entry():
    with pytest.raises(ValueError) as excinfo:
        gv.clipped_sum_csc(np.ones(1), None, None, None, None, None, None, 2)
    tb = excinfo.tb
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == f"sorvane.{BEST}.genevar.clipped_sum_csc"


def clipped_csr_args(**change):
    args = dict(data=np.ones(2, np.float32), indices=np.array([0, 1], np.int32), indptr=np.array([0, 1, 2], np.int32),
                num_cells=2, num_dataset_genes=2, cell_indices=None, clip_val=np.ones(2, np.float32),
                batch_counts_sum=np.zeros(2, np.float32), squared_batch_counts_sum=np.zeros(2, np.float32),
                num_threads=1)
    args.update(change)
    return args


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("call, error, entry, line", [
    (lambda: gv.clipped_sum_csr(**{k: v for k, v in clipped_csr_args().items() if k != "data"}), TypeError,
     "__pyx_fused_cpdef", 254),
    (lambda: gv.clipped_sum_csr(*list(clipped_csr_args().values())[:9]), TypeError, "clipped_sum_csr", 254),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(nope=1)), TypeError, "clipped_sum_csr", 254),
    (lambda: gv.clipped_sum_csr["float|int"](**clipped_csr_args(data=np.ones(2))), ValueError, "clipped_sum_csr",
     254),
    (lambda: gv.clipped_sum_csr["float|int"](**clipped_csr_args(indices=np.zeros(2, np.int64))), ValueError,
     "clipped_sum_csr", 255),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(indptr=np.zeros(3, np.int64))), ValueError, "clipped_sum_csr",
     256),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(num_cells=-1)), OverflowError, "clipped_sum_csr", 257),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(num_dataset_genes="2")), TypeError, "clipped_sum_csr", 258),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(cell_indices=np.zeros(2, np.int32))), ValueError,
     "clipped_sum_csr", 259),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(clip_val=np.ones((2, 1), np.float32))), ValueError,
     "clipped_sum_csr", 260),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(batch_counts_sum=read_only(np.zeros(2, np.float32)))),
     ValueError, "clipped_sum_csr", 261),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(squared_batch_counts_sum=[0.0, 0.0])), TypeError,
     "clipped_sum_csr", 262),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(num_threads=-1)), OverflowError, "clipped_sum_csr", 263),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(num_dataset_genes=0)), ValueError, "clipped_sum_csr", 285),
    (lambda: gv.clipped_sum_csr(**clipped_csr_args(num_dataset_genes=0, num_threads=2)), ValueError,
     "clipped_sum_csr", 285),
])
def test_clipped_sum_csr_failures_name_their_line(call, error, entry, line):
    with pytest.raises(error) as excinfo:
        call()
    tb = excinfo.tb
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert (tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno) == \
        (f"sorvane.{BEST}.genevar.{entry}", f"sorvane/{BEST}/genevar", line)


CLIPPED_MEMORY = """
import resource
import numpy as np
from sorvane.{level} import genevar as gv
genes = 1 << 26  # 1.5 GB of per-gene sums: beyond the limit below
data, indices, indptr = np.ones(2, np.float32), np.array([0, 1], np.int32), np.array([0, 1, 2], np.int32)
clip, sums, squared = (np.empty(genes, np.float32) for _ in range(3))
gv.clipped_sum_csr(data, indices, indptr, 2, 2, None, clip, sums, squared, 2)  # threads up
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
for cells, threads in ((None, 1), (np.array([0, 1]), 2), (None, 2)):
    try:
        gv.clipped_sum_csr(data, indices, indptr, 2, genes, cells, clip, sums, squared, threads)
    except MemoryError as e:
        tb = e.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        print(tb.tb_frame.f_code.co_name, tb.tb_lineno)
"""


@pytest.mark.teams
@real_allocator
def test_clipped_sum_csr_memory_errors_name_their_line():
    # The serial sums; a share's sums over selected cells, and over every row.
    result = run_python(CLIPPED_MEMORY.format(level=BEST))
    name = f"sorvane.{BEST}.genevar.clipped_sum_csr"
    assert result.stdout.split() == [name, "283", name, "357", name, "331"], result.stderr


# ---------------------------------------------------------------- short teams


@pytest.mark.teams
def test_short_team_equals_the_serial_path():
    # Eight shares over at most two threads: every share runs and sizes its partials.
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import genevar as gv
        rng = np.random.default_rng(5)
        cells, genes, nnz = 300, 50, 4000
        data = rng.integers(0, 9, nnz).astype(np.float32)
        idx = rng.integers(0, genes, nnz).astype(np.int32)
        ptr = np.sort(rng.integers(0, nnz, cells + 1)).astype(np.int32)
        ptr[0], ptr[-1] = 0, nnz
        cidx = rng.integers(0, cells, nnz).astype(np.int32)
        sel = rng.integers(0, cells, 200)
        mask = (rng.random(cells) < 0.5).astype(np.uint8)
        clip = rng.uniform(0, 6, genes).astype(np.float32)
        def run(t):
            out = []
            for s, n in ((None, cells), (sel, 200)):
                o = (np.zeros(genes, np.float32), np.zeros(genes, np.float32), np.zeros(genes, np.uint32))
                gv.gene_mean_and_variance_csr(data, idx, ptr, s, n, genes, *o, t)
                c = (np.zeros(genes, np.float32), np.zeros(genes, np.float32))
                gv.clipped_sum_csr(data, idx, ptr, n, genes, s, clip, *c, t)
                out += list(o) + list(c)
            gptr = np.linspace(0, nnz, genes + 1).astype(np.int32)
            for m in (None, mask):
                o = (np.zeros(genes, np.float32), np.zeros(genes, np.float32), np.zeros(genes, np.uint32))
                gv.gene_mean_and_variance_csc(data, cidx, gptr, m, cells, genes, *o, t)
                c = (np.zeros(genes, np.float32), np.zeros(genes, np.float32))
                gv.clipped_sum_csc(data, cidx, gptr, m, clip, *c, t)
                out += list(o) + list(c)
            return [o.tobytes() for o in out]
        print(run(8) == run(1))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr


# ---------------------------------------------------------------- binding coreops' split at import

STAND_IN = COREOPS_STAND_IN + """
{table}
gv = imported("genevar")
if gv is not None:
    # Both widths split by the bound kernel: parallel equals serial.
    data = (np.arange(60) % 5).astype(np.float32)
    ptr = np.arange(0, 61, 4)
    for idx_type in (np.int32, np.int64):
        idx = (np.arange(60) % 9).astype(idx_type)
        outs = []
        for t in (1, 4):
            o = (np.zeros(15, np.float32), np.zeros(15, np.float32))
            gv.clipped_sum_csc(data, idx, ptr.astype(idx_type), None, np.full(15, 3, np.float32), *o, t)
            outs.append([a.tobytes() for a in o])
        assert outs[0] == outs[1] and o[0].sum() > 0
    print("imported")
"""


@pytest.mark.parametrize(
    "table, expected",
    [
        ("stand_in.__pyx_capi__ = {'__pyx_fuse_0get_thread_offset': split('int'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}", "imported"),
        # Pass 1 binds the int32 form; pass 2 the int64 form by its numbered key.
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int'), "
         "'__pyx_fuse_0get_thread_offset': split('int', 'wrong'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}", "imported"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const long long[::1]]': split('long long', 'other'), "
         "'__pyx_fuse_0get_thread_offset': split('int'), '__pyx_fuse_1get_thread_offset': split('long long')}",
         f"TypeError: C function sorvane.{BEST}.coreops.get_thread_offset[const long long[::1]] has wrong "
         f"signature (expected {SPLIT_SIGNATURE}, got other)"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const long long[::1]]': split('long long')}",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function __pyx_fuse_0get_thread_offset"),
        ("", f"AttributeError: module 'sorvane.{BEST}.coreops' has no attribute '__pyx_capi__'"),
    ],
    ids=["numbered-only", "int32-named-only", "wrong-signature", "missing-numbered", "no-table"],
)
def test_import_binds_thread_split(table, expected):
    result = run_python(STAND_IN.format(level=BEST, table=table))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
