/*
 * Implements the wake-up socket. The constructor builds a non-blocking socket pair through the
 * module's `socketpair` and caches the read descriptor; on the main thread it installs the write
 * end with `set_wakeup_fd` and keeps the descriptor it replaced. `teardown` restores that
 * descriptor and closes both ends, running once; the destructor runs it if it has not run. Workers
 * share `interrupted_` through `poll`, and the caller clears it with `rearm` between regions.
 */
#include "wakeup.hpp"

#include <sys/socket.h>

#include "convert.hpp"
#include "messages.hpp"
#include "module.hpp"

namespace sorvane::rt {

bool on_main_thread(PyObject* module) {
    Ref threading = module_global(module, "threading");
    Ref current(checked(PyObject_CallMethod(threading.get(), "current_thread", nullptr)));
    Ref main(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    return current.get() == main.get();
}

namespace {
int fileno_of(PyObject* socket) {
    Ref fd(checked(PyObject_CallMethod(socket, "fileno", nullptr)));
    return to_integer<int>(fd.get());
}
}  // namespace

WakeupSocket::WakeupSocket(PyObject* module, bool main_thread) : module_(module), main_thread_(main_thread) {
    Ref socketpair = module_global(module, "socketpair");
    Ref pair(checked(PyObject_CallNoArgs(socketpair.get())));
    Ref iterator(checked(PyObject_GetIter(pair.get())));
    Ref items[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        items[i] = Ref(PyIter_Next(iterator.get()));
        // A null from PyIter_Next with an error set is a failure; without one, the pair ran out
        // early and `i` is the count received so far.
        if (!items[i]) {
            if (PyErr_Occurred()) fail();
            raise(PyExc_ValueError, msg::unpack_too_few, i, i == 1 ? "" : "s");
        }
    }
    // A third item is refused like a Python unpacking that gets too many values.
    Ref extra(PyIter_Next(iterator.get()));
    if (extra) raise(PyExc_ValueError, msg::unpack_too_many, static_cast<Py_ssize_t>(2));
    if (PyErr_Occurred()) fail();
    Ref r = std::move(items[0]), w = std::move(items[1]);
    Ref(checked(PyObject_CallMethod(r.get(), "setblocking", "O", Py_False)));
    Ref(checked(PyObject_CallMethod(w.get(), "setblocking", "O", Py_False)));
    // Cached so that `poll` and `rearm` make no interpreter call.
    read_fd_ = fileno_of(r.get());
    if (main_thread_) {
        Ref write_fd(checked(PyObject_CallMethod(w.get(), "fileno", nullptr)));
        Ref set_wakeup_fd = module_global(module, "set_wakeup_fd");
        Ref old(checked(PyObject_CallOneArg(set_wakeup_fd.get(), write_fd.get())));
        old_fd_ = to_integer<int>(old.get());
    }
    r_ = std::move(r);
    w_ = std::move(w);
}

void WakeupSocket::teardown() {
    if (torn_down_) return;
    // Set before any step, so a failing step is not retried by the destructor.
    torn_down_ = true;
    if (main_thread_) {
        Ref set_wakeup_fd = module_global(module_, "set_wakeup_fd");
        Ref old(checked(PyLong_FromLong(old_fd_)));
        Ref(checked(PyObject_CallOneArg(set_wakeup_fd.get(), old.get())));
    }
    Ref(checked(PyObject_CallMethod(r_.get(), "close", nullptr)));
    Ref(checked(PyObject_CallMethod(w_.get(), "close", nullptr)));
}

WakeupSocket::~WakeupSocket() {
    if (torn_down_ || !interpreter_usable()) return;
    PyObject *type, *value, *tb;
    // Teardown calls into Python, so the pending exception is set aside and restored afterwards.
    PyErr_Fetch(&type, &value, &tb);
    try {
        teardown();
        PyErr_Restore(type, value, tb);
    } catch (const ErrorAlreadySet&) {
        // The teardown's own failure replaces the saved one.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
}

void WakeupSocket::rearm() noexcept {
    char bytes[64];
    // The read end is non-blocking, so recv returns -1 once it is empty, which ends the drain.
    while (recv(read_fd_, bytes, sizeof bytes, 0) > 0) {
    }
    interrupted_.store(0);
}

bool WakeupSocket::poll() noexcept {
    char signal_byte;
    // `fetch_or` makes one worker's byte stop every worker, including those whose own recv found
    // nothing.
    if (recv(read_fd_, &signal_byte, 1, 0) > 0) interrupted_.fetch_or(1);
    return interrupted_.load(std::memory_order_relaxed) != 0;
}

}  // namespace sorvane::rt
