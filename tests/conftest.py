"""Shared fixtures. Tests import the built modules from the installed package,
never from the source tree (the package lives under src/, which is not on
sys.path)."""

import importlib
import os
import subprocess
import sys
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
