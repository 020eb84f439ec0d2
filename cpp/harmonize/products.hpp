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

// Vectors of another width than `vec` (the 128-bit ones for narrow tiles under AVX).
typedef float vec4 __attribute__((vector_size(16)));
template <class V>
inline constexpr int lanes = sizeof(V) / sizeof(float);

template <class V>
inline V load_full(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
inline void store_full(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}
// The first w (0 < w < lanes) lanes of a vector of type V; the others zero or not written.
template <class V>
inline V load_some(const float* p, int64_t w) {
    if constexpr (std::is_same_v<V, vec>) {
        return loadv_part(p, w);
    } else {
#ifdef __AVX2__
        return (V)_mm_maskload_ps(p, _mm256_castsi256_si128(lane_mask(w)));
#else
        V v = {};
        for (int64_t j = 0; j < w; ++j) v[j] = p[j];
        return v;
#endif
    }
}
template <class V>
inline void store_some(float* p, V v, int64_t w) {
    if constexpr (std::is_same_v<V, vec>) {
        storev_part(p, v, w);
    } else {
#ifdef __AVX2__
        _mm_maskstore_ps(p, _mm256_castsi256_si128(lane_mask(w)), (__m128)v);
#else
        for (int64_t j = 0; j < w; ++j) p[j] = v[j];
#endif
    }
}

// Lanes [v L, v L + L) of a tile w columns wide: full, partial or absent. With Over the vector may
// read past the tile's w columns (the buffer goes on with the next row); those lanes are never
// stored.
template <class V, bool Part, bool Over>
inline V load_cols(const float* p, int v, int64_t w) {
    constexpr int L = lanes<V>;
    if constexpr (!Part) return load_full<V>(p + v * L);
    const int64_t left = w - v * L;
    if (left >= L) return load_full<V>(p + v * L);
    if (left <= 0) return V{};
    if constexpr (Over) return load_full<V>(p + v * L);
    return load_some<V>(p + v * L, left);
}
template <class V, bool Part>
inline void store_cols(float* p, V x, int v, int64_t w) {
    constexpr int L = lanes<V>;
    if constexpr (!Part) return store_full<V>(p + v * L, x);
    const int64_t left = w - v * L;
    if (left >= L) store_full<V>(p + v * L, x);
    else if (left > 0) store_some<V>(p + v * L, x, left);
}

// The tile shape for the last w < KB columns: f(V, Rows, N), N vectors of type V per row and Rows
// rows. Fewer vectors per row take more rows, so that about as many independent sums run as in a
// full tile (otherwise the additions' latency is the limit); under AVX a tail of at most 4
// columns takes 128-bit vectors, half the work of 256-bit ones.
template <class V, int Rows, int N>
struct Shape {
    using type = V;
    static constexpr int rows = Rows, vectors = N;
};
template <class F>
inline void narrow_shape(int64_t w, F&& f) {
#ifdef __AVX__
    if (w <= 4) return f(Shape<vec4, 12, 1>{});
#endif
    by_vectors<NV>(w, [&](auto m) {
        constexpr int N = decltype(m)::value;
        f(Shape<vec, (N <= 3 ? 12 / N : 3), N>{});
    });
}

// c[r][k0 .. k0 + w) = sum over p of a[r][p] * Yt[p][k0 + j] for the Rows rows starting at `a`,
// with N vectors of type V per row (w = their width, or fewer columns for a last tile: the missing
// lanes are zero and not stored).
template <class V, int Rows, int N, bool Part>
inline void rows_tile(const float* a, int64_t P, const float* Yt, int64_t K, int64_t k0, float* c, int64_t w) {
    V acc[Rows][N] = {};
    auto step = [&](int64_t p, auto over) {
        const float* y = Yt + p * K + k0;
        V yv[N];
        for (int v = 0; v < N; ++v) yv[v] = load_cols<V, Part, decltype(over)::value>(y, v, w);
        for (int r = 0; r < Rows; ++r) {
            const float x = a[r * P + p];
            for (int v = 0; v < N; ++v) acc[r][v] += x * yv[v];
        }
    };
    // Every row of Yt but the last is followed by another: a partial tile reads on into it, when
    // rows are at least a vector long.
    int64_t p = 0;
    if (!Part || K >= lanes<V>)
        for (; p + 1 < P; ++p) step(p, std::true_type{});
    for (; p < P; ++p) step(p, std::false_type{});
    for (int r = 0; r < Rows; ++r)
        for (int v = 0; v < N; ++v) store_cols<V, Part>(c + r * K + k0, acc[r][v], v, w);
}

// C[k0 + q][d0 .. d0 + w) = sum over the rows i (ascending, or as listed) of R[i][k0 + q] * Z[i][d0 + j]
// for the Rows clusters from k0.
template <class V, int Rows, int N, bool Part, bool Contiguous, class Row>
inline void transposed_tile(const float* R, const float* Z, int64_t n, Row row, int64_t K, int64_t P, int64_t k0,
                            int64_t d0, float* C, int64_t w) {
    V acc[Rows][N] = {};
    auto step = [&](int64_t j, auto over) {
        const uint64_t i = row(j);
        const float* z = Z + i * P + d0;
        V zv[N];
        for (int v = 0; v < N; ++v) zv[v] = load_cols<V, Part, decltype(over)::value>(z, v, w);
        const float* r = R + i * K + k0;
        for (int q = 0; q < Rows; ++q) {
            const float x = r[q];
            for (int v = 0; v < N; ++v) acc[q][v] += x * zv[v];
        }
    };
    // With contiguous rows, every row of Z but the last is followed by another: a partial tile
    // reads on into it, when rows are at least a vector long.
    int64_t j = 0;
    if (Contiguous && (!Part || P >= lanes<V>))
        for (; j + 1 < n; ++j) step(j, std::true_type{});
    for (; j < n; ++j) step(j, std::false_type{});
    for (int q = 0; q < Rows; ++q)
        for (int v = 0; v < N; ++v) store_cols<V, Part>(C + q * P + d0, acc[q][v], v, w);
}

// The same for the last W (1 or 2) columns d0 .. d0 + W, with the vectors along the clusters
// instead: NV2 vectors of R's row (kc <= NV2 VW clusters from k0; missing lanes zero) times each
// of the row's W values of Z, so that no lane idles on a column beyond P. Each element still adds
// the rows in order; its product is the same with the factors swapped.
template <int W, int NV2, class Row>
inline void transposed_tail_tile(const float* R, const float* Z, int64_t n, Row row, int64_t K, int64_t P,
                                 int64_t k0, int64_t kc, int64_t d0, float* C) {
    vec acc[W][NV2] = {};
    const bool part = kc < NV2 * VW;
    auto step = [&](const float* r, const float* z, auto partial) {
        for (int v = 0; v < NV2; ++v) {
            const vec rv = load_cols<vec, decltype(partial)::value, false>(r, v, kc);
            for (int c = 0; c < W; ++c) acc[c][v] += z[c] * rv;
        }
    };
    for (int64_t j = 0; j < n; ++j) {
        const uint64_t i = row(j);
        if (part) step(R + i * K + k0, Z + i * P + d0, std::true_type{});
        else step(R + i * K + k0, Z + i * P + d0, std::false_type{});
    }
    for (int v = 0; v < NV2; ++v)
        for (int l = 0; l < VW && v * VW + l < kc; ++l)
            for (int c = 0; c < W; ++c) C[(v * VW + l) * P + d0 + c] = acc[c][v][l];
}

// Vectors of clusters per tail tile for W columns: the accumulators, one vector of R and the W
// values of Z (and a product) within 16 registers, at most 12 accumulators.
template <int W>
inline constexpr int tail_vectors = std::min(12 / W, (16 - 2 - W) / W);

// The last w (1 or 2) columns of the clusters [k0, k0 + kc) in tail tiles.
template <class Row>
inline void transposed_tail(const float* R, const float* Z, int64_t n, Row row, int64_t K, int64_t P, int64_t k0,
                            int64_t kc, int64_t d0, int64_t w, float* C) {
    auto run = [&](auto wc) {
        constexpr int W = decltype(wc)::value, NV2 = tail_vectors<W>;
        int64_t q = 0;
        for (; q + NV2 * VW <= kc; q += NV2 * VW)
            transposed_tail_tile<W, NV2>(R, Z, n, row, K, P, k0 + q, NV2 * VW, d0, C + q * P);
        if (q < kc)
            by_vectors<NV2>(kc - q, [&](auto m) {
                transposed_tail_tile<W, decltype(m)::value>(R, Z, n, row, K, P, k0 + q, kc - q, d0, C + q * P);
            });
    };
    if (w == 1) return run(std::integral_constant<int, 1>{});
    run(std::integral_constant<int, 2>{});
}

// Z[i][d0 .. d0 + w) = X[i][...] - R[i][0] W[0][...] - R[i][1] W[1][...] - ... for the Rows listed
// rows i = rows[0 .. Rows): each element starts from X and subtracts the products one by one in
// ascending k (W's rows `ldw` apart).
template <class V, int Rows, int N, bool Part>
inline void minus_tile(const float* X, const float* R, const float* W, int64_t ldw, const uint32_t* rows, int64_t K,
                       int64_t P, int64_t d0, float* Z, int64_t w) {
    V acc[Rows][N];
    const float* r[Rows];
    for (int q = 0; q < Rows; ++q) {
        const uint64_t i = rows[q];
        r[q] = R + i * K;
        for (int v = 0; v < N; ++v) acc[q][v] = load_cols<V, Part, false>(X + i * P + d0, v, w);
    }
    for (int64_t k = 0; k < K; ++k) {
        const float* wk = W + k * ldw + d0;
        V wv[N];
        for (int v = 0; v < N; ++v) wv[v] = load_cols<V, Part, false>(wk, v, w);
        for (int q = 0; q < Rows; ++q) {
            const float x = r[q][k];
            for (int v = 0; v < N; ++v) acc[q][v] = acc[q][v] - wv[v] * x;
        }
    }
    for (int q = 0; q < Rows; ++q)
        for (int v = 0; v < N; ++v) store_cols<V, Part>(Z + uint64_t{rows[q]} * P + d0, acc[q][v], v, w);
}

// tile.operator()<V, Rows, N, Part>(row, col, width) over n rows by `cols` columns: full-width
// tiles RB rows at a time, then the rows left one by one, then the last narrow columns in the
// narrow shapes (Part set).
template <class Tile>
inline void over_row_tiles(int64_t n, int64_t cols, Tile&& tile) {
    const int64_t full = cols - cols % KB, w = cols - full;
    int64_t j = 0;
    for (; j + RB <= n; j += RB)
        for (int64_t c = 0; c < full; c += KB) tile.template operator()<vec, RB, NV, false>(j, c, KB);
    for (; j < n; ++j)
        for (int64_t c = 0; c < full; c += KB) tile.template operator()<vec, 1, NV, false>(j, c, KB);
    if (w > 0)
        narrow_shape(w, [&](auto shape) {
            using S = decltype(shape);
            using V = typename S::type;
            int64_t j = 0;
            for (; j + S::rows <= n; j += S::rows) tile.template operator()<V, S::rows, S::vectors, true>(j, full, w);
            for (; j < n; ++j) tile.template operator()<V, 1, S::vectors, true>(j, full, w);
        });
}

// The clusters [k0, k0 + kc) of C (their rows from C), in the row products' tiles; one or two
// last columns go to tail tiles instead, which waste no lanes where a narrow tile would idle most
// of its.
template <bool Contiguous, class Row>
inline void transposed_block(const float* R, const float* Z, int64_t n, Row row, int64_t K, int64_t P, int64_t k0,
                             int64_t kc, float* C) {
    const int64_t w = P % KB, tiled = w > 0 && w <= 2 ? P - w : P;
    over_row_tiles(kc, tiled, [&]<class V, int Rows, int N, bool Part>(int64_t q, int64_t d, int64_t width) {
        transposed_tile<V, Rows, N, Part, Contiguous>(R, Z, n, row, K, P, k0 + q, d, C + q * P, width);
    });
    if (tiled < P) transposed_tail(R, Z, n, row, K, P, k0, kc, tiled, w, C);
}

}  // namespace detail

// Z[i] = X[i] - R[i] W for the n listed rows i (W: K x P, its rows `ldw` apart); each element
// subtracts the K products one by one in ascending order. Rows are taken a few at a time, so that
// each row of W read serves all of them.
inline void rows_minus_times(const float* X, const float* R, const float* W, int64_t ldw, const uint32_t* rows,
                             int64_t n, int64_t K, int64_t P, float* Z) {
    detail::over_row_tiles(n, P, [&]<class V, int Rows, int N, bool Part>(int64_t j, int64_t d, int64_t w) {
        detail::minus_tile<V, Rows, N, Part>(X, R, W, ldw, rows + j, K, P, d, Z, w);
    });
}

// C (n x K) = alpha * A (n x P) * Yt (P x K); each element sums over p in ascending order.
inline void rows_times(const float* A, int64_t n, int64_t P, const float* Yt, int64_t K, float alpha, float* C) {
    detail::over_row_tiles(n, K, [&]<class V, int Rows, int N, bool Part>(int64_t i, int64_t k, int64_t w) {
        detail::rows_tile<V, Rows, N, Part>(A + i * P, P, Yt, K, k, C + i * K, w);
    });
    if (alpha != 1.0f)
        for (int64_t j = 0; j < n * K; ++j) C[j] = alpha * C[j];
}

// C (K x P) = R^T (R: n x K) * Z (n x P); each element adds the rows in ascending order.
inline void transposed_times(const float* R, const float* Z, int64_t n, int64_t K, int64_t P, float* C) {
    detail::transposed_block<true>(R, Z, n, [](int64_t j) { return static_cast<uint64_t>(j); }, K, P, 0, K, C);
}

// C (kc x P, row-major) = R[rows, k0 .. k0 + kc)^T * Z[rows]: the listed rows only, each element
// adding them in the order listed.
inline void gathered_transposed_times(const float* R, const float* Z, const uint32_t* rows, int64_t n, int64_t K,
                                      int64_t P, int64_t k0, int64_t kc, float* C) {
    detail::transposed_block<false>(R, Z, n, [rows](int64_t j) { return static_cast<uint64_t>(rows[j]); }, K, P, k0,
                                    kc, C);
}

// Yt (P x K) = Y^T (Y: K x P).
inline void transpose(const float* Y, int64_t K, int64_t P, float* Yt) {
    for (int64_t k = 0; k < K; ++k)
        for (int64_t d = 0; d < P; ++d) Yt[d * K + k] = Y[k * P + d];
}

}  // namespace olmar::harmonize::products
