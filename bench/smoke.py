"""The small-size switch of the scripts in bench/, read here once.

With SORVANE_BENCH_SMOKE=1 in the environment every script runs all its
cases, checks and tables on inputs small enough to take seconds, with one
timed run each, so that CI (.ci/bench_smoke) can run every script after each
change and an interface change cannot break one unseen. The figures such a
run prints mean nothing. Without the variable (or with it 0 or empty) nothing
changes: the scripts keep their full sizes.
"""

import os

VARIABLE = "SORVANE_BENCH_SMOKE"
SMOKE = os.environ.get(VARIABLE, "") not in ("", "0")


def size(full, small):
    """`small` under the switch, else `full`."""
    return small if SMOKE else full


def note(text):
    """Says what a small run leaves out."""
    print(f"({VARIABLE}: {text})", flush=True)
