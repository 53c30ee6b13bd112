"""All cores on a machine that other programs share: every parallel function of
every module, at a small size (where starting a team costs most) and a large
one (where parallel speed counts), timed at num_threads T = 1, half the CPUs
and all of them (--threads), under four loads (--modes):

  idle       the machine as it is (idle, if nothing else runs);
  half       half the CPUs spun: a busy loop in a child process pinned to
             each CPU of the upper half of this process's affinity (--spinners);
  saturated  a busy loop pinned to every CPU of the affinity (1 thread and
             all the CPUs only);
  one        a team of one: the measuring process pinned to one CPU (--cpu)
             before it imports NumPy or sorvane, calls at num_threads = all
             the CPUs of this process's affinity alternated with the same
             path's one-thread call (irlba, pacmap and localmap take
             match_parallel there; every other function num_threads 1), and
             CPU time (time.process_time) per call compared.

With --modes situations it times instead seven situations of a call's team,
each in fresh processes against the call it should match (see "situations"
below): right after NumPy's BLAS (A @ A) or a scikit-learn KMeans fit against
the call after a pause; confined to all CPUs but the first two with busy
loops on the upper half of them, against the best of one thread and its free
CPUs; confined to the last two CPUs with busy loops on all the others,
against no loops; 2 and 4 calls at once from Python threads against the same
calls one after another; busy loops on every CPU until 0.3 s into the call,
and on half or all of them from 0.3 s in, against idle or the same load from
the start; a second Python thread's call after the main thread's short call,
against none before; a process given its CPUs after importing sorvane,
against one given them before.

Each measurement runs in a fresh Python process, which builds the case's data
(the large matrices and HDF5 files are made once and kept, some 1 GB, in
/tmp/sorvane-busy-machine: delete it when done), waits 0.3 s (NumPy's and
SciPy's OpenBLAS threads spin for 50-100 ms after they start), runs the call
once to warm up and then times it --repeat times, short cases for half a
second, calls of many seconds for at most 30 s (at least once); the table
gives the median. The busy loops run only while their mode is measured: they
are ended by pid when it is done, on an error and on Ctrl-C, and die with
this process if it is killed.

With --against PYTHON every measurement is also made by that interpreter
(another revision's sorvane installed, e.g. OTHER/.venv/bin/python),
running this script's own case code: fresh processes alternate, ours, theirs,
ours, theirs, over --rounds, and each table gives both with ours / theirs. A
case that fails under one of them shows "failed".

Every table prints the load average (1 minute) before its mode started and
the range seen while it ran. Ratios: idle all / min(1 thread, the other
counts) and all / 1; half (as its table always had) all / 1 on the idle and
the busy machine and all / half on the busy one; saturated all / 1; one the
CPU time of all / one thread. irlba runs with match_parallel set, so that
every count takes the parallel path; pacmap and localmap take the serial path
at one thread except in the team-of-one mode.

Under SORVANE_BENCH_SMOKE=1 every case runs at a tiny size in this process,
once per thread count (and once on the one-thread parallel path), on the
machine as it is; the other modes then run one case, with busy loops for a
fraction of a second and the team of one in a pinned child process.

Run:  python bench/busy_machine.py [--modes idle half saturated one situations] [--repeat 3]
          [--only irlba coreops small] [--threads 1,4,8] [--against PYTHON --rounds 2]
          [--spinners N] [--cpu N] [--list]
"""

import os
import sys

if __name__ == "__main__" and sys.argv[1:2] == ["--child"] and len(sys.argv) > 6 and int(sys.argv[6]) >= 0:
    # A team of one: the CPU is taken before NumPy, OpenBLAS, libgomp and
    # sorvane count the processors.
    os.sched_setaffinity(0, {int(sys.argv[6])})

import argparse  # noqa: E402
import contextlib  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import smoke  # noqa: E402


def cap(n, most):
    """n, or at most `most` under the small-size switch."""
    return smoke.size(n, min(n, most))


def load(name):
    import sorvane

    return sorvane.load(name)


# ---------------------------------------------------------------- data


CACHE = pathlib.Path("/tmp/sorvane-busy-machine")
CACHE_VERSION = 1
MEMO = {}


def cached(key, build):
    """build() (a dict of arrays), kept in CACHE so that the next fresh process
    loads it instead of drawing it again (the 40-million-entry count matrix
    takes some 15 s to draw, 0.2 s to load). Loaded into memory, not mapped.
    The small-size run keeps them in this process instead."""
    if smoke.SMOKE:
        if key not in MEMO:
            MEMO[key] = build()
        return MEMO[key]
    folder = CACHE / f"{key}.v{CACHE_VERSION}"
    if not folder.is_dir():
        arrays = build()
        part = CACHE / f"{key}.part{os.getpid()}"
        part.mkdir(parents=True, exist_ok=True)
        for name, a in arrays.items():
            np.save(part / f"{name}.npy", a)
        try:
            part.rename(folder)
        except OSError:  # another process got there first
            shutil.rmtree(part, ignore_errors=True)
    return {f.stem: np.load(f) for f in folder.glob("*.npy")}


def log_counts(cells, genes, density, seed=0, index=np.int32):
    """log1p of Poisson counts at `density`, float32 CSR with `index` indices."""
    def build():
        rng = np.random.default_rng(seed)
        m = sp.random(cells, genes, density, format="csr", dtype=np.float32, random_state=rng,
                      data_rvs=lambda n: rng.poisson(2.0, n) + 1.0)
        return {"data": np.log1p(m.data).astype(np.float32), "indices": m.indices.astype(index),
                "indptr": m.indptr.astype(index)}

    a = cached(f"log_counts-{cells}-{genes}-{density}-{seed}-{np.dtype(index).name}", build)
    return sp.csr_matrix((a["data"], a["indices"], a["indptr"]), shape=(cells, genes))


def counts(cells, genes, density, seed=0, csc=False):
    """Poisson counts at `density`, int32 CSR (or its CSC form) with int32 indices."""
    def build():
        rng = np.random.default_rng(seed)
        m = sp.random(cells, genes, density, format="csr", dtype=np.float32, random_state=rng,
                      data_rvs=lambda n: rng.poisson(3.0, n) + 1.0)
        m.data = m.data.astype(np.int32)
        if csc:
            m = m.tocsc()
        return {"data": m.data, "indices": m.indices.astype(np.int32), "indptr": m.indptr.astype(np.int32)}

    a = cached(f"counts-{cells}-{genes}-{density}-{seed}-{'csc' if csc else 'csr'}", build)
    make = sp.csc_matrix if csc else sp.csr_matrix
    return make((a["data"], a["indices"], a["indptr"]), shape=(cells, genes))


def pcs(cells, dims=50, seed=0):
    """Principal components of cells of 10 types (pipeline_data)."""
    from pipeline_data import pipeline_pcs

    return pipeline_pcs(cells=cells, dims=dims, seed=seed)


def kmeans_index(X, T):
    """The nearfind index: k-means with √n clusters, cells sorted by cluster."""
    cf = load("centrofit")
    n, d = X.shape
    K = max(int(np.sqrt(n)), 2)
    labels, sizes, norms = np.empty(n, np.uint32), np.empty(K, np.uint32), np.empty(n, np.float32)
    c0, c1 = np.empty((K, d), np.float32), np.empty((K, d), np.float32)
    passes = cf.centrofit(X, labels, c0, c1, sizes, np.empty(n, np.float32), norms, True, 5, 20, 1e-4, 2.0, 1024,
                          0, True, T)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    return order, (c1 if passes % 2 else c0), sizes, norms


def neighbours(X, k, T, searched=16):
    nf = load("nearfind")
    order, centroids, sizes, norms = kmeans_index(X, T)
    n = X.shape[0]
    searched = min(searched, len(sizes))
    rows, dist = np.full((n, k), np.iinfo(np.uint32).max, np.uint32), np.empty((n, k), np.float32)
    Xs, ns = np.ascontiguousarray(X[order]), np.ascontiguousarray(norms[order])

    def run(t):
        nf.nearfind_self(Xs, order, centroids, sizes, rows, dist, ns, np.empty((n, searched), np.float32),
                         np.empty((n, searched), np.uint32), k, searched, 1024, 2048, True, t)

    run(T)
    neighbors, distances = np.empty_like(rows), np.empty_like(dist)
    neighbors[order], distances[order] = rows, dist
    return neighbors, distances, run


# ---------------------------------------------------------------- cases
#
# A case is setup(T, matched) → run(t): T the largest count it will be called
# with; matched asks for the parallel path at one thread (match_parallel) where
# a function has one, for the team-of-one mode. Names begin with the module;
# --only matches words against the name, the module and the size.


CASES = {}
SIZE = {}


def case(size, name, setup):
    CASES[name] = setup
    SIZE[name] = size


def irlba_case(cells, genes, density, k, subspace, chunk=256):
    cells, genes, k, subspace = cap(cells, 300), cap(genes, 200), cap(k, 10), cap(subspace, 20)

    def setup(T, matched=False):
        ef = load("eigenfold")
        X = log_counts(cells, genes, density)
        C = X.tocsc()
        C.indices, C.indptr = C.indices.astype(X.indices.dtype), C.indptr.astype(X.indices.dtype)
        pcs_out = np.empty((cells, k), np.float32)
        triples = (X.data, X.indices, X.indptr, C.data, C.indices, C.indptr)
        # match_parallel set: every count takes the parallel path.
        return lambda t: ef.irlba(*triples, cells, genes, k, subspace, 1e-5, 1000, 0, True, True, t, chunk, pcs_out)
    return setup


def centrofit_case(cells, k, barbar=True, passes=10):
    cells, k = cap(cells, 1_000), cap(k, 10)

    def setup(T, matched=False):
        cf = load("centrofit")
        X = pcs(cells)[0]
        n, d = X.shape
        out = [np.empty(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32),
               np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)]
        return lambda t: cf.centrofit(X, *out, barbar, 5, passes, 0.0, 2.0, 1024, 7, True, t)
    return setup


def nearfind_case(cells, k=15):
    cells = cap(cells, 2_000)

    def setup(T, matched=False):
        return neighbours(pcs(cells)[0], k, T)[2]
    return setup


def nearfind_cross_case(cells, queries, k=15, searched=16):
    cells, queries = cap(cells, 2_000), cap(queries, 500)

    def setup(T, matched=False):
        nf = load("nearfind")
        X = pcs(cells)[0]
        Y = pcs(queries, seed=1)[0]
        order, centroids, sizes, norms = kmeans_index(X, T)
        Xs, ns = np.ascontiguousarray(X[order]), np.ascontiguousarray(norms[order])
        s = min(searched, len(sizes))
        out = [np.full((queries, k), np.iinfo(np.uint32).max, np.uint32), np.empty((queries, k), np.float32),
               np.empty((queries, s), np.float32), np.empty((queries, s), np.uint32), np.empty(queries, np.float32)]
        return lambda t: nf.nearfind_cross(Y, Xs, centroids, sizes, ns, *out, k, s, 1024, 2048, True, t)
    return setup


def cograph_case(cells, k=15):
    cells = cap(cells, 2_000)

    def setup(T, matched=False):
        cg = load("cograph")
        neighbors = neighbours(pcs(cells, dims=20)[0], k, T)[0]
        indptr = np.empty(cells + 1, np.int64)
        return lambda t: cg.cograph(neighbors, None, indptr, 3, "neighbors", t)
    return setup


def umap_case(cells, epochs=100, k=15, negative=5):
    cells, epochs = cap(cells, 1_000), cap(epochs, 20)

    def setup(T, matched=False):
        em = load("embed")
        rng = np.random.default_rng(0)
        head = np.repeat(np.arange(cells, dtype=np.int32), k)
        tail = rng.integers(0, cells, cells * k).astype(np.int32)
        weights = rng.random(cells * k).astype(np.float32)
        start = rng.uniform(-10, 10, (cells, 2)).astype(np.float32)

        def run(t):
            e = start.copy()
            em.umap_optimize(e, head, tail, weights, epochs, 1.577, 0.895, 1.0, 1.0, negative, 0, t)
        return run
    return setup


def fuzzy_weights_case(cells, k=15):
    cells = cap(cells, 2_000)

    def setup(T, matched=False):
        em = load("embed")
        rng = np.random.default_rng(0)
        distances = np.sort(rng.random((cells, k)).astype(np.float32), axis=1)
        out = np.empty(cells * k, np.float32)
        return lambda t: em.umap_fuzzy_weights(distances, out, t)
    return setup


# The pair counts, phases and arrays of bench/bench_embed.py.
from bench_embed import EXTRA, K_PAIRS, layout_arrays  # noqa: E402


def layout_case(cells, kind):
    cells = cap(cells, 1_000)

    def setup(T, matched=False):
        em = load("embed")
        X = pcs(cells, dims=20)[0]
        neighbors, distances = neighbours(X, K_PAIRS + EXTRA + 1, T)[:2]
        arrays = layout_arrays(X, neighbors, distances)
        if kind == "pacmap":
            return lambda t: em.pacmap(**arrays, seed=0, match_parallel=matched, neighbors_key="neighbors",
                                       num_threads=t)
        return lambda t: em.localmap(**arrays, max_distance=10.0, seed=0, match_parallel=matched,
                                     neighbors_key="neighbors", num_threads=t)
    return setup


def harmony_case(cells, dims=30, batches=4, clusters=50):
    cells, clusters = cap(cells, 500), cap(clusters, 10)

    def setup(T, matched=False):
        hz, cf = load("harmonize"), load("centrofit")
        X, _, batch = pcs(cells, dims=dims)
        batch = (batch % batches).astype(np.uint32)
        Z0 = np.empty_like(X)
        hz.normalize_rows(X, Z0, T, False)
        labels, sizes = np.empty(cells, np.uint32), np.empty(clusters, np.uint32)
        c0, c1 = np.empty((clusters, dims), np.float32), np.empty((clusters, dims), np.float32)
        passes = cf.centrofit(Z0, labels, c0, c1, sizes, np.empty(cells, np.float32), None, True, 5, 25, 1e-4, 2.0,
                              256, 0, False, T)
        Y0 = c1 if passes % 2 else c0
        R = np.empty((cells, clusters), np.float32)

        def run(t):
            Z, Y = Z0.copy(), Y0.copy()
            with contextlib.redirect_stdout(io.StringIO()):
                hz.harmony(X, Z, Y, R, batch, batches, 10, 20, 0.05, 1e-4, True, 1e-5, 2.0, 0.0, 0.2, 0.1, 192, 0,
                           False, t)
        return run
    return setup


def label_transfer_case(cells, k=15, types=20):
    cells = cap(cells, 2_000)

    def setup(T, matched=False):
        hz = load("harmonize")
        rng = np.random.default_rng(0)
        neighbors = rng.integers(0, cells, (cells, k)).astype(np.uint32)
        original = rng.integers(0, types, cells).astype(np.uint32)
        out = [np.empty(cells, np.uint32), np.empty(cells, np.float32), np.empty(cells, np.uint32),
               np.empty(cells, np.float32)]
        return lambda t: hz.label_transfer(neighbors, original, types, out[0], out[1], out[2], out[3], t)
    return setup


def normalize_rows_case(cells, dims=50):
    cells = cap(cells, 2_000)

    def setup(T, matched=False):
        hz = load("harmonize")
        X = pcs(cells, dims=dims)[0]
        out = np.empty_like(X)
        return lambda t: hz.normalize_rows(X, out, t, False)
    return setup


# Count matrices: cells × 2,000 genes at 10 %, row- or column-major.
def matrix_case(cells, build, genes=2000, density=0.1, csc=False):
    """A case on a count matrix: build(module-free m, cells, genes) → run(t)."""
    cells = cap(cells, 2_000)

    def setup(T, matched=False):
        return build(counts(cells, genes, density, csc=csc), cells, genes)
    return setup


def normalize_csr(m, cells, genes):
    nm = load("normalize")
    out, totals = np.empty(m.nnz, np.float32), np.empty(cells, np.uint64)
    return lambda t: nm.normalize_csr(m.data, m.indices, m.indptr, None, out, totals, cells, 0, t)


def normalize_csc(m, cells, genes):
    nm = load("normalize")
    out, totals = np.empty(m.nnz, np.float32), np.empty(cells, np.uint64)
    return lambda t: nm.normalize_csc(m.data, m.indices, m.indptr, None, out, totals, cells, 0, t)


def gene_stats(genes):
    return np.empty(genes, np.float32), np.empty(genes, np.float32), np.empty(genes, np.uint32)


def mean_variance_csr(m, cells, genes):
    gv = load("genevar")
    out = gene_stats(genes)
    return lambda t: gv.gene_mean_and_variance_csr(m.data, m.indices, m.indptr, None, cells, genes, *out, t)


def mean_variance_csc(m, cells, genes):
    gv = load("genevar")
    out = gene_stats(genes)
    return lambda t: gv.gene_mean_and_variance_csc(m.data, m.indices, m.indptr, None, cells, genes, *out, t)


CLIP = 6.0  # above the mean of the counts: some entries are clipped


def clipped_sum_csr(m, cells, genes):
    gv = load("genevar")
    clip, s, q = np.full(genes, CLIP, np.float32), np.empty(genes, np.float32), np.empty(genes, np.float32)
    return lambda t: gv.clipped_sum_csr(m.data, m.indices, m.indptr, cells, genes, None, clip, s, q, t)


def clipped_sum_csc(m, cells, genes):
    gv = load("genevar")
    clip, s, q = np.full(genes, CLIP, np.float32), np.empty(genes, np.float32), np.empty(genes, np.float32)
    return lambda t: gv.clipped_sum_csc(m.data, m.indices, m.indptr, None, clip, s, q, t)


def mito_genes(genes):
    mt = np.zeros(genes, np.uint8)
    mt[:13] = 1
    return mt


def metrics_csr(m, cells, genes):
    cc = load("cellcheck")
    out = [np.empty(cells, np.uint32), np.empty(cells, np.uint32), np.empty(cells, np.float32)]
    mt = mito_genes(genes)
    return lambda t: cc.cellcheck_metrics_csr(m.data, m.indices, m.indptr, mt, *out, t)


def metrics_csc(m, cells, genes):
    cc = load("cellcheck")
    out = [np.empty(cells, np.uint32), np.empty(cells, np.uint32), np.empty(cells, np.float32)]
    mt = mito_genes(genes)
    return lambda t: cc.cellcheck_metrics_csc(m.data, m.indices, m.indptr, mt, *out, t)


def mito_mask_csr(m, cells, genes):
    cc = load("cellcheck")
    mask, mt = np.empty(cells, np.uint8), mito_genes(genes)
    return lambda t: cc.mito_mask_csr(m.data, m.indices, m.indptr, mt, 0.2, mask, t)


def mito_mask_csc(m, cells, genes):
    cc = load("cellcheck")
    mask, mt = np.empty(cells, np.uint8), mito_genes(genes)
    return lambda t: cc.mito_mask_csc(m.data, m.indices, m.indptr, mt, 0.2, mask, t)


def malat1(kind):
    def build(m, cells, genes):
        f = getattr(load("cellcheck"), kind)
        mask = np.empty(cells, np.uint8)
        return lambda t: f(m.indices, m.indptr, genes // 2, mask, t)
    return build


def get_count_at_least(m, cells, genes):
    co = load("coreops")
    mask = np.empty(cells, np.uint8)
    return lambda t: co.get_count_at_least_threshold_csr(m.data, m.indptr, 700, mask, t)


GROUPS = 20


def groups_of(cells, groups=GROUPS):
    labels = np.random.default_rng(0).integers(0, groups, cells)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32)
    return labels, order, ends


def groupby_csr(kind):
    def build(m, cells, genes):
        ga = load("groupagg")
        _, order, ends = groups_of(cells)
        f = getattr(ga, kind)
        gene_map = np.where(np.arange(genes) % 2 == 0, np.arange(genes) // 2, -1).astype(np.int32)
        columns = genes if kind in ("groupby_sum_csr", "groupby_getnnz_csr") else (genes + 1) // 2
        out = np.empty((GROUPS, columns), np.uint32)
        total = np.empty((GROUPS, columns), np.float64)
        if kind == "groupby_sum_csr":
            return lambda t: f(m.data, m.indices, m.indptr, order, ends, out, t)
        if kind == "groupby_getnnz_csr":
            return lambda t: f(m.indices, m.indptr, order, ends, out, t)
        if kind == "groupby_getnnz_csr_for_gene_subset":
            return lambda t: f(m.indices, m.indptr, order, ends, gene_map, out, t)
        return lambda t: f(m.data, m.indices, m.indptr, order, ends, gene_map, out, total, t)
    return build


def groupby_csc(kind):
    def build(m, cells, genes):
        ga = load("groupagg")
        group_map = groups_of(cells)[0].astype(np.int32)
        f = getattr(ga, kind)
        gene_map = np.arange(0, genes, 2, dtype=np.uint32)
        columns = genes if kind in ("groupby_sum_csc", "groupby_getnnz_csc") else len(gene_map)
        out = np.empty((GROUPS, columns), np.uint32)
        total = np.empty((GROUPS, columns), np.float64)
        if kind == "groupby_sum_csc":
            return lambda t: f(m.data, m.indices, m.indptr, group_map, False, out, t)
        if kind == "groupby_getnnz_csc":
            return lambda t: f(m.indices, m.indptr, group_map, False, out, t)
        if kind == "groupby_getnnz_csc_for_gene_subset":
            return lambda t: f(m.indices, m.indptr, group_map, gene_map, False, out, t)
        return lambda t: f(m.data, m.indices, m.indptr, group_map, gene_map, False, out, total, t)
    return build


def markers_case(types, genes, kind):
    genes = cap(genes, 2_000)

    def setup(T, matched=False):
        ga = load("groupagg")
        rng = np.random.default_rng(2)
        sizes = rng.integers(500, 8_000, types).astype(np.uint32)
        p = np.tile(rng.beta(0.5, 8, genes), (types, 1))
        for i in range(types):
            raised = rng.choice(genes, genes // 100, replace=False)
            p[i, raised] = np.minimum(1, p[i, raised] * rng.uniform(2, 20, len(raised)) + 0.05)
        detection = rng.binomial(sizes[:, None], p).astype(np.uint32)
        total, cells = detection.sum(0).astype(np.uint32), int(sizes.sum())
        rate, fold = np.empty((types, genes), np.float32), np.empty((types, genes), np.float32)
        flags = np.empty((types, genes), np.uint8)
        ga.get_detection_rate_and_fold_change_and_pareto_candidates(detection, total, sizes, cells, 0.1, 2.0, rate,
                                                                    fold, flags, 1)
        candidates = flags.copy()
        if kind == "get_detection_rate":
            return lambda t: ga.get_detection_rate(detection, total, sizes, cells, rate, t)
        if kind == "get_detection_rate_and_fold_change":
            return lambda t: ga.get_detection_rate_and_fold_change(detection, total, sizes, cells, rate, fold, t)
        if kind == "get_detection_rate_and_fold_change_and_pareto_candidates":
            return lambda t: ga.get_detection_rate_and_fold_change_and_pareto_candidates(
                detection, total, sizes, cells, 0.1, 2.0, rate, fold, flags, t)

        def front(t):  # the front clears flags: each call starts from the candidates
            np.copyto(flags, candidates)
            ga.pareto_front(rate, fold, flags, t)
        return front
    return setup


def bin_count_case(n, bins=1000):
    n = cap(n, 100_000)

    def setup(T, matched=False):
        co = load("coreops")
        labels = np.random.default_rng(0).integers(0, bins, n).astype(np.int32)
        out = np.empty(bins, np.uint32)
        return lambda t: co.bin_count(labels, out, t)
    return setup


def weighted_bin_count_case(n, bins=1000):
    n = cap(n, 100_000)

    def setup(T, matched=False):
        co = load("coreops")
        rng = np.random.default_rng(0)
        labels = rng.integers(0, bins, n).astype(np.int32)
        weights = rng.random(n, np.float32)
        out = np.empty(bins, np.float32)
        return lambda t: co.weighted_bin_count(labels, weights, out, t)
    return setup


def row_counts_case(rows, kind):
    rows = cap(rows, 2_000)

    def setup(T, matched=False):
        co = load("coreops")
        indptr = np.zeros(rows + 1, np.int64)
        np.cumsum(np.random.default_rng(0).integers(0, 400, rows), out=indptr[1:])
        if kind == "getnnz_csr":
            out = np.empty(rows, np.uint32)
            return lambda t: co.getnnz_csr(indptr, out, t)
        out = np.empty(rows, np.uint8)
        return lambda t: co.getnnz_at_least_threshold_csr(indptr, 200, out, t)
    return setup


def greater_equal_case(n):
    n = cap(n, 2_000)

    def setup(T, matched=False):
        co = load("coreops")
        nnz = np.random.default_rng(0).integers(0, 1200, n).astype(np.uint32)
        out = np.empty(n, np.uint8)
        return lambda t: co.greater_than_or_equal(nnz, 600, out, t)
    return setup


def subset_1d_case(taken, of):
    taken, of = cap(taken, 2_000), cap(of, 10_000)

    def setup(T, matched=False):
        co = load("coreops")
        rng = np.random.default_rng(4)
        x = rng.integers(0, 2**32, of, dtype=np.uint32)
        idx = rng.integers(0, of, taken).astype(np.int64)
        out = np.empty(taken, np.uint32)
        return lambda t: co.parallel_subset_1d_native(x, idx, out, t)
    return setup


def subset_2d_case(taken, of, columns=64):
    taken, of = cap(taken, 2_000), cap(of, 10_000)

    def setup(T, matched=False):
        co = load("coreops")
        rng = np.random.default_rng(6)
        x = rng.integers(0, 2**32, (of, columns), dtype=np.uint32)
        idx = rng.integers(0, of, taken).astype(np.int32)
        out = np.empty((taken, columns), np.uint32)
        return lambda t: co.parallel_subset_2d_native(x, idx, out, t)
    return setup


def hstack_case(rows, per_row=60, widths=(8_000, 12_000, 5_000)):
    rows = cap(rows, 2_000)

    def setup(T, matched=False):
        co = load("coreops")
        rng = np.random.default_rng(3)
        mats = []
        for w in widths:
            indptr = np.zeros(rows + 1, np.int32)
            np.cumsum(rng.poisson(per_row, rows), out=indptr[1:])
            nnz = int(indptr[-1])
            mats.append(types.SimpleNamespace(data=rng.integers(1, 100, nnz).astype(np.uint32),
                                              indices=rng.integers(0, w, nnz).astype(np.int32), indptr=indptr))
        offsets = np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(np.int32)
        nnz = sum(len(m.data) for m in mats)
        data, indices, indptr = np.empty(nnz, np.uint32), np.empty(nnz, np.int32), np.empty(rows + 1, np.int32)
        return lambda t: co.csr_hstack(mats, offsets, data, indices, indptr, rows, t)
    return setup


def concatenate_dense_case(rows, pieces=8, columns=50):
    rows = cap(rows, 2_000)

    def setup(T, matched=False):
        co = load("coreops")
        cuts = np.sort(np.random.default_rng(1).choice(rows, pieces - 1, replace=False))
        parts = [np.ascontiguousarray(p) for p in np.split(np.ones((rows, columns), np.float32), cuts)]
        return lambda t: co.concatenate_dense(parts, t)
    return setup


def concatenate_indptrs_case(entries, index=np.int32, inputs=24):
    entries = cap(entries, 2_000)

    def setup(T, matched=False):
        co = load("coreops")
        rng = np.random.default_rng(7)
        parts = []
        for n in np.diff(np.sort(np.r_[0, rng.choice(entries, inputs - 1, replace=False), entries])):
            p = np.zeros(n + 1, index)
            np.cumsum(rng.integers(0, 50, n), out=p[1:])
            parts.append(p)
        f = co.concatenate_indptrs_int32 if index == np.int32 else co.concatenate_indptrs_int64
        return lambda t: f(parts, t)
    return setup


BULKREAD_VERSION = 1


def bulkread_case(rows, columns, chunked, chunk, strings):
    rows, columns, chunked, chunk = cap(rows, 2_000), cap(columns, 50), cap(chunked, 20_000), cap(chunk, 5_000)
    strings = cap(strings, 2_000)
    path = str(CACHE / f"bulkread-{rows}x{columns}-{chunked}-{chunk}-{strings}.h5")

    def write():
        import h5py

        rng = np.random.default_rng(0)
        CACHE.mkdir(parents=True, exist_ok=True)
        part = f"{path}.part{os.getpid()}"
        with h5py.File(part, "w") as f:
            matrix = f.create_dataset("matrix", (rows, columns), np.float32)
            for r in range(0, rows, 2_000):
                matrix[r:r + 2_000] = rng.random((min(2_000, rows - r), columns), np.float32)
            f.create_dataset("chunked", data=rng.integers(0, 1 << 20, chunked, dtype=np.int32), chunks=(chunk,))
            f.create_dataset("strings", data=[f"gene-{i}-" + "x" * (i % 24) for i in range(strings)],
                             dtype=h5py.string_dtype())
            f.attrs["version"] = BULKREAD_VERSION
        os.replace(part, path)

    def setup(T, matched=False):
        import h5py

        br = load("bulkread")
        try:
            with h5py.File(path, "r") as f:
                fresh = f.attrs.get("version") == BULKREAD_VERSION
        except OSError:
            fresh = False
        if not fresh:
            write()
        with h5py.File(path, "r") as f:
            offset_size, length_size = f.id.get_create_plist().get_sizes()
            fixed = np.array([f["matrix"].id.get_offset()], np.uint64)
            infos = [f["chunked"].id.get_chunk_info(i) for i in range(f["chunked"].id.get_num_chunks())]
            vlen = (np.array([f["strings"].id.get_offset()], np.uint64), np.array([strings], np.uint64))
        out, target = np.empty((rows, columns), np.float32), np.empty(chunked, np.int32)
        chunk_offsets = np.array([i.byte_offset for i in infos], np.uint64)
        sizes = np.array([i.size for i in infos], np.uint64)
        destinations = np.array([target.ctypes.data + i.chunk_offset[0] * target.itemsize for i in infos], np.uint64)
        fd = os.open(path, os.O_RDONLY)  # closed when the process ends

        def run(t, target=target):  # the chunks' memory lives as long as the call
            bounds = np.array([len(infos) * s // t for s in range(t + 1)], np.uint64)
            br.read_all_datasets(fd, [out], fixed, chunk_offsets, sizes, destinations, bounds, *vlen, length_size,
                                 offset_size, t)
        return run
    return setup


def scalefit_case(samples, genes):
    genes = cap(genes, 2_000)

    def setup(T, matched=False):
        sf = load("scalefit")
        rng = np.random.default_rng(0)
        X = rng.poisson(rng.gamma(0.5, 20.0, genes), (samples, genes)).astype(np.int32)
        out, library = np.empty(samples, np.float32), X.sum(axis=1).astype(np.float64)
        return lambda t: sf.calc_scalefit(X, 0.3, 0.05, -1e10, 0, out, library, t)
    return setup


def pipeline_case():
    def setup(T, matched=False):
        import runpy

        main = runpy.run_path(str(ROOT / "examples" / "pipeline.py"))["main"]
        figure = f"/tmp/busy_machine_{os.getpid()}.png"

        def run(t):
            with contextlib.redirect_stdout(io.StringIO()):
                main([figure, "--threads", str(t)] + smoke.size([], ["--cells", "1000"]))
        return run
    return setup


BIG, SMALL = "200,000 x 2,000 10%", "2,000 x 2,000 10%"

# coreops
case("small", "coreops bin_count 100,000 labels", bin_count_case(100_000))
case("large", "coreops bin_count 50M labels", bin_count_case(50_000_000))
case("small", "coreops weighted_bin_count 100,000 float32", weighted_bin_count_case(100_000))
case("large", "coreops weighted_bin_count 20M float32", weighted_bin_count_case(20_000_000))
for _rows, _size in ((2_000, "small"), (10_000_000, "large")):
    for _kind in ("getnnz_csr", "getnnz_at_least_threshold_csr"):
        case(_size, f"coreops {_kind} {_rows:,} rows", row_counts_case(_rows, _kind))
case("small", "coreops greater_than_or_equal 2,000 uint32", greater_equal_case(2_000))
case("large", "coreops greater_than_or_equal 50M uint32", greater_equal_case(50_000_000))
case("small", f"coreops get_count_at_least_threshold_csr {SMALL}", matrix_case(2_000, get_count_at_least))
case("large", f"coreops get_count_at_least_threshold_csr {BIG}", matrix_case(200_000, get_count_at_least))
case("small", "coreops parallel_subset_1d_native 2,000 of 10,000 uint32", subset_1d_case(2_000, 10_000))
case("large", "coreops parallel_subset_1d_native 10M of 30M uint32", subset_1d_case(10_000_000, 30_000_000))
case("small", "coreops parallel_subset_2d_native 2,000 of 10,000 rows x 64 uint32", subset_2d_case(2_000, 10_000))
case("large", "coreops parallel_subset_2d_native 300,000 of 1M rows x 64 uint32", subset_2d_case(300_000, 1_000_000))
case("small", "coreops csr_hstack 3 x 2,000 rows, 60 per row", hstack_case(2_000))
case("large", "coreops csr_hstack 3 x 300,000 rows, 60 per row", hstack_case(300_000))
case("small", "coreops concatenate_dense 8 pieces, 2,000 x 50 float32", concatenate_dense_case(2_000))
case("large", "coreops concatenate_dense 8 pieces, 1M x 50 float32", concatenate_dense_case(1_000_000))
case("small", "coreops concatenate_indptrs_int32 24 inputs, 2,000 entries", concatenate_indptrs_case(2_000))
case("large", "coreops concatenate_indptrs_int32 24 inputs, 20M entries", concatenate_indptrs_case(20_000_000))
case("large", "coreops concatenate_indptrs_int64 24 inputs, 20M entries",
     concatenate_indptrs_case(20_000_000, np.int64))
# bulkread
case("small", "bulkread read_all_datasets 2,000 x 50 float32, 20,000 int32 in 4 chunks, 2,000 strings",
     bulkread_case(2_000, 50, 20_000, 5_000, 2_000))
case("large", "bulkread read_all_datasets 20,000 x 2,000 float32, 20M int32 in 1M chunks, 200,000 strings",
     bulkread_case(20_000, 2_000, 20_000_000, 1_000_000, 200_000))
# cellcheck
for _cells, _size, _shape in ((2_000, "small", SMALL), (200_000, "large", BIG)):
    case(_size, f"cellcheck cellcheck_metrics_csr {_shape}", matrix_case(_cells, metrics_csr))
    case(_size, f"cellcheck cellcheck_metrics_csc {_shape}", matrix_case(_cells, metrics_csc, csc=True))
    case(_size, f"cellcheck mito_mask_csr {_shape}", matrix_case(_cells, mito_mask_csr))
    case(_size, f"cellcheck mito_mask_csc {_shape}", matrix_case(_cells, mito_mask_csc, csc=True))
    for _kind in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        case(_size, f"cellcheck {_kind} {_shape}", matrix_case(_cells, malat1(_kind)))
# normalize, genevar
for _cells, _size, _shape in ((2_000, "small", SMALL), (200_000, "large", BIG)):
    case(_size, f"normalize normalize_csr {_shape}", matrix_case(_cells, normalize_csr))
    case(_size, f"normalize normalize_csc {_shape}", matrix_case(_cells, normalize_csc, csc=True))
for _cells, _size, _shape in ((2_000, "small", SMALL), (200_000, "large", BIG)):
    case(_size, f"genevar gene_mean_and_variance_csr {_shape}", matrix_case(_cells, mean_variance_csr))
    case(_size, f"genevar gene_mean_and_variance_csc {_shape}", matrix_case(_cells, mean_variance_csc, csc=True))
    case(_size, f"genevar clipped_sum_csr {_shape}", matrix_case(_cells, clipped_sum_csr))
    case(_size, f"genevar clipped_sum_csc {_shape}", matrix_case(_cells, clipped_sum_csc, csc=True))
# eigenfold
case("small", "eigenfold irlba 300 x 200 10%, k 10, subspace 20", irlba_case(300, 200, 0.1, 10, 20))
case("small", "eigenfold irlba 700 x 765 (pbmc68k_reduced's size) 15%, k 20, subspace 40",
     irlba_case(700, 765, 0.15, 20, 40))
case("small", "eigenfold irlba 2,000 x 1,000 5%, k 20, subspace 40, chunk 256", irlba_case(2000, 1000, 0.05, 20, 40))
case("small", "eigenfold irlba 2,000 x 2,000 5%, k 50, subspace 70, chunk 1024",
     irlba_case(2000, 2000, 0.05, 50, 70, chunk=1024))
case("large", "eigenfold irlba 20,000 x 2,000 5%, k 50, subspace 70, chunk 256",
     irlba_case(20_000, 2000, 0.05, 50, 70))
case("large", "eigenfold irlba 50,000 x 2,000 5%, k 10, subspace 20, chunk 256",
     irlba_case(50_000, 2000, 0.05, 10, 20))
# centrofit, nearfind, cograph
case("large", "centrofit centrofit 50,000 x 50, k 30, k-means||", centrofit_case(50_000, 30))
case("small", "centrofit centrofit 5,000 x 50, k 70, k-means||", centrofit_case(5_000, 70))
case("small", "centrofit centrofit 1,000 x 50, k 10, k-means||", centrofit_case(1_000, 10))
case("large", "nearfind nearfind_self 50,000 x 50, k 15", nearfind_case(50_000))
case("small", "nearfind nearfind_self 2,000 x 50, k 15", nearfind_case(2_000))
case("large", "nearfind nearfind_cross 20,000 queries in 50,000 x 50, k 15", nearfind_cross_case(50_000, 20_000))
case("small", "nearfind nearfind_cross 500 queries in 2,000 x 50, k 15", nearfind_cross_case(2_000, 500))
case("large", "cograph cograph 50,000 cells, k 15", cograph_case(50_000))
case("small", "cograph cograph 2,000 cells, k 15", cograph_case(2_000))
# harmonize
case("large", "harmonize harmony 20,000 x 30, 4 batches, 50 clusters", harmony_case(20_000))
case("small", "harmonize harmony 2,000 x 30, 4 batches, 20 clusters", harmony_case(2_000, clusters=20))
case("small", "harmonize harmony 500 x 20, 2 batches, 10 clusters",
     harmony_case(500, dims=20, batches=2, clusters=10))
case("large", "harmonize label_transfer 200,000 cells, k 15", label_transfer_case(200_000))
case("small", "harmonize label_transfer 2,000 cells, k 15", label_transfer_case(2_000))
case("large", "harmonize normalize_rows 200,000 x 50", normalize_rows_case(200_000))
case("small", "harmonize normalize_rows 2,000 x 50", normalize_rows_case(2_000))
# embed
case("large", "embed umap_fuzzy_weights 200,000 x 15", fuzzy_weights_case(200_000))
case("small", "embed umap_fuzzy_weights 2,000 x 15", fuzzy_weights_case(2_000))
case("large", "embed umap_optimize 10,000 cells x 15 edges, 100 epochs", umap_case(10_000))
case("small", "embed umap_optimize 1,000 cells x 15 edges, 200 epochs", umap_case(1_000, 200))
case("large", "embed pacmap 5,000 cells", layout_case(5_000, "pacmap"))
case("small", "embed pacmap 1,000 cells", layout_case(1_000, "pacmap"))
case("large", "embed localmap 5,000 cells", layout_case(5_000, "localmap"))
case("small", "embed localmap 1,000 cells", layout_case(1_000, "localmap"))
# groupagg
for _cells, _size, _shape in ((2_000, "small", SMALL), (200_000, "large", BIG)):
    for _kind in ("groupby_sum_csr", "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
                  "groupby_getnnz_and_total_csr_for_gene_subset"):
        case(_size, f"groupagg {_kind} {_shape}, {GROUPS} groups", matrix_case(_cells, groupby_csr(_kind)))
    for _kind in ("groupby_sum_csc", "groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset",
                  "groupby_getnnz_and_total_csc_for_gene_subset"):
        case(_size, f"groupagg {_kind} {_shape}, {GROUPS} groups", matrix_case(_cells, groupby_csc(_kind), csc=True))
for _types, _genes, _size in ((10, 2_000, "small"), (50, 30_000, "large")):
    for _kind in ("get_detection_rate", "get_detection_rate_and_fold_change",
                  "get_detection_rate_and_fold_change_and_pareto_candidates", "pareto_front"):
        case(_size, f"groupagg {_kind} {_types} types x {_genes:,} genes", markers_case(_types, _genes, _kind))
# scalefit, and the whole example
case("large", "scalefit calc_scalefit 64 x 20,000", scalefit_case(64, 20_000))
case("small", "scalefit calc_scalefit 8 x 2,000", scalefit_case(8, 2_000))
case("large", "pipeline examples/pipeline.py (3,000 cells)", pipeline_case())


def selected(words):
    return [n for n in CASES if not words or any(w in n or w == SIZE[n] for w in words)]


# ---------------------------------------------------------------- one measurement, in a fresh process


def timed(run, t, clock, times):
    start = clock()
    run(t)
    times.append(clock() - start)


MOST = 30


def child(name, kind, T, repeat):
    """kind "wall": wall time per call at T. kind "cpu" (a team of one): CPU
    time per call at T and at one thread on the same path, alternated."""
    run = CASES[name](T, kind == "cpu")
    # NumPy's and SciPy's OpenBLAS threads spin for some 50-100 ms after they
    # start: what a long-running process sees comes after that.
    time.sleep(smoke.size(0.3, 0))
    counts_ = (1, T) if kind == "cpu" else (T,)
    clock = time.process_time if kind == "cpu" else time.perf_counter
    if not smoke.SMOKE:
        for t in counts_:
            run(t)  # warm up: pages, libgomp's threads
    # Small cases run until half a second has passed, so that their median
    # is not one scheduler hiccup; calls of many seconds (an old revision's
    # team waiting for busy CPUs) stop after MOST seconds.
    times = {t: [] for t in counts_}
    began = time.perf_counter()
    least = smoke.size(0.5, 0)
    while True:
        spent = time.perf_counter() - began
        if times[T] and (spent > MOST or len(times[T]) >= repeat and (len(times[T]) >= 500 or spent >= least)):
            break
        for t in counts_:
            timed(run, t, clock, times[t])
    result = {str(t): {"median": statistics.median(v), "best": min(v), "runs": len(v)} for t, v in times.items()}
    result["cpus"] = len(os.sched_getaffinity(0))
    print(json.dumps(result))


def child_result(out):
    return {int(t): v["median"] for t, v in json.loads(out.strip().splitlines()[-1]).items() if t != "cpus"}


def measure(python, name, kind, T, repeat, cpu=-1):
    """{count: median seconds} from a fresh process of `python` (pinned to
    `cpu` if ≥ 0), or None when the case fails there."""
    if smoke.SMOKE and python == sys.executable and cpu < 0:  # in this process; a failing case ends the run
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            child(name, kind, T, repeat)
        return child_result(out.getvalue())
    out = run_child([python, __file__, "--child", name, kind, str(T), str(repeat), str(cpu)],
                    f"{python}: {name}, T = {T}")
    return out and child_result(out)


def run_child(command, what):
    """The standard output of `command`, or None (said on stderr) when it
    fails; under the small-size switch a failure ends the run."""
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode == 0:
        return result.stdout
    lines = result.stderr.strip().splitlines()
    print(f"    failed under {what}: {lines[-1] if lines else result.returncode}", file=sys.stderr, flush=True)
    if smoke.SMOKE:
        sys.stderr.write(result.stderr)
        raise SystemExit(1)
    return None


# ---------------------------------------------------------------- busy loops


def busy(cpus):
    """Busy loops in child processes, one pinned to each of `cpus`, ended by pid."""
    sys.path.insert(0, str(ROOT / "tests"))
    from busy import busy_loops

    return busy_loops(cpus)


def _terminate(signum, frame):
    raise SystemExit(128 + signum)  # so that the busy loops are ended on the way out


# ---------------------------------------------------------------- situations
#
# Seven situations a user meets, each in fresh processes and against the call
# it should match (--modes situations):
#   after BLAS   a call right after NumPy's BLAS (A @ A) or a scikit-learn
#                KMeans fit, whose threads spin on, against the call after a
#                0.5 s pause; goal 1.1;
#   confined     the process on all CPUs but the first two, busy loops on the
#                upper half of them: all its CPUs asked for against the best
#                of one thread and its free CPUs; goal 1.1;
#   beside       the process on the last two CPUs, busy loops on all the
#                others: against the same with no loops; goal 1.1;
#   at once      2 and 4 Python threads calling at once, against the same
#                calls one after another; goal 1.2;
#   comes, goes  busy loops on every CPU until 0.3 s into the call (goal:
#                1.25 times idle plus 0.3 s), on half or all of them from
#                0.3 s in (goal: 1.25 times the same load from the start);
#   beside a kept team
#                a call from a second Python thread after the main thread's
#                short call (rows normalised at all the CPUs), against the
#                same call from a second thread with none before; goal 1.2;
#   widened      a process started on one CPU and given all of them after it
#                imported sorvane, against one given them before; goal 1.1.
# The busy loops are made before the call and stopped or let run by signals,
# so that they start and end within a millisecond of their time.


def irlba_call(cells, genes, k, subspace, chunk):
    return irlba_case(cells, genes, 0.05, k, subspace, chunk)


SITUATION_CASES = {
    "irlba 20,000 x 2,000": lambda: irlba_call(20_000, 2_000, 50, 70, 1024),
    "irlba 20,000 x 2,000, k 20": lambda: irlba_call(20_000, 2_000, 20, 40, 256),
    "centrofit 300,000 x 50, k 30": lambda: centrofit_case(300_000, 30),
    "irlba 2,000 x 2,000": lambda: irlba_call(2_000, 2_000, 50, 70, 1024),
    "irlba 2,000 x 1,000": lambda: irlba_call(2_000, 1_000, 20, 40, 256),
    "centrofit 200,000 x 50, k 30": lambda: centrofit_case(200_000, 30),
    "umap_optimize 10,000 cells": lambda: umap_case(10_000),
}


def median_of(run, t, repeat, before=None):
    """Median wall time of run(t) over `repeat` calls, each after before()."""
    times = []
    for _ in range(repeat):
        if before:
            before()
        start = time.perf_counter()
        run(t)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def in_thread(run, t, repeat):
    """Median wall time of run(t) over `repeat` calls in a new Python thread,
    after one call there to warm up."""
    import threading

    result = []
    thread = threading.Thread(target=lambda: (run(t), result.append(median_of(run, t, repeat))))
    thread.start()
    thread.join()
    return result[0]


def situation_child(kind, case, T, repeat, busy_cpus):
    """One situation's figures in this process (a fresh one), as JSON."""
    if kind == "widened":
        # Started on one CPU: given them all once sorvane is imported.
        load("coreops")
        os.sched_setaffinity(0, busy_cpus)
        T = len(busy_cpus)
        busy_cpus = []
    run = SITUATION_CASES[case]()(T)
    out = {}
    if kind == "beside a kept team":
        # Nothing warmed up in the main thread: its first call is the short one.
        out["no call before"] = in_thread(run, T, repeat)
        hz = load("harmonize")
        rows = np.random.default_rng(0).random((20_000, 50), dtype=np.float32)
        hz.normalize_rows(rows, np.empty_like(rows), T, False)
        time.sleep(smoke.size(0.5, 0))
        out["after the main thread's call"] = in_thread(run, T, repeat)
        print(json.dumps(out))
        return
    run(T)  # warm up: pages, the threads of the pool
    if kind == "widened":
        out["given its CPUs after the import"] = median_of(run, T, repeat)
    elif kind == "widened before":
        out["given its CPUs before the import"] = median_of(run, T, repeat)
    elif kind == "after BLAS":
        a = np.random.default_rng(0).standard_normal((2000, 2000))
        out["after a pause"] = median_of(run, T, repeat, lambda: time.sleep(0.5))
        out["after A @ A"] = median_of(run, T, repeat, lambda: a @ a)
        try:
            from sklearn.cluster import KMeans
        except ImportError:
            print("scikit-learn: peer not installed", file=sys.stderr)
        else:
            x = np.random.default_rng(1).standard_normal((smoke.size(20_000, 500), 20)).astype(np.float32)
            out["after a KMeans fit"] = median_of(run, T, repeat,
                                                  lambda: KMeans(8, n_init=1, random_state=0).fit(x))
    elif kind == "confined":
        time.sleep(smoke.size(0.3, 0))
        free = len(os.sched_getaffinity(0)) - len(busy_cpus)
        for t in sorted({1, max(1, free), T}):
            out[f"T = {t}"] = median_of(run, t, repeat)
    elif kind == "beside":
        time.sleep(smoke.size(0.3, 0))
        out[f"T = {T}"] = median_of(run, T, repeat)
    elif kind == "at once":
        import threading

        # Each thread's call has outputs of its own: centrofit works in its
        # outputs, and calls sharing them would race on each other's state.
        runs = [run] + [SITUATION_CASES[case]()(T) for _ in range(3)]
        for other in runs[1:]:
            other(T)
        for n in (2, 4):
            one_after_another, at_once = [], []
            for _ in range(repeat):
                start = time.perf_counter()
                for i in range(n):
                    runs[i](T)
                one_after_another.append(time.perf_counter() - start)
                threads = [threading.Thread(target=runs[i], args=(T,)) for i in range(n)]
                start = time.perf_counter()
                for th in threads:
                    th.start()
                for th in threads:
                    th.join()
                at_once.append(time.perf_counter() - start)
            out[f"{n} one after another"] = statistics.median(one_after_another)
            out[f"{n} at once"] = statistics.median(at_once)
    elif kind == "comes, goes":
        import threading

        sys.path.insert(0, str(ROOT / "tests"))
        from busy import busy_loops

        cpus = sorted(os.sched_getaffinity(0))
        half = cpus[len(cpus) // 2:]
        after = smoke.size(0.3, 0.01)

        def timed_load(spun, running_from_start, switch_at):
            """The call's time with loops on `spun`, running from the start
            or not, switched (stopped or started) at `switch_at` seconds."""
            if not spun:
                return median_of(run, T, repeat)
            times = []
            with busy_loops(spun) as pids:
                for _ in range(repeat):
                    for pid in pids:
                        os.kill(pid, signal.SIGCONT if running_from_start else signal.SIGSTOP)
                    time.sleep(smoke.size(0.5, 0))
                    flip = signal.SIGSTOP if running_from_start else signal.SIGCONT
                    timer = threading.Timer(switch_at, lambda: [os.kill(pid, flip) for pid in pids]) \
                        if switch_at is not None else None
                    start = time.perf_counter()
                    if timer:
                        timer.start()
                    run(T)
                    times.append(time.perf_counter() - start)
                    if timer:
                        timer.cancel()
                    for pid in pids:
                        os.kill(pid, signal.SIGSTOP)
                    time.sleep(smoke.size(0.3, 0))
                for pid in pids:
                    os.kill(pid, signal.SIGCONT)
            return statistics.median(times)

        out["idle"] = timed_load([], False, None)
        out["all busy until 0.3 s"] = timed_load(cpus, True, after)
        out["half busy from the start"] = timed_load(half, True, None)
        out["half busy from 0.3 s"] = timed_load(half, False, after)
        out["all busy from the start"] = timed_load(cpus, True, None)
        out["all busy from 0.3 s"] = timed_load(cpus, False, after)
    print(json.dumps(out))


def situation(python, kind, case, T, repeat, affinity=None, busy_cpus=()):
    """situation_child in a fresh process of `python` (confined to `affinity`
    from its start), with busy loops on `busy_cpus` meanwhile (for "widened":
    the CPUs it is given after the import, with no loops)."""
    command = [python, __file__, "--situation-child", kind, case, str(T), str(repeat),
               ",".join(map(str, busy_cpus)) or "-"]
    if affinity is not None:
        command = ["taskset", "-c", ",".join(map(str, affinity))] + command
    context = busy(busy_cpus) if busy_cpus and kind != "widened" else contextlib.nullcontext()
    with context:
        out = run_child(command, f"{python}: {kind}, {case}")
    return json.loads(out.strip().splitlines()[-1]) if out else {}


def situations(pythons, rounds, repeat, words=()):
    """Measures the seven situations (those whose kind or case holds one of
    `words`, if any) and prints their table."""
    cpus = sorted(os.sched_getaffinity(0))
    P = len(cpus)
    confined = cpus[2:]
    confined_busy = confined[len(confined) // 2:]
    beside, beside_busy = cpus[-2:], cpus[:-2]
    plan = [
        ("after BLAS", case, P, None, ()) for case in ("irlba 20,000 x 2,000", "centrofit 200,000 x 50, k 30",
                                                       "umap_optimize 10,000 cells")
    ]
    if P >= 4:
        plan += [
            ("confined", "irlba 2,000 x 2,000", len(confined), confined, confined_busy),
            ("beside", "irlba 20,000 x 2,000", len(beside), beside, ()),
            ("beside", "irlba 20,000 x 2,000", len(beside), beside, beside_busy),
        ]
    else:
        print(f"situations: {P} CPUs; confined and beside need at least 4")
    plan += [
        ("at once", "irlba 2,000 x 1,000", P, None, ()),
        ("at once", "irlba 2,000 x 2,000", P, None, ()),
        ("at once", "centrofit 300,000 x 50, k 30", P, None, ()),
        ("comes, goes", "irlba 20,000 x 2,000", P, None, ()),
        ("beside a kept team", "irlba 20,000 x 2,000, k 20", P, None, ()),
        ("beside a kept team", "centrofit 300,000 x 50, k 30", P, None, ()),
    ]
    if P >= 2:
        plan += [
            ("widened before", "centrofit 300,000 x 50, k 30", P, None, ()),
            ("widened", "centrofit 300,000 x 50, k 30", P, cpus[:1], tuple(cpus)),
        ]
    if words:
        plan = [p for p in plan if any(w in p[0] or w in p[1] for w in words)]
    if smoke.SMOKE:  # one small case of each kind
        plan = list({(k, bool(b)): (k, "irlba 2,000 x 1,000", T, a, tuple(b)) for k, _, T, a, b in plan}.values())
    figures = Results()
    began = time.perf_counter()
    seen = [os.getloadavg()[0]]
    for kind, case, T, affinity, spun in plan:
        for _ in range(rounds):
            for who, python in pythons.items():
                seen.append(os.getloadavg()[0])
                got = situation(python, kind, case, T, repeat, affinity, spun)
                for key, value in got.items():
                    figures.add((kind, case, bool(spun) and kind != "widened", key, who), value)
        print(f"  situations: {kind}, {case}" + (f", busy loops on CPUs {','.join(map(str, spun))}" if spun else "")
              + " done", flush=True)
    print(f"\nSituations, {P} CPUs, num_threads the CPUs the process may use. Load average (1 min) before: "
          f"{seen[0]:.2f}; while measured: {min(seen[1:], default=seen[0]):.2f}-{max(seen[1:], default=seen[0]):.2f}; "
          f"{time.perf_counter() - began:.0f} s." + (" Each time: ours / theirs." if len(pythons) > 1 else ""))
    print("| situation | case | against | time | goal |")
    print("|---|---|---|---|---|")

    def both(kind, case, spun, key):
        return [figures.get(kind, case, spun, key, who) for who in pythons]

    def show(values):
        return " / ".join(seconds(v) for v in values)

    def row(situation_, case, reference, values, goal, against):
        print(f"| {situation_} | {case} | {against}: {show(reference)} | {show(values)} "
              f"({' / '.join(ratio(v, r) for v, r in zip(values, reference))}) | {goal} |")

    for kind, case, T, affinity, spun in plan:
        if kind == "after BLAS":
            pause = both(kind, case, False, "after a pause")
            for key in ("after A @ A", "after a KMeans fit"):
                row(key, case, pause, both(kind, case, False, key), "1.1", "after a pause")
        elif kind == "confined":
            keys = sorted({k for (k_, c, b, k, w) in figures.runs if k_ == kind and c == case},
                          key=lambda k: int(k.split()[-1]))
            best = [min((v for v in (figures.get(kind, case, True, k, who) for k in keys[:-1]) if v is not None),
                        default=None) for who in pythons]
            row(f"on CPUs {affinity[0]}-{affinity[-1]}, busy loops on {spun[0]}-{spun[-1]}", case, best,
                both(kind, case, True, keys[-1]), "1.1", "best of T = " + ", ".join(k.split()[-1] for k in keys[:-1]))
        elif kind == "beside" and spun:
            key = f"T = {T}"
            row(f"on CPUs {affinity[0]}-{affinity[-1]}, busy loops on {spun[0]}-{spun[-1]}", case,
                both(kind, case, False, key), both(kind, case, True, key), "1.1", "no loops")
        elif kind == "at once":
            for n in (2, 4):
                row(f"{n} calls at once", case, both(kind, case, False, f"{n} one after another"),
                    both(kind, case, False, f"{n} at once"), "1.2", "one after another")
        elif kind == "beside a kept team":
            row("a second thread's call after the main thread's", case, both(kind, case, False, "no call before"),
                both(kind, case, False, "after the main thread's call"), "1.2", "none before")
        elif kind == "widened":
            row("given all CPUs after the import", case,
                both("widened before", case, False, "given its CPUs before the import"),
                both(kind, case, False, "given its CPUs after the import"), "1.1", "before the import")
        elif kind == "comes, goes":
            idle = both(kind, case, False, "idle")
            row("all busy until 0.3 s", case, idle, both(kind, case, False, "all busy until 0.3 s"),
                "1.25 x idle + 0.3 s", "idle")
            for part in ("half", "all"):
                row(f"{part} busy from 0.3 s", case, both(kind, case, False, f"{part} busy from the start"),
                    both(kind, case, False, f"{part} busy from 0.3 s"), "1.25", "the same from the start")


# ---------------------------------------------------------------- tables


def seconds(s):
    if s is None or s != s:
        return "failed"
    return f"{s:.3g} s" if s >= 1 else f"{s * 1e3:.3g} ms" if s >= 1e-3 else f"{s * 1e6:.3g} µs"


def ratio(a, b):
    if a is None or b is None or not b:
        return "-"
    r = a / b
    return f"{r:.0f}" if r >= 100 else f"{r:.2f}" if r >= 0.1 else f"{r:.2g}"


class Results:
    """Median over rounds of each (case, mode, count, interpreter)."""

    def __init__(self):
        self.runs = {}

    def add(self, key, value):
        self.runs.setdefault(key, []).append(value)

    def get(self, *key):
        v = [x for x in self.runs.get(key, []) if x is not None]
        return statistics.median(v) if v else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes_all = ["idle", "half", "saturated", "one"]
    parser.add_argument("--modes", nargs="+", choices=modes_all + ["situations"], default=modes_all,
                        help="loads to measure under (default: the four loads, in this order; situations: the "
                             "seven situations of a call's team)")
    parser.add_argument("--repeat", type=int, default=smoke.size(3, 1),
                        help="timed runs per measurement, at least (median shown; short cases run for 0.5 s)")
    parser.add_argument("--only", nargs="+", default=[],
                        help="cases whose name contains one of these words (a module, a function, small, large)")
    parser.add_argument("--threads", default=None,
                        help="comma-separated num_threads to time, e.g. 1,4,8 (default: 1, half the CPUs, all)")
    parser.add_argument("--spinners", type=int, default=None, help="busy CPUs of the half mode (default: half)")
    parser.add_argument("--cpu", type=int, default=None,
                        help="the CPU of the team-of-one mode (default: the last of this process's affinity)")
    parser.add_argument("--against", metavar="PYTHON", default=None,
                        help="also measure with this interpreter (another revision's sorvane), alternating")
    parser.add_argument("--rounds", type=int, default=None,
                        help="fresh processes per measurement and interpreter (default: 2 with --against, else 1)")
    parser.add_argument("--list", action="store_true", help="list the cases and stop")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--situation-child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        name, kind, T, repeat, _cpu = args.child
        child(name, kind, int(T), int(repeat))
        return
    if args.situation_child:
        kind, case, T, repeat, spun = args.situation_child
        situation_child(kind, case, int(T), int(repeat), [] if spun == "-" else [int(c) for c in spun.split(",")])
        return
    names = selected(args.only)
    if args.list:
        print("\n".join(f"{n}  [{SIZE[n]}]" for n in names))
        return
    if not names and args.modes != ["situations"]:
        parser.error(f"no case matches {' '.join(args.only)}")
    signal.signal(signal.SIGTERM, _terminate)
    cpus = sorted(os.sched_getaffinity(0))
    P = len(cpus)
    teams = sorted({int(t) for t in args.threads.split(",")} if args.threads else {1, max(1, P // 2), P})
    all_T, half_T = teams[-1], teams[len(teams) // 2]
    spun = cpus[P - (args.spinners if args.spinners is not None else P // 2):]
    one_cpu = cpus[-1] if args.cpu is None else args.cpu
    pythons = {"ours": sys.executable}
    if args.against:
        pythons["theirs"] = args.against
    rounds = args.rounds or (2 if args.against else 1)
    results = Results()
    loads = {}
    began = time.perf_counter()
    print(f"{P} CPUs; num_threads {', '.join(map(str, teams))}; modes {', '.join(args.modes)}; "
          + (f"against {args.against}, " if args.against else "") + f"{rounds} round(s)", flush=True)

    def counts_of(mode):
        # Saturated: its question is all the CPUs against one thread.
        return [teams[0], all_T] if mode == "saturated" and len(teams) > 1 else teams

    def pass_over(mode, cases, context):
        start = time.perf_counter()
        seen = [os.getloadavg()[0]]
        with context:
            for name in cases:
                for _ in range(rounds):
                    if mode == "one":
                        for who, python in pythons.items():
                            seen.append(os.getloadavg()[0])
                            r = measure(python, name, "cpu", P, args.repeat, one_cpu)
                            results.add((name, mode, 1, who), r and r[1])
                            results.add((name, mode, P, who), r and r[P])
                    else:
                        for T in counts_of(mode):
                            for who, python in pythons.items():
                                seen.append(os.getloadavg()[0])
                                r = measure(python, name, "wall", T, args.repeat)
                                results.add((name, mode, T, who), r and r[T])
                counts_ = (1, P) if mode == "one" else counts_of(mode)
                print(f"  {mode}: {name}: " + "; ".join(
                    " / ".join(seconds(results.get(name, mode, T, who)) for T in counts_) + f" ({who})"
                    for who in pythons), flush=True)
        loads[mode] = (seen[0], min(seen[1:], default=seen[0]), max(seen[1:], default=seen[0]),
                       time.perf_counter() - start)

    try:
        if "situations" in args.modes:
            situations(pythons, rounds, args.repeat, args.only)
        for mode in [m for m in args.modes if m != "situations"]:
            # The small-size run measures every case on the idle machine and
            # one case under each other load, for a fraction of a second.
            cases = names if mode == "idle" or not smoke.SMOKE else names[:1]
            if mode == "idle" and smoke.SMOKE:  # every case's one-thread parallel path, once
                for name in cases:
                    CASES[name](1, True)(1)
            context = busy(spun) if mode == "half" else busy(cpus) if mode == "saturated" else contextlib.nullcontext()
            if mode == "half" and spun:
                print(f"half: busy loops on CPUs {', '.join(map(str, spun))}", flush=True)
            if mode == "saturated":
                print(f"saturated: busy loops on CPUs {', '.join(map(str, cpus))}", flush=True)
            if mode == "one":
                print(f"one: pinned to CPU {one_cpu}, num_threads {P} against 1, CPU time", flush=True)
            pass_over(mode, cases, context)
    finally:
        print(f"\n({time.perf_counter() - began:.0f} s in all)", flush=True)

    against = len(pythons) > 1

    def times(name, mode, counts_):
        """The cell of each count: ours, or ours / theirs (ratio)."""
        cells = []
        for T in counts_:
            ours = results.get(name, mode, T, "ours")
            if against:
                theirs = results.get(name, mode, T, "theirs")
                cells.append(f"{seconds(ours)} / {seconds(theirs)} ({ratio(ours, theirs)})")
            else:
                cells.append(seconds(ours))
        return cells

    def ratios(name, mode, top, bottom):
        """top / bottom of ours, then theirs in brackets; bottom may be a list (its least)."""
        out = []
        for who in pythons:
            a = results.get(name, mode, top, who)
            bs = [results.get(name, mode, b, who) for b in (bottom if isinstance(bottom, list) else [bottom])]
            bs = [b for b in bs if b is not None]
            out.append(ratio(a, min(bs) if bs else None))
        return out[0] + (f" ({out[1]})" if against else "")

    def heading(mode, text):
        before, low, high, took = loads[mode]
        who = " Each time: ours / theirs (ours / theirs)." if against else ""
        print(f"\n{text} Load average (1 min) before: {before:.2f}; while measured: {low:.2f}-{high:.2f}; "
              f"{took:.0f} s.{who}")

    names_of = lambda mode: names if mode == "idle" or not smoke.SMOKE else names[:1]  # noqa: E731
    shown = " / ".join(map(str, teams))
    rest = [T for T in teams if T != all_T]
    for mode in [m for m in args.modes if m != "situations"]:
        rows = names_of(mode)
        if mode == "idle":
            heading(mode, "Idle: the machine as it is.")
            if against:
                print(f"| case | {' | '.join(f'T = {T}' for T in teams)} | all / min(rest) | all / 1 |")
                print("|---" * (len(teams) + 3) + "|")
            else:
                print(f"| case | T = {' / '.join(map(str, teams))} | all / min(rest) | all / 1 |")
                print("|---|---|---|---|")
            for name in rows:
                cells = times(name, mode, teams)
                body = " | ".join(cells) if against else " / ".join(cells)
                print(f"| {name} | {body} | {ratios(name, mode, all_T, rest or [all_T])} | "
                      f"{ratios(name, mode, all_T, teams[0])} |")
        elif mode == "half":
            heading(mode, f"Half: busy loops on {len(spun)} of the {P} CPUs.")
            idle = "idle" in args.modes
            cols = ([f"idle, T = {T}" for T in teams] if idle else []) + [f"{len(spun)} busy, T = {T}" for T in teams]
            if against:
                print(f"| case | {' | '.join(cols)} |" + (" all / 1 idle |" if idle else "")
                      + " all / 1 busy | all / half busy |")
                print("|---" * (len(cols) + 3 + idle) + "|")
            else:
                print("| case |" + (f" idle, T = {shown} |" if idle else "")
                      + f" {len(spun)} CPUs busy, T = {shown} |" + (" all / 1 idle |" if idle else "")
                      + " all / 1 busy | all / half busy |")
                print("|---" * (4 + 2 * idle) + "|")
            for name in rows:
                parts = ([times(name, "idle", teams)] if idle else []) + [times(name, mode, teams)]
                body = " | ".join(" | ".join(p) if against else " / ".join(p) for p in parts)
                extra = f" {ratios(name, 'idle', all_T, teams[0])} |" if idle else ""
                print(f"| {name} | {body} |{extra} {ratios(name, mode, all_T, teams[0])} | "
                      f"{ratios(name, mode, all_T, half_T)} |")
        elif mode == "saturated":
            heading(mode, f"Saturated: a busy loop on each of the {P} CPUs.")
            ends = counts_of(mode)
            if against:
                print(f"| case | {' | '.join(f'T = {T}' for T in ends)} | all / 1 |")
                print("|---" * (len(ends) + 2) + "|")
            else:
                print(f"| case | T = {' / '.join(map(str, ends))} | all / 1 |")
                print("|---|---|---|")
            for name in rows:
                cells = times(name, mode, ends)
                body = " | ".join(cells) if against else " / ".join(cells)
                print(f"| {name} | {body} | {ratios(name, mode, all_T, teams[0])} |")
        else:
            heading(mode, f"A team of one: pinned to CPU {one_cpu}; CPU time per call, num_threads {P} against the "
                          "same path at 1 (match_parallel for irlba, pacmap, localmap).")
            print(f"| case | CPU time, T = 1 | T = {P} | {P} / 1 |")
            print("|---|---|---|---|")
            for name in rows:
                print(f"| {name} | {' | '.join(times(name, mode, (1, P)))} | {ratios(name, mode, P, 1)} |")


if __name__ == "__main__":
    main()
