// parallel_subset_1d, parallel_subset_2d: gathers of 32- or 64-bit words on a thread team.
#include <vector>

#include "olmar/olmar.hpp"
#include "registrations.hpp"
#include "team.hpp"
#include "subset.hpp"

namespace olmar::quotrel {

namespace {

// Runs gather(begin, end) over the n positions in static blocks, one per share, with the
// interpreter lock released; raises IndexError for the first position out of bounds.
template <class P, class F>
void gather_on_team(const P* indices, uint64_t n, uint64_t limit, const char* unit, uint32_t num_threads,
                    F&& gather) {
    // Holds the first out-of-bounds position found by any share, or -1 when every index is in
    // range.
    int64_t bad = -1;
    {
        GilRelease nogil;
        // The lock is released before this early return, so an empty gather leaves through the end
        // of the scope like any other.
        if (n == 0) return;
        // Threads are capped at n so a short gather never asks for more shares than it has
        // positions; for example, num_threads 8 with n = 3 passes 3 to shares_for.
        const uint32_t shares = shares_for(std::min<uint64_t>(resolve_default_threads(num_threads), n));
        if (shares == 1) {  // no team to start for one share
            bad = gather(0, n);
        } else {
            // One slot per share, each written only by its own share, so no atomics are needed.
            std::vector<int64_t> first_bad(shares, -1);
            run_shares(shares, [&](uint32_t s) {
                const Block b = static_block(n, shares, s);
                first_bad[s] = gather(b.begin, b.end);
            });
            // Taking the first share that reports a fault gives the lowest block, so the reported
            // position does not depend on which thread finished first.
            for (int64_t f : first_bad)  // shares in position order
                if (f >= 0) {
                    bad = f;
                    break;
                }
        }
    }
    // The error is raised only after the block above has closed, outside the region where the lock
    // is released.
    if (bad < 0) return;
    // Signed indices print as signed so that a negative index shows as negative; unsigned ones use
    // %llu so large values are not shown as negative.
    if constexpr (std::is_signed_v<P>)
        raise(PyExc_IndexError, "indices[%lld] = %lld is out of bounds for 'input_arr' with %llu %s",
              static_cast<long long>(bad), static_cast<long long>(indices[bad]),
              static_cast<unsigned long long>(limit), unit);
    else
        raise(PyExc_IndexError, "indices[%lld] = %llu is out of bounds for 'input_arr' with %llu %s",
              static_cast<long long>(bad), static_cast<unsigned long long>(indices[bad]),
              static_cast<unsigned long long>(limit), unit);
}

template <class W, class P>
void parallel_subset_1d(In<W> input_arr, In<P> indices, Out<W> output_arr, uint32_t num_threads) {
    const uint64_t n = indices.size();
    require_length("output_arr", output_arr.size(), n);
    const uint64_t length = input_arr.size();
    gather_on_team(indices.data(), n, length, "elements", num_threads, [&](uint64_t b, uint64_t e) {
        return gather_elements(input_arr.data(), length, indices.data(), output_arr.data(), b, e);
    });
}

template <class W, class P>
void parallel_subset_2d(In<W, 2> input_arr, In<P> indices, Out<W, 2> output_arr, uint32_t num_threads) {
    const uint64_t n = indices.size();
    // The output may be larger than needed: only its first n rows and the first cols columns of
    // each are written, with out_cols as the row stride.
    if (output_arr.rows() < static_cast<int64_t>(n))
        raise_value_error("'output_arr' has %lld rows, expected at least %llu", static_cast<long long>(output_arr.rows()),
                          static_cast<unsigned long long>(n));
    if (output_arr.cols() < input_arr.cols())
        raise_value_error("'output_arr' has %lld columns, expected at least %lld", static_cast<long long>(output_arr.cols()),
                          static_cast<long long>(input_arr.cols()));
    const uint64_t rows = input_arr.rows(), cols = input_arr.cols(), out_cols = output_arr.cols();
    // A large gather into packed rows writes around the cache: its output would leave it anyway.
    const bool stream = out_cols == cols && cols > 0 && streaming_pays(2 * n * cols * sizeof(W));
    gather_on_team(indices.data(), n, rows, "rows", num_threads, [&](uint64_t b, uint64_t e) {
        // The streaming form takes no output stride because it is used only when the output rows
        // are packed exactly like the input rows.
        if (stream) return gather_rows_streaming(input_arr.data(), rows, cols, indices.data(), output_arr.data(), b, e);
        return gather_rows(input_arr.data(), rows, cols, indices.data(), output_arr.data(), out_cols, b, e);
    });
}

}  // namespace

void add_subset_functions(PyObject* m) {
    add_generic<[]<class W, class P>() { return &parallel_subset_1d<W, P>; }, WordTypes, IntegerTypes>(
        m, "parallel_subset_1d", {"input_arr", "indices", "output_arr", "num_threads"}, {"input_arr", "indices"});
    add_generic<[]<class W, class P>() { return &parallel_subset_2d<W, P>; }, WordTypes, IntegerTypes>(
        m, "parallel_subset_2d", {"input_arr", "indices", "output_arr", "num_threads"}, {"input_arr", "indices"});
}

}  // namespace olmar::quotrel
