"""The runtime's OpenBLAS pin: a parallel region whose shares each call SciPy's
sgemm (64 x 4096 x 50, one product per share), with OpenBLAS pinned to one
thread (as every call of a module that binds BLAS holds it) and unpinned. The region code is the runtime's own,
compiled here into a small library. Each variant runs in a fresh process:
OpenBLAS's thread settings and its spinning worker threads would otherwise
carry over from one to the other.

Run:  python bench/blas_pin.py [--repeat 20]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import smoke
from bench import available_cores, format_seconds
from sorvane import _build

ROOT = pathlib.Path(__file__).resolve().parents[1]

MEASURE = r"""
import ctypes, statistics, sys, time
import numpy as np
import scipy.linalg.cython_blas as blas
capsule = blas.__pyx_capi__["sgemm"]
name = ctypes.pythonapi.PyCapsule_GetName
name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
sgemm = ctypes.c_void_p(get(capsule, name(capsule)))
library, pin, shares, repeat = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), int(sys.argv[4])
lib = ctypes.CDLL(library)
if pin:
    lib.pin_blas(sgemm)
m, n, k = 64, 4096, 50
rng = np.random.default_rng(0)
a = rng.standard_normal(shares * m * k, np.float32)
b = rng.standard_normal(k * n, np.float32)
c = np.zeros(shares * m * n, np.float32)
p = lambda x: x.ctypes.data_as(ctypes.c_void_p)
times = []
for _ in range(repeat + 1):
    start = time.perf_counter()
    lib.products_in_region(sgemm, shares, m, n, k, p(a), p(b), p(c))
    times.append(time.perf_counter() - start)
print(statistics.median(times[1:]))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=smoke.size(20, 1))
    args = parser.parse_args()
    directory = tempfile.mkdtemp()
    library = os.path.join(directory, "blas_region.so")
    subprocess.run([_build.CXX, "-std=c++20", "-O2", "-shared", "-fPIC", *_build.OPENMP_FLAGS.split(), f"-I{ROOT}",
                    str(ROOT / "tests/native/blas_region.cpp"), str(ROOT / "runtime/blas.cpp"),
                    str(ROOT / "runtime/teams.cpp"), str(ROOT / "runtime/pool.cpp"), "-o", library],
                   check=True)

    def measure(pin, shares):
        out = subprocess.run([sys.executable, "-c", MEASURE, library, "1" if pin else "0", str(shares),
                              str(args.repeat)], capture_output=True, text=True, check=True)
        return float(out.stdout), len(out.stderr.splitlines())

    cores = available_cores()
    flops = 2 * 64 * 4096 * 50
    print("| shares (threads) | pinned | unpinned | pinned GFLOP/s | unpinned GFLOP/s | speed-up | stderr lines unpinned |")
    print("|---|---|---|---|---|---|---|")
    for shares in sorted({1, 2, cores}):
        pinned, _ = measure(True, shares)
        unpinned, warnings = measure(False, shares)
        print(f"| {shares} | {format_seconds(pinned)} | {format_seconds(unpinned)} | {shares * flops / pinned / 1e9:.1f} "
              f"| {shares * flops / unpinned / 1e9:.1f} | {unpinned / pinned:.3g}x | {warnings} |", flush=True)


if __name__ == "__main__":
    main()
