#include "threads.hpp"

#include "teams.hpp"
#include "unwind.hpp"

#include <immintrin.h>
#include <pthread.h>
#include <time.h>

#include "futex.hpp"

namespace sorvane::rt {

namespace {

/// The interpreter's main thread, the only one that runs signal handlers.
std::atomic<unsigned long> g_main_thread{0};

/// After fork the forking thread is the child's main thread.
void main_thread_in_child() { g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

}  // namespace

void note_main_thread() {
    if (g_main_thread.load(std::memory_order_relaxed) != 0) return;
    Ref threading(checked(PyImport_ImportModule("threading")));
    Ref main(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    Ref ident(checked(PyObject_GetAttrString(main.get(), "ident")));
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) fail();
    g_main_thread.store(main_ident, std::memory_order_relaxed);
    ::pthread_atfork(nullptr, nullptr, main_thread_in_child);
}

bool in_main_thread() {
    return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
}

TeamSignals::TeamSignals() : owner_(std::this_thread::get_id()), checks_(holds_lock() && in_main_thread()) {}

void check_signals() {
    // Inside a region's share a handler could fork, and the child would wait
    // for threads it does not have: only polled regions let thread 0 run
    // handlers (and finish the others' work in such a child); elsewhere they
    // run at the next check outside the region.
    if (!pool::may_run_python()) return;
    if (holds_lock()) {
        if (PyErr_CheckSignals() < 0) fail();
        return;
    }
    PyThreadState* const saved = detail::t_saved;
    if (!saved) return;  // not a thread of the interpreter's: nothing to check
    // Only the main thread runs handlers: elsewhere the check would find
    // nothing, yet retaking the lock at every check makes calls running at
    // once from several threads wait for each other.
    if (!in_main_thread()) return;
    detail::relock(saved);
    const int status = PyErr_CheckSignals();
    detail::t_saved = PyEval_SaveThread();
    if (status < 0) fail();
}

bool Ticks::check_when_due() {
    if (stopped_) return false;
    return Clock::now() - last_ < kPeriod || check_now();
}

bool Ticks::check_now() {
    if (stopped_) return false;
    last_ = Clock::now();
    try {
        if (team_)
            team_->poll();
        else
            check_signals();
    } catch (...) {
        if (thread_ending()) throw;  // the check retook the lock as the interpreter shuts down
        error_ = std::current_exception();
        stopped_ = true;
    }
    return !stopped_;
}

Ticks::Clock::duration Ticks::until_due() const {
    const Clock::duration left = last_ + kPeriod - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Ticks::look() {
    // Once stopped the count stays at or above kItems: every tick comes here.
    if (stopped_) return false;
    count_ = 0;
    if (checks_) check_when_due();
    if (team_ && team_->stopped()) stopped_ = true;
    return !stopped_;
}

namespace detail {

void Rounds::arrive(std::uint64_t granted, Ticks& ticks) {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == granted) {
        // The last: the next round may start.
        arrived_.store(0, std::memory_order_relaxed);
        generation_.store(generation + 1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) futex::wake(generation_);
        return;
    }
    // A child forked by a handler of the checking thread (thread 0) while it
    // waits here has none of the others: it goes on alone (run_polled_rounds).
    const auto released = [&] {
        return generation_.load(std::memory_order_seq_cst) != generation || stopped() ||
               (ticks.checks() && pool::orphaned());
    };
    // Where other work leaves more than half the team's CPUs free, spin on
    // through a round's usual spread (an epoch of some thousands of cells
    // takes a millisecond or two): waking a sleeper costs tens of
    // microseconds, a virtual CPU's more, at every round, and that doubled
    // the time of short epochs on eight threads. Where other work holds more,
    // about 50 µs covers threads that end together; past that a thread is
    // behind (descheduled, or sharing a CPU) and the rest sleep so that it
    // gets one.
    const bool own_cpus = 2 * std::uint64_t{teams::free_cpus()} > granted;
    const auto spin_until = Ticks::Clock::now() + std::chrono::microseconds(own_cpus ? 5000 : 50);
    for (unsigned i = 1; !released(); ++i) {
        _mm_pause();
        if (i % 64 == 0 && Ticks::Clock::now() > spin_until) break;
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!released()) {
        if (ticks.checks()) {
            // Sleep until the next check is due, then check.
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(ticks.until_due()).count();
            const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            if (left > 0) futex::wait(generation_, generation, &timeout);
            if (!released() && !ticks.check_when_due()) {
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
                stop();
                return;
            }
        } else {
            futex::wait(generation_, generation);
        }
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void Rounds::stop() {
    stopped_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    futex::wake(generation_);
}

}  // namespace detail

}  // namespace sorvane::rt
