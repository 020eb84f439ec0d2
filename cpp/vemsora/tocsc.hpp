// CSR to CSC conversion: a counting pass, column offsets, and a scatter in row order, so that
// every column lists its entries by ascending row with duplicates in stored order, whatever the
// thread count.
//
// The scatter writes one slot of Bi and one of Bx per entry, each into the column's own run. With
// thousands of columns the runs being filled span more cache lines than a core's cache holds, and
// a line is evicted between two writes into it. When the rows of a share are sorted, the scatter
// therefore goes through the columns block by block, each block small enough that its lines stay
// in the core's L2 cache while all the share's rows are visited: every row hands over the entries
// of the block (a contiguous segment, since the row is sorted) and a cursor per row remembers
// where the next block starts. Entries still reach each column in row order, so the output is
// the same as that of the plain scatter.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "indexing_support.hpp"

namespace olmar::vemsora {

namespace tocsc_detail {

// Columns per block of the blocked scatter: the block's write positions and the cache line of Bi
// and of Bx that each of its columns is filling take about half the core's L2 cache.
template <class I, class W>
inline uint64_t block_columns() {
    static const uint64_t l2 = [] {
        const long v = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return v > 0 ? static_cast<uint64_t>(v) : uint64_t{256} << 10;
    }();
    return std::max<uint64_t>(256, (l2 / 2) / (2 * 64 + sizeof(I)));
}

// Counts the entries of rows [start, end) per column into cnt (zeroed, n_col entries), checking
// every column index. Returns whether every row is sorted (non-decreasing column indices).
template <class I>
bool count_rows(const I* ap, const I* aj, uint64_t start, uint64_t end, uint32_t n_col, I* cnt) {
    using U = std::make_unsigned_t<I>;
    U unsorted = 0;
    for (uint64_t r = start; r < end; ++r) {
        const I k0 = ap[r], k1 = ap[r + 1];
        U prev = 0;
        for (I k = k0; k < k1; ++k) {
            const U c = static_cast<U>(aj[k]);
            if (c >= n_col) raise_outside("Aj", k, aj[k], n_col, Bound::columns);
            unsorted |= static_cast<U>(c < prev);
            prev = c;
            ++cnt[c];
        }
    }
    return unsorted == 0;
}

// Scatters rows [start, end) in ascending order; next[c] is the next slot of column c.
template <class I, class W>
void scatter_rows(const I* ap, const I* aj, const W* ax, uint64_t start, uint64_t end, I* next, I* bi, W* bx,
                  bool in_team) {
    using U = std::make_unsigned_t<I>;
    for (uint64_t r = start; r < end; ++r) {
        const I k1 = ap[r + 1];
        for (I k = ap[r]; k < k1; ++k) {
            const I d = next[static_cast<U>(aj[k])]++;
            bi[d] = static_cast<I>(r);
            bx[d] = ax[k];
        }
        check_signals_every_8192(r, in_team);
    }
}

// The same for sorted rows, one block of columns at a time (see the top of this file).
template <class I, class W>
void scatter_rows_blocked(const I* ap, const I* aj, const W* ax, uint64_t start, uint64_t end, uint32_t n_col,
                          I* next, I* bi, W* bx, bool in_team) {
    using U = std::make_unsigned_t<I>;
    const uint64_t block = block_columns<I, W>();
    const uint64_t rows = end - start;
    std::unique_ptr<I[]> cursor(new I[rows]);
    for (uint64_t i = 0; i < rows; ++i) cursor[i] = ap[start + i];
    for (uint64_t c0 = 0; c0 < n_col; c0 += block) {
        const U c1 = static_cast<U>(std::min<uint64_t>(n_col, c0 + block));
        // The row's segment of the next block starts where this one ends.
        constexpr uint64_t ahead = 4;
        for (uint64_t i = 0; i < rows; ++i) {
            if (i + ahead < rows) {
                __builtin_prefetch(aj + cursor[i + ahead]);
                __builtin_prefetch(ax + cursor[i + ahead]);
            }
            const uint64_t r = start + i;
            const I k1 = ap[r + 1];
            I k = cursor[i];
            for (; k < k1; ++k) {
                const U c = static_cast<U>(aj[k]);
                if (c >= c1) break;
                const I d = next[c]++;
                bi[d] = static_cast<I>(r);
                bx[d] = ax[k];
            }
            cursor[i] = k;
            check_signals_every_8192(r, in_team);
        }
    }
}

template <class I, class W>
void scatter(const I* ap, const I* aj, const W* ax, uint64_t start, uint64_t end, uint32_t n_col, bool sorted,
             I* next, I* bi, W* bx, bool in_team) {
    if (sorted && n_col > block_columns<I, W>())
        scatter_rows_blocked(ap, aj, ax, start, end, n_col, next, bi, bx, in_team);
    else
        scatter_rows(ap, aj, ax, start, end, next, bi, bx, in_team);
}

}  // namespace tocsc_detail

template <class I, class W>
void csr_tocsc(uint32_t n_row, uint32_t n_col, In<I> Ap, In<I> Aj, In<W> Ax, Out<I> Bp, Out<I> Bi, Out<W> Bx,
               uint32_t num_threads) {
    using namespace tocsc_detail;
    require_exact_length("Ap", Ap.size(), int64_t{n_row} + 1);
    if (Ap[0] != 0) raise_value_error("'Ap' must start at 0, not %lld", static_cast<long long>(Ap[0]));
    check_pointer_range("Ap", Ap.data(), 0, n_row, std::min(Aj.size(), Ax.size()));
    const int64_t nnz = Ap[n_row];
    require_length("Bp", Bp.size(), int64_t{n_col} + 1);
    require_length("Bi", Bi.size(), nnz);
    require_length("Bx", Bx.size(), nnz);
    // Row numbers are stored in Bi.
    if (n_row > 0 && uint64_t{n_row} - 1 > index_max<I>())
        raise_overflow_error("%u rows are too many for 32-bit row indices", n_row);

    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const W* ax = Ax.data();
    I* bp = Bp.data();
    I* bi = Bi.data();
    W* bx = Bx.data();

    const uint32_t T = clamp_threads(num_threads, n_row);
    if (T <= 1) {
        // Counts first, into scratch, so that a bad column index leaves the outputs untouched.
        std::vector<I> next(n_col);
        const bool sorted = count_rows(ap, aj, 0, n_row, n_col, next.data());
        I run = 0;
        for (uint32_t c = 0; c < n_col; ++c) {
            const I count = next[c];
            next[c] = run;
            bp[c] = run;
            run += count;
        }
        bp[n_col] = static_cast<I>(nnz);
        scatter(ap, aj, ax, 0, n_row, n_col, sorted, next.data(), bi, bx, false);
        return;
    }

    // The output does not depend on how the rows are split, so the work is split among the
    // threads that really run (at most one per core) rather than into T shares: the per-share
    // column tables then take P x n_col entries, never more than T x n_col.
    const uint32_t P = std::min(T, available_cores());
    std::vector<std::unique_ptr<I[]>> tables(P);  // per share: column counts, then write positions
    std::vector<char> sorted(P);
    ShareFaults faults(P);
    {
        GilRelease nogil;
        // Counting pass, with every column index checked before anything is written.
        run_shares(P, [&](uint32_t s) {
            faults.run(s, [&] {
                tables[s].reset(new I[n_col]());
                auto [start, end] = partition_range(ap, Ap.size(), s, P);
                sorted[s] = count_rows(ap, aj, start, end, n_col, tables[s].get());
            });
        });
        faults.rethrow_first();
        // Column totals, and each share's place within each column relative to the column start.
        run_shares(P, [&](uint32_t s) {
            const Block b = static_block(n_col, P, s);
            for (uint64_t c = b.begin; c < b.end; ++c) {
                I run = 0;
                for (uint32_t t = 0; t < P; ++t) {
                    I& slot = tables[t][c];
                    const I count = slot;
                    slot = run;
                    run += count;
                }
                bp[c] = run;
            }
        });
        I run = 0;
        for (uint32_t c = 0; c < n_col; ++c) {
            const I count = bp[c];
            bp[c] = run;
            run += count;
        }
        bp[n_col] = static_cast<I>(nnz);
        // Scatter, rows in ascending order within each share.
        run_shares(P, [&](uint32_t s) {
            faults.run(s, [&] {
                I* next = tables[s].get();
                for (uint32_t c = 0; c < n_col; ++c) next[c] += bp[c];
                auto [start, end] = partition_range(ap, Ap.size(), s, P);
                scatter(ap, aj, ax, start, end, n_col, sorted[s] != 0, next, bi, bx, true);
            });
        });
    }
    faults.rethrow_first();
}

}  // namespace olmar::vemsora
