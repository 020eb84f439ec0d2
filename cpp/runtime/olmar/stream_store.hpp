// Stores that go around the cache, for outputs too large to stay in it.
//
// A plain store first reads the line it writes into (and evicts something else for it); for an
// output that will have left the cache before anyone reads it, that read is wasted bandwidth.
// Non-temporal stores of whole lines skip it. They only pay when the output is written in long
// sequential runs and is far larger than the cache, so callers ask `streaming_pays` first.
#pragma once
#include <emmintrin.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace olmar {

// Bytes of the last-level cache (8 MiB when the system does not say).
inline uint64_t last_level_cache_bytes() {
    static const uint64_t bytes = [] {
        const long v = sysconf(_SC_LEVEL3_CACHE_SIZE);
        return v > 0 ? static_cast<uint64_t>(v) : uint64_t{8} << 20;
    }();
    return bytes;
}

// Whether a pass that reads and writes `bytes` bytes in all should write around the cache: its
// data cannot stay in the last-level cache anyway.
inline bool streaming_pays(uint64_t bytes) { return bytes >= last_level_cache_bytes(); }

// Copies n bytes from src to dst: whole 64-byte lines of dst with non-temporal stores, the partial
// lines at both ends with plain stores. Call `stream_fence` before the written bytes are handed to
// another thread (the end of a parallel loop is such a point).
inline void stream_copy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    const size_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
    if (n < head + 64) {
        std::memcpy(d, s, n);
        return;
    }
    std::memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    std::memcpy(d, s, n);
}

inline void stream_fence() { _mm_sfence(); }

}  // namespace olmar
