"""Shared fixtures. Tests import the built modules from the installed package,
never from the source tree (the package lives under src/, which is not on
sys.path)."""

import contextlib
import importlib
import os
import pathlib
import runpy
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import sorvane
from busy import busy_loops
from sorvane import _build

# SORVANE_TEST_CPU=x86_64_v3 (or x86_64_v2) runs the suite as a CPU of that
# level sees it: the package's CPU check loses the features of the levels
# above, here and, through the folder put first on PYTHONPATH, in every Python
# child a test starts.
CPU_VIEW = pathlib.Path(__file__).parent / "cpu_view"
if os.environ.get("SORVANE_TEST_CPU"):
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(CPU_VIEW), os.environ.get("PYTHONPATH")]))
    runpy.run_path(str(CPU_VIEW / "sitecustomize.py"))
# What the processor really has, which is what OpenBLAS's own dispatch reads.
REAL_CPU_FLAGS = getattr(sorvane._cpu_flags, "__wrapped__", sorvane._cpu_flags)()

BEST = sorvane.best_level()
THREADS = (1, 2, 3, 8)
# The levels this CPU runs that the build made (the sanitizer build makes one).
BUILT_LEVELS = [lv for lv in sorvane.supported_levels() if lv in _build.LEVELS]

# The sanitizer's operator new ends the process instead of throwing, and its
# shadow memory is address space that an address-space limit would deny.
real_allocator = pytest.mark.skipif(_build.SANITIZE, reason="memory exhaustion cannot be staged under the sanitizers")

# A suite started in the background (nohup, or `&` in a shell without job
# control) inherits SIGINT ignored, and so would every child it starts: the
# Ctrl-C tests would wait for an interrupt that never comes. A handled signal
# is back to its default in a child.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def load(module, level=BEST):
    return importlib.import_module(f"sorvane.{level}.{module}")


@pytest.fixture(scope="session")
def level():
    return BEST


@pytest.fixture
def rng():
    return np.random.default_rng(20261213)


def run_python(code, timeout=300, env=None):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )


def sharing(first, second):
    """Two arrays of the shapes and dtypes of `first` and `second` over one
    buffer, both starting at its first byte; the first keeps its values."""
    buffer = np.zeros(max(first.nbytes, second.nbytes), np.uint8)
    a = buffer[:first.nbytes].view(first.dtype).reshape(first.shape)
    a[...] = first
    return a, buffer[:second.nbytes].view(second.dtype).reshape(second.shape)


# Child-process code, after code that defines call(): the main thread exits
# while a daemon thread loops over call(). The daemon thread gives the lock up
# only inside the call (the switch interval never runs out), so once the
# interpreter has begun to end, its next retaking of the lock, at the end of a
# call, ends it there. An object that only sys.modules holds, dropped after
# that point, waits with the lock released until the thread is gone (the main
# module's globals would stay, held by the thread's frame) and prints
# THREAD_END: every run ends the thread inside the call, whatever the load.
EXIT_DURING_CALLS = """
import os as _os, sys as _sys, threading as _threading, time as _time
_sys.setswitchinterval(1e4)
_native_id = []


def _loop():
    _native_id.append(_threading.get_native_id())
    while True:
        call()


_threading.Thread(target=_loop, daemon=True).start()
assert _native_id  # back here only once the thread gave the lock up, inside a call


class _AwaitThreadEnd:
    def __init__(self, task):
        self.task = task

    def __del__(self, exists=_os.path.exists, sleep=_time.sleep, monotonic=_time.monotonic, write=_os.write,
                ends=_sys.version_info < (3, 14)):
        deadline = monotonic() + 300
        while ends and exists(self.task) and monotonic() < deadline:
            sleep(0.01)
        write(1, b"thread ended\\n" if not exists(self.task) else b"thread still there\\n")


_sys.modules["_await_thread_end"] = _AwaitThreadEnd(f"/proc/self/task/{_native_id[0]}")
"""
# From 3.14 on the interpreter parks such a thread instead of ending it.
THREAD_END = "thread ended" if sys.version_info < (3, 14) else "thread still there"

# A byte pattern that every output of a refused call must still hold.
SENTINEL = 0xA5


def outputs_over_each_other(outputs, first, second, offset=None):
    """New arrays of the shapes and dtypes of `outputs` (name → array), every
    byte SENTINEL, with output `second` lying over output `first`: the very
    same array for offset None (the two must then match), else views of one
    buffer, `second` starting `offset` bytes after `first` (before it, for a
    negative offset)."""
    arrays = {name: np.full(a.nbytes, SENTINEL, np.uint8).view(a.dtype).reshape(a.shape)
              for name, a in outputs.items()}
    if offset is None:
        assert (outputs[first].dtype, outputs[first].shape) == (outputs[second].dtype, outputs[second].shape)
        arrays[second] = arrays[first]
        return arrays
    a, b = outputs[first], outputs[second]
    start_a, start_b = max(0, -offset), max(0, offset)
    buffer = np.full(max(start_a + a.nbytes, start_b + b.nbytes), SENTINEL, np.uint8)
    arrays[first] = buffer[start_a:start_a + a.nbytes].view(a.dtype).reshape(a.shape)
    arrays[second] = buffer[start_b:start_b + b.nbytes].view(b.dtype).reshape(b.shape)
    assert np.shares_memory(arrays[first], arrays[second])
    return arrays


def untouched(arrays):
    """Does every byte of the arrays still hold SENTINEL?"""
    return all((a.reshape(-1).view(np.uint8) == SENTINEL).all() for a in arrays.values())


def laid_over(source, like, where):
    """A copy of `source` and a new array of the shape and dtype of `like`, both
    views of one buffer whose other bytes hold SENTINEL; returns (copy, array,
    buffer). `where` places the new array: an offset in bytes from the copy's
    first byte (negative: before it), "row" one row of `source` on, "last" its
    first entry over the copy's last, "first" its last entry over the copy's
    first, "after" and "before" adjacent without overlap (each rounded so that
    both stay aligned)."""
    a, b = np.asarray(source), like
    up = lambda n, k: -(-n // k) * k
    offsets = {"row": lambda: a.strides[0],
               "last": lambda: (a.nbytes - a.itemsize) // b.itemsize * b.itemsize,
               "first": lambda: -((b.nbytes - b.itemsize) // a.itemsize * a.itemsize),
               "after": lambda: up(a.nbytes, b.itemsize),
               "before": lambda: -up(b.nbytes, a.itemsize)}
    offset = offsets[where]() if isinstance(where, str) else where
    return laid_over_at(a, b.shape, b.dtype, offset)


def laid_over_at(source, shape, dtype, offset):
    """(input, output, buffer): a copy of `source` in a new buffer, and an
    array of `shape` and `dtype` over the same buffer that starts `offset`
    bytes after the input (before it, for a negative offset), each aligned to
    its item size; the output's bytes outside the input are SENTINEL. An
    output of the input's dtype and shape at offset 0 is the input itself."""
    source = np.asarray(source)
    dtype = np.dtype(dtype)
    if offset == 0 and (dtype, tuple(shape)) == (source.dtype, source.shape):
        copy = source.copy()
        return copy, copy, copy.reshape(-1).view(np.uint8)
    out_bytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    start_in, start_out = max(0, -offset), max(0, offset)
    memory = np.full(max(start_in + source.nbytes, start_out + out_bytes) + 64, SENTINEL, np.uint8)
    address = memory.ctypes.data
    base = next(b for b in range(64) if (address + b + start_in) % source.itemsize == 0
                and (address + b + start_out) % dtype.itemsize == 0)
    buffer = memory[base:base + max(start_in + source.nbytes, start_out + out_bytes)]
    copy = buffer[start_in:start_in + source.nbytes].view(source.dtype).reshape(source.shape)
    copy[...] = source
    return copy, buffer[start_out:start_out + out_bytes].view(dtype).reshape(shape), buffer


def refused_untouched(function, args, output, source, buffer, **more):
    """function(**args, **more) raises "<output> shares memory with <source>",
    and neither the buffer they share nor any other array argument changed."""
    others = {k: v.copy() for k, v in args.items() if k != output and isinstance(v, np.ndarray)}
    before = buffer.copy()
    with pytest.raises(ValueError) as excinfo:
        function(**args, **more)
    assert str(excinfo.value) == f"{output} shares memory with {source}"
    assert buffer.tobytes() == before.tobytes()
    assert all(args[k].tobytes() == v.tobytes() for k, v in others.items())


def with_output_over(args, output, source, offset):
    """A copy of the call's `args` with `output` laid `offset` bytes after a
    copy of input `source` (laid_over_at), and the buffer they share."""
    args = dict(args)
    args[source], args[output], buffer = laid_over_at(args[source], args[output].shape, args[output].dtype, offset)
    return args, buffer


def places_over(in_bytes, out_bytes, step):
    """Offsets of an output of `out_bytes` bytes that shares bytes with an
    input of `in_bytes`, by place; `step` is the larger item size, which both
    sizes are multiples of. A place where the two would not meet (an entry on,
    past an input of one entry) is left out."""
    places = {"same start": 0, "on its last entry": in_bytes - step, "on its first entry": step - out_bytes,
              "an entry on": step}
    return {place: offset for place, offset in places.items() if -out_bytes < offset < in_bytes}


def places_beside(in_bytes, out_bytes):
    """Offsets of an output that shares no byte with the input."""
    return {"just after": in_bytes, "just before": -out_bytes, "a gap after": in_bytes + 64}


def one_buffer(output, other, layout):
    """Views of one buffer with the shapes and dtypes of `output` and `other`:
    `other`, holding its values, starts layout(output, other) bytes after
    `output` (before it when negative); every other byte holds SENTINEL."""
    copy, array, _ = laid_over(other, output, -layout(output, other))
    return array, copy


# An output over an array the call reads, by a byte or more (one_buffer's
# layouts); and beside it.
OVER = {
    "the same bytes": lambda o, x: 0,
    "its last entry on the first": lambda o, x: o.nbytes - o.itemsize,
    "its first entry on the last": lambda o, x: x.itemsize - x.nbytes,
    "a row in": lambda o, x: -x[0].nbytes,
}
BESIDE = {"just before": lambda o, x: o.nbytes, "just after": lambda o, x: -x.nbytes}

CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
from conftest import sharing
try:
{code}
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("no error")
"""


def error_in_child(code):
    """What `code` raised in a fresh interpreter, as "ValueError: message";
    "no error", or "signal 11" when the process was killed."""
    result = run_python(CHILD.format(tests=str(pathlib.Path(__file__).parent),
                                     code=textwrap.indent(textwrap.dedent(code), "    ")))
    if result.returncode < 0:
        return f"signal {-result.returncode}"
    lines = result.stdout.strip().splitlines()
    return lines[-1] if lines else result.stderr


# Child-process code for the tests of an importer's binding of C-level tables:
# `api` reaches the capsule functions through ctypes, `renamed(source, text)`
# copies a capsule under another signature text, `imported(module)` imports a
# module of the level or prints why it failed.
CAPSULE_API = """
import ctypes, importlib, sys, types
import numpy as np
api = ctypes.pythonapi
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
names = []  # capsule names must outlive the capsules

def renamed(source, text):
    names.append(ctypes.create_string_buffer(text.encode()))
    return api.PyCapsule_New(api.PyCapsule_GetPointer(source, api.PyCapsule_GetName(source)), names[-1], None)

def imported(module):  # None once the failure is printed
    try:
        return importlib.import_module("sorvane.{level}." + module)
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
"""

# ... then `stand_in`, an empty module in coreops' place in sys.modules, whose
# `__pyx_capi__` the test fills from copies of the real capsules: `capsule(key,
# text)` copies one (under `text`, or its own signature), `split(width, text)`
# the thread split of an index width. The module imported next binds that table.
COREOPS_STAND_IN = CAPSULE_API + """
name = "sorvane.{level}.coreops"
real = importlib.import_module(name)

def capsule(key, text=None):
    source = real.__pyx_capi__[key]
    return renamed(source, text or api.PyCapsule_GetName(source).decode())

def split(width, text=None):
    return capsule("get_thread_offset[const %s[::1]]" % width, text)

stand_in = types.ModuleType(name)
sys.modules[name] = stand_in
"""


# The signature text of coreops' thread split, as importers check it, and the
# same with one blank less (a near miss they must refuse).
SPLIT_SIGNATURE = "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"
SPLIT_ONE_BLANK_LESS = SPLIT_SIGNATURE.replace(">  (", "> (")


def supports_haswell_blas():
    """Whether this CPU runs OpenBLAS's Haswell kernels (AVX2 and FMA)."""
    return {"avx2", "fma"} <= REAL_CPU_FLAGS


def traceback_names(excinfo):
    """Function names of the traceback entries of a pytest ExceptionInfo."""
    names = []
    tb = excinfo.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


ROOT = pathlib.Path(__file__).resolve().parents[1]


def compiler():
    """The C++ compiler the build used, or None when it is gone."""
    from sorvane import _build

    return shutil.which(_build.CXX) if _build.CXX else None


def compile_cxx(sources, args=(), output=None):
    """Compiles C++ sources against the runtime's headers (the source tree,
    Python's and NumPy's) with the build's compiler; returns the
    CompletedProcess. Skips the calling test when no compiler is available."""
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler")
    from sorvane import _build

    command = [cxx, "-std=c++20", f"-I{ROOT}", f"-I{sysconfig.get_paths()['include']}", f"-I{np.get_include()}",
               '-DSORVANE_LEVEL="x86_64_v2"', *_build.OPENMP_FLAGS.split(), *args, *map(str, sources)]
    if output is not None:
        command += ["-o", str(output)]
    return subprocess.run(command, capture_output=True, text=True)


@contextlib.contextmanager
def busy_cpus():
    """Other work on half of this process's CPUs (at least one): a busy loop
    pinned to each CPU of the upper half (busy.py). Yields the CPUs this
    process may run on."""
    allowed = sorted(os.sched_getaffinity(0))
    with busy_loops(allowed[len(allowed) - max(1, len(allowed) // 2):]):
        yield allowed
