"""Busy loops standing in for other programs on the machine: one child process
per CPU, pinned to it, spinning until it is ended by pid. The runtime sees
their busy time on its CPUs in /proc/stat, so calls made meanwhile get
fewer threads, down to one.

As a context manager (the tests, bench/):   with busy_loops(cpus): ...
As a command, which runs another command meanwhile and returns its status:

    python tests/busy.py [--cpus 0,1] [--nice 19] -- taskset -c 0,1 python -m pytest -m teams

(--cpus: default every CPU this process may use; --nice: the loops' niceness,
so that they count as load but yield to everything else). The loops end with
the command, on Ctrl-C or SIGTERM, and, should this process itself be killed,
with it (each loop's parent-death signal)."""

import argparse
import contextlib
import os
import signal
import subprocess
import sys
import time

# The loop, given its CPU, niceness and owner: it ends with its owner even when
# that is killed outright (the parent-death signal), and quietly on Ctrl-C,
# which the terminal sends to the loops too.
SPIN = """
import ctypes, os, signal, sys
cpu, nice, owner = map(int, sys.argv[1:])
os.sched_setaffinity(0, {cpu})
os.nice(nice)
ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
if os.getppid() != owner:
    sys.exit()
signal.signal(signal.SIGINT, signal.SIG_DFL)
while True:
    pass
"""


@contextlib.contextmanager
def busy_loops(cpus, nice=0):
    """A busy loop pinned to each of `cpus` for the time of the block; yields
    their pids."""
    children = []
    try:
        for cpu in cpus:
            children.append(subprocess.Popen([sys.executable, "-c", SPIN, str(cpu), str(nice), str(os.getpid())],
                                             stdin=subprocess.DEVNULL))
        time.sleep(0.2)  # until the scheduler counts them runnable
        yield [child.pid for child in children]
    finally:
        for child in children:
            child.kill()
        for child in children:
            child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpus", help="comma-separated CPUs to spin (default: every CPU this process may use)")
    parser.add_argument("--nice", type=int, default=0, help="niceness of the loops (default 0)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="the command to run meanwhile, after --")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else sorted(os.sched_getaffinity(0))

    # SIGTERM and SIGHUP end this process through the finally blocks below,
    # as Ctrl-C does; the command gets them from the shell or the caller too.
    def end(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGHUP, end)
    with busy_loops(cpus, args.nice):
        print(f"busy loops on CPUs {','.join(map(str, cpus))}" + (f" at nice {args.nice}" if args.nice else ""),
              file=sys.stderr, flush=True)
        command_process = subprocess.Popen(command)
        try:
            return command_process.wait()
        except BaseException:
            command_process.terminate()
            try:
                command_process.wait(10)
            except subprocess.TimeoutExpired:
                command_process.kill()
                command_process.wait()
            raise


if __name__ == "__main__":
    sys.exit(main())
