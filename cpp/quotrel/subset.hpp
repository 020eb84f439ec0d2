// Gathers of elements or rows by position. Plain C++, no Python.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "olmar/stream_store.hpp"
#include <type_traits>

namespace olmar::quotrel {

// A position as an unsigned 64-bit number; a negative signed position becomes huge, and so out of
// bounds, rather than counting from the end.
template <class P>
inline uint64_t position(P p) {
    if constexpr (std::is_signed_v<P>) return static_cast<uint64_t>(static_cast<int64_t>(p));
    else return static_cast<uint64_t>(p);
}

// out[i] = in[indices[i]] for i in [begin, end). Returns the first i whose position is not below
// `length` (that element and the rest of the block are left unwritten), or -1.
template <class W, class P>
int64_t gather_elements(const W* in, uint64_t length, const P* indices, W* out, uint64_t begin, uint64_t end) {
    // Random reads miss the cache: ask for the element a few dozen positions ahead meanwhile.
    constexpr uint64_t ahead = 32;
    const uint64_t stop = end > begin + ahead ? end - ahead : begin;
    uint64_t i = begin;
    for (; i < stop; ++i) {
        const uint64_t a = position(indices[i + ahead]);
        if (a < length) __builtin_prefetch(in + a);
        const uint64_t p = position(indices[i]);
        if (p >= length) return static_cast<int64_t>(i);
        out[i] = in[p];
    }
    for (; i < end; ++i) {
        const uint64_t p = position(indices[i]);
        if (p >= length) return static_cast<int64_t>(i);
        out[i] = in[p];
    }
    return -1;
}

// Copies one row of `bytes` bytes: rows of a few words get a fixed-size copy, not a call.
inline void copy_row(void* dst, const void* src, uint64_t bytes) {
    switch (bytes) {
        case 4: std::memcpy(dst, src, 4); return;
        case 8: std::memcpy(dst, src, 8); return;
        case 12: std::memcpy(dst, src, 12); return;
        case 16: std::memcpy(dst, src, 16); return;
        case 24: std::memcpy(dst, src, 24); return;
        case 32: std::memcpy(dst, src, 32); return;
        default: std::memcpy(dst, src, bytes);
    }
}

// Rows at random places: each is asked for a few rows ahead (at most a few lines of it, the rest
// of a long row streams well enough on its own).
struct RowPrefetch {
    static constexpr uint64_t ahead = 12;
    uint64_t lines;
    explicit RowPrefetch(uint64_t row_bytes) : lines(row_bytes > 256 ? 4 : (row_bytes + 63) / 64) {}
    void operator()(const void* row) const {
        const char* p = static_cast<const char*>(row);
        for (uint64_t l = 0; l < lines; ++l) __builtin_prefetch(p + 64 * l);
    }
};

// Row i of out (stride out_cols) = row indices[i] of in (stride cols, `rows` rows), `cols` words.
template <class W, class P>
int64_t gather_rows(const W* in, uint64_t rows, uint64_t cols, const P* indices, W* out, uint64_t out_cols,
                    uint64_t begin, uint64_t end) {
    const uint64_t row_bytes = cols * sizeof(W);
    const RowPrefetch prefetch(row_bytes);
    for (uint64_t i = begin; i < end; ++i) {
        if (i + RowPrefetch::ahead < end) {
            const uint64_t a = position(indices[i + RowPrefetch::ahead]);
            if (a < rows) prefetch(in + a * cols);
        }
        const uint64_t r = position(indices[i]);
        if (r >= rows) return static_cast<int64_t>(i);
        copy_row(out + i * out_cols, in + r * cols, row_bytes);
    }
    return -1;
}

// The same into an output whose rows are packed (out_cols = cols), written around the cache:
// consecutive output rows are staged a few KiB at a time and stored as whole lines.
template <class W, class P>
int64_t gather_rows_streaming(const W* in, uint64_t rows, uint64_t cols, const P* indices, W* out, uint64_t begin,
                              uint64_t end) {
    const uint64_t row_bytes = cols * sizeof(W);
    const RowPrefetch prefetch(row_bytes);
    constexpr uint64_t stage_bytes = 8192;
    alignas(64) unsigned char staged[stage_bytes];
    const uint64_t per_stage = row_bytes >= stage_bytes ? 1 : stage_bytes / row_bytes;
    int64_t bad = -1;
    for (uint64_t i = begin; i < end && bad < 0;) {
        const uint64_t stop = std::min(end, i + per_stage);
        uint64_t j = i;
        for (; j < stop; ++j) {
            if (j + RowPrefetch::ahead < end) {
                const uint64_t a = position(indices[j + RowPrefetch::ahead]);
                if (a < rows) prefetch(in + a * cols);
            }
            const uint64_t r = position(indices[j]);
            if (r >= rows) {
                bad = static_cast<int64_t>(j);
                break;
            }
            if (per_stage == 1) stream_copy(out + j * cols, in + r * cols, row_bytes);
            else copy_row(staged + (j - i) * row_bytes, in + r * cols, row_bytes);
        }
        if (per_stage > 1) stream_copy(out + i * cols, staged, (j - i) * row_bytes);
        i = j;
    }
    stream_fence();
    return bad;
}

}  // namespace olmar::quotrel
