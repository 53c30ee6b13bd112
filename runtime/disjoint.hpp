// Outputs that must not share memory with the inputs a function reads again
// after checking them: an output that is a view of an index or offset array
// would rewrite it between the check and its use, and the function would then
// read and write outside the caller's arrays. Nothing here touches the
// interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

/// The bytes of an argument that a call uses, named for the message.
struct Extent {
    const char* name;
    const void* data;
    std::size_t bytes;
};

/// The whole of a view.
template <class T, int ND>
Extent extent(const char* name, const View<T, ND>& v) {
    return {name, v.data, bytes_of(v)};
}

/// The first `rows` rows (entries, for one dimension) of a view that holds
/// at least that many.
template <class T, int ND>
Extent extent(const char* name, const View<T, ND>& v, std::size_t rows) {
    std::size_t row_bytes = sizeof(T);
    for (int d = 1; d < ND; ++d) row_bytes *= v.shape[d];
    return {name, v.data, rows * row_bytes};
}

/// ValueError "a shares memory with b" for the first written array that
/// overlaps a written array listed before it, or any of the arrays read: an
/// output written over another argument would change what the call reads
/// afterwards (offsets and indices included).
inline void require_apart(const Extent* written, std::size_t num_written, const Extent* read, std::size_t num_read) {
    for (std::size_t w = 0; w < num_written; ++w) {
        const Extent& a = written[w];
        for (std::size_t o = 0; o < w; ++o)
            if (overlap(a.data, a.bytes, written[o].data, written[o].bytes)) throw shares_memory(a.name, written[o].name);
        for (std::size_t r = 0; r < num_read; ++r)
            if (overlap(a.data, a.bytes, read[r].data, read[r].bytes)) throw shares_memory(a.name, read[r].name);
    }
}
inline void require_apart(std::initializer_list<Extent> written, std::initializer_list<Extent> read) {
    require_apart(written.begin(), written.size(), read.begin(), read.size());
}

}  // namespace sorvane::rt
