"""eigenfold: irlba timed on the bench's realistic matrix
(bench_eigenfold.realistic_matrix: log-normalised negative-binomial counts,
2,000 genes) at k 50, subspace_size 100, tolerance 1e-5, max_iterations 1,000,
chunk_size 4,096, on the serial path, the parallel path at one thread
(match_parallel) and at --threads, beside the same calls of another
revision's build (--against DIR: a directory holding its installed sorvane,
as `pip install --target DIR` makes it), to tell what a change costs; the
bits of PCs and the flag of both are compared.

Each round runs every call once in a fresh process per build, the builds one
after the other (so a change in the machine's load falls on both); the table
gives the median seconds over --rounds rounds. Without --against it times this
build alone.

Run:  python bench/irlba_check_cost.py [--against DIR] [--cells 20000 200000] [--threads 4] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import zlib

import smoke

HERE = os.path.dirname(os.path.abspath(__file__))


def child(cells, threads):
    """One call per size and path; prints a JSON list of (size, path, seconds, crc, flag)."""
    import numpy as np

    import bench_eigenfold as be
    import sorvane

    ef = sorvane.load("eigenfold")
    out = []
    for n in cells:
        X = be.realistic_matrix(cells=n, genes=be.GENES)
        C = X.tocsc()
        csr, csc = (X.data, X.indices, X.indptr), (C.data, C.indices, C.indptr)
        runs = [("serial", csr + csr, False, 1), ("match_parallel", csr + csc, True, 1)]
        runs += [(f"{t} threads", csr + csc, False, t) for t in threads]
        for name, triples, match_parallel, t in runs:
            pcs = np.empty((n, be.K), np.float32)
            start = time.perf_counter()
            flag = ef.irlba(*triples, n, X.shape[1], be.K, be.SUBSPACE, be.TOLERANCE, be.MAX_ITERATIONS, be.SEED,
                            match_parallel, True, t, be.CHUNK, pcs)
            seconds = time.perf_counter() - start
            out.append((n, name, seconds, "%08x" % zlib.crc32(pcs.tobytes()), bool(flag)))
    print(json.dumps(out))


def run_child(build, cells, threads):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [env.get("PYTHONPATH")] if p])
    command = [sys.executable, __file__, "--child", "--cells", *map(str, cells), "--threads", *map(str, threads)]
    result = subprocess.run(command, env=env, cwd=HERE, capture_output=True, text=True, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--against", help="directory of another revision's installed sorvane")
    parser.add_argument("--cells", type=int, nargs="+", default=smoke.size([20_000, 200_000], [3_000]))
    parser.add_argument("--threads", type=int, nargs="+", default=[4])
    parser.add_argument("--rounds", type=int, default=smoke.size(3, 1))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.cells, args.threads)
        return
    builds = {"this": None} | ({"against": os.path.abspath(args.against)} if args.against else {})
    times, results = {}, {}
    for r in range(args.rounds):
        for name, build in builds.items():
            for n, path, seconds, crc, flag in run_child(build, args.cells, args.threads):
                times.setdefault((name, n, path), []).append(seconds)
                results[name, n, path] = (crc, flag)
        print(f"  round {r + 1} done", flush=True)
    print("\n| cells | path | " + " | ".join(f"{b} (s)" for b in builds) + " | same bits and flag |")
    print("|---" * (len(builds) + 3) + "|")
    for (name, n, path) in [key for key in times if key[0] == "this"]:
        cells = [f"{statistics.median(times[b, n, path]):.3f}" for b in builds]
        same = results.get(("against", n, path), results["this", n, path]) == results["this", n, path]
        print(f"| {n:,} | {path} | " + " | ".join(cells) + f" | {'yes' if same else 'no'} "
              f"(flag {results['this', n, path][1]}) |")


if __name__ == "__main__":
    main()
