// Co-expression doublet detection kernels: row checks, pair counts, per-row scores and the merge of
// two parents into a simulated doublet. Plain C++ (no Python).
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <algorithm>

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

// Cells [c0, c1) as one bit per cell for every gene: bits[g * words + w] holds cells c0 + 64 w to
// c0 + 64 w + 63 of gene g. Fills the words [w0, w1) of every gene.
template <class I>
inline void set_cell_bits(const I* indices, const I* indptr, uint64_t c0, uint64_t c1, uint64_t num_genes,
                          uint64_t words, uint64_t w0, uint64_t w1, uint64_t* bits) {
    for (uint64_t g = 0; g < num_genes; ++g)
        for (uint64_t w = w0; w < w1; ++w) bits[g * words + w] = 0;
    const uint64_t end = std::min(c1, c0 + 64 * w1);
    for (uint64_t c = c0 + 64 * w0; c < end; ++c) {
        const uint64_t w = (c - c0) >> 6, bit = uint64_t{1} << ((c - c0) & 63);
        for (int64_t p = static_cast<int64_t>(indptr[c]); p < static_cast<int64_t>(indptr[c + 1]); ++p)
            bits[static_cast<uint64_t>(indices[p]) * words + w] |= bit;
    }
}

// Cells holding both gene i and gene j among the cells of one bit block.
inline uint32_t shared_cells(const uint64_t* a, const uint64_t* b, uint64_t words) {
    uint64_t n = 0;
    for (uint64_t w = 0; w < words; ++w) n += static_cast<uint64_t>(std::popcount(a[w] & b[w]));
    return static_cast<uint32_t>(n);
}

// One row's walk over its pairs of positions (p, q), p < q, by first then second position.
struct PairCursor {
    const float* row = nullptr;  // S's row of the gene at position p
    int64_t p = 0, q = 0, end = 0;
    uint64_t cell = 0;
    float score = 0.0f;
    bool on = false;
};

// The score of every row in [begin, end): 0 minus S[g_a][g_b] over its pairs, one term at a time,
// pairs by first position, then by second position (single precision, so the order fixes the
// result). One row's terms form a chain of dependent subtractions; four rows advance side by side
// (each keeping its own order) so that their chains overlap. Packing the four lanes into one
// vector register costs more in shuffles than it saves, so that is turned off here.
template <class I>
[[gnu::optimize("no-tree-slp-vectorize")]] inline void score_rows(const I* indices, const I* indptr, uint64_t begin, uint64_t end, const float* S,
                       uint64_t stride, float* out) {
    auto gene_row = [&](int64_t p) { return S + static_cast<uint64_t>(indices[p]) * stride; };
    uint64_t next = begin;
    // Takes the next row with at least one pair; rows with none score 0.
    auto start = [&](PairCursor& c) {
        while (next < end) {
            const uint64_t r = next++;
            const int64_t a = static_cast<int64_t>(indptr[r]), e = static_cast<int64_t>(indptr[r + 1]);
            if (e - a < 2) {
                out[r] = 0.0f;
                continue;
            }
            c = {gene_row(a), a, a + 1, e, r, 0.0f, true};
            return;
        }
        c.on = false;
    };
    // Walks the rest of one row alone and writes its score.
    auto finish = [&](PairCursor& c) {
        float score = c.score;
        const float* row = c.row;
        for (int64_t p = c.p, q = c.q;;) {
            for (; q < c.end; ++q) score -= row[static_cast<uint64_t>(indices[q])];
            if (++p + 1 >= c.end) break;
            q = p + 1;
            row = gene_row(p);
        }
        out[c.cell] = score;
    };
    PairCursor c[4];
    for (PairCursor& k : c) start(k);
    while (c[0].on && c[1].on && c[2].on && c[3].on) {
        int64_t n = c[0].end - c[0].q;
        for (int l = 1; l < 4; ++l) n = std::min(n, c[l].end - c[l].q);
        const I *i0 = indices + c[0].q, *i1 = indices + c[1].q, *i2 = indices + c[2].q, *i3 = indices + c[3].q;
        const float *r0 = c[0].row, *r1 = c[1].row, *r2 = c[2].row, *r3 = c[3].row;
        float s0 = c[0].score, s1 = c[1].score, s2 = c[2].score, s3 = c[3].score;
        int64_t t = 0;
        if constexpr (sizeof(I) == 4) {
            // Two 32-bit columns per 64-bit load (little-endian: the first in the low half) halve
            // the loads of column numbers; the columns are checked to be non-negative.
            auto pair = [](const I* at) {
                uint64_t w;
                std::memcpy(&w, at, sizeof w);
                return w;
            };
            for (; t + 1 < n; t += 2) {
                const uint64_t w0 = pair(i0 + t), w1 = pair(i1 + t), w2 = pair(i2 + t), w3 = pair(i3 + t);
                s0 -= r0[static_cast<uint32_t>(w0)];
                s1 -= r1[static_cast<uint32_t>(w1)];
                s2 -= r2[static_cast<uint32_t>(w2)];
                s3 -= r3[static_cast<uint32_t>(w3)];
                s0 -= r0[w0 >> 32];
                s1 -= r1[w1 >> 32];
                s2 -= r2[w2 >> 32];
                s3 -= r3[w3 >> 32];
            }
        }
        for (; t < n; ++t) {
            s0 -= r0[static_cast<uint64_t>(i0[t])];
            s1 -= r1[static_cast<uint64_t>(i1[t])];
            s2 -= r2[static_cast<uint64_t>(i2[t])];
            s3 -= r3[static_cast<uint64_t>(i3[t])];
        }
        c[0].score = s0, c[1].score = s1, c[2].score = s2, c[3].score = s3;
        for (PairCursor& k : c) {
            k.q += n;
            if (k.q < k.end) continue;
            if (++k.p + 1 < k.end) {
                k.q = k.p + 1;
                k.row = gene_row(k.p);
                continue;
            }
            out[k.cell] = k.score;
            start(k);
        }
    }
    for (PairCursor& k : c)
        if (k.on) finish(k);
    for (PairCursor k; (start(k), k.on);) finish(k);
}

// Whether a stored value is above 1, in its own type: integers from 2 up; floats unless at most 1,
// so NaN counts as above.
template <class V>
inline bool above_one(V v) {
    if constexpr (std::is_floating_point_v<V>) return !(v <= V(1));
    else return v >= V(2);
}

// One simulated doublet from the parents' rows [i, i_end) and [j, j_end): a gene both hold is kept
// (emit), a gene of one parent only is kept when keep(its value) says so, asked in ascending gene
// order (the merge, then the first parent's tail, then the second's). Nothing is kept when either
// parent is empty.
template <class V, class I, class Keep, class Emit>
inline void merge_parents(const V* x, const I* idx, int64_t i, int64_t i_end, int64_t j, int64_t j_end, Keep&& keep,
                          Emit&& emit) {
    if (i == i_end || j == j_end) return;
    while (i < i_end && j < j_end) {
        const I g = idx[i], h = idx[j];
        if (g == h) {
            emit(g);
            ++i;
            ++j;
        } else if (g < h) {
            if (keep(x[i])) emit(g);
            ++i;
        } else {
            if (keep(x[j])) emit(h);
            ++j;
        }
    }
    for (; i < i_end; ++i)
        if (keep(x[i])) emit(idx[i]);
    for (; j < j_end; ++j)
        if (keep(x[j])) emit(idx[j]);
}

// The state of a PCG32 stream `delta` steps on: the step s -> s * mul + inc composed with itself
// by squaring (jump-ahead of a linear congruential generator), so a stream can be entered at
// any position without drawing what comes before.
inline unsigned long long pcg_advance(unsigned long long state, uint64_t delta) {
    uint64_t mul = 6364136223846793005ull, inc = 1442695040888963407ull;
    uint64_t acc_mul = 1, acc_inc = 0;
    for (; delta; delta >>= 1) {
        if (delta & 1) {
            acc_mul *= mul;
            acc_inc = acc_inc * mul + inc;
        }
        inc = (mul + 1) * inc;
        mul *= mul;
    }
    return acc_mul * state + acc_inc;
}

}  // namespace olmar::doublets
