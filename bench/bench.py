"""Times sorvane's kernels against their nearest NumPy/SciPy equivalents.

Every bench/bench_<module>.py defines ``cases()``, a generator of ``Case``
objects; data are built lazily per case so only one case's arrays are alive
at a time. Run:  python bench/bench.py [--repeat 5] [--only coreops]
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
    parser.add_argument("--only", default="", help="run only bench_<ONLY>.py")
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    here = os.path.dirname(os.path.abspath(__file__))
    files = sorted(glob.glob(os.path.join(here, "bench_*.py")))
    if args.only:
        files = [f for f in files if os.path.basename(f) == f"bench_{args.only}.py"]
    header = f"| case | reference | ref s | 1 thread s | {cores} threads s | 1t vs ref | {cores}t vs ref | scaling |"
    print(header)
    print("|" + "---|" * 8)
    for path in files:
        spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for case in module.cases():
            ref = median_seconds(case.reference, args.repeat) if case.reference else float("nan")
            one = median_seconds(lambda: case.ours(1), args.repeat)
            many = median_seconds(lambda: case.ours(cores), args.repeat)
            print(
                f"| {case.name} | {case.reference_name} | {ref:.4f} | {one:.4f} | {many:.4f} "
                f"| {ref / one:.2f}x | {ref / many:.2f}x | {one / many:.2f}x |",
                flush=True,
            )


if __name__ == "__main__":
    main()
