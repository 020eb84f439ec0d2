// Combined row and column indexing A[np.ix_(row_indices, col_indices)] in two passes, with the
// column multiplicities and column runs of column indexing; only the selected rows are visited,
// in the order of `row_indices`.
#pragma once
#include <cstdint>

#include "column_index.hpp"

namespace olmar::vemsora {

namespace outer_detail {

// Source row of output row i, checked where it is read, with its stored entries' positions.
template <class R, class I>
std::pair<I, I> source_row(const R* rows, uint64_t i, const I* ap, uint64_t n_row, int64_t limit) {
    const R r = rows[i];
    // A negative selector of a signed type fails here too, and the message gives its position i
    // within row_indices.
    if (outside(r, n_row)) raise_outside("row_indices", static_cast<int64_t>(i), r, n_row, Bound::rows);
    const uint64_t u = static_cast<uint64_t>(r);
    // Since u < n_row and Ap has n_row + 1 elements, ap[u + 1] exists; both pointers must lie
    // within `limit` before j0 and j1 may address source entries.
    if (!row_in_bounds(ap, static_cast<int64_t>(u), limit)) raise_bad_row("Ap", ap, static_cast<int64_t>(u), limit);
    const I j0 = ap[u], j1 = ap[u + 1];
    return {j0, j1};
}

inline uint64_t rows_of(int64_t ap_length) {
    // An Ap of length 4 describes 3 rows; an empty Ap has no row count and is refused before the
    // subtraction.
    if (ap_length < 1) raise_value_error("'Ap' must have at least one element");
    return static_cast<uint64_t>(ap_length - 1);
}

inline uint64_t selection_length(const char* name, int64_t length) {
    // A negative length becomes a huge unsigned value, so the same test refuses it.
    if (static_cast<uint64_t>(length) > UINT32_MAX)
        raise_value_error("'%s' has %lld entries, more than 4294967295", name, static_cast<long long>(length));
    return static_cast<uint64_t>(length);
}

}  // namespace outer_detail

// Pass 1 counts each column's selections into col_offsets and each output row's entries into Bp[i
// + 1], then turns both into running offsets.
template <class R, class C, class I>
void csr_outer_index1(In<R> row_indices, In<C> col_indices, uint32_t num_columns, In<I> Ap, In<I> Aj,
                      Out<I> col_offsets, Out<I> Bp, uint32_t num_threads) {
    using namespace column_detail;
    using namespace outer_detail;
    const uint64_t n = selection_length("row_indices", row_indices.size());
    const uint64_t n_sel = selection_length("col_indices", col_indices.size());
    const uint64_t n_row = rows_of(Ap.size());
    require_length("col_offsets", col_offsets.size(), num_columns);
    require_length("Bp", Bp.size(), static_cast<int64_t>(n) + 1);
    check_selection_length<I>("col_indices", n_sel);

    const uint32_t T = clamp_threads(num_threads, n);
    count_selections(col_indices.data(), n_sel, "col_indices", num_columns, col_offsets, T);
    const R* rows = row_indices.data();
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const int64_t limit = Aj.size();
    I* offs = col_offsets.data();
    I* bp = Bp.data();
    // Each output row i writes only Bp[i + 1], so shares never write the same element.
    bp[0] = 0;
    auto size_of = [&](uint64_t i) {
        auto [j0, j1] = source_row(rows, i, ap, n_row, limit);
        bp[i + 1] = row_size(aj, offs, num_columns, j0, j1);
    };
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i) size_of(i);
    } else {
        // Each share keeps its first fault, so the error raised is the one the serial loop meets
        // first.
        ShareFaults faults(T);
        {
            GilRelease nogil;
            run_shares(T, [&](uint32_t s) {
                faults.run(s, [&] {
                    const Block b = static_block(n, T, s);
                    for (uint64_t i = b.begin; i < b.end; ++i) size_of(i);
                });
            });
        }
        faults.rethrow_first();
    }
    running_totals(bp, n);
    // row_size has read col_offsets as per-column counts; they become offsets only after every row
    // is sized.
    cumulate(offs, num_columns);
}

// Pass 2 copies the selected columns of each selected row into Bj and Bx at the positions pass 1
// left in Bp.
template <class R, class I, class W>
void csr_outer_index2(In<R> row_indices, FixedIn<int64_t> col_order, In<I> col_offsets, Gen<I> nnz, In<I> Ap,
                      In<I> Aj, In<W> Ax, Out<I> Bp, Out<I> Bj, Out<W> Bx, uint32_t num_threads) {
    using namespace column_detail;
    using namespace outer_detail;
    const uint64_t n = selection_length("row_indices", row_indices.size());
    const uint64_t n_row = rows_of(Ap.size());
    check_column_runs(col_offsets, col_order);
    require_length("Bp", Bp.size(), static_cast<int64_t>(n) + 1);
    // Bp must start at 0 and stay non-decreasing within the room of Bj and Bx before any row is
    // written.
    check_output_pointers(Bp.data(), static_cast<int64_t>(n), std::min(Bj.size(), Bx.size()));
    if (nnz.value != Bp[n])
        raise_value_error("'nnz' is %lld but 'Bp' ends at %lld", static_cast<long long>(nnz.value),
                          static_cast<long long>(Bp[n]));

    const R* rows = row_indices.data();
    const I* ap = Ap.data();
    // Aj and Ax are both read at a row's positions, so the shorter one bounds them.
    const int64_t limit = std::min(Aj.size(), Ax.size());
    const std::vector<I> single = single_selection_table(col_offsets, col_order);
    const Emitter<I, W> emit{Aj.data(), Ax.data(), col_offsets.data(), static_cast<uint64_t>(col_offsets.size()),
                             col_order.data(), Bp.data(), Bj.data(), Bx.data(), std::min(Bj.size(), Bx.size()),
                             single.empty() ? nullptr : single.data()};
    auto fill = [&](uint64_t i) {
        auto [j0, j1] = source_row(rows, i, ap, n_row, limit);
        emit.row(i, j0, j1, [](I) {});
    };
    // The team is clamped by the rows of A, while the loops below run over the n selected rows.
    const uint32_t T = clamp_threads(num_threads, n_row);
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i) {
            fill(i);
            check_signals_every_8192(i, false);
        }
        return;
    }
    // With nothing to copy, no team is started.
    if (n == 0) return;
    // Output rows are split by output entries (the row pointers of pass 1), so that threads
    // copy about equal amounts; an interrupt stops every share before its next row.
    ShareFaults faults(T);
    {
        GilRelease nogil;
        run_shares(T, [&](uint32_t s) {
            faults.run(s, [&] {
                // Example: Bp = [0, 10, 10, 30, 40] and T = 2 give chunk 20; share 0 takes rows
                // [0, 3) with 30 entries and share 1 takes row 3 with 10.
                auto [start, end] = rebased_range(Bp.data(), n, s, T);
                for (uint64_t i = start; i < end; ++i) {
                    if (faults.interrupted()) return;
                    fill(i);
                    check_signals_every_8192(i, true);
                }
            });
        });
    }
    // This is raised after the GilRelease scope has closed, so the lock is held again.
    faults.rethrow_first();
}

}  // namespace olmar::vemsora
