// Parallel regions: shares run over the threads OpenMP grants, the first
// failure of a region recorded and rethrown after it, and the work splits.
// Every region of every module starts here, so each one caps its team at the
// processors and runs OpenBLAS on one thread in each of its threads
// (blas.hpp). Nothing here touches the interpreter.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "blas.hpp"
#include "cpu_load.hpp"

namespace sorvane::rt {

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

/// Who sets a region's team: the CPUs other work leaves free (free_cpus), or,
/// where the result depends on the team itself, the count asked for alone.
enum class Fit { free_cpus, requested };

/// One OpenMP region of at most `team` threads (capped at the processors and,
/// unless `fit` says otherwise, at the CPUs other work leaves free);
/// body(thread, granted) runs once in each thread actually granted, with
/// OpenBLAS on one thread in it. Inside a call the call's pin holds already;
/// this one covers a region started by C-level code outside any call.
template <class F>
void region(std::uint64_t team, F&& body, Fit fit = Fit::free_cpus) {
    const blas::Pin pin;
    unsigned threads = team_size(team);
    if (fit == Fit::free_cpus && threads > 1) threads = std::min(threads, free_cpus());
#pragma omp parallel num_threads(threads)
    {
        blas::pin_thread();
        const int thread = omp_get_thread_num();
        if (thread > 0) note_team_thread(static_cast<unsigned>(thread));
        body(static_cast<std::uint64_t>(thread), static_cast<std::uint64_t>(omp_get_num_threads()));
    }
}

/// The threads worth starting for `work` units, of which each thread should
/// take at least `grain` (enough to outweigh waking it, a few microseconds):
/// small work runs on fewer threads, or on one.
inline std::uint64_t worth(std::uint64_t work, std::uint64_t grain) {
    return std::max<std::uint64_t>(1, work / std::max<std::uint64_t>(grain, 1));
}

/// The grain of a streaming pass: entries a thread should read at the least,
/// some 15 µs at a nanosecond each.
inline constexpr std::uint64_t kStreamGrain = 16384;

/// Runs body(share) for every share 0 … T−1 exactly once over the threads that
/// OpenMP actually grants (at most `most`), so results never depend on the
/// team it gave us. The first failure (lowest share) is rethrown after the
/// region.
template <class F>
void run_shares(std::uint64_t T, F&& body, std::uint64_t most = UINT64_MAX) {
    if (T == 0) return;
    FirstError errors;
    region(std::min(T, most), [&](std::uint64_t thread, std::uint64_t granted) {
        for (std::uint64_t share = thread; share < T; share += granted) errors.guard(share, [&] { body(share); });
    });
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
/// uneven items even out. Once a block has failed no further block is handed
/// out; the failure of the lowest block is rethrown.
template <class F>
void dynamic_blocks(std::size_t n, std::uint64_t T, std::size_t block, F&& body) {
    if (n == 0) return;
    block = std::max<std::size_t>(block, 1);
    const std::size_t blocks = n / block + (n % block != 0);
    std::atomic<std::size_t> next{0};
    FirstError errors;
    region(std::min<std::uint64_t>(std::max<std::uint64_t>(T, 1), blocks), [&](std::uint64_t, std::uint64_t) {
        while (!errors.failed()) {
            const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) break;
            const std::size_t begin = b * block;
            errors.guard(b, [&] { body(begin, std::min(n, begin + block)); });
        }
    });
    errors.rethrow();
}

}  // namespace sorvane::rt
