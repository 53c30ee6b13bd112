#include "teams.hpp"

#include "pool.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>

namespace sorvane::rt::teams {

// ---------------------------------------------------------------- the rule

namespace {
/// Other programs' CPUs are counted up from this fraction of a CPU.
constexpr double kSlack = 0.3;
}  // namespace

unsigned available(const Seen& seen) {
    const unsigned cpus = std::max(1u, seen.cpus);
    const double counted = std::ceil(seen.others - kSlack);
    const unsigned others = !(counted > 0.0) ? 0u : counted >= cpus ? cpus : static_cast<unsigned>(counted);
    unsigned left = std::max(1u, cpus - others);
    if (seen.quota != 0) left = std::min(left, seen.quota);
    return left;
}

unsigned choose(std::uint64_t want, const Seen& seen) {
    const unsigned all = available(seen);
    const unsigned left = all > seen.fixed ? all - seen.fixed : 1u;
    const unsigned adapting = seen.promised > seen.fixed ? seen.promised - seen.fixed : 0u;
    const unsigned fair = std::max(1u, left / std::max(1u, seen.calls));
    const unsigned unused = left > adapting ? left - adapting : 0u;
    const unsigned most = std::max(fair, unused);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(want, 1, most));
}

// ---------------------------------------------------------------- the system's readings

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

/// Reads a small file whole into `buffer`; returns its length, or -1. No
/// descriptor is kept open between readings: the caller's process may close
/// descriptors it did not open, or count them.
long read_file(const char* path, char* buffer, long size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    long n = 0;
    while (n < size - 1) {
        const long got = ::read(fd, buffer + n, static_cast<std::size_t>(size - 1 - n));
        if (got <= 0) break;
        n += got;
    }
    ::close(fd);
    buffer[n] = '\0';
    return n;
}

/// The quota of the cgroup directory `dir` in CPUs (v2 cpu.max, v1
/// cfs_quota_us / cfs_period_us); 0 for none.
double directory_quota(const std::string& dir, bool v2) {
    char text[128];
    if (v2) {
        if (read_file((dir + "/cpu.max").c_str(), text, sizeof text) <= 0) return 0.0;
        if (std::strncmp(text, "max", 3) == 0) return 0.0;
        char* end = nullptr;
        const double quota = std::strtod(text, &end);
        const double period = std::strtod(end, nullptr);
        return quota > 0 && period > 0 ? quota / period : 0.0;
    }
    if (read_file((dir + "/cpu.cfs_quota_us").c_str(), text, sizeof text) <= 0) return 0.0;
    const double quota = std::strtod(text, nullptr);
    if (read_file((dir + "/cpu.cfs_period_us").c_str(), text, sizeof text) <= 0) return 0.0;
    const double period = std::strtod(text, nullptr);
    return quota > 0 && period > 0 ? quota / period : 0.0;
}

/// The tightest quota of the cgroup at `path` under each of `mounts` and of
/// its ancestors; 0 for none. A path that is not under a mount (a cgroup
/// namespace shows the process's own cgroup as the mount's root) is read at
/// the mount's root.
double cgroup_quota(std::string path, std::initializer_list<const char*> mounts, bool v2) {
    double tightest = 0.0;
    for (const char* mount : mounts) {
        std::string p = path;
        bool found = false;
        for (;;) {
            const std::string dir = std::string(mount) + (p == "/" ? "" : p);
            if (::access(dir.c_str(), F_OK) == 0) {
                found = true;
                const double q = directory_quota(dir, v2);
                if (q > 0 && (tightest == 0.0 || q < tightest)) tightest = q;
            }
            if (p.empty() || p == "/") break;
            const std::size_t slash = p.rfind('/');
            p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
        }
        if (found) break;
    }
    return tightest;
}

class SystemSource final : public Source {
public:
    std::int64_t now_ns() override { return clock_ns(CLOCK_MONOTONIC); }
    std::int64_t process_cpu_ns() override { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }

    bool cpu_times(std::uint64_t* busy, std::uint64_t* total, unsigned max) override {
        // The per-CPU lines come first; nothing after them is needed.
        static char text[1024 * 160 + 4096];
        const long wanted = std::min<long>(sizeof text, (static_cast<long>(online()) + 2) * 160 + 1024);
        if (read_file("/proc/stat", text, wanted) <= 0) return false;
        bool any = false;
        for (const char* line = text; std::strncmp(line, "cpu", 3) == 0;) {
            // A line the buffer cut short would give a CPU smaller counts.
            const char* next = std::strchr(line, '\n');
            if (!next) break;
            const char* p = line + 3;
            if (*p >= '0' && *p <= '9') {
                char* end = nullptr;
                const unsigned long cpu = std::strtoul(p, &end, 10);
                // user nice system idle iowait irq softirq steal: busy is all but
                // idle and iowait (steal is a hypervisor's other work).
                std::uint64_t field[8] = {};
                p = end;
                for (int i = 0; i < 8; ++i) {
                    field[i] = std::strtoull(p, &end, 10);
                    if (end == p) break;
                    p = end;
                }
                if (cpu < max) {
                    const std::uint64_t idle = field[3] + field[4];
                    const std::uint64_t all = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
                    busy[cpu] = all;
                    total[cpu] = all + idle;
                    any = true;
                }
            }
            line = next + 1;
        }
        return any;
    }

    double ticks() override {
        const long hz = ::sysconf(_SC_CLK_TCK);
        return hz > 0 ? static_cast<double>(hz) : 100.0;
    }

    long runnable() override {
        // The fourth field of /proc/loadavg, "R/total".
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

    unsigned online() override {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<unsigned>(n) : 1u;
    }

    double quota() override {
        char text[4096];
        if (read_file("/proc/self/cgroup", text, sizeof text) <= 0) return 0.0;
        double tightest = 0.0;
        const auto take = [&](double q) {
            if (q > 0 && (tightest == 0.0 || q < tightest)) tightest = q;
        };
        // Lines "id:controllers:path"; v2's is "0::path".
        for (char* line = text; *line;) {
            char* end = std::strchr(line, '\n');
            if (end) *end = '\0';
            char* first = std::strchr(line, ':');
            char* second = first ? std::strchr(first + 1, ':') : nullptr;
            if (second) {
                const std::string controllers(first + 1, second);
                const std::string path(second + 1);
                if (controllers.empty()) {
                    take(cgroup_quota(path, {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}, true));
                } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
                    take(cgroup_quota(path, {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu",
                                             "/sys/fs/cgroup/cpuacct,cpu"},
                                      false));
                }
            }
            if (!end) break;
            line = end + 1;
        }
        return tightest;
    }

    unsigned affinity(unsigned char* mask, unsigned max) override {
        cpu_set_t* set = CPU_ALLOC(max);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(max);
        unsigned count = 0;
        if (::sched_getaffinity(0, size, set) == 0) {
            for (unsigned c = 0; c < max; ++c) {
                mask[c] = CPU_ISSET_S(c, size, set) ? 1 : 0;
                count += mask[c];
            }
        }
        CPU_FREE(set);
        return count;
    }

    long threads(Thread* out, unsigned max) override {
        const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return -1;
        long n = 0;
        alignas(8) char entries[4096];
        for (;;) {
            const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                unsigned short length;
                std::memcpy(&length, entries + at + 16, sizeof length);
                const char* name = entries + at + 19;
                at += length;
                if (name[0] < '0' || name[0] > '9' || static_cast<unsigned long>(n) >= max) continue;
                if (read_thread(name, out[n])) ++n;
            }
        }
        ::close(dir);
        return n;
    }

private:
    /// /proc/self/task/TID/stat: after the name in parentheses (which may
    /// hold spaces and parentheses itself), field 3 is the state, 14 and 15
    /// the user and system time, 39 the CPU it last ran on.
    static bool read_thread(const char* tid, Thread& t) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
        char text[1024];
        if (read_file(path, text, sizeof text) <= 0) return false;
        const char* p = std::strrchr(text, ')');
        if (!p) return false;
        p += 1;
        std::uint64_t field[40] = {};
        char state = '?';
        for (int f = 3; f <= 39; ++f) {
            while (*p == ' ') ++p;
            if (!*p) return false;
            if (f == 3) {
                state = *p;
                while (*p && *p != ' ') ++p;
                continue;
            }
            char* end = nullptr;
            field[f] = std::strtoull(p, &end, 10);
            if (end == p) {
                // A negative field (priority, nice): skip it.
                while (*p && *p != ' ') ++p;
            } else {
                p = end;
            }
        }
        t.tid = std::strtol(tid, nullptr, 10);
        t.ticks = field[14] + field[15];
        t.cpu = static_cast<unsigned>(field[39]);
        t.running = state == 'R';
        return true;
    }

    static std::int64_t clock_ns(clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
    }
};

/// Never destroyed: threads still inside calls as the process exits (daemon
/// threads) decide teams while the destructors run.
union Lasting {
    SystemSource source;
    Lasting() : source() {}
    ~Lasting() {}
};
Lasting g_lasting;
SystemSource& g_system = g_lasting.source;
Source* g_source = &g_lasting.source;

// ---------------------------------------------------------------- the board

constexpr unsigned kMaxCpus = 1024;
constexpr unsigned kWords = kMaxCpus / 64;
constexpr unsigned kRing = 8;
constexpr std::int64_t kMs = 1'000'000;
/// Readings are at least this far apart (and a hundred times what one costs).
constexpr std::int64_t kReadEvery = 25 * kMs;
/// Other programs' load is averaged over at least this much time where the
/// readings kept allow: /proc/stat counts in ticks of 10 ms.
constexpr std::int64_t kWindow = 100 * kMs;
/// Below this a window tells too little; the tasks runnable now stand in.
constexpr std::int64_t kLeastWindow = 20 * kMs;
/// A window longer than this (no call read for a while) averages over a past
/// that says little of now: the tasks runnable now stand in for it too.
constexpr std::int64_t kStaleWindow = 1000 * kMs;
/// A call decides again this long after its first decision (which may have
/// had a short or stale window), then every kRedecide.
constexpr std::int64_t kFirstRedecide = 30 * kMs;
constexpr std::int64_t kRedecide = 100 * kMs;
/// After another call took or gave back a team, a call decides again once
/// this long has passed since its last decision.
constexpr std::int64_t kSettle = 2 * kMs;
/// The quota is read again after this long.
constexpr std::int64_t kQuotaEvery = kSecond;
/// Running calls whose CPUs are kept on the board; calls beyond count as if
/// they shared every CPU.
constexpr unsigned kHoldSlots = 256;
/// The process's threads whose CPU time is followed one by one.
constexpr unsigned kThreads = 1024;

/// A set of CPUs, one bit each.
struct Mask {
    std::uint64_t words[kWords] = {};
    bool has(unsigned c) const { return (words[c / 64] >> (c % 64)) & 1u; }
    void add(unsigned c) { words[c / 64] |= std::uint64_t{1} << (c % 64); }
};

struct Snapshot {
    std::int64_t at = 0;
    std::int64_t own = 0;         // process CPU time, ns
    unsigned cpus = 0;            // entries of busy and total read
    bool attributed = false;      // own_cpu holds the process's time per CPU
    std::uint64_t busy[kMaxCpus];
    std::uint64_t total[kMaxCpus];
    std::uint64_t own_cpu[kMaxCpus];  // the process's busy time on each CPU, ticks (from its threads)
};

/// A running call's team and the CPUs of the thread that runs it.
struct HoldSlot {
    std::atomic<bool> used{false};
    std::atomic<bool> fixed{false};
    std::atomic<unsigned> team{0};
    std::atomic<std::uint64_t> cpus[kWords];
};

/// A thread of the process at the last reading, and its CPU time then.
struct Followed {
    long tid;
    std::uint64_t ticks;
};

}  // namespace

struct Board {
    // Modules take another module's board only when these match, so a change
    // of this layout can never be misread.
    std::uint32_t magic = kMagic;
    std::uint32_t size = sizeof(Board);
    std::atomic<unsigned> generation{0};     // changed whenever a call takes, changes or gives back a team
    std::atomic<unsigned> forks{0};          // forks this process is a child of since the board was made
    std::atomic<std::int64_t> next_reading{0};
    std::atomic<unsigned> readings{0};       // changed by every reading (and whatever forgets them)
    std::atomic<unsigned> free{0};           // available() at the last look, without the calls
    std::atomic<unsigned> slots_used{0};     // hold slots [0, slots_used) have been taken
    std::atomic<unsigned> unslotted_calls{0};  // calls without a slot (all slots taken) and their threads
    std::atomic<unsigned> unslotted_promised{0};
    std::atomic<unsigned> unslotted_fixed{0};
    HoldSlot holds[kHoldSlots];
    pool::Pool* pool = nullptr;              // the worker threads of every call's regions
    std::atomic<bool> attribute{false};      // a call's CPUs are not all CPUs: follow the process's threads
    std::mutex mutex;                        // the readings and the estimate below
    Snapshot ring[kRing];
    unsigned count = 0;                      // snapshots kept
    unsigned newest = 0;
    bool estimated = false;                  // busy, own and window hold an estimate
    bool own_per_cpu = false;                // own_cpu holds one too
    float busy[kMaxCpus] = {};               // each CPU's busy fraction over the window
    float own_cpu[kMaxCpus] = {};            // the process's share of it
    double own = 0.0;                        // CPUs the process used over the window
    std::int64_t window = 0;
    long runnable = -1;                      // the machine's runnable tasks at the last reading
    long own_running = -1;                   // of those, the process's (-1: not read)
    unsigned online = 1;
    double quota = 0.0;
    bool quota_read = false;
    std::int64_t quota_at = 0;
    std::uint64_t own_ticks[kMaxCpus] = {};  // the process's busy time on each CPU so far, ticks
    Followed followed[kThreads];             // its threads at the last reading, by tid
    unsigned followed_count = 0;
    bool following = false;                  // followed holds a reading
    Source::Thread threads[kThreads];        // scratch of a reading

    static constexpr std::uint32_t kMagic = 0x5445414f;  // layout 3
};

namespace {

// Set once, at the first module's import or the first region outside the
// interpreter, and read by every call after.
std::atomic<Board*> g_board{nullptr};
std::once_flag g_local_once;

/// After fork the child has one thread: no call runs, no reader holds the
/// lock, and the process CPU clock starts again.
void forget_in_child() {
    Board* b = g_board.load(std::memory_order_acquire);
    if (!b) return;
    new (&b->mutex) std::mutex;
    for (HoldSlot& slot : b->holds) slot.used.store(false, std::memory_order_relaxed);
    b->slots_used.store(0, std::memory_order_relaxed);
    b->unslotted_calls.store(0, std::memory_order_relaxed);
    b->unslotted_promised.store(0, std::memory_order_relaxed);
    b->unslotted_fixed.store(0, std::memory_order_relaxed);
    b->generation.fetch_add(1, std::memory_order_relaxed);
    // The forking thread's call still holds a team counted on the parent's
    // board: this tells it apart.
    b->forks.fetch_add(1, std::memory_order_relaxed);
    b->next_reading.store(0, std::memory_order_relaxed);
    b->readings.fetch_add(1, std::memory_order_relaxed);
    b->count = 0;
    b->estimated = false;
    b->following = false;
    b->own_running = -1;
}

Board* make_board() {
    Board* b = new (std::nothrow) Board;
    if (!b) return nullptr;
    b->pool = pool::make();
    if (!b->pool) {
        delete b;
        return nullptr;
    }
    ::pthread_atfork(nullptr, nullptr, forget_in_child);
    return b;
}

/// The shared board, or one of this module's own outside the interpreter
/// (code that links the runtime without a module).
Board& board() {
    Board* b = g_board.load(std::memory_order_acquire);
    if (!b) {
        std::call_once(g_local_once, [] {
            if (!g_board.load(std::memory_order_acquire)) g_board.store(make_board(), std::memory_order_release);
        });
        b = g_board.load(std::memory_order_acquire);
    }
    if (!b) std::abort();  // a board and its pool, some 700 KB allocated once: nothing runs without them
    return *b;
}

/// Reads the process's threads: how many run now, and, when followed, the CPU
/// time each added since the last reading, put on the CPU it last ran on
/// (own_ticks). Returns whether own_ticks now holds a whole interval. Under
/// the lock.
bool read_threads(Board& b, Source& source, bool follow) {
    const long n = source.threads(b.threads, kThreads);
    if (n < 0) {
        b.own_running = -1;
        b.following = false;
        return false;
    }
    Source::Thread* threads = b.threads;
    long running = 0;
    for (long i = 0; i < n; ++i) running += threads[i].running ? 1 : 0;
    b.own_running = running;
    if (!follow) {
        b.following = false;
        return false;
    }
    std::sort(threads, threads + n, [](const Source::Thread& x, const Source::Thread& y) { return x.tid < y.tid; });
    const bool whole = b.following;
    unsigned k = 0;
    for (long i = 0; i < n; ++i) {
        const Source::Thread& t = threads[i];
        while (k < b.followed_count && b.followed[k].tid < t.tid) ++k;
        // A thread not seen at the last reading started since: all its time
        // is new.
        const std::uint64_t before = k < b.followed_count && b.followed[k].tid == t.tid ? b.followed[k].ticks : 0;
        if (whole && t.ticks > before && t.cpu < kMaxCpus) b.own_ticks[t.cpu] += t.ticks - before;
    }
    for (long i = 0; i < n; ++i) b.followed[i] = {threads[i].tid, threads[i].ticks};
    b.followed_count = static_cast<unsigned>(n);
    b.following = true;
    return whole;
}

/// Takes a snapshot and, from it and the one kWindow before (or the oldest
/// kept), each CPU's busy fraction and the process's CPUs. Under the lock.
void read_now(Board& b, Source& source, std::int64_t now) {
    const std::int64_t started = source.now_ns();
    Snapshot& s = b.ring[b.count == 0 ? 0 : (b.newest + 1) % kRing];
    s.at = now;
    s.own = source.process_cpu_ns();
    std::fill(s.busy, s.busy + kMaxCpus, 0);
    std::fill(s.total, s.total + kMaxCpus, 0);
    b.online = std::min(kMaxCpus, std::max(1u, source.online()));
    const bool read = source.cpu_times(s.busy, s.total, kMaxCpus);
    s.cpus = read ? kMaxCpus : 0;
    b.runnable = source.runnable();
    if (!b.quota_read || now - b.quota_at >= kQuotaEvery) {
        b.quota_read = true;
        b.quota = source.quota();
        b.quota_at = now;
    }
    const Snapshot* base = nullptr;
    if (read) {
        for (unsigned i = 1; i <= std::min(b.count, kRing - 1); ++i) {
            const Snapshot& old = b.ring[(b.newest + kRing + 1 - i) % kRing];
            if (old.cpus == 0) break;
            base = &old;
            if (now - old.at >= kWindow) break;
        }
    }
    // A window too short or too old leaves the guess from the tasks
    // runnable now, which needs the process's own running threads.
    const bool usable = base && now - base->at >= kLeastWindow && now - base->at <= kStaleWindow;
    const bool follow = b.attribute.load(std::memory_order_relaxed);
    s.attributed = (follow || !usable) && read_threads(b, source, follow) && read;
    if (s.attributed) std::copy(b.own_ticks, b.own_ticks + kMaxCpus, s.own_cpu);
    if (!read) {
        b.count = 0;
        b.estimated = false;
    } else {
        b.newest = b.count == 0 ? 0 : (b.newest + 1) % kRing;
        b.count = std::min(b.count + 1, kRing);
        b.estimated = usable;
        if (b.estimated) {
            const double wall = static_cast<double>(now - base->at);
            const double per_tick = static_cast<double>(kSecond) / source.ticks();
            for (unsigned c = 0; c < kMaxCpus; ++c) {
                const std::uint64_t busy = s.busy[c] >= base->busy[c] ? s.busy[c] - base->busy[c] : 0;
                b.busy[c] = static_cast<float>(static_cast<double>(busy) * per_tick / wall);
            }
            b.own = static_cast<double>(s.own - base->own) / wall;
            b.own_per_cpu = s.attributed && base->attributed;
            if (b.own_per_cpu)
                for (unsigned c = 0; c < kMaxCpus; ++c) {
                    const std::uint64_t own = s.own_cpu[c] >= base->own_cpu[c] ? s.own_cpu[c] - base->own_cpu[c] : 0;
                    b.own_cpu[c] = static_cast<float>(static_cast<double>(own) * per_tick / wall);
                }
            b.window = now - base->at;
        }
    }
    b.readings.fetch_add(1, std::memory_order_release);
    const std::int64_t cost = source.now_ns() - started;
    b.next_reading.store(now + std::max(kReadEvery, 100 * cost), std::memory_order_relaxed);
}

/// CPUs of `mask` (`cpus` of them) that other programs kept busy, from the
/// last estimate. Under the lock.
double others_on(const Board& b, const Mask& mask, unsigned cpus) {
    if (!b.estimated) {
        // No usable window: the machine's runnable tasks now, less the
        // process's own (this thread among them), as if spread evenly over
        // the machine.
        if (b.runnable < 0) return 0.0;
        const long own = b.own_running >= 1 ? b.own_running : 1;
        return static_cast<double>(std::max(0L, b.runnable - own)) * cpus / std::max(1u, b.online);
    }
    double busy = 0.0, outside = 0.0;
    for (unsigned c = 0; c < kMaxCpus; ++c) {
        if (mask.has(c))
            busy += b.busy[c];
        else
            outside += b.own_cpu[c];
    }
    // The process's own time counts where it ran: all of it (the process
    // clock, exact) less what its threads ran on other CPUs where they were
    // followed. Threads' times come in whole clock ticks, so a process whose
    // threads all ran on these CPUs keeps the exact figure.
    double own = b.own;
    if (b.own_per_cpu && cpus < b.online) own = std::max(0.0, own - outside);
    return std::max(0.0, busy - own);
}

/// What a thread sees: its CPUs and the estimate for them.
struct Look {
    Seen seen;
    Mask mask;
    std::uint64_t digest = 0;
    unsigned online = 1;  // CPUs online at the reading it was made from
};

/// What the calling thread sees now, the calls aside; a reading is made
/// first when one is due.
const Look& look(Board& b, Source& source, std::int64_t now) {
    // What this thread saw last, while no reading has come since and for a
    // reading's time at most (its CPUs may change): a stream of short calls
    // then costs a clock read and a few atomics a call, no system call.
    thread_local struct {
        const Board* board = nullptr;
        unsigned readings = 0;
        std::int64_t at = 0;
        Look look;
    } last;
    const unsigned readings = b.readings.load(std::memory_order_acquire);
    if (last.board == &b && last.readings == readings && now >= last.at && now - last.at < kReadEvery &&
        now < b.next_reading.load(std::memory_order_relaxed))
        return last.look;
    unsigned char cpu[kMaxCpus];
    Look seen;
    unsigned cpus = source.affinity(cpu, kMaxCpus);
    if (cpus == 0) {
        cpus = std::min(kMaxCpus, std::max(1u, source.online()));
        std::fill(cpu, cpu + kMaxCpus, 0);
        std::fill(cpu, cpu + cpus, 1);
    }
    for (unsigned c = 0; c < kMaxCpus; ++c)
        if (cpu[c]) seen.mask.add(c);
    seen.digest = 0xcbf29ce484222325u;
    for (std::uint64_t w : seen.mask.words) seen.digest = (seen.digest ^ w) * 0x100000001b3u;
    seen.seen.cpus = cpus;
    // A thread that may not run on every CPU needs the process's time per
    // CPU from the next reading on.
    if (cpus < std::min(kMaxCpus, source.online()) && !b.attribute.load(std::memory_order_relaxed))
        b.attribute.store(true, std::memory_order_relaxed);
    unsigned seen_readings;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (now >= b.next_reading.load(std::memory_order_relaxed)) read_now(b, source, now);
        seen.seen.others = others_on(b, seen.mask, cpus);
        seen.online = b.online;
        if (b.quota > 0) seen.seen.quota = static_cast<unsigned>(std::max(1.0, std::floor(b.quota)));
        seen_readings = b.readings.load(std::memory_order_relaxed);
    }
    b.free.store(available(seen.seen), std::memory_order_relaxed);
    last.board = &b;
    last.readings = seen_readings;
    last.at = now;
    last.look = seen;
    return last.look;
}

/// Counts a call's team on the board with the CPUs it may use, or its change
/// (`fixed`: a team that cannot change).
void take(Board& b, Hold& hold, unsigned team, const Mask& mask, std::int64_t now, bool fixed = false) {
    if (!hold.held) {
        // A free slot, or none: then the call counts against every other.
        hold.slot = -1;
        const unsigned used = b.slots_used.load(std::memory_order_acquire);
        for (unsigned i = 0; i < kHoldSlots; ++i) {
            bool free = false;
            if (b.holds[i].used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
                hold.slot = static_cast<int>(i);
                if (i >= used) {
                    unsigned u = b.slots_used.load(std::memory_order_relaxed);
                    while (u < i + 1 && !b.slots_used.compare_exchange_weak(u, i + 1, std::memory_order_acq_rel)) {
                    }
                }
                break;
            }
        }
        if (hold.slot < 0) b.unslotted_calls.fetch_add(1, std::memory_order_relaxed);
        hold.held = true;
        hold.team = 0;
        hold.forks = b.forks.load(std::memory_order_relaxed);
    }
    if (hold.slot >= 0) {
        HoldSlot& slot = b.holds[hold.slot];
        for (unsigned w = 0; w < kWords; ++w) slot.cpus[w].store(mask.words[w], std::memory_order_relaxed);
        slot.fixed.store(fixed, std::memory_order_relaxed);
        slot.team.store(team, std::memory_order_release);
    } else {
        // Modular: a smaller team subtracts.
        b.unslotted_promised.fetch_add(team - hold.team, std::memory_order_relaxed);
        if (fixed || hold.fixed) b.unslotted_fixed.fetch_add((fixed ? team : 0u) - (hold.fixed ? hold.team : 0u),
                                                             std::memory_order_relaxed);
    }
    hold.generation = team != hold.team || fixed != hold.fixed
                          ? b.generation.fetch_add(1, std::memory_order_relaxed) + 1
                          : b.generation.load(std::memory_order_relaxed);
    hold.fixed = fixed;
    if (hold.team == 0) hold.first = now;
    hold.next = now + (hold.team == 0 ? kFirstRedecide : kRedecide);
    hold.team = team;
    hold.at = now;
}

/// The other running calls as the call of `hold` on the CPUs `mask` meets
/// them: a call on other CPUs counts not at all, one that shares some of them
/// with as many of its threads as it has CPUs there.
void count_others(const Board& b, const Hold& hold, const Mask& mask, unsigned online, Seen& seen) {
    const unsigned words = (std::min(online, kMaxCpus) + 63) / 64;
    unsigned promised = 0, fixed = 0, calls = 0;
    const unsigned used = std::min(b.slots_used.load(std::memory_order_acquire), kHoldSlots);
    for (unsigned i = 0; i < used; ++i) {
        const HoldSlot& slot = b.holds[i];
        if (static_cast<int>(i) == hold.slot || !slot.used.load(std::memory_order_acquire)) continue;
        const unsigned team = slot.team.load(std::memory_order_acquire);
        if (team == 0) continue;
        unsigned shared = 0;
        for (unsigned w = 0; w < words; ++w)
            shared += static_cast<unsigned>(std::popcount(slot.cpus[w].load(std::memory_order_relaxed) & mask.words[w]));
        if (shared == 0) continue;
        const unsigned counted = std::min(team, shared);
        promised += counted;
        if (slot.fixed.load(std::memory_order_relaxed))
            fixed += counted;
        else
            ++calls;
    }
    // Calls without a slot, this one aside.
    const bool unslotted = hold.held && hold.slot < 0;
    const unsigned others = b.unslotted_calls.load(std::memory_order_relaxed) - (unslotted ? 1u : 0u);
    const unsigned others_promised =
        b.unslotted_promised.load(std::memory_order_relaxed) - (unslotted ? hold.team : 0u);
    const unsigned others_fixed =
        b.unslotted_fixed.load(std::memory_order_relaxed) - (unslotted && hold.fixed ? hold.team : 0u);
    seen.promised = promised + others_promised;
    seen.fixed = std::min(seen.promised, fixed + others_fixed);
    // Unslotted calls are counted as changeable ones: a slot's kind is
    // known, theirs in sum only.
    seen.calls = calls + (others > 0 ? others : 0u) + 1;
}

}  // namespace

Source& system_source() { return g_system; }

void use_source(Source* source) {
    Board& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    g_source = source ? source : &g_system;
    b.count = 0;
    b.estimated = false;
    b.runnable = -1;
    b.own_running = -1;
    b.following = false;
    b.attribute.store(false, std::memory_order_relaxed);
    b.quota = 0.0;
    b.quota_read = false;
    b.next_reading.store(0, std::memory_order_relaxed);
    b.readings.fetch_add(1, std::memory_order_relaxed);
}

namespace {

/// Is the hold one counted on the board of the parent of this forked child?
/// The board forgot it then: the call takes a team again.
bool stale(const Board& b, const Hold& hold) {
    return hold.held && hold.forks != b.forks.load(std::memory_order_relaxed);
}

void forget_if_stale(const Board& b, Hold& hold) {
    if (stale(b, hold)) hold = Hold{};
}

}  // namespace

bool due(const Hold& hold) noexcept {
    if (hold.team == 0 || stale(board(), hold)) return true;
    if (hold.fixed) return false;
    const std::int64_t now = g_source->now_ns();
    if (now >= hold.next) return true;
    return board().generation.load(std::memory_order_relaxed) != hold.generation && now - hold.at >= kSettle;
}

unsigned decide(Hold& hold, std::uint64_t want) noexcept {
    Board& b = board();
    forget_if_stale(b, hold);
    Source& source = *g_source;
    const std::int64_t now = source.now_ns();
    const Look& seen = look(b, source, now);
    Seen with_calls = seen.seen;
    count_others(b, hold, seen.mask, seen.online, with_calls);
    unsigned team = choose(want, with_calls);
    if (hold.team != 0 && now < hold.next) {
        // Early, because another call started or ended: only ever smaller,
        // and the regular time kept, so that a stream of short calls beside
        // a long one does not make its team shrink and grow every few
        // milliseconds.
        team = std::min(team, hold.team);
        const std::int64_t next = hold.next;
        take(b, hold, team, seen.mask, now);
        hold.next = next;
        return team;
    }
    take(b, hold, team, seen.mask, now);
    return team;
}

void hold_fixed(Hold& hold, unsigned team) noexcept {
    Board& b = board();
    forget_if_stale(b, hold);
    if (hold.held && hold.fixed && hold.team == team) return;
    Source& source = *g_source;
    const std::int64_t now = source.now_ns();
    const Look& seen = look(b, source, now);
    take(b, hold, team, seen.mask, now, true);
    hold.next = std::numeric_limits<std::int64_t>::max();
}

void release(Hold& hold) noexcept {
    Board& b = board();
    forget_if_stale(b, hold);
    if (!hold.held) return;
    if (hold.slot >= 0) {
        HoldSlot& slot = b.holds[hold.slot];
        slot.team.store(0, std::memory_order_relaxed);
        slot.used.store(false, std::memory_order_release);
    } else {
        b.unslotted_calls.fetch_sub(1, std::memory_order_relaxed);
        b.unslotted_promised.fetch_sub(hold.team, std::memory_order_relaxed);
        if (hold.fixed) b.unslotted_fixed.fetch_sub(hold.team, std::memory_order_relaxed);
    }
    b.generation.fetch_add(1, std::memory_order_relaxed);
    hold.held = false;
    hold.fixed = false;
    hold.team = 0;
    hold.slot = -1;
}

unsigned cpus() noexcept {
    Source& source = *g_source;
    return look(board(), source, source.now_ns()).seen.cpus;
}

CpuSet cpu_set() noexcept {
    Source& source = *g_source;
    const Look& seen = look(board(), source, source.now_ns());
    return {seen.mask.words, kWords, seen.digest};
}

void* pool() noexcept { return board().pool; }

unsigned free_cpus() noexcept {
    const unsigned last = board().free.load(std::memory_order_relaxed);
    if (last != 0) return last;
    Board& b = board();
    Source& source = *g_source;
    return available(look(b, source, source.now_ns()).seen);
}

void prime() noexcept {
    Source& source = *g_source;
    look(board(), source, source.now_ns());
}

void* attach(void* shared) noexcept {
    if (Board* b = g_board.load(std::memory_order_acquire)) return b;
    auto* other = static_cast<Board*>(shared);
    if (other && other->magic == Board::kMagic && other->size == sizeof(Board)) {
        g_board.store(other, std::memory_order_release);
        return other;
    }
    std::call_once(g_local_once, [] {
        if (!g_board.load(std::memory_order_acquire)) g_board.store(make_board(), std::memory_order_release);
    });
    return g_board.load(std::memory_order_acquire);
}

}  // namespace sorvane::rt::teams
