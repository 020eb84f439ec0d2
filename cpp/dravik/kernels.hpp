// Per-gene statistics for highly variable gene selection: exact unsigned 64-bit sums of the
// stored counts, their squares and their number, over all cells or a subset of cells. Plain C++,
// no Python: the serial path and every share of a parallel team run the same loops.
#pragma once
#include <cmath>
#include <cstdint>
#include <type_traits>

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

// An index read from a caller's array as an unsigned number: negative values become huge, so one
// unsigned comparison tests both ends of the valid range.
template <class I>
inline uint64_t as_unsigned(I i) {
    return static_cast<uint64_t>(static_cast<int64_t>(i));
}

// The first invalid index a loop met: its position in the array read and the value found there.
struct FirstBad {
    int64_t position = -1;
    int64_t value = 0;
    bool found() const { return position >= 0; }
    void note(int64_t pos, int64_t val) {
        if (position < 0 || pos < position) {
            position = pos;
            value = val;
        }
    }
    void merge(const FirstBad& o) {
        if (o.found()) note(o.position, o.value);
    }
};

// Exact per-gene accumulators, kept together so that one scattered update touches one cache line.
struct GeneSums {
    uint64_t sum;
    uint64_t sum_of_squares;
    uint64_t count;  // stored entries; reported modulo 2^32
};

// Clipped accumulators: values within the ceiling are summed, values above it only counted.
struct ClippedSums {
    uint64_t sum;
    uint64_t sum_of_squares;
    uint64_t out_of_range;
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
        const uint64_t v = count_of(data[j]);
        GeneSums& a = genes[g];
        a.sum += v;
        a.sum_of_squares += v * v;
        a.count += 1;
    }
}

// The clip test and accumulation for stored entries [begin, end).
template <class V, class I>
inline void add_clipped_entries(const V* data, const I* indices, int64_t begin, int64_t end, const float* ceiling,
                                ClippedSums* genes, uint64_t num_genes, FirstBad& bad) {
    for (int64_t j = begin; j < end; ++j) {
        const uint64_t g = as_unsigned(indices[j]);
        if (g >= num_genes) [[unlikely]] {
            bad.note(j, static_cast<int64_t>(indices[j]));
            continue;
        }
        const uint64_t v = count_of(data[j]);
        const bool above = static_cast<float>(v) > ceiling[g];
        const uint64_t keep = above ? 0 : ~uint64_t{0};
        ClippedSums& a = genes[g];
        a.sum += v & keep;
        a.sum_of_squares += (v * v) & keep;
        a.out_of_range += above;
    }
}

// One CSC column's sums over the cells a mask selects (all cells when `mask` is null). Cell
// numbers not below `mask_size` are skipped and noted in `bad`.
template <class V, class I>
inline GeneSums column_sums(const V* data, const I* indices, int64_t begin, int64_t end, const uint8_t* mask,
                            uint64_t mask_size, FirstBad& bad) {
    GeneSums a{0, 0, 0};
    if (!mask) {
        for (int64_t j = begin; j < end; ++j) {
            const uint64_t v = count_of(data[j]);
            a.sum += v;
            a.sum_of_squares += v * v;
        }
        a.count = static_cast<uint64_t>(end - begin);
        return a;
    }
    for (int64_t j = begin; j < end; ++j) {
        const uint64_t c = as_unsigned(indices[j]);
        if (c >= mask_size) [[unlikely]] {
            bad.note(j, static_cast<int64_t>(indices[j]));
            continue;
        }
        // Branch-free selection: batch masks follow no pattern a predictor could learn.
        const uint64_t keep = mask[c] ? ~uint64_t{0} : 0;
        const uint64_t v = count_of(data[j]) & keep;
        a.sum += v;
        a.sum_of_squares += v * v;
        a.count += keep & 1;
    }
    return a;
}

// One CSC column's clipped sums over the cells a mask selects (all cells when `mask` is null).
template <class V, class I>
inline ClippedSums clipped_column_sums(const V* data, const I* indices, int64_t begin, int64_t end, float ceiling,
                                       const uint8_t* mask, uint64_t mask_size, FirstBad& bad) {
    ClippedSums a{0, 0, 0};
    for (int64_t j = begin; j < end; ++j) {
        uint64_t selected = ~uint64_t{0};
        if (mask) {
            const uint64_t c = as_unsigned(indices[j]);
            if (c >= mask_size) [[unlikely]] {
                bad.note(j, static_cast<int64_t>(indices[j]));
                continue;
            }
            selected = mask[c] ? ~uint64_t{0} : 0;
        }
        const uint64_t v = count_of(data[j]);
        const bool above = static_cast<float>(v) > ceiling;
        const uint64_t keep = above ? 0 : selected;
        a.sum += v & keep;
        a.sum_of_squares += (v * v) & keep;
        a.out_of_range += above & (selected & 1);
    }
    return a;
}

}  // namespace olmar::dravik
