"""UMAP layout cost per used edge from a few hundred cells to 200,000, against
umap-learn's optimiser and a reference build of embed whose epochs move one
edge after another. A script of its own,
not a case file of bench.py: it sets OMP_NUM_THREADS for its process.

    python bench/umap_sizes.py [--repeat 3] [--before REV | --before-so OLD/embed.so]
    [--sizes 700,3000] [--graphs knn]

For each graph and size: 15 directed edges per cell, 5 negative samples,
a = 1.577, b = 0.8951, 500 epochs below 10,000 cells and 200 above. Two kinds
of graph: "knn", each cell's 15 nearest other cells among clustered points
(cKDTree), weighted by umap_fuzzy_weights of their squared distances; and
"random", 15 uniformly drawn other cells per cell, weighted by
umap_fuzzy_weights of sorted random squared distances. The start layout is
the first two coordinates of the points, scaled to [0, 10].

A used edge is an edge sampled in an epoch: epochs x the sum over edges of
min(weight, 1), the expected count, the same for every side (umap-learn uses
an edge of weight w in about w x epochs epochs too).

Sides, each timed on the same edges, epochs and start:
- ours with int32 and int64 edge arrays, on each path: "serial"
  (num_threads = 1), "parallel" on one thread (num_threads = 0 with
  OMP_NUM_THREADS=1, the OpenMP default team of one) and on four
  (num_threads = 4);
- "before": the embed module of another revision, int32 edges: by default
  fca52bc, the last whose epochs moved one edge after another, built here
  (its coreops and embed at this CPU's best level, about a minute) from
  `git archive`; or an .so given with --before-so; --before none leaves it out;
- umap-learn's optimize_layout_euclidean (optimizer "compatibility", its
  plain stochastic gradient, move_other as its own fit does), JIT warmed, on
  numba's threads set to the count timed.

The calls of a thread count are pinned to the first one or four CPUs of this
process's affinity mask; each side runs once with 2 epochs to warm up, then
--repeat times, the sides alternating; the table gives medians. The load
average is printed before and after each graph, since other work on the
machine shows in the times.

Columns: ns per used edge, and how many times faster the int32 side is than
umap-learn at the same thread count. A second table per graph gives each
cost over that of the same side, path and thread count at 100,000 cells.
"""

import argparse
import glob
import os

os.environ["OMP_NUM_THREADS"] = "1"  # the default team of num_threads = 0: one thread

import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree

import smoke
from bench_embed import THREADS, A, B, load_before, pin, umap_learn_layout

import sorvane

em = sorvane.load("embed")

K, NEGATIVES = 15, 5
SIZES = smoke.size((700, 3_000, 20_000, 100_000, 200_000), (300,))
WIDE = THREADS[1]  # 4, or a small run's CPUs if fewer
PATHS = (("serial", 1, 1), ("parallel", 1, 0), ("parallel", WIDE, WIDE))  # name, threads, num_threads


def build_before(rev):
    """The embed module of revision `rev` of this repository, built in a
    temporary directory; it binds the coreops of this build."""
    root = pathlib.Path(__file__).resolve().parents[1]
    work = pathlib.Path(tempfile.mkdtemp())
    (work / "src").mkdir()
    archive = subprocess.run(["git", "-C", str(root), "archive", rev], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(work / "src")], input=archive, check=True)
    level = sorvane.best_level()
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation", "--target",
                    str(work / "target"), str(work / "src"), "-C", f"cmake.define.SORVANE_LEVELS={level}",
                    "-C", "cmake.define.SORVANE_MODULES=coreops;embed", "-C", f"build-dir={work / 'build'}"],
                   check=True)
    return load_before(glob.glob(str(work / "target" / "sorvane" / level / "embed*.so"))[0])


def epochs_for(n):
    return smoke.size(500, 20) if n < 10_000 else 200


def knn_graph(n, seed=0, dims=10):
    """Clustered points: each cell's K nearest other cells, fuzzy weights."""
    rng = np.random.default_rng(seed)
    scale = (1.0 / np.arange(1, dims + 1) ** 0.8).astype(np.float32)
    centres = rng.normal(size=(max(3, min(30, n // 50)), dims)).astype(np.float32) * 6 * scale
    X = centres[rng.integers(0, len(centres), n)] + rng.normal(size=(n, dims)).astype(np.float32) * scale
    dist, idx = cKDTree(X).query(X, K + 1, workers=-1)
    return idx[:, 1:], (dist[:, 1:] ** 2).astype(np.float32), X[:, :2]


def random_graph(n, seed=0):
    """K uniformly drawn other cells per cell, weights from sorted random
    squared distances."""
    rng = np.random.default_rng(seed)
    idx = (np.arange(n)[:, None] + rng.integers(1, n, (n, K))) % n
    return idx, np.sort(rng.random((n, K), dtype=np.float32), axis=1), rng.normal(size=(n, 2)).astype(np.float32)


def edges(kind, n):
    idx, squared, start = (knn_graph if kind == "knn" else random_graph)(n)
    weights = np.zeros(n * K, np.float32)
    em.umap_fuzzy_weights(np.ascontiguousarray(squared), weights, os.cpu_count())
    head = np.repeat(np.arange(n, dtype=np.int32), K)
    tail = idx.astype(np.int32).ravel()
    start = np.ascontiguousarray(10 * (start - start.min(0)) / (start.max(0) - start.min(0)), np.float32)
    return head, tail, weights, start


def ours(module, head, tail, weights, start, epochs, num_threads):
    def run(n_epochs=epochs):
        e = start.copy()
        module.umap_optimize(e, head, tail, weights, n_epochs, A, B, 1.0, 1.0, NEGATIVES, 0, num_threads)
    return run


def time_sides(sides, threads, cpus, repeat):
    """Median seconds of each side, pinned to the first `threads` CPUs."""
    pin(set(cpus[:threads]))
    try:
        for run in sides.values():  # warm-up: thread pools, page faults, JIT
            run(n_epochs=2)
        times = {name: [] for name in sides}
        for _ in range(repeat):
            for name, run in sides.items():
                begin = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - begin)
    finally:
        pin(set(cpus))
    return {name: statistics.median(v) for name, v in times.items()}


def table(kind, sizes, repeat, before, cpus):
    print(f"\n### {kind} graphs, load average {os.getloadavg()[0]:.1f} at the start\n")
    print("| cells | epochs | used edges | threads | path | int32 | int64 | before | umap-learn | umap-learn / int32 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    results = {}
    for n in sizes:
        head, tail, weights, start = edges(kind, n)
        epochs = epochs_for(n)
        used = epochs * float(np.minimum(weights, 1).sum())
        wide = head.astype(np.int64), tail.astype(np.int64)
        peer = umap_learn_layout(head, tail, weights, start, epochs)
        for threads in (1, WIDE):
            sides = {}
            for path, t, num_threads in PATHS:
                if t != threads:
                    continue
                sides[("int32", path)] = ours(em, head, tail, weights, start, epochs, num_threads)
                sides[("int64", path)] = ours(em, *wide, weights, start, epochs, num_threads)
                if before is not None:
                    sides[("before", path)] = ours(before, head, tail, weights, start, epochs, num_threads)
            if peer is not None:
                sides[("umap-learn", None)] = lambda n_epochs=epochs, t=threads: peer(t, n_epochs)
            seconds = time_sides(sides, threads, cpus, repeat)
            ns = {key: s / used * 1e9 for key, s in seconds.items()}
            for path, t, _ in PATHS:
                if t != threads:
                    continue
                row = {side: ns.get((side, path), float("nan")) for side in ("int32", "int64", "before")}
                row["umap-learn"] = ns.get(("umap-learn", None), float("nan"))
                results[n, path, threads] = row
                print(f"| {n:,} | {epochs} | {used / 1e6:.3g}M | {threads} | {path} | {row['int32']:.0f} "
                      f"| {row['int64']:.0f} | {row['before']:.0f} | {row['umap-learn']:.0f} "
                      f"| {row['umap-learn'] / row['int32']:.2f}x |", flush=True)
    # The sizes below 100,000 are timed first; their ratios to it come here.
    if 100_000 in sizes:
        print(f"\nRatios to 100,000 cells ({kind}):\n")
        print("| cells | threads | path | int32 / 100k | int64 / 100k | before / 100k |")
        print("|---|---|---|---|---|---|")
        for (n, path, threads), row in results.items():
            base = results[100_000, path, threads]
            print(f"| {n:,} | {threads} | {path} | {row['int32'] / base['int32']:.2f} "
                  f"| {row['int64'] / base['int64']:.2f} | {row['before'] / base['before']:.2f} |")
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=smoke.size(3, 1))
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--graphs", default="knn,random")
    # A small run leaves out the build of the earlier revision (about a
    # minute, and the revision may be missing from a shallow clone).
    parser.add_argument("--before", default=smoke.size("fca52bc", "none"),
                        help="a revision to build and time beside this one, or none")
    parser.add_argument("--before-so", help="an embed .so of an earlier build instead")
    args = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4 and not smoke.SMOKE:
        raise SystemExit("needs at least 4 CPUs in the affinity mask")
    if smoke.SMOKE and args.before == "none" and not args.before_so:
        smoke.note("the earlier revision's column is left out (--before REV builds it)")
    if args.before_so:
        before, which = load_before(args.before_so), args.before_so
    elif args.before != "none":
        before, which = build_before(args.before), args.before
    else:
        before, which = None, "none"
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"UMAP layout, ns per used edge; {K} edges per cell, {NEGATIVES} negative samples; CPUs {cpus[:4]}; "
          f"medians of {args.repeat} alternating runs; before: {which}")
    for kind in args.graphs.split(","):
        table(kind, sizes, args.repeat, before, cpus)


if __name__ == "__main__":
    main()
