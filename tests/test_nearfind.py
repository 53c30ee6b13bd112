"""nearfind: nearest neighbours through the nearest k-means clusters. Checked
against a brute-force NumPy reference, bit for bit between the serial path,
every thread count and every level, on worked examples with exact integer
coordinates, and on bad input and interruption."""

import textwrap

import numpy as np
import pytest

import sorvane
from conftest import BESIDE, OVER, one_buffer
from conftest import BEST, COREOPS_STAND_IN, EXIT_DURING_CALLS, THREAD_END, THREADS, error_in_child, load, run_python

nf = load("nearfind")

FLT_MAX = np.float32(3.4028235e38)
SENTINEL = 0xABCDEF


def built_levels():
    levels = []
    for level in sorvane.supported_levels():
        try:
            load("nearfind", level)
        except ImportError:
            continue
        levels.append(level)
    return levels


# ---------------------------------------------------------------- data and calls


def norms32(A):
    return (A.astype(np.float64) ** 2).sum(1).astype(np.float32)


def clustering(rng, n, k, d, empty=(), spread=4.0):
    """n cells around k centres, sorted by cluster; clusters in `empty` hold no
    cell (their centroid stays at its centre)."""
    centres = (rng.standard_normal((k, d)) * spread).astype(np.float32)
    full = np.setdiff1d(np.arange(k), empty)
    labels = full[rng.integers(0, len(full), n)]
    X = (centres[labels] + rng.standard_normal((n, d))).astype(np.float32)
    order = np.argsort(labels, kind="stable")
    Xs, labels = X[order], labels[order]
    counts = np.bincount(labels, minlength=k).astype(np.uint32)
    centroids = centres.copy()
    for c in np.unique(labels):
        centroids[c] = Xs[labels == c].mean(0)
    return dict(X=Xs, sorted_order=rng.permutation(n)[order].astype(np.uint32), centroids=centroids,
                num_cells_per_cluster=counts, cell_norms=norms32(Xs), labels=labels)


def outputs(rows, k, s, extra=0):
    """Outputs prefilled with values the call must not rely on."""
    return dict(neighbors=np.full((rows, k + extra), SENTINEL, np.uint32),
                distances=np.full((rows, k + extra), -5.0, np.float32),
                centroid_distances=np.full((rows, s + extra), -6.0, np.float32),
                nearest_clusters=np.full((rows, s + extra), SENTINEL, np.uint32))


def run_self(data, k, s, chunk=64, block=32, is_mac=False, threads=1, extra=0, module=nf):
    out = outputs(len(data["X"]), k, s, extra)
    module.nearfind_self(data["X"], data["sorted_order"], data["centroids"], data["num_cells_per_cluster"],
                         out["neighbors"], out["distances"], data["cell_norms"], out["centroid_distances"],
                         out["nearest_clusters"], k, s, chunk, block, is_mac, threads)
    return out


def run_cross(data, Y, k, s, chunk=64, block=32, is_mac=False, threads=1, extra=0, module=nf):
    out = outputs(len(Y), k, s, extra)
    out["query_norms"] = np.full(len(Y), -7.0, np.float32)
    module.nearfind_cross(Y, data["X"], data["centroids"], data["num_cells_per_cluster"], data["cell_norms"],
                          out["neighbors"], out["distances"], out["centroid_distances"], out["nearest_clusters"],
                          out["query_norms"], k, s, chunk, block, is_mac, threads)
    return out


def bits(out):
    return {name: a.tobytes() for name, a in out.items()}


def squared(A, B):
    A, B = A.astype(np.float64), B.astype(np.float64)
    return (A**2).sum(1)[:, None] - 2 * A @ B.T + (B**2).sum(1)[None]


# ---------------------------------------------------------------- against brute force


def same_away_from_ties(got, ranked, best, n):
    """The first n of each row of `got` are `ranked`, as a set where entry n
    is clearly worse than entry n − 1, and position by position where an entry
    is clearly apart from its neighbours in the ranking (`best`, ascending)."""
    tol = 1e-4 + 1e-5 * np.abs(best[:, :n])  # well above float32 rounding here
    gap = np.diff(np.nan_to_num(best[:, : n + 1], posinf=1e30), axis=1)
    if best.shape[1] > n:
        rows = gap[:, n - 1] > tol[:, n - 1]
        assert rows.mean() > 0.9
        np.testing.assert_array_equal(np.sort(got[rows, :n], 1), np.sort(ranked[rows, :n], 1))
    after = np.concatenate([gap, np.full((len(gap), 1), np.inf)], 1)[:, :n] > tol
    before = np.concatenate([np.full((len(gap), 1), np.inf), gap], 1)[:, :n] > tol
    clear = after & before
    assert clear.mean() > 0.8
    np.testing.assert_array_equal(got[:, :n][clear], ranked[:, :n][clear])


def check_clusters(out, Q, centroids, s):
    """nearest_clusters/centroid_distances rank |c|² − 2q·c as NumPy does."""
    P = squared(Q, centroids) - (Q.astype(np.float64) ** 2).sum(1)[:, None]
    ranked = np.argsort(P, 1, kind="stable")
    best = np.take_along_axis(P, ranked, 1)
    np.testing.assert_allclose(out["centroid_distances"][:, :s], best[:, :s], rtol=1e-4, atol=1e-3)
    same_away_from_ties(out["nearest_clusters"], ranked, best, s)


def check_neighbors(out, D, allowed, k, stored):
    """Each row holds the k smallest entries of D among `allowed` (a mask), as
    `stored` numbers; indices compared away from near-ties."""
    D = np.where(allowed, D, np.inf)
    ranked = np.argsort(D, 1, kind="stable")[:, : k + 1]
    best = np.take_along_axis(D, ranked, 1)
    finite = np.isfinite(best[:, :k])
    got = out["distances"][:, :k]
    np.testing.assert_allclose(np.where(finite, got, 0), np.where(finite, best[:, :k], 0), rtol=1e-4, atol=1e-3)
    assert (got[~finite] == FLT_MAX).all()
    same_away_from_ties(out["neighbors"], stored[ranked], best, k)


@pytest.mark.parametrize("threads", [1, 4])
def test_self_is_exact_when_every_cluster_is_searched(rng, threads):
    data = clustering(rng, 1500, 12, 10, empty=[5])
    out = run_self(data, 15, 12, chunk=100, block=40, threads=threads)
    D = squared(data["X"], data["X"])
    check_clusters(out, data["X"], data["centroids"], 12)
    check_neighbors(out, D, ~np.eye(len(D), dtype=bool), 15, data["sorted_order"])


@pytest.mark.parametrize("threads", [1, 4])
def test_cross_is_exact_when_every_cluster_is_searched(rng, threads):
    data = clustering(rng, 1500, 12, 10, empty=[0])
    Y = (rng.standard_normal((700, 10)) * 4).astype(np.float32)
    out = run_cross(data, Y, 15, 12, chunk=100, block=40, threads=threads)
    np.testing.assert_allclose(out["query_norms"], norms32(Y), rtol=1e-6)
    check_clusters(out, Y, data["centroids"], 12)
    check_neighbors(out, squared(Y, data["X"]), np.ones((700, 1500), bool), 15, np.arange(1500, dtype=np.uint32))


def centrofit_with_an_empty_cluster():
    """A clustering as centrofit returns it with a cluster empty (no
    relocation follows its final assignment), sorted by cluster."""
    cf = load("centrofit")
    X = np.random.default_rng(0).standard_normal((300, 3)).astype(np.float32)
    X[:100] += 3
    k = 40
    labels, counts = np.zeros(300, np.uint32), np.zeros(k, np.uint32)
    centroids, centroids_new = np.zeros((k, 3), np.float32), np.zeros((k, 3), np.float32)
    cell_norms = np.zeros(300, np.float32)
    p = cf.centrofit(X, labels, centroids, centroids_new, counts, np.zeros(300, np.float32), cell_norms, False, 5, 1,
                     0.0, 2.0, 64, 429, False, 1)
    assert (counts == 0).sum() == 1  # the fixture shows the case
    order = np.argsort(labels, kind="stable")
    return dict(X=X[order], sorted_order=order.astype(np.uint32), centroids=centroids_new if p % 2 else centroids,
                num_cells_per_cluster=counts, cell_norms=cell_norms[order], labels=labels[order])


@pytest.mark.parametrize("threads", [1, 4])
def test_a_centrofit_clustering_with_an_empty_cluster(rng, threads):
    data = centrofit_with_an_empty_cluster()
    n = len(data["X"])
    out = run_self(data, 12, 40, chunk=50, block=30, threads=threads)
    check_clusters(out, data["X"], data["centroids"], 40)
    check_neighbors(out, squared(data["X"], data["X"]), ~np.eye(n, dtype=bool), 12, data["sorted_order"])
    Y = (rng.standard_normal((200, 3)) * 2).astype(np.float32)
    out = run_cross(data, Y, 12, 40, chunk=50, block=30, threads=threads)
    check_clusters(out, Y, data["centroids"], 40)
    check_neighbors(out, squared(Y, data["X"]), np.ones((200, n), bool), 12, np.arange(n, dtype=np.uint32))


@pytest.mark.parametrize("variant", ["self", "cross"])
def test_fewer_clusters_give_the_nearest_cells_of_the_searched_ones(rng, variant):
    data = clustering(rng, 2000, 20, 6, empty=[3, 11], spread=2.0)
    labels = data["labels"]
    if variant == "self":
        Q, out = data["X"], run_self(data, 10, 3, chunk=128, block=50, threads=3)
        stored, exclude = data["sorted_order"], np.eye(2000, dtype=bool)
    else:
        Q = (rng.standard_normal((600, 6)) * 2).astype(np.float32)
        out = run_cross(data, Q, 10, 3, chunk=128, block=50, threads=3)
        stored, exclude = np.arange(2000, dtype=np.uint32), np.zeros((600, 2000), bool)
    check_clusters(out, Q, data["centroids"], 3)
    searched = out["nearest_clusters"][:, :3]
    allowed = (labels[None, :, None] == searched[:, None, :]).any(2) & ~exclude
    check_neighbors(out, squared(Q, data["X"]), allowed, 10, stored)
    # Every neighbour lies in a searched cluster.
    position = np.argsort(stored)[out["neighbors"][:, :10]]
    found = out["distances"][:, :10] < FLT_MAX
    assert all(labels[p] in searched[i] for i in range(len(Q)) for p, f in zip(position[i], found[i]) if f)


# ---------------------------------------------------------------- every path gives the same bits

PATH_CASES = {
    # name: (cells, clusters, dims, searched, k, chunk_size_centrofit, chunk_size_search)
    "short last chunk and block": (1237, 17, 9, 4, 10, 100, 30),
    "several tiles (262, 262, 76)": (1100, 600, 5, 6, 8, 1000, 64),
    "more than 128 blocks": (1400, 10, 4, 3, 5, 300, 7),
    "one chunk, one block": (500, 8, 20, 8, 12, 300000, 100000),
}


@pytest.mark.parametrize("variant", ["self", "cross"])
@pytest.mark.parametrize("case", PATH_CASES)
def test_every_path_gives_the_same_bits(rng, capfd, case, variant):
    n, K, d, s, k, chunk, block = PATH_CASES[case]
    data = clustering(rng, n, K, d, empty=[1])
    Y = (rng.standard_normal((n // 2 + 3, d)) * 4).astype(np.float32)

    def run(**kw):
        if variant == "self":
            return run_self(data, k, s, chunk=chunk, block=block, **kw)
        return run_cross(data, Y, k, s, chunk=chunk, block=block, **kw)

    serial = bits(run())
    for threads, is_mac in [(1, True), (0, False)] + [(t, False) for t in THREADS if t > 1]:
        assert bits(run(threads=threads, is_mac=is_mac)) == serial, (threads, is_mac)
    assert "OpenBLAS" not in capfd.readouterr().err


def test_levels_give_the_same_bits(rng):
    data = clustering(rng, 900, 15, 12)
    Y = (rng.standard_normal((300, 12)) * 4).astype(np.float32)
    results = {}
    for level in built_levels():
        module = load("nearfind", level)
        results[level] = [bits(run_self(data, 7, 3, threads=t, module=module)) for t in (1, 3)] + [
            bits(run_cross(data, Y, 7, 3, threads=t, module=module)) for t in (1, 3)]
    assert all(r == results[BEST] for r in results.values())


@pytest.mark.teams
def test_short_team_gives_the_serial_result():
    result = run_python(
        f"""
        import numpy as np
        from sorvane.{BEST} import nearfind as nf
        rng = np.random.default_rng(3)
        X = rng.standard_normal((3000, 8)).astype(np.float32)
        counts = np.full(30, 100, np.uint32)
        C = X.reshape(30, 100, 8).mean(1)
        norms = (X.astype(np.float64) ** 2).sum(1).astype(np.float32)
        Y = rng.standard_normal((1000, 8)).astype(np.float32)
        def run(t):
            s = [np.zeros((3000, 9), np.uint32), np.zeros((3000, 9), np.float32), np.zeros((3000, 4), np.float32),
                 np.zeros((3000, 4), np.uint32)]
            nf.nearfind_self(X, np.arange(3000, dtype=np.uint32), C, counts, s[0], s[1], norms, s[2], s[3],
                             9, 4, 100, 50, False, t)
            c = [np.zeros((1000, 9), np.uint32), np.zeros((1000, 9), np.float32), np.zeros((1000, 4), np.float32),
                 np.zeros((1000, 4), np.uint32), np.zeros(1000, np.float32)]
            nf.nearfind_cross(Y, X, C, counts, norms, *c, 9, 4, 100, 50, False, t)
            return [a.tobytes() for a in s + c]
        print(run(8) == run(1))
        """,
        env={"OMP_THREAD_LIMIT": "2"},
    )
    assert result.stdout.strip() == "True", result.stderr
    assert "OpenBLAS" not in result.stderr


def test_norms_agree_with_centrofit_bit_for_bit(rng):
    cf = load("centrofit")
    # Magnitudes over six decades and widths that take every step of the lane order.
    for d in (1, 16, 17, 40):
        X = (rng.standard_normal((300, d)) * 10.0 ** rng.uniform(-3, 3, (300, d))).astype(np.float32)
        cell_norms = np.zeros(300, np.float32)
        cf.centrofit(X, np.zeros(300, np.uint32), np.zeros((3, d), np.float32), np.zeros((3, d), np.float32),
                     np.zeros(3, np.uint32), np.zeros(300, np.float32), cell_norms, False, 1, 1, 0.0, 1.0, 64, 1,
                     False, 1)
        data = dict(X=X[:5], centroids=X[:2], num_cells_per_cluster=np.array([5, 0], np.uint32),
                    cell_norms=cell_norms[:5])
        for threads in (1, 4):
            out = run_cross(data, X, 1, 1, chunk=32, threads=threads)
            assert out["query_norms"].tobytes() == cell_norms.tobytes()


# ---------------------------------------------------------------- worked examples

# Exact integer coordinates, sorted by cluster: cluster 0 holds rows 0-2, cluster
# 1 is empty (its centroid beside cluster 0), cluster 2 holds rows 3-4.
EXAMPLE = dict(
    X=np.array([[0, 0], [0, 0], [3, 0], [20, 0], [24, 0]], np.float32),
    sorted_order=np.array([40, 41, 42, 43, 44], np.uint32),
    centroids=np.array([[1, 0], [2, 0], [22, 0]], np.float32),
    num_cells_per_cluster=np.array([3, 0, 2], np.uint32),
    cell_norms=np.array([0, 0, 9, 400, 576], np.float32),
)
M = FLT_MAX
# Small chunks and blocks make several of each, so the threads share them.
PATHS = [dict(threads=1), dict(threads=1, is_mac=True), dict(threads=3, chunk=1, block=2)]


@pytest.mark.parametrize("path", PATHS, ids=["serial", "is_mac", "3 threads"])
def test_self_worked_example(capfd, path):
    out = run_self(EXAMPLE, 3, 2, extra=2, **path)
    # Partial distances |c|² − 2q·c; the empty cluster 1 is searched by rows 0-2.
    assert out["nearest_clusters"][:, :2].tolist() == [[0, 1], [0, 1], [1, 0], [2, 1], [2, 1]]
    assert out["centroid_distances"][:, :2].tolist() == [[1, 4], [1, 4], [-8, -5], [-396, -76], [-572, -92]]
    # A cell never lists itself; its duplicate comes at 0; fewer candidates
    # than k leave FLT_MAX beside the caller's values.
    assert out["distances"][:, :3].tolist() == [[0, 9, M], [0, 9, M], [9, 9, M], [16, M, M], [16, M, M]]
    # (Row 2's tie at 9 ends in the order the heap sort leaves.)
    assert out["neighbors"][:, :3].tolist() == [[41, 42, SENTINEL], [40, 42, SENTINEL], [41, 40, SENTINEL],
                                                [44, SENTINEL, SENTINEL], [43, SENTINEL, SENTINEL]]
    # Wider outputs keep their extra columns.
    assert (out["neighbors"][:, 3:] == SENTINEL).all() and (out["distances"][:, 3:] == -5).all()
    assert (out["nearest_clusters"][:, 2:] == SENTINEL).all() and (out["centroid_distances"][:, 2:] == -6).all()
    assert "OpenBLAS" not in capfd.readouterr().err
    # A candidate equal to the worst kept distance is rejected: row 2 sees rows
    # 0 and 1 at 9 each, and keeps the lower position.
    out = run_self(EXAMPLE, 1, 2, **path)
    assert out["neighbors"][:, 0].tolist() == [41, 40, 40, 44, 43]
    assert out["distances"][:, 0].tolist() == [0, 0, 9, 16, 16]


@pytest.mark.parametrize("path", PATHS, ids=["serial", "is_mac", "3 threads"])
def test_cross_worked_example(path):
    Y = np.array([[0, 3], [3, 0], [22, 1], [-1, 0]], np.float32)
    out = run_cross(EXAMPLE, Y, 2, 1, extra=1, **path)
    assert out["query_norms"].tolist() == [9, 9, 485, 1]
    assert out["nearest_clusters"][:, 0].tolist() == [0, 1, 2, 0]
    # Rows 0 and 1 tie at 9 for the query (0, 3): both fit; the query (3, 0)
    # searches only the empty cluster 1 and finds nothing.
    assert out["distances"][:, :2].tolist() == [[9, 9], [M, M], [5, 5], [1, 1]]
    assert sorted(out["neighbors"][0, :2].tolist()) == [0, 1] and sorted(out["neighbors"][2, :2].tolist()) == [3, 4]
    assert out["neighbors"][1, :2].tolist() == [SENTINEL, SENTINEL]
    assert (out["neighbors"][:, 2] == SENTINEL).all() and (out["distances"][:, 2] == -5).all()
    # With one neighbour the lower row of a tie stays.
    out = run_cross(EXAMPLE, Y, 1, 1, **path)
    assert out["neighbors"][[0, 2, 3], 0].tolist() == [0, 3, 0]


def test_huge_chunk_sizes_do_not_wrap_the_scratch_sizes():
    # chunk_size_search × the largest cluster is 2³² (0 in 32 bits), and
    # chunk_size_centrofit sizes a tile of 2³² − 1 floats; neither is needed in full.
    for threads, is_mac in ((1, False), (1, True), (2, False)):
        small = run_self(EXAMPLE, 2, 2, chunk=1, block=1, threads=threads, is_mac=is_mac)
        big = run_self(EXAMPLE, 2, 2, chunk=2**32 - 1, block=2**31, threads=threads, is_mac=is_mac)
        assert bits(big) == bits(small)


def scaled(data, factor):
    """The cells and centroids times `factor`, with their float32 norms."""
    out = dict(data, X=(data["X"] * np.float32(factor)).astype(np.float32),
               centroids=(data["centroids"] * np.float32(factor)).astype(np.float32))
    with np.errstate(over="ignore"):
        out["cell_norms"] = norms32(out["X"])
    return out


CELLS_60 = clustering(np.random.default_rng(38), 60, 4, 5)
MAGNITUDES = {
    # Some cell norms overflow, and 21 of 60 rows came back with no neighbour.
    "cells x 2e18": ("self", 2e18, "X[0] = 1.44197e+19 is outside [-2.06241e+18, 2.06241e+18]"),
    # Every distance came back 0, the neighbours in row order.
    "cells x 1e-25": ("self", 1e-25,
                      "the largest magnitude of X is 9.08648e-25; 0 or at least 1.0842e-19 is needed"),
    "cells and queries x 1e-25": ("cross", 1e-25,
                                  "the largest magnitude of X and Y is 9.08648e-25; 0 or at least 1.0842e-19 is needed"),
}


@pytest.mark.parametrize("case", MAGNITUDES)
def test_magnitudes_beyond_float32_distances_are_refused(case):
    variant, factor, message = MAGNITUDES[case]
    data = scaled(CELLS_60, factor)
    for path in PATHS:
        with pytest.raises(ValueError) as excinfo:
            run_self(data, 5, 2, **path) if variant == "self" else run_cross(data, data["X"][::2].copy(), 5, 2, **path)
        assert str(excinfo.value) == message


@pytest.mark.parametrize("power", [56, -62], ids=["largest", "smallest"])
def test_power_of_two_scales_within_the_bounds_scale_the_distances_exactly(power):
    # The worked example's largest coordinate, 24, times 2^56 lies within
    # 2^62/√2, and times 2^-62 above 2^-63: every value stays a normal float,
    # so the distances are those of the example times 2^(2·power), bit for bit.
    data, Y = scaled(EXAMPLE, 2.0**power), np.array([[0, 3], [3, 0], [22, 1]], np.float32)
    factor = np.float32(2.0 ** (2 * power))

    def times(a):
        return a * np.where(a == FLT_MAX, np.float32(1), factor)

    for path in PATHS:
        for got, want in [(run_self(data, 3, 2, **path), run_self(EXAMPLE, 3, 2, **path)),
                          (run_cross(data, Y * np.float32(2.0**power), 2, 2, **path), run_cross(EXAMPLE, Y, 2, 2, **path))]:
            assert got["neighbors"].tolist() == want["neighbors"].tolist()
            assert got["nearest_clusters"].tolist() == want["nearest_clusters"].tolist()
            for name in ("distances", "centroid_distances", "query_norms"):
                if name in got:
                    assert got[name].tobytes() == times(want[name]).tobytes(), name


# ---------------------------------------------------------------- zero sizes


@pytest.mark.parametrize("variant", ["self", "cross"])
def test_no_clusters(variant):
    data = dict(EXAMPLE, centroids=np.zeros((0, 2), np.float32), num_cells_per_cluster=np.zeros(0, np.uint32))
    for path in PATHS:
        with pytest.raises(ValueError, match="^Cannot create native.array from NULL pointer$"):
            run_self(data, 2, 1, **path) if variant == "self" else run_cross(data, EXAMPLE["X"], 2, 1, **path)


def test_every_cluster_empty():
    data = dict(EXAMPLE, X=np.zeros((0, 2), np.float32), sorted_order=np.zeros(0, np.uint32),
                num_cells_per_cluster=np.zeros(3, np.uint32), cell_norms=np.zeros(0, np.float32))
    # No cells: the serial path runs, whatever is_mac says, and cannot size its
    # distance block.
    for path in PATHS:
        with pytest.raises(ValueError, match="^Cannot create native.array from NULL pointer$"):
            run_self(data, 2, 1, **path)
    Y = np.array([[0, 3], [3, 0], [22, 1]], np.float32)
    # Queries against no cells: the serial path fails after the nearest
    # clusters, which are complete ...
    out = outputs(3, 2, 2)
    out["query_norms"] = np.zeros(3, np.float32)
    with pytest.raises(ValueError, match="^Cannot create native.array from NULL pointer$"):
        nf.nearfind_cross(Y, data["X"], data["centroids"], data["num_cells_per_cluster"], data["cell_norms"],
                          *out.values(), 2, 2, 64, 32, False, 1)
    assert out["query_norms"].tolist() == [9, 9, 485]
    assert out["nearest_clusters"].tolist() == [[0, 1], [1, 0], [2, 1]]
    assert (out["distances"] == -5).all()
    # ... and the parallel path completes, every distance FLT_MAX.
    for path in PATHS[1:]:
        out = run_cross(data, Y, 2, 2, **path)
        assert (out["distances"] == FLT_MAX).all() and (out["neighbors"] == SENTINEL).all()


def test_no_queries_write_nothing():
    for is_mac in (False, True):
        out = run_cross(EXAMPLE, np.zeros((0, 2), np.float32), 2, 1, is_mac=is_mac, threads=4)
        assert out["query_norms"].size == 0
        assert all(a.size == 0 for a in out.values())


# ---------------------------------------------------------------- bad input


def self_arrays():
    out = outputs(5, 2, 2)
    return [EXAMPLE["X"], EXAMPLE["sorted_order"], EXAMPLE["centroids"], EXAMPLE["num_cells_per_cluster"],
            out["neighbors"], out["distances"], EXAMPLE["cell_norms"], out["centroid_distances"],
            out["nearest_clusters"]]


def cross_arrays():
    out = outputs(4, 2, 2)
    return [EXAMPLE["X"][:4] + 1, EXAMPLE["X"], EXAMPLE["centroids"], EXAMPLE["num_cells_per_cluster"],
            EXAMPLE["cell_norms"], out["neighbors"], out["distances"], out["centroid_distances"],
            out["nearest_clusters"], np.zeros(4, np.float32)]


SELF_NAMES = ["X", "sorted_order", "centroids", "num_cells_per_cluster", "neighbors", "distances", "cell_norms",
              "centroid_distances", "nearest_clusters"]
CROSS_NAMES = ["Y", "X", "centroids", "num_cells_per_cluster", "cell_norms", "neighbors", "distances",
               "centroid_distances", "nearest_clusters", "query_norms"]
SCALARS = ["num_neighbors", "num_clusters_searched", "chunk_size_centrofit", "chunk_size_search", "is_mac",
           "num_threads"]


def call(variant, arrays=None, k=2, s=2, chunk=2, block=2, is_mac=False, threads=1):
    if variant == "self":
        return nf.nearfind_self(*(arrays or self_arrays()), k, s, chunk, block, is_mac, threads)
    return nf.nearfind_cross(*(arrays or cross_arrays()), k, s, chunk, block, is_mac, threads)


def replaced(variant, name, value):
    arrays = self_arrays() if variant == "self" else cross_arrays()
    arrays[(SELF_NAMES if variant == "self" else CROSS_NAMES).index(name)] = value
    return arrays


def changed(a, position, value):
    """A copy of a with its flattened entry `position` set to value."""
    a = a.copy()
    a.flat[position] = value
    return a


BOTH = {
    "chunk_size_centrofit 0": (dict(chunk=0), "chunk_size_centrofit must be at least 1"),
    "chunk_size_search 0": (dict(block=0), "chunk_size_search must be at least 1"),
    "is_mac without threads": (dict(is_mac=True, threads=0), "num_threads must be at least 1"),
    "num_neighbors 0": (dict(k=0), "num_neighbors must be at least 1"),
    "num_clusters_searched 0": (dict(s=0), "num_clusters_searched = 0 is outside [1, 3]"),
    "more searched clusters than clusters": (dict(s=4), "num_clusters_searched = 4 is outside [1, 3]"),
    "no dimensions": ({"X": np.zeros((5, 0), np.float32), "centroids": np.zeros((3, 0), np.float32)},
                      "X has 0 columns; at least 1 are needed"),
    "narrower centroids": ({"centroids": np.zeros((3, 1), np.float32)}, "centroids has 1 columns; X has 2"),
    "wider centroids": ({"centroids": np.zeros((3, 5), np.float32)}, "centroids has 5 columns; X has 2"),
    "counts short": ({"num_cells_per_cluster": np.array([3, 0], np.uint32)},
                     "num_cells_per_cluster has 2 entries; at least 3 are needed"),
    "counts sum above the rows": ({"num_cells_per_cluster": np.array([3, 0, 3], np.uint32)},
                                  "num_cells_per_cluster sums to 6; X has 5 rows"),
    "counts wrap in 32 bits": ({"num_cells_per_cluster": np.array([2**32 - 1, 0, 6], np.uint32)},
                               "num_cells_per_cluster sums to 4294967301; X has 5 rows"),
    "cell_norms short": ({"cell_norms": np.zeros(4, np.float32)}, "cell_norms has 4 entries; at least 5 are needed"),
    "neighbors rows": ({"neighbors": np.zeros((3, 2), np.uint32)}, "neighbors has 3 rows; at least {q} are needed"),
    "neighbors columns": ({"neighbors": np.zeros((5, 1), np.uint32)},
                          "neighbors has 1 columns; at least 2 are needed"),
    "distances columns": ({"distances": np.zeros((5, 1), np.float32)},
                          "distances has 1 columns; at least 2 are needed"),
    "centroid_distances rows": ({"centroid_distances": None},
                                "centroid_distances has 0 rows; at least {q} are needed"),
    "nearest_clusters columns": ({"nearest_clusters": np.zeros((5, 1), np.uint32)},
                                 "nearest_clusters has 1 columns; at least 2 are needed"),
    # Float inputs: not finite, or beyond what float32 distances hold.
    "centroids not finite": ({"centroids": changed(EXAMPLE["centroids"], 3, np.inf)},
                             "centroids[3] = inf is not finite (cluster 1, component 1)"),
    "centroids beyond the bound": ({"centroids": changed(EXAMPLE["centroids"], 4, -1e19)},
                                   "centroids[4] = -1e+19 is outside [-3.26095e+18, 3.26095e+18]"),
    "cell_norms not finite": ({"cell_norms": changed(EXAMPLE["cell_norms"], 4, np.nan)},
                              "cell_norms[4] = nan is not finite"),
    "cell_norms beyond the bound": ({"cell_norms": changed(EXAMPLE["cell_norms"], 1, 1e38)},
                                    "cell_norms[1] = 1e+38 is outside [-4.25353e+37, 4.25353e+37]"),
}
SELF_ONLY = {
    "counts sum below the rows": ({"num_cells_per_cluster": np.array([2, 0, 2], np.uint32)},
                                  "num_cells_per_cluster sums to 4; X has 5 rows"),
    "sorted_order short": ({"sorted_order": np.arange(4, dtype=np.uint32)},
                           "sorted_order has 4 entries; at least 5 are needed"),
    "X not finite": ({"X": changed(EXAMPLE["X"], 7, np.nan)}, "X[7] = nan is not finite (cell 3, component 1)"),
    "X beyond the bound": ({"X": changed(EXAMPLE["X"], 4, 4e18)},
                           "X[4] = 4e+18 is outside [-3.26095e+18, 3.26095e+18]"),
    # The float next to the bound 2^62/√2: shown with the digits that tell them apart.
    "X next to the bound": ({"X": changed(EXAMPLE["X"], 4, np.float32(3.2609547e18))},
                            "X[4] = 3.260955e+18 is outside [-3.260954e+18, 3.260954e+18]"),
    "X too small": ({"X": EXAMPLE["X"] * np.float32(1e-25)},
                    "the largest magnitude of X is 2.4e-24; 0 or at least 1.0842e-19 is needed"),
}
CROSS_ONLY = {
    "narrower Y": ({"Y": np.zeros((4, 1), np.float32)}, "Y has 1 columns; X has 2"),
    "query_norms short": ({"query_norms": np.zeros(3, np.float32)}, "query_norms has 3 entries; at least 4 are needed"),
    "Y not finite": ({"Y": changed(EXAMPLE["X"][:4] + 1, 4, -np.inf)}, "Y[4] = -inf is not finite (cell 2, component 0)"),
    "Y beyond the bound": ({"Y": changed(EXAMPLE["X"][:4] + 1, 3, 1e19)},
                           "Y[3] = 1e+19 is outside [-3.26095e+18, 3.26095e+18]"),
    "X and Y too small": ({"X": EXAMPLE["X"] * np.float32(1e-25), "Y": (EXAMPLE["X"][:4] + 1) * np.float32(1e-25)},
                          "the largest magnitude of X and Y is 2.4e-24; 0 or at least 1.0842e-19 is needed"),
}
BAD_INPUT = [("self", name, *case) for name, case in {**BOTH, **SELF_ONLY}.items()] + [
    ("cross", name, *case) for name, case in {**BOTH, **CROSS_ONLY}.items()]


@pytest.mark.parametrize("variant, case, change, message", BAD_INPUT, ids=[f"{v}: {n}" for v, n, *_ in BAD_INPUT])
def test_bad_input_is_refused_before_anything_is_written(capfd, variant, case, change, message):
    scalars = {key: value for key, value in change.items() if key in ("chunk", "block", "is_mac", "threads", "k", "s")}
    arrays = self_arrays() if variant == "self" else cross_arrays()
    names = SELF_NAMES if variant == "self" else CROSS_NAMES
    for name, value in change.items():
        if name in names:
            arrays[names.index(name)] = value
    before = [None if a is None else a.copy() for a in arrays]
    for threads in ({scalars.pop("threads")} if "threads" in scalars else (1, 3)):
        with pytest.raises(ValueError) as excinfo:
            call(variant, arrays, threads=threads, **scalars)
        assert str(excinfo.value) == message.format(q=5 if variant == "self" else 4)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(arrays, before) if a is not None)
    err = capfd.readouterr().err
    assert "OpenBLAS" not in err and "parameter" not in err


@pytest.mark.parametrize("path", PATHS, ids=["serial", "is_mac", "3 threads"])
def test_cross_refuses_the_reference_rows_it_searches(path):
    # The search checks a cluster's rows of X as it first reads them: a bad
    # entry there raises after the nearest clusters, naming the lowest bad entry
    # of the searched clusters whichever thread met one; rows of a cluster no
    # query searches are never read.
    Y = np.array([[0, 3], [3, 0], [22, 1], [-1, 0]], np.float32)  # clusters 0, 1 (empty), 2, 0
    for X, message in [(changed(EXAMPLE["X"], 9, np.nan), "X[9] = nan is not finite (cell 4, component 1)"),
                       (changed(changed(EXAMPLE["X"], 8, 1e19), 2, -np.inf),
                        "X[2] = -inf is not finite (cell 1, component 0)")]:
        with pytest.raises(ValueError) as excinfo:
            run_cross(dict(EXAMPLE, X=X), Y, 2, 1, **path)
        assert str(excinfo.value) == message
    unsearched = dict(EXAMPLE, X=changed(EXAMPLE["X"], 7, np.nan))
    assert bits(run_cross(unsearched, Y[[0, 1, 3]], 2, 1, **path)) == bits(run_cross(EXAMPLE, Y[[0, 1, 3]], 2, 1, **path))


NEARFIND_OVER = """
import test_nearfind as t
names = t.SELF_NAMES if "{variant}" == "self" else t.CROSS_NAMES
arrays = t.self_arrays() if "{variant}" == "self" else t.cross_arrays()
i, j = names.index("{first}"), names.index("{second}")
arrays[i], arrays[j] = sharing(arrays[i], arrays[j])
t.call("{variant}", arrays, threads={threads})
"""


@pytest.mark.parametrize("variant, first, second, message", [
    ("self", "X", "distances", "distances shares memory with X"),
    ("cross", "X", "distances", "distances shares memory with X"),
    ("cross", "Y", "query_norms", "query_norms shares memory with Y"),
    ("self", "nearest_clusters", "neighbors", "neighbors shares memory with nearest_clusters"),
    ("cross", "nearest_clusters", "neighbors", "neighbors shares memory with nearest_clusters"),
    ("self", "sorted_order", "centroid_distances", "centroid_distances shares memory with sorted_order"),
    ("cross", "cell_norms", "nearest_clusters", "nearest_clusters shares memory with cell_norms"),
])
@pytest.mark.parametrize("threads", [1, 3])
def test_outputs_over_arrays_read_again_are_refused(variant, first, second, message, threads):
    # In a child: an output over the rows or clusters the search reads again
    # would make it search other rows, or other clusters.
    assert error_in_child(NEARFIND_OVER.format(variant=variant, first=first, second=second, threads=threads)) == \
        f"ValueError: {message}"




def laid_out(variant, output, other, layout):
    names = SELF_NAMES if variant == "self" else CROSS_NAMES
    arrays = dict(zip(names, self_arrays() if variant == "self" else cross_arrays()))
    arrays[output], arrays[other] = one_buffer(arrays[output], arrays[other], layout)
    return arrays


@pytest.mark.parametrize("variant, output, other", [
    ("self", "distances", "X"), ("self", "centroid_distances", "cell_norms"),
    ("self", "distances", "centroid_distances"), ("cross", "query_norms", "Y"), ("cross", "distances", "X"),
])
@pytest.mark.parametrize("layout", OVER)
def test_outputs_over_an_argument_are_refused_with_nothing_written(variant, output, other, layout):
    for path in PATHS:
        arrays = laid_out(variant, output, other, OVER[layout])
        before = {name: a.copy() for name, a in arrays.items()}
        with pytest.raises(ValueError) as excinfo:
            call(variant, list(arrays.values()), **path)
        assert str(excinfo.value) == f"{output} shares memory with {other}"
        assert all(arrays[name].tobytes() == a.tobytes() for name, a in before.items())


@pytest.mark.parametrize("variant, output, other", [
    ("self", "distances", "X"), ("self", "distances", "centroid_distances"), ("cross", "query_norms", "Y"),
])
@pytest.mark.parametrize("layout", BESIDE)
def test_outputs_beside_an_argument(variant, output, other, layout):
    for path in PATHS:
        separate = self_arrays() if variant == "self" else cross_arrays()
        call(variant, separate, **path)
        arrays = laid_out(variant, output, other, BESIDE[layout])
        call(variant, list(arrays.values()), **path)
        assert [a.tobytes() for a in arrays.values()] == [a.tobytes() for a in separate]


def test_more_rows_than_positions_hold():
    result = run_python(
        f"""
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        from sorvane.{BEST} import nearfind as nf
        # 2³² rows of one float over four bytes: refused before any row is read.
        big = as_strided(np.zeros(1, np.float32), shape=(2**32, 1), strides=(4, 4))
        C, counts, norms = np.zeros((1, 1), np.float32), np.ones(1, np.uint32), np.zeros(1, np.float32)
        o = [np.zeros((1, 1), np.uint32), np.zeros((1, 1), np.float32)] * 2
        for f in (lambda: nf.nearfind_self(big, None, C, counts, o[0], o[1], norms, o[3], o[2], 1, 1, 1, 1, False, 1),
                  lambda: nf.nearfind_cross(big, C, C, counts, norms, o[0], o[1], o[3], o[2], norms, 1, 1, 1, 1, False, 1),
                  lambda: nf.nearfind_cross(C, big, C, counts, norms, o[0], o[1], o[3], o[2], norms, 1, 1, 1, 1, False, 1)):
            try:
                f()
            except ValueError as e:
                print(e)
        """
    )
    name = ["X", "Y", "X"]
    assert result.stdout.splitlines() == [f"{n} has 4294967296 rows; at most 4294967295 are supported" for n in name], \
        result.stderr


# ---------------------------------------------------------------- binding


class Broken:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("variant", ["self", "cross"])
def test_binding(variant):
    fn = nf.nearfind_self if variant == "self" else nf.nearfind_cross
    names = (SELF_NAMES if variant == "self" else CROSS_NAMES) + SCALARS
    arrays = self_arrays() if variant == "self" else cross_arrays()
    total = len(names)
    good = arrays + [2, 2, 2, 2, False, 1]
    with pytest.raises(TypeError) as excinfo:
        fn(*arrays)
    assert str(excinfo.value) == f"{fn.__name__}() takes exactly {total} positional arguments ({len(arrays)} given)"
    with pytest.raises(TypeError) as excinfo:
        fn(*good, 1)
    assert str(excinfo.value) == f"{fn.__name__}() takes exactly {total} positional arguments ({total + 1} given)"
    kwargs = dict(zip(names, good))
    del kwargs["chunk_size_centrofit"]
    with pytest.raises(TypeError) as excinfo:
        fn(**kwargs)
    assert str(excinfo.value) == f"{fn.__name__}() takes exactly {total} positional arguments ({names.index('chunk_size_centrofit')} given)"
    with pytest.raises(TypeError, match=rf"^{fn.__name__}\(\) got an unexpected keyword argument 'bogus'$"):
        fn(*good, bogus=1)
    with pytest.raises(TypeError, match=rf"^{fn.__name__}\(\) got multiple values for keyword argument 'X'$"):
        fn(*good, X=good[names.index("X")])
    for name, value, error, message in [
        ("num_threads", -1, OverflowError, "can't convert negative value to unsigned int"),
        ("num_neighbors", 2**32, OverflowError, "value too large to convert to unsigned int"),
        ("is_mac", Broken(), ZeroDivisionError, "no truth here"),
        ("centroids", np.zeros((3, 2)), ValueError, "Buffer dtype mismatch, expected 'const float' but got 'double'"),
        ("neighbors", np.zeros((5, 2), np.int32), ValueError,
         "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
        ("cell_norms", np.zeros((5, 1), np.float32), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ]:
        with pytest.raises(error) as excinfo:
            fn(**{**dict(zip(names, good)), name: value})
        assert str(excinfo.value) == message
    # Everything by keyword; read-only inputs; truth values of any object.
    kwargs = dict(zip(names, good), is_mac=[1], num_threads=2)
    readonly = {name: a.copy() for name, a in kwargs.items() if name in ("X", "Y", "centroids", "cell_norms")}
    for a in readonly.values():
        a.flags.writeable = False
    assert fn(**{**kwargs, **readonly}) is None
    out = kwargs["distances"].copy()
    out.flags.writeable = False
    with pytest.raises(ValueError):
        fn(**{**kwargs, "distances": out})


# ---------------------------------------------------------------- interruption

INTERRUPT = """
import mmap, os, signal, time
import numpy as np
from sorvane.{level} import nearfind as nf
rng = np.random.default_rng(0)
n, K, d, s = {n}, {K}, 8, {s}

def shared(shape, fill):
    # Outputs that a forked process sees being written.
    a = np.frombuffer(mmap.mmap(-1, 4 * int(np.prod(shape))), np.float32).reshape(shape)
    a[...] = fill
    return a

X = rng.standard_normal((n, d)).astype(np.float32)
counts = np.full(K, n // K, np.uint32)
C = X.reshape(K, n // K, d).mean(1)
norms = (X.astype(np.float64) ** 2).sum(1).astype(np.float32)
distances, centroid_distances = shared((n, 10), -1.0), shared((n, s), np.nan)
in_step = {{"search": lambda: bool((distances != -1).any()),
           "nearest clusters": lambda: not np.isnan(centroid_distances).all()}}[{step!r}]
# A watcher process sees the outputs fill and sends Ctrl-C once the step
# under test has begun, however fast or busy the machine (the serial path
# holds the interpreter lock, so no thread of ours could do it).
parent = os.getpid()
watcher = os.fork()
if watcher == 0:
    while not in_step():
        if os.getppid() != parent:
            os._exit(1)
        time.sleep(0.002)
    os.kill(parent, signal.SIGINT)
    os._exit(0)
start = time.monotonic()
try:
    nf.nearfind_self(X, np.arange(n, dtype=np.uint32), C, counts, np.zeros((n, 10), np.uint32), distances, norms,
                     centroid_distances, np.zeros((n, s), np.uint32), 10, s, {chunk}, 16, {is_mac}, {threads})
except KeyboardInterrupt:
    print("interrupted after %.1f s; search started: %s" % (time.monotonic() - start, bool((distances != -1).any())),
          flush=True)
else:
    print("finished after %.1f s" % (time.monotonic() - start), flush=True)
os.waitpid(watcher, 0)
"""

INTERRUPT_CASES = {
    # name: (cells, clusters, searched, chunk_size_centrofit, threads, is_mac, the step interrupted)
    "serial search": (200_000, 200, 20, 128, 1, False, "search"),
    "parallel search": (200_000, 200, 20, 128, 4, False, "search"),
    "is_mac search": (200_000, 200, 20, 128, 1, True, "search"),
    "parallel nearest clusters": (400_000, 40_000, 1, 64, 4, False, "nearest clusters"),
}


@pytest.mark.teams
@pytest.mark.parametrize("case", INTERRUPT_CASES)
def test_ctrl_c(case):
    n, K, s, chunk, threads, is_mac, step = INTERRUPT_CASES[case]
    code = INTERRUPT.format(level=BEST, n=n, K=K, s=s, chunk=chunk, threads=threads, is_mac=is_mac, step=step)
    result = run_python(code, timeout=600)
    assert result.stdout.startswith("interrupted"), (result.stdout, result.stderr)
    assert result.stdout.strip().endswith(f"search started: {step == 'search'}"), result.stdout
    assert "OpenBLAS" not in result.stderr


@pytest.mark.teams
def test_interpreter_exit_during_a_parallel_search_ends_no_thread_inside_a_region():
    # A daemon thread is inside the parallel path when the main thread exits
    # (EXIT_DURING_CALLS). Retaking the lock then ends the thread; were that
    # done at a poll inside a region, the unwind could not leave the region and
    # would abort the process. Only the main thread checks signals inside
    # regions, so the daemon thread ends when its call returns. (OpenBLAS
    # freeing its buffers at exit under a product still running can itself
    # crash the process; that is not what this test looks for.)
    code = textwrap.dedent(f"""
        import numpy as np
        from sorvane.{BEST} import nearfind as nf
        rng = np.random.default_rng(0)
        X = rng.standard_normal((40_000, 8)).astype(np.float32)
        counts = np.full(40, 1000, np.uint32)
        C = X.reshape(40, 1000, 8).mean(1)
        norms = (X.astype(np.float64) ** 2).sum(1).astype(np.float32)
        out = [np.zeros((40_000, 5), np.uint32), np.zeros((40_000, 5), np.float32), np.zeros((40_000, 40), np.float32),
               np.zeros((40_000, 40), np.uint32)]
        def call():
            nf.nearfind_self(X, np.arange(40_000, dtype=np.uint32), C, counts, out[0], out[1], norms, out[2], out[3],
                             5, 40, 8, 1, False, 4)
        """) + EXIT_DURING_CALLS
    for _ in range(3):
        result = run_python(code, timeout=600)
        assert "terminate" not in result.stderr and "exception not rethrown" not in result.stderr, result.stderr
        assert THREAD_END in result.stdout, (result.stdout, result.stderr)


# ---------------------------------------------------------------- binding coreops' kernels at import

STAND_IN = COREOPS_STAND_IN + """
keys = ["partial_distances", "max_heap_sort", "max_heap_replace_top"]
table = {{key: capsule(key) for key in keys}}
{change}
stand_in.__pyx_capi__ = table
if imported("nearfind") is not None:
    print("imported")
"""

HEAP_SORT = "void (unsigned int *, float *, unsigned int const )"
REPLACE_TOP = "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"


@pytest.mark.parametrize(
    "change, expected",
    [
        ("", "imported"),
        ("del table['max_heap_replace_top']; del table['max_heap_sort']",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function max_heap_sort"),
        ("del table['partial_distances']",
         f"ImportError: sorvane.{BEST}.coreops does not export expected C function partial_distances"),
        ("table['max_heap_replace_top'] = capsule('max_heap_sort')",
         f"TypeError: C function sorvane.{BEST}.coreops.max_heap_replace_top has wrong signature "
         f"(expected {REPLACE_TOP}, got {HEAP_SORT})"),
    ],
    ids=["all three", "first missing in order", "distance block missing", "heap signature"],
)
def test_import_binds_three_kernels(change, expected):
    result = run_python(STAND_IN.format(level=BEST, change=change))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
