// Typed views of caller memory, as kernels see their array arguments.
#pragma once

#include <cstddef>

namespace sorvane::rt {

/// A typed, C-contiguous view of caller memory. `data` is null and every extent
/// 0 for an empty view (None from Python).
template <class T, int ND = 1>
struct View {
    using value_type = T;
    static constexpr int ndim = ND;
    T* data = nullptr;
    std::size_t shape[ND] = {};

    std::size_t size() const { return shape[0]; }
    std::size_t rows() const { return shape[0]; }
    std::size_t cols() const { return shape[ND - 1]; }
    bool empty() const { return shape[0] == 0; }
    T& operator[](std::size_t i) const { return data[i]; }
    T* row(std::size_t r) const { return data + r * shape[ND - 1]; }
};

}  // namespace sorvane::rt
