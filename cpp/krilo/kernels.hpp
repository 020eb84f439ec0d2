// Shared-nearest-neighbour graph kernels: plain C++, no Python.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace olmar::krilo {

// For every cell c, the cells whose neighbour rows list c (once per occurrence), ascending:
// entries indptr[c] .. indptr[c + 1] of `indices`.
struct ReverseNeighbors {
    std::vector<uint64_t> indptr;
    std::vector<uint32_t> indices;
};

// Builds the reverse index of the first `num_cells` rows of a (rows, k) table whose entries are
// all below `num_cells` (the caller has checked them).
inline void build_reverse(const uint32_t* neighbors, uint64_t num_cells, uint64_t k, ReverseNeighbors& rev) {
    rev.indptr.assign(num_cells + 1, 0);
    const uint64_t total = num_cells * k;
    for (uint64_t e = 0; e < total; ++e) ++rev.indptr[neighbors[e]];
    uint64_t run = 0;
    for (uint64_t c = 0; c < num_cells; ++c) {
        const uint64_t count = rev.indptr[c];
        rev.indptr[c] = run;
        run += count;
    }
    rev.indptr[num_cells] = run;
    rev.indices.resize(total);
    // Rows in ascending order, so every list comes out ascending.
    for (uint64_t i = 0; i < num_cells; ++i)
        for (uint64_t j = 0; j < k; ++j) {
            const uint32_t c = neighbors[i * k + j];
            rev.indices[rev.indptr[c]++] = static_cast<uint32_t>(i);
        }
    for (uint64_t c = num_cells; c > 0; --c) rev.indptr[c] = rev.indptr[c - 1];
    rev.indptr[0] = 0;
}

// The sorted candidate list of cell i: every cell whose (k + 1)-set meets i's, once per shared
// member (a multiset: the length of a run of equal values is the number of shared members).
inline void candidates(uint32_t i, const uint32_t* neighbors, uint64_t k, const ReverseNeighbors& rev,
                       std::vector<uint32_t>& list) {
    list.clear();
    list.insert(list.end(), rev.indices.begin() + static_cast<int64_t>(rev.indptr[i]),
                rev.indices.begin() + static_cast<int64_t>(rev.indptr[i + 1]));
    const uint32_t* row = neighbors + static_cast<uint64_t>(i) * k;
    for (uint64_t jj = 0; jj < k; ++jj) {
        const uint32_t j = row[jj];
        list.push_back(j);
        for (uint64_t p = rev.indptr[j]; p < rev.indptr[j + 1]; ++p) {
            const uint32_t r = rev.indices[p];
            if (r != i) list.push_back(r);
        }
    }
    std::sort(list.begin(), list.end());
}

// Calls fn(c, num_shared) for every kept candidate of a sorted list, ascending.
template <class Fn>
inline void for_kept(const std::vector<uint32_t>& list, uint32_t min_shared, Fn&& fn) {
    const size_t n = list.size();
    size_t a = 0;
    while (a < n) {
        size_t b = a + 1;
        while (b < n && list[b] == list[a]) ++b;
        const uint32_t num_shared = static_cast<uint32_t>(b - a);
        if (num_shared >= min_shared) fn(list[a], num_shared);
        a = b;
    }
}

// Jaccard index of two (k + 1)-sets sharing `num_shared` members; the difference is taken in
// unsigned 32-bit arithmetic, the division in single precision.
inline float jaccard(uint32_t num_shared, uint32_t twice_num_neighbors_plus_one) {
    return static_cast<float>(num_shared) / static_cast<float>(twice_num_neighbors_plus_one - num_shared);
}

}  // namespace olmar::krilo
