// Canonical-format and sorted-index checks of CSR rows, and sorting of the entries of every row.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernel.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

namespace {

// What a check finds in one row.
enum class RowState { fine, violation, unreadable };

// e - s for s <= e, without overflow for pointers anywhere in the 64-bit range.
inline uint64_t span(int64_t s, int64_t e) { return static_cast<uint64_t>(e) - static_cast<uint64_t>(s); }

// Canonical: non-decreasing row pointers, strictly increasing column indices.
template <class I>
inline RowState canonical_row(const I* Ap, const I* Aj, int64_t r, int64_t stored) {
    const int64_t s = static_cast<int64_t>(Ap[r]), e = static_cast<int64_t>(Ap[r + 1]);
    if (s > e) return RowState::violation;
    if (span(s, e) < 2) return RowState::fine;
    if (s < 0 || e > stored) return RowState::unreadable;
    return strictly_increasing(Aj, s, e) ? RowState::fine : RowState::violation;
}

// Sorted: non-decreasing column indices; the row pointers themselves are not compared.
template <class I>
inline RowState sorted_row(const I* Ap, const I* Aj, int64_t r, int64_t stored) {
    const int64_t s = static_cast<int64_t>(Ap[r]), e = static_cast<int64_t>(Ap[r + 1]);
    if (e < s || span(s, e) < 2) return RowState::fine;
    if (s < 0 || e > stored) return RowState::unreadable;
    return non_decreasing(Aj, s, e) ? RowState::fine : RowState::violation;
}

// True when every row of [0, n_row) is fine. The first row that is not decides, for any thread
// count: a violation gives False, a row whose entries lie outside Aj a ValueError.
template <class I, RowState (*Test)(const I*, const I*, int64_t, int64_t)>
bool check_rows(uint32_t n_row, const In<I>& Ap, const In<I>& Aj, uint32_t num_threads) {
    require_length("Ap", Ap.size(), static_cast<int64_t>(n_row) + 1);
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const int64_t stored = Aj.size();
    const uint64_t first = scan_items(n_row, team_for(num_threads, n_row), Signals::off,
                                      each_item([&](uint64_t r) { return Test(ap, aj, r, stored) == RowState::fine; }));
    if (first == n_row) return true;
    if (Test(ap, aj, first, stored) == RowState::unreadable) raise_bad_row("Ap", ap, first, stored);
    return false;
}

template <class I>
bool csr_has_canonical_format(uint32_t n_row, In<I> Ap, In<I> Aj, uint32_t num_threads) {
    return check_rows<I, canonical_row<I>>(n_row, Ap, Aj, num_threads);
}

template <class I>
bool csr_has_sorted_indices(uint32_t n_row, In<I> Ap, In<I> Aj, uint32_t num_threads) {
    return check_rows<I, sorted_row<I>>(n_row, Ap, Aj, num_threads);
}

// ---------------------------------------------------------------------------------------------
// Sorting. A row whose column indices are already non-decreasing costs one scan and is left as it
// is; any other row is ordered by (column index, value bits), so that equal column indices end in
// an order fixed by the row's content and every thread count gives the same arrays.

template <class I, class W>
struct RowSorter {
    using UI = std::make_unsigned_t<I>;
    static constexpr bool packed = sizeof(I) == 4 && sizeof(W) == 4;
    struct Entry {
        I key;
        W word;
        bool operator<(const Entry& o) const { return key < o.key || (key == o.key && word < o.word); }
    };
    std::vector<std::conditional_t<packed, uint64_t, Entry>> buffer;

    static bool before(I ka, W wa, I kb, W wb) { return ka < kb || (ka == kb && wa < wb); }

    void sort(I* Aj, W* Ax, int64_t s, int64_t e) {
        const int64_t n = e - s;
        if (non_decreasing(Aj, s, e)) return;  // left as it is, ties included
        if (n <= 24) {
            for (int64_t j = s + 1; j < e; ++j) {
                const I k = Aj[j];
                const W w = Ax[j];
                int64_t p = j;
                for (; p > s && before(k, w, Aj[p - 1], Ax[p - 1]); --p) {
                    Aj[p] = Aj[p - 1];
                    Ax[p] = Ax[p - 1];
                }
                Aj[p] = k;
                Ax[p] = w;
            }
            return;
        }
        buffer.resize(static_cast<size_t>(n));
        if constexpr (packed) {
            // The key with its sign bit flipped orders as the signed key; the word below it.
            for (int64_t j = 0; j < n; ++j)
                buffer[j] = (uint64_t(static_cast<uint32_t>(Aj[s + j]) ^ 0x80000000u) << 32) | Ax[s + j];
            std::sort(buffer.begin(), buffer.end());
            for (int64_t j = 0; j < n; ++j) {
                Aj[s + j] = static_cast<I>(static_cast<uint32_t>(buffer[j] >> 32) ^ 0x80000000u);
                Ax[s + j] = static_cast<W>(buffer[j]);
            }
        } else {
            for (int64_t j = 0; j < n; ++j) buffer[j] = Entry{Aj[s + j], Ax[s + j]};
            std::sort(buffer.begin(), buffer.end());
            for (int64_t j = 0; j < n; ++j) {
                Aj[s + j] = buffer[j].key;
                Ax[s + j] = buffer[j].word;
            }
        }
    }
};

template <class I, class W>
void csr_sort_indices(uint32_t n_row, In<I> Ap, Out<I> Aj, Out<W> Ax, uint32_t num_threads) {
    // The rows are taken from Ap on both paths, so it must describe exactly n_row rows.
    require_exact_length("Ap", Ap.size(), static_cast<int64_t>(n_row) + 1);
    check_indptr("Ap", Ap.data(), Ap.size(), std::min(Aj.size(), Ax.size()));
    const I* ap = Ap.data();
    I* aj = Aj.data();
    W* ax = Ax.data();
    const uint32_t T = team_for(num_threads, n_row);
    if (T <= 1) {
        RowSorter<I, W> sorter;
        for (uint32_t r = 0; r < n_row; ++r) sorter.sort(aj, ax, ap[r], ap[r + 1]);
        return;
    }
    GilRelease nogil;
    run_shares(T, [&](uint32_t share) {
        const auto [start, end] = partition::range(ap, Ap.size(), share, T);
        RowSorter<I, W> sorter;
        for (uint32_t r = start; r < end; ++r) sorter.sort(aj, ax, ap[r], ap[r + 1]);
    });
}

}  // namespace

void register_csr_has_canonical_format(PyObject* m) {
    add_generic<[]<class I>() { return &csr_has_canonical_format<I>; }, IndexTypes>(
        m, "csr_has_canonical_format", {"n_row", "Ap", "Aj", "num_threads"}, {"Ap"});
}

void register_csr_has_sorted_indices(PyObject* m) {
    add_generic<[]<class I>() { return &csr_has_sorted_indices<I>; }, IndexTypes>(
        m, "csr_has_sorted_indices", {"n_row", "Ap", "Aj", "num_threads"}, {"Ap"});
}

void register_csr_sort_indices(PyObject* m) {
    add_generic<[]<class I, class W>() { return &csr_sort_indices<I, W>; }, IndexTypes, WordTypes>(
        m, "csr_sort_indices", {"n_row", "Ap", "Aj", "Ax", "num_threads"}, {"Ap", "Ax"});
}

}  // namespace olmar::vemsora
