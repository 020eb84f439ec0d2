// get_count_at_least_threshold_csr, getnnz_csr, getnnz_at_least_threshold_csr,
// greater_than_or_equal, has_all_zero_columns.
#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "olmar/olmar.hpp"
#include "registrations.hpp"
#include "team.hpp"
#include "row_counts.hpp"
#include "thread_partition.hpp"

namespace olmar::quotrel {

namespace {

// Runs fn(begin, end) over [0, n) in T static row blocks: on the calling thread with the
// interpreter lock held when T <= 1, else on a team without it.
template <class F>
void over_rows(uint64_t n, uint32_t num_threads, F&& fn) {
    if (clamp_threads(num_threads, n) <= 1) {
        fn(uint64_t{0}, n);
        return;
    }
    const uint32_t T = shares_for(clamp_threads(num_threads, n));
    GilRelease nogil;
    run_shares(T, [&](uint32_t s) {
        const Block b = static_block(n, T, s);
        fn(b.begin, b.end);
    });
}

// Runs a row kernel that returns whether it met decreasing row pointers, and reports the first.
template <class I, class F>
void over_monotone_rows(const In<I>& indptr, uint64_t n, uint32_t num_threads, F&& rows) {
    std::atomic<bool> decreasing{false};
    over_rows(n, num_threads, [&](uint64_t b, uint64_t e) {
        if (rows(b, e)) decreasing.store(true, std::memory_order_relaxed);
    });
    if (decreasing.load())
        check_indptr("indptr", indptr.data(), static_cast<int64_t>(n) + 1, INT64_MAX);
}

template <class I>
void getnnz_csr(In<I> indptr, FixedOut<uint32_t> output, uint32_t num_threads) {
    const int64_t n = output.size();
    require_length("indptr", indptr.size(), n + 1);
    over_monotone_rows(indptr, n, num_threads,
                       [&](uint64_t b, uint64_t e) { return getnnz_rows(indptr.data(), output.data(), b, e); });
}

template <class I>
void getnnz_at_least_threshold_csr(In<I> indptr, Gen<I> threshold, MaskOut output, uint32_t num_threads) {
    const int64_t n = output.size();
    require_length("indptr", indptr.size(), n + 1);
    over_monotone_rows(indptr, n, num_threads, [&](uint64_t b, uint64_t e) {
        return getnnz_at_least_rows(indptr.data(), threshold.value, output.data(), b, e);
    });
}

template <class T>
void greater_than_or_equal(In<T> nnz, Gen<T> threshold, MaskOut output, uint32_t num_threads) {
    const int64_t n = output.size();
    require_length("nnz", nnz.size(), n);
    over_rows(n, num_threads,
              [&](uint64_t b, uint64_t e) { at_least_items(nnz.data(), threshold.value, output.data(), b, e); });
}

template <class V, class I>
void get_count_at_least_threshold_csr(In<V> data, In<I> indptr, uint32_t threshold, MaskOut output,
                                      uint32_t num_threads) {
    const int64_t n = output.size();
    // The partition splits the rows that indptr describes, so they must be exactly the output's.
    require_exact_length("indptr", indptr.size(), n + 1);
    const V thr = static_cast<V>(threshold);
    const uint32_t threads = clamp_threads(num_threads, static_cast<uint64_t>(n));
    int64_t bad = -1;
    if (threads <= 1) {
        bad = count_at_least_rows<V, I, false>(data.data(), data.size(), indptr.data(), thr, output.data(), 0, n);
    } else {
        // Rows balanced by stored entries. Bounds made non-decreasing, so that even a disordered
        // indptr gives every row to exactly one share. (Any team of two or more sums in lanes, so
        // the flags do not depend on the number of shares.)
        const uint32_t T = shares_for(threads);
        std::vector<uint64_t> bounds(T + 1);
        if (n <= static_cast<int64_t>(UINT32_MAX)) {
            std::vector<uint32_t> offsets(T + 1);
            thread_offsets(indptr.data(), indptr.size(), offsets.data(), T);
            for (uint32_t s = 0; s <= T; ++s) bounds[s] = s ? std::max<uint64_t>(offsets[s], bounds[s - 1]) : 0;
        } else {
            for (uint32_t s = 0; s < T; ++s) bounds[s] = static_block(n, T, s).begin;
        }
        bounds[T] = n;
        std::vector<int64_t> first_bad(T, -1);
        GilRelease nogil;
        run_shares(T, [&](uint32_t s) {
            first_bad[s] = count_at_least_rows<V, I, true>(data.data(), data.size(), indptr.data(), thr,
                                                           output.data(), bounds[s], bounds[s + 1]);
        });
        for (int64_t b : first_bad)  // shares in row order: the first found is the first row
            if (b >= 0) {
                bad = b;
                break;
            }
    }
    if (bad >= 0 && indptr[bad + 1] < indptr[bad])
        raise_value_error("'indptr' must be non-decreasing (at position %lld)", static_cast<long long>(bad + 1));
    if (bad >= 0)
        raise_value_error("'indptr' gives row %lld the stored entries %lld to %lld, outside the %lld values of 'data'",
                          static_cast<long long>(bad), static_cast<long long>(indptr[bad]),
                          static_cast<long long>(indptr[bad + 1]), static_cast<long long>(data.size()));
}

template <class V>
bool has_all_zero_columns(In<V, 2> X) {
    return any_zero_column(X.data(), X.rows(), X.cols());
}

}  // namespace

void add_row_count_functions(PyObject* m) {
    add_generic<[]<class V, class I>() { return &get_count_at_least_threshold_csr<V, I>; }, ValueTypes, IndexTypes>(
        m, "get_count_at_least_threshold_csr", {"data", "indptr", "threshold", "output", "num_threads"},
        {"data", "indptr"});
    add_generic<[]<class I>() { return &getnnz_csr<I>; }, IndexTypes>(m, "getnnz_csr",
                                                                        {"indptr", "output", "num_threads"}, {"indptr"});
    add_generic<[]<class I>() { return &getnnz_at_least_threshold_csr<I>; }, IndexTypes>(
        m, "getnnz_at_least_threshold_csr", {"indptr", "threshold", "output", "num_threads"}, {"indptr"});
    add_generic<[]<class T>() { return &greater_than_or_equal<T>; }, IntegerTypes>(
        m, "greater_than_or_equal", {"nnz", "threshold", "output", "num_threads"}, {"nnz"});
    add_generic<[]<class V>() { return &has_all_zero_columns<V>; }, ValueTypes>(m, "has_all_zero_columns", {"X"},
                                                                                 {"X"});
}

}  // namespace olmar::quotrel
