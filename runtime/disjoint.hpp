// Outputs that must not share memory with the inputs a function reads again
// after checking them: an output that is a view of an index or offset array
// would rewrite it between the check and its use, and the function would then
// read and write outside the caller's arrays. Nothing here touches the
// interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bad_input.hpp"
#include "view.hpp"

namespace sorvane::rt {

/// Do the byte ranges [a, a + a_bytes) and [b, b + b_bytes) overlap? Empty
/// ranges never do.
inline bool overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return a_bytes != 0 && b_bytes != 0 && x < y + b_bytes && y < x + a_bytes;
}

/// The bytes a view spans.
template <class T, int ND>
std::size_t bytes_of(const View<T, ND>& v) {
    std::size_t n = sizeof(T);
    for (int d = 0; d < ND; ++d) n *= v.shape[d];
    return n;
}

/// ValueError "name shares memory with other" when the two views overlap.
template <class A, int NA, class B, int NB>
void require_disjoint(const char* name, const View<A, NA>& a, const char* other, const View<B, NB>& b) {
    if (overlap(a.data, bytes_of(a), b.data, bytes_of(b))) throw shares_memory(name, other);
}

}  // namespace sorvane::rt
