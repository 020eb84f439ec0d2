// k-means kernels: tiled assignment, centroid sums and means, empty-cluster relocation, and the
// random and k-means|| starts.
//
// Every step runs through an Exec: on the calling thread (shares == 0) or on a team (shares >= 1),
// split into static blocks or handed out item by item. Work is cut into pieces whose results do
// not depend on who computes them (cells, chunks, clusters, candidates), and every floating sum
// runs in a fixed order on one thread, so both forms give the same bits for any team size.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define OLMAR_ZORVAN_FUSED 1
#endif

#include "olmar/blas_threads.hpp"
#include "olmar/capi.hpp"
#include "olmar/errors.hpp"
#include "olmar/parallel.hpp"
#include "olmar/text.hpp"

namespace olmar::zorvan {

using State = unsigned long long;
inline constexpr float kLargest = std::numeric_limits<float>::max();

// quotrel's random streams, BLAS product and heaps, bound once at import.
struct Quotrel {
    capi::random_float_fn random_uniform = nullptr;
    capi::srand_fn srand = nullptr;
    capi::randint_fn randint = nullptr;
    capi::sgemm_fn sgemm = nullptr;
    capi::partial_distances_fn partial_distances = nullptr;
    capi::heap_fn min_heap_sort = nullptr;
    capi::heap_replace_top_fn min_heap_replace_top = nullptr;
};
extern Quotrel qt;

// Sizes of one call.
struct Shape {
    const float* X;
    uint64_t num_cells;
    uint32_t num_clusters, num_dimensions, chunk_size, num_chunks, tile;
    uint64_t block_rows;  // rows of a distance block: one chunk, never more than there are cells

    uint64_t start(uint32_t c) const { return uint64_t{c} * chunk_size; }
    uint64_t count(uint32_t c) const { return c + 1 == num_chunks ? num_cells - start(c) : chunk_size; }
    const float* row(uint64_t i) const { return X + i * num_dimensions; }
};

// Interruption checks inside a long step. The step reports its work as it goes (in multiply-adds
// or the like); about every 2^22 units, a few milliseconds of work, the calling thread looks for a
// pending signal, and a handler's exception ends the step. On a team the thread that made the call
// looks at most every 10 ms (it takes the interpreter lock to do so; the other threads cannot run
// handlers), and every thread gives up at its next look once a share has failed.
class Pace {
public:
    explicit Pace(const TeamStatus* team) : team_(team), last_(std::chrono::steady_clock::now()) {}

    // After `units` of work: true when the step is abandoned (another share failed).
    bool add(uint64_t units) {
        done_ += units;
        if (done_ < (uint64_t{1} << 22)) return false;
        done_ = 0;
        return look();
    }

private:
    bool look() {
        if (!team_) {
            check_signals();
            return false;
        }
        if (team_->stopped()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(10)) return false;
        last_ = now;
        check_signals_in_team();
        return false;
    }

    uint64_t done_ = 0;
    const TeamStatus* team_;
    std::chrono::steady_clock::time_point last_;
};

// Where a step runs: shares == 0 on the calling thread, else on a team (lock released by the caller).
struct Exec {
    uint32_t shares = 0;
    bool serial() const { return shares == 0; }
    uint32_t slots() const { return shares ? shares : 1; }
    // fn(begin, end, slot) over [0, n).
    template <class F>
    void blocks(uint64_t n, F&& fn) const {
        if (shares == 0) {
            fn(uint64_t{0}, n, 0u);
            return;
        }
        run_shares(shares, [&](uint32_t s) {
            const Block b = static_block(n, shares, s);
            fn(b.begin, b.end, s);
        });
    }
    // The same for a long step: fn(begin, end, slot, pace) reports its work to `pace` and returns
    // when pace.add() says so.
    template <class F>
    void paced_blocks(uint64_t n, F&& fn) const {
        if (shares == 0) {
            Pace pace(nullptr);
            fn(uint64_t{0}, n, 0u, pace);
            return;
        }
        TeamStatus status;
        run_shares(
            shares,
            [&](uint32_t s) {
                const Block b = static_block(n, shares, s);
                Pace pace(&status);
                fn(b.begin, b.end, s, pace);
            },
            status);
    }
    // fn(item, slot, pace) for every item of [0, n), handed out one at a time, for a long step
    // whose items' values do not depend on the thread: a thread slowed by the machine takes fewer
    // items, and the thread that made the call keeps looking for signals until the last item has
    // been handed out. start(slot) runs once per slot first.
    template <class S, class F>
    void paced_items(uint64_t n, S&& start, F&& fn) const {
        if (shares == 0) {
            Pace pace(nullptr);
            start(0u);
            for (uint64_t i = 0; i < n; ++i) fn(i, 0u, pace);  // never abandoned: a signal throws
            return;
        }
        TeamStatus status;
        std::atomic<uint64_t> next{0};
        run_shares(
            shares,
            [&](uint32_t s) {
                Pace pace(&status);
                start(s);
                for (uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
                     i = next.fetch_add(1, std::memory_order_relaxed))
                    if (fn(i, s, pace)) return;
            },
            status);
    }
};

// The lock is released for a scope on the parallel forms only.
class ReleaseIf {
public:
    explicit ReleaseIf(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
    ~ReleaseIf() {
        if (state_) PyEval_RestoreThread(state_);
    }
    ReleaseIf(const ReleaseIf&) = delete;
    ReleaseIf& operator=(const ReleaseIf&) = delete;

private:
    PyThreadState* state_;
};

// Single-precision sums in dimension order (the order fixes the bits).
inline float squared_norm(const float* x, uint32_t d) {
    float s = x[0] * x[0];
    for (uint32_t j = 1; j < d; ++j) s = s + x[j] * x[j];
    return s;
}
inline float squared_distance(const float* x, const float* y, uint32_t d) {
    float t = x[0] - y[0];
    float s = t * t;
    for (uint32_t j = 1; j < d; ++j) {
        t = x[j] - y[j];
        s = s + t * t;
    }
    return s;
}

inline std::string too_many_clusters(uint32_t num_clusters, uint32_t distinct) {
    return "num_clusters (" + grouped_unsigned(num_clusters) +
           ") is greater than the number of cells with distinct principal component loadings (" +
           grouped_unsigned(distinct) + "); decrease num_clusters";
}

[[noreturn]] inline void raise_overflowing_distances() {
    raise_value_error("X is too large: squared distances between its rows overflow single precision");
}

// ---------------------------------------------------------------------------------------------
// Assignment and centroid update

inline void centroid_norms(const Shape& s, const Exec& ex, const float* centroids, float* norms) {
    ex.blocks(s.num_clusters, [&](uint64_t b, uint64_t e, uint32_t) {
        for (uint64_t k = b; k < e; ++k) norms[k] = squared_norm(centroids + k * s.num_dimensions, s.num_dimensions);
    });
}

// The first position of the smallest of r[0 .. m) that is strictly below `bound`, or m when none
// is: the same answer as a scan that takes every strictly smaller value in order. Eight lanes each
// keep their own first smallest value (NaN is never taken); the lanes then meet, equal values going
// to the lower position.
inline uint32_t first_min_below(const float* r, uint32_t m, float bound) {
    typedef float vf __attribute__((vector_size(32)));
    typedef int32_t vi __attribute__((vector_size(32)));
    float best = bound;
    uint32_t best_t = m, t = 0;
    if (m >= 16) {
        vf lo, v;
        vi at = {0, 1, 2, 3, 4, 5, 6, 7}, pos;
        const int32_t none = static_cast<int32_t>(m);
        for (int q = 0; q < 8; ++q) {
            lo[q] = bound;
            pos[q] = none;
        }
        for (; t + 8 <= m; t += 8) {
            std::memcpy(&v, r + t, sizeof v);
            const vi take = v < lo;
            lo = take ? v : lo;
            pos = take ? at : pos;
            at += 8;
        }
        for (int q = 0; q < 8; ++q) {
            if (pos[q] == none) continue;
            const uint32_t p = static_cast<uint32_t>(pos[q]);
            if (lo[q] < best || (lo[q] == best && p < best_t)) {
                best = lo[q];
                best_t = p;
            }
        }
    }
    for (; t < m; ++t) {
        if (r[t] < best) {
            best = r[t];
            best_t = t;
        }
    }
    return best_t;
}

// Each cell of chunk c goes to the cluster of smallest partial distance, ties to the lower index.
// A label is kept only when no partial distance is below the largest finite float, so labels
// must hold valid clusters on entry.
inline void assign_chunk(const Shape& s, uint32_t c, const float* centroids, const float* norms, float* block,
                         uint32_t* labels, float* min_distances) {
    const uint64_t start = s.start(c), cnt = s.count(c);
    std::fill(min_distances + start, min_distances + start + cnt, kLargest);
    for (uint64_t tile_start = 0; tile_start < s.num_clusters; tile_start += s.tile) {
        const uint32_t cur = static_cast<uint32_t>(std::min<uint64_t>(s.tile, s.num_clusters - tile_start));
        qt.partial_distances(s.row(start), centroids + tile_start * s.num_dimensions, norms + tile_start, block,
                             static_cast<uint32_t>(cnt), cur, s.tile, s.num_dimensions);
        for (uint64_t j = 0; j < cnt; ++j) {
            const float* r = block + j * s.tile;
            const uint32_t t = first_min_below(r, cur, min_distances[start + j]);
            if (t < cur) {
                min_distances[start + j] = r[t];
                labels[start + j] = static_cast<uint32_t>(tile_start + t);
            }
        }
    }
}

#ifdef OLMAR_ZORVAN_FUSED
// Fused distances and argmin. Each partial distance is norm + (-2 * acc), acc the dot product
// accumulated with one fused multiply-add per dimension in dimension order from 0, so a distance
// has the same bits whichever way the cells and centroids are blocked; no distance block is
// stored and the minimum is taken while the products are in registers. Centroids are packed once
// per pass into panels of 8 (dimension-major), padded with zero coordinates and an infinite norm
// so that padding never wins.
//
// Cells whose nearest centroid cannot have changed are not scanned at all: each cell keeps a
// lower bound on its exact distance to every centroid other than its own, lowered each pass by
// the largest distance another centroid moved. When that bound exceeds the exact distance to its
// own centroid by more than the rounding of the computed partial distances can bridge, the full
// scan would pick the same centroid (strictly smallest, so ties are never skipped), and only the
// partial distance to that centroid is computed, with the same operations as the scan.
struct Panels {
    std::vector<float> coords, norms;  // coords: panel p at p * d * 8, entry [j][lane]
    uint32_t count = 0;
};

inline void pack_panels(const Shape& s, const float* centroids, const float* norms, Panels& out) {
    const uint32_t d = s.num_dimensions, k = s.num_clusters;
    out.count = (k + 7) / 8;
    out.coords.assign(uint64_t{out.count} * d * 8, 0.0f);
    out.norms.assign(uint64_t{out.count} * 8, std::numeric_limits<float>::infinity());
    for (uint32_t c = 0; c < k; ++c) {
        float* panel = out.coords.data() + uint64_t{c / 8} * d * 8;
        const float* row = centroids + uint64_t{c} * d;
        for (uint32_t j = 0; j < d; ++j) panel[uint64_t{j} * 8 + c % 8] = row[j];
        out.norms[c] = norms[c];
    }
}

// What one pass needs besides the panels: the bounds and how far the centroids moved.
struct Pass {
    const Panels* panels = nullptr;
    const float* centroids = nullptr;  // row-major, the pass's centroids
    const float* centroid_norms = nullptr;
    const float* cell_norms = nullptr;  // squared norms of the cells
    float* lower = nullptr;             // per cell: lower bound on the distance to the other centroids
    bool use_bounds = false;            // the bounds hold (not on the first pass)
    double moved_most = 0, moved_second = 0;  // largest and second largest centroid move
    uint32_t moved_most_at = 0;
    double reach = 0;  // bound on the norm of every centroid
    double unit = 0;   // rounding bound per unit of (reach + |x|)^2
    double norm_low = 0, norm_high = 0;  // relative bounds of a computed squared norm
};

// Largest rounding error of a computed partial distance against the exact one: the centroid norm
// and the dot product are sums of d rounded terms, then one rounded subtraction; twice the
// first-order bound, with (|c| + |x|)^2 covering every term.
inline void pass_bounds(const Shape& s, const float* centroid_norms, Pass& ps) {
    const double u = std::ldexp(1.0, -24), d = s.num_dimensions;
    double most = 0;
    for (uint32_t k = 0; k < s.num_clusters; ++k) most = std::max(most, static_cast<double>(centroid_norms[k]));
    ps.norm_low = 1.0 - 2.0 * (d + 1.0) * u;
    ps.norm_high = 1.0 + 2.0 * (d + 1.0) * u;
    ps.reach = std::sqrt(most * ps.norm_high) * (1.0 + 1e-12);
    ps.unit = 2.0 * (d + 2.0) * u * (1.0 + 1e-9);
}

// How far each centroid moved from `previous` (exact up to double rounding, rounded up).
inline void pass_moves(const Shape& s, const float* previous, const float* current, Pass& ps) {
    const uint32_t d = s.num_dimensions;
    double a = 0, b = 0;
    uint32_t at = 0;
    for (uint32_t k = 0; k < s.num_clusters; ++k) {
        const float* p = previous + uint64_t{k} * d;
        const float* c = current + uint64_t{k} * d;
        double sum = 0;
        for (uint32_t j = 0; j < d; ++j) {
            const double t = static_cast<double>(c[j]) - static_cast<double>(p[j]);
            sum += t * t;
        }
        const double m = std::sqrt(sum) * (1.0 + 1e-12);
        if (m > a) {
            b = a;
            a = m;
            at = k;
        } else if (m > b) {
            b = m;
        }
    }
    ps.moved_most = a;
    ps.moved_second = b;
    ps.moved_most_at = at;
}

inline float round_down(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, 0.0f);
    return f;
}

// R cells (rows x[r]) against P consecutive panels starting at panel p0; each lane of
// (best, at) keeps the first smallest distance of its own clusters, seen in increasing order
// (strictly smaller only, so NaN is never taken), and `second` the smallest of the rest.
template <int R, int P>
inline void fused_tile(const float* const* x, uint32_t d, const Panels& pn, uint32_t p0, float* best, int32_t* at,
                       float* second) {
    __m256 acc[R][P];
    for (int r = 0; r < R; ++r)
        for (int q = 0; q < P; ++q) acc[r][q] = _mm256_setzero_ps();
    const float* base = pn.coords.data() + uint64_t{p0} * d * 8;
    const uint64_t pstride = uint64_t{d} * 8;
    for (uint32_t j = 0; j < d; ++j) {
        __m256 c[P];
        for (int q = 0; q < P; ++q) c[q] = _mm256_loadu_ps(base + q * pstride + uint64_t{j} * 8);
        for (int r = 0; r < R; ++r) {
            const __m256 xb = _mm256_broadcast_ss(x[r] + j);
            for (int q = 0; q < P; ++q) acc[r][q] = _mm256_fmadd_ps(xb, c[q], acc[r][q]);
        }
    }
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int q = 0; q < P; ++q) {
        const __m256 nv = _mm256_loadu_ps(pn.norms.data() + uint64_t{p0 + q} * 8);
        const __m256i idx = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>((p0 + q) * 8)));
        for (int r = 0; r < R; ++r) {
            const __m256 dist = _mm256_add_ps(nv, _mm256_mul_ps(minus_two, acc[r][q]));
            const __m256 bv = _mm256_loadu_ps(best + r * 8);
            const __m256 sv = _mm256_loadu_ps(second + r * 8);
            const __m256i bi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + r * 8));
            const __m256 take = _mm256_cmp_ps(dist, bv, _CMP_LT_OQ);
            const __m256 rest = _mm256_blendv_ps(dist, bv, take);  // the value not kept as best
            _mm256_storeu_ps(second + r * 8, _mm256_blendv_ps(sv, rest, _mm256_cmp_ps(rest, sv, _CMP_LT_OQ)));
            _mm256_storeu_ps(best + r * 8, _mm256_blendv_ps(bv, dist, take));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + r * 8),
                                _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bi),
                                                                     _mm256_castsi256_ps(idx), take)));
        }
    }
}

// Full scans of the cells listed in `cells`.
template <int R>
inline void fused_cells(const Shape& s, const uint32_t* cells, const Pass& ps, uint32_t* labels,
                        float* min_distances) {
    alignas(32) float best[R * 8], second[R * 8];
    alignas(32) int32_t at[R * 8];
    std::fill(best, best + R * 8, kLargest);
    std::fill(second, second + R * 8, std::numeric_limits<float>::infinity());
    std::fill(at, at + R * 8, -1);
    const float* x[R];
    for (int r = 0; r < R; ++r) x[r] = s.row(cells[r]);
    const Panels& pn = *ps.panels;
    uint32_t p = 0;
    for (; p + 2 <= pn.count; p += 2) fused_tile<R, 2>(x, s.num_dimensions, pn, p, best, at, second);
    if (p < pn.count) fused_tile<R, 1>(x, s.num_dimensions, pn, p, best, at, second);
    // The lanes meet: the smallest value, equal values to the lower cluster; the runner-up is the
    // smallest of the other lanes' bests and every lane's rest.
    for (int r = 0; r < R; ++r) {
        float v = kLargest;
        int32_t c = -1, lane = -1;
        for (int l = 0; l < 8; ++l) {
            const float bv = best[r * 8 + l];
            const int32_t bi = at[r * 8 + l];
            if (bi < 0) continue;
            if (c < 0 || bv < v || (bv == v && bi < c)) {
                v = bv;
                c = bi;
                lane = l;
            }
        }
        const uint32_t i = cells[r];
        min_distances[i] = v;
        if (c >= 0) labels[i] = static_cast<uint32_t>(c);
        float runner = std::numeric_limits<float>::infinity();
        for (int l = 0; l < 8; ++l) {
            runner = std::min(runner, second[r * 8 + l]);
            if (l != lane && at[r * 8 + l] >= 0) runner = std::min(runner, best[r * 8 + l]);
        }
        double low;
        if (c < 0 || !std::isfinite(runner)) {
            low = s.num_clusters == 1 && c >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
        } else {
            const double xn = static_cast<double>(ps.cell_norms[i]);
            const double e = ps.unit * (ps.reach + std::sqrt(xn * ps.norm_high)) * (ps.reach + std::sqrt(xn * ps.norm_high));
            const double l2 = static_cast<double>(runner) + xn * ps.norm_low - e;
            low = l2 > 0 ? std::sqrt(l2) * (1.0 - 1e-12) : 0.0;
        }
        ps.lower[i] = round_down(low);
    }
}

template <int R>
inline void fused_run(const Shape& s, const uint32_t* cells, uint64_t m, const Pass& ps, uint32_t* labels,
                      float* md) {
    uint64_t j = 0;
    for (; j + R <= m; j += R) fused_cells<R>(s, cells + j, ps, labels, md);
    switch (m - j) {
        case 5: fused_cells<5>(s, cells + j, ps, labels, md); break;
        case 4: fused_cells<4>(s, cells + j, ps, labels, md); break;
        case 3: fused_cells<3>(s, cells + j, ps, labels, md); break;
        case 2: fused_cells<2>(s, cells + j, ps, labels, md); break;
        case 1: fused_cells<1>(s, cells + j, ps, labels, md); break;
        default: break;
    }
}

// Chunk c: cells the bounds settle get their own centroid's partial distance; the rest a full
// scan. `scan` holds room for one chunk of cell indices.
inline void assign_chunk_fused(const Shape& s, uint32_t c, const Pass& ps, uint32_t* labels, float* min_distances,
                               uint32_t* scan) {
    const uint64_t start = s.start(c), cnt = s.count(c);
    const uint32_t d = s.num_dimensions;
    uint64_t m = 0;
    if (!ps.use_bounds) {
        for (uint64_t j = 0; j < cnt; ++j) scan[m++] = static_cast<uint32_t>(start + j);
    } else {
        // Candidates in batches of 8 so that their dot products run side by side.
        uint32_t batch[8];
        double lows[8];
        int nb = 0;
        auto settle = [&] {
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            const float* xr[8];
            const float* cr[8];
            for (int t = 0; t < nb; ++t) {
                xr[t] = s.row(batch[t]);
                cr[t] = ps.centroids + uint64_t{labels[batch[t]]} * d;
            }
            for (uint32_t q = 0; q < d; ++q)
                for (int t = 0; t < nb; ++t) acc[t] = std::fma(xr[t][q], cr[t][q], acc[t]);
            for (int t = 0; t < nb; ++t) {
                const uint32_t i = batch[t];
                const float own = ps.centroid_norms[labels[i]] + -2.0f * acc[t];
                const double xn = static_cast<double>(ps.cell_norms[i]);
                const double rx = std::sqrt(xn * ps.norm_high);
                const double e = ps.unit * (ps.reach + rx) * (ps.reach + rx);
                if (own < kLargest && lows[t] * lows[t] > static_cast<double>(own) + xn * ps.norm_high + e) {
                    min_distances[i] = own;
                    ps.lower[i] = round_down(lows[t] * (1.0 - 1e-12));
                } else {
                    scan[m++] = i;
                }
            }
            nb = 0;
        };
        for (uint64_t j = 0; j < cnt; ++j) {
            const uint64_t i = start + j;
            const uint32_t a = labels[i];
            const double low =
                static_cast<double>(ps.lower[i]) - (a == ps.moved_most_at ? ps.moved_second : ps.moved_most);
            if (!(low > 0)) {
                scan[m++] = static_cast<uint32_t>(i);
                continue;
            }
            batch[nb] = static_cast<uint32_t>(i);
            lows[nb++] = low;
            if (nb == 8) settle();
        }
        if (nb) settle();
    }
    fused_run<6>(s, scan, m, ps, labels, min_distances);
}
#endif

// Counts and coordinate sums of chunk c's cells into `counts` and the chunk's own slab.
inline void accumulate_chunk(const Shape& s, uint32_t c, const uint32_t* labels, uint32_t* counts, float* slab) {
    const uint64_t start = s.start(c), cnt = s.count(c);
    const uint32_t d = s.num_dimensions;
    std::fill(slab, slab + uint64_t{s.num_clusters} * d, 0.0f);
    for (uint64_t j = 0; j < cnt; ++j) {
        const uint32_t k = labels[start + j];
        ++counts[k];
        float* sum = slab + uint64_t{k} * d;
        const float* x = s.row(start + j);
        for (uint32_t q = 0; q < d; ++q) sum[q] = sum[q] + x[q];
    }
}

inline void count_chunk(const Shape& s, uint32_t c, const uint32_t* labels, uint32_t* counts) {
    const uint64_t start = s.start(c), cnt = s.count(c);
    for (uint64_t j = 0; j < cnt; ++j) ++counts[labels[start + j]];
}

// Mean of each cluster that holds cells; an empty cluster's row stays as it is.
inline void divide(const Shape& s, const Exec& ex, float* sums, const uint32_t* counts) {
    ex.blocks(s.num_clusters, [&](uint64_t b, uint64_t e, uint32_t) {
        for (uint64_t k = b; k < e; ++k) {
            if (counts[k] == 0) continue;
            const float factor = static_cast<float>(1.0 / counts[k]);
            float* r = sums + k * s.num_dimensions;
            for (uint32_t q = 0; q < s.num_dimensions; ++q) r[q] = factor * r[q];
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Empty-cluster relocation

// Fills each empty cluster with one of the cells farthest from the centroid they were assigned
// to, the farthest going to the lowest-numbered empty cluster. Cells are taken only from
// clusters that keep at least one cell, so filling a cluster never empties another. Returns the
// number of clusters left empty: 0 on success, all of them when every cell that could move lies
// on its centroid (nothing is changed then).
inline uint32_t relocate_empty_clusters(const Shape& s, const uint32_t* labels, const float* centroids,
                                        float* sums, uint32_t* counts) {
    std::vector<uint32_t> empty;
    for (uint32_t k = 0; k < s.num_clusters; ++k)
        if (counts[k] == 0) empty.push_back(k);
    if (empty.empty()) return 0;
    const uint32_t d = s.num_dimensions;
    std::vector<uint32_t> indices, moved_cells;
    std::vector<float> distances;
    std::vector<uint8_t> moved;  // only needed when a pass has to skip a cell
    size_t next = 0;
    bool first_pass = true;
    while (next < empty.size()) {
        const uint32_t want = static_cast<uint32_t>(empty.size() - next);
        indices.assign(want, 0);
        distances.assign(want, -kLargest);
        for (uint64_t i = 0; i < s.num_cells; ++i) {
            const uint32_t o = labels[i];
            if (counts[o] <= 1 || (!moved.empty() && moved[i])) continue;
            const float dist = squared_distance(s.row(i), centroids + uint64_t{o} * d, d);
            if (dist > distances[0])
                qt.min_heap_replace_top(indices.data(), distances.data(), static_cast<uint32_t>(i), dist, want);
        }
        qt.min_heap_sort(indices.data(), distances.data(), want);
        if (first_pass && !(distances[0] > 0.0f)) return static_cast<uint32_t>(empty.size());
        first_pass = false;
        bool skipped = false, progress = false;
        for (uint32_t p = 0; p < want; ++p) {
            if (!(distances[p] >= 0.0f)) break;  // fewer candidates than slots
            const uint32_t cell = indices[p], o = labels[cell];
            if (counts[o] <= 1) {  // an earlier move took the rest of its cluster
                skipped = true;
                continue;
            }
            const uint32_t e = empty[next++];
            const float* x = s.row(cell);
            float* from = sums + uint64_t{o} * d;
            float* to = sums + uint64_t{e} * d;
            for (uint32_t q = 0; q < d; ++q) from[q] = from[q] - x[q];
            std::memcpy(to, x, sizeof(float) * d);
            --counts[o];
            ++counts[e];
            moved_cells.push_back(cell);
            progress = true;
        }
        if (!skipped || !progress) break;
        if (moved.empty()) moved.assign(s.num_cells, 0);
        for (uint32_t cell : moved_cells) moved[cell] = 1;
    }
    return static_cast<uint32_t>(empty.size() - next);
}

// ---------------------------------------------------------------------------------------------
// Initial centroids

// num_clusters distinct cells drawn uniformly (the caller guarantees num_clusters <= num_cells).
inline void random_init(const Shape& s, float* centroids, uint64_t seed) {
    State state = qt.srand(seed);
    std::vector<uint64_t> taken((s.num_cells + 63) / 64, 0);
    const uint32_t n = static_cast<uint32_t>(s.num_cells);
    for (uint32_t i = 0; i < s.num_clusters; ++i) {
        uint32_t r;
        do r = qt.randint(n, &state);
        while (taken[r >> 6] >> (r & 63) & 1);
        taken[r >> 6] |= uint64_t{1} << (r & 63);
        std::memcpy(centroids + uint64_t{i} * s.num_dimensions, s.row(r), sizeof(float) * s.num_dimensions);
    }
}

// k-means||: oversampled rounds of candidates drawn in proportion to their squared distance from
// the candidates so far, then a weighted k-means++ choice among the candidates. `norms` holds the
// cells' squared norms; `min_distances` is scratch. The serial form (ex.serial()) runs with the
// lock held; the parallel form releases it around each team step.
inline void barbar_init(const Shape& s, const Exec& ex, const float* norms, float* centroids, float* min_distances,
                        uint32_t num_init_iterations, float l, uint64_t seed) {
    const uint64_t n = s.num_cells;
    const uint32_t n32 = static_cast<uint32_t>(n), k = s.num_clusters, d = s.num_dimensions;
    const bool parallel = !ex.serial();
    float* md = min_distances;

    std::vector<uint32_t> cands;
    {
        const double expected = double{num_init_iterations} * 1.25 * double{l};
        cands.reserve(static_cast<size_t>(std::clamp(expected, 1.0, static_cast<double>(n))));
    }
    State first_state = qt.srand(seed - 1);
    const uint32_t f = qt.randint(n32, &first_state);
    {
        ReleaseIf nogil(parallel);
        ex.paced_blocks(n, [&](uint64_t b, uint64_t e, uint32_t, Pace& pace) {
            for (uint64_t i = b; i < e; ++i) {
                md[i] = squared_distance(s.row(i), s.row(f), d);
                if (pace.add(d)) return;
            }
        });
    }
    float total = 0.0f;
    for (uint64_t i = 0; i < n; ++i) total = total + md[i];
    if (total == 0.0f || std::isnan(total)) raise_value_error("all cells have the same principal component loadings");
    if (std::isinf(total)) raise_overflowing_distances();
    cands.push_back(f);

    // One sampling pass: cell i is drawn from the stream seeded with seed + multiplier(i). On a
    // team each share keeps its own list, reserved here for its part of the expected draws (never
    // more than its cells), so that a team thread allocates only when its share draws more.
    std::vector<std::vector<uint32_t>> lists(ex.slots());
    if (parallel) {
        const double expected = static_cast<double>(static_cast<float>(double{l} * 1.25)) / ex.shares;
        const uint64_t most = (n + ex.shares - 1) / ex.shares;
        for (auto& list : lists)
            list.reserve(static_cast<size_t>(std::min(expected, static_cast<double>(most))));
    }
    auto sample = [&](float factor, auto&& stream_seed) {
        const size_t before = cands.size();
        {
            ReleaseIf nogil(parallel);
            ex.paced_blocks(n, [&](uint64_t b, uint64_t e, uint32_t slot, Pace& pace) {
                std::vector<uint32_t>& list = lists[slot];
                list.clear();
                for (uint64_t i = b; i < e; ++i) {
                    State st = qt.srand(stream_seed(i));
                    const float u = qt.random_uniform(&st);
                    if (factor * md[i] >= u) {
                        list.push_back(static_cast<uint32_t>(i));
                        md[i] = 0.0f;
                    }
                    if (pace.add(16)) return;
                }
            });
        }
        for (const auto& list : lists) cands.insert(cands.end(), list.begin(), list.end());
        return cands.size() - before;
    };

    sample(l / total, [&](uint64_t i) { return seed + i; });
    std::vector<uint32_t> nearest(n, 0);
    for (size_t p = 1; p < cands.size(); ++p) nearest[cands[p]] = static_cast<uint32_t>(p);

    std::vector<float> Y, ynorms, chunk_sums(s.num_chunks);
    std::vector<std::vector<float>> blocks(ex.slots());
    size_t prev_start = 1;
    for (uint32_t r = 1;; ) {
        const size_t a = cands.size() - prev_start;
        if (a > 0) {
            if (a > static_cast<size_t>(std::numeric_limits<int>::max()))
                raise_overflow_error("too many k-means|| candidates in one round");
            Y.resize(a * d);
            ynorms.resize(a);
            const uint32_t s0 = static_cast<uint32_t>(prev_start);
            ReleaseIf nogil(parallel);
            ex.blocks(a, [&](uint64_t b, uint64_t e, uint32_t) {
                for (uint64_t c = b; c < e; ++c) {
                    std::memcpy(Y.data() + c * d, s.row(cands[s0 + c]), sizeof(float) * d);
                    ynorms[c] = norms[cands[s0 + c]];
                }
            });
            ex.paced_items(
                s.num_chunks, [&](uint32_t slot) { blocks[slot].resize(s.block_rows * a); },
                [&](uint64_t c, uint32_t slot, Pace& pace) {
                    SingleThreadedBlas one_blas_thread;
                    float* block = blocks[slot].data();
                    const uint64_t start = s.start(static_cast<uint32_t>(c)), cnt = s.count(static_cast<uint32_t>(c));
                    for (uint64_t j = 0; j < cnt; ++j) std::memcpy(block + j * a, ynorms.data(), sizeof(float) * a);
                    qt.sgemm('T', 'N', static_cast<int>(a), static_cast<int>(cnt), static_cast<int>(d), -2.0f, Y.data(),
                             static_cast<int>(d), s.row(start), static_cast<int>(d), 1.0f, block, static_cast<int>(a));
                    float sum = 0.0f;
                    for (uint64_t j = 0; j < cnt; ++j) {
                        const uint64_t i = start + j;
                        const float* row = block + j * a;
                        float current = md[i] - norms[i];
                        uint32_t best = nearest[i] - s0;
                        for (uint32_t q = 0; q < a; ++q) {
                            if (row[q] < current) {
                                current = row[q];
                                best = q;
                            }
                        }
                        md[i] = norms[i] + current;
                        nearest[i] = best + s0;
                        sum = sum + md[i];
                    }
                    chunk_sums[c] = sum;
                    return pace.add(cnt * a * (uint64_t{d} + 1));
                });
        }
        if (a > 0) {
            total = 0.0f;
            for (uint32_t c = 0; c < s.num_chunks; ++c) total = total + chunk_sums[c];
            if (std::isinf(total)) raise_overflowing_distances();
        }
        const size_t before = cands.size();
        const uint64_t rr = r;
        const size_t added = sample(l / total, [&](uint64_t i) {
            return seed + static_cast<uint32_t>(static_cast<uint32_t>(rr) * static_cast<uint32_t>(i));
        });
        for (size_t p = before; p < cands.size(); ++p) nearest[cands[p]] = static_cast<uint32_t>(p);
        check_signals();
        if (added == 0 && (total == 0.0f || std::isnan(total))) {
            // Every cell lies on a candidate: with enough of them the rounds are done; with
            // fewer, the cells have fewer distinct rows than clusters.
            if (cands.size() >= k) break;
            raise_value_error("num_clusters (%s) is greater than the number of cells with distinct principal "
                              "component loadings; decrease num_clusters",
                              grouped_unsigned(k).c_str());
        }
        ++r;
        prev_start = before;
        if ((r >= num_init_iterations && cands.size() >= k) || cands.size() >= n) break;
    }

    // Reduction: candidates weighted by the cells nearest to them.
    const size_t count = cands.size();
    std::vector<uint32_t> weights(count, 0);
    {
        std::vector<std::vector<uint32_t>> thread_weights(ex.slots(), std::vector<uint32_t>(count, 0));
        ReleaseIf nogil(parallel);
        ex.paced_blocks(n, [&](uint64_t b, uint64_t e, uint32_t slot, Pace& pace) {
            std::vector<uint32_t>& w = thread_weights[slot];
            for (uint64_t i = b; i < e; ++i) {
                ++w[nearest[i]];
                if (pace.add(1)) return;
            }
        });
        for (const auto& w : thread_weights)
            for (size_t c = 0; c < count; ++c) weights[c] += w[c];
    }
    std::vector<uint64_t> chosen((n + 63) / 64, 0);
    auto take = [&](uint32_t i, uint32_t cell) {
        chosen[cell >> 6] |= uint64_t{1} << (cell & 63);
        std::memcpy(centroids + uint64_t{i} * d, s.row(cell), sizeof(float) * d);
    };
    State state = qt.srand(seed - 2);
    uint32_t cell = cands[qt.randint(static_cast<uint32_t>(count), &state)];
    take(0, cell);
    if (k == 1) return;
    // Weighted distances, first `count` entries: in `md` when it is long enough. A cell can be a
    // candidate twice, so the list can be longer than the cells, and then it gets its own array.
    std::vector<float> own_w(count > n ? count : 0);
    float* w = count > n ? own_w.data() : md;
    auto update = [&](bool first) {
        {
            ReleaseIf nogil(parallel);
            ex.paced_blocks(count, [&](uint64_t b, uint64_t e, uint32_t, Pace& pace) {
                for (uint64_t c = b; c < e; ++c) {
                    const float v = static_cast<float>(weights[c]) * squared_distance(s.row(cands[c]), s.row(cell), d);
                    if (first || v < w[c]) w[c] = v;
                    if (pace.add(d)) return;
                }
            });
        }
        float W = 0.0f;
        for (size_t c = 0; c < count; ++c) W = W + w[c];
        return W;
    };
    float W = update(true);
    Pace pace(nullptr);  // between centroids, on the calling thread with the lock held
    for (uint32_t i = 1; i < k; ++i) {
        pace.add(count * (uint64_t{d} + 1));
        float u = qt.random_uniform(&state);
        const float q = 1.0f / W;
        size_t pick = count, last_positive = count;
        for (size_t c = 0; c < count; ++c) {
            u = u - q * w[c];
            if (w[c] > 0.0f) last_positive = c;
            if (u < 0.0f) {
                pick = c;
                break;
            }
        }
        if (pick == count) pick = last_positive;
        if (pick < count) {
            cell = cands[pick];
            w[pick] = 0.0f;
        } else {
            // Every candidate lies on a chosen centroid: distinct cells drawn uniformly instead.
            do cell = qt.randint(n32, &state);
            while (chosen[cell >> 6] >> (cell & 63) & 1);
        }
        take(i, cell);
        if (i + 1 == k) break;
        W = update(false);
    }
}

}  // namespace olmar::zorvan
