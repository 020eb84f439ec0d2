// A compact copy of one compressed matrix for the many products of a call. The products stream
// the whole matrix hundreds of times and are bound by memory bandwidth, so the copy keeps:
// - column numbers as 16-bit offsets within segments of 65,536 columns (the start of every
//   segment within each row stored aside when there is more than one), and
// - values as 8-bit codes into a small table shared by a run of consecutive rows whose values
//   have at most 256 distinct bit patterns between them (counts, and counts scaled per cell, have
//   few distinct values per cell and per gene).
// Decoding gives back the exact floats at their positions, so every sum keeps its operands and
// its order: a product over the copy has the bits of the one over the original. Rows that do
// not fit (more distinct values, or unsorted column numbers across segments) keep the original
// values or the original row altogether. An entry costs 3 bytes instead of 8.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "olmar/large_array.hpp"
#include "olmar/parallel.hpp"

#include "kernels.hpp"

namespace olmar::vorrik {

struct CompactMatrix {
    // How the products read row r.
    enum Kind : uint8_t { original = 0, narrow = 1, narrow_coded = 2 };

    uint64_t first = 0;      // position of the first entry (indptr[0])
    uint32_t segments = 1;   // column segments of 65,536
    // Entry at position p: [p - first]; left unset until the parallel build writes them, so that
    // their pages are first touched by the threads that later read them.
    LargeVector<uint16_t> low;
    LargeVector<uint8_t> code;  // likewise, for coded rows
    std::vector<uint8_t> kind;    // per row
    std::vector<uint64_t> table_of_row;  // offset of the row's table in `tables` (coded rows)
    std::vector<float> tables;
    std::vector<uint32_t> segment_starts;  // rows x (segments + 1), relative to the row's start

    bool empty() const { return kind.empty(); }
};

inline constexpr uint32_t segment_bits = 16;
inline constexpr uint32_t max_codes = 256;

namespace compact_detail {

// Distinct value bit patterns of the current run of rows, at most 256, with their codes.
class RunDictionary {
public:
    RunDictionary() : keys_(slots), codes_(slots), stamps_(slots, 0) {}

    void clear() { ++stamp_; size_ = 0; }
    uint32_t size() const { return size_; }

    // The code of `bits`, added when new; -1 when the run already holds 256 values.
    int code_of(uint32_t bits) {
        uint32_t h = (bits * 0x9E3779B1u) >> (32 - slot_bits);
        for (;; h = (h + 1) & (slots - 1)) {
            if (stamps_[h] != stamp_) {
                if (size_ == max_codes) return -1;
                stamps_[h] = stamp_;
                keys_[h] = bits;
                codes_[h] = static_cast<uint8_t>(size_);
                return static_cast<int>(size_++);
            }
            if (keys_[h] == bits) return codes_[h];
        }
    }

    // Back to the first `count` values of `table` (the run before a row that did not fit).
    void restore(const float* table, uint32_t count) {
        clear();
        for (uint32_t i = 0; i < count; ++i) code_of(std::bit_cast<uint32_t>(table[i]));
    }

private:
    static constexpr uint32_t slot_bits = 10, slots = 1u << slot_bits;
    std::vector<uint32_t> keys_;
    std::vector<uint8_t> codes_;
    std::vector<uint32_t> stamps_;
    uint32_t stamp_ = 1, size_ = 0;
};

}  // namespace compact_detail

// Builds the copy of the matrix with `rows` rows over `columns` columns; empty (use the original)
// when the segment table would cost more than it saves. Indices are trusted (checked by the
// caller). Runs on a team of `threads`; the layout it picks never changes a product's bits.
template <class I>
CompactMatrix make_compact(const float* data, const I* indices, const I* indptr, uint64_t rows, uint64_t columns,
                           uint32_t threads) {
    CompactMatrix m;
    const uint64_t first = static_cast<uint64_t>(indptr[0]);
    const uint64_t entries = static_cast<uint64_t>(indptr[rows]) - first;
    const uint64_t segments = std::max<uint64_t>(1, (columns + (uint64_t{1} << segment_bits) - 1) >> segment_bits);
    if (entries == 0 || rows == 0) return m;
    if (segments > 1 && rows * (segments + 1) * sizeof(uint32_t) > entries) return m;
    for (uint64_t r = 0; r < rows; ++r)  // relative positions are 32-bit
        if (static_cast<uint64_t>(indptr[r + 1] - indptr[r]) > UINT32_MAX) return m;
    m.first = first;
    m.segments = static_cast<uint32_t>(segments);
    m.low.resize(entries);
    m.code.resize(entries);
    m.kind.assign(rows, CompactMatrix::original);
    m.table_of_row.assign(rows, 0);
    if (segments > 1) m.segment_starts.assign(rows * (segments + 1), 0);

    // Pieces of consecutive rows, each with its own runs and tables, joined in piece order.
    const uint32_t pieces = static_cast<uint32_t>(std::clamp<uint64_t>(entries >> 18, 1, 1024));
    std::vector<uint64_t> piece_rows(pieces + 1, rows);
    piece_rows[0] = 0;
    for (uint32_t t = 1; t < pieces; ++t) {  // rows split at equal entries
        const uint64_t target = first + entries / pieces * t;
        piece_rows[t] = static_cast<uint64_t>(
            std::upper_bound(indptr, indptr + rows + 1, static_cast<I>(target)) - indptr - 1);
        piece_rows[t] = std::clamp(piece_rows[t], piece_rows[t - 1], rows);
    }
    std::vector<std::vector<float>> piece_tables(pieces);
    uint16_t* low = m.low.data();
    uint8_t* code = m.code.data();
    uint8_t* kind = m.kind.data();
    uint64_t* table_of_row = m.table_of_row.data();
    uint32_t* starts = m.segment_starts.data();

    auto build = [&](uint64_t piece) {
        compact_detail::RunDictionary dict;
        std::vector<float>& table = piece_tables[piece];
        uint64_t run_start = 0;  // the current run's table begins here
        // Codes of one row into the current run; false (the run restored) when it does not fit.
        auto code_row = [&](uint64_t b, uint64_t e) {
            const uint32_t before = dict.size();
            for (uint64_t p = b; p < e; ++p) {
                const float x = data[p];
                const int c = dict.code_of(std::bit_cast<uint32_t>(x));
                if (c < 0) {
                    table.resize(run_start + before);
                    dict.restore(table.data() + run_start, before);
                    return false;
                }
                if (static_cast<uint32_t>(c) == table.size() - run_start) table.push_back(x);
                code[p - first] = static_cast<uint8_t>(c);
            }
            return true;
        };
        for (uint64_t r = piece_rows[piece]; r < piece_rows[piece + 1]; ++r) {
            const uint64_t b = static_cast<uint64_t>(indptr[r]), e = static_cast<uint64_t>(indptr[r + 1]);
            if (segments > 1) {
                uint32_t* st = starts + r * (segments + 1);
                uint64_t q = 0;
                uint64_t previous = 0;
                bool sorted = true;
                for (uint64_t p = b; p < e; ++p) {
                    const uint64_t c = static_cast<uint64_t>(indices[p]);
                    if (c < previous) {
                        sorted = false;
                        break;
                    }
                    previous = c;
                    for (const uint64_t seg = c >> segment_bits; q < seg;) st[++q] = static_cast<uint32_t>(p - b);
                    low[p - first] = static_cast<uint16_t>(c);
                }
                if (!sorted) continue;  // read from the original
                while (q < segments) st[++q] = static_cast<uint32_t>(e - b);
            } else {  // one segment: any order fits, so every row is narrow
                for (uint64_t p = b; p < e; ++p) low[p - first] = static_cast<uint16_t>(indices[p]);
            }
            kind[r] = CompactMatrix::narrow;
            if (!code_row(b, e)) {
                // A new run for this row; a row of more than 256 values keeps its own.
                run_start = table.size();
                dict.clear();
                if (!code_row(b, e)) continue;
            }
            kind[r] = CompactMatrix::narrow_coded;
            table_of_row[r] = run_start;
        }
    };
    {
        GilReleaseIfHeld nogil;
        run_items_dynamic(entries, pieces, threads, build);
    }
    uint64_t total = 0;
    std::vector<uint64_t> piece_offset(pieces);
    for (uint32_t t = 0; t < pieces; ++t) {
        piece_offset[t] = total;
        total += piece_tables[t].size();
    }
    m.tables.resize(total);
    for (uint32_t t = 0; t < pieces; ++t) {
        std::copy(piece_tables[t].begin(), piece_tables[t].end(), m.tables.begin() + piece_offset[t]);
        for (uint64_t r = piece_rows[t]; r < piece_rows[t + 1]; ++r) table_of_row[r] += piece_offset[t];
    }
    return m;
}

// ---- products over the copy -------------------------------------------------------------------

// One group of eight entries at i into partial sums a[0..7]: column offsets and codes come in
// with two and one 64-bit loads and are split in registers, which leaves the load ports to the
// two lookups per entry that remain.
template <bool Coded>
__attribute__((always_inline)) inline void add_group8(const uint16_t* lo, const uint8_t* code, const float* table,
                                                      const float* values, uint32_t i, const float* v, float* a) {
    uint64_t w0, w1;
    __builtin_memcpy(&w0, lo + i, 8);
    __builtin_memcpy(&w1, lo + i + 4, 8);
    uint64_t c = 0;
    if constexpr (Coded) __builtin_memcpy(&c, code + i, 8);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
        const uint32_t column = static_cast<uint16_t>((t < 4 ? w0 : w1) >> (16 * (t & 3)));
        float x;
        if constexpr (Coded) x = table[static_cast<uint8_t>(c >> (8 * t))];
        else x = values[i + t];
        a[t] += v[column] * x;
    }
}

// row_dot over the n entries of one row of the copy (one segment): the same eight partial sums
// by position, the same fold and tail.
template <bool Coded>
__attribute__((optimize("no-tree-vectorize"))) inline float narrow_row_dot(const uint16_t* lo, const uint8_t* code,
                                                                            const float* table, const float* values,
                                                                            uint32_t n, const float* v) {
    auto value = [&](uint32_t i) {
        if constexpr (Coded) return table[code[i]];
        else return values[i];
    };
    float a[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const uint32_t main_end = n & ~7u;
    uint32_t i = 0;
    for (; i < main_end; i += 8) add_group8<Coded>(lo, code, table, values, i, v, a);
    float acc = fold8(a);
    for (; i < n; ++i) acc += v[lo[i]] * value(i);
    return acc;
}

// The dot product of row r with v over a copy of one segment (where every row is narrow).
template <class I>
inline float compact_row_dot(const CompactMatrix& m, const float* data, const I* indptr, uint64_t r, const float* v) {
    const uint64_t b = static_cast<uint64_t>(indptr[r]);
    const uint64_t at = b - m.first;
    const uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(indptr[r + 1]) - b);
    const uint16_t* lo = m.low.data() + at;
    if (m.kind[r] == CompactMatrix::narrow_coded)
        return narrow_row_dot<true>(lo, m.code.data() + at, m.tables.data() + m.table_of_row[r], nullptr, n, v);
    return narrow_row_dot<false>(lo, nullptr, nullptr, data + b, n, v);
}

// The eight partial sums of one row carried from segment to segment, then its tail.
struct RowSums {
    float a[8];
    float acc;
    bool folded;
};

// Adds positions s0 .. s1 - 1 of a row of n entries (all in one segment, x already at the
// segment's base) to its sums: positions below n rounded down to eight go to partial sum
// position mod 8; the rest, after the fold, one by one. Walking a row's segments in order thus
// forms exactly the sum of narrow_row_dot.
template <bool Coded>
__attribute__((optimize("no-tree-vectorize"))) inline void add_segment(const uint16_t* lo, const uint8_t* code,
                                                                        const float* table, const float* values,
                                                                        uint32_t n, uint32_t s0, uint32_t s1,
                                                                        const float* x, RowSums& sums) {
    auto value = [&](uint32_t i) {
        if constexpr (Coded) return table[code[i]];
        else return values[i];
    };
    const uint32_t main_end = n & ~7u;
    const uint32_t e = std::min(s1, main_end);
    uint32_t i = s0;
    for (; i < e && (i & 7u); ++i) sums.a[i & 7u] += x[lo[i]] * value(i);
    if (i + 8 <= e) {
        float a[8];
        for (int t = 0; t < 8; ++t) a[t] = sums.a[t];
        for (; i + 8 <= e; i += 8) add_group8<Coded>(lo, code, table, values, i, x, a);
        for (int t = 0; t < 8; ++t) sums.a[t] = a[t];
    }
    for (; i < e; ++i) sums.a[i & 7u] += x[lo[i]] * value(i);
    if (s1 > main_end) {
        if (!sums.folded) {
            sums.acc = fold8(sums.a);
            sums.folded = true;
        }
        for (i = std::max(s0, main_end); i < s1; ++i) sums.acc += x[lo[i]] * value(i);
    }
}

// y[r] = row r . x for r in [r0, r1), over the copy (the original arrays when there is none). With
// one segment, row by row; with several, a batch of rows walks the segments in the outer loop, so
// that it reads one 65,536-column window of x at a time (which stays in the second-level cache)
// instead of all of x for every row.
template <class I>
void compact_rows(const CompactMatrix& m, const float* data, const I* indices, const I* indptr, uint64_t r0,
                  uint64_t r1, const float* x, float* y) {
    if (m.empty()) {
        plain_rows(data, indices, indptr, r0, r1, x, y);
        return;
    }
    if (m.segments == 1) {
        for (uint64_t r = r0; r < r1; ++r) y[r] = compact_row_dot(m, data, indptr, r, x);
        return;
    }
    constexpr uint64_t batch = 32;
    RowSums sums[batch];
    const uint64_t stride = static_cast<uint64_t>(m.segments) + 1;
    for (uint64_t b0 = r0; b0 < r1; b0 += batch) {
        const uint64_t b1 = std::min(r1, b0 + batch);
        for (uint64_t r = b0; r < b1; ++r) {
            RowSums& s = sums[r - b0];
            for (float& a : s.a) a = 0.0f;
            s.acc = 0.0f;
            s.folded = false;
            if (m.kind[r] == CompactMatrix::original) y[r] = row_dot(data, indices, indptr[r], indptr[r + 1], x);
        }
        for (uint32_t q = 0; q < m.segments; ++q) {
            const float* xq = x + (static_cast<uint64_t>(q) << segment_bits);
            for (uint64_t r = b0; r < b1; ++r) {
                const uint8_t k = m.kind[r];
                if (k == CompactMatrix::original) continue;
                const uint32_t* starts = m.segment_starts.data() + r * stride;
                const uint32_t s0 = starts[q], s1 = starts[q + 1];
                if (s0 == s1) continue;
                const uint64_t at = static_cast<uint64_t>(indptr[r]) - m.first;
                const uint32_t n = starts[m.segments];
                if (k == CompactMatrix::narrow_coded)
                    add_segment<true>(m.low.data() + at, m.code.data() + at, m.tables.data() + m.table_of_row[r],
                                      nullptr, n, s0, s1, xq, sums[r - b0]);
                else
                    add_segment<false>(m.low.data() + at, nullptr, nullptr, data + indptr[r], n, s0, s1, xq,
                                       sums[r - b0]);
            }
        }
        for (uint64_t r = b0; r < b1; ++r) {
            if (m.kind[r] == CompactMatrix::original) continue;
            const RowSums& s = sums[r - b0];
            y[r] = s.folded ? s.acc : fold8(s.a);
        }
    }
}

}  // namespace olmar::vorrik
