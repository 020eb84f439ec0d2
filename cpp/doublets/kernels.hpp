// Co-expression doublet detection kernels: row checks, pair counts, per-row scores and the merge of
// two parents into a simulated doublet. Plain C++ (no Python).
#pragma once
#include <cstdint>
#include <type_traits>

#include "olmar/indices.hpp"

namespace olmar::doublets {

// Faults of the column lists of compressed rows: a column outside [0, limit), and a column that
// does not exceed the one before it in its row. The pair loops read and write only the strict upper
// triangle, and the doublet merge walks two sorted lists, so both rely on strictly increasing rows.
struct RowFaults {
    FirstBad range, order;
    bool found() const { return range.found() || order.found(); }
    void merge(const RowFaults& o) {
        range.merge(o.range);
        order.merge(o.order);
    }
};

template <class I>
inline void check_rows(const I* indices, const I* indptr, uint64_t begin, uint64_t end, uint64_t limit,
                       RowFaults& faults) {
    for (uint64_t c = begin; c < end; ++c) {
        const int64_t a = static_cast<int64_t>(indptr[c]), b = static_cast<int64_t>(indptr[c + 1]);
        int64_t previous = -1;
        for (int64_t p = a; p < b; ++p) {
            const int64_t g = static_cast<int64_t>(indices[p]);
            if (as_unsigned(g) >= limit) [[unlikely]] {
                faults.range.note(p, g);
                break;
            }
            if (g <= previous) [[unlikely]] {
                faults.order.note(p, g);
                break;
            }
            previous = g;
        }
    }
}

// Subtracts 2 from obs[g_a][g_b] for every pair of positions a < b of each row whose first gene
// belongs to this share (g_a mod shares = share), so each row of obs has one writer.
template <class I>
inline void subtract_shared(const I* indices, const I* indptr, uint64_t num_cells, uint32_t* obs, uint64_t stride,
                            uint32_t share, uint32_t shares) {
    for (uint64_t c = 0; c < num_cells; ++c) {
        const int64_t a = static_cast<int64_t>(indptr[c]), b = static_cast<int64_t>(indptr[c + 1]);
        for (int64_t p = a; p + 1 < b; ++p) {
            const uint32_t gi = static_cast<uint32_t>(indices[p]);
            if (shares > 1 && gi % shares != share) continue;
            uint32_t* row = obs + uint64_t{gi} * stride;
            for (int64_t q = p + 1; q < b; ++q) row[static_cast<uint64_t>(indices[q])] -= 2u;
        }
    }
}

// The score of one row: 0 minus S[g_a][g_b] over its pairs, one term at a time, pairs by first
// position, then by second position (single precision, so the order fixes the result).
template <class I>
inline float row_score(const I* indices, int64_t a, int64_t b, const float* S, uint64_t stride) {
    float score = 0.0f;
    for (int64_t p = a; p + 1 < b; ++p) {
        const float* row = S + static_cast<uint64_t>(indices[p]) * stride;
        for (int64_t q = p + 1; q < b; ++q) score -= row[static_cast<uint64_t>(indices[q])];
    }
    return score;
}

// Whether a stored value is above 1, in its own type: integers from 2 up; floats unless at most 1,
// so NaN counts as above.
template <class V>
inline bool above_one(V v) {
    if constexpr (std::is_floating_point_v<V>) return !(v <= V(1));
    else return v >= V(2);
}

}  // namespace olmar::doublets
