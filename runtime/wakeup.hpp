// The wake-up socket: lets OpenMP workers that run without the interpreter
// lock notice that the interpreter caught a signal (Ctrl-C) during a long copy
// or read. The write end is installed with signal.set_wakeup_fd on the main
// thread; workers poll the read end with a non-blocking one-byte recv.
#pragma once

#include <atomic>

#include "errors.hpp"

namespace sorvane::rt {

/// threading.current_thread() is threading.main_thread(), with the module's
/// own `threading`.
bool on_main_thread(PyObject* module);

class WakeupSocket {
public:
    /// Makes the non-blocking socket pair and, on the main thread, installs its
    /// write end as the wake-up descriptor. A failure propagates (as
    /// ErrorAlreadySet) and leaves the descriptor untouched.
    WakeupSocket(PyObject* module, bool main_thread);
    /// Tears down if teardown() was not called, keeping any pending exception.
    ~WakeupSocket();
    WakeupSocket(const WakeupSocket&) = delete;
    WakeupSocket& operator=(const WakeupSocket&) = delete;

    /// Restores the previous descriptor and closes both ends; throws
    /// ErrorAlreadySet when a step fails (the remaining steps are skipped).
    void teardown();

    /// Worker side, no lock, no interpreter call: takes at most one byte and
    /// answers true (stop) once any worker has seen one.
    bool poll() noexcept;
    bool interrupted() const noexcept { return interrupted_.load() != 0; }
    /// Caller side, between regions: drops the bytes left on the read end and
    /// clears the word, so work resumed after the signal handlers ran (and did
    /// not raise) notices only signals caught from now on.
    void rearm() noexcept;

private:
    PyObject* module_;
    bool main_thread_;
    bool torn_down_ = false;
    Ref r_, w_;
    int read_fd_ = -1;
    int old_fd_ = -1;
    std::atomic<int> interrupted_{0};
};

}  // namespace sorvane::rt
