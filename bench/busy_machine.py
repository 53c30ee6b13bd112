"""All cores on a machine that other programs share: every parallel kernel at
num_threads T = 1, half the CPUs and all of them, first with the machine as it
is (idle, if nothing else runs), then with half the CPUs spun by busy loops in
child processes, each pinned to one CPU of the upper half of this process's
affinity and ended by pid when the table is done.

Each (case, T, machine) runs in a fresh Python process, which builds the case's
data, waits 0.3 s (NumPy's and SciPy's OpenBLAS threads spin for 50-100 ms
after they start), runs the call once to warm up and then times it --repeat
times; the table gives the median. Ours only: no peer is needed.

Run:  python bench/busy_machine.py [--repeat 3] [--only irlba centrofit] [--spinners N] [--list]
"""

import argparse
import contextlib
import io
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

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


def log_counts(cells, genes, density, seed=0, index=np.int32):
    """log1p of Poisson counts at `density`, float32 CSR with `index` indices."""
    rng = np.random.default_rng(seed)
    m = sp.random(cells, genes, density, format="csr", dtype=np.float32, random_state=rng,
                  data_rvs=lambda n: rng.poisson(2.0, n) + 1.0)
    m.data = np.log1p(m.data).astype(np.float32)
    m.indices, m.indptr = m.indices.astype(index), m.indptr.astype(index)
    return m


def counts(cells, genes, density, seed=0):
    rng = np.random.default_rng(seed)
    m = sp.random(cells, genes, density, format="csr", dtype=np.float32, random_state=rng,
                  data_rvs=lambda n: rng.poisson(3.0, n) + 1.0)
    m.data = m.data.astype(np.int32)
    return m


def pcs(cells, dims=50, seed=0):
    """Principal components of cells of 10 types (pipeline_data)."""
    sys.path.insert(0, str(HERE))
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
    rows, dist = np.full((n, k), np.iinfo(np.uint32).max, np.uint32), np.empty((n, k), np.float32)
    Xs, ns = np.ascontiguousarray(X[order]), np.ascontiguousarray(norms[order])

    def run(t):
        nf.nearfind_self(Xs, order, centroids, sizes, rows, dist, ns, np.empty((n, searched), np.float32),
                         np.empty((n, searched), np.uint32), k, searched, 1024, 2048, True, t)

    run(T)
    neighbors, distances = np.empty_like(rows), np.empty_like(dist)
    neighbors[order], distances[order] = rows, dist
    return neighbors, distances, run


# ---------------------------------------------------------------- cases: setup(T_max) → run(T)


def irlba_case(cells, genes, density, k, subspace, realistic=False):
    cells, genes, k, subspace = cap(cells, 300), cap(genes, 200), cap(k, 10), cap(subspace, 20)

    def setup(T):
        ef = load("eigenfold")
        if realistic:
            sys.path.insert(0, str(HERE))
            from bench_eigenfold import realistic_matrix

            X = realistic_matrix(cells=cells, genes=genes)
        else:
            X = log_counts(cells, genes, density)
        C = X.tocsc()
        C.indices, C.indptr = C.indices.astype(X.indices.dtype), C.indptr.astype(X.indices.dtype)
        pcs_out = np.empty((cells, k), np.float32)
        triples = (X.data, X.indices, X.indptr, C.data, C.indices, C.indptr)
        return lambda t: ef.irlba(*triples, cells, genes, k, subspace, 1e-5, 1000, 0, True, True, t, 256, pcs_out)
    return setup


def centrofit_case(cells, k, barbar=True, passes=10):
    cells, k = cap(cells, 1_000), cap(k, 10)

    def setup(T):
        cf = load("centrofit")
        X = pcs(cells)[0]
        n, d = X.shape
        out = [np.empty(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32),
               np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)]
        return lambda t: cf.centrofit(X, *out, barbar, 5, passes, 0.0, 2.0, 1024, 7, True, t)
    return setup


def nearfind_case(cells, k=15):
    cells = cap(cells, 2_000)

    def setup(T):
        return neighbours(pcs(cells)[0], k, T)[2]
    return setup


def cograph_case(cells, k=15):
    cells = cap(cells, 2_000)

    def setup(T):
        cg = load("cograph")
        neighbors = neighbours(pcs(cells, dims=20)[0], k, T)[0]
        indptr = np.empty(cells + 1, np.int64)
        return lambda t: cg.cograph(neighbors, None, indptr, 3, "neighbors", t)
    return setup


def umap_case(cells, epochs=100, k=15, negative=5):
    cells, epochs = cap(cells, 1_000), cap(epochs, 20)

    def setup(T):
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


def layout_case(cells, kind):
    cells = cap(cells, 1_000)

    def setup(T):
        em = load("embed")
        sys.path.insert(0, str(HERE))
        from bench_embed import layout_arrays

        X = pcs(cells, dims=20)[0]
        neighbors, distances = neighbours(X, 16, T)[:2]
        arrays = layout_arrays(X, neighbors, distances)
        if kind == "pacmap":
            return lambda t: em.pacmap(**arrays, seed=0, match_parallel=False, neighbors_key="neighbors",
                                       num_threads=t)
        return lambda t: em.localmap(**arrays, max_distance=10.0, seed=0, match_parallel=False,
                                     neighbors_key="neighbors", num_threads=t)
    return setup


def harmony_case(cells, dims=30, batches=4, clusters=50):
    cells, clusters = cap(cells, 500), cap(clusters, 10)

    def setup(T):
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

    def setup(T):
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

    def setup(T):
        hz = load("harmonize")
        X = pcs(cells, dims=dims)[0]
        out = np.empty_like(X)
        return lambda t: hz.normalize_rows(X, out, t, False)
    return setup


def normalize_case(cells, genes=2000, density=0.1):
    cells = cap(cells, 2_000)

    def setup(T):
        nm = load("normalize")
        m = counts(cells, genes, density)
        out, totals = np.empty(m.nnz, np.float32), np.empty(cells, np.uint64)
        return lambda t: nm.normalize_csr(m.data, m.indices, m.indptr, None, out, totals, cells, 0, t)
    return setup


def genevar_case(cells, genes=2000, density=0.1):
    cells = cap(cells, 2_000)

    def setup(T):
        gv = load("genevar")
        m = counts(cells, genes, density)
        mean, var, nnz = np.empty(genes, np.float32), np.empty(genes, np.float32), np.empty(genes, np.uint32)
        return lambda t: gv.gene_mean_and_variance_csr(m.data, m.indices, m.indptr, None, cells, genes, mean, var,
                                                       nnz, t)
    return setup


def cellcheck_case(cells, genes=2000, density=0.1):
    cells = cap(cells, 2_000)

    def setup(T):
        cc = load("cellcheck")
        m = counts(cells, genes, density)
        mt = np.zeros(genes, np.uint8)
        mt[:13] = 1
        out = [np.empty(cells, np.uint32), np.empty(cells, np.uint32), np.empty(cells, np.float32)]
        return lambda t: cc.cellcheck_metrics_csr(m.data, m.indices, m.indptr, mt, *out, t)
    return setup


def groupagg_case(cells, genes=2000, density=0.1, groups=20):
    cells = cap(cells, 2_000)

    def setup(T):
        ga = load("groupagg")
        m = counts(cells, genes, density)
        labels = np.random.default_rng(0).integers(0, groups, cells)
        order = np.argsort(labels, kind="stable").astype(np.uint32)
        ends = np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32)
        result = np.empty((groups, genes), np.uint32)
        return lambda t: ga.groupby_sum_csr(m.data, m.indices, m.indptr, order, ends, result, t)
    return setup


def bin_count_case(n, bins=1000):
    n = cap(n, 100_000)

    def setup(T):
        co = load("coreops")
        labels = np.random.default_rng(0).integers(0, bins, n).astype(np.int32)
        out = np.empty(bins, np.uint32)
        return lambda t: co.bin_count(labels, out, t)
    return setup


def scalefit_case(samples, genes):
    genes = cap(genes, 2_000)

    def setup(T):
        sf = load("scalefit")
        rng = np.random.default_rng(0)
        X = rng.poisson(rng.gamma(0.5, 20.0, genes), (samples, genes)).astype(np.int32)
        out, library = np.empty(samples, np.float32), X.sum(axis=1).astype(np.float64)
        return lambda t: sf.calc_scalefit(X, 0.3, 0.05, -1e10, 0, out, library, t)
    return setup


def fuzzy_weights_case(cells, k=15):
    cells = cap(cells, 2_000)

    def setup(T):
        em = load("embed")
        rng = np.random.default_rng(0)
        distances = np.sort(rng.random((cells, k)).astype(np.float32), axis=1)
        out = np.empty(cells * k, np.float32)
        return lambda t: em.umap_fuzzy_weights(distances, out, t)
    return setup


def pipeline_case():
    def setup(T):
        import runpy

        main = runpy.run_path(str(ROOT / "examples" / "pipeline.py"))["main"]
        figure = f"/tmp/busy_machine_{os.getpid()}.png"

        def run(t):
            with contextlib.redirect_stdout(io.StringIO()):
                main([figure, "--threads", str(t)] + smoke.size([], ["--cells", "1000"]))
        return run
    return setup


CASES = {
    "irlba 2,000 x 2,000 5%, k 50, subspace 70": irlba_case(2000, 2000, 0.05, 50, 70),
    "irlba 700 x 765 (pbmc68k_reduced's size) 15%, k 20, subspace 40": irlba_case(700, 765, 0.15, 20, 40),
    "irlba 300 x 200 10%, k 10, subspace 20": irlba_case(300, 200, 0.1, 10, 20),
    "irlba 50,000 x 2,000 realistic, k 50, subspace 70": irlba_case(50_000, 2000, 0, 50, 70, realistic=True),
    "centrofit 50,000 x 50, k 30, k-means||": centrofit_case(50_000, 30),
    "centrofit 5,000 x 50, k 70, k-means||": centrofit_case(5_000, 70),
    "centrofit 1,000 x 50, k 10, k-means||": centrofit_case(1_000, 10),
    "nearfind_self 50,000 x 50, k 15": nearfind_case(50_000),
    "nearfind_self 2,000 x 50, k 15": nearfind_case(2_000),
    "cograph 50,000 cells, k 15": cograph_case(50_000),
    "cograph 2,000 cells, k 15": cograph_case(2_000),
    "umap_optimize 10,000 cells x 15 edges, 100 epochs": umap_case(10_000),
    "umap_optimize 1,000 cells x 15 edges, 200 epochs": umap_case(1_000, 200),
    "pacmap 5,000 cells": layout_case(5_000, "pacmap"),
    "localmap 5,000 cells": layout_case(5_000, "localmap"),
    "pacmap 1,000 cells": layout_case(1_000, "pacmap"),
    "harmony 20,000 x 30, 4 batches, 50 clusters": harmony_case(20_000),
    "harmony 2,000 x 30, 4 batches, 20 clusters": harmony_case(2_000, clusters=20),
    "harmony 500 x 20, 2 batches, 10 clusters": harmony_case(500, dims=20, batches=2, clusters=10),
    "label_transfer 200,000 cells, k 15": label_transfer_case(200_000),
    "label_transfer 2,000 cells, k 15": label_transfer_case(2_000),
    "normalize_rows 200,000 x 50": normalize_rows_case(200_000),
    "normalize_csr 200,000 x 2,000 10%": normalize_case(200_000),
    "normalize_csr 2,000 x 2,000 10%": normalize_case(2_000),
    "gene_mean_and_variance_csr 200,000 x 2,000 10%": genevar_case(200_000),
    "cellcheck_metrics_csr 200,000 x 2,000 10%": cellcheck_case(200_000),
    "cellcheck_metrics_csr 2,000 x 2,000 10%": cellcheck_case(2_000),
    "groupby_sum_csr 200,000 x 2,000 10%": groupagg_case(200_000),
    "bin_count 50M labels": bin_count_case(50_000_000),
    "bin_count 100,000 labels": bin_count_case(100_000),
    "calc_scalefit 64 x 20,000": scalefit_case(64, 20_000),
    "umap_fuzzy_weights 200,000 x 15": fuzzy_weights_case(200_000),
    "examples/pipeline.py (3,000 cells)": pipeline_case(),
}


# ---------------------------------------------------------------- one measurement, in a fresh process


def child(name, T, repeat):
    run = CASES[name](T)
    # NumPy's and SciPy's OpenBLAS threads spin for some 50-100 ms after they
    # start: what a long-running process sees comes after that.
    time.sleep(smoke.size(0.3, 0))
    if not smoke.SMOKE:
        run(T)  # warm up: pages, libgomp's threads
    # Small cases run until half a second has passed, so that their median
    # is not one scheduler hiccup.
    times = []
    began = time.perf_counter()
    least = smoke.size(0.5, 0)
    while len(times) < repeat or (len(times) < 500 and time.perf_counter() - began < least):
        start = time.perf_counter()
        run(T)
        times.append(time.perf_counter() - start)
    print(json.dumps({"median": statistics.median(times), "best": min(times), "all": times}))


def measure(name, T, repeat):
    if smoke.SMOKE:  # in this process, and a case that fails ends the run
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            child(name, T, repeat)
        return json.loads(out.getvalue().strip().splitlines()[-1])["median"]
    result = subprocess.run([sys.executable, __file__, "--child", name, str(T), str(repeat)], capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return float("nan")
    return json.loads(result.stdout.strip().splitlines()[-1])["median"]


# ---------------------------------------------------------------- busy loops


def busy(cpus):
    """Busy loops in child processes, one pinned to each of `cpus`, ended by pid."""
    sys.path.insert(0, str(ROOT / "tests"))
    from busy import busy_loops

    return busy_loops(cpus)


def seconds(s):
    if s != s:
        return "failed"
    return f"{s:.3g} s" if s >= 1 else f"{s * 1e3:.3g} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=smoke.size(3, 1),
                        help="timed runs per measurement, at least (median shown; short cases run for 0.5 s)")
    parser.add_argument("--only", nargs="+", default=[], help="cases whose name contains one of these words")
    parser.add_argument("--spinners", type=int, default=None, help="busy CPUs (default: half of them)")
    parser.add_argument("--list", action="store_true", help="list the cases and stop")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    names = [n for n in CASES if not args.only or any(w in n for w in args.only)]
    if args.list:
        print("\n".join(names))
        return
    cpus = sorted(os.sched_getaffinity(0))
    P = len(cpus)
    spun = cpus[P - (args.spinners if args.spinners is not None else P // 2):]
    teams = sorted({1, max(1, P // 2), P})
    print(f"{P} CPUs; busy: loops on CPUs {spun[0]}-{spun[-1]}" if spun else f"{P} CPUs")
    rows = {name: {} for name in names}
    for label, context in (("idle", contextlib.nullcontext()), ("busy", busy(spun))):
        with context:
            for name in names:
                for T in teams:
                    rows[name][label, T] = measure(name, T, args.repeat)
                print(f"  {label}: {name}: " + " / ".join(seconds(rows[name][label, T]) for T in teams), flush=True)
    head = " / ".join(str(T) for T in teams)
    print(f"\n| case | idle, T = {head} | {len(spun)} CPUs busy, T = {head} | all / 1 idle | all / 1 busy | "
          f"all / half busy |")
    print("|---|---|---|---|---|---|")
    for name in names:
        r = rows[name]
        idle = " / ".join(seconds(r["idle", T]) for T in teams)
        load = " / ".join(seconds(r["busy", T]) for T in teams)
        print(f"| {name} | {idle} | {load} | {r['idle', P] / r['idle', 1]:.2f} | {r['busy', P] / r['busy', 1]:.2f} | "
              f"{r['busy', P] / r['busy', teams[len(teams) // 2]]:.2f} |")


if __name__ == "__main__":
    main()
