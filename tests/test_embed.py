"""embed: UMAP weights and layout, PaCMAP and LocalMAP with their pair
sampling, checked against Python replays of the random streams, the heap rules
and the float32 arithmetic."""

import decimal
import importlib
import mmap
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import sorvane
from conftest import BESIDE, OVER, one_buffer
from conftest import (BEST, COREOPS_STAND_IN, THREADS, error_in_child, load, outputs_over_each_other, run_python,
                      untouched)

em = load("embed")
f32 = np.float32
FLT_MAX = f32(3.4028235e38)

# ---------------------------------------------------------------- PCG32 replay

M64 = (1 << 64) - 1
MULT, INC = 6364136223846793005, 1442695040888963407


class Stream:
    """One PCG32 stream, seeded as srand(seed)."""

    def __init__(self, seed):
        self.s = ((seed + INC) * MULT + INC) & M64

    def next(self):
        s = self.s
        self.s = (s * MULT + INC) & M64
        x = ((s >> 27) ^ (s >> 45)) & 0xFFFFFFFF
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, n):
        m = self.next() * n
        if n == 0:
            return 0
        while (m & 0xFFFFFFFF) < ((1 << 32) - n) % n:
            m = self.next() * n
        return m >> 32

    def uniform(self):
        return f32(self.next()) * f32(2.0**-32)

    def normal(self):
        u1 = self.uniform()
        while u1 == 0:
            u1 = self.uniform()
        angle = f32(self.next()) * f32(1.4629181e-9)
        return np.sqrt(f32(-2) * np.log(u1)) * np.cos(angle)


# ---------------------------------------------------------------- pair replays


def sift_down(idx, dist, m, e, d):
    """Max-heap sift from the root within m slots; ties go right, and an
    entry not above a child sinks below it."""
    if m <= 1:
        idx[0], dist[0] = e, d
        return
    p = 0
    while True:
        c = 2 * p + 1
        if c + 1 < m and dist[c + 1] >= dist[c]:
            c += 1
        if d > dist[c]:
            idx[p], dist[p] = e, d
            return
        idx[p], dist[p] = idx[c], dist[c]
        if 2 * c + 1 >= m:
            idx[c], dist[c] = e, d
            return
        p = c


def heap_sort(idx, dist):
    for m in range(len(idx), 0, -1):
        root = idx[0], dist[0]
        sift_down(idx, dist, m, idx[m - 1], dist[m - 1])
        idx[m - 1], dist[m - 1] = root


def replay_total_distances(distances):
    root = np.sqrt(np.where(distances[:, 3:6] < 0, f32(0), distances[:, 3:6]))  # a negative one as 0
    t = root[:, 0] + root[:, 1] + root[:, 2]
    return np.where(f32(3e-10) > t, f32(3e-10), t).astype(f32)


def replay_neighbor_pairs(neighbors, distances, K):
    total = replay_total_distances(distances)
    n, C = distances.shape
    pairs = np.zeros((n, K), np.uint32)
    for i in range(n):
        idx, dist = [i] * K, [FLT_MAX] * K
        for c in range(C):
            j = int(neighbors[i, c])
            key = distances[i, c] / total[j]
            if key < dist[0]:
                sift_down(idx, dist, K, j, key)
        heap_sort(idx, dist)
        pairs[i] = idx
    return pairs, total


def replay_mid_near(PCs, M, seed):
    n = len(PCs)
    out = np.zeros((n, M), np.uint32)
    for i in range(n):
        s = Stream(seed + i)
        for m in range(M):
            samples = []
            for _ in range(6):
                while True:
                    t = s.randint(n)
                    if t != i and t not in samples and t not in out[i, :m]:
                        break
                samples.append(t)
            near = second = FLT_MAX
            near_cell = second_cell = samples[0]
            for t in samples:
                d = f32(((PCs[i] - PCs[t]) ** 2).sum(dtype=f32))
                if d < near:
                    second, second_cell, near, near_cell = near, near_cell, d, t
                elif d < second:
                    second, second_cell = d, t
            out[i, m] = second_cell
    return out


def replay_further(neighbor_pairs, F, base):
    n = len(neighbor_pairs)
    out = np.zeros((n, F), np.uint32)
    for i in range(n):
        s = Stream(base + i)
        for j in range(F):
            while True:
                t = s.randint(n)
                if t != i and t not in neighbor_pairs[i] and t not in out[i, :j]:
                    break
            out[i, j] = t
    return out


def replay_resample(further, neighbor_pairs, embedding, radius2, base):
    out = further.copy()
    n = len(out)
    for i in range(n):
        s = Stream(base + i)
        for j in range(out.shape[1]):
            for _ in range(100):
                u = s.randint(n)
                if u == i or u in neighbor_pairs[i] or u in out[i, :j]:
                    continue
                dx, dy = embedding[i] - embedding[u]
                if dx * dx + dy * dy > radius2:
                    continue
                out[i, j] = u
                break
    return out


def replay_lists(P):
    """Per-cell partner lists: cells before x naming x, x's partners, cells after."""
    n = len(P)
    lists = [[] for _ in range(n)]
    for x in range(n):
        lists[x] = [i for i in range(x) for j in P[i] if j == x] + list(P[x]) + \
                   [i for i in range(x + 1, n) for j in P[i] if j == x]
    indptr = np.concatenate([[0], np.cumsum([len(v) for v in lists])]).astype(np.uint32)
    return np.array([j for v in lists for j in v], np.uint32), indptr


# ---------------------------------------------------------------- fixtures


def layout_args(n=40, D=4, K=6, extra=3, M=2, F=4, iterations=(0, 0, 0), seed=7, pcs=None, fill=0):
    """Arguments of pacmap for n cells with random neighbours and distances
    (inputs need not agree with the PCs). `fill` pre-fills the outputs."""
    rng = np.random.default_rng(seed)
    if pcs is None:
        pcs = rng.integers(-9, 10, (n, D)).astype(f32)
    C = K + extra
    neighbors = np.array([rng.choice(np.delete(np.arange(n), i), C, replace=False) for i in range(n)], np.uint32)
    distances = np.sort(rng.random((n, C), dtype=f32) * 10, axis=1)
    args = dict(
        PCs=pcs, embedding=np.full((n, 2), fill, f32), momentum=np.full((n, 2), fill, f32),
        velocity=np.full((n, 2), fill, f32), gradients=np.full((n, 2), fill, f32),
        total_distances=np.full(n, fill, f32), neighbor_pairs=np.full((n, K), fill, np.uint32),
        mid_near_pairs=np.full((n, M), fill, np.uint32), further_pairs=np.full((n, F), fill, np.uint32),
        neighbor_pair_indices=np.full(2 * n * K, fill, np.uint32), neighbor_pair_indptr=np.full(n + 1, fill, np.uint32),
        mid_near_pair_indices=np.full(2 * n * M, fill, np.uint32), mid_near_pair_indptr=np.full(n + 1, fill, np.uint32),
        further_pair_indices=np.full(2 * n * F, fill, np.uint32), further_pair_indptr=np.full(n + 1, fill, np.uint32),
        neighbors=neighbors, distances=distances, num_neighbors=K, num_extra_neighbors=extra,
        num_mid_near_pairs=M, num_further_pairs=F, num_phase_1_iterations=iterations[0],
        num_phase_2_iterations=iterations[1], num_phase_3_iterations=iterations[2], learning_rate=1.0,
        seed=seed, match_parallel=False, neighbors_key="neighbors", num_threads=1)
    return args


def clustered_args(n=300, iterations=(10, 10, 20), **kw):
    """A layout with structure: five clusters in 8 dimensions, true neighbours."""
    rng = np.random.default_rng(3)
    centres = rng.normal(size=(5, 8)) * 4
    pcs = (centres[rng.integers(0, 5, n)] + rng.normal(size=(n, 8))).astype(f32)
    a = layout_args(n=n, D=8, K=8, extra=4, M=4, F=8, iterations=iterations, pcs=pcs, **kw)
    d2 = ((pcs[:, None, :].astype(np.float64) - pcs[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    order = np.argsort(d2, axis=1)[:, :12]
    a["neighbors"] = order.astype(np.uint32)
    a["distances"] = np.take_along_axis(d2, order, 1).astype(f32)
    return a


def prepare(fn, args, max_distance=None, **changes):
    """Keyword arguments of `fn` with fresh copies of the arrays it writes."""
    a = dict(args, **changes)
    for k, v in a.items():
        if isinstance(v, np.ndarray) and k not in ("PCs", "neighbors", "distances"):
            a[k] = v.copy()
    if fn == "localmap":
        tail = ("seed", "match_parallel", "neighbors_key", "num_threads")
        a = {**{k: v for k, v in a.items() if k not in tail}, "max_distance": max_distance, **{k: a[k] for k in tail}}
    return a


def call(fn, args, max_distance=None, module=em, **changes):
    a = prepare(fn, args, max_distance, **changes)
    getattr(module, fn)(**a)
    return a


OUTPUTS = ("embedding", "momentum", "velocity", "gradients", "total_distances", "neighbor_pairs", "mid_near_pairs",
           "further_pairs")
LISTS = ("neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices", "mid_near_pair_indptr",
         "further_pair_indices", "further_pair_indptr")
PATHS = [(1, False), (1, True), (2, False), (3, False), (8, False), (0, False), (0, True)]


def assert_same(a, b, names=OUTPUTS):
    for name in names:
        assert a[name].tobytes() == b[name].tobytes(), name


# ---------------------------------------------------------------- pairs


@pytest.mark.parametrize("num_threads, match_parallel", PATHS)
def test_pairs_and_lists_replay(num_threads, match_parallel):
    # Every path draws the same pairs: neighbour pairs by key and heap rules,
    # mid-near and further pairs from the per-cell streams, and (parallel
    # paths) the lists of both ends of every pair.
    args = layout_args(fill=77)
    out = call("pacmap", args, num_threads=num_threads, match_parallel=match_parallel)
    pairs, total = replay_neighbor_pairs(args["neighbors"], args["distances"], 6)
    assert out["total_distances"].tobytes() == total.tobytes()
    assert np.array_equal(out["neighbor_pairs"], pairs)
    mid = replay_mid_near(args["PCs"], 2, args["seed"])
    assert np.array_equal(out["mid_near_pairs"], mid)
    further = replay_further(pairs, 4, args["seed"] + (2 * 40))
    assert np.array_equal(out["further_pairs"], further)
    for P, name in ((pairs, "neighbor_pair"), (mid, "mid_near_pair"), (further, "further_pair")):
        if num_threads == 1 and not match_parallel:
            assert (out[f"{name}_indices"] == 77).all() and (out[f"{name}_indptr"] == 77).all()
        else:
            indices, indptr = replay_lists(P)
            assert np.array_equal(out[f"{name}_indptr"], indptr)
            assert np.array_equal(out[f"{name}_indices"], indices)


def test_pair_rules_on_small_cases():
    # Total distances: √4 + √9 + √16 = 9, and the floor for zeros. Equal keys
    # competing for the last place: the earlier column takes it.
    args = layout_args(n=12, K=6, extra=1)
    d = args["distances"]
    d[:] = [1, 2, 3, 4, 9, 16, 25]
    d[1] = 0
    d[2] = 1
    args["neighbors"][2] = [3, 4, 5, 6, 7, 8, 9]  # all with total 9: seven equal keys
    out = call("pacmap", args)
    assert out["total_distances"][0] == 9
    assert out["total_distances"][1] == f32(3e-10)
    assert sorted(out["neighbor_pairs"][2]) == [3, 4, 5, 6, 7, 8]
    pairs, _ = replay_neighbor_pairs(args["neighbors"], d, 6)
    assert np.array_equal(np.sort(out["neighbor_pairs"], 1), np.sort(pairs, 1))


def test_unfilled_pair_slots_give_valid_cells():
    # NaN keys never enter a heap: their slots hold the cell itself. (NaN PCs
    # are refused: see test_layout_values_the_arithmetic_cannot_hold.)
    args = layout_args(n=30, K=6, extra=0, iterations=(3, 3, 3))
    args["distances"][4, 1:] = np.nan
    for path in PATHS[:3]:
        out = call("pacmap", args, num_threads=path[0], match_parallel=path[1])
        assert sorted(out["neighbor_pairs"][4][1:]) == [4] * 5
        assert (out["mid_near_pairs"] < 30).all()
        assert np.isfinite(out["embedding"]).all()


def nearfind_self_neighbors(X, k, clusters=8):
    """Every cell's k nearest other cells as the pipeline finds them: k-means
    by centrofit, then nearfind_self over every cluster (so exact), its rows
    put back in the cells' order."""
    cf, nf = load("centrofit"), load("nearfind")
    n, d = X.shape
    fit = dict(labels=np.empty(n, np.uint32), centroids=np.empty((clusters, d), f32),
               centroids_new=np.empty((clusters, d), f32), sizes=np.empty(clusters, np.uint32),
               min_distances=np.empty(n, f32), cell_norms=np.empty(n, f32))
    passes = cf.centrofit(X, fit["labels"], fit["centroids"], fit["centroids_new"], fit["sizes"],
                          fit["min_distances"], fit["cell_norms"], True, 5, 100, 1e-4, 2.0, 256, 1, False, 1)
    order = np.argsort(fit["labels"], kind="stable").astype(np.uint32)
    rows = np.empty((n, k), np.uint32), np.empty((n, k), f32)
    nf.nearfind_self(np.ascontiguousarray(X[order]), order, fit["centroids_new"] if passes % 2 else fit["centroids"],
                     fit["sizes"], *rows, np.ascontiguousarray(fit["cell_norms"][order]),
                     np.empty((n, clusters), f32), np.empty((n, clusters), np.uint32), k, clusters, 256, 2048,
                     False, 1)
    neighbors, distances = np.empty_like(rows[0]), np.empty_like(rows[1])
    neighbors[order], distances[order] = rows
    return neighbors, distances


def duplicate_cells_args():
    """400 cells in 10 dimensions, a third of them copies of one cell, with
    the 15 neighbours nearfind_self gives: the copies list each other at 0 or
    at a rounding residue of either sign. The cell copied is the first whose
    residue comes out negative (it depends on the processor's sums)."""
    rng = np.random.default_rng(5)
    X = (rng.normal(size=(400, 10)) * 10 + 5).astype(f32)
    copies = rng.permutation(np.arange(1, 400))[:133]
    for cell in range(40):
        Y = X.copy()
        Y[copies] = X[cell]
        neighbors, distances = nearfind_self_neighbors(Y, 15)
        if (distances < 0).any():
            break
    args = layout_args(n=400, D=10, K=10, extra=5, M=2, F=4, iterations=(5, 5, 10), pcs=Y)
    return dict(args, neighbors=neighbors, distances=distances)


def tiny_negative_args():
    """The smallest case: rounding residues below 0 among the 4th to 6th
    distances of some rows, and in front of every row."""
    args = layout_args(n=12, K=6, extra=1, M=1, F=1, iterations=(3, 3, 6))
    d = args["distances"]
    d[:, 0] = f32(-7.62939e-06)
    d[1] = [-7.62939e-06, -7.62939e-06, -3e-6, -1e-6, -1e-7, 2e-6, 9]  # total √2e-6
    d[2, :6] = -1e-6  # total 0: the floor 3e-10
    d[3, :4], d[3, 4] = -1e-6, -0.0
    return args


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("make", [duplicate_cells_args, tiny_negative_args])
def test_negative_distances_of_duplicate_cells(fn, make):
    # Were refused. A negative 4th to 6th enters the total distance as 0 (its
    # root is NaN); the keys take every distance as it is, so a duplicate
    # ranks first. A finite layout on every path, the parallel ones alike bit
    # for bit.
    args = make()
    K = args["neighbor_pairs"].shape[1]
    pairs, total = replay_neighbor_pairs(args["neighbors"], args["distances"], K)
    base = call(fn, args, max_distance=3.0, num_threads=1, match_parallel=True)
    for t, mp in ((1, False), (1, True), (2, False), (3, False), (8, False)):
        out = call(fn, args, max_distance=3.0, num_threads=t, match_parallel=mp)
        assert out["total_distances"].tobytes() == total.tobytes()
        assert np.array_equal(out["neighbor_pairs"], pairs)
        for array in ("embedding", "momentum", "velocity", "gradients"):
            assert np.isfinite(out[array]).all(), array
        if mp or t > 1:
            assert_same(out, base, OUTPUTS + LISTS)


def test_mid_near_second_nearest_ties():
    # Samples at squared distances 5, 1, 9, 1, 7, 3 (drawn in that order):
    # the fourth sample (the tie at 1) is the second nearest.
    n, seed = 14, 11
    s = Stream(seed)
    samples = []
    while len(samples) < 6:
        t = s.randint(n)
        if t != 0 and t not in samples:
            samples.append(t)
    pcs = np.zeros((n, 2), f32)
    for t, d2 in zip(samples, (5, 1, 9, 1, 7, 3)):
        pcs[t] = [0, np.sqrt(d2)] if d2 != 5 else [1, 2]
    pcs[[t for t in range(1, n) if t not in samples]] = 100
    assert [((pcs[t] - pcs[0]) ** 2).sum() for t in samples] == pytest.approx([5, 1, 9, 1, 7, 3])
    args = layout_args(n=n, D=2, pcs=pcs, M=1, F=1, seed=seed)
    out = call("pacmap", args)
    assert out["mid_near_pairs"][0, 0] == samples[3]


def test_num_mid_near_pairs_moves_the_further_stream():
    args = layout_args()
    a = call("pacmap", args)
    b = call("pacmap", args, num_mid_near_pairs=3)
    assert not np.array_equal(a["further_pairs"], b["further_pairs"])
    pairs, _ = replay_neighbor_pairs(args["neighbors"], args["distances"], 6)
    assert np.array_equal(b["further_pairs"], replay_further(pairs, 4, args["seed"] + 3 * 40))
    c = call("pacmap", args, seed=2**64 - 5)  # the 64-bit sums wrap
    assert np.array_equal(c["mid_near_pairs"], replay_mid_near(args["PCs"], 2, 2**64 - 5))


# ---------------------------------------------------------------- PaCMAP and LocalMAP layouts


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (4, False)])
def test_zero_iterations_start_from_the_pcs(fn, num_threads, match_parallel):
    args = layout_args(fill=5)
    out = call(fn, args, max_distance=3.0, num_threads=num_threads, match_parallel=match_parallel)
    assert out["embedding"].tobytes() == (args["PCs"][:, :2] * f32(0.01)).tobytes()
    assert (out["momentum"] == 0).all() and (out["velocity"] == 0).all()
    assert (out["gradients"] == 5).all()


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_parallel_paths_agree_bit_for_bit(fn):
    # match_parallel with one thread = every team, 0 (the default) included;
    # the serial path differs only by rounding.
    args = clustered_args(iterations=(12, 8, 31))
    base = call(fn, args, max_distance=4.0, num_threads=1, match_parallel=True)
    for t in (2, 3, 8, 0):
        assert_same(call(fn, args, max_distance=4.0, num_threads=t), base, OUTPUTS + LISTS)
    serial = call(fn, args, max_distance=4.0, num_threads=1)
    assert serial["embedding"].tobytes() != base["embedding"].tobytes()
    np.testing.assert_allclose(serial["embedding"], base["embedding"], rtol=1e-3, atol=1e-3)


ONE_CPU_LAYOUT = """
import sys, zlib
sys.path.insert(0, {tests!r})
import test_embed as t
args = t.clustered_args(n={n}, iterations=(12, 8, 31))
out = t.call({fn!r}, args, max_distance=4.0, num_threads=8)
print(zlib.crc32(b"".join(out[k].tobytes() for k in t.OUTPUTS + t.LISTS)))
"""


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_a_call_on_one_cpu_gives_the_bits_of_every_team(fn):
    # Confined to one CPU, eight threads run one share, whose gradient sums
    # each cell's lists straight from the pair matrices; with free CPUs the
    # team sums the lists themselves. Both must give match_parallel's bits, at
    # sizes worth several threads.
    import zlib

    tests = str(pathlib.Path(__file__).parent)
    for n in (300, 1000):
        one_cpu = subprocess.run([sys.executable, "-c", ONE_CPU_LAYOUT.format(tests=tests, n=n, fn=fn)],
                                 capture_output=True, text=True, timeout=300,
                                 preexec_fn=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
        assert one_cpu.returncode == 0, one_cpu.stderr
        args = clustered_args(n=n, iterations=(12, 8, 31))
        for t, mp in ((1, True), (3, False), (8, False)):
            out = call(fn, args, max_distance=4.0, num_threads=t, match_parallel=mp)
            assert zlib.crc32(b"".join(out[k].tobytes() for k in OUTPUTS + LISTS)) == int(one_cpu.stdout), (n, t)


def test_localmap_without_phase_3_is_pacmap():
    args = clustered_args(iterations=(15, 10, 0))
    for t, mp in ((1, False), (3, False)):
        a = call("pacmap", args, num_threads=t, match_parallel=mp)
        b = call("localmap", args, max_distance=2.5, num_threads=t, match_parallel=mp)
        assert_same(a, b, OUTPUTS + LISTS)


def replay_gradient(E, nn, mn, fp, w_nn, w_mn, max_distance=None):
    """The gradient in NumPy float32, pair terms summed by np.add.at (another
    order than either path, so only close); LocalMAP's local neighbour term
    (max_distance given) with an exact 1/√d."""
    g = np.zeros_like(E)
    n = len(E)
    for P, kind in ((nn, "nn"), (mn, "mn"), (fp, "fp")):
        i = np.repeat(np.arange(n), P.shape[1])
        j = P.ravel().astype(np.intp)
        dx, dy = E[i, 0] - E[j, 0], E[i, 1] - E[j, 1]
        if kind == "nn" and max_distance is not None:
            s = dx * dx + dy * dy
            q = s + f32(11)
            c = f32(20) / (q * q) / np.sqrt(s + f32(1)) * (f32(0.5) * f32(max_distance) * w_nn)
        elif kind == "nn":
            q = dx * dx + f32(11) + dy * dy
            c = f32(20) / (q * q) * w_nn
        elif kind == "mn":
            q = dx * dx + f32(10001) + dy * dy
            c = f32(20000) / (q * q) * w_mn
        else:
            q = dx * dx + f32(2) + dy * dy
            c = -(f32(2) / (q * q))
        delta = np.stack([c * dx, c * dy], 1).astype(f32)
        np.add.at(g, i, delta)
        np.add.at(g, j, -delta)
    return g


def replay_layout(args, nn, mn, fp, max_distance=None):
    """The whole serial loop in NumPy float32: phase weights, gradient, Adam,
    LocalMAP's redraws."""
    E = (args["PCs"][:, :2] * f32(0.01)).astype(f32)
    m, v = np.zeros_like(E), np.zeros_like(E)
    fp = fp.copy()
    p1, p2, p3 = (args[f"num_phase_{k}_iterations"] for k in (1, 2, 3))
    for t in range(p1 + p2 + p3):
        if t < p1:
            f = f32(t) * (f32(1) / f32(p1))
            w_nn, w_mn = f32(2), (f32(1) - f) * f32(1000) + f * f32(3)
        elif t < p1 + p2:
            w_nn, w_mn = f32(3), f32(3)
        else:
            w_nn, w_mn = f32(1), f32(0)
        local = max_distance is not None and t >= p1 + p2
        g = replay_gradient(E, nn, mn, fp, w_nn, w_mn, max_distance if local else None)
        step = f32(t + 1)
        B1, B2 = np.exp(step * f32(-0.105360545)), np.exp(step * f32(-0.00100048748))
        a_t = np.sqrt(f32(1) - B2) / (f32(1) - B1) * f32(args["learning_rate"])
        m = (g - m) * (f32(1) - f32(0.9)) + m
        v = (g * g - v) * (f32(1) - f32(0.999)) + v
        E = E - m * a_t / (np.sqrt(v) + f32(1e-7))
        if local and t % 10 == 0:
            fp = replay_resample(fp, nn, E, f32(max_distance) * f32(max_distance), args["seed"] + t)
    return E, g, fp


def replay_pairs(args, out):
    """Neighbour and mid-near pairs as written, and the first further pairs."""
    K = out["neighbor_pairs"].shape[1]
    F = out["further_pairs"].shape[1]
    n = len(args["PCs"])
    pairs, _ = replay_neighbor_pairs(args["neighbors"], args["distances"], K)
    return out["neighbor_pairs"], out["mid_near_pairs"], replay_further(pairs, F, args["seed"] + args[
        "num_mid_near_pairs"] * n)


@pytest.mark.parametrize("fn, max_distance", [("pacmap", None), ("localmap", 3.0), ("localmap", -2.0)])
@pytest.mark.parametrize("phases", [(1, 0, 0), (0, 1, 0), (0, 0, 1)])
@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True)])
def test_one_iteration_against_numpy(fn, max_distance, phases, num_threads, match_parallel):
    # From the known start, each phase's gradient (both forms) agrees with
    # NumPy up to summation order, and Adam's first step with it.
    args = clustered_args(n=120, iterations=phases)
    out = call(fn, args, max_distance=max_distance, num_threads=num_threads, match_parallel=match_parallel)
    nn, mn, fp = replay_pairs(args, out)
    E, g, _ = replay_layout(args, nn, mn, fp, max_distance if fn == "localmap" else None)
    np.testing.assert_allclose(out["gradients"], g, rtol=0, atol=2e-6 * np.abs(g).max())
    np.testing.assert_allclose(out["embedding"], E, rtol=0, atol=1e-4)  # a tiny gradient meets ε


@pytest.mark.parametrize("fn, max_distance", [("pacmap", None), ("localmap", 50.0), ("localmap", 1.5)])
def test_serial_path_against_numpy_replay(fn, max_distance):
    # The whole schedule: phase-1 weights falling from 1000, Adam's bias
    # correction running on across phases, LocalMAP's redraws.
    args = clustered_args(n=120, iterations=(8, 6, 12))
    out = call(fn, args, max_distance=max_distance)
    nn, mn, fp = replay_pairs(args, out)
    E, _, fp = replay_layout(args, nn, mn, fp, max_distance)
    # Adam moves every coordinate by about the learning rate whatever the
    # gradient's size, so rounding in small gradients grows; hence the margin.
    np.testing.assert_allclose(out["embedding"], E, rtol=0, atol=5e-3)
    if max_distance == 50.0:  # above the layout's span: the redraws are exact
        assert np.array_equal(out["further_pairs"], fp)


@pytest.mark.parametrize("p12, p3, last_redraw", [
    (5, 5, None), (5, 6, 10), (5, 16, 20), (0, 1, 0), (20, 1, 20), (200, 25, 220), (205, 4, None)])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_redraws_follow_multiples_of_ten_in_phase_3(p12, p3, last_redraw, num_threads):
    # With a radius above the layout's span a redraw depends only on its
    # stream, seed + t: the final further pairs name the last redraw.
    args = layout_args(n=24, iterations=(p12 // 2, p12 - p12 // 2, p3))
    out = call("localmap", args, max_distance=1e6, num_threads=num_threads)
    pairs, _ = replay_neighbor_pairs(args["neighbors"], args["distances"], 6)
    first = replay_further(pairs, 4, args["seed"] + 2 * 24)
    if last_redraw is None:
        assert np.array_equal(out["further_pairs"], first)
    else:
        expected = replay_resample(first, pairs, out["embedding"], f32(1e12), args["seed"] + last_redraw)
        assert np.array_equal(out["further_pairs"], expected)
    if num_threads > 1:
        indices, indptr = replay_lists(out["further_pairs"])
        assert np.array_equal(out["further_pair_indptr"], indptr)
        assert np.array_equal(out["further_pair_indices"], indices)


def test_redraw_with_zero_radius_keeps_every_partner():
    args = clustered_args(iterations=(0, 0, 11))
    for t in (1, 4):
        out = call("localmap", args, max_distance=0.0, num_threads=t)
        first = call("localmap", args, max_distance=0.0, num_threads=t, num_phase_3_iterations=0)
        assert np.array_equal(out["further_pairs"], first["further_pairs"])


# ---------------------------------------------------------------- messages and argument errors


def bad_neighbor_args(n=1500, rows=((2, 2),)):
    args = layout_args(n=n, K=6, extra=1, M=1, F=1)
    for row, value in rows:
        args["neighbors"][row, 3] = value
    return args


RANGE = ("some nearest-neighbor indices in obsm[{key}] are >= the total number of cells, 1,500. This may happen if "
         "you subset this VeveduRuze dataset between neighbors() and {fn}(); if so, make sure to run neighbors() "
         "after, not before, subsetting.")
SELF = ("some nearest-neighbor indices in obsm[{key}] indicate that a cell is its own neighbor, i.e. obsm[{key}][i, "
        "j] == i for some i and j. This may happen if you created obsm[{key}] manually rather than following the "
        "recommended approach of running neighbors().")


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("rows, num_threads, key, message", [
    (((5, 1500),), 1, "neighbors", RANGE),
    (((5, 4000),), 4, None, RANGE),
    (((7, 7),), 1, "neighbors", SELF),
    (((7, 7),), 1, None, SELF),
    # The one-thread path stops at the first invalid entry; four shares each
    # finish their own block, so both flags are set and the range wins.
    (((2, 2), (1000, 1500)), 1, "obsm_key", SELF),
    (((2, 2), (1000, 1500)), 4, "obsm_key", RANGE),
])
def test_neighbor_messages(fn, rows, num_threads, key, message):
    args = bad_neighbor_args(rows=rows)
    with pytest.raises(ValueError) as e:
        call(fn, args, max_distance=1.0, num_threads=num_threads, neighbors_key=key)
    assert str(e.value) == message.format(key=repr(key), fn=fn)


@pytest.mark.parametrize("fn, count", [("pacmap", 29), ("localmap", 30)])
def test_argument_errors(fn, count):
    a = layout_args()
    positional = [a[k] for k in list(a)[:25]] + ([1.0] if fn == "localmap" else []) + \
                 [a["seed"], False, "neighbors", 1]
    getattr(em, fn)(*positional)
    with pytest.raises(TypeError) as e:
        getattr(em, fn)(*positional[:-1])
    assert str(e.value) == f"{fn}() takes exactly {count} positional arguments ({count - 1} given)"
    with pytest.raises(TypeError) as e:
        getattr(em, fn)(*positional[:-2], 3, 1)
    assert str(e.value) == "Argument 'neighbors_key' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError, match="bad truth"):
        getattr(em, fn)(*positional[:-3], BadTruth(), "neighbors", 1)


class BadTruth:
    def __bool__(self):
        raise TypeError("bad truth")


def test_match_parallel_takes_any_truth_value():
    args = clustered_args(n=80, iterations=(3, 3, 3))
    a = call("pacmap", args, match_parallel=[1])
    b = call("pacmap", args, match_parallel=True)
    c = call("pacmap", args, match_parallel=0.0)
    d = call("pacmap", args, match_parallel=False)
    assert_same(a, b)
    assert_same(c, d)
    assert a["embedding"].tobytes() != c["embedding"].tobytes()


def short(name, have, need, unit=None):
    return f"{name} has {have} {unit or 'entries'}; at least {need} are needed"


N = 40


@pytest.mark.parametrize("change, message", [
    (dict(PCs=np.zeros((N, 1), f32)), short("PCs", 1, 2, "columns")),
    (dict(embedding=None), short("embedding", 0, N, "rows")),
    (dict(momentum=np.zeros((N - 1, 2), f32)), short("momentum", N - 1, N, "rows")),
    (dict(velocity=np.zeros((N, 3), f32)), "velocity has 3 columns; exactly 2 are needed"),
    (dict(gradients=np.zeros((N, 1), f32)), "gradients has 1 columns; exactly 2 are needed"),
    (dict(total_distances=np.zeros(N - 2, f32)), short("total_distances", N - 2, N)),
    (dict(neighbor_pairs=None), short("neighbor_pairs", 0, N, "rows")),
    (dict(mid_near_pairs=np.zeros((3, 2), np.uint32)), short("mid_near_pairs", 3, N, "rows")),
    (dict(further_pairs=None), short("further_pairs", 0, N, "rows")),
    (dict(neighbors=np.zeros((N - 1, 9), np.uint32)), short("neighbors", N - 1, N, "rows")),
    (dict(distances=None), short("distances", 0, N, "rows")),
    (dict(distances=np.zeros((N, 5), f32), neighbor_pairs=np.zeros((N, 4), np.uint32)),
     short("distances", 5, 6, "columns")),
    (dict(neighbor_pairs=np.zeros((N, 10), np.uint32)), short("distances", 9, 10, "columns")),
    (dict(neighbors=np.zeros((N, 8), np.uint32)), short("neighbors", 8, 9, "columns")),
    (dict(mid_near_pairs=np.zeros((N, 35), np.uint32)), "mid_near_pairs has 35 columns; with 40 cells at most 34 "
                                                        "are possible"),
    (dict(further_pairs=np.zeros((N, 34), np.uint32)), "further_pairs has 34 columns; with 40 cells at most 33 "
                                                       "are possible"),
    (dict(neighbor_pair_indices=np.zeros(2 * N * 6 - 1, np.uint32)),
     short("neighbor_pair_indices", 2 * N * 6 - 1, 2 * N * 6)),
    (dict(mid_near_pair_indptr=None), short("mid_near_pair_indptr", 0, N + 1)),
    (dict(further_pair_indices=np.zeros(5, np.uint32)), short("further_pair_indices", 5, 2 * N * 4)),
])
@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_shape_errors_before_anything_is_written(fn, change, message):
    args = layout_args(n=N, fill=9)
    parallel_only = any(k.endswith(("_indices", "_indptr")) for k in change)
    for t, mp in ((1, True), (4, False)) + (() if parallel_only else ((1, False),)):
        a = prepare(fn, args, 1.0, num_threads=t, match_parallel=mp, **change)
        with pytest.raises(ValueError) as e:
            getattr(em, fn)(**a)
        assert str(e.value) == message
        for name in OUTPUTS + LISTS:
            if name not in change:
                assert (a[name] == 9).all(), name
    if parallel_only:  # the serial path reads no lists
        call(fn, args, max_distance=1.0, num_threads=1, **change)


def pcs_times(scale):
    pcs = layout_args()["PCs"] * f32(scale)
    i = int(np.flatnonzero(pcs)[0])
    return dict(PCs=pcs), f"PCs[{i}] = {float(pcs.flat[i]):g} is outside [-2.3e+18, 2.3e+18]"


def entry(name, cell, value):
    a = layout_args()[name].copy()
    a[cell] = value
    return {name: a}


# n = 40 cells, D = 4 components, C = 9 candidates, K = 6, M = 2, F = 4, 30
# iterations; the bounds of docs/api.md.
@pytest.mark.parametrize("fn, change, message", [
    ("pacmap", dict(learning_rate=np.nan), "learning_rate must be finite, not nan"),
    ("localmap", dict(learning_rate=-np.inf), "learning_rate must be finite, not -inf"),
    ("pacmap", dict(learning_rate=1e38), "learning_rate = 1e+38 is outside [-1.23e+35, 1.23e+35]"),
    ("localmap", dict(learning_rate=-1e20), "learning_rate = -1e+20 is outside [-9.6e+15, 9.6e+15]"),
    ("localmap", dict(max_distance=np.nan), "max_distance must be finite, not nan"),
    ("localmap", dict(max_distance=1e20), "max_distance = 1e+20 is outside [-3.84e+17, 3.84e+17]"),
    ("pacmap", entry("PCs", (5, 1), np.nan), "PCs[21] = nan is not finite (cell 5, component 1)"),
    ("localmap", entry("PCs", (2, 3), np.inf), "PCs[11] = inf is not finite (cell 2, component 3)"),  # mid-near only
    ("localmap", *pcs_times(1e37)),
    ("pacmap", *pcs_times(1e19)),
    ("localmap", entry("distances", (3, 4), np.inf), "distances[31] = inf is not finite (cell 3, neighbor 4)"),
    ("pacmap", entry("distances", (3, 1), -np.inf), "distances[28] = -inf is not finite (cell 3, neighbor 1)"),
])
def test_layout_values_the_arithmetic_cannot_hold(fn, change, message):
    # Each gave an all-NaN layout or, an infinite distance, keys of 0, as
    # success; now refused before anything is written, on every path.
    args = layout_args(n=N, fill=9, iterations=(5, 5, 20))
    for t, mp in ((1, False), (1, True), (4, False)):
        a = prepare(fn, args, change.get("max_distance", 3.0), num_threads=t, match_parallel=mp,
                    **{k: v for k, v in change.items() if k != "max_distance"})
        with pytest.raises(ValueError) as e:
            getattr(em, fn)(**a)
        assert str(e.value) == message
        for name in OUTPUTS + LISTS:
            assert (a[name] == 9).all(), name


@pytest.mark.parametrize("fn, name", [("pacmap", "learning_rate"), ("localmap", "learning_rate"),
                                      ("localmap", "max_distance")])
def test_layout_at_its_bounds_stays_finite(fn, name):
    # The bound a message states is one the arithmetic holds: at it, with the
    # PCs at theirs too, every path gives a finite layout and moments.
    args = layout_args(n=N, iterations=(5, 5, 20))
    args["PCs"] = args["PCs"] / np.abs(args["PCs"]).max() * f32(2.3e18)

    def run(value, **kw):
        if name == "max_distance":
            return call(fn, args, value, **kw)
        return call(fn, args, 3.0, **{name: value}, **kw)

    with pytest.raises(ValueError) as e:
        run(1e38)
    bound = float(re.search(r"\[-(\S+), ", str(e.value)).group(1))
    for value in (bound, -bound):
        for t, mp in ((1, False), (3, False)):
            out = run(value, num_threads=t, match_parallel=mp)
            for array in ("embedding", "momentum", "velocity", "gradients"):
                assert np.isfinite(out[array]).all(), array


def test_endless_draw_limits_are_exact():
    # M + 6 and K + F + 1 cells are enough.
    args = layout_args(n=12, K=6, extra=0, M=6, F=5)
    out = call("pacmap", args)
    assert (out["further_pairs"] < 12).all() and (out["mid_near_pairs"] < 12).all()


def test_partner_lists_beyond_32_bit_offsets_are_refused():
    # 2 × 65,536 cells × 32,768 further pairs = 2^32 entries: the lists could
    # not be addressed. Memory is only reserved, never touched.
    n, F = 65536, 32768
    reserved = mmap.mmap(-1, n * F * 4)
    further = np.frombuffer(reserved, np.uint32).reshape(n, F)
    big = dict(layout_args(n=12))
    rng = np.random.default_rng(0)
    big.update(PCs=np.zeros((n, 2), f32), embedding=np.zeros((n, 2), f32), momentum=np.zeros((n, 2), f32),
               velocity=np.zeros((n, 2), f32), gradients=np.zeros((n, 2), f32), total_distances=np.zeros(n, f32),
               neighbor_pairs=np.zeros((n, 6), np.uint32), mid_near_pairs=np.zeros((n, 2), np.uint32),
               further_pairs=further, neighbors=rng.integers(0, n, (n, 9)).astype(np.uint32),
               distances=np.zeros((n, 9), f32), num_threads=2,
               neighbor_pair_indices=np.zeros(2 * n * 6, np.uint32), neighbor_pair_indptr=np.zeros(n + 1, np.uint32),
               mid_near_pair_indices=np.zeros(2 * n * 2, np.uint32), mid_near_pair_indptr=np.zeros(n + 1, np.uint32))
    with pytest.raises(ValueError) as e:
        em.pacmap(**big)
    assert str(e.value) == "further_pair_indices would need 4294967296 entries; at most 4294967295 are possible"
    del further, big
    reserved.close()


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (4, False), (1, True)])
def test_no_neighbor_pair_columns(num_threads, match_parallel):
    # K = 0 raises after the total distances are written, on every path.
    args = layout_args(n=20, fill=3)
    with pytest.raises(ValueError, match="^Cannot create native.array from NULL pointer$"):
        out = dict(args, neighbor_pairs=np.zeros((20, 0), np.uint32), total_distances=np.zeros(20, f32))
        em.pacmap(**dict(out, num_threads=num_threads, match_parallel=match_parallel))
    assert np.array_equal(out["total_distances"], replay_total_distances(args["distances"]))


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("num_threads", [1, 0, 5])
def test_no_cells(fn, num_threads):
    a = {k: None for k in layout_args()}
    a.update({k: v for k, v in layout_args().items() if not isinstance(v, np.ndarray)},
             neighbor_pairs=np.zeros((0, 6), np.uint32), num_phase_1_iterations=9, num_threads=num_threads)
    call(fn, a, max_distance=1.0)


# ---------------------------------------------------------------- UMAP weights


def replay_weights(distances):
    d = distances.astype(f32)
    n, K = d.shape
    target = np.log2(f32(K))
    rho = d[:, :1]
    mean = d.sum(1, dtype=f32) / f32(K)
    lo, hi, mid = np.zeros(n, f32), np.full(n, FLT_MAX), np.ones(n, f32)
    done = np.zeros(n, bool)
    with np.errstate(over="ignore", divide="ignore"):
        for _ in range(64):
            inv = f32(1) / mid
            psum = np.where(d - rho <= 0, f32(1), np.exp((rho - d) * inv[:, None])).sum(1, dtype=f32)
            done |= np.abs(psum - target) < f32(1e-5)
            up = ~done & (psum > target)
            down = ~done & ~up
            hi = np.where(up, mid, hi)
            new_mid = np.where(up, f32(0.5) * (lo + mid),
                               np.where(hi == FLT_MAX, mid + mid, f32(0.5) * (hi + mid)))
            lo = np.where(down, mid, lo)
            mid = np.where(done, mid, new_mid).astype(f32)
        sigma = np.maximum(mid, f32(0.001) * mean)
        inv = (f32(1) / sigma)[:, None]
        return np.where((d - rho <= 0) | (sigma[:, None] == 0), f32(1), np.exp((rho - d) * inv)).astype(f32)


def test_fuzzy_weights_against_replay_for_every_team():
    rng = np.random.default_rng(1)
    d = np.sort(rng.random((500, 15), dtype=f32) * rng.random((500, 1), dtype=f32) * 50, axis=1)
    d[0] = 2.5  # equal distances: memberships can never fall to log2(K); all 1
    d[1, :4] = d[1, 0]  # entries equal to the first get weight 1
    d[2] = [0, 0, 0, 1e-3] + [1000] * 11  # the bisection ends below the floor, 0.001 × the mean
    d[3] = np.arange(15) * 100  # memberships short of the target at mid = 1: mid doubles
    expected = replay_weights(d)
    results = {}
    for t in (0,) + THREADS + (600,):
        data = np.full(500 * 15 + 3, 7, f32)
        em.umap_fuzzy_weights(d, data, t)
        assert (data[-3:] == 7).all()
        results[t] = data[:-3].reshape(500, 15)
    for r in results.values():
        assert r.tobytes() == results[1].tobytes()
    np.testing.assert_allclose(results[1], expected, rtol=1e-4, atol=1e-7)
    assert (results[1][0] == 1).all() and (results[1][1, :4] == 1).all() and (results[1][:, 0] == 1).all()


def test_fuzzy_weights_edge_shapes():
    data = np.full(4, 5, f32)
    em.umap_fuzzy_weights(np.array([[3], [0], [7], [1]], f32), data, 2)
    assert (data == 1).all()  # K = 1: the sum never reaches log2(1) = 0
    data[:] = 5
    em.umap_fuzzy_weights(np.zeros((4, 0), f32), data, 1)  # K = 0: nothing read or written
    em.umap_fuzzy_weights(None, data, 3)
    assert (data == 5).all()
    with pytest.raises(ValueError, match="^data has 4 entries; at least 6 are needed$"):
        em.umap_fuzzy_weights(np.ones((2, 3), f32), data, 1)
    with pytest.raises(TypeError, match=r"^umap_fuzzy_weights\(\) takes exactly 3 positional arguments \(2 given\)$"):
        em.umap_fuzzy_weights(None, data)


@pytest.mark.parametrize("entries, message", [
    ({(3, 2): np.nan}, "distances[47] = nan is not finite (cell 3, neighbor 2)"),
    # In rows of different blocks of the parallel path: the lowest is named.
    ({(2900, 0): np.nan, (2100, 3): -np.inf, (1100, 14): np.inf},
     "distances[16514] = inf is not finite (cell 1100, neighbor 14)"),
])
@pytest.mark.parametrize("num_threads", [1, 3, 0])
def test_fuzzy_weights_non_finite_distances_are_refused(entries, message, num_threads):
    # Such a row's weights came back NaN, or 1, as success. The row is not
    # written; rows before it may be.
    d = np.sort(np.random.default_rng(0).random((3000, 15), dtype=f32) * 5, axis=1)
    for cell, value in entries.items():
        d[cell] = value
    data = np.full(d.size, 7, f32)
    with pytest.raises(ValueError) as e:
        em.umap_fuzzy_weights(d, data, num_threads)
    assert str(e.value) == message
    assert (data.reshape(d.shape)[min(entries)[0]] == 7).all()


def test_fuzzy_weights_of_distances_whose_sum_overflows():
    # The row's sum overflowed, its mean with it, and every weight came out 1.
    # The scale cannot be bisected that far (at most 2^64): sigma is the
    # floor, 0.001 × the mean.
    d = np.array([[3e38, 3.003e38, 3.006e38, 3.009e38], [0.5, 1, 3, 4]], f32)
    data = np.zeros(8, f32)
    em.umap_fuzzy_weights(d, data, 1)
    row = d[0].astype(np.float64)
    np.testing.assert_allclose(data[:4], np.exp((row[0] - row) / (0.001 * row.mean())), rtol=1e-5)
    np.testing.assert_allclose(data[4:], replay_weights(d[1:])[0], rtol=1e-6)


# ---------------------------------------------------------------- UMAP layout


def umap_graph(V=60, E=400, seed=0, dtype=np.int32):
    rng = np.random.default_rng(seed)
    head = rng.integers(0, V, E).astype(dtype)
    tail = rng.integers(0, V, E).astype(dtype)
    weights = rng.random(E, dtype=f32)
    weights[::7] = 1
    embedding = rng.normal(size=(V, 3)).astype(f32)
    return embedding, head, tail, weights


UMAP_PARAMS = dict(num_iterations=20, a=1.58, b=0.9, gamma=1.0, initial_alpha=1.0, negative_sample_rate=3, seed=9)


def umap(embedding, head, tail, weights, num_threads=1, **kw):
    e = embedding.copy()
    em.umap_optimize(e, head, tail, weights, num_threads=num_threads, **dict(UMAP_PARAMS, **kw))
    return e


def exact_steps(F, a, b, sample, d):
    """c·d clipped to ±4 for an attraction, c = F·d2^(b−1) / (a·d2^b + 1), or a
    negative sample, c = F / ((a·d2^b + 1)·(d2 + 0.001)), in 40-digit decimals
    whose exponents hold every power of a float."""
    D = decimal.Decimal
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 40, decimal.MAX_EMAX, decimal.MIN_EMIN
        x, y = D(float(d[0])), D(float(d[1]))
        d2 = x * x + y * y
        den = D(float(a)) * d2 ** D(float(b)) + 1
        c = F / (den * (d2 + D(float(f32(0.001))))) if sample else F * d2 ** (D(float(b)) - 1) / den
        return np.array([float(max(min(c * v, 4), -4)) for v in (x, y)]).astype(f32)


def replay_umap(embedding, head, tail, weights, num_iterations, a, b, gamma, initial_alpha, negative_sample_rate,
                seed, shares=0, exact=False):
    """The layout edge after edge; with `shares`, the parallel path's draws
    with its shares run one after another; with `exact`, each step from
    exact_steps instead of the float32 formulas."""
    E = embedding[:, :2].astype(f32).copy()
    V = len(E)
    streams = [Stream((seed + j) % 2**32) for j in range(V)]
    m = f32(0)
    for v in np.abs(E).ravel():
        m = max(m, v)
    for i in range(V):
        n1, n2 = streams[i].normal(), streams[i].normal()
        E[i] = [E[i, 0] * (f32(10) / m) + f32(0.0001) * n1, E[i, 1] * (f32(10) / m) + f32(0.0001) * n2]
    lo, hi = E.min(0), E.max(0)
    E = ((E - lo) * np.where(hi > lo, f32(10) / (hi - lo), f32(0))).astype(f32)
    a, b, gamma = f32(a), f32(b), f32(gamma)
    clip = lambda x: min(max(x, f32(-4)), f32(4))  # noqa: E731
    shares = min(shares, V)  # the team is capped at the vertices
    for t in range(shares):
        streams[t] = Stream((seed + t) % 2**32)
    blocks = [len(head) // shares + (t < len(head) % shares) for t in range(shares)]
    share_of = np.repeat(np.arange(shares), blocks) if shares else head
    D = decimal.Decimal
    for epoch in range(num_iterations):
        alpha = (f32(1) - f32(epoch) * (f32(1) / f32(num_iterations))) * f32(initial_alpha)
        attract = D(-2) * D(float(a)) * D(float(b)) * D(float(alpha))
        repel = D(2) * D(float(gamma)) * D(float(b)) * D(float(alpha))
        for u, v, w, s in zip(head, tail, weights, share_of):
            rng = streams[s]
            if rng.uniform() > w:
                continue
            du = E[u] - E[v]
            d2 = du[0] * du[0] + du[1] * du[1]
            xu = E[u].copy()
            if d2 != 0:
                if exact:
                    mv = exact_steps(attract, a, b, False, du)
                else:
                    p = d2 ** (b - f32(1))
                    c = f32(-2) * a * b * alpha * p / (a * d2 * p + f32(1))
                    mv = np.array([clip(c * du[0]), clip(c * du[1])], f32)
                xu += mv
                E[v] -= mv
            for _ in range(negative_sample_rate):
                k = rng.randint(V)
                if k == u:
                    continue
                dk = xu - E[k]
                d2 = dk[0] * dk[0] + dk[1] * dk[1]
                if d2 != 0 and exact:
                    xu += exact_steps(repel, a, b, True, dk)
                elif d2 != 0:
                    c = f32(2) * gamma * b * alpha / ((a * d2**b + f32(1)) * (d2 + f32(0.001)))
                    xu += np.array([clip(c * dk[0]), clip(c * dk[1])], f32)
            E[u] = xu
    return E


def test_umap_serial_repeats_and_matches_replay():
    embedding, head, tail, weights = umap_graph(V=6, E=14)
    tail[3] = head[3]  # a self edge moves nothing by attraction
    result = umap(embedding, head, tail, weights)
    assert result.tobytes() == umap(embedding, head, tail, weights).tobytes()
    assert (result[:, 2] == embedding[:, 2]).all()  # a third column is left alone
    np.testing.assert_allclose(result[:, :2], replay_umap(embedding, head, tail, weights, **UMAP_PARAMS),
                               rtol=1e-4, atol=1e-4)
    swapped = umap(embedding, tail, head, weights)
    assert swapped.tobytes() != result.tobytes()


def umap_case(V, E, order, seed=1, span=None):
    """Graphs whose runs of used edges share vertices often (few vertices, or
    edges among the first `span` of many), with duplicate and self edges;
    heads sorted into long runs, or not."""
    embedding, head, tail, weights = umap_graph(V=V, E=E, seed=seed)
    if span is not None:
        head, tail = head % span, tail % span
    if order == "sorted":
        o = np.argsort(head, kind="stable")
        head, tail, weights = head[o], tail[o], weights[o]
    tail[::9] = head[::9]
    tail[1::13] = head[np.arange(1, E, 13) - 1]  # the previous edge's head
    head[5::17], tail[5::17] = head[4::17][:len(head[5::17])], tail[4::17][:len(head[5::17])]  # duplicates
    return embedding, head, tail, weights


# Up to 65,536 vertices the edges move in waves, beyond in stretches of runs;
# many negative samples shrink the waves' window, 128 and more go one by one.
UMAP_CASES = [(V, E, order, nsr, None) for V, E in [(5, 200), (40, 900), (3000, 2500)]
              for order in ("sorted", "random") for nsr in (0, 1, 5)] + [
    (40, 300, "random", 100, None), (40, 300, "sorted", 130, None),
    (70_000, 900, "sorted", 5, 40), (70_000, 20_000, "random", 5, None)]


@pytest.mark.parametrize("V, E, order, negative_sample_rate, span", UMAP_CASES)
def test_umap_serial_bits_equal_edge_after_edge(V, E, order, negative_sample_rate, span):
    # Edges are drawn ahead and those without shared writes move side by
    # side; the bits must be those of one edge after another.
    embedding, head, tail, weights = umap_case(V, E, order, span=span)
    params = dict(UMAP_PARAMS, num_iterations=3, negative_sample_rate=negative_sample_rate)
    result = umap(embedding, head, tail, weights, **params)
    assert result[:, :2].tobytes() == replay_umap(embedding, head, tail, weights, **params).tobytes()


@pytest.mark.teams
def test_umap_parallel_shares_in_turn_equal_replay():
    # With one thread granted the shares run one after another: each takes its
    # block of edges in order on its own stream, bit for bit.
    code = f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import numpy as np
        import test_embed as t
        for V, E, order, span in [(5, 200, "sorted", None), (40, 900, "random", None), (3000, 2500, "sorted", None),
                                  (70_000, 900, "sorted", 40)]:
            e, h, tl, w = t.umap_case(V, E, order, span=span)
            for shares in (2, 3, 8):
                params = dict(t.UMAP_PARAMS, num_iterations=2)
                got = t.umap(e, h, tl, w, shares, **params)[:, :2]
                print(got.tobytes() == t.replay_umap(e, h, tl, w, shares=shares, **params).tobytes())
    """
    result = run_python(code, env={"OMP_THREAD_LIMIT": "1"})
    assert result.stdout.split() == ["True"] * 12, result.stderr


def test_umap_index_types_and_dispatch():
    embedding, head, tail, weights = umap_graph()
    assert list(em.umap_optimize.__signatures__) == ["int", "long long"]
    assert em.umap_optimize["long long"].__qualname__ == "umap_optimize[const long long[::1],const long long[::1]]"
    a = umap(embedding, head, tail, weights)
    b = umap(embedding, head.astype(np.int64), tail.astype(np.int64), weights)
    assert a.tobytes() == b.tobytes()
    for t in (2, 5):
        assert umap(embedding, head, tail, weights, t, negative_sample_rate=0).shape == a.shape
    with pytest.raises(TypeError, match="^No matching signature found$"):
        umap(embedding, head.astype(f32), tail, weights)
    with pytest.raises(ValueError, match="dtype mismatch"):
        umap(embedding, head, tail.astype(np.int64), weights)
    with pytest.raises(TypeError, match="^Expected at least 12 arguments, got 1$"):
        em.umap_optimize(embedding)


@pytest.mark.parametrize("num_threads", [1, 2, 7, 0])
def test_umap_start_layout_and_one_vertex(num_threads):
    embedding, head, tail, weights = umap_graph()
    start = umap(embedding, head, tail, weights, num_threads, num_iterations=0)
    assert (start[:, :2].min(0) == 0).all()
    np.testing.assert_allclose(start[:, :2].max(0), 10, rtol=1e-6)
    one = umap(np.array([[3, 4]], f32), np.zeros(5, np.int64), np.zeros(5, np.int64), np.ones(5, f32), num_threads)
    assert one.tolist() == [[0, 0]]
    flat = umap(np.zeros((6, 2), f32), head[:0], tail[:0], weights[:0], num_threads)  # no scale: no NaN
    assert np.isfinite(flat).all()
    np.testing.assert_allclose(flat.max(0), 10, rtol=1e-6)


@pytest.mark.parametrize("num_threads", [2, 4, 0])
def test_umap_parallel_steps_are_clipped(num_threads):
    # Each vertex in one edge, with strong forces: in one epoch a tail moves by
    # at most 4 per coordinate and a head by at most 4 plus 4 per negative sample.
    rng = np.random.default_rng(2)
    V = 64
    perm = rng.permutation(V)
    head, tail = perm[:32].astype(np.int32), perm[32:].astype(np.int32)
    embedding = rng.normal(size=(V, 2)).astype(f32)
    params = dict(num_iterations=1, a=50.0, b=0.3, gamma=40.0, initial_alpha=100.0, negative_sample_rate=2)
    start = umap(embedding, head, tail, np.ones(32, f32), num_threads, **dict(params, num_iterations=0))
    end = umap(embedding, head, tail, np.ones(32, f32), num_threads, **params)
    step = np.abs(end - start)
    assert np.isfinite(end).all()
    assert (step[tail] <= 4 + 1e-5).all() and (step[head] <= 12 + 1e-5).all() and step.max() > 3.9


def test_umap_bad_input():
    embedding, head, tail, weights = umap_graph(V=6, E=5)
    cases = [
        (dict(head=np.array([0, 7, 1, 2, 3], np.int32)), "head[1] = 7 is outside [0, 6)"),
        (dict(tail=np.array([-1, 0, 1, 2, 3], np.int64), head=head.astype(np.int64)), "tail[0] = -1 is outside [0, 6)"),
        (dict(tail=tail[:4]), "tail has 4 entries; at least 5 are needed"),
        (dict(weights=None), "weights has 0 entries; at least 5 are needed"),
        # The draw compared with a NaN weight used the edge in every epoch.
        (dict(weights=np.array([0.5, 1, np.nan, 0, np.nan], f32)), "weights[2] = nan is not finite"),
        (dict(embedding=np.zeros((6, 1), f32)), "embedding has 1 columns; at least 2 are needed"),
        (dict(embedding=np.zeros((0, 2), f32)), "Cannot create native.array from NULL pointer"),
        (dict(embedding=None), "Cannot create native.array from NULL pointer"),
    ]
    for change, message in cases:
        a = dict(embedding=embedding.copy(), head=head, tail=tail, weights=weights, **UMAP_PARAMS, num_threads=2)
        a.update(change)
        before = None if a["embedding"] is None else a["embedding"].copy()
        with pytest.raises(ValueError) as e:
            em.umap_optimize(**a)
        assert str(e.value) == message
        if before is not None:
            assert a["embedding"].tobytes() == before.tobytes()


@pytest.mark.parametrize("name", ["a", "b", "gamma", "initial_alpha"])
@pytest.mark.parametrize("value, shown", [(float("nan"), "nan"), (float("inf"), "inf"), (-1e39, "-inf")])
def test_umap_non_finite_parameters_are_refused(name, value, shown):
    # Any of them non-finite makes every used edge's step NaN.
    embedding, head, tail, weights = umap_graph(V=6, E=5)
    e = embedding.copy()
    with pytest.raises(ValueError) as error:
        em.umap_optimize(e, head, tail, weights, **dict(UMAP_PARAMS, **{name: value}), num_threads=1)
    assert str(error.value) == f"{name} must be finite, not {shown}"
    assert e.tobytes() == embedding.tobytes()


@pytest.mark.parametrize("largest", [2.9e-38, 1e-39, 1e-45])
def test_umap_tiny_start_layout_is_scaled_without_overflow(largest):
    # 10/largest overflows float32: the layout must come out as that of the
    # same layout scaled up by a power of two, which is exact.
    embedding, head, tail, weights = umap_graph(V=6, E=14)
    tiny = (embedding / np.abs(embedding[:, :2]).max() * f32(largest)).astype(f32)
    assert np.abs(tiny[:, :2]).max() > 0
    for num_iterations in (0, 5):
        got = umap(tiny, head, tail, weights, num_iterations=num_iterations)
        want = umap(tiny * f32(2.0**100), head, tail, weights, num_iterations=num_iterations)
        assert np.isfinite(got).all()
        assert got[:, :2].tobytes() == want[:, :2].tobytes()


@pytest.mark.parametrize("cells, message", [
    ({(3, 1): np.nan}, "embedding[10] = nan is not finite (vertex 3, coordinate 1)"),
    ({(5, 0): np.nan, (2, 1): -np.inf}, "embedding[7] = -inf is not finite (vertex 2, coordinate 1)"),
    ({(0, 0): np.inf, (4, 2): np.nan}, "embedding[0] = inf is not finite (vertex 0, coordinate 0)"),
    ({(4, 2): np.nan}, None),  # column 2 is never read
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_umap_non_finite_start_layout_is_refused(cells, message, num_threads):
    # One NaN or infinity among the coordinates made every coordinate NaN.
    embedding, head, tail, weights = umap_graph(V=6, E=14)
    for cell, value in cells.items():
        embedding[cell] = value
    e = embedding.copy()
    if message is None:
        em.umap_optimize(e, head, tail, weights, **UMAP_PARAMS, num_threads=num_threads)
        assert np.isfinite(e[:, :2]).all() and e[:, 2].tobytes() == embedding[:, 2].tobytes()
        return
    with pytest.raises(ValueError) as error:
        em.umap_optimize(e, head, tail, weights, **UMAP_PARAMS, num_threads=num_threads)
    assert str(error.value) == message
    assert e.tobytes() == embedding.tobytes()


UMAP_WIDE = [  # a, b, gamma, initial_alpha; whether the decimals can follow
    (1.577, 17.0, 1.0, 1.0, True),  # d2^16 and a·d2^17 overflow inside the [0, 10] box
    (1.577, -17.0, 1.0, 1.0, True),  # d2^-18 overflows for the close pair
    (1.577, 1e10, 1.0, 1.0, True),
    (1.577, -1e10, 1.0, 1.0, True),
    (3.4e38, 0.8951, 1.0, 1.0, True),  # −2·a·b·alpha overflows
    (-3.4e38, 0.8951, 1.0, 1.0, True),
    (1.577, 0.8951, 3e38, 3e38, True),  # 2·gamma·b·alpha overflows
    (1.577, 3.4e38, 1.0, 1.0, False),
    (1.577, -3.4e38, 1.0, 1.0, False),
]


@pytest.mark.parametrize("a, b, gamma, initial_alpha, exact", UMAP_WIDE)
def test_umap_steps_where_the_float_form_overflows(a, b, gamma, initial_alpha, exact):
    # Where a power or product of the step's coefficient overflows, the float
    # form gave NaN, or 0 for a step that is not small. Five vertices, two of
    # them 0.036 apart, the others across the box.
    start = np.array([[0, 0], [10, 10], [0.03, 0.02], [5, 0], [10, 0.5]], f32)
    head, tail = np.array([0, 2, 1, 3, 0, 4], np.int32), np.array([1, 0, 3, 2, 2, 1], np.int32)
    weights = np.ones(6, f32)
    params = dict(num_iterations=2, a=a, b=b, gamma=gamma, initial_alpha=initial_alpha, seed=9)
    before = umap(start, head, tail, weights, negative_sample_rate=0, **dict(params, num_iterations=0))
    for nsr in (0, 3):  # one by one; in waves
        got = umap(start, head, tail, weights, negative_sample_rate=nsr, **params)
        assert np.isfinite(got).all()
        # Every step still clipped: no vertex in more than 2 epochs × 6 edges.
        assert np.abs(got - before).max() <= 4 * 2 * 6 * (1 + nsr)
        if exact:
            want = replay_umap(start, head, tail, weights, negative_sample_rate=nsr, exact=True, **params)
            np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
    assert np.isfinite(umap(start, head, tail, weights, 3, negative_sample_rate=3, **params)).all()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_umap_without_edges_keeps_the_start_layout(num_threads):
    embedding, head, tail, weights = umap_graph(V=30, E=0)
    start = umap(embedding, head, tail, weights, num_threads, num_iterations=0)
    assert umap(embedding, head, tail, weights, num_threads).tobytes() == start.tobytes()


def test_umap_runs_ending_at_the_last_entry_of_a_stretch():
    # Above 65,536 vertices edges move in stretches of runs. 1,000 heads of 10
    # random edges each, 5 negative samples: long runs fill a stretch's
    # entries to the end, and a slot whose run ends there must not look past
    # it while the other slots go on.
    embedding, _, tail, weights = umap_graph(V=70_000, E=10_000, seed=3)
    head = np.repeat(np.arange(1000, dtype=np.int32), 10)
    params = dict(num_iterations=30, negative_sample_rate=5)
    result = umap(embedding, head, tail, weights, **params)
    assert np.isfinite(result).all()
    assert result.tobytes() == umap(embedding, head, tail, weights, **params).tobytes()


# ---------------------------------------------------------------- outputs over the arrays read again

# Each call runs in a child: written over the vertex numbers, the pairs or the
# partner lists, the layout would index with floats and crash the process.
UMAP_OVER = """
import test_embed as t
embedding, head, tail, weights = t.umap_graph(V=50, E=300, dtype=np.{dtype})
a = dict(embedding=embedding, head=head, tail=tail, weights=weights)
a["embedding"], a["{other}"] = sharing(a["embedding"], a["{other}"])
t.em.umap_optimize(**a, **t.UMAP_PARAMS, num_threads={threads})
"""


@pytest.mark.parametrize("other, dtype", [("head", "int32"), ("tail", "int64"), ("weights", "int32")])
@pytest.mark.parametrize("threads", [1, 3])
def test_umap_layout_over_the_edges_is_refused(other, dtype, threads):
    assert error_in_child(UMAP_OVER.format(other=other, dtype=dtype, threads=threads)) == \
        f"ValueError: embedding shares memory with {other}"


LAYOUT_OVER = """
import test_embed as t
a = t.prepare("{fn}", t.layout_args(n=40, iterations=(2, 2, 2)), 1.0, num_threads={threads},
              match_parallel={match_parallel})
a["{first}"], a["{second}"] = sharing(a["{first}"], a["{second}"])
getattr(t.em, "{fn}")(**a)
"""
SERIAL, PARALLEL = [(1, False)], [(1, True), (4, False)]


@pytest.mark.parametrize("first, second, paths, message", [
    ("embedding", "neighbor_pairs", SERIAL + PARALLEL, "embedding shares memory with neighbor_pairs"),
    ("momentum", "mid_near_pairs", SERIAL + PARALLEL, "momentum shares memory with mid_near_pairs"),
    ("velocity", "further_pairs", SERIAL + PARALLEL, "velocity shares memory with further_pairs"),
    ("gradients", "neighbor_pairs", SERIAL, "gradients shares memory with neighbor_pairs"),
    ("total_distances", "neighbors", SERIAL, "total_distances shares memory with neighbors"),
    ("neighbor_pair_indices", "neighbor_pair_indptr", PARALLEL,
     "neighbor_pair_indptr shares memory with neighbor_pair_indices"),
    ("further_pair_indptr", "neighbor_pairs", PARALLEL, "further_pair_indptr shares memory with neighbor_pairs"),
    ("embedding", "further_pair_indices", PARALLEL, "embedding shares memory with further_pair_indices"),
    ("gradients", "mid_near_pair_indptr", PARALLEL, "gradients shares memory with mid_near_pair_indptr"),
    # The serial path neither reads nor writes the partner lists.
    ("neighbor_pair_indices", "neighbor_pair_indptr", SERIAL, None),
])
@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_layout_outputs_over_arrays_read_again_are_refused(fn, first, second, paths, message):
    for threads, match_parallel in paths:
        got = error_in_child(LAYOUT_OVER.format(fn=fn, first=first, second=second, threads=threads,
                                                match_parallel=match_parallel))
        assert got == (f"ValueError: {message}" if message else "no error"), (threads, match_parallel)


@pytest.mark.parametrize("num_threads, match_parallel", SERIAL + PARALLEL)
@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_no_cells_refuse_partner_lists_over_each_other(fn, num_threads, match_parallel):
    # With no cells the parallel path still writes the offsets of every
    # partner list, whole: two lists in one array would lose one. The serial
    # path writes nothing.
    args = prepare(fn, dict(layout_args(n=0), neighbors=np.zeros((0, 9), np.uint32)), 1.0, num_threads=num_threads,
                   match_parallel=match_parallel)
    outputs = outputs_over_each_other({name: np.zeros(4, np.uint32) for name in LISTS}, "neighbor_pair_indptr",
                                      "mid_near_pair_indptr")
    args.update(outputs)
    if (num_threads, match_parallel) in SERIAL:
        getattr(em, fn)(**args)
    else:
        with pytest.raises(ValueError) as excinfo:
            getattr(em, fn)(**args)
        assert str(excinfo.value) == "mid_near_pair_indptr shares memory with neighbor_pair_indptr"
    assert untouched(outputs)



FUZZY_DISTANCES = np.sort(np.random.default_rng(4).random((9, 5), dtype=f32) * 4, axis=1)


@pytest.mark.parametrize("layout", OVER)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_fuzzy_weights_over_the_distances_are_refused(layout, num_threads):
    # Weights written over the distances would change the rows read after them.
    data, distances = one_buffer(np.empty(FUZZY_DISTANCES.size, f32), FUZZY_DISTANCES, OVER[layout])
    before = data.copy()
    with pytest.raises(ValueError) as excinfo:
        em.umap_fuzzy_weights(distances, data, num_threads)
    assert str(excinfo.value) == "data shares memory with distances"
    assert data.tobytes() == before.tobytes() and distances.tobytes() == FUZZY_DISTANCES.tobytes()


# spare: entries of data past N·K, never written, here over the first distances.
@pytest.mark.parametrize("layout, spare", [("just before", 0), ("just after", 0), ("just before", 2)])
def test_fuzzy_weights_beside_the_distances(layout, spare):
    expected = np.empty(FUZZY_DISTANCES.size, f32)
    em.umap_fuzzy_weights(FUZZY_DISTANCES, expected, 1)
    for num_threads in (1, 3):
        data, distances = one_buffer(np.empty(expected.size + spare, f32), FUZZY_DISTANCES,
                                     lambda o, x: BESIDE[layout](o, x) - spare * o.itemsize)
        em.umap_fuzzy_weights(distances, data, num_threads)
        assert data[:expected.size].tobytes() == expected.tobytes()
        assert distances.tobytes() == FUZZY_DISTANCES.tobytes()


@pytest.mark.parametrize("layout", OVER)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_umap_layout_over_the_weights_is_refused(layout, num_threads):
    embedding, head, tail, weights = umap_graph(V=30, E=100)
    start, weights = one_buffer(embedding, weights, OVER[layout])
    before = start.copy()
    with pytest.raises(ValueError) as excinfo:
        em.umap_optimize(start, head, tail, weights, **UMAP_PARAMS, num_threads=num_threads)
    assert str(excinfo.value) == "embedding shares memory with weights"
    assert start.tobytes() == before.tobytes()


@pytest.mark.parametrize("layout", BESIDE)
def test_umap_layout_beside_the_weights(layout):
    embedding, head, tail, weights = umap_graph(V=30, E=100)
    for num_threads in (1, 3):
        start, beside = one_buffer(embedding, weights, BESIDE[layout])
        start[...] = embedding
        em.umap_optimize(start, head, tail, beside, **UMAP_PARAMS, num_threads=num_threads)
        if num_threads == 1:  # parallel moves race by design
            assert start.tobytes() == umap(embedding, head, tail, weights).tobytes()
        assert beside.tobytes() == weights.tobytes()


LAYOUT_PATHS = [(1, False), (1, True), (3, False)]


@pytest.mark.parametrize("output, read", [("embedding", "PCs"), ("total_distances", "distances"),
                                          ("neighbor_pairs", "neighbors")])
@pytest.mark.parametrize("layout", OVER)
@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_layout_outputs_over_its_inputs_are_refused(fn, layout, output, read):
    for num_threads, match_parallel in LAYOUT_PATHS:
        args = prepare(fn, layout_args(n=30, iterations=(2, 2, 2)), 1.0, num_threads=num_threads,
                       match_parallel=match_parallel)
        args[output], args[read] = one_buffer(args[output], args[read], OVER[layout])
        before = {name: a.copy() for name, a in args.items() if name in OUTPUTS + LISTS}
        with pytest.raises(ValueError) as excinfo:
            getattr(em, fn)(**args)
        assert str(excinfo.value) == f"{output} shares memory with {read}"
        assert all(args[name].tobytes() == a.tobytes() for name, a in before.items())


@pytest.mark.parametrize("output, read", [("embedding", "PCs"), ("total_distances", "distances")])
@pytest.mark.parametrize("layout", BESIDE)
@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_layout_outputs_beside_its_inputs(fn, layout, output, read):
    for num_threads, match_parallel in LAYOUT_PATHS:
        args = prepare(fn, layout_args(n=30, iterations=(2, 2, 2)), 1.0, num_threads=num_threads,
                       match_parallel=match_parallel)
        expected = call(fn, args, 1.0)
        args[output], args[read] = one_buffer(args[output], args[read], BESIDE[layout])
        getattr(em, fn)(**args)
        assert_same(args, expected)


# ---------------------------------------------------------------- teams, levels, signals, import


@pytest.mark.teams
def test_short_teams_change_nothing():
    # OMP_THREAD_LIMIT=2: the shares of 8 still run, so layouts equal the
    # one-thread parallel path, and UMAP's streams stay with their shares (its
    # shares touch disjoint vertices here, so the result is fixed).
    code = f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import numpy as np
        import test_embed as t
        args = t.clustered_args(n=150, iterations=(6, 6, 12))
        for fn in ("pacmap", "localmap"):
            a = t.call(fn, args, max_distance=3.0, num_threads=8)
            b = t.call(fn, args, max_distance=3.0, num_threads=1, match_parallel=True)
            print(all(a[k].tobytes() == b[k].tobytes() for k in t.OUTPUTS + t.LISTS))
        V = 64
        head = np.arange(0, V, 2, dtype=np.int32); tail = head + 1
        e = np.random.default_rng(0).normal(size=(V, 2)).astype(np.float32)
        r = t.umap(e, head, tail, np.ones(32, np.float32), 8, negative_sample_rate=0)
        print(r.tobytes().hex())
    """
    limited = run_python(code, env={"OMP_THREAD_LIMIT": "2"})
    free = run_python(code)
    assert limited.stdout.splitlines()[:2] == ["True", "True"], limited.stderr
    assert limited.stdout == free.stdout, free.stderr


def built_levels():
    levels = []
    for level in sorvane.supported_levels():
        try:
            importlib.import_module(f"sorvane.{level}.embed")
        except ImportError:
            continue
        levels.append(level)
    return levels


def test_levels_agree():
    # Same bits on every level this CPU runs: strict arithmetic and the
    # 12-bit reciprocal-square-root estimate everywhere.
    levels = built_levels()
    if len(levels) < 2:
        pytest.skip("fewer than two levels built")
    args = clustered_args(n=150, iterations=(5, 5, 21))
    embedding, head, tail, weights = umap_graph()
    d = np.sort(np.random.default_rng(4).random((50, 15), dtype=f32), axis=1)
    results = []
    for level in levels:
        mod = importlib.import_module(f"sorvane.{level}.embed")
        out = []
        for fn, t in (("pacmap", 1), ("localmap", 1), ("localmap", 3)):
            a = call(fn, args, max_distance=2.0, module=mod, num_threads=t)
            out.append(a["embedding"].tobytes() + a["further_pairs"].tobytes())
        e = embedding.copy()
        mod.umap_optimize(e, head, tail, weights, num_threads=1, **UMAP_PARAMS)
        data = np.zeros(d.size, f32)
        mod.umap_fuzzy_weights(d, data, 2)
        results.append(out + [e.tobytes(), data.tobytes()])
    assert all(r == results[0] for r in results)


SIGINT_CODE = """
import sys
sys.path.insert(0, {here!r})
import test_embed as t
if {fn!r} == "umap":
    e, h, tl, w = t.umap_graph(V=2000, E=200000)
    run = lambda: t.umap(e, h, tl, w, {threads}, num_iterations=100000)
else:
    args = t.clustered_args(n=300, iterations=(0, 0, 10**7))
    run = lambda: t.call({fn!r}, args, max_distance=1.0, num_threads={threads})
try:  # from "started" on: a busy machine may run the child no further before the signal comes
    print("started", flush=True)
    run()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.teams
@pytest.mark.parametrize("fn", ["pacmap", "localmap", "umap"])
@pytest.mark.parametrize("threads", [1, 3])
def test_sigint_stops_a_long_layout(fn, threads):
    here = str(pathlib.Path(__file__).parent)
    child = subprocess.Popen([sys.executable, "-c", SIGINT_CODE.format(here=here, fn=fn, threads=threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert out.strip() == "interrupted", err


ONE_LONG_EPOCH = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
import test_embed as t
V, K = 2000, 15
head = np.repeat(np.arange(V, dtype=np.int32), K)
tail = np.random.default_rng(0).integers(0, V, V * K).astype(np.int32)
weights = np.ones(V * K, np.float32)
weights[:{skipped}] = 0
e = np.random.default_rng(1).normal(size=(V, 2)).astype(np.float32)
try:  # from "started" on
    print("started", flush=True)
    t.em.umap_optimize(e, head, tail, weights, 1, 1.577, 0.8951, 1.0, 1.0, 2**20, 0, {threads})
except KeyboardInterrupt:
    print("interrupted", np.isfinite(e).all(), flush=True)
"""


@pytest.mark.teams
@pytest.mark.parametrize("threads, skipped", [(1, 0), (3, 0), (3, 10000)],
                         ids=["serial", "parallel", "parallel, the calling thread's share skipped"])
def test_sigint_ends_one_long_umap_epoch(threads, skipped):
    # 30,000 edges with 2^20 negative samples each: the one epoch runs for
    # minutes, so the signal must be seen within it. With the first share's
    # edges all skipped, the calling thread (the one that can run the handlers)
    # is done at once while the others work on.
    here = str(pathlib.Path(__file__).parent)
    code = ONE_LONG_EPOCH.format(here=here, threads=threads, skipped=skipped)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=600)
        ended = time.monotonic() - sent
    finally:
        child.kill()
    assert out.strip() == "interrupted True", err
    assert ended < 20, ended  # not a speed test: uninterrupted, the call runs for minutes


STAND_IN = COREOPS_STAND_IN + """
keys = ["random_normal", "random_uniform", "srand", "randint", "max_heap_sort", "max_heap_replace_top"]
table = {{k: capsule(k) for k in keys}}
{change}
stand_in.__pyx_capi__ = table
em = imported("embed")
if em is not None:
    import numpy as np
    e = np.random.default_rng(0).normal(size=(20, 2)).astype(np.float32)
    head = np.arange(20, dtype=np.int32)
    em.umap_optimize(e, head, head[::-1].copy(), np.ones(20, np.float32), 5, 1.0, 1.0, 1.0, 1.0, 2, 0, 2)
    print("imported", np.isfinite(e).all(), importlib.import_module("sorvane.{level}.embed") is em)
"""

RANDINT = "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)"


@pytest.mark.parametrize("change, expected", [
    ("", "imported True True"),
    ("table['randint'] = capsule('randint', 'unsigned int (unsigned int, unsigned PY_LONG_LONG *)')",
     f"TypeError: C function sorvane.{BEST}.coreops.randint has wrong signature (expected {RANDINT}, got unsigned "
     "int (unsigned int, unsigned PY_LONG_LONG *))"),
    ("del table['max_heap_replace_top']",
     f"ImportError: sorvane.{BEST}.coreops does not export expected C function max_heap_replace_top"),
    ("table['srand'] = capsule('random_uniform')",
     f"TypeError: C function sorvane.{BEST}.coreops.srand has wrong signature (expected unsigned PY_LONG_LONG "
     "(unsigned PY_LONG_LONG const ), got float (unsigned PY_LONG_LONG *))"),
])
def test_import_binds_coreops_kernels(change, expected):
    result = run_python(STAND_IN.format(level=BEST, change=change))
    assert result.stdout.strip().splitlines()[-1:] == [expected], result.stderr
