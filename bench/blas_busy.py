"""The serial path (num_threads 1) of centrofit and nearfind_self against their
one-thread parallel path (is_mac), on a machine whose other cores are busy:
both run BLAS on one thread for the whole call, so they should take about the
same time. The background load is one spinning process pinned to each CPU
this process may use but the first; the calls themselves may run anywhere, as
a caller's would.

- centrofit: 100,000 cells x 20, k = 100, random cells, three Lloyd passes.
- nearfind_self: the same cells sorted by that clustering, 15 neighbours in
  the 5 nearest clusters, chunk sizes 1,024 (centroids) and 2,048 (search).

Run:  python bench/blas_busy.py [--repeat 5] [--idle]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import smoke
from bench import available_cores, format_seconds, median_seconds

import sorvane

cf = sorvane.load("centrofit")
nf = sorvane.load("nearfind")

CELLS, DIMS, K = smoke.size(100_000, 5_000), 20, smoke.size(100, 20)
SPIN = "import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True: pass"


def start_load():
    """One spinning process on each allowed CPU but the first."""
    cpus = sorted(os.sched_getaffinity(0))[1:]
    return [subprocess.Popen([sys.executable, "-c", SPIN, str(cpu)]) for cpu in cpus]


def cells(seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((40, DIMS), dtype=np.float32) * 4
    return centres[rng.integers(0, 40, CELLS)] + rng.standard_normal((CELLS, DIMS), dtype=np.float32)


def kmeans_outputs(k=K):
    return [np.zeros(CELLS, np.uint32), np.zeros((k, DIMS), np.float32), np.zeros((k, DIMS), np.float32),
            np.zeros(k, np.uint32), np.zeros(CELLS, np.float32), np.zeros(CELLS, np.float32)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=smoke.size(5, 1),
                        help="timed runs per case (median shown); default 5")
    parser.add_argument("--idle", action="store_true", help="no background load")
    args = parser.parse_args()

    X = cells()
    out = kmeans_outputs()
    passes = cf.centrofit(X, *out, False, 0, 3, 0.0, 2.0, 1024, 7, True, 1)
    order = np.argsort(out[0], kind="stable").astype(np.uint32)
    Xs = np.ascontiguousarray(X[order])
    centroids, counts, norms = (out[2] if passes % 2 else out[1]), out[3], out[5][order]
    nn = [np.zeros((CELLS, 15), np.uint32), np.zeros((CELLS, 15), np.float32), np.zeros((CELLS, 5), np.float32),
          np.zeros((CELLS, 5), np.uint32)]

    def kmeans(is_mac):
        return lambda: cf.centrofit(X, *kmeans_outputs(), False, 0, 3, 0.0, 2.0, 1024, 7, is_mac, 1)

    def neighbours(is_mac):
        return lambda: nf.nearfind_self(Xs, order, centroids, counts, nn[0], nn[1], norms, nn[2], nn[3], 15, 5,
                                        1024, 2048, is_mac, 1)

    load = [] if args.idle else start_load()
    try:
        time.sleep(0.5)
        print(f"background load: {len(load)} of {available_cores()} CPUs busy")
        print("| call | serial path | one-thread parallel path (is_mac) | serial / is_mac |")
        print("|---|---|---|---|")
        for name, make in (("centrofit", kmeans), ("nearfind_self", neighbours)):
            serial = median_seconds(make(False), args.repeat)
            mac = median_seconds(make(True), args.repeat)
            print(f"| {name} | {format_seconds(serial)} | {format_seconds(mac)} | {serial / mac:.3g} |", flush=True)
    finally:
        for p in load:
            p.kill()


if __name__ == "__main__":
    main()
