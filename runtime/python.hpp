// The interpreter's headers, and the one fact every interpreter-side object
// needs: whether its thread may still touch the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef SORVANE_LEVEL
#error "SORVANE_LEVEL must name the build level, for example x86_64_v4"
#endif

namespace sorvane::rt {

/// Does this thread hold the interpreter lock?
inline bool holds_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // Before 3.12 the "current" thread state is the process-wide one of
    // whichever thread holds the lock: it must also be this thread's own.
    PyThreadState* const current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

/// May this thread still touch references and buffers? During interpreter
/// shutdown the interpreter ends a daemon thread by a forced unwind wherever
/// it retakes the lock: in our own calls, but also inside any interpreter call
/// that released the lock for a while (a socket's close, a file read). The
/// objects it unwinds through then find the lock not held and leave their
/// references alone, while the main thread finalises.
inline bool interpreter_usable() { return holds_lock(); }

}  // namespace sorvane::rt
