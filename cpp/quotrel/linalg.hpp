// Dense single-precision helpers: a norm with a fixed summation order, the point-to-centre
// distance matrix (up to a per-point constant) as one matrix product, and by-value wrappers
// over SciPy's Fortran-convention sgemm/sgemv.
#pragma once
#include <cmath>
#include <cstdint>

#include "olmar/scipy_linalg.hpp"

namespace olmar::quotrel {

using scipy_sgemm_t = scipy_linalg::sgemm_t;
using scipy_sgemv_t = scipy_linalg::sgemv_t;

// Bound at import (blas.cpp), read-only afterwards.
extern scipy_sgemm_t scipy_sgemm;
extern scipy_sgemv_t scipy_sgemv;

namespace linalg {

// Euclidean norm. The order is part of the result (importers compare runs across machines and
// levels): eight-element blocks into two four-lane accumulators, lanes folded as
// (s0 + s2) + (s1 + s3), then the tail in order.
inline float norm(const float* v, int64_t length) {
    if (length <= 0) return 0.0f;
    float sum = 0.0f;
    const int64_t blocked = length - length % 8;
    if (length >= 8) {
        float a[4] = {0.0f, 0.0f, 0.0f, 0.0f}, b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int64_t p = 0; p < blocked; p += 8) {
            for (int q = 0; q < 4; ++q) {
                const float x = v[p + q], y = v[p + 4 + q];
                a[q] += x * x;
                b[q] += y * y;
            }
        }
        float s[4];
        for (int q = 0; q < 4; ++q) s[q] = a[q] + b[q];
        sum = (s[0] + s[2]) + (s[1] + s[3]);
    }
    for (int64_t p = length >= 8 ? blocked : 0; p < length; ++p) sum += v[p] * v[p];
    return std::sqrt(sum);
}

inline void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* a, int lda,
                  const float* b, int ldb, float beta, float* c, int ldc) {
    scipy_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(b), &ldb,
                &beta, c, &ldc);
}

inline void sgemv(char trans, int m, int n, float alpha, const float* a, int lda, const float* x, int incx,
                  float beta, float* y, int incy) {
    scipy_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx, &beta, y,
                &incy);
}

// out[i][j] = centre_terms[j] - 2 points[i] . centres[j] for i < n, j < k; columns k .. ldc - 1
// untouched. With squared centre norms as terms this is the squared distance less |point i|^2.
inline void partial_distances(const float* points, const float* centres, const float* centre_terms, float* out,
                              uint32_t n, uint32_t k, uint32_t ldc, uint32_t d) {
    for (uint64_t i = 0; i < n; ++i) {
        float* row = out + i * ldc;
        for (uint32_t j = 0; j < k; ++j) row[j] = centre_terms[j];
    }
    // Nothing to compute; BLAS would still complain about a zero leading dimension.
    if (n == 0 || k == 0) return;
    sgemm('T', 'N', static_cast<int>(k), static_cast<int>(n), static_cast<int>(d), -2.0f, centres,
          static_cast<int>(d), points, static_cast<int>(d), 1.0f, out, static_cast<int>(ldc));
}

}  // namespace linalg
}  // namespace olmar::quotrel
