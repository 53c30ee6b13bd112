// Sleeping on a 32-bit word until another thread changes it: the waits of the
// runtime's own threads (pool.hpp) and barriers (threads.hpp), which spin a
// while first and then sleep here. A waiter always checks its condition again
// after waking: a wake may come early, or for a word reused since.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace sorvane::rt::futex {

/// Sleeps while `word` holds `expected`, at most `timeout` (null: no limit).
inline void wait(std::atomic<unsigned>& word, unsigned expected, const timespec* timeout = nullptr) {
    ::syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

/// Wakes up to `count` threads sleeping on `word`.
inline void wake(std::atomic<unsigned>& word, int count = 0x7fffffff) {
    ::syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace sorvane::rt::futex
