"""Lets the suite see a CPU of a lower x86-64 level than the one it runs on.

With SORVANE_TEST_CPU set to a level name, the features of every higher level
are hidden from the package's CPU check, so the levels above it are refused at
import and the best level is the one named. The suite puts this folder on
PYTHONPATH when the variable is set (tests/conftest.py), so every Python child
of a test sees the same CPU. The package itself has no such switch."""

import os


def _hide_levels_above(level):
    import sorvane

    if getattr(sorvane._cpu_flags, "seen_as", None) == level:
        return
    levels = sorvane._ALL_LEVELS
    if level not in levels:
        raise RuntimeError(f"SORVANE_TEST_CPU = {level!r} is not one of {levels}")
    above = levels[levels.index(level) + 1:]
    hidden = set().union(*(sorvane._REQUIRED_FLAGS[lv] for lv in above))
    real = getattr(sorvane._cpu_flags, "__wrapped__", sorvane._cpu_flags)

    def seen_flags():
        return real() - hidden

    seen_flags.__wrapped__ = real
    seen_flags.seen_as = level
    sorvane._cpu_flags = seen_flags


if os.environ.get("SORVANE_TEST_CPU"):
    _hide_levels_above(os.environ["SORVANE_TEST_CPU"])
