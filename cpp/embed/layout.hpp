// PaCMAP and LocalMAP optimisation: gradients in push (dense) and pull (per-cell) form, the Adam
// step, and the three loops that share one schedule.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "olmar/parallel.hpp"
#include "pairs.hpp"

namespace olmar::embed {

// ---- pair coefficients (the order of additions and the precisions are part of the result) ----

inline float neighbor_coef(float dx, float dy, float w_neighbors) {
    const float t = (dx * dx + 11.0f) + dy * dy;
    return static_cast<float>((20.0 / static_cast<double>(t * t)) * static_cast<double>(w_neighbors));
}

inline float local_neighbor_coef(float dx, float dy, float w_neighbors, float half_max_distance) {
    const float s = (dx * dx + 1.0f) + dy * dy;
    return (half_max_distance / std::sqrt(s)) * neighbor_coef(dx, dy, w_neighbors);
}

inline float mid_near_coef(float dx, float dy, float w_mid_near) {
    const float t = (dx * dx + 10001.0f) + dy * dy;
    return static_cast<float>((20000.0 / static_cast<double>(t * t)) * static_cast<double>(w_mid_near));
}

inline float further_coef(float dx, float dy) {
    const float t = (dx * dx + 2.0f) + dy * dy;
    return 2.0f / (t * t);
}

struct Weights {
    float w_neighbors, w_mid_near, half_max_distance;
};

template <bool Local>
inline float attraction(float dx, float dy, const Weights& w) {
    if constexpr (Local) return local_neighbor_coef(dx, dy, w.w_neighbors, w.half_max_distance);
    else return neighbor_coef(dx, dy, w.w_neighbors);
}

// Push form: each pair updates both ends at once; one thread only.
template <bool Local>
void gradients_dense(const float* y, Pairs nn, Pairs mn, Pairs fp, const Weights& w, float* g) {
    const uint64_t n = nn.rows;
    std::fill(g, g + 2 * n, 0.0f);
    for (uint64_t i = 0; i < n; ++i) {
        const float xi = y[2 * i], yi = y[2 * i + 1];
        float gx = 0.0f, gy = 0.0f;
        auto attract = [&](const uint32_t* row, uint64_t count, bool neighbors) {
            for (uint64_t c = 0; c < count; ++c) {
                const uint64_t j = row[c];
                const float dx = xi - y[2 * j], dy = yi - y[2 * j + 1];
                const float coef = neighbors ? attraction<Local>(dx, dy, w) : mid_near_coef(dx, dy, w.w_mid_near);
                const float px = coef * dx, py = coef * dy;
                g[2 * j] = g[2 * j] - px;
                g[2 * j + 1] = g[2 * j + 1] - py;
                gx += px;
                gy += py;
            }
        };
        attract(nn.row(i), nn.cols, true);
        attract(mn.row(i), mn.cols, false);
        const uint32_t* row = fp.row(i);
        for (uint64_t c = 0; c < fp.cols; ++c) {
            const uint64_t j = row[c];
            const float dx = xi - y[2 * j], dy = yi - y[2 * j + 1];
            const float coef = further_coef(dx, dy);
            const float px = coef * dx, py = coef * dy;
            g[2 * j] = g[2 * j] + px;
            g[2 * j + 1] = g[2 * j + 1] + py;
            gx -= px;
            gy -= py;
        }
        g[2 * i] = g[2 * i] + gx;
        g[2 * i + 1] = g[2 * i + 1] + gy;
    }
}

// Pull form: the gradient row of cell i from every pair it belongs to.
template <bool Local>
inline void cell_gradient(const float* y, const Lists& nn, const Lists& mn, const Lists& fp, const Weights& w,
                          float* g, uint64_t i) {
    const float xi = y[2 * i], yi = y[2 * i + 1];
    float gx = 0.0f, gy = 0.0f;
    for (uint64_t p = nn.indptr[i], e = nn.indptr[i + 1]; p < e; ++p) {
        const uint64_t j = nn.indices[p];
        const float dx = xi - y[2 * j], dy = yi - y[2 * j + 1];
        const float coef = attraction<Local>(dx, dy, w);
        gx += coef * dx;
        gy += coef * dy;
    }
    for (uint64_t p = mn.indptr[i], e = mn.indptr[i + 1]; p < e; ++p) {
        const uint64_t j = mn.indices[p];
        const float dx = xi - y[2 * j], dy = yi - y[2 * j + 1];
        const float coef = mid_near_coef(dx, dy, w.w_mid_near);
        gx += coef * dx;
        gy += coef * dy;
    }
    for (uint64_t p = fp.indptr[i], e = fp.indptr[i + 1]; p < e; ++p) {
        const uint64_t j = fp.indices[p];
        const float dx = xi - y[2 * j], dy = yi - y[2 * j + 1];
        const float coef = further_coef(dx, dy);
        gx -= coef * dx;
        gy -= coef * dy;
    }
    g[2 * i] = gx;
    g[2 * i + 1] = gy;
}

// ---- Adam ---------------------------------------------------------------------------------------

inline constexpr float kBeta1 = 0.9f, kBeta2 = 0.999f;

inline float adam_step_size(float learning_rate, uint32_t iteration) {
    const double t = static_cast<double>(static_cast<uint32_t>(iteration + 1u));
    return static_cast<float>(std::sqrt(1.0 - std::pow(static_cast<double>(kBeta2), t)) *
                              static_cast<double>(learning_rate) / (1.0 - std::pow(static_cast<double>(kBeta1), t)));
}

inline void adam_step(float& y, float g, float& m, float& v, float step_size) {
    m = (g - m) * (1.0f - kBeta1) + m;
    v = (g * g - v) * (1.0f - kBeta2) + v;
    y = static_cast<float>(static_cast<double>(y) - static_cast<double>(step_size * m) /
                                                        (static_cast<double>(std::sqrt(v)) + 1e-7));
}

inline void adam_cells(float* y, const float* g, float* m, float* v, uint64_t begin, uint64_t end, float step) {
    for (uint64_t k = 2 * begin; k < 2 * end; ++k) adam_step(y[k], g[k], m[k], v[k], step);
}

// ---- the loops ----------------------------------------------------------------------------------

struct Layout {
    const float* pcs;
    uint64_t pcs_cols;
    uint32_t num_cells;
    float *embedding, *momentum, *velocity, *gradients;
    Pairs nn, mn, fp;
    Lists lnn, lmn, lfp;
    uint32_t p1, p2, p3;
    float learning_rate;
    float max_distance;  // LocalMAP only
    uint64_t seed;       // LocalMAP only: base of the resampling streams
};

// Phase weights of iteration i (B1 = p1, B2 = p1 + p2 in unsigned 32-bit arithmetic).
inline Weights phase_weights(uint32_t i, uint32_t p1, uint32_t p2, float half_max_distance) {
    const uint32_t b1 = p1, b2 = p1 + p2;
    if (i < b1) {
        const float t = static_cast<float>(i) / static_cast<float>(p1);
        return {2.0f, (1.0f - t) * 1000.0f + t * 3.0f, half_max_distance};
    }
    if (i < b2) return {3.0f, 3.0f, half_max_distance};
    return {1.0f, 0.0f, half_max_distance};
}

inline void start_cells(const Layout& L, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        for (int c = 0; c < 2; ++c)
            L.embedding[2 * i + c] = static_cast<float>(static_cast<double>(L.pcs[i * L.pcs_cols + c]) * 0.01);
    }
}

enum class Loop { dense, serial, parallel };

// One layout run. `Local` turns on LocalMAP's phase 3 (local gradient, resampled further pairs).
// The dense and serial loops run on the calling thread with the interpreter lock held; the
// parallel loop holds it only for the signal check after every eighth iteration.
template <Loop Mode, bool Local>
void run_layout(const Layout& L, uint32_t T) {
    const uint64_t n = L.num_cells;
    const uint32_t N = L.p1 + L.p2 + L.p3, B2 = L.p1 + L.p2;
    const float half_max_distance = L.max_distance * 0.5f;
    const float max_distance_squared = L.max_distance * L.max_distance;
    std::optional<GilRelease> nogil;
    if constexpr (Mode == Loop::parallel) {
        nogil.emplace();
        if (n > 0) {
            run_shares(T, [&](uint32_t s) {
                const Block b = static_block(n, T, s);
                start_cells(L, b.begin, b.end);
                std::fill(L.momentum + 2 * b.begin, L.momentum + 2 * b.end, 0.0f);
                std::fill(L.velocity + 2 * b.begin, L.velocity + 2 * b.end, 0.0f);
            });
        }
    } else {
        start_cells(L, 0, n);
        std::fill(L.momentum, L.momentum + 2 * n, 0.0f);
        std::fill(L.velocity, L.velocity + 2 * n, 0.0f);
    }
    // The parallel loop moves cell i as soon as its gradient is known, writing the new layout
    // into a second buffer (the gradients of other cells still read the old one): one team per
    // iteration instead of two, the same values as gradient pass then Adam pass.
    std::vector<float> spare;
    float* current = L.embedding;
    float* next = nullptr;
    if constexpr (Mode == Loop::parallel) {
        spare.resize(2 * n);
        next = spare.data();
    }
    // However the loop ends, the caller's layout is that of the finished iterations.
    struct Finish {
        float*& current;
        float* embedding;
        uint64_t n;
        ~Finish() {
            if (current != embedding) std::copy(current, current + 2 * n, embedding);
        }
    } finish{current, L.embedding, n};
    for (uint32_t i = 0; i < N; ++i) {
        const Weights w = phase_weights(i, L.p1, L.p2, half_max_distance);
        const bool local = Local && i >= B2;
        const float step = adam_step_size(L.learning_rate, i);
        if constexpr (Mode == Loop::dense) {
            if (local) gradients_dense<true>(L.embedding, L.nn, L.mn, L.fp, w, L.gradients);
            else gradients_dense<false>(L.embedding, L.nn, L.mn, L.fp, w, L.gradients);
            adam_cells(L.embedding, L.gradients, L.momentum, L.velocity, 0, n, step);
        } else if constexpr (Mode == Loop::serial) {
            for (uint64_t c = 0; c < n; ++c) {
                if (local) cell_gradient<true>(L.embedding, L.lnn, L.lmn, L.lfp, w, L.gradients, c);
                else cell_gradient<false>(L.embedding, L.lnn, L.lmn, L.lfp, w, L.gradients, c);
            }
            adam_cells(L.embedding, L.gradients, L.momentum, L.velocity, 0, n, step);
        } else {
            if (n > 0) {
                run_shares(T, [&](uint32_t s) {
                    const Block b = static_block(n, T, s);
                    for (uint64_t c = b.begin; c < b.end; ++c) {
                        if (local) cell_gradient<true>(current, L.lnn, L.lmn, L.lfp, w, L.gradients, c);
                        else cell_gradient<false>(current, L.lnn, L.lmn, L.lfp, w, L.gradients, c);
                        for (uint64_t k = 2 * c; k < 2 * c + 2; ++k) {
                            float y = current[k];
                            adam_step(y, L.gradients[k], L.momentum[k], L.velocity[k], step);
                            next[k] = y;
                        }
                    }
                });
            }
            std::swap(current, next);
        }
        // LocalMAP: further pairs drawn again near each cell, every tenth iteration of phase 3.
        if (Local && i >= B2 && i % 10 == 0) {
            const uint32_t threads = Mode == Loop::parallel ? T : 1;
            resample_local_further_pairs(current, L.num_cells, L.nn, L.fp, L.seed + i, max_distance_squared,
                                         threads);
            if constexpr (Mode != Loop::dense) reformat_for_parallel(L.fp, L.lfp, threads);
        } else if ((i & 7) == 7) {
            nogil.reset();
            check_signals();
            if constexpr (Mode == Loop::parallel) nogil.emplace();
        }
    }
}

}  // namespace olmar::embed
