// OpenBLAS inside parallel regions. SciPy's OpenBLAS is a pthreads build:
// called from an OpenMP region it starts threads of its own for every call,
// warns each time, and runs many times slower. So a region pins OpenBLAS to one
// thread in each of its threads for the region's length. OpenBLAS splits a
// product over rows and columns, never over the summed dimension, so results
// do not change. BLAS calls outside regions keep OpenBLAS's own threads.
// Nothing here touches the interpreter.
#pragma once

namespace sorvane::rt::blas {

/// Looks for OpenBLAS's thread controls in the shared library that holds
/// `function` and in the libraries it depends on. Until a library is found,
/// the pins below do nothing; a library that is not OpenBLAS is left alone.
void locate(const void* function) noexcept;

/// True once OpenBLAS's controls were found.
bool located() noexcept;

/// Held by the thread that starts a region: pins OpenBLAS to one thread for the
/// region's length and restores the setting when the last of the regions
/// running at once ends. OpenBLAS's "per-thread" control is process-wide in
/// some builds (SciPy's among them), so the setting is saved and restored once,
/// not by each thread.
class RegionPin {
public:
    RegionPin() noexcept;
    ~RegionPin();
    RegionPin(const RegionPin&) = delete;
    RegionPin& operator=(const RegionPin&) = delete;

private:
    bool active_ = false;
};

/// Run by each thread of a region: pins the thread where the control is truly
/// per-thread (it is already pinned where it is not). Worker threads stay
/// pinned after the region; they only ever run regions.
void pin_thread() noexcept;

}  // namespace sorvane::rt::blas
