#include "pool.hpp"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "futex.hpp"
#include "teams.hpp"

namespace sorvane::rt::pool {

namespace {

/// Workers the pool can hold; a team is at most the CPUs, and calls at once
/// share them.
constexpr unsigned kMostWorkers = 1024;
/// The CPUs a job's workers may run on, 64 a word.
constexpr unsigned kCpuWords = 16;

/// How long a thread spins for the next region, the rest of its team or the
/// end of a barrier before it sleeps: long where the team has CPUs of its own
/// (waking a sleeper costs tens of microseconds, a virtual CPU's far more,
/// and a call of many short regions has one between each two), short where
/// other programs need them (a spinner would take a CPU from a thread that
/// has work). The OpenMP runtime spun some milliseconds at every wait.
constexpr std::int64_t kSpinOwnCpus = 2'000'000;
constexpr std::int64_t kSpinShared = 50'000;
constexpr std::int64_t kYieldEvery = 10'000;

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

/// Spins until ready() or for `budget` ns; returns ready(). It yields its CPU
/// every 10 µs or so: a thread the scheduler woke onto the same
/// CPU as a spinner (another of the team's, as often as not) would otherwise
/// wait for the spin to end, and hold its whole team up that long.
template <class F>
bool spin(F&& ready, std::int64_t budget) {
    if (ready()) return true;
    const std::int64_t start = now_ns(), until = start + budget;
    std::int64_t yield_at = start + kYieldEvery;
    for (unsigned i = 1;; ++i) {
        _mm_pause();
        if (ready()) return true;
        if (i % 64 == 0) {
            const std::int64_t now = now_ns();
            if (now >= until) return false;
            if (now >= yield_at) {
                ::sched_yield();
                yield_at = now + kYieldEvery;
            }
        }
    }
}

/// The barrier of one region's threads. A thread whose share ends (its work
/// done, or failed before a barrier its team waits at) leaves it, and the
/// rest meet without it: no share's early end can hold the others forever.
struct Barrier {
    // High half: the threads still in the region; low half: those arrived.
    std::atomic<std::uint64_t> state{0};
    std::atomic<unsigned> generation{0};
    std::atomic<unsigned> sleepers{0};
    std::int64_t budget = 0;

    static constexpr std::uint64_t kArrived = 0xffffffffu;

    void start(unsigned count) noexcept { state.store(std::uint64_t{count} << 32, std::memory_order_relaxed); }

    void arrive() noexcept {
        const unsigned g = generation.load(std::memory_order_acquire);
        if (!count_in(false)) wait(g);
    }

    void leave() noexcept { count_in(true); }

private:
    /// Arrives (or leaves); returns whether this completed the barrier, whose
    /// waiters are then released.
    bool count_in(bool leaving) noexcept {
        std::uint64_t s = state.load(std::memory_order_relaxed), next;
        bool last;
        do {
            const std::uint64_t count = (s >> 32) - (leaving ? 1 : 0);
            const std::uint64_t arrived = (s & kArrived) + (leaving ? 0 : 1);
            last = arrived != 0 && arrived == count;
            next = last ? count << 32 : (count << 32) | arrived;
        } while (!state.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_relaxed));
        if (last) {
            generation.fetch_add(1, std::memory_order_seq_cst);
            if (sleepers.load(std::memory_order_seq_cst) != 0) futex::wake(generation);
        }
        return last;
    }

    void wait(unsigned g) noexcept {
        if (spin([&] { return generation.load(std::memory_order_acquire) != g; }, budget)) return;
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (generation.load(std::memory_order_seq_cst) == g) futex::wait(generation, g);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
};

/// One region: what its threads run, and how the caller learns they are done.
struct Job {
    Entry entry = nullptr;
    void* body = nullptr;
    unsigned granted = 1;
    std::int64_t budget = 0;
    std::uint64_t digest = 0;       // the calling thread's CPUs, which its workers run on
    unsigned words = 0;
    std::uint64_t cpus[kCpuWords] = {};
    std::atomic<unsigned> left{0};  // workers still running
    std::atomic<unsigned> done{0};  // 1 once the last has returned; 2 while the caller sleeps on it
    unsigned forks = 0;             // the pool's fork count when it started
    bool python_ok = true;          // thread 0 may run the interpreter's code in its share
    Barrier barrier;

    Job() = default;
    explicit Job(bool python) : python_ok(python) {}
};

/// The regions run alone inside a share (Alone): granted one thread, with the
/// interpreter's code allowed in them where it is in the share around them.
Job g_alone_python{true}, g_alone_quiet{false};

}  // namespace

struct alignas(64) Worker {
    std::atomic<unsigned> seq{0};       // advanced for each job posted to it
    std::atomic<unsigned> sleeping{0};  // 1 while it sleeps on seq
    Job* job = nullptr;                 // the job of the last advance
    unsigned thread = 0;                // its thread number in that job
    unsigned born = 0;                  // seq when its thread was started
    std::int64_t budget = kSpinOwnCpus; // spin of its wait for the next job: its last job's
    std::atomic<unsigned> cut{0};       // 1: given back by a call that goes on; sleep now
    std::uint64_t cpus = 0;             // digest of the CPUs it may run on (0: as started)
    Worker* next = nullptr;             // in the idle or vacant list, or in its crew
};

struct Pool {
    std::mutex mutex;                   // the lists and count below
    Worker* idle = nullptr;             // started, held by no crew
    Worker* vacant = nullptr;           // slots whose thread could not be started
    unsigned used = 0;                  // slots taken, workers[0 … used)
    std::atomic<unsigned> running{0};   // threads started
    std::atomic<unsigned> forks{0};     // forks this process is a child of since the pool was made
    pthread_key_t job_key{};            // the job whose share the calling thread runs (any module's)
    bool has_key = false;
    Worker workers[kMostWorkers];
};

namespace {

Pool* g_pool = nullptr;  // the pool this module made (its fork handlers' own)

Pool& pool() { return *static_cast<Pool*>(teams::pool()); }

Job* current_job(Pool& p) { return p.has_key ? static_cast<Job*>(::pthread_getspecific(p.job_key)) : nullptr; }
void set_current_job(Pool& p, Job* job) {
    if (p.has_key) ::pthread_setspecific(p.job_key, job);
}

/// Makes the calling worker run on the CPUs of `set`: those of the thread
/// whose share it runs, which it took from whichever thread started it and
/// which may have changed since.
void run_on(const std::uint64_t* words, unsigned count) {
    const unsigned cpus = count * 64;
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (!mask) return;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, mask);
    for (unsigned c = 0; c < cpus; ++c)
        if ((words[c / 64] >> (c % 64)) & 1u) CPU_SET_S(c, size, mask);
    ::pthread_setaffinity_np(::pthread_self(), size, mask);
    CPU_FREE(mask);
}

/// A worker's life: wait for a job, run its share, report, wait again.
void* work(void* arg) {
    Worker& w = *static_cast<Worker*>(arg);
    Pool& p = pool();
    unsigned seen = w.born;
    for (;;) {
        if (!spin([&] { return w.seq.load(std::memory_order_acquire) != seen || w.cut.load(std::memory_order_relaxed); },
                  w.budget) ||
            w.seq.load(std::memory_order_acquire) == seen) {
            w.cut.store(0, std::memory_order_relaxed);
            w.sleeping.store(1, std::memory_order_seq_cst);
            while (w.seq.load(std::memory_order_seq_cst) == seen) futex::wait(w.seq, seen);
            w.sleeping.store(0, std::memory_order_relaxed);
        }
        seen = w.seq.load(std::memory_order_acquire);
        w.cut.store(0, std::memory_order_relaxed);  // a cut was about the call that gave it back
        Job* const job = w.job;
        w.budget = job->budget;
        if (job->digest != w.cpus && job->words != 0) {
            run_on(job->cpus, job->words);
            w.cpus = job->digest;
        }
        set_current_job(p, job);
        job->entry(job->body, w.thread, job->granted);
        set_current_job(p, nullptr);
        job->barrier.leave();
        // The last worker out tells the caller; no other touches the job
        // after its count, since the caller may return as soon as it is 0.
        if (job->left.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
            job->done.exchange(1, std::memory_order_seq_cst) == 2)
            futex::wake(job->done);
    }
    return nullptr;
}

/// A worker with a thread of its own, held by no crew; null where no slot is
/// left or the system refuses a thread.
Worker* start(Pool& p) {
    Worker* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.vacant) {
            w = p.vacant;
            p.vacant = w->next;
        } else if (p.used < kMostWorkers) {
            w = &p.workers[p.used++];
        }
    }
    if (!w) return nullptr;
    w->born = w->seq.load(std::memory_order_relaxed);
    w->sleeping.store(0, std::memory_order_relaxed);
    w->cut.store(0, std::memory_order_relaxed);
    w->budget = kSpinOwnCpus;
    w->cpus = 0;
    w->next = nullptr;
    // Signals go to the interpreter's threads, never to a worker.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attr;
    pthread_t thread;
    bool started = ::pthread_attr_init(&attr) == 0;
    if (started) {
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = ::pthread_create(&thread, &attr, work, w) == 0;
        ::pthread_attr_destroy(&attr);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        std::lock_guard<std::mutex> lock(p.mutex);
        w->next = p.vacant;
        p.vacant = w;
        return nullptr;
    }
    p.running.fetch_add(1, std::memory_order_relaxed);
    return w;
}

/// Fork: no thread changes the lists across it; the child has none of the
/// workers, so its pool starts empty. The forking thread keeps the share it
/// runs, if any: thread 0 of a polled region finishes it alone.
void before_fork() {
    if (g_pool) g_pool->mutex.lock();
}
void after_fork_in_parent() {
    if (g_pool) g_pool->mutex.unlock();
}
void after_fork_in_child() {
    Pool* p = g_pool;
    if (!p) return;
    new (&p->mutex) std::mutex;
    for (unsigned i = 0; i < p->used; ++i) {
        Worker& w = p->workers[i];
        w.seq.store(0, std::memory_order_relaxed);
        w.sleeping.store(0, std::memory_order_relaxed);
        w.job = nullptr;
        w.next = nullptr;
    }
    p->idle = nullptr;
    p->vacant = nullptr;
    p->used = 0;
    p->running.store(0, std::memory_order_relaxed);
    // Crews and regions of the forking thread still name workers of the
    // parent's: this tells them apart.
    p->forks.fetch_add(1, std::memory_order_relaxed);
}

/// The spin of a region's waits: long where other programs leave the team
/// more CPUs than half its threads.
std::int64_t budget_for(unsigned granted) {
    return 2 * std::uint64_t{teams::free_cpus()} > granted ? kSpinOwnCpus : kSpinShared;
}

}  // namespace

void Crew::forget_if_forked() noexcept {
    if (size_ != 0 && forks_ != pool().forks.load(std::memory_order_relaxed)) {
        head_ = nullptr;
        size_ = 0;
    }
}

unsigned Crew::resize(unsigned workers) noexcept {
    forget_if_forked();
    if (workers == size_) return size_;
    Pool& p = pool();
    if (size_ == 0) forks_ = p.forks.load(std::memory_order_relaxed);
    if (workers < size_) {
        std::lock_guard<std::mutex> lock(p.mutex);
        while (size_ > workers) {
            Worker* w = head_;
            head_ = w->next;
            // A call that goes on with fewer threads gives their CPUs to
            // other calls: a worker spinning on would take one from them.
            if (workers != 0) w->cut.store(1, std::memory_order_relaxed);
            w->next = p.idle;
            p.idle = w;
            --size_;
        }
        return size_;
    }
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        while (size_ < workers && p.idle) {
            Worker* w = p.idle;
            p.idle = w->next;
            w->next = head_;
            head_ = w;
            ++size_;
        }
    }
    while (size_ < workers) {
        Worker* w = start(p);
        if (!w) break;
        w->next = head_;
        head_ = w;
        ++size_;
    }
    return size_;
}

void Crew::run(unsigned threads, Entry entry, void* body, bool polled) noexcept {
    forget_if_forked();
    Pool& p = pool();
    Job job;
    job.entry = entry;
    job.body = body;
    job.granted = std::max(1u, std::min(threads, size_ + 1));
    job.budget = budget_for(job.granted);
    job.forks = p.forks.load(std::memory_order_relaxed);
    job.python_ok = job.granted == 1 || polled;
    if (job.granted > 1) {
        // A copy: the calling thread's own may change while its workers read it.
        const teams::CpuSet set = teams::cpu_set();
        job.words = std::min(set.count, kCpuWords);
        std::copy(set.words, set.words + job.words, job.cpus);
        job.digest = set.digest;
    }
    job.barrier.start(job.granted);
    job.barrier.budget = job.budget;
    job.left.store(job.granted - 1, std::memory_order_relaxed);
    Worker* w = head_;
    for (unsigned t = 1; t < job.granted; ++t, w = w->next) {
        w->job = &job;
        w->thread = t;
        w->seq.fetch_add(1, std::memory_order_seq_cst);
        if (w->sleeping.load(std::memory_order_seq_cst) != 0) futex::wake(w->seq, 1);
    }
    Job* const outer = current_job(p);
    set_current_job(p, &job);
    entry(body, 0, job.granted);
    set_current_job(p, outer);
    job.barrier.leave();
    if (job.granted == 1) return;
    // A child forked inside thread 0's share: the workers stayed in the
    // parent, and thread 0 has done their part (polled regions only).
    if (job.forks != p.forks.load(std::memory_order_relaxed)) return;
    if (spin([&] { return job.done.load(std::memory_order_acquire) == 1; }, job.budget)) return;
    unsigned running = 0;
    if (job.done.compare_exchange_strong(running, 2, std::memory_order_seq_cst))
        while (job.done.load(std::memory_order_acquire) != 1) futex::wait(job.done, 2);
}

bool in_share() noexcept { return current_job(pool()) != nullptr; }

bool may_run_python() noexcept {
    const Job* job = current_job(pool());
    return !job || job->python_ok;
}

bool orphaned() noexcept {
    Pool& p = pool();
    const Job* job = current_job(p);
    return job && job->granted > 1 && job->forks != p.forks.load(std::memory_order_relaxed);
}

Alone::Alone() noexcept : outer_(current_job(pool())) {
    const Job* outer = static_cast<const Job*>(outer_);
    set_current_job(pool(), !outer || outer->python_ok ? &g_alone_python : &g_alone_quiet);
}

Alone::~Alone() { set_current_job(pool(), static_cast<Job*>(outer_)); }

void barrier() noexcept {
    Job* job = current_job(pool());
    if (job && job->granted > 1) job->barrier.arrive();
}

Pool* make() noexcept {
    Pool* p = new (std::nothrow) Pool;
    if (!p) return nullptr;
    p->has_key = ::pthread_key_create(&p->job_key, nullptr) == 0;
    g_pool = p;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return p;
}

unsigned started() noexcept { return pool().running.load(std::memory_order_relaxed); }

}  // namespace sorvane::rt::pool
