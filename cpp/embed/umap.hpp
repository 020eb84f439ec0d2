// UMAP: fuzzy membership weights of a neighbour table and the layout optimisation by SGD.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "olmar/random.hpp"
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

// Tails are scattered over the layout: their rows are fetched a few edges ahead (a hint only, so
// it is no access the shared coordinates' rules cover).
inline constexpr uint32_t kTailLookahead = 12;
inline void prefetch_cell(const float* y, uint32_t c) { __builtin_prefetch(y + 2 * uint64_t{c}); }

// Written as two selects (maxss/minss) rather than branches: early on the gradients clip often
// and unpredictably. A NaN fails the first test and gives -4.
inline float clip4(float g) {
    const float lo = g > -4.0f ? g : -4.0f;
    return lo < 4.0f ? lo : 4.0f;
}

struct EdgeParams {
    float a, b, gamma, alpha;
    uint32_t negative_sample_rate;
    uint32_t num_vertices;
};

// One edge's pull: reads both cells, writes the tail, and returns the head's new position, held
// aside until its negative samples are done.
template <class Coords>
inline void umap_attract(const Coords& Y, uint32_t u, uint32_t v, const EdgeParams& P, float& hx, float& hy) {
    const uint64_t U = 2 * uint64_t{u}, V = 2 * uint64_t{v};
    const float xu = Y.load(U), yu = Y.load(U + 1);
    float xv = Y.load(V), yv = Y.load(V + 1);
    const float dx = xu - xv, dy = yu - yv;
    const float d2 = dy * dy + dx * dx;
    hx = xu;
    hy = yu;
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
}

// One negative sample k pushing the held head position of u.
template <class Coords>
inline void umap_repel(const Coords& Y, uint32_t u, uint32_t k, float rep, const EdgeParams& P, float& hx,
                       float& hy) {
    if (k == u) return;
    const uint64_t Kk = 2 * uint64_t{k};
    const float ddx = hx - Y.load(Kk), ddy = hy - Y.load(Kk + 1);
    const float dd2 = ddy * ddy + ddx * ddx;
    if (!(dd2 > 0.0f)) return;
    const float q = std::pow(dd2, P.b);
    const float coef =
        rep / static_cast<float>(static_cast<double>(q * P.a + 1.0f) * (static_cast<double>(dd2) + 0.001));
    hx += clip4(coef * ddx);
    hy += clip4(coef * ddy);
}

inline float repulsion_scale(const EdgeParams& P) { return ((P.gamma + P.gamma) * P.b) * P.alpha; }

// The edge loop draws several times per edge: it runs quotrel's generator inline (the same
// streams, draw for draw) rather than calling through the capsule each time.
template <class Coords>
inline void umap_edge_step(const Coords& Y, uint32_t u, uint32_t v, float weight, const EdgeParams& P,
                           uint64_t& state) {
    const float r = pcg::uniform(&state);
    if (!(r <= weight)) return;
    const float rep = repulsion_scale(P);
    float hx, hy;
    umap_attract(Y, u, v, P, hx, hy);
    for (uint32_t s = 0; s < P.negative_sample_rate; ++s)
        umap_repel(Y, u, pcg::bounded(P.num_vertices, &state), rep, P, hx, hy);
    Y.store(2 * uint64_t{u}, hx);
    Y.store(2 * uint64_t{u} + 1, hy);
}

// ---- two edges at a time ---------------------------------------------------------------------
//
// Each sampled edge is one long chain of dependent steps (a pow per negative sample), so one edge
// at a time leaves the core mostly waiting. The loop below draws a batch of edges ahead (the draws
// do not depend on the layout), splits the sampled ones in two runs at a change of head, and runs
// the runs side by side when neither writes a cell the other touches: then every interleaving
// gives what running them one after the other gives, bit for bit. Otherwise they run in order.

struct DrawnEdge {
    uint32_t u, v;
};

class alignas(64) EdgeBatches {  // one cache line of its own per worker: run() keeps writing the members
public:
    static constexpr uint32_t kMaxBatchedRate = 64;

    explicit EdgeBatches(uint32_t rate) : rate_(rate) {}

    // Edges [begin, end) in order; `stream(u)` is the stream an edge with head u draws from.
    // Rates above kMaxBatchedRate go one edge at a time (the batch holds every sample drawn).
    template <class Coords, class I, class Stream>
    void run(const Coords& Y, const I* h, const I* t, const float* w, uint64_t begin, uint64_t end,
             const EdgeParams& P, Stream&& stream) {
        const float rep = repulsion_scale(P);
        uint64_t k = begin;
        while (k < end) {
            size_t n = 0;
            for (; k < end && n < kBatch; ++k) {
                if (k + kTailLookahead < end) prefetch_cell(Y.y, cell_of(t[k + kTailLookahead]));
                const uint32_t u = cell_of(h[k]);
                unsigned long long& stream_u = stream(u);
                uint64_t st = stream_u;
                const bool sampled = pcg::uniform(&st) <= w[k];
                if (sampled) {
                    edges_[n] = {u, cell_of(t[k])};
                    // the samples' rows are fetched while the batch before them still runs
                    for (uint32_t s = 0; s < rate_; ++s) {
                        const uint32_t c = pcg::bounded(P.num_vertices, &st);
                        samples_[n * rate_ + s] = c;
                        prefetch_cell(Y.y, c);
                    }
                    ++n;
                }
                stream_u = st;
            }
            const size_t m = split_point(n);
            if (m == 0 || !independent(m, n)) {
                run_alone(Y, 0, n, P, rep);
                continue;
            }
            const size_t pairs = std::min(m, n - m);
            for (size_t i = 0; i < pairs; ++i) run_pair(Y, i, m + i, P, rep);
            run_alone(Y, pairs, m, P, rep);
            run_alone(Y, m + pairs, n, P, rep);
        }
    }

private:
    static constexpr size_t kBatch = 24;
    static constexpr uint32_t kMarkBits = 1u << 16;
    static constexpr size_t kMarkWords = kMarkBits / 64;

    template <class I>
    static uint32_t cell_of(I v) {
        return static_cast<uint32_t>(static_cast<uint64_t>(v));
    }

    // The change of head nearest the middle of the batch, or 0 when the whole batch has one head.
    size_t split_point(size_t n) const {
        const size_t mid = n / 2;
        for (size_t d = 0; d < n; ++d) {
            if (mid + d < n && mid + d > 0 && edges_[mid + d].u != edges_[mid + d - 1].u) return mid + d;
            if (d <= mid && mid - d > 0 && edges_[mid - d].u != edges_[mid - d - 1].u) return mid - d;
        }
        return 0;
    }

    void mark(uint32_t c) { marks_[(c & (kMarkBits - 1)) >> 6] |= uint64_t{1} << (c & 63); }
    void unmark(uint32_t c) { marks_[(c & (kMarkBits - 1)) >> 6] = 0; }
    bool marked(uint32_t c) const { return (marks_[(c & (kMarkBits - 1)) >> 6] >> (c & 63)) & 1; }

    // Whether edges [a, b) write no cell that edges [c, d) read or write (a hashed test: a false
    // alarm only costs the overlap).
    bool disjoint_writes(size_t a, size_t b, size_t c, size_t d) {
        for (size_t i = c; i < d; ++i) {
            mark(edges_[i].u);
            mark(edges_[i].v);
            for (uint32_t s = 0; s < rate_; ++s) mark(samples_[i * rate_ + s]);
        }
        bool ok = true;
        for (size_t i = a; i < b && ok; ++i) ok = !marked(edges_[i].u) && !marked(edges_[i].v);
        for (size_t i = c; i < d; ++i) {
            unmark(edges_[i].u);
            unmark(edges_[i].v);
            for (uint32_t s = 0; s < rate_; ++s) unmark(samples_[i * rate_ + s]);
        }
        return ok;
    }

    bool independent(size_t m, size_t n) {
        return disjoint_writes(0, m, m, n) && disjoint_writes(m, n, 0, m);
    }

    template <class Coords>
    void run_alone(const Coords& Y, size_t from, size_t to, const EdgeParams& P, float rep) const {
        for (size_t i = from; i < to; ++i) {
            const DrawnEdge e = edges_[i];
            const uint32_t* ks = samples_ + i * rate_;
            float hx, hy;
            umap_attract(Y, e.u, e.v, P, hx, hy);
            for (uint32_t s = 0; s < rate_; ++s) umap_repel(Y, e.u, ks[s], rep, P, hx, hy);
            Y.store(2 * uint64_t{e.u}, hx);
            Y.store(2 * uint64_t{e.u} + 1, hy);
        }
    }

    template <class Coords>
    void run_pair(const Coords& Y, size_t i, size_t j, const EdgeParams& P, float rep) const {
        const DrawnEdge e = edges_[i], f = edges_[j];
        const uint32_t* ks = samples_ + i * rate_;
        const uint32_t* ls = samples_ + j * rate_;
        float hx, hy, gx, gy;
        umap_attract(Y, e.u, e.v, P, hx, hy);
        umap_attract(Y, f.u, f.v, P, gx, gy);
        for (uint32_t s = 0; s < rate_; ++s) {
            umap_repel(Y, e.u, ks[s], rep, P, hx, hy);
            umap_repel(Y, f.u, ls[s], rep, P, gx, gy);
        }
        Y.store(2 * uint64_t{e.u}, hx);
        Y.store(2 * uint64_t{e.u} + 1, hy);
        Y.store(2 * uint64_t{f.u}, gx);
        Y.store(2 * uint64_t{f.u} + 1, gy);
    }

    uint32_t rate_;
    DrawnEdge edges_[kBatch];
    uint32_t samples_[kBatch * kMaxBatchedRate];
    uint64_t marks_[kMarkWords] = {};
};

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
