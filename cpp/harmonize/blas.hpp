// Row-major single-precision products over SciPy's column-major BLAS, and the services of quotrel
// that Harmony uses. Everything here is bound once at import and only read afterwards.
#pragma once
#include <cstdint>

#include "olmar/capi.hpp"

namespace olmar::harmonize {

// A row-major float32 matrix whose rows are contiguous and exactly `cols` long.
template <class E>
struct Matrix {
    E* data;
    int64_t rows, cols;
    E* row(int64_t i) const { return data + i * cols; }
};
using ConstMatrix = Matrix<const float>;
using MutMatrix = Matrix<float>;

// C = alpha op(A) op(B) + beta C, op transposing when the flag is set. Shapes must agree. One
// column-major call on the transposed problem (C^T = op(B)^T op(A)^T); nothing is copied.
void sgemm_row_major(ConstMatrix A, ConstMatrix B, MutMatrix C, bool trans_a, bool trans_b, float alpha, float beta);

// y = alpha op(A) x + beta y with contiguous vectors.
void sgemv_row_major(ConstMatrix A, const float* x, float* y, bool trans, float alpha, float beta);

// quotrel's services, bound by bind_services().
extern capi::srand_fn qt_srand;
extern capi::randint_fn qt_randint;
extern capi::bin_count_nogil_fn<uint32_t> qt_bin_count_u32;

// Binds SciPy's sgemm and sgemv and quotrel's table (throws PythonError with the import error set).
void bind_services();

}  // namespace olmar::harmonize
