"""Times sorvane's kernels against their nearest NumPy/SciPy equivalents.

Every bench/bench_<module>.py defines ``cases()``, a generator of ``Case``
objects; data are built lazily per case so only one case's arrays are alive
at a time. Run:  python bench/bench.py [--repeat 5] [--only coreops]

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
    reference: Optional[Callable[[], object]] = None
    reference_name: str = ""
    entries: int = 0  # stored entries one call handles, for ns per entry
    nbytes: int = 0  # bytes one call reads and writes, for GB/s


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


def format_rates(case, one, many):
    """ns per stored entry and GB/s at 1 thread and at all cores, where the
    case gives its entries and bytes."""
    per_entry = f"{one / case.entries * 1e9:.3g} / {many / case.entries * 1e9:.3g}" if case.entries else "-"
    rate = f"{case.nbytes / one / 1e9:.3g} / {case.nbytes / many / 1e9:.3g}" if case.nbytes else "-"
    return f"{per_entry} | {rate}"


def selected(path, only):
    """bench_<only>.py and bench_<only>_*.py, or every file for no --only."""
    name = os.path.basename(path)
    return not only or name == f"bench_{only}.py" or name.startswith(f"bench_{only}_")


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
    header = (f"| case | reference | ref | 1 thread | {cores} threads | 1t vs ref | {cores}t vs ref | scaling "
              f"| ns/entry 1t / {cores}t | GB/s 1t / {cores}t |")
    print(header)
    print("|" + "---|" * 10)
    for path in files:
        spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for case in module.cases():
            ref = median_seconds(case.reference, args.repeat) if case.reference else float("nan")
            one = median_seconds(lambda: case.ours(1), args.repeat)
            many = median_seconds(lambda: case.ours(cores), args.repeat)
            print(
                f"| {case.name} | {case.reference_name or '-'} | {format_seconds(ref)} | {format_seconds(one)} "
                f"| {format_seconds(many)} | {format_ratio(ref / one)} | {format_ratio(ref / many)} "
                f"| {format_ratio(one / many)} | {format_rates(case, one, many)} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
