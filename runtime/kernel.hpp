// Kernel-side helpers: views, parallel shares, first-error recording and the
// bad-input exceptions. Nothing here touches the interpreter, so kernels can
// include it freely.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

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

/// The view record passed by value to exported C-level kernels: owner, first
/// element, then extent, stride and suboffset of up to eight dimensions.
struct ViewRecord {
    void* owner;
    char* data;
    std::int64_t shape[8];
    std::int64_t strides[8];
    std::int64_t suboffsets[8];
};

template <class T>
ViewRecord record_of(const View<T, 1>& v) {
    ViewRecord r{};
    r.data = reinterpret_cast<char*>(const_cast<std::remove_const_t<T>*>(v.data));
    r.shape[0] = static_cast<std::int64_t>(v.shape[0]);
    r.strides[0] = sizeof(T);
    for (auto& s : r.suboffsets) s = -1;
    return r;
}

template <class T>
View<T, 1> view_of(const ViewRecord& r) {
    return View<T, 1>{reinterpret_cast<T*>(r.data), {static_cast<std::size_t>(r.shape[0])}};
}

// ---------------------------------------------------------------- bad input

/// "name has 5 entries; at least 11 are needed"
std::invalid_argument too_short(const char* name, std::size_t have, std::size_t need);
/// "name has 3 rows; at least 5 are needed" (`unit`: rows, columns, bytes …)
std::invalid_argument too_few(const char* name, std::size_t have, std::size_t need, const char* unit);
/// "name must be at least 1"
std::invalid_argument at_least_one(const char* name);
/// "name[12] = 70000 is outside [0, 30000)"
std::invalid_argument outside(const char* name, std::size_t pos, long long value, std::size_t bound);
std::invalid_argument outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound);
/// "name[6] = 120 is below the entry before it (130)", for offsets that must not decrease
std::invalid_argument decreasing(const char* name, std::size_t pos, long long value, long long previous);
std::out_of_range index_outside(const char* name, std::size_t pos, long long value, std::size_t bound);
std::out_of_range index_outside(const char* name, std::size_t pos, unsigned long long value, std::size_t bound);

/// A value widened for messages: signed types to long long, unsigned ones to
/// unsigned long long.
template <class T>
auto widen(T value) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<long long>(value);
    else
        return static_cast<unsigned long long>(value);
}

template <class T>
auto outside(const char* name, std::size_t pos, T value, std::size_t bound) {
    return outside(name, pos, widen(value), bound);
}

template <class T>
auto index_outside(const char* name, std::size_t pos, T value, std::size_t bound) {
    return index_outside(name, pos, widen(value), bound);
}

inline void require_length(const char* name, std::size_t have, std::size_t need) {
    if (have < need) throw too_short(name, have, need);
}

/// A value used as an element offset is in [0, bound): negative values of a
/// signed type wrap to huge unsigned ones and fail the same single test.
template <class T>
inline bool in_range(T value, std::size_t bound) {
    if constexpr (std::is_signed_v<T>)
        return value >= 0 && static_cast<std::uint64_t>(value) < bound;
    else
        return static_cast<std::uint64_t>(value) < bound;
}

// ---------------------------------------------------------------- threads

/// Records the first failure of a parallel region. "First" is the failure with
/// the smallest key (the share number, or a position), so the reported error
/// does not depend on thread timing.
class FirstError {
public:
    template <class F>
    void guard(std::uint64_t key, F&& f) noexcept {
        try {
            f();
        } catch (...) {
            record(key, std::current_exception());
        }
    }
    void record(std::uint64_t key, std::exception_ptr e) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || key < key_) {
            error_ = e;
            key_ = key;
        }
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::uint64_t key_ = 0;
    std::atomic<bool> failed_{false};
};

/// Threads to ask OpenMP for: never more than the processors it reports, so a
/// huge count from Python cannot make the runtime fail to create threads.
inline unsigned team_size(std::uint64_t shares) {
    std::uint64_t procs = static_cast<std::uint64_t>(std::max(1, omp_get_num_procs()));
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min(shares, procs)));
}

/// Runs body(share) for every share 0 … T−1 exactly once over the threads that
/// OpenMP actually grants, so results never depend on the team it gave us.
/// The first failure (lowest share) is rethrown after the region.
template <class F>
void run_shares(std::uint64_t T, F&& body) {
    if (T == 0) return;
    FirstError errors;
    const unsigned team = team_size(T);
#pragma omp parallel num_threads(team)
    {
        const std::uint64_t granted = static_cast<std::uint64_t>(omp_get_num_threads());
        for (std::uint64_t share = static_cast<std::uint64_t>(omp_get_thread_num()); share < T; share += granted)
            errors.guard(share, [&] { body(share); });
    }
    errors.rethrow();
}

/// Contiguous static block of n items for share k of t: the first n mod t
/// shares take one item more.
struct Range {
    std::size_t begin, end;
};
inline Range static_block(std::size_t n, std::uint64_t t, std::uint64_t k) {
    const std::size_t q = n / t, r = n % t;
    const std::size_t begin = k * q + std::min<std::size_t>(k, r);
    return {begin, begin + q + (k < r ? 1 : 0)};
}

/// Proportional range [⌊n·k/t⌋, ⌊n·(k+1)/t⌋) of n items for share k of t; the
/// products are taken in 128 bits, so no n or t can make them wrap.
inline Range proportional_block(std::uint64_t n, std::uint64_t t, std::uint64_t k) {
    using Wide = unsigned __int128;
    return {static_cast<std::size_t>(Wide{n} * k / t), static_cast<std::size_t>(Wide{n} * (k + 1) / t)};
}

/// Static split of n items over the granted team, one block per thread, for
/// loops whose results do not depend on how they are cut.
template <class F>
void parallel_blocks(std::size_t n, std::uint64_t T, F&& body) {
    run_shares(T, [&](std::uint64_t share) {
        Range r = static_block(n, T, share);
        if (r.begin < r.end) body(r.begin, r.end);
    });
}

/// Blocks of `block` items handed out in order to whichever thread of a team
/// of at most T comes free, for loops whose results do not depend on how they
/// are cut: a thread slowed by other load no longer holds the region up, and
/// uneven items even out. The failure of the lowest block is rethrown.
template <class F>
void dynamic_blocks(std::size_t n, std::uint64_t T, std::size_t block, F&& body) {
    if (n == 0) return;
    block = std::max<std::size_t>(block, 1);
    const std::size_t blocks = n / block + (n % block != 0);
    std::atomic<std::size_t> next{0};
    FirstError errors;
    const unsigned team = team_size(std::min<std::uint64_t>(std::max<std::uint64_t>(T, 1), blocks));
#pragma omp parallel num_threads(team)
    for (;;) {
        const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) break;
        const std::size_t begin = b * block;
        errors.guard(b, [&] { body(begin, std::min(n, begin + block)); });
    }
    errors.rethrow();
}

}  // namespace sorvane::rt
