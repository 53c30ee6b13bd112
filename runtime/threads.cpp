#include "threads.hpp"

namespace sorvane::rt {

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

}  // namespace sorvane::rt
