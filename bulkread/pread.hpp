// Positioned reads of one byte range with bounded retries, and the words that
// the threads of one read_all_datasets call share.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace sorvane::bulkread {

/// The last byte position a file can have (off64_t's largest value).
inline constexpr std::uint64_t position_limit = INT64_MAX;

/// Largest request per pread64 call: 32 MiB, so an interruption is noticed
/// after at most one such piece.
inline constexpr std::uint64_t piece_limit = std::uint64_t{1} << 25;
/// Bytes a share should read at the least before a team pays for itself
/// (from the page cache, some 100 µs: a call runs up to four phases, each a
/// region), and the bytes a string counts as in that work (its element,
/// lookups and copy). At 256 KiB a read of 600 KB took twice as long on two
/// shares as on one.
inline constexpr std::uint64_t kReadGrain = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kStringBytes = 64;

/// EAGAIN retries per range; the k-th sleeps (k + 1) ms.
inline constexpr unsigned eagain_limit = 50;
/// EIO retries per range; the m-th sleeps (10 << m) ms.
inline constexpr unsigned eio_limit = 6;

/// The call-wide state of the reading threads. `Wake` is the wake-up socket:
/// poll() takes at most one signal byte and answers stop, interrupted() loads
/// the shared interruption word.
template <class Wake>
struct Reader {
    int fd;
    Wake& wake;
    /// 0, -1 for an unexpected end of file, or the errno of a failed read.
    /// Written only by exchange, so several failures leave the last one.
    std::atomic<int> error{0};

    Reader(int fd_, Wake& wake_) : fd(fd_), wake(wake_) {}

    void record(int value) noexcept { error.exchange(value); }
    /// The test every thread makes between items: interruption first.
    bool stopped() const noexcept { return wake.interrupted() || error.load(std::memory_order_relaxed) != 0; }

    /// Reads `size` ≥ 1 bytes at file position `base + skip` into `dest`, in
    /// pieces of at most 32 MiB, polling the wake-up socket after each piece
    /// that delivered bytes. On failure the value is recorded and the rest is
    /// left unread. Positions come from the caller or the file: a range that
    /// would end past the last position a file can have lies past the end of
    /// this file too, so it records an end of file without a read (pread64
    /// would refuse it with EINVAL); the sums are checked, nothing wraps.
    void read(unsigned char* dest, std::uint64_t size, std::uint64_t base, std::uint64_t skip = 0) noexcept {
        if (base > position_limit || skip > position_limit - base || size > position_limit - base - skip) {
            record(-1);
            return;
        }
        const std::uint64_t offset = base + skip;
        std::uint64_t done = 0;
        unsigned eagain = 0, eio = 0;  // per range, not reset by a good piece
        for (;;) {
            const std::uint64_t count = std::min(size - done, piece_limit);
            const ssize_t got = ::pread64(fd, dest + done, count, static_cast<off64_t>(offset + done));
            if (got > 0) {
                done += static_cast<std::uint64_t>(got);
                if (wake.poll() || done >= size) return;
                continue;
            }
            if (got == 0) {  // the file ended inside the range
                record(-1);
                return;
            }
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN) {
                if (eagain == eagain_limit) {
                    record(EAGAIN);
                    return;
                }
                ::usleep(1000u * (eagain + 2));
                ++eagain;
                continue;
            }
            if (e == EIO) {
                if (++eio > eio_limit) {
                    record(EIO);
                    return;
                }
                ::usleep((10u << eio) * 1000u);
                continue;
            }
            record(e);
            return;
        }
    }
};

}  // namespace sorvane::bulkread
