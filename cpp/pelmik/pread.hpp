// Positional reads of exact byte ranges: the one path by which the reader touches a file.
//
// Many threads read one descriptor at once, so every request names its own position (pread) and
// nothing seeks. The loop never throws: the outcome goes to a shared error word that the caller
// tests between items and reports after the join (-1 end of file, otherwise the errno value).
//
// The system calls sit behind a small seam, a `File` type with
//   int64_t read(int fd, void* dst, uint64_t n, uint64_t position)  // bytes read, 0 at EOF, -errno
//   void sleep_ms(uint32_t ms)
//   int64_t size(int fd)                                             // bytes in the file, 0 if unknown
// so that the retry policy can be driven by scripted outcomes and the parser by an in-memory file.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace olmar::pelmik {

// Largest single request: keeps every request length within a 32-bit count.
inline constexpr uint64_t max_request_bytes = 33554432;
// Retry budgets per call of the loop (not reset by a successful partial read).
inline constexpr uint32_t max_eagain_retries = 50;
inline constexpr uint32_t max_eio_retries = 6;

inline constexpr int32_t error_eof = -1;
inline constexpr int32_t code_eintr = 4, code_eio = 5, code_ebadf = 9, code_eagain = 11;
static_assert(EINTR == code_eintr && EIO == code_eio && EBADF == code_ebadf && EAGAIN == code_eagain,
              "the retry policy is written for the POSIX error numbers of Linux");

using ErrorWord = std::atomic<int32_t>;

inline void store_error(ErrorWord& error, int32_t code) { error.exchange(code, std::memory_order_acq_rel); }
inline bool failed(const ErrorWord& error) { return error.load(std::memory_order_acquire) != 0; }

struct PosixFile {
    int64_t read(int fd, void* dst, uint64_t n, uint64_t position) const {
        ssize_t r = ::pread(fd, dst, static_cast<size_t>(n), static_cast<off_t>(position));
        return r < 0 ? -static_cast<int64_t>(errno) : static_cast<int64_t>(r);
    }
    void sleep_ms(uint32_t ms) const {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    // Only a regular file's size is its extent: a pipe or a block device reports 0. A failed
    // fstat tells nothing either; the reads themselves report what is wrong with the descriptor.
    int64_t size(int fd) const {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        return static_cast<int64_t>(st.st_size);
    }
};

// Bytes of [position, position + size) of the file that are not in the page cache, from the
// kernel's cachestat call; -1 when the kernel cannot tell (an older kernel, not a regular file).
inline int64_t bytes_not_cached(int fd, uint64_t position, uint64_t size) {
#if defined(__linux__) && defined(__x86_64__)
    if (size == 0) return 0;
    struct Range {
        uint64_t off, len;
    } range{position, size};
    struct Stat {
        uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } st{};
    constexpr long nr_cachestat = 451;
    if (syscall(nr_cachestat, fd, &range, &st, 0) != 0) return -1;
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t first = position / page, last = (position + size - 1) / page;
    const uint64_t pages = last - first + 1;
    return static_cast<int64_t>((pages - std::min(pages, st.nr_cache)) * page);
#else
    (void)fd, (void)position, (void)size;
    return -1;
#endif
}

// Reads exactly `size` bytes at `position` into `dst`, or stores the failure into `error`.
template <class File>
void pread_exact(File& file, int fd, void* dst, uint64_t size, uint64_t position, ErrorWord& error) {
    if (size == 0) return;
    // No file holds a byte at or beyond 2^63 (off_t is signed): such a range, or one whose end
    // wraps, meets the end of the file before its first byte.
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (position > limit || size > limit - position) {
        store_error(error, error_eof);
        return;
    }
    auto* out = static_cast<unsigned char*>(dst);
    uint64_t done = 0;
    uint32_t eagain_retries = 0, eio_retries = 0;
    while (done < size) {
        const uint64_t request = size - done < max_request_bytes ? size - done : max_request_bytes;
        const int64_t n = file.read(fd, out + done, request, position + done);
        if (n > 0) {
            done += static_cast<uint64_t>(n);  // a short read is simply continued
            continue;
        }
        if (n == 0) {
            store_error(error, error_eof);
            return;
        }
        const int32_t code = static_cast<int32_t>(-n);
        if (code == code_eintr) continue;
        if (code == code_eagain) {
            if (eagain_retries + 1 > max_eagain_retries) {
                store_error(error, code);
                return;
            }
            file.sleep_ms(eagain_retries + 2);  // 2, 3, ..., 51 ms
            ++eagain_retries;
            continue;
        }
        if (code == code_eio) {
            ++eio_retries;
            if (eio_retries > max_eio_retries) {
                store_error(error, code);
                return;
            }
            file.sleep_ms(10u << eio_retries);  // 20, 40, ..., 640 ms
            continue;
        }
        store_error(error, code);
        return;
    }
}

}  // namespace olmar::pelmik
