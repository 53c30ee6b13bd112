"""The binding runtime that every module shares: declarations checked when
they compile, calls that end cleanly when the interpreter shuts down under
them, and BLAS pinned to one thread inside parallel regions."""

import ctypes
import textwrap

import pytest

from conftest import ROOT, compile_cxx, load, run_python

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


@pytest.mark.parametrize("function", SHUTDOWN_SETUP)
def test_interpreter_exit_during_a_call_ends_the_process_normally(tmp_path, function):
    # The main thread exits while a daemon thread is inside the call with the
    # lock released; retaking the lock then ends that thread, quietly.
    code = textwrap.dedent("""
        import os, threading, time
        import numpy as np
        import sorvane
        rng = np.random.default_rng(0)
        tmp = {tmp!r}
    """).format(tmp=str(tmp_path)) + textwrap.dedent(SHUTDOWN_SETUP[function]) + textwrap.dedent("""
        started = threading.Event()
        def loop():
            while True:
                started.set()
                call()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.05)
    """)
    for _ in range(3):
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        assert "terminate" not in result.stderr


# ---------------------------------------------------------------- BLAS inside regions


@pytest.fixture(scope="module")
def blas_region(tmp_path_factory):
    library = tmp_path_factory.mktemp("native") / "blas_region.so"
    result = compile_cxx([ROOT / "tests/native/blas_region.cpp", ROOT / "runtime/blas.cpp"],
                         ["-O2", "-shared", "-fPIC"], output=library)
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


def test_blas_in_a_region_runs_pinned_and_quietly(blas_region):
    result = run_python(BLAS_REGION.format(library=str(blas_region), pin=True))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[1] == "same bits"
    assert result.stderr == ""
    if lines[0].endswith("unknown"):
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    assert lines[0] == "threads in region: 1 restored"
