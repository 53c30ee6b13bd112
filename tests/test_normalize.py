"""normalize: per-cell normalisation of row- and column-major count matrices,
the fixed-bits float32 log1p, the 64-bit count conversions, dispatch, bad
input and the binding of coreops' work split at import."""

import importlib
import subprocess

import numpy as np
import scipy.sparse as sp
import pytest

import sorvane
from conftest import (BEST, COREOPS_STAND_IN, SPLIT_SIGNATURE, THREADS, compile_cxx, laid_over_at, load,
                      outputs_over_each_other, places_beside, places_over, real_allocator, refused_untouched,
                      run_python, untouched, with_output_over)

nz = load("normalize")
ALL_THREADS = (0,) + THREADS

VALUE_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_DTYPES = [np.int32, np.int64]
TYPE_PAIRS = [(v, i) for v in VALUE_DTYPES for i in INDEX_DTYPES]
KEYS12 = [f"{v}|{i}" for v in ("int", "unsigned int", "long long", "unsigned long long", "float", "double")
          for i in ("int", "long long")]
LAYOUTS = ("csr", "csc")
TOP = 2**63
F32_MAX = float(np.finfo(np.float32).max)


def bits(x):
    return np.asarray(x, np.float32).view(np.uint32)


def fbits(x):
    return int(np.float32(x).view(np.uint32))


def f32(b):
    return float(np.uint32(b).view(np.float32))


# ---------------------------------------------------------------- matrices


def csr_of(rows, value_dtype, index_dtype=np.int32):
    """CSR arrays from a list of rows of (gene, value) pairs."""
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_dtype)
    indices = np.array([g for r in rows for g, _ in r], index_dtype)
    data = np.array([v for r in rows for _, v in r], dtype=value_dtype)
    return data, indices, indptr


def row_values(rows, value_dtype):
    """CSR arrays of rows given as lists of values (genes 0, 1, …)."""
    return csr_of([list(enumerate(r)) for r in rows], value_dtype)


def to_csc(data, indices, indptr, num_genes):
    """The same entries in column-major order: `indices` now holds the cells,
    and each cell's values keep their row order when the rows are sorted."""
    cells = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    col_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=num_genes))])
    return data[order], cells[order].astype(indices.dtype), col_ptr.astype(indptr.dtype), order


def random_values(rng, value_dtype, n):
    """Whole counts 0 … 30 with many zeros; floats also get fractions."""
    v = rng.integers(0, 31, n) * (rng.random(n) < 0.8)
    if np.dtype(value_dtype).kind == "f":
        v = np.where(rng.random(n) < 0.3, v + rng.random(n), v)
    return v.astype(value_dtype)


class Matrix:
    """cells × genes, rows sorted by gene, with empty rows, in both layouts."""

    def __init__(self, rng, value_dtype=np.float32, index_dtype=np.int32, num_cells=80, longest=40):
        num_genes = 2 * longest
        lengths = rng.integers(0, longest, num_cells)
        lengths[::9] = 0
        rows = [np.sort(rng.choice(num_genes, k, replace=False)) for k in lengths]
        self.indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
        self.indices = np.concatenate(rows).astype(index_dtype)
        self.data = random_values(rng, value_dtype, int(self.indptr[-1]))
        firsts = self.indptr[:-1][lengths > 0]
        self.data[firsts] = rng.integers(1, 31, firsts.size)  # no row of stored zeros only
        self.num_cells, self.num_genes = num_cells, num_genes
        data, cells, col_ptr, self.order = to_csc(self.data, self.indices, self.indptr, num_genes)
        self.csc = (data, cells, col_ptr)
        self.csr = (self.data, self.indices, self.indptr)

    def arrays(self, layout):
        return self.csr if layout == "csr" else self.csc

    def cells(self):
        return np.repeat(np.arange(self.num_cells), np.diff(self.indptr))


def run(layout, arrays, num_cells, method, num_threads, flag=None, module=nz, fill=7):
    """Calls normalize_<layout>; returns (normalized_data, row_sums)."""
    out = np.full(len(arrays[0]), fill, np.float32)
    row_sums = np.full(num_cells, fill, np.uint64)
    fn = module.normalize_csr if layout == "csr" else module.normalize_csc
    assert fn(*arrays, flag, out, row_sums, num_cells, method, num_threads) is None
    return out, row_sums


def same_bits(a, b):
    """Equal bits, where a NaN matches any NaN."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    nan = np.isnan(a)
    return bool((nan == np.isnan(b)).all() and (bits(a[~nan]) == bits(b[~nan])).all())


def ulps(a, b):
    """Distance in float32 steps; 0 where both are NaN."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)

    def ordered(x):
        i = bits(x).astype(np.int64)
        return np.where(i >= 2**31, 2**31 - i, i)
    both_nan = np.isnan(a) & np.isnan(b)
    return np.where(both_nan, 0, np.abs(ordered(a) - ordered(b)))


# ---------------------------------------------------------------- against NumPy


def counts(data):
    """The 64-bit count of non-negative stored values: truncated toward zero."""
    return np.trunc(data).astype(np.uint64) if data.dtype.kind == "f" else data.astype(np.uint64)


def reference_sums(m):
    totals = np.zeros(m.num_cells, np.uint64)
    np.add.at(totals, m.cells(), counts(m.data))
    return totals


def reference_log1p(m, totals, numerator):
    """float64 log1p(x · isf) with x and isf = numerator / total formed in
    float32; a stored 0 gives 0 whatever isf."""
    with np.errstate(divide="ignore", invalid="ignore"):
        isf = np.float32(numerator) / totals.astype(np.float32)
        x = m.data.astype(np.float32).astype(np.float64)
        return np.where(x == 0, 0.0, np.log1p(x * isf[m.cells()].astype(np.float64)))


def reference_rescale(m, first_pass, passes, num_passing):
    """Method 2 from the method-1 values: each cell's sum in storage order and
    the total in cell order, one float32 addition at a time."""
    cells = m.cells()
    new_row_sums = np.zeros(m.num_cells, np.float32)
    for c in range(m.num_cells):
        values = first_pass[cells == c]
        new_row_sums[c] = np.cumsum(values, dtype=np.float32)[-1] if values.size else 0
    passing = new_row_sums[passes]
    new_total = np.cumsum(passing, dtype=np.float32)[-1] if passing.size else np.float32(0)
    with np.errstate(divide="ignore", invalid="ignore"):
        factor = np.float32(new_total) / np.float32(num_passing)
        return np.where(first_pass == 0, first_pass, first_pass * (factor / new_row_sums)[cells])


FLAGS = ["none", "mixed", "all zero"]


def flag_of(kind, rng, n):
    if kind == "none":
        return None
    return np.zeros(n, np.uint8) if kind == "all zero" else (rng.random(n) < 0.6).astype(np.uint8)


@pytest.mark.parametrize("flag_kind", FLAGS)
@pytest.mark.parametrize("value_dtype, index_dtype", TYPE_PAIRS)
def test_outputs_match_numpy(rng, value_dtype, index_dtype, flag_kind):
    m = Matrix(rng, value_dtype, index_dtype)
    flag = flag_of(flag_kind, rng, m.num_cells)
    totals = reference_sums(m)
    passes = np.ones(m.num_cells, bool) if flag is None else flag != 0
    # No passing cell: the mean is 0/0, so every output but a stored 0 is NaN, without an exception.
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = np.float32(totals[passes].sum()) / np.float32(passes.sum())
        for layout in LAYOUTS:
            results = {method: run(layout, m.arrays(layout), m.num_cells, method, 3, flag) for method in (0, 1, 2)}
            for method, (out, row_sums) in results.items():
                np.testing.assert_array_equal(row_sums, totals)
                if layout == "csc":
                    out = out[np.argsort(m.order)]  # back to row order
                results[method] = out
            assert ulps(results[0], reference_log1p(m, totals, 10000)).max() <= 1
            assert ulps(results[1], reference_log1p(m, totals, mean)).max() <= 1
            expected = reference_rescale(m, results[1], passes, passes.sum())
            assert same_bits(results[2], expected)
            if flag_kind == "all zero":
                for method in (1, 2):
                    assert (np.isnan(results[method]) == (m.data != 0)).all()
                    assert (bits(results[method][m.data == 0]) == 0).all()


def test_method_2_moves_each_cell_sum_to_the_mean(rng):
    m = Matrix(rng, np.int32, num_cells=50)
    flag = (np.arange(m.num_cells) % 3 != 0).astype(np.uint8)
    out, _ = run("csr", m.csr, m.num_cells, 2, 2, flag)
    sums = np.bincount(m.cells(), weights=out, minlength=m.num_cells)
    stored = np.diff(m.indptr) > 0
    first, _ = run("csr", m.csr, m.num_cells, 1, 2, flag)
    first_sums = np.bincount(m.cells(), weights=first, minlength=m.num_cells)
    target = first_sums[flag != 0].mean()
    np.testing.assert_allclose(sums[stored], target, rtol=1e-5)


# ---------------------------------------------------------------- every path gives the same bits


@pytest.mark.parametrize("value_dtype", [np.float32, np.int64, np.uint32])
@pytest.mark.parametrize("method", [0, 1, 2, 3])
def test_threads_layouts_and_index_types_agree_bit_for_bit(rng, value_dtype, method):
    m = Matrix(rng, value_dtype, num_cells=300, longest=120)
    for flag in (None, (rng.random(m.num_cells) < 0.7).astype(np.uint8), np.zeros(m.num_cells, np.uint8)):
        expected = {}
        for layout in LAYOUTS:
            for index_dtype in INDEX_DTYPES:
                arrays = tuple(a.astype(index_dtype) if a.dtype.kind == "i" and i else a
                               for i, a in enumerate(m.arrays(layout)))
                for t in ALL_THREADS:
                    out, row_sums = run(layout, arrays, m.num_cells, method, t, flag)
                    got = bits(out if layout == "csr" else out[np.argsort(m.order)]).tobytes(), row_sums.tobytes()
                    expected.setdefault(layout, got)
                    assert got == expected[layout], (layout, index_dtype, t)
        if method != 3:  # method 3: row sums only from csr, method 1 from csc
            assert expected["csr"] == expected["csc"]


def test_method_2_signed_zeros_agree_between_layouts():
    # Cell 1's outputs sum below 0, so its rescale factor is negative and its
    # stored 0 becomes -0; cell 2 does not pass, counts 0 and so has NaN
    # outputs and a rescale factor that is not finite, which takes the
    # zero-keeping rescale there, and only there.
    rows = [[(0, 4.0), (1, 3.0)], [(0, -0.22), (1, 0.0), (2, 1.0)], [(0, 0.5), (1, 0.25)]]
    csr = csr_of(rows, np.float32)
    data, cells, col_ptr, order = to_csc(*csr, 3)
    flag = np.array([1, 1, 0], np.uint8)
    for num_threads in (1, 2, 3):
        by_rows, _ = run("csr", csr, 3, 2, num_threads, flag)
        by_columns, _ = run("csc", (data, cells, col_ptr), 3, 2, num_threads, flag)
        assert bits(by_columns[np.argsort(order)]).tolist() == bits(by_rows).tolist()


@pytest.mark.parametrize("stored, num_cells, num_threads", [(10, 4, 4), (5, 4, 4), (9, 9, 2), (7, 3, 8), (1, 8, 8)])
def test_column_major_blocks_of_every_size(rng, stored, num_cells, num_threads):
    data = rng.integers(0, 9, stored).astype(np.uint64)
    cells = rng.integers(0, num_cells, stored).astype(np.int64)
    arrays = (data, cells, None)
    for method in (0, 1, 2):
        assert [a.tobytes() for a in run("csc", arrays, num_cells, method, num_threads)] == \
               [a.tobytes() for a in run("csc", arrays, num_cells, method, 1)]


WIDE = {np.float32: [-0.5, -1.0, -3.5, 2.0**31, 5e9, np.nan, np.inf], np.int64: [-1, -(2**40), 2**31, 2**40 + 3]}


@pytest.mark.parametrize("value_dtype", [np.float32, np.int64])
def test_column_major_wide_values_in_some_blocks(rng, value_dtype):
    # About 18,000 values, so the column-major scatter runs many blocks; a few
    # hold values outside [0, 2^31), which take the full count rule while the
    # others take the narrow one. The row-major totals are the reference.
    m = Matrix(rng, value_dtype, num_cells=300, longest=120)
    at = rng.choice(len(m.data), 8, replace=False)
    m.data[at] = rng.choice(np.array(WIDE[value_dtype], value_dtype), 8)
    data, cells, col_ptr, _ = to_csc(m.data, m.indices, m.indptr, m.num_genes)
    with np.errstate(all="ignore"):
        _, expected = run("csr", m.csr, m.num_cells, 3, 1)
        for num_threads in (1, 3):
            _, row_sums = run("csc", (data, cells, col_ptr), m.num_cells, 0, num_threads)
            np.testing.assert_array_equal(row_sums, expected)


@pytest.mark.parametrize("bad", [[1500], [2999], [1023, 1024], [2048, 2500]])
def test_column_major_first_bad_cell_of_many(bad):
    # The scatter checks blocks of cells before adding any of them: the first
    # bad cell is named wherever it lies, and nothing is written.
    cells = np.arange(3000, dtype=np.int32) % 10
    cells[bad] = [10, -1][: len(bad)] if len(bad) == 2 else 10
    data = np.ones(3000, np.float32)
    for num_threads in (1, 2, 3):
        out, row_sums = np.full(3000, 7, np.float32), np.full(10, 7, np.uint64)
        with pytest.raises(ValueError) as excinfo:
            nz.normalize_csc(data, cells, None, None, out, row_sums, 10, 0, num_threads)
        assert str(excinfo.value) == f"indices[{bad[0]}] = {cells[bad[0]]} is outside [0, 10)"
        assert (out == 7).all()


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    try:
        return importlib.import_module(f"sorvane.{request.param}.normalize")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


def test_levels_agree_bit_for_bit(any_level):
    rng = np.random.default_rng(11)
    m = Matrix(rng, np.float64, num_cells=200, longest=90)
    flag = (rng.random(m.num_cells) < 0.5).astype(np.uint8)
    for layout in LAYOUTS:
        for method in (0, 1, 2):
            for t in (1, 3):
                ours = run(layout, m.arrays(layout), m.num_cells, method, t, flag, module=any_level)
                best = run(layout, m.arrays(layout), m.num_cells, method, t, flag)
                assert bits(ours[0]).tolist() == bits(best[0]).tolist()


@pytest.mark.teams
def test_short_team_equals_the_serial_result():
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import normalize as nz
        rng = np.random.default_rng(3)
        cells, nnz = 500, 20000
        data = rng.integers(0, 9, nnz).astype(np.float32)
        cell_of = np.sort(rng.integers(0, cells, nnz)).astype(np.int32)
        indptr = np.searchsorted(cell_of, np.arange(cells + 1)).astype(np.int32)
        flag = (rng.random(cells) < 0.8).astype(np.uint8)
        def call(fn, cell_index, method, t):
            out, sums = np.zeros(nnz, np.float32), np.zeros(cells, np.uint64)
            fn(data, cell_index, indptr, flag, out, sums, cells, method, t)
            return out.tobytes() + sums.tobytes()
        print(all(call(fn, idx, method, 8) == call(fn, idx, method, 1)
                  for fn, idx in ((nz.normalize_csr, cell_of * 0), (nz.normalize_csc, cell_of))
                  for method in (0, 1, 2, 3)))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr


# ---------------------------------------------------------------- the log1p kernel


def through_method_0(any_level, rows, value_dtype, num_threads=0):
    """normalize_csr method 0 on rows of values: a row's factor is 10000 / its total."""
    data, indices, indptr = row_values(rows, value_dtype)
    out, row_sums = run("csr", (data, indices, indptr), len(rows), 0, num_threads, module=any_level)
    return out, row_sums, indptr


# (row, value type, position of the value, expected bits). Rows totalling 10000
# give the factor 1.0; the int32 row [7, −6] totals 1, so its factor is 10000.
KERNEL_CASES = [
    ([1, 9999], np.int32, 0, 0x3F317218),
    ([2, 9998], np.int32, 0, 0x3F8C9F54),
    ([3, 9997], np.int32, 0, 0x3FB17218),
    ([0.5, 10000], np.float32, 0, 0x3ECF991F),
    ([10000], np.int32, 0, 0x41135DF7),
    ([7, -6], np.int32, 0, 0x41328010),
    ([50, 9914], np.int32, 0, 0x407BDCF7),  # total 9964: the fused product; rounding it first gives ...f6
    ([-0.5, 10000], np.float32, 0, 0xBF317218),
    ([0.0, 10000], np.float32, 0, 0),
    ([-0.0, 10000], np.float32, 0, 0),  # a stored −0 gives +0
    ([1e-30, 10000], np.float32, 0, 0x0DA24260),  # u rounds to 1: the product itself
    ([f32(1), 10000], np.float32, 0, 1),  # the smallest subnormal gives itself
    ([F32_MAX, 10000], np.float32, 0, 0x42B17218),  # u = FLT_MAX: 128 ln 2
    ([0, 0], np.int32, 0, 0),  # total 0: factor +inf, yet a stored 0 gives 0
]


@pytest.mark.parametrize("row, value_dtype, position, expected", KERNEL_CASES)
def test_kernel_bits(any_level, row, value_dtype, position, expected):
    out, _, _ = through_method_0(any_level, [row], value_dtype)
    assert bits(out)[position] == expected


@pytest.mark.parametrize(
    "row, value_dtype",
    [
        ([np.inf, 10000], np.float32),
        ([np.nan, 10000], np.float64),
        ([0.25, 0.5], np.float32),  # values below 1 count 0: factor +inf
        ([2**63, 2**63], np.uint64),  # total wraps to 0
        ([-0.5] * 19 + [5000], np.float32),  # −0.5 counts 0: factor 2, x·scale = −1 exactly
    ],
)
def test_kernel_nan_cases(any_level, row, value_dtype):
    # Every value but the last, through every lane form where the row is long.
    out, _, _ = through_method_0(any_level, [row], value_dtype)
    assert np.isnan(out[:-1]).all()


@pytest.mark.parametrize(
    "row, value_dtype",
    [
        ([-3, 10003], np.int32),  # below −1: NaN
        ([-3] * 19 + [10057], np.int64),
        ([F32_MAX] * 19 + [5000], np.float32),  # F32_MAX counts 0: factor 2, the product past float32
        ([F32_MAX, 1], np.float32),  # factor 10000
        ([3e38] * 21 + [7], np.float64),
    ],
)
def test_kernel_outside_its_reduction(any_level, row, value_dtype):
    # Products below −1 or past float32, the value repeated so that it runs
    # through every lane form: NumPy's float64 log1p of the exact product.
    out, row_sums, _ = through_method_0(any_level, [row], value_dtype)
    scale = np.float32(10000) / np.float32(row_sums[0])
    x = np.array(row[:-1], value_dtype).astype(np.float32).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.log1p(x * np.float64(scale))
    assert ulps(out[:-1], expected).max() <= 1
    assert len(set(bits(out[:-1]).tolist())) == 1


def test_value_bits_do_not_depend_on_lanes_or_position(any_level):
    # Fractions count 0, so every row below totals 10000 (factor 1). Each probe
    # value's bits from a two-value row, where it is computed singly, must come
    # back at every position of rows of length 1 to 20.
    rng = np.random.default_rng(7)
    probes = np.concatenate([rng.random(40), rng.random(20) * 1e-6, [0.0, 0.5, 0.999]]).astype(np.float32)
    single = [through_method_0(any_level, [[p, 10000]], np.float32)[0][0] for p in probes]
    single = dict(zip(probes.tolist(), bits(single).tolist()))
    rows = []
    for length in range(1, 21):
        for shift in range(3):
            picks = rng.choice(probes, length - 1)
            rows.append(np.insert(picks, (shift * 7) % length, 10000))
    for t in (1, 3):
        out, row_sums, _ = through_method_0(any_level, rows, np.float32, t)
        assert set(row_sums.tolist()) == {10000}
        data = np.concatenate(rows).astype(np.float32)
        probe = data != 10000
        assert bits(out[probe]).tolist() == [single[v] for v in data[probe].tolist()]


# ---------------------------------------------------------------- counts and float32 values

COUNT_CASES = [
    (np.int32, 5, 5),
    (np.int32, -5, 2**64 - 5),
    (np.uint32, 2**32 - 1, 2**32 - 1),
    (np.int64, -1, 2**64 - 1),
    (np.uint64, 2**64 - 1, 2**64 - 1),
    (np.float32, 0.9, 0),
    (np.float32, -0.5, 0),
    (np.float32, 2.7, 2),
    (np.float32, -1.0, 2**64 - 1),
    (np.float32, -3.5, 2**64 - 3),
    (np.float32, 1e19, int(np.float32(1e19))),  # between 2^63 and 2^64: exactly
    (np.float32, 2.0**63, TOP),
    (np.float32, -(2.0**63), TOP),
    (np.float32, -1e30, TOP),
    (np.float32, -np.inf, TOP),
    (np.float32, np.nan, TOP),
    (np.float32, 2.0**64, 0),
    (np.float32, np.inf, 0),
    (np.float64, 2.9, 2),
    (np.float64, 0.99, 0),
    (np.float64, 1e19, 10**19),
    (np.float64, 2.0**64 - 2048, 2**64 - 2048),
    (np.float64, 2e19, 0),
    (np.float64, np.inf, 0),
    (np.float64, -np.inf, TOP),
    (np.float64, np.nan, TOP),  # both precisions: a NaN counts 2^63
]


@pytest.mark.parametrize("value_dtype, value, count", COUNT_CASES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_count_of_a_stored_value(any_level, value_dtype, value, count, layout):
    data = np.array([value], value_dtype)
    arrays = (data, np.zeros(1, np.int32), np.array([0, 1], np.int32))
    for method in (0, 3):
        assert run(layout, arrays, 1, method, 1, module=any_level)[1].tolist() == [count]


# (value type, stored value, its float32 value, a second value of its cell).
FLOAT32_CASES = [
    (np.int32, 2**24 + 1, 2.0**24, 2**30),
    (np.uint32, 2**32 - 1, 2.0**32, 2**32 - 1),
    (np.uint32, 2**31 + 2**7 + 1, 2.0**31 + 2**8, 2**32 - 1),  # above 2^31: unsigned
    (np.int64, 2**60 + 2**36 + 1, 2.0**60 + 2**37, 2**62),  # through float64 it would be 2^60
    (np.int64, -(2**60) - 2**36 - 1, -(2.0**60) - 2**37, 0),
    (np.uint64, 2**64 - 1, 2.0**64, 2**63 + 1),  # the total wraps to 2^63, as the float32 row's does
    (np.uint64, 2**63 + 2**39 + 1, 2.0**63 + 2**40, 2**62 + 2**38),  # through float64 it would be 2^63
    (np.float64, 0.1, float(np.float32(0.1)), 1000),
    (np.float64, 3.4028235677973362e38, F32_MAX, 2**60),  # below FLT_MAX + half an ulp
    (np.float64, 3.4028235677973366e38, np.inf, 2**60),  # FLT_MAX + half an ulp: ties to inf
    (np.float64, 1e39, np.inf, 2**60),
    (np.float64, -1e39, -np.inf, 2**60),
]


def first_output(module, value_dtype, value, second):
    """Method 1 output of `value`, in cell 0 = [value, second], which does not
    pass; cell 1 = [1] and 4,096 empty cells pass, so the factor is
    2^-12 / float32(total of cell 0). The product is then small (at most 2^-10
    but for FLT_MAX), where one step of the value's float32 changes the result."""
    num_cells = 4098
    data = np.array([value, second, 1], value_dtype)
    indptr = np.concatenate([[0, 2], np.full(num_cells - 1, 3)]).astype(np.int32)
    flag = np.ones(num_cells, np.uint8)
    flag[0] = 0
    with np.errstate(invalid="ignore"):
        out, row_sums = run("csr", (data, None, indptr), num_cells, 1, 1, flag, module=module)
    return out[0], np.float32(row_sums[0])


@pytest.mark.parametrize("value_dtype, value, expected, second", FLOAT32_CASES)
def test_float32_value_of_a_stored_value(any_level, value_dtype, value, expected, second):
    # The same cell in a float32 matrix holding the expected float32 value (its
    # total rounds to the same float32) gives the same bits.
    ours, total = first_output(any_level, value_dtype, value, second)
    same, same_total = first_output(any_level, np.float32, expected, second)
    if np.isinf(expected):
        assert np.isnan(ours) and np.isnan(same)
        return
    assert total == same_total and np.isfinite(ours)
    assert bits(ours) == bits(same)


COUNT_VARIANTS = r"""
#include "coreops/counts.hpp"
#include <cmath>
#include <cstdio>
using namespace sorvane::coreops;
int main() {
    constexpr auto upper = DoubleNaN::upper_path;
    const unsigned long long counts[] = {
        to_count(std::nan("")), to_count<upper>(std::nan("")), to_count<upper>(std::nanf("")),
        to_count<upper>(1e19), to_count<upper>(-INFINITY), to_count<upper>(-1.0), to_count<upper>(-5)};
    for (unsigned long long c : counts) std::printf("%llu ", c);
}
"""


def test_count_rule_with_a_float64_nan_of_zero(tmp_path):
    # The rule genevar uses differs only there: a float64 NaN counts 0, a
    # float32 NaN still 2^63.
    source = tmp_path / "counts.cpp"
    source.write_text(COUNT_VARIANTS)
    result = compile_cxx([source], ["-O2"], output=tmp_path / "counts")
    assert result.returncode == 0, result.stderr
    printed = subprocess.run([tmp_path / "counts"], capture_output=True, text=True, check=True).stdout.split()
    assert printed == [str(v) for v in (TOP, 0, TOP, 10**19, TOP, 2**64 - 1, 2**64 - 5)]


# ---------------------------------------------------------------- worked examples


@pytest.mark.parametrize("layout", LAYOUTS)
def test_mean_depth_worked_case(layout):
    # Cells [1, 2], [3, 2], [4]; cell 2 does not pass but is scaled all the same.
    data, indices, indptr = row_values([[1, 2], [3, 2], [4]], np.int32)
    arrays = (data, indices, indptr) if layout == "csr" else (data, np.array([0, 0, 1, 1, 2], np.int32), None)
    for flag in (np.array([1, 1, 0], np.uint8), None):  # 8 / 2 and 12 / 3 are both 4.0
        for t in ALL_THREADS:
            out, row_sums = run(layout, arrays, 3, 1, t, flag)
            assert row_sums.tolist() == [3, 5, 4]
            assert bits(out).tolist() == [0x3F58E884, 0x3FA64EE8, 0x3F9CA4AC, 0x3F749C66, 0x3FCE0210]


def test_column_major_examples():
    # Method 0: data [1, 3] in cell 0 of 2: factor 2500.
    out, row_sums = run("csc", (np.array([1, 3], np.int32), np.array([0, 0], np.int32), None), 2, 0, 1)
    expected, _, _ = through_method_0(nz, [[1, 3]], np.int32)
    assert row_sums.tolist() == [4, 0] and bits(out).tolist() == bits(expected).tolist()
    # Method 1, totals 10 and 30: factors 20/10 and 20/30; with [0, 1] the mean is 30.
    arrays = (np.array([10, 30], np.int32), np.array([0, 1], np.int32), None)
    for flag, mean in ((None, 20), (np.array([0, 1], np.uint8), 30)):
        out, _ = run("csc", arrays, 2, 1, 2, flag)
        factors = np.float32(mean) / np.array([10, 30], np.float32)
        reference = np.log1p(np.array([10, 30], np.float64) * factors.astype(np.float64))
        assert ulps(out, reference).max() <= 1
    # Method 2 with one cell and no flag leaves the first pass's values.
    arrays = (np.array([4, 2, 9], np.int32), np.zeros(3, np.int32), None)
    assert bits(run("csc", arrays, 1, 2, 1)[0]).tolist() == bits(run("csc", arrays, 1, 1, 1)[0]).tolist()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_totals_and_factors(layout):
    def call(rows, value_dtype, method, flag=None, t=2):
        data, indices, indptr = row_values(rows, value_dtype)
        if layout == "csc":
            indices, indptr = np.repeat(np.arange(len(rows)), np.diff(indptr)).astype(np.int32), None
        return run(layout, (data, indices, indptr), len(rows), method, t, flag)

    # Totals wrap modulo 2^64; rows are never clipped.
    assert call([[5, -7], [5, -5]], np.int32, 3 if layout == "csr" else 1)[1].tolist() == [2**64 - 2, 0]
    # A total of 2^24 + 1 is stored exactly and divides as 2^24; one passing cell
    # of that total gives the factor 16777216, so its own scale is 1.
    out, row_sums = call([[2**24 + 1], [3]], np.uint32, 1, np.array([1, 0], np.uint8))
    assert row_sums.tolist() == [2**24 + 1, 3]
    assert ulps(out[:1], [np.log1p(2.0**24)]).max() <= 1
    # A total of 2^63 and more converts as an unsigned number.
    out, row_sums = call([[2**63 + 2**40, 10]], np.uint64, 0)
    assert row_sums.tolist() == [2**63 + 2**40 + 10] and out[0] > 0 and np.isfinite(out).all()
    # Passing cells whose totals are all 0: factor 0, so positive cells give +0,
    # and so do the stored zeros of a zero-total cell (factor 0/0); method 2
    # keeps them all at 0.
    for method in (1, 2):
        out, _ = call([[0, 0], [4, 2], []], np.int32, method, np.array([1, 0, 1], np.uint8))
        assert bits(out).tolist() == [0, 0, 0, 0]
    # A stored zero in a cell of positive total gives +0.
    assert bits(call([[0, 5], [3]], np.int32, 1)[0])[0] == 0


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("method", [0, 1, 2])
def test_stored_zeros_give_0_whatever_the_factor(layout, method, num_threads):
    # Cell 1 stores only zeros (valid CSR), enough for every lane form: its
    # total is 0 and its factor inf; under method 2 its outputs sum to 0, so
    # its rescale factor is inf too. The other cells get what they get with
    # cell 1 empty.
    def call(rows):
        data, indices, indptr = row_values(rows, np.float32)
        if layout == "csc":
            indices, indptr = np.repeat(np.arange(len(rows)), np.diff(indptr)).astype(np.int32), None
        return run(layout, (data, indices, indptr), len(rows), method, num_threads)[0]

    out = call([[1, 2], [0.0] * 23, [3]])
    assert bits(out[2:-1]).tolist() == [0] * 23
    assert bits(np.delete(out, np.s_[2:-1])).tolist() == bits(call([[1, 2], [], [3]])).tolist()


def test_method_numbers_and_rows_without_values():
    data, indices, indptr = row_values([[2, 3], [], [4]], np.int32)
    cells = np.array([0, 0, 2], np.int32)
    for t in (1, 3):
        # Method 3 and above: row_sums only from csr; method 1 from csc.
        for method in (3, 4294967295):
            out, row_sums = run("csr", (data, indices, indptr), 3, method, t)
            assert row_sums.tolist() == [5, 0, 4] and out.tolist() == [7, 7, 7]
            csc = run("csc", (data, cells, None), 3, method, t)
            assert [a.tobytes() for a in csc] == [a.tobytes() for a in run("csc", (data, cells, None), 3, 1, t)]
        # Method 0 never reads the flag.
        for layout, arrays in (("csr", (data, indices, indptr)), ("csc", (data, cells, None))):
            outs = {run(layout, arrays, 3, 0, t, flag)[0].tobytes()
                    for flag in (None, np.zeros(3, np.uint8), np.ones(3, bool), np.zeros(1, np.int8))}
            assert len(outs) == 1


def test_no_cells_write_nothing():
    for method in (0, 1, 2, 3):
        out = np.full(2, 7, np.float32)
        assert nz.normalize_csr(np.ones(2, np.float32), None, np.zeros(1, np.int32), None, out, None, 0, method, 4) is None
        assert out.tolist() == [7, 7]
    # Column-major: no stored values, row_sums cleared over its whole length.
    row_sums = np.full(4, 7, np.uint64)
    out = np.full(2, 7, np.float32)
    nz.normalize_csc(None, None, None, np.zeros(3, np.uint8), out, row_sums, 3, 2, 4)
    assert row_sums.tolist() == [0, 0, 0, 0] and out.tolist() == [7, 7]


@pytest.mark.parametrize("num_threads", [1, 2, 8])
def test_column_major_row_sums_are_cleared_first(num_threads):
    arrays = (np.array([1, 2, 3], np.float32), np.array([1, 0, 1], np.int32), None)
    outs = []
    for fill in (0, 99):
        out, row_sums = np.zeros(3, np.float32), np.full(5, fill, np.uint64)
        nz.normalize_csc(*arrays, None, out, row_sums, 2, 1, num_threads)
        assert row_sums.tolist() == [2, 4, 0, 0, 0]
        outs.append(out.tobytes())
    assert outs[0] == outs[1]


def test_row_major_walks_num_cells_rows_only():
    # The first two rows of three, by the offsets of those rows: both paths
    # stop there, and what lies beyond keeps its values. indices are never read.
    data, _, indptr = row_values([[1, 2], [3], [4, 5]], np.int64)
    indices = np.array([-9, 10**6, 7, 3, 3], np.int32)
    for t in (1, 2):
        for method in (0, 1, 2):
            out, row_sums = np.full(5, 7, np.float32), np.full(3, 7, np.uint64)
            nz.normalize_csr(data, indices, indptr[:3], None, out, row_sums, 2, method, t)
            assert row_sums.tolist() == [3, 3, 7] and out[3:].tolist() == [7, 7]
            assert np.isfinite(out[:3]).all()


# ---------------------------------------------------------------- bad input is refused before any write


def csr_args(data=None, indptr=None, flag=None, out=None, row_sums=None):
    """Two rows [1, 2], [3] in an int32 matrix, with one argument replaced."""
    d, i, p = row_values([[1, 2], [3]], np.int32)
    return (d if data is None else data, i, p if indptr is None else indptr, flag,
            np.full(3, 7, np.float32) if out is None else out,
            np.full(2, 7, np.uint64) if row_sums is None else row_sums)


def over(args, position, source, dtype, n):
    """args with output `position` a view of the memory of argument `source`."""
    args = list(args)
    args[position] = args[source].view(dtype)[:n]
    return tuple(args)


def over_indptr(args, position, dtype, n):
    """args with output `position` a view of memory that starts with indptr."""
    memory = np.zeros(len(args[2]) + 1, args[2].dtype)
    memory[:-1] = args[2]
    args = list(args)
    args[2], args[position] = memory[:-1], memory.view(dtype)[:n]
    return tuple(args)


CSR_FIX = "pass the CSR triple of these cells, or the CSC triple to normalize_csc"


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize(
    "args, method, message",
    [
        # indptr holds the offsets of exactly num_cells rows.
        (csr_args(indptr=np.array([0, 2], np.int32)), 0,
         f"indptr has 2 entries; exactly 3 are needed for num_cells = 2: {CSR_FIX}"),
        (csr_args(indptr=np.array([0, 2, 3, 3], np.int32)), 1,
         f"indptr has 4 entries; exactly 3 are needed for num_cells = 2: {CSR_FIX}"),
        (csr_args(indptr=np.array([0, 2, 3, 3, 3, 3], np.int32)), 3,
         f"indptr has 6 entries; exactly 3 are needed for num_cells = 2: {CSR_FIX}"),
        (csr_args(row_sums=np.zeros(1, np.uint64)), 0, "row_sums has 1 entries; at least 2 are needed"),
        (csr_args(flag=np.ones(1, np.uint8)), 1, "cellcheck_column has 1 entries; at least 2 are needed"),
        (csr_args(flag=np.ones(1, np.uint8)), 3, "cellcheck_column has 1 entries; at least 2 are needed"),
        (csr_args(data=np.ones(2, np.int32)), 0, "indptr[2] = 3 is outside [0, 3)"),
        (csr_args(indptr=np.array([0, 5, 3], np.int32)), 1, "indptr[1] = 5 is outside [0, 4)"),
        (csr_args(indptr=np.array([0, -1, 3], np.int32)), 0, "indptr[1] = -1 is outside [0, 4)"),
        (csr_args(out=np.zeros(2, np.float32)), 2, "normalized_data has 2 entries; at least 3 are needed"),
        # Every pass trusts the offsets checked first.
        (over_indptr(csr_args(), 4, np.float32, 3), 2, "normalized_data shares memory with indptr"),
        (over_indptr(csr_args(), 5, np.uint64, 2), 2, "row_sums shares memory with indptr"),
    ],
)
def test_row_major_bad_input(args, method, message, num_threads):
    before = [a.copy() for a in args[4:]]
    with pytest.raises(ValueError) as excinfo:
        nz.normalize_csr(*args, 2, method, num_threads)
    assert str(excinfo.value) == message
    assert [a.tobytes() for a in args[4:]] == [a.tobytes() for a in before]


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("method", [0, 2, 3])
@pytest.mark.parametrize("indptr", [[0, 0], [0, 2], [0, 2, 3], []])
def test_no_cells_take_exactly_one_offset(indptr, method, num_threads):
    # As for any number of cells: a longer indptr is another matrix's (the
    # first rows of a larger one: indptr[:1]), and an empty one none at all.
    args = csr_args(indptr=np.array(indptr, np.int32))
    before = [a.copy() for a in args[4:]]
    with pytest.raises(ValueError) as excinfo:
        nz.normalize_csr(*args, 0, method, num_threads)
    assert str(excinfo.value) == f"indptr has {len(indptr)} entries; exactly 1 are needed for num_cells = 0: {CSR_FIX}"
    assert [a.tobytes() for a in args[4:]] == [a.tobytes() for a in before]
    # Its one offset: nothing to write.
    nz.normalize_csr(*args[:2], np.zeros(1, np.int32), *args[3:], 0, method, num_threads)
    assert [a.tobytes() for a in args[4:]] == [a.tobytes() for a in before]


def test_row_major_checks_only_what_is_used():
    # Method 0 does not read a short flag; method 3 does not write a short output.
    nz.normalize_csr(*csr_args(flag=np.ones(1, np.uint8)), 2, 0, 2)
    row_sums = np.zeros(2, np.uint64)
    nz.normalize_csr(*csr_args(out=np.zeros(0, np.float32), row_sums=row_sums), 2, 3, 2)
    assert row_sums.tolist() == [3, 3]
    # A row that ends before it starts is empty and is not checked.
    row_sums = np.zeros(2, np.uint64)
    nz.normalize_csr(*csr_args(indptr=np.array([3, 1, 3], np.int32), row_sums=row_sums), 2, 0, 2)
    assert row_sums.tolist() == [0, 5]


# 3 cells, 4 genes: the column-major triple's indptr has 5 entries, whose
# first four offsets read as rows give the cells the totals [5 5 3], not [4 7 5].
CELLS_BY_GENES = np.array([[1, 0, 3, 0], [0, 5, 0, 2], [4, 0, 0, 1]])


def triples_of(dense, value_dtype=np.int32, index_dtype=np.int32):
    """The CSR and CSC triples of a dense cells × genes matrix, and the
    positions of the CSR values in the CSC order."""
    cells, genes = np.nonzero(dense)
    indptr = np.concatenate([[0], np.cumsum(np.count_nonzero(dense, 1))]).astype(index_dtype)
    csr = dense[cells, genes].astype(value_dtype), genes.astype(index_dtype), indptr
    data, cell_of, col_ptr, order = to_csc(*csr, dense.shape[1])
    return csr, (data, cell_of, col_ptr), order


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("method", [0, 1, 2, 3])
@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
def test_normalize_csr_refuses_a_column_major_triple(index_dtype, method, num_threads):
    csr, csc, _ = triples_of(CELLS_BY_GENES, index_dtype=index_dtype)
    out, row_sums = np.full(len(csc[0]), 7, np.float32), np.full(3, 7, np.uint64)
    with pytest.raises(ValueError) as excinfo:
        nz.normalize_csr(*csc, None, out, row_sums, 3, method, num_threads)
    assert str(excinfo.value) == f"indptr has 5 entries; exactly 4 are needed for num_cells = 3: {CSR_FIX}"
    assert (out == 7).all() and (row_sums == 7).all()
    # Its own layout: the cells' totals.
    assert run("csr", csr, 3, method, num_threads)[1].tolist() == [4, 7, 5]


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("indptr", ["gene offsets", "cell offsets", "too short", "too long", "none"])
def test_normalize_csc_takes_any_indptr(indptr, method, num_threads):
    # Its indptr holds the gene offsets and is never read: whatever is passed
    # there, the column-major triple gives the row-major results, bit for bit.
    csr, csc, order = triples_of(CELLS_BY_GENES, np.float32)
    given = {"gene offsets": csc[2], "cell offsets": csr[2], "too short": csc[2][:2],
             "too long": np.arange(40, dtype=np.int32), "none": None}[indptr]
    out, row_sums = run("csc", (csc[0], csc[1], given), 3, method, num_threads)
    expected, expected_sums = run("csr", csr, 3, method, num_threads)
    assert row_sums.tolist() == expected_sums.tolist() == [4, 7, 5]
    assert bits(out).tolist() == bits(expected[order]).tolist()


def csc_args(data=None, cells=None, flag=None, out=None, row_sums=None):
    """Three values in cells [0, 1, 1] of 2."""
    return (np.array([1, 2, 3], np.float32) if data is None else data,
            np.array([0, 1, 1], np.int64) if cells is None else cells, None, flag,
            np.full(3, 7, np.float32) if out is None else out,
            np.full(2, 7, np.uint64) if row_sums is None else row_sums)


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize(
    "args, method, message",
    [
        (csc_args(cells=np.zeros(2, np.int64)), 0, "indices has 2 entries; at least 3 are needed"),
        (csc_args(out=np.zeros(2, np.float32)), 0, "normalized_data has 2 entries; at least 3 are needed"),
        (csc_args(row_sums=np.zeros(1, np.uint64)), 1, "row_sums has 1 entries; at least 2 are needed"),
        (csc_args(flag=np.ones(1, np.uint8)), 7, "cellcheck_column has 1 entries; at least 2 are needed"),
        # The passes after the summing one trust the cells it checked.
        (over(csc_args(), 4, 1, np.float32, 3), 2, "normalized_data shares memory with indices"),
        (over(csc_args(), 5, 1, np.uint64, 2), 2, "row_sums shares memory with indices"),
    ],
)
def test_column_major_short_arrays(args, method, message, num_threads):
    before = [a.copy() for a in args[4:]]
    with pytest.raises(ValueError) as excinfo:
        nz.normalize_csc(*args, 2, method, num_threads)
    assert str(excinfo.value) == message
    assert [a.tobytes() for a in args[4:]] == [a.tobytes() for a in before]


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("method", [0, 2])
@pytest.mark.parametrize("offset", [0, 8, -8])
def test_outputs_over_each_other_are_refused_before_any_write(offset, method, layout, num_threads):
    # normalized_data (3 float32) and row_sums (2 uint64) over one buffer.
    args = csr_args() if layout == "csr" else csc_args()
    outputs = outputs_over_each_other({"normalized_data": args[4], "row_sums": args[5]}, "normalized_data", "row_sums",
                                      offset)
    with pytest.raises(ValueError) as excinfo:
        getattr(nz, f"normalize_{layout}")(*args[:4], outputs["normalized_data"], outputs["row_sums"], 2, method,
                                           num_threads)
    assert str(excinfo.value) == "row_sums shares memory with normalized_data"
    assert untouched(outputs)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_row_sums_only_may_lie_over_normalized_data(num_threads):
    # Method 3 of normalize_csr does not write normalized_data.
    args = csr_args()
    outputs = outputs_over_each_other({"normalized_data": args[4], "row_sums": args[5]}, "normalized_data", "row_sums", 0)
    nz.normalize_csr(*args[:4], outputs["normalized_data"], outputs["row_sums"], 2, 3, num_threads)
    assert outputs["row_sums"].tolist() == [3, 3]


def small_args(layout):
    """Four cells of two values each, float32, the last one not passing; the
    two outputs; as keyword arguments but num_cells, method and threads."""
    data = np.array([1, 2, 3, 4, 5, 6, 7, 8], np.float32)
    if layout == "csr":
        indices, indptr = np.array([0, 1, 0, 2, 1, 2, 0, 1], np.int64), np.array([0, 2, 4, 6, 8], np.int64)
    else:  # the cells of the values; the gene offsets are never read
        indices, indptr = np.array([0, 1, 2, 3, 0, 1, 2, 3], np.int64), np.array([0, 4, 8], np.int64)
    return dict(data=data, indices=indices, indptr=indptr, cellcheck_column=np.array([1, 1, 1, 0], np.uint8),
                normalized_data=np.full(8, 7, np.float32), row_sums=np.full(4, 7, np.uint64))


def normalize_with(layout, args, method, num_threads):
    getattr(nz, f"normalize_{layout}")(**args, num_cells=4, method_number=method, num_threads=num_threads)


# Each output over each input a layout reads (the flag: methods 1 and 2).
READ = {"csr": ("data", "indptr", "cellcheck_column"), "csc": ("data", "indices", "cellcheck_column")}
OUTPUT_OVER_INPUT = [(layout, output, source, place)
                     for layout in LAYOUTS for output in ("normalized_data", "row_sums") for source in READ[layout]
                     for place in places_over(small_args(layout)[source].nbytes, small_args(layout)[output].nbytes, 8)
                     if (output, source, place) != ("normalized_data", "data", "same start")]  # in place: below


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("layout, output, source, place", OUTPUT_OVER_INPUT)
def test_an_output_over_an_input_is_refused_before_any_write(layout, output, source, place, method, num_threads):
    # The values, offsets, cells and flags are read while outputs are
    # written; normalized_data over data too, but for the very same array.
    args = small_args(layout)
    offset = places_over(args[source].nbytes, args[output].nbytes, 8)[place]
    args[source], args[output], buffer = laid_over_at(args[source], args[output].shape, args[output].dtype, offset)
    other = "row_sums" if output == "normalized_data" else "normalized_data"
    before = buffer.copy()
    with pytest.raises(ValueError) as excinfo:
        normalize_with(layout, args, method, num_threads)
    assert str(excinfo.value) == f"{output} shares memory with {source}"
    assert buffer.tobytes() == before.tobytes() and (args[other] == 7).all()


def with_rare_values(counts, flag):
    """Values whose outputs the log1p settles one by one, in cells that do not
    pass (methods 1 and 2 would refuse some in a passing cell): a cell of
    total 0 (values below 1 and stored zeros: factor inf), negative values
    (products at or below -1), NaN and infinities, and products past float32's
    largest (a value of 2^64 or more counts 0)."""
    cells = counts.indices if counts.format == "csc" else np.repeat(np.arange(counts.shape[0]), np.diff(counts.indptr))
    kind = cells % 8
    flag[np.unique(cells[kind > 3])] = 0
    counts.data[kind == 4] = np.where(np.arange((kind == 4).sum()) % 3 == 0, 0, 0.5)
    counts.data[(kind == 5) & (counts.data > 40)] *= -1
    counts.data[(kind == 6) & (counts.data > 40)] = np.nan
    counts.data[(kind == 6) & (counts.data < 5)] = -np.inf
    counts.data[(kind == 6) & (counts.data == 20)] = np.inf
    counts.data[(kind == 7) & (counts.data < 10)] = 3e38


@pytest.mark.parametrize("values", ["counts", "rare values"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_float32_values_replaced_in_place(layout, values):
    # normalized_data the very array data: the values become their outputs,
    # bit for bit those of a separate array, on every path; also where the
    # log1p reads a value again after forming its output.
    rng = np.random.default_rng(11)
    counts = sp.random(300, 40, density=0.3, format=layout, dtype=np.float32, random_state=11)
    counts.data = rng.integers(1, 50, counts.nnz).astype(np.float32)
    flag = (rng.random(300) < 0.8).astype(np.uint8)
    if values == "rare values":
        with_rare_values(counts, flag)
    function = getattr(nz, f"normalize_{layout}")
    for method in (0, 1, 2):
        for num_threads in (1, 2, 3, 8):
            separate, sums = np.full(counts.nnz, 7, np.float32), np.zeros(300, np.uint64)
            function(counts.data, counts.indices, counts.indptr, flag, separate, sums, 300, method, num_threads)
            values, in_place_sums = counts.data.copy(), np.zeros(300, np.uint64)
            function(values, counts.indices, counts.indptr, flag, values, in_place_sums, 300, method, num_threads)
            assert values.tobytes() == separate.tobytes(), (method, num_threads)
            assert in_place_sums.tolist() == sums.tolist()


SUMS_OVER_VALUES = places_over(small_args("csr")["data"].nbytes, small_args("csr")["row_sums"].nbytes, 8)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("replaced", [False, True], ids=["separate", "in place"])
@pytest.mark.parametrize("method", [0, 2, 3, 5])
@pytest.mark.parametrize("layout, place", [(layout, place) for layout in LAYOUTS for place in SUMS_OVER_VALUES])
def test_row_sums_over_the_values_is_refused_at_every_method(layout, place, method, replaced, num_threads):
    # Every method reads the values, in place too, where normalized_data is
    # data itself (method 3 and above of normalize_csr do not write it).
    args, buffer = with_output_over(small_args(layout), "row_sums", "data", SUMS_OVER_VALUES[place])
    if replaced:
        args["normalized_data"] = args["data"]
    refused_untouched(getattr(nz, f"normalize_{layout}"), args, "row_sums", "data", buffer, num_cells=4,
                      method_number=method, num_threads=num_threads)


# normalized_data as views of data's memory that start at its first value:
# the number of entries of normalized_data, of data, and whether that is in
# place (float32 values) or refused.
VIEWS_OF_DATA = {
    "the very array": (10, 10, np.float32, True),
    "only the rows' values, of a longer data": (8, 10, np.float32, True),
    "longer than data": (12, 8, np.float32, True),
    "over int32 values": (8, 8, np.int32, False),
}


# (csc's normalized_data needs an entry per value of data, in place too.)
@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("layout, view", [(layout, view) for layout in LAYOUTS for view in VIEWS_OF_DATA
                                          if layout == "csr" or VIEWS_OF_DATA[view][0] >= VIEWS_OF_DATA[view][1]])
def test_views_of_data_that_replace_its_values(layout, view, num_threads):
    out_size, data_size, value_dtype, in_place = VIEWS_OF_DATA[view]
    for method in (0, 1, 2, 3) if in_place else (0, 1, 2):  # csr's method 3 writes no normalized_data
        args = small_args(layout)
        args["data"] = np.arange(1, data_size + 1).astype(value_dtype)
        if layout == "csc":
            args["indices"] = np.arange(data_size) % 4
        expected = dict(args, normalized_data=args["data"].astype(np.float32))
        args["data"], args["normalized_data"], buffer = laid_over_at(args["data"], (out_size,), np.float32, 0)
        if not in_place:
            refused_untouched(getattr(nz, f"normalize_{layout}"), args, "normalized_data", "data", buffer,
                              num_cells=4, method_number=method, num_threads=num_threads)
            continue
        normalize_with(layout, expected, method, num_threads)
        normalize_with(layout, args, method, num_threads)
        written = min(out_size, data_size)
        assert args["normalized_data"][:written].tobytes() == expected["normalized_data"][:written].tobytes()
        assert args["row_sums"].tobytes() == expected["row_sums"].tobytes()


def rows_over_the_one_before(num_cells):
    """Offsets of num_cells rows of 5 entries each (num_cells odd), every odd
    row empty ([5, 3) and so on): rows 2k and 2k + 2 share 2 entries."""
    starts = 3 * np.arange((num_cells + 2) // 2)
    return np.ravel(np.column_stack([starts, starts + 5]))[:num_cells + 1]


# Offsets whose rows are not in storage order: rows that share entries
# (a row starting before an earlier one ends, a row inside an earlier one,
# enough such rows for a team of threads), and rows in another order that
# share none.
ROWS_NOT_IN_ORDER = {
    "over the end of an earlier row": [0, 5, 3, 8],
    "inside an earlier row": [0, 10, 2, 4, 4, 12],
    "many over the one before": rows_over_the_one_before(20001),
    "in another order, apart": [5, 8, 12, 0, 5],
}


@pytest.mark.parametrize("method", [0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("offsets", ROWS_NOT_IN_ORDER)
def test_rows_not_in_storage_order_in_place_and_apart(offsets, method):
    # A row reads only the values as they were, also in place where an earlier
    # row has replaced some of them; a separate array's results, the same for
    # every thread count (rows that share an entry write its one output).
    rng = np.random.default_rng(5)
    indptr = np.array(ROWS_NOT_IN_ORDER[offsets], np.int64)
    num_cells, stored = len(indptr) - 1, int(indptr.max())
    data = rng.integers(1, 30, stored).astype(np.float32)
    flag = (rng.random(num_cells) < 0.8).astype(np.uint8)
    expected = None
    for num_threads in (1, 2, 8):
        for replaced in (False, True):
            values, row_sums = data.copy(), np.full(num_cells, 7, np.uint64)
            out = values if replaced else data.copy()
            nz.normalize_csr(values, np.zeros(stored, np.int64), indptr, flag, out, row_sums, num_cells, method,
                             num_threads)
            expected = expected or (out.tobytes(), row_sums.tobytes())
            assert (out.tobytes(), row_sums.tobytes()) == expected, (num_threads, replaced)


# An output beside an input, and over inputs that are not read (at the same
# start): csr's indices, csc's indptr, the flag under method 0.
BESIDE_OR_UNREAD = [
    *[(layout, output, source, place, (0, 1, 2)) for layout in LAYOUTS for output in ("normalized_data", "row_sums")
      for source in READ[layout] for place in places_beside(8, 8)],
    ("csr", "normalized_data", "indices", "same start", (0, 1, 2)),
    ("csc", "row_sums", "indptr", "same start", (0, 1, 2)),
    *[(layout, output, "cellcheck_column", "same start", (0,)) for layout in LAYOUTS
      for output in ("normalized_data", "row_sums")],
]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("layout, output, source, place, methods", BESIDE_OR_UNREAD)
def test_an_output_beside_an_input_or_over_one_not_read_gives_the_same_bits(layout, output, source, place, methods,
                                                                           num_threads):
    for method in methods:
        expected = small_args(layout)
        normalize_with(layout, expected, method, num_threads)
        args = small_args(layout)
        offset = places_beside(args[source].nbytes, args[output].nbytes).get(place, 0)
        args[source], args[output], _ = laid_over_at(args[source], args[output].shape, args[output].dtype, offset)
        normalize_with(layout, args, method, num_threads)
        assert args[output].tobytes() == expected[output].tobytes()


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("cells, message", [([0, 2, 1], "indices[1] = 2 is outside [0, 2)"),
                                            ([0, 1, -1], "indices[2] = -1 is outside [0, 2)")])
def test_column_major_cells_outside_are_refused(cells, message, num_threads):
    for method in (0, 2):
        args = csc_args(cells=np.array(cells, np.int32))
        with pytest.raises(ValueError) as excinfo:
            nz.normalize_csc(*args, 2, method, num_threads)
        assert str(excinfo.value) == message
        assert args[4].tolist() == [7, 7, 7]


# Cell 3 does not pass: its value stays in its cell. Cells 2 and 4 pass.
NON_FINITE_ROWS, NON_FINITE_FLAG = (lambda v: [[1, 2], [3, 4], [5, v], [v, 8], [9, v]]), [1, 1, 1, 0, 1]
SUM_NOT_FINITE = "the outputs of passing cell {} sum to {}; method 2 scales every cell to their mean"


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("rows, value_dtype, method, flag, message, untouched", [
    # A value that is not finite in a passing cell, named by its position (the
    # sixth value in row order).
    (NON_FINITE_ROWS(np.nan), np.float32, 1, NON_FINITE_FLAG, "data[{position}] = nan is not finite",
     ["normalized_data"]),  # counts 2^63: the mean total, so every factor
    (NON_FINITE_ROWS(-np.inf), np.float64, 2, NON_FINITE_FLAG, "data[{position}] = -inf is not finite",
     ["normalized_data"]),
    (NON_FINITE_ROWS(np.inf), np.float32, 2, NON_FINITE_FLAG, "data[{position}] = inf is not finite",
     ["normalized_data"]),  # counts 0, but its NaN output enters the mean of the sums
    # Method 1: +inf counts 0, so the mean is untouched, and its NaN output
    # stays at its own position: carried (message None).
    (NON_FINITE_ROWS(np.inf), np.float32, 1, NON_FINITE_FLAG, None, []),
    (NON_FINITE_ROWS(np.inf), np.float64, 1, None, None, []),
    # A passing cell whose outputs do not sum to a finite number: the mean of
    # the sums would be NaN.
    ([[1, 2], [0.5, 0.25], [3]], np.float32, 2, None, SUM_NOT_FINITE.format(1, "nan"), []),  # total 0: factor inf
    ([[1], [5, 5], [-1, 2], [3]], np.int32, 2, [1, 0, 1, 0], SUM_NOT_FINITE.format(2, "nan"), []),  # −1 · 1
])
def test_only_what_would_reach_every_cell_is_refused(layout, rows, value_dtype, method, flag, message, untouched,
                                                     num_threads):
    data, indices, indptr = row_values(rows, value_dtype)
    positions = np.arange(len(data))
    if layout == "csc":
        data, indices, indptr, order = to_csc(data, indices, indptr, max(map(len, rows)))
        positions = np.argsort(order)
    fn = nz.normalize_csr if layout == "csr" else nz.normalize_csc
    out, row_sums = np.full(len(data), 7, np.float32), np.full(len(rows), 7, np.uint64)

    def call(data):
        fn(data, indices, indptr, None if flag is None else np.array(flag, np.uint8), out, row_sums, len(rows),
           method, num_threads)
        return out.copy(), row_sums.copy()

    if message is None:  # as with 0 in its place, which counts 0 too, but NaN there
        got, sums = call(data)
        inf = np.isinf(data)
        expected, expected_sums = call(np.where(inf, 0, data))
        assert np.isnan(got[inf]).all() and bits(got[~inf]).tolist() == bits(expected[~inf]).tolist()
        assert sums.tolist() == expected_sums.tolist()
        return
    with pytest.raises(ValueError) as excinfo:
        call(data)
    assert str(excinfo.value) == message.format(position=positions[5] if len(data) > 5 else None)
    outputs = {"normalized_data": out, "row_sums": row_sums}
    assert all((outputs[name] == 7).all() for name in untouched)


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("rows, value_dtypes, mean", [
    # (5, −7) totals 2^64 − 2 and (10, 3) totals 13: together 11 modulo 2^64,
    # so the mean is 11 / 2 = 5.5 (as uint64, −7 is stored as 2^64 − 7).
    ([[5, -7], [10, 3]], [np.int32, np.int64, np.uint64, np.float32, np.float64], 5.5),
    # 2^63 + 2^63 + 2 is 2 modulo 2^64: the mean is 2 / 3.
    ([[2**63], [2**63], [2]], [np.uint64, np.float32, np.float64], np.float32(2) / np.float32(3)),
])
def test_mean_total_wraps_modulo_2_to_the_64(layout, num_threads, rows, value_dtypes, mean):
    for value_dtype in value_dtypes:
        unsigned = np.dtype(value_dtype).kind == "u"
        data, indices, indptr = row_values([[v % 2**64 if unsigned else v for v in r] for r in rows], value_dtype)
        cells = np.repeat(np.arange(len(rows)), np.diff(indptr))
        if layout == "csc":
            indices, indptr = cells.astype(np.int32), None
        out, row_sums = run(layout, (data, indices, indptr), len(rows), 1, num_threads)
        assert row_sums.tolist() == [sum(r) % 2**64 for r in rows]
        scale = np.float32(mean) / row_sums.astype(np.float32)
        expected = np.log1p(data.astype(np.float32).astype(np.float64) * scale[cells].astype(np.float64))
        assert ulps(out, expected).max() <= 1, value_dtype


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
def test_too_many_cells(name):
    with pytest.raises(ValueError) as excinfo:
        getattr(nz, name)(*csr_args(), 2**32, 0, 1)
    assert str(excinfo.value) == "num_cells = 4294967296 is outside [0, 4294967295]"


# ---------------------------------------------------------------- dispatch and binding


def test_functions_tables_and_names():
    assert [n for n in vars(nz) if not n.startswith("_")] == ["normalize_csr", "normalize_csc"]
    for fn in (nz.normalize_csr, nz.normalize_csc):
        assert list(fn.__signatures__) == KEYS12
    assert (nz.normalize_csr["int|int"].__qualname__
            == "normalize_csr[const int[::1],const int[::1],const int[::1]]")
    assert (nz.normalize_csc["unsigned int", "long long"].__qualname__
            == "normalize_csc[const unsigned int[::1],const long long[::1],const long long[::1]]")


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
def test_dispatch_and_binding_errors(name):
    fn = getattr(nz, name)
    args = csr_args()
    cases = [
        (lambda: fn(), TypeError, "Expected at least 9 arguments, got 0"),
        (lambda: fn(np.zeros(1, np.int16), np.zeros(1, np.int32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: fn(np.zeros(1, np.float32), np.zeros(1, np.uint32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: fn(*args, 2, 0), TypeError, f"{name}() takes exactly 9 positional arguments (8 given)"),
        (lambda: fn(*args, -1, 0, 1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
        (lambda: fn(*args, 2, 0, 2**32), OverflowError, "value too large to convert to unsigned int"),
        (lambda: fn(*args, 2, -1, 1), OverflowError, "can't convert negative value to unsigned int"),
        (lambda: fn(args[0], args[1], args[2].astype(np.int64), *args[3:], 2, 0, 1), ValueError,
         "Buffer dtype mismatch, expected 'const int' but got 'long'"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as excinfo:
            call()
        assert str(excinfo.value) == message


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
def test_writable_and_read_only_arrays(name):
    fn = getattr(nz, name)
    data, indices, indptr, _, out, row_sums = csr_args()
    for a in (data, indices, indptr):
        a.flags.writeable = False
    flag = np.ones(2, np.uint8)
    fn(data=data, indices=indices, indptr=indptr, cellcheck_column=flag, normalized_data=out,
       row_sums=row_sums, num_cells=2, method_number=1, num_threads=2)
    for dtype in (bool, np.int8):
        fn(data, indices, indptr, np.ones(2, dtype), out, row_sums, 2, 1, 2)
    flag.flags.writeable = False
    with pytest.raises(ValueError):
        fn(data, indices, indptr, flag, out, row_sums, 2, 1, 2)


# ---------------------------------------------------------------- failures with a traceback line

MEMORY = """
import resource, sys, traceback
import numpy as np
from sorvane.{level} import normalize as nz
cells = 1 << 26
data, idx = np.ones(4, np.float32), np.array([0, 1, 2, cells - 1], np.int32)
out, row_sums = np.full(4, 7, np.float32), np.zeros(cells, np.uint64)
reference = np.zeros(4, np.float32)  # one count per cell, as below; the threads start up
nz.normalize_csc(data, idx % 5, None, None, reference, np.zeros(5, np.uint64), 5, 0, 4)
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
try:
    nz.normalize_csc(data, idx, None, None, out, row_sums, cells, {method}, {threads})
except MemoryError as e:
    tb = e.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    print(code.co_name, code.co_filename, tb.tb_lineno, row_sums[[0, 1, 2, cells - 1]].tolist(), out[0] != 7)
else:
    print("done", row_sums[[0, 1, 2, cells - 1]].tolist(), out.tobytes() == reference.tobytes())
"""


@pytest.mark.teams
@real_allocator
@pytest.mark.parametrize("method, threads, line", [(2, 1, 361), (2, 3, 438), (0, 3, None)])
def test_memory_errors_name_their_line(method, threads, line):
    # 2^26 cells: method 2's per-cell sums (256 MB) do not fit under the
    # address-space limit, on either path. Four entries are worth one share,
    # whatever num_threads: no per-share scatter buffer (512 MB each) is made,
    # and method 0, whose factor table falls back to a factor per value, fits.
    result = run_python(MEMORY.format(level=BEST, method=method, threads=threads))
    if line is None:
        assert result.stdout.split(None, 1) == ["done", "[1, 1, 1, 1] True\n"], result.stderr
        return
    assert result.stdout.split()[:3] == [f"sorvane.{BEST}.normalize.normalize_csc", f"sorvane/{BEST}/normalize",
                                         str(line)], result.stderr
    # The row sums and the first pass are done when method 2 needs memory.
    assert result.stdout.split(None, 3)[3].strip() == "[1, 1, 1, 1] True"


# ---------------------------------------------------------------- binding coreops' split at import

STAND_IN = COREOPS_STAND_IN + """
stand_in.__pyx_capi__ = {table}
nz = imported("normalize")
if nz is not None:
    data = np.arange(40, dtype=np.float32) % 5
    for idx_type in (np.int32, np.int64):
        ptr = np.arange(0, 41, 4, dtype=idx_type)
        outs = []
        for t in (1, 4):
            out, sums = np.zeros(40, np.float32), np.zeros(10, np.uint64)
            nz.normalize_csr(data, ptr, ptr, None, out, sums, 10, 2, t)
            outs.append(out.tobytes() + sums.tobytes())
        assert outs[0] == outs[1]
    print("imported")
"""


@pytest.mark.parametrize(
    "table, expected",
    [
        ("{'__pyx_fuse_0get_thread_offset': split('int'), '__pyx_fuse_1get_thread_offset': split('long long')}",
         "imported"),
        ("{'get_thread_offset[const int[::1]]': split('int'), "
         "'get_thread_offset[const long long[::1]]': split('long long')}", "imported"),
        ("{'get_thread_offset[const long long[::1]]': split('long long', 'float (int)'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}",
         f"TypeError: C function sorvane.{BEST}.coreops.get_thread_offset[const long long[::1]] has wrong "
         f"signature (expected {SPLIT_SIGNATURE}, got float (int))"),
        ("{'__pyx_fuse_0get_thread_offset': split('int')}",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function __pyx_fuse_1get_thread_offset"),
    ],
    ids=["numbered-only", "bracketed-only", "wrong-signature", "missing-key"],
)
def test_import_binds_thread_split(table, expected):
    result = run_python(STAND_IN.format(level=BEST, table=table))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
