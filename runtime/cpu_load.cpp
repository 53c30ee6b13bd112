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

/// The thread ids of the OpenMP threads numbered 1 … kTeamSlots − 1 (a larger
/// team's threads beyond it count as other work), 0 where none is known.
constexpr unsigned kTeamSlots = 1024;
std::atomic<long> g_team[kTeamSlots];

/// Reads a small file whole into `buffer`; returns its length, or -1.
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
    for (unsigned i = 1; i < kTeamSlots; ++i) {
        const long tid = g_team[i].load(std::memory_order_relaxed);
        if (tid == 0) break;
        if (tid != self && runnable(tid)) ++ours;
    }
    double others = static_cast<double>(std::max(0L, all - ours));
    // Other work spread over the machine; this process sees only its own CPUs.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > procs) others = others * static_cast<double>(procs) / static_cast<double>(online);
    const long busy = static_cast<long>(others + 0.5);
    return static_cast<unsigned>(std::clamp(procs - busy, 1L, procs));
}

}  // namespace

void note_team_thread(unsigned number) noexcept {
    thread_local long tid = 0;
    thread_local unsigned noted = 0;
    if (noted == number || number >= kTeamSlots) return;
    if (tid == 0) tid = ::syscall(SYS_gettid);
    // Slots fill from 1 up, so the reader can stop at the first empty one.
    for (unsigned i = 1; i < number; ++i)
        if (g_team[i].load(std::memory_order_relaxed) == 0) return;
    g_team[number].store(tid, std::memory_order_relaxed);
    noted = number;
}

unsigned free_cpus() noexcept {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point measured{};
    thread_local unsigned value = 0;
    const Clock::time_point now = Clock::now();
    if (value == 0 || now - measured > std::chrono::milliseconds(20)) {
        value = measure();
        measured = now;
    }
    return value;
}

}  // namespace sorvane::rt
