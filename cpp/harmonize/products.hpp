// The products of the parallel Harmony's chunks, formed by the team's own threads. SciPy's
// OpenBLAS runs a thread pool of its own, which, called from every thread of our team at once,
// oversubscribes the cores many times over; these loops also fix each element's summation order
// (ascending over the summed index), so results are the same at every level and team size.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace olmar::harmonize::products {

namespace detail {

// Register tiles: RB rows of A by KB columns of Yt (or RB clusters by KB PCs) accumulate in
// vector registers; the summed index runs in the outer loop of the tile, in ascending order.
// The vector width follows the build's level (SSE or AVX registers); the sums do not.
constexpr int RB = 4, KB = 16;
#ifdef __AVX__
typedef float vec __attribute__((vector_size(32)));
#else
typedef float vec __attribute__((vector_size(16)));
#endif
constexpr int VW = sizeof(vec) / sizeof(float), NV = KB / VW;

inline vec loadv(const float* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storev(float* p, vec v) { std::memcpy(p, &v, sizeof v); }

// c[r][k0 .. k0 + KB) = sum over p of a[r][p] * Yt[p][k0 + j] for the RB rows starting at `a`.
inline void rows_tile(const float* a, int64_t P, const float* Yt, int64_t K, int64_t k0, float* c) {
    vec acc[RB][NV] = {};
    for (int64_t p = 0; p < P; ++p) {
        const float* y = Yt + p * K + k0;
        vec yv[NV];
        for (int v = 0; v < NV; ++v) yv[v] = loadv(y + v * VW);
        for (int r = 0; r < RB; ++r) {
            const float x = a[r * P + p];
            for (int v = 0; v < NV; ++v) acc[r][v] += x * yv[v];
        }
    }
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < NV; ++v) storev(c + r * K + k0 + v * VW, acc[r][v]);
}

// C[k0 + q][d0 .. d0 + KB) = sum over i of R[i][k0 + q] * Z[i][d0 + j].
inline void transposed_tile(const float* R, const float* Z, int64_t n, int64_t K, int64_t P, int64_t k0, int64_t d0,
                            float* C) {
    vec acc[RB][NV] = {};
    for (int64_t i = 0; i < n; ++i) {
        const float* z = Z + i * P + d0;
        vec zv[NV];
        for (int v = 0; v < NV; ++v) zv[v] = loadv(z + v * VW);
        const float* r = R + i * K + k0;
        for (int q = 0; q < RB; ++q) {
            const float x = r[q];
            for (int v = 0; v < NV; ++v) acc[q][v] += x * zv[v];
        }
    }
    for (int q = 0; q < RB; ++q)
        for (int v = 0; v < NV; ++v) storev(C + (k0 + q) * P + d0 + v * VW, acc[q][v]);
}

}  // namespace detail

// C (n x K) = alpha * A (n x P) * Yt (P x K); each element sums over p in ascending order.
inline void rows_times(const float* A, int64_t n, int64_t P, const float* Yt, int64_t K, float alpha, float* C) {
    using detail::KB;
    using detail::RB;
    int64_t i = 0;
    for (; i + RB <= n; i += RB) {
        int64_t k = 0;
        for (; k + KB <= K; k += KB) detail::rows_tile(A + i * P, P, Yt, K, k, C + i * K);
        for (; k < K; ++k) {
            for (int r = 0; r < RB; ++r) {
                float s = 0.0f;
                for (int64_t p = 0; p < P; ++p) s += A[(i + r) * P + p] * Yt[p * K + k];
                C[(i + r) * K + k] = s;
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
    using detail::KB;
    using detail::RB;
    int64_t k = 0;
    for (; k + RB <= K; k += RB) {
        int64_t d = 0;
        for (; d + KB <= P; d += KB) detail::transposed_tile(R, Z, n, K, P, k, d, C);
        for (; d < P; ++d)
            for (int q = 0; q < RB; ++q) {
                float s = 0.0f;
                for (int64_t i = 0; i < n; ++i) s += R[i * K + k + q] * Z[i * P + d];
                C[(k + q) * P + d] = s;
            }
    }
    for (; k < K; ++k)
        for (int64_t d = 0; d < P; ++d) {
            float s = 0.0f;
            for (int64_t i = 0; i < n; ++i) s += R[i * K + k] * Z[i * P + d];
            C[k * P + d] = s;
        }
}

// Yt (P x K) = Y^T (Y: K x P).
inline void transpose(const float* Y, int64_t K, int64_t P, float* Yt) {
    for (int64_t k = 0; k < K; ++k)
        for (int64_t d = 0; d < P; ++d) Yt[d * K + k] = Y[k * P + d];
}

}  // namespace olmar::harmonize::products
