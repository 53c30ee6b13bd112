// The interpreter's headers, and the one fact every interpreter-side object
// needs: whether its thread may still touch the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef SORVANE_LEVEL
#error "SORVANE_LEVEL must name the build level, for example x86_64_v4"
#endif

namespace sorvane::rt {

/// Set on a thread that retook the interpreter lock while the interpreter was
/// shutting down: the interpreter then ends the thread by a forced unwind, and
/// the objects it unwinds through must leave references and buffers alone (the
/// thread no longer holds the lock, and the interpreter is going away).
inline thread_local bool t_interpreter_gone = false;

inline bool interpreter_usable() { return !t_interpreter_gone; }

}  // namespace sorvane::rt
