// Machinery shared by vemsora's kernels: the thread rule, signal checks, loops by items that stop
// at the first deciding item, and the helpers of the two-pass indexing kernels.
//
// Thread rule: T = min(items, num_threads); T <= 1 runs the serial path with the interpreter lock
// held, otherwise the loop runs T shares (static blocks) with the lock released.
//
// A loop that can stop early (a check that knows its answer, a fault in caller data) records the
// lowest item index that decided it. Shares below that index keep going, shares above it stop, so
// the item found is the one the serial path stops at, for any thread count: the answer and the
// error message never depend on timing.
#pragma once
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "olmar/olmar.hpp"

namespace olmar::vemsora {

// Signal checks run after item i when i mod 8192 = 8191.
inline constexpr uint64_t signal_interval = 8192;
inline bool signal_due(uint64_t i) { return (i & (signal_interval - 1)) == signal_interval - 1; }

// Number of shares of a loop over `items` items (0 or 1: serial).
inline uint32_t team_for(uint32_t num_threads, uint64_t items) { return clamp_threads(num_threads, items); }

// The lowest item index at which some share met a deciding item; `none` while there is none.
class FirstItem {
public:
    static constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
    uint64_t get() const { return v_.load(std::memory_order_acquire); }
    void lower(uint64_t i) {
        uint64_t cur = v_.load(std::memory_order_relaxed);
        while (i < cur && !v_.compare_exchange_weak(cur, i, std::memory_order_acq_rel)) {
        }
    }

private:
    std::atomic<uint64_t> v_{none};
};

enum class Signals { off, on };

// Runs a loop over items [0, n) and returns the first deciding item, or n when none decided.
//
// fn(begin, end) handles the items of [begin, end) in order and returns the index of the first item
// that decides (for which it has written nothing), or `end`. Ranges never cross a multiple of 8192,
// so with Signals::on pending signals are checked after every item whose index is 8191 mod 8192:
// on the serial path a handler's exception leaves at once; on the parallel path it is kept, every
// share stops at its next range, and it is raised after the join.
//
// T <= 1: serial, on the calling thread with the interpreter lock held. Otherwise the interpreter
// lock is released and T shares each take one static block of items.
template <class F>
uint64_t scan_items(uint64_t n, uint32_t T, Signals signals, F&& fn) {
    auto next_end = [n](uint64_t b, uint64_t block_end) {
        return std::min(std::min(n, block_end), (b / signal_interval + 1) * signal_interval);
    };
    if (T <= 1) {
        for (uint64_t b = 0, e; b < n; b = e) {
            e = next_end(b, n);
            const uint64_t d = fn(b, e);
            if (d < e) return d;
            if (signals == Signals::on && e % signal_interval == 0) check_signals();
        }
        return n;
    }
    FirstItem first;
    {
        GilRelease nogil;
        TeamStatus status;
        run_shares(
            T,
            [&](uint32_t share) {
                const Block blk = static_block(n, T, share);
                try {
                    for (uint64_t b = blk.begin, e; b < blk.end; b = e) {
                        if (b > first.get() || status.stopped()) return;
                        e = next_end(b, blk.end);
                        const uint64_t d = fn(b, e);
                        if (d < e) {
                            first.lower(d);
                            return;
                        }
                        if (signals == Signals::on && e % signal_interval == 0) check_signals_in_team();
                    }
                } catch (...) {
                    first.lower(0);  // everyone stops; the exception wins over any decided item
                    throw;
                }
            },
            status);
    }
    const uint64_t d = first.get();
    return d < n ? d : n;
}

// Adapts a per-item function fn(i) -> bool (true: continue, false: item i decides) to scan_items.
template <class F>
auto each_item(F&& fn) {
    return [&fn](uint64_t b, uint64_t e) -> uint64_t {
        for (uint64_t i = b; i < e; ++i)
            if (!fn(i)) return i;
        return e;
    };
}

// ---------------------------------------------------------------------------------------------
// Row pointers and output offsets. Index values that address memory are checked where a kernel
// reads them; a kernel reports a bad row by deciding on it and explains it after the loop.

// Row r of a matrix with `n_rows` rows (Ap has n_rows + 1 elements) spans [start, end) of arrays
// with `stored` elements: 0 <= start <= end <= stored.
template <class I>
inline bool row_in_bounds(const I* Ap, int64_t r, int64_t stored) {
    const int64_t s = static_cast<int64_t>(Ap[r]), e = static_cast<int64_t>(Ap[r + 1]);
    return 0 <= s && s <= e && e <= stored;
}

// ValueError for a row whose pointers do not address a valid range.
template <class I>
[[noreturn]] void raise_bad_row(const char* ap_name, const I* Ap, int64_t r, int64_t stored) {
    raise_value_error("'%s' is not valid at row %lld: %s[%lld] = %lld, %s[%lld] = %lld, with %lld stored entries",
                      ap_name, static_cast<long long>(r), ap_name, static_cast<long long>(r),
                      static_cast<long long>(Ap[r]), ap_name, static_cast<long long>(r + 1),
                      static_cast<long long>(Ap[r + 1]), static_cast<long long>(stored));
}

// Output row k of `count` entries goes to [Bp[k], Bp[k+1]) of outputs with `capacity` elements:
// 0 <= Bp[k], Bp[k+1] - Bp[k] = count, Bp[k+1] <= capacity.
template <class I>
inline bool output_row_fits(const I* Bp, int64_t k, int64_t count, int64_t capacity) {
    const int64_t s = static_cast<int64_t>(Bp[k]), e = static_cast<int64_t>(Bp[k + 1]);
    return 0 <= s && s <= e && e <= capacity && e - s == count;  // e - s cannot overflow
}

template <class I>
[[noreturn]] void raise_bad_output_row(const I* Bp, int64_t k, int64_t count, int64_t capacity) {
    raise_value_error(
        "'Bp' does not match the selected rows at output row %lld: Bp[%lld] = %lld, Bp[%lld] = %lld for a row of "
        "%lld entries, with room for %lld entries in 'Bj' and 'Bx'",
        static_cast<long long>(k), static_cast<long long>(k), static_cast<long long>(Bp[k]),
        static_cast<long long>(k + 1), static_cast<long long>(Bp[k + 1]), static_cast<long long>(count),
        static_cast<long long>(capacity));
}

// Pass 1 of the two-pass kernels: Bp[k+1] holds the count of output row k; turns Bp[0..n] into
// running totals (Bp[0] = 0) on the calling thread. A total beyond the index type is an
// OverflowError, raised before anything is written.
template <class I>
void counts_to_offsets(I* Bp, int64_t n) {
    int64_t total = 0;
    for (int64_t k = 0; k < n; ++k) {
        total += static_cast<int64_t>(Bp[k + 1]);
        if (total > static_cast<int64_t>(std::numeric_limits<I>::max()))
            raise_overflow_error("the result has more than %lld stored entries, beyond its index type",
                                 static_cast<long long>(std::numeric_limits<I>::max()));
    }
    Bp[0] = 0;
    total = 0;
    for (int64_t k = 0; k < n; ++k) {
        total += static_cast<int64_t>(Bp[k + 1]);
        Bp[k + 1] = static_cast<I>(total);
    }
}

// Order of the column indices a[s..e) of one row, in one pass that the compiler vectorises:
// `decrease` when some neighbour pair decreases, `repeat_or_decrease` when some pair does not
// strictly increase.
struct RowOrder {
    bool decrease = false, repeat_or_decrease = false;
};
template <class I>
inline RowOrder row_order(const I* a, int64_t s, int64_t e) {
    unsigned dec = 0, nonincreasing = 0;
    for (int64_t j = s + 1; j < e; ++j) {
        dec |= a[j - 1] > a[j];
        nonincreasing |= a[j - 1] >= a[j];
    }
    return {dec != 0, nonincreasing != 0};
}
template <class I>
inline bool strictly_increasing(const I* a, int64_t s, int64_t e) {
    unsigned bad = 0;
    for (int64_t j = s + 1; j < e; ++j) bad |= a[j - 1] >= a[j];
    return bad == 0;
}
template <class I>
inline bool non_decreasing(const I* a, int64_t s, int64_t e) {
    unsigned bad = 0;
    for (int64_t j = s + 1; j < e; ++j) bad |= a[j - 1] > a[j];
    return bad == 0;
}

// Value words: data that a kernel only moves travels as unsigned words of its width.
template <class W> inline constexpr bool is_word = std::is_same_v<W, uint32_t> || std::is_same_v<W, uint64_t>;

}  // namespace olmar::vemsora
