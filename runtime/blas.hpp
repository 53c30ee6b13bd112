// OpenBLAS on one thread for the whole of every call that may reach BLAS.
// SciPy's OpenBLAS is a pthreads build. Its threaded products give other bits
// than its one-thread products on some processors, so a call that let it use
// its own threads would depend on the machine's core count; called from an
// OpenMP region it starts threads of its own for every call and runs many
// times slower; and its spinning threads fight the call's own team and
// everything else on the machine. So every call of a module that binds BLAS
// holds a Pin: OpenBLAS runs on one thread from the call's start to its end,
// and the call's parallelism is its own regions. Nothing here touches the
// interpreter.
#pragma once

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

/// Holds OpenBLAS at one thread while it lives. The first pin of the process
/// saves the setting and pins; the last one out restores it, on every exit
/// (return, error, interrupt). Pins nested in one thread cost nothing.
class Pin {
public:
    Pin() noexcept;
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

private:
    Controls* held_ = nullptr;
};

/// Marks a call into the BLAS library itself (a leaf routine: it calls
/// nothing of ours) while it lives: a fork waits until no such call runs, so
/// that the child finds none of the library's locks held by a thread it does
/// not have. Nothing where no OpenBLAS was found.
class InBlas {
public:
    InBlas() noexcept;
    ~InBlas();
    InBlas(const InBlas&) = delete;
    InBlas& operator=(const InBlas&) = delete;

private:
    Controls* held_;
};

/// Run by each thread of a region: pins the thread where the control is truly
/// per-thread (where it is process-wide, the call's pin covers it already).
/// Worker threads stay pinned after the region; they only ever run regions.
void pin_thread() noexcept;

}  // namespace sorvane::rt::blas
