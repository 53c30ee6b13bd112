// How many shares a parallel pass cuts its work into, where its result does
// not depend on the cut.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../runtime/threads.hpp"
#include "grain.hpp"

namespace sorvane::coreops {

/// Runs f(shares, serial) by the thread rule of `threads`, for a function
/// whose result does not depend on how many shares its parallel path cuts
/// the work into: the serial path gets f(T, true) with the interpreter lock
/// held; a parallel call gets as many shares as the team its regions get and
/// `work` is worth (rt::granted_shares), with the lock released, except a
/// call worth one thread, which runs f(1, false) in the calling thread with
/// the lock held, as the serial path does: releasing and retaking the lock
/// costs a tenth of such a call.
template <rt::ThreadRule R, class F>
void run_cut(const rt::Threads<R>& threads, std::uint64_t items, std::uint64_t work, F&& f,
             std::uint64_t grain = kEntryGrain) {
    const std::uint64_t T = threads.team(items);
    if (rt::Threads<R>::serial(T))
        f(T, true);
    else if (rt::worth(work, grain) <= 1)
        f(std::uint64_t{1}, false);
    else
        rt::unlocked([&] { f(rt::granted_shares(T, work, grain), false); });
}

/// The shares of a scatter into buffers of `slots` entries per share (each
/// zeroed, then added into the result), from the `shares` a call may take:
/// no more than work / slots, so that the buffers never cost more than the
/// scatter nor hold more than the input.
inline std::uint64_t scatter_shares(std::uint64_t shares, std::uint64_t work, std::uint64_t slots) {
    return std::max<std::uint64_t>(1, std::min(shares, work / std::max<std::uint64_t>(slots, 1)));
}

}  // namespace sorvane::coreops
