// The unwind that ends a thread. pthread_exit ends a thread by unwinding its
// stack, and CPython ends a thread that way when it asks for the interpreter
// lock while the interpreter shuts down, so it can start wherever a call takes
// the lock back. The unwind passes through every handler on its way: one that
// catches everything must rethrow it, or the process aborts ("FATAL: exception
// not rethrown"). It carries no C++ object, so `catch (abi::__forced_unwind&)`
// would bind a reference to null; handlers test for it instead. Nothing here
// touches the interpreter.
#pragma once

#include <exception>

namespace sorvane::rt {

/// In a handler: is the exception being handled the unwind that ends the
/// thread? std::current_exception holds every C++ exception and gives null for
/// that one alone (a foreign exception, which it cannot hold), so
///
///     } catch (...) {
///         if (rt::thread_ending()) throw;
///         …
///
/// lets it pass. (abi::__cxa_current_exception_type cannot tell: it reads a
/// C++ header in front of the foreign object, where there is none.)
inline bool thread_ending() noexcept { return !std::current_exception(); }

}  // namespace sorvane::rt
