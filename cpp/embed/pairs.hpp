// PaCMAP and LocalMAP pair selection and the per-cell (symmetric) pair lists.
//
// Every random choice draws from a stream of its own cell, seeded from the call's seed and the
// cell number, and every cell writes only its own row: results do not depend on the thread count.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "olmar/checks.hpp"
#include "olmar/parallel.hpp"
#include "quotrel_fns.hpp"

namespace olmar::embed {

inline constexpr float kLargestFloat = 3.4028235e38f;

// A row-major pair matrix: row i lists the partners that cell i chose.
struct Pairs {
    uint32_t* data;
    uint64_t rows, cols;
    uint32_t* row(uint64_t i) const { return data + i * cols; }
};

// Symmetric per-cell lists in compressed-row form (uint32 offsets).
struct Lists {
    uint32_t* indices;
    uint64_t indices_size;
    uint32_t* indptr;
    uint64_t indptr_size;
};

// The two findings of the neighbour-table scan; several threads may set them.
struct TableFlags {
    std::atomic<int32_t> too_large{0};
    std::atomic<int32_t> self_neighbors{0};
};

inline bool contains(const uint32_t* values, uint64_t count, uint32_t c) {
    for (uint64_t k = 0; k < count; ++k)
        if (values[k] == c) return true;
    return false;
}

// Scales, then the k nearest candidates of each cell by scaled distance. A slot that no candidate
// fills (too few usable entries in a row) names the cell itself: a pair that moves nothing.
inline void get_neighbor_pairs(uint32_t num_cells, const uint32_t* neighbors, const float* distances, uint64_t K,
                               Pairs neighbor_pairs, float* average_distances, uint32_t num_threads,
                               TableFlags& flags) {
    const uint32_t k = static_cast<uint32_t>(neighbor_pairs.cols);
    const uint32_t T = clamp_threads(num_threads, num_cells);
    auto scale = [&](uint64_t i) {
        const float* d = distances + i * K;
        float sigma = ((std::sqrt(d[3]) + std::sqrt(d[4])) + std::sqrt(d[5])) * 0.33333334f;
        if (!(static_cast<double>(sigma) >= 1e-10)) sigma = 1e-10f;
        average_distances[i] = sigma;
    };
    // False when the row holds a bad entry (the scan of this thread stops there).
    auto choose = [&](uint32_t i, float* keys) -> bool {
        uint32_t* out = neighbor_pairs.row(i);
        for (uint32_t j = 0; j < k; ++j) {
            keys[j] = kLargestFloat;
            out[j] = i;
        }
        float top = kLargestFloat;
        const uint32_t* nb = neighbors + uint64_t{i} * K;
        const float* d = distances + uint64_t{i} * K;
        for (uint64_t j = 0; j < K; ++j) {
            const uint32_t n = nb[j];
            if (n >= num_cells) {
                flags.too_large.fetch_or(1);
                return false;
            }
            if (n == i) {
                flags.self_neighbors.fetch_or(1);
                return false;
            }
            if (k == 0) continue;
            const float key = d[j] / average_distances[n];
            if (key < top) {
                Quotrel::max_heap_replace_top(out, keys, n, key, k);
                top = keys[0];
            }
        }
        if (k) Quotrel::max_heap_sort(out, keys, k);
        return true;
    };
    if (T <= 1) {
        if (k == 0) raise_empty_scratch();  // the one-thread key buffer is a view of k floats
        std::vector<float> keys(k);
        for (uint64_t i = 0; i < num_cells; ++i) scale(i);
        for (uint32_t i = 0; i < num_cells; ++i)
            if (!choose(i, keys.data())) return;
        return;
    }
    GilRelease nogil;
    run_shares(T, [&](uint32_t s) {
        const Block b = static_block(num_cells, T, s);
        for (uint64_t i = b.begin; i < b.end; ++i) scale(i);
    });
    run_shares(T, [&](uint32_t s) {
        std::vector<float> keys(k);
        const Block b = static_block(num_cells, T, s);
        for (uint64_t i = b.begin; i < b.end; ++i)
            if (!choose(static_cast<uint32_t>(i), keys.data())) break;
    });
}

// Runs fn(i) for every cell: on the calling thread when `one_thread`, else on a team of
// `num_threads` (0: the default team size) without the interpreter lock.
template <class F>
void per_cell(uint64_t num_cells, bool one_thread, uint32_t num_threads, F&& fn) {
    if (one_thread) {
        for (uint64_t i = 0; i < num_cells; ++i) fn(i);
        return;
    }
    if (num_cells == 0) return;
    GilReleaseIfHeld nogil;
    parallel_items(num_cells, exact_result_shares(resolve_default_threads(num_threads)), fn);
}

// Each slot: six distinct random cells (not the cell, not an earlier slot's partner), of which
// the second closest in X becomes the partner.
inline void sample_mid_near_pairs(const float* X, uint64_t num_cells, uint64_t num_pcs, Pairs mid_near_pairs,
                                  uint64_t seed, uint32_t num_threads) {
    const uint64_t m = mid_near_pairs.cols;
    const uint32_t n = static_cast<uint32_t>(num_cells);
    per_cell(num_cells, num_threads == 1, num_threads, [&](uint64_t cell) {
        const uint32_t i = static_cast<uint32_t>(cell);
        unsigned long long state = Quotrel::srand(seed + cell);
        uint32_t* row = mid_near_pairs.row(cell);
        const float* xi = X + cell * num_pcs;
        for (uint64_t l = 0; l < m; ++l) {
            uint32_t sampled[6];
            for (int s = 0; s < 6; ++s) {
                uint32_t c;
                do {
                    c = Quotrel::randint(n, &state);
                } while (c == i || contains(sampled, s, c) || contains(row, l, c));
                sampled[s] = c;
            }
            float smallest = kLargestFloat, second_smallest = kLargestFloat;
            // Start from a sampled cell, so that a row stays valid where no distance compares
            // (NaN coordinates).
            uint32_t closest = sampled[0], second_closest = sampled[0];
            for (int s = 0; s < 6; ++s) {
                const float* xc = X + uint64_t{sampled[s]} * num_pcs;
                float diff = xi[0] - xc[0];
                float distance = diff * diff;
                for (uint64_t p = 1; p < num_pcs; ++p) {
                    diff = xi[p] - xc[p];
                    distance += diff * diff;
                }
                if (distance < smallest) {
                    second_smallest = smallest;
                    second_closest = closest;
                    closest = sampled[s];
                    smallest = distance;
                } else if (distance < second_smallest) {
                    second_closest = sampled[s];
                    second_smallest = distance;
                }
            }
            row[l] = second_closest;
        }
    });
}

// Random partners other than the cell, its neighbour pairs and earlier further pairs.
inline void sample_further_pairs(uint32_t num_cells, Pairs neighbor_pairs, Pairs further_pairs, uint64_t further_seed,
                                 uint32_t num_threads) {
    const uint64_t k = neighbor_pairs.cols, f = further_pairs.cols;
    per_cell(num_cells, num_threads == 1, num_threads, [&](uint64_t cell) {
        const uint32_t i = static_cast<uint32_t>(cell);
        unsigned long long state = Quotrel::srand(further_seed + cell);
        const uint32_t* nb = neighbor_pairs.row(cell);
        uint32_t* row = further_pairs.row(cell);
        for (uint64_t j = 0; j < f; ++j) {
            uint32_t c;
            do {
                c = Quotrel::randint(num_cells, &state);
            } while (c == i || contains(nb, k, c) || contains(row, j, c));
            row[j] = c;
        }
    });
}

// LocalMAP: every further-pair slot redrawn among cells within the radius in the layout, up to
// 100 draws; a slot without an accepted draw keeps its partner.
inline void resample_local_further_pairs(const float* embedding, uint32_t num_cells, Pairs neighbor_pairs,
                                         Pairs further_pairs, uint64_t seed, float max_distance_squared,
                                         uint32_t num_threads) {
    const uint64_t k = neighbor_pairs.cols, f = further_pairs.cols;
    per_cell(num_cells, num_threads == 1, num_threads, [&](uint64_t cell) {
        const uint32_t i = static_cast<uint32_t>(cell);
        unsigned long long state = Quotrel::srand(seed + cell);
        const uint32_t* nb = neighbor_pairs.row(cell);
        uint32_t* row = further_pairs.row(cell);
        const float yi0 = embedding[2 * cell], yi1 = embedding[2 * cell + 1];
        for (uint64_t j = 0; j < f; ++j) {
            for (int draw = 0; draw < 100; ++draw) {
                const uint32_t c = Quotrel::randint(num_cells, &state);
                // A draw is taken when it is within reach and not excluded; testing the distance
                // first spares most exclusion scans when few cells are within reach.
                const float a = yi1 - embedding[2 * uint64_t{c} + 1];
                const float b = yi0 - embedding[2 * uint64_t{c}];
                const float d2 = a * a + b * b;
                if (d2 > max_distance_squared) continue;
                if (c == i || contains(nb, k, c) || contains(row, j, c)) continue;
                row[j] = c;
                break;
            }
        }
    });
}

// Zeroes `size` elements on a team of `num_threads` shares (the team forked only for work).
inline void zero_parallel(uint32_t* data, uint64_t size, uint32_t num_threads) {
    if (size == 0) return;
    const uint32_t shares = exact_result_shares(num_threads);
    run_shares(shares, [&](uint32_t s) {
        const Block b = static_block(size, shares, s);
        if (b.end > b.begin) std::memset(data + b.begin, 0, (b.end - b.begin) * sizeof(uint32_t));
    });
}

// Symmetric per-cell lists of a pair matrix: each pair (i, n) enters n's list and i's. A list
// holds the earlier cells that chose it, then its own partners, then the later cells that chose it
// (a self-pair puts the cell in its own list twice, side by side). Every slot up to indptr[rows]
// is written. The matrix's entries are below its row count (the drivers make sure of it).
inline void reformat_for_parallel(Pairs P, Lists out, uint32_t num_threads) {
    const uint64_t n = P.rows, k = P.cols;
    std::vector<uint32_t> cursor(n);
    if (num_threads >= 2) {
        GilReleaseIfHeld nogil;
        zero_parallel(out.indices, out.indices_size, num_threads);
        zero_parallel(out.indptr, out.indptr_size, num_threads);
    }
    uint32_t* indptr = out.indptr;
    const uint32_t kk = static_cast<uint32_t>(k);
    indptr[0] = 0;
    for (uint64_t p = 1; p < out.indptr_size; ++p) indptr[p] = kk;
    const uint64_t total = n * k;
    for (uint64_t e = 0; e < total; ++e) indptr[uint64_t{P.data[e]} + 1] += 1;
    for (uint64_t p = 2; p < out.indptr_size; ++p) indptr[p] += indptr[p - 1];
    for (uint64_t c = 0; c < n; ++c) cursor[c] = indptr[c];
    uint32_t* indices = out.indices;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t* row = P.row(i);
        for (uint64_t j = 0; j < k; ++j) {
            // Each end takes its own slot: a self-pair (i, i), left by a row short of usable
            // candidates, fills two slots of i's list, as it was counted.
            const uint32_t partner = row[j];
            indices[cursor[i]++] = partner;
            indices[cursor[partner]++] = static_cast<uint32_t>(i);
        }
    }
}

}  // namespace olmar::embed
