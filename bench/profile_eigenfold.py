"""Where irlba's time goes: one run on the realistic matrix of
bench_eigenfold.py, timed per pass (restart) and phase by a profiling host
compiled here around eigenfold/irlba.hpp, beside the same run's time to read
each layout once (data, indices and offsets, the least of five reads).

Per pass: Lanczos steps; the products with X (matvec: x/σ, the sparse rows,
centring on the serial path) and with Xᵀ (rmatvec); the orthogonalisation of
each side (with its norm and scaling), and the second passes of either side
where they run; the small SVD with the convergence test; the restart
products of U and of V (with the new B); after the last pass, the product
into PCs, the probe, and the check of a converged result's values against
what their directions achieve. "step / stream" is the mean time of
a step (products and orthogonalisations) over the time to read both layouts
once on the same threads.

Run:  python bench/profile_eigenfold.py [--threads 1 4] [--paths serial parallel] [--source TREE] [--cells 200000]
"""

import argparse
import ctypes
import os
import pathlib
import subprocess
import tempfile

import numpy as np

import bench_eigenfold as be
import smoke
import sorvane
from sorvane import _build

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The host is compiled for, and binds the coreops of, the best level this CPU
# runs (x86_64_v4 where it has AVX-512).
LEVEL = sorvane.best_level()
PHASES = ["setup", "matvec", "cells GS", "rmatvec", "genes GS", "2nd GS", "svd", "restart U", "restart V",
          "components", "probe", "achieved"]


def compile_harness(source):
    """The profiling host around the kernels of the tree `source` (this one by
    default: another checkout gives the before of a change)."""
    directory = tempfile.mkdtemp()
    library = os.path.join(directory, "eigenfold_profile.so")
    subprocess.run([_build.CXX, "-std=c++20", "-O3", f"-march={LEVEL.replace('_', '-')}", "-ffp-contract=off",
                    "-fno-fast-math",
                    "-shared", "-fPIC", *_build.OPENMP_FLAGS.split(), f"-I{source}",
                    str(ROOT / "bench/native/eigenfold_profile.cpp"), str(source / "runtime/bad_input.cpp"),
                    str(source / "runtime/blas.cpp"),
                    *[str(p) for p in [source / "runtime/cpu_load.cpp", source / "runtime/teams.cpp",
                                       source / "runtime/pool.cpp"] if p.exists()], "-o", library], check=True)
    return ctypes.CDLL(library)


def capsule_pointer(capsule):
    name = ctypes.pythonapi.PyCapsule_GetName
    name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ctypes.c_void_p(get(capsule, name(capsule)))


def services(lib):
    import importlib

    import scipy.linalg.cython_blas as blas
    import scipy.linalg.cython_lapack as lapack

    lib.eigenfold_locate_blas(capsule_pointer(blas.__pyx_capi__["sgemm"]))
    coreops = importlib.import_module(f"sorvane.{LEVEL}.coreops").__pyx_capi__
    keys = ["sgemm", "sgemv"]
    pointers = [capsule_pointer(coreops[k]) for k in keys]
    pointers.append(capsule_pointer(lapack.__pyx_capi__["sgesdd"]))
    for k in ["norm", "random_normal", "srand", "get_thread_offsets[const int[::1]]"]:
        pointers.append(capsule_pointer(coreops[k]))
    return pointers


def pointer(a, ctype):
    return a.ctypes.data_as(ctypes.POINTER(ctype))


def profile(lib, funcs, X, C, threads, parallel):
    f32, i32 = ctypes.c_float, ctypes.c_int
    mv, rmv = (X, C) if parallel else (X, X)
    pcs = np.empty((X.shape[0], be.K), np.float32)
    phases = lib.eigenfold_phases()
    table = np.zeros((1000, phases + 1))
    lib.eigenfold_profile.restype = ctypes.c_int
    u64, u32 = ctypes.c_uint64, ctypes.c_uint32
    rows = lib.eigenfold_profile(
        *funcs, pointer(mv.data, f32), pointer(mv.indices, i32), pointer(mv.indptr, i32), u64(mv.nnz),
        pointer(rmv.data, f32), pointer(rmv.indices, i32), pointer(rmv.indptr, i32), u64(rmv.nnz),
        u64(X.shape[0]), u32(X.shape[1]), u32(be.K), u32(be.SUBSPACE), f32(be.TOLERANCE), u32(be.MAX_ITERATIONS),
        u64(be.SEED), i32(parallel and threads == 1), i32(1), u32(threads), u64(be.CHUNK), pointer(pcs, f32),
        pointer(table, ctypes.c_double), i32(len(table)))
    if rows == -1000000:
        raise RuntimeError("irlba failed")
    return rows > 0, table[: abs(rows)], pcs


def stream(lib, m, threads):
    lib.stream_triple.restype = ctypes.c_double
    sink = ctypes.c_double(0)
    return lib.stream_triple(pointer(m.data, ctypes.c_float), pointer(m.indices, ctypes.c_int),
                             ctypes.c_uint64(m.nnz), pointer(m.indptr, ctypes.c_int),
                             ctypes.c_uint64(m.shape[0] if m.format == "csr" else m.shape[1]), ctypes.c_int(threads),
                             ctypes.c_int(5), ctypes.byref(sink))


def report(name, converged, table, stream_csr, stream_csc):
    steps = table[:-1, 0]
    print(f"\n### {name}: {len(steps)} passes, {int(steps.sum())} Lanczos steps, converged {converged}, "
          f"total {table[:, 1:].sum():.2f} s")
    print(f"stream once: CSR {stream_csr * 1e3:.1f} ms, CSC {stream_csc * 1e3:.1f} ms\n")
    print("| pass | steps | " + " | ".join(PHASES[1:]) + " | step / stream |")
    print("|---" * (len(PHASES) + 2) + "|")
    both = stream_csr + stream_csc
    for i, row in enumerate(table):
        label = str(i) if i < len(table) - 1 else "end"
        n = row[0]
        per_step = row[2:7].sum() / n if n else float("nan")
        cells = " | ".join(f"{v * 1e3:.0f}" for v in row[2:])
        print(f"| {label} | {int(n)} | {cells} | {per_step / both:.2f} |")
    total = table.sum(axis=0)
    per_step = total[2:7] / total[0]
    print("| total (ms) | {} | {} | {:.2f} |".format(
        int(total[0]), " | ".join(f"{v * 1e3:.0f}" for v in total[2:]), per_step.sum() / both))
    print("| per step (ms) | | " + " | ".join(f"{v * 1e3:.2f}" for v in per_step) + " |" * (len(PHASES) - 5) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, nargs="+", default=smoke.size([1, 4], [1, 2]))
    parser.add_argument("--paths", nargs="+", default=["serial", "parallel"])
    parser.add_argument("--source", type=pathlib.Path, default=ROOT, help="tree whose kernels to profile")
    parser.add_argument("--cells", type=int, default=be.CELLS, help="cells of the realistic matrix")
    args = parser.parse_args()
    lib = compile_harness(args.source.resolve())
    funcs = services(lib)
    X = be.realistic_matrix(cells=args.cells)
    C = X.tocsc()
    for threads in args.threads:
        csr, csc = stream(lib, X, threads), stream(lib, C, threads)
        for path in args.paths:
            if path == "serial" and threads != 1:
                continue
            converged, table, _ = profile(lib, funcs, X, C, threads, path == "parallel")
            report(f"{path} path, {threads} thread(s)", converged, table, csr, csc)


if __name__ == "__main__":
    main()
