// Gathers of elements or rows by position. Plain C++, no Python.
#pragma once
#include <cstdint>
#include <cstring>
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

// Row i of out (stride out_cols) = row indices[i] of in (stride cols, `rows` rows), `cols` words.
template <class W, class P>
int64_t gather_rows(const W* in, uint64_t rows, uint64_t cols, const P* indices, W* out, uint64_t out_cols,
                    uint64_t begin, uint64_t end) {
    // Rows at random places: ask for the whole row a few rows ahead (at most a few lines of it,
    // the rest of a long row streams well enough on its own).
    constexpr uint64_t ahead = 12;
    const uint64_t row_bytes = cols * sizeof(W);
    const uint64_t lines = row_bytes > 256 ? 4 : (row_bytes + 63) / 64;
    for (uint64_t i = begin; i < end; ++i) {
        if (i + ahead < end) {
            const uint64_t a = position(indices[i + ahead]);
            if (a < rows) {
                const char* p = reinterpret_cast<const char*>(in + a * cols);
                for (uint64_t l = 0; l < lines; ++l) __builtin_prefetch(p + 64 * l);
            }
        }
        const uint64_t r = position(indices[i]);
        if (r >= rows) return static_cast<int64_t>(i);
        std::memcpy(out + i * out_cols, in + r * cols, cols * sizeof(W));
    }
    return -1;
}

}  // namespace olmar::quotrel
