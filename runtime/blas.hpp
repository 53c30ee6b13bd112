// OpenBLAS on one thread for every call that reaches BLAS, from its first
// routine to its end. SciPy's OpenBLAS is a pthreads build. Its threaded products give other bits
// than its one-thread products on some processors, so a call that let it use
// its own threads would depend on the machine's core count; called from an
// OpenMP region it starts threads of its own for every call and runs many
// times slower; and its spinning threads fight the call's own team and
// everything else on the machine. So every call of a module that binds BLAS
// holds a Pin: OpenBLAS runs on one thread from the call's first routine to
// its end, and the call's parallelism is its own regions. Nothing here
// touches the interpreter.
#pragma once

#include <atomic>

namespace sorvane::rt::blas {

/// The OpenBLAS controls and the count of pins held, one per process: every
/// module that binds BLAS uses the same one, so calls running at once from
/// several Python threads, in any of these modules, save and restore the
/// caller's setting once.
struct Controls;

/// Looks for OpenBLAS's thread controls in the shared library that holds
/// `function` and in the libraries it depends on, and makes this module use
/// them. Returns them (to share with the other modules), or null when none
/// are found (a library that is not OpenBLAS is left alone) or this module
/// already has them.
Controls* locate(const void* function) noexcept;

/// Makes this module use controls another module located, when they were
/// built from the same layout; returns whether it does.
bool adopt(Controls* controls) noexcept;

/// True once this module has controls: until then a Pin does nothing.
bool located() noexcept;

/// One call's pin: OpenBLAS is held at one thread from the call's first
/// BLAS or LAPACK routine (in any thread of its regions) to the call's end.
/// A call that never reaches the library never touches its setting, so the
/// library starts no threads of its own for it (as it would when set in a
/// forked child).
struct Scope {
    std::atomic<bool> pinned{false};
};

/// The scope of every call of the calling thread while it lives: the
/// outermost Pin of a thread (in any module) opens it; pins nested in it, a
/// call made from a signal handler or callback inside the call among them,
/// share it. The first pin taken in the process saves the setting, the last
/// given back restores it, on every exit (return, error, interrupt).
class Pin {
public:
    Pin() noexcept;
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    /// Takes the pin at once: for code that calls the library's routines
    /// itself rather than through the bound routines (InBlas), which take it
    /// at their first call.
    void now() const noexcept;

private:
    Controls* held_ = nullptr;  // null where nested, or no OpenBLAS was found
    Scope scope_;
};

/// The calling thread's scope (null outside any call of a module that binds
/// BLAS): regions hand it to their threads (Follow).
Scope* scope() noexcept;

/// Makes a thread of a region work in the scope of the thread that started
/// the region, while it lives: its BLAS routines take the call's pin.
class Follow {
public:
    Follow(Scope* scope, bool worker) noexcept;
    ~Follow();
    Follow(const Follow&) = delete;
    Follow& operator=(const Follow&) = delete;

private:
    Controls* held_ = nullptr;
    void* outer_ = nullptr;
};

/// Marks a call into the BLAS library itself (a leaf routine: it calls
/// nothing of ours) while it lives: it takes the pin of the thread's scope
/// first. A fork waits until no such call runs, so that the child finds none
/// of the library's locks held by a thread it does not have; so does the
/// process's exit, which lets none start after it, so that the library's
/// destructors never run under a routine of another thread. Nothing where no
/// OpenBLAS was found.
class InBlas {
public:
    InBlas() noexcept;
    ~InBlas();
    InBlas(const InBlas&) = delete;
    InBlas& operator=(const InBlas&) = delete;

private:
    Controls* held_;
};

}  // namespace sorvane::rt::blas
