// How a call uses threads: releasing the interpreter lock, signal checks while
// it is released, and the thread rule of each Python-visible function.
//
// A function states its rule once, in the type of its `num_threads` parameter:
//
//   static void run(View<const A> arr, View<unsigned> counts, rt::Threads<rt::clamped_team> num_threads) {
//       num_threads.run(arr.size(), [&](std::uint64_t T) { … });
//   }
//
// The rule says what a count of 0 means, whether the team is capped at the
// work items, and whether a team of 0 or 1 runs serially in the calling thread
// with the lock held; every other team runs with the lock released.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bad_input.hpp"
#include "errors.hpp"
#include "region.hpp"
#include "unwind.hpp"

namespace sorvane::rt {

namespace detail {
/// The thread state that this thread's `unlocked` saved, while it runs.
inline thread_local PyThreadState* t_saved = nullptr;
/// Takes the lock back. During interpreter shutdown the interpreter ends the
/// thread here by a forced unwind, the lock not held.
inline void relock(PyThreadState* saved) { PyEval_RestoreThread(saved); }
}  // namespace detail

/// Runs f with the interpreter lock released, if this thread holds it, and
/// takes the lock back after f, also when f fails; f's exception is rethrown
/// with the lock held. The lock is retaken in normal flow, never in a
/// destructor, so a forced unwind at shutdown passes through cleanly.
template <class F>
void unlocked(F&& f) {
    if (!holds_lock()) {
        f();
        return;
    }
    PyThreadState* const outer = detail::t_saved;
    detail::t_saved = PyEval_SaveThread();
    std::exception_ptr error;
    try {
        f();
    } catch (...) {
        if (thread_ending()) throw;  // it must not touch the interpreter again
        error = std::current_exception();
    }
    PyThreadState* const saved = detail::t_saved;
    detail::t_saved = outer;
    detail::relock(saved);
    if (error) std::rethrow_exception(error);
}

/// Runs f with the interpreter lock held: at once when this thread holds it,
/// and inside `unlocked` by retaking the lock for f alone (for a progress line
/// printed from a long computation). f's exception is rethrown with the lock
/// released again. Only for threads that entered from the interpreter.
template <class F>
void locked(F&& f) {
    if (holds_lock()) {
        f();
        return;
    }
    PyThreadState* const saved = detail::t_saved;
    if (!saved) throw std::logic_error("locked() outside a call from the interpreter");
    detail::relock(saved);
    std::exception_ptr error;
    try {
        f();
    } catch (...) {
        if (thread_ending()) throw;  // it must not touch the interpreter again
        error = std::current_exception();
    }
    detail::t_saved = PyEval_SaveThread();
    if (error) std::rethrow_exception(error);
}

/// Runs the interpreter's signal handlers from the calling thread, retaking the
/// lock for the check only when it runs inside `unlocked`. A handler that
/// raises ends the call (ErrorAlreadySet, the exception pending).
void check_signals();

/// Notes which thread is the interpreter's main thread (at import, the lock
/// held); after fork, the forking thread.
void note_main_thread();
/// Is the calling thread the interpreter's main thread?
bool in_main_thread();

/// Signal checks at the poll points of a parallel region's threads. CPython
/// runs signal handlers only in its main thread, and only the thread that
/// entered from the interpreter (the one that starts the region, OpenMP's
/// thread 0) has a thread state to retake the lock with; a worker would need
/// one of its own and still could not run a handler. So that thread alone
/// checks, when it is the main thread, and the team learns the outcome from an
/// atomic flag: every poll returns false once a handler has raised, and the
/// workers, which never touch the interpreter, stop taking work at their next
/// poll. Another thread never retakes the lock inside the region: at
/// interpreter exit that would end it there, inside the OpenMP region.
class TeamSignals {
public:
    /// Made with the lock held, by the thread that then starts the regions.
    TeamSignals();
    /// A poll point. In the thread that made this object, when it is the main
    /// thread, it runs the handlers (check_signals, retaking the lock for the
    /// check only); a handler's exception marks the team stopped and is thrown
    /// from there (ErrorAlreadySet, the exception pending in that thread, which
    /// raises it after the region). Returns false once the team is stopped.
    bool poll() {
        if (checks_ && std::this_thread::get_id() == owner_) {
            try {
                check_signals();
            } catch (...) {
                stopped_.store(true, std::memory_order_relaxed);
                throw;
            }
        }
        return !stopped();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    /// Does poll() run the handlers in the calling thread?
    bool checks_here() const { return checks_ && std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_;
    bool checks_;
    std::atomic<bool> stopped_{false};
};

/// Poll points of a long loop, cheap enough for its inner loop: tick(n) counts
/// n items of work, an add and a test; only every kItems items does it look
/// further. There the thread that runs the handlers (the calling thread, or
/// the one that checks for a region's TeamSignals) reads the clock, and once
/// kPeriod has passed since its last check it checks for signals; any other
/// thread of a region reads the team's flag. So a loop is interrupted within
/// about kPeriod, and the lock is retaken no more often than that, however
/// fine its items. tick returns false from the moment the work must stop: a
/// handler raised (its exception kept, error()), or the team was stopped.
class Ticks {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kItems = 4096;
    static constexpr Clock::duration kPeriod = std::chrono::milliseconds(100);

    /// For a loop in the calling thread, the lock held or inside `unlocked`.
    Ticks() : team_(nullptr), checks_(true), last_(Clock::now()) {}
    /// For a thread of a region whose team polls through `team`.
    explicit Ticks(TeamSignals& team) : team_(&team), checks_(team.checks_here()), last_(Clock::now()) {}

    bool tick(std::uint64_t items) { return (count_ += items) < kItems || look(); }
    bool stopped() const { return stopped_; }
    bool checks() const { return checks_; }
    /// The exception of a handler that raised (ErrorAlreadySet, pending in
    /// this thread), or null.
    std::exception_ptr error() const { return error_; }
    /// Checks for signals now, when kPeriod has passed; the loop goes on when
    /// this returns true.
    bool check_when_due();
    /// Checks for signals now; the loop goes on when this returns true.
    bool check_now();
    /// The time left until the next check is due (zero when it is).
    Clock::duration until_due() const;

private:
    bool look();

    TeamSignals* team_;
    bool checks_;
    bool stopped_ = false;
    std::uint64_t count_ = 0;
    Clock::time_point last_;
    std::exception_ptr error_;
};

/// Rounds of shares in one region: for r = 0 … rounds − 1, body(r, share,
/// thread, ticks) runs every share 0 … T−1 of round r exactly once, `thread`
/// being the number of the region's thread that runs it (below team_size(T)),
/// each thread with its own Ticks on `team` (a thread whose ticks stopped
/// takes no further share),
/// and round r + 1 starts when every share of round r has ended. Between
/// rounds the threads meet in a barrier of their own, not the OpenMP
/// runtime's: a thread that is done spins a little, then sleeps, so that a
/// thread still at work on a CPU another program shares gets a CPU, where the
/// runtime's threads would spin for milliseconds at the end of every region.
/// The thread that checks for signals does so at the end of every round and
/// while it waits. A failure or a handler's exception stops the rounds; the
/// first (lowest round, then share) is rethrown after the region.
template <class F>
void run_polled_rounds(std::uint64_t rounds, std::uint64_t T, TeamSignals& team, F&& body, Fit fit = Fit::free_cpus);

namespace detail {
/// The barrier between the rounds of run_polled_rounds.
class Rounds {
public:
    /// Waits until all `granted` threads have arrived (or the rounds stop);
    /// the checking thread keeps checking for signals meanwhile.
    void arrive(std::uint64_t granted, Ticks& ticks);
    /// Ends the rounds: every waiting thread returns, and no further round
    /// starts.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> arrived_{0};
    std::atomic<unsigned> generation_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace detail

template <class F>
void run_polled_rounds(std::uint64_t rounds, std::uint64_t T, TeamSignals& team, F&& body, Fit fit) {
    if (T == 0 || rounds == 0) return;
    FirstError errors;
    detail::Rounds sync;
    // Rounds each share has finished: a child forked by a handler of thread 0
    // finishes the rest of the round, and the later rounds, alone from these.
    const std::unique_ptr<std::atomic<std::uint64_t>[]> done(new std::atomic<std::uint64_t>[T]());
    polled_region(T, [&](std::uint64_t thread, std::uint64_t granted) {
        Ticks ticks(team);
        std::uint64_t at = rounds * T;  // where a handler raised: round·T + share
        bool alone = granted == 1;      // this thread runs every share
        // Runs share s of round r unless done; false once the work must stop.
        const auto run = [&](std::uint64_t r, std::uint64_t s) {
            if (done[s].load(std::memory_order_relaxed) > r) return true;
            errors.guard(r * T + s, [&] { body(r, s, thread, ticks); });
            done[s].store(r + 1, std::memory_order_release);
            if (!ticks.stopped()) return true;
            at = r * T + s;
            return false;
        };
        // In such a child, the shares of round r the others had not finished.
        const auto left_alone = [&](std::uint64_t r) {
            if (alone || thread != 0 || !orphaned()) return true;
            alone = true;
            for (std::uint64_t s = 0; s < T; ++s)
                if (!run(r, s)) return false;
            return true;
        };
        for (std::uint64_t r = 0; r < rounds && !sync.stopped(); ++r) {
            bool go = true;
            for (std::uint64_t s = alone ? 0 : thread; go && s < T; s += alone ? 1 : granted) go = run(r, s);
            go = go && left_alone(r);
            // The check after every round, where the caller checked after
            // each of its regions.
            if (go && ticks.checks()) go = ticks.check_now() && left_alone(r);
            if (!go || errors.failed()) {
                if (ticks.stopped() && at == rounds * T) at = r * T + T;
                sync.stop();
                break;
            }
            if (alone) continue;
            sync.arrive(granted, ticks);
            if (ticks.stopped()) {
                at = r * T + T;
                sync.stop();
            } else if (!left_alone(r)) {
                sync.stop();
            }
        }
        if (ticks.error()) errors.record(at, ticks.error());
    }, fit);
    errors.rethrow();
}

// ---------------------------------------------------------------- thread rules

/// What a `num_threads` of 0 means.
enum class Zero {
    Serial,   // the serial path
    Default,  // the OpenMP default team
    Error,    // ValueError "num_threads must be at least 1": the work is divided by the count
};

struct ThreadRule {
    Zero zero = Zero::Serial;
    bool clamp = true;   // the team is capped at the work items
    bool serial = true;  // a team of 0 or 1 runs in the calling thread, lock held
};

/// Most functions: capped at the work items; 0 or 1 is the serial path.
inline constexpr ThreadRule clamped_team{};
/// 0 is the OpenMP default team; no cap; no serial path.
inline constexpr ThreadRule default_team{Zero::Default, false, false};
/// At least 1; no cap; 1 is the serial path.
inline constexpr ThreadRule one_or_more{Zero::Error, false, true};

/// The `num_threads` argument of a function, with its rule.
template <ThreadRule R>
struct Threads {
    unsigned int requested = 0;

    /// The team after the rule: 0 mapped, then capped at `items`. Under
    /// Zero::Error a count of 0 raises here, so call it before any work.
    std::uint64_t team(std::uint64_t items = 0) const {
        std::uint64_t T = requested;
        if (T == 0) {
            if constexpr (R.zero == Zero::Error) throw at_least_one("num_threads");
            if constexpr (R.zero == Zero::Default) T = static_cast<std::uint64_t>(std::max(1, omp_get_max_threads()));
        }
        if constexpr (R.clamp) T = std::min(T, items);
        note_call_threads(T);
        return T;
    }
    /// Does a team of T take the serial path?
    static constexpr bool serial(std::uint64_t T) { return R.serial && T <= 1; }

    /// f(T) on the serial path with the lock held, or with the lock released.
    template <class F>
    void launch(std::uint64_t T, F&& f) const {
        if (serial(T))
            f(T);
        else
            unlocked([&] { f(T); });
    }
    template <class F>
    void run(std::uint64_t items, F&& f) const {
        launch(team(items), f);
    }
    /// As run, for a function whose result does not depend on how many shares
    /// its work is cut into: the parallel path (lock released, as the rule
    /// says for T) gets the shares its regions' team can take, as many as
    /// `work` units are worth (granted_shares), so that a call that the load
    /// leaves one CPU, or that is worth one thread, runs one share and pays
    /// one share's fixed costs.
    template <class F>
    void run_granted(std::uint64_t items, std::uint64_t work, F&& f, std::uint64_t grain = kStreamGrain) const {
        const std::uint64_t T = team(items);
        if (serial(T))
            f(T);
        else
            unlocked([&] { f(granted_shares(T, work, grain)); });
    }
};

}  // namespace sorvane::rt
