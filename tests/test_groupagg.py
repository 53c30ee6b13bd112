"""groupagg: group-wise sums, stored-entry counts and totals of row- and
column-major matrices, marker statistics, Pareto fronts, dispatch and the
binding of coreops' work split at import."""

import array
import importlib

import numpy as np
import pytest
import scipy.sparse as sp

import sorvane
from conftest import (BEST, COREOPS_STAND_IN, SPLIT_ONE_BLANK_LESS, SPLIT_SIGNATURE, laid_over,
                      outputs_over_each_other, run_python, traceback_names, untouched)

ga = importlib.import_module(f"sorvane.{BEST}.groupagg")
ALL_THREADS = (0, 1, 2, 3, 8)
MAX = 0xFFFFFFFF

VALUE_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_DTYPES = [np.int32, np.int64]
TYPE_PAIRS = [(v, i) for v in VALUE_DTYPES for i in INDEX_DTYPES]
VALUE_NAMES = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
KEYS12 = [f"{v}|{i}" for v in VALUE_NAMES for i in ("int", "long long")]

# Values a 32-bit count conversion has to handle, per value type.
COUNT_POOLS = {
    np.int32: [0, 1, 2, 7, -1, -5, 2**31 - 1, -(2**31)],
    np.uint32: [0, 1, 2, 7, 2**31, 2**32 - 1],
    np.int64: [0, 1, 2, 7, 2**32 + 5, -1, 2**40 + 3, -(2**63)],
    np.uint64: [0, 1, 2, 7, 2**32 + 5, 2**63, 2**64 - 1],
    np.float32: [0, 1, 2.9, 0.5, -0.5, -1, np.nan, np.inf, -np.inf, 5e9, 4294967040.0],
    np.float64: [0, 1, 2.9, -0.5, -1, np.nan, np.inf, 4294967295.5, 4294967296.0],
}
# Values whose float64 sums are exact, so any order of addition gives the same bits.
EXACT_POOLS = {
    np.int32: [0, 1, 7, -5, 2**30],
    np.uint32: [0, 1, 7, 2**32 - 1],
    np.int64: [0, 1, -3, 2**40, -(2**41)],
    np.uint64: [0, 1, 2**40, 2**45],
    np.float32: [0, 0.5, -0.25, 3, 2**20],
    np.float64: [0, 0.5, -0.75, 1e6, 2.0**-10],
}


# ---------------------------------------------------------------- fixtures and references


def counts(data):
    """The 32-bit addend of every stored value."""
    data = np.asarray(data)
    if data.dtype.kind in "iu":
        return data.astype(np.uint32)
    out = np.full(data.shape, MAX, np.uint32)
    ok = (data > -1) & (data < 2**32)
    out[ok] = np.trunc(data[ok]).astype(np.uint32)
    return out


def to_csc(data, indices, indptr, num_genes):
    """The same entries in column-major order, duplicates and order kept."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    col_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=num_genes))])
    return data[order], rows[order].astype(indices.dtype), col_ptr.astype(indptr.dtype)


class Matrix:
    """Cells × genes with duplicate entries, empty cells and empty genes, in
    both layouts."""

    def __init__(self, rng, value_dtype, index_dtype, pool, cells=40, genes=12):
        lengths = rng.integers(0, 8, cells)
        lengths[::7] = 0
        self.indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_dtype)
        nnz = int(self.indptr[-1])
        self.indices = rng.integers(0, genes - 2, nnz).astype(index_dtype)
        choice = rng.choice(np.array(pool, dtype=value_dtype), nnz)
        self.data = np.where(rng.random(nnz) < 0.4, choice, rng.integers(0, 4, nnz).astype(value_dtype))
        self.cells, self.genes = cells, genes
        self.csr = (self.data, self.indices, self.indptr)
        self.csc = to_csc(self.data, self.indices, self.indptr, genes)

    def scipy(self, values):
        return sp.csr_matrix((values, self.indices, self.indptr), shape=(self.cells, self.genes))


def group_ranges(ends):
    """Each group's positions: from the previous end to its own, empty when backward."""
    start = 0
    for end in ends:
        yield range(start, end) if start < end else range(0)
        start = end


def row_groups(rng, cells):
    """Five groups over 30 positions: an empty group, a backward one, and one
    overlapping an earlier group; cells repeat within and across groups."""
    group_indices = rng.integers(0, cells, 30).astype(np.uint32)
    return group_indices, np.array([8, 8, 5, 17, 30], np.uint32)


def row_indicator(group_indices, group_ends, cells):
    G = np.zeros((len(group_ends), cells), np.int64)
    for g, positions in enumerate(group_ranges(group_ends)):
        np.add.at(G[g], group_indices[list(positions)], 1)
    return sp.csr_matrix(G)


def col_indicator(group_map, num_groups):
    cells = np.flatnonzero(group_map >= 0)
    return sp.csr_matrix((np.ones(len(cells), np.int64), (group_map[cells], cells)),
                         shape=(num_groups, len(group_map)))


def gene_indicator(gene_map, num_columns):
    genes = np.flatnonzero(gene_map >= 0)
    return sp.csr_matrix((np.ones(len(genes), np.int64), (genes, gene_map[genes])),
                         shape=(len(gene_map), num_columns))


def wrap(x):
    return (np.asarray(x.toarray() if sp.issparse(x) else x, np.int64) & MAX).astype(np.uint32)


def fill(shape, dtype, value=7):
    return np.full(shape, value, dtype)


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    """groupagg of every level that is installed: conversions and float32
    arithmetic agree bit for bit across levels."""
    try:
        return importlib.import_module(f"sorvane.{request.param}.groupagg")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


# ---------------------------------------------------------------- group sums and counts against scipy.sparse


@pytest.mark.parametrize("value_dtype, index_dtype", TYPE_PAIRS)
def test_group_sums_match_reference(rng, value_dtype, index_dtype):
    m = Matrix(rng, value_dtype, index_dtype, COUNT_POOLS[value_dtype])
    X = m.scipy(counts(m.data).astype(np.int64))
    group_indices, group_ends = row_groups(rng, m.cells)
    expected_csr = wrap(row_indicator(group_indices, group_ends, m.cells) @ X)
    group_map = rng.integers(-1, 4, m.cells).astype(np.int32)
    group_map[:3] = [0, 1, 2]
    expected_missing = wrap(col_indicator(group_map, 4) @ X)
    group_map_full = np.where(group_map < 0, 3, group_map).astype(np.int32)
    expected_full = wrap(col_indicator(group_map_full, 4) @ X)
    for t in ALL_THREADS:
        result = fill((6, m.genes), np.uint32)
        assert ga.groupby_sum_csr(*m.csr, group_indices, group_ends, result, t) is None
        np.testing.assert_array_equal(result[:5], expected_csr, err_msg=f"csr {t}")
        assert (result[5] == 7).all()  # rows past the groups are left alone
        for has_missing, gm, expected in ((True, group_map, expected_missing), (False, group_map_full, expected_full)):
            result = fill((4, m.genes), np.uint32)
            ga.groupby_sum_csc(*m.csc, gm, has_missing, result, t)
            np.testing.assert_array_equal(result, expected, err_msg=f"csc {t} {has_missing}")


def count_outputs(rows, cols):
    return fill((rows, cols), np.uint32), fill((rows, cols), np.float64)


@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
@pytest.mark.parametrize("num_groups", [5, 2])
def test_stored_entry_counts_match_reference(rng, index_dtype, num_groups):
    # Five groups: 8 threads take the scratch-row path; two groups: 3 and 8 do.
    m = Matrix(rng, np.int32, index_dtype, [0, 1])
    X = m.scipy(np.ones(len(m.data), np.int64))
    group_indices, group_ends = row_groups(rng, m.cells)
    group_ends = group_ends[:num_groups] if num_groups == 5 else np.array([12, 30], np.uint32)
    G = row_indicator(group_indices, group_ends, m.cells)
    gene_map = np.array([-1, 0, 2, 1, 2, -1, 4, 0, 1, 3, 99, 99], np.int32)  # genes 10, 11 hold no entries
    columns = 5
    expected_all = wrap(G @ X)
    expected_subset = wrap(G @ X @ gene_indicator(np.where(gene_map == 99, -1, gene_map), columns))
    group_map = rng.integers(-1, 3, m.cells).astype(np.int32)
    expected_csc = wrap(col_indicator(group_map, 3) @ X)
    subset = np.array([3, 0, 11, 3, 7], np.uint32)  # repeats, and a gene without entries
    for t in ALL_THREADS:
        nnz = fill((num_groups + 1, m.genes), np.uint32)
        ga.groupby_getnnz_csr(m.indices, m.indptr, group_indices, group_ends, nnz, t)
        np.testing.assert_array_equal(nnz[:-1], expected_all, err_msg=f"csr {t}")
        assert (nnz[-1] == 7).all()
        nnz = fill((num_groups + 1, columns), np.uint32)
        ga.groupby_getnnz_csr_for_gene_subset(m.indices, m.indptr, group_indices, group_ends, gene_map, nnz, t)
        np.testing.assert_array_equal(nnz[:-1], expected_subset, err_msg=f"csr subset {t}")
        assert (nnz[-1] == 7).all()
        nnz = fill((3, m.genes), np.uint32)
        ga.groupby_getnnz_csc(m.csc[1], m.csc[2], group_map, 1, nnz, t)
        np.testing.assert_array_equal(nnz, expected_csc, err_msg=f"csc {t}")
        nnz = fill((3, len(subset)), np.uint32)
        ga.groupby_getnnz_csc_for_gene_subset(m.csc[1], m.csc[2], group_map, subset, [1], nnz, t)
        np.testing.assert_array_equal(nnz, expected_csc[:, subset], err_msg=f"csc subset {t}")


@pytest.mark.parametrize("value_dtype, index_dtype", TYPE_PAIRS)
def test_counts_and_totals_match_reference(rng, value_dtype, index_dtype):
    m = Matrix(rng, value_dtype, index_dtype, EXACT_POOLS[value_dtype])
    values = m.scipy(m.data.astype(np.float64))
    ones = m.scipy(np.ones(len(m.data)))
    group_indices, group_ends = row_groups(rng, m.cells)
    G = row_indicator(group_indices, group_ends, m.cells).astype(np.float64)
    gene_map = np.array([-1, 0, 2, 1, 2, -1, 3, 0, 1, 3, -1, -1], np.int32)
    M = gene_indicator(gene_map, 4).astype(np.float64)
    group_map = rng.integers(-1, 3, m.cells).astype(np.int32)
    C = col_indicator(group_map, 3).astype(np.float64)
    subset = np.array([3, 0, 11, 3, 7, 1], np.uint32)
    expected = {
        "csr": ((G @ ones @ M).toarray(), (G @ values @ M).toarray()),
        "csc": ((C @ ones).toarray()[:, subset], (C @ values).toarray()[:, subset]),
    }
    results = {}
    for t in ALL_THREADS:
        nnz, total = count_outputs(6, 4)
        ga.groupby_getnnz_and_total_csr_for_gene_subset(*m.csr, group_indices, group_ends, gene_map, nnz, total, t)
        assert (nnz[5] == 7).all() and (total[5] == 7).all()
        results["csr", t] = nnz[:5], total[:5]
        nnz, total = count_outputs(3, len(subset))
        ga.groupby_getnnz_and_total_csc_for_gene_subset(*m.csc, group_map, subset, True, nnz, total, t)
        results["csc", t] = nnz, total
    for (layout, t), (nnz, total) in results.items():
        np.testing.assert_array_equal(nnz, expected[layout][0], err_msg=f"{layout} {t}")
        np.testing.assert_array_equal(total, expected[layout][1], err_msg=f"{layout} {t}")


def test_float_totals_are_bit_identical_across_thread_counts(rng):
    # Fractional values: the sums round. Column-major, and row-major serial and
    # one-group-per-task, add in one fixed order whatever the team.
    m = Matrix(rng, np.float64, np.int32, [0.1, 1e16, -1e16, 1 / 3, 2.5e-8])
    group_indices, group_ends = row_groups(rng, m.cells)
    gene_map = np.arange(m.genes, dtype=np.int32)
    group_map = rng.integers(-1, 3, m.cells).astype(np.int32)
    subset = np.arange(m.genes, dtype=np.uint32)

    def run(t):
        nnz, total = count_outputs(5, m.genes)
        ga.groupby_getnnz_and_total_csr_for_gene_subset(*m.csr, group_indices, group_ends, gene_map, nnz, total, t)
        nnz2, total2 = count_outputs(3, m.genes)
        ga.groupby_getnnz_and_total_csc_for_gene_subset(*m.csc, group_map, subset, True, nnz2, total2, t)
        return total.tobytes(), total2.tobytes()

    serial = run(1)
    for t in (0, 2, 3, 5):  # five groups: every count up to 5 gives whole groups
        assert run(t) == serial
    assert run(8)[1] == serial[1]


@pytest.mark.parametrize("num_threads, expected", [(1, 2.0**53), (2, 2.0**53 + 2), (4, 2.0**53), (3, 2.0**53 + 2)])
def test_scratch_row_totals_follow_the_thread_count(num_threads, expected):
    # One group of four cells, one entry each in the selected gene: the chunks
    # and the order in which their rows are added follow num_threads.
    data = np.array([2**53, 1, 1, 1], np.int64)
    indices = np.zeros(4, np.int32)
    indptr = np.arange(5, dtype=np.int32)
    nnz, total = count_outputs(1, 1)
    for _ in range(2):
        ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, np.arange(4, dtype=np.uint32),
                                                        np.array([4], np.uint32), np.zeros(1, np.int32), nnz, total,
                                                        num_threads)
        assert nnz.tolist() == [[4]] and total[0, 0] == expected


# ---------------------------------------------------------------- worked cases of the group-by


def rows_matrix(rows, value_dtype=np.int32, index_dtype=np.int32):
    """CSR arrays from a list of rows of (gene, value) pairs."""
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_dtype)
    indices = np.array([g for r in rows for g, _ in r], index_dtype)
    data = np.array([v for r in rows for _, v in r], dtype=value_dtype)
    return data, indices, indptr


def all_row_major(data, indices, indptr, group_indices, group_ends, num_genes, t, rows=None):
    """The four row-major outputs, gene subset = every gene."""
    rows = rows or len(group_ends)
    result = fill((rows, num_genes), np.uint32)
    ga.groupby_sum_csr(data, indices, indptr, group_indices, group_ends, result, t)
    nnz = fill((rows, num_genes), np.uint32)
    ga.groupby_getnnz_csr(indices, indptr, group_indices, group_ends, nnz, t)
    nnz2 = fill((rows, num_genes), np.uint32)
    gene_map = np.arange(num_genes, dtype=np.int32)
    ga.groupby_getnnz_csr_for_gene_subset(indices, indptr, group_indices, group_ends, gene_map, nnz2, t)
    nnz3, total = count_outputs(rows, num_genes)
    ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, group_indices, group_ends, gene_map, nnz3,
                                                    total, t)
    return result, nnz, nnz2, nnz3, total


@pytest.mark.parametrize("t", ALL_THREADS)
def test_group_ranges_come_from_their_own_ends(t):
    # group_ends [4, 2, 6]: group 1 is empty and group 2 covers positions 2-5,
    # so the cells at positions 2 and 3 count in groups 0 and 2.
    data, indices, indptr = rows_matrix([[(0, 1)], [(1, 10)], [(0, 100)], [(1, 1000)], [(0, 5), (0, 5)], []])
    group_indices = np.array([0, 1, 2, 3, 4, 5], np.uint32)
    result, nnz, nnz2, nnz3, total = all_row_major(data, indices, indptr, group_indices,
                                                   np.array([4, 2, 6], np.uint32), 2, t)
    assert result.tolist() == [[101, 1010], [0, 0], [110, 1000]]
    for n in (nnz, nnz2, nnz3):
        assert n.tolist() == [[2, 2], [0, 0], [3, 1]]
    assert total.tolist() == [[101.0, 1010.0], [0.0, 0.0], [110.0, 1000.0]]


@pytest.mark.parametrize("t", ALL_THREADS)
def test_no_groups_or_no_columns_write_nothing(t):
    data, indices, indptr = rows_matrix([[(0, 1)], [(1, 2)]])
    cells = np.array([0, 1], np.uint32)
    for ends in (None, np.zeros(0, np.uint32)):
        outs = all_row_major(data, indices, indptr, cells, ends, 2, t, rows=2)
        assert all((o == 7).all() for o in outs)
    # Outputs without columns: nothing to write on any path, the scratch-row one included.
    empty_ok = (np.zeros((1, 0), np.uint32), np.zeros((1, 0), np.float64))
    ga.groupby_getnnz_csr(indices, indptr, cells, np.array([2], np.uint32), empty_ok[0], t)
    ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, np.array([2], np.uint32),
                                                    np.zeros(2, np.int32), *empty_ok, t)
    ga.groupby_getnnz_csc_for_gene_subset(indices, indptr, None, None, False, None, t)


@pytest.mark.parametrize("t, cleared", [(1, True), (0, True), (2, True), (3, False), (8, False)])
def test_row_major_totals_are_cleared_whole_without_count_columns(t, cleared):
    # nnz without columns: the paths that take whole groups (one thread, or at
    # least as many groups as threads) still clear each group's row of totals
    # over all its columns; the scratch-row path (3 or 8 threads for two
    # groups) writes nothing. Nothing is read: gene_map names no column.
    data, indices, indptr = rows_matrix([[(0, 1)], [(1, 2)]])
    total = fill((3, 4), np.float64)
    ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, np.array([0, 1], np.uint32),
                                                    np.array([1, 2], np.uint32), np.array([5, 5], np.int32),
                                                    np.zeros((2, 0), np.uint32), total, t)
    assert total.tolist() == [[0.0 if cleared else 7.0] * 4] * 2 + [[7.0] * 4]


@pytest.mark.parametrize("t", ALL_THREADS)
def test_column_major_outputs_are_cleared_whole(t):
    # Groups no cell has, and columns past the output's own, are zeroed too;
    # None for nnz only clears total.
    data, indices, indptr = to_csc(*rows_matrix([[(0, 3)], [(1, 4)]]), 2)
    group_map = np.array([0, 0], np.int32)
    result = fill((3, 2), np.uint32)
    ga.groupby_sum_csc(data, indices, indptr, group_map, False, result, t)
    assert result.tolist() == [[3, 4], [0, 0], [0, 0]]
    nnz, total = fill((2, 1), np.uint32), fill((3, 4), np.float64)
    ga.groupby_getnnz_and_total_csc_for_gene_subset(data, indices, indptr, group_map, np.array([1], np.uint32), None,
                                                    nnz, total, t)
    assert nnz.tolist() == [[1], [0]]
    assert total.tolist() == [[4.0, 0, 0, 0], [0] * 4, [0] * 4]
    total = fill((2, 2), np.float64)
    ga.groupby_getnnz_and_total_csc_for_gene_subset(data, indices, indptr, group_map, None, False, None, total, t)
    assert (total == 0).all()
    # An empty matrix leaves zeros.
    result = fill((2, 3), np.uint32)
    ga.groupby_sum_csc(None, None, np.zeros(4, np.int32), None, False, result, t)
    assert (result == 0).all()


ADDENDS = [
    (np.int32, [5], 5), (np.int32, [-1], MAX), (np.int32, [5, -1], 4), (np.int32, [-(2**31)], 2**31),
    (np.uint32, [MAX, 1], 0), (np.uint32, [MAX, 2], 1),
    (np.int64, [2**32 + 5], 5), (np.int64, [4294967297], 1), (np.int64, [-1], MAX),
    (np.uint64, [2**64 - 1], MAX), (np.uint64, [2**32 + 5, 2], 7),
    (np.float32, [2.9], 2), (np.float32, [0.9], 0), (np.float32, [-0.5], 0), (np.float32, [-0.999], 0),
    (np.float32, [4294967040.0], 4294967040),
    (np.float64, [2.9], 2), (np.float64, [-0.5], 0), (np.float64, [4294967295.0], MAX),
    (np.float64, [4294967294.9], 4294967294),
    # Outside what a count can be: 4294967295, on every level and in both layouts.
    (np.float32, [-1.0], MAX), (np.float32, [np.nan], MAX), (np.float32, [np.inf], MAX),
    (np.float32, [-np.inf], MAX), (np.float32, [2.0**32], MAX), (np.float32, [5e9], MAX),
    (np.float64, [-1.0], MAX), (np.float64, [np.nan], MAX), (np.float64, [4294967295.5], MAX),
    (np.float64, [2.0**32], MAX), (np.float64, [1e300], MAX), (np.float64, [-np.inf], MAX),
    (np.float64, [np.nan, 1.0], 0),  # the out-of-range addend wraps with the rest
]


@pytest.mark.parametrize("value_dtype, values, expected", ADDENDS)
def test_addends(any_level, value_dtype, values, expected):
    # One cell holding the values in gene 0.
    data, indices, indptr = rows_matrix([[(0, v) for v in values]], value_dtype)
    for t in (1, 2):
        result = fill((1, 1), np.uint32)
        any_level.groupby_sum_csr(data, indices, indptr, np.array([0], np.uint32), np.array([1], np.uint32), result, t)
        assert result[0, 0] == expected
        result = fill((1, 1), np.uint32)
        any_level.groupby_sum_csc(data, indices, np.array([0, len(values)], np.int32), np.zeros(1, np.int32), False,
                                  result, t)
        assert result[0, 0] == expected


TOTALS = [
    (np.uint32, [2**32 - 1], 4294967295.0),
    (np.int32, [-5, 2], -3.0),
    (np.float32, [2**24, 1], 2.0**24 + 1),  # added in float64, not float32
    (np.int64, [2**53 + 1], 2.0**53),  # ties to even
    (np.int64, [-(2**63)], -(2.0**63)),
    (np.uint64, [2**64 - 1], 2.0**64),
    (np.uint64, [2**63 + 1], 2.0**63),
    (np.float32, [np.nan, 1], np.nan),
    (np.float64, [np.inf, -np.inf], np.nan),
    (np.float64, [0.0, 0.0], 0.0),  # stored zeros count
]


@pytest.mark.parametrize("value_dtype, values, expected", TOTALS)
def test_totals_take_values_as_they_are(any_level, value_dtype, values, expected):
    data, indices, indptr = rows_matrix([[(1, v)] for v in values], value_dtype)
    cells = np.arange(len(values), dtype=np.uint32)
    for t in (1, 2, 4):
        nnz, total = count_outputs(1, 1)
        any_level.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells,
                                                               np.array([len(values)], np.uint32),
                                                               np.array([-1, 0], np.int32), nnz, total, t)
        assert nnz[0, 0] == len(values)
        np.testing.assert_equal(total[0, 0], expected)
        nnz, total = count_outputs(1, 1)
        csc = to_csc(data, indices, indptr, 2)
        any_level.groupby_getnnz_and_total_csc_for_gene_subset(*csc, np.zeros(len(values), np.int32),
                                                               np.array([1], np.uint32), False, nnz, total, t)
        assert nnz[0, 0] == len(values)
        np.testing.assert_equal(total[0, 0], expected)


@pytest.mark.parametrize("t", ALL_THREADS)
def test_gene_map_leaves_genes_out(t):
    data, indices, indptr = rows_matrix([[(0, 1), (1, 2), (2, 4)], [(2, 8)]])
    cells, ends = np.array([0, 1], np.uint32), np.array([2], np.uint32)
    nnz, total = count_outputs(1, 2)
    ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends,
                                                    np.full(3, -1, np.int32), nnz, total, t)
    assert nnz.tolist() == [[0, 0]] and total.tolist() == [[0.0, 0.0]]
    # Two genes in one column count together.
    ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends,
                                                    np.array([1, -1, 1], np.int32), nnz, total, t)
    assert nnz.tolist() == [[0, 3]] and total.tolist() == [[0.0, 13.0]]


def test_huge_thread_counts_on_the_scratch_row_path():
    # Chunk sizes and scratch sizes are taken in 64 bits: num_threads × genes
    # past 2^32, and a group size plus num_threads past 2^32, still count
    # every cell once.
    data, indices, indptr = rows_matrix([[(0, 1), (3, 2)], [(3, 4)], [(1, 8)]])
    cells, ends = np.array([0, 1, 2], np.uint32), np.array([3], np.uint32)
    serial = all_row_major(data, indices, indptr, cells, ends, 4, 1)
    for t in (2**31, 2**32 - 1):
        for a, b in zip(all_row_major(data, indices, indptr, cells, ends, 4, t), serial):
            np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- marker statistics


def f32(x):
    return np.asarray(x, np.float32)


def marker_reference(detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, min_rate,
                     min_fold):
    """Each operation rounded to float32 on its own; differences wrap."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        r = np.float32(1) / f32(num_cells_per_cell_type)
        rate = f32(detection_count) * r[:, None]
        background_cells = f32((np.uint32(total_num_cells) - num_cells_per_cell_type).astype(np.uint32))
        background_count = f32((total_detection_count[None, :] - detection_count).astype(np.uint32))
        fold = (rate * background_cells[:, None]) / background_count
        flags = ((rate >= np.float32(min_rate)) & (fold >= np.float32(min_fold))).astype(np.uint8)
    return rate, fold, flags


def marker_outputs(n, g):
    return fill((n, g), np.float32), fill((n, g), np.float32), fill((n, g), np.uint8)


def run_markers(module, inputs, t, minimums=(0.1, 1.5), shape=None):
    dc, tdc, ncpt, total = inputs
    rate, fold, flags = marker_outputs(*(shape or dc.shape))
    rate1 = rate.copy()
    module.get_detection_rate(dc, tdc, ncpt, total, rate1, t)
    rate2, fold2 = rate.copy(), fold.copy()
    module.get_detection_rate_and_fold_change(dc, tdc, ncpt, total, rate2, fold2, t)
    module.get_detection_rate_and_fold_change_and_pareto_candidates(dc, tdc, ncpt, total, *minimums, rate, fold,
                                                                    flags, t)
    return rate1, rate2, fold2, rate, fold, flags


def bits(x):
    return np.asarray(x, np.float32).view(np.uint32)


def test_markers_match_reference(any_level, rng):
    n, g = 9, 50
    ncpt = rng.integers(0, 40, n).astype(np.uint32)
    ncpt[0] = 0
    dc = np.minimum(rng.integers(0, 40, (n, g)), ncpt[:, None] + rng.integers(0, 2, (n, g))).astype(np.uint32)
    tdc = (dc.sum(0) + rng.integers(-3, 4, g)).astype(np.uint32)  # some wrap below a count
    tdc[:3] = dc[:, :3].max(0)  # genes whose background count is 0
    total = int(ncpt.sum()) - 5  # below some types' own cells: wraps
    rate, fold, flags = marker_reference(dc, tdc, ncpt, total, 0.1, 1.5)
    for t in ALL_THREADS:
        rate1, rate2, fold2, rate3, fold3, flags3 = run_markers(any_level, (dc, tdc, ncpt, total), t)
        for got in (rate1, rate2, rate3):
            np.testing.assert_array_equal(bits(got), bits(rate))
        for got in (fold2, fold3):
            np.testing.assert_array_equal(bits(got), bits(fold))
        np.testing.assert_array_equal(flags3, flags)


WRAPPED = np.float32(4294967294)
FIVE_THIRDS = np.float32(5) * (np.float32(1) / np.float32(3))

# (num_cells, count, total count, total cells, minimums) -> (rate, fold change, flag)
MARKER_CASES = [
    ((6, 5, 5, 10, (0.8, 0.0)), (0.83333337, np.inf, 1)),  # the product, not the quotient 0.8333333
    ((4, 1, 3, 10, (0.25, 0.75)), (0.25, 0.75, 1)),  # equal to both minimums passes
    ((4, 1, 3, 10, (0.25, 0.7500001)), (0.25, 0.75, 0)),
    ((0, 2, 5, 10, (0.0, 0.0)), (np.inf, np.inf, 1)),  # no cells of the type: r = +inf
    ((0, 0, 5, 10, (0.0, 0.0)), (np.nan, np.nan, 0)),  # 0 × inf
    ((0, 2, 5, 0, (0.0, 0.0)), (np.inf, np.nan, 0)),  # inf × 0 background cells
    ((3, 0, 0, 10, (0.0, 0.0)), (0.0, np.nan, 0)),  # detected nowhere: 0 / 0
    ((3, 2, 2, 10, (0.5, np.nan)), (0.6666667, np.inf, 0)),  # a NaN minimum fails every flag
    # 10 − 12 cells wraps to 4294967294, which converts to 4294967296.0
    ((12, 6, 8, 10, (0.0, 0.0)), (0.5, np.float32(0.5) * WRAPPED / np.float32(2), 1)),
    ((3, 5, 3, 10, (0.0, 0.0)), (FIVE_THIRDS, FIVE_THIRDS * np.float32(7) / WRAPPED, 1)),  # 3 − 5 wraps too
]


@pytest.mark.parametrize("case, expected", MARKER_CASES)
def test_marker_worked_cases(any_level, case, expected):
    num_cells, count, total_count, total_cells, minimums = case
    inputs = (np.array([[count]], np.uint32), np.array([total_count], np.uint32), np.array([num_cells], np.uint32),
              total_cells)
    for t in (0, 1, 4):
        _, _, _, rate, fold, flags = run_markers(any_level, inputs, t, minimums)
        np.testing.assert_equal([rate[0, 0], fold[0, 0]], f32(expected[:2]))
        assert flags[0, 0] == expected[2]


@pytest.mark.parametrize("t", ALL_THREADS)
def test_markers_write_only_their_part(t):
    # The outputs are larger than n × G: each row is addressed through its own
    # stride, and nothing past n × G changes. get_detection_rate reads neither
    # the totals nor total_num_cells.
    dc = np.array([[1, 2], [3, 4]], np.uint32)
    ncpt = np.array([4, 8], np.uint32)
    rate = fill((3, 4), np.float32)
    ga.get_detection_rate(dc, None, ncpt, 0, rate, t)
    assert rate.tolist() == [[0.25, 0.5, 7, 7], [0.375, 0.5, 7, 7], [7] * 4]
    _, rate2, fold2, rate3, fold3, flags = run_markers(ga, (dc, np.array([4, 6], np.uint32), ncpt, 12), t,
                                                       shape=(3, 4))
    for out in (rate2, fold2, rate3, fold3, flags):
        assert (out[2] == 7).all() and (out[:, 2:] == 7).all()
    # No cell types, or no genes: nothing is written and nothing else is needed.
    for dc in (None, np.zeros((0, 3), np.uint32), np.zeros((2, 0), np.uint32)):
        outs = run_markers(ga, (dc, None, None, 0), t, shape=(2, 2))
        assert all((o == 7).all() for o in outs)


def test_markers_and_pareto_front_of_no_genes_cost_nothing():
    # Arrays without genes hold no bytes whatever rows they claim: 2^60 of them
    # return at once (a pass over them would not end).
    code = f"""
        import numpy as np
        from sorvane.{BEST} import groupagg as ga
        rows = 2**60
        dc, rate, fold, flags = (np.zeros((rows, 0), t) for t in (np.uint32, np.float32, np.float32, np.uint8))
        for t in (0, 1, 4):
            ga.get_detection_rate(dc, None, None, 5, rate, t)
            ga.get_detection_rate_and_fold_change(dc, None, None, 5, rate, fold, t)
            ga.get_detection_rate_and_fold_change_and_pareto_candidates(dc, None, None, 5, 0.1, 1.5, rate, fold,
                                                                        flags, t)
            ga.pareto_front(rate, fold, flags, t)
        print("done")
    """
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"]


# ---------------------------------------------------------------- Pareto front


def pareto_reference(rate, fold, flags, serial):
    flags = flags.copy()
    for i in range(rate.shape[0]):
        r, f, row = rate[i], fold[i], flags[i]
        for g in range(rate.shape[1]):
            if not row[g]:
                continue
            for o in range(rate.shape[1]):
                if o == g:
                    continue
                if serial:
                    hit = row[o] and not (r[g] > r[o]) and not (f[g] > f[o])
                else:
                    hit = r[o] >= r[g] and f[o] >= f[g] and (r[o] != r[g] or f[o] != f[g] or o > g)
                if hit:
                    row[g] = 0
                    break
    return flags


PARETO_CASES = [
    # (flags, (rate, fold change) pairs, serial result, parallel result)
    ([1, 1, 1, 1, 1], [(0.5, 2), (0.8, 1.5), (0.5, 2), (0.4, 3), (0.3, 1)], [0, 1, 1, 1, 0], [0, 1, 1, 1, 0]),
    ([1, 1], [(0.5, 2), (0.5, 2)], [0, 1], [0, 1]),
    ([1, 0], [(0.5, 2), (0.9, 3)], [1, 0], [0, 0]),  # only the parallel rule hears unflagged genes
    ([1, 1], [(0.5, 2), (np.nan, np.nan)], [0, 1], [1, 1]),  # NaN counts as not greater serially
    ([1, 1], [(0.9, 1), (0.1, 5)], [1, 1], [1, 1]),
    ([2, 0, 5], [(0.9, 9), (0.1, 1), (0.2, 2)], [2, 0, 0], [2, 0, 0]),  # survivors keep their value
    ([0, 1], [(0.9, 9), (0.1, 1)], [0, 1], [0, 0]),  # a single flag stays serially
]


@pytest.mark.parametrize("flags, pairs, serial, parallel", PARETO_CASES)
def test_pareto_worked_cases(flags, pairs, serial, parallel):
    rate = np.array([[p[0] for p in pairs]], np.float32)
    fold = np.array([[p[1] for p in pairs]], np.float32)
    for t in ALL_THREADS:
        f = np.array([flags], np.uint8)
        assert ga.pareto_front(rate, fold, f, t) is None
        assert f[0].tolist() == (serial if t == 1 else parallel), t


def test_pareto_front_matches_reference(rng):
    n, g = 7, 300  # wider than one comparison block
    rate = rng.integers(0, 12, (n, g)).astype(np.float32) / 4  # many ties
    fold = rng.integers(0, 12, (n, g)).astype(np.float32) / 2
    rate[1, ::17] = np.nan
    fold[2, ::13] = np.nan
    flags = (rng.random((n, g)) < 0.4).astype(np.uint8) * rng.integers(1, 4, (n, g)).astype(np.uint8)
    flags[3] = 0
    expected = {True: pareto_reference(rate, fold, flags, True), False: pareto_reference(rate, fold, flags, False)}
    for t in ALL_THREADS:
        f = np.vstack([flags, np.full((1, g), 9, np.uint8)])
        ga.pareto_front(rate, fold, f, t)
        np.testing.assert_array_equal(f[:n], expected[t == 1], err_msg=str(t))
        assert (f[n] == 9).all()


def test_candidates_give_the_same_front_on_both_paths(rng):
    # Flags set by the candidate function from the same rates and fold
    # changes: both rules keep exactly the undominated candidates.
    n, g = 6, 400
    ncpt = rng.integers(20, 60, n).astype(np.uint32)
    dc = rng.integers(0, 20, (n, g)).astype(np.uint32)
    tdc = dc.sum(0).astype(np.uint32)
    rate, fold, flags = marker_outputs(n, g)
    ga.get_detection_rate_and_fold_change_and_pareto_candidates(dc, tdc, ncpt, int(ncpt.sum()), 0.2, 1.2, rate,
                                                                fold, flags, 0)
    fronts = []
    for t in (1, 0, 3):
        f = flags.copy()
        ga.pareto_front(rate, fold, f, t)
        fronts.append(f)
    assert flags.sum() > fronts[0].sum() > 0
    for f in fronts[1:]:
        np.testing.assert_array_equal(f, fronts[0])


# ---------------------------------------------------------------- dispatch and binding


# ---------------------------------------------------------------- outputs over each other

# Three cells over three genes, cells 0 and 1 in group 0, cell 2 in group 1;
# the gene subsets give two output columns.
OVERLAP_CSR = rows_matrix([[(0, 1), (2, 1)], [(1, 1)], [(0, 2)]])
OVERLAP_CSC = to_csc(*OVERLAP_CSR, 3)
OVERLAP_MARKERS = (np.array([[1, 2, 0], [1, 0, 1]], np.uint32), np.array([2, 2, 1], np.uint32),
                   np.array([2, 1], np.uint32), 3)


def call_with_outputs(name, outputs, t):
    fn = getattr(ga, name)
    if name == "groupby_getnnz_and_total_csr_for_gene_subset":
        return fn(*OVERLAP_CSR, np.arange(3, dtype=np.uint32), np.array([2, 3], np.uint32),
                  np.array([0, 1, 1], np.int32), outputs["nnz"], outputs["total"], t)
    if name == "groupby_getnnz_and_total_csc_for_gene_subset":
        return fn(*OVERLAP_CSC, np.array([0, 0, 1], np.int32), np.array([0, 2], np.uint32), False, outputs["nnz"],
                  outputs["total"], t)
    if name == "get_detection_rate_and_fold_change":
        return fn(*OVERLAP_MARKERS, outputs["detection_rate"], outputs["fold_change"], t)
    return fn(*OVERLAP_MARKERS, 0.1, 1.5, outputs["detection_rate"], outputs["fold_change"], outputs["is_pareto"], t)


def outputs_of(name):
    if name.startswith("groupby"):
        return dict(zip(("nnz", "total"), count_outputs(2, 2)))
    outputs = dict(zip(("detection_rate", "fold_change", "is_pareto"), marker_outputs(2, 3)))
    return outputs if name.endswith("candidates") else {k: outputs[k] for k in ("detection_rate", "fold_change")}


CANDIDATES = "get_detection_rate_and_fold_change_and_pareto_candidates"


@pytest.mark.parametrize("t", [1, 2, 4])
@pytest.mark.parametrize(
    "name, first, second, offset, message",
    [
        *[(name, "nnz", "total", offset, "total shares memory with nnz")
          for name in ("groupby_getnnz_and_total_csr_for_gene_subset", "groupby_getnnz_and_total_csc_for_gene_subset")
          for offset in (0, 8, -24)],
        ("get_detection_rate_and_fold_change", "detection_rate", "fold_change", None,
         "fold_change shares memory with detection_rate"),
        ("get_detection_rate_and_fold_change", "fold_change", "detection_rate", 20,
         "fold_change shares memory with detection_rate"),
        (CANDIDATES, "detection_rate", "fold_change", None, "fold_change shares memory with detection_rate"),
        (CANDIDATES, "fold_change", "is_pareto", 4, "is_pareto shares memory with fold_change"),
        (CANDIDATES, "detection_rate", "is_pareto", -4, "is_pareto shares memory with detection_rate"),
    ],
)
def test_outputs_over_each_other_are_refused_before_any_write(name, first, second, offset, message, t):
    # t = 4: more threads than groups (the chunked row-major path) or cell types.
    outputs = outputs_over_each_other(outputs_of(name), first, second, offset)
    with pytest.raises(ValueError) as excinfo:
        call_with_outputs(name, outputs, t)
    assert str(excinfo.value) == message
    assert untouched(outputs)



# ---------------------------------------------------------------- outputs over inputs

# Four cells over four genes, int64 values and indices (every array a whole
# number of words); groups {3, 0} and {1, 2}; two cell types.
OVER_CSR = dict(zip(("data", "indices", "indptr"), rows_matrix(
    [[(0, 1), (3, 1)], [(1, 1), (2, 3)], [(0, 2), (3, 5)], [(2, 7)]], np.int64, np.int64)))
OVER_CSC = dict(zip(("data", "indices", "indptr"), to_csc(*OVER_CSR.values(), 4)))
OVER_GROUPS = dict(group_indices=np.array([3, 0, 1, 2], np.uint32), group_ends=np.array([2, 4], np.uint32))
OVER_GROUP_MAP = dict(group_map=np.array([0, 1, 0, 1], np.int32), has_missing=False)
OVER_DETECTION = np.array([[1, 2, 0, 3], [1, 0, 1, 2]], np.uint32)
OVER_MARKERS = dict(detection_count=OVER_DETECTION, total_detection_count=OVER_DETECTION.sum(0, dtype=np.uint32),
                    num_cells_per_cell_type=np.array([3, 4], np.uint32), total_num_cells=7)


def structure(matrix):
    return {k: v for k, v in matrix.items() if k != "data"}


def over_case(name):
    """The arguments of `name` but num_threads (by keyword), and its outputs."""
    u32, f64, f32 = (lambda cols: fill((2, cols), np.uint32), lambda cols: fill((2, cols), np.float64),
                     lambda: fill((2, 4), np.float32))
    csr_subset = dict(gene_map=np.array([0, 1, -1, 1], np.int32))
    csc_subset = dict(gene_map=np.array([0, 3], np.uint32))
    cases = {
        "groupby_sum_csr": OVER_CSR | OVER_GROUPS | dict(result=u32(4)),
        "groupby_getnnz_csr": structure(OVER_CSR) | OVER_GROUPS | dict(nnz=u32(4)),
        "groupby_getnnz_csr_for_gene_subset": structure(OVER_CSR) | OVER_GROUPS | csr_subset | dict(nnz=u32(2)),
        "groupby_getnnz_and_total_csr_for_gene_subset":
            OVER_CSR | OVER_GROUPS | csr_subset | dict(nnz=u32(2), total=f64(2)),
        "groupby_sum_csc": OVER_CSC | OVER_GROUP_MAP | dict(result=u32(4)),
        "groupby_getnnz_csc": structure(OVER_CSC) | OVER_GROUP_MAP | dict(nnz=u32(4)),
        "groupby_getnnz_csc_for_gene_subset": structure(OVER_CSC) | OVER_GROUP_MAP | csc_subset | dict(nnz=u32(2)),
        "groupby_getnnz_and_total_csc_for_gene_subset":
            OVER_CSC | OVER_GROUP_MAP | csc_subset | dict(nnz=u32(2), total=f64(2)),
        "get_detection_rate": OVER_MARKERS | dict(detection_rate=f32()),
        "get_detection_rate_and_fold_change": OVER_MARKERS | dict(detection_rate=f32(), fold_change=f32()),
        CANDIDATES: OVER_MARKERS | dict(min_detection_rate=0.1, min_fold_change=1.5, detection_rate=f32(),
                                        fold_change=f32(), is_pareto=fill((2, 4), np.uint8)),
        "pareto_front": dict(detection_rate=np.array([[0.5, 0.25, 0.75, 0.5], [0.25, 0.5, 0.5, 1]], np.float32),
                             fold_change=np.array([[2, 1, 3, 0.5], [1, 2, 2, 4]], np.float32),
                             is_pareto=np.ones((2, 4), np.uint8)),
    }
    args = cases[name]
    outputs = {"result", "nnz", "total", "is_pareto"} | ({"detection_rate", "fold_change"} if name != "pareto_front"
                                                        else set())
    return args, [k for k in args if k in outputs]


def over_inputs(name):
    """The array inputs that `name` reads, in argument order."""
    args, outputs = over_case(name)
    read = [k for k, v in args.items() if isinstance(v, np.ndarray) and k not in outputs]
    return [k for k in read if not (name == "get_detection_rate" and k == "total_detection_count")]


def run_over(name, changes, t):
    args = over_case(name)[0] | changes
    getattr(ga, name)(**args, num_threads=t)
    return args


OVER_LAYOUTS = [0, "row", "last", "first", 4]
OVER_NAMES = [n for n in (
    "groupby_sum_csr", "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
    "groupby_getnnz_and_total_csr_for_gene_subset", "groupby_sum_csc", "groupby_getnnz_csc",
    "groupby_getnnz_csc_for_gene_subset", "groupby_getnnz_and_total_csc_for_gene_subset", "get_detection_rate",
    "get_detection_rate_and_fold_change", CANDIDATES, "pareto_front")]
# Every output over every input it reads, the layouts taken in turn: the very
# start (as another dtype: a byte view, counts read as floats), one row on
# (one entry for 1-D inputs), one entry at either end, one word in.
OVER_PAIRS = [(name, output, source, OVER_LAYOUTS[i % len(OVER_LAYOUTS)])
              for name in OVER_NAMES
              for output in over_case(name)[1]
              for source in over_inputs(name)
              for i in [len(source) + len(output) + len(name)]]


@pytest.mark.parametrize("t", [1, 3])
@pytest.mark.parametrize("name, output, source, where", OVER_PAIRS)
def test_outputs_over_inputs_are_refused_before_any_write(name, output, source, where, t):
    # t = 3: more threads than groups (the row-major chunked path) or cell types.
    args, outputs = over_case(name)
    if where == "row" and args[source].ndim == 1:
        where = args[source].itemsize
    copy, over, buffer = laid_over(args[source], args[output], where)
    before = buffer.copy()
    others = {k: args[k].copy() for k in outputs if k != output}
    with pytest.raises(ValueError) as excinfo:
        run_over(name, {source: copy, output: over}, t)
    assert str(excinfo.value) == f"{output} shares memory with {source}"
    np.testing.assert_array_equal(buffer, before)
    for k, was in others.items():
        np.testing.assert_array_equal(args[k], was)


# Layouts that share no byte the call uses: adjacent views of one buffer,
# inputs that the call does not read, outputs of no bytes, and two inputs
# that are one array.
OVER_APART = [
    *[(name, {output: source}, where)
      for i, (name, output, source) in enumerate(
          (n, o, s) for n in OVER_NAMES for o in over_case(n)[1][:1] for s in over_inputs(n)[::2])
      for where in [("after", "before")[i % 2]]],
    ("get_detection_rate", {"detection_rate": "total_detection_count"}, 0),  # not read without fold changes
    ("groupby_getnnz_csr", {"group_ends": None, "nnz": "indices"}, 0),  # no groups: nnz of no rows
    ("groupby_sum_csc", {"indptr": None, "result": "group_map"}, 0),  # no columns
    ("pareto_front", {"fold_change": "detection_rate"}, "same"),
    ("get_detection_rate_and_fold_change", {"fold_change": "detection_rate"}, "rows"),  # one 2-D array's rows
]


@pytest.mark.parametrize("t", [1, 2, 3, 8])
@pytest.mark.parametrize("name, pairs, where", OVER_APART)
def test_outputs_apart_from_inputs_give_the_same_bits(name, pairs, where, t):
    args, outputs = over_case(name)
    changes = {}
    for first, second in pairs.items():
        if second is None:
            changes[first] = None
        elif where == "same":
            changes[first] = args[second]
        elif where == "rows":
            both = np.concatenate([args[second], args[first]])
            changes[second], changes[first] = both[:len(args[second])], both[len(args[second]):]
        else:
            like = args[first]
            if changes.get("group_ends", 0) is None:
                like = like[:0]
            if changes.get("indptr", 0) is None:
                like = like[:, :0]
            changes[second], changes[first], _ = laid_over(args[second], like, where)
    expected = run_over(name, {k: (None if v is None else v.copy()) for k, v in changes.items()}, t)
    got = run_over(name, changes, t)
    for k in outputs:
        np.testing.assert_array_equal(np.asarray(got[k]).view(np.uint8), np.asarray(expected[k]).view(np.uint8),
                                      err_msg=k)


def test_functions_tables_and_names():
    names = [n for n in vars(ga) if not n.startswith("_")]
    assert names == ["get_detection_rate", "get_detection_rate_and_fold_change",
                     "get_detection_rate_and_fold_change_and_pareto_candidates", "groupby_getnnz_csc",
                     "groupby_getnnz_csc_for_gene_subset", "groupby_getnnz_and_total_csc_for_gene_subset",
                     "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
                     "groupby_getnnz_and_total_csr_for_gene_subset", "groupby_sum_csr", "groupby_sum_csc",
                     "pareto_front"]
    for name in names:
        f = getattr(ga, name)
        if name.startswith(("get_", "pareto")):
            with pytest.raises(AttributeError):
                f.__signatures__
            continue
        keys = KEYS12 if name.startswith(("groupby_sum", "groupby_getnnz_and_total")) else ["int", "long long"]
        assert list(f.__signatures__) == keys
        with pytest.raises(TypeError):
            f.__signatures__["int"] = None
    assert (ga.groupby_sum_csr["double|int"].__qualname__
            == "groupby_sum_csr[const double[::1],const int[::1],const int[::1]]")
    assert (ga.groupby_getnnz_csr["long long"].__qualname__
            == "groupby_getnnz_csr[const long long[::1],const long long[::1]]")
    assert (ga.groupby_getnnz_csc_for_gene_subset["int"].__qualname__
            == "groupby_getnnz_csc_for_gene_subset[const int[::1],const int[::1]]")
    assert (ga.groupby_getnnz_and_total_csr_for_gene_subset["int|int"].__qualname__
            == "groupby_getnnz_and_total_csr_for_gene_subset[const int[::1],const int[::1],const int[::1]]")
    assert ga.groupby_sum_csr["double", "int"] is ga.groupby_sum_csr.__signatures__["double|int"]
    assert ga.groupby_sum_csr[float, int] is ga.groupby_sum_csr.__signatures__["float|int"]
    with pytest.raises(KeyError):
        ga.groupby_sum_csr["short|int"]


def sum_args(data, indices):
    return data, indices, np.zeros(2, indices.dtype if isinstance(indices, np.ndarray) else np.int32), \
        np.zeros(1, np.uint32), np.array([1], np.uint32), np.zeros((1, 1), np.uint32), 1


def test_dispatch_names_types_from_buffers_and_none():
    # array.array, None and keywords name the variant like NumPy arrays do.
    result = np.zeros((1, 2), np.uint32)
    ga.groupby_sum_csr(array.array("d", [2.5]), array.array("q", [1]), np.array([0, 1], np.int64),
                       np.zeros(1, np.uint32), np.array([1], np.uint32), result, 1)
    assert result.tolist() == [[0, 2]]
    ga.groupby_sum_csr(None, None, None, None, None, None, 1)  # "int|int", nothing to do
    nnz = np.zeros((1, 2), np.uint32)
    ga.groupby_getnnz_csr(indices=np.array([1], np.int64), indptr=np.array([0, 1], np.int64),
                          group_indices=np.zeros(1, np.uint32), group_ends=np.array([1], np.uint32), nnz=nnz,
                          num_threads=1)
    assert nnz.tolist() == [[0, 1]]
    # A strided int32 array is named "int"; its binding then refuses it.
    with pytest.raises(ValueError):
        ga.groupby_getnnz_csr(np.zeros(4, np.int32)[::2], None, None, None, None, 1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ga.groupby_sum_csr(np.zeros(1)), TypeError, "Expected at least 7 arguments, got 1"),
        (lambda: ga.groupby_getnnz_csr(), TypeError, "Expected at least 6 arguments, got 0"),
        (lambda: ga.groupby_getnnz_csc_for_gene_subset(indptr=None), TypeError, "Expected at least 7 arguments, got 0"),
        (lambda: ga.groupby_getnnz_and_total_csc_for_gene_subset(np.zeros(1)), TypeError,
         "Expected at least 9 arguments, got 1"),
        (lambda: ga.groupby_sum_csr(*sum_args(np.zeros(1, np.float32), np.zeros(1, np.uint32))), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: ga.groupby_sum_csc(np.zeros(1, np.float16), np.zeros(1, np.int32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: ga.groupby_sum_csr([1.0], np.zeros(1, np.int32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: ga.groupby_sum_csr(np.zeros((1, 1)), np.zeros(1, np.int32)), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: ga.groupby_getnnz_csr(np.zeros(1, np.uint32), None, None, None, None, 1), TypeError,
         "No matching signature found"),
        (lambda: ga.groupby_getnnz_csc(np.zeros(1, np.uint64), None, None, None, None, 1), TypeError,
         "No matching signature found"),
        (lambda: ga.groupby_sum_csr["int|int"](None, None, None, None, None, None), TypeError,
         "groupby_sum_csr() takes exactly 7 positional arguments (6 given)"),
        (lambda: ga.pareto_front(None, None, None, 1, 2), TypeError,
         "pareto_front() takes exactly 4 positional arguments (5 given)"),
        (lambda: ga.get_detection_rate(None, None, None, 0, None, 1, bogus=1), TypeError,
         "get_detection_rate() got an unexpected keyword argument 'bogus'"),
        (lambda: ga.groupby_getnnz_csr(None, None, None, None, None, 1, indptr=None), TypeError,
         "groupby_getnnz_csr() got multiple values for keyword argument 'indptr'"),
        (lambda: ga.pareto_front(None, None, None, -1), OverflowError, "can't convert negative value to unsigned int"),
        (lambda: ga.get_detection_rate(None, None, None, 2**32, None, 1), OverflowError,
         "value too large to convert to unsigned int"),
        (lambda: ga.pareto_front(None, None, None, "2"), TypeError, "an integer is required"),
        (lambda: ga.groupby_sum_csc(np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(2, np.int64), None, 0,
                                    None, 1), ValueError,
         "Buffer dtype mismatch, expected 'const int' but got 'long'"),
        (lambda: ga.groupby_getnnz_csr(None, None, None, None, np.zeros(2, np.uint32), 1), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ],
)
def test_dispatch_and_binding_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_read_only_arrays():
    # Outputs must be writable, and pareto_front takes its read inputs writable too.
    ro = np.zeros((1, 1), np.float32)
    ro.flags.writeable = False
    for call in (lambda: ga.pareto_front(ro, np.zeros((1, 1), np.float32), np.ones((1, 1), np.uint8), 1),
                 lambda: ga.get_detection_rate(np.ones((1, 1), np.uint32), None, np.ones(1, np.uint32), 1, ro, 1)):
        with pytest.raises(ValueError):
            call()
    dc = np.ones((1, 1), np.uint32)
    dc.flags.writeable = False
    rate = np.zeros((1, 1), np.float32)
    ga.get_detection_rate(dc, None, np.full(1, 2, np.uint32), 0, rate, 1)
    assert rate[0, 0] == 0.5


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize("has_missing, expected", [(None, None), (0, None), ([], None), (Truth(False), None),
                                                   (True, [[1]]), (np.bool_(True), [[1]]), ("x", [[1]])])
def test_has_missing_is_a_truth_value(has_missing, expected):
    # Cell 1 has group −1: skipped when has_missing is true, refused otherwise.
    indices, indptr, group_map = np.array([0, 1], np.int32), np.array([0, 2], np.int32), np.array([0, -1], np.int32)
    nnz = np.zeros((1, 1), np.uint32)
    if expected is None:
        with pytest.raises(ValueError, match=r"group_map\[1\] = -1 is outside \[0, 1\)"):
            ga.groupby_getnnz_csc(indices, indptr, group_map, has_missing, nnz, 1)
    else:
        ga.groupby_getnnz_csc(indices, indptr, group_map, has_missing, nnz, 1)
        assert nnz.tolist() == expected


def test_truth_test_failure_propagates():
    with pytest.raises(ZeroDivisionError) as excinfo:
        ga.groupby_getnnz_csc(None, None, None, Truth(ZeroDivisionError("no")), None, 1)
    assert f"sorvane.{BEST}.groupagg.groupby_getnnz_csc" in traceback_names(excinfo)


# ---------------------------------------------------------------- bad input is refused, never overrun


def small_csr():
    """Two cells over three genes."""
    return rows_matrix([[(0, 1), (2, 1)], [(1, 1)]])


U = np.uint32


def up_front_cases():
    data, indices, indptr = small_csr()
    cells, ends = np.array([0, 1], U), np.array([1, 2], U)
    csc = to_csc(data, indices, indptr, 3)
    gm = np.zeros(2, np.int32)
    dc, ncpt = np.ones((2, 3), U), np.ones(2, U)
    m4 = lambda *s: np.zeros(s, np.float32)  # noqa: E731
    return [
        (lambda: ga.groupby_sum_csr(data, indices, indptr, cells, ends, np.zeros((1, 3), U), 2),
         "result has 1 rows; at least 2 are needed"),
        (lambda: ga.groupby_getnnz_csr(indices, indptr, cells, ends, np.zeros((1, 3), U), 1),
         "nnz has 1 rows; at least 2 are needed"),
        (lambda: ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends,
                                                                 np.zeros(3, np.int32), np.zeros((2, 3), U),
                                                                 np.zeros((2, 2)), 0),
         "total has 2 columns; at least 3 are needed"),
        (lambda: ga.groupby_getnnz_and_total_csc_for_gene_subset(*csc, gm, np.zeros(2, U), 0, np.zeros((2, 2), U),
                                                                 np.zeros((1, 2)), 2),
         "total has 1 rows; at least 2 are needed"),
        (lambda: ga.groupby_getnnz_csc_for_gene_subset(csc[1], csc[2], gm, np.zeros(1, U), 0, np.zeros((1, 2), U), 2),
         "gene_map has 1 entries; at least 2 are needed"),
        (lambda: ga.groupby_sum_csc(*csc, gm, 0, np.zeros((1, 2), U), 1), "indptr has 4 entries; result has 2 columns"),
        (lambda: ga.groupby_getnnz_csc(csc[1], csc[2][:3], gm, 0, np.zeros((1, 3), U), 3),
         "indptr has 3 entries; nnz has 3 columns"),
        (lambda: ga.get_detection_rate(dc, None, ncpt[:1], 0, m4(2, 3), 1),
         "num_cells_per_cell_type has 1 entries; at least 2 are needed"),
        (lambda: ga.get_detection_rate(dc, None, ncpt, 0, m4(2, 2), 1), "detection_rate has 2 columns; at least 3 are needed"),
        (lambda: ga.get_detection_rate_and_fold_change(dc, np.ones(2, U), ncpt, 0, m4(2, 3), m4(2, 3), 1),
         "total_detection_count has 2 entries; at least 3 are needed"),
        (lambda: ga.get_detection_rate_and_fold_change(dc, np.ones(3, U), ncpt, 0, m4(2, 3), m4(1, 3), 1),
         "fold_change has 1 rows; at least 2 are needed"),
        (lambda: ga.get_detection_rate_and_fold_change_and_pareto_candidates(
            dc, np.ones(3, U), ncpt, 0, 0, 0, m4(2, 3), m4(2, 3), np.zeros((2, 1), np.uint8), 1),
         "is_pareto has 1 columns; at least 3 are needed"),
        (lambda: ga.pareto_front(m4(2, 3), m4(2, 2), np.zeros((2, 3), np.uint8), 0),
         "fold_change has 2 columns; at least 3 are needed"),
        (lambda: ga.pareto_front(m4(2, 3), m4(2, 3), None, 1), "is_pareto has 0 rows; at least 2 are needed"),
    ]


def test_short_arrays_are_refused_before_anything_is_written():
    for call, message in up_front_cases():
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message


def row_major_calls(data, indices, indptr, cells, ends, gene_map, t):
    nnz, total = count_outputs(2, 3)
    return [
        lambda: ga.groupby_sum_csr(data, indices, indptr, cells, ends, nnz, t),
        lambda: ga.groupby_getnnz_csr(indices, indptr, cells, ends, nnz, t),
        lambda: ga.groupby_getnnz_csr_for_gene_subset(indices, indptr, cells, ends, gene_map, nnz, t),
        lambda: ga.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends, gene_map, nnz,
                                                                total, t),
    ]


@pytest.mark.parametrize("t", [1, 2, 8])  # serial, whole groups, scratch rows
@pytest.mark.parametrize(
    "change, message, which",
    [
        (dict(cells=[0, 2]), "group_indices[1] = 2 is outside [0, 2)", slice(None)),
        (dict(ends=[1, 3]), "group_ends[1] = 3 is outside [0, 3)", slice(None)),
        (dict(indices=[0, 3, 1]), "indices[1] = 3 is outside [0, 3)", slice(None)),
        (dict(indices=[0, -1, 1]), "indices[1] = -1 is outside [0, 3)", slice(None)),
        (dict(indptr=[0, 2, 4]), "indptr[2] = 4 is outside [0, 4)", slice(None)),
        (dict(indptr=[-1, 2, 3]), "indptr[0] = -1 is outside [0, 4)", slice(None)),
        (dict(gene_map=[0, 1, 3]), "gene_map[2] = 3 is outside [0, 3)", slice(2, None)),
        (dict(gene_map=[0, 1, -2]), "gene_map[2] = -2 is outside [0, 3)", slice(2, None)),
        (dict(gene_map=[0, 1]), "indices[1] = 2 is outside [0, 2)", slice(2, None)),
    ],
)
def test_row_major_bad_indices_are_refused(change, message, which, t):
    data, indices, indptr = small_csr()
    args = dict(data=data, indices=indices, indptr=indptr, cells=[0, 1], ends=[1, 2], gene_map=[0, 2, 1])
    args.update(change)
    dtypes = dict(data=np.int32, indices=np.int32, indptr=np.int32, cells=U, ends=U, gene_map=np.int32)
    args = {k: np.asarray(v, dtypes[k]) for k, v in args.items()}
    for call in row_major_calls(*args.values(), t)[which]:
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message


@pytest.mark.parametrize("t", [1, 3])
@pytest.mark.parametrize(
    "cells, offsets, group_map, gene_map, message",
    [
        ([0, 2, 1], [0, 1, 2, 3], [0, 0], [0, 1, 2], "indices[1] = 2 is outside [0, 2)"),
        ([0, 1, -3], [0, 1, 2, 3], [0, 0], [0, 1, 2], "indices[2] = -3 is outside [0, 2)"),
        ([0, 1, 1], [0, 1, 2, 5], [0, 0], [0, 1, 2], "indptr[3] = 5 is outside [0, 4)"),
        ([0, 1, 1], [0, 1, 2, 3], [0, 2], [0, 1, 2], "group_map[1] = 2 is outside [0, 2)"),
        ([0, 1, 1], [0, 1, 2, 3], [0, -1], [0, 1, 2], "group_map[1] = -1 is outside [0, 2)"),
        ([0, 1, 1], [0, 1, 2, 3], [0, 0], [0, 3, 2], "gene_map[1] = 3 is outside [0, 3)"),
    ],
)
def test_column_major_bad_indices_are_refused(cells, offsets, group_map, gene_map, message, t):
    data, indices, indptr = np.ones(3, np.float32), np.array(cells, np.int64), np.array(offsets, np.int64)
    group_map, gene_map = np.array(group_map, np.int32), np.array(gene_map, U)
    calls = [lambda: ga.groupby_getnnz_csc_for_gene_subset(indices, indptr, group_map, gene_map, False,
                                                           np.zeros((2, 3), U), t),
             lambda: ga.groupby_getnnz_and_total_csc_for_gene_subset(data, indices, indptr, group_map, gene_map,
                                                                     False, *count_outputs(2, 3), t)]
    if not message.startswith("gene_map"):
        calls += [lambda: ga.groupby_sum_csc(data, indices, indptr, group_map, False, np.zeros((2, 3), U), t),
                  lambda: ga.groupby_getnnz_csc(indices, indptr, group_map, False, np.zeros((2, 3), U), t)]
    for call in calls:
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == message


# ---------------------------------------------------------------- short teams


@pytest.mark.teams
def test_short_team_gives_the_full_result():
    # OpenMP grants two threads; eight shares still all run, so every split
    # (stored entries, column blocks, scratch rows, whole groups) gives the
    # one-thread result.
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import groupagg as ga
        rng = np.random.default_rng(5)
        cells, genes, nnz = 300, 40, 3000
        data = rng.integers(0, 5, nnz).astype(np.int64)
        idx = rng.integers(0, cells, nnz).astype(np.int32)
        ptr = np.linspace(0, nnz, genes + 1).astype(np.int32)
        group_map = rng.integers(-1, 3, cells).astype(np.int32)
        subset = rng.integers(0, genes, 30).astype(np.uint32)
        csr_idx = rng.integers(0, genes, nnz).astype(np.int32)
        csr_ptr = np.linspace(0, nnz, cells + 1).astype(np.int32)
        gidx = rng.integers(0, cells, 200).astype(np.uint32)
        gmap = np.arange(genes, dtype=np.int32)
        def run(t):
            out = []
            for ends in (np.array([120, 200], np.uint32), np.arange(20, 201, 20, dtype=np.uint32)):
                res = np.zeros((len(ends), genes), np.uint32)
                ga.groupby_getnnz_and_total_csr_for_gene_subset(data, csr_idx, csr_ptr, gidx, ends, gmap, res,
                                                                np.zeros((len(ends), genes)), t)
                out.append(res.tobytes())
                ga.groupby_sum_csr(data, csr_idx, csr_ptr, gidx, ends, res, t)
                out.append(res.tobytes())
            res = np.zeros((3, genes), np.uint32)
            ga.groupby_sum_csc(data, idx, ptr, group_map, True, res, t)
            out.append(res.tobytes())
            res = np.zeros((3, 30), np.uint32)
            ga.groupby_getnnz_csc_for_gene_subset(idx, ptr, group_map, subset, True, res, t)
            out.append(res.tobytes())
            rate, fold, flags = np.zeros((9, 40), np.float32), np.zeros((9, 40), np.float32), np.zeros((9, 40), np.uint8)
            ga.get_detection_rate_and_fold_change_and_pareto_candidates(
                rng.integers(0, 9, (9, 40)).astype(np.uint32), np.full(40, 50, np.uint32), np.full(9, 10, np.uint32),
                90, 0.2, 1.0, rate, fold, flags, t)
            ga.pareto_front(rate, fold, flags, t)
            return out
        state = rng.bit_generator.state
        a = run(8)
        rng.bit_generator.state = state
        print(a == run(1))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr


# ---------------------------------------------------------------- binding coreops' split at import

STAND_IN = COREOPS_STAND_IN + """
{table}
ga = imported("groupagg")
if ga is not None:
    data = np.arange(40, dtype=np.int64) % 5
    ptr = np.arange(0, 41, 4, dtype=np.int64)
    for idx_type in (np.int32, np.int64):
        idx = (np.arange(40) % 7).astype(idx_type)
        out = [np.zeros((2, 10), np.uint32) for _ in range(2)]
        for o, t in zip(out, (1, 4)):
            ga.groupby_sum_csc(data, idx, ptr.astype(idx_type), np.arange(7, dtype=np.int32) % 2, False, o, t)
        assert np.array_equal(*out) and out[0].sum() == data.sum()
    print("imported")
"""


@pytest.mark.parametrize(
    "table, expected",
    [
        ("stand_in.__pyx_capi__ = {'__pyx_fuse_0get_thread_offset': split('int'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}", "imported"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int'), "
         "'get_thread_offset[const long long[::1]]': split('long long'), "
         "'__pyx_fuse_0get_thread_offset': split('int', 'wrong'), '__pyx_fuse_1get_thread_offset': 3}",
         "imported"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int'), "
         "'__pyx_fuse_1get_thread_offset': split('long long'), "
         "'__pyx_fuse_0get_thread_offset': split('int', 'wrong')}", "imported"),
        (f"stand_in.__pyx_capi__ = {{'get_thread_offset[const long long[::1]]': split('long long', "
         f"{SPLIT_ONE_BLANK_LESS!r}), '__pyx_fuse_0get_thread_offset': split('int'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}",
         f"TypeError: C function sorvane.{BEST}.coreops.get_thread_offset[const long long[::1]] has wrong signature "
         f"(expected {SPLIT_SIGNATURE}, got {SPLIT_ONE_BLANK_LESS})"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const long long[::1]]': split('long long')}",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function __pyx_fuse_0get_thread_offset"),
        ("", f"AttributeError: module 'sorvane.{BEST}.coreops' has no attribute '__pyx_capi__'"),
    ],
    ids=["numbered-only", "both-forms", "mixed", "wrong-signature", "missing-numbered", "no-table"],
)
def test_import_binds_thread_split(table, expected):
    result = run_python(STAND_IN.format(level=BEST, table=table))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
