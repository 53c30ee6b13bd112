// Parallel regions: shares run over the threads a region is granted, the
// first failure of a region recorded and rethrown after it, and the work
// splits. Every region of every module starts here, so each one caps its team
// at the processors, runs on the process's pool of workers with the calling
// thread as thread 0 (pool.hpp), and runs OpenBLAS on one thread in each of
// its threads (blas.hpp). Nothing here touches the interpreter.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>

#include "blas.hpp"
#include "pool.hpp"
#include "teams.hpp"

namespace sorvane::rt {

/// Records the first failure of a parallel region. "First" is the failure with
/// the smallest key (the share number, or a position), so the reported error
/// does not depend on thread timing.
class FirstError {
public:
    template <class F>
    void guard(std::uint64_t key, F&& f) noexcept {
        try {
            f();
        } catch (...) {
            record(key, std::current_exception());
        }
    }
    void record(std::uint64_t key, std::exception_ptr e) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || key < key_) {
            error_ = e;
            key_ = key;
        }
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::uint64_t key_ = 0;
    std::atomic<bool> failed_{false};
};

/// Who sets a region's team: the CPUs the call may use now (teams.hpp), or,
/// where the result depends on the team itself, the count asked for alone.
enum class Fit { free_cpus, requested };

namespace detail {
/// The team of the regions of one call from Python (CallTeam).
struct Call {
    std::uint64_t requested = 0;  // the call's thread count, once known (0: not known)
    teams::Hold hold;             // its team, decided at its first region of more than one thread
    unsigned ceiling = 0;         // the first team: later ones are no larger, unless the call follows its team
    bool follows = false;         // the call cuts each region by the team it has then (follow_call_team)
    unsigned procs = 0;           // the processors, read once for the call (0: not yet)
    pool::Crew crew;              // the workers its regions run on, held until it ends
};
inline thread_local Call* t_call = nullptr;
}  // namespace detail

namespace detail {
/// The processors a team may have: the CPUs the calling thread may run on,
/// within the OpenMP thread limit (OMP_THREAD_LIMIT).
inline unsigned processors() {
    const int limit = omp_get_thread_limit();
    return std::max(1u, std::min(teams::cpus(), limit > 0 ? static_cast<unsigned>(limit) : ~0u));
}
}  // namespace detail

/// Threads to ask for: never more than the processors (the CPUs the calling
/// thread may run on, within the OpenMP thread limit), so a huge count from
/// Python cannot make the system refuse threads. Read once per call: every
/// per-thread buffer a kernel sizes by it holds for every later region of the
/// call, even where the call is given more CPUs while it runs.
inline unsigned team_size(std::uint64_t shares) {
    unsigned procs;
    if (detail::Call* c = detail::t_call) {
        if (c->procs == 0) c->procs = detail::processors();
        procs = c->procs;
    } else {
        procs = detail::processors();
    }
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(shares, procs)));
}

/// Every region of one call from Python runs on the call's team. The first
/// region that wants more than one thread decides the team, from the call's
/// thread count and the CPUs it may use now, and takes its workers from the
/// pool; later regions run on them, and a region worth one thread runs in the
/// calling thread. The team is decided
/// again only at coarse points (teams.hpp), as load comes and goes and other
/// calls of the process start and end, and the workers follow it. The call
/// gives them back when it ends. Made by the binding layer around every call;
/// a call made inside another (from a signal handler or a callback that runs
/// during it) has a team of its own, as if made alone, and leaves the outer
/// call's as it found it.
class CallTeam {
public:
    CallTeam() noexcept : outer_(detail::t_call) { detail::t_call = &call_; }
    ~CallTeam() {
        call_.crew.resize(0);
        teams::release(call_.hold);
        detail::t_call = outer_;
    }
    CallTeam(const CallTeam&) = delete;
    CallTeam& operator=(const CallTeam&) = delete;

private:
    detail::Call call_;
    detail::Call* outer_;
};

/// Notes the thread count of the current call (its shares): its team is never
/// larger. Outside a call, nothing.
inline void note_call_threads(std::uint64_t T) noexcept {
    if (detail::Call* c = detail::t_call) c->requested = T;
}

/// The threads a region of `want` threads (its shares, capped by what its work
/// is worth) starts: 1 for want ≤ 1, which runs in the calling thread; else
/// the call's team (at most the processors and, unless `fit` says otherwise,
/// the CPUs the call may use now).
inline unsigned region_threads(std::uint64_t want, Fit fit = Fit::free_cpus) {
    if (want <= 1) return 1;
    detail::Call* c = detail::t_call;
    if (fit == Fit::requested) {
        const unsigned team = team_size(want);
        if (c) teams::hold_fixed(c->hold, team);
        return team;
    }
    if (!c) return std::min(team_size(want), teams::free_cpus());
    if (teams::due(c->hold)) {
        std::uint64_t ask = team_size(c->requested != 0 ? c->requested : want);
        // A kernel may have sized scratch by the threads of its first team:
        // later teams may be smaller, never larger.
        if (!c->follows && c->ceiling != 0) ask = std::min<std::uint64_t>(ask, c->ceiling);
        teams::decide(c->hold, ask);
        if (c->ceiling == 0) c->ceiling = c->hold.team;
    }
    return c->hold.team;
}

/// The call's team now (region_threads of `want`), for a kernel that cuts
/// every later region by the team it has then, with nothing that belongs to
/// a thread number beyond team_size(want): from here on its team may grow
/// again as CPUs come free, not only shrink.
inline unsigned follow_call_team(std::uint64_t want) {
    if (detail::Call* c = detail::t_call) c->follows = true;
    return region_threads(want);
}

namespace detail {
/// What each thread of a region runs: the body, its failure recorded.
template <class F>
struct Share {
    F& body;
    FirstError& errors;
    blas::Scope* scope;  // the BLAS pin of the thread that started the region
    static void run(void* self, std::uint64_t thread, std::uint64_t granted) {
        auto& s = *static_cast<Share*>(self);
        const blas::Follow follow(s.scope, thread != 0);
        s.errors.guard(thread, [&] { s.body(thread, granted); });
    }
};

template <class F>
void run_region(std::uint64_t team, F& body, Fit fit, bool polled) {
    const blas::Pin pin;
    if (pool::in_share() || omp_in_parallel()) {
        const pool::Alone alone;
        body(std::uint64_t{0}, std::uint64_t{1});
        return;
    }
    const unsigned threads = region_threads(team, fit);
    if (threads == 1) {
        body(std::uint64_t{0}, std::uint64_t{1});
        return;
    }
    FirstError errors;
    Share<F> share{body, errors, blas::scope()};
    if (Call* c = t_call) {
        c->crew.resize(threads - 1);
        c->crew.run(threads, &Share<F>::run, &share, polled);
    } else {
        pool::Crew crew;
        crew.resize(threads - 1);
        crew.run(threads, &Share<F>::run, &share, polled);
    }
    errors.rethrow();
}
}  // namespace detail

/// One region of at most `team` threads (region_threads): body(thread,
/// granted) runs once in each thread granted, with OpenBLAS on one thread in
/// it; a failure (the lowest thread's) is rethrown after every thread has
/// returned. A team of one runs body(0, 1) in the calling thread. So does a
/// region started inside another's share, or inside an enclosing OpenMP
/// region, as a nested OpenMP region would, with barriers of its own. Inside
/// a call the call's pin holds already; this one covers a region started by
/// C-level code outside any call. Thread 0 never runs the interpreter's code
/// in its share (its signal checks wait for the region's end): a fork there
/// would leave the child without the other threads.
template <class F>
void region(std::uint64_t team, F&& body, Fit fit = Fit::free_cpus) {
    detail::run_region(team, body, fit, false);
}

/// A region whose thread 0 runs signal handlers at its polls (TeamSignals),
/// where a handler may fork. In such a child thread 0 is left alone in the
/// region (pool::orphaned() says so from then on) and must finish the work of
/// the other threads itself, from what they recorded as done; the region
/// then ends without waiting for them.
template <class F>
void polled_region(std::uint64_t team, F&& body, Fit fit = Fit::free_cpus) {
    detail::run_region(team, body, fit, true);
}

/// In thread 0 of a polled region: is this a child forked inside the region,
/// whose other threads stayed in the parent?
inline bool orphaned() noexcept { return pool::orphaned(); }

/// Inside a region's body: waits until every thread granted to the region
/// has come here.
inline void barrier() noexcept { pool::barrier(); }

/// The threads worth starting for `work` units, of which each thread should
/// take at least `grain` (enough to outweigh waking it, a few microseconds):
/// small work runs on fewer threads, or on one.
inline std::uint64_t worth(std::uint64_t work, std::uint64_t grain) {
    return std::max<std::uint64_t>(1, work / std::max<std::uint64_t>(grain, 1));
}

/// The grain of a streaming pass: entries a thread should read at the least,
/// some 15 µs at a nanosecond each.
inline constexpr std::uint64_t kStreamGrain = 16384;

/// The shares to cut a region's work into where the result does not depend
/// on their number: the threads its region gets (region_threads of T, capped
/// by what `work` is worth), so that a team of one runs one share with one
/// share's fixed costs, not T of them.
inline std::uint64_t granted_shares(std::uint64_t T, std::uint64_t work, std::uint64_t grain = kStreamGrain) {
    return std::min<std::uint64_t>(T, region_threads(std::min(T, worth(work, grain))));
}

/// Runs body(share) for every share 0 … T−1 exactly once over the threads that
/// OpenMP actually grants (at most `most`), so results never depend on the
/// team it gave us. The first failure (lowest share) is rethrown after the
/// region.
template <class F>
void run_shares(std::uint64_t T, F&& body, std::uint64_t most = UINT64_MAX) {
    if (T == 0) return;
    FirstError errors;
    region(std::min(T, most), [&](std::uint64_t thread, std::uint64_t granted) {
        for (std::uint64_t share = thread; share < T; share += granted) errors.guard(share, [&] { body(share); });
    });
    errors.rethrow();
}

/// Contiguous static block of n items for share k of t: the first n mod t
/// shares take one item more.
struct Range {
    std::size_t begin, end;
};
inline Range static_block(std::size_t n, std::uint64_t t, std::uint64_t k) {
    const std::size_t q = n / t, r = n % t;
    const std::size_t begin = k * q + std::min<std::size_t>(k, r);
    return {begin, begin + q + (k < r ? 1 : 0)};
}

/// Proportional range [⌊n·k/t⌋, ⌊n·(k+1)/t⌋) of n items for share k of t; the
/// products are taken in 128 bits, so no n or t can make them wrap.
inline Range proportional_block(std::uint64_t n, std::uint64_t t, std::uint64_t k) {
    using Wide = unsigned __int128;
    return {static_cast<std::size_t>(Wide{n} * k / t), static_cast<std::size_t>(Wide{n} * (k + 1) / t)};
}

/// Static split of n items over the granted team, one block per thread, for
/// loops whose results do not depend on how they are cut.
template <class F>
void parallel_blocks(std::size_t n, std::uint64_t T, F&& body) {
    run_shares(T, [&](std::uint64_t share) {
        Range r = static_block(n, T, share);
        if (r.begin < r.end) body(r.begin, r.end);
    });
}

/// Blocks of `block` items handed out in order to whichever thread of a team
/// of at most T comes free, for loops whose results do not depend on how they
/// are cut: a thread slowed by other load no longer holds the region up, and
/// uneven items even out. Once a block has failed no further block is handed
/// out; the failure of the lowest block is rethrown.
template <class F>
void dynamic_blocks(std::size_t n, std::uint64_t T, std::size_t block, F&& body) {
    if (n == 0) return;
    block = std::max<std::size_t>(block, 1);
    const std::size_t blocks = n / block + (n % block != 0);
    std::atomic<std::size_t> next{0};
    FirstError errors;
    region(std::min<std::uint64_t>(std::max<std::uint64_t>(T, 1), blocks), [&](std::uint64_t, std::uint64_t) {
        while (!errors.failed()) {
            const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) break;
            const std::size_t begin = b * block;
            errors.guard(b, [&] { body(begin, std::min(n, begin + block)); });
        }
    });
    errors.rethrow();
}

}  // namespace sorvane::rt
