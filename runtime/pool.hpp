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
/// to its end, and the order they take the thread numbers 1, 2, … in.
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
    /// this crew's workers. Returns when every one has returned.
    void run(unsigned threads, Entry entry, void* body) noexcept;

private:
    Worker* head_ = nullptr;
    unsigned size_ = 0;
};

/// Is the calling thread inside a share of a region (a region it starts then
/// runs in it alone, as a nested OpenMP region would)?
bool in_share() noexcept;

/// Inside a region's share: waits until every thread of the region has come
/// here. Outside one, returns at once.
void barrier() noexcept;

/// The pool made for the process's board (teams.cpp), and its fork handlers.
Pool* make() noexcept;

/// Workers started and not ended (tests).
unsigned started() noexcept;

}  // namespace sorvane::rt::pool
