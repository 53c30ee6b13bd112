// How many shares a parallel pass cuts its work into, where its result does
// not depend on the cut.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../runtime/kernel.hpp"

namespace sorvane::coreops {

/// The shares of a scatter into buffers of `slots` entries per share (each
/// zeroed, then added into the result): as many as the team its regions get
/// and `work` is worth, and no more than work / slots, so that the buffers
/// never cost more than the scatter nor hold more than the input. T ≤ 1 (the
/// serial path) is returned as it is.
inline std::uint64_t scatter_shares(std::uint64_t T, std::uint64_t work, std::uint64_t slots) {
    if (T <= 1) return T;
    const std::uint64_t most = work / std::max<std::uint64_t>(slots, 1);
    return std::max<std::uint64_t>(1, std::min(rt::granted_shares(T, work), most));
}

}  // namespace sorvane::coreops
