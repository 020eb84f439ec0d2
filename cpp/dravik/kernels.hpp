// Per-gene statistics for highly variable gene selection: exact unsigned 64-bit sums of the
// stored counts, their squares and their number, over all cells or a subset of cells. Plain C++,
// no Python: the serial path and every share of a parallel team run the same loops.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "olmar/indices.hpp"

namespace olmar::dravik {

// A stored value as an unsigned 64-bit count. Integers keep their 64-bit pattern (32-bit signed
// values sign-extended). Floats are truncated toward zero: from -2^63 up to 2^63 through a signed
// 64-bit integer (negative values wrap modulo 2^64), from 2^63 up to 2^64 directly; NaN,
// infinities and anything beyond those bounds have no such integer and count 0.
template <class V>
inline uint64_t count_of(V v) {
    if constexpr (std::is_floating_point_v<V>) {
        if (v >= V(-0x1p63) && v < V(0x1p63)) return static_cast<uint64_t>(static_cast<int64_t>(v));
        if (v >= V(0x1p63) && v < V(0x1p64)) return static_cast<uint64_t>(v);
        return 0;
    } else if constexpr (std::is_signed_v<V>) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}

// Counts below 2^31 are by far the common case: they convert with 32-bit instructions that
// vectorise, and their squares are single widening multiplies that cannot wrap.
template <class V>
inline bool is_small(V v) {
    if constexpr (std::is_floating_point_v<V>) return (v > V(-1)) & (v < V(0x1p31));
    else if constexpr (std::is_signed_v<V>) return (v >= 0) & (v <= V(0x7fffffff));
    else return v <= V(0x7fffffff);
}

// The count of a value for which is_small holds.
template <class V>
inline uint32_t small_count(V v) {
    if constexpr (std::is_floating_point_v<V>) return static_cast<uint32_t>(static_cast<int32_t>(v));
    else return static_cast<uint32_t>(v);
}

template <class V>
inline bool all_small(const V* x, int64_t begin, int64_t end) {
    uint32_t large = 0;  // an integer reduction, which vectorises where a bool one does not
    for (int64_t j = begin; j < end; ++j) large |= static_cast<uint32_t>(!is_small(x[j]));
    return large == 0;
}

// count_of with the common case first (a well-predicted branch in scattering loops).
template <class V>
inline uint64_t count_fast(V v) {
    return is_small(v) ? uint64_t{small_count(v)} : count_of(v);
}


// Exact per-gene accumulators, kept together (and aligned) so that one scattered update touches
// one cache line.
struct alignas(32) GeneSums {
    uint64_t sum;
    uint64_t sum_of_squares;
    uint64_t count;  // stored entries; reported modulo 2^32
};

// Clipped accumulators: values within the ceiling are summed, values above it only counted. A
// scattering loop keeps the gene's ceiling beside them, in the same cache line.
struct alignas(32) ClippedSums {
    uint64_t sum;
    uint64_t sum_of_squares;
    uint64_t out_of_range;
    float ceiling;
};

// Reciprocals of one call: 1 / n and 1 / (n (n - 1)), the product wrapping modulo 2^64, each
// computed in double and rounded to float32.
struct Divisors {
    double n;
    float inv_n;
    float inv_pairs;
    explicit Divisors(uint64_t num_cells)
        : n(static_cast<double>(num_cells)),
          inv_n(static_cast<float>(1.0 / static_cast<double>(num_cells))),
          inv_pairs(static_cast<float>(1.0 / static_cast<double>(num_cells * (num_cells - 1)))) {}
};

// Mean in float32 (sum rounded, one float32 product); unbiased variance in double with a single
// rounding at the end.
inline void mean_and_variance(uint64_t sum, uint64_t sum_of_squares, const Divisors& d, float& mean, float& var) {
    mean = static_cast<float>(sum) * d.inv_n;
    const double s = static_cast<double>(sum);
    var = static_cast<float>((static_cast<double>(sum_of_squares) * d.n - s * s) * static_cast<double>(d.inv_pairs));
}

// Clipped results in float32: out-of-range values contribute the ceiling each.
inline void clipped_results(const ClippedSums& a, float ceiling, float& sum, float& sum_of_squares) {
    const float clipped = static_cast<float>(a.out_of_range) * ceiling;
    sum = clipped + static_cast<float>(a.sum);
    sum_of_squares = clipped * ceiling + static_cast<float>(a.sum_of_squares);
}

// Adds stored entries [begin, end) to the per-gene table; gene numbers not below `num_genes`
// are skipped and noted in `bad`.
template <class V, class I>
inline void add_entries(const V* data, const I* indices, int64_t begin, int64_t end, GeneSums* genes,
                        uint64_t num_genes, FirstBad& bad) {
    for (int64_t j = begin; j < end; ++j) {
        const uint64_t g = as_unsigned(indices[j]);
        if (g >= num_genes) [[unlikely]] {
            bad.note(j, static_cast<int64_t>(indices[j]));
            continue;
        }
        const uint64_t v = count_fast(data[j]);
        GeneSums& a = genes[g];
        a.sum += v;
        a.sum_of_squares += v * v;
        a.count += 1;
    }
}

// The clip test and accumulation for stored entries [begin, end); each gene's ceiling is in its
// accumulators.
template <class V, class I>
inline void add_clipped_entries(const V* data, const I* indices, int64_t begin, int64_t end, ClippedSums* genes,
                                uint64_t num_genes, FirstBad& bad) {
    for (int64_t j = begin; j < end; ++j) {
        const uint64_t g = as_unsigned(indices[j]);
        if (g >= num_genes) [[unlikely]] {
            bad.note(j, static_cast<int64_t>(indices[j]));
            continue;
        }
        const V x = data[j];
        uint64_t v;
        float f;
        if (is_small(x)) {
            const uint32_t w = small_count(x);
            v = w;
            f = static_cast<float>(static_cast<int32_t>(w));
        } else {
            v = count_of(x);
            f = static_cast<float>(v);
        }
        ClippedSums& a = genes[g];
        const bool above = f > a.ceiling;
        const uint64_t keep = above ? 0 : ~uint64_t{0};
        a.sum += v & keep;
        a.sum_of_squares += (v * v) & keep;
        a.out_of_range += above;
    }
}

// Row-form accumulation in blocks. Small counts are by far the common case: a block of them is
// converted with vector instructions, and each entry then updates one 16-byte slot of a packed
// table (half the size of the exact accumulators, so a table of tens of thousands of genes stays in
// a core's private cache): the low 40 bits of `packed` sum the counts and the high 24 bits count
// the entries (or, for clipped sums, the values above the ceiling); `squares` sums the squares.
// Counts must be below kCountBound (2^16) for the mean and variance and below kClipBound (2^12)
// for clipped sums, whose slots keep the gene's clip threshold in the top 13 bits of `squares`, so
// that the clip test and the update touch one cache line. Between two flushes into the exact
// accumulators at most kFlushAfter + kBlock entries enter, so no field can overflow:
// (2^22 + 256) x 2^16 < 2^40, 2^22 + 256 < 2^24, and the squares stay below 2^54 (2^47 when
// clipped, below the threshold's bits). A block holding a larger or non-integer-convertible value,
// or an index outside the table, goes through the exact per-entry path instead; the sums are exact
// integers, so the split changes nothing.
struct PackedSlot {
    uint64_t packed;
    uint64_t squares;
};
constexpr int kPackShift = 40;
constexpr uint64_t kPackMask = (uint64_t{1} << kPackShift) - 1;
constexpr int kThresholdShift = 51;
constexpr uint64_t kSquaresMask = (uint64_t{1} << kThresholdShift) - 1;
constexpr uint64_t kFlushAfter = uint64_t{1} << 22;
constexpr int64_t kBlock = 256;
constexpr uint32_t kCountBound = 1u << 16;
constexpr uint32_t kClipBound = 1u << 12;

inline void absorb(GeneSums& a, PackedSlot& p) {
    a.sum += p.packed & kPackMask;
    a.count += p.packed >> kPackShift;
    a.sum_of_squares += p.squares;
    p = PackedSlot{0, 0};
}
inline void absorb(ClippedSums& a, PackedSlot& p) {
    a.sum += p.packed & kPackMask;
    a.out_of_range += p.packed >> kPackShift;
    a.sum_of_squares += p.squares & kSquaresMask;
    p.packed = 0;
    p.squares &= ~kSquaresMask;  // the threshold stays
}

// The packed table of one share, flushed into its exact accumulators `full` when its fields could
// otherwise overflow and at the end (flush()).
template <class Full>
class PackedTable {
public:
    PackedTable(Full* full, uint64_t num_genes) : full_(full), slots_(num_genes, PackedSlot{0, 0}) {}
    // The slots, with room for `entries` more entries.
    PackedSlot* reserve(int64_t entries) {
        if (pending_ + static_cast<uint64_t>(entries) > kFlushAfter) flush();
        pending_ += static_cast<uint64_t>(entries);
        return slots_.data();
    }
    void flush() {
        if (pending_ == 0) return;
        for (size_t g = 0; g < slots_.size(); ++g) absorb(full_[g], slots_[g]);
        pending_ = 0;
    }

protected:
    Full* full_;
    std::vector<PackedSlot> slots_;
    uint64_t pending_ = 0;
};

// Whether a value's count is below `Bound`.
template <uint32_t Bound, class V>
inline bool is_tiny(V v) {
    if constexpr (std::is_floating_point_v<V>) return (v > V(-1)) & (v < V(Bound));
    else return static_cast<std::make_unsigned_t<V>>(v) < Bound;
}

// The count of a value for which is_tiny holds (any other value gives 0).
template <uint32_t Bound, class V>
inline uint32_t tiny_count(V v) {
    const V x = is_tiny<Bound>(v) ? v : V(0);
    if constexpr (std::is_floating_point_v<V>) return static_cast<uint32_t>(static_cast<int32_t>(x));
    else return static_cast<uint32_t>(x);
}

// The clip test of a count v below kClipBound as an integer comparison: float32(v) > c (v is exact
// in float32) holds exactly when v >= clip_threshold(c): every v for a negative ceiling, none for
// NaN or a ceiling of kClipBound - 1 or more, else those from floor(c) + 1 on.
inline uint32_t clip_threshold(float c) {
    if (c < 0.0f) return 0;
    if (!(c < static_cast<float>(kClipBound - 1))) return kClipBound;  // also NaN
    return static_cast<uint32_t>(c) + 1;
}

// The packed table of the clipped form, its slots holding the genes' clip thresholds.
class ClippedTable : public PackedTable<ClippedSums> {
public:
    ClippedTable(ClippedSums* full, const float* ceiling, uint64_t num_genes) : PackedTable(full, num_genes) {
        for (uint64_t g = 0; g < num_genes; ++g)
            slots_[g].squares = static_cast<uint64_t>(clip_threshold(ceiling[g])) << kThresholdShift;
    }
};

// Unsigned type of an index's width: negative values read as 2^31 (2^63) or more.
template <class I>
using IndexWord = std::conditional_t<sizeof(I) == 4, uint32_t, uint64_t>;

// Valid gene numbers of a table of `num_genes`, in the index's unsigned width: a negative 32-bit
// index reads as 2^31 or more, so the bound stops there.
template <class I>
inline IndexWord<I> gene_limit(uint64_t num_genes) {
    if constexpr (sizeof(I) == 4) return static_cast<uint32_t>(std::min<uint64_t>(num_genes, uint64_t{1} << 31));
    else return num_genes;
}

// A block's counts are first converted with vector instructions, and only when every value is
// tiny and every index below `limit`; otherwise the block takes the exact path.
template <uint32_t Bound, class V, class I>
inline bool tiny_counts(const V* x, const I* idx, int64_t n, IndexWord<I> limit, uint32_t* w) {
    using U = IndexWord<I>;
    uint32_t wide = 0;
    U outside = 0;
    for (int64_t k = 0; k < n; ++k) {
        wide |= static_cast<uint32_t>(!is_tiny<Bound>(x[k]));
        w[k] = tiny_count<Bound>(x[k]);
        outside |= static_cast<U>(static_cast<U>(idx[k]) >= limit);
    }
    return (wide | static_cast<uint32_t>(outside != 0)) == 0;
}

// Adds a block of tiny counts to the packed slots: code(g, w) gives the entry's code, whose low 16
// bits are the count to add and whose bit 16 adds one to the high field of `packed`. On some cores
// a load cannot pass an older store whose address is not yet known, and a scattered update's
// address comes from a load: entry by entry, every update would wait for the one before. So all
// loads of a group (indices, counts, whatever code() reads) come before any of its updates.
template <class I, class Code>
inline void scatter_counts(const I* idx, const uint32_t* w, int64_t n, PackedSlot* slots, Code&& code) {
    using U = IndexWord<I>;
    auto update = [slots](U g, uint32_t c) {
        const uint32_t v = c & 0xffffu;
        PackedSlot& a = slots[g];
        a.packed += v + (static_cast<uint64_t>(c >> 16) << kPackShift);
        a.squares += v * v;  // below 2^32 for v below 2^16
    };
    constexpr int group = 8;
    int64_t k = 0;
    for (; k + group <= n; k += group) {
        U g[group];
        uint32_t c[group];
#pragma GCC unroll 8
        for (int i = 0; i < group; ++i) {
            g[i] = static_cast<U>(idx[k + i]);
            c[i] = code(g[i], w[k + i]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < group; ++i) update(g[i], c[i]);
    }
    for (; k < n; ++k) {
        const U g = static_cast<U>(idx[k]);
        update(g, code(g, w[k]));
    }
}

// add_entries through the packed table.
template <class V, class I>
inline void add_entries_blocked(const V* data, const I* indices, int64_t begin, int64_t end,
                                PackedTable<GeneSums>& hot, GeneSums* genes, uint64_t num_genes, FirstBad& bad) {
    const IndexWord<I> limit = gene_limit<I>(num_genes);
    alignas(32) uint32_t w[kBlock];
    for (int64_t b = begin; b < end; b += kBlock) {
        const int64_t n = std::min<int64_t>(kBlock, end - b);
        if (tiny_counts<kCountBound>(data + b, indices + b, n, limit, w))
            scatter_counts(indices + b, w, n, hot.reserve(n), [](IndexWord<I>, uint32_t v) { return v | (1u << 16); });
        else
            add_entries(data, indices, b, b + n, genes, num_genes, bad);
    }
}

// add_clipped_entries through the packed table.
template <class V, class I>
inline void add_clipped_entries_blocked(const V* data, const I* indices, int64_t begin, int64_t end,
                                        ClippedTable& hot, ClippedSums* genes, uint64_t num_genes, FirstBad& bad) {
    const IndexWord<I> limit = gene_limit<I>(num_genes);
    alignas(32) uint32_t w[kBlock];
    bool rare = true;  // whether the previous block clipped few counts
    for (int64_t b = begin; b < end; b += kBlock) {
        const int64_t n = std::min<int64_t>(kBlock, end - b);
        if (!tiny_counts<kClipBound>(data + b, indices + b, n, limit, w)) {
            add_clipped_entries(data, indices, b, b + n, genes, num_genes, bad);
            continue;
        }
        PackedSlot* slots = hot.reserve(n);
        auto threshold_of = [slots](IndexWord<I> g) {
            return static_cast<uint32_t>(slots[g].squares >> kThresholdShift);
        };
        uint32_t above_count = 0;
        if (rare) {
            // Ceilings are meant to catch outliers, so a count at or above its threshold is
            // usually rare, and then a branch is cheaper than computing both outcomes.
            scatter_counts(indices + b, w, n, slots, [&](IndexWord<I> g, uint32_t v) {
                if (__builtin_expect(v >= threshold_of(g), 0)) {
                    ++above_count;
                    return 1u << 16;
                }
                return v;
            });
        } else {
            scatter_counts(indices + b, w, n, slots, [&](IndexWord<I> g, uint32_t v) {
                // v >= threshold as a sign bit (both at most kClipBound), without a branch.
                const uint32_t above = (threshold_of(g) - v - 1u) >> 31;
                above_count += above;
                return (v & (above - 1u)) | (above << 16);
            });
        }
        // Where more than one count in 16 is clipped the branch would be mispredicted too often.
        rare = above_count * 16 <= static_cast<uint32_t>(n);
    }
}

// The cells a CSC call selects: one all-ones or zero word per cell and a zero word after them,
// read for cell numbers at or above `limit` (at most the number of cells), which are invalid.
struct CellSelection {
    const uint32_t* words;
    uint64_t limit;
};

// Notes the first cell number in [begin, end) at or above the selection's limit.
template <class I>
inline void note_outside(const I* indices, int64_t begin, int64_t end, uint64_t limit, FirstBad& bad) {
    for (int64_t j = begin; j < end; ++j)
        if (as_unsigned(indices[j]) >= limit) {
            bad.note(j, static_cast<int64_t>(indices[j]));
            return;
        }
}

// One CSC column's sums over the cells a selection picks (all cells when `selection` is null).
// Cell numbers outside the selection are skipped and noted in `bad`.
template <class V, class I>
inline GeneSums column_sums(const V* data, const I* indices, int64_t begin, int64_t end,
                            const CellSelection* selection, FirstBad& bad) {
    GeneSums a{0, 0, 0};
    const bool small = all_small(data, begin, end);
    if (!selection) {
        if (small) {
            for (int64_t j = begin; j < end; ++j) {
                const uint32_t w = small_count(data[j]);
                a.sum += w;
                a.sum_of_squares += static_cast<uint64_t>(w) * w;
            }
        } else {
            for (int64_t j = begin; j < end; ++j) {
                const uint64_t v = count_of(data[j]);
                a.sum += v;
                a.sum_of_squares += v * v;
            }
        }
        a.count = static_cast<uint64_t>(end - begin);
        return a;
    }
    using U = IndexWord<I>;
    const U limit = static_cast<U>(selection->limit);
    const uint32_t* words = selection->words;
    U outside = 0;
    uint32_t count = 0;  // reported modulo 2^32
    if (small) {
        for (int64_t j = begin; j < end; ++j) {
            const U c = static_cast<U>(indices[j]);
            outside |= static_cast<U>(c >= limit);
            const uint32_t keep = words[c < limit ? c : limit];
            const uint32_t w = small_count(data[j]) & keep;
            a.sum += w;
            a.sum_of_squares += static_cast<uint64_t>(w) * w;
            count += keep & 1;
        }
    } else {
        for (int64_t j = begin; j < end; ++j) {
            const U c = static_cast<U>(indices[j]);
            outside |= static_cast<U>(c >= limit);
            const uint64_t keep = words[c < limit ? c : limit] ? ~uint64_t{0} : 0;
            const uint64_t v = count_of(data[j]) & keep;
            a.sum += v;
            a.sum_of_squares += v * v;
            count += static_cast<uint32_t>(keep & 1);
        }
    }
    if (outside) note_outside(indices, begin, end, selection->limit, bad);
    a.count = count;
    return a;
}

// One CSC column's clipped sums over the cells a selection picks (all cells when null).
template <class V, class I>
inline ClippedSums clipped_column_sums(const V* data, const I* indices, int64_t begin, int64_t end, float ceiling,
                                       const CellSelection* selection, FirstBad& bad) {
    ClippedSums a{0, 0, 0, ceiling};
    using U = IndexWord<I>;
    const U limit = selection ? static_cast<U>(selection->limit) : 0;
    const uint32_t* words = selection ? selection->words : nullptr;
    U outside = 0;
    if (all_small(data, begin, end)) {
        // Below 2^31 the float32 of a count is that of its 32-bit integer.
        if (!selection) {
            for (int64_t j = begin; j < end; ++j) {
                const uint32_t w = small_count(data[j]);
                const bool above = static_cast<float>(static_cast<int32_t>(w)) > ceiling;
                const uint32_t kept = above ? 0u : w;
                a.sum += kept;
                a.sum_of_squares += static_cast<uint64_t>(kept) * kept;
                a.out_of_range += above;
            }
            return a;
        }
        for (int64_t j = begin; j < end; ++j) {
            const U c = static_cast<U>(indices[j]);
            outside |= static_cast<U>(c >= limit);
            const uint32_t selected = words[c < limit ? c : limit];
            const uint32_t w = small_count(data[j]);
            const uint32_t above = static_cast<float>(static_cast<int32_t>(w)) > ceiling ? selected : 0u;
            const uint32_t kept = w & selected & ~above;
            a.sum += kept;
            a.sum_of_squares += static_cast<uint64_t>(kept) * kept;
            a.out_of_range += above & 1;
        }
    } else {
        for (int64_t j = begin; j < end; ++j) {
            uint64_t selected = ~uint64_t{0};
            if (selection) {
                const U c = static_cast<U>(indices[j]);
                outside |= static_cast<U>(c >= limit);
                selected = words[c < limit ? c : limit] ? ~uint64_t{0} : 0;
            }
            const uint64_t v = count_of(data[j]);
            const bool above = static_cast<float>(v) > ceiling;
            const uint64_t keep = above ? 0 : selected;
            a.sum += v & keep;
            a.sum_of_squares += (v * v) & keep;
            a.out_of_range += above & (selected & 1);
        }
    }
    if (outside) note_outside(indices, begin, end, selection->limit, bad);
    return a;
}

}  // namespace olmar::dravik
