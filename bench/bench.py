"""Times sorvane's kernels against their nearest NumPy/SciPy equivalents.

Every bench/bench_<module>.py defines ``cases()``, a generator of ``Case``
objects; data are built lazily per case so only one case's arrays are alive
at a time. A module may also define ``notes()``, lines printed after the table
(checks of results against the references, say).
Run:  python bench/bench.py [--repeat 5] [--only coreops]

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

    data = np.ones((gib << 30) // 8, np.float64)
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


def median_seconds(fn, repeat):
    fn()  # warm-up: page faults, caches, thread pool start
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default="", help="run only bench_<ONLY>.py and bench_<ONLY>_*.py")
    args = parser.parse_args()
    cores = available_cores()
    here = os.path.dirname(os.path.abspath(__file__))
    files = [f for f in sorted(glob.glob(os.path.join(here, "bench_*.py"))) if selected(f, args.only)]
    if not files:
        parser.error(f"no bench_{args.only}.py or bench_{args.only}_*.py in {here}")
    one_bw, all_bw = read_bandwidth(1), read_bandwidth(cores)
    print(f"Read bandwidth of this run: {one_bw:.3g} GB/s on 1 thread, {all_bw:.3g} GB/s on {cores}.\n")
    header = (f"| case | reference | ref | 1 thread | {cores} threads | 1t vs ref | {cores}t vs ref | scaling "
              f"| per entry, 1 thread | per entry, {cores} threads |")
    header_printed = False  # a module without timed cases (labels) prints only its notes
    notes = []
    for path in files:
        spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for case in module.cases():
            if case.threaded_reference:
                ref_one = median_seconds(lambda: case.reference(1), args.repeat)
                ref_many = median_seconds(lambda: case.reference(cores), args.repeat)
                ref_text = f"{format_seconds(ref_one)} / {format_seconds(ref_many)}"
            else:
                ref_one = ref_many = median_seconds(case.reference, args.repeat) if case.reference else float("nan")
                ref_text = format_seconds(ref_one)
            if not header_printed:
                print(header)
                print("|" + "---|" * 10)
                header_printed = True
            one = median_seconds(lambda: case.ours(1), args.repeat)
            many = median_seconds(lambda: case.ours(cores), args.repeat)
            print(
                f"| {case.name} | {case.reference_name or '-'} | {ref_text} | {format_seconds(one)} "
                f"| {format_seconds(many)} | {format_ratio(ref_one / one)} | {format_ratio(ref_many / many)} "
                f"| {format_ratio(one / many)} | {streaming(case, one, one_bw)} | {streaming(case, many, all_bw)} |",
                flush=True,
            )
        if hasattr(module, "notes"):
            notes.extend(module.notes())

    for line in notes:
        print(line)


if __name__ == "__main__":
    main()
