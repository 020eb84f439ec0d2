// UMAP: fuzzy membership weights of a neighbour table and the layout optimisation by SGD.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "olmar/random.hpp"
#include "pairs.hpp"
#include "power.hpp"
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

// Tails and negative samples are scattered over the layout: their rows are fetched when an edge is
// drawn, ahead of its round (a hint only, so it is no access the shared coordinates' rules cover).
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
    bool inline_pow = false;  // the inline powers reproduce the library here, for this b
};

// Whether the edge loop may use the inline powers: powf's steps cover finite nonzero exponents,
// and the accurate pow's error bound holds for |b - 1| up to 2^16.
inline bool inline_pow_usable(float b) {
    return std::isfinite(b) && b != 0.0f && std::fabs(b) < 65536.0f && power::inline_ok();
}

inline float attraction_power(float d2, const EdgeParams& P) {
    if (P.inline_pow) return power::pow_to_float(d2, P.b - 1.0f);
    return static_cast<float>(std::pow(static_cast<double>(d2), static_cast<double>(P.b - 1.0f)));
}

inline float repulsion_power(float dd2, const EdgeParams& P) {
    if (P.inline_pow) return power::powf_lib_steps(dd2, P.b);
    return std::pow(dd2, P.b);
}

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
        const float p = attraction_power(d2, P);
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
    const float q = repulsion_power(dd2, P);
    const float coef =
        rep / static_cast<float>(static_cast<double>(q * P.a + 1.0f) * (static_cast<double>(dd2) + 0.001));
    hx += clip4(coef * ddx);
    hy += clip4(coef * ddy);
}

inline float repulsion_scale(const EdgeParams& P) { return ((P.gamma + P.gamma) * P.b) * P.alpha; }

// An edge is sampled when its draw, rounded to float and scaled by 2^-32, is at most its weight.
// That test is monotone in the draw: it holds exactly for the draws up to a threshold of the
// weight, so the edge loops compare the draw itself with a threshold found once per call. A
// negative or NaN weight samples no draw: its threshold is 0 and a draw of 0 asks the weight.
inline uint32_t sample_threshold(float w) {
    if (!(w >= 0.0f)) return 0;
    const double W = static_cast<double>(w) * 0x1p32;  // exact: a float scaled by a power of two
    if (W >= 0x1p32) return UINT32_MAX;
    if (W < 0x1p24) return static_cast<uint32_t>(W);  // draws below 2^24 convert exactly
    // W is a float of [2^24, 2^32), so a whole number: the draws that round to at most W lie
    // below its midpoint with the next float, and the midpoint itself when it rounds (to even) to W.
    int e;
    std::frexp(W, &e);
    const uint64_t ulp = uint64_t{1} << (e - 24);
    const uint64_t x = static_cast<uint64_t>(W), mid = x + ulp / 2;
    return static_cast<uint32_t>((x / ulp) % 2 == 0 ? mid : mid - 1);
}

inline bool is_sampled(uint32_t draw, uint32_t threshold, float w) {
    return draw <= threshold && (draw != 0 || w >= 0.0f);
}

// ---- the walk over the edges not sampled ------------------------------------------------------

struct Skip {
    uint64_t k, state;
};

// Edge endpoints as cell numbers: the low 32 bits, unsigned.
template <class I>
inline uint32_t cell_of(I v) {
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// From edge k on, the draws of the edges the draws skip: stops at the first edge sampled (its draw
// made), at a new head when streams are per head (its draw not made; `cur` is the current head),
// or at end. One edge at a time: the generator's step is short, and the branch predictor runs the
// walk ahead well (jumping the generator over several edges at once measured slower).
template <bool PerHead, class I>
inline Skip skip_unsampled(const I* h, const uint32_t* thr, const float* w, uint64_t k, uint64_t end, uint32_t cur,
                           uint64_t state) {
    for (; k < end; ++k) {
        if (PerHead && cell_of(h[k]) != cur) break;
        if (is_sampled(pcg::next(&state), thr[k], w[k])) break;
    }
    return {k, state};
}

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

// ---- several edges at a time -----------------------------------------------------------------
//
// Each sampled edge is one long chain of dependent steps (a power per negative sample), so one
// edge at a time leaves the core mostly waiting. The loop below draws edges ahead (the draws do not
// depend on the layout) and places each sampled edge in a round of up to kLanes edges that touch
// pairwise disjoint cells, after every earlier edge it shares a cell with (as reader or writer of
// a cell the other writes). Rounds then run one after the other with their edges side by side:
// every pair of edges whose order matters keeps it, so the layout is the one the edges give run
// one at a time, bit for bit. A round runs as soon as it is full, or when an edge needs a round
// beyond the window. With the inline powers, a round's lanes run four to a vector.

struct DrawnEdge {
    uint32_t u, v;
};

class alignas(64) EdgeBatches {  // one cache line of its own per worker: run() keeps writing the members
public:
    static constexpr uint32_t kMaxBatchedRate = 64;

    explicit EdgeBatches(uint32_t rate)
        : rate_(rate), samples_(std::max<size_t>(1, (size_t{kWindow} * kLanes * rate + 15) / 16)) {}

    // Edges [begin, end) in order; `stream(u)` is the stream an edge with head u draws from.
    // Rates above kMaxBatchedRate go one edge at a time.
    template <bool PerHead = true, class Coords, class I, class Stream>
    void run(const Coords& Y, const I* h, const I* t, const float* w, const uint32_t* thr, uint64_t begin,
             uint64_t end, const EdgeParams& P, Stream&& stream) {
        const float rep = repulsion_scale(P);
        const uint32_t rate = rate_;  // in a register: the stores below could alias a member
        restart();
        uint32_t drawn[kMaxBatchedRate];
        // The stream of the current head stays in a register while its edges last.
        uint32_t cur = 0;
        unsigned long long* cur_stream = nullptr;
        uint64_t st = 0;
        if (!PerHead && begin < end) {
            cur_stream = &stream(0);
            st = *cur_stream;
        }
        for (uint64_t k = begin; k < end; ++k) {
            if (base_ > (1u << 30)) [[unlikely]] {  // round numbers stay far from wrapping
                while (base_ <= last_) run_round(Y, P, rep);
                restart();
            }
            if constexpr (PerHead) {
                const uint32_t u = cell_of(h[k]);
                if (u != cur || !cur_stream) {
                    if (cur_stream) *cur_stream = st;
                    cur_stream = &stream(u);
                    st = *cur_stream;
                    cur = u;
                }
            }
            const Skip sk = skip_unsampled<PerHead>(h, thr, w, k, end, cur, st);
            k = sk.k;
            st = sk.state;
            if (k == end) break;
            if (PerHead && cell_of(h[k]) != cur) {  // a new head: its stream first
                --k;
                continue;
            }
            const uint32_t u = cell_of(h[k]);
            const uint32_t v = cell_of(t[k]);
            prefetch_cell(Y.y, v);
            // read stamps are never below write stamps
            uint32_t need = std::max(in_flight(stamps_[slot(u)].read), in_flight(stamps_[slot(v)].read));
            for (uint32_t s = 0; s < rate; ++s) {
                const uint32_t c = pcg::bounded(P.num_vertices, &st);
                drawn[s] = c;
                prefetch_cell(Y.y, c);
                need = std::max(need, in_flight(stamps_[slot(c)].wrote));
            }
            uint32_t r = std::max(need + 1, base_);
            for (;;) {
                while (r >= base_ + kWindow) run_round(Y, P, rep);
                if (count_[r % kWindow] < kLanes) break;
                ++r;
            }
            const uint32_t j = r % kWindow, lane = count_[j]++;
            edges_[j * kLanes + lane] = {u, v};
            uint32_t* ks = samples() + size_t{j} * kLanes * rate + lane;  // step-major: a step's lanes side by side
            last_ = std::max(last_, r);
            const uint16_t r16 = static_cast<uint16_t>(r);
            stamps_[slot(u)] = stamps_[slot(v)] = {r16, r16};  // r exceeds every stamp it was placed after
            for (uint32_t s = 0; s < rate; ++s) {
                ks[s * kLanes] = drawn[s];
                uint16_t& rd = stamps_[slot(drawn[s])].read;
                rd = in_flight(rd) < r ? r16 : rd;
            }
            while (count_[base_ % kWindow] == kLanes) run_round(Y, P, rep);
        }
        if (cur_stream) *cur_stream = st;
        while (base_ <= last_) run_round(Y, P, rep);
    }

private:
    static constexpr uint32_t kLanes = 8;

    static constexpr uint32_t kWindow = 32;
    static constexpr uint32_t kStampBits = 13;  // cells share a stamp modulo 2^13: only ever too cautious

    static uint32_t slot(uint32_t c) { return c & ((1u << kStampBits) - 1); }

    // The last round each cell (by its stamp slot) was written and read or written in, modulo 2^16.
    struct Stamp {
        uint16_t wrote, read;
    };

    // The round a stamp names if that round has not run yet (it lies in the window), else 0. A
    // stamp of a round long past may alias one in the window: that only holds an edge back.
    uint32_t in_flight(uint16_t stamp) const {
        const uint32_t d = static_cast<uint16_t>(stamp - static_cast<uint16_t>(base_));
        return d < kWindow ? base_ + d : 0;
    }

    void restart() {
        std::fill(std::begin(stamps_), std::end(stamps_), Stamp{0, 0});
        std::fill(std::begin(count_), std::end(count_), 0u);
        base_ = 1;  // stamps of 0 constrain nothing
        last_ = 0;
    }

    // Runs round base_ (possibly empty) and moves the window on.
    template <class Coords>
    void run_round(const Coords& Y, const EdgeParams& P, float rep) {
        const uint32_t j = base_ % kWindow, n = count_[j];
        const DrawnEdge* e = edges_ + j * kLanes;
        const uint32_t* ks = samples() + size_t{j} * kLanes * rate_;
        alignas(16) float hx[kLanes] = {}, hy[kLanes] = {};
#ifdef OLMAR_EMBED_INLINE_POW
        if (P.inline_pow) {
            if (n > 0) run_vectors(Y, P, rep, e, ks, n, hx, hy);
        } else
#endif
        {
            for (uint32_t l = 0; l < n; ++l) umap_attract(Y, e[l].u, e[l].v, P, hx[l], hy[l]);
            for (uint32_t s = 0; s < rate_; ++s)
                for (uint32_t l = 0; l < n; ++l) umap_repel(Y, e[l].u, ks[s * kLanes + l], rep, P, hx[l], hy[l]);
        }
        for (uint32_t l = 0; l < n; ++l) {
            Y.store(2 * uint64_t{e[l].u}, hx[l]);
            Y.store(2 * uint64_t{e[l].u} + 1, hy[l]);
        }
        count_[j] = 0;
        ++base_;
    }

#ifdef OLMAR_EMBED_INLINE_POW
    // Each step below runs for every group of 4 lanes before the next step, so that the groups'
    // chains of latencies overlap (see power.hpp).
#define OLMAR_EACH_GROUP(g) _Pragma("GCC unroll 4") for (uint32_t g = 0; g < G; ++g)
    static constexpr uint32_t G = kLanes / 4;  // fixed, so that the lanes stay in registers

    // The pulls of a round's lanes: the steps of umap_attract (tails written, heads returned in
    // hx, hy). Lanes beyond n pull a cell onto itself and write nothing.
    template <class Coords>
    [[gnu::always_inline]] static void attract_vectors(const Coords& Y, const EdgeParams& P, const DrawnEdge* e,
                                                       uint32_t n, __m128* hx, __m128* hy) {
        const __m128 num = _mm_set1_ps(-2.0f * P.a), a = _mm_set1_ps(P.a), b = _mm_set1_ps(P.b);
        const __m128 alpha = _mm_set1_ps(P.alpha), one = _mm_set1_ps(1.0f);
        const __m128 lo = _mm_set1_ps(-4.0f), hi = _mm_set1_ps(4.0f);
        uint64_t V[kLanes];
        __m128 xu[G], yu[G], xv[G], yv[G], d2[G], live[G], p[G];
        OLMAR_EACH_GROUP(g) {
            uint64_t U[4];
            for (uint32_t j = 0; j < 4; ++j) {
                const DrawnEdge& d = e[4 * g + j < n ? 4 * g + j : 0];
                U[j] = 2 * uint64_t{d.u};
                V[4 * g + j] = 4 * g + j < n ? 2 * uint64_t{d.v} : U[j];
            }
            const uint64_t* W = V + 4 * g;
            xu[g] = _mm_setr_ps(Y.load(U[0]), Y.load(U[1]), Y.load(U[2]), Y.load(U[3]));
            yu[g] = _mm_setr_ps(Y.load(U[0] + 1), Y.load(U[1] + 1), Y.load(U[2] + 1), Y.load(U[3] + 1));
            xv[g] = _mm_setr_ps(Y.load(W[0]), Y.load(W[1]), Y.load(W[2]), Y.load(W[3]));
            yv[g] = _mm_setr_ps(Y.load(W[0] + 1), Y.load(W[1] + 1), Y.load(W[2] + 1), Y.load(W[3] + 1));
        }
        OLMAR_EACH_GROUP(g) {
            const __m128 dx = _mm_sub_ps(xu[g], xv[g]), dy = _mm_sub_ps(yu[g], yv[g]);
            d2[g] = _mm_add_ps(_mm_mul_ps(dy, dy), _mm_mul_ps(dx, dx));
            live[g] = _mm_cmp_ps(d2[g], _mm_setzero_ps(), _CMP_GT_OQ);
        }
        power::pow_to_float4n<G>(d2, P.b - 1.0f, live, p);
        OLMAR_EACH_GROUP(g) {
            const __m128 dx = _mm_sub_ps(xu[g], xv[g]), dy = _mm_sub_ps(yu[g], yv[g]);
            const __m128 coef = _mm_div_ps(_mm_mul_ps(num, _mm_mul_ps(b, _mm_mul_ps(alpha, p[g]))),
                                           _mm_add_ps(_mm_mul_ps(_mm_mul_ps(d2[g], p[g]), a), one));
            const __m128 gx = _mm_min_ps(_mm_max_ps(_mm_mul_ps(coef, dx), lo), hi);
            const __m128 gy = _mm_min_ps(_mm_max_ps(_mm_mul_ps(coef, dy), lo), hi);
            hx[g] = _mm_blendv_ps(xu[g], _mm_add_ps(xu[g], gx), live[g]);
            hy[g] = _mm_blendv_ps(yu[g], _mm_add_ps(yu[g], gy), live[g]);
            xv[g] = _mm_blendv_ps(xv[g], _mm_sub_ps(xv[g], gx), live[g]);
            yv[g] = _mm_blendv_ps(yv[g], _mm_sub_ps(yv[g], gy), live[g]);
        }
        // Lanes touch pairwise disjoint cells: the tails may be written after every lane has read.
        alignas(16) float tx[kLanes], ty[kLanes];
        OLMAR_EACH_GROUP(g) {
            _mm_store_ps(tx + 4 * g, xv[g]);
            _mm_store_ps(ty + 4 * g, yv[g]);
        }
        for (uint32_t j = 0; j < n; ++j) {
            Y.store(V[j], tx[j]);
            Y.store(V[j] + 1, ty[j]);
        }
    }

    // A round's lanes four to a vector: the pulls, then the negative samples with the steps of
    // umap_repel, lanes that skip a sample (or hold no edge) left as they are. Lanes beyond n read
    // the layout at a stale but valid cell and write nothing. The heads end in hx, hy.
    template <class Coords>
    void run_vectors(const Coords& Y, const EdgeParams& P, float rep, const DrawnEdge* e, const uint32_t* ks,
                     uint32_t n, float* hx, float* hy) const {
        alignas(16) int32_t us[kLanes];
        for (uint32_t l = 0; l < kLanes; ++l) us[l] = l < n ? static_cast<int32_t>(e[l].u) : -1;
        __m128 X[G], Z[G], on[G];
        __m128i U[G];
        attract_vectors(Y, P, e, n, X, Z);
        OLMAR_EACH_GROUP(g) {
            U[g] = _mm_load_si128(reinterpret_cast<const __m128i*>(us + 4 * g));
            on[g] = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(n)),
                                                     _mm_setr_epi32(4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3)));
        }
        const __m128 a = _mm_set1_ps(P.a), one = _mm_set1_ps(1.0f), rv = _mm_set1_ps(rep);
        const __m128 lo = _mm_set1_ps(-4.0f), hi = _mm_set1_ps(4.0f), zero = _mm_setzero_ps();
        const __m256d thousandth = _mm256_set1_pd(0.001);
        for (uint32_t s = 0; s < rate_; ++s) {
            __m128 dx[G], dy[G], d2[G], live[G], q[G];
            OLMAR_EACH_GROUP(g) {
                const uint32_t* k = ks + s * kLanes + 4 * g;
                const __m128 xk = _mm_setr_ps(Y.load(2 * uint64_t{k[0]}), Y.load(2 * uint64_t{k[1]}),
                                              Y.load(2 * uint64_t{k[2]}), Y.load(2 * uint64_t{k[3]}));
                const __m128 yk = _mm_setr_ps(Y.load(2 * uint64_t{k[0]} + 1), Y.load(2 * uint64_t{k[1]} + 1),
                                              Y.load(2 * uint64_t{k[2]} + 1), Y.load(2 * uint64_t{k[3]} + 1));
                dx[g] = _mm_sub_ps(X[g], xk);
                dy[g] = _mm_sub_ps(Z[g], yk);
                d2[g] = _mm_add_ps(_mm_mul_ps(dy[g], dy[g]), _mm_mul_ps(dx[g], dx[g]));
                const __m128i kv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
                live[g] = _mm_and_ps(_mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(kv, U[g])), on[g]),
                                     _mm_cmp_ps(d2[g], zero, _CMP_GT_OQ));
            }
            power::powf_lib_steps4n<G>(d2, P.b, live, q);
            OLMAR_EACH_GROUP(g) {
                const __m128 den = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_add_ps(_mm_mul_ps(q[g], a), one)),
                                                                 _mm256_add_pd(_mm256_cvtps_pd(d2[g]), thousandth)));
                const __m128 coef = _mm_div_ps(rv, den);
                // max then min: g > -4 ? g : -4 (a NaN gives -4), then below 4
                const __m128 gx = _mm_min_ps(_mm_max_ps(_mm_mul_ps(coef, dx[g]), lo), hi);
                const __m128 gy = _mm_min_ps(_mm_max_ps(_mm_mul_ps(coef, dy[g]), lo), hi);
                X[g] = _mm_blendv_ps(X[g], _mm_add_ps(X[g], gx), live[g]);
                Z[g] = _mm_blendv_ps(Z[g], _mm_add_ps(Z[g], gy), live[g]);
            }
        }
        OLMAR_EACH_GROUP(g) {
            _mm_store_ps(hx + 4 * g, X[g]);
            _mm_store_ps(hy + 4 * g, Z[g]);
        }
    }
#undef OLMAR_EACH_GROUP
#endif

    uint32_t rate_;
    uint32_t base_ = 1, last_ = 0;
    uint32_t count_[kWindow] = {};  // not a character type, which the compiler takes to alias every member
    DrawnEdge edges_[kWindow * kLanes];
    // Whole cache lines of their own: the workers' buffers are allocated side by side, and a line
    // two workers wrote would move between their cores on every round.
    struct alignas(64) Line {
        uint32_t v[16];
    };
    std::vector<Line> samples_;
    uint32_t* samples() { return samples_.data()->v; }
    const uint32_t* samples() const { return samples_.data()->v; }
    Stamp stamps_[1u << kStampBits] = {};
};

// Rescales the start layout to span about 20 units, adds a little noise, then maps each column
// onto [0, 10]. An all-zero start has no scale to keep: the noise alone spreads it. Nor has a start
// so small (largest |x| below about 2.9e-38) that 10 / m overflows: inf * 0 would be NaN.
inline void initialize_umap_layout(float* y, uint64_t n, unsigned long long* rng_state) {
    float m = 0.0f;
    for (uint64_t k = 0; k < 2 * n; ++k) {
        const float a = std::fabs(y[k]);
        if (a > m) m = a;
    }
    float expansion = m > 0.0f ? 10.0f / m : 0.0f;
    if (!std::isfinite(expansion)) expansion = 0.0f;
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
