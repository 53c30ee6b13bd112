#include "threads.hpp"

#include <immintrin.h>

namespace sorvane::rt {

TeamSignals::TeamSignals() : owner_(std::this_thread::get_id()), checks_(false) {
    if (!holds_lock()) return;
    Ref threading(checked(PyImport_ImportModule("threading")));
    Ref main(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    Ref ident(checked(PyObject_GetAttrString(main.get(), "ident")));
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) fail();
    checks_ = main_ident == PyThread_get_thread_ident();
}

void check_signals() {
    if (holds_lock()) {
        if (PyErr_CheckSignals() < 0) fail();
        return;
    }
    PyThreadState* const saved = detail::t_saved;
    if (!saved) return;  // not a thread of the interpreter's: nothing to check
    detail::relock(saved);
    const int status = PyErr_CheckSignals();
    detail::t_saved = PyEval_SaveThread();
    if (status < 0) fail();
}

bool Ticks::check_when_due() {
    if (stopped_) return false;
    const Clock::time_point now = Clock::now();
    if (now - last_ >= kPeriod) {
        last_ = now;
        try {
            if (team_)
                team_->poll();
            else
                check_signals();
        } catch (...) {
            error_ = std::current_exception();
            stopped_ = true;
        }
    }
    return !stopped_;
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
void TeamWait::wait(std::uint64_t others, Ticks& ticks) {
    const auto spin_until = Ticks::Clock::now() + std::chrono::microseconds(500);
    while (done_.load(std::memory_order_acquire) < others) {
        if (!ticks.check_when_due()) return;
        if (Ticks::Clock::now() < spin_until) {
            _mm_pause();
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, Ticks::kPeriod,
                        [&] { return done_.load(std::memory_order_acquire) >= others; });
    }
}
}  // namespace detail

}  // namespace sorvane::rt
