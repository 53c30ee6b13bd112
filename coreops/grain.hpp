// The work a thread of a team should take at the least in the passes of the
// counting modules, measured on an 8-CPU machine: a team of 4 or 8 threads
// that are already running gains over one thread from some 10 µs of work, so a
// call takes a team from twice its grain and runs in the calling thread below.
#pragma once

#include <cstdint>

namespace sorvane::coreops {

/// Stored entries (labels, values of a pass over cells or genes): about a
/// nanosecond each, some 5 µs a grain.
inline constexpr std::uint64_t kEntryGrain = 8192;

/// Rows or elements of the row statistics, which read an offset or an
/// element and store one result, a fraction of a nanosecond each in vector
/// loops.
inline constexpr std::uint64_t kItemGrain = std::uint64_t{1} << 15;

/// Bytes of a plain copy.
inline constexpr std::uint64_t kCopyGrain = std::uint64_t{1} << 18;

}  // namespace sorvane::coreops
