"""centrofit: inertia and time against its parameters, on scanpy's
pbmc68k_reduced (700 cells, 50 stored PCs) and, optionally, the 20,000
simulated cells of examples/pipeline.py (20 PCs).

The base call is examples/pipeline.py's: k-means|| seeding, num_init_iterations
5, at most 100 Lloyd passes, tolerance 1e-4, oversampling_factor 2.0,
chunk_size 256, is_mac True, one thread. Each table varies one parameter and
reports, over seeds 0 … S−1, the mean and range of the inertia (recomputed in
float64 from the labels and the final centroids: Σ ‖x − c‖²), the mean number
of Lloyd passes made and the median time of one call.

    python bench/centrofit_params.py [--sets pbmc,sim20k] [--seeds 20] [--threads 1]
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import smoke  # noqa: E402
from recall_nearfind import kmeans, pbmc, sim_pipeline  # noqa: E402

BASE = dict(barbar=True, init_iterations=5, iterations=100, tolerance=1e-4, oversampling=2.0, chunk_size=256)


def fit(X, k, seed, T, **params):
    labels, C, _, _, passes, seconds, _ = kmeans(X, k, seed, T, **params)
    diff = X.astype(np.float64) - C.astype(np.float64)[labels]
    return float((diff * diff).sum()), passes, seconds


def table(X, k, seeds, T, name, values, **fixed):
    if fixed:
        print("\n" + ", ".join(f"{a} = {b}" for a, b in fixed.items()) + ":")
    print(f"\n| {name} | inertia mean | inertia min-max | passes (mean) | time (median) |")
    print("|---|---|---|---|---|")
    for v in values:
        args = dict(BASE, **fixed, **{name: v})
        res = [fit(X, k, s, T, **args) for s in seeds]
        inertia = np.array([r[0] for r in res])
        print(f"| {v} | {inertia.mean():.1f} | {inertia.min():.1f}-{inertia.max():.1f} | "
              f"{np.mean([r[1] for r in res]):.1f} | {np.median([r[2] for r in res]) * 1e3:.2f} ms |", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sets", default="pbmc")
    p.add_argument("--seeds", type=int, default=smoke.size(20, 1))
    p.add_argument("--threads", type=int, default=1)
    a = p.parse_args()
    seeds = range(a.seeds)
    for name in a.sets.split(","):
        X = pbmc() if name == "pbmc" else sim_pipeline(int(name[3:].replace("k", "000")))
        n = len(X)
        for k in (11, max(int(np.sqrt(n)), 2)):
            print(f"\n## {name}: {n:,} cells x {X.shape[1]} PCs, k = {k}, {a.threads} thread(s), seeds 0-{a.seeds - 1}")
            table(X, k, seeds, a.threads, "barbar", (True, False))
            table(X, k, seeds, a.threads, "iterations", (1, 2, 3, 5, 10, 20, 50, 100, 300))
            table(X, k, seeds, a.threads, "iterations", (1, 2, 3, 5, 10, 20, 50, 100), tolerance=0.0)
            table(X, k, seeds, a.threads, "tolerance", (0.0, 1e-6, 1e-4, 1e-3, 1e-2))
            table(X, k, seeds, a.threads, "init_iterations", (0, 2, 3, 5, 10))
            table(X, k, seeds, a.threads, "oversampling", (0.5, 1.0, 2.0, 4.0, 8.0))
            table(X, k, seeds, a.threads, "chunk_size", (64, 256, 1024, 4096))


if __name__ == "__main__":
    main()
