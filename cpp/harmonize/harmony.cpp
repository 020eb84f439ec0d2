// Harmony on a thread team. Cells are handled in chunks of `chunk_size`; every sum that could
// depend on the split of work is formed per chunk and added in chunk order, so the results are
// the same for every `num_threads`.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "olmar/blas_threads.hpp"
#include "olmar/large_array.hpp"
#include "olmar/stream_store.hpp"

#include "kernels.hpp"
#include "normalize.hpp"
#include "products.hpp"
#include "vmath.hpp"

namespace olmar::harmonize {

using namespace harmony_detail;

namespace {

// A loop over `items` indices split into static blocks over min(shares, items) shares; fn(i, t)
// gets the thread's number t for its per-thread scratch (which thread runs a block changes no
// result).
// `work` is the rough cost of one item (multiply-adds); a loop gets no more threads than it has
// work for, since starting and joining a team costs more than a small loop.
inline uint64_t team_size(uint64_t items, uint64_t work) {
    constexpr uint64_t min_work_per_thread = uint64_t{1} << 16;
    const double useful = static_cast<double>(items) * static_cast<double>(work) / min_work_per_thread;
    return std::max<uint64_t>(1, useful < static_cast<double>(items) ? static_cast<uint64_t>(useful) : items);
}

template <class F>
void team_loop(uint64_t items, uint32_t shares, uint64_t work, F&& fn) {
    const uint32_t T = clamp_threads(shares, team_size(items, work));
    if (T == 0) return;
    if (T == 1) {  // no team to start for one share
        for (uint64_t i = 0; i < items; ++i) fn(i, 0);
        return;
    }
    run_shares(T, [&](uint32_t s) {
        const int t = omp_get_thread_num();
        const Block b = static_block(items, T, s);
        for (uint64_t i = b.begin; i < b.end; ++i) fn(i, t);
    });
}

// Scales a row of R by q (1 / its sum) and adds it to the chunk's cluster sums and to its batch's
// row of the observed counts.
inline void scale_row_and_add(float* __restrict r, float q, float* __restrict sums, float* __restrict observed,
                              uint32_t K) {
    for (uint32_t k = 0; k < K; ++k) {
        r[k] = q * r[k];
        sums[k] += r[k];
        observed[k] += r[k];
    }
}

// The large working arrays are written in full by the team before they are read (their pages are
// first touched on the team's threads), and their rows are read in random order (large pages).
using LargeArray = LargeVector<float>;

struct Run {
    // Sizes and settings.
    uint64_t n;
    uint32_t P, K, B;
    uint64_t chunk, num_chunks, block_size, num_blocks, max_chunks_per_block, scratch_rows;
    uint32_t threads, threads_or_chunks;
    float two_over_sigma, exp_neg_two_over_sigma, sigma, alpha;
    // Caller's arrays.
    const float* PCs;
    float *Z, *Y, *R;
    const uint32_t* labels;
    // Working arrays.
    std::vector<uint32_t> N_b, cell_order, position, labels_p;
    std::vector<float> Pr_b, theta_batch, cluster_diversity_penalty, E, O, diversity, R_sums;
    // During the clustering phase the assignments, the corrected coordinates, the batch labels and
    // the dot products are kept in block order (position j holds cell cell_order[j]), so that the
    // block updates stream through memory; R is written back in cell order after the phase.
    LargeArray Rp, Zp;
    std::vector<float> chunk_sums, chunk_removed;  // per chunk of every block, see kept_sums
    bool sums_kept = false;
    bool stream_rows = false;  // R and the dot products are far larger than the cache
    std::vector<float> Yt, inv_cov_2, inv_cov_1, inv_cov, R_scaled_PCs, W, distances;
    std::vector<float> delta_O, delta_E, ratio, zorvan_errors, entropy_terms;
    LargeArray dots, Y_chunk, R_scaled_PCs_chunk;  // written in full before they are read
    std::vector<uint8_t> used, group_used;
    uint32_t group = 1;  // clusters per pass of the correction
    static constexpr uint64_t objective_group = 4;  // chunks whose objective sums interleave
    std::vector<float> correction_scratch;  // per thread: a batch's sums for a group, and its cells
    std::vector<float> terms;  // per thread: the objective's per-element terms of a group's rows
    std::vector<float> gathered;  // per thread: a group's rows of R in cell order
    bool vec = false;          // vector exponentials and logarithms reproduce the library's
    // Objective.
    float zorvan_error = 0, entropy_term = 0, diversity_penalty = 0, objective = 0;

    uint64_t chunk_end(uint64_t c) const { return std::min(n, (c + 1) * chunk); }
    float* dist(int t) { return distances.data() + static_cast<size_t>(t) * scratch_rows * K; }
    float* corr_scratch(int t) { return correction_scratch.data() + static_cast<size_t>(t) * (static_cast<size_t>(group) * P + scratch_rows); }
    float* term_scratch(int t) { return terms.data() + static_cast<size_t>(t) * 2 * objective_group * K; }
    float* gather_scratch(int t) { return gathered.data() + static_cast<size_t>(t) * objective_group * scratch_rows * K; }

    // Copies chunk c's rows of R, in cell order, out of the block-ordered copy into `out`. The rows
    // lie anywhere, so they are fetched a few cells ahead.
    void gather_rows(uint64_t c, float* __restrict out) const {
        const uint64_t first = c * chunk, rows = chunk_end(c) - first;
        constexpr uint64_t ahead = 8;
        for (uint64_t i = 0; i < std::min(rows, ahead); ++i) prefetch_row(Rp.data() + uint64_t{position[first + i]} * K, K);
        for (uint64_t i = 0; i < rows; ++i) {
            if (i + ahead < rows) prefetch_row(Rp.data() + uint64_t{position[first + i + ahead]} * K, K);
            std::memcpy(out + i * K, Rp.data() + uint64_t{position[first + i]} * K, sizeof(float) * K);
        }
    }

    static void prefetch_row(const float* row, uint64_t len) {
        const char* p = reinterpret_cast<const char*>(row);
        for (uint64_t o = 0; o < sizeof(float) * len; o += 64) __builtin_prefetch(p + o);
    }

    // The k-means and entropy sums of the chunks [c0, c0 + count) of all cells, with the chunks'
    // rows of R in `rows` (scratch_rows apart). Each chunk's two sums run through its cells and
    // clusters in order; the chunks of a group are interleaved so that their additions,
    // independent of one another, overlap (for a full group, one vector lane per chunk).
    void objective_terms(uint64_t c0, uint64_t count, const float* rows_of_R, int t) {
        // Z and Y have not changed since the block updates formed every cell's dot products,
        // and a product element does not depend on the rows it was formed with: reuse them.
        float* ket = term_scratch(t);
        static_assert(objective_group == 4);
        float ke[objective_group] = {}, et[objective_group] = {};
        const uint64_t first = c0 * chunk;
        const uint64_t rows = chunk_end(c0) - first;
        const size_t stride = static_cast<size_t>(scratch_rows) * K;
        auto dots_of = [&](uint64_t cell) { return dots.data() + uint64_t{position[cell]} * K; };
        bool full = count == objective_group;
        for (uint64_t j = 0; j < count; ++j) full = full && chunk_end(c0 + j) - (c0 + j) * chunk == rows;
        constexpr uint64_t ahead = 4;
        if (full) {
            for (uint64_t i = 0; i < rows; ++i) {
                if (i + ahead < rows)
                    for (uint64_t j = 0; j < objective_group; ++j) prefetch_row(dots_of(first + j * chunk + i + ahead), K);
                const float* r[objective_group];
                const float* d[objective_group];
                for (uint64_t j = 0; j < objective_group; ++j) {
                    r[j] = rows_of_R + j * stride + i * K;
                    d[j] = dots_of(first + j * chunk + i);
                }
                vmath::objective_sums4(r, d, K, ke, et, vec);
            }
        } else {
            for (uint64_t j = 0; j < count; ++j) {
                const uint64_t a = (c0 + j) * chunk, b = chunk_end(c0 + j);
                for (uint64_t cell = a; cell < b; ++cell) {
                    if (cell + ahead < b) prefetch_row(dots_of(cell + ahead), K);
                    vmath::objective_terms(rows_of_R + j * stride + (cell - a) * K, dots_of(cell), K, ket, ket + K, vec);
                    for (uint32_t k = 0; k < K; ++k) {
                        ke[j] += ket[k];
                        et[j] += ket[K + k];
                    }
                }
            }
        }
        for (uint64_t j = 0; j < count; ++j) {
            zorvan_errors[c0 + j] = ke[j];
            entropy_terms[c0 + j] = et[j];
        }
    }

    // The calling thread's part of the objective, from the per-chunk terms and the current O, E.
    void finish_objective() {
        float ke = 0.0f, et = 0.0f;
        for (uint64_t c = 0; c < num_chunks; ++c) ke += zorvan_errors[c];
        for (uint64_t c = 0; c < num_chunks; ++c) et += entropy_terms[c];
        zorvan_error = 2.0f * ke;
        entropy_term = sigma * et;
        diversity_penalty =
            sigma * diversity_sum(O.data(), E.data(), theta_batch.data(), B, K, diversity.data(),
                                  cluster_diversity_penalty.data());
        objective = zorvan_error + entropy_term + diversity_penalty;
    }

    // With `with_sums`, the same pass over the cells also forms the next clustering iteration's
    // per-chunk centroid sums (R and Z do not change in between), so R is read once for both.
    void evaluate_objective(bool with_sums) {
        const uint64_t groups = (num_chunks + objective_group - 1) / objective_group;
        team_loop(groups, clamp_threads(threads, groups), objective_group * scratch_rows * K * (with_sums ? P : 8),
                  [&](uint64_t g, int t) {
                      const uint64_t c0 = g * objective_group;
                      const uint64_t count = std::min<uint64_t>(objective_group, num_chunks - c0);
                      float* rows = gather_scratch(t);
                      const size_t stride = static_cast<size_t>(scratch_rows) * K;
                      for (uint64_t j = 0; j < count; ++j) gather_rows(c0 + j, rows + j * stride);
                      if (with_sums)
                          for (uint64_t j = 0; j < count; ++j) centroid_sums(c0 + j, rows + j * stride);
                      objective_terms(c0, count, rows, t);
                  });
        finish_objective();
    }

    // First soft assignments of chunk c from the caller's Z and Y.
    void first_assignments(uint64_t c, int t) {
        const uint64_t first = c * chunk, rows = chunk_end(c) - first;
        float* d = dist(t);
        products::rows_times(Z + first * P, static_cast<int64_t>(rows), P, Yt.data(), K, 1.0f, d);
        float* sums = R_sums.data() + c * K;
        float* dO = delta_O.data() + c * B * K;
        std::fill(sums, sums + K, 0.0f);
        std::fill(dO, dO + static_cast<size_t>(B) * K, 0.0f);
        float ke = 0.0f, et = 0.0f;
        float* ket = term_scratch(t);
        for (uint64_t i = 0; i < rows; ++i) {
            const uint32_t b = labels[first + i];
            float* r = R + (first + i) * K;
            const float* di = d + i * K;
            vmath::exp_shifted(di, K, two_over_sigma, r, vec);
            float s = 0.0f;
            for (uint32_t k = 0; k < K; ++k) s += r[k];
            scale_row_and_add(r, 1.0f / s, sums, dO + static_cast<size_t>(b) * K, K);
            vmath::objective_terms(r, di, K, ket, ket + K, vec);
            for (uint32_t k = 0; k < K; ++k) {
                ke += ket[k];
                et += ket[K + k];
            }
        }
        zorvan_errors[c] = ke;
        entropy_terms[c] = et;
    }

    // Every chunk of every block keeps the sums of the rows it wrote last (over all clusters, and
    // subtracted per batch, in cell order): the next update of the chunk starts from those very
    // sums instead of reading its old rows again. Before the first update they come from R.
    float* kept_sums(uint64_t bc) { return chunk_sums.data() + bc * K; }
    float* kept_removed(uint64_t bc) { return chunk_removed.data() + bc * static_cast<size_t>(B) * K; }

    // The cells [first, first + rows) of chunk j of the block [block_start, block_end).
    struct Cells {
        uint64_t first, rows;
    };
    Cells chunk_cells(uint64_t block_start, uint64_t block_end, uint64_t j) const {
        const uint64_t first = block_start + j * chunk;
        return {first, std::min(block_end, first + chunk) - first};
    }

    // Chunk j (bc over all blocks) of the block [block_start, block_end): the sums of its old rows
    // (taken out of O) and its batch factors.
    void old_sums(uint64_t block_start, uint64_t block_end, uint64_t j, uint64_t bc) {
        const size_t BK = static_cast<size_t>(B) * K;
        float* sums = kept_sums(bc);
        float* removed = kept_removed(bc);
        float* dO = delta_O.data() + j * BK;
        float* dE = delta_E.data() + j * BK;
        float* rt = ratio.data() + j * BK;
        if (!sums_kept) {
            const auto [first, rows] = chunk_cells(block_start, block_end, j);
            const float* r_block = Rp.data() + first * K;
            const uint32_t* lab = labels_p.data() + first;
            std::fill(sums, sums + K, 0.0f);
            std::fill(removed, removed + BK, 0.0f);
            for (uint64_t i = 0; i < rows; ++i) {
                const float* r = r_block + i * K;
                float* o = removed + static_cast<size_t>(lab[i]) * K;
                for (uint32_t k = 0; k < K; ++k) {
                    sums[k] += r[k];
                    o[k] -= r[k];
                }
            }
        }
        std::copy(removed, removed + BK, dO);
        for (uint32_t b = 0; b < B; ++b) {
            for (uint32_t k = 0; k < K; ++k) {
                const size_t bk = static_cast<size_t>(b) * K + k;
                const float x = Pr_b[b] * sums[k];
                const float Ep = E[bk] - x;
                const float Op = dO[bk] + O[bk];
                const double base = (static_cast<double>(Ep) + 1.0) / (static_cast<double>(Op + Ep) + 1.0);
                rt[bk] = diversity_factor(base, theta_batch[b], exp_neg_two_over_sigma);
                dE[bk] = -x;
            }
        }
        std::fill(sums, sums + K, 0.0f);
        std::fill(removed, removed + BK, 0.0f);
    }

    // Adds a new row to its chunk's sums: over all clusters, to O's change, and (subtracted) to
    // what the chunk's next update removes.
    static void add_row(const float* __restrict r, float* __restrict sums, float* __restrict o,
                        float* __restrict removed, uint32_t K) {
        for (uint32_t k = 0; k < K; ++k) {
            sums[k] += r[k];
            o[k] += r[k];
            removed[k] -= r[k];
        }
    }

    // The new rows of the positions [a, b) of the block starting at `block_start`. With `j` a
    // chunk's number ([a, b) is then that chunk, bc over all blocks), its sums of the new rows are
    // formed on the way.
    // With `stream` (t the thread), the rows are formed in the thread's scratch and then written
    // around the cache: they are read again only by the objective's pass, after the whole block
    // order has been through the cache.
    void new_rows(uint64_t block_start, uint64_t a, uint64_t b, uint64_t j = no_chunk, uint64_t bc = 0,
                  bool stream = false, int t = 0) {
        const uint64_t rows = b - a;
        const size_t BK = static_cast<size_t>(B) * K;
        float* r_block = stream ? gather_scratch(t) : Rp.data() + a * K;
        float* d = stream ? dist(t) : dots.data() + a * K;
        const uint32_t* lab = labels_p.data() + a;
        // Unscaled dot products, kept per cell for the objective; scaled by 2 / sigma here as
        // the product with that alpha would.
        products::rows_times(Zp.data() + a * P, static_cast<int64_t>(rows), P, Yt.data(), K, 1.0f, d);
        // Cells in groups: first every cell's exponentials, then the groups' row sums side by side
        // (each still in cluster order), then in cell order the scaling (and the chunk's sums).
        constexpr uint64_t G = 8;
        for (uint64_t i0 = 0; i0 < rows; i0 += G) {
            const uint64_t g = std::min<uint64_t>(G, rows - i0);
            float* rr[G];
            for (uint64_t i = 0; i < g; ++i) {
                const float* rt = ratio.data() + (a + i0 + i - block_start) / chunk * BK;
                rr[i] = r_block + (i0 + i) * K;
                vmath::exp_scaled_times(d + (i0 + i) * K, K, two_over_sigma, rt + static_cast<size_t>(lab[i0 + i]) * K,
                                        rr[i], vec);
            }
            float s[G] = {};
            if (g == G) {
                for (uint32_t k = 0; k < K; ++k)
                    for (uint64_t i = 0; i < G; ++i) s[i] += rr[i][k];
            } else {
                for (uint64_t i = 0; i < g; ++i)
                    for (uint32_t k = 0; k < K; ++k) s[i] += rr[i][k];
            }
            for (uint64_t i = 0; i < g; ++i) {
                const float q = 1.0f / s[i];
                for (uint32_t k = 0; k < K; ++k) rr[i][k] = q * rr[i][k];
            }
            if (j != no_chunk)
                for (uint64_t i = 0; i < g; ++i) {
                    const size_t o = static_cast<size_t>(lab[i0 + i]) * K;
                    add_row(rr[i], kept_sums(bc), delta_O.data() + j * BK + o, kept_removed(bc) + o, K);
                }
        }
        if (stream) {
            stream_copy(Rp.data() + a * K, r_block, sizeof(float) * rows * K);
            stream_copy(dots.data() + a * K, d, sizeof(float) * rows * K);
            stream_fence();
        }
    }
    static constexpr uint64_t no_chunk = UINT64_MAX;

    // Chunk j's sums of its new rows in cell order (when new_rows did not form them), and its
    // share of E.
    void new_sums(uint64_t block_start, uint64_t block_end, uint64_t j, uint64_t bc, bool formed) {
        const size_t BK = static_cast<size_t>(B) * K;
        float* sums = kept_sums(bc);
        float* dO = delta_O.data() + j * BK;
        float* dE = delta_E.data() + j * BK;
        if (!formed) {
            const auto [first, rows] = chunk_cells(block_start, block_end, j);
            const float* r_block = Rp.data() + first * K;
            const uint32_t* lab = labels_p.data() + first;
            float* removed = kept_removed(bc);
            for (uint64_t i = 0; i < rows; ++i) {
                const size_t o = static_cast<size_t>(lab[i]) * K;
                add_row(r_block + i * K, sums, dO + o, removed + o, K);
            }
        }
        for (uint32_t b = 0; b < B; ++b)
            for (uint32_t k = 0; k < K; ++k) dE[static_cast<size_t>(b) * K + k] += Pr_b[b] * sums[k];
    }

    // The update of the block [start, end) of `chunks` chunks.
    void update_block(uint64_t bi, uint64_t start, uint64_t end, uint64_t chunks) {
        const uint64_t bc0 = bi * max_chunks_per_block;
        const uint32_t T = clamp_threads(std::min(threads_or_chunks, available_cores()), team_size(chunks, scratch_rows * K * P));
        // Whole chunks per thread when they share out evenly; otherwise (a block of few chunks)
        // the cells' new rows are spread evenly over the team between the per-chunk steps.
        if (T <= 1 || chunks % T == 0 || chunks >= 4 * uint64_t{T}) {
            team_loop(chunks, threads_or_chunks, scratch_rows * K * P, [&](uint64_t j, int t) {
                const auto [first, rows] = chunk_cells(start, end, j);
                old_sums(start, end, j, bc0 + j);
                new_rows(start, first, first + rows, j, bc0 + j, stream_rows, t);
                new_sums(start, end, j, bc0 + j, true);
            });
            return;
        }
        // Three steps with barriers between them, so no run_shares: each step catches its own
        // exceptions (none may leave the region) and a failure skips the steps after it.
        TeamStatus status;
        const uint64_t slices = (end - start + 7) / 8;
#pragma omp parallel num_threads(static_cast<int>(T))
        {
            const uint32_t nt = static_cast<uint32_t>(omp_get_num_threads()), me = static_cast<uint32_t>(omp_get_thread_num());
            try {
                for (uint64_t j = me; j < chunks; j += nt) old_sums(start, end, j, bc0 + j);
            } catch (...) {
                status.capture();
            }
#pragma omp barrier
            if (!status.stopped()) {
                try {
                    const Block s = static_block(slices, nt, me);
                    if (s.begin < s.end) new_rows(start, start + s.begin * 8, std::min(end, start + s.end * 8));
                } catch (...) {
                    status.capture();
                }
            }
#pragma omp barrier
            if (!status.stopped()) {
                try {
                    for (uint64_t j = me; j < chunks; j += nt) new_sums(start, end, j, bc0 + j, false);
                } catch (...) {
                    status.capture();
                }
            }
        }
        status.rethrow_if_failed();
    }

    // Z (and with `with_R` also R) copied into block order, for the clustering phase.
    void to_block_order(bool with_R) {
        team_loop(num_chunks, threads_or_chunks, scratch_rows * (P + K) * 4, [&](uint64_t c, int) {
            const uint64_t first = c * chunk, last = chunk_end(c);
            constexpr uint64_t ahead = 8;
            for (uint64_t j = first; j < last; ++j) {
                if (j + ahead < last) {
                    const uint64_t next = cell_order[j + ahead];
                    prefetch_row(Z + next * P, P);
                    if (with_R) prefetch_row(R + next * K, K);
                }
                const uint64_t cell = cell_order[j];
                std::memcpy(Zp.data() + j * P, Z + cell * P, sizeof(float) * P);
                if (with_R) std::memcpy(Rp.data() + j * K, R + cell * K, sizeof(float) * K);
            }
        });
    }

    // R back in cell order after the clustering phase.
    void R_to_cell_order() {
        team_loop(num_chunks, threads_or_chunks, scratch_rows * K * 4, [&](uint64_t c, int) {
            const uint64_t first = c * chunk, last = chunk_end(c);
            constexpr uint64_t ahead = 8;
            for (uint64_t i = first; i < last; ++i) {
                if (i + ahead < last) prefetch_row(Rp.data() + uint64_t{position[i + ahead]} * K, K);
                std::memcpy(R + i * K, Rp.data() + uint64_t{position[i]} * K, sizeof(float) * K);
            }
        });
    }

    // Chunk c's share of the centroids: R[chunk]^T Z[chunk], with the chunk's rows of R in `rows`.
    void centroid_sums(uint64_t c, const float* rows_of_R) {
        const uint64_t first = c * chunk, rows = chunk_end(c) - first;
        products::transposed_times(rows_of_R, Z + first * P, static_cast<int64_t>(rows), K, P,
                                   Y_chunk.data() + c * static_cast<size_t>(K) * P);
    }

    // The centroids from the per-chunk sums (formed by the objective's pass of the previous
    // clustering iteration when `have_sums`, which read the same R and Z).
    void centroids(bool have_sums) {
        const size_t KP = static_cast<size_t>(K) * P;
        if (!have_sums)
            team_loop(num_chunks, threads_or_chunks, scratch_rows * K * P, [&](uint64_t c, int t) {
                float* rows = gather_scratch(t);
                gather_rows(c, rows);
                centroid_sums(c, rows);
            });
        team_loop(K, threads, num_chunks * P, [&](uint64_t k, int) {
            // Chunks outermost so that each chunk's row is read contiguously; every element still
            // adds the chunks in order.
            float* y = Y + k * P;
            std::fill(y, y + P, 0.0f);
            for (uint64_t c = 0; c < num_chunks; ++c) {
                const float* part = Y_chunk.data() + c * KP + k * P;
                for (uint32_t d = 0; d < P; ++d) y[d] += part[d];
            }
            float ss = 0.0f;
            for (uint32_t d = 0; d < P; ++d) ss += y[d] * y[d];
            const float q = 1.0f / std::sqrt(ss);
            for (uint32_t d = 0; d < P; ++d) y[d] = q * y[d];
        });
        products::transpose(Y, K, P, Yt.data());
    }

    // One correction: ridge coefficients per cluster, then Z rebuilt from PCs. Clusters are taken
    // in groups that share one pass over the cells, so that the team starts twice per group
    // rather than twice per cluster; each cluster's sums are the same as alone.
    void correct() {
        const uint32_t D = B + 1;
        std::fill(inv_cov_2.begin(), inv_cov_2.end(), 0.0f);
        for (uint32_t b = 0; b < D; ++b) inv_cov_2[static_cast<size_t>(b) * D + b] = 1.0f;
        const size_t PD = static_cast<size_t>(P) * D, PB = static_cast<size_t>(P) * B;
        const size_t DD = static_cast<size_t>(D) * D;
        for (uint32_t k0 = 0; k0 < K; k0 += group) {
            const uint32_t g_end = static_cast<uint32_t>(std::min<uint64_t>(K, k0 + static_cast<uint64_t>(group)));
            // Inverses first (calling thread): they read only O and E.
            std::vector<uint32_t> active;
            for (uint32_t k = k0; k < g_end; ++k) {
                const size_t g = k - k0;
                float* w = W.data() + static_cast<size_t>(k) * D * P;
                if (!ridge_inverse(O.data(), E.data(), N_b.data(), B, K, k, alpha, inv_cov_1.data(), inv_cov_2.data(),
                                   inv_cov.data() + g * DD, used)) {
                    std::fill(w, w + static_cast<size_t>(D) * P, 0.0f);
                    continue;
                }
                std::copy(used.begin(), used.end(), group_used.begin() + g * B);
                active.push_back(k);
            }
            if (active.empty()) continue;
            const uint64_t A = active.size();
            const uint32_t span = g_end - k0;
            team_loop(num_chunks, threads_or_chunks, scratch_rows * P * A, [&](uint64_t c, int t) {
                // Per batch, the chunk's cells of that batch in ascending order, then one product
                // over them for all clusters of the group; each element adds those cells in order.
                float* part = corr_scratch(t);
                uint32_t* order = reinterpret_cast<uint32_t*>(part + static_cast<size_t>(span) * P);
                const uint64_t first = c * chunk, last = chunk_end(c);
                // The products visit the chunk's rows batch by batch, several times: fetch them all
                // at once first, which the cache then holds.
                for (uint64_t i = first; i < last; ++i) {
                    prefetch_row(R + i * K + k0, span);
                    prefetch_row(PCs + i * P, P);
                }
                for (uint64_t a = 0; a < A; ++a) {
                    float* out = R_scaled_PCs_chunk.data() + (a * num_chunks + c) * PB;
                    std::fill(out, out + PB, 0.0f);
                }
                for (uint32_t b = 0; b < B; ++b) {
                    uint64_t m = 0;
                    for (uint64_t i = first; i < last; ++i)
                        if (labels[i] == b) order[m++] = static_cast<uint32_t>(i);
                    if (m == 0) continue;
                    products::gathered_transposed_times(R, PCs, order, static_cast<int64_t>(m), K, P, k0, span, part);
                    for (uint64_t a = 0; a < A; ++a) {
                        const float* src = part + static_cast<size_t>(active[a] - k0) * P;
                        float* out = R_scaled_PCs_chunk.data() + (a * num_chunks + c) * PB;
                        for (uint32_t d = 0; d < P; ++d) out[static_cast<size_t>(d) * B + b] = src[d];
                    }
                }
            });
            team_loop(A, threads, num_chunks * PB, [&](uint64_t a, int) {
                // Chunks outermost (contiguous reads), each element adding them in order; then
                // the rows spread out to make room for the totals (from the last, which moves
                // farthest), and per PC the used batches and their total.
                const uint8_t* u = group_used.data() + static_cast<size_t>(active[a] - k0) * B;
                const float* chunks = R_scaled_PCs_chunk.data() + a * num_chunks * PB;
                float* sums = R_scaled_PCs.data() + a * PD;
                std::fill(sums, sums + PB, 0.0f);
                for (uint64_t c = 0; c < num_chunks; ++c) {
                    const float* part = chunks + c * PB;
                    for (size_t e = 0; e < PB; ++e) sums[e] += part[e];
                }
                for (uint32_t d = P; d-- > 0;)
                    for (uint32_t b = B; b-- > 0;) sums[static_cast<size_t>(d) * D + b] = sums[static_cast<size_t>(d) * B + b];
                for (uint32_t d = 0; d < P; ++d) {
                    float* row = sums + static_cast<size_t>(d) * D;
                    float total = 0.0f;
                    for (uint32_t b = 0; b < B; ++b) {
                        if (u[b]) total += row[b];
                        else row[b] = 0.0f;
                    }
                    row[B] = total;
                }
            });
            for (uint64_t a = 0; a < A; ++a) {
                const uint32_t k = active[a];
                float* w = W.data() + static_cast<size_t>(k) * D * P;
                sgemm_row_major({inv_cov.data() + (k - k0) * DD, D, D}, {R_scaled_PCs.data() + a * PD, P, D},
                                {w, D, P}, false, true, 1.0f, 0.0f);
            }
        }
        team_loop(num_chunks, threads_or_chunks, scratch_rows * K * P, [&](uint64_t c, int t) {
            // Per batch, the chunk's cells of that batch, a few at a time against its coefficients;
            // each element still subtracts the clusters' terms in order.
            uint32_t* order = reinterpret_cast<uint32_t*>(corr_scratch(t) + static_cast<size_t>(group) * P);
            const uint64_t first = c * chunk, last = chunk_end(c);
            for (uint32_t b = 0; b < B; ++b) {
                uint64_t m = 0;
                for (uint64_t i = first; i < last; ++i)
                    if (labels[i] == b) order[m++] = static_cast<uint32_t>(i);
                if (m > 0)
                    products::rows_minus_times(PCs, R, W.data() + static_cast<size_t>(b) * P, static_cast<int64_t>(D) * P,
                                               order, static_cast<int64_t>(m), K, P, Z);
            }
        });
    }
};

}  // namespace

void harmony(FixedIn<float, 2> PCs, FixedOut<float, 2> Z, FixedOut<float, 2> Y, FixedOut<float, 2> R,
             FixedIn<uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
             uint32_t max_clustering_iterations, float block_proportion, float tolerance, Object early_stopping_obj,
             float clustering_tolerance, float theta, float tau, float alpha, float sigma, uint32_t chunk_size,
             uint64_t seed, Object verbose_obj, uint32_t num_threads) {
    // The products between the team's steps are small; a threaded BLAS would only compete with the
    // team's threads, which spin between steps.
    SingleThreadedBlas one_blas_thread;
    const bool early_stopping = truth(early_stopping_obj);
    const bool verbose = truth(verbose_obj);
    unsigned long long state = qt_srand(seed);
    const Sizes s = check_arguments(PCs, Z, Y, R, batch_labels, num_batches, max_iterations,
                                    max_clustering_iterations, block_proportion, alpha, chunk_size, num_threads);
    Run run;
    run.n = s.cells;
    run.P = s.pcs;
    run.K = s.clusters;
    run.B = s.batches;
    run.chunk = chunk_size;
    run.num_chunks = (run.n + chunk_size - 1) / chunk_size;
    run.block_size = s.block_size;
    run.max_chunks_per_block = (run.block_size - 1 + chunk_size) / chunk_size;
    run.num_blocks = (run.n + run.block_size - 1) / run.block_size;
    run.scratch_rows = std::min<uint64_t>(chunk_size, run.n);
    run.threads = num_threads;
    run.threads_or_chunks = clamp_threads(num_threads, run.num_chunks);
    run.sigma = sigma;
    run.alpha = alpha;
    run.two_over_sigma = 2.0f / sigma;
    run.exp_neg_two_over_sigma = std::exp(-2.0f / sigma);
    run.PCs = PCs.data();
    run.Z = Z.data();
    run.Y = Y.data();
    run.R = R.data();
    run.labels = batch_labels.data();

    const uint64_t n = run.n, P = run.P, K = run.K, B = run.B, D = B + 1;
    // Per-thread scratch for the threads a team can have; per-chunk arrays for every chunk.
    const uint64_t team = std::min<uint64_t>(run.threads_or_chunks, available_cores());
    run.N_b.resize(B);
    run.cell_order.resize(n);
    if (max_iterations > 0) {
        run.position.resize(n);
        run.labels_p.resize(n);
        run.Rp.resize(n * K);
        run.Zp.resize(n * P);
        run.chunk_sums.resize(run.num_blocks * run.max_chunks_per_block * K);
        run.stream_rows = streaming_pays(n * (2 * K + P) * sizeof(float));
        run.chunk_removed.resize(run.num_blocks * run.max_chunks_per_block * B * K);
    }
    run.Pr_b.resize(B);
    run.theta_batch.resize(B);
    run.cluster_diversity_penalty.resize(K);
    run.E.resize(B * K);
    run.O.resize(B * K);
    run.diversity.resize(B * K);
    run.R_sums.resize(run.num_chunks * K);
    run.Yt.resize(K * P);
    run.dots.resize(n * K);
    run.inv_cov_2.resize(D * D);
    run.inv_cov_1.resize(D * D);
    run.W.resize(K * D * P);
    run.Y_chunk.resize(run.num_chunks * K * P);
    run.distances.resize(team * run.scratch_rows * K);
    run.terms.resize(std::min<uint64_t>(num_threads, available_cores()) * 2 * Run::objective_group * K);
    run.gathered.resize(std::min<uint64_t>(num_threads, available_cores()) * Run::objective_group * run.scratch_rows * K);
    run.vec = vmath::vector_ok();
    run.delta_O.resize(run.num_chunks * B * K);
    run.delta_E.resize(run.max_chunks_per_block * B * K);
    run.ratio.resize(run.max_chunks_per_block * B * K);
    run.zorvan_errors.resize(run.num_chunks);
    run.entropy_terms.resize(run.num_chunks);
    // Clusters per correction pass: their per-chunk sums within about 32 MB (at least one), the
    // fewest passes, and the clusters shared out evenly between them.
    {
        const uint64_t most = std::clamp<uint64_t>((uint64_t{8} << 20) / (run.num_chunks * P * B), 1, K);
        const uint64_t passes = (K + most - 1) / most;
        run.group = static_cast<uint32_t>((K + passes - 1) / passes);
    }
    run.R_scaled_PCs_chunk.resize(run.group * run.num_chunks * P * B);
    run.R_scaled_PCs.resize(run.group * P * D);
    run.inv_cov.resize(run.group * D * D);
    run.correction_scratch.resize(team * (run.group * P + run.scratch_rows));
    run.used.resize(B);
    run.group_used.resize(static_cast<size_t>(run.group) * B);

    {
        Unlocked nogil;
        qt_bin_count_u32(capi::Slice<const unsigned int>{batch_labels.data(), static_cast<Py_ssize_t>(n)},
                         capi::Slice<unsigned int>{run.N_b.data(), static_cast<Py_ssize_t>(B)}, num_threads);
        check_batch_counts(run.N_b, max_iterations);
        for (uint32_t b = 0; b < B; ++b) {
            run.Pr_b[b] = static_cast<float>(run.N_b[b]) / static_cast<float>(n);
            run.theta_batch[b] = theta_for_batch(run.N_b[b], run.K, theta, tau);
        }
        products::transpose(run.Y, K, P, run.Yt.data());
        team_loop(run.num_chunks, run.threads_or_chunks, run.scratch_rows * K * P,
                  [&](uint64_t c, int t) { run.first_assignments(c, t); });
        for (uint32_t k = 0; k < K; ++k) {
            float total = 0.0f;
            for (uint64_t c = 0; c < run.num_chunks; ++c) total += run.R_sums[c * K + k];
            for (uint32_t b = 0; b < B; ++b) run.E[b * K + k] = total * run.Pr_b[b];
        }
        for (uint64_t bk = 0; bk < B * K; ++bk) {
            float o = 0.0f;
            for (uint64_t c = 0; c < run.num_chunks; ++c) o += run.delta_O[c * B * K + bk];
            run.O[bk] = o;
        }
        run.finish_objective();
        normalize_rows_inplace_parallel({run.Y, static_cast<int64_t>(K), static_cast<int64_t>(P)}, num_threads);
    }
    float prev_objective = run.objective;
    for (uint64_t j = 0; j < n; ++j) {
        const uint32_t r = qt_randint(static_cast<uint32_t>(j + 1), &state);
        run.cell_order[j] = run.cell_order[r];
        run.cell_order[r] = static_cast<uint32_t>(j);
    }
    if (max_iterations > 0)
        for (uint64_t j = 0; j < n; ++j) {
            run.position[run.cell_order[j]] = static_cast<uint32_t>(j);
            run.labels_p[j] = run.labels[run.cell_order[j]];
        }
    if (verbose) print("Initialization is complete: objective = " + fixed2(prev_objective));
    check_objective(prev_objective, 0);  // before the first iteration writes Z
    check_signals();

    Unlocked nogil;
    for (uint32_t iteration = 1; iteration <= max_iterations; ++iteration) {
        float past[3] = {0.0f, 0.0f, 0.0f};
        bool have_sums = false;
        run.to_block_order(iteration == 1);
        // The assignments live in block order until the phase ends. An interrupt (or any error)
        // inside it leaves the caller's R as the last block updates wrote it, which the centroids
        // in Y produced; the exception then goes on.
        try {
            for (uint32_t ci = 1; ci <= max_clustering_iterations; ++ci) {
                run.centroids(have_sums);
                have_sums = false;
                for (uint64_t bi = 0; bi < run.num_blocks; ++bi) {
                    const uint64_t start = bi * run.block_size, end = std::min(n, start + run.block_size);
                    const uint64_t chunks = (chunk_size + end - start - 1) / chunk_size;
                    run.update_block(bi, start, end, chunks);
                    for (uint64_t j = 0; j < chunks; ++j)
                        for (uint64_t bk = 0; bk < B * K; ++bk) {
                            run.E[bk] += run.delta_E[j * B * K + bk];
                            run.O[bk] += run.delta_O[j * B * K + bk];
                        }
                }
                run.sums_kept = true;
                if (early_stopping || ci == max_clustering_iterations) {
                    have_sums = ci < max_clustering_iterations;
                    run.evaluate_objective(have_sums);
                    nogil.lock();
                    check_signals();
                    if (!early_stopping) {
                        nogil.unlock();
                        continue;
                    }
                    if (verbose)
                        print("Clustering iteration " + grouped(ci) + ": " +
                              metrics(run.objective, run.zorvan_error, run.entropy_term, run.diversity_penalty));
                    nogil.unlock();
                    if (ci <= 3) {
                        past[ci - 1] = run.objective;
                    } else {
                        const float old = past[0] + (past[1] + past[2]);
                        if (!(past[0] - run.objective >= std::fabs(old) * clustering_tolerance)) break;
                        past[0] = past[1];
                        past[1] = past[2];
                        past[2] = run.objective;
                    }
                } else {
                    nogil.lock();
                    check_signals();
                    nogil.unlock();
                }
            }
        } catch (...) {
            nogil.unlock();  // the copy is a team's work; the lock is taken back on the way out
            run.R_to_cell_order();
            throw;
        }
        run.R_to_cell_order();
        run.correct();
        nogil.lock();
        if (verbose)
            print_iteration(iteration, max_iterations,
                            metrics(run.objective, run.zorvan_error, run.entropy_term, run.diversity_penalty));
        check_objective(run.objective, iteration);
        if (prev_objective - run.objective >= std::fabs(prev_objective) * tolerance) {
            check_signals();
            prev_objective = run.objective;
            nogil.unlock();
            normalize_rows_inplace_parallel({run.Z, static_cast<int64_t>(n), static_cast<int64_t>(P)}, num_threads);
            continue;
        }
        if (verbose) {
            if (run.objective > prev_objective)
                print("Stopped after " + grouped(iteration) + " iteration" + plural(iteration) +
                      ": the objective increased");
            else
                print("Reached convergence after " + grouped(iteration) + " iteration" + plural(iteration));
        }
        return;
    }
    nogil.lock();
    if (verbose) print("Failed to converge after " + grouped(max_iterations) + " iteration" + plural(max_iterations));
}

}  // namespace olmar::harmonize
