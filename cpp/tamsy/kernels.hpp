// Per-cell quality-control kernels over compressed sparse matrices. Plain C++, no Python: every
// function works on raw arrays and a half-open range of major rows, so that the serial path and
// each share of a parallel team run the very same loop.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "olmar/indices.hpp"

namespace olmar::tamsy {

// A stored value as an unsigned 32-bit count. Integers wrap modulo 2^32 (low 32 bits); floats are
// truncated toward zero through a signed 64-bit integer, and NaN, infinities and magnitudes of
// 2^63 or more, which have no such integer, count 0.
template <class V>
inline uint32_t count_of(V v) {
    if constexpr (std::is_floating_point_v<V>) {
        if (!(std::fabs(v) < V(0x1p63))) return 0;
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
    } else {
        return static_cast<uint32_t>(v);
    }
}


// The mitochondrial fraction: both wrapped sums rounded to float32, one float32 division
// (0 / 0 gives NaN for a cell without counts).
inline float fraction(uint32_t mito, uint32_t total) {
    return static_cast<float>(mito) / static_cast<float>(total);
}

// Keep flag: the cell has counts and its fraction does not exceed the threshold.
inline uint8_t keep(uint32_t total, uint32_t mito, float max_fraction) {
    return total != 0 && fraction(mito, total) <= max_fraction;
}

// Counts below 2^31 in magnitude, by far the common case, convert with 32-bit instructions that
// vectorise; the low 32 bits are the same as through 64 bits.
template <class V>
inline bool all_small(const V* x, int64_t begin, int64_t end) {
    uint32_t large = 0;  // an integer reduction, which vectorises where a bool one does not
    for (int64_t j = begin; j < end; ++j) large |= static_cast<uint32_t>(!(std::fabs(x[j]) < V(0x1p31)));
    return large == 0;
}

// The mitochondrial genes as a lookup of all-ones words, so that a row's mitochondrial sum is a
// masked add that vectorises. `limit` (at most the number of genes) bounds the valid gene
// numbers; entry `limit` exists and is 0, and any gene number at or above it reads that entry.
struct GeneLookup {
    const uint32_t* words;
    uint64_t limit;
};

// Sums of one CSR row: total and mitochondrial counts. Gene numbers at or above the limit are
// left out of the mitochondrial sum and noted in `bad`.
template <class V, class I>
inline void row_sums(const V* data, const I* indices, int64_t start, int64_t end, const GeneLookup& genes,
                     uint32_t& total, uint32_t& mito, FirstBad& bad) {
    // Negative indices become huge in the unsigned type of the index width.
    using U = std::conditional_t<sizeof(I) == 4, uint32_t, uint64_t>;
    const U limit = static_cast<U>(genes.limit);
    const uint32_t* words = genes.words;
    uint32_t s = 0, m = 0;
    U outside = 0;
    auto run = [&](auto convert) {
        for (int64_t j = start; j < end; ++j) {
            const U g = static_cast<U>(indices[j]);
            outside |= static_cast<U>(g >= limit);
            const uint32_t v = convert(data[j]);
            s += v;
            m += v & words[g < limit ? g : limit];
        }
    };
    if constexpr (std::is_floating_point_v<V>) {
        if (all_small(data, start, end)) run([](V x) { return static_cast<uint32_t>(static_cast<int32_t>(x)); });
        else run([](V x) { return count_of(x); });
    } else {
        run([](V x) { return static_cast<uint32_t>(x); });
    }
    if (outside) {
        for (int64_t j = start; j < end; ++j)
            if (static_cast<U>(indices[j]) >= limit) {
                bad.note(j, static_cast<int64_t>(indices[j]));
                break;
            }
    }
    total = s;
    mito = m;
}

// Metrics of CSR rows [begin, end).
template <class V, class I>
void metrics_csr_rows(const V* data, const I* indices, const I* indptr, const GeneLookup& genes,
                      uint32_t* num_counts, uint32_t* num_genes_per_cell, float* mito_fraction, uint64_t begin,
                      uint64_t end, FirstBad& bad) {
    for (uint64_t r = begin; r < end; ++r) {
        const int64_t start = static_cast<int64_t>(indptr[r]), stop = static_cast<int64_t>(indptr[r + 1]);
        uint32_t total, mito;
        row_sums(data, indices, start, stop, genes, total, mito, bad);
        num_counts[r] = total;
        num_genes_per_cell[r] = static_cast<uint32_t>(stop - start);
        mito_fraction[r] = fraction(mito, total);
    }
}

// Keep flags of CSR rows [begin, end).
template <class V, class I>
void mito_mask_csr_rows(const V* data, const I* indices, const I* indptr, const GeneLookup& genes, float max_fraction, uint8_t* mask, uint64_t begin, uint64_t end, FirstBad& bad) {
    for (uint64_t r = begin; r < end; ++r) {
        uint32_t total, mito;
        row_sums(data, indices, static_cast<int64_t>(indptr[r]), static_cast<int64_t>(indptr[r + 1]), genes, total,
                 mito, bad);
        mask[r] = keep(total, mito, max_fraction);
    }
}

// Per-cell sums of the CSC form as handed to the caller's outputs.
struct CellSums {
    uint32_t total;
    uint32_t mito;
    uint32_t genes;
};

// Per-cell accumulators of the CSC form: the total and, where wanted, the number of stored genes of
// each cell, together so that one scattered update touches one cache line. Mitochondrial sums are
// kept apart, since only a few genes add to them.
template <bool WithGenes> struct CellCounts;
template <> struct alignas(8) CellCounts<true> {
    uint32_t total;
    uint32_t genes;
};
template <> struct CellCounts<false> {
    uint32_t total;
};

// The count of a CSC entry: the vectorised conversion of the row form has no use in a scattering
// loop, so the common case is a well-predicted branch here.
template <class V>
inline uint32_t scattered_count(V x) {
    if constexpr (std::is_floating_point_v<V>)
        return std::fabs(x) < V(0x1p31) ? static_cast<uint32_t>(static_cast<int32_t>(x)) : count_of(x);
    else
        return static_cast<uint32_t>(x);
}

// Adds CSC genes [begin, end) into `cells` and `mito` (one element per cell each). Cells are taken
// in tiles that fit in a core's private cache: each gene's entries are consumed tile by tile, a
// cursor per gene (`cursor`, one per gene of the range) remembering where the previous tile
// stopped, so that the scattered updates of a share stay within one tile at a time. Cell numbers
// that are not sorted are still each visited once, only less locally; cell numbers not below
// `num_cells` (at least 1) are skipped and noted in `bad`.
template <bool WithGenes, class V, class I>
void accumulate_csc_genes(const V* data, const I* indices, const I* indptr, const uint8_t* mt,
                          CellCounts<WithGenes>* cells, uint32_t* mito, uint64_t num_cells, uint64_t begin,
                          uint64_t end, int64_t* cursor, FirstBad& bad) {
    constexpr uint64_t tile = (uint64_t{1} << 20) / sizeof(CellCounts<WithGenes>);
    for (uint64_t g = begin; g < end; ++g) cursor[g - begin] = static_cast<int64_t>(indptr[g]);
    for (uint64_t low = 0;; low += tile) {
        const bool last = num_cells - low <= tile;
        const uint64_t high = low + tile;  // not read in the last tile, which takes every remaining entry
        for (uint64_t g = begin; g < end; ++g) {
            int64_t j = cursor[g - begin];
            const int64_t stop = static_cast<int64_t>(indptr[g + 1]);
            const bool is_mito = mt[g] != 0;
            for (; j < stop; ++j) {
                const uint64_t c = as_unsigned(indices[j]);
                if (!last && c >= high) break;
                if (c >= num_cells) [[unlikely]] {
                    bad.note(j, static_cast<int64_t>(indices[j]));
                    continue;
                }
                const uint32_t v = scattered_count(data[j]);
                cells[c].total += v;
                if constexpr (WithGenes) cells[c].genes += 1;
                if (is_mito) mito[c] += v;
            }
            cursor[g - begin] = j;
        }
        if (last) break;
    }
}

// MALAT1 searches write one byte per row, 1 when the row stores `target`.

// Lower-bound bisection over a row whose indices are sorted.
template <class I>
void malat1_bisect_rows(const I* indices, const I* indptr, I target, uint8_t* mask, uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) {
        int64_t first = static_cast<int64_t>(indptr[r]);
        const int64_t stop = static_cast<int64_t>(indptr[r + 1]);
        int64_t count = stop - first;
        while (count > 0) {
            const int64_t half = count / 2;
            if (indices[first + half] < target) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        mask[r] = first < stop && indices[first] == target;
    }
}

// Scan of each row from its start, stopping at the first match: blocks of entries are compared
// at once (a loop that vectorises) and the scan stops after the block that holds the match.
template <class I>
void malat1_scan_rows(const I* indices, const I* indptr, I target, uint8_t* mask, uint64_t begin, uint64_t end) {
    constexpr int64_t block = 32;
    for (uint64_t r = begin; r < end; ++r) {
        const int64_t stop = static_cast<int64_t>(indptr[r + 1]);
        uint32_t hit = 0;
        for (int64_t j = static_cast<int64_t>(indptr[r]); j < stop && !hit; j += block) {
            const int64_t last = std::min(j + block, stop);
            for (int64_t k = j; k < last; ++k) hit |= static_cast<uint32_t>(indices[k] == target);
        }
        mask[r] = hit != 0;
    }
}

// Full scan of each row, also clearing `canonical` (a repeated or descending pair) and `sorted`
// (a descending pair) for the rows visited.
template <class I>
void malat1_check_rows(const I* indices, const I* indptr, I target, uint8_t* mask, uint64_t begin, uint64_t end,
                       bool& canonical, bool& sorted) {
    // Integer flags: reductions over them vectorise where boolean ones do not.
    uint32_t repeated_or_descending = 0, descending = 0;
    for (uint64_t r = begin; r < end; ++r) {
        const int64_t start = static_cast<int64_t>(indptr[r]), stop = static_cast<int64_t>(indptr[r + 1]);
        uint32_t hit = 0;
        if (start < stop) {
            hit = indices[start] == target;
            for (int64_t j = start + 1; j < stop; ++j) {
                const I prev = indices[j - 1], cur = indices[j];
                repeated_or_descending |= static_cast<uint32_t>(prev >= cur);
                descending |= static_cast<uint32_t>(prev > cur);
                hit |= static_cast<uint32_t>(cur == target);
            }
        }
        mask[r] = hit != 0;
    }
    const bool can = repeated_or_descending == 0, srt = descending == 0;
    canonical = can;
    sorted = srt;
}

}  // namespace olmar::tamsy
