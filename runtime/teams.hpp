// The team of threads a call runs on: no more than the CPUs it may use leave
// it now. A thread of a team that waits for a CPU another program holds stalls
// the whole team at every barrier, so a team larger than the CPUs left costs
// far more than a thread too few.
//
// What counts:
// - the CPUs the calling thread may run on (its affinity) and, where the
//   process's CPU quota can be read (cgroup v2 cpu.max, v1 cfs_quota_us), no
//   more threads than that quota;
// - the time other programs kept those CPUs busy lately: the busy time of each
//   of them in /proc/stat over a window of some 100 ms, less the process's own
//   CPU time over the same window. Threads of the process that do no call's
//   work (the caller's, another library's pool) are its own, never other work;
//   load on CPUs outside the affinity never counts;
// - the teams of the process's other running calls: calls at once share the
//   CPUs, each at least its fair part.
// A call decides when its first region worth more than one thread starts, and
// again at coarse points: some 30 ms after its first decision, then every
// 100 ms, and within milliseconds when another call of the process takes or
// gives back a team. Never region by region, so the OpenMP runtime keeps its
// threads between regions. Readings are kept process-wide, at most one every
// 25 ms (longer where a reading costs more), so a decision costs a clock read
// and a few atomics; a reading some 20 µs on 8 CPUs.
//
// Nothing here touches the interpreter.
#pragma once

#include <cstdint>

namespace sorvane::rt::teams {

/// What a decision sees.
struct Seen {
    unsigned cpus = 1;      // CPUs the calling thread may run on
    unsigned quota = 0;     // whole CPUs the process's CPU quota allows; 0: no quota
    double others = 0.0;    // CPUs of those that other programs kept busy (an average)
    unsigned promised = 0;  // threads the process's other running calls hold
    unsigned fixed = 0;     // of those, the threads of teams that cannot change (the count asked for)
    unsigned calls = 1;     // running calls whose team can change, this one included
    unsigned room = 0;      // threads this call's OpenMP team may have (see pools below); 0: any
};

/// CPUs left to the process: its CPUs less those other programs hold (counted
/// up from 0.3 of a CPU, since a thread too many costs far more than one too
/// few), within its quota; at least 1.
unsigned available(const Seen& seen);

/// The team of a call that asks for `want` threads: no more than the CPUs
/// left (less the fixed teams), its fair part of them when other calls run
/// (at least one thread), or more where the others leave CPUs unused; never
/// more than `room`.
unsigned choose(std::uint64_t want, const Seen& seen);

/// Where readings come from; the system's by default. Tests put their own in
/// place to try the rules without a loaded machine.
struct Source {
    virtual ~Source() = default;
    /// Monotonic nanoseconds.
    virtual std::int64_t now_ns() = 0;
    /// CPU time of the whole process, nanoseconds.
    virtual std::int64_t process_cpu_ns() = 0;
    /// Cumulative busy and total time of CPUs 0 … max − 1, in `ticks()` units,
    /// into busy[c] and total[c] (0 for a CPU not listed); false when unknown.
    virtual bool cpu_times(std::uint64_t* busy, std::uint64_t* total, unsigned max) = 0;
    /// Units of cpu_times per second.
    virtual double ticks() = 0;
    /// Runnable tasks of the machine now; -1 when unknown.
    virtual long runnable() = 0;
    /// CPUs online.
    virtual unsigned online() = 0;
    /// The CPUs the OpenMP runtime counted when it started (it started with
    /// the first module); pools beyond them make its waits sleep.
    virtual unsigned openmp_cpus() = 0;
    /// The process's CPU quota in CPUs (quota / period, the tightest of its
    /// cgroups); 0 when there is none or it cannot be read.
    virtual double quota() = 0;
    /// The calling thread's CPUs: mask[c] = 1 for each, c < max; returns how
    /// many (0 when unknown).
    virtual unsigned affinity(unsigned char* mask, unsigned max) = 0;
};

/// The system's readings: /proc/stat, /proc/loadavg, cgroup files,
/// sched_getaffinity and the process CPU clock.
Source& system_source();

/// Makes every later decision of this module read from `source` (tests), or
/// from the system again with null. Forgets what was read before.
void use_source(Source* source);

// Pools. The OpenMP runtime keeps the threads of each thread's last team
// waiting for its next region, a pool per thread that starts regions. Where
// the threads of all pools outnumber the CPUs it found at start, every wait
// of every team turns from a short spin to a sleep, and a call of many short
// regions runs several times slower (irlba at 6 threads from a second
// thread: ten times). So the pools are counted on the board: a call's team
// leaves room for the others' pools, and a call that ends while other pools
// or calls exist, or that ran long enough for a new pool to cost little,
// gives its own back.

/// One call's team, kept by the call (region.hpp).
struct Hold {
    unsigned team = 0;           // 0: not decided yet
    bool held = false;           // counted on the board (released at the call's end)
    bool fixed = false;          // the team is the count asked for (hold_fixed)
    unsigned generation = 0;     // the board's generation at the last decision
    std::int64_t at = 0;         // when it was last decided
    std::int64_t next = 0;       // when it is next decided in any case
    std::int64_t first = 0;      // when it was first decided
};

/// Is a decision due: none yet, its time come, or another call has taken or
/// given back a team since (and a couple of milliseconds have passed)?
bool due(const Hold& hold) noexcept;

/// Decides (again) the team of a call that asks for `want` threads and counts
/// it on the board; returns it.
unsigned decide(Hold& hold, std::uint64_t want) noexcept;

/// Counts a team whose size the call does not choose (it must be the count
/// asked for) on the board, so that other calls leave it its CPUs.
void hold_fixed(Hold& hold, unsigned team) noexcept;

/// Gives the call's team back when the call ends, and the calling thread's
/// pool too where other pools or calls exist or the call ran long.
void release(Hold& hold) noexcept;

/// Notes that the calling thread's last region ran on `threads` threads: its
/// pool keeps threads − 1 of them.
void note_pool(unsigned threads) noexcept;

/// The CPUs other programs left free at the last reading (for the calling
/// thread's CPUs then), not counting this process's calls; no reading is made.
unsigned free_cpus() noexcept;

/// Takes a reading when one is due, so that the process's first call has a
/// window behind it (made at import).
void prime() noexcept;

/// The board that every module of the process shares, made by the first.
/// `shared` is another module's board (or null); returns the one this module
/// uses from now on, which the caller publishes for the others.
void* attach(void* shared) noexcept;

}  // namespace sorvane::rt::teams
