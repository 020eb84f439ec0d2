// UMAP: fuzzy membership weights of a neighbour table and the layout optimisation by SGD.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../quotrel/random.hpp"
#include "pairs.hpp"
#include "quotrel_fns.hpp"

namespace olmar::embed {

// ---- edge weights --------------------------------------------------------------------------------

// One row's weights. The one-thread and the parallel forms round the exponent and the midpoint
// differently (both are part of the result).
template <bool Parallel>
inline void fuzzy_row(const float* d, uint64_t K, float target, float* out) {
    const float rho = d[0];
    float ith_sum = 0.0f;
    for (uint64_t j = 0; j < K; ++j) ith_sum += d[j];
    const float mean_ith = ith_sum / static_cast<float>(K);
    auto weight = [&](float dist, float mid) -> float {
        const float diff = dist - rho;
        if (!(diff > 0.0f)) return 1.0f;
        if constexpr (Parallel) return std::exp((rho - dist) / mid);
        else return std::exp((-1.0f / mid) * diff);
    };
    auto midpoint = [](float a, float b) -> float {
        if constexpr (Parallel) return (a + b) * 0.5f;
        else return a * 0.5f + b * 0.5f;
    };
    float lo = 0.0f, hi = kLargestFloat, mid = 1.0f;
    for (int it = 0; it < 64; ++it) {
        float psum = 0.0f;
        for (uint64_t j = 0; j < K; ++j) psum += weight(d[j], mid);
        if (static_cast<double>(std::fabs(psum - target)) < 1e-5) break;
        if (psum > target) {
            hi = mid;
            mid = midpoint(mid, lo);
        } else {
            lo = mid;
            if (hi == kLargestFloat) mid = mid * 2.0f;
            else mid = midpoint(mid, hi);
        }
    }
    const double floor = static_cast<double>(mean_ith) * 0.001;
    if (!(static_cast<double>(mid) >= floor)) mid = static_cast<float>(floor);
    for (uint64_t j = 0; j < K; ++j) out[j] = mid == 0.0f ? 1.0f : weight(d[j], mid);
}

// ---- layout optimisation -------------------------------------------------------------------------

// Coordinates shared by the threads of the parallel layout: relaxed atomic loads and stores, so
// that the unsynchronised updates the method accepts are well defined (on x86 plain moves).
struct SharedCoords {
    float* y;
    float load(uint64_t k) const { return std::atomic_ref<float>(y[k]).load(std::memory_order_relaxed); }
    void store(uint64_t k, float v) const { std::atomic_ref<float>(y[k]).store(v, std::memory_order_relaxed); }
};

struct PlainCoords {
    float* y;
    float load(uint64_t k) const { return y[k]; }
    void store(uint64_t k, float v) const { y[k] = v; }
};

inline float clip4(float g) {
    if (!(g > -4.0f)) return -4.0f;  // NaN too
    if (g >= 4.0f) return 4.0f;
    return g;
}

struct EdgeParams {
    float a, b, gamma, alpha;
    uint32_t negative_sample_rate;
    uint32_t num_vertices;
};

// The edge loop draws several times per edge: it runs quotrel's generator inline (the same
// streams, draw for draw) rather than calling through the capsule each time.
template <class Coords>
inline void umap_edge_step(const Coords& Y, uint32_t u, uint32_t v, float weight, const EdgeParams& P,
                           uint64_t& state) {
    const float r = quotrel::pcg::uniform(&state);
    if (!(r <= weight)) return;
    const float rep = ((P.gamma + P.gamma) * P.b) * P.alpha;
    const uint64_t U = 2 * uint64_t{u}, V = 2 * uint64_t{v};
    const float xu = Y.load(U), yu = Y.load(U + 1);
    float xv = Y.load(V), yv = Y.load(V + 1);
    const float dx = xu - xv, dy = yu - yv;
    const float d2 = dy * dy + dx * dx;
    float hx = xu, hy = yu;
    if (d2 > 0.0f) {
        const float p = static_cast<float>(std::pow(static_cast<double>(d2), static_cast<double>(P.b - 1.0f)));
        const float coef = ((-2.0f * P.a) * (P.b * (P.alpha * p))) / ((d2 * p) * P.a + 1.0f);
        const float gx = clip4(coef * dx), gy = clip4(coef * dy);
        hx = xu + gx;
        hy = yu + gy;
        xv = xv - gx;
        yv = yv - gy;
    }
    Y.store(V, xv);
    Y.store(V + 1, yv);
    for (uint32_t s = 0; s < P.negative_sample_rate; ++s) {
        const uint32_t k = quotrel::pcg::bounded(P.num_vertices, &state);
        if (k == u) continue;
        const uint64_t Kk = 2 * uint64_t{k};
        const float ddx = hx - Y.load(Kk), ddy = hy - Y.load(Kk + 1);
        const float dd2 = ddy * ddy + ddx * ddx;
        if (!(dd2 > 0.0f)) continue;
        const float q = std::pow(dd2, P.b);
        const float coef = rep / static_cast<float>(static_cast<double>(q * P.a + 1.0f) *
                                                    (static_cast<double>(dd2) + 0.001));
        hx += clip4(coef * ddx);
        hy += clip4(coef * ddy);
    }
    Y.store(U, hx);
    Y.store(U + 1, hy);
}

// Rescales the start layout to span about 20 units, adds a little noise, then maps each column
// onto [0, 10]. An all-zero start has no scale to keep: the noise alone spreads it.
inline void initialize_umap_layout(float* y, uint64_t n, unsigned long long* rng_state) {
    float m = 0.0f;
    for (uint64_t k = 0; k < 2 * n; ++k) {
        const float a = std::fabs(y[k]);
        if (a > m) m = a;
    }
    const float expansion = m > 0.0f ? 10.0f / m : 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
            const float z = Quotrel::random_normal(&rng_state[i]);
            y[2 * i + c] = static_cast<float>(static_cast<double>(z) * 0.0001 +
                                              static_cast<double>(expansion * y[2 * i + c]));
        }
    }
    for (int c = 0; c < 2; ++c) {
        float lo = y[c], hi = y[c];
        for (uint64_t i = 1; i < n; ++i) {
            lo = std::min(lo, y[2 * i + c]);
            hi = std::max(hi, y[2 * i + c]);
        }
        const float scale = hi > lo ? static_cast<float>(10.0 / static_cast<double>(hi - lo)) : 0.0f;
        for (uint64_t i = 0; i < n; ++i) y[2 * i + c] = (y[2 * i + c] - lo) * scale;
    }
}

}  // namespace olmar::embed
