// Row indexing (A[rows]) and row slicing (A[start:stop:step]) of CSR matrices.
//
// The caller computes B's row pointers from the lengths of the selected rows; each output row is
// then two block copies, split by selected rows in static blocks. Everything that addresses memory
// is checked where it is read: the row number against the matrix, the source row's pointers
// against Aj/Ax, and Bp against the row's length and the outputs. A bad row is never copied; the
// loop stops at the lowest bad row and its error is raised after the join, the same error for any
// thread count.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernel.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

namespace {

// Shared by both kernels: the copy of one source row into one output row, with its checks.
template <class I, class W>
struct RowCopier {
    const I* Ap;
    const I* Aj;
    const W* Ax;
    const I* Bp;
    I* Bj;
    W* Bx;
    int64_t n_rows;    // rows of A
    int64_t stored;    // entries addressable in Aj and Ax
    int64_t capacity;  // entries addressable in Bj and Bx

    // Copies row r to output row k; false (nothing written) when either is invalid. With
    // `scan`, clears `canonical`/`sorted` for neighbouring entries out of order.
    template <bool Scan>
    bool copy(int64_t k, int64_t r, bool& canonical, bool& sorted) const {
        if (!row_in_bounds(Ap, r, stored)) return false;
        const int64_t s = static_cast<int64_t>(Ap[r]), count = static_cast<int64_t>(Ap[r + 1]) - s;
        if (!output_row_fits(Bp, k, count, capacity)) return false;
        const int64_t d = static_cast<int64_t>(Bp[k]);
        if (count > 0) {
            if constexpr (Scan) {
                // The order scan rides along the copy of the column indices: one pass.
                const I* a = Aj + s;
                I* b = Bj + d;
                unsigned dec = 0, nonincreasing = 0;
                b[0] = a[0];
                for (int64_t j = 1; j < count; ++j) {
                    dec |= a[j - 1] > a[j];
                    nonincreasing |= a[j - 1] >= a[j];
                    b[j] = a[j];
                }
                canonical &= nonincreasing == 0;
                sorted &= dec == 0;
            } else {
                std::memcpy(Bj + d, Aj + s, static_cast<size_t>(count) * sizeof(I));
            }
            std::memcpy(Bx + d, Ax + s, static_cast<size_t>(count) * sizeof(W));
        }
        return true;
    }

    // The error for output row k from source row r, which copy() refused.
    [[noreturn]] void explain(int64_t k, int64_t r) const {
        if (!row_in_bounds(Ap, r, stored)) raise_bad_row("Ap", Ap, r, stored);
        const int64_t count = static_cast<int64_t>(Ap[r + 1]) - static_cast<int64_t>(Ap[r]);
        raise_bad_output_row(Bp, k, count, capacity);
    }
};

// Flags of the _check kernels, cleared by any share.
struct SharedFlags {
    std::atomic<bool> canonical{true}, sorted{true};
    void merge(bool c, bool s) {
        if (!c) canonical.store(false, std::memory_order_relaxed);
        if (!s) sorted.store(false, std::memory_order_relaxed);
    }
    std::pair<bool, bool> get() const { return {canonical.load(), sorted.load()}; }
};

// Checks shared by both kernels before anything is written: lengths of Bp, Bp[0].
template <class I>
void check_output_pointers(const Out<I>& Bp, int64_t n) {
    if (n == 0) return;
    require_length("Bp", Bp.size(), n + 1);
    if (Bp[0] != 0) raise_value_error("'Bp' must start at 0, not %lld", static_cast<long long>(Bp[0]));
}

template <class I, class W>
RowCopier<I, W> make_copier(const In<I>& Ap, const In<I>& Aj, const In<W>& Ax, const Out<I>& Bp, const Out<I>& Bj,
                            const Out<W>& Bx) {
    return RowCopier<I, W>{Ap.data(),
                           Aj.data(),
                           Ax.data(),
                           Bp.data(),
                           Bj.data(),
                           Bx.data(),
                           Ap.size() > 0 ? Ap.size() - 1 : 0,
                           std::min(Aj.size(), Ax.size()),
                           std::min(Bj.size(), Bx.size())};
}

// ---------------------------------------------------------------------------------------------
// Row indexing.

// A selected row number as a row of A, checked in its own type (so 2^32 + 1 is not row 1).
template <class R>
inline bool selected_row(R v, int64_t n_rows, int64_t& r) {
    if constexpr (std::is_signed_v<R>)
        if (v < 0) return false;
    if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(n_rows)) return false;
    r = static_cast<int64_t>(v);
    return true;
}

template <class R>
[[noreturn]] void raise_bad_selected_row(const R* rows, int64_t k, int64_t n_rows) {
    if constexpr (std::is_signed_v<R>)
        raise_value_error("rows[%lld] = %lld is out of bounds for a matrix of %lld rows", static_cast<long long>(k),
                          static_cast<long long>(rows[k]), static_cast<long long>(n_rows));
    else
        raise_value_error("rows[%lld] = %llu is out of bounds for a matrix of %lld rows", static_cast<long long>(k),
                          static_cast<unsigned long long>(rows[k]), static_cast<long long>(n_rows));
}

template <bool Check, class R, class I, class W>
std::pair<bool, bool> row_index(uint32_t n_row_idx, const In<R>& rows, const In<I>& Ap, const In<I>& Aj,
                                const In<W>& Ax, const Out<I>& Bp, const Out<I>& Bj, const Out<W>& Bx,
                                uint32_t num_threads) {
    const int64_t n = n_row_idx;
    require_length("rows", rows.size(), n);
    check_output_pointers(Bp, n);
    const RowCopier<I, W> cp = make_copier(Ap, Aj, Ax, Bp, Bj, Bx);
    const R* rs = rows.data();
    SharedFlags flags;
    const uint64_t bad = scan_items(n, team_for(num_threads, n), Signals::on, [&](uint64_t b, uint64_t e) {
        bool c = true, s = true;
        uint64_t k = b;
        for (; k < e; ++k) {
            int64_t r;
            if (!selected_row(rs[k], cp.n_rows, r) || !cp.template copy<Check>(k, r, c, s)) break;
        }
        flags.merge(c, s);
        return k;
    });
    if (bad < static_cast<uint64_t>(n)) {
        int64_t r;
        if (!selected_row(rs[bad], cp.n_rows, r)) raise_bad_selected_row(rs, bad, cp.n_rows);
        cp.explain(bad, r);
    }
    return flags.get();
}

template <class R, class I, class W>
void csr_row_index(uint32_t n_row_idx, In<R> rows, In<I> Ap, In<I> Aj, In<W> Ax, Out<I> Bp, Out<I> Bj, Out<W> Bx,
                   uint32_t num_threads) {
    row_index<false>(n_row_idx, rows, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

template <class R, class I, class W>
std::pair<bool, bool> csr_row_index_check(uint32_t n_row_idx, In<R> rows, In<I> Ap, In<I> Aj, In<W> Ax, Out<I> Bp,
                                          Out<I> Bj, Out<W> Bx, uint32_t num_threads) {
    return row_index<true>(n_row_idx, rows, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

// ---------------------------------------------------------------------------------------------
// Row slicing: rows start, start + step, ... before stop, as Python's range(start, stop, step).

// Length of range(start, stop, step), in 64 bits so that no bounds overflow.
inline int64_t slice_length(int64_t start, int64_t stop, int64_t step) {
    if (step > 0 && start < stop) return (stop - start + step - 1) / step;
    if (step < 0 && start > stop) return (start - stop - step - 1) / -step;
    return 0;
}

template <bool Check, class I, class W>
std::pair<bool, bool> row_slice(int32_t start, int32_t stop, int32_t step, const In<I>& Ap, const In<I>& Aj,
                                const In<W>& Ax, const Out<I>& Bp, const Out<I>& Bj, const Out<W>& Bx,
                                uint32_t num_threads) {
    if (step == 0) raise_value_error("range() arg 3 must not be zero");
    const int64_t n = slice_length(start, stop, step);
    check_output_pointers(Bp, n);
    const RowCopier<I, W> cp = make_copier(Ap, Aj, Ax, Bp, Bj, Bx);
    SharedFlags flags;
    const uint64_t bad = scan_items(n, team_for(num_threads, n), Signals::on, [&](uint64_t b, uint64_t e) {
        bool c = true, s = true;
        uint64_t k = b;
        for (int64_t r = start + static_cast<int64_t>(b) * step; k < e; ++k, r += step)
            if (r < 0 || r >= cp.n_rows || !cp.template copy<Check>(k, r, c, s)) break;
        flags.merge(c, s);
        return k;
    });
    if (bad < static_cast<uint64_t>(n)) {
        const int64_t r = start + static_cast<int64_t>(bad) * step;
        // A negative row fails as its conversion to a row number would.
        if (r < 0) raise_overflow_error("can't convert negative value to %.200s", "unsigned int");
        if (r >= cp.n_rows)
            raise_value_error("row %lld of the slice is out of bounds for a matrix of %lld rows",
                              static_cast<long long>(r), static_cast<long long>(cp.n_rows));
        cp.explain(bad, r);
    }
    return flags.get();
}

template <class I, class W>
void csr_row_slice(int32_t start, int32_t stop, int32_t step, In<I> Ap, In<I> Aj, In<W> Ax, Out<I> Bp, Out<I> Bj,
                   Out<W> Bx, uint32_t num_threads) {
    row_slice<false>(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

template <class I, class W>
std::pair<bool, bool> csr_row_slice_check(int32_t start, int32_t stop, int32_t step, In<I> Ap, In<I> Aj, In<W> Ax,
                                          Out<I> Bp, Out<I> Bj, Out<W> Bx, uint32_t num_threads) {
    return row_slice<true>(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

const std::vector<const char*> row_index_args = {"n_row_idx", "rows", "Ap", "Aj", "Ax",
                                                 "Bp",        "Bj",   "Bx", "num_threads"};
const std::vector<const char*> row_slice_args = {"start", "stop", "step", "Ap", "Aj",
                                                 "Ax",    "Bp",   "Bj",   "Bx", "num_threads"};

}  // namespace

void register_csr_row_index(PyObject* m) {
    add_generic<[]<class R, class I, class W>() { return &csr_row_index<R, I, W>; }, IntegerTypes, IndexTypes,
                WordTypes>(m, "csr_row_index", row_index_args, {"rows", "Ap", "Ax"});
}

void register_csr_row_index_check(PyObject* m) {
    add_generic<[]<class R, class I, class W>() { return &csr_row_index_check<R, I, W>; }, IntegerTypes,
                IndexTypes, WordTypes>(m, "csr_row_index_check", row_index_args, {"rows", "Ap", "Ax"});
}

void register_csr_row_slice(PyObject* m) {
    add_generic<[]<class I, class W>() { return &csr_row_slice<I, W>; }, IndexTypes, WordTypes>(
        m, "csr_row_slice", row_slice_args, {"Ap", "Ax"});
}

void register_csr_row_slice_check(PyObject* m) {
    add_generic<[]<class I, class W>() { return &csr_row_slice_check<I, W>; }, IndexTypes, WordTypes>(
        m, "csr_row_slice_check", row_slice_args, {"Ap", "Ax"});
}

}  // namespace olmar::vemsora
