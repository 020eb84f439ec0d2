// The products of the parallel Harmony's chunks, formed by the team's own threads. SciPy's
// OpenBLAS runs a thread pool of its own, which, called from every thread of our team at once,
// oversubscribes the cores many times over; these loops also fix each element's summation order
// (ascending over the summed index), so results are the same at every level and team size.
#pragma once
#include <algorithm>
#include <cstdint>

namespace olmar::harmonize::products {

// C (n x K) = alpha * A (n x P) * Yt (P x K). Four rows share each row of Yt.
inline void rows_times(const float* A, int64_t n, int64_t P, const float* Yt, int64_t K, float alpha, float* C) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        float* c0 = C + i * K;
        float* c1 = c0 + K;
        float* c2 = c1 + K;
        float* c3 = c2 + K;
        const float* a0 = A + i * P;
        const float* a1 = a0 + P;
        const float* a2 = a1 + P;
        const float* a3 = a2 + P;
        std::fill(c0, c0 + 4 * K, 0.0f);
        for (int64_t p = 0; p < P; ++p) {
            const float* y = Yt + p * K;
            const float x0 = a0[p], x1 = a1[p], x2 = a2[p], x3 = a3[p];
            for (int64_t k = 0; k < K; ++k) {
                c0[k] += x0 * y[k];
                c1[k] += x1 * y[k];
                c2[k] += x2 * y[k];
                c3[k] += x3 * y[k];
            }
        }
    }
    for (; i < n; ++i) {
        float* c = C + i * K;
        const float* a = A + i * P;
        std::fill(c, c + K, 0.0f);
        for (int64_t p = 0; p < P; ++p) {
            const float* y = Yt + p * K;
            const float x = a[p];
            for (int64_t k = 0; k < K; ++k) c[k] += x * y[k];
        }
    }
    if (alpha != 1.0f)
        for (int64_t j = 0; j < n * K; ++j) C[j] = alpha * C[j];
}

// C (K x P) = R^T (R: n x K) * Z (n x P); each element adds the rows in ascending order.
inline void transposed_times(const float* R, const float* Z, int64_t n, int64_t K, int64_t P, float* C) {
    std::fill(C, C + K * P, 0.0f);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float* z0 = Z + i * P;
        const float* z1 = z0 + P;
        const float* z2 = z1 + P;
        const float* z3 = z2 + P;
        const float* r = R + i * K;
        for (int64_t k = 0; k < K; ++k) {
            const float r0 = r[k], r1 = r[K + k], r2 = r[2 * K + k], r3 = r[3 * K + k];
            float* c = C + k * P;
            for (int64_t d = 0; d < P; ++d) c[d] = (((c[d] + r0 * z0[d]) + r1 * z1[d]) + r2 * z2[d]) + r3 * z3[d];
        }
    }
    for (; i < n; ++i) {
        const float* z = Z + i * P;
        const float* r = R + i * K;
        for (int64_t k = 0; k < K; ++k) {
            const float rk = r[k];
            float* c = C + k * P;
            for (int64_t d = 0; d < P; ++d) c[d] += rk * z[d];
        }
    }
}

// Yt (P x K) = Y^T (Y: K x P).
inline void transpose(const float* Y, int64_t K, int64_t P, float* Yt) {
    for (int64_t k = 0; k < K; ++k)
        for (int64_t d = 0; d < P; ++d) Yt[d * K + k] = Y[k * P + d];
}

}  // namespace olmar::harmonize::products
