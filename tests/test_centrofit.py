"""centrofit: k-means with k-means|| or random seeding. Checked against a NumPy
reference of the Lloyd passes and a Python model of the random streams, bit for
bit between the serial path and every thread count, and on the worked examples,
bad input and interruption."""

import signal
import subprocess
import sys
import math
import time
from fractions import Fraction

import numpy as np
import pytest

import sorvane
from conftest import BESIDE, OVER, one_buffer
from conftest import BEST, COREOPS_STAND_IN, THREADS, error_in_child, load, real_allocator, run_python, traceback_names

cf = load("centrofit")

FLT_MAX = np.float32(3.4028235e38)


def built_levels():
    levels = []
    for level in sorvane.supported_levels():
        try:
            load("centrofit", level)
        except ImportError:
            continue
        levels.append(level)
    return levels


# ---------------------------------------------------------------- models

MULT, INC, MASK = 6364136223846793005, 1442695040888963407, (1 << 64) - 1


def srand(seed):
    return ((seed + INC) * MULT + INC) & MASK


class Pcg:
    """coreops' PCG32 stream, for the draws the seeding makes."""

    def __init__(self, seed):
        self.state = srand(seed & MASK)

    def next(self):
        s = self.state
        self.state = (s * MULT + INC) & MASK
        x = ((s ^ (s >> 18)) >> 27) & 0xFFFFFFFF
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, n):
        m = self.next() * n
        if m & 0xFFFFFFFF < n:
            t = (2**32 - n) % n
            while m & 0xFFFFFFFF < t:
                m = self.next() * n
        return m >> 32


def random_init_rows(n, k, seed):
    """The cells the random initialisation copies, in order."""
    pcg, taken, rows = Pcg(seed), set(), []
    while len(rows) < k:
        b = pcg.randint(n)
        if b not in taken:
            taken.add(b)
            rows.append(b)
    return rows


def lloyd_reference(X, initial, passes):
    """Lloyd passes in float64 from `initial`, then the final assignment."""
    X64 = X.astype(np.float64)
    C = initial.astype(np.float64)
    k = len(C)

    def assign(C):
        d = (X64**2).sum(1)[:, None] - 2 * X64 @ C.T + (C**2).sum(1)[None]
        labels = d.argmin(1)
        return labels, np.bincount(labels, minlength=k)

    for _ in range(passes):
        labels, counts = assign(C)
        assert (counts > 0).all(), "the reference has no relocation"
        C = np.stack([X64[labels == j].mean(0) for j in range(k)])
    labels, counts = assign(C)
    return C, labels, counts


def round32(q):
    """The float32 nearest to the rational q, ties to even."""
    f = np.float32(float(q))
    candidates = [np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - q), int(c.view(np.uint32)) & 1))


def fma32(a, b, c):
    return round32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def lane_norm(x):
    """Squared norm of one float32 row in the documented lane order."""
    s0 = np.float32(x[0] * x[0])
    if len(x) == 1:
        return s0
    y, m = x[1:], len(x) - 1
    whole = 16 * (m // 16)
    lanes = [np.float32(0)] * 16
    for b in range(0, whole, 16):
        lanes = [fma32(y[b + i], y[b + i], lanes[i]) for i in range(16)]
    p = [np.float32(lanes[i] + lanes[i + 8]) for i in range(8)]
    pos = whole
    if m - whole >= 8:
        p = [fma32(y[whole + i], y[whole + i], p[i]) for i in range(8)]
        pos += 8
    q = [np.float32(p[i] + p[i + 4]) for i in range(4)]
    s = np.float32(s0 + np.float32(np.float32(q[0] + q[2]) + np.float32(q[1] + q[3])))
    for i in range(pos, m):
        s = fma32(y[i], y[i], s)
    return s


# ---------------------------------------------------------------- calling


def outputs(n, k, d, cell_norms=True, labels=None):
    return dict(
        cluster_labels=np.zeros(n, np.uint32) if labels is None else labels.copy(),
        centroids=np.full((k, d), -7.0, np.float32),
        centroids_new=np.full((k, d), -7.0, np.float32),
        num_cells_per_cluster=np.zeros(k, np.uint32),
        min_distances=np.zeros(n, np.float32),
        cell_norms=np.zeros(n, np.float32) if cell_norms else np.zeros(0, np.float32),
    )


def run(X, k, *, barbar=True, init_iterations=5, iterations=50, tolerance=1e-4, oversampling=2.0, chunk=1000,
        seed=42, is_mac=False, threads=1, cell_norms=True, labels=None, module=cf):
    out = outputs(len(X), k, X.shape[1], cell_norms, labels)
    p = module.centrofit(X, out["cluster_labels"], out["centroids"], out["centroids_new"],
                         out["num_cells_per_cluster"], out["min_distances"], out["cell_norms"], barbar,
                         init_iterations, iterations, tolerance, oversampling, chunk, seed, is_mac, threads)
    return p, out


def final(p, out):
    """The final centroids: centroids_new after an odd number of passes."""
    return out["centroids_new"] if p % 2 else out["centroids"]


def bits(out):
    return {name: a.tobytes() for name, a in out.items()}


def blobs(rng, n, k, d, spread=100.0):
    centres = rng.uniform(-spread, spread, (k, d)).astype(np.float32)
    truth = rng.integers(0, k, n)
    truth[:k] = np.arange(k)  # every blob has a cell
    X = (centres[truth] + rng.normal(0, 1, (n, d))).astype(np.float32)
    return X, truth


# ---------------------------------------------------------------- against the references


@pytest.mark.parametrize("passes", [1, 2, 5])
@pytest.mark.parametrize("threads", [1, 4])
def test_lloyd_matches_numpy_from_random_cells(rng, passes, threads):
    X, _ = blobs(rng, 3000, 12, 7)
    seed = 1234
    p, out = run(X, 12, barbar=False, iterations=passes, tolerance=0.0, chunk=256, seed=seed, threads=threads)
    assert p == passes
    initial = X[random_init_rows(len(X), 12, seed)]
    assert np.array_equal(out["centroids"] if passes == 1 else initial, initial)
    C, labels, counts = lloyd_reference(X, initial, passes)
    np.testing.assert_array_equal(out["cluster_labels"], labels)
    np.testing.assert_array_equal(out["num_cells_per_cluster"], counts)
    np.testing.assert_allclose(final(p, out), C, rtol=1e-5, atol=1e-4)
    # The other array holds the centroids that pass p assigned against.
    before = initial if passes == 1 else lloyd_reference(X, initial, passes - 1)[0]
    np.testing.assert_allclose(out["centroids_new" if p % 2 == 0 else "centroids"], before, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("barbar", [True, False])
@pytest.mark.parametrize("threads", [1, 3])
def test_outputs_describe_the_final_centroids(rng, barbar, threads):
    X = rng.standard_normal((2500, 9)).astype(np.float32)
    p, out = run(X, 20, barbar=barbar, iterations=6, chunk=300, threads=threads)
    C = final(p, out).astype(np.float64)
    X64 = X.astype(np.float64)
    sq = ((X64[:, None, :] - C[None]) ** 2).sum(-1)
    labels = out["cluster_labels"].astype(np.int64)
    chosen = sq[np.arange(len(X)), labels]
    # The label is the nearest final centroid (up to float32 rounding of the tiles).
    assert (chosen <= sq.min(1) + 1e-4 * (1 + sq.min(1))).all()
    assert (labels == sq.argmin(1)).mean() > 0.999
    np.testing.assert_array_equal(out["num_cells_per_cluster"], np.bincount(labels, minlength=20))
    np.testing.assert_allclose(out["cell_norms"] + out["min_distances"], chosen, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(out["cell_norms"], (X64**2).sum(1), rtol=1e-6)


def test_kmeans_parallel_seeding_finds_separated_blobs(rng):
    X, truth = blobs(rng, 4000, 10, 5, spread=1000.0)
    for threads in (1, 4):
        p, out = run(X, 10, iterations=20, chunk=512, seed=3, threads=threads)
        labels = out["cluster_labels"]
        # One cluster per blob, whatever the numbering.
        pairs = set(zip(truth.tolist(), labels.tolist()))
        assert len(pairs) == 10 and len({b for _, b in pairs}) == 10


def test_kmeans_parallel_with_one_cluster_per_cell_takes_every_cell(rng):
    X = (rng.permutation(12)[:, None] * np.float32(10) + np.arange(3)).astype(np.float32)
    for threads in (1, 3):
        p, out = run(X, 12, iterations=1, chunk=4, threads=threads, init_iterations=2)
        assert sorted(map(tuple, out["centroids"].tolist())) == sorted(map(tuple, X.tolist()))
        assert out["num_cells_per_cluster"].tolist() == [1] * 12


# ---------------------------------------------------------------- squared norms


@pytest.mark.parametrize("d", [1, 16, 17, 25, 40])
def test_cell_norms_follow_the_lane_order(rng, d):
    # Magnitudes spread over six decades, so another order changes the last bits.
    X = (rng.standard_normal((60, d)) * 10.0 ** rng.uniform(-3, 3, (60, d))).astype(np.float32)
    expected = np.array([lane_norm(row) for row in X], np.float32)
    for threads, is_mac in ((1, False), (1, True), (3, False)):
        _, out = run(X, 2, barbar=False, iterations=1, chunk=7, threads=threads, is_mac=is_mac)
        assert out["cell_norms"].tobytes() == expected.tobytes()
    if d == 40:
        naive = (X * X).astype(np.float32).cumsum(1, dtype=np.float32)[:, -1]
        assert naive.tobytes() != expected.tobytes()  # the fixture tells orders apart


def test_cell_norms_of_special_rows():
    X = np.array([[1, 2, 3], [3, 4, 12]], np.float32)
    _, out = run(X, 1, barbar=False, iterations=1)
    assert out["cell_norms"].tolist() == [14.0, 169.0]
    # Squares below float32's range: the norms round to 0 (the cells are
    # scaled by 2^133 to be computed, and the norms back).
    X = np.full((3, 3), 1e-40, np.float32)
    for threads, is_mac in PATHS:
        _, out = run(X, 1, barbar=False, threads=threads, is_mac=is_mac, chunk=1)
        assert out["cell_norms"].tolist() == [0.0] * 3
        assert (out["centroids"] == X[0]).all() and (out["centroids_new"] == X[0]).all()
    # A non-finite cell is refused, not given a norm.
    X = np.array([[1, 2, 3], [np.nan, 0, 0], [0, np.inf, 0], [0, 0, -np.inf], [3, 4, 12]], np.float32)
    with pytest.raises(ValueError, match=r"^X\[3\] = nan is not finite \(cell 1, component 0\)$"):
        run(X, 1, barbar=False, iterations=1)


# ---------------------------------------------------------------- every path gives the same bits

PATH_CASES = {
    # name: (cells, clusters, dimensions, chunk, cell norms stored)
    "short last chunk": (2345, 16, 6, 500, True),
    "tiles 262, 262, 76": (3500, 600, 4, 1000, True),
    "no cell norms": (1800, 25, 11, 256, False),
    "one tile per cluster": (700, 5, 3, 300000, True),
    "many small chunks, finished out of order": (3001, 40, 9, 7, True),
}


@pytest.mark.parametrize("barbar", [True, False], ids=["kmeans||", "random"])
@pytest.mark.parametrize("case", PATH_CASES)
def test_every_path_gives_the_same_bits(rng, capfd, case, barbar):
    n, k, d, chunk, norms = PATH_CASES[case]
    X = rng.standard_normal((n, d)).astype(np.float32)
    X[: n // 3] += 4  # some structure, so passes move
    kwargs = dict(barbar=barbar, iterations=8, tolerance=1e-6, chunk=chunk, cell_norms=norms)
    p0, serial = run(X, k, **kwargs)
    for threads, is_mac in [(1, True)] + [(t, False) for t in THREADS if t > 1]:
        p, out = run(X, k, threads=threads, is_mac=is_mac, **kwargs)
        assert p == p0 and bits(out) == bits(serial), (threads, is_mac)
    if not norms:
        p, full = run(X, k, **{**kwargs, "cell_norms": True})
        assert p == p0 and all(bits(full)[a] == bits(serial)[a] for a in bits(serial) if a != "cell_norms")
    assert "OpenBLAS" not in capfd.readouterr().err


def test_levels_give_the_same_bits(rng):
    X = rng.standard_normal((1500, 13)).astype(np.float32)
    results = {}
    for level in built_levels():
        module = load("centrofit", level)
        results[level] = [(p, bits(out)) for p, out in
                          (run(X, 30, barbar=b, iterations=5, chunk=200, threads=t, module=module)
                           for b in (True, False) for t in (1, 3))]
    assert all(r == results[BEST] for r in results.values())


@pytest.mark.teams
def test_short_team_gives_the_serial_result():
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import centrofit as cf
        X = np.random.default_rng(8).standard_normal((3000, 8)).astype(np.float32)
        def run(t, barbar):
            out = [np.zeros(3000, np.uint32), np.zeros((40, 8), np.float32), np.zeros((40, 8), np.float32),
                   np.zeros(40, np.uint32), np.zeros(3000, np.float32), np.zeros(3000, np.float32)]
            p = cf.centrofit(X, *out, barbar, 4, 6, 1e-5, 2.0, 250, 9, False, t)
            return p, [o.tobytes() for o in out]
        print(all(run(8, b) == run(1, b) for b in (True, False)))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr
    assert "OpenBLAS" not in result.stderr


# ---------------------------------------------------------------- worked examples


@pytest.mark.parametrize("k, rows", [(1, [9]), (3, [9, 4, 5])])
def test_random_cells_of_seed_zero(k, rows):
    X = (np.arange(10, dtype=np.float32)[:, None] * [1, 10]).astype(np.float32)
    assert random_init_rows(10, k, 0) == rows
    for threads, is_mac in ((1, False), (1, True)):
        p, out = run(X, k, barbar=False, iterations=1, seed=0, chunk=2, threads=threads, is_mac=is_mac)
        assert p == 1
        np.testing.assert_array_equal(out["centroids"], X[rows])


def tie_fixture(seed):
    """Cells 3 and 7 of the random initialisation at (0, 0) and (2, 0); two
    cells at (1, ±1) lie at equal distance from both, and a cell at (−2, 0)
    balances them so that centroid 3 stays at (0, 0)."""
    rows = random_init_rows(11, 8, seed)
    X = np.zeros((11, 2), np.float32)
    for i, r in enumerate(rows):
        X[r] = (100.0 * (i + 1), 100.0)
    X[rows[3]] = (0, 0)
    X[rows[7]] = (2, 0)
    rest = [c for c in range(11) if c not in rows]
    X[rest] = [(1, 1), (1, -1), (-2, 0)]
    return X, rest


@pytest.mark.parametrize("chunk", [1000, 65536], ids=["one tile", "clusters 3 and 7 in different tiles"])
@pytest.mark.parametrize("threads, is_mac", [(1, False), (1, True)])
def test_a_tie_goes_to_the_lower_cluster(chunk, threads, is_mac):
    X, (a, b, balance) = tie_fixture(5)
    p, out = run(X, 8, barbar=False, iterations=3, tolerance=0.0, seed=5, chunk=chunk, threads=threads, is_mac=is_mac)
    assert out["cluster_labels"][[a, b, balance]].tolist() == [3, 3, 3]
    assert out["min_distances"][[a, b]].tolist() == [0.0, 0.0]
    np.testing.assert_array_equal(final(p, out)[[3, 7]], [[0, 0], [2, 0]])


def test_one_pass_leaves_the_centroids_in_centroids_new(rng):
    X, _ = blobs(rng, 500, 4, 3)
    p, out = run(X, 4, barbar=False, iterations=1, seed=2)
    assert p == 1
    initial = X[random_init_rows(500, 4, 2)]
    np.testing.assert_array_equal(out["centroids"], initial)
    np.testing.assert_allclose(out["centroids_new"], lloyd_reference(X, initial, 1)[0], rtol=1e-5, atol=1e-5)


def test_convergence_test_and_final_centroids_by_parity(rng):
    X, _ = blobs(rng, 800, 5, 3)
    # A huge tolerance stops at the first test, after pass 2: centroids hold them.
    p, out = run(X, 5, tolerance=1e30, iterations=10)
    assert p == 2
    assert np.array_equal(final(p, out), out["centroids"])
    # Tolerance 0 stops only when the objective rises; a settled clustering
    # keeps it equal, so the pass limit ends the loop.
    p, out = run(X, 5, tolerance=0.0, iterations=9)
    assert p == 9
    # A NaN tolerance never stops the loop either.
    assert run(X, 5, tolerance=np.nan, iterations=4)[0] == 4


def three_rows(n=1500):
    X = np.zeros((n, 4), np.float32)
    X[n // 3: 2 * n // 3] = 1.0
    X[2 * n // 3:] = [3, 0, -2, 5]
    return X


def seed_drawing_all_three_rows(X):
    for seed in range(100):
        if len({tuple(X[r]) for r in random_init_rows(len(X), 10, seed)}) == 3:
            return seed
    raise AssertionError("no seed draws all three rows")


def too_few(k, distinct=None):
    """The message of fewer distinct rows than clusters: random cells give
    their number, k-means|| none."""
    number = "" if distinct is None else f" ({distinct:,})"
    return (f"num_clusters ({k:,}) is greater than the number of cells with distinct principal component "
            f"loadings{number}; decrease num_clusters")


@pytest.mark.parametrize("threads, is_mac", [(1, False), (1, True), (4, False)])
def test_too_few_distinct_cells(threads, is_mac):
    X = three_rows()
    seed = seed_drawing_all_three_rows(X)
    for barbar, message in ((False, too_few(10, 3)), (True, too_few(10))):
        with pytest.raises(ValueError) as excinfo:
            run(X, 10, barbar=barbar, seed=seed, threads=threads, is_mac=is_mac)
        assert str(excinfo.value) == message


@pytest.mark.parametrize("X, k", [(np.ones((50, 3), np.float32), 1), (np.ones((50, 3), np.float32), 2),
                                  (np.ones((50, 3), np.float32), 50), (np.ones((1, 3), np.float32), 1)],
                         ids=["equal", "equal, k = 2", "equal, k = n", "one cell"])
@pytest.mark.parametrize("threads, is_mac", [(1, False), (1, True), (2, False)])
def test_kmeans_parallel_needs_distinct_cells(X, k, threads, is_mac):
    # Whatever the clusters: the first centre finds no distance.
    with pytest.raises(ValueError, match="^all cells have the same principal component loadings$") as excinfo:
        run(X, k, threads=threads, is_mac=is_mac, chunk=10)
    parallel = min(threads, -(-len(X) // 10)) > 1 or is_mac
    step = "centrofit_barbar_init_parallel" if parallel else "centrofit_barbar_init"
    assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.centrofit.{step}"


def test_thousands_separators_in_messages():
    X = np.zeros((1_234_567, 1), np.float32)
    X[::2] = 1.0
    with pytest.raises(ValueError) as excinfo:
        run(X, 1001, barbar=True, chunk=100_000, threads=2)
    assert str(excinfo.value).startswith("num_clusters (1,001) is greater")


# ---------------------------------------------------------------- bad input


def good_arrays(n=20, k=4, d=3):
    X = np.random.default_rng(1).standard_normal((n, d)).astype(np.float32)
    return [X, *outputs(n, k, d).values()]


def call(arrays, barbar=False, init=5, iterations=5, tol=1e-4, over=2.0, chunk=8, seed=1, is_mac=False, threads=1):
    return cf.centrofit(*arrays, barbar, init, iterations, tol, over, chunk, seed, is_mac, threads)


def replaced(position, value, n=20, k=4, d=3):
    arrays = good_arrays(n, k, d)
    arrays[position] = value
    return arrays


def over_labels(position):
    """The good arrays with output `position` a view of cluster_labels' memory."""
    arrays = good_arrays()
    target = arrays[position]
    arrays[position] = arrays[1].view(target.dtype)[:target.size].reshape(target.shape)
    return arrays


BAD_INPUT = {
    "chunk_size 0": (lambda: call(good_arrays(), chunk=0), "chunk_size must be at least 1"),
    # A tolerance of NaN never stops the passes, and 0 would wrap the limit.
    "no Lloyd passes": (lambda: call(good_arrays(), iterations=0),
                        "num_centrofit_iterations must be at least 1"),
    "is_mac without threads": (lambda: call(good_arrays(), is_mac=True, threads=0), "num_threads must be at least 1"),
    "one-column X": (lambda: call(replaced(0, np.ones((20, 1), np.float32))),
                     "got differing extents in dimension 0 (got 3 and 1)"),
    "wider X": (lambda: call(replaced(0, np.ones((20, 5), np.float32))),
                "got differing extents in dimension 0 (got 3 and 5)"),
    "no dimensions": (lambda: call(good_arrays(d=0)), "Cannot create native.array from NULL pointer"),
    "centroids_new rows": (lambda: call(replaced(3, np.zeros((5, 3), np.float32))),
                           "centroids_new has 5 rows; centroids has 4"),
    "centroids_new columns": (lambda: call(replaced(3, np.zeros((4, 2), np.float32))),
                              "centroids_new has 2 columns; centroids has 3"),
    "cluster_labels short": (lambda: call(replaced(1, np.zeros(19, np.uint32))),
                             "cluster_labels has 19 entries; at least 20 are needed"),
    "counts short": (lambda: call(replaced(4, np.zeros(3, np.uint32))),
                     "num_cells_per_cluster has 3 entries; at least 4 are needed"),
    "min_distances short": (lambda: call(replaced(5, None)), "min_distances has 0 entries; at least 20 are needed"),
    "cell_norms short": (lambda: call(replaced(6, np.zeros(2, np.float32))),
                         "cell_norms has 2 entries; at least 20 are needed"),
    "no clusters": (lambda: call(good_arrays(k=0), barbar=True), "Cannot create native.array from NULL pointer"),
    "more clusters than cells": (lambda: call(good_arrays(n=10, k=11)), "num_clusters = 11 is outside [1, 10]"),
    # The relocation reads the labels the assignment wrote, after these are written.
    "centroids over the labels": (lambda: call(over_labels(2)), "centroids shares memory with cluster_labels"),
    "centroids_new over the labels": (lambda: call(over_labels(3)), "centroids_new shares memory with cluster_labels"),
    "counts over the labels": (lambda: call(over_labels(4)),
                               "num_cells_per_cluster shares memory with cluster_labels"),
    "min_distances over the labels": (lambda: call(over_labels(5)), "min_distances shares memory with cluster_labels"),
}


CENTROFIT_OVER = """
import test_centrofit as t
arrays = t.good_arrays()
arrays[{first}], arrays[{second}] = sharing(arrays[{first}], arrays[{second}])
t.call(arrays, barbar={barbar}, threads={threads})
"""


@pytest.mark.parametrize("first, second, message", [
    (0, 3, "centroids_new shares memory with X"),
    (0, 2, "centroids shares memory with X"),
    (0, 6, "cell_norms shares memory with X"),
    (2, 5, "min_distances shares memory with centroids"),
])
@pytest.mark.parametrize("barbar, threads", [(False, 1), (True, 3)])
def test_outputs_over_the_cells_are_refused(first, second, message, barbar, threads):
    # In a child: every pass reads the cells again, so an output written over
    # them would change the clustering as it runs.
    assert error_in_child(CENTROFIT_OVER.format(first=first, second=second, barbar=barbar, threads=threads)) == \
        f"ValueError: {message}"




NAMES = ["X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances", "cell_norms"]
CENTROFIT_PATHS = [dict(barbar=False, threads=1), dict(barbar=True, threads=3), dict(barbar=True, is_mac=True)]


def laid_out(output, other, layout):
    """The good arrays, by name, with `output` and `other` in one buffer."""
    arrays = dict(zip(NAMES, good_arrays()))
    arrays[output], arrays[other] = one_buffer(arrays[output], arrays[other], layout)
    return arrays


@pytest.mark.parametrize("output, other", [("min_distances", "X"), ("cluster_labels", "X"),
                                           ("centroids_new", "centroids")])
@pytest.mark.parametrize("layout", OVER)
def test_outputs_over_an_argument_are_refused_with_nothing_written(output, other, layout):
    for path in CENTROFIT_PATHS:
        arrays = laid_out(output, other, OVER[layout])
        before = {name: a.copy() for name, a in arrays.items()}
        with pytest.raises(ValueError) as excinfo:
            call(list(arrays.values()), **path)
        assert str(excinfo.value) == f"{output} shares memory with {other}"
        assert all(arrays[name].tobytes() == a.tobytes() for name, a in before.items())


@pytest.mark.parametrize("output, other", [("min_distances", "X"), ("centroids_new", "centroids")])
@pytest.mark.parametrize("layout", BESIDE)
def test_outputs_beside_an_argument(output, other, layout):
    for path in CENTROFIT_PATHS:
        separate = good_arrays()
        passes = call(separate, **path)
        arrays = laid_out(output, other, BESIDE[layout])
        assert call(list(arrays.values()), **path) == passes
        assert bits(dict(zip(NAMES, arrays.values()))) == bits(dict(zip(NAMES, separate)))


def test_labels_whose_unused_end_lies_over_the_cells():
    # Only the first n labels are written.
    separate = good_arrays()
    passes = call(separate, barbar=True, threads=3)
    arrays = dict(zip(NAMES, good_arrays()))
    X = arrays["X"]
    arrays["cluster_labels"], arrays["X"] = one_buffer(np.empty(len(X) + 2, np.uint32), X, lambda o, x: o.nbytes - 8)
    assert call(list(arrays.values()), barbar=True, threads=3) == passes
    assert arrays["cluster_labels"][:len(X)].tobytes() == separate[1].tobytes()
    assert arrays["X"].tobytes() == separate[0].tobytes()


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_is_refused_before_any_work(case):
    fn, message = BAD_INPUT[case]
    with pytest.raises(ValueError) as excinfo:
        fn()
    assert str(excinfo.value) == message


def test_refusals_write_nothing():
    arrays = good_arrays(n=10, k=11)
    before = [a.copy() for a in arrays]
    for threads in (1, 4):
        with pytest.raises(ValueError):
            call(arrays, barbar=True, threads=threads)
    assert all(np.array_equal(a, b) for a, b in zip(arrays, before))


@pytest.mark.parametrize("barbar", [True, False])
@pytest.mark.parametrize("is_mac, threads", [(False, 1), (True, 4)])
def test_no_cells(barbar, is_mac, threads):
    # No cells: the serial path's initialisation fails, whatever is_mac says.
    with pytest.raises(ValueError, match="^Cannot create native.array from NULL pointer$") as excinfo:
        call([np.zeros((0, 3), np.float32), *outputs(0, 4, 3).values()], barbar=barbar, is_mac=is_mac,
             threads=threads)
    step = "centrofit_barbar_init" if barbar else "centrofit_random_init"
    assert traceback_names(excinfo)[-2:] == [f"sorvane.{BEST}.centrofit.centrofit", f"sorvane.{BEST}.centrofit.{step}"]


@pytest.mark.parametrize("threads, is_mac", [(1, False), (1, True), (3, False)])
def test_a_cell_without_distances_is_refused(threads, is_mac):
    # A NaN cell has no distance to any centroid: it is refused before any
    # work, with its entry label left as it was.
    X = np.repeat(np.arange(4, dtype=np.float32)[:, None] * 10, 5, 0) + np.zeros((1, 2), np.float32)
    X[7] = np.nan
    labels = np.zeros(20, np.uint32)
    labels[7] = 1_000_000
    with pytest.raises(ValueError, match=r"^X\[14\] = nan is not finite \(cell 7, component 0\)$"):
        run(X, 4, barbar=False, iterations=2, chunk=6, labels=labels, threads=threads, is_mac=is_mac)


def test_the_first_non_finite_cell_is_reported_at_every_thread_count():
    # Two NaN cells in chunks far apart: the error names the first of them.
    X = np.repeat(np.arange(4, dtype=np.float32)[:, None] * 10, 10, 0) + np.zeros((1, 2), np.float32)
    X[[9, 33]] = np.nan
    for threads, is_mac in [(1, False), (1, True)] + [(t, False) for t in THREADS if t > 1]:
        for barbar in (False, True):
            with pytest.raises(ValueError, match=r"^X\[18\] = nan is not finite \(cell 9, component 0\)$"):
                run(X, 4, barbar=barbar, chunk=2, threads=threads, is_mac=is_mac)


@pytest.mark.parametrize("threads, is_mac", [(1, False), (1, True), (2, False)])
def test_kmeans_parallel_that_cannot_draw_ends(rng, threads, is_mac):
    X = rng.standard_normal((300, 4)).astype(np.float32)
    first = Pcg(42 - 1).randint(300)
    # 1e-30 keeps every draw product below the smallest non-zero uniform.
    for oversampling in (0.0, -1.0, 1e-30, np.nan):
        # No cell can be drawn: one candidate serves one cluster ...
        p, out = run(X, 1, oversampling=oversampling, iterations=1, threads=threads, is_mac=is_mac, chunk=50)
        np.testing.assert_array_equal(out["centroids"][0], X[first])
        # ... and for more, every cell becomes a candidate after the first
        # centre, in cell order, and the reduction picks among them all.
        out = outputs(300, 2, 4)
        cf.centrofit(X, *out.values(), True, 5, 1, 0.0, oversampling, 50, 42, is_mac, threads)
        candidates = [first] + [j for j in range(300) if j != first]
        np.testing.assert_array_equal(out["centroids"][0], X[candidates[Pcg(42 - 2).randint(300)]])
        rows = {tuple(x) for x in X.tolist()}
        assert {tuple(c) for c in out["centroids"].tolist()} <= rows and len(set(map(tuple, out["centroids"].tolist()))) == 2


OVERSAMPLING_ENDS = """
import resource
import numpy as np
from sorvane.{level} import centrofit as cf

def km(X, k, init, over, threads, is_mac, chunk):
    n, d = X.shape
    out = [np.zeros(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32), np.empty(k, np.uint32),
           np.empty(n, np.float32), None]
    p = cf.centrofit(X, *out, True, init, 25, 1e-4, over, chunk, 0, is_mac, threads)
    return out[3].tolist(), sorted(map(tuple, (out[2] if p % 2 else out[1]).tolist()))

km(np.arange(8, dtype=np.float32).reshape(4, 2), 2, 5, 2.0, 2, False, 1)  # threads and BLAS up
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
for n, init, over in {cases}:
    X = np.random.default_rng(4).normal(size=(n, 30)).astype(np.float32)
    for threads, is_mac, chunk in ((1, False, 256), (1, True, 256), (2, False, 1)):
        print(km(X, n, init, over, threads, is_mac, chunk) == ([1] * n, sorted(map(tuple, X.tolist()))))
"""


@pytest.mark.teams
@real_allocator
@pytest.mark.parametrize("cases", [
    # Cell 0 draws from one stream in every pass: once it alone is left, a
    # draw product below its uniform never draws it, and the passes went on
    # (until a uniform of 0 drew a candidate again, hundreds of millions of
    # passes later).
    [(3, 5, 0.2)],
    # Every cell on a candidate, and the rounding residues sum below 0: the
    # sampling factor turned negative, the same cells were drawn in every
    # pass, and the candidate list grew without bound.
    [(2, 1, 0.5)],
], ids=["cell 0 left", "a negative total"])
def test_kmeans_parallel_oversampling_ends(cases):
    # In a child with a time limit and little address space: each call ends,
    # with every cell a cluster of its own.
    result = run_python(OVERSAMPLING_ENDS.format(level=BEST, cases=cases), timeout=600)
    assert result.stdout.split() == ["True"] * 3 * len(cases), result.stderr


SEEDING_MEMORY = """
import resource
import numpy as np
from sorvane.{level} import centrofit as cf

def km(n, threads, is_mac, chunk):
    X = np.random.default_rng(1).standard_normal((n, 4)).astype(np.float32)
    out = [np.zeros(n, np.uint32), np.empty((50, 4), np.float32), np.empty((50, 4), np.float32),
           np.empty(50, np.uint32), np.empty(n, np.float32), None]
    cf.centrofit(X, *out, True, 5, 1, 1e-4, 1e6, chunk, 0, is_mac, threads)

km(100, 2, False, 10)  # threads and BLAS up
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
for threads, is_mac, chunk in ((1, False, 40000), (1, True, 40000), (2, False, 20000)):
    try:
        km(40000, threads, is_mac, chunk)
        print("no error")
    except MemoryError:
        print("MemoryError")
"""


@pytest.mark.teams
@real_allocator
def test_kmeans_parallel_out_of_memory_raises():
    # Every cell drawn in the first pass: the distance block of a chunk
    # against them (GBs) cannot be had, in the calling thread or in a
    # region's share, and the MemoryError reaches the caller.
    result = run_python(SEEDING_MEMORY.format(level=BEST), timeout=600)
    assert result.stdout.split() == ["MemoryError"] * 3, result.stderr


def copies_of(rng, distinct, copies, d=3):
    return np.tile(rng.standard_normal((distinct, d)).astype(np.float32), (copies, 1))


# Every cell on a candidate ends the oversampling; the error comes only when the
# cells have fewer distinct rows than clusters.
@pytest.mark.parametrize("make, k, oversampling, error", [
    (lambda rng: copies_of(rng, 9, 4), 3, 2.0, False),
    (lambda rng: copies_of(rng, 9, 4), 9, 2.0, False),
    (lambda rng: copies_of(rng, 9, 4), 10, 2.0, True),
    (lambda rng: rng.standard_normal((300, 4)).astype(np.float32), 6, 1e4, False),
    (lambda rng: copies_of(rng, 5, 60, d=4), 6, 1e4, True),
], ids=["copies k3", "copies k9", "copies k10", "every cell drawn", "every cell drawn, too few rows"])
@pytest.mark.parametrize("threads, is_mac", [(1, False), (1, True), (3, False)])
def test_kmeans_parallel_with_every_cell_on_a_candidate(rng, make, k, oversampling, error, threads, is_mac):
    X = make(rng)
    for seed in range(6):
        if error:
            with pytest.raises(ValueError) as excinfo:
                run(X, k, oversampling=oversampling, seed=seed, threads=threads, is_mac=is_mac, chunk=7)
            assert str(excinfo.value) == too_few(k)
            continue
        p, out = run(X, k, oversampling=oversampling, iterations=20, seed=seed, threads=threads, is_mac=is_mac,
                     chunk=7)
        assert out["num_cells_per_cluster"].min() > 0
        assert len({tuple(c) for c in final(p, out).tolist()}) == k


def uniform(state_seed):
    return np.float32(Pcg(state_seed).next()) * np.float32(2.0**-32)


def test_kmeans_parallel_candidate_drawn_twice():
    # A stream whose first output is 0 draws u = 0, which takes a cell at
    # distance 0 again. Cell 0 draws from srand(seed) in every pass, so with
    # such a seed it is drawn in pass 1 and again in pass 2, and a cell far from
    # the first centre's neighbour makes four candidates of three cells.
    def unshift(t):  # inverse of t ^ (t >> 18)
        return t ^ (t >> 18) ^ (t >> 36) ^ (t >> 54)

    for high in range(32):
        state = unshift(high << 59)  # output ((s ^ s >> 18) >> 27) is 0
        seed = ((state - srand(0)) * pow(MULT, -1, 1 << 64)) & MASK
        first = Pcg(seed - 1).randint(3)
        if first != 0 and uniform(seed + 3 - first) > 0.01:
            break
    assert srand(seed) == state and uniform(seed) == 0
    X = np.zeros((3, 2), np.float32)
    X[0] = (1000, 0)   # drawn by u = 0 in pass 1 and pass 2
    X[3 - first] = (1, 0)  # too close to the first centre for pass 1, drawn in pass 2
    for threads, is_mac in ((1, False), (1, True), (2, False)):
        out = outputs(3, 2, 2)
        guarded = np.full(6, 123.0, np.float32)
        out["min_distances"] = guarded[:3]
        p = cf.centrofit(X, *out.values(), True, 2, 1, 0.0, 1.0, 10, seed, is_mac, threads)
        assert guarded[3:].tolist() == [123.0] * 3  # nothing written past min_distances
        assert {tuple(c) for c in out["centroids"].tolist()} <= {tuple(x) for x in X.tolist()}
        assert out["num_cells_per_cluster"].sum() == 3


# ---------------------------------------------------------------- every input computed soundly or refused

PATHS = [(1, False), (1, True), (3, False)]


def both_seedings_on_every_path():
    return [(barbar, threads, is_mac) for barbar in (True, False) for threads, is_mac in PATHS]


# Fewer distinct rows than clusters (-0 as +0) leave a cluster empty whatever
# the seeding: refused before any work, after random cells with the number of
# distinct rows, after k-means|| in its own words (rows all equal: see
# test_kmeans_parallel_needs_distinct_cells).
FEWER_ROWS = {
    "15 rows, k-means|| seed 2": (lambda rng: copies_of(rng, 15, 20, d=2), 16, True, 2, 15),
    "15 rows, k-means|| seed 0": (lambda rng: copies_of(rng, 15, 20, d=2), 16, True, 0, 15),
    "9 rows, random cells": (lambda rng: copies_of(rng, 9, 5, d=2), 10, False, 0, 9),
    "-0 and +0": (lambda rng: np.array([[0, 1], [-0.0, 1], [2, 0], [2, -0.0]], np.float32), 3, False, 0, 2),
    "rows all equal, random cells": (lambda rng: np.full((6, 2), 3.5, np.float32), 2, False, 0, 1),
}


@pytest.mark.parametrize("case", FEWER_ROWS)
@pytest.mark.parametrize("threads, is_mac", PATHS)
def test_fewer_distinct_rows_than_clusters(rng, case, threads, is_mac):
    make, k, barbar, seed, distinct = FEWER_ROWS[case]
    X = make(rng)
    assert len({tuple(x) for x in (X + 0).tolist()}) == distinct
    for seed in range(seed, seed + 3):
        with pytest.raises(ValueError) as excinfo:
            run(X, k, barbar=barbar, init_iterations=2, seed=seed, threads=threads, is_mac=is_mac, chunk=7)
        assert str(excinfo.value) == too_few(k, None if barbar else distinct)


@pytest.mark.parametrize("threads, is_mac", PATHS)
def test_the_final_assignment_may_leave_a_cluster_empty(threads, is_mac):
    # From cells 2, 0 and 4, one pass moves the centroids to (4, 0), (1, -1)
    # and (-1, -3); the final assignment, which no relocation follows, then
    # gives cluster 1 no cell (cell 1 ties with cluster 0), and it is
    # returned empty.
    X = np.array([[0, -3], [2, 1], [4, -4], [4, 4], [-1, -3]], np.float32)
    assert random_init_rows(5, 3, 4523) == [2, 0, 4]
    p, out = run(X, 3, barbar=False, iterations=1, seed=4523, chunk=2, threads=threads, is_mac=is_mac)
    assert p == 1
    assert out["centroids"].tolist() == X[[2, 0, 4]].tolist()
    assert out["centroids_new"].tolist() == [[4, 0], [1, -1], [-1, -3]]
    assert out["cluster_labels"].tolist() == [2, 0, 0, 0, 2]
    assert out["num_cells_per_cluster"].tolist() == [3, 0, 2]
    assert (out["cell_norms"] + out["min_distances"]).tolist() == [1, 5, 16, 16, 0]


@pytest.mark.parametrize("barbar, threads, is_mac", both_seedings_on_every_path())
def test_rows_that_float32_distances_cannot_tell_apart(barbar, threads, is_mac):
    # Three distinct rows whose differences square to below float32's range:
    # every cell lies on one centroid, and no number of distinct rows would
    # be true of them. The fourth row keeps their offset from drowning the
    # spread, so the cells are used as they are (translated by their mean,
    # the three alone are told apart: see the next test).
    X = np.array([[1, 0], [1, 2.0**-80], [1, 2.0**-79], [-1, 0]], np.float32)
    with pytest.raises(ValueError) as excinfo:
        run(X, 3, barbar=barbar, threads=threads, is_mac=is_mac, chunk=1)
    assert str(excinfo.value) == ("num_clusters (3) is greater than the number of cells that float32 distances tell "
                                  "apart; decrease num_clusters")
    if not barbar and threads == 1 and not is_mac:
        assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.centrofit.relocate_empty_clusters"


def column_means(X):
    """The column means in float64, rounded once to float32."""
    return np.array([math.fsum(column) / len(X) for column in X.T.astype(np.float64)], np.float32)


def float64_objective(X, labels, C):
    """The squared distances of the cells to the centroids they are labelled
    with, and to their nearest centroid, summed in float64."""
    X64, C64 = X.astype(np.float64), C.astype(np.float64)
    squares = ((X64[:, None, :] - C64[None]) ** 2).sum(-1)
    return squares[np.arange(len(X)), labels.astype(np.int64)].sum(), squares.min(1).sum()


SUBNORMAL_SPREAD = np.array([[1, 0], [1, 2.0**-128], [1, 2.0**-127], [1, 3 * 2.0**-128]], np.float32)


def assert_squared_distances(X, p, out):
    """cell_norms + min_distances is each cell's squared distance to its final
    centroid (float64 from X and the centroids), to the rounding of a float32
    of the norm's size."""
    C = final(p, out).astype(np.float64)
    squares = ((X.astype(np.float64) - C[out["cluster_labels"].astype(np.int64)]) ** 2).sum(1)
    norms = out["cell_norms"].astype(np.float64)
    error = np.abs(norms + out["min_distances"].astype(np.float64) - squares)
    assert (error <= 2.0**-23 * (norms + squares)).all(), (error.max(), squares.mean())


# Rows that share an offset far larger than their spread: the partial
# distances |c|² − 2·x·c round at about 2^-24·|x|², so the distances they rank
# drowned in it (labels near random, clusters empty at return, or rows told
# apart by nothing). The call works on X − μ.
OFFSET = {
    "unit noise around 1e4": (lambda rng: 1e4 + rng.standard_normal((30, 8)), 4),
    "spread 5 around 100": (lambda rng: 100 + 5 * rng.standard_normal((200, 4)), 4),
    "blobs around -3e5": (lambda rng: blobs(rng, 300, 6, 5, spread=10.0)[0] - 3e5, 6),
    "one column at 5e3": (lambda rng: rng.standard_normal((200, 4)) + [0, 0, 5e3, 0], 5),
    "2^-80 apart at 1, translated then scaled": (lambda rng: np.array([[1, 0], [1, 2.0**-80], [1, 2.0**-79]]), 2),
    "unit noise times 1e14 around 1e18, scaled then translated": (
        lambda rng: 1e18 + 1e14 * rng.standard_normal((40, 4)), 3),
    # A spread below the normal floats: the translated cells are scaled by
    # 2^128, a power of two beyond float32.
    "2^-128 apart at 1, translated then scaled past float32": (lambda rng: SUBNORMAL_SPREAD, 2),
    "three rows 2^-128 apart at 1, k = 3": (lambda rng: SUBNORMAL_SPREAD[:3], 3),
}


@pytest.mark.parametrize("case", OFFSET)
@pytest.mark.parametrize("barbar, threads, is_mac", both_seedings_on_every_path())
def test_rows_far_from_their_spread_are_computed_as_translated(case, barbar, threads, is_mac):
    make, k = OFFSET[case]
    X = make(np.random.default_rng(7)).astype(np.float32)
    mean = column_means(X)
    translated = (X - mean).astype(np.float32)
    for seed in range(3):
        kwargs = dict(barbar=barbar, seed=seed, threads=threads, is_mac=is_mac, chunk=7)
        p0, reference = run(translated, k, **kwargs)
        p, out = run(X, k, **kwargs)
        # Labels, counts and passes of the translated cells; the centroids
        # plus μ; the caller's own norms, and distances that complete them.
        assert p == p0
        for name in ("cluster_labels", "num_cells_per_cluster"):
            assert out[name].tobytes() == reference[name].tobytes(), name
        for name in ("centroids", "centroids_new"):
            assert out[name].tobytes() == (reference[name] + mean).astype(np.float32).tobytes(), name
        np.testing.assert_allclose(out["cell_norms"], (X.astype(np.float64) ** 2).sum(1), rtol=1e-6)
        assert_squared_distances(X, p, out)
        assert np.isfinite(out["centroids"]).all() and np.isfinite(out["centroids_new"]).all()
        assert out["num_cells_per_cluster"].min() > 0
        labelled, nearest = float64_objective(X, out["cluster_labels"], final(p, out))
        assert labelled <= nearest * (1 + 1e-4)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("barbar, threads, is_mac", both_seedings_on_every_path())
def test_a_non_finite_entry_is_refused(value, barbar, threads, is_mac):
    X = np.random.default_rng(3).standard_normal((50, 4)).astype(np.float32)
    X[13, 2] = value
    with pytest.raises(ValueError) as excinfo:
        run(X, 5, barbar=barbar, threads=threads, is_mac=is_mac, chunk=7)
    assert str(excinfo.value) == f"X[54] = {value} is not finite (cell 13, component 2)"


@pytest.mark.parametrize("barbar, threads, is_mac", both_seedings_on_every_path())
def test_the_labels_on_entry_are_never_read(barbar, threads, is_mac):
    # cluster_labels is an output: whatever it holds on entry, the same bits
    # come back. The cells' spread lies below the normal floats, where a scale
    # gone wrong leaves them no distances, and so their entry labels.
    results = [run(SUBNORMAL_SPREAD, 2, barbar=barbar, threads=threads, is_mac=is_mac, chunk=1,
                   labels=np.array(entry, np.uint32)) for entry in ([0] * 4, [0, 1, 0, 1], [7] * 4, [2**32 - 1] * 4)]
    assert all(p == results[0][0] and bits(out) == bits(results[0][1]) for p, out in results)
    assert sorted(results[0][1]["num_cells_per_cluster"].tolist()) == [2, 2]


def outputs_in_units(out, exponent):
    """Outputs computed on X · 2^exponent in the units of X: centroids by
    2^-exponent, squares by 2^-2·exponent, rounded once to float32."""
    back = {}
    for name, a in out.items():
        e = {"centroids": -exponent, "centroids_new": -exponent, "min_distances": -2 * exponent,
             "cell_norms": -2 * exponent}.get(name)
        back[name] = a if e is None else (a.astype(np.float64) * 2.0**e).astype(np.float32)
    return bits(back)


# X · factor, with r such that X · factor · 2^r lies where the cells are used
# as they are: the results are those of X · factor · 2^r in the units of X.
MAGNITUDES = {
    "tiny, 1e-25 (all cells the same to the squares)": (1e-25, 82),
    "tiny, 2^-100": (2.0**-100, 100),
    "large, 2^59 (sums over the cells overflow)": (2.0**59, -59),
}


@pytest.mark.parametrize("case", MAGNITUDES)
@pytest.mark.parametrize("barbar, threads, is_mac", both_seedings_on_every_path())
def test_magnitudes_are_computed_as_the_rescaled_cells(case, barbar, threads, is_mac):
    factor, r = MAGNITUDES[case]
    X = (np.random.default_rng(5).standard_normal((2000, 4)) * factor).astype(np.float32)
    rescaled = (X * np.float32(2.0**r)).astype(np.float32)
    assert np.array_equal(rescaled.astype(np.float64) * 2.0**-r, X)  # exact
    kwargs = dict(barbar=barbar, iterations=6, chunk=300, threads=threads, is_mac=is_mac)
    p0, reference = run(rescaled, 5, **kwargs)
    p, out = run(X, 5, **kwargs)
    assert p == p0 and bits(out) == outputs_in_units(reference, r)
    assert reference["num_cells_per_cluster"].min() > 0


@pytest.mark.parametrize("factor", [1e19, 1e20, 3e38])
@pytest.mark.parametrize("barbar, threads, is_mac", both_seedings_on_every_path())
def test_magnitudes_beyond_what_the_squares_hold_are_refused(factor, barbar, threads, is_mac):
    # With 4 columns a squared distance reaches 16 times the largest square:
    # entries beyond 2^61 are refused, the first of them named.
    X = (np.random.default_rng(4).standard_normal((50, 4)) * 0.1).astype(np.float32)
    X[7:] *= np.float32(factor)
    first = np.flatnonzero(np.abs(X) > 2.0**61)[0]
    with pytest.raises(ValueError) as excinfo:
        run(X, 5, barbar=barbar, threads=threads, is_mac=is_mac, chunk=7)
    assert str(excinfo.value) == f"X[{first}] = {X.flat[first]:g} is outside [-2.30584e+18, 2.30584e+18]"


def test_an_entry_next_to_the_bound_reads_beyond_it():
    # The float just above 2^61: six digits would show it equal to the bound.
    X = (np.random.default_rng(4).standard_normal((50, 4)) * 0.1).astype(np.float32)
    X[9, 1] = np.nextafter(np.float32(2.0**61), np.float32(np.inf))
    with pytest.raises(ValueError, match=r"^X\[37\] = 2\.3058433e\+18 is outside \[-2\.305843e\+18, 2\.305843e\+18\]$"):
        run(X, 5, barbar=True, threads=1, is_mac=False, chunk=7)


# ---------------------------------------------------------------- binding


def good_call(**changes):
    names = ["X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances",
             "cell_norms"]
    kwargs = dict(zip(names, good_arrays()))
    kwargs.update(centrofit_barbar=False, num_init_iterations=5, num_centrofit_iterations=3, tolerance=1e-4,
                  oversampling_factor=2.0, chunk_size=8, seed=1, is_mac=False, num_threads=1)
    kwargs.update(changes)
    return cf.centrofit(**kwargs)


class Falsy:
    def __bool__(self):
        return False


class Broken:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


BINDING = [
    (lambda: cf.centrofit(*good_arrays()), TypeError, "centrofit() takes exactly 16 positional arguments (7 given)"),
    (lambda: good_call(bogus=1), TypeError, "centrofit() got an unexpected keyword argument 'bogus'"),
    (lambda: good_call(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda: good_call(chunk_size=2**32), OverflowError, "value too large to convert to unsigned int"),
    (lambda: good_call(seed=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (lambda: good_call(seed=2**64), OverflowError, None),
    (lambda: good_call(tolerance="small"), TypeError, None),
    (lambda: good_call(is_mac=Broken()), ZeroDivisionError, "no truth here"),
    (lambda: good_call(X=np.zeros((20, 3))), ValueError, "Buffer dtype mismatch, expected 'const float' but got 'double'"),
    (lambda: good_call(cluster_labels=np.zeros(20, np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (lambda: good_call(X=np.zeros(20, np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
]


@pytest.mark.parametrize("fn, error, message", BINDING)
def test_binding_errors(fn, error, message):
    with pytest.raises(error) as excinfo:
        fn()
    if message is not None:
        assert str(excinfo.value) == message
    assert f"sorvane.{BEST}.centrofit.centrofit" in traceback_names(excinfo)


def test_binding_forms():
    assert good_call(centrofit_barbar=None, is_mac=Falsy()) == 3
    assert good_call(centrofit_barbar=[1], is_mac=np.True_, num_threads=2) == 3
    X = good_arrays()[0]
    X.flags.writeable = False
    assert good_call(X=X) == 3  # X is only read
    labels = np.zeros(20, np.uint32)
    labels.flags.writeable = False
    with pytest.raises(ValueError):
        good_call(cluster_labels=labels)


# ---------------------------------------------------------------- interruption

INTERRUPT = """
import sys, time
import numpy as np
from sorvane.{level} import centrofit as cf
X = np.random.default_rng(0).standard_normal((400_000, 8)).astype(np.float32)
out = [np.zeros(len(X), np.uint32), np.zeros((64, 8), np.float32), np.zeros((64, 8), np.float32),
       np.zeros(64, np.uint32), np.zeros(len(X), np.float32), np.zeros(len(X), np.float32)]
start = time.monotonic()
try:  # from "ready" on: a busy machine may run the child no further before the signal comes
    print("ready", flush=True)
    cf.centrofit(X, *out, False, 5, 4_000_000_000, -np.inf, 2.0, {chunk}, 1, False, {threads})
except KeyboardInterrupt:
    print("interrupted after %.1f s" % (time.monotonic() - start), flush=True)
"""


@pytest.mark.teams
@pytest.mark.parametrize("threads, chunk", [(1, 1000), (1, 1 << 20), (4, 1000)], ids=["serial", "serial, one chunk",
                                                                                    "parallel"])
def test_ctrl_c_ends_the_passes(threads, chunk):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT.format(level=BEST, threads=threads, chunk=chunk)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert out.startswith("interrupted"), err
    assert "OpenBLAS" not in err


# ---------------------------------------------------------------- binding coreops' kernels at import

STAND_IN = COREOPS_STAND_IN + """
keys = ["random_uniform", "srand", "randint", "sgemm", "partial_distances", "min_heap_sort", "min_heap_replace_top"]
table = {{key: capsule(key) for key in keys}}
{change}
stand_in.__pyx_capi__ = table
if imported("centrofit") is not None:
    print("imported")
"""

HEAP_SORT = "void (unsigned int *, float *, unsigned int const )"


@pytest.mark.parametrize(
    "change, expected",
    [
        ("", "imported"),
        ("del table['min_heap_replace_top']; del table['srand']",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function srand"),
        ("table['min_heap_sort'] = capsule('min_heap_sort', 'void (unsigned int *, float *, unsigned int)')",
         f"TypeError: C function sorvane.{BEST}.coreops.min_heap_sort has wrong signature "
         f"(expected {HEAP_SORT}, got void (unsigned int *, float *, unsigned int))"),
        ("table['sgemm'] = capsule('sgemv')",
         f"TypeError: C function sorvane.{BEST}.coreops.sgemm has wrong signature (expected "
         "void (char const , char const , int const , int const , int const , float const , float const *, "
         "int const , float const *, int const , float const , float *, int const ), got void (char const , "
         "int const , int const , float const , float const *, int const , float const *, int const , "
         "float const , float *, int const ))"),
    ],
    ids=["all seven", "first missing in order", "heap signature", "sgemm signature"],
)
def test_import_binds_seven_kernels(change, expected):
    result = run_python(STAND_IN.format(level=BEST, change=change))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
