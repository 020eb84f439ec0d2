// The products of the parallel Harmony's chunks, formed by the team's own threads. SciPy's
// OpenBLAS runs a thread pool of its own, which, called from every thread of our team at once,
// oversubscribes the cores many times over; these loops also fix each element's summation order
// (ascending over the summed index), so results are the same at every level and team size.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace olmar::harmonize::products {

namespace detail {

// Register tiles: RB rows of A by KB columns of Yt (or RB clusters by KB PCs) accumulate in
// vector registers; the summed index runs in the outer loop of the tile, in ascending order.
// The vector width follows the build's level (SSE or AVX registers); the sums do not.
#ifdef __AVX__
typedef float vec __attribute__((vector_size(32)));
constexpr int RB = 4, KB = 24;  // 12 accumulators, 3 loaded vectors and a broadcast: 16 registers
#else
typedef float vec __attribute__((vector_size(16)));
constexpr int RB = 4, KB = 16;
#endif
constexpr int VW = sizeof(vec) / sizeof(float), NV = KB / VW;

// f(std::integral_constant<int, m>) for the fewest vectors m (at most N) that hold w columns.
template <int N, class F>
inline void by_vectors(int64_t w, F&& f) {
    if constexpr (N > 1) {
        if (w > (N - 1) * static_cast<int64_t>(sizeof(vec) / sizeof(float))) return f(std::integral_constant<int, N>{});
        return by_vectors<N - 1>(w, f);
    } else {
        f(std::integral_constant<int, 1>{});
    }
}

inline vec loadv(const float* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storev(float* p, vec v) { std::memcpy(p, &v, sizeof v); }

// The first w (< VW) lanes of a vector; the others zero or not written. With AVX2 a masked load or
// store; otherwise lane by lane (no library copy, which would make the accumulators leave their
// registers).
#ifdef __AVX2__
inline __m256i lane_mask(int64_t w) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(w)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline vec loadv_part(const float* p, int64_t w) { return (vec)_mm256_maskload_ps(p, lane_mask(w)); }
inline void storev_part(float* p, vec v, int64_t w) { _mm256_maskstore_ps(p, lane_mask(w), (__m256)v); }
#else
inline vec loadv_part(const float* p, int64_t w) {
    vec v = {};
    for (int64_t j = 0; j < w; ++j) v[j] = p[j];
    return v;
}
inline void storev_part(float* p, vec v, int64_t w) {
    for (int64_t j = 0; j < w; ++j) p[j] = v[j];
}
#endif

// Lanes [v * VW, v * VW + VW) of a tile `w` columns wide: full, partial or absent.
template <bool Part>
inline vec load_lane(const float* p, int v, int64_t w) {
    if constexpr (!Part) return loadv(p + v * VW);
    const int64_t left = w - v * VW;
    if (left >= VW) return loadv(p + v * VW);
    if (left <= 0) return vec{};
    return loadv_part(p + v * VW, left);
}
// The same where the vector may read past the tile's w columns (into the next row of the same
// buffer): the lanes beyond w are never stored.
template <bool Part>
inline vec load_lane_over(const float* p, int v, int64_t w) {
    if constexpr (!Part) return loadv(p + v * VW);
    return w - v * VW > 0 ? loadv(p + v * VW) : vec{};
}
template <bool Part>
inline void store_lane(float* p, vec x, int v, int64_t w) {
    if constexpr (!Part) return storev(p + v * VW, x);
    const int64_t left = w - v * VW;
    if (left >= VW) storev(p + v * VW, x);
    else if (left > 0) storev_part(p + v * VW, x, left);
}

// c[r][k0 .. k0 + w) = sum over p of a[r][p] * Yt[p][k0 + j] for the RB rows starting at `a`
// (w = KB, or fewer for the last columns: the missing lanes are zero and not stored).
// A tile of N vectors (N < NV for a last, narrow tile).
template <bool Part = false, int N = NV>
inline void rows_tile(const float* a, int64_t P, const float* Yt, int64_t K, int64_t k0, float* c, int64_t w = KB) {
    vec acc[RB][N] = {};
    // Every row of Yt but the last is followed by another: a partial tile reads on into it.
    auto step = [&](int64_t p, auto load) {
        const float* y = Yt + p * K + k0;
        vec yv[N];
        for (int v = 0; v < N; ++v) yv[v] = load(y, v, w);
        for (int r = 0; r < RB; ++r) {
            const float x = a[r * P + p];
            for (int v = 0; v < N; ++v) acc[r][v] += x * yv[v];
        }
    };
    for (int64_t p = 0; p + 1 < P; ++p) step(p, [](const float* q, int v, int64_t m) { return load_lane_over<Part>(q, v, m); });
    if (P > 0) step(P - 1, [](const float* q, int v, int64_t m) { return load_lane<Part>(q, v, m); });
    for (int r = 0; r < RB; ++r)
        for (int v = 0; v < N; ++v) store_lane<Part>(c + r * K + k0, acc[r][v], v, w);
}

// C[k0 + q][d0 .. d0 + w) = sum over the rows i (ascending, or as listed) of R[i][k0 + q] * Z[i][d0 + j].
template <bool Part = false, int N = NV, bool Contiguous = false, class Row>
inline void transposed_tile(const float* R, const float* Z, int64_t n, Row row, int64_t K, int64_t P, int64_t k0,
                            int64_t d0, float* C, int64_t w = KB) {
    vec acc[RB][N] = {};
    auto step = [&](int64_t j, auto load) {
        const uint64_t i = row(j);
        const float* z = Z + i * P + d0;
        vec zv[N];
        for (int v = 0; v < N; ++v) zv[v] = load(z, v, w);
        const float* r = R + i * K + k0;
        for (int q = 0; q < RB; ++q) {
            const float x = r[q];
            for (int v = 0; v < N; ++v) acc[q][v] += x * zv[v];
        }
    };
    // With contiguous rows, every row of Z but the last is followed by another: a partial tile
    // reads on into it.
    int64_t j = 0;
    if constexpr (Contiguous)
        for (; j + 1 < n; ++j) step(j, [](const float* q, int v, int64_t m) { return load_lane_over<Part>(q, v, m); });
    for (; j < n; ++j) step(j, [](const float* q, int v, int64_t m) { return load_lane<Part>(q, v, m); });
    for (int q = 0; q < RB; ++q)
        for (int v = 0; v < N; ++v) store_lane<Part>(C + q * P + d0, acc[q][v], v, w);
}

// All column tiles of RB clusters starting at k0, into C's rows 0 .. RB.
template <bool Contiguous = false, class Row>
inline void transposed_rows(const float* R, const float* Z, int64_t n, Row row, int64_t K, int64_t P, int64_t k0,
                            float* C) {
    int64_t d = 0;
    for (; d + KB <= P; d += KB) transposed_tile<false>(R, Z, n, row, K, P, k0, d, C);
    if (d < P)
        by_vectors<NV>(P - d, [&](auto m) { transposed_tile<true, decltype(m)::value, Contiguous>(R, Z, n, row, K, P, k0, d, C, P - d); });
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
        if (k < K)
            detail::by_vectors<detail::NV>(K - k, [&](auto m) { detail::rows_tile<true, decltype(m)::value>(A + i * P, P, Yt, K, k, C + i * K, K - k); });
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
    for (; k + RB <= K; k += RB)
        detail::transposed_rows<true>(R, Z, n, [](int64_t j) { return static_cast<uint64_t>(j); }, K, P, k, C + k * P);
    for (; k < K; ++k)
        for (int64_t d = 0; d < P; ++d) {
            float s = 0.0f;
            for (int64_t i = 0; i < n; ++i) s += R[i * K + k] * Z[i * P + d];
            C[k * P + d] = s;
        }
}

// C (kc x P, row-major) = R[rows, k0 .. k0 + kc)^T * Z[rows]: the listed rows only, each element
// adding them in the order listed.
inline void gathered_transposed_times(const float* R, const float* Z, const uint32_t* rows, int64_t n, int64_t K,
                                      int64_t P, int64_t k0, int64_t kc, float* C) {
    using namespace detail;
    int64_t q0 = 0;
    for (; q0 + RB <= kc; q0 += RB)
        transposed_rows(R, Z, n, [rows](int64_t j) { return static_cast<uint64_t>(rows[j]); }, K, P, k0 + q0,
                        C + q0 * P);
    for (; q0 < kc; ++q0) {
        float* c = C + q0 * P;
        std::fill(c, c + P, 0.0f);
        for (int64_t j = 0; j < n; ++j) {
            const uint64_t i = rows[j];
            const float x = R[i * K + k0 + q0];
            const float* z = Z + i * P;
            for (int64_t d = 0; d < P; ++d) c[d] += x * z[d];
        }
    }
}

// Yt (P x K) = Y^T (Y: K x P).
inline void transpose(const float* Y, int64_t K, int64_t P, float* Yt) {
    for (int64_t k = 0; k < K; ++k)
        for (int64_t d = 0; d < P; ++d) Yt[d * K + k] = Y[k * P + d];
}

}  // namespace olmar::harmonize::products
