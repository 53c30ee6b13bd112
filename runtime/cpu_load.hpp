// How many CPUs other work leaves free: a region never starts more threads
// than that, so that a team on a shared machine does not wait at each of its
// barriers for a thread whose CPU another program holds. Nothing here touches
// the interpreter.
#pragma once

namespace sorvane::rt {

/// The CPUs this process may run on (omp_get_num_procs) less those that
/// other work keeps busy now, at least 1. Other work is every runnable task of
/// the machine (/proc/loadavg) but the calling thread and the OpenMP threads
/// that have run this module's regions: another program, another thread of
/// this process, another library's spinning pool. One reading serves every
/// thread of the process for a few milliseconds.
unsigned free_cpus() noexcept;

/// Records the calling thread, an OpenMP thread other than a team's first,
/// so that free_cpus does not count it as other work while it lives. Cheap
/// after the first call in a thread.
void note_team_thread() noexcept;

}  // namespace sorvane::rt
