// Concatenation kernels: byte copies of whole arrays, and index pointers shifted by the stored
// entries of the pieces before them. Plain C++, no Python.
//
// The parallel paths cut the output into 64-byte chunks and give share t of T the chunks
// [total * t / T, total * (t + 1) / T); a share's range crosses array boundaries freely, so every
// share copies the same number of chunks, give or take one, however the bytes are spread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace olmar::quotrel {

// First chunk of share `share` of `shares` (products in 128 bits: no overflow for any count).
inline uint64_t share_start(uint64_t total_chunks, uint32_t share, uint32_t shares) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(total_chunks) * share / shares);
}

// Index of the first piece whose chunks end after `chunk` (pieces without chunks are passed over);
// binary search, since a huge share count makes a linear scan per share too slow.
inline size_t piece_of_chunk(const std::vector<uint64_t>& chunk_offset, const std::vector<uint64_t>& chunk_count,
                             uint64_t chunk) {
    size_t lo = 0, count = chunk_offset.size();
    while (count > 0) {
        const size_t half = count / 2;
        if (chunk_offset[lo + half] + chunk_count[lo + half] <= chunk) {
            lo += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return lo;
}

// The per-array tables of a dense concatenation.
struct DenseLayout {
    static constexpr uint64_t chunk_size = 64;
    std::vector<const char*> source;
    std::vector<uint64_t> byte_count, byte_offset, chunk_count, chunk_offset;
    uint64_t total_bytes = 0, total_chunks = 0;

    void add(const char* data, uint64_t bytes) {
        const uint64_t chunks = (bytes + chunk_size - 1) / chunk_size;
        source.push_back(data);
        byte_count.push_back(bytes);
        byte_offset.push_back(total_bytes);
        chunk_count.push_back(chunks);
        chunk_offset.push_back(total_chunks);
        total_bytes += bytes;
        total_chunks += chunks;
    }
};

// Copies share `share` of `shares` of the concatenation into `out`: one block copy per array that
// the share's chunk range touches.
inline void copy_dense_share(const DenseLayout& L, char* out, uint32_t share, uint32_t shares) {
    constexpr uint64_t C = DenseLayout::chunk_size;
    const uint64_t start = share_start(L.total_chunks, share, shares);
    const uint64_t end = share_start(L.total_chunks, share + 1, shares);
    if (start >= end) return;
    size_t i = piece_of_chunk(L.chunk_offset, L.chunk_count, start);
    for (uint64_t current = start; current < end; ++i) {
        const uint64_t d = current - L.chunk_offset[i];
        const uint64_t e = std::min(end - current, L.chunk_count[i] - d);
        const uint64_t bytes = std::min(L.byte_count[i] - C * d, C * e);
        if (bytes) std::memcpy(out + L.byte_offset[i] + C * d, L.source[i] + C * d, bytes);
        current += e;
    }
}

// The per-array tables of an index-pointer concatenation of width U (uint32_t or uint64_t).
// `source` is each input's element 1; element 0 of every input is never read.
template <class U>
struct IndptrLayout {
    static constexpr uint64_t chunk_size = 64 / sizeof(U);
    std::vector<const U*> source;
    std::vector<uint64_t> element_count, element_offset, chunk_count, chunk_offset;
    std::vector<U> nnz_offset;
    uint64_t total_elements = 0, total_chunks = 0;

    void add(const U* first_after_zero, uint64_t elements, U shift) {
        const uint64_t chunks = (elements + chunk_size - 1) / chunk_size;
        source.push_back(first_after_zero);
        element_count.push_back(elements);
        element_offset.push_back(total_elements);
        chunk_count.push_back(chunks);
        chunk_offset.push_back(total_chunks);
        nnz_offset.push_back(shift);
        total_elements += elements;
        total_chunks += chunks;
    }
};

// Writes elements [begin, begin + n) of input i, shifted, to out (output element 1 + offset + begin).
template <class U>
inline void shift_copy(const U* src, U* dst, uint64_t n, U shift) {
    if (n == 0) return;
    if (shift == 0) {
        std::memcpy(dst, src, n * sizeof(U));
    } else {
        for (uint64_t k = 0; k < n; ++k) dst[k] = src[k] + shift;  // wraps, as the width does
    }
}

// Fills output elements 1 .. total_elements for share `share` of `shares` (element 0 is the caller's).
template <class U>
inline void copy_indptr_share(const IndptrLayout<U>& L, U* out, uint32_t share, uint32_t shares) {
    constexpr uint64_t C = IndptrLayout<U>::chunk_size;
    const uint64_t start = share_start(L.total_chunks, share, shares);
    const uint64_t end = share_start(L.total_chunks, share + 1, shares);
    if (start >= end) return;
    size_t i = piece_of_chunk(L.chunk_offset, L.chunk_count, start);
    for (uint64_t current = start; current < end; ++i) {
        const uint64_t d = current - L.chunk_offset[i];
        const uint64_t e = std::min(end - current, L.chunk_count[i] - d);
        const uint64_t f = C * d;
        const uint64_t n = std::min(L.element_count[i] - f, C * e);
        shift_copy(L.source[i] + f, out + 1 + L.element_offset[i] + f, n, L.nnz_offset[i]);
        current += e;
    }
}

// The serial form: every input in order.
template <class U>
inline void copy_indptr_serial(const IndptrLayout<U>& L, U* out) {
    for (size_t i = 0; i < L.source.size(); ++i)
        shift_copy(L.source[i], out + 1 + L.element_offset[i], L.element_count[i], L.nnz_offset[i]);
}

}  // namespace olmar::quotrel
