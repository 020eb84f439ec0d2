// Contiguous row ranges of a compressed matrix holding about equal numbers of stored entries.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

namespace olmar::quotrel {

// Entries aimed at per thread: the 32-bit variant divides in unsigned 32-bit arithmetic, the
// 64-bit variant in signed 64-bit arithmetic.
template <class I>
inline uint64_t partition_chunk(const I* indptr, uint32_t n, uint32_t num_threads) {
    if constexpr (sizeof(I) == 4) return static_cast<uint32_t>(indptr[n]) / num_threads;
    else return static_cast<uint64_t>(static_cast<int64_t>(indptr[n]) / static_cast<int64_t>(num_threads));
}

// First row whose start offset reaches `target` (unsigned comparison), capped at n.
template <class I>
inline uint32_t partition_boundary(const I* indptr, uint32_t n, uint64_t target) {
    uint64_t lo = 0, count = static_cast<uint64_t>(n) + 1;
    while (count > 0) {
        uint64_t half = count / 2;
        uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(indptr[lo + half]));
        if (value < target) {
            lo += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return lo < n ? static_cast<uint32_t>(lo) : n;
}

// (start, end) rows of thread `thread_index` of `num_threads` (>= 1); the last takes the rest.
template <class I>
inline std::pair<uint32_t, uint32_t> thread_offset(const I* indptr, int64_t length, uint32_t thread_index,
                                                   uint32_t num_threads) {
    const uint32_t n = static_cast<uint32_t>(length - 1);
    const uint64_t chunk = partition_chunk(indptr, n, num_threads);
    uint32_t start = thread_index == 0 ? 0 : partition_boundary(indptr, n, thread_index * chunk);
    uint32_t end = thread_index == num_threads - 1
                       ? n
                       : partition_boundary(indptr, n, static_cast<uint32_t>(thread_index + 1) * chunk);
    return {start, end};
}

// All boundaries: offsets[0 .. num_threads], offsets[num_threads] = n.
template <class I>
inline void thread_offsets(const I* indptr, int64_t length, uint32_t* offsets, uint32_t num_threads) {
    const uint32_t n = static_cast<uint32_t>(length - 1);
    offsets[0] = 0;
    if (num_threads >= 2) {
        const uint64_t chunk = partition_chunk(indptr, n, num_threads);
        for (uint32_t i = 1; i < num_threads; ++i) offsets[i] = partition_boundary(indptr, n, i * chunk);
    }
    offsets[num_threads] = n;
}

}  // namespace olmar::quotrel
