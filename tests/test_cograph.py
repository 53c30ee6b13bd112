"""cograph: the weighted shared-nearest-neighbour graph against a brute-force
reference of the multiset rule and against SciPy's A·Aᵀ; worked cases, maps,
thread counts and levels; messages, refused input, signals, short teams and the
binding of coreops' work split at import."""

import importlib

import numpy as np
import pytest
import scipy.sparse as sp

import sorvane
from conftest import BESIDE, OVER, one_buffer
from conftest import BEST, COREOPS_STAND_IN, SPLIT_ONE_BLANK_LESS, SPLIT_SIGNATURE, run_python

cg = importlib.import_module(f"sorvane.{BEST}.cograph")
ALL_THREADS = (0, 1, 2, 3, 8)

RANGE_MESSAGE = (
    "some nearest-neighbor indices in obsm[{key}] are >= the total number of cells, {count}. This may happen if you "
    "subset this VeveduRuze dataset between neighbors() and shared_neighbors(); if so, make sure to run neighbors() "
    "after, not before, subsetting."
)


@pytest.fixture(params=sorvane.supported_levels())
def any_level(request):
    try:
        return importlib.import_module(f"sorvane.{request.param}.cograph")
    except ModuleNotFoundError:
        pytest.skip(f"{request.param} is not built")


def run(neighbors, num_threads=1, min_shared=1, cell_map=None, num_rows=None, key=None, module=cg):
    """(indptr, indices, data) of one call; `num_rows` full-dataset rows with a map."""
    num_rows = len(neighbors) if num_rows is None else num_rows
    indptr = np.full(num_rows + 1, -7, np.int64)
    indices, data = module.cograph(neighbors, cell_map, indptr, min_shared, key, num_threads)
    return indptr, indices, data


# ---------------------------------------------------------------- references


def shared_counts(neighbors):
    """L[i, j]: how often j occurs in cell i's candidate list. B[i, m] counts m
    in row i; j is counted once per entry of row j equal to i (Bᵀ), once per
    entry of row i equal to j (B), and, for j ≠ i, once per pair of equal
    entries of rows i and j (B·Bᵀ)."""
    n = len(neighbors)
    B = np.zeros((n, n), np.int64)
    np.add.at(B, (np.repeat(np.arange(n), neighbors.shape[1]), neighbors.ravel().astype(np.int64)), 1)
    common = B @ B.T
    np.fill_diagonal(common, 0)
    return B + B.T + common


def weights(L, k):
    return np.float32(L) / (np.uint32(2 * (k + 1)) - L.astype(np.uint32)).astype(np.float32)


def expected_graph(L, k, min_shared, cell_map=None, num_rows=None):
    """indptr, indices, data: rows in cell order (or at their map ids), each
    ascending by cell number, the pairs counted at least min_shared times."""
    n = len(L)
    keep = (L > 0) & (L >= min_shared)
    num_rows = n if cell_map is None else num_rows
    rows_of = np.arange(n) if cell_map is None else cell_map
    columns_of = np.arange(n) if cell_map is None else cell_map
    counts = np.zeros(num_rows + 1, np.int64)
    counts[rows_of + 1] = keep.sum(1)
    order = np.argsort(rows_of, kind="stable")
    i, j = np.nonzero(keep[order])
    return np.cumsum(counts), columns_of[j].astype(np.uint32), weights(L[order][i, j], k)


def scipy_graph(neighbors, min_shared, cell_map=None, num_rows=None):
    """The graph of distinct rows without self entries as SciPy computes it:
    A the adjacency plus the diagonal, L the off-diagonal of A·Aᵀ; with an
    increasing map, rows and columns moved to their full ids."""
    n, k = neighbors.shape
    A = sp.csr_matrix((np.ones(n * (k + 1), np.int64), np.hstack([np.arange(n)[:, None], neighbors]).ravel(),
                       np.arange(0, n * (k + 1) + 1, k + 1)), shape=(n, n))
    S = (A @ A.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.data[S.data < min_shared] = 0
    S.eliminate_zeros()
    if cell_map is not None:
        S = S.tocoo()
        S = sp.csr_matrix((S.data, (cell_map[S.row], cell_map[S.col])), shape=(num_rows, num_rows))
    S.sort_indices()
    return S.indptr.astype(np.int64), S.indices.astype(np.uint32), weights(S.data, k)


def random_rows(rng, n, k, self_rate=0.0, repeat_rate=0.0):
    """Rows of k distinct other cells; some entries then name the cell itself
    or repeat the entry before them."""
    rows = np.array([rng.choice(np.delete(np.arange(n), i), k, replace=False) for i in range(n)])
    if self_rate:
        self_at = rng.random((n, k)) < self_rate
        rows[self_at] = np.nonzero(self_at)[0]
    if repeat_rate and k > 1:
        repeat = rng.random((n, k - 1)) < repeat_rate
        rows[:, 1:][repeat] = rows[:, :-1][repeat]
    return rows.astype(np.uint32)


def assert_graph(result, expected):
    indptr, indices, data = result
    assert indices.dtype == np.uint32 and data.dtype == np.float32
    assert np.array_equal(indptr, expected[0])
    assert np.array_equal(indices, expected[1])
    assert np.array_equal(data.view(np.uint32), np.asarray(expected[2], np.float32).view(np.uint32))


# ---------------------------------------------------------------- worked cases

FOUR = np.array([[1, 2], [0, 2], [0, 1], [0, 1]], np.uint32)


@pytest.mark.parametrize(
    "neighbors, min_shared, cell_map, num_rows, indptr, indices, data",
    [
        (FOUR, 1, None, None, [0, 3, 6, 9, 12], [1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2],
         [1, 1, 0.5, 1, 1, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5]),
        (FOUR, 3, None, None, [0, 2, 4, 6, 6], [1, 2, 0, 2, 0, 1], [1] * 6),
        (FOUR, 1, [10, 11, 12, 13], 14, [0] * 11 + [3, 6, 9, 12], [11, 12, 13, 10, 12, 13, 10, 11, 13, 10, 11, 12],
         [1, 1, 0.5, 1, 1, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5]),
        # Cell 0 lists itself: a self edge counted twice, 2 / 4.
        (np.array([[0, 1], [0, 2], [0, 1]], np.uint32), 1, None, None, [0, 3, 5, 7], [0, 1, 2, 0, 2, 0, 1],
         [0.5, 1, 1, 1, 1, 1, 1]),
        # Above k + 1 nothing is retained on distinct rows.
        (FOUR, 4, None, None, [0] * 5, [], []),
        (FOUR, 2**32 - 1, [3, 0, 2, 1], 4, [0] * 5, [], []),
    ],
    ids=["four-cells", "min-3", "map", "self-entry", "min-above-k+1", "min-max-with-map"],
)
@pytest.mark.parametrize("t", ALL_THREADS + (2**32 - 1,))
def test_worked_cases(neighbors, min_shared, cell_map, num_rows, indptr, indices, data, t):
    cell_map = None if cell_map is None else np.array(cell_map, np.int64)
    assert_graph(run(neighbors, t, min_shared, cell_map, num_rows), (indptr, indices, data))


# ---------------------------------------------------------------- against references


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("dense", [False, True], ids=["sparse-repeats", "dense-repeats"])
def test_multiset_rule_with_self_entries_and_repeats(seed, dense):
    rng = np.random.default_rng(seed)
    if dense:  # a few cells listing each other many times over
        n, k = int(rng.integers(3, 12)), int(rng.integers(2, 9))
        neighbors = rng.integers(0, n, (n, k)).astype(np.uint32)
    else:
        n = int(rng.integers(2, 90))
        k = int(rng.integers(1, min(n, 12)))
        neighbors = random_rows(rng, n, k, self_rate=0.05, repeat_rate=0.1)
    L = shared_counts(neighbors)
    for min_shared in [*range(0, k + 3), L.max() + 1]:
        for t in ALL_THREADS:
            if np.any(L >= max(min_shared, 2 * (k + 1))):  # no room left in the union: refused
                with pytest.raises(ValueError, match="counting repeated entries"):
                    run(neighbors, t, min_shared)
            else:
                assert_graph(run(neighbors, t, min_shared), expected_graph(L, k, min_shared))


@pytest.mark.parametrize("n, k", [(2, 1), (7, 3), (60, 9), (300, 20), (1000, 15)])
def test_distinct_rows_match_scipy(n, k):
    rng = np.random.default_rng(n + k)
    neighbors = random_rows(rng, n, k)
    cell_map = np.sort(rng.choice(2 * n, n, replace=False)).astype(np.int64)
    for min_shared in range(0, k + 3):
        expected = scipy_graph(neighbors, max(min_shared, 1))
        mapped = scipy_graph(neighbors, max(min_shared, 1), cell_map, 2 * n)
        for t in ALL_THREADS:
            assert_graph(run(neighbors, t, min_shared), expected)
            assert_graph(run(neighbors, t, min_shared, cell_map, 2 * n), mapped)
    # The overlap of closed neighbourhoods is symmetric, and so is the graph.
    indptr, indices, data = run(neighbors, 3)
    S = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    assert (S != S.T).nnz == 0


def test_map_places_rows_and_columns_at_full_ids():
    rng = np.random.default_rng(3)
    n, k, num_rows = 150, 10, 400
    neighbors = random_rows(rng, n, k, self_rate=0.02, repeat_rate=0.05)
    L = shared_counts(neighbors)
    for cell_map in (np.sort(rng.choice(num_rows, n, replace=False)), rng.choice(num_rows, n, replace=False)):
        cell_map = cell_map.astype(np.int64)
        for min_shared in (0, 1, 3, k + 2):
            expected = expected_graph(L, k, min_shared, cell_map, num_rows)
            for t in ALL_THREADS:
                assert_graph(run(neighbors, t, min_shared, cell_map, num_rows), expected)


def test_levels_are_bit_identical(any_level):
    rng = np.random.default_rng(11)
    neighbors = random_rows(rng, 500, 12, self_rate=0.01, repeat_rate=0.05)
    cell_map = rng.choice(900, 500, replace=False).astype(np.int64)
    for t in (1, 3):
        for m, rows in ((None, None), (cell_map, 900)):
            assert_graph(run(neighbors, t, 2, m, rows, module=any_level), run(neighbors, t, 2, m, rows))


def test_empty_map_means_no_map():
    for empty in (None, np.zeros(0, np.int64)):
        assert_graph(run(FOUR, 2, 1, empty), run(FOUR, 1))


# ---------------------------------------------------------------- messages and refused input


@pytest.mark.parametrize("key, shown", [("neighbors", "'neighbors'"), (None, "None")])
@pytest.mark.parametrize("t", [1, 4])
def test_index_outside_the_cells(key, shown, t):
    neighbors = np.zeros((1500, 2), np.uint32)
    neighbors[700, 1] = 1500
    indptr = np.full(1501, -7, np.int64)
    with pytest.raises(ValueError) as excinfo:
        cg.cograph(neighbors, None, indptr, 1, key, t)
    assert str(excinfo.value) == RANGE_MESSAGE.format(key=shown, count="1,500")
    assert (indptr == -7).all()
    # With a map the count is the map's length.
    indptr = np.full(3001, -7, np.int64)
    with pytest.raises(ValueError) as excinfo:
        cg.cograph(neighbors, np.arange(0, 3000, 2, dtype=np.int64), indptr, 1, key, t)
    assert str(excinfo.value) == RANGE_MESSAGE.format(key=shown, count="1,500")
    assert (indptr == -7).all()


@pytest.mark.parametrize(
    "neighbors, cell_map, indptr, error, message",
    [
        (None, None, np.zeros(1, np.int64), ValueError, "Cannot create native.array from NULL pointer"),
        (np.zeros((0, 3), np.uint32), None, np.zeros(1, np.int64), ValueError,
         "Cannot create native.array from NULL pointer"),
        (np.zeros((4, 0), np.uint32), None, np.zeros(5, np.int64), ValueError,
         "Cannot create native.array from NULL pointer"),
        # No cells or no columns raise as an empty array does, before any length is checked.
        (None, None, np.zeros(9, np.int64), ValueError, "Cannot create native.array from NULL pointer"),
        (None, np.array([1, 0], np.int64), np.zeros(3, np.int64), TypeError, "'NoneType' is not iterable"),
        # Lengths and ids that would place rows outside indptr or twice are refused.
        (FOUR, None, np.zeros(4, np.int64), ValueError, "indptr has 4 entries; exactly 5 are needed"),
        (FOUR, None, np.zeros(6, np.int64), ValueError, "indptr has 6 entries; exactly 5 are needed"),
        (FOUR, np.arange(5, dtype=np.int64), np.zeros(9, np.int64), ValueError,
         "cellchecked_to_full_map has 5 entries; neighbors has 4 rows"),
        (FOUR, np.array([0, 1, -1, 2], np.int64), np.zeros(9, np.int64), ValueError,
         "cellchecked_to_full_map[2] = -1 is outside [0, 8)"),
        (FOUR, np.array([0, 1, 8, 2], np.int64), np.zeros(9, np.int64), ValueError,
         "cellchecked_to_full_map[2] = 8 is outside [0, 8)"),
        (FOUR, np.array([0, 1, 2**32 + 1, 2], np.int64), np.zeros(9, np.int64), ValueError,
         "cellchecked_to_full_map[2] = 4294967297 is outside [0, 8)"),
        (FOUR, np.array([0, 1, 2, 3], np.int64), np.zeros(0, np.int64), ValueError,
         "cellchecked_to_full_map[0] = 0 is outside [0, 0)"),
        (FOUR, np.array([5, 1, 7, 1], np.int64), np.zeros(9, np.int64), ValueError,
         "cellchecked_to_full_map[3] = 1 repeats an earlier entry"),
    ],
    ids=["none", "no-rows", "no-columns", "none-long-indptr", "none-with-map", "indptr-short", "indptr-long",
         "map-length", "map-negative", "map-past-indptr", "map-past-2^32", "map-empty-indptr", "map-repeat"],
)
def test_refused_before_indptr_is_touched(neighbors, cell_map, indptr, error, message):
    indptr[:] = -7
    with pytest.raises(error) as excinfo:
        cg.cograph(neighbors, cell_map, indptr, 1, None, 2)
    assert str(excinfo.value) == message
    assert (indptr == -7).all()


@pytest.mark.parametrize("t", [1, 2])
def test_indptr_over_the_neighbors_or_the_map_is_refused(t):
    # Both passes read the neighbours and the map as checked while they fill
    # indptr: it must not be written over them.
    shared = np.zeros(16, np.int64)
    neighbors = shared.view(np.uint32)[:8].reshape(4, 2)
    neighbors[:] = [[1, 2], [0, 2], [3, 1], [0, 2]]
    before = shared.copy()
    with pytest.raises(ValueError, match=r"^indptr shares memory with neighbors$"):
        cg.cograph(neighbors, None, shared[3:8], 1, None, t)
    assert (shared == before).all()
    cell_map = shared[8:12]
    cell_map[:] = [5, 1, 7, 2]
    before = shared.copy()
    with pytest.raises(ValueError, match=r"^indptr shares memory with cellchecked_to_full_map$"):
        cg.cograph(neighbors.copy(), cell_map, shared[7:16], 1, None, t)
    assert (shared == before).all()




SMALL = np.array([[1, 2], [0, 2], [3, 1], [0, 2]], np.uint32)
SMALL_MAP = np.array([5, 1, 7, 2], np.int64)


def small_args(read, layout):
    """The arguments of a graph of SMALL mapped by SMALL_MAP into 8 rows, with
    `indptr` and the array `read` laid out in one buffer."""
    args = dict(neighbors=SMALL, cellchecked_to_full_map=SMALL_MAP, indptr=np.empty(9, np.int64))
    args["indptr"], args[read] = one_buffer(args["indptr"], args[read], layout)
    return args


@pytest.mark.parametrize("read", ["neighbors", "cellchecked_to_full_map"])
@pytest.mark.parametrize("layout", OVER)
@pytest.mark.parametrize("t", [1, 2])
def test_indptr_over_what_it_reads_is_refused(read, layout, t):
    args = small_args(read, OVER[layout])
    before = args["indptr"].copy()
    with pytest.raises(ValueError) as excinfo:
        cg.cograph(*args.values(), 1, None, t)
    assert str(excinfo.value) == f"indptr shares memory with {read}"
    assert args["indptr"].tobytes() == before.tobytes()


@pytest.mark.parametrize("read", ["neighbors", "cellchecked_to_full_map"])
@pytest.mark.parametrize("layout", BESIDE)
def test_indptr_beside_what_it_reads(read, layout):
    expected = run(SMALL, cell_map=SMALL_MAP, num_rows=8)
    for t in (1, 2):
        args = small_args(read, BESIDE[layout])
        indices, data = cg.cograph(*args.values(), 1, None, t)
        assert [a.tobytes() for a in (args["indptr"], indices, data)] == [a.tobytes() for a in expected]
        assert args["neighbors"].tobytes() == SMALL.tobytes()
        assert args["cellchecked_to_full_map"].tobytes() == SMALL_MAP.tobytes()


@pytest.mark.parametrize("t", [1, 2])
def test_counts_that_fill_the_union_are_refused(t):
    # Rows that repeat an entry can count 2(k + 1) shared cells: the weight
    # would divide by zero (or by a wrapped count for more).
    neighbors = np.array([[1, 1], [1, 1]], np.uint32)
    with pytest.raises(ValueError) as excinfo:
        run(neighbors, t)
    assert str(excinfo.value) == ("neighbors rows 0 and 1 share 6 cells, counting repeated entries; "
                                  "fewer than 2 * (k + 1) = 6 are needed")
    # The first cell in cell order is reported, whichever thread meets it:
    # four threads take cells 0-2, 3-5, 6-7 and 8-9.
    neighbors = np.array([[1, 2]] * 5 + [[7, 7]] * 4 + [[1, 2]], np.uint32)
    L = shared_counts(neighbors)
    i, j = np.argwhere(L >= 6)[0]
    assert i == 5
    with pytest.raises(ValueError, match=f"^neighbors rows {i} and {j} share {L[i, j]} cells"):
        run(neighbors, 4)
    # A pair that is not retained is never weighted.
    assert_graph(run(np.array([[1, 1], [1, 1]], np.uint32), t, 7), ([0, 0, 0], [], []))
    # Below the bound, repeats count with multiplicity.
    indptr, indices, data = run(np.array([[1, 1], [0, 1]], np.uint32), t)
    assert_graph((indptr, indices, data), expected_graph(shared_counts(np.array([[1, 1], [0, 1]])), 2, 1))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((FOUR, None, np.zeros(5, np.int64), 1, None), TypeError,
         "cograph() takes exactly 6 positional arguments (5 given)"),
        ((FOUR, None, np.zeros(5, np.int64), 1, b"knn", 1), TypeError,
         "Argument 'neighbors_key' has incorrect type (expected str, got bytes)"),
        # Conversions come first, in argument order; the key's type is tested last.
        ((FOUR, None, np.zeros(5, np.int64), 1, 5, -1), OverflowError, "can't convert negative value to unsigned int"),
        ((FOUR, None, np.zeros(5, np.int64), -1, 5, 1), OverflowError, "can't convert negative value to unsigned int"),
        ((FOUR, None, np.zeros(5, np.int64), 2**32, None, 1), OverflowError,
         "value too large to convert to unsigned int"),
        ((FOUR.astype(np.int64), None, np.zeros(5, np.int64), 1, 5, 1), ValueError,
         "Buffer dtype mismatch, expected 'const unsigned int' but got 'long'"),
        ((FOUR, np.arange(4, dtype=np.int32), np.zeros(5, np.int64), 1, 5, 1), ValueError,
         "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
        ((FOUR, None, None, 1, None, 1), ValueError, "indptr has 0 entries; exactly 5 are needed"),
        ((FOUR[0], None, np.zeros(5, np.int64), 1, None, 1), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ],
    ids=["arg-count", "key-type", "threads-first", "min-first", "min-too-large", "neighbors-dtype", "map-dtype",
         "indptr-none", "neighbors-1d"],
)
def test_argument_errors(args, error, message):
    with pytest.raises(error) as excinfo:
        cg.cograph(*args)
    if message is not None:
        assert str(excinfo.value) == message


def test_arguments_by_keyword_and_key_types():
    indptr = np.zeros(5, np.int64)
    kwargs = dict(neighbors=FOUR, cellchecked_to_full_map=None, indptr=indptr, min_shared_neighbors=1,
                  num_threads=2)
    for key in ("knn", None, np.str_("knn")):
        assert_graph((indptr, *cg.cograph(neighbors_key=key, **kwargs)), run(FOUR))
    read_only = np.zeros(5, np.int64)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        cg.cograph(FOUR, None, read_only, 1, None, 1)


# ---------------------------------------------------------------- signals, short teams

@pytest.mark.teams
def test_signal_after_the_reverse_lists_stops_before_indptr_is_touched():
    # The alarm fires while the reverse lists are built; the check after them
    # runs the handler, whose exception ends the call with indptr untouched.
    # Without that check the handler would only run after the call returned.
    result = run_python(
        f"""
        import signal
        import numpy as np
        from sorvane.{BEST} import cograph as cg
        class Stop(Exception):
            pass
        def handler(signum, frame):
            raise Stop
        signal.signal(signal.SIGALRM, handler)
        rng = np.random.default_rng(0)
        n, k = 500_000, 20
        neighbors = rng.integers(0, n, (n, k), dtype=np.uint32)
        indptr = np.full(n + 1, -7, np.int64)
        try:  # the alarm may come before the call on a busy machine: indptr is untouched then too
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            cg.cograph(neighbors, None, indptr, 1, None, 1)
        except Stop:
            print("stopped", bool((indptr == -7).all()))
        else:
            print("finished")
        """
    )
    assert result.stdout.strip() == "stopped True", result.stderr


@pytest.mark.teams
def test_short_team_gives_the_full_result():
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import cograph as cg
        rng = np.random.default_rng(5)
        n, k = 400, 9
        neighbors = rng.integers(0, n, (n, k), dtype=np.uint32)
        cell_map = rng.choice(1000, n, replace=False).astype(np.int64)
        def run(t, m, rows):
            indptr = np.zeros(rows + 1, np.int64)
            indices, data = cg.cograph(neighbors, m, indptr, 2, None, t)
            return indptr.tobytes(), indices.tobytes(), data.tobytes()
        print(all(run(8, m, r) == run(1, m, r) for m, r in ((None, n), (cell_map, 1000))))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr


# ---------------------------------------------------------------- binding coreops' split at import

STAND_IN = COREOPS_STAND_IN + """
{table}
cg = imported("cograph")
if cg is not None:
    indptr = np.zeros(5, np.int64)
    indices, data = cg.cograph(np.array([[1, 2], [0, 2], [0, 1], [0, 1]], np.uint32), None, indptr, 3, None, 2)
    assert indptr.tolist() == [0, 2, 4, 6, 6] and indices.tolist() == [1, 2, 0, 2, 0, 1]
    print("imported")
"""


@pytest.mark.parametrize(
    "table, expected",
    [
        ("stand_in.__pyx_capi__ = {'__pyx_fuse_0get_thread_offset': split('int'), "
         "'__pyx_fuse_1get_thread_offset': split('long long')}", "imported"),
        (f"stand_in.__pyx_capi__ = {{'get_thread_offset[const int[::1]]': split('int', {SPLIT_ONE_BLANK_LESS!r}), "
         "'__pyx_fuse_0get_thread_offset': split('int'), '__pyx_fuse_1get_thread_offset': split('long long')}",
         f"TypeError: C function sorvane.{BEST}.coreops.get_thread_offset[const int[::1]] has wrong signature "
         f"(expected {SPLIT_SIGNATURE}, got {SPLIT_ONE_BLANK_LESS})"),
        (f"stand_in.__pyx_capi__ = {{'__pyx_fuse_0get_thread_offset': split('int'), "
         f"'__pyx_fuse_1get_thread_offset': split('long long', {SPLIT_ONE_BLANK_LESS!r})}}",
         f"TypeError: C function sorvane.{BEST}.coreops.__pyx_fuse_1get_thread_offset has wrong signature "
         f"(expected {SPLIT_SIGNATURE}, got {SPLIT_ONE_BLANK_LESS})"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int'), "
         "'get_thread_offset[const long long[::1]]': split('long long')}", "imported"),
        ("stand_in.__pyx_capi__ = {'get_thread_offset[const int[::1]]': split('int')}",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function __pyx_fuse_1get_thread_offset"),
    ],
    ids=["numbered-only", "one-blank-bracketed", "one-blank-numbered", "bracketed-only", "missing-key"],
)
def test_import_binds_both_thread_splits(table, expected):
    result = run_python(STAND_IN.format(level=BEST, table=table))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
