// Helpers shared by the two-pass indexing kernels and the CSR-to-CSC conversion: checks of the
// caller's arrays with clear messages, per-share fault records that keep parallel errors
// deterministic, and a row partition that balances a sub-range of row pointers.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel.hpp"
#include "olmar/olmar.hpp"

namespace olmar::vemsora {

// Largest value of an index type, as an unsigned 64-bit number.
template <class I>
constexpr uint64_t index_max() {
    return static_cast<uint64_t>(std::numeric_limits<I>::max());
}

// Whether a selector or stored index lies outside [0, n); negative values of signed types do.
template <class T>
inline bool outside(T v, uint64_t n) {
    if constexpr (std::is_signed_v<T>) return v < 0 || static_cast<uint64_t>(v) >= n;
    else return static_cast<uint64_t>(v) >= n;
}

// What an index counts, for "Aj[7] = 40 is out of bounds for a matrix of 30 columns".
enum class Bound { rows, columns, output_columns };

template <class T>
[[noreturn]] inline void raise_outside(const char* name, int64_t position, T value, uint64_t n, Bound bound) {
    raise_value_error("%s[%lld] = %s is out of bounds for %s%llu %s", name, static_cast<long long>(position),
                      std::to_string(value).c_str(), bound == Bound::output_columns ? "" : "a matrix of ",
                      static_cast<unsigned long long>(n),
                      bound == Bound::rows ? "rows" : bound == Bound::columns ? "columns" : "output columns");
}

// The result would need more stored entries than the index type can address (the message of
// the other two-pass kernels).
template <class I>
[[noreturn]] inline void raise_result_too_large() {
    raise_overflow_error("the result has more than %lld stored entries, beyond its index type",
                         static_cast<long long>(std::numeric_limits<I>::max()));
}

// Row pointers p[first .. last] (positions within the named array): every row they delimit lies
// within the `limit` stored entries they address, so they are non-negative and non-decreasing.
template <class I>
void check_pointer_range(const char* name, const I* p, int64_t first, int64_t last, int64_t limit) {
    for (int64_t r = first; r < last; ++r)
        if (!row_in_bounds(p, r, limit)) raise_bad_row(name, p, r, limit);
}

// Output row pointers of a second pass: Bp[0] = 0, then as above within the outputs' room.
template <class I>
void check_output_pointers(const I* bp, int64_t rows, int64_t capacity) {
    if (bp[0] != 0) raise_value_error("'Bp' must start at 0, not %lld", static_cast<long long>(bp[0]));
    check_pointer_range("Bp", bp, 0, rows, capacity);
}

// The first fault met by each share of a parallel loop. Every share walks its items in order and
// stops at its first fault, and shares cover the items in order, so the first recorded fault is
// the one a serial loop meets first: the error does not depend on timing or team size.
class ShareFaults {
public:
    explicit ShareFaults(uint32_t shares) : faults_(shares) {}

    // Runs `body` for share `s`; an exception ends the share and is kept. A signal handler's
    // exception also asks the other shares to stop (see `interrupted`).
    template <class F>
    void run(uint32_t s, F&& body) {
        try {
            body();
        } catch (const FetchedPythonError&) {
            interrupted_.store(true, std::memory_order_release);
            faults_[s] = std::current_exception();
        } catch (...) {
            faults_[s] = std::current_exception();
        }
    }

    bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

    // After the join: rethrows the fault of the lowest share that has one.
    void rethrow_first() const {
        for (const std::exception_ptr& e : faults_)
            if (e) std::rethrow_exception(e);
    }

private:
    std::vector<std::exception_ptr> faults_;
    std::atomic<bool> interrupted_{false};
};

// Share `s` of `shares` of the m rows whose pointers are p[0 .. m], balanced by stored entries
// counted from p[0]: the rule of quotrel's thread partition applied to offsets relative to the
// first row, so that a range deep inside a large matrix still splits evenly. p must be
// non-decreasing.
template <class I>
std::pair<uint64_t, uint64_t> rebased_range(const I* p, uint64_t m, uint32_t s, uint32_t shares) {
    const uint64_t base = static_cast<uint64_t>(p[0]);
    const uint64_t chunk = (static_cast<uint64_t>(p[m]) - base) / shares;
    auto boundary = [&](uint64_t target) -> uint64_t {
        const I key = static_cast<I>(base + target);
        const uint64_t pos = static_cast<uint64_t>(std::lower_bound(p, p + m + 1, key) - p);
        return std::min(pos, m);
    };
    const uint64_t start = s == 0 ? 0 : boundary(uint64_t{s} * chunk);
    const uint64_t end = s + 1 == shares ? m : boundary(uint64_t{s + 1} * chunk);
    return {start, end};
}

// The whole row pointer array split by quotrel's thread partition (rows must fit in 32 bits).
template <class I>
std::pair<uint64_t, uint64_t> partition_range(const I* ap, int64_t length, uint32_t s, uint32_t shares) {
    auto r = partition::range(ap, length, s, shares);
    return {r.first, r.second};
}

// Signal check after item i of a loop: every 8192 items, from the calling thread or a team.
inline void check_signals_every_8192(uint64_t i, bool in_team) {
    if ((i & 8191u) != 8191u) return;
    if (in_team) check_signals_in_team();
    else check_signals();
}

}  // namespace olmar::vemsora
