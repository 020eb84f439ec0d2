// Rectangular submatrix A[ir0:ir1, ic0:ic1] in two passes: row pointers, then column indices and
// values. The `Sorted` kernels find each row's window by two bisections.
#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "indexing_support.hpp"

namespace olmar::vemsora {

namespace submatrix_detail {

// Rows ir0 .. ir1 - 1 of A: the window must lie within `Ap` and its pointers must be ordered and
// within the `limit` stored entries. Returns the number of rows.
template <class I>
uint64_t check_rows(const In<I>& Ap, int64_t limit, I ir0, I ir1) {
    // An empty Ap gives -1, so every window fails below, even [0, 0); the message then reports 0
    // rows.
    const int64_t rows = Ap.size() - 1;
    if (ir0 < 0 || ir1 < ir0 || static_cast<int64_t>(ir1) > rows)
        raise_value_error("rows [%lld, %lld) are not a range within the %lld rows of 'Ap'",
                          static_cast<long long>(ir0), static_cast<long long>(ir1),
                          static_cast<long long>(rows < 0 ? 0 : rows));
    // Counted in unsigned arithmetic; with int64 indices, ir0 = 0 and ir1 = 5e9 gives m = 5e9,
    // which is refused.
    const uint64_t m = static_cast<uint64_t>(ir1) - static_cast<uint64_t>(ir0);
    if (m > UINT32_MAX) raise_value_error("at most 4294967295 rows can be selected at once, not %llu",
                                          static_cast<unsigned long long>(m));
    // Only the pointers of the selected rows, Ap[ir0] .. Ap[ir1], are passed to the check.
    check_pointer_range("Ap", Ap.data(), ir0, ir1, limit);
    return m;
}

// Kept column indices are stored lowered by ic0, so a kept column must lie below ic0 + the index
// type's maximum + 1: the end of the part of the window whose lowered columns fit. A wide window
// is fine as long as no stored column falls beyond that.
template <class I>
I fitting_end(I ic0, I ic1) {
    // An empty or reversed window keeps nothing, so ic1 serves. With int32, ic0 = -10 and ic1 =
    // INT32_MAX, ic1 - ic0 - 1 = 2147483656 exceeds the maximum, so the end becomes -10 +
    // 2147483647 + 1 = 2147483638. A column of 2147483637 lowers to 2147483647, which still fits.
    if (ic0 >= ic1 || static_cast<uint64_t>(ic1) - static_cast<uint64_t>(ic0) - 1 <= index_max<I>()) return ic1;
    // A span larger than the maximum with ic1 at most the maximum forces ic0 < 0, so ic0 + max + 1
    // <= max and the result fits in I.
    return static_cast<I>(static_cast<int64_t>(ic0) + static_cast<int64_t>(index_max<I>()) + 1);  // ic0 < 0 here
}

template <class I>
[[noreturn]] void raise_lowered_overflow(I c, I ic0, int64_t j) {
    raise_overflow_error("Aj[%lld] = %lld lowered by ic0 = %lld does not fit the index type", static_cast<long long>(j),
                         static_cast<long long>(c), static_cast<long long>(ic0));
}

// The kept positions of the row at p[0] .. p[1] - 1 (sorted rows only).
template <class I>
std::pair<I, I> bisect(const I* aj, I j0, I j1, I ic0, I ic1) {
    // Needs ascending columns. For columns 1 3 3 7 with ic0 = 2 and ic1 = 7, first is the first 3
    // and last is the 7, so both 3s are kept.
    const I* first = std::lower_bound(aj + j0, aj + j1, ic0);
    const I* last = std::lower_bound(first, aj + j1, ic1);
    // Absolute positions in Aj, so callers can index aj and ax with them directly.
    return {static_cast<I>(first - aj), static_cast<I>(last - aj)};
}

// Pass 1 for the rows of one loop; writes counts (Running: running totals) into bp[k + 1].
template <class I, bool Sorted, bool Check>
struct Counter {
    // Relative to ir0, so the window's row k spans p[k] .. p[k+1] - 1.
    const I* p;   // Ap + ir0
    const I* aj;
    I ic0, ic1, fit_end;
    // Updated only when Check is set; any row that is not strictly increasing or not ascending
    // clears its flag.
    bool canonical = true, sorted = true;

    I count(uint64_t k) {
        const I j0 = p[k], j1 = p[k + 1];
        if constexpr (Sorted) {
            auto [a, b] = bisect(aj, j0, j1, ic0, ic1);
            // In a sorted row the last kept column is the largest, so checking that one entry
            // covers the whole row.
            if (b > a && aj[b - 1] >= fit_end) raise_lowered_overflow(aj[b - 1], ic0, b - 1);
            return b - a;
        } else {
            I n = 0;
            bool strict = true, ordered = true, beyond = false;
            for (I j = j0; j < j1; ++j) {
                const I c = aj[j];
                // Branch-free tally of the columns in [ic0, ic1).
                n += (c >= ic0) & (c < ic1);
                // Only records the overflow so the counting loop has no error path; the rescan
                // below reports the first offending position.
                beyond |= (c >= fit_end) & (c < ic1);
                if constexpr (Check) {
                    // strict holds when there are no duplicates and the row ascends; ordered
                    // allows equal neighbours.
                    if (j > j0) {
                        const I prev = aj[j - 1];
                        strict &= prev < c;
                        ordered &= prev <= c;
                    }
                }
            }
            if (beyond)
                for (I j = j0; j < j1; ++j)
                    if (aj[j] >= fit_end && aj[j] < ic1) raise_lowered_overflow(aj[j], ic0, j);
            if constexpr (Check) {
                canonical &= strict;
                sorted &= ordered;
            }
            return n;
        }
    }
};

// Pass 1: fills Bp with running totals of kept entries per row. The pair stays (true, true) unless
// Check is set.
template <class I, bool Sorted, bool Check>
std::pair<bool, bool> count_rows(In<I>& Ap, In<I>& Aj, I ir0, I ir1, I ic0, I ic1, Out<I>& Bp, uint32_t num_threads) {
    // Ax is not read here, so pointers only need to lie within Aj.
    const uint64_t m = check_rows(Ap, Aj.size(), ir0, ir1);
    const I fit_end = fitting_end(ic0, ic1);
    // Bp needs m + 1 entries: for 3 rows, Bp[0] = 0 and Bp[1..3] hold the totals.
    require_length("Bp", Bp.size(), static_cast<int64_t>(m) + 1);
    I* bp = Bp.data();
    bp[0] = 0;
    const I* p = Ap.data() + ir0;
    const uint32_t T = clamp_threads(num_threads, m);
    if (T <= 1) {
        Counter<I, Sorted, Check> counter{p, Aj.data(), ic0, ic1, fit_end};
        I run = 0;
        for (uint64_t k = 0; k < m; ++k) {
            run += counter.count(k);
            bp[k + 1] = run;
            if constexpr (!Sorted) check_signals_every_8192(k, false);
        }
        return {counter.canonical, counter.sorted};
    }
    // Each share works on its own Counter copy, so the flags are never written by two threads;
    // they are merged afterwards.
    std::vector<Counter<I, Sorted, Check>> counters(T, Counter<I, Sorted, Check>{p, Aj.data(), ic0, ic1, fit_end});
    ShareFaults faults(T);
    {
        // Errors raised inside a share are held by faults and rethrown only after this scope, once
        // the GIL is held again.
        GilRelease nogil;
        run_shares(T, [&](uint32_t s) {
            faults.run(s, [&] {
                auto& counter = counters[s];
                auto [start, end] = rebased_range(p, m, s, T);
                for (uint64_t k = start; k < end; ++k) {
                    // Shares store per-row counts rather than totals, because no share knows the
                    // rows before its own.
                    bp[k + 1] = counter.count(k);
                    if constexpr (!Sorted) check_signals_every_8192(k, true);
                }
            });
        });
    }
    faults.rethrow_first();
    // Turns counts into totals in place: counts 2, 0, 3 in Bp[1..3] become 2, 2, 5. Bp[1] is
    // already its own total, so the loop starts at k = 1.
    for (uint64_t k = 1; k < m; ++k) bp[k + 1] += bp[k];
    bool canonical = true, sorted = true;
    for (const auto& c : counters) {
        canonical &= c.canonical;
        sorted &= c.sorted;
    }
    return {canonical, sorted};
}

// Pass 2: copies the kept entries into the slots that the pass-1 Bp gives each row, with columns
// lowered by ic0.
template <class I, class W, bool Sorted>
void fill_rows(In<I>& Ap, In<I>& Aj, In<W>& Ax, I ir0, I ir1, I ic0, I ic1, Out<I>& Bp, Out<I>& Bj, Out<W>& Bx,
               uint32_t num_threads) {
    using U = std::make_unsigned_t<I>;
    // Aj and Ax are read at the same positions, so the pointers must lie within both.
    const uint64_t m = check_rows(Ap, std::min(Aj.size(), Ax.size()), ir0, ir1);
    const I fit_end = fitting_end(ic0, ic1);
    require_length("Bp", Bp.size(), static_cast<int64_t>(m) + 1);
    // Bj and Bx are written at the same positions, so the smaller of the two bounds every write.
    const int64_t capacity = std::min(Bj.size(), Bx.size());
    check_output_pointers(Bp.data(), static_cast<int64_t>(m), capacity);
    // With no rows there is nothing to fill.
    if (m == 0) return;
    const I* p = Ap.data() + ir0;
    const I* aj = Aj.data();
    const W* ax = Ax.data();
    const I* bp = Bp.data();
    I* bj = Bj.data();
    W* bx = Bx.data();
    // Recounts the row only so that the error can report the number of slots the row actually
    // needs.
    auto mismatch = [&](uint64_t k) {
        int64_t count = 0;
        for (I j = p[k]; j < p[k + 1]; ++j) count += aj[j] >= ic0 && aj[j] < ic1;
        raise_bad_output_row(bp, static_cast<int64_t>(k), count, capacity);
    };
    // Row k fills exactly Bp[k] .. Bp[k+1] - 1; a row that would need more or fewer slots is an
    // error, and nothing is written past its own slots.
    auto fill = [&](uint64_t k) {
        I n = bp[k];
        const I stop = bp[k + 1];
        const I j0 = p[k], j1 = p[k + 1];
        if constexpr (Sorted) {
            auto [a, b] = bisect(aj, j0, j1, ic0, ic1);
            // The count is compared before any write, so a wrong Bp never lets a row write outside
            // its own slots.
            if (b - a != stop - n) raise_bad_output_row(bp, static_cast<int64_t>(k), b - a, capacity);
            if (b > a && aj[b - 1] >= fit_end) raise_lowered_overflow(aj[b - 1], ic0, b - 1);
            for (I j = a; j < b; ++j, ++n) {
                // Lowered in unsigned arithmetic: int32 ic0 = -10 and c = 5 give 15. The fit_end
                // check guarantees the result fits in I.
                bj[n] = static_cast<I>(static_cast<U>(aj[j]) - static_cast<U>(ic0));
                bx[n] = ax[j];
            }
        } else {
            for (I j = j0; j < j1; ++j) {
                const I c = aj[j];
                if (c >= ic0 && c < ic1) {
                    if (c >= fit_end) raise_lowered_overflow(c, ic0, j);
                    // A full row reaching one more kept entry needs more slots than Bp gave, so it
                    // raises before writing past stop.
                    if (n == stop) mismatch(k);
                    bj[n] = static_cast<I>(static_cast<U>(c) - static_cast<U>(ic0));
                    bx[n] = ax[j];
                    ++n;
                }
            }
            // Fewer kept entries than slots is an error as well, so no slot is left unwritten.
            if (n != stop) mismatch(k);
        }
    };
    const uint32_t T = clamp_threads(num_threads, m);
    if (T <= 1) {
        for (uint64_t k = 0; k < m; ++k) {
            fill(k);
            if constexpr (!Sorted) check_signals_every_8192(k, false);
        }
        return;
    }
    ShareFaults faults(T);
    {
        GilRelease nogil;
        run_shares(T, [&](uint32_t s) {
            faults.run(s, [&] {
                auto [start, end] = rebased_range(p, m, s, T);
                for (uint64_t k = start; k < end; ++k) {
                    fill(k);
                    if constexpr (!Sorted) check_signals_every_8192(k, true);
                }
            });
        });
    }
    // Rethrows the first recorded share error only after the GIL is held again.
    faults.rethrow_first();
}

}  // namespace submatrix_detail

// Pass 1 without checks; the (canonical, sorted) pair is discarded.
template <class I>
void get_csr_submatrix1(uint32_t, uint32_t, In<I> Ap, In<I> Aj, Gen<I> ir0, Gen<I> ir1, Gen<I> ic0, Gen<I> ic1,
                        Out<I> Bp, uint32_t num_threads) {
    submatrix_detail::count_rows<I, false, false>(Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads);
}

// The flags cover only the selected rows: canonical means every such row strictly ascends, and
// sorted means no such row descends.
template <class I>
std::pair<bool, bool> get_csr_submatrix1_check(uint32_t, uint32_t, In<I> Ap, In<I> Aj, Gen<I> ir0, Gen<I> ir1,
                                               Gen<I> ic0, Gen<I> ic1, Out<I> Bp, uint32_t num_threads) {
    return submatrix_detail::count_rows<I, false, true>(Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads);
}

// Trusts the rows to be sorted and bisects them instead of scanning each entry.
template <class I>
void get_csr_submatrix1_sorted(uint32_t, uint32_t, In<I> Ap, In<I> Aj, Gen<I> ir0, Gen<I> ir1, Gen<I> ic0,
                               Gen<I> ic1, Out<I> Bp, uint32_t num_threads) {
    submatrix_detail::count_rows<I, true, false>(Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads);
}

// Expects the Bp that pass 1 produced for the same window; any row whose count differs raises.
template <class I, class W>
void get_csr_submatrix2(uint32_t, uint32_t, In<I> Ap, In<I> Aj, In<W> Ax, Gen<I> ir0, Gen<I> ir1, Gen<I> ic0,
                        Gen<I> ic1, Out<I> Bp, Out<I> Bj, Out<W> Bx, uint32_t num_threads) {
    submatrix_detail::fill_rows<I, W, false>(Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, num_threads);
}

// Bisects each row, so the rows must be sorted for the kept entries to match Bp.
template <class I, class W>
void get_csr_submatrix2_sorted(uint32_t, uint32_t, In<I> Ap, In<I> Aj, In<W> Ax, Gen<I> ir0, Gen<I> ir1,
                               Gen<I> ic0, Gen<I> ic1, Out<I> Bp, Out<I> Bj, Out<W> Bx, uint32_t num_threads) {
    submatrix_detail::fill_rows<I, W, true>(Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, num_threads);
}

}  // namespace olmar::vemsora
