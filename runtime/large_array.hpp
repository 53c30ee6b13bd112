// Per-call working arrays of tens of megabytes or more, read at random
// places: aligned to 2 MiB and advised for huge pages, so that scattered reads
// miss the TLB far less often and faulting them in costs less. Nothing here
// touches the interpreter.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace sorvane::rt {

/// An uninitialised array of n values of T, freed with its owner.
template <class T>
class LargeArray {
public:
    LargeArray() = default;
    explicit LargeArray(std::uint64_t n) {
        if (n == 0) return;
        constexpr std::uint64_t huge = std::uint64_t{1} << 21;
        if (n > (~std::uint64_t{0} - huge) / sizeof(T)) throw std::bad_alloc();
        const std::uint64_t bytes = n * sizeof(T);
        void* p;
        if (bytes >= 2 * huge) {
            const std::uint64_t rounded = (bytes + huge - 1) / huge * huge;
            p = std::aligned_alloc(huge, rounded);
            if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
        } else {
            p = std::malloc(bytes);
        }
        if (!p) throw std::bad_alloc();
        data_.reset(static_cast<T*>(p));
    }
    T* get() const { return data_.get(); }
    T& operator[](std::uint64_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
};

}  // namespace sorvane::rt
