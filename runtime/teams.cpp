#include "teams.hpp"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    unsigned most = std::max(fair, unused);
    if (seen.room != 0) most = std::min(most, seen.room);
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

    unsigned openmp_cpus() override { return start_cpus_; }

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

private:
    // Read when the first module loads, just after the OpenMP runtime started.
    unsigned start_cpus_ = static_cast<unsigned>(std::max(1, omp_get_num_procs()));

    static std::int64_t clock_ns(clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
    }
};

SystemSource g_system;
Source* g_source = &g_system;

// ---------------------------------------------------------------- the board

constexpr unsigned kMaxCpus = 1024;
constexpr unsigned kRing = 8;
constexpr std::int64_t kMs = 1'000'000;
/// Readings are at least this far apart (and a hundred times what one costs).
constexpr std::int64_t kReadEvery = 25 * kMs;
/// Other programs' load is averaged over at least this much time where the
/// readings kept allow: /proc/stat counts in ticks of 10 ms.
constexpr std::int64_t kWindow = 100 * kMs;
/// Below this a window tells too little; the machine's runnable tasks stand
/// in.
constexpr std::int64_t kLeastWindow = 20 * kMs;
/// A window longer than this (no call read for a while) may hold load that
/// has gone since: it counts no more than the tasks runnable now.
constexpr std::int64_t kStaleWindow = 1000 * kMs;
/// A call decides again this long after its first decision (which may have
/// had a short or stale window), then every kRedecide.
constexpr std::int64_t kFirstRedecide = 30 * kMs;
constexpr std::int64_t kRedecide = 100 * kMs;
/// A call that ran this long gives its pool back at its end: a new one costs
/// some 50 µs a thread on a virtual machine, under 1 % of such a call.
constexpr std::int64_t kKeepPool = 50 * kMs;
/// After another call took or gave back a team, a call decides again once
/// this long has passed since its last decision.
constexpr std::int64_t kSettle = 2 * kMs;
/// The quota is read again after this long.
constexpr std::int64_t kQuotaEvery = kSecond;

/// Threads whose pools are counted one by one; the rest count as none.
constexpr unsigned kPoolSlots = 512;

/// The pool of one thread that starts regions.
struct PoolSlot {
    std::atomic<bool> used{false};
    std::atomic<unsigned> threads{0};  // the pool's threads, the one that starts them aside
};

struct Snapshot {
    std::int64_t at = 0;
    std::int64_t own = 0;  // process CPU time
    unsigned cpus = 0;     // entries of busy and total read
    std::uint64_t busy[kMaxCpus];
    std::uint64_t total[kMaxCpus];
};

}  // namespace

struct Board {
    // Modules take another module's board only when these match, so a change
    // of this layout can never be misread.
    std::uint32_t magic = kMagic;
    std::uint32_t size = sizeof(Board);
    std::atomic<unsigned> calls{0};          // running calls that hold a team
    std::atomic<unsigned> promised{0};       // threads those teams hold
    std::atomic<unsigned> fixed_calls{0};    // of those calls, the ones whose team is the count asked for
    std::atomic<unsigned> fixed{0};          // and their threads
    std::atomic<unsigned> generation{0};     // changed whenever a call takes, changes or gives back a team
    std::atomic<std::int64_t> next_reading{0};
    std::atomic<unsigned> readings{0};       // changed by every reading (and whatever forgets them)
    std::atomic<unsigned> free{0};           // available() at the last look, without the calls
    std::atomic<unsigned> pooled{0};         // threads kept in the pools of the process's threads
    bool has_key = false;
    pthread_key_t pool_key{};                // each thread's PoolSlot, freed when the thread ends
    PoolSlot pools[kPoolSlots];
    std::mutex mutex;                        // the readings and the estimate below
    Snapshot ring[kRing];
    unsigned count = 0;                      // snapshots kept
    unsigned newest = 0;
    bool estimated = false;                  // busy, own and window hold an estimate
    float busy[kMaxCpus] = {};               // each CPU's busy fraction over the window
    double own = 0.0;                        // CPUs the process used over the window
    std::int64_t window = 0;
    long runnable = -1;                      // the machine's runnable tasks at the last reading
    unsigned online = 1;
    double quota = 0.0;
    bool quota_read = false;
    std::int64_t quota_at = 0;

    static constexpr std::uint32_t kMagic = 0x5445414d;  // layout 1
};

namespace {

Board* g_board = nullptr;
std::once_flag g_local_once;

/// After fork the child has one thread: no call runs, no reader holds the
/// lock, and the process CPU clock starts again.
void forget_in_child() {
    Board* b = g_board;
    if (!b) return;
    new (&b->mutex) std::mutex;
    b->calls.store(0, std::memory_order_relaxed);
    b->promised.store(0, std::memory_order_relaxed);
    b->fixed_calls.store(0, std::memory_order_relaxed);
    b->fixed.store(0, std::memory_order_relaxed);
    // The pools of the parent's threads are not the child's, nor their slots:
    // only the forking thread lives on.
    b->pooled.store(0, std::memory_order_relaxed);
    const void* mine = b->has_key ? ::pthread_getspecific(b->pool_key) : nullptr;
    for (PoolSlot& slot : b->pools) {
        slot.threads.store(0, std::memory_order_relaxed);
        if (&slot != mine) slot.used.store(false, std::memory_order_relaxed);
    }
    b->generation.fetch_add(1, std::memory_order_relaxed);
    b->next_reading.store(0, std::memory_order_relaxed);
    b->readings.fetch_add(1, std::memory_order_relaxed);
    b->count = 0;
    b->estimated = false;
}

/// A thread ends, and its pool with it.
void end_of_thread(void* p) {
    auto* slot = static_cast<PoolSlot*>(p);
    const unsigned threads = slot->threads.exchange(0, std::memory_order_relaxed);
    if (threads != 0 && g_board) g_board->pooled.fetch_sub(threads, std::memory_order_relaxed);
    slot->used.store(false, std::memory_order_release);
}

Board* make_board() {
    Board* b = new (std::nothrow) Board;
    if (!b) return nullptr;
    b->has_key = ::pthread_key_create(&b->pool_key, end_of_thread) == 0;
    ::pthread_atfork(nullptr, nullptr, forget_in_child);
    return b;
}

/// The calling thread's pool slot; with `make`, one is taken if it has none.
PoolSlot* pool_slot(Board& b, bool make) {
    if (!b.has_key) return nullptr;
    auto* slot = static_cast<PoolSlot*>(::pthread_getspecific(b.pool_key));
    if (slot || !make) return slot;
    for (PoolSlot& candidate : b.pools) {
        bool free = false;
        if (candidate.used.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            candidate.threads.store(0, std::memory_order_relaxed);
            if (::pthread_setspecific(b.pool_key, &candidate) != 0) {
                candidate.used.store(false, std::memory_order_release);
                return nullptr;
            }
            return &candidate;
        }
    }
    return nullptr;
}

/// The calling thread's pool now keeps `threads` threads.
void set_pool(Board& b, unsigned threads) {
    PoolSlot* slot = pool_slot(b, threads != 0);
    if (!slot) return;
    const unsigned before = slot->threads.exchange(threads, std::memory_order_relaxed);
    if (before != threads) b.pooled.fetch_add(threads - before, std::memory_order_relaxed);  // modular
}

/// The shared board, or one of this module's own outside the interpreter
/// (code that links the runtime without a module).
Board& board() {
    if (!g_board) std::call_once(g_local_once, [] {
            if (!g_board) g_board = make_board();
        });
    if (!g_board) std::abort();  // a board is 140 KB, allocated once; nothing can run without it
    return *g_board;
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
    if (!read) {
        b.count = 0;
        b.estimated = false;
    } else {
        const Snapshot* base = nullptr;
        for (unsigned i = 1; i <= std::min(b.count, kRing - 1); ++i) {
            const Snapshot& old = b.ring[(b.newest + kRing + 1 - i) % kRing];
            if (old.cpus == 0) break;
            base = &old;
            if (now - old.at >= kWindow) break;
        }
        b.newest = b.count == 0 ? 0 : (b.newest + 1) % kRing;
        b.count = std::min(b.count + 1, kRing);
        b.estimated = base && now - base->at >= kLeastWindow;
        if (b.estimated) {
            const double wall = static_cast<double>(now - base->at);
            const double per_tick = static_cast<double>(kSecond) / source.ticks();
            for (unsigned c = 0; c < kMaxCpus; ++c) {
                const std::uint64_t busy = s.busy[c] >= base->busy[c] ? s.busy[c] - base->busy[c] : 0;
                b.busy[c] = static_cast<float>(static_cast<double>(busy) * per_tick / wall);
            }
            b.own = static_cast<double>(s.own - base->own) / wall;
            b.window = now - base->at;
        }
    }
    b.readings.fetch_add(1, std::memory_order_release);
    const std::int64_t cost = source.now_ns() - started;
    b.next_reading.store(now + std::max(kReadEvery, 100 * cost), std::memory_order_relaxed);
}

/// CPUs of `mask` that other programs kept busy, from the last estimate.
/// Under the lock.
double others_on(const Board& b, const unsigned char* mask, unsigned cpus) {
    if (!b.estimated) {
        // No window yet: the machine's runnable tasks now, but this thread,
        // as if spread evenly over the machine.
        if (b.runnable < 0) return 0.0;
        return static_cast<double>(std::max(0L, b.runnable - 1)) * cpus / std::max(1u, b.online);
    }
    double busy = 0.0;
    for (unsigned c = 0; c < kMaxCpus; ++c)
        if (mask[c]) busy += b.busy[c];
    double others = std::max(0.0, busy - b.own);
    if (b.window > kStaleWindow && b.runnable >= 0) others = std::min(others, static_cast<double>(b.runnable - 1));
    return std::max(0.0, others);
}

/// What the calling thread sees now, the calls aside; a reading is made
/// first when one is due.
Seen look(Board& b, Source& source, std::int64_t now) {
    // What this thread saw last, while no reading has come since and for a
    // reading's time at most (its CPUs may change): a stream of short calls
    // then costs a clock read and a few atomics a call, no system call.
    thread_local struct {
        const Board* board = nullptr;
        unsigned readings = 0;
        std::int64_t at = 0;
        Seen seen;
    } last;
    const unsigned readings = b.readings.load(std::memory_order_acquire);
    if (last.board == &b && last.readings == readings && now >= last.at && now - last.at < kReadEvery &&
        now < b.next_reading.load(std::memory_order_relaxed))
        return last.seen;
    unsigned char mask[kMaxCpus];
    Seen seen;
    unsigned cpus = source.affinity(mask, kMaxCpus);
    if (cpus == 0) {
        cpus = std::min(kMaxCpus, std::max(1u, source.online()));
        std::fill(mask, mask + kMaxCpus, 0);
        std::fill(mask, mask + cpus, 1);
    }
    seen.cpus = cpus;
    unsigned seen_readings;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (now >= b.next_reading.load(std::memory_order_relaxed)) read_now(b, source, now);
        seen.others = others_on(b, mask, cpus);
        if (b.quota > 0) seen.quota = static_cast<unsigned>(std::max(1.0, std::floor(b.quota)));
        seen_readings = b.readings.load(std::memory_order_relaxed);
    }
    b.free.store(available(seen), std::memory_order_relaxed);
    last.board = &b;
    last.readings = seen_readings;
    last.at = now;
    last.seen = seen;
    return seen;
}

/// Counts a call's team on the board, or its change (`fixed`: a team that
/// cannot change, counted apart).
void take(Board& b, Hold& hold, unsigned team, std::int64_t now, bool fixed = false) {
    if (hold.held && hold.fixed != fixed) {
        // From one kind to the other: given back, then taken anew.
        (hold.fixed ? b.fixed_calls : b.calls).fetch_sub(1, std::memory_order_relaxed);
        b.promised.fetch_sub(hold.team, std::memory_order_relaxed);
        if (hold.fixed) b.fixed.fetch_sub(hold.team, std::memory_order_relaxed);
        hold.held = false;
    }
    hold.fixed = fixed;
    if (!hold.held) {
        (fixed ? b.fixed_calls : b.calls).fetch_add(1, std::memory_order_relaxed);
        b.promised.fetch_add(team, std::memory_order_relaxed);
        if (fixed) b.fixed.fetch_add(team, std::memory_order_relaxed);
        hold.held = true;
        hold.generation = b.generation.fetch_add(1, std::memory_order_relaxed) + 1;
    } else if (team != hold.team) {
        // Modular: a smaller team subtracts.
        b.promised.fetch_add(team - hold.team, std::memory_order_relaxed);
        if (fixed) b.fixed.fetch_add(team - hold.team, std::memory_order_relaxed);
        hold.generation = b.generation.fetch_add(1, std::memory_order_relaxed) + 1;
    } else {
        hold.generation = b.generation.load(std::memory_order_relaxed);
    }
    if (hold.team == 0) hold.first = now;
    hold.next = now + (hold.team == 0 ? kFirstRedecide : kRedecide);
    hold.team = team;
    hold.at = now;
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
    b.quota = 0.0;
    b.quota_read = false;
    b.next_reading.store(0, std::memory_order_relaxed);
    b.readings.fetch_add(1, std::memory_order_relaxed);
}

bool due(const Hold& hold) noexcept {
    if (hold.team == 0) return true;
    if (hold.fixed) return false;
    const std::int64_t now = g_source->now_ns();
    if (now >= hold.next) return true;
    return board().generation.load(std::memory_order_relaxed) != hold.generation && now - hold.at >= kSettle;
}

unsigned decide(Hold& hold, std::uint64_t want) noexcept {
    Board& b = board();
    Source& source = *g_source;
    const std::int64_t now = source.now_ns();
    Seen seen = look(b, source, now);
    const unsigned mine = hold.held ? hold.team : 0u;
    const unsigned promised = b.promised.load(std::memory_order_relaxed);
    seen.promised = promised > mine ? promised - mine : 0u;
    const unsigned fixed = b.fixed.load(std::memory_order_relaxed);
    const unsigned mine_fixed = hold.held && hold.fixed ? hold.team : 0u;
    seen.fixed = std::min(seen.promised, fixed > mine_fixed ? fixed - mine_fixed : 0u);
    seen.calls = b.calls.load(std::memory_order_relaxed) + (hold.held && !hold.fixed ? 0u : 1u);
    // The runtime counts the thread it started in, and the pools' threads.
    const PoolSlot* slot = pool_slot(b, false);
    const unsigned mine_pooled = slot ? slot->threads.load(std::memory_order_relaxed) : 0u;
    const unsigned pooled = b.pooled.load(std::memory_order_relaxed);
    const unsigned others_pooled = pooled > mine_pooled ? pooled - mine_pooled : 0u;
    const unsigned start = source.openmp_cpus();
    seen.room = start > others_pooled ? start - others_pooled : 1u;
    unsigned team = choose(want, seen);
    if (hold.team != 0 && now < hold.next) {
        // Early, because another call started or ended: only ever smaller,
        // and the regular time kept, so that a stream of short calls beside
        // a long one does not make its team shrink and grow every few
        // milliseconds (each growth starts threads).
        team = std::min(team, hold.team);
        const std::int64_t next = hold.next;
        take(b, hold, team, now);
        hold.next = next;
        return team;
    }
    take(b, hold, team, now);
    return team;
}

void hold_fixed(Hold& hold, unsigned team) noexcept {
    if (hold.held && hold.fixed && hold.team == team) return;
    Board& b = board();
    Source& source = *g_source;
    const std::int64_t now = source.now_ns();
    look(b, source, now);
    take(b, hold, team, now, true);
    hold.next = std::numeric_limits<std::int64_t>::max();
}

void release(Hold& hold) noexcept {
    if (!hold.held) return;
    Board& b = board();
    (hold.fixed ? b.fixed_calls : b.calls).fetch_sub(1, std::memory_order_relaxed);
    b.promised.fetch_sub(hold.team, std::memory_order_relaxed);
    if (hold.fixed) b.fixed.fetch_sub(hold.team, std::memory_order_relaxed);
    b.generation.fetch_add(1, std::memory_order_relaxed);
    hold.held = false;
    hold.fixed = false;
    hold.team = 0;
    PoolSlot* slot = pool_slot(b, false);
    const unsigned mine = slot ? slot->threads.load(std::memory_order_relaxed) : 0u;
    if (mine == 0) return;
    const bool others = b.pooled.load(std::memory_order_relaxed) > mine ||
                        b.calls.load(std::memory_order_relaxed) + b.fixed_calls.load(std::memory_order_relaxed) > 0;
    const bool ran_long = g_source->now_ns() - hold.first >= kKeepPool;
    if ((others || ran_long) && omp_pause_resource_all(omp_pause_soft) == 0) set_pool(b, 0);
}

void note_pool(unsigned threads) noexcept { set_pool(board(), threads > 1 ? threads - 1 : 0u); }

unsigned free_cpus() noexcept {
    const unsigned last = board().free.load(std::memory_order_relaxed);
    if (last != 0) return last;
    Board& b = board();
    Source& source = *g_source;
    return available(look(b, source, source.now_ns()));
}

void prime() noexcept {
    Source& source = *g_source;
    look(board(), source, source.now_ns());
}

void* attach(void* shared) noexcept {
    if (g_board) return g_board;
    auto* other = static_cast<Board*>(shared);
    if (other && other->magic == Board::kMagic && other->size == sizeof(Board)) {
        g_board = other;
        return other;
    }
    std::call_once(g_local_once, [] {
        if (!g_board) g_board = make_board();
    });
    return g_board;
}

}  // namespace sorvane::rt::teams
