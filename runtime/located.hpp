// Failures with a fixed place: a function whose callers expect a known
// failure point (an allocation, say) to appear in the traceback at a given
// line of the module's file wraps that step in `at_line`. The binding layer
// then names that line in the function's traceback entry. Nothing here
// touches the interpreter, so kernels can use it.
#pragma once

#include <exception>

#include "unwind.hpp"

namespace sorvane::rt {

/// An exception that the traceback entry reports at `line`.
struct Located {
    int line;
    std::exception_ptr error;
};

/// Runs f; any failure leaves as a Located at `line` (a Located from deeper
/// down keeps its own line).
template <class F>
decltype(auto) at_line(int line, F&& f) {
    try {
        return f();
    } catch (const Located&) {
        throw;
    } catch (...) {
        if (thread_ending()) throw;
        throw Located{line, std::current_exception()};
    }
}

}  // namespace sorvane::rt
