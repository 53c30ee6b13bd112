"""coreops: module set-up, the C-level API table and its kernels, the calling
convention, bin counts, row statistics, and the gathers and concatenations with
the wake-up socket that stops a long copy on Ctrl-C."""

import ctypes
import importlib
import sys
import threading
import types

import numpy as np
import pytest
import scipy.sparse as sp

import sorvane
from conftest import (BEST, BUILT_LEVELS, THREADS, laid_over_at, load, outputs_over_each_other, places_beside,
                      places_over, run_python, traceback_names, untouched, with_output_over)

co = load("coreops")
ALL_THREADS = (0,) + THREADS

LABEL_DTYPES = [np.int32, np.uint32, np.int64, np.uint64]
VALUE_DTYPES = LABEL_DTYPES + [np.float32, np.float64]
INDEX_DTYPES = [np.int32, np.int64]


# ---------------------------------------------------------------- import


@pytest.mark.parametrize("level", BUILT_LEVELS)
def test_every_supported_level_imports(level):
    module = importlib.import_module(f"sorvane.{level}.coreops")
    assert module.__name__ == f"sorvane.{level}.coreops"
    assert module.bin_count.__module__ == f"sorvane.{level}.coreops"


LEVEL_REFUSED = """
import sys
import sorvane
flags = sorvane._cpu_flags()
sorvane._cpu_flags = lambda: flags - {hidden}  # the CPU as the check sees it
try:
    import sorvane.{level}.coreops
except ImportError as e:
    print(f"ImportError({{e.name}}): {{e}}")
print(sorted(m for m in sys.modules if m.startswith("sorvane.x86_")))
"""


def refused(level, missing):
    return [f"ImportError(sorvane.{level}): sorvane.{level} needs CPU features this CPU lacks: {', '.join(missing)}; "
            "import a level of sorvane.supported_levels() instead", "[]"]


def needed(level):
    """The features `level` needs: its own and those of the levels below it."""
    chain = sorvane._ALL_LEVELS
    return set().union(*(sorvane._REQUIRED_FLAGS[lv] for lv in chain[:chain.index(level) + 1]))


@pytest.mark.parametrize("level", [lv for lv in sorvane.LEVELS if lv not in sorvane.supported_levels()] or
                         [pytest.param(None, marks=pytest.mark.skip(reason="this CPU runs every level"))])
def test_a_level_this_cpu_lacks_is_refused_at_import(level):
    # In a child: loading the level's code would end it with SIGILL.
    result = run_python(LEVEL_REFUSED.format(level=level, hidden="set()"))
    assert result.stdout.splitlines() == refused(level, sorted(needed(level) - sorvane._cpu_flags())), result.stderr


@pytest.mark.parametrize("level, hidden", [
    ("x86_64_v4", {"avx512f"}),
    ("x86_64_v4", {"avx2", "avx512bw"}),  # a lower level's feature counts too
    ("x86_64_v3", {"fma", "popcnt"}),
    ("x86_64_v2", {"sse4_2"}),
])
def test_the_level_check_names_what_the_cpu_lacks(level, hidden):
    # The check sees a CPU without some feature: it refuses the level before
    # loading any of its modules, and names every feature the level needs that
    # this CPU, so seen, lacks: the hidden ones and any it lacks itself.
    if not sorvane._cpu_flags():
        pytest.skip("the CPU's features cannot be read")
    missing = sorted(needed(level) - (sorvane._cpu_flags() - hidden))
    assert hidden <= set(missing)
    result = run_python(LEVEL_REFUSED.format(level=level, hidden=hidden))
    assert result.returncode == 0 and result.stdout.splitlines() == refused(level, missing), result.stderr


ONE_LEVEL_BUILD = """
import sys
import sorvane
import sorvane._build as build
build.LEVELS = ({built!r},)  # what a build of that one level records
cpu_flags = sorvane._cpu_flags  # the CPU as the suite sees it
for name in [m for m in sys.modules if m == "sorvane" or m.startswith("sorvane.")]:
    if name != "sorvane._build":
        del sys.modules[name]
import sorvane
sorvane._cpu_flags = cpu_flags
print(sorvane.LEVELS, sorvane.supported_levels(), sorvane.best_level())
print(sorvane.load("coreops").__name__)
for level in sorvane._ALL_LEVELS:
    if level != {built!r}:
        try:
            sorvane.load("coreops", level)
        except ImportError as e:
            print(e)
"""


def test_a_build_of_one_level_names_only_that_level():
    # Built with SORVANE_LEVELS set to one level: the package offers that
    # level alone, and says so of the others rather than failing on a missing
    # module.
    built = BUILT_LEVELS[0]
    result = run_python(ONE_LEVEL_BUILD.format(built=built))
    lines = result.stdout.splitlines()
    assert lines[:2] == [f"({built!r},) [{built!r}] {built}", f"sorvane.{built}.coreops"], result.stderr
    runnable = sorvane._runnable_levels()
    assert lines[2:] == [
        f"sorvane.{lv} was not built (this build has {built}); import a level of sorvane.supported_levels() instead"
        if lv in runnable else refused(lv, sorted(needed(lv) - sorvane._cpu_flags()))[0].split(": ", 1)[1]
        for lv in sorvane._ALL_LEVELS if lv != built]


def test_reimport_returns_the_same_module():
    name = f"sorvane.{BEST}.coreops"
    first = importlib.import_module(name)
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is first
    assert sys.modules[name] is first


def test_module_attributes():
    import signal
    import socket
    import threading

    assert co.np is np
    assert co.threading is threading
    assert co.set_wakeup_fd is signal.set_wakeup_fd
    assert co.socketpair is socket.socketpair
    assert co.__test__ == {}
    assert co.__builtins__ is __builtins__ or co.__builtins__ is sys.modules["builtins"]


def test_second_interpreter_is_refused():
    result = run_python(
        f"""
        import sorvane.{BEST}.coreops
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sorvane.{BEST}.coreops")
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert "ImportError" in result.stdout, result.stderr
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in result.stdout


@pytest.fixture(scope="module")
def capsule_name():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return lambda capsule: get_name(capsule).decode()


@pytest.fixture(scope="module")
def capsule_pointer(capsule_name):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return lambda capsule: get_pointer(capsule, capsule_name(capsule).encode())


def test_scipy_capsule_with_another_signature_is_refused(capsule_name):
    import scipy.linalg.cython_blas as blas

    expected = capsule_name(blas.__pyx_capi__["sgemm"])
    # A stand-in for SciPy's BLAS table whose sgemm capsule names another
    # signature; after it is removed, the import runs again and succeeds.
    result = run_python(
        f"""
        import ctypes, sys, types
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        name = ctypes.c_char_p(b"void (int)")
        fake = types.ModuleType("scipy.linalg.cython_blas")
        fake.__pyx_capi__ = {{"sgemm": new(1, name, None), "sgemv": new(1, name, None)}}
        saved = {{k: sys.modules.pop(k) for k in list(sys.modules) if k.startswith("scipy")}}
        sys.modules.update({{"scipy": types.ModuleType("scipy"), "scipy.linalg": types.ModuleType("scipy.linalg"),
                            "scipy.linalg.cython_blas": fake}})
        try:
            import sorvane.{BEST}.coreops
        except TypeError as e:
            print("TypeError:", e)
            import traceback
            print("entry:", traceback.extract_tb(e.__traceback__)[-1].name)
        for k in [k for k in sys.modules if k.startswith("scipy")]:
            del sys.modules[k]
        sys.modules.update(saved)
        import sorvane.{BEST}.coreops as again
        print("second import:", sorted(again.__pyx_capi__)[:1])
        """
    )
    module = "scipy.linalg.cython_blas"
    message = f"C function {module}.sgemm has wrong signature (expected {expected}, got void (int))"
    assert f"TypeError: {message}" in result.stdout, result.stdout + result.stderr
    assert f"entry: init sorvane.{BEST}.coreops" in result.stdout
    assert "second import: ['__pyx_fuse_0bin_count_nogil']" in result.stdout


def test_version_warning_only_for_another_interpreter_version():
    result = run_python(
        f"""
        import warnings
        warnings.simplefilter("error")
        import sorvane.{BEST}.coreops
        print("imported")
        """
    )
    assert "imported" in result.stdout, result.stderr


# ---------------------------------------------------------------- C-level API table

CAPI_KEYS = [
    ("norm", "float (__Pyx_memviewslice)"),
    ("random_normal", "float (unsigned PY_LONG_LONG *)"),
    ("random_uniform", "float (unsigned PY_LONG_LONG *)"),
    ("__pyx_fuse_0get_thread_offset", "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"),
    ("__pyx_fuse_1get_thread_offset", "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"),
    ("get_thread_offset[const int[::1]]", "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"),
    ("get_thread_offset[const long long[::1]]", "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"),
    ("srand", "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )"),
    ("rand", "unsigned int (unsigned PY_LONG_LONG *)"),
    ("randint", "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)"),
] + [
    (key, "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)")
    for key in [f"__pyx_fuse_{i}bin_count_nogil" for i in range(4)]
    + [f"bin_count_nogil[const {t}[::1]]" for t in ("int", "long long", "unsigned int", "unsigned long long")]
] + [
    (key, "void (__Pyx_memviewslice, unsigned int *, unsigned int const )")
    for key in ["__pyx_fuse_0get_thread_offsets", "__pyx_fuse_1get_thread_offsets",
                "get_thread_offsets[const int[::1]]", "get_thread_offsets[const long long[::1]]"]
] + [
    ("sgemm", "void (char const , char const , int const , int const , int const , float const , float const *, int const , float const *, int const , float const , float *, int const )"),
    ("sgemv", "void (char const , int const , int const , float const , float const *, int const , float const *, int const , float const , float *, int const )"),
    ("partial_distances", "void (float const *, float const *, float const *, float *, unsigned int const , unsigned int const , unsigned int const , unsigned int const )"),
    ("max_heap_pop", "void (unsigned int *, float *, unsigned int const )"),
    ("max_heap_sort", "void (unsigned int *, float *, unsigned int const )"),
    ("min_heap_pop", "void (unsigned int *, float *, unsigned int const )"),
    ("min_heap_sort", "void (unsigned int *, float *, unsigned int const )"),
    ("max_heap_replace_top", "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"),
    ("min_heap_replace_top", "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"),
]


def test_capi_table_keys_order_and_names(capsule_name):
    table = co.__pyx_capi__
    assert [(k, capsule_name(v)) for k, v in table.items()] == CAPI_KEYS


@pytest.mark.parametrize(
    "bracketed, numbered",
    [
        ("get_thread_offset[const int[::1]]", "__pyx_fuse_0get_thread_offset"),
        ("get_thread_offset[const long long[::1]]", "__pyx_fuse_1get_thread_offset"),
        ("get_thread_offsets[const int[::1]]", "__pyx_fuse_0get_thread_offsets"),
        ("get_thread_offsets[const long long[::1]]", "__pyx_fuse_1get_thread_offsets"),
        ("bin_count_nogil[const int[::1]]", "__pyx_fuse_0bin_count_nogil"),
        ("bin_count_nogil[const unsigned int[::1]]", "__pyx_fuse_1bin_count_nogil"),
        ("bin_count_nogil[const long long[::1]]", "__pyx_fuse_2bin_count_nogil"),
        ("bin_count_nogil[const unsigned long long[::1]]", "__pyx_fuse_3bin_count_nogil"),
    ],
)
def test_capi_bracketed_and_numbered_keys_share_an_address(capsule_pointer, bracketed, numbered):
    table = co.__pyx_capi__
    assert capsule_pointer(table[bracketed]) == capsule_pointer(table[numbered])
    others = {capsule_pointer(table[k]) for k in table if k.endswith("bin_count_nogil") and k != numbered}
    if "bin_count_nogil" in numbered:
        assert capsule_pointer(table[numbered]) not in others


# ---------------------------------------------------------------- the kernels through their capsules


class ViewRecord(ctypes.Structure):
    _fields_ = [
        ("owner", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", ctypes.c_int64 * 8),
        ("strides", ctypes.c_int64 * 8),
        ("suboffsets", ctypes.c_int64 * 8),
    ]


def record(array):
    r = ViewRecord()
    r.data = array.ctypes.data
    r.shape[0] = array.shape[0]
    r.strides[0] = array.itemsize
    for i in range(8):
        r.suboffsets[i] = -1
    return r


class Pair(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint), ("second", ctypes.c_uint)]


U64P = ctypes.POINTER(ctypes.c_uint64)
F32P = ctypes.POINTER(ctypes.c_float)
U32P = ctypes.POINTER(ctypes.c_uint32)


@pytest.fixture(scope="module")
def kernel(capsule_pointer):
    def get(key, restype, *argtypes, holds_gil=False):
        factory = ctypes.PYFUNCTYPE if holds_gil else ctypes.CFUNCTYPE
        return factory(restype, *argtypes)(capsule_pointer(co.__pyx_capi__[key]))

    return get


MULT, INC, MASK = 6364136223846793005, 1442695040888963407, (1 << 64) - 1


def pcg_reference(state, count):
    out = []
    for _ in range(count):
        s = state
        state = (s * MULT + INC) & MASK
        x = (((s ^ (s >> 18)) >> 27)) & 0xFFFFFFFF
        r = s >> 59
        out.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)
    return out, state


def test_pcg32_streams(kernel):
    srand = kernel("srand", ctypes.c_uint64, ctypes.c_uint64)
    rand = kernel("rand", ctypes.c_uint32, U64P)
    randint = kernel("randint", ctypes.c_uint32, ctypes.c_uint32, U64P)
    uniform = kernel("random_uniform", ctypes.c_float, U64P)
    assert srand(0) == 1876011003808476466
    state = ctypes.c_uint64(srand(0))
    assert [rand(ctypes.byref(state)) for _ in range(5)] == [3894649422, 2055130073, 2315086854, 2925816488, 3443325253]
    state = ctypes.c_uint64(srand(0))
    assert [randint(10, ctypes.byref(state)) for _ in range(5)] == [9, 4, 5, 6, 8]

    # n = 0 and n = 1 give 0 after exactly one step; large n stays below n.
    for n in (0, 1):
        state = ctypes.c_uint64(srand(7))
        assert randint(n, ctypes.byref(state)) == 0
        assert state.value == (srand(7) * MULT + INC) & MASK
    n = 2**31 + 1
    state = ctypes.c_uint64(srand(3))
    assert all(randint(n, ctypes.byref(state)) < n for _ in range(2000))

    # Uniforms are the 32-bit outputs rounded to float32 and scaled by 2^-32.
    state = ctypes.c_uint64(srand(12345))
    expected, _ = pcg_reference(srand(12345), 4000)
    got = np.array([uniform(ctypes.byref(state)) for _ in range(4000)], np.float32)
    np.testing.assert_array_equal(got, np.array(expected, np.float64).astype(np.float32) * np.float32(2.0**-32))
    assert np.float32(np.float64(4294967168)) * np.float32(2.0**-32) == 1.0  # the documented top end


def test_random_normal_matches_box_muller(kernel):
    srand = kernel("srand", ctypes.c_uint64, ctypes.c_uint64)
    normal = kernel("random_normal", ctypes.c_float, U64P)
    state = ctypes.c_uint64(srand(99))
    got = np.array([normal(ctypes.byref(state)) for _ in range(3000)], np.float32)
    draws, final = pcg_reference(srand(99), 6000)
    expected, i = [], 0
    for _ in range(3000):
        u1 = np.float32(np.float64(draws[i])) * np.float32(2.0**-32)
        i += 1
        while u1 == 0:
            u1 = np.float32(np.float64(draws[i])) * np.float32(2.0**-32)
            i += 1
        angle = np.float32(np.float64(draws[i])) * np.float32(1.46291812e-9)
        i += 1
        expected.append(np.cos(angle) * np.sqrt(np.float32(-2.0) * np.log(u1)))
    np.testing.assert_allclose(got, np.array(expected, np.float32), rtol=2e-6, atol=2e-6)
    assert np.abs(got).max() < 6.6605
    assert state.value == pcg_reference(srand(99), i)[1]  # one step per try of u1, plus one


HEAP_CASES = [
    ("max_heap_replace_top", [5, 3, 4, 1, 2], [50, 30, 40, 10, 20], (60, 0.5), 5, [4, 3, 0.5, 1, 2], [40, 30, 60, 10, 20]),
    ("max_heap_replace_top", [5, 3, 4, 1, 2], [50, 30, 40, 10, 20], (60, 4.0), 5, [4, 3, 4, 1, 2], [40, 30, 60, 10, 20]),
    ("max_heap_sort", [5, 3, 4, 1, 2], [50, 30, 40, 10, 20], None, 5, [1, 2, 3, 4, 5], [10, 20, 30, 40, 50]),
    ("min_heap_sort", [1, 3, 2, 4, 5], [10, 30, 20, 40, 50], None, 5, [5, 4, 3, 2, 1], [50, 40, 30, 20, 10]),
    ("max_heap_pop", [5, 4, 4], [50, 41, 42], None, 3, [4, 4, 4], [42, 41, 42]),
    ("max_heap_sort", [7, 7, 7], [1, 2, 3], None, 3, [7, 7, 7], [2, 3, 1]),
    ("max_heap_sort", [9, 8], [1, 2], None, 0, [9, 8], [1, 2]),
    ("min_heap_replace_top", [1, 2], [1, 2], (5, 3.0), 1, [3, 2], [5, 2]),
]


@pytest.mark.parametrize("key, dist, idx, new, size, want_dist, want_idx", HEAP_CASES)
def test_heaps(kernel, key, dist, idx, new, size, want_dist, want_idx):
    d = np.array(dist, np.float32)
    i = np.array(idx, np.uint32)
    if new is None:
        kernel(key, None, U32P, F32P, ctypes.c_uint)(i.ctypes.data_as(U32P), d.ctypes.data_as(F32P), size)
    else:
        fn = kernel(key, None, U32P, F32P, ctypes.c_uint, ctypes.c_float, ctypes.c_uint)
        fn(i.ctypes.data_as(U32P), d.ctypes.data_as(F32P), new[0], new[1], size)
    assert d.tolist() == want_dist and i.tolist() == want_idx


def test_partial_distances(kernel):
    fn = kernel("partial_distances", None, F32P, F32P, F32P, F32P, *[ctypes.c_uint] * 4)
    q = np.array([[1, 0], [0, 2]], np.float32)
    r = np.array([[1, 1], [3, 0], [0, 0]], np.float32)
    norms = np.array([2, 9, 0], np.float32)
    out = np.full((2, 4), 77, np.float32)
    p = lambda a: a.ctypes.data_as(F32P)  # noqa: E731
    fn(p(q), p(r), p(norms), p(out), 2, 3, 4, 2)
    assert out.tolist() == [[0, 3, 0, 77], [-2, 9, 0, 77]]
    untouched = out.copy()
    fn(p(q), p(r), p(norms), p(out), 0, 3, 4, 2)
    fn(p(q), p(r), p(norms), p(out), 2, 0, 4, 2)
    assert (out == untouched).all()


def test_sgemm_and_sgemv_forward_to_blas(kernel, rng):
    sgemm = kernel("sgemm", None, ctypes.c_char, ctypes.c_char, *[ctypes.c_int] * 3, ctypes.c_float, F32P, ctypes.c_int,
                   F32P, ctypes.c_int, ctypes.c_float, F32P, ctypes.c_int)
    sgemv = kernel("sgemv", None, ctypes.c_char, ctypes.c_int, ctypes.c_int, ctypes.c_float, F32P, ctypes.c_int, F32P,
                   ctypes.c_int, ctypes.c_float, F32P, ctypes.c_int)
    a = rng.standard_normal((5, 3)).astype(np.float32)  # row-major 5x3 is the BLAS's 3x5
    b = rng.standard_normal((4, 3)).astype(np.float32)
    c = np.zeros((4, 5), np.float32)
    p = lambda x: x.ctypes.data_as(F32P)  # noqa: E731
    # C^T(5x4, col-major) = A^T... : c[i, j] = b[i] . a[j]
    sgemm(b"T", b"N", 5, 4, 3, 1.0, p(a), 3, p(b), 3, 0.0, p(c), 5)
    np.testing.assert_allclose(c, b @ a.T, rtol=1e-5, atol=1e-5)
    x = rng.standard_normal(3).astype(np.float32)
    y = np.ones(5, np.float32)
    sgemv(b"T", 3, 5, 2.0, p(a), 3, p(x), 1, 1.0, p(y), 1)
    np.testing.assert_allclose(y, 2 * a @ x + 1, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("n", [0, 2, 7, 8, 15, 16, 24, 31, 100, 1001])
def test_norm(kernel, rng, n):
    fn = kernel("norm", ctypes.c_float, ViewRecord)
    v = rng.standard_normal(n).astype(np.float32)
    got = fn(record(v))
    assert got == pytest.approx(float(np.sqrt(np.sum(v.astype(np.float64) ** 2))), rel=1e-6, abs=0)


@pytest.mark.parametrize("values, expected", [([3, 4], 5.0), ([1.0] * 16, 4.0), ([], 0.0), ([2.0] * 7, float(np.sqrt(np.float32(28))))])
def test_norm_exact_values(kernel, values, expected):
    fn = kernel("norm", ctypes.c_float, ViewRecord)
    assert fn(record(np.array(values, np.float32))) == np.float32(expected)


SPLIT_CASES = [
    ([0, 3, 3, 10, 12], 3, [0, 3, 3, 4]),
    ([0, 5, 5, 5, 9, 12], 4, [0, 1, 4, 4, 5]),
    ([0, 1, 2], 4, [0, 0, 0, 0, 2]),
    ([0, 0, 0], 3, [0, 0, 0, 2]),
    ([0, 50, 100], 4, [0, 1, 1, 2, 2]),
    ([0, 0, 100, 100], 2, [0, 2, 3]),
    ([0, 4, 9], 1, [0, 2]),
]


@pytest.mark.parametrize("dtype, suffix", [(np.int32, 0), (np.int64, 1)])
@pytest.mark.parametrize("indptr, T, bounds", SPLIT_CASES)
def test_thread_offsets(kernel, dtype, suffix, indptr, T, bounds):
    indptr = np.array(indptr, dtype)
    one = kernel(f"__pyx_fuse_{suffix}get_thread_offset", Pair, ViewRecord, ctypes.c_uint, ctypes.c_uint)
    every = kernel(f"__pyx_fuse_{suffix}get_thread_offsets", None, ViewRecord, U32P, ctypes.c_uint)
    ranges = [one(record(indptr), t, T) for t in range(T)]
    assert [(r.first, r.second) for r in ranges] == list(zip(bounds[:-1], bounds[1:]))
    out = np.full(T + 1, 99, np.uint32)
    every(record(indptr), out.ctypes.data_as(U32P), T)
    assert out.tolist() == bounds


@pytest.mark.parametrize("holds_gil", [False, True])
@pytest.mark.parametrize("dtype, key", [(np.int32, 0), (np.uint32, 1), (np.int64, 2), (np.uint64, 3)])
def test_bin_count_nogil_matches_bin_count(kernel, rng, dtype, key, holds_gil):
    fn = kernel(f"__pyx_fuse_{key}bin_count_nogil", None, ViewRecord, ViewRecord, ctypes.c_uint, holds_gil=holds_gil)
    labels = rng.integers(0, 50, 10007).astype(dtype)
    expected = np.bincount(labels.astype(np.int64), minlength=50).astype(np.uint32)
    for threads in ALL_THREADS:
        bins = np.full(50, 7, np.uint32)
        fn(record(labels), record(bins), threads)
        np.testing.assert_array_equal(bins, expected)


def test_bin_count_nogil_skips_and_reports_bad_labels(kernel):
    result = run_python(
        f"""
        import ctypes, numpy as np, sys
        sys.path.insert(0, {repr(__file__.rsplit('/', 1)[0])})
        from test_coreops import ViewRecord, record, co
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        cap = co.__pyx_capi__["__pyx_fuse_2bin_count_nogil"]
        fn = ctypes.PYFUNCTYPE(None, ViewRecord, ViewRecord, ctypes.c_uint)(get(cap, b"void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)"))
        labels = np.array([0, 1, 9, 1, -1, 2], np.int64)
        bins = np.zeros(3, np.uint32)
        fn(record(labels), record(bins), 4)
        print("bins", bins.tolist())
        """
    )
    assert "bins [1, 2, 1]" in result.stdout, result.stderr
    assert "arr[2] = 9 is outside [0, 3)" in result.stderr
    assert f"sorvane.{BEST}.coreops.bin_count_nogil" in result.stderr


# ---------------------------------------------------------------- calling convention


def test_signature_tables():
    sigs = co.getnnz_csr.__signatures__
    assert list(sigs) == ["int", "long long"]
    assert sigs["long long"].__qualname__ == "getnnz_csr[const long long[::1]]"
    assert sigs["long long"].__name__ == "__pyx_fuse_1getnnz_csr"
    weighted = list(co.weighted_bin_count.__signatures__)
    assert len(weighted) == 24 and weighted[0] == "int|int" and weighted[-1] == "unsigned long long|double"
    assert co.weighted_bin_count.__signatures__["int|double"].__qualname__ == \
        "weighted_bin_count[const int[::1],const double[::1],double[::1]]"
    assert co.weighted_bin_count.__signatures__["unsigned int|float"].__name__ == "__pyx_fuse_1_4weighted_bin_count"
    assert co.getnnz_at_least_threshold_csr.__signatures__["int"].__qualname__ == \
        "getnnz_at_least_threshold_csr[const int[::1],int]"
    assert co.greater_than_or_equal.__signatures__["unsigned int"].__qualname__ == \
        "greater_than_or_equal[const unsigned int[::1],unsigned int]"
    assert co.has_all_zero_columns.__signatures__["float"].__qualname__ == "has_all_zero_columns[const float[:, ::1]]"
    assert list(co.get_count_at_least_threshold_csr.__signatures__)[:3] == ["int|int", "int|long long", "unsigned int|int"]
    assert co.get_count_at_least_threshold_csr.__signatures__["double|int"].__qualname__ == \
        "get_count_at_least_threshold_csr[const double[::1],const int[::1]]"
    with pytest.raises(TypeError):
        sigs["float"] = None  # read-only mapping
    assert co.getnnz_csr["long long"] is sigs["long long"]
    assert co.weighted_bin_count["int", "double"] is co.weighted_bin_count.__signatures__["int|double"]
    with pytest.raises(KeyError):
        co.getnnz_csr["float"]


def i64(*values):
    return np.array(values, np.int64)


OUT3 = np.zeros(3, np.uint32)

CALL_ERRORS = [
    (lambda: co.getnnz_csr(), TypeError, "Expected at least 3 arguments, got 0"),
    (lambda: co.has_all_zero_columns(), TypeError, "Expected at least 1 argument, got 0"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3), TypeError, "getnnz_csr() takes exactly 3 positional arguments (2 given)"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3, 1, 1), TypeError, "getnnz_csr() takes exactly 3 positional arguments (4 given)"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3, 1, bogus=1), TypeError, "getnnz_csr() got an unexpected keyword argument 'bogus'"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3, 1, output=OUT3), TypeError, "getnnz_csr() got multiple values for keyword argument 'output'"),
    (lambda: co.getnnz_csr(np.zeros(4), OUT3, 1), TypeError, "No matching signature found"),
    (lambda: co.getnnz_csr(np.zeros(4, np.uint32), OUT3, 1), TypeError, "No matching signature found"),
    (lambda: co.get_count_at_least_threshold_csr(np.zeros(3, np.float32), [0, 1], 1, OUT3, 1), TypeError, "Function call with ambiguous argument types"),
    (lambda: co.weighted_bin_count(np.zeros(3, np.float32), np.zeros(3), np.zeros(3), 1), TypeError, "Function call with ambiguous argument types"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3, -1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3, 2**32), OverflowError, "value too large to convert to unsigned int"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), OUT3, "2"), TypeError, "an integer is required"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), np.zeros(3, np.int64), 1), ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3), np.zeros((3, 1), np.uint32), 1), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda: co.getnnz_csr(i64(0, 1, 2, 3, 4, 5, 6)[::2], OUT3, 1), ValueError, None),
    (lambda: co.getnnz_at_least_threshold_csr(np.zeros(4, np.int32), 2**31, np.zeros(3, np.uint8), 1), OverflowError, "value too large to convert to int"),
    (lambda: co.greater_than_or_equal(np.zeros(3, np.uint32), -1, np.zeros(3, np.uint8), 1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda: co.greater_than_or_equal(np.zeros(3, np.uint64), -1, np.zeros(3, np.uint8), 1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (lambda: co.greater_than_or_equal(np.zeros(3, np.int32), 2**31, np.zeros(3, np.uint8), 1), OverflowError, "value too large to convert to int"),
    (lambda: co.greater_than_or_equal(np.zeros(3, np.int32), 2**62, np.zeros(3, np.uint8), 1), OverflowError, "Python int too large to convert to C long"),
    (lambda: co.has_all_zero_columns(np.zeros(3)), TypeError, "No matching signature found"),
    (lambda: co.has_all_zero_columns(np.zeros((2, 2), np.int16)), TypeError, "No matching signature found"),
    (lambda: co.has_all_zero_columns([[1, 2]]), TypeError, "No matching signature found"),
    (lambda: co.has_all_zero_columns(np.zeros((3, 3), np.int32).T[:, :2]), ValueError, None),
]


@pytest.mark.parametrize("call, error, message", CALL_ERRORS)
def test_calling_convention_errors(call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    if message is not None:
        assert str(excinfo.value) == message


def test_traceback_entries():
    with pytest.raises(TypeError) as excinfo:
        co.getnnz_csr(np.zeros(4), OUT3, 1)
    assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.coreops.__pyx_fused_cpdef"
    assert excinfo.tb.tb_next.tb_frame.f_code.co_filename == f"sorvane/{BEST}/coreops"
    with pytest.raises(OverflowError) as excinfo:
        co.getnnz_csr(i64(0, 1, 2, 3), OUT3, -1)
    assert traceback_names(excinfo)[-1] == f"sorvane.{BEST}.coreops.getnnz_csr"


def test_argument_conversions_and_forms():
    indptr = i64(0, 3, 3, 7)
    out = np.zeros(3, np.uint32)
    co.getnnz_csr(indptr=indptr, output=out, num_threads=2.9)
    assert out.tolist() == [3, 0, 4]
    out[:] = 0
    co.getnnz_csr(indptr, out, num_threads=True)
    assert out.tolist() == [3, 0, 4]
    co.getnnz_csr.__signatures__["int"](indptr.astype(np.int32), out, 1)  # a variant runs directly
    ro = indptr.copy()
    ro.flags.writeable = False
    co.getnnz_csr(ro, out, 1)  # read-only input for a const view
    out.flags.writeable = False
    with pytest.raises(ValueError):
        co.getnnz_csr(indptr, out, 1)
    # None is the empty view and selects the first type
    co.getnnz_csr(None, None, 4)
    assert co.has_all_zero_columns(None) is False


def test_int_subclass_from_dunder_int_warns():
    class Sub(int):
        pass

    class Odd:
        def __int__(self):
            return Sub(2)

    class Bad:
        def __int__(self):
            return 2.5

    out = np.zeros(3, np.uint32)
    with pytest.warns(DeprecationWarning):
        co.getnnz_csr(i64(0, 1, 2, 3), out, Odd())
    with pytest.raises(TypeError, match=r"__int__ returned non-int \(type float\)"):
        co.getnnz_csr(i64(0, 1, 2, 3), out, Bad())


# ---------------------------------------------------------------- bin counts


@pytest.mark.parametrize("dtype", LABEL_DTYPES)
@pytest.mark.parametrize("n", [0, 1, 5, 10007])
def test_bin_count_matches_numpy(rng, dtype, n):
    labels = rng.integers(0, 37, n).astype(dtype)
    expected = np.bincount(labels.astype(np.int64), minlength=40).astype(np.uint32)
    for threads in ALL_THREADS:
        counts = np.full(40, 123, np.uint32)  # old contents never matter
        co.bin_count(labels, counts, threads)
        np.testing.assert_array_equal(counts, expected)


def test_bin_count_edges():
    counts = np.full(4, 9, np.uint32)
    co.bin_count(None, counts, 8)
    assert counts.tolist() == [0, 0, 0, 0]
    co.bin_count(np.zeros(0, np.int64), None, 3)  # no bins, no labels: nothing written


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("labels, bound", [([0, 3, 4], 4), ([1, -1, 0], 4), ([0, 2**40], 4)])
def test_bin_count_refuses_labels_outside_the_bins(threads, labels, bound):
    counts = np.zeros(bound, np.uint32)
    bad = next(i for i, v in enumerate(labels) if not 0 <= v < bound)
    with pytest.raises(ValueError, match=rf"^arr\[{bad}\] = {labels[bad]} is outside \[0, {bound}\)$"):
        co.bin_count(np.array(labels, np.int64), counts, threads)


def test_bin_count_first_bad_label_is_reported_whatever_the_split():
    labels = np.zeros(1000, np.int32)
    labels[[400, 900]] = 7
    for threads in ALL_THREADS:
        with pytest.raises(ValueError, match=r"arr\[400\] = 7"):
            co.bin_count(labels, np.zeros(5, np.uint32), threads)


@pytest.mark.parametrize("label_dtype", LABEL_DTYPES)
@pytest.mark.parametrize("weight_dtype", VALUE_DTYPES)
def test_weighted_bin_count_matches_numpy(rng, label_dtype, weight_dtype):
    n = 5003
    labels = rng.integers(0, 29, n).astype(label_dtype)
    if np.issubdtype(weight_dtype, np.floating):
        weights = rng.integers(-8, 8, n).astype(weight_dtype)  # small integers sum exactly in any order
    else:
        weights = rng.integers(0, 1000, n).astype(weight_dtype)
    expected = np.zeros(31, weight_dtype)
    np.add.at(expected, labels.astype(np.int64), weights)
    for threads in ALL_THREADS:
        counts = np.full(31, 5, weight_dtype)
        co.weighted_bin_count(labels, weights, counts, threads)
        np.testing.assert_array_equal(counts, expected)


@pytest.mark.parametrize(
    "dtype, weights, expected",
    [
        (np.int32, [2**31 - 1, 2**31 - 1], -2),
        (np.uint32, [2**32 - 1, 1], 0),
        (np.int64, [2**63 - 1, 1], -(2**63)),
        (np.uint64, [2**64 - 1, 2], 1),
    ],
)
def test_weighted_bin_count_wraps_integers(dtype, weights, expected):
    for threads in (1, 2):
        counts = np.zeros(1, dtype)
        co.weighted_bin_count(np.zeros(2, np.int32), np.array(weights, dtype), counts, threads)
        assert counts[0] == np.array(expected).astype(dtype)


@pytest.mark.parametrize("dtype, big", [(np.float32, 1e8), (np.float64, 1e16)])
def test_weighted_bin_count_float_order_follows_the_blocks(dtype, big):
    labels = np.zeros(3, np.int64)
    weights = np.array([big, 1, -big], dtype)
    for threads, expected in [(0, 0.0), (1, 0.0), (2, 0.0), (3, 1.0), (8, 1.0)]:
        counts = np.zeros(1, dtype)
        co.weighted_bin_count(labels, weights, counts, threads)
        assert counts[0] == expected, threads


def test_weighted_bin_count_float_specials():
    labels = np.array([0, 1, 1, 2], np.int32)
    weights = np.array([-0.0, np.inf, -np.inf, np.nan], np.float64)
    counts = np.zeros(4, np.float64)
    co.weighted_bin_count(labels, weights, counts, 1)
    assert counts[0] == 0 and not np.signbit(counts[0])  # sums start from +0.0
    assert np.isnan(counts[1]) and np.isnan(counts[2]) and counts[3] == 0
    stall = np.full(17, 1.0, np.float32)
    stall[0] = 16777216
    out = np.zeros(1, np.float32)
    co.weighted_bin_count(np.zeros(17, np.int32), stall, out, 1)
    assert out[0] == 16777216


def test_weighted_bin_count_argument_checks():
    with pytest.raises(ValueError, match=r"^weights has 2 entries; at least 3 are needed$"):
        co.weighted_bin_count(np.zeros(3, np.int32), np.zeros(2), np.zeros(1), 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'double' but got 'float'"):
        co.weighted_bin_count(np.zeros(3, np.int32), np.zeros(3), np.zeros(1, np.float32), 1)
    counts = np.full(2, 3, np.int32)  # None selects "int|int"
    co.weighted_bin_count(None, None, counts, 4)
    assert counts.tolist() == [0, 0]
    with pytest.raises(TypeError, match="Expected at least 4 arguments, got 1"):
        co.weighted_bin_count(np.zeros(1, np.int32))


# ---------------------------------------------------------------- row statistics


def random_csr(rng, rows, cols, density, dtype, index_dtype):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = rng.integers(1, 50, m.nnz).astype(np.float64)
    m = m.astype(dtype)
    return m.data, m.indices.astype(index_dtype), m.indptr.astype(index_dtype)


@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
def test_getnnz_csr_matches_numpy(rng, index_dtype):
    _, _, indptr = random_csr(rng, 3001, 50, 0.1, np.float32, index_dtype)
    expected = np.diff(indptr).astype(np.uint32)
    for threads in ALL_THREADS:
        out = np.zeros(3001, np.uint32)
        co.getnnz_csr(indptr, out, threads)
        np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    "indptr, dtype, n, expected",
    [
        ([0, 3, 3, 7], np.int32, 2, [3, 0]),  # shorter output ignores the last offset
        ([5, 3], np.int32, 1, [4294967294]),  # a decreasing pair wraps
        ([0, 2**32 + 5], np.int64, 1, [5]),
    ],
)
def test_getnnz_csr_edges(indptr, dtype, n, expected):
    for threads in (1, 2):
        out = np.zeros(n, np.uint32)
        co.getnnz_csr(np.array(indptr, dtype), out, threads)
        assert out.tolist() == expected
    co.getnnz_csr(None, np.zeros(0, np.uint32), 4)  # no rows: indptr is not read


@pytest.mark.parametrize(
    "call",
    [
        lambda out: co.getnnz_csr(np.array([0, 1, 2], np.int64), out, 2),
        lambda out: co.getnnz_at_least_threshold_csr(np.array([0, 1, 2], np.int64), 1, out.view(np.uint8)[:5], 2),
        lambda out: co.get_count_at_least_threshold_csr(np.ones(2), np.array([0, 1, 2], np.int32), 1, out.view(np.uint8)[:5], 2),
    ],
)
def test_short_indptr_is_refused(call):
    out = np.zeros(5, np.uint32)
    with pytest.raises(ValueError, match=r"^indptr has 3 entries; at least 6 are needed$"):
        call(out)
    assert not out.any()


@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
def test_getnnz_at_least_threshold_csr(rng, index_dtype):
    _, _, indptr = random_csr(rng, 2003, 40, 0.1, np.float32, index_dtype)
    for threshold in (-3, 0, 2, 4, 7):
        expected = (np.diff(indptr) >= threshold).astype(np.uint8)
        for threads in ALL_THREADS:
            out = np.full(2003, 9, np.uint8)
            co.getnnz_at_least_threshold_csr(indptr, threshold, out, threads)
            np.testing.assert_array_equal(out, expected)
    out = np.zeros(3, np.bool_)
    co.getnnz_at_least_threshold_csr(np.array([0, 2, 2, 5], index_dtype), 2, out, 1)
    assert out.tolist() == [True, False, True]
    co.getnnz_at_least_threshold_csr(np.array([0, 0], np.int64), 2**31, np.zeros(1, np.uint8), 1)


@pytest.mark.parametrize("dtype", LABEL_DTYPES)
def test_greater_than_or_equal(rng, dtype):
    nnz = rng.integers(0, 100, 4099).astype(dtype)
    for threshold in (0, 1, 50, 99, 100):
        expected = (nnz >= threshold).astype(np.uint8)
        for threads in ALL_THREADS:
            out = np.full(4099, 7, np.uint8)
            co.greater_than_or_equal(nnz, threshold, out, threads)
            np.testing.assert_array_equal(out, expected)


def test_greater_than_or_equal_edges():
    out = np.zeros(4, np.uint8)
    co.greater_than_or_equal(np.array([0, 3, 5, 2], np.int32), 3, out, 1)
    assert out.tolist() == [0, 1, 1, 0]
    co.greater_than_or_equal(np.array([0, 3, 5, 2], np.int32), -1, out, 2)
    assert out.tolist() == [1, 1, 1, 1]
    top = np.array([2**63], np.uint64)
    out = np.zeros(1, np.uint8)
    co.greater_than_or_equal(top, 1, out, 1)
    assert out[0] == 1
    co.greater_than_or_equal(top.view(np.int64), 1, out, 1)
    assert out[0] == 0
    with pytest.raises(ValueError, match=r"^nnz has 2 entries; at least 4 are needed$"):
        co.greater_than_or_equal(np.zeros(2, np.int32), 0, np.zeros(4, np.uint8), 2)
    co.greater_than_or_equal(None, 0, None, 3)


@pytest.mark.parametrize("index_dtype", INDEX_DTYPES)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_get_count_at_least_threshold_csr_matches_reduceat(rng, dtype, index_dtype):
    data, _, indptr = random_csr(rng, 1500, 300, 0.05, dtype, index_dtype)
    sums = np.zeros(1500)
    nonempty = np.diff(indptr) > 0
    sums[nonempty] = np.add.reduceat(data.astype(np.float64), indptr[:-1][nonempty])
    for threshold in (0, 1, 100, 300, 10**6):
        expected = (sums >= threshold).astype(np.uint8)
        results = []
        for threads in ALL_THREADS:
            out = np.full(1500, 5, np.uint8)
            co.get_count_at_least_threshold_csr(data, indptr, threshold, out, threads)
            results.append(out)
        for out in results:
            np.testing.assert_array_equal(out, expected)


def count_rows(data, indptr, threshold, threads=1):
    out = np.zeros(len(indptr) - 1, np.uint8)
    co.get_count_at_least_threshold_csr(data, np.array(indptr, np.int32), threshold, out, threads)
    return out.tolist()


@pytest.mark.parametrize(
    "data, indptr, threshold, expected",
    [
        (np.array([3, 1, 4, 1, 5], np.int32), [0, 2, 2, 5], 4, [1, 0, 1]),
        (np.array([3, 1, 4, 1, 5], np.int32), [0, 2, 2, 5], 0, [1, 1, 1]),
        (np.array([3, 1, 4, 1, 5], np.int32), [0, 2, 2, 5], 11, [0, 0, 0]),
        (np.array([1, 2], np.int32), [0, 0, 2], 2**31, [1, 1]),  # compares as -2^31
        (np.array([2**31 - 1, 1], np.int32), [0, 2], 1, [0]),  # wraps to -2^31
        (np.array([2**32 - 1, 2], np.uint32), [0, 2], 2, [0]),
        (np.array([-5, 2], np.int64), [0, 2], 0, [0]),
        (np.array([5, -3], np.int64), [0, 2], 2, [1]),
        (np.array([2**24], np.float32), [0, 1], 2**24 + 1, [1]),  # threshold rounds to float32
        (np.array([np.nan], np.float32), [0, 1], 0, [0]),
        (np.array([np.inf], np.float64), [0, 1], 2**32 - 1, [1]),
    ],
)
def test_get_count_at_least_threshold_csr_arithmetic(data, indptr, threshold, expected):
    assert count_rows(data, indptr, threshold) == expected
    assert count_rows(data, indptr, threshold, threads=2) == expected


@pytest.mark.parametrize("threads", [1, 3])
def test_get_count_at_least_threshold_csr_longer_indptr_stays_in_output(threads):
    data = np.ones(10, np.float32)
    indptr = np.array([0, 2, 4, 6, 8, 10, 10], np.int64)  # one more row than the output
    guard = np.full(8, 7, np.uint8)
    co.get_count_at_least_threshold_csr(data, indptr, 2, guard[:4], threads)
    assert guard.tolist() == [1, 1, 1, 1, 7, 7, 7, 7]


@pytest.mark.parametrize("threads", [1, 2])
def test_get_count_at_least_threshold_csr_offsets_past_data(threads):
    with pytest.raises(ValueError, match=r"^indptr\[2\] = 9 is outside \[0, 5\)$"):
        co.get_count_at_least_threshold_csr(np.ones(4), np.array([0, 2, 9], np.int32), 1, np.zeros(2, np.uint8), threads)
    with pytest.raises(ValueError, match=r"indptr\[2\] = -1 is outside"):
        co.get_count_at_least_threshold_csr(np.ones(4), np.array([0, 2, -1, 3], np.int64), 1, np.zeros(3, np.uint8), threads)


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_has_all_zero_columns(rng, dtype):
    for shape in [(50, 7), (1, 3), (33, 1)]:
        X = (rng.random(shape) < 0.2).astype(dtype)
        assert co.has_all_zero_columns(X) == bool((X == 0).all(0).any())
    X = np.ones((40, 5), dtype)
    assert co.has_all_zero_columns(X) is False
    X[:, 3] = 0
    assert co.has_all_zero_columns(X) is True
    X = np.zeros((40, 5), dtype)
    X[np.arange(5) * 8 + 7, np.arange(5)] = 1  # a non-zero in every column, some in the last row
    X[39, 4] = 1
    assert co.has_all_zero_columns(X) is False
    assert co.has_all_zero_columns(np.zeros((0, 3), dtype)) is True
    assert co.has_all_zero_columns(np.zeros((4, 0), dtype)) is False


def test_has_all_zero_columns_float_specials():
    X = np.array([[0.0, np.inf], [-0.0, 0.0]])
    assert co.has_all_zero_columns(X) is True
    assert co.has_all_zero_columns(np.array([[np.nan, 1.0]])) is False
    assert co.has_all_zero_columns(X=np.array([[1, 2]], np.uint64)) is False
    assert co.has_all_zero_columns(np.ascontiguousarray(np.zeros((3, 3), np.int32).T)) is True


@pytest.mark.teams
def test_results_do_not_depend_on_the_team_openmp_grants():
    # OpenMP may grant fewer threads than asked for; every share must still run.
    result = run_python(
        f"""
        import numpy as np
        import sorvane.{BEST}.coreops as co
        rng = np.random.default_rng(1)
        labels = rng.integers(0, 100, 100003).astype(np.int64)
        data = rng.integers(0, 5, 50000).astype(np.float32)
        indptr = np.sort(rng.integers(0, 50000, 3001)).astype(np.int64)
        indptr[0], indptr[-1] = 0, 50000
        ok = True
        for threads in (2, 3, 8, 2**32 - 1):
            counts = np.zeros(100, np.uint32)
            co.bin_count(labels, counts, threads)
            ok &= (counts == np.bincount(labels, minlength=100)).all()
            out = np.zeros(3000, np.uint8)
            co.get_count_at_least_threshold_csr(data, indptr, 40, out, threads)
            sums = np.array([data[a:b].sum() for a, b in zip(indptr[:-1], indptr[1:])])
            ok &= (out == (sums >= 40)).all()
        print("same" if ok else "different")
        """,
        env={"OMP_THREAD_LIMIT": "1"},
    )
    assert result.stdout.strip() == "same", result.stderr


# ---------------------------------------------------------------- gathers and concatenations

c = co  # the gather and concatenation tests use the short name

VALUES = (np.uint32, np.uint64)
INDEXES = (np.int32, np.uint32, np.int64, np.uint64)
C_NAMES = {
    np.int32: "int",
    np.uint32: "unsigned int",
    np.int64: "long long",
    np.uint64: "unsigned long long",
}
AMBIGUOUS = "Function call with ambiguous argument types"


# ---------------------------------------------------------------- gathers


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("value", VALUES)
def test_subset_1d_matches_fancy_indexing(value, index, threads, rng):
    x = rng.integers(0, np.iinfo(value).max, 1000, dtype=value, endpoint=True)
    idx = rng.integers(0, len(x), 777).astype(index)
    idx[:5] = [0, 999, 3, 3, 3]  # both ends and repeats
    out = np.full(len(idx) + 5, 7, value)  # positions past len(indices) keep their values
    assert c.parallel_subset_1d_native(x, idx, out, threads) is None
    np.testing.assert_array_equal(out[: len(idx)], x[idx])
    assert (out[len(idx) :] == 7).all()


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("value", VALUES)
def test_subset_2d_matches_fancy_indexing(value, index, threads, rng):
    x = rng.integers(0, 1000, (300, 5), dtype=value)
    idx = rng.integers(0, len(x), 123).astype(index)
    idx[:3] = [299, 0, 299]
    out = np.full((len(idx) + 2, 7), 9, value)  # wider and longer than needed
    assert c.parallel_subset_2d_native(x, idx, out, threads) is None
    np.testing.assert_array_equal(out[: len(idx), :5], x[idx])
    assert (out[len(idx) :] == 9).all() and (out[:, 5:] == 9).all()


@pytest.mark.parametrize("fn", ["parallel_subset_1d_native", "parallel_subset_2d_native"])
@pytest.mark.parametrize("threads", [0, 1, 8])
def test_subset_of_nothing_writes_nothing(fn, threads):
    shape = (4,) if fn.endswith("1d_native") else (4, 2)
    out = np.full(shape, 5, np.uint32)
    f = getattr(c, fn)
    x = np.zeros(shape, np.uint32)
    assert f(x, np.array([], np.int64), out, threads) is None
    assert f(x, None, out, threads) is None
    assert f(None, np.array([], np.int32), None, threads) is None  # uint32 variant, nothing to do
    assert (out == 5).all()


def test_subset_2d_zero_columns_writes_nothing():
    out = np.zeros((2, 0), np.uint64)
    c.parallel_subset_2d_native(np.zeros((3, 0), np.uint64), np.array([2, 0]), out, 2)


def test_subset_uint32_values_with_int64_indices_use_their_variant():
    f = c.parallel_subset_1d_native
    assert list(f.__signatures__)[:4] == [
        "unsigned int|int",
        "unsigned int|unsigned int",
        "unsigned int|long long",
        "unsigned int|unsigned long long",
    ]
    assert (
        f.__signatures__["unsigned int|long long"].__qualname__
        == "parallel_subset_1d_native[const unsigned int[::1],const long long[::1],unsigned int[::1]]"
    )
    assert f.__signatures__["unsigned long long|int"].__name__ == "__pyx_fuse_1_0parallel_subset_1d_native"
    assert (
        c.parallel_subset_2d_native.__signatures__["unsigned int|int"].__qualname__
        == "parallel_subset_2d_native[const unsigned int[:, ::1],const int[::1],unsigned int[:, ::1]]"
    )
    x = np.arange(10, dtype=np.uint32)
    a, b = np.zeros(3, np.uint32), np.zeros(3, np.uint32)
    f.__signatures__["unsigned int|long long"](x, np.array([9, 0, 4], np.int64), a, 2)
    f(x, np.array([9, 0, 4], np.int32), b, 2)
    np.testing.assert_array_equal(a, [9, 0, 4])
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "x, idx",
    [
        (np.zeros(4, np.int32), np.zeros(2, np.int32)),  # signed values
        (np.zeros(4, np.float32), np.zeros(2, np.int32)),
        (np.zeros(4, np.uint32), np.zeros(2, np.float64)),
        (np.zeros(4, np.uint16), np.zeros(2, np.int32)),
        ([1, 2, 3], np.zeros(2, np.int32)),
        (np.zeros((4, 1), np.uint32), np.zeros(2, np.int32)),  # 2-D into the 1-D function
    ],
)
def test_subset_1d_unsupported_types_are_ambiguous(x, idx):
    with pytest.raises(TypeError, match=AMBIGUOUS):
        c.parallel_subset_1d_native(x, idx, np.zeros(2, np.uint32), 1)


def test_subset_2d_unsupported_types_are_ambiguous():
    for x, idx in [(np.zeros((4, 2), np.int32), np.zeros(2, np.int32)), (np.zeros((4, 2), np.uint32), np.zeros(2))]:
        with pytest.raises(TypeError, match=AMBIGUOUS):
            c.parallel_subset_2d_native(x, idx, np.zeros((2, 2), np.uint32), 1)


def test_subset_missing_deciding_argument():
    with pytest.raises(TypeError, match=r"^Expected at least 4 arguments, got 1$"):
        c.parallel_subset_1d_native(np.zeros(3, np.uint32))
    with pytest.raises(TypeError, match=r"takes exactly 4 positional arguments \(3 given\)"):
        c.parallel_subset_2d_native(np.zeros((3, 1), np.uint32), np.zeros(1, np.int32), np.zeros((1, 1), np.uint32))


def test_subset_output_of_another_type_is_refused_before_writing():
    out = np.full(3, 5, np.uint64)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        c.parallel_subset_1d_native(np.arange(5, dtype=np.uint32), np.array([1, 2, 3]), out, 2)
    assert (out == 5).all()
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        c.parallel_subset_1d_native(np.arange(5, dtype=np.uint32), np.array([1]), np.zeros(1, np.uint32), -1)


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize(
    "index, bad, text",
    [
        (np.int32, -1, "-1"),
        (np.int64, 10, "10"),
        (np.uint64, 2**64 - 1, "18446744073709551615"),
        (np.uint32, 2**31, "2147483648"),  # would be a negative 32-bit position
    ],
)
def test_subset_index_outside_input_raises_before_writing(index, bad, text, threads):
    x = np.arange(10, dtype=np.uint32)
    idx = np.zeros(1_200_000, index)  # several blocks; the bad ones are late
    idx[600_001] = bad
    idx[1_100_000] = bad
    out = np.full(len(idx), 77, np.uint32)
    with pytest.raises(IndexError, match=rf"^indices\[600001\] = {text} is outside \[0, 10\)$"):
        c.parallel_subset_1d_native(x, idx, out, threads)
    assert (out == 77).all()
    out2 = np.full((len(idx), 1), 77, np.uint32)
    with pytest.raises(IndexError, match=rf"^indices\[600001\] = {text} is outside \[0, 10\)$"):
        c.parallel_subset_2d_native(x.reshape(10, 1), idx, out2, threads)
    assert (out2 == 77).all()


def test_subset_short_outputs_are_refused():
    x = np.arange(10, dtype=np.uint32)
    with pytest.raises(ValueError, match=r"^output_arr has 2 entries; at least 3 are needed$"):
        c.parallel_subset_1d_native(x, np.array([1, 2, 3]), np.zeros(2, np.uint32), 1)
    with pytest.raises(ValueError, match=r"^output_arr has 2 rows; at least 3 are needed$"):
        c.parallel_subset_2d_native(x.reshape(5, 2), np.array([1, 2, 3]), np.zeros((2, 2), np.uint32), 1)
    with pytest.raises(ValueError, match=r"^output_arr has 1 columns; at least 2 are needed$"):
        c.parallel_subset_2d_native(x.reshape(5, 2), np.array([1, 2, 3]), np.zeros((3, 1), np.uint32), 1)
    with pytest.raises(IndexError, match=r"^indices\[0\] = 0 is outside \[0, 0\)$"):
        c.parallel_subset_1d_native(None, np.array([0]), np.zeros(1, np.uint32), 1)


@pytest.mark.parametrize("threads", [1, 3])
def test_subset_output_over_the_indices_is_refused(threads):
    # The gather trusts the indices it checked: an output written over them
    # would gather from wherever the values it wrote point.
    x = np.arange(10, dtype=np.uint32) * 1000
    shared = np.array([3, 0, 9, 3, 1, 0], np.uint32)
    with pytest.raises(ValueError, match=r"^output_arr shares memory with indices$"):
        c.parallel_subset_1d_native(x, shared[:5], shared[1:], threads)
    with pytest.raises(ValueError, match=r"^output_arr shares memory with indices$"):
        c.parallel_subset_2d_native(x.reshape(10, 1), shared[:5], shared[1:].reshape(5, 1), threads)
    assert shared.tolist() == [3, 0, 9, 3, 1, 0]
    # Only what is written counts: indices in the output's untouched tail.
    out = np.array([7, 7, 7, 7, 7, 2, 9, 0], np.uint32)
    c.parallel_subset_1d_native(x, out[5:], out, threads)
    assert out.tolist() == [2000, 9000, 0, 7, 7, 2, 9, 0]


# ---------------------------------------------------------------- csr_hstack


def csr(rng, rows, cols, density, value, index):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = rng.integers(0, 1000, m.nnz).astype(value)
    m.indices = m.indices.astype(index)
    m.indptr = m.indptr.astype(index)
    return m


def hstack(mats, offsets, num_major, threads, value, index, slack=3):
    nnz = sum(int(m.indptr[num_major] - m.indptr[0]) for m in mats) if num_major else 0
    data = np.full(nnz + slack, 99, value)
    indices = np.full(nnz + slack, 99, index)
    indptr = np.full(num_major + 1 + slack, 99, index)
    assert c.csr_hstack(mats, np.asarray(offsets, index), data, indices, indptr, num_major, threads) is None
    return data, indices, indptr, nnz


@pytest.mark.parametrize("threads", ALL_THREADS)
@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_csr_hstack_matches_scipy(index, value, threads, rng):
    widths = [7, 1, 30, 0, 12]
    mats = [csr(rng, 41, w, 0.3, value, index) for w in widths]
    mats[2] = sp.csr_array(mats[2])  # csr_array and csr_matrix alike
    mats[2].indices, mats[2].indptr = mats[2].indices.astype(index), mats[2].indptr.astype(index)
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]])
    data, indices, indptr, nnz = hstack(mats, offsets, 41, threads, value, index)
    ref = sp.hstack([sp.csr_matrix(m) for m in mats], format="csr")
    np.testing.assert_array_equal(indptr[:42], ref.indptr)
    np.testing.assert_array_equal(indices[:nnz], ref.indices)
    np.testing.assert_array_equal(data[:nnz], ref.data)
    assert (data[nnz:] == 99).all() and (indices[nnz:] == 99).all() and (indptr[42:] == 99).all()


@pytest.mark.parametrize("threads", ALL_THREADS)
def test_csr_hstack_rows_in_list_order_unsorted(threads):
    # Row 0 holds column 1 of the first matrix and column 0 of the second.
    a = sp.csr_matrix(np.array([[0, 5], [0, 0]], np.uint32))
    b = sp.csr_matrix(np.array([[6, 0], [0, 7]], np.uint32))
    b.indices, b.indptr = b.indices.astype(np.int32), b.indptr.astype(np.int32)
    a.indices, a.indptr = a.indices.astype(np.int32), a.indptr.astype(np.int32)
    data, indices, indptr, _ = hstack([a, b], [0, 2], 2, threads, np.uint32, np.int32, slack=0)
    np.testing.assert_array_equal(indptr, [0, 2, 3])
    np.testing.assert_array_equal(indices, [1, 2, 3])
    np.testing.assert_array_equal(data, [5, 6, 7])


@pytest.mark.parametrize("threads", [1, 0, 3])
def test_csr_hstack_reads_absolute_offsets_and_first_rows_only(threads):
    # A matrix whose indptr starts above 0 and that has more rows than needed.
    m = types.SimpleNamespace(
        data=np.array([9, 9, 1, 2, 3, 4], np.uint64),
        indices=np.array([0, 0, 2, 0, 1, 1], np.int64),
        indptr=np.array([2, 3, 3, 5, 6], np.int64),
    )
    data, indices, indptr, _ = hstack([m], [], 2, threads, np.uint64, np.int64, slack=0)  # offsets may be empty
    np.testing.assert_array_equal(indptr, [0, 1, 1])
    np.testing.assert_array_equal(indices, [2])
    np.testing.assert_array_equal(data, [1])


@pytest.mark.parametrize("threads", [1, 2])
def test_csr_hstack_no_rows_writes_only_the_leading_zero(threads):
    m = csr(np.random.default_rng(0), 3, 3, 0.5, np.uint32, np.int32)
    data, indices, indptr, _ = hstack([m], [0], 0, threads, np.uint32, np.int32)
    assert indptr[0] == 0 and (indptr[1:] == 99).all() and (data == 99).all() and (indices == 99).all()
    with pytest.raises(AttributeError):
        c.csr_hstack([object()], np.zeros(1, np.int32), data, indices, indptr, 0, threads)


@pytest.mark.parametrize("threads", [1, 4])
def test_csr_hstack_of_no_matrices_has_empty_rows(threads):
    indptr = np.full(4, 9, np.int64)
    c.csr_hstack([], np.zeros(0, np.int64), None, None, indptr, 3, threads)
    np.testing.assert_array_equal(indptr, [0, 0, 0, 0])


def test_csr_hstack_argument_types():
    out = (np.zeros(1, np.int32), np.zeros(1, np.uint32), np.zeros(1, np.int32), np.zeros(2, np.int32))
    with pytest.raises(TypeError, match=r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"):
        c.csr_hstack((), *out, 1, 1)

    class MyList(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got MyList"):
        c.csr_hstack(MyList(), *out, 1, 1)
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        c.csr_hstack(None, *out, 1, 1)
    with pytest.raises(TypeError, match=AMBIGUOUS):
        c.csr_hstack([], np.zeros(1, np.int32), np.zeros(1, np.float32), *out[2:], 1, 1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        c.csr_hstack([], *out, 2**32, 1)
    assert list(c.csr_hstack.__signatures__) == [
        "int|unsigned int",
        "int|unsigned long long",
        "long long|unsigned int",
        "long long|unsigned long long",
    ]
    assert (
        c.csr_hstack.__signatures__["int|unsigned int"].__qualname__
        == "csr_hstack[const int[::1],unsigned int[::1],int[::1],int[::1]]"
    )


def matrix(data, indices, indptr):
    return types.SimpleNamespace(data=data, indices=indices, indptr=indptr)


GOOD = dict(
    data=np.array([1, 2, 3], np.uint32), indices=np.array([0, 1, 0], np.int32), indptr=np.array([0, 2, 3], np.int32)
)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(indices=[0, 1, 0]), TypeError, r"^Cannot convert list to numpy.ndarray$"),
        (dict(indptr=np.array([0, 2, 3], np.int64)), ValueError, r"^Buffer dtype mismatch"),
        (dict(data=np.array([1, 2, 3], np.uint64)), ValueError, r"^Buffer dtype mismatch"),
        (dict(indices=np.array([[0, 1, 0]], np.int32)), ValueError, r"wrong number of dimensions"),
        (dict(indptr=np.array([0, 2], np.int32)), ValueError, r"^arrays\[1\]\.indptr has 2 entries; at least 3 are needed$"),
        (dict(indptr=None), ValueError, r"^arrays\[1\]\.indptr has 0 entries; at least 3 are needed$"),
        (dict(indptr=np.array([0, 3, 2], np.int32)), ValueError, r"^arrays\[1\]\.indptr\[2\] = 2 is below the entry before it \(3\)$"),
        (dict(indptr=np.array([-1, 2, 3], np.int32)), ValueError, r"^arrays\[1\]\.indptr\[0\] = -1 is outside \[0, 4\)$"),
        (dict(indptr=np.array([0, 2, 4], np.int32)), ValueError, r"^arrays\[1\]\.data has 3 entries; at least 4 are needed$"),
        (dict(indices=np.array([0, 1], np.int32)), ValueError, r"^arrays\[1\]\.indices has 2 entries; at least 3 are needed$"),
        (dict(data=np.arange(6, dtype=np.uint32)[::2]), ValueError, r"contiguous"),
    ],
)
@pytest.mark.parametrize("threads", [1, 3])
def test_csr_hstack_bad_matrix_is_refused_before_writing(change, error, message, threads):
    bad = matrix(**{**GOOD, **change})
    data, indices, indptr = np.full(9, 7, np.uint32), np.full(9, 7, np.int32), np.full(3, 7, np.int32)
    with pytest.raises(error, match=message) as info:
        c.csr_hstack([matrix(**GOOD), bad], np.array([0, 2], np.int32), data, indices, indptr, 2, threads)
    if message.startswith("^Buffer") or "dimensions" in message:
        assert any("arrays[1]" in note for note in info.value.__notes__)
    assert (data == 7).all() and (indices == 7).all() and (indptr == 7).all()


@pytest.mark.parametrize(
    "outputs, offsets, message",
    [
        ((5, 6, 3), [0, 2], r"^data has 5 entries; at least 6 are needed$"),
        ((6, 5, 3), [0, 2], r"^indices has 5 entries; at least 6 are needed$"),
        ((6, 6, 2), [0, 2], r"^indptr has 2 entries; at least 3 are needed$"),
        ((6, 6, 3), [0], r"^offsets has 1 entries; at least 2 are needed$"),
    ],
)
def test_csr_hstack_short_outputs_are_refused_before_writing(outputs, offsets, message):
    data, indices, indptr = (np.full(n, 7, t) for n, t in zip(outputs, (np.uint32, np.int32, np.int32)))
    with pytest.raises(ValueError, match=message):
        c.csr_hstack([matrix(**GOOD)] * 2, np.array(offsets, np.int32), data, indices, indptr, 2, 2)
    assert (data == 7).all() and (indices == 7).all() and (indptr == 7).all()


@pytest.mark.parametrize("threads", [1, 3])
def test_csr_hstack_outputs_over_offsets_are_refused_before_writing(threads):
    # The copies trust the offsets they checked, and the parallel copy the
    # result's own offsets: no output may be written over them.
    offsets = np.array([0, 2], np.int32)
    for over in ("data", "indices", "indptr"):
        shared = np.full(16, 7, np.int32)
        shared[:3] = GOOD["indptr"]
        outputs = dict(data=np.full(9, 7, np.uint32), indices=np.full(9, 7, np.int32), indptr=np.full(3, 7, np.int32))
        outputs[over] = shared.view(outputs[over].dtype)[: len(outputs[over])]
        with pytest.raises(ValueError, match=rf"^{over} shares memory with arrays\[1\]\.indptr$"):
            c.csr_hstack([matrix(**GOOD), matrix(**{**GOOD, "indptr": shared[:3]})], offsets, *outputs.values(), 2,
                         threads)
        assert shared[:3].tolist() == [0, 2, 3] and (shared[3:] == 7).all()
    result = np.full(16, 7, np.int32)
    for over in ("data", "indices"):
        outputs = dict(data=np.full(9, 7, np.uint32), indices=np.full(9, 7, np.int32), indptr=result[:3])
        outputs[over] = result[1:10].view(outputs[over].dtype)
        with pytest.raises(ValueError, match=rf"^{over} shares memory with indptr$"):
            c.csr_hstack([matrix(**GOOD)] * 2, offsets, *outputs.values(), 2, threads)
        assert (result == 7).all()


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("offset", [0, 8, -12])
def test_csr_hstack_outputs_over_each_other_are_refused_before_writing(offset, threads):
    # The column numbers written over the values would lose them.
    outputs = outputs_over_each_other({"data": np.zeros(6, np.uint32), "indices": np.zeros(6, np.int32),
                                       "indptr": np.zeros(3, np.int32)}, "data", "indices", offset)
    with pytest.raises(ValueError) as excinfo:
        c.csr_hstack([matrix(**GOOD)] * 2, np.array([0, 2], np.int32), *outputs.values(), 2, threads)
    assert str(excinfo.value) == "indices shares memory with data"
    assert untouched(outputs)


def test_csr_hstack_total_beyond_int32_is_refused(tmp_path):
    # Two matrices of 2^30 entries each, mapped from a sparse file: the check
    # reads only their offsets, so no memory is touched.
    path = tmp_path / "zeros"
    with open(path, "wb") as f:
        f.truncate(4 << 30)
    data = np.memmap(path, np.uint32, mode="r")
    indices = np.memmap(path, np.int32, mode="r")
    m = matrix(data, indices, np.array([0, 2**30], np.int32))
    out = np.full(2, 7, np.int32)
    with pytest.raises(ValueError, match=r"^arrays hold 2147483648 stored entries; int offsets address at most 2147483647$"):
        c.csr_hstack([m, m], np.zeros(2, np.int32), None, None, out, 1, 2)
    assert (out == 7).all()


# ---------------------------------------------------------------- concatenate_indptrs


def indptrs_reference(parts, dtype):
    shift, out = 0, [np.zeros(1, dtype)]
    for p in parts:
        out.append((p[1:].astype(np.int64) + shift).astype(dtype))
        shift += int(p[-1])
    return np.concatenate(out)


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize(
    "parts, expected",
    [
        ([[0, 2, 5]], [0, 2, 5]),
        ([[0, 2, 5], [0, 1, 4]], [0, 2, 5, 6, 9]),
        ([[0, 3], [0], [0, 2]], [0, 3, 5]),
        ([[0, 3], [2, 4]], [0, 3, 7]),  # entry 0 is dropped, not subtracted
        ([[0], [0]], [0]),
    ],
)
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_concatenate_indptrs_examples(bits, parts, expected, threads):
    dtype = np.int32 if bits == 32 else np.int64
    f = getattr(c, f"concatenate_indptrs_int{bits}")
    result = f([np.array(p, dtype) for p in parts], threads)
    assert result.dtype == dtype and result.flags.c_contiguous
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 1000])
def test_concatenate_indptrs_matches_cumsum(bits, threads, rng):
    dtype = np.int32 if bits == 32 else np.int64
    # Contributed lengths around the chunk sizes (16 and 8 entries) and empty inputs.
    sizes = [16, 17, 1, 0, 8, 9, 7, 15, 33, 0, 0, 250, 3, 64, 65]
    parts = [np.concatenate([[0], np.cumsum(rng.integers(0, 9, n))]).astype(dtype) for n in sizes]
    f = getattr(c, f"concatenate_indptrs_int{bits}")
    result = f(parts, threads)
    np.testing.assert_array_equal(result, indptrs_reference(parts, dtype))
    np.testing.assert_array_equal(result, f(parts, 1))


def test_concatenate_indptrs_bad_arguments():
    f = c.concatenate_indptrs_int32
    cases = [
        ([], ValueError, r"^Cannot create native.array from NULL pointer$"),
        (None, TypeError, r"^object of type 'NoneType' has no len\(\)$"),
        ((np.zeros(1, np.int32),), TypeError, r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"),
        ([np.zeros(1, np.int32), np.zeros(0, np.int32)], IndexError, r"^arrays\[1\] has 0 entries; at least 1 are needed$"),
        ([None], TypeError, r"^Cannot convert NoneType to numpy.ndarray$"),
        ([[0, 1]], TypeError, r"^Cannot convert list to numpy.ndarray$"),
        ([np.zeros(2, np.int64)], ValueError, r"^Buffer dtype mismatch, expected 'const int' but got 'long'\nin arrays\[0\]$"),
        ([np.zeros((2, 2), np.int32)], ValueError, r"wrong number of dimensions"),
        ([np.zeros(4, np.int32)[::2]], ValueError, r"contiguous"),
    ]
    for arrays, error, message in cases:
        for threads in (1, 2):
            with pytest.raises(error, match=message):
                f(arrays, threads)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const long long' but got 'int'\nin arrays\[1\]$"):
        c.concatenate_indptrs_int64([np.zeros(2, np.int64), np.zeros(2, np.int32)], 2)
    for g in (c.concatenate_indptrs_int32, c.concatenate_indptrs_int64, c.concatenate_dense):
        with pytest.raises(ValueError, match=r"^num_threads must be at least 1$"):
            g([np.zeros(1, np.int32)], 0)


@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_concatenate_indptrs_shift_beyond_the_type_raises():
    big = [np.array([0, 2**31 - 1], np.int32), np.array([0, 5], np.int32)]
    with pytest.raises(OverflowError, match=r"^can't convert negative value to unsigned int$"):
        c.concatenate_indptrs_int32(big, 2)
    big = [np.array([0, 2**63 - 1], np.int64), np.array([0, 5], np.int64)]
    with pytest.raises(OverflowError, match=r"^can't convert negative value to unsigned PY_LONG_LONG$"):
        c.concatenate_indptrs_int64(big, 1)


# ---------------------------------------------------------------- concatenate_dense


@pytest.mark.parametrize("threads", [1, 2, 3, 8, 10_000])
@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.float32, np.float64, np.complex128, "U3", "i2,f8"])
@pytest.mark.parametrize("cols", [None, 3])
def test_concatenate_dense_matches_numpy(dtype, cols, threads, rng):
    # Sizes around 64-byte chunks, inputs smaller than a chunk, empty inputs.
    rows = [0, 1, 5, 8, 13, 0, 64, 100, 1, 0]
    shape = (lambda n: (n,)) if cols is None else (lambda n: (n, cols))
    arrays = [np.asarray(rng.integers(0, 100, shape(n))).astype(dtype) for n in rows]
    result = c.concatenate_dense(arrays, threads)
    expected = np.concatenate(arrays)
    assert result.dtype == expected.dtype and result.shape == expected.shape and result.flags.c_contiguous
    assert result.tobytes() == expected.tobytes()


def test_concatenate_dense_examples():
    r = c.concatenate_dense([np.array([1, 2], np.int32), np.array([3], np.int32)], 2)
    assert r.dtype == np.int32 and r.tolist() == [1, 2, 3]
    a, b = np.arange(6, dtype=np.float32).reshape(2, 3), np.full((1, 3), 9, np.float32)
    np.testing.assert_array_equal(c.concatenate_dense([a, b], 1), [[0, 1, 2], [3, 4, 5], [9, 9, 9]])


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_concatenate_dense_of_empty_inputs(threads):
    r = c.concatenate_dense([np.zeros((0, 4), np.float32)] * 3, threads)
    assert r.shape == (0, 4) and r.dtype == np.float32
    r = c.concatenate_dense([np.zeros(0, np.uint8)], threads)
    assert r.shape == (0,)


def test_concatenate_dense_many_pieces_across_poll_blocks():
    # 33 MiB + a few odd bytes in uneven inputs: pieces cut at 32 MiB blocks.
    sizes = [3, (16 << 20) + 7, 1, (17 << 20) + 11, 0, 5]
    arrays = [np.full(n, i + 1, np.uint8) for i, n in enumerate(sizes)]
    expected = np.concatenate(arrays)
    for threads in (2, 3, 8):
        assert np.array_equal(c.concatenate_dense(arrays, threads), expected)


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        ([], ValueError, r"^Cannot create native.array from NULL pointer$"),
        (None, TypeError, r"^'NoneType' object is not subscriptable$"),
        ((np.zeros(1),), TypeError, r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"),
        ([np.zeros(1), None], TypeError, r"^Cannot convert NoneType to numpy.ndarray$"),
        ([np.zeros(2, np.int32), np.zeros(2, np.int64)], TypeError, r"^arrays\[1\] has dtype int64; arrays\[0\] has int32$"),
        ([np.zeros((2, 3)), np.zeros((2, 4))], ValueError, r"^arrays\[1\] has 4 columns; arrays\[0\] has 3$"),
        ([np.zeros((2, 3)), np.zeros(3)], ValueError, r"^arrays\[1\] has 1 dimension; arrays\[0\] has 2$"),
        ([np.zeros(4), np.zeros(8)[::2]], ValueError, r"^arrays\[1\] is not C-contiguous$"),
        ([np.zeros((2, 2)).T], ValueError, r"^arrays\[0\] is not C-contiguous$"),
        ([np.zeros((1, 1, 1))], ValueError, r"^arrays\[0\] has 3 dimensions; 1 or 2 are supported$"),
        ([np.array([None, 1])], TypeError, r"^arrays\[0\] has dtype object, which holds Python objects$"),
    ],
)
@pytest.mark.parametrize("threads", [1, 2])
def test_concatenate_dense_refuses_inputs_that_do_not_fit(arrays, error, message, threads):
    with pytest.raises(error, match=message) as info:
        c.concatenate_dense(arrays, threads)
    assert f"sorvane.{BEST}.coreops.concatenate_dense" in traceback_names(info)


def test_concatenate_dense_uses_the_modules_np(monkeypatch):
    fake = types.SimpleNamespace(empty=lambda shape, dtype: [shape, dtype])
    monkeypatch.setattr(c, "np", fake)
    with pytest.raises(TypeError, match=r"^Cannot convert list to numpy.ndarray$"):
        c.concatenate_dense([np.zeros(3)], 2)
    fake.empty = lambda shape, dtype: np.zeros(2, dtype)  # too small for the copy
    with pytest.raises(ValueError, match=r"^the array from np.empty has 16 bytes; at least 24 are needed$"):
        c.concatenate_dense([np.zeros(3)], 2)


def test_huge_thread_counts_give_the_same_results(rng):
    most = 2**32 - 1
    x = rng.integers(0, 100, (50, 2), dtype=np.uint64)
    idx = rng.integers(0, 50, 30)
    out = np.zeros((30, 2), np.uint64)
    c.parallel_subset_2d_native(x, idx, out, most)
    np.testing.assert_array_equal(out, x[idx])
    arrays = [rng.random(n) for n in (3, 1000, 17)]
    np.testing.assert_array_equal(c.concatenate_dense(arrays, most), np.concatenate(arrays))
    parts = [np.array([0, 4, 9]), np.arange(300)]
    np.testing.assert_array_equal(c.concatenate_indptrs_int64(parts, most), indptrs_reference(parts, np.int64))
    m = csr(rng, 20, 6, 0.4, np.uint32, np.int32)
    data, indices, indptr, nnz = hstack([m, m], [0, 6], 20, most, np.uint32, np.int32, slack=0)
    np.testing.assert_array_equal(indptr, sp.hstack([m, m], format="csr").indptr)


# ---------------------------------------------------------------- outputs over inputs

# Calls of one output, with an input the output may not overlap: (function,
# arguments but num_threads, output, input). Each input holds exactly what the
# call reads, and the sizes of a pair are multiples of its larger item size.
LABELS = np.array([0, 1, 1, 3, 2, 0, 1, 3], np.int64)
OFFSETS = np.array([0, 2, 2, 5, 9, 9, 10, 13, 13], np.int64)
WEIGHTED = dict(arr=LABELS.astype(np.int32), weights=np.arange(8.0) + 0.5, counts=np.zeros(4))
AT_LEAST = dict(data=np.arange(13, dtype=np.float32), indptr=OFFSETS.astype(np.int32), threshold=7,
                output=np.zeros(8, np.uint8))
GATHER = dict(input_arr=np.arange(8, dtype=np.uint64) * 3, indices=np.array([7, 0, 6, 6, 2, 1, 0, 5], np.int64),
              output_arr=np.zeros(8, np.uint64))
OVER_INPUT = [
    ("bin_count", dict(arr=LABELS, counts=np.zeros(4, np.uint32)), "counts", "arr"),
    ("weighted_bin_count", WEIGHTED, "counts", "arr"),
    ("weighted_bin_count", WEIGHTED, "counts", "weights"),
    ("getnnz_csr", dict(indptr=OFFSETS, output=np.zeros(8, np.uint32)), "output", "indptr"),
    ("getnnz_at_least_threshold_csr", dict(indptr=OFFSETS.astype(np.int32), threshold=np.int32(2),
                                           output=np.zeros(8, np.uint8)), "output", "indptr"),
    ("greater_than_or_equal", dict(nnz=np.arange(16, dtype=np.uint32), threshold=5, output=np.zeros(16, np.uint8)),
     "output", "nnz"),
    ("get_count_at_least_threshold_csr", AT_LEAST, "output", "data"),
    ("get_count_at_least_threshold_csr", AT_LEAST, "output", "indptr"),
    ("parallel_subset_1d_native", GATHER, "output_arr", "input_arr"),
    ("parallel_subset_1d_native", GATHER, "output_arr", "indices"),
]
OVER_INPUT_IDS = [f"{name}-{output}-{source}" for name, _, output, source in OVER_INPUT]


def call_with(name, args, threads):
    return getattr(co, name)(**args, num_threads=threads)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("place", list(places_over(8, 8, 8)))
@pytest.mark.parametrize("name, args, output, source", OVER_INPUT, ids=OVER_INPUT_IDS)
def test_an_output_over_an_input_is_refused_before_writing(name, args, output, source, place, threads):
    # The input is read while the output is written: the call would read what
    # it wrote.
    step = max(args[source].itemsize, args[output].itemsize)
    offset = places_over(args[source].nbytes, args[output].nbytes, step)[place]
    args, buffer = with_output_over(args, output, source, offset)
    before = buffer.copy()
    with pytest.raises(ValueError) as excinfo:
        call_with(name, args, threads)
    assert str(excinfo.value) == f"{output} shares memory with {source}"
    assert buffer.tobytes() == before.tobytes()


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("place", list(places_beside(8, 8)))
@pytest.mark.parametrize("name, args, output, source", OVER_INPUT, ids=OVER_INPUT_IDS)
def test_an_output_beside_an_input_gives_the_same_bits(name, args, output, source, place, threads):
    expected = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}
    call_with(name, expected, threads)
    args, _ = with_output_over(args, output, source, places_beside(args[source].nbytes, args[output].nbytes)[place])
    call_with(name, args, threads)
    assert args[output].tobytes() == expected[output].tobytes()


# Inputs longer than what the call reads, with the output over their unread
# tail: (function, arguments, output, input, entries read).
UNREAD_TAILS = [
    ("weighted_bin_count", {**WEIGHTED, "weights": np.arange(12.0)}, "counts", "weights", 8),
    ("getnnz_csr", dict(indptr=np.concatenate([OFFSETS, [20, 30, 40, 50]]), output=np.zeros(8, np.uint32)),
     "output", "indptr", 9),
    ("greater_than_or_equal", dict(nnz=np.arange(24, dtype=np.uint32), threshold=5, output=np.zeros(16, np.uint8)),
     "output", "nnz", 16),
    ("get_count_at_least_threshold_csr", {**AT_LEAST, "indptr": np.arange(12, dtype=np.int32)}, "output", "indptr", 9),
]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name, args, output, source, read", UNREAD_TAILS, ids=[c[0] for c in UNREAD_TAILS])
def test_an_output_over_an_unread_tail_gives_the_same_bits(name, args, output, source, read, threads):
    expected = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}
    call_with(name, expected, threads)
    args, _ = with_output_over(args, output, source, read * args[source].itemsize)
    assert np.shares_memory(args[output], args[source])
    call_with(name, args, threads)
    assert args[output].tobytes() == expected[output].tobytes()


# Row gathers into rows of the input's own buffer, by element positions in it:
# (input start, rows, columns, output start, rows, columns).
SUBSET_2D_LAYOUTS = {
    "the same array": (0, 8, 3, 0, 8, 3),
    "shifted down a row": (0, 7, 3, 3, 7, 3),
    "shifted up a row": (3, 7, 3, 0, 7, 3),
    "rows 3 on over rows 0 to 4": (0, 5, 3, 9, 5, 3),
    "wider rows": (0, 8, 3, 2, 5, 5),
    "on its last entry": (0, 8, 3, 23, 6, 3),
    "on its first entry": (17, 8, 3, 0, 6, 3),
    "just after": (0, 8, 3, 24, 6, 3),
    "just before": (18, 8, 3, 0, 6, 3),
}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("layout", list(SUBSET_2D_LAYOUTS))
def test_subset_2d_over_its_input_gathers_as_into_another_array(layout, value, threads, rng):
    i0, in_rows, in_cols, o0, out_rows, out_cols = SUBSET_2D_LAYOUTS[layout]
    flat = rng.integers(0, 1000, 64, dtype=value)
    indices = rng.integers(0, in_rows, out_rows)
    indices[:2] = [in_rows - 1, in_rows - 1]  # a repeat and the last row

    def views(buffer):
        return (buffer[i0:i0 + in_rows * in_cols].reshape(in_rows, in_cols),
                buffer[o0:o0 + out_rows * out_cols].reshape(out_rows, out_cols))

    source, out = views(flat)
    expected = flat.copy()
    c.parallel_subset_2d_native(source.copy(), indices, views(expected)[1], threads)
    c.parallel_subset_2d_native(source, indices, out, threads)
    np.testing.assert_array_equal(flat, expected)


@pytest.mark.parametrize("threads", THREADS)
def test_subset_2d_in_place_across_many_blocks(threads):
    # Enough rows for several blocks of the gather and of the rows set aside.
    x = np.arange(600_001, dtype=np.uint32).reshape(-1, 1)
    order = np.arange(len(x))[::-1].copy()
    order[:3] = [5, 5, 0]
    c.parallel_subset_2d_native(x, order, x, threads)
    np.testing.assert_array_equal(x[:, 0], order)


@pytest.mark.parametrize("threads", [1, 3])
def test_subset_1d_output_the_input_is_refused(threads):
    # Reversing in place would give [3 2 2 3].
    x = np.array([0, 1, 2, 3], np.uint32)
    with pytest.raises(ValueError, match=r"^output_arr shares memory with input_arr$"):
        c.parallel_subset_1d_native(x, np.array([3, 2, 1, 0]), x, threads)
    assert x.tolist() == [0, 1, 2, 3]


def hstack_inputs():
    """Two 2 × 2 matrices, the outputs of their stacking, and the offsets."""
    mats = [dict(GOOD), dict(data=np.array([4, 5, 6, 7], np.uint32), indices=np.array([1, 0, 1, 0], np.int32),
                             indptr=np.array([0, 1, 4], np.int32))]
    outputs = dict(data=np.zeros(7, np.uint32), indices=np.zeros(7, np.int32), indptr=np.zeros(3, np.int32))
    return mats, outputs, np.array([0, 2], np.int32)


def hstack_call(mats, outputs, offsets, threads):
    c.csr_hstack([matrix(**m) for m in mats], offsets, *outputs.values(), 2, threads)


# (output, matrix, attribute): an output over an array of a matrix.
HSTACK_OVER = [("data", 0, "data"), ("indices", 0, "indices"), ("data", 1, "indices"), ("indices", 1, "data"),
               ("indptr", 0, "data"), ("indptr", 1, "indices")]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("place", list(places_over(8, 8, 8)))
@pytest.mark.parametrize("output, j, attribute", HSTACK_OVER)
def test_csr_hstack_outputs_over_the_matrices_are_refused_before_writing(output, j, attribute, place, threads):
    # The copies read every matrix while they write.
    mats, outputs, offsets = hstack_inputs()
    source, out = mats[j][attribute], outputs[output]
    offset = places_over(source.nbytes, out.nbytes, 4)[place]
    mats[j][attribute], outputs[output], buffer = laid_over_at(source, out.shape, out.dtype, offset)
    before = [a.tobytes() for a in (buffer, *outputs.values())]
    with pytest.raises(ValueError) as excinfo:
        hstack_call(mats, outputs, offsets, threads)
    assert str(excinfo.value) == f"{output} shares memory with arrays[{j}].{attribute}"
    assert [a.tobytes() for a in (buffer, *outputs.values())] == before


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("output", ["data", "indices", "indptr"])
def test_csr_hstack_outputs_over_the_offsets_read_are_refused(output, threads):
    # offsets[0] is never read: an output may end on it, not reach offsets[1].
    mats, outputs, offsets = hstack_inputs()
    expected = {k: v.copy() for k, v in outputs.items()}
    hstack_call(mats, expected, offsets, threads)
    out = outputs[output]
    for offset, refused in ((4 - out.nbytes, False), (8 - out.nbytes, True), (4, True)):
        shifts, outputs[output], buffer = laid_over_at(offsets, out.shape, out.dtype, offset)
        before = buffer.copy()
        if refused:
            with pytest.raises(ValueError, match=rf"^{output} shares memory with offsets$"):
                hstack_call(mats, outputs, shifts, threads)
            assert buffer.tobytes() == before.tobytes()
        else:
            hstack_call(mats, outputs, shifts, threads)
            assert outputs[output].tobytes() == expected[output].tobytes()


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("output, j, attribute", HSTACK_OVER)
def test_csr_hstack_outputs_beside_the_matrices_give_the_same_bits(output, j, attribute, threads):
    mats, outputs, offsets = hstack_inputs()
    expected = {k: v.copy() for k, v in outputs.items()}
    hstack_call(mats, expected, offsets, threads)
    source, out = mats[j][attribute], outputs[output]
    for offset in places_beside(source.nbytes, out.nbytes).values():
        mats[j][attribute], outputs[output], _ = laid_over_at(source, out.shape, out.dtype, offset)
        hstack_call(mats, outputs, offsets, threads)
        assert [a.tobytes() for a in outputs.values()] == [a.tobytes() for a in expected.values()]


@pytest.mark.parametrize("threads", [1, 3])
def test_csr_hstack_outputs_over_entries_not_read_give_the_same_bits(threads):
    # Only rows 0 … num_major − 1 from their first offset on are read: the
    # entries before indptr[0] and after indptr[num_major] may be written.
    base = np.array([90, 91, 1, 2, 3, 92, 93, 94, 95, 96], np.uint32)
    indices = np.array([0, 0, 0, 1, 0, 1, 1, 1, 1, 1], np.int32)
    indptr = np.array([2, 4, 5, 10], np.int32)
    expected = [np.zeros(3, np.uint32), np.zeros(3, np.int32), np.zeros(3, np.int32)]
    c.csr_hstack([matrix(base.copy(), indices, indptr)], np.zeros(0, np.int32), *expected, 2, threads)
    for window in (slice(5, 8), slice(7, 10)):
        data = base.copy()
        out = [data[window], np.zeros(3, np.int32), np.zeros(3, np.int32)]
        c.csr_hstack([matrix(data, indices, indptr)], np.zeros(0, np.int32), *out, 2, threads)
        assert [a.tolist() for a in out] == [a.tolist() for a in expected]
    data = base.copy()
    out = [data[1:4], np.zeros(3, np.int32), np.zeros(3, np.int32)]  # reaches entry 2, which is read
    with pytest.raises(ValueError, match=r"^data shares memory with arrays\[0\]\.data$"):
        c.csr_hstack([matrix(data, indices, indptr)], np.zeros(0, np.int32), *out, 2, threads)
    assert data.tolist() == base.tolist()


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("start, refused", [(0, True), (12, True), (14, False)])
def test_concatenate_dense_result_over_an_input_is_refused(monkeypatch, start, refused, threads):
    # A module `np` whose empty hands back memory that an input holds.
    memory = np.arange(30.0)
    arrays = [np.array([-1.0, -2.0]), memory[4:14]]
    monkeypatch.setattr(c, "np", types.SimpleNamespace(empty=lambda shape, dtype: memory[start:start + shape]))
    if refused:
        with pytest.raises(ValueError, match=r"^the array from np.empty shares memory with arrays\[1\]$"):
            c.concatenate_dense(arrays, threads)
        assert memory.tolist() == list(range(30))
    else:
        np.testing.assert_array_equal(c.concatenate_dense(arrays, threads), [-1, -2, *range(4, 14)])


# ---------------------------------------------------------------- interruption


def test_wakeup_socket_is_installed_only_around_a_main_thread_parallel_copy(monkeypatch):
    calls = []
    real = c.set_wakeup_fd

    def record(fd):
        previous = real(fd)
        calls.append((fd, previous))
        return previous

    monkeypatch.setattr(c, "set_wakeup_fd", record)
    arrays = [np.zeros(1 << 17), np.ones(50)]  # 1 MB: worth a team, whatever team the load leaves
    c.concatenate_dense(arrays, 2)
    assert len(calls) == 2 and calls[1][0] == calls[0][1]  # the previous descriptor is put back
    calls.clear()
    c.concatenate_dense(arrays, 1)  # the serial copy checks signals itself
    small = [np.zeros(100), np.ones(50)]  # worth one thread: copied in the calling thread, as the serial copy
    assert np.array_equal(c.concatenate_dense(small, 2), np.concatenate(small))
    results = []
    worker = threading.Thread(target=lambda: results.append(c.concatenate_dense(arrays, 2)))
    worker.start()
    worker.join()
    assert calls == [] and np.array_equal(results[0], np.concatenate(arrays))


@pytest.mark.parametrize(
    "pair, message",
    [((1, 2, 3), r"^too many values to unpack \(expected 2\)$"), ((1,), r"^need more than 1 value to unpack$")],
)
def test_wakeup_socket_set_up_failure_propagates(monkeypatch, pair, message):
    monkeypatch.setattr(c, "socketpair", lambda: pair)
    monkeypatch.setattr(c, "set_wakeup_fd", None)  # never reached
    with pytest.raises(ValueError, match=message):
        c.concatenate_dense([np.zeros(1 << 17)], 2)

INTERRUPT_SETUP = """
    import os, signal, socket, subprocess, threading, time, traceback
    import numpy as np
    from sorvane.{level} import coreops as c

    def fds():
        return len(os.listdir("/proc/self/fd"))

    arrays = [np.full(n, i, np.float32) for i, n in enumerate([(12 << 20) + 3, 5, (12 << 20) + 1, 0, 17])]
    expected = np.concatenate(arrays)
"""


def run_script(body):
    code = INTERRUPT_SETUP.format(level=BEST) + body
    result = run_python(code, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.mark.teams
@pytest.mark.parametrize("threads", [8, 1])
def test_sigint_during_a_copy_raises_and_restores_the_wakeup_fd(threads):
    out = run_script(
        f"""
    r, w = socket.socketpair()
    w.setblocking(False)
    signal.set_wakeup_fd(w.fileno())
    c.concatenate_dense(arrays, {threads})  # warm-up
    before = fds()
    landed = False
    for attempt in range(50):
        # Another process sends the signal: the serial copy never lets a
        # thread of ours take the interpreter lock to do it. It waits for the
        # word to go, which comes once the try is in place, wherever the
        # signal then lands.
        delay = 0.005 + 0.005 * (attempt % 8)
        killer = subprocess.Popen(["sh", "-c", f"read go; sleep {{delay}}; kill -INT {{os.getpid()}}"],
                                  stdin=subprocess.PIPE)
        try:
            killer.stdin.write(b"go\\n")
            killer.stdin.close()
            while True:
                c.concatenate_dense(arrays, {threads})
        except KeyboardInterrupt as e:
            killer.wait()
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            if names[-1].endswith("coreops.concatenate_dense"):
                landed = True
                break
    print(landed, signal.set_wakeup_fd(-1) == w.fileno(), fds() == before)
    """
    )
    assert out == ["True", "True", "True"]


@pytest.mark.teams
def test_sigint_with_a_handler_that_returns_completes_the_copy():
    out = run_script(
        """
    ran_inside = []

    def handler(signum, frame):
        # Inside the call the wake-up descriptor is the call's own socket.
        current = signal.set_wakeup_fd(-1)
        signal.set_wakeup_fd(current)
        ran_inside.append(current != -1)

    signal.signal(signal.SIGINT, handler)
    c.concatenate_dense(arrays, 8)
    before = fds()
    complete = True
    # Another process signals every few milliseconds, however busy the
    # machine, until a handler has run inside a copy; wherever else one
    # lands, the handler returns.
    killer = subprocess.Popen(["sh", "-c", f"while kill -INT {os.getpid()}; do sleep 0.002; done"])
    deadline = time.monotonic() + 300
    while not any(ran_inside) and time.monotonic() < deadline:
        result = c.concatenate_dense(arrays, 8)
        complete = complete and result is not None and np.array_equal(result, expected)
    killer.kill()
    killer.wait()
    print(any(ran_inside), complete, signal.set_wakeup_fd(-1) == -1, fds() == before)
    """
    )
    assert out == ["True", "True", "True", "True"]


@pytest.mark.teams
def test_sigint_off_the_main_thread_lets_the_copy_finish():
    out = run_script(
        """
    r, w = socket.socketpair()
    w.setblocking(False)
    signal.set_wakeup_fd(w.fileno())
    caught = []
    signal.signal(signal.SIGINT, lambda *a: caught.append(1))
    results = []

    def work():
        for _ in range(8):
            results.append(c.concatenate_dense(arrays, 8))

    worker = threading.Thread(target=work)
    worker.start()
    # Signals for as long as the copies run, however slowly.
    while worker.is_alive():
        os.kill(os.getpid(), signal.SIGINT)
        worker.join(0.005)
    ok = len(results) == 8 and all(x is not None and np.array_equal(x, expected) for x in results)
    print(ok, len(caught) > 0, signal.set_wakeup_fd(-1) == w.fileno())
    """
    )
    assert out == ["True", "True", "True"]
