"""cellcheck: per-cell metrics, mitochondrial and marker-gene masks, the format
check, dispatch and the binding of coreops' work split at import."""

import importlib
import re

import numpy as np
import pytest

import sorvane
from conftest import (BEST, COREOPS_STAND_IN, SPLIT_ONE_BLANK_LESS, SPLIT_SIGNATURE, THREADS, laid_over_at, load,
                      outputs_over_each_other, places_beside, places_over, refused_untouched, run_python, untouched,
                      with_output_over)

cc = load("cellcheck")
ALL_THREADS = (0,) + THREADS

VALUE_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_DTYPES = [np.int32, np.int64]
TYPE_PAIRS = [(v, i) for v in VALUE_DTYPES for i in INDEX_DTYPES]
KEYS12 = [f"{v}|{i}" for v in ("int", "unsigned int", "long long", "unsigned long long", "float", "double")
          for i in ("int", "long long")]
FIXED_NAN = 0x7FC00000  # written for a row-major row without stored entries
DEFAULT_NAN = 0xFFC00000  # the processor's 0/0
MAX = 0xFFFFFFFF

# Values of every kind a count conversion has to handle, per value type.
VALUE_POOLS = {
    np.int32: [0, 1, 2, 3, 7, 100, -1, -5, 2**31 - 1, -(2**31)],
    np.uint32: [0, 1, 2, 3, 7, 100, 2**31, 2**32 - 1],
    np.int64: [0, 1, 2, 3, 7, 2**32 + 5, -1, 2**40 + 3, -(2**63)],
    np.uint64: [0, 1, 2, 3, 7, 2**32 + 5, 2**63, 2**64 - 1],
    np.float32: [0, 1, 2, 3, 0.5, 2.9, 7.99, -0.5, -1, np.nan, np.inf, -np.inf, 5e9, 4294967040.0],
    np.float64: [0, 1, 2, 3, 0.5, 2.9, -0.5, -1, np.nan, np.inf, 5e9, 4294967295.5, 4294967296.0],
}


# ---------------------------------------------------------------- references


def counts(data):
    """The 32-bit count of every stored value."""
    data = np.asarray(data)
    if data.dtype.kind in "iu":
        return data.astype(np.uint32)  # wraps: the low 32 bits
    out = np.full(data.shape, MAX, np.uint32)
    ok = (data > -1) & (data < 2**32)
    out[ok] = np.trunc(data[ok]).astype(np.uint32)
    return out


def fractions(mt, total):
    with np.errstate(divide="ignore", invalid="ignore"):
        return mt.astype(np.float32) / total.astype(np.float32)


def cell_sums(data, cells, genes, mt_genes, num_cells):
    """Per-cell totals, mitochondrial sums (both mod 2^32) and stored entries."""
    c = counts(data).astype(np.float64)
    flagged = mt_genes[genes] != 0
    total = np.bincount(cells, weights=c, minlength=num_cells).astype(np.uint64)
    mt = np.bincount(cells, weights=c * flagged, minlength=num_cells).astype(np.uint64)
    entries = np.bincount(cells, minlength=num_cells)
    return (total & MAX).astype(np.uint32), (mt & MAX).astype(np.uint32), entries.astype(np.uint32)


def to_csc(data, indices, indptr, num_genes):
    """The same entries in column-major order, duplicates and order kept."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    col_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=num_genes))])
    return data[order], rows[order].astype(indices.dtype), col_ptr.astype(indptr.dtype)


class Matrix:
    """A cells × genes matrix with duplicates, unsorted rows, empty rows and
    empty genes, in both layouts, with its reference metrics."""

    def __init__(self, rng, value_dtype, index_dtype, num_cells=60, num_genes=40, max_length=12):
        lengths = rng.integers(0, max_length, num_cells)
        lengths[::7] = 0
        self.indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
        nnz = int(self.indptr[-1])
        self.indices = rng.integers(0, num_genes - 3, nnz).astype(index_dtype)  # the last genes stay empty
        pool = np.array(VALUE_POOLS[value_dtype], dtype=value_dtype)
        small = rng.integers(0, 4, nnz)
        self.data = np.where(rng.random(nnz) < 0.25, rng.choice(pool, nnz), small.astype(value_dtype))
        self.mt_genes = np.where(rng.random(num_genes) < 0.3, rng.choice([1, 2, 255], num_genes), 0).astype(np.uint8)
        self.num_cells, self.num_genes = num_cells, num_genes
        self.csc = to_csc(self.data, self.indices, self.indptr, num_genes)
        cells = np.repeat(np.arange(num_cells), lengths)
        self.total, self.mt, self.entries = cell_sums(self.data, cells, self.indices, self.mt_genes, num_cells)
        self.fraction = fractions(self.mt, self.total)
        self.empty = lengths == 0


def metrics(layout, arrays, mt_genes, num_cells, num_threads):
    out = (np.full(num_cells, 7, np.uint32), np.full(num_cells, 7, np.uint32), np.full(num_cells, 7, np.float32))
    fn = cc.cellcheck_metrics_csr if layout == "csr" else cc.cellcheck_metrics_csc
    assert fn(*arrays, mt_genes, *out, num_threads) is None
    return out


def mito_mask(layout, arrays, mt_genes, limit, num_cells, num_threads):
    mask = np.full(num_cells, 7, np.uint8)
    fn = cc.mito_mask_csr if layout == "csr" else cc.mito_mask_csc
    assert fn(*arrays, mt_genes, limit, mask, num_threads) is None
    return mask


def bits(x):
    return np.asarray(x, np.float32).view(np.uint32)


def fbits(x):
    return int(np.float32(x).view(np.uint32))


# ---------------------------------------------------------------- metrics and masks against the reference


@pytest.mark.parametrize("value_dtype, index_dtype", TYPE_PAIRS)
def test_metrics_and_masks_match_reference(rng, value_dtype, index_dtype):
    m = Matrix(rng, value_dtype, index_dtype)
    csr = (m.data, m.indices, m.indptr)
    expected_csr = bits(m.fraction).copy()
    expected_csr[m.empty] = FIXED_NAN
    limit = 0.3
    expected_mask = ((m.total != 0) & (np.float32(limit) >= m.fraction)).astype(np.uint8)
    for num_threads in ALL_THREADS:
        for layout, arrays, fraction_bits in (("csr", csr, expected_csr), ("csc", m.csc, bits(m.fraction))):
            num_counts, num_entries, fraction = metrics(layout, arrays, m.mt_genes, m.num_cells, num_threads)
            np.testing.assert_array_equal(num_counts, m.total, err_msg=f"{layout} {num_threads}")
            np.testing.assert_array_equal(num_entries, m.entries)
            np.testing.assert_array_equal(bits(fraction), fraction_bits)
            mask = mito_mask(layout, arrays, m.mt_genes, limit, m.num_cells, num_threads)
            np.testing.assert_array_equal(mask, expected_mask, err_msg=f"{layout} {num_threads}")


@pytest.mark.parametrize("num_genes", [40, 400], ids=["few mitochondrial genes", "many mitochondrial genes"])
@pytest.mark.parametrize("value_dtype", [np.int32, np.float64])
def test_long_rows_match_reference(rng, value_dtype, num_genes):
    # Rows of up to 600 entries cross the row loop's blocks at every phase;
    # with 400 genes about 120 are flagged, more than a short list holds.
    m = Matrix(rng, value_dtype, np.int32, num_cells=80, num_genes=num_genes, max_length=600)
    expected = bits(m.fraction).copy()
    expected[m.empty] = FIXED_NAN
    for num_threads in (1, 3):
        num_counts, num_entries, fraction = metrics("csr", (m.data, m.indices, m.indptr), m.mt_genes, m.num_cells,
                                                    num_threads)
        np.testing.assert_array_equal(num_counts, m.total)
        np.testing.assert_array_equal(num_entries, m.entries)
        np.testing.assert_array_equal(bits(fraction), expected)


def test_sorted_rows_over_many_genes_match_reference(rng):
    # A block of a sorted row spans few of 30,000 genes, so most blocks hold no
    # listed gene and add their totals alone; the flagged genes are taken from
    # the stored ones so that many rows do hold some.
    m = Matrix(rng, np.float32, np.int32, num_cells=80, num_genes=30_000, max_length=2_000)
    for r in range(m.num_cells):
        s = slice(m.indptr[r], m.indptr[r + 1])
        order = np.argsort(m.indices[s], kind="stable")
        m.indices[s], m.data[s] = m.indices[s][order], m.data[s][order]
    mt_genes = np.zeros(m.num_genes, np.uint8)
    mt_genes[rng.choice(m.indices, 13)] = 3
    cells = np.repeat(np.arange(m.num_cells), np.diff(m.indptr))
    total, mt, entries = cell_sums(m.data, cells, m.indices, mt_genes, m.num_cells)
    expected = bits(fractions(mt, total)).copy()
    expected[m.empty] = FIXED_NAN
    assert (mt > 0).sum() > 10
    for num_threads in (1, 3):
        num_counts, num_entries, fraction = metrics("csr", (m.data, m.indices, m.indptr), mt_genes, m.num_cells,
                                                    num_threads)
        np.testing.assert_array_equal(num_counts, total)
        np.testing.assert_array_equal(num_entries, entries)
        np.testing.assert_array_equal(bits(fraction), expected)


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    """cellcheck of every level that is installed: conversions and float32
    arithmetic must agree bit for bit across levels."""
    try:
        return importlib.import_module(f"sorvane.{request.param}.cellcheck")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


def one_entry_count(module, value_dtype, value, layout):
    data = np.array([value], dtype=value_dtype)
    idx = np.array([0], np.int32)
    ptr = np.array([0, 1], np.int32)
    out = metrics_outputs(1)
    fn = module.cellcheck_metrics_csr if layout == "csr" else module.cellcheck_metrics_csc
    fn(data, idx, ptr, np.zeros(1, np.uint8), *out, 0)
    return int(out[0][0])


@pytest.mark.parametrize(
    "value_dtype, value, count",
    [
        (np.int32, 5, 5),
        (np.int32, -1, MAX),
        (np.int32, -(2**31), 2**31),
        (np.uint32, 2**32 - 1, MAX),
        (np.int64, 2**32 + 5, 5),
        (np.int64, 4294967297, 1),
        (np.int64, -1, MAX),
        (np.uint64, 2**32 + 5, 5),
        (np.uint64, 2**64 - 1, MAX),
        (np.float32, 2.9, 2),
        (np.float32, 0.7, 0),
        (np.float32, -0.5, 0),
        (np.float32, -0.999, 0),
        (np.float32, -1.0, MAX),
        (np.float32, np.nan, MAX),
        (np.float32, np.inf, MAX),
        (np.float32, -np.inf, MAX),
        (np.float32, 4294967040.0, 4294967040),  # the largest float32 below 2^32
        (np.float32, 2.0**32, MAX),
        (np.float32, 5e9, MAX),
        (np.float64, 2.9, 2),
        (np.float64, -0.5, 0),
        (np.float64, 4294967295.5, MAX),
        (np.float64, 4294967295.0, MAX),
        (np.float64, 4294967294.9, 4294967294),
        (np.float64, 2.0**32, MAX),
        (np.float64, 2.0**33, MAX),
        (np.float64, -1.0, MAX),
        (np.float64, np.nan, MAX),
        (np.float64, 1e300, MAX),
    ],
)
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_count_conversion(any_level, value_dtype, value, count, layout):
    assert one_entry_count(any_level, value_dtype, value, layout) == count


def rows_matrix(rows, value_dtype, num_genes):
    """CSR arrays from a list of rows of (gene, value) pairs."""
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    indices = np.array([g for r in rows for g, _ in r], np.int32)
    data = np.array([v for r in rows for _, v in r], dtype=value_dtype)
    return data, indices, indptr


# Gene 0 is mitochondrial, gene 1 is not. (rows, value type, expected total, expected fraction bits)
FRACTION_CASES = [
    ([(0, 1), (1, 2)], np.int32, 3, fbits(0.3333333432674408)),
    ([(0, 1), (1, 2**24)], np.uint32, 2**24 + 1, fbits(2.0**-24)),  # the total rounds to 2^24
    ([(0, 2**24), (1, 1)], np.uint32, 2**24 + 1, fbits(1.0)),
    ([(0, 5), (1, -5)], np.int32, 0, fbits(np.inf)),  # the total wraps to 0
    ([(0, 2**32 - 1), (1, 2)], np.uint32, 1, fbits(4294967296.0)),
    ([(1, 0), (1, 0)], np.int32, 0, DEFAULT_NAN),  # stored zeros: 0/0
    ([(1, 0.9), (1, 0.5)], np.float32, 0, DEFAULT_NAN),
    ([(0, 4), (0, 4)], np.float64, 8, fbits(1.0)),  # the same gene twice counts twice
    ([(1, 4)], np.int64, 4, fbits(0.0)),
]


@pytest.mark.parametrize("row, value_dtype, total, fraction_bits", FRACTION_CASES)
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_fraction_rounding_and_wrapping(any_level, row, value_dtype, total, fraction_bits, layout):
    # The case's row between two empty rows; the matrix has two genes.
    data, indices, indptr = rows_matrix([[], row, []], value_dtype, 2)
    arrays = (data, indices, indptr) if layout == "csr" else to_csc(data, indices, indptr, 2)
    mt_genes = np.array([1, 0], np.uint8)
    fn = any_level.cellcheck_metrics_csr if layout == "csr" else any_level.cellcheck_metrics_csc
    for num_threads in (0, 2):
        num_counts, num_entries, fraction = out = metrics_outputs(3)
        fn(*arrays, mt_genes, *out, num_threads)
        assert num_counts.tolist() == [0, total, 0]
        assert num_entries.tolist() == [0, len(row), 0]
        empty = FIXED_NAN if layout == "csr" else DEFAULT_NAN
        assert bits(fraction).tolist() == [empty, fraction_bits, empty]


# Rows of a uint32 matrix; gene 0 is mitochondrial.
MASK_ROWS = [
    [(0, 1), (1, 1)],  # 0.5
    [(0, 1), (1, 4)],  # 0.2 in float32
    [(1, 3)],  # 0
    [],  # no entries
    [(0, 0), (1, 0)],  # counts add to 0
    [(0, 2**24), (1, 1)],  # exactly 1.0 after rounding
    [(0, 2**32 - 1), (1, 2)],  # total wraps to 1: 4294967296.0
    [(1, 2**31), (1, 2**31)],  # total wraps to 0
]


@pytest.mark.parametrize(
    "limit, expected",
    [
        (0.5, [1, 1, 1, 0, 0, 0, 0, 0]),
        (0.19999999999, [0, 1, 1, 0, 0, 0, 0, 0]),
        (0.0, [0, 0, 1, 0, 0, 0, 0, 0]),
        (-0.0, [0, 0, 1, 0, 0, 0, 0, 0]),
        (-0.1, [0] * 8),
        (float("nan"), [0] * 8),
        (1.0, [1, 1, 1, 0, 0, 1, 0, 0]),
        (4294967296.0, [1, 1, 1, 0, 0, 1, 1, 0]),
        (float("inf"), [1, 1, 1, 0, 0, 1, 1, 0]),
    ],
)
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_mito_mask_limits(limit, expected, layout):
    data, indices, indptr = rows_matrix(MASK_ROWS, np.uint32, 2)
    arrays = (data, indices, indptr) if layout == "csr" else to_csc(data, indices, indptr, 2)
    mt_genes = np.array([1, 0], np.uint8)
    for num_threads in (0, 2):
        assert mito_mask(layout, arrays, mt_genes, limit, len(MASK_ROWS), num_threads).tolist() == expected


# ---------------------------------------------------------------- what is written


@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
def test_row_major_outputs_past_the_rows_are_left_alone(num_threads):
    data, indices, indptr = rows_matrix([[(0, 1)], [(1, 2)], []], np.int32, 2)
    mt = np.array([1, 0], np.uint8)
    out = (np.full(5, 9, np.uint32), np.full(5, 9, np.uint32), np.full(5, 9, np.float32))
    cc.cellcheck_metrics_csr(data, indices, indptr, mt, *out, num_threads)
    assert out[0].tolist() == [1, 2, 0, 9, 9]
    assert out[1].tolist() == [1, 1, 0, 9, 9]
    mask = np.full(5, 9, np.uint8)
    cc.mito_mask_csr(data, indices, indptr, mt, 1.0, mask, num_threads)
    assert mask.tolist() == [1, 1, 0, 9, 9]


@pytest.mark.parametrize("num_threads, extra", [(1, 0), (2, 9)])
def test_column_major_clears_extra_entries_only_serially(num_threads, extra):
    data, indices, indptr = to_csc(*rows_matrix([[(0, 1)], [(1, 2)], [(1, 3)]], np.int32, 2), 2)
    num_entries = np.full(5, 9, np.uint32)
    cc.cellcheck_metrics_csc(data, indices, indptr, np.ones(2, np.uint8), np.full(3, 9, np.uint32), num_entries,
                             np.zeros(3, np.float32), num_threads)
    assert num_entries.tolist() == [1, 1, 1, extra, extra]


@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
def test_no_rows_or_no_cells_write_nothing(num_threads):
    i32 = np.int32
    out = (np.full(2, 9, np.uint32), np.full(2, 9, np.uint32), np.full(2, 9, np.float32))
    no_rows = (np.zeros(0, i32), np.zeros(0, i32), np.zeros(1, i32))
    cc.cellcheck_metrics_csr(*no_rows, np.zeros(0, np.uint8), *out, num_threads)
    assert out[0].tolist() == [9, 9] and out[2].tolist() == [9, 9]
    mask = np.full(2, 9, np.uint8)
    cc.mito_mask_csr(*no_rows, None, 0.5, mask, num_threads)
    for fn in (cc.malat1_mask_csr, cc.malat1_mask_csr_scan):
        assert fn(no_rows[1], no_rows[2], 0, mask, num_threads) is None
    assert cc.malat1_mask_csr_check(no_rows[1], no_rows[2], 0, mask, num_threads) == (True, True)
    assert mask.tolist() == [9, 9]
    # No cells, two genes with no entries.
    no_cells = (np.zeros(0, i32), np.zeros(0, i32), np.zeros(3, i32))
    num_entries = np.full(2, 9, np.uint32)
    cc.cellcheck_metrics_csc(*no_cells, np.zeros(2, np.uint8), None, num_entries, None, num_threads)
    assert num_entries.tolist() == [9, 9]
    assert cc.mito_mask_csc(*no_cells, np.zeros(2, np.uint8), 0.5, None, num_threads) is None


def test_cells_without_genes():
    no_genes = (None, None, np.zeros(1, np.int32))
    num_counts, num_entries, fraction = metrics("csc", no_genes, None, 3, 4)
    assert num_counts.tolist() == [0, 0, 0] and num_entries.tolist() == [0, 0, 0]
    assert bits(fraction).tolist() == [DEFAULT_NAN] * 3
    assert mito_mask("csc", no_genes, None, np.inf, 3, 4).tolist() == [0, 0, 0]


# ---------------------------------------------------------------- marker gene and format check


def marker_masks(indices, indptr, key, num_threads):
    n = len(indptr) - 1
    masks = {}
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        mask = np.full(n + 2, 7, np.uint8)
        result = getattr(cc, name)(indices, indptr, key, mask, num_threads)
        assert mask[n:].tolist() == [7, 7]
        masks[name] = mask[:n].tolist()
        if name.endswith("check"):
            masks["flags"] = result
    return masks


@pytest.mark.parametrize(
    "rows, key, search, scan, flags",
    [
        ([[1, 5], [2, 3]], 5, [1, 0], [1, 0], (True, True)),  # order tests stay inside a row
        ([[3, 3]], 3, [1], [1], (False, True)),
        ([[5, 1]], 1, [0], [1], (False, False)),
        ([[5, 1, 3]], 5, [0], [1], (False, False)),  # the search misses it on an unsorted row
        ([[-1, 0]], 0, [1], [1], (True, True)),  # columns compare as signed numbers
        ([[], [4], [2, 4, 4]], 4, [0, 1, 1], [0, 1, 1], (False, True)),
        ([[0, 1], [2]], -1, [0, 0], [0, 0], (True, True)),
        ([[0, 1], [2]], 3, [0, 0], [0, 0], (True, True)),
    ],
)
@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
def test_marker_masks_and_format_flags(rows, key, search, scan, flags, index_dtype):
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_dtype)
    indices = np.array([c for r in rows for c in r], index_dtype)
    for num_threads in ALL_THREADS:
        masks = marker_masks(indices, indptr, key, num_threads)
        assert masks["malat1_mask_csr"] == search
        assert masks["malat1_mask_csr_scan"] == scan
        assert masks["malat1_mask_csr_check"] == scan
        assert masks["flags"] == flags
        assert all(type(flag) is bool for flag in masks["flags"])


@pytest.mark.parametrize("broken_row, flags", [(None, (True, True)), ("duplicate", (False, True)),
                                               ("unsorted", (False, False))])
@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
def test_format_flags_on_larger_matrix(rng, broken_row, flags, index_dtype):
    # Rows up to 300 long, the key in about half of them at any position.
    num_cells, num_genes, key = 200, 1000, 17
    rows = [rng.choice(num_genes, rng.integers(0, 300), replace=False) for _ in range(num_cells)]
    rows = [np.unique(np.append(r, key) if i % 2 else r[r != key]) for i, r in enumerate(rows)]
    if broken_row:  # a row of one of the last shares
        rows[150] = np.array([3, 3, 40]) if broken_row == "duplicate" else np.array([40, 3, 17])
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_dtype)
    indices = np.concatenate(rows).astype(index_dtype)
    expected = [int(key in r) for r in rows]
    for num_threads in ALL_THREADS:
        masks = marker_masks(indices, indptr, key, num_threads)
        assert masks["malat1_mask_csr_scan"] == expected
        assert masks["malat1_mask_csr_check"] == expected
        assert masks["flags"] == flags
        if not broken_row:
            assert masks["malat1_mask_csr"] == expected


# ---------------------------------------------------------------- dispatch


def test_functions_tables_and_names():
    names = [n for n in vars(cc) if not n.startswith("_")]
    assert names == ["malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan", "mito_mask_csr",
                     "mito_mask_csc", "cellcheck_metrics_csr", "cellcheck_metrics_csc"]
    for name in names:
        keys = ["int", "long long"] if name.startswith("malat1") else KEYS12
        assert list(getattr(cc, name).__signatures__) == keys
    assert cc.mito_mask_csc["double|int"].__qualname__ == "mito_mask_csc[const double[::1],const int[::1],const int[::1]]"
    assert cc.malat1_mask_csr["int"].__qualname__ == "malat1_mask_csr[const int[::1],const int[::1],int]"
    assert (cc.cellcheck_metrics_csr["unsigned int", "long long"].__qualname__
            == "cellcheck_metrics_csr[const unsigned int[::1],const long long[::1],const long long[::1]]")
    assert cc.mito_mask_csr["double", "int"] is cc.mito_mask_csr.__signatures__["double|int"]
    with pytest.raises(KeyError):
        cc.mito_mask_csr["double|float"]


def test_keywords_choose_the_variant():
    data, indices, indptr = rows_matrix([[(0, 2.5)], [(1, 3.0)]], np.float32, 2)
    mask = np.zeros(2, np.uint8)
    cc.mito_mask_csr(data=data, indices=indices.astype(np.int64), indptr=indptr.astype(np.int64),
                     mt_genes=np.array([True, False]), max_mito_fraction=0.5, mito_mask=mask, num_threads=2)
    assert mask.tolist() == [0, 1]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: cc.cellcheck_metrics_csc(np.zeros(1)), TypeError, "Expected at least 8 arguments, got 1"),
        (lambda: cc.mito_mask_csr(np.zeros(1)), TypeError, "Expected at least 7 arguments, got 1"),
        (lambda: cc.malat1_mask_csr(), TypeError, "Expected at least 5 arguments, got 0"),
        (lambda: cc.malat1_mask_csr(indptr=None), TypeError, "Expected at least 5 arguments, got 0"),
        (lambda: cc.mito_mask_csr(np.zeros(1, np.float16), np.zeros(1, np.int32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: cc.cellcheck_metrics_csr(np.zeros(1, np.float32), np.zeros(1, np.uint32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: cc.malat1_mask_csr_scan(np.zeros(1, np.uint32), None, 0, None, 1), TypeError,
         "No matching signature found"),
        (lambda: cc.malat1_mask_csr(np.zeros(1, np.int32), np.zeros(1, np.int32), 2**31, None, 1), OverflowError,
         None),
        (lambda: cc.mito_mask_csr(np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(2, np.int32),
                                  np.zeros(1, np.uint8), 0.5, np.zeros(1, np.uint8), -1), OverflowError, None),
        (lambda: cc.mito_mask_csc(np.zeros(1, np.int32), np.zeros(1, np.int64), np.zeros(2, np.int32),
                                  np.zeros(1, np.uint8), 0.5, np.zeros(1, np.uint8), 1), ValueError,
         "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
    ],
)
def test_dispatch_and_binding_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    if message:
        assert str(excinfo.value) == message


def test_read_only_mt_genes_is_refused():
    data, indices, indptr = rows_matrix([[(0, 1)]], np.int32, 1)
    mt = np.ones(1, np.uint8)
    mt.flags.writeable = False
    with pytest.raises(ValueError):
        cc.cellcheck_metrics_csr(data, indices, indptr, mt, *metrics_outputs(1), 1)


def metrics_outputs(n):
    return np.zeros(n, np.uint32), np.zeros(n, np.uint32), np.zeros(n, np.float32)


# ---------------------------------------------------------------- bad input is refused, never overrun


def bad_csr():
    """Two rows over three genes."""
    return rows_matrix([[(0, 1), (2, 1)], [(1, 1)]], np.int32, 3)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize(
    "change, message",
    [
        # A gene number past the flags: the matrix has more genes than
        # mt_genes covers, or that number is wrong; mt_genes is named with the
        # length the matrix needs.
        (lambda d, i, p, mt: (d, np.array([0, 3, 1], np.int32), p, mt),
         "mt_genes has 3 entries; at least 4 are needed for indices[1] = 3"),
        (lambda d, i, p, mt: (d, np.array([0, 2, -1], np.int32), p, mt), "indices[2] = -1 is outside [0, 3)"),
        (lambda d, i, p, mt: (d, i, p, mt[:2]), "mt_genes has 2 entries; at least 3 are needed for indices[1] = 2"),
        (lambda d, i, p, mt: (d, i, p, None), "mt_genes has 0 entries; at least 1 are needed for indices[0] = 0"),
        (lambda d, i, p, mt: (d, i, np.array([0, 2, 4], np.int32), mt), "indptr[2] = 4 is outside [0, 4)"),
        (lambda d, i, p, mt: (d[:2], i, p, mt), "indptr[2] = 3 is outside [0, 3)"),
        (lambda d, i, p, mt: (d, i, np.array([-1, 2, 3], np.int32), mt), "indptr[0] = -1 is outside [0, 4)"),
    ],
)
def test_row_major_bad_indices_and_offsets(change, message, num_threads):
    args = change(*bad_csr(), np.zeros(3, np.uint8))
    calls = [lambda: cc.cellcheck_metrics_csr(*args, *metrics_outputs(2), num_threads),
             lambda: cc.mito_mask_csr(*args, 0.5, np.zeros(2, np.uint8), num_threads)]
    for call in calls:
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message


@pytest.mark.parametrize("flagged", [[5], list(range(0, 300, 5))], ids=["few flagged", "many flagged"])
@pytest.mark.parametrize("length, bad", [(1, [0]), (130, [129]), (130, [7, 129]), (257, [256]), (37, [36])])
def test_row_major_first_bad_gene_of_a_long_row(length, bad, flagged):
    # The row loop notes a bad gene and refuses the first one after the row;
    # a row that is not a whole number of vectors or blocks ends the same way.
    indices = np.arange(length, dtype=np.int32) % 300
    for position in bad:
        indices[position] = 300 + position
    indptr = np.array([0, 3, 3 + length], np.int32)
    indices = np.concatenate([np.array([0, 1, 2], np.int32), indices])
    mt = np.zeros(300, np.uint8)
    mt[flagged] = 1
    data = np.ones(len(indices), np.float32)
    message = f"mt_genes has 300 entries; at least {301 + bad[0]} are needed for indices[{3 + bad[0]}] = {300 + bad[0]}"
    for num_threads in (1, 2):
        with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
            cc.cellcheck_metrics_csr(data, indices, indptr, mt, *metrics_outputs(2), num_threads)
        with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
            cc.mito_mask_csr(data, indices, indptr, mt, 0.5, np.zeros(2, np.uint8), num_threads)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize(
    "cells, offsets, message",
    [
        ([0, 2, 1], [0, 1, 2, 3], "indices[1] = 2 is outside [0, 2)"),
        ([0, 1, -3], [0, 1, 2, 3], "indices[2] = -3 is outside [0, 2)"),
        ([0, 1, 1], [0, 1, 2, 5], "indptr[3] = 5 is outside [0, 4)"),
    ],
)
def test_column_major_bad_cells_and_offsets(cells, offsets, message, num_threads):
    data, indices, indptr = np.ones(3, np.float32), np.array(cells, np.int64), np.array(offsets, np.int64)
    mt = np.zeros(3, np.uint8)
    before = np.full(2, 5, np.uint8)
    mask = before.copy()
    with pytest.raises(ValueError) as excinfo:
        cc.mito_mask_csc(data, indices, indptr, mt, 0.5, mask, num_threads)
    assert str(excinfo.value) == message
    assert mask.tolist() == before.tolist()
    with pytest.raises(ValueError) as excinfo:
        cc.cellcheck_metrics_csc(data, indices, indptr, mt, *metrics_outputs(2), num_threads)
    assert str(excinfo.value) == message


def test_short_arrays_and_empty_indptr_are_refused():
    data, indices, indptr = bad_csr()
    mt = np.zeros(3, np.uint8)
    cases = [
        (lambda: cc.cellcheck_metrics_csr(data, indices, indptr, mt, np.zeros(1, np.uint32), np.zeros(2, np.uint32),
                                          np.zeros(2, np.float32), 2), "num_counts has 1 entries; at least 2 are needed"),
        (lambda: cc.cellcheck_metrics_csr(data, indices, indptr, mt, np.zeros(2, np.uint32), np.zeros(2, np.uint32),
                                          None, 2), "mito_fraction has 0 entries; at least 2 are needed"),
        (lambda: cc.cellcheck_metrics_csc(data, indices, indptr, mt[:1], *metrics_outputs(3), 2),
         "mt_genes has 1 entries; at least 2 are needed"),
        (lambda: cc.cellcheck_metrics_csc(data, indices, indptr, mt, np.zeros(3, np.uint32), np.zeros(2, np.uint32),
                                          np.zeros(3, np.float32), 2),
         "num_genes_per_cell has 2 entries; at least 3 are needed"),
        (lambda: cc.mito_mask_csr(data, indices, indptr, mt, 0.5, np.zeros(1, np.uint8), 2),
         "mito_mask has 1 entries; at least 2 are needed"),
        (lambda: cc.mito_mask_csc(data, indices, indptr, None, 0.5, np.zeros(3, np.uint8), 2),
         "mt_genes has 0 entries; at least 2 are needed"),
        (lambda: cc.malat1_mask_csr_check(indices, indptr, 1, np.zeros(1, np.uint8), 2),
         "MALAT1_mask has 1 entries; at least 2 are needed"),
    ]
    empty = np.zeros(0, np.int32)
    for name in ("cellcheck_metrics_csr", "cellcheck_metrics_csc"):
        cases.append((lambda fn=getattr(cc, name): fn(data, indices, empty, mt, *metrics_outputs(3), 2),
                      "indptr has 0 entries; at least 1 are needed"))
    for name in ("mito_mask_csr", "mito_mask_csc"):
        cases.append((lambda fn=getattr(cc, name): fn(data, indices, None, mt, 0.5, np.zeros(3, np.uint8), 2),
                      "indptr has 0 entries; at least 1 are needed"))
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        cases.append((lambda fn=getattr(cc, name): fn(indices, empty, 1, np.zeros(3, np.uint8), 2),
                      "indptr has 0 entries; at least 1 are needed"))
    for call, message in cases:
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message


METRICS = ("num_counts", "num_genes_per_cell", "mito_fraction")


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize(
    "first, second, offset, message",
    [
        ("num_counts", "num_genes_per_cell", None, "num_genes_per_cell shares memory with num_counts"),
        ("num_counts", "mito_fraction", 4, "mito_fraction shares memory with num_counts"),
        ("num_genes_per_cell", "mito_fraction", -4, "mito_fraction shares memory with num_genes_per_cell"),
        ("mito_fraction", "num_counts", 4, "mito_fraction shares memory with num_counts"),
    ],
)
def test_outputs_over_each_other_are_refused_before_any_write(first, second, offset, message, layout, num_threads):
    # Two cells over three genes (the column-major outputs say three cells).
    arrays = bad_csr() if layout == "csr" else to_csc(*bad_csr(), 3)
    outputs = outputs_over_each_other(dict(zip(METRICS, metrics_outputs(2 if layout == "csr" else 3))),
                                      first, second, offset)
    with pytest.raises(ValueError) as excinfo:
        getattr(cc, f"cellcheck_metrics_{layout}")(*arrays, np.ones(3, np.uint8), *(outputs[name] for name in METRICS),
                                                   num_threads)
    assert str(excinfo.value) == message
    assert untouched(outputs)


# Four cells (one empty) over eight genes, two of them mitochondrial, in both
# layouts; every size a multiple of the item sizes it is laid against.
SMALL_CSR = (np.array([3, 1, 4, 1, 5, 9, 2, 6], np.int64), np.array([0, 2, 7, 1, 2, 3, 5, 6], np.int32),
             np.array([0, 3, 3, 6, 8], np.int32))
SMALL_CSC = to_csc(*SMALL_CSR, 8)
MT_GENES = np.array([0, 0, 1, 0, 0, 0, 0, 1], np.uint8)


def small_calls():
    """(function, arguments but num_threads, outputs, inputs) of every cellcheck
    function on the small matrix."""
    calls = []
    for layout, (data, indices, indptr) in (("csr", SMALL_CSR), ("csc", SMALL_CSC)):
        matrix = dict(data=data, indices=indices, indptr=indptr, mt_genes=MT_GENES)
        metrics = dict(zip(METRICS, metrics_outputs(4)))
        calls.append((f"cellcheck_metrics_{layout}", {**matrix, **metrics}, METRICS, tuple(matrix)))
        calls.append((f"mito_mask_{layout}", {**matrix, "max_mito_fraction": 0.3, "mito_mask": np.zeros(4, np.uint8)},
                      ("mito_mask",), tuple(matrix)))
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        calls.append((name, dict(indices=SMALL_CSR[1], indptr=SMALL_CSR[2], MALAT1_index=np.int32(2),
                                 MALAT1_mask=np.zeros(4, np.uint8)), ("MALAT1_mask",), ("indices", "indptr")))
    return calls


# (function, arguments, output, input) for every output over every input read.
OUTPUT_INPUT_PAIRS = [(name, args, output, source) for name, args, outputs, inputs in small_calls()
                      for output in outputs for source in inputs]
PAIR_IDS = [f"{name}-{output}-{source}" for name, _, output, source in OUTPUT_INPUT_PAIRS]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("place", list(places_over(8, 8, 8)))
@pytest.mark.parametrize("name, args, output, source", OUTPUT_INPUT_PAIRS, ids=PAIR_IDS)
def test_an_output_over_an_input_is_refused_before_any_write(name, args, output, source, place, num_threads):
    # Rows (or cells' sums) are written while the matrix is read.
    step = max(args[source].itemsize, args[output].itemsize)
    offset = places_over(args[source].nbytes, args[output].nbytes, step)[place]
    args, buffer = with_output_over(args, output, source, offset)
    refused_untouched(getattr(cc, name), args, output, source, buffer, num_threads=num_threads)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("place", list(places_beside(8, 8)))
@pytest.mark.parametrize("name, args, output, source", OUTPUT_INPUT_PAIRS, ids=PAIR_IDS)
def test_an_output_beside_an_input_gives_the_same_bits(name, args, output, source, place, num_threads):
    expected = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}
    returned = getattr(cc, name)(**expected, num_threads=num_threads)
    args, _ = with_output_over(args, output, source, places_beside(args[source].nbytes, args[output].nbytes)[place])
    assert getattr(cc, name)(**args, num_threads=num_threads) == returned
    assert all(args[k].tobytes() == expected[k].tobytes() for k, v in args.items() if isinstance(v, np.ndarray))


@pytest.mark.parametrize("num_threads", [1, 3])
def test_a_mask_over_data_past_the_stored_entries_gives_the_same_bits(num_threads):
    # The stored entries are those data and indices both hold: data past them
    # is never read, the last stored one is.
    data, indices, indptr = SMALL_CSR
    longer, mask, _ = laid_over_at(np.concatenate([data, [0]]), (4,), np.uint8, data.nbytes)
    cc.mito_mask_csr(longer, indices, indptr, MT_GENES, 0.3, mask, num_threads)
    expected = np.zeros(4, np.uint8)
    cc.mito_mask_csr(data, indices, indptr, MT_GENES, 0.3, expected, num_threads)
    assert mask.tolist() == expected.tolist()
    held, mask, buffer = laid_over_at(np.concatenate([data, [0]]), (4,), np.uint8, data.nbytes - 8)
    with pytest.raises(ValueError, match=r"^mito_mask shares memory with data$"):
        cc.mito_mask_csr(held, indices, indptr, MT_GENES, 0.3, mask, num_threads)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_column_major_serial_path_writes_num_genes_per_cell_whole(num_threads):
    # mito_fraction over the entries of num_genes_per_cell past the cells,
    # which only the serial path clears: refused there, written on the other.
    outputs = outputs_over_each_other({"num_counts": np.zeros(3, np.uint32), "num_genes_per_cell": np.zeros(5, np.uint32),
                                       "mito_fraction": np.zeros(3, np.float32)}, "num_genes_per_cell", "mito_fraction", 12)
    args = (*to_csc(*bad_csr(), 3), np.array([1, 0, 0], np.uint8), *(outputs[name] for name in METRICS), num_threads)
    if num_threads == 1:
        with pytest.raises(ValueError) as excinfo:
            cc.cellcheck_metrics_csc(*args)
        assert str(excinfo.value) == "mito_fraction shares memory with num_genes_per_cell"
        assert untouched(outputs)
    else:
        cc.cellcheck_metrics_csc(*args)
        assert outputs["num_counts"].tolist() == [2, 1, 0]
        assert outputs["num_genes_per_cell"][:3].tolist() == [2, 1, 0]
        assert bits(outputs["mito_fraction"]).tolist() == [int(bits(0.5)), 0, DEFAULT_NAN]


@pytest.mark.parametrize("name", ["malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_marker_offsets_past_indices_are_refused(name, num_threads):
    indices = np.array([0, 1, 2], np.int64)
    with pytest.raises(ValueError) as excinfo:
        getattr(cc, name)(indices, np.array([0, 2, 4], np.int64), 1, np.zeros(2, np.uint8), num_threads)
    assert str(excinfo.value) == "indptr[2] = 4 is outside [0, 4)"


def test_decreasing_offsets_give_empty_rows_on_every_path():
    # Row 1 ends before it starts: it is empty, and no row is handled twice.
    data = np.ones(6, np.int32)
    indices = np.array([0, 1, 0, 1, 0, 1], np.int32)
    indptr = np.array([0, 4, 2, 6], np.int32)
    mt = np.array([1, 0], np.uint8)
    results = {t: metrics("csr", (data, indices, indptr), mt, 3, t) for t in ALL_THREADS}
    for t in ALL_THREADS:
        assert results[t][0].tolist() == [4, 0, 4]
        assert results[t][1].tolist() == [4, 2**32 - 2, 4]
        assert bits(results[t][2]).tolist() == bits(results[0][2]).tolist()
    csc_counts = {t: metrics("csc", (data, indices, indptr), np.zeros(3, np.uint8), 2, t)[0].tolist()
                  for t in ALL_THREADS}
    assert all(v == csc_counts[0] for v in csc_counts.values())


# ---------------------------------------------------------------- short teams


@pytest.mark.teams
def test_short_team_runs_every_share():
    # With one thread granted, the shares of eight still all run: parallel
    # results equal the serial ones.
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import cellcheck as cc
        rng = np.random.default_rng(5)
        cells, genes, nnz = 300, 50, 3000
        data = rng.integers(0, 5, nnz).astype(np.float32)
        idx = rng.integers(0, cells, nnz).astype(np.int32)
        ptr = np.linspace(0, nnz, genes + 1).astype(np.int32)
        mt = (np.arange(genes) < 5).astype(np.uint8)
        def run(t):
            out = (np.zeros(cells, np.uint32), np.zeros(cells, np.uint32), np.zeros(cells, np.float32))
            cc.cellcheck_metrics_csc(data, idx, ptr, mt, *out, t)
            mask = np.zeros(cells, np.uint8)
            cc.mito_mask_csc(data, idx, ptr, mt, 0.2, mask, t)
            return [o.tobytes() for o in out] + [mask.tobytes()]
        print(run(8) == run(1))
        """,
        env={"OMP_THREAD_LIMIT": "1"},
    )
    assert result.stdout.strip() == "True", result.stderr


# ---------------------------------------------------------------- binding coreops' split at import

STAND_IN = COREOPS_STAND_IN + """
{table}
cc = imported("cellcheck")
if cc is not None:
    data = np.arange(40, dtype=np.int64) % 5
    ptr = np.arange(0, 41, 4, dtype=np.int64)
    for idx_type in (np.int32, np.int64):
        idx = (np.arange(40) % 7).astype(idx_type)
        out = [[np.zeros(10, np.uint32), np.zeros(10, np.uint32), np.zeros(10, np.float32)] for _ in range(2)]
        for o, t in zip(out, (1, 4)):
            cc.cellcheck_metrics_csr(data, idx, ptr.astype(idx_type), np.ones(7, np.uint8), *o, t)
        assert all(np.array_equal(a, b) for a, b in zip(*out)) and out[0][0].sum() == data.sum()
    print("imported")
"""


@pytest.mark.parametrize(
    "table, expected",
    [
        ("stand_in.__pyx_capi__ = {'__pyx_fuse_0get_thread_offset': split('int'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}", "imported"),
        # The numbered keys are never read when the bracketed ones are there.
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int'), "
         "'get_thread_offset[const long long[::1]]': split('long long'), "
         "'__pyx_fuse_0get_thread_offset': split('int', 'wrong'), '__pyx_fuse_1get_thread_offset': 3}",
         "imported"),
        (f"stand_in.__pyx_capi__ = {{'get_thread_offset[const int[::1]]': split('int', {SPLIT_ONE_BLANK_LESS!r}), "
         "'__pyx_fuse_0get_thread_offset': split('int'), '__pyx_fuse_1get_thread_offset': split('long long')}",
         f"TypeError: C function sorvane.{BEST}.coreops.get_thread_offset[const int[::1]] has wrong signature "
         f"(expected {SPLIT_SIGNATURE}, got {SPLIT_ONE_BLANK_LESS})"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int'), "
         "'__pyx_fuse_0get_thread_offset': split('int')}",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function __pyx_fuse_1get_thread_offset"),
        ("", f"AttributeError: module 'sorvane.{BEST}.coreops' has no attribute '__pyx_capi__'"),
        # A table that is not a dictionary fails the first lookup.
        ("stand_in.__pyx_capi__ = [('__pyx_fuse_0get_thread_offset', split('int'))]",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function get_thread_offset[const int[::1]]"),
    ],
    ids=["numbered-only", "both-forms", "one-blank", "missing-key", "no-table", "not-a-dict"],
)
def test_import_binds_thread_split(table, expected):
    result = run_python(STAND_IN.format(level=BEST, table=table))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
