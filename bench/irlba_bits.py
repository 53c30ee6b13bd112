"""The bits of irlba over a grid of sizes, paths, chunk sizes and thread
counts: one line per run, the crc32 of PCs and the flag, so that two builds
(or two commits) can be compared with diff. A change that is meant to keep
every bit prints the same lines.

Paths: serial CSR, serial CSC (is_csr False), the parallel path at one thread
(match_parallel) and at 2, 3 and 8 threads, at chunk sizes 7, 256 and 1024;
the parallel path with is_csr False and 64-bit indices at 3 threads; and the
heap matrix of the tests at its own settings.

Run:  python bench/irlba_bits.py [--sizes 300x200 ...] > bits.txt
"""

import argparse
import importlib
import pathlib
import zlib

import numpy as np
import scipy.sparse as sp

import smoke
import sorvane

ROOT = pathlib.Path(__file__).resolve().parents[1]

# cells, genes, density, k, subspace
SIZES = {
    "300x200": (300, 200, 0.10, 10, 20),
    "700x765": (700, 765, 0.15, 20, 40),
    "2000x1000": (2000, 1000, 0.05, 20, 40),
    "2000x2000": (2000, 2000, 0.05, 50, 70),
    "20000x2000": (20000, 2000, 0.05, 50, 70),
}


def log_counts(cells, genes, density, seed=0):
    rng = np.random.default_rng(seed)
    m = sp.random(cells, genes, density, format="csr", dtype=np.float32, random_state=rng,
                  data_rvs=lambda n: rng.poisson(2.0, n) + 1.0)
    m.data = np.log1p(m.data).astype(np.float32)
    return m


def crc(a):
    return "%08x" % zlib.crc32(np.ascontiguousarray(a).tobytes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", nargs="*", default=smoke.size(list(SIZES), ["300x200"]))
    ap.add_argument("--no-heap", action="store_true")
    a = ap.parse_args()
    ef = sorvane.load("eigenfold")
    for name in a.sizes:
        cells, genes, density, k, sub = SIZES[name]
        X = log_counts(cells, genes, density)
        C = X.tocsc()
        csr = (X.data, X.indices, X.indptr.astype(np.int32))
        csc = (C.data, C.indices.astype(np.int32), C.indptr.astype(np.int32))
        wide = lambda t: (t[0], t[1].astype(np.int64), t[2].astype(np.int64))

        def run(triples, mp, is_csr, T, chunk):
            out = np.zeros((cells, k), np.float32)
            flag = ef.irlba(*triples, cells, genes, k, sub, 1e-5, 1000, 0, mp, is_csr, T, chunk, out)
            return f"{crc(out)} {flag}"

        print(f"{name} serial-csr {run(csr + csr, False, True, 1, 256)}", flush=True)
        print(f"{name} serial-csc {run(csc + csc, False, False, 1, 256)}", flush=True)
        for chunk in (7, 256, 1024):
            for T in (1, 2, 3, 8):
                label = "match_parallel" if T == 1 else f"T{T}"
                print(f"{name} chunk{chunk} {label} {run(csr + csc, T == 1, True, T, chunk)}", flush=True)
        print(f"{name} chunk256 T3-csc-int64 {run(wide(csr) + wide(csc), False, False, 3, 256)}", flush=True)
    if not a.no_heap:
        import sys

        sys.path.insert(0, str(ROOT / "tests"))
        import test_eigenfold as t

        d = t.Data(np.load(t.HEAP_MATRIX), 34, reference=False)
        for path, threads in t.HEAP_RUNS:
            flag, pcs = t.irlba(d, path, num_threads=threads, k=34, subspace_size=70, tolerance=1e-5,
                                max_iterations=100, seed=1565132195, chunk_size=7)
            print(f"heap {path} {threads} {crc(pcs)} {flag}", flush=True)


if __name__ == "__main__":
    main()
