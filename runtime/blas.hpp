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

/// Held by the thread that starts a region: where OpenBLAS has no per-thread
/// control, sets its process-wide thread count to 1 and restores it after.
class RegionPin {
public:
    RegionPin() noexcept;
    ~RegionPin();
    RegionPin(const RegionPin&) = delete;
    RegionPin& operator=(const RegionPin&) = delete;

private:
    int saved_ = -1;
};

/// Held by each thread of a region: pins OpenBLAS to one thread in this thread
/// through its per-thread control, and restores the thread's own setting.
class ThreadPin {
public:
    ThreadPin() noexcept;
    ~ThreadPin();
    ThreadPin(const ThreadPin&) = delete;
    ThreadPin& operator=(const ThreadPin&) = delete;

private:
    int saved_ = -1;
};

}  // namespace sorvane::rt::blas
