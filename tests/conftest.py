"""Shared fixtures. Tests import the built modules from the installed package,
never from the source tree (the package lives under src/, which is not on
sys.path)."""

import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import sorvane

BEST = sorvane.best_level()
THREADS = (1, 2, 3, 8)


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
