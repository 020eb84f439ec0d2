// CSR to CSC conversion: a counting pass, column offsets, and a scatter in row order, so that
// every column lists its entries by ascending row with duplicates in stored order, whatever the
// thread count.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "indexing_support.hpp"

namespace olmar::vemsora {

template <class I, class W>
void csr_tocsc(uint32_t n_row, uint32_t n_col, In<I> Ap, In<I> Aj, In<W> Ax, Out<I> Bp, Out<I> Bi, Out<W> Bx,
               uint32_t num_threads) {
    using U = std::make_unsigned_t<I>;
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
        for (int64_t k = 0; k < nnz; ++k) {
            const I c = aj[k];
            if (static_cast<U>(c) >= n_col) raise_outside("Aj", k, c, n_col, Bound::columns);
            ++next[static_cast<U>(c)];
        }
        I run = 0;
        for (uint32_t c = 0; c < n_col; ++c) {
            const I count = next[c];
            next[c] = run;
            bp[c] = run;
            run += count;
        }
        bp[n_col] = static_cast<I>(nnz);
        for (uint32_t r = 0; r < n_row; ++r) {
            for (I k = ap[r]; k < ap[r + 1]; ++k) {
                const I d = next[static_cast<U>(aj[k])]++;
                bi[d] = static_cast<I>(r);
                bx[d] = ax[k];
            }
            check_signals_every_8192(r, false);
        }
        return;
    }

    // The output does not depend on how the rows are split, so the work is split among the
    // threads that really run (at most one per core) rather than into T shares: the per-share
    // column tables then take P x n_col entries, never more than T x n_col.
    const uint32_t P = std::min(T, available_cores());
    std::vector<std::unique_ptr<I[]>> tables(P);  // per share: column counts, then write positions
    ShareFaults faults(P);
    {
        GilRelease nogil;
        // Counting pass, with every column index checked before anything is written.
        run_shares(P, [&](uint32_t s) {
            faults.run(s, [&] {
                tables[s].reset(new I[n_col]());
                I* cnt = tables[s].get();
                auto [start, end] = partition_range(ap, Ap.size(), s, P);
                const I k1 = ap[end];
                for (I k = ap[start]; k < k1; ++k) {
                    const I c = aj[k];
                    if (static_cast<U>(c) >= n_col) raise_outside("Aj", k, c, n_col, Bound::columns);
                    ++cnt[static_cast<U>(c)];
                }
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
                for (uint64_t r = start; r < end; ++r) {
                    const I k1 = ap[r + 1];
                    for (I k = ap[r]; k < k1; ++k) {
                        const I d = next[static_cast<U>(aj[k])]++;
                        bi[d] = static_cast<I>(r);
                        bx[d] = ax[k];
                    }
                    check_signals_every_8192(r, true);
                }
            });
        });
    }
    faults.rethrow_first();
}

}  // namespace olmar::vemsora
