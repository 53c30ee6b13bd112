// The one rule for splitting sparse rows over threads by stored entries.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace sorvane::coreops {

/// Smallest i in 0 … n with indptr[i] ≥ x (entries compared as unsigned 64-bit,
/// int32 sign-extended first), or n + 1 when there is none.
template <class I>
inline std::uint64_t offsets_lower_bound(const I* indptr, std::uint64_t count, std::uint64_t x) {
    std::uint64_t first = 0;
    while (count > 0) {
        const std::uint64_t step = count / 2;
        const std::uint64_t value = static_cast<std::uint64_t>(static_cast<long long>(indptr[first + step]));
        if (value < x) {
            first += step + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return first;
}

/// Entries per thread: unsigned 32-bit quotient for int32 offsets, signed
/// 64-bit for int64 offsets.
template <class I>
inline std::uint64_t thread_share(const I* indptr, unsigned int n, unsigned int num_threads) {
    if constexpr (sizeof(I) == 4)
        return static_cast<std::uint32_t>(indptr[n]) / num_threads;
    else
        return static_cast<std::uint64_t>(static_cast<long long>(indptr[n]) / static_cast<long long>(num_threads));
}

/// Boundary k (0 < k < T): min(L(k × share), n).
template <class I>
inline unsigned int thread_boundary(const I* indptr, unsigned int n, std::uint64_t target) {
    const std::uint64_t b = offsets_lower_bound(indptr, static_cast<std::uint64_t>(n) + 1, target);
    return b < n ? static_cast<unsigned int>(b) : n;
}

/// Rows (first, end) of thread `t` of `T`; `length` is the number of offsets.
template <class I>
inline std::pair<unsigned int, unsigned int> thread_offset(const I* indptr, std::uint64_t length, unsigned int t,
                                                           unsigned int T) {
    const unsigned int n = static_cast<unsigned int>(length - 1);
    const std::uint64_t share = thread_share(indptr, n, T);
    const unsigned int first = t == 0 ? 0 : thread_boundary(indptr, n, static_cast<std::uint64_t>(t) * share);
    const unsigned int end = t == T - 1 ? n : thread_boundary(indptr, n, static_cast<std::uint64_t>(t + 1) * share);
    return {first, end};
}

/// All T + 1 boundaries.
template <class I>
inline void thread_offsets(const I* indptr, std::uint64_t length, unsigned int* offsets, unsigned int T) {
    const unsigned int n = static_cast<unsigned int>(length - 1);
    const std::uint64_t share = thread_share(indptr, n, T);
    offsets[0] = 0;
    std::uint64_t target = 0;
    for (unsigned int k = 1; k < T; ++k) {
        target += share;
        offsets[k] = thread_boundary(indptr, n, target);
    }
    offsets[T] = n;
}

}  // namespace sorvane::coreops
