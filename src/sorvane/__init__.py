"""Numeric core of sorvane, built once per x86-64 micro-architecture level.

The extension modules live in ``sorvane.x86_64_v2``, ``sorvane.x86_64_v3`` and
``sorvane.x86_64_v4`` (a build may make only some of them: :data:`LEVELS`).
Which level to import is the caller's choice; :func:`best_level` names the
highest one built that this CPU supports and :func:`load` imports a module
from it.
"""

import importlib

__all__ = ["LEVELS", "supported_levels", "best_level", "load"]

_REQUIRED_FLAGS = {
    "x86_64_v2": {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    "x86_64_v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86_64_v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}
# Every level, lowest first; each needs the features of the ones below it.
_ALL_LEVELS = tuple(_REQUIRED_FLAGS)

try:
    from ._build import LEVELS as _BUILT
except ImportError:  # the source tree, before any build: nothing says otherwise
    _BUILT = _ALL_LEVELS
# The levels this installation holds, lowest first.
LEVELS = tuple(level for level in _ALL_LEVELS if level in _BUILT)


def _cpu_flags():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def _missing_flags(level):
    """The CPU features `level` needs (its own and those of the levels below
    it) that this CPU lacks, sorted; empty when the CPU's features cannot be
    read, since nothing can then be told."""
    flags = _cpu_flags()
    if not flags:
        return []
    needed = set().union(*(_REQUIRED_FLAGS[l] for l in _ALL_LEVELS[: _ALL_LEVELS.index(level) + 1]))
    return sorted(needed - flags)


def _require_level(level):
    """Raises ImportError when this CPU cannot run `level` (its modules would
    stop the process with an illegal instruction at their first use of it),
    or when this installation holds no modules of it."""
    missing = _missing_flags(level)
    if missing:
        raise ImportError(
            f"sorvane.{level} needs CPU features this CPU lacks: {', '.join(missing)}; "
            f"import a level of sorvane.supported_levels() instead",
            name=f"sorvane.{level}",
        )
    if level not in LEVELS:
        raise ImportError(
            f"sorvane.{level} was not built (this build has {', '.join(LEVELS)}); "
            f"import a level of sorvane.supported_levels() instead",
            name=f"sorvane.{level}",
        )


def _runnable_levels():
    """Every level this CPU can run, built or not, lowest first."""
    flags = _cpu_flags()
    levels = []
    for level in _ALL_LEVELS:
        if not _REQUIRED_FLAGS[level] <= flags:
            break
        levels.append(level)
    return levels


def supported_levels():
    """The levels built that this CPU can run, lowest first."""
    return [level for level in _runnable_levels() if level in LEVELS]


def best_level():
    """The highest level built that this CPU supports."""
    levels = supported_levels()
    if not levels:
        if not _runnable_levels():
            raise RuntimeError("this CPU does not support x86-64-v2")
        raise RuntimeError(f"this CPU runs none of the levels built ({', '.join(LEVELS)}); "
                           f"it runs {', '.join(_runnable_levels())}")
    return levels[-1]


def load(module, level=None):
    """Imports ``sorvane.<level>.<module>``, at the best level built that this
    CPU runs by default."""
    return importlib.import_module(f"sorvane.{level or best_level()}.{module}")
