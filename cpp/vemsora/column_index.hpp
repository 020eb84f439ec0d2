// Column fancy indexing A[:, col_idxs] in two passes. Pass 1 counts how often each column is
// selected, sizes every output row and leaves cumulative multiplicities in `col_offsets`; pass 2
// copies each stored entry once per selection of its column, in the order of `col_order`.
// The helpers here are shared with the combined row and column indexing.
#pragma once
#include <cstdint>
#include <type_traits>
#include <vector>

#include "indexing_support.hpp"

namespace olmar::vemsora {

namespace column_detail {

// Sets col_offsets[c] to the multiplicity of column c among the selectors. The whole array is
// cleared (in parallel for T >= 2), the count itself is serial.
template <class C, class I>
void count_selections(const C* sel, uint64_t n_sel, const char* sel_name, uint64_t n_col, Out<I>& col_offsets,
                      uint32_t T) {
    I* offs = col_offsets.data();
    const uint64_t len = static_cast<uint64_t>(col_offsets.size());
    if (T <= 1 || len < (uint64_t{1} << 20)) {  // a short table is cleared faster than a team starts
        std::fill(offs, offs + len, I{0});
    } else {
        GilRelease nogil;
        run_shares(T, [&](uint32_t s) {
            const Block b = static_block(len, T, s);
            std::fill(offs + b.begin, offs + b.end, I{0});
        });
    }
    for (uint64_t k = 0; k < n_sel; ++k) {
        const C v = sel[k];
        if (outside(v, n_col)) raise_outside(sel_name, static_cast<int64_t>(k), v, n_col, Bound::columns);
        ++offs[static_cast<uint64_t>(v)];
    }
}

// Number of output entries of the source row at positions j0 .. j1 - 1: the sum of the
// multiplicities of its columns. Column indices are checked here, where they are read.
template <class I>
I row_size(const I* aj, const I* mult, uint64_t n_col, I j0, I j1) {
    uint64_t sum = 0;
    for (I j = j0; j < j1; ++j) {
        const I c = aj[j];
        if (outside(c, n_col)) raise_outside("Aj", j, c, n_col, Bound::columns);
        const uint64_t m = static_cast<uint64_t>(mult[c]);
        if constexpr (sizeof(I) == 4) {
            sum += m;  // at most 2^31 entries times 2^31 selections: no wrap in 64 bits
        } else {
            if (__builtin_add_overflow(sum, m, &sum)) raise_result_too_large<I>();
        }
    }
    if (sum > index_max<I>()) raise_result_too_large<I>();
    return static_cast<I>(sum);
}

// After per-row sizes in bp[1 .. n]: running totals, checked against the index type.
template <class I>
void running_totals(I* bp, uint64_t n) {
    uint64_t run = 0;
    for (uint64_t i = 1; i <= n; ++i) {
        run += static_cast<uint64_t>(bp[i]);  // each term <= index max: no wrap in 64 bits
        if (run > index_max<I>()) raise_result_too_large<I>();
        bp[i] = static_cast<I>(run);
    }
}

// Inclusive running count of the multiplicities (they sum to at most the selector count).
template <class I>
void cumulate(I* offs, uint64_t n_col) {
    for (uint64_t c = 1; c < n_col; ++c) offs[c] += offs[c - 1];
}

// The selection list's length must allow its positions (output column numbers) and its
// cumulative counts in the index type.
template <class I>
void check_selection_length(const char* name, uint64_t n) {
    if (n > index_max<I>())
        raise_overflow_error("'%s' selects %llu columns, too many for 32-bit indices; use 64-bit indices", name,
                             static_cast<unsigned long long>(n));
}

// Checks the column runs of pass 2: `col_offsets` non-decreasing from 0 and within `col_order`,
// whose entries must be output column numbers. Returns the number of output columns.
template <class I>
uint64_t check_column_runs(const In<I>& col_offsets, const FixedIn<int64_t>& col_order) {
    const int64_t n_col = col_offsets.size();
    if (n_col == 0) return 0;
    const I* offs = col_offsets.data();
    for (int64_t c = 0; c < n_col; ++c) {
        const int64_t lo = c == 0 ? 0 : static_cast<int64_t>(offs[c - 1]), hi = static_cast<int64_t>(offs[c]);
        if (hi < lo || hi > col_order.size())
            raise_value_error("'col_offsets' is not a running count of selections at column %lld: "
                              "col_offsets[%lld] = %lld after %lld, with %lld entries in 'col_order'",
                              static_cast<long long>(c), static_cast<long long>(c), static_cast<long long>(hi),
                              static_cast<long long>(lo), static_cast<long long>(col_order.size()));
    }
    const uint64_t n_idx = static_cast<uint64_t>(col_offsets[n_col - 1]);
    const int64_t* order = col_order.data();
    for (uint64_t p = 0; p < n_idx; ++p)
        if (outside(order[p], n_idx)) raise_outside("col_order", static_cast<int64_t>(p), order[p], n_idx, Bound::output_columns);
    return n_idx;
}

// The output column of each source column when none is selected twice (empty otherwise).
template <class I>
std::vector<I> single_selection_table(const In<I>& col_offsets, const FixedIn<int64_t>& col_order) {
    const int64_t n_col = col_offsets.size();
    const I* offs = col_offsets.data();
    for (int64_t c = 0; c < n_col; ++c)
        if (offs[c] - (c == 0 ? I{0} : offs[c - 1]) > 1) return {};
    std::vector<I> table(n_col);
    for (int64_t c = 0; c < n_col; ++c) {
        const I lo = c == 0 ? I{0} : offs[c - 1];
        table[c] = offs[c] > lo ? static_cast<I>(col_order[lo]) : I{-1};
    }
    return table;
}

// Pass 2's copy of one source row into output row `row`, which owns slots bp[row] .. bp[row+1]-1.
template <class I, class W>
struct Emitter {
    const I* aj;
    const W* ax;
    const I* offs;  // cumulative multiplicities
    uint64_t n_col;
    const int64_t* order;
    const I* bp;
    I* bj;
    W* bx;
    int64_t capacity;  // room in bj and bx
    // When no column is selected twice: per source column its output column, or -1. The copy
    // then needs no branch on the selection: an entry of an unselected column is written at the
    // row's next free slot and overwritten by the next kept entry (a row whose kept entries do not
    // fill its slots exactly is an error anyway), and nothing is written past the row's slots.
    const I* single = nullptr;

    // `after(j)` runs after each stored entry j (the serial signal check of column indexing).
    template <class After>
    void row(uint64_t out_row, I j0, I j1, After&& after) const {
        I e = bp[out_row];
        const I stop = bp[out_row + 1];
        if (single) {
            for (I j = j0; j < j1; ++j) {
                const I c = aj[j];
                if (outside(c, n_col)) raise_outside("Aj", j, c, n_col, Bound::columns);
                const I k = single[c];
                if (e < stop) {
                    bj[e] = k;
                    bx[e] = ax[j];
                }
                e += k >= 0;
                after(j);
            }
            if (e != stop) mismatch(out_row, j0, j1);
            return;
        }
        for (I j = j0; j < j1; ++j) {
            const I c = aj[j];
            if (outside(c, n_col)) raise_outside("Aj", j, c, n_col, Bound::columns);
            const I lo = c == 0 ? I{0} : offs[c - 1];
            const I hi = offs[c];
            if (hi - lo > stop - e) mismatch(out_row, j0, j1);
            const W v = ax[j];
            for (I q = lo; q < hi; ++q, ++e) {
                bj[e] = static_cast<I>(order[q]);
                bx[e] = v;
            }
            after(j);
        }
        if (e != stop) mismatch(out_row, j0, j1);
    }

    [[noreturn]] void mismatch(uint64_t out_row, I j0, I j1) const {
        int64_t count = 0;
        for (I j = j0; j < j1; ++j) count += offs[aj[j]] - (aj[j] == 0 ? I{0} : offs[aj[j] - 1]);
        raise_bad_output_row(bp, static_cast<int64_t>(out_row), count, capacity);
    }
};

}  // namespace column_detail

template <class C, class I>
void csr_column_index1(uint32_t n_idx, In<C> col_idxs, uint32_t n_row, uint32_t n_col, In<I> Ap, In<I> Aj,
                       Out<I> col_offsets, Out<I> Bp, uint32_t num_threads) {
    using namespace column_detail;
    require_length("col_idxs", col_idxs.size(), n_idx);
    require_exact_length("Ap", Ap.size(), int64_t{n_row} + 1);
    check_pointer_range("Ap", Ap.data(), 0, n_row, Aj.size());
    require_length("col_offsets", col_offsets.size(), n_col);
    require_length("Bp", Bp.size(), int64_t{n_row} + 1);
    check_selection_length<I>("col_idxs", n_idx);

    const uint32_t T = clamp_threads(num_threads, n_row);
    count_selections(col_idxs.data(), n_idx, "col_idxs", n_col, col_offsets, T);
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    I* offs = col_offsets.data();
    I* bp = Bp.data();
    bp[0] = 0;
    if (T <= 1) {
        for (uint32_t i = 0; i < n_row; ++i) bp[i + 1] = row_size(aj, offs, n_col, ap[i], ap[i + 1]);
    } else {
        ShareFaults faults(T);
        {
            GilRelease nogil;
            run_shares(T, [&](uint32_t s) {
                faults.run(s, [&] {
                    auto [start, end] = partition_range(ap, Ap.size(), s, T);
                    for (uint64_t i = start; i < end; ++i) bp[i + 1] = row_size(aj, offs, n_col, ap[i], ap[i + 1]);
                });
            });
        }
        faults.rethrow_first();
    }
    running_totals(bp, n_row);
    cumulate(offs, n_col);
}

template <class I, class W>
void csr_column_index2(FixedIn<int64_t> col_order, In<I> col_offsets, Gen<I> nnz, In<I> Ap, In<I> Aj, In<W> Ax,
                       Out<I> Bp, Out<I> Bj, Out<W> Bx, uint32_t num_threads) {
    using namespace column_detail;
    if (Ap.size() < 1) raise_value_error("'Ap' must have at least one element");
    const uint64_t n_row = static_cast<uint64_t>(Ap.size() - 1);
    if (n_row > UINT32_MAX) raise_value_error("'Ap' has more than 4294967295 rows");
    check_pointer_range("Ap", Ap.data(), 0, static_cast<int64_t>(n_row), std::min(Aj.size(), Ax.size()));
    if (nnz.value != Ap[n_row])
        raise_value_error("'nnz' is %lld but 'Ap' ends at %lld", static_cast<long long>(nnz.value),
                          static_cast<long long>(Ap[n_row]));
    check_column_runs(col_offsets, col_order);
    require_length("Bp", Bp.size(), static_cast<int64_t>(n_row) + 1);
    check_output_pointers(Bp.data(), static_cast<int64_t>(n_row), std::min(Bj.size(), Bx.size()));

    const I* ap = Ap.data();
    const std::vector<I> single = single_selection_table(col_offsets, col_order);
    const Emitter<I, W> emit{Aj.data(), Ax.data(), col_offsets.data(), static_cast<uint64_t>(col_offsets.size()),
                             col_order.data(), Bp.data(), Bj.data(), Bx.data(), std::min(Bj.size(), Bx.size()),
                             single.empty() ? nullptr : single.data()};
    const uint32_t T = clamp_threads(num_threads, n_row);
    if (T <= 1) {
        // The serial loop checks for signals every 2^20 stored entries.
        auto check = [](I j) {
            if ((static_cast<uint64_t>(j) & 0xFFFFFu) == 0xFFFFFu) check_signals();
        };
        for (uint64_t i = 0; i < n_row; ++i) emit.row(i, ap[i], ap[i + 1], check);
        return;
    }
    ShareFaults faults(T);
    {
        GilRelease nogil;
        run_shares(T, [&](uint32_t s) {
            faults.run(s, [&] {
                auto [start, end] = partition_range(ap, Ap.size(), s, T);
                for (uint64_t i = start; i < end; ++i) {
                    emit.row(i, ap[i], ap[i + 1], [](I) {});
                    check_signals_every_8192(i, true);
                }
            });
        });
    }
    faults.rethrow_first();
}

}  // namespace olmar::vemsora
