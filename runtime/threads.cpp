#include "threads.hpp"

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

}  // namespace sorvane::rt
