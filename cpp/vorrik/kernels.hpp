// Kernels of the principal component analysis: clipped per-gene standard deviations and the
// products with the centred and scaled matrix A = (X - 1 mu^T) diag(1 / sigma), applied without ever
// forming A. Plain C++ over caller-owned storage; the parallel forms run on share teams whose
// results do not depend on how the rows are split.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "olmar/parallel.hpp"

namespace olmar::vorrik {

// Below this many elementary steps a pass costs less than starting a team. The shares of such a
// pass run one after another on the calling thread: every share computes the same values on any
// thread, so only the time changes.
inline constexpr uint64_t team_grain = uint64_t{1} << 15;

template <class F>
void run_shares_for(uint64_t work, uint32_t shares, F&& fn) {
    if (shares <= 1 || work < team_grain) {
        for (uint32_t s = 0; s < shares; ++s) fn(s);
        return;
    }
    run_shares(shares, std::forward<F>(fn));
}

// ---- clipped standard deviations ------------------------------------------------------------------

// 1 / (N (N - 1)), the product in unsigned 64-bit arithmetic, the quotient in double, then float.
inline float pair_factor(uint64_t num_cells) {
    const uint64_t pairs = num_cells * (num_cells - 1);
    return static_cast<float>(1.0 / static_cast<double>(pairs));
}

// sqrt((N q - s^2) / (N (N - 1))) in float32, floored at clip; NaN (a negative rounding residue, or
// 0 x inf for N < 2) also gives clip.
inline float clipped_value(float s, float q, float n, float inv, float clip) {
    const float nq = n * q;
    const float ss = s * s;
    const float v = std::sqrt((nq - ss) * inv);
    return v >= clip ? v : clip;
}

// Row-compressed form: every stored entry of `indices` counts, whatever its row. Indices are
// trusted here (the driver has checked them); `sum` and `squares` are zeroed scratch of num_genes.
template <class I>
void clipped_stddev_csr(const float* data, const I* indices, int64_t entries, uint64_t num_cells,
                        uint32_t num_genes, float clip, float* out, float* sum, float* squares) {
    for (int64_t p = 0; p < entries; ++p) {
        const uint64_t g = static_cast<uint64_t>(indices[p]);
        const float x = data[p];
        sum[g] += x;
        squares[g] += x * x;
    }
    const float inv = pair_factor(num_cells);
    const float n = static_cast<float>(num_cells);
    for (uint32_t g = 0; g < num_genes; ++g) out[g] = clipped_value(sum[g], squares[g], n, inv, clip);
}

// One gene of the column-compressed form.
template <class I>
inline void clipped_stddev_gene(const float* data, const I* indptr, uint32_t g, float n, float inv, float clip,
                                float* out) {
    float s = 0.0f, q = 0.0f;
    for (int64_t p = indptr[g]; p < static_cast<int64_t>(indptr[g + 1]); ++p) {
        const float x = data[p];
        s += x;
        q += x * x;
    }
    out[g] = clipped_value(s, q, n, inv, clip);
}

// Column-compressed form: on the calling thread when fewer than two threads are asked for, else
// one share per range of `thread_offsets` (min(num_genes, num_threads) ranges). Each gene is
// computed by one thread in storage order, so the split changes nothing.
template <class I>
void clipped_stddev_csc(const float* data, const I* indptr, uint64_t num_cells, uint32_t num_genes, float clip,
                        float* out, uint32_t num_threads, const uint32_t* thread_offsets) {
    const float inv = pair_factor(num_cells);
    const float n = static_cast<float>(num_cells);
    const uint32_t T = std::min(num_genes, num_threads);
    if (T < 2) {
        for (uint32_t g = 0; g < num_genes; ++g) clipped_stddev_gene(data, indptr, g, n, inv, clip, out);
        return;
    }
    GilReleaseIfHeld nogil;
    run_shares_for(static_cast<uint64_t>(indptr[num_genes] - indptr[0]) + num_genes, T, [&](uint32_t t) {
        for (uint32_t g = thread_offsets[t]; g < thread_offsets[t + 1]; ++g)
            clipped_stddev_gene(data, indptr, g, n, inv, clip, out);
    });
}

// ---- serial products (calling thread) -------------------------------------------------------------
// Shared parameter list: (data, indices, indptr, x, sigma, cell vector, gene vector, cells, genes).
// matvec: y = A x into the cell vector, the gene vector as scratch; rmatvec: y = A^T x into the
// gene vector, the cell vector as scratch.

template <class I>
using SerialProduct = void (*)(const float*, const I*, const I*, const float*, const float*, float*, float*,
                               uint64_t, uint32_t);

inline void subtract_mean(float* y, uint64_t n) {
    float total = 0.0f;
    for (uint64_t c = 0; c < n; ++c) total += y[c];
    const float mean = n ? total / static_cast<float>(n) : 0.0f;
    for (uint64_t c = 0; c < n; ++c) y[c] -= mean;
}

inline void centre_into(const float* x, float* centred, uint64_t n) {
    float total = 0.0f;
    for (uint64_t c = 0; c < n; ++c) total += x[c];
    const float mean = n ? total / static_cast<float>(n) : 0.0f;
    for (uint64_t c = 0; c < n; ++c) centred[c] = x[c] - mean;
}

inline void scale_input(const float* x, const float* sigma, float* scaled, uint32_t num_genes) {
    for (uint32_t g = 0; g < num_genes; ++g) scaled[g] = x[g] / sigma[g];
}

// The stored entries of one row against a dense vector. Eight partial sums by position within the
// row (so the gathers and additions of a row overlap), folded in a fixed pattern, then the tail:
// the order depends on the row alone, never on the thread that computes it or on the level.
// Kept scalar: vector gathers are slower than scalar loads on CPUs whose microcode mitigates
// gather data sampling, and gain little elsewhere.
template <class I>
__attribute__((optimize("no-tree-vectorize"))) inline float row_dot(const float* data, const I* indices, int64_t begin, int64_t end, const float* v) {
    float a[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int64_t p = begin;
    for (; p + 8 <= end; p += 8) {
#pragma GCC unroll 8
        for (int t = 0; t < 8; ++t) a[t] += v[indices[p + t]] * data[p + t];
    }
    float acc = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
    for (; p < end; ++p) acc += v[indices[p]] * data[p];
    return acc;
}

template <class I>
void matvec_csr(const float* data, const I* indices, const I* indptr, const float* x, const float* sigma, float* y,
                float* scaled_x, uint64_t num_cells, uint32_t num_genes) {
    scale_input(x, sigma, scaled_x, num_genes);
    for (uint64_t r = 0; r < num_cells; ++r) y[r] = row_dot(data, indices, indptr[r], indptr[r + 1], scaled_x);
    subtract_mean(y, num_cells);
}

template <class I>
void matvec_csc(const float* data, const I* indices, const I* indptr, const float* x, const float* sigma, float* y,
                float* scaled_x, uint64_t num_cells, uint32_t num_genes) {
    scale_input(x, sigma, scaled_x, num_genes);
    std::fill(y, y + num_cells, 0.0f);
    for (uint32_t g = 0; g < num_genes; ++g) {
        const float w = scaled_x[g];
        for (int64_t p = indptr[g]; p < static_cast<int64_t>(indptr[g + 1]); ++p) y[indices[p]] += w * data[p];
    }
    subtract_mean(y, num_cells);
}

template <class I>
void rmatvec_csr(const float* data, const I* indices, const I* indptr, const float* x, const float* sigma,
                 float* centred_x, float* y, uint64_t num_cells, uint32_t num_genes) {
    centre_into(x, centred_x, num_cells);
    std::fill(y, y + num_genes, 0.0f);
    for (uint64_t c = 0; c < num_cells; ++c) {
        const float w = centred_x[c];
        for (int64_t p = indptr[c]; p < static_cast<int64_t>(indptr[c + 1]); ++p) y[indices[p]] += w * data[p];
    }
    for (uint32_t g = 0; g < num_genes; ++g) y[g] /= sigma[g];
}

template <class I>
void rmatvec_csc(const float* data, const I* indices, const I* indptr, const float* x, const float* sigma,
                 float* centred_x, float* y, uint64_t num_cells, uint32_t num_genes) {
    centre_into(x, centred_x, num_cells);
    for (uint32_t g = 0; g < num_genes; ++g)
        y[g] = row_dot(data, indices, indptr[g], indptr[g + 1], centred_x) / sigma[g];
}

// ---- parallel products (no centring) --------------------------------------------------------------
// `shares` ranges of `thread_offsets`; each output row is one thread's sum in storage order.

template <class I>
void matvec_parallel(const float* data, const I* indices, const I* indptr, const float* x, const float* sigma,
                     float* y, float* scaled_x, uint32_t num_genes, uint32_t shares, const uint32_t* thread_offsets) {
    scale_input(x, sigma, scaled_x, num_genes);
    const uint32_t rows = thread_offsets[shares];
    GilReleaseIfHeld nogil;
    run_shares_for(static_cast<uint64_t>(indptr[rows] - indptr[0]) + rows, shares, [&](uint32_t t) {
        for (uint32_t r = thread_offsets[t]; r < thread_offsets[t + 1]; ++r)
            y[r] = row_dot(data, indices, indptr[r], indptr[r + 1], scaled_x);
    });
}

template <class I>
void rmatvec_parallel(const float* data, const I* indices, const I* indptr, const float* x, const float* sigma,
                      float* y, uint32_t num_genes, uint32_t shares, const uint32_t* thread_offsets) {
    {
        GilReleaseIfHeld nogil;
        run_shares_for(static_cast<uint64_t>(indptr[num_genes] - indptr[0]) + num_genes, shares, [&](uint32_t t) {
            for (uint32_t g = thread_offsets[t]; g < thread_offsets[t + 1]; ++g)
                y[g] = row_dot(data, indices, indptr[g], indptr[g + 1], x);
        });
    }
    for (uint32_t g = 0; g < num_genes; ++g) y[g] /= sigma[g];
}

// ---- fixed-order dot products ----------------------------------------------------------------------
// acc[l] += sum over p in [begin, end) of x[p] * Q[l * ld + p], each acc[l] in increasing p, for
// l < m. Eight columns share a walk over x, as eight independent chains, so the additions of one
// column wait on nothing but each other; the order of every single sum is unchanged.
inline void accumulate_dots(const float* x, const float* Q, uint64_t ld, uint32_t m, uint64_t begin, uint64_t end,
                            float* acc) {
    uint32_t l = 0;
    for (; l + 8 <= m; l += 8) {
        const float* q[8];
        float a[8];
        for (int t = 0; t < 8; ++t) {
            q[t] = Q + static_cast<uint64_t>(l + t) * ld;
            a[t] = acc[l + t];
        }
        for (uint64_t p = begin; p < end; ++p) {
            const float v = x[p];
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) a[t] += v * q[t][p];
        }
        for (int t = 0; t < 8; ++t) acc[l + t] = a[t];
    }
    for (; l < m; ++l) {
        const float* q = Q + static_cast<uint64_t>(l) * ld;
        float a = acc[l];
        for (uint64_t p = begin; p < end; ++p) a += x[p] * q[p];
        acc[l] = a;
    }
}

// ---- dense products -------------------------------------------------------------------------------
// C = A B with A (rows x inner) and B (inner x cols) column-major (leading dimensions rows and
// inner); C column-major (ld rows) or row-major (ld cols). Every element is one float accumulator
// over k = 0 .. inner - 1 in order, so the tiling below (a tile of rows at a time, which keeps A's
// columns contiguous in the inner loop) and the split among threads change nothing.

template <bool RowMajor>
void matmul_rows(int64_t rows, uint32_t cols, uint32_t inner, const float* A, const float* B, float* C,
                 int64_t r0, int64_t r1) {
    constexpr int64_t tile = 64;
    float acc[tile];
    for (int64_t t0 = r0; t0 < r1; t0 += tile) {
        const int64_t m = std::min(tile, r1 - t0);
        for (uint32_t c = 0; c < cols; ++c) {
            for (int64_t i = 0; i < m; ++i) acc[i] = 0.0f;
            const float* b = B + static_cast<int64_t>(c) * inner;
            for (uint32_t k = 0; k < inner; ++k) {
                const float bk = b[k];
                const float* a = A + static_cast<int64_t>(k) * rows + t0;
                for (int64_t i = 0; i < m; ++i) acc[i] += a[i] * bk;
            }
            if constexpr (RowMajor) {
                for (int64_t i = 0; i < m; ++i) C[(t0 + i) * cols + c] = acc[i];
            } else {
                float* out = C + static_cast<int64_t>(c) * rows + t0;
                for (int64_t i = 0; i < m; ++i) out[i] = acc[i];
            }
        }
    }
}

template <bool RowMajor>
void matmul_parallel_impl(int32_t num_rows, uint32_t num_columns, uint32_t inner, const float* A, const float* B,
                          float* C, uint32_t num_threads) {
    if (num_rows <= 0) return;
    const uint32_t shares = std::max<uint32_t>(1, clamp_threads(resolve_default_threads(num_threads),
                                                               static_cast<uint64_t>(num_rows)));
    GilReleaseIfHeld nogil;
    const uint64_t work = static_cast<uint64_t>(num_rows) * std::max<uint32_t>(1, num_columns) * (inner + 1u);
    run_shares_for(work, shares, [&](uint32_t s) {
        const Block b = static_block(static_cast<uint64_t>(num_rows), shares, s);
        matmul_rows<RowMajor>(num_rows, num_columns, inner, A, B, C, static_cast<int64_t>(b.begin),
                              static_cast<int64_t>(b.end));
    });
}

inline void matmul_parallel(int32_t num_rows, uint32_t num_columns, uint32_t inner, const float* A, const float* B,
                            float* C, uint32_t num_threads) {
    matmul_parallel_impl<false>(num_rows, num_columns, inner, A, B, C, num_threads);
}

inline void matmul_parallel_row_major(int32_t num_rows, uint32_t num_columns, uint32_t inner, const float* A,
                                      const float* B, float* C, uint32_t num_threads) {
    matmul_parallel_impl<true>(num_rows, num_columns, inner, A, B, C, num_threads);
}

}  // namespace olmar::vorrik
