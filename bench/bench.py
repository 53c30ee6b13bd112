"""Times sorvane's kernels against their nearest NumPy/SciPy equivalents.

Every bench/bench_<module>.py defines ``cases()``, a generator of ``Case``
objects; data are built lazily per case so only one case's arrays are alive
at a time. A module may also define ``notes()``, lines printed after the table
(checks of results against the references, say).
Run:  python bench/bench.py [--repeat 5] [--only coreops]

The peers (scanpy, scikit-learn, faiss, pynndescent, umap-learn, pacmap,
harmonypy, rnanorm, adjustText, textalloc) come with pip install ".[bench]".
A case whose peer is missing prints "peer not installed" and the run goes on.

A case of a streaming kernel also gives the stored entries it visits and the
bytes it reads and writes; the table then shows ns per entry and GB/s at one
thread and at all cores, with the fraction of a read bandwidth measured at the
start of the same run (a NumPy sum over 1 GiB, one thread and all cores).

"All cores" are the CPUs this process may run on (its affinity mask), which
can be fewer than the machine has.
"""

import argparse
import glob
import importlib.util
import os
import statistics
import time
from dataclasses import dataclass
from typing import Callable, Optional

import smoke


@dataclass
class Case:
    name: str
    ours: Callable[[int], object]  # called with num_threads
    reference: Optional[Callable[..., object]] = None
    reference_name: str = ""
    entries: int = 0  # stored entries visited, for a streaming kernel
    nbytes: int = 0  # bytes read and written, for a streaming kernel
    # The reference takes num_threads too: it is timed at 1 thread and at all
    # cores, and each of our times is compared with the same count.
    threaded_reference: bool = False


def available_cores():
    """The CPUs this process may run on."""
    return len(os.sched_getaffinity(0))


def format_seconds(seconds):
    """About four significant digits in s, ms, µs or ns; "-" for no time."""
    if seconds != seconds:  # NaN: no reference
        return "-"
    rounded = float(f"{seconds:.4g}")  # so 0.99996 ms shows as 1 ms, not 1000 µs
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if rounded >= scale:
            return f"{rounded / scale:.4g} {unit}"
    return f"{rounded / 1e-9:.4g} ns"


def format_ratio(ratio):
    return "-" if ratio != ratio else f"{ratio:.3g}x"


def selected(path, only):
    """bench_<only>.py and bench_<only>_*.py, or every file for no --only."""
    name = os.path.basename(path)
    return not only or name == f"bench_{only}.py" or name.startswith(f"bench_{only}_")


def read_bandwidth(threads, gib=1):
    """GB/s of a NumPy sum over `gib` GiB split over `threads` Python threads
    (NumPy releases the interpreter lock in its reductions)."""
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np

    data = np.ones(int(gib * (1 << 30)) // 8, np.float64)
    parts = np.array_split(data, threads)
    with ThreadPoolExecutor(threads) as pool:
        seconds = median_seconds(lambda: list(pool.map(np.sum, parts)), 5)
    return data.nbytes / seconds / 1e9


def streaming(case, seconds, bandwidth):
    """"1.23 ns, 6.5 GB/s (65 %)" for a streaming case, "-" otherwise."""
    if not case.entries:
        return "-"
    text = f"{seconds / case.entries * 1e9:.3g} ns"
    if case.nbytes:
        rate = case.nbytes / seconds / 1e9
        text += f", {rate:.3g} GB/s ({100 * rate / bandwidth:.0f} %)"
    return text


PEER_MISSING = "peer not installed"


def missing_peer(error):
    """The module a ModuleNotFoundError names when it is a peer's (never
    sorvane's own, whose absence is a broken install), else None."""
    name = getattr(error, "name", None) or ""
    if not isinstance(error, ModuleNotFoundError) or not name or name.split(".")[0] == "sorvane":
        return None
    return name


def median_seconds(fn, repeat):
    fn()  # warm-up: page faults, caches, thread pool start
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def time_reference(case, cores, repeat):
    """(seconds at 1 thread, seconds at all cores, text) of the case's
    reference; NaN and "peer not installed" when the peer is missing."""
    try:
        if case.threaded_reference:
            one = median_seconds(lambda: case.reference(1), repeat)
            many = median_seconds(lambda: case.reference(cores), repeat)
            return one, many, f"{format_seconds(one)} / {format_seconds(many)}"
        one = median_seconds(case.reference, repeat) if case.reference else float("nan")
        return one, one, format_seconds(one)
    except ModuleNotFoundError as error:
        if missing_peer(error) is None:
            raise
        return float("nan"), float("nan"), f"{PEER_MISSING} ({missing_peer(error)})"


def run_file(path, cores, repeat, bandwidths, header, notes):
    """Times the cases of one bench file and collects its notes. A peer that
    is missing while the file builds its cases ends that file (a generator
    cannot go on after raising); one missing in a reference call only blanks
    that reference. Returns the header while it is still to be printed,
    None once it has been."""
    name = os.path.basename(path)[:-3]
    try:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for case in module.cases():
            ref_one, ref_many, ref_text = time_reference(case, cores, repeat)
            if header:
                print(header)
                print("|" + "---|" * 10)
                header = None
            one = median_seconds(lambda: case.ours(1), repeat)
            many = median_seconds(lambda: case.ours(cores), repeat)
            print(
                f"| {case.name} | {case.reference_name or '-'} | {ref_text} | {format_seconds(one)} "
                f"| {format_seconds(many)} | {format_ratio(ref_one / one)} | {format_ratio(ref_many / many)} "
                f"| {format_ratio(one / many)} | {streaming(case, one, bandwidths[0])} "
                f"| {streaming(case, many, bandwidths[1])} |",
                flush=True,
            )
        if hasattr(module, "notes"):
            notes.extend(module.notes())
    except ModuleNotFoundError as error:
        if missing_peer(error) is None:
            raise
        print(f"{name}: {PEER_MISSING} ({missing_peer(error)}); its remaining cases and notes are skipped "
              f"(pip install \".[bench]\" installs the peers)", flush=True)
    return header


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    names = sorted(os.path.basename(f)[len("bench_"):-3] for f in glob.glob(os.path.join(here, "bench_*.py")))
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Memory: the largest case, --only coreops, peaks at about 7.1 GB resident.")
    parser.add_argument("--repeat", type=int, default=smoke.size(5, 1),
                        help="timed runs per case, median shown (default: 5)")
    parser.add_argument("--only", default="", choices=names, metavar="NAME",
                        help="run only bench_NAME.py and bench_NAME_*.py; NAME is one of: " + ", ".join(names))
    args = parser.parse_args()
    cores = available_cores()
    files = [f for f in sorted(glob.glob(os.path.join(here, "bench_*.py"))) if selected(f, args.only)]
    gib = smoke.size(1, 1 / 256)
    bandwidths = read_bandwidth(1, gib), read_bandwidth(cores, gib)
    print(f"Read bandwidth of this run: {bandwidths[0]:.3g} GB/s on 1 thread, {bandwidths[1]:.3g} GB/s on {cores}.\n")
    # A module without timed cases (labels) prints only its notes, so the
    # header waits for the first timed case.
    header = (f"| case | reference | ref | 1 thread | {cores} threads | 1t vs ref | {cores}t vs ref | scaling "
              f"| per entry, 1 thread | per entry, {cores} threads |")
    notes = []
    for path in files:
        header = run_file(path, cores, args.repeat, bandwidths, header, notes)

    for line in notes:
        print(line)


if __name__ == "__main__":
    main()
