#include "cpu_load.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvane::rt {
namespace {

/// The thread ids of the OpenMP threads that have run this module's regions,
/// each in a slot of its own while it lives (0: free). A larger number of
/// such threads than slots counts the rest as other work.
constexpr unsigned kTeamSlots = 1024;
std::atomic<long> g_team[kTeamSlots];
/// One past the highest slot ever taken: the reader scans no further.
std::atomic<unsigned> g_team_end{0};

/// A reading serves every thread for this long: long enough that reading
/// costs a small fraction of the calls it serves (a reading takes a few
/// microseconds per team thread), short enough to follow a load that comes
/// and goes.
constexpr std::int64_t kReadingAge = 20'000'000;  // ns

std::atomic<unsigned> g_free{0};
std::atomic<std::int64_t> g_read_at{0};
/// Held by the one thread that reads; the others take the last reading.
std::atomic<bool> g_reading{false};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Reads a small file whole into `buffer`; returns its length, or -1. No
/// descriptor is kept open between readings: the caller's process may close
/// descriptors it did not open, or count them.
long read_file(const char* path, char* buffer, long size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const long n = ::read(fd, buffer, size - 1);
    ::close(fd);
    if (n >= 0) buffer[n] = '\0';
    return n;
}

/// The machine's runnable tasks now: the fourth field of /proc/loadavg,
/// "R/total"; -1 where it cannot be read.
long runnable_tasks() {
    char text[256];
    if (read_file("/proc/loadavg", text, sizeof text) <= 0) return -1;
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (!p) return -1;
        ++p;
    }
    return std::strtol(p, nullptr, 10);
}

/// Whether thread `tid` of this process is runnable: the state after the
/// last ')' of its stat line is 'R'.
bool runnable(long tid) {
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    if (read_file(path, text, sizeof text) <= 0) return false;
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' && close[2] == 'R';
}

unsigned measure() {
    const long procs = std::max(1, omp_get_num_procs());
    const long all = runnable_tasks();
    if (all < 0) return static_cast<unsigned>(procs);
    long ours = 1;  // the calling thread, reading
    const long self = ::syscall(SYS_gettid);
    const unsigned end = std::min(g_team_end.load(std::memory_order_acquire), kTeamSlots);
    for (unsigned i = 0; i < end; ++i) {
        const long tid = g_team[i].load(std::memory_order_relaxed);
        if (tid != 0 && tid != self && runnable(tid)) ++ours;
    }
    double others = static_cast<double>(std::max(0L, all - ours));
    // Other work spread over the machine; this process sees only its own CPUs.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > procs) others = others * static_cast<double>(procs) / static_cast<double>(online);
    const long busy = static_cast<long>(others + 0.5);
    return static_cast<unsigned>(std::clamp(procs - busy, 1L, procs));
}

/// A team thread's slot: taken when it first runs a region, freed when the
/// thread ends (libgomp ends the threads a smaller team leaves over).
struct TeamSlot {
    unsigned index = kTeamSlots;
    void take() {
        const long tid = ::syscall(SYS_gettid);
        for (unsigned i = 0; i < kTeamSlots; ++i) {
            long expected = 0;
            if (g_team[i].compare_exchange_strong(expected, tid, std::memory_order_relaxed)) {
                index = i;
                unsigned end = g_team_end.load(std::memory_order_relaxed);
                while (end < i + 1 && !g_team_end.compare_exchange_weak(end, i + 1, std::memory_order_release)) {
                }
                return;
            }
        }
        index = kTeamSlots + 1;  // none free: counted as other work, and not tried again
    }
    ~TeamSlot() {
        if (index < kTeamSlots) g_team[index].store(0, std::memory_order_relaxed);
    }
};

}  // namespace

void note_team_thread() noexcept {
    thread_local TeamSlot slot;
    if (slot.index == kTeamSlots) slot.take();
}

unsigned free_cpus() noexcept {
    const std::int64_t now = now_ns();
    const unsigned last = g_free.load(std::memory_order_relaxed);
    if (last != 0 && now - g_read_at.load(std::memory_order_relaxed) < kReadingAge) return last;
    // One thread reads; the others go on with the last reading, if there is one.
    if (g_reading.exchange(true, std::memory_order_acquire)) {
        if (last != 0) return last;
        return static_cast<unsigned>(std::max(1, omp_get_num_procs()));
    }
    const unsigned value = measure();
    g_free.store(value, std::memory_order_relaxed);
    g_read_at.store(now_ns(), std::memory_order_relaxed);
    g_reading.store(false, std::memory_order_release);
    return value;
}

}  // namespace sorvane::rt
