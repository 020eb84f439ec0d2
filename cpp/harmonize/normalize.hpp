// Rows scaled to unit Euclidean length: one float32 sum of squares in column order, then one
// reciprocal square root applied by multiplication. No test for a zero row (it becomes NaN).
#pragma once
#include <cmath>
#include <cstdint>

#include "blas.hpp"

namespace olmar::harmonize {

// out[j] = arr[j] / |arr|; `out` may be `arr` (the sum is complete before anything is written).
inline void normalize_row(const float* arr, float* out, int64_t cols) {
    float sum = 0.0f;
    for (int64_t j = 0; j < cols; ++j) sum += arr[j] * arr[j];
    const float norm = 1.0f / std::sqrt(sum);
    for (int64_t j = 0; j < cols; ++j) out[j] = norm * arr[j];
}

// In place on the calling thread; touches no interpreter state.
inline void normalize_rows_inplace(MutMatrix arr) {
    for (int64_t i = 0; i < arr.rows; ++i) normalize_row(arr.row(i), arr.row(i), arr.cols);
}

// In place on a team of min(rows, num_threads) threads (0: the default team); callable with or
// without the interpreter lock, releasing it if held. Cannot fail.
void normalize_rows_inplace_parallel(MutMatrix arr, uint32_t num_threads);

}  // namespace olmar::harmonize
