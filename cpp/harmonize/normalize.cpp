/*
 * Scales each row of a float matrix to unit length, either in place or from arr into out. Every
 * row goes through normalize_row on its own, so neither the thread count nor the block split
 * changes the result.
 */
#include "normalize.hpp"

#include <algorithm>

#include "olmar/olmar.hpp"

namespace olmar::harmonize {

void normalize_rows_inplace_parallel(MutMatrix arr, uint32_t num_threads) {
    const uint64_t rows = static_cast<uint64_t>(arr.rows);
    // An empty matrix returns before any team is formed.
    if (rows == 0) return;
    // A num_threads of 0 means the default team, which is then cut down to at most one thread per
    // row.
    const uint32_t T = clamp_threads(resolve_default_threads(num_threads), rows);
    // Rows are independent, so the split changes nothing in the result.
    const uint32_t shares = exact_result_shares(T);
    GilReleaseIfHeld nogil;
    run_shares(shares, [&](uint32_t s) {
        const Block b = static_block(rows, shares, s);
        for (uint64_t i = b.begin; i < b.end; ++i) normalize_row(arr.row(i), arr.row(i), arr.cols);
    });
}

}  // namespace olmar::harmonize

#include "kernels.hpp"

namespace olmar::harmonize {

void normalize_rows(FixedIn<float, 2> arr, FixedOut<float, 2> out, uint32_t num_threads) {
    const uint64_t rows = static_cast<uint64_t>(arr.rows());
    const int64_t cols = arr.cols();
    // out may be larger than arr. Only its leading block is written, using out's own row stride:
    // with arr 3x4 and out 5x6, row i starts at o + 6i and fills columns 0 to 3.
    if (out.rows() < arr.rows() || out.cols() < arr.cols())
        raise_value_error("out has shape (%lld, %lld), expected at least (%lld, %lld), the shape of arr",
                          static_cast<long long>(out.rows()), static_cast<long long>(out.cols()),
                          static_cast<long long>(arr.rows()), static_cast<long long>(arr.cols()));
    const float* a = arr.data();
    float* o = out.data();
    const int64_t ldo = out.cols();
    const uint32_t T = clamp_threads(num_threads, rows);
    // With one thread the work stays on the calling thread and the interpreter lock is kept.
    if (T <= 1) {
        for (uint64_t i = 0; i < rows; ++i) normalize_row(a + i * cols, o + i * ldo, cols);
        return;
    }
    const uint32_t shares = exact_result_shares(T);
    GilRelease nogil;
    run_shares(shares, [&](uint32_t s) {
        const Block b = static_block(rows, shares, s);
        for (uint64_t i = b.begin; i < b.end; ++i) normalize_row(a + i * cols, o + i * ldo, cols);
    });
}

}  // namespace olmar::harmonize
