"""The binding runtime that every module shares: declarations checked when
they compile, calls that end cleanly when the interpreter shuts down under
them, and BLAS on one thread for the whole of every call that may reach it."""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

from sorvane import _build

from conftest import EXIT_DURING_CALLS, ROOT, THREAD_END, compile_cxx, load, run_python, supports_haswell_blas

# ---------------------------------------------------------------- declarations

DECLARATION = """
#include "runtime/function.hpp"
namespace rt = sorvane::rt;
struct F {{
    static constexpr const char* name = "f";
    {body}
}};
const rt::FunctionSpec& spec = rt::declare<F>();
"""

DECLARATIONS = {
    "sound": (True, """
        static constexpr const char* args[] = {"arr", "counts", "num_threads"};
        using groups = rt::Groups<rt::LabelTypes>;
        template <class A>
        static void run(rt::View<const A>, rt::View<unsigned int>, rt::Threads<rt::clamped_team>) {}"""),
    "more names than parameters": (False, """
        static constexpr const char* args[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
        static void run(rt::View<const float>) {}"""),
    "fewer names than parameters": (False, """
        static constexpr const char* args[] = {"a"};
        template <class I>
        static void run(rt::View<const I>, unsigned int) {}
        using groups = rt::Groups<rt::IndexTypes>;"""),
    "a group that decides nothing": (False, """
        static constexpr const char* args[] = {"a", "n"};
        using groups = rt::Groups<rt::IndexTypes>;
        template <class I>
        static void run(rt::View<const float>, unsigned int) {}"""),
    "a second group that decides nothing": (False, """
        static constexpr const char* args[] = {"a", "b"};
        using groups = rt::Groups<rt::IndexTypes, rt::ValueTypes>;
        template <class I, class V>
        static void run(rt::View<const I>, rt::View<const float>) {}"""),
    "a group decided by a scalar": (False, """
        static constexpr const char* args[] = {"threshold", "a"};
        using groups = rt::Groups<rt::IndexTypes>;
        template <class I>
        static void run(I, rt::View<const float>) {}"""),
}


@pytest.mark.parametrize("case", DECLARATIONS)
def test_declarations_are_checked_when_they_compile(tmp_path, case):
    compiles, body = DECLARATIONS[case]
    source = tmp_path / "declaration.cpp"
    source.write_text(DECLARATION.format(body=textwrap.indent(textwrap.dedent(body), "    ")))
    result = compile_cxx([source], ["-fsyntax-only"])
    if compiles:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "static assertion failed" in result.stderr, result.stderr


MODULES = ("coreops", "bulkread", "cellcheck", "normalize", "genevar", "eigenfold", "centrofit", "nearfind",
           "cograph", "harmonize", "embed", "groupagg", "scalefit", "labels")


@pytest.mark.parametrize("module", MODULES)
def test_variants_show_no_table_and_plain_functions_none_at_all(module):
    m = load(module)
    functions = [f for name, f in vars(m).items() if type(f).__name__ == "sorvane_function"]
    assert functions
    for f in functions:
        table = getattr(f, "__signatures__", False)
        if table is False:  # a plain function
            with pytest.raises(AttributeError):
                f.__signatures__
            continue
        assert table
        for variant in table.values():
            assert variant.__signatures__ is None, variant.__qualname__


# ---------------------------------------------------------------- interpreter shutdown

SHUTDOWN_SETUP = {
    "cellcheck_metrics_csr": """
        cc = sorvane.load("cellcheck")
        n, g, per = 20_000, 3_000, 200
        indices = np.sort(rng.integers(0, g, (n, per)), axis=1).astype(np.int32).ravel()
        data = np.ones(n * per, np.float32)
        indptr = (np.arange(n + 1) * per).astype(np.int32)
        outputs = np.zeros(n, np.uint32), np.zeros(n, np.uint32), np.zeros(n, np.float32)
        def call():
            cc.cellcheck_metrics_csr(data, indices, indptr, np.zeros(g, np.uint8), *outputs, 4)
    """,
    "concatenate_dense": """
        c = sorvane.load("coreops")
        parts = [rng.random(2_000_000, np.float32) for _ in range(4)]
        def call():
            c.concatenate_dense(parts, 4)
    """,
    # Signal checks take the lock back inside the call's unlocked part, and
    # the k-means|| seeding's regions end inside a named step.
    "harmony": """
        hz = sorvane.load("harmonize")
        N, D, K = 4000, 10, 10
        PCs = rng.normal(size=(N, D)).astype(np.float32)
        labels = (np.arange(N) % 2).astype(np.uint32)
        def call():
            Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
            Y, R = PCs[:K].copy(), np.zeros((N, K), np.float32)
            hz.harmony(PCs, Z, Y, R, labels, 2, 5, 5, 0.05, -1e30, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 256, 1, False, 2)
    """,
    "centrofit": """
        cf = sorvane.load("centrofit")
        X = rng.standard_normal((20_000, 10)).astype(np.float32)
        out = [np.zeros(len(X), np.uint32), np.zeros((20, 10), np.float32), np.zeros((20, 10), np.float32),
               np.zeros(20, np.uint32), np.zeros(len(X), np.float32), np.zeros(len(X), np.float32)]
        def call():
            cf.centrofit(X, *out, True, 5, 10, 0.0, 2.0, 1024, 0, True, 2)
    """,
    "read_all_datasets": """
        b = sorvane.load("bulkread")
        path = os.path.join(tmp, "data.bin")
        with open(path, "wb") as f:
            f.write(rng.random(4_000_000).tobytes())
        fd = os.open(path, os.O_RDONLY)
        target = np.empty(4_000_000)
        offsets = np.array([0], np.uint64)
        def call():
            b.read_all_datasets(fd, [target], offsets, None, None, None, None, None, None, 8, 8, 4)
    """,
}


@pytest.mark.teams
@pytest.mark.parametrize("function", SHUTDOWN_SETUP)
def test_interpreter_exit_during_a_call_ends_the_process_normally(tmp_path, function):
    # The interpreter ends the looping thread where the call takes the lock
    # back, on every run (EXIT_DURING_CALLS); the process ends normally.
    code = textwrap.dedent("""
        import os
        import numpy as np
        import sorvane
        rng = np.random.default_rng(0)
        tmp = {tmp!r}
    """).format(tmp=str(tmp_path)) + textwrap.dedent(SHUTDOWN_SETUP[function]) + EXIT_DURING_CALLS
    for _ in range(3):
        result = run_python(code, timeout=600)
        assert result.returncode == 0, result.stderr
        assert "terminate" not in result.stderr and "FATAL" not in result.stderr, result.stderr
        assert THREAD_END in result.stdout, result.stdout


# ---------------------------------------------------------------- BLAS inside regions


@pytest.fixture(scope="module")
def blas_region(tmp_path_factory):
    library = tmp_path_factory.mktemp("native") / "blas_region.so"
    result = compile_cxx([ROOT / "tests/native/blas_region.cpp", ROOT / "runtime/blas.cpp",
                          ROOT / "runtime/teams.cpp", ROOT / "runtime/pool.cpp"], ["-O2", "-shared", "-fPIC"],
                         output=library)
    assert result.returncode == 0, result.stderr
    return library


BLAS_REGION = """
    import ctypes, sys
    import numpy as np
    import scipy.linalg.cython_blas as blas
    capsule = blas.__pyx_capi__["sgemm"]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    sgemm = ctypes.c_void_p(get(capsule, get_name(capsule)))
    lib = ctypes.CDLL({library!r})
    if {pin}:
        lib.pin_blas(sgemm)
    # OpenBLAS's per-thread control, to see what the region's threads run with.
    import glob, os, scipy
    found = glob.glob(os.path.join(scipy.__path__[0], "..", "scipy.libs", "*openblas*"))
    if found:
        set_local = ctypes.CDLL(found[0]).openblas_set_num_threads_local
        set_local.restype, set_local.argtypes = ctypes.c_int, [ctypes.c_int]
        before = set_local(1)
        set_local(before)
        in_region = lib.blas_threads_in_region(ctypes.cast(set_local, ctypes.c_void_p), 8)
        after = set_local(before)
        print("threads in region:", in_region, "restored" if after == before else "left at " + str(after))
    else:
        print("threads in region: unknown")
    shares, m, n, k = 8, 64, 4096, 50
    rng = np.random.default_rng(1)
    a = rng.standard_normal(shares * m * k, np.float32)
    b = rng.standard_normal(k * n, np.float32)
    pointer = lambda x: x.ctypes.data_as(ctypes.c_void_p)
    in_region, in_turn = np.zeros(shares * m * n, np.float32), np.zeros(shares * m * n, np.float32)
    lib.products_in_turn(sgemm, shares, m, n, k, pointer(a), pointer(b), pointer(in_turn))
    for _ in range(3):
        lib.products_in_region(sgemm, shares, m, n, k, pointer(a), pointer(b), pointer(in_region))
        assert in_region.tobytes() == in_turn.tobytes()
    print("same bits")
"""


@pytest.mark.teams
def test_blas_in_a_region_runs_pinned_and_quietly(blas_region):
    result = run_python(BLAS_REGION.format(library=str(blas_region), pin=True))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[1] == "same bits"
    assert result.stderr == ""
    if lines[0].endswith("unknown"):
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    assert lines[0] == "threads in region: 1 restored"


# ---------------------------------------------------------------- regions as kernels run them

# These build the runtime's sources on their own, with no module: the
# sanitizer build and the CPU views of the suite would run the same program.
native_only = pytest.mark.skipif(bool(_build.SANITIZE or os.environ.get("SORVANE_TEST_CPU")),
                                 reason="no module involved: the plain run of the suite covers it")


def build_regions(directory, *flags):
    program = directory / ("regions" + "".join(f.replace("=", "_") for f in flags))
    sources = [ROOT / "tests/native/regions.cpp", *(ROOT / "runtime" / f for f in ("pool.cpp", "teams.cpp", "blas.cpp"))]
    return compile_cxx(sources, ["-O1", "-g", "-pthread", *flags], output=program), program


@pytest.fixture(scope="module")
def regions(tmp_path_factory):
    result, program = build_regions(tmp_path_factory.mktemp("native"))
    assert result.returncode == 0, result.stderr
    return program


@native_only
def test_a_share_that_fails_before_a_barrier_ends_its_region(regions):
    # The failed share leaves the barrier; the others meet without it and the
    # region raises the failure.
    result = subprocess.run([str(regions), "throw-before-barrier", "4"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    granted = int(result.stdout.split()[1].rstrip(","))
    expected = (f"granted {granted}, passed {granted - 1}, raised share failed" if granted > 1
                else "granted 1, passed 1, raised nothing")
    assert result.stdout.strip() == expected


@native_only
def test_a_region_inside_a_share_meets_at_barriers_of_its_own(regions):
    result = subprocess.run([str(regions), "nested-barrier", "4"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("inner threads 1, outer passed ")


@native_only
def test_regions_of_calls_at_once_race_with_nothing(tmp_path):
    # The pool, the board and their readings under ThreadSanitizer: calls
    # from six threads at once, each deciding its team and meeting at a
    # barrier.
    result, program = build_regions(tmp_path, "-fsanitize=thread")
    if result.returncode != 0:
        pytest.skip("no ThreadSanitizer with this compiler")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # not the suite's own sanitizer runtime
    run = subprocess.run([str(program), "calls-at-once", "6", "300"], capture_output=True, text=True, timeout=600,
                         env=env)
    if "FATAL: ThreadSanitizer" in run.stderr:
        pytest.skip("ThreadSanitizer cannot run here: " + run.stderr.strip().splitlines()[0])
    assert "WARNING: ThreadSanitizer" not in run.stderr, run.stderr[:4000]
    assert run.returncode == 0 and run.stdout.strip() == "sums right", run.stderr[-2000:]


# ---------------------------------------------------------------- BLAS for the whole of a call

# Child-process code: `threads()` reads SciPy's OpenBLAS thread setting and
# `set_threads(n)` changes it (its per-thread control, process-wide in SciPy's
# build); `kind` says whether it was found.
OPENBLAS_SETTING = """
import ctypes, glob, os, scipy
found = glob.glob(os.path.join(scipy.__path__[0], "..", "scipy.libs", "*openblas*"))
kind = "found" if found else "unknown"
if found:
    _set = ctypes.CDLL(found[0]).openblas_set_num_threads_local
    _set.restype, _set.argtypes = ctypes.c_int, [ctypes.c_int]
def set_threads(n):
    return _set(n)
def threads():
    n = _set(1)
    _set(n)
    return n
"""

CALLS_PIN_AND_RESTORE = OPENBLAS_SETTING + """
import builtins, threading
import numpy as np
import sorvane
if kind == "unknown":
    print("unknown")
    raise SystemExit
cf, hz = sorvane.load("centrofit"), sorvane.load("harmonize")
rng = np.random.default_rng(3)
X = rng.standard_normal((3000, 20), dtype=np.float32)

def centrofit(threads_, is_mac=False, k=8):
    out = [np.zeros(len(X), np.uint32), np.zeros((k, 20), np.float32), np.zeros((k, 20), np.float32),
           np.zeros(k, np.uint32), np.zeros(len(X), np.float32), np.zeros(len(X), np.float32)]
    return cf.centrofit(X, *out, True, 3, 4, 0.0, 2.0, 256, 5, is_mac, threads_)

def harmony(threads_, verbose):
    PCs = X[:400]
    Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
    Y, R = PCs[:6].copy(), np.zeros((400, 6), np.float32)
    hz.harmony(PCs, Z, Y, R, np.arange(400, dtype=np.uint32) % 2, 2, 2, 2, 0.5, -1e30, False, 1e-5, 2.0, 0.0, 0.2,
               0.1, 64, 7, verbose, threads_)

set_threads(3)
seen, original_print = [], builtins.print
# A call from another Python thread that starts and ends inside this one's
# call must leave OpenBLAS pinned for the rest of it.
def progress(*args, **kwargs):
    seen.append(threads())
    other = threading.Thread(target=centrofit, args=(1,))
    other.start()
    other.join()
    seen.append(threads())
    raise KeyboardInterrupt
builtins.print = progress
for threads_ in (1, 3):
    try:
        harmony(threads_, True)
    except KeyboardInterrupt:
        seen.append(("interrupted", threads()))
builtins.print = original_print
try:
    centrofit(1, k=0)
except ValueError:
    seen.append(("refused", threads()))
centrofit(2)
seen.append(("returned", threads()))
# Calls of three modules at once from a pool of Python threads.
from concurrent.futures import ThreadPoolExecutor
with ThreadPoolExecutor(6) as pool:
    list(pool.map(lambda i: centrofit(1 + i % 3, i % 2 == 0) if i % 3 else harmony(1 + i % 2, False), range(30)))
seen.append(("pool", threads()))
print(repr(seen), end="")
"""


@pytest.mark.teams
def test_blas_calls_run_on_one_thread_and_restore_the_setting():
    result = run_python(CALLS_PIN_AND_RESTORE)
    assert result.returncode == 0, result.stderr
    if result.stdout == "unknown":
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    assert eval(result.stdout) == [1, 1, ("interrupted", 3), 1, 1, ("interrupted", 3), ("refused", 3),
                                   ("returned", 3), ("pool", 3)]


# Every path of the functions whose products run in BLAS, in a child process
# whose CPUs and BLAS variables the test sets: a digest of each result.
BLAS_PATHS = r"""
import hashlib, json, os
import numpy as np
import scipy.sparse as sp
import sorvane
ef, cf, nf = (sorvane.load(m) for m in ("eigenfold", "centrofit", "nearfind"))
rng = np.random.default_rng(11)
results = {}

def digest(*arrays):
    return hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()[:20]

paths = {"serial": (1, False), "one thread, parallel": (1, True), "2 threads": (2, False), "5 threads": (5, False)}
centres = rng.standard_normal((12, 40)).astype(np.float32) * 4
X = (centres[rng.integers(0, 12, 6000)] + rng.standard_normal((6000, 40))).astype(np.float32)
for barbar in (True, False):
    for path, (threads, is_mac) in paths.items():
        out = [np.zeros(len(X), np.uint32), np.zeros((64, 40), np.float32), np.zeros((64, 40), np.float32),
               np.zeros(64, np.uint32), np.zeros(len(X), np.float32), np.zeros(len(X), np.float32)]
        p = cf.centrofit(X, *out, barbar, 4, 6, 0.0, 2.0, 1024, 9, is_mac, threads)
        results.setdefault(f"centrofit, k-means|| {barbar}", {})[path] = digest(*out) + str(p)

labels = out[0]
order = np.argsort(labels, kind="stable")
Xs, counts = X[order], np.bincount(labels, minlength=64).astype(np.uint32)
norms = (Xs.astype(np.float64) ** 2).sum(1).astype(np.float32)
centroids = out[1] if p % 2 == 0 else out[2]
Y = (centres[rng.integers(0, 12, 2500)] + rng.standard_normal((2500, 40))).astype(np.float32)
for path, (threads, is_mac) in paths.items():
    for name, rows in (("nearfind_self", len(Xs)), ("nearfind_cross", len(Y))):
        o = [np.zeros((rows, 15), np.uint32), np.zeros((rows, 15), np.float32), np.zeros((rows, 6), np.float32),
             np.zeros((rows, 6), np.uint32)]
        if name == "nearfind_self":
            nf.nearfind_self(Xs, order.astype(np.uint32), centroids, counts, o[0], o[1], norms, o[2], o[3], 15, 6,
                             4096, 2048, is_mac, threads)
        else:
            o.append(np.zeros(rows, np.float32))
            nf.nearfind_cross(Y, Xs, centroids, counts, norms, *o, 15, 6, 4096, 2048, is_mac, threads)
        results.setdefault(name, {})[path] = digest(*o)

counts_matrix = sp.random(3000, 400, density=0.05, random_state=3, format="csr", dtype=np.float32)
counts_matrix.data = np.log1p(np.round(counts_matrix.data * 20)).astype(np.float32)
csr, csc = counts_matrix, counts_matrix.tocsc()
triple = lambda m: (m.data, m.indices.astype(np.int32), m.indptr.astype(np.int32))
for path, (threads, match_parallel) in {"serial": (1, False), "one thread, parallel": (1, True),
                                         "2 threads": (2, False), "5 threads": (5, False)}.items():
    pcs = np.zeros((3000, 8), np.float32)
    second = triple(csc) if threads > 1 or match_parallel else triple(csr)
    flag = ef.irlba(*triple(csr), *second, 3000, 400, 8, 24, 1e-5, 200, 3, match_parallel, True, threads, 256, pcs)
    key = "irlba, serial path" if path == "serial" else "irlba, parallel path"
    results.setdefault(key, {})[path] = digest(pcs) + str(flag)
print(json.dumps(results))
"""

BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS", "OPENBLAS_CORETYPE")


def blas_paths(cpus, **variables):
    """The digests of a child restricted to its first `cpus` CPUs (0: all),
    with the BLAS variables unset but `variables`."""
    env = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    env.update(variables)
    allowed = sorted(os.sched_getaffinity(0))[:cpus] if cpus else None
    # Restricted before exec, so OpenBLAS sizes its pool for the CPUs the child has.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(BLAS_PATHS)], capture_output=True, text=True,
                            timeout=600, env=env, preexec_fn=(lambda: os.sched_setaffinity(0, allowed)) if cpus else None)
    assert result.returncode == 0, result.stderr
    assert "OpenBLAS" not in result.stderr
    return json.loads(result.stdout)


# Haswell's kernels give other bits on several threads than on one, so where
# the CPU runs them they make a call that let OpenBLAS use its own threads
# show; without the variable the CPU's own kernels run.
FORK_DURING_CALLS = OPENBLAS_SETTING + """
import threading, time
import numpy as np
import sorvane
if kind == "unknown":
    print("unknown")
    raise SystemExit
cf = sorvane.load("centrofit")
X = np.random.default_rng(3).standard_normal((20000, 20), dtype=np.float32)

def centrofit(threads_):
    out = [np.zeros(len(X), np.uint32), np.zeros((8, 20), np.float32), np.zeros((8, 20), np.float32),
           np.zeros(8, np.uint32), np.zeros(len(X), np.float32), np.zeros(len(X), np.float32)]
    return cf.centrofit(X, *out, True, 3, 5, 0.0, 2.0, 256, 5, False, threads_)

set_threads(3)
stop = False
def calls():
    while not stop:
        centrofit(4)
caller = threading.Thread(target=calls)
caller.start()
outcomes = []
try:
    for _ in range(40):
        time.sleep(0.002)
        pid = os.fork()
        if pid == 0:
            # A call in the child decides its team, pins BLAS and restores it.
            before = threads()
            centrofit(4)
            os._exit(0 if before == 3 and threads() == 3 else 3)
        waited = time.monotonic()
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() - waited > 60:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            time.sleep(0.001)
finally:
    stop = True
    caller.join()
print(repr(outcomes), end="")
"""


# The sanitizer runtime keeps its allocator's locks across fork: a child
# forked while another thread of the process allocates waits for that lock
# for ever, whatever the code under test does. Forks beside other threads'
# calls run in the plain builds only.
forks_beside_calls = pytest.mark.skipif(_build.SANITIZE, reason="the sanitizer runtime does not survive a fork "
                                                                "while another thread allocates")


@pytest.mark.teams
@forks_beside_calls
def test_a_child_forked_during_calls_starts_clean():
    # Forked while another thread holds BLAS pinned, reads the load or starts
    # a region: the child's OpenBLAS has the caller's setting, and its calls
    # decide their teams and run to the end.
    result = run_python(FORK_DURING_CALLS, env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert result.returncode == 0, result.stderr
    if result.stdout == "unknown":
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    assert eval(result.stdout) == [0] * 40


# A child forked after calls of the parent's: the umap layout (a team of the
# count asked for, at any load) and rows normalised at 8 threads. Each child
# makes the same calls and exits 0 where it gets the parent's bits.
FORK_AFTER_CALLS = """
import multiprocessing, os, threading, time
import numpy as np
import sorvane
em, hz = sorvane.load("embed"), sorvane.load("harmonize")
rng = np.random.default_rng(0)
head = rng.integers(0, 300, 3000).astype(np.int32)
tail = rng.integers(0, 300, 3000).astype(np.int32)
weights = np.ones(3000, np.float32)
start = rng.random((300, 2), dtype=np.float32)
X = rng.random((20000, 50), dtype=np.float32)

def calls():
    layout = start.copy()
    em.umap_optimize(layout, head, tail, weights, 1, 1.577, 0.8951, 1.0, 1.0, 5, 1, 1)
    rows = np.empty_like(X)
    hz.normalize_rows(X, rows, 8, False)
    # The parallel layout moves without locks: run it for the pool it
    # leaves, and compare the bits of the rest.
    em.umap_optimize(start.copy(), head, tail, weights, 1, 1.577, 0.8951, 1.0, 1.0, 5, 1, 4)
    return layout.tobytes() + rows.tobytes()

def child_code(_=None):
    return 0 if calls() == expected else 3

def waited(pid):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

def fork_here():
    pid = os.fork()
    if pid == 0:
        os._exit(child_code())
    return waited(pid)

expected = calls()
outcomes = []
how = {how!r}
if how == "the same thread":
    for _ in range(3):
        calls()
        outcomes.append(fork_here())
elif how == "a second thread":
    def second():
        for _ in range(3):
            calls()
            outcomes.append(fork_here())
    thread = threading.Thread(target=second)
    thread.start()
    thread.join()
elif how == "a pool of forked workers":
    for _ in range(3):
        calls()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            result = pool.map_async(child_code, range(2))
            try:
                outcomes.extend(result.get(60))
            except multiprocessing.TimeoutError:
                outcomes.append("hung")
                pool.terminate()
elif how == "another thread's call":
    stop = False
    def busy():
        while not stop:
            calls()
    thread = threading.Thread(target=busy)
    thread.start()
    try:
        for _ in range(3):
            time.sleep(0.01)
            outcomes.append(fork_here())
    finally:
        stop = True
        thread.join()
print(repr(outcomes), end="")
"""


@pytest.mark.teams
@pytest.mark.parametrize("how", ["the same thread", "a second thread", "a pool of forked workers",
                                 "another thread's call"])
def test_a_child_forked_after_calls_finishes_its_own(how):
    # The child has none of the parent's threads: it starts its own for its
    # calls and gets the parent's bits, never waits for threads it lacks.
    if how == "another thread's call" and _build.SANITIZE:
        pytest.skip("the sanitizer runtime does not survive a fork while another thread allocates")
    code = FORK_AFTER_CALLS.replace("{how!r}", repr(how))
    result = run_python(code, timeout=600, env={"PYTHONWARNINGS": "ignore::DeprecationWarning"})
    assert result.returncode == 0, result.stderr
    assert eval(result.stdout) == [0] * (6 if how == "a pool of forked workers" else 3)


# ---------------------------------------------------------------- Python code that runs inside a call

# Child-process code: calls whose bits do not depend on their team, and the
# outer calls that signal handlers and progress lines run inside: UMAP's
# epochs (a polled region), the neighbour search's shares (another), irlba's
# steps and k-means' iterations (polls between regions, inside a call that has
# pinned OpenBLAS) and harmony's progress lines (printed between regions).
INSIDE_CALLS = OPENBLAS_SETTING + """
import builtins, os, signal, sys
import numpy as np
import scipy.sparse as sp
import sorvane
if kind == "unknown":
    print("unknown")
    raise SystemExit
em, hz, cg, nf, ef, co, cf = (sorvane.load(m) for m in ("embed", "harmonize", "cograph", "nearfind", "eigenfold",
                                                        "coreops", "centrofit"))
rng = np.random.default_rng(11)
V = 16000
head = np.repeat(np.arange(V, dtype=np.int32), 12)
tail = rng.integers(0, V, V * 12).astype(np.int32)
weights = rng.random(V * 12).astype(np.float32)
start = rng.uniform(-8, 8, (V, 2)).astype(np.float32)
neighbors = rng.integers(0, 5000, (5000, 12)).astype(np.uint32)
P = rng.standard_normal((3000, 24)).astype(np.float32)
Xn = rng.standard_normal((50_000, 8)).astype(np.float32)
norms = (Xn.astype(np.float64) ** 2).sum(1).astype(np.float32)
m = sp.random(20000, 1000, 0.05, format="csr", dtype=np.float32, random_state=rng)
m.indices, m.indptr = m.indices.astype(np.int32), m.indptr.astype(np.int32)
c = m.tocsc()
c.indices, c.indptr = c.indices.astype(np.int32), c.indptr.astype(np.int32)


def umap(T, epochs):
    layout = start.copy()
    em.umap_optimize(layout, head, tail, weights, epochs, 1.58, 0.9, 1.0, 1.0, 5, 3, T)
    return layout.tobytes()


def fuzzy(T):
    data = np.empty(1000 * 12, np.float32)
    em.umap_fuzzy_weights(np.sort(P[:1000, :12] ** 2, axis=1), data, T)
    return data.tobytes()


def graph(T):
    indptr = np.empty(5001, np.int64)
    arrays = cg.cograph(neighbors, None, indptr, 3, "neighbors", T)
    return indptr.tobytes() + b"".join(a.tobytes() for a in arrays)


def harmony(T, verbose=False, cells=500):
    X = P[:cells]
    Z = X / np.linalg.norm(X, axis=1, keepdims=True)
    Y, R = X[:5].copy(), np.zeros((cells, 5), np.float32)
    hz.harmony(X, Z, Y, R, np.arange(cells, dtype=np.uint32) % 3, 3, 3, 3, 0.5, -1e30, False, 1e-5, 2.0, 0.0, 0.2,
               0.1, 64, 5, verbose, T)
    return Z.tobytes() + R.tobytes()


def near(T, n=50_000, K=50):
    counts = np.full(K, n // K, np.uint32)
    C = Xn[:n].reshape(K, n // K, 8).mean(1)
    out = [np.zeros((n, 10), np.uint32), np.zeros((n, 10), np.float32), np.zeros((n, 10), np.float32),
           np.zeros((n, 10), np.uint32)]
    nf.nearfind_self(Xn[:n], np.arange(n, dtype=np.uint32), C, counts, out[0], out[1], norms[:n], out[2], out[3], 10,
                     10, 128, 16, False, T)
    return b"".join(a.tobytes() for a in out)


def kmeans(T, k=384):
    fit = [np.empty(len(Xn), np.uint32), np.empty((k, 8), np.float32), np.empty((k, 8), np.float32),
           np.empty(k, np.uint32), np.empty(len(Xn), np.float32), np.empty(len(Xn), np.float32)]
    cf.centrofit(Xn, *fit, True, 3, 1000, 0.0, 2.0, 256, 1, True, T)
    return b"".join(a.tobytes() for a in fit)


def irlba(T, iterations):
    pcs = np.zeros((20000, 10), np.float32)
    ef.irlba(m.data, m.indices, m.indptr, c.data, c.indices, c.indptr, 20000, 1000, 10, 20, 1e-30, iterations, 3,
             False, True, T, 256, pcs)
    return pcs.tobytes()


set_threads(3)
"""

# A SIGALRM handler calls three functions while the main thread is inside
# the outer call, then raises to end it: each call ends, with the bits of the
# same call made alone.
HANDLER_CALLS = INSIDE_CALLS + """
inner = lambda: [graph(8), harmony(4), {same}]
expected = inner()


class Done(Exception):
    pass


got = []
def handler(signum, frame):
    got.append(inner())
    raise Done


signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    {outer}
    print("the call ended before the signal")
except Done:
    print("same bits" if got == [expected] else "other bits")
"""

OUTER_CALLS = {
    # name: (the outer call, which runs until the handler raises; a call of its own module)
    "umap's epochs": ("umap(4, 10**7)", "fuzzy(8)"),
    "the neighbour search's shares": ("near(4)", "near(4, 2000, 20)"),
    "irlba's steps": ("irlba(4, 10**6)", "irlba(4, 20)"),
}


@pytest.mark.teams
@pytest.mark.parametrize("outer", OUTER_CALLS)
def test_a_call_made_by_a_signal_handler_inside_a_call_has_its_own_bits(outer):
    call, same = OUTER_CALLS[outer]
    result = run_python(HANDLER_CALLS.format(outer=call, same=same), timeout=600)
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "unknown":
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    assert result.stdout.strip() == "same bits"


# The main thread forks inside the outer call, from a SIGALRM handler or a
# progress line. The child finishes that call (with the parent's bits where
# they do not depend on the team), and makes later calls with the parent's
# bits; OpenBLAS runs on one thread inside every call of both and has the
# caller's setting after each.
FORK_INSIDE = INSIDE_CALLS + """
state, seen = {{}}, []


def fork_here():
    if state and "pid" not in state:
        state["pid"] = os.fork()


def progress(*args, **kwargs):
    seen.append(threads())
    if {in_print}:
        fork_here()


builtins.print = progress
later = lambda: [umap(1, 5), graph(8), harmony(2, True)]
expected_later, expected = later(), {outer}
signal.signal(signal.SIGALRM, lambda signum, frame: fork_here())
state["armed"] = True
if not {in_print}:
    signal.setitimer(signal.ITIMER_REAL, 0.05)
got = {outer}
signal.setitimer(signal.ITIMER_REAL, 0)
if "pid" not in state:
    os.write(1, b"the call ended before the fork")
    os._exit(0)
ok = ({same} or got == expected) and threads() == 3
if state["pid"] == 0:
    ok = ok and later() == expected_later and threads() == 3 and set(seen) <= {{1}}
    os._exit(0 if ok else 3)
_, status = os.waitpid(state["pid"], 0)
os.write(1, b"%d %d" % (ok, os.waitstatus_to_exitcode(status)))
os._exit(0)
"""

FORKS_INSIDE = {
    # name: (the outer call, whether the fork is in its progress line, whether it can come inside a region (other
    # threads running), whether the outer call's layout differs run to run)
    "a handler during umap's epochs": ("umap(4, 150)", False, True, True),
    "a handler during the neighbour search's shares": ("near(4)", False, True, False),
    "a handler between k-means' iterations": ("kmeans(4)", False, False, False),
    "a progress line of harmony at 4 threads": ("harmony(4, True, 3000)", True, False, False),
    "a progress line of harmony at 2 threads": ("harmony(2, True, 3000)", True, False, False),
}


@pytest.mark.teams
@pytest.mark.parametrize("where", FORKS_INSIDE)
def test_a_child_forked_inside_a_call_finishes_it(where):
    outer, in_print, in_region, differs = FORKS_INSIDE[where]
    if _build.SANITIZE and in_region:
        # Forked while the region's other threads run, which may be
        # allocating (a share's scratch): see forks_beside_calls.
        pytest.skip("the sanitizer runtime does not survive a fork while another thread allocates")
    code = FORK_INSIDE.format(outer=outer, in_print=in_print, same=differs)
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "unknown":
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    assert result.stdout == "1 0", result.stdout


# A child forked after a call makes its first call: it starts no thread
# beyond OMP_THREAD_LIMIT (the parent's calls left OpenBLAS's setting alone, so
# it starts none of OpenBLAS's own either).
CHILD_FIRST_CALL = """
import os
import numpy as np
import sorvane
co, cf = sorvane.load("coreops"), sorvane.load("centrofit")
n = 3_000_000
inp, idx, out = np.arange(n, dtype=np.uint32), np.arange(n, dtype=np.int64)[::-1].copy(), np.empty(n, np.uint32)
X = np.random.default_rng(3).standard_normal((20000, 20), dtype=np.float32)
fit = [np.zeros(len(X), np.uint32), np.zeros((8, 20), np.float32), np.zeros((8, 20), np.float32),
       np.zeros(8, np.uint32), np.zeros(len(X), np.float32), np.zeros(len(X), np.float32)]
cf.centrofit(X, *fit, True, 3, 5, 0.0, 2.0, 256, 5, False, 8)
co.parallel_subset_1d_native(inp, idx, out, 8)
pid = os.fork()
if pid == 0:
    before = len(os.listdir("/proc/self/task"))
    co.parallel_subset_1d_native(inp, idx, out, 8)
    os.write(1, b"%d %d" % (before, len(os.listdir("/proc/self/task"))))
    os._exit(0)
os.waitpid(pid, 0)
"""


@pytest.mark.parametrize("limit", [1, 2])
def test_a_childs_first_call_keeps_the_thread_limit(limit):
    result = run_python(CHILD_FIRST_CALL, env={"OMP_THREAD_LIMIT": str(limit)})
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert before == 1 and after <= limit, result.stdout


# Daemon threads loop on long calls that run OpenBLAS's routines (irlba's
# products and SVDs, k-means' distance products) while the main thread ends
# the process: sys.exit, or an atexit handler that makes calls of its own
# first. Calls longer than the interpreter's own ending are still running
# when the libraries' destructors do. The process ends with the code asked
# for, never in a routine of the library after its destructor.
EXIT_BESIDE_DAEMONS = """
import atexit, random, sys, threading, time
import numpy as np
import scipy.sparse as sp
import sorvane
cf, ef = sorvane.load("centrofit"), sorvane.load("eigenfold")
rng = np.random.default_rng(int(sys.argv[1]))
X = rng.standard_normal((50_000, 50), dtype=np.float32)
m = sp.random(5000, 1000, 0.05, format="csr", dtype=np.float32, random_state=rng)
m.indices, m.indptr = m.indices.astype(np.int32), m.indptr.astype(np.int32)
c = m.tocsc()
c.indices, c.indptr = c.indices.astype(np.int32), c.indptr.astype(np.int32)


def centrofit(X, k, T, iterations):
    fit = [np.empty(len(X), np.uint32), np.empty((k, 50), np.float32), np.empty((k, 50), np.float32),
           np.empty(k, np.uint32), np.empty(len(X), np.float32), np.empty(len(X), np.float32)]
    cf.centrofit(X, *fit, True, 3, iterations, 0.0, 2.0, 256, 1, True, T)
    return b"".join(a.tobytes() for a in fit)


def irlba():
    pcs = np.zeros((5000, 20), np.float32)
    ef.irlba(m.data, m.indices, m.indptr, c.data, c.indices, c.indptr, 5000, 1000, 20, 40, 1e-30, 1000, 3, False,
             True, 4, 256, pcs)


def loop(call):
    while True:
        call()


small = X[:3000]
expected = centrofit(small, 8, 1, 10)
for call in (irlba, irlba, lambda: centrofit(X, 64, 4, 100), lambda: centrofit(X, 64, 4, 100)):
    threading.Thread(target=loop, args=(call,), daemon=True).start()
time.sleep(0.15 + random.Random(int(sys.argv[1])).random() * 0.35)
if sys.argv[2] == "atexit":
    atexit.register(lambda: print("atexit", "same bits" if centrofit(small, 8, 4, 10) == expected else "other bits",
                                  flush=True))
    sys.exit(0)
sys.exit(7)
"""


@pytest.mark.parametrize("how, code", [("sys.exit", 7), ("atexit", 0)])
def test_an_exit_beside_daemon_threads_in_calls_ends_with_its_code(tmp_path, how, code):
    script = tmp_path / "exit.py"
    script.write_text(EXIT_BESIDE_DAEMONS)
    runs = [subprocess.Popen([sys.executable, str(script), str(seed), how], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for seed in range(8)]
    for run in runs:
        out, err = run.communicate(timeout=600)
        assert run.returncode == code, err[-2000:]
        if how == "atexit":
            assert out == "atexit same bits\n"


@pytest.mark.teams
@pytest.mark.parametrize("coretype", [None, "Haswell"])
def test_blas_paths_give_the_same_bits_on_two_cpus_and_on_all(coretype):
    if coretype and not supports_haswell_blas():
        pytest.skip("this CPU cannot run OpenBLAS's Haswell kernels")
    extra = {"OPENBLAS_CORETYPE": coretype} if coretype else {}
    two = blas_paths(2, **extra)
    for function, paths in two.items():
        assert len(set(paths.values())) == 1, (function, paths)
    assert blas_paths(0, OPENBLAS_NUM_THREADS="8", **extra) == two


# ---------------------------------------------------------------- a machine that other programs share


def calls_of_several_modules():
    """run(t): calls of several modules at num_threads t, their results in a
    list (irlba's parallel path, k-means, normalisation, metrics, group sums
    and a UMAP layout whose shares never race)."""
    import numpy as np
    import scipy.sparse as sp

    ef, cf, nm, cc, ga, em = (load(m) for m in ("eigenfold", "centrofit", "normalize", "cellcheck", "groupagg",
                                                 "embed"))
    rng = np.random.default_rng(5)
    cells, genes = 6000, 400
    m = sp.random(cells, genes, 0.05, format="csr", dtype=np.float32, random_state=rng,
                  data_rvs=lambda n: rng.poisson(2.0, n) + 1.0)
    logs = np.log1p(m.data).astype(np.float32)
    c = sp.csr_matrix((logs, m.indices, m.indptr), shape=m.shape).tocsc()
    counts = m.data.astype(np.int32)
    X = rng.standard_normal((cells, 20)).astype(np.float32)
    groups = rng.integers(0, 12, cells)
    order = np.argsort(groups, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(groups, minlength=12)).astype(np.uint32)
    per, components = 300, 4  # UMAP: one component of the graph per share, so that no two shares race
    head = np.concatenate([rng.integers(s * per, (s + 1) * per, 2000) for s in range(components)]).astype(np.int32)
    tail = np.concatenate([rng.integers(s * per, (s + 1) * per, 2000) for s in range(components)]).astype(np.int32)
    start = rng.uniform(-10, 10, (components * per, 2)).astype(np.float32)

    def run(t):
        pcs = np.zeros((cells, 8), np.float32)
        flag = ef.irlba(logs, m.indices, m.indptr, c.data, c.indices, c.indptr, cells, genes, 8, 20, 1e-5, 100, 3,
                        t == 1, True, t, 64, pcs)
        fit = [np.empty(cells, np.uint32), np.empty((10, 20), np.float32), np.empty((10, 20), np.float32),
               np.empty(10, np.uint32), np.empty(cells, np.float32), np.empty(cells, np.float32)]
        passes = cf.centrofit(X, *fit, True, 5, 20, 0.0, 2.0, 1024, 7, True, t)
        normalized, totals = np.empty(m.nnz, np.float32), np.empty(cells, np.uint64)
        nm.normalize_csr(counts, m.indices, m.indptr, None, normalized, totals, cells, 0, t)
        mt = (np.arange(genes) < 13).astype(np.uint8)
        metrics = [np.empty(cells, np.uint32), np.empty(cells, np.uint32), np.empty(cells, np.float32)]
        cc.cellcheck_metrics_csr(counts, m.indices, m.indptr, mt, *metrics, t)
        sums = np.empty((12, genes), np.uint32)
        ga.groupby_sum_csr(counts, m.indices, m.indptr, order, ends, sums, t)
        layout = start.copy()
        em.umap_optimize(layout, head, tail, np.ones(len(head), np.float32), 30, 1.577, 0.895, 1.0, 1.0, 0, 0,
                         components)
        return [flag, pcs, passes, *fit, normalized, totals, *metrics, sums, layout]

    return run


@pytest.mark.teams
def test_busy_machine_keeps_every_result():
    # With half the CPUs held by other programs, regions start fewer threads
    # than asked for; the results must be those of one thread. UMAP's parallel
    # path keeps the team asked for, its epochs rounds of one region that a
    # preempted thread must not leave stuck: the bits of the idle machine.
    import numpy as np

    from conftest import busy_cpus

    run = calls_of_several_modules()
    expected = run(1)
    with busy_cpus() as allowed:
        for t in (len(allowed), 2 * len(allowed)):
            got = run(t)
            for i, (a, b) in enumerate(zip(got, expected)):
                assert np.asarray(a).tobytes() == np.asarray(b).tobytes(), (t, i)


@pytest.mark.teams
def test_calls_at_once_from_several_threads_keep_every_result():
    # Calls running at once share the CPUs: a call's team shrinks when others
    # start and grows when they end, between its regions, and scratch of a
    # thread of its first team must never be used by a thread beyond it.
    import threading

    import numpy as np

    run = calls_of_several_modules()
    expected = run(1)
    count = max(2, len(os.sched_getaffinity(0)))
    got, failures = {}, []

    def call(i):
        try:
            got[i] = run(count)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    for _ in range(2):
        threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures, failures
        for i in range(4):
            for j, (a, b) in enumerate(zip(got[i], expected)):
                assert np.asarray(a).tobytes() == np.asarray(b).tobytes(), (i, j)


# Calls whose parallel path cuts its work by the team its regions get: with
# one CPU that is one share, which must give what several shares give, and,
# where the serial path writes the same, what it gives. Outputs start from a
# filler and are longer than the work wherever a function may leave the rest
# untouched (the serial path clears some of them whole); every result array is
# compared whole.
TEAM_CALLS = """
import numpy as np
import scipy.sparse as sp
import importlib

co, cc, nz, gv, ga, sf, cg = (importlib.import_module("sorvane.{level}." + m) for m in
                              ("coreops", "cellcheck", "normalize", "genevar", "groupagg", "scalefit", "cograph"))
rng = np.random.default_rng(11)
cells, genes = 3000, 400
m = sp.random(cells, genes, 0.1, format="csr", dtype=np.float32, random_state=rng,
              data_rvs=lambda n: rng.poisson(2.0, n) + 1.0)
m.data = m.data.astype(np.int32)
c = m.tocsc()
c.indices, c.indptr = c.indices.astype(np.int32), c.indptr.astype(np.int32)
labels = rng.integers(0, 500, 200_000).astype(np.int32)
weights = rng.integers(-3, 9, len(labels)).astype(np.int64)
mt = (np.arange(genes) < 13).astype(np.uint8)
groups = rng.integers(0, 3, cells)
order = np.argsort(groups, kind="stable").astype(np.uint32)
ends = np.cumsum(np.bincount(groups, minlength=3)).astype(np.uint32)
neighbors = rng.integers(0, 2000, (2000, 15)).astype(np.uint32)
samples = rng.poisson(rng.gamma(0.5, 20.0, 3000), (12, 3000)).astype(np.int32)


def fill(n, dtype):
    return np.full(n, 7, dtype)


def run(t):
    out = {{}}
    counts = fill(600, np.uint32)
    co.bin_count(labels, counts[:500], t)
    wsum = fill(500, np.int64)
    co.weighted_bin_count(labels, weights, wsum, t)
    nnz = fill(cells + 5, np.uint32)
    co.getnnz_csr(m.indptr, nnz[:cells], t)
    at_least = fill(cells, np.uint8)
    co.get_count_at_least_threshold_csr(m.data, m.indptr, 100, at_least, t)
    out["coreops"] = [counts, wsum, nnz, at_least, co.concatenate_indptrs_int32([m.indptr] * 3, max(t, 1)),
                      co.concatenate_dense([m.data.reshape(-1, 1)] * 3, max(t, 1))]
    metrics = [fill(cells, np.uint32), fill(cells + 9, np.uint32), fill(cells, np.float32)]
    cc.cellcheck_metrics_csc(c.data, c.indices, c.indptr, mt, *metrics, t)
    row_metrics = [fill(cells, np.uint32), fill(cells, np.uint32), fill(cells, np.float32)]
    cc.cellcheck_metrics_csr(m.data, m.indices, m.indptr, mt, *row_metrics, t)
    mask = fill(cells, np.uint8)
    cc.mito_mask_csc(c.data, c.indices, c.indptr, mt, 0.05, mask, t)
    marker = fill(cells, np.uint8)
    checked = cc.malat1_mask_csr_check(m.indices, m.indptr, np.int32(7), marker, t)
    out["cellcheck"] = [*metrics, *row_metrics, mask, marker, np.array(checked)]
    out["normalize"] = []
    for method in (0, 2):
        for name, a in (("normalize_csr", m), ("normalize_csc", c)):
            normalized, sums = fill(a.nnz, np.float32), fill(cells + 3, np.uint64)
            getattr(nz, name)(a.data, a.indices, a.indptr, None, normalized, sums, cells, method, t)
            out["normalize"] += [normalized, sums]
    moments = [fill(genes, np.float32), fill(genes, np.float32), fill(genes + 4, np.uint32)]
    gv.gene_mean_and_variance_csr(m.data, m.indices, m.indptr, None, cells, genes, *moments, t)
    column_moments = [fill(genes, np.float32), fill(genes, np.float32), fill(genes, np.uint32)]
    gv.gene_mean_and_variance_csc(c.data, c.indices, c.indptr, None, cells, genes, *column_moments, t)
    clipped = [fill(genes, np.float32), fill(genes, np.float32)]
    gv.clipped_sum_csr(m.data, m.indices, m.indptr, cells, genes, None, np.full(genes, 3.0, np.float32), *clipped, t)
    out["genevar"] = [*moments, *column_moments, *clipped]
    detected = fill((3, genes), np.uint32)
    ga.groupby_getnnz_csr(m.indices, m.indptr, order, ends, detected, t)
    sums = fill((3, genes), np.uint32)
    ga.groupby_sum_csc(c.data, c.indices, c.indptr, groups.astype(np.int32), False, sums, t)
    rate, fold, flag = fill((3, genes), np.float32), fill((3, genes), np.float32), fill((3, genes), np.uint8)
    ga.get_detection_rate_and_fold_change_and_pareto_candidates(detected, detected.sum(0, dtype=np.uint32),
                                                                np.bincount(groups).astype(np.uint32), cells, 0.2,
                                                                1.1, rate, fold, flag, max(t, 1))
    ga.pareto_front(rate, fold, flag, max(t, 2))
    out["groupagg"] = [detected, sums, rate, fold, flag]
    factors = fill(12, np.float32)
    sf.calc_scalefit(samples, 0.3, 0.05, -1e10, 0, factors, samples.sum(1).astype(np.float64), t)
    indptr = fill(2001, np.int64)
    out["scalefit, cograph"] = [factors, indptr, *cg.cograph(neighbors, None, indptr, 3, "neighbors", t)]
    return out
"""

ONE_CPU = TEAM_CALLS + """
import os, pickle, sys
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
sys.stdout.buffer.write(pickle.dumps({{t: run(t) for t in (1, 8)}}))
"""


def test_a_team_of_one_gives_the_bits_of_several():
    import pickle

    import numpy as np

    from conftest import BEST

    calls = {}
    exec(TEAM_CALLS.format(level=BEST), calls)
    several, serial = calls["run"](8), calls["run"](1)
    result = subprocess.run([sys.executable, "-c", ONE_CPU.format(level=BEST)], capture_output=True, timeout=600)
    assert result.returncode == 0, result.stderr.decode()
    one_cpu = pickle.loads(result.stdout)
    for module, arrays in several.items():
        for i, array in enumerate(arrays):
            assert one_cpu[8][module][i].tobytes() == array.tobytes(), (module, i)
            assert one_cpu[1][module][i].tobytes() == serial[module][i].tobytes(), (module, i)
    # Where the serial path writes what the parallel one does, a share is the serial path.
    for module, i in (("coreops", 0), ("coreops", 2), ("cellcheck", 0), ("normalize", 0), ("genevar", 3),
                      ("groupagg", 0), ("scalefit, cograph", 2)):
        assert np.asarray(serial[module][i]).tobytes() == np.asarray(several[module][i]).tobytes(), (module, i)
    # Only the serial path clears the entries past the cells (genes); one share
    # of the parallel path leaves them, whatever team the parent's calls got.
    cells, genes = 3000, 400
    for t, kept in ((8, True), (1, False)):
        for tail in (one_cpu[t]["cellcheck"][1][cells:], one_cpu[t]["genevar"][2][genes:]):
            assert (tail == 7).all() if kept else (tail == 0).all(), t



# Calls started on one CPU and given every CPU of the process while they run
# (irlba's passes may take a larger team; per-thread buffers were sized when
# they started), compared with the same calls made on every CPU.
WIDENED = """
import os, pickle, sys, threading, time
import numpy as np
import scipy.sparse as sp
import sorvane
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpus[0]})
ef, cg, sf = sorvane.load("eigenfold"), sorvane.load("cograph"), sorvane.load("scalefit")
rng = np.random.default_rng(5)
m = sp.random(20000, 2000, density=0.05, format="csr", dtype=np.float32, random_state=5)
m.data = np.log1p(rng.poisson(3.0, m.nnz) + 1).astype(np.float32)
c = m.tocsc()
neighbors = rng.integers(0, 6000, (6000, 15)).astype(np.uint32)
samples = rng.poisson(5.0, (12, 4000)).astype(np.float32)

def calls():
    pcs = np.empty((20000, 20), np.float32)
    ef.irlba(m.data, m.indices, m.indptr, c.data, c.indices, c.indptr.astype(np.int32), 20000, 2000, 20, 40,
             1e-5, 200, 0, True, True, 8, 64, pcs)
    indptr = np.empty(6001, np.int64)
    graph = cg.cograph(neighbors, None, indptr, 3, "neighbors", 8)
    factors = np.empty(12, np.float32)
    sf.calc_scalefit(samples, 0.3, 0.05, -1e10, 0, factors, samples.sum(1).astype(np.float64), 8)
    return [pcs, indptr, *graph, factors]

results = {}
def run(key):
    results[key] = calls()
for round_ in range(3):
    thread = threading.Thread(target=run, args=(round_,))
    thread.start()
    time.sleep(0.1 * (round_ + 1))
    try:
        os.sched_setaffinity(thread.native_id, set(cpus))
    except ProcessLookupError:  # the calls ended first
        pass
    thread.join()
os.sched_setaffinity(0, set(cpus))
results["all"] = calls()
sys.stdout.buffer.write(pickle.dumps(results))
"""


def test_calls_given_more_cpus_while_they_run_keep_their_bits():
    import pickle

    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: nothing to widen to")
    result = subprocess.run([sys.executable, "-c", WIDENED], capture_output=True, timeout=600)
    assert result.returncode == 0, result.stderr.decode()
    results = pickle.loads(result.stdout)
    for round_ in range(3):
        for i, (got, want) in enumerate(zip(results[round_], results["all"])):
            assert got.tobytes() == want.tobytes(), (round_, i)


# A call made from thread 3 of an OpenMP region that is not ours (an extension
# that calls Python from its own region): its regions run in that thread
# alone, and every per-thread buffer is the region's thread 0's.
ENCLOSING_REGION = """
import ctypes, os, sys
import h5py
import numpy as np
import sorvane
library = ctypes.CDLL({library!r})
br = sorvane.load("bulkread")
rng = np.random.default_rng(2)
words = ["".join(chr(97 + c) for c in rng.integers(0, 26, rng.integers(0, 40))) for _ in range(5000)]
with h5py.File({path!r}, "w", libver="earliest") as f:
    f.create_dataset("s", data=words, dtype=h5py.string_dtype())
with h5py.File({path!r}, "r") as f:
    offset = f["s"].id.get_offset()
fd = os.open({path!r}, os.O_RDONLY)
got = []
def read():
    u64 = lambda v: np.asarray(v, np.uint64)
    offsets, data = br.read_all_datasets(fd, None, u64([]), None, None, None, None, u64([offset]), u64([len(words)]),
                                         8, 8, 8)
    got.append([data[0][offsets[0][i]:offsets[0][i + 1]].tobytes().decode() for i in range(len(words))])
callback = ctypes.CFUNCTYPE(None)(read)
ran_on = library.call_from_thread(4, 3, callback)
print(ran_on, got[0] == words if got else None)
"""


def test_a_call_from_inside_another_openmp_region(tmp_path):
    library = tmp_path / "enclosing_region.so"
    result = compile_cxx([ROOT / "tests/native/enclosing_region.cpp"], ["-O1", "-shared", "-fPIC"], output=library)
    assert result.returncode == 0, result.stderr
    result = run_python(ENCLOSING_REGION.format(library=str(library), path=str(tmp_path / "strings.h5")))
    assert result.returncode == 0, result.stderr
    ran_on, right = result.stdout.split()
    if ran_on == "-1":
        pytest.skip("the OpenMP runtime granted the enclosing region fewer than 4 threads")
    assert right == "True"


# ---------------------------------------------------------------- how a call's team is decided

# The rules with made-up readings (tests/native/team_rules.cpp): each case is
# a script of commands and the answers expected, in order. A first call at
# 0 ms takes the first reading; the load set before it counts from then.
TEAM_RULES = {
    "load on the process's own CPUs counts in full": ("""
        cpus 2 3 4 5 6 7
        busy 5-7 1
        own 0.05
        decide first 6
        release first
        at 150
        decide call 6
        free
        """, [None, 3, 3]),
    "load beside the process's CPUs costs it nothing": ("""
        cpus 6 7
        busy 0-5 1
        runnable 7
        decide first 2
        release first
        at 150
        decide call 2
        """, [None, 2]),
    "the process's own threads are its own": ("""
        busy 0-7 1
        own 8 0 1 2 3 4 5 6 7
        runnable 9
        decide first 8
        release first
        at 150
        decide call 8
        """, [8, 8]),
    # Its threads busy on CPUs the call may not use hide nothing of the
    # others' load on those it may.
    "the process's threads beside the call's CPUs are not on them": ("""
        cpus 0 1 2 3
        busy 0-7 1
        own 4 4 5 6 7
        runnable 9
        decide first 4
        at 30
        decide first 4
        release first
        at 150
        decide call 4
        """, [None, None, 1]),
    # Before any window: the tasks runnable now, less the process's own.
    "a first decision counts only other programs' runnable tasks": ("""
        own 7 1 2 3 4 5 6 7
        runnable 8
        decide call 8
        release call
        at 2000
        runnable 12
        decide other 8
        """, [8, 4]),
    # After a pause the last reading is long past: the tasks runnable now
    # stand in, whichever way the load went.
    "a window over a long pause is not used": ("""
        decide first 8
        release first
        at 9000
        busy 0-7 1
        runnable 9
        at 10000
        decide call 8
        """, [8, 1]),
    "no more threads than the quota": ("""
        quota 2.5
        decide first 8
        release first
        at 150
        decide call 8
        release call
        quota 0.4
        at 1200
        decide call 8
        """, [None, 2, 1]),
    # Another call's start or end makes a team smaller within milliseconds;
    # larger only at its regular time.
    "calls at once share the CPUs": ("""
        decide first 8
        release first
        at 150
        decide a 8
        decide b 8
        due a
        at 152
        due a
        decide a 8
        decide c 8
        decide d 8
        at 155
        decide a 8
        decide b 8
        decide c 8
        decide d 8
        release a
        release b
        release c
        at 160
        decide d 8
        at 190
        decide d 8
        """, [None, 8, 4, 0, 1, 4, 2, 2, 2, 2, 2, 2, 2, 8]),
    "a call decides again at coarse points only": ("""
        decide call 8
        at 10
        due call
        at 31
        due call
        decide call 8
        at 100
        due call
        at 132
        due call
        """, [8, 0, 1, 8, 0, 1]),
    "the team follows load that comes and goes": ("""
        decide call 8
        at 150
        decide call 8
        busy 4-7 1
        at 300
        decide call 8
        at 450
        decide call 8
        busy 4-7 0
        at 600
        decide call 8
        """, [8, 8, 4, 4, 8]),
    "a long-past load counts no more than the tasks runnable now": ("""
        busy 0-7 1
        runnable 9
        decide first 8
        release first
        at 9500
        busy 0-7 0
        runnable 1
        at 10000
        decide call 8
        """, [None, 8]),
    # Calls on CPUs apart do not share them.
    "calls on other CPUs leave these whole": ("""
        cpus 0 1 2 3
        decide a 8
        at 30
        cpus 4 5 6 7
        decide b 8
        at 60
        cpus 0 1 2 3 4 5 6 7
        decide c 8
        """, [4, 4, 2]),
    "a team asked for whatever the load is counted for the others": ("""
        fixed umap 6
        decide call 8
        """, [2]),
}


@pytest.fixture(scope="module")
def team_rules(tmp_path_factory):
    program = tmp_path_factory.mktemp("native") / "team_rules"
    result = compile_cxx([ROOT / "tests/native/team_rules.cpp", ROOT / "runtime/teams.cpp", ROOT / "runtime/pool.cpp"], ["-O1", "-pthread"],
                         output=program)
    assert result.returncode == 0, result.stderr
    return program


@pytest.mark.parametrize("case", TEAM_RULES)
def test_a_calls_team_follows_the_rules(team_rules, case):
    script, expected = TEAM_RULES[case]
    result = subprocess.run([str(team_rules)], input=textwrap.dedent(script), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    answers = [int(a) for a in result.stdout.split()]
    # None: an answer not checked (the first call's team, before any window).
    assert len(answers) == len(expected), answers
    assert [a if e is not None else None for a, e in zip(answers, expected)] == expected
