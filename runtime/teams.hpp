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
// 100 ms, and at its next region once a couple of milliseconds have passed
// since another call of the process took or gave back a team. Never region by
// region, so a call keeps its workers between regions. Readings are kept
// process-wide, at most one every 25 ms (longer where a reading costs more),
// so a decision costs a clock read and a few atomics; a reading some 25 µs on
// 8 CPUs, and some 5 µs more per thread of the process where they are read.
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
};

/// CPUs left to the process: its CPUs less those other programs hold (counted
/// up from 0.3 of a CPU, since a thread too many costs far more than one too
/// few), within its quota; at least 1.
unsigned available(const Seen& seen);

/// The team of a call that asks for `want` threads: no more than the CPUs
/// left (less the fixed teams), its fair part of them when other calls run
/// (at least one thread), or more where the others leave CPUs unused; never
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
    /// The process's CPU quota in CPUs (quota / period, the tightest of its
    /// cgroups); 0 when there is none or it cannot be read.
    virtual double quota() = 0;
    /// The calling thread's CPUs: mask[c] = 1 for each, c < max; returns how
    /// many (0 when unknown).
    virtual unsigned affinity(unsigned char* mask, unsigned max) = 0;
    /// A thread of the process: its CPU time so far in ticks() units, the CPU
    /// it last ran on, and whether it is running or runnable now.
    struct Thread {
        long tid;
        std::uint64_t ticks;
        unsigned cpu;
        bool running;
    };
    /// The process's threads now, at most `max` of them; returns how many, or
    /// -1 when unknown.
    virtual long threads(Thread* out, unsigned max) = 0;
};

/// The system's readings: /proc/stat, /proc/loadavg, cgroup files,
/// sched_getaffinity and the process CPU clock.
Source& system_source();

/// Makes every later decision of this module read from `source` (tests), or
/// from the system again with null. Forgets what was read before.
void use_source(Source* source);

/// One call's team, kept by the call (region.hpp).
struct Hold {
    unsigned team = 0;           // 0: not decided yet
    bool held = false;           // counted on the board (released at the call's end)
    bool fixed = false;          // the team is the count asked for (hold_fixed)
    unsigned generation = 0;     // the board's generation at the last decision
    std::int64_t at = 0;         // when it was last decided
    std::int64_t next = 0;       // when it is next decided in any case
    std::int64_t first = 0;      // when it was first decided
    int slot = -1;               // its place on the board (-1: none)
    unsigned forks = 0;          // the board's fork count when it was taken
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

/// Gives the call's team back when the call ends.
void release(Hold& hold) noexcept;

/// The CPUs the calling thread may run on, as the last reading saw them: no
/// system call between readings.
unsigned cpus() noexcept;

/// Those CPUs as a set: CPU c is bit c % 64 of words[c / 64], `count` words;
/// `digest` differs between sets that differ. Valid until the calling
/// thread's next call of any function here.
struct CpuSet {
    const std::uint64_t* words;
    unsigned count;
    std::uint64_t digest;
};
CpuSet cpu_set() noexcept;

/// The CPUs other programs left free at the last reading (for the calling
/// thread's CPUs then), not counting this process's calls; no reading is made.
unsigned free_cpus() noexcept;

/// Takes a reading when one is due, so that the process's first call has a
/// window behind it (made at import).
void prime() noexcept;

/// The process's pool of worker threads (pool.hpp), kept on the board.
void* pool() noexcept;

/// The board that every module of the process shares, made by the first.
/// `shared` is another module's board (or null); returns the one this module
/// uses from now on, which the caller publishes for the others.
void* attach(void* shared) noexcept;

}  // namespace sorvane::rt::teams
