// Neighbour heaps over two parallel caller arrays (uint32 identifiers, float keys), 1-based
// positions. A max-heap keeps the worst of the best candidates at the root, a min-heap the best.
#pragma once
#include <cstdint>

namespace olmar::quotrel::heap {

// Sinks (index, key) from the root within positions 1..bound. Ties between children go to the
// right child, and an equal key keeps sinking: callers' neighbour orders depend on both rules.
template <bool Max>
inline void sink(uint32_t* indices, float* keys, uint32_t index, float key, uint32_t bound) {
    uint64_t pos = 1, child = 2;  // 64-bit: 2 * pos must not wrap for bounds near 2^32
    while (child <= bound) {
        uint64_t c = child;
        if (child < bound) {
            const float left = keys[child - 1], right = keys[child];
            if (Max ? left <= right : right <= left) c = child + 1;
        }
        const float kc = keys[c - 1];
        if (Max ? key > kc : key < kc) break;
        indices[pos - 1] = indices[c - 1];
        keys[pos - 1] = kc;
        pos = c;
        child = 2 * c;
    }
    indices[pos - 1] = index;
    keys[pos - 1] = key;
}

template <bool Max>
inline void replace_top(uint32_t* indices, float* keys, uint32_t index, float key, uint32_t size) {
    sink<Max>(indices, keys, index, key, size);
}

// The last entry moves to the root and sinks; position `size` keeps a stale copy.
template <bool Max>
inline void pop(uint32_t* indices, float* keys, uint32_t size) {
    if (size == 0) return;  // nothing to remove; position `size` would be outside the arrays
    sink<Max>(indices, keys, indices[size - 1], keys[size - 1], size);
}

// In-place heap sort: a max-heap ends ascending, a min-heap descending.
template <bool Max>
inline void sort(uint32_t* indices, float* keys, uint32_t size) {
    for (uint32_t m = size; m >= 1; --m) {
        const uint32_t top_index = indices[0];
        const float top_key = keys[0];
        sink<Max>(indices, keys, indices[m - 1], keys[m - 1], m);
        indices[m - 1] = top_index;
        keys[m - 1] = top_key;
    }
}

}  // namespace olmar::quotrel::heap
