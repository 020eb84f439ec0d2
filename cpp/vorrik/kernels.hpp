// Kernels of the principal component analysis: clipped per-gene standard deviations and the
// products with the centred and scaled matrix A = (X - 1 mu^T) diag(1 / sigma), applied without ever
// forming A. Plain C++ over caller-owned storage; the parallel forms run on share teams whose
// results do not depend on how the rows are split.
#pragma once
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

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

// fn(item) for every item of [0, count) on a team of at most min(threads, cores, count) threads
// that takes the items one at a time (see parallel_items_dynamic). Below the grain everything
// runs on the calling thread.
template <class F>
void run_items_dynamic(uint64_t work, uint64_t count, uint32_t threads, F&& fn) {
    const uint64_t team = std::min<uint64_t>({threads, available_cores(), count});
    if (team <= 1 || work < team_grain) {
        for (uint64_t i = 0; i < count; ++i) fn(i);
        return;
    }
    parallel_items_dynamic(count, static_cast<uint32_t>(team), std::forward<F>(fn));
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

// A gene that holds one value in every cell is a zero column of the standardised matrix, whatever
// its clipped standard deviation says: the exact variance is 0, and the float32 formula leaves
// the 1e-8 floor or a rounding residue, by which the products would divide the gene's values.
// Its centring would then subtract two huge terms and leave their rounding behind as a ghost
// component. Such a gene gets an infinite divisor instead, so that the products give it no
// weight (x / inf = 0) without a test of their own. A gene without non-zero values is left as it
// is: its columns already add nothing. Every other gene keeps its clipped value.
inline constexpr float no_weight = std::numeric_limits<float>::infinity();

// One value v, finite and non-zero, in each of the cells: a zero column once centred.
inline bool one_value_everywhere(bool same, float v) { return same && v != 0.0f && std::isfinite(v); }

// Row-compressed form: every stored entry of `indices` counts, whatever its row. Indices are
// trusted here (the driver has checked them); `sum` and `squares` are zeroed scratch of num_genes,
// `rows_seen` and `value` scratch of num_genes for the test above over the rows of `indptr`
// (gene g was found once in each of the rows 0 .. rows_seen[g] - 1, every time with value[g]).
template <class I>
void clipped_stddev_csr(const float* data, const I* indices, const I* indptr, int64_t entries, uint64_t num_cells,
                        uint32_t num_genes, float clip, float* out, float* sum, float* squares, uint32_t* rows_seen,
                        float* value) {
    auto add = [&](int64_t p) {
        const uint64_t g = static_cast<uint64_t>(indices[p]);
        const float x = data[p];
        sum[g] += x;
        squares[g] += x * x;
        return g;
    };
    // Positions in increasing order: those before the first row, the rows, those after the last.
    const int64_t first = static_cast<int64_t>(indptr[0]), last = static_cast<int64_t>(indptr[num_cells]);
    for (int64_t p = 0; p < first; ++p) add(p);
    constexpr uint32_t broken = UINT32_MAX;  // never a row count: cells stay below 2^31
    std::fill(rows_seen, rows_seen + num_genes, 0u);
    for (uint64_t r = 0; r < num_cells; ++r) {
        const uint32_t row = static_cast<uint32_t>(r);
        for (int64_t p = static_cast<int64_t>(indptr[r]); p < static_cast<int64_t>(indptr[r + 1]); ++p) {
            const uint64_t g = add(p);
            const float x = data[p];
            // Once in each earlier row, now first in this one, with the same value.
            if (rows_seen[g] == row && (row == 0 || x == value[g])) {
                value[g] = x;
                rows_seen[g] = row + 1;
            } else {
                rows_seen[g] = broken;
            }
        }
    }
    for (int64_t p = last; p < entries; ++p) add(p);
    const float inv = pair_factor(num_cells);
    const float n = static_cast<float>(num_cells);
    for (uint32_t g = 0; g < num_genes; ++g) {
        const bool everywhere = num_cells > 0 && rows_seen[g] == num_cells;
        out[g] = everywhere && one_value_everywhere(true, value[g]) ? no_weight
                                                                    : clipped_value(sum[g], squares[g], n, inv, clip);
    }
}

// Whether the `count` cell numbers of one gene, all below `count`, name every cell once: true at
// once when they increase (the usual order), else by marking them off.
template <class I>
bool every_cell_once(const I* cells, int64_t count) {
    bool increasing = true;
    for (int64_t p = 1; p < count && increasing; ++p) increasing = cells[p] > cells[p - 1];
    if (increasing) return true;
    std::vector<uint64_t> seen((static_cast<uint64_t>(count) + 63) / 64, 0);
    for (int64_t p = 0; p < count; ++p) {
        const uint64_t c = static_cast<uint64_t>(cells[p]);
        const uint64_t bit = uint64_t{1} << (c % 64);
        if (seen[c / 64] & bit) return false;
        seen[c / 64] |= bit;
    }
    return true;
}

// One gene of the column-compressed form.
template <class I>
inline void clipped_stddev_gene(const float* data, const I* indices, const I* indptr, uint32_t g,
                                uint64_t num_cells, float n, float inv, float clip, float* out) {
    const int64_t b = static_cast<int64_t>(indptr[g]), e = static_cast<int64_t>(indptr[g + 1]);
    float s = 0.0f, q = 0.0f;
    const float v = b < e ? data[b] : 0.0f;
    bool same = true;
    for (int64_t p = b; p < e; ++p) {
        const float x = data[p];
        s += x;
        q += x * x;
        same &= x == v;
    }
    if (static_cast<uint64_t>(e - b) == num_cells && one_value_everywhere(same, v) &&
        every_cell_once(indices + b, e - b)) {
        out[g] = no_weight;
        return;
    }
    out[g] = clipped_value(s, q, n, inv, clip);
}

// Column-compressed form: on the calling thread when fewer than two threads are asked for, else
// one share per range of `thread_offsets` (min(num_genes, num_threads) ranges). Each gene is
// computed by one thread in storage order, so the split changes nothing.
template <class I>
void clipped_stddev_csc(const float* data, const I* indices, const I* indptr, uint64_t num_cells, uint32_t num_genes,
                        float clip, float* out, uint32_t num_threads, const uint32_t* thread_offsets) {
    const float inv = pair_factor(num_cells);
    const float n = static_cast<float>(num_cells);
    const uint32_t T = std::min(num_genes, num_threads);
    if (T < 2) {
        for (uint32_t g = 0; g < num_genes; ++g)
            clipped_stddev_gene(data, indices, indptr, g, num_cells, n, inv, clip, out);
        return;
    }
    GilReleaseIfHeld nogil;
    run_shares_for(static_cast<uint64_t>(indptr[num_genes] - indptr[0]) + num_genes, T, [&](uint32_t t) {
        for (uint32_t g = thread_offsets[t]; g < thread_offsets[t + 1]; ++g)
            clipped_stddev_gene(data, indices, indptr, g, num_cells, n, inv, clip, out);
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

// The eight partial sums of a row dot product, folded in a fixed pattern.
inline float fold8(const float* a) { return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7])); }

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
    float acc = fold8(a);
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
// `pieces` row ranges of `thread_offsets`, handed out to a team of `threads`; each output row is
// one thread's sum in storage order, so neither the ranges nor the team change a bit.
// `rows(r0, r1, x, y)` sets y[r] to the dot product of row r with x for r in [r0, r1); `work`
// sizes the team.

// The stored rows r0 .. r1 - 1 against x.
template <class I>
void plain_rows(const float* data, const I* indices, const I* indptr, uint64_t r0, uint64_t r1, const float* x,
                float* y) {
    for (uint64_t r = r0; r < r1; ++r) y[r] = row_dot(data, indices, indptr[r], indptr[r + 1], x);
}

template <class Rows>
void rows_parallel(const float* x, float* y, uint64_t work, uint32_t pieces, const uint32_t* thread_offsets,
                   uint32_t threads, Rows&& rows) {
    GilReleaseIfHeld nogil;
    run_items_dynamic(work, pieces, threads, [&](uint64_t t) { rows(thread_offsets[t], thread_offsets[t + 1], x, y); });
}

// y = X (x / sigma) with cells as rows.
template <class Rows>
void matvec_parallel(const float* x, const float* sigma, float* y, float* scaled_x, uint32_t num_genes, uint64_t work,
                     uint32_t pieces, const uint32_t* thread_offsets, uint32_t threads, Rows&& rows) {
    scale_input(x, sigma, scaled_x, num_genes);
    rows_parallel(scaled_x, y, work, pieces, thread_offsets, threads, rows);
}

// y = (X^T x) / sigma with genes as rows.
template <class Rows>
void rmatvec_parallel(const float* x, const float* sigma, float* y, uint32_t num_genes, uint64_t work,
                      uint32_t pieces, const uint32_t* thread_offsets, uint32_t threads, Rows&& rows) {
    rows_parallel(x, y, work, pieces, thread_offsets, threads, rows);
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

// Eight float lanes (two halves on a level without 256-bit registers); each lane's arithmetic is
// the scalar one, so a lane gives the bits of the plain loop.
typedef float f8 __attribute__((vector_size(32)));
inline f8 load8(const float* p) {
    f8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(float* p, f8 v) { __builtin_memcpy(p, &v, sizeof v); }

// Columns c0 .. c0 + W - 1 of rows t0 .. t0 + 15: W x 16 accumulators held in registers while k
// walks the inner dimension, each one a single float sum in increasing k.
template <bool RowMajor, int W>
inline void matmul_tile(int64_t rows, uint32_t cols, uint32_t inner, const float* A, const float* B, float* C,
                        int64_t t0, uint32_t c0) {
    f8 lo[W], hi[W];
    for (int w = 0; w < W; ++w) lo[w] = hi[w] = f8{};
    const float* b = B + static_cast<int64_t>(c0) * inner;
    const float* a = A + t0;
    for (uint32_t k = 0; k < inner; ++k, a += rows) {
        const f8 a0 = load8(a), a1 = load8(a + 8);
        for (int w = 0; w < W; ++w) {
            const float bk = b[static_cast<int64_t>(w) * inner + k];
            lo[w] += a0 * bk;
            hi[w] += a1 * bk;
        }
    }
    for (int w = 0; w < W; ++w) {
        const uint32_t c = c0 + static_cast<uint32_t>(w);
        if constexpr (RowMajor) {
            for (int i = 0; i < 8; ++i) {
                C[(t0 + i) * cols + c] = lo[w][i];
                C[(t0 + 8 + i) * cols + c] = hi[w][i];
            }
        } else {
            float* out = C + static_cast<int64_t>(c) * rows + t0;
            store8(out, lo[w]);
            store8(out + 8, hi[w]);
        }
    }
}

template <bool RowMajor>
void matmul_rows(int64_t rows, uint32_t cols, uint32_t inner, const float* A, const float* B, float* C,
                 int64_t r0, int64_t r1) {
    constexpr int R = 16, W = 4;
    static_assert(R == 16, "the tile holds two groups of eight rows");
    int64_t t0 = r0;
    // Register tiles of R rows; a super-tile of rows keeps the A rows that every group of columns
    // reads in the first-level cache.
    constexpr int64_t super = 4 * R;
    for (; t0 + R <= r1; t0 += super) {
        const int64_t t_end = std::min(r1, t0 + super);
        uint32_t c = 0;
        for (; c + W <= cols; c += W)
            for (int64_t t = t0; t + R <= t_end; t += R) matmul_tile<RowMajor, W>(rows, cols, inner, A, B, C, t, c);
        for (; c < cols; ++c)
            for (int64_t t = t0; t + R <= t_end; t += R) matmul_tile<RowMajor, 1>(rows, cols, inner, A, B, C, t, c);
        const int64_t done = t0 + (t_end - t0) / R * R;
        if (done < t_end) {
            t0 = done;  // the rows left over, below
            break;
        }
    }
    if (t0 >= r1) return;
    // Fewer than R rows left: one accumulator per element, the same order.
    for (; t0 < r1; ++t0)
        for (uint32_t c = 0; c < cols; ++c) {
            const float* b = B + static_cast<int64_t>(c) * inner;
            float acc = 0.0f;
            for (uint32_t k = 0; k < inner; ++k) acc += A[static_cast<int64_t>(k) * rows + t0] * b[k];
            if constexpr (RowMajor) C[t0 * cols + c] = acc;
            else C[static_cast<int64_t>(c) * rows + t0] = acc;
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
