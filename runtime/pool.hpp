// The threads that run the shares of every region besides the calling thread:
// one pool per process, shared by every module and every calling thread.
//
// Why not the OpenMP runtime's own teams: it keeps a pool of threads per
// thread that starts regions, for as long as that thread lives. Such a pool
// outlived its call in three harmful ways. A child forked by that thread found
// a pool whose threads did not exist and hung at its first region. While one
// thread's idle pool was kept, the OpenMP runtime counted more threads than
// the CPUs it saw at start and made every wait of every other thread's team
// sleep at once (irlba three times slower, calls of microseconds some 20
// times); holding those teams smaller instead starved them. And it counted the
// CPUs once, at load, so a process given more CPUs later kept waiting as if it
// had too many threads. Here a call takes idle workers from the one pool and
// gives them back when it ends, so no thread's workers stand in another's way;
// the waits are the runtime's own (spin while the CPUs are free, then sleep);
// the pool grows with the teams asked for; and a forked child starts with an
// empty pool. The calling thread is thread 0 of each of its regions, as in an
// OpenMP team.
//
// Nothing here touches the interpreter.
#pragma once

#include <cstdint>

namespace sorvane::rt::pool {

/// What each thread of a region runs: entry(body, thread, granted). It must
/// not throw (region.hpp catches and records).
using Entry = void (*)(void* body, std::uint64_t thread, std::uint64_t granted);

struct Worker;
struct Pool;

/// The workers one call holds, from its first region of more than one thread
/// to its end, and the order they take the thread numbers 1, 2, … in. In a
/// child forked while it held some, it holds none: they were the parent's.
class Crew {
public:
    Crew() = default;
    ~Crew() { resize(0); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    /// Holds `workers` workers: idle ones of the pool, or new ones where none
    /// is idle; gives back those beyond. Returns how many it holds (fewer
    /// where the system refuses a new thread).
    unsigned resize(unsigned workers) noexcept;
    unsigned size() const { return size_; }

    /// Runs entry(body, t, granted) for t = 0 … granted − 1, granted =
    /// min(threads, size() + 1): thread 0 in the calling thread, the others in
    /// this crew's workers. Returns when every one has returned, or, in a
    /// child forked inside thread 0's share, when thread 0 has (`polled`
    /// regions only let that happen, and finish the others' work: orphaned()).
    void run(unsigned threads, Entry entry, void* body, bool polled = false) noexcept;

private:
    /// Drops workers held from before a fork: the child has none of them.
    void forget_if_forked() noexcept;

    Worker* head_ = nullptr;
    unsigned size_ = 0;
    unsigned forks_ = 0;  // the pool's fork count when it took them
};

/// Is the calling thread inside a share of a region (a region it starts then
/// runs in it alone, as a nested OpenMP region would)?
bool in_share() noexcept;

/// May the calling thread run the interpreter's code (signal handlers, which
/// may fork) where it is now: outside any region, in a region of one thread,
/// or in thread 0 of a polled region (which finishes the work of threads a
/// fork leaves behind). A fork anywhere else would leave a child waiting for
/// threads it does not have.
bool may_run_python() noexcept;

/// In thread 0 of a polled region: is this a child forked inside the region,
/// whose other threads stayed in the parent? Their work is then this
/// thread's to finish.
bool orphaned() noexcept;

/// While it lives, the calling thread runs a region of its own, alone: a
/// region started inside a share (by a call from a signal handler or a
/// callback run there, or a kernel's own nested region), whose barriers are
/// its own and never the enclosing region's.
class Alone {
public:
    Alone() noexcept;
    ~Alone();
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;

private:
    void* outer_;
};

/// Inside a region's share: waits until every thread of the region still in
/// it has come here (a thread whose share has ended, by a failure too, no
/// longer counts). Outside one, returns at once.
void barrier() noexcept;

/// The pool made for the process's board (teams.cpp), and its fork handlers.
Pool* make() noexcept;

/// Workers started and not ended (tests).
unsigned started() noexcept;

}  // namespace sorvane::rt::pool
