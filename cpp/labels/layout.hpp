// Label layout in display pixels: the force simulation and the clean-up passes. Plain C++ over
// float32 arrays, no Python; everything runs on the calling thread in index order, so a layout is
// a pure function of its inputs. Where an operation is fused (std::fma) or formed in double
// precision, that is part of the arithmetic and must stay as written.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <immintrin.h>
#include <vector>

namespace olmar::labels {

struct Point {
    float x, y;
};

// The pixel-space state of one call. `centers` is moved in place; the rest is read only.
struct Layout {
    Point* centers;            // n box centres
    Point* velocity;           // n velocities (force simulation only)
    const Point* anchors;      // n labelled points
    const float* half_width;   // n, box padding included
    const float* half_height;  // n
    const float* width;        // n size weights in [0, 1]
    int64_t n;
    const Point* scatter;      // m background points, ascending by x
    int64_t m;
    float bx0, by0, mx, my;    // frame: left, bottom, right, top
};

// u.x*v.y fused onto the rounded u.y*v.x.
inline float cross(float ux, float uy, float vx, float vy) { return std::fma(ux, vy, -(uy * vx)); }

// Box centre kept inside the frame; when the box is larger than the frame the upper limit wins.
inline float clamp_frame(float v, float lo_edge, float hi_edge, float half) {
    return v < lo_edge + half ? lo_edge + half : std::min(hi_edge - half, v);
}

// The point of the box (centre c, half size h) nearest to v, per axis.
inline float clamp_to_box(float v, float c, float h) {
    const float lo = c - h, hi = c + h;
    return v < lo ? lo : std::min(hi, v);
}

// First background point whose x is not below `x`.
inline int64_t first_at_or_right_of(const Point* scatter, int64_t m, float x) {
    return std::lower_bound(scatter, scatter + m, x, [](const Point& p, float v) { return p.x < v; }) - scatter;
}

// Inverse-square repulsion of strength c from an offset (dx, dy), with the component along the
// smaller offset doubled so that boxes slide apart along their shorter overlap.
inline void add_repulsion(float dx, float dy, float c, float min_sep2, float& fx, float& fy) {
    float d2 = std::fma(dx, dx, dy * dy);
    if (!(d2 > min_sep2)) d2 = min_sep2;
    const float g = c / (std::sqrt(d2) * d2);
    if (std::fabs(dx) > std::fabs(dy)) {
        fx = std::fma(dx, g, fx);
        fy = std::fma(2.0f * dy, g, fy);
    } else {
        fx = std::fma(2.0f * dx, g, fx);
        fy = std::fma(dy, g, fy);
    }
}

// Whether a point at offset (dx, dy) from a box centre lies within `padding` of the box
// (a rectangle with rounded corners, boundary included).
inline bool within_padding(float dx, float dy, float hw, float hh, float padding) {
    float gx = std::fabs(dx) - hw, gy = std::fabs(dy) - hh;
    if (gx < 0.0f) gx = 0.0f;
    if (gy < 0.0f) gy = 0.0f;
    return gy * gy + gx * gx <= padding * padding;
}

// Segments a-b and c-d cross properly (both orientation products strictly negative).
inline bool segments_cross(Point a, Point b, Point c, Point d) {
    const float ux = b.x - a.x, uy = b.y - a.y;
    const float vx = d.x - c.x, vy = d.y - c.y;
    return cross(vx, vy, a.x - c.x, a.y - c.y) * cross(vx, vy, b.x - c.x, b.y - c.y) < 0.0f &&
           cross(ux, uy, c.x - a.x, c.y - a.y) * cross(ux, uy, d.x - a.x, d.y - a.y) < 0.0f;
}

// An array that keeps its storage between uses and leaves new elements uninitialised.
template <class T>
class Buffer {
public:
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    size_t size() const { return size_; }
    void resize(size_t k) {
        if (k > cap_) {
            const size_t cap = std::max(k, 2 * cap_);
            p_.reset(new T[cap]);
            cap_ = cap;
        }
        size_ = k;
    }

private:
    std::unique_ptr<T[]> p_;
    size_t size_ = 0, cap_ = 0;
};

// The background's repulsion on each box, in the background's x order, as the force simulation
// adds it. A box's terms (per background point within `padding` of the box: the offsets as
// add_repulsion multiplies them, and √d²·d²) depend only on the box's centre; from one iteration
// to the next only the strength changes. Boxes in a crowded scene mostly stand still or move back
// and forth between a few places, so each label keeps the terms of its last few centres, and the
// background points of a window a little larger than the force reads around the centre where it
// last searched. A window holds every point that the force's tests can accept at any centre
// within `slack` of where it was read, in the background's x order, so the terms, and every sum of
// them, are the same to the last bit as a scan of the whole background gives, while the cost
// grows with the points near the boxes rather than with the background.
class NearBackground {
public:
    // Per background point within reach of a box, in x order, eight points to a block: the
    // offsets as add_repulsion multiplies them, side by side (x, y) so that one vector operation
    // adds both, and √d²·d². Point q is entry q % 8 of block q / 8; the entries after the last
    // point of the last block hold zero offsets and dd = 1.
    struct Block {
        float txy[16], dd[8];
    };

    struct Terms {
        uint64_t key = 0;   // bits of the centre they are for
        uint64_t used = 0;  // when they were last asked for (0: never filled)
        size_t count = 0;
        Buffer<Block> blocks;
        size_t size() const { return count; }
    };

    NearBackground(const Layout& L, float padding, float min_sep2)
        : xs_(L.m), ys_(L.m), hw_(L.half_width), hh_(L.half_height), padding_(padding), min_sep2_(min_sep2),
          near_(L.m > 0 ? L.n : 0) {
        for (int64_t b = 0; b < L.m; ++b) {
            xs_[b] = L.scatter[b].x;
            ys_[b] = L.scatter[b].y;
        }
        build_bands(L, padding);
    }

    // The terms of label j's box centred at c.
    const Terms& terms(int64_t j, Point c) {
        Near& nb = near_[j];
        const uint64_t key = bits(c);
        ++clock_;
        Terms* oldest = &nb.slot[0];
        for (Terms& t : nb.slot) {
            if (t.used && t.key == key) {
                t.used = clock_;
                return t;
            }
            if (t.used < oldest->used) oldest = &t;
        }
        compute(nb, j, c, *oldest);
        oldest->key = key;
        oldest->used = clock_;
        return *oldest;
    }

    static uint64_t bits(Point c) {
        uint32_t x, y;
        std::memcpy(&x, &c.x, 4);
        std::memcpy(&y, &c.y, 4);
        return (static_cast<uint64_t>(x) << 32) | y;
    }

private:
    static constexpr int slots = 8;
    static constexpr float slack = 3.0f;

    struct Near {
        Terms slot[slots];
        bool has_window = false;
        float wcx = 0.0f, wcy = 0.0f;  // centre the window was read for
        Buffer<Point> window;           // its points, in x order
    };

    // Reads the background points of the window around (cx, cy) in x order: in each horizontal
    // band that the window's y-range meets, the run of the band's points (kept in x order) that
    // its x-range spans, put back into the background's order; or, where that is cheaper, the
    // strip of the x-sorted background that the x-range spans, filtered by y.
    void read_window(Near& nb, float cx, float cy, float wx, float wy) {
        nb.has_window = true;
        nb.wcx = cx;
        nb.wcy = cy;
        // One pixel, and a part relative to the coordinates, beyond the slack cover the rounding
        // of the force's own tests.
        const float ex = std::fabs(wx) + slack + 1.0f + 1e-6f * (std::fabs(cx) + std::fabs(wx));
        const float ey = std::fabs(wy) + slack + 1.0f + 1e-6f * (std::fabs(cy) + std::fabs(wy));
        const float x_lo = cx - ex, x_hi = cx + ex, y_lo = cy - ey, y_hi = cy + ey;
        const int64_t k0 = band_of(y_lo), k1 = band_of(y_hi);
        const float* xs = xs_.data();
        const size_t m = xs_.size();
        const size_t b0 = std::lower_bound(xs, xs + m, x_lo) - xs;
        const size_t b1 = std::upper_bound(xs + b0, xs + m, x_hi) - xs;
        size_t total = 0;
        for (int64_t k = k0; k <= k1; ++k) {
            const float* bx = band_x_.data() + band_start_[k];
            const float* bx_end = band_x_.data() + band_start_[k + 1];
            total += std::upper_bound(bx, bx_end, x_hi) - std::lower_bound(bx, bx_end, x_lo);
        }
        // Where the window's strip of the whole background holds few more points than its runs,
        // a scan of the strip (filtered by y four points at a time) is cheaper.
        if (b1 - b0 <= 4 * total + 64) {
            scan_strip(nb, b0, b1, y_lo, y_hi);
            return;
        }
        // Otherwise the runs' points in the y-range are marked by their places in the strip,
        // which are then read in order.
        marks_.assign((b1 - b0 + 63) / 64, 0);
        for (int64_t k = k0; k <= k1; ++k) {
            const float* bx = band_x_.data() + band_start_[k];
            const float* bx_end = band_x_.data() + band_start_[k + 1];
            const int64_t first = std::lower_bound(bx, bx_end, x_lo) - band_x_.data();
            const int64_t last = std::upper_bound(bx, bx_end, x_hi) - band_x_.data();
            for (int64_t q = first; q < last; ++q) {
                const size_t t = static_cast<size_t>(band_index_[q]) - b0;
                if (band_y_[q] >= y_lo && band_y_[q] <= y_hi) marks_[t >> 6] |= uint64_t{1} << (t & 63);
            }
        }
        nb.window.resize(total);
        Point* out = nb.window.data();
        size_t k = 0;
        for (size_t w = 0; w < marks_.size(); ++w)
            for (uint64_t bits = marks_[w]; bits; bits &= bits - 1) {
                const size_t b = b0 + w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                out[k++] = Point{xs[b], ys_[b]};
            }
        nb.window.resize(k);
    }

    // The points of positions b0 .. b1 - 1 of the x-sorted background whose y lies in
    // [y_lo, y_hi], in order.
    void scan_strip(Near& nb, size_t b0, size_t b1, float y_lo, float y_hi) {
        const float* xs = xs_.data();
        const float* ys = ys_.data();
        nb.window.resize(b1 - b0);
        Point* out = nb.window.data();
        size_t k = 0;
        const __m128 lo = _mm_set1_ps(y_lo), hi = _mm_set1_ps(y_hi);
        size_t b = b0;
        for (; b + 4 <= b1; b += 4) {
            const __m128 y = _mm_loadu_ps(ys + b);
            unsigned in = static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(y, lo), _mm_cmple_ps(y, hi))));
            while (in) {
                const unsigned t = static_cast<unsigned>(__builtin_ctz(in));
                out[k++] = Point{xs[b + t], ys[b + t]};
                in &= in - 1;
            }
        }
        for (; b < b1; ++b)
            if (ys[b] >= y_lo && ys[b] <= y_hi) out[k++] = Point{xs[b], ys[b]};
        nb.window.resize(k);
    }

    // The band of a y: bands of equal height from the lowest point, clamped at both ends, so
    // that a larger y never has a smaller band.
    int64_t band_of(float y) const {
        const double t = std::floor((static_cast<double>(y) - band_y0_) * band_scale_);
        if (!(t >= 0.0)) return 0;
        return t >= static_cast<double>(bands_ - 1) ? bands_ - 1 : static_cast<int64_t>(t);
    }

    void build_bands(const Layout& L, float padding) {
        const int64_t m = L.m;
        if (m == 0) return;
        float lo = L.scatter[0].y, hi = lo;
        for (int64_t b = 1; b < m; ++b) {
            lo = std::min(lo, L.scatter[b].y);
            hi = std::max(hi, L.scatter[b].y);
        }
        // Bands as high as the lowest window reaches either side of its centre, so a window
        // meets three or four.
        double h = HUGE_VAL;
        for (int64_t i = 0; i < L.n; ++i)
            h = std::min(h, static_cast<double>(std::fabs(L.half_height[i] + padding)) + slack + 1.0);
        const double range = static_cast<double>(hi) - lo;
        double count = range > 0.0 && h > 0.0 && std::isfinite(range / h) ? std::ceil(range / h) : 1.0;
        count = std::clamp(count, 1.0, 1.0 * std::max<int64_t>(1, std::min<int64_t>(m / 4, 1 << 16)));
        bands_ = static_cast<int64_t>(count);
        band_y0_ = lo;
        band_scale_ = range > 0.0 ? bands_ / range : 0.0;
        band_start_.assign(static_cast<size_t>(bands_) + 1, 0);
        for (int64_t b = 0; b < m; ++b) ++band_start_[band_of(L.scatter[b].y) + 1];
        for (int64_t k = 0; k < bands_; ++k) band_start_[k + 1] += band_start_[k];
        band_x_.resize(m);
        band_y_.resize(m);
        band_index_.resize(m);
        std::vector<int64_t> fill(band_start_.begin(), band_start_.end() - 1);
        for (int64_t b = 0; b < m; ++b) {
            const int64_t q = fill[band_of(L.scatter[b].y)]++;
            band_x_[q] = L.scatter[b].x;
            band_y_[q] = L.scatter[b].y;
            band_index_[q] = b;
        }
    }

    void compute(Near& nb, int64_t j, Point c, Terms& out) {
        const float cx = c.x, cy = c.y, hw = hw_[j], hh = hh_[j], padding = padding_, min_sep2 = min_sep2_;
        const float wx = hw + padding, wy = hh + padding;
        if (!(nb.has_window && std::fabs(cx - nb.wcx) <= slack && std::fabs(cy - nb.wcy) <= slack)) {
            if (!(std::isfinite(cx) && std::isfinite(cy))) {
                // Nothing is within reach of a centre that is not finite.
                out.count = 0;
                return;
            }
            read_window(nb, cx, cy, wx, wy);
        }
        const size_t w = nb.window.size();
        const Point* P = nb.window.data();
        out.blocks.resize(w / 8 + 1);
        Block* ob = out.blocks.data();
        size_t k = 0;
        auto append = [&](float tx, float ty, float dd) {
            Block& o = ob[k >> 3];
            o.txy[2 * (k & 7)] = tx;
            o.txy[2 * (k & 7) + 1] = ty;
            o.dd[k & 7] = dd;
            ++k;
        };
        // The force's own tests: the x-range of its binary search and scan, the y-range, and the
        // rounded rectangle; then add_repulsion's d², √d²·d² and doubled offset. Four points at a
        // time with the operations of the scalar form below, which takes the last few.
        const float x_lo = cx - wx;
        const float pad2 = padding * padding;
        size_t q = 0;
        {
            const __m128 cx4 = _mm_set1_ps(cx), cy4 = _mm_set1_ps(cy), hw4 = _mm_set1_ps(hw), hh4 = _mm_set1_ps(hh);
            const __m128 xlo4 = _mm_set1_ps(x_lo), nwx4 = _mm_set1_ps(-wx), nwy4 = _mm_set1_ps(-wy);
            const __m128 wy4 = _mm_set1_ps(wy), pad24 = _mm_set1_ps(pad2), sep4 = _mm_set1_ps(min_sep2);
            const __m128 zero = _mm_setzero_ps(), sign = _mm_set1_ps(-0.0f), two = _mm_set1_ps(2.0f);
            for (; q + 4 <= w; q += 4) {
                const __m128 a = _mm_loadu_ps(&P[q].x), b = _mm_loadu_ps(&P[q + 2].x);
                const __m128 x = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 y = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
                const __m128 dx = _mm_sub_ps(cx4, x), dy = _mm_sub_ps(cy4, y);
                const __m128 adx = _mm_andnot_ps(sign, dx), ady = _mm_andnot_ps(sign, dy);
                __m128 gx = _mm_sub_ps(adx, hw4), gy = _mm_sub_ps(ady, hh4);
                gx = _mm_andnot_ps(_mm_cmplt_ps(gx, zero), gx);
                gy = _mm_andnot_ps(_mm_cmplt_ps(gy, zero), gy);
                __m128 keep = _mm_and_ps(_mm_cmpge_ps(x, xlo4), _mm_cmpnlt_ps(dx, nwx4));
                keep = _mm_and_ps(keep, _mm_and_ps(_mm_cmpnlt_ps(dy, nwy4), _mm_cmpngt_ps(dy, wy4)));
                keep = _mm_and_ps(keep, _mm_cmple_ps(_mm_add_ps(_mm_mul_ps(gy, gy), _mm_mul_ps(gx, gx)), pad24));
                unsigned in = static_cast<unsigned>(_mm_movemask_ps(keep));
                if (!in) continue;
#ifdef __FMA__
                __m128 d2 = _mm_fmadd_ps(dx, dx, _mm_mul_ps(dy, dy));
#else
                alignas(16) float ex[4], ey[4], e2[4];
                _mm_store_ps(ex, dx);
                _mm_store_ps(ey, dy);
                for (int t = 0; t < 4; ++t) e2[t] = std::fma(ex[t], ex[t], ey[t] * ey[t]);
                __m128 d2 = _mm_load_ps(e2);
#endif
                const __m128 above = _mm_cmpgt_ps(d2, sep4);
                d2 = _mm_or_ps(_mm_and_ps(above, d2), _mm_andnot_ps(above, sep4));
                const __m128 dd = _mm_mul_ps(_mm_sqrt_ps(d2), d2);
                const __m128 along_x = _mm_cmpgt_ps(adx, ady);
                const __m128 tx = _mm_or_ps(_mm_and_ps(along_x, dx), _mm_andnot_ps(along_x, _mm_mul_ps(two, dx)));
                const __m128 ty = _mm_or_ps(_mm_and_ps(along_x, _mm_mul_ps(two, dy)), _mm_andnot_ps(along_x, dy));
                alignas(16) float TX[4], TY[4], DD[4];
                _mm_store_ps(TX, tx);
                _mm_store_ps(TY, ty);
                _mm_store_ps(DD, dd);
                for (; in; in &= in - 1) {
                    const int t = __builtin_ctz(in);
                    append(TX[t], TY[t], DD[t]);
                }
            }
        }
        for (; q < w; ++q) {
            const float x = P[q].x, y = P[q].y;
            const float dx = cx - x, dy = cy - y;
            float gx = std::fabs(dx) - hw, gy = std::fabs(dy) - hh;
            gx = gx < 0.0f ? 0.0f : gx;
            gy = gy < 0.0f ? 0.0f : gy;
            if (!((x >= x_lo) & !(dx < -wx) & !(dy < -wy) & !(dy > wy) & (gy * gy + gx * gx <= pad2))) continue;
            float d2 = std::fma(dx, dx, dy * dy);
            d2 = d2 > min_sep2 ? d2 : min_sep2;
            const bool along_x = std::fabs(dx) > std::fabs(dy);
            append(along_x ? dx : 2.0f * dx, along_x ? 2.0f * dy : dy, std::sqrt(d2) * d2);
        }
        out.count = k;
        for (size_t q = k; q % 8 != 0; ++q) {
            Block& o = ob[q >> 3];
            o.txy[2 * (q & 7)] = o.txy[2 * (q & 7) + 1] = 0.0f;
            o.dd[q & 7] = 1.0f;
        }
    }

    std::vector<float> xs_, ys_;  // the background, ascending by x
    // The background in horizontal bands, each band's points in the background's order (so by x).
    int64_t bands_ = 0;
    double band_y0_ = 0.0, band_scale_ = 0.0;
    std::vector<int64_t> band_start_;  // band k holds positions band_start_[k] .. band_start_[k + 1] - 1
    std::vector<float> band_x_, band_y_;
    std::vector<int64_t> band_index_;  // each position's place in the background
    std::vector<uint64_t> marks_;      // scratch of read_window
    const float* hw_;
    const float* hh_;
    float padding_, min_sep2_;
    std::vector<Near> near_;
    uint64_t clock_ = 0;
};

// Whether box j centred at cj and box l centred at cl overlap (touching is not overlapping):
// the test of the boxes' repulsion.
inline bool boxes_touch(const Layout& L, int64_t j, Point cj, int64_t l, Point cl) {
    const float dx = cj.x - cl.x;
    if (!(L.half_width[l] + L.half_width[j] > std::fabs(dx))) return false;
    const float dy = cj.y - cl.y;
    return L.half_height[j] + L.half_height[l] > std::fabs(dy);
}

// The box and labelled-point forces on label j at the centres as they stand (the first two parts
// of a label's update); returns the number of contacts.
inline uint64_t label_forces(const Layout& L, int64_t j, float padding, float R, float P, float min_sep2, float& fx,
                             float& fy) {
    const int64_t n = L.n;
    const Point* c = L.centers;
    const Point* a = L.anchors;
    const float* hw = L.half_width;
    const float* hh = L.half_height;
    const float cx = c[j].x, cy = c[j].y;
    const float hwj = hw[j], hhj = hh[j];
    uint64_t k = 0;
    for (int64_t l = 0; l < n; ++l) {
        if (l == j) continue;
        if (boxes_touch(L, j, c[j], l, c[l])) {
            add_repulsion(cx - c[l].x, cy - c[l].y, R, min_sep2, fx, fy);
            ++k;
        }
    }
    const float wx = hwj + padding, wy = hhj + padding;
    for (int64_t q = 0; q < n; ++q) {
        const float dx = cx - a[q].x;
        if (std::fabs(dx) > wx) continue;
        const float dy = cy - a[q].y;
        if (std::fabs(dy) > wy) continue;
        if (within_padding(dx, dy, hwj, hhj, padding)) {
            add_repulsion(dx, dy, P, min_sep2, fx, fy);
            ++k;
        }
    }
    return k;
}

// label_forces with the box and point tests four boxes or points at a time, by the same
// operations, and the forces of those that pass added one by one in index order. Keeps the
// centres by column; set() follows every change of a centre.
class Contacts {
public:
    Contacts(const Layout& L, float padding) : L_(L), padding_(padding) {
        const int64_t n = L.n, padded = n + 4;
        // Padding boxes overlap nothing (half sizes -inf) and padding points lie out of reach.
        x_.assign(padded, 0.0f);
        y_.assign(padded, 0.0f);
        w_.assign(padded, -INFINITY);
        h_.assign(padded, -INFINITY);
        ax_.assign(padded, INFINITY);
        ay_.assign(padded, INFINITY);
        for (int64_t i = 0; i < n; ++i) {
            x_[i] = L.centers[i].x;
            y_[i] = L.centers[i].y;
            w_[i] = L.half_width[i];
            h_[i] = L.half_height[i];
            ax_[i] = L.anchors[i].x;
            ay_[i] = L.anchors[i].y;
        }
    }

    void set(int64_t i, Point c) {
        x_[i] = c.x;
        y_[i] = c.y;
    }

    // The last label in [from, q) whose box touches box q, or -1.
    int64_t last_touching(int64_t q, int64_t from) const {
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128 cx4 = _mm_set1_ps(x_[q]), cy4 = _mm_set1_ps(y_[q]), hw4 = _mm_set1_ps(w_[q]), hh4 = _mm_set1_ps(h_[q]);
        for (int64_t l0 = (q - 1) & ~int64_t{3}; l0 + 4 > from && l0 >= 0; l0 -= 4) {
            const __m128 dx = _mm_sub_ps(cx4, _mm_loadu_ps(x_.data() + l0));
            const __m128 dy = _mm_sub_ps(cy4, _mm_loadu_ps(y_.data() + l0));
            const __m128 tx = _mm_cmpgt_ps(_mm_add_ps(_mm_loadu_ps(w_.data() + l0), hw4), _mm_andnot_ps(sign, dx));
            const __m128 ty = _mm_cmpgt_ps(_mm_add_ps(hh4, _mm_loadu_ps(h_.data() + l0)), _mm_andnot_ps(sign, dy));
            unsigned hit = static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(tx, ty)));
            // Lanes in [from, q) only.
            for (int t = 0; t < 4; ++t)
                if (l0 + t < from || l0 + t >= q) hit &= ~(1u << t);
            if (hit) return l0 + 31 - __builtin_clz(hit);
        }
        return -1;
    }

    // label_forces(L, j, ...) with the centres as set.
    uint64_t forces(int64_t j, float R, float P, float min_sep2, float& fx, float& fy) const {
        const int64_t n = L_.n;
        const float cx = x_[j], cy = y_[j], hwj = w_[j], hhj = h_[j], padding = padding_;
        const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
        const __m128 cx4 = _mm_set1_ps(cx), cy4 = _mm_set1_ps(cy), hw4 = _mm_set1_ps(hwj), hh4 = _mm_set1_ps(hhj);
        uint64_t k = 0;
        for (int64_t l0 = 0; l0 < n; l0 += 4) {
            const __m128 dx = _mm_sub_ps(cx4, _mm_loadu_ps(x_.data() + l0));
            const __m128 dy = _mm_sub_ps(cy4, _mm_loadu_ps(y_.data() + l0));
            const __m128 tx = _mm_cmpgt_ps(_mm_add_ps(_mm_loadu_ps(w_.data() + l0), hw4), _mm_andnot_ps(sign, dx));
            const __m128 ty = _mm_cmpgt_ps(_mm_add_ps(hh4, _mm_loadu_ps(h_.data() + l0)), _mm_andnot_ps(sign, dy));
            unsigned hit = static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(tx, ty)));
            if (j >= l0 && j < l0 + 4) hit &= ~(1u << (j - l0));
            for (; hit; hit &= hit - 1) {
                const int64_t l = l0 + __builtin_ctz(hit);
                add_repulsion(cx - x_[l], cy - y_[l], R, min_sep2, fx, fy);
                ++k;
            }
        }
        const __m128 wx4 = _mm_set1_ps(hwj + padding), wy4 = _mm_set1_ps(hhj + padding);
        const __m128 pad2 = _mm_set1_ps(padding * padding);
        for (int64_t q0 = 0; q0 < n; q0 += 4) {
            const __m128 dx = _mm_sub_ps(cx4, _mm_loadu_ps(ax_.data() + q0));
            const __m128 dy = _mm_sub_ps(cy4, _mm_loadu_ps(ay_.data() + q0));
            const __m128 adx = _mm_andnot_ps(sign, dx), ady = _mm_andnot_ps(sign, dy);
            // within_padding, after the tests of |dx| and |dy| against the reach.
            __m128 gx = _mm_sub_ps(adx, hw4), gy = _mm_sub_ps(ady, hh4);
            gx = _mm_andnot_ps(_mm_cmplt_ps(gx, zero), gx);
            gy = _mm_andnot_ps(_mm_cmplt_ps(gy, zero), gy);
            __m128 in = _mm_and_ps(_mm_cmpngt_ps(adx, wx4), _mm_cmpngt_ps(ady, wy4));
            in = _mm_and_ps(in, _mm_cmple_ps(_mm_add_ps(_mm_mul_ps(gy, gy), _mm_mul_ps(gx, gx)), pad2));
            for (unsigned hit = static_cast<unsigned>(_mm_movemask_ps(in)); hit; hit &= hit - 1) {
                const int64_t q = q0 + __builtin_ctz(hit);
                add_repulsion(cx - ax_[q], cy - ay_[q], P, min_sep2, fx, fy);
                ++k;
            }
        }
        return k;
    }

private:
    const Layout& L_;
    float padding_;
    std::vector<float> x_, y_, w_, h_, ax_, ay_;
};

// Background sums of several labels at once. A label's sum is a chain of fused operations, each
// waiting for the one before, so one chain is bound by their latency; chains of different labels
// are independent and run side by side, one lane each, a block of eight terms at a time, the x and
// y operations of a term as one vector operation. A sum adds its label's terms in their order,
// f += (tx, ty)·g with g = strength / dd, each a fused operation: whole blocks in the lanes, the
// last partial block term by term.
class Chains {
public:
    using Block = NearBackground::Block;
    // A step of three lanes takes little longer than one chain's latency; more lanes would
    // slow down the chain that the next update waits for.
    static constexpr int width = 3;

    bool full() const { return busy_ == width; }

    // Starts the sum of label `who`'s `count` terms from `start` in a free lane.
    void start(int64_t who, const Block* blocks, size_t count, Point start) {
        const int u = busy_++;
        who_[u] = who;
        at_[u] = blocks;
        left_[u] = count / 8;
        tail_[u] = static_cast<int>(count % 8);
        ax_[u] = start.x;
        ay_[u] = start.y;
    }

    // A sum set aside part way, to go on with later.
    struct Paused {
        const Block* at;
        size_t left;
        int tail;
        float ax, ay;
    };

    // Sets the sum of `who` (running) aside, freeing its lane.
    Paused pause(int64_t who) {
        for (int u = 0; u < busy_; ++u)
            if (who_[u] == who) {
                const Paused p{at_[u], left_[u], tail_[u], ax_[u], ay_[u]};
                release(u);
                return p;
            }
        return Paused{};
    }

    // Goes on with a sum set aside, in a free lane.
    void resume(int64_t who, const Paused& p) {
        const int u = busy_++;
        who_[u] = who;
        at_[u] = p.at;
        left_[u] = p.left;
        tail_[u] = p.tail;
        ax_[u] = p.ax;
        ay_[u] = p.ay;
    }

    // Drops the sum of `who` (running).
    void cancel(int64_t who) {
        for (int u = 0; u < busy_; ++u)
            if (who_[u] == who) {
                release(u);
                return;
            }
    }

    // The running label of the largest index.
    int64_t last() const {
        int64_t r = -1;
        for (int u = 0; u < busy_; ++u) r = std::max(r, who_[u]);
        return r;
    }

    // Adds blocks until at least one sum is complete; done(who, sum) for each that is.
    template <class Done>
    void run(float strength, Done&& done) {
        if (busy_ == 0) return;
        size_t steps = SIZE_MAX;
        for (int u = 0; u < busy_; ++u) steps = std::min(steps, left_[u]);
        if (steps > 0) {
            // Only the busy lanes: a free lane would still take its turn at the divider.
            add_blocks_in<width>(steps, strength);
            for (int u = 0; u < busy_; ++u) left_[u] -= steps;
        }
        for (int u = busy_ - 1; u >= 0; --u) {
            if (left_[u] != 0) continue;
            float sx = ax_[u], sy = ay_[u];
            const Block* b = at_[u];
            for (int e = 0; e < tail_[u]; ++e) {
                const float g = strength / b->dd[e];
                sx = std::fma(b->txy[2 * e], g, sx);
                sy = std::fma(b->txy[2 * e + 1], g, sy);
            }
            const int64_t who = who_[u];
            release(u);
            done(who, Point{sx, sy});
        }
    }

private:
    // The last busy lane takes the place of lane u.
    void release(int u) {
        const int v = --busy_;
        who_[u] = who_[v];
        at_[u] = at_[v];
        left_[u] = left_[v];
        tail_[u] = tail_[v];
        ax_[u] = ax_[v];
        ay_[u] = ay_[v];
    }

    template <int K>
    void add_blocks_in(size_t steps, float strength) {
        if constexpr (K > 1)
            if (busy_ < K) return add_blocks_in<K - 1>(steps, strength);
        add_blocks<K>(steps, strength);
    }

    // `steps` blocks in each of lanes 0 .. K - 1.
    template <int K>
    void add_blocks(size_t steps, float strength) {
        const Block* at[K];
        for (int u = 0; u < K; ++u) at[u] = at_[u];
#ifdef __FMA__
        __m128 acc[K];
        for (int u = 0; u < K; ++u) acc[u] = _mm_setr_ps(ax_[u], ay_[u], 0.0f, 0.0f);
        const __m256 s8 = _mm256_set1_ps(strength);
        for (size_t s = 0; s < steps; ++s) {
            alignas(32) float g[K][8];
#pragma GCC unroll 8
            for (int u = 0; u < K; ++u) _mm256_store_ps(g[u], _mm256_div_ps(s8, _mm256_loadu_ps(at[u]->dd)));
            // Each g read back from memory into all lanes, which costs a load rather than two shuffles.
            asm volatile("" : "+m"(g));
#pragma GCC unroll 8
            for (int e = 0; e < 8; ++e) {
#pragma GCC unroll 8
                for (int u = 0; u < K; ++u) {
                    const __m128 t = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at[u]->txy + 2 * e)));
                    acc[u] = _mm_fmadd_ps(t, _mm_set1_ps(g[u][e]), acc[u]);
                }
            }
#pragma GCC unroll 8
            for (int u = 0; u < K; ++u) ++at[u];
        }
        alignas(16) float out[4];
        for (int u = 0; u < K; ++u) {
            _mm_store_ps(out, acc[u]);
            ax_[u] = out[0];
            ay_[u] = out[1];
        }
#else
        float sx[K], sy[K];
        for (int u = 0; u < K; ++u) {
            sx[u] = ax_[u];
            sy[u] = ay_[u];
        }
        for (size_t s = 0; s < steps; ++s) {
            float g[K][8];
            for (int u = 0; u < K; ++u)
                for (int e = 0; e < 8; ++e) g[u][e] = strength / at[u]->dd[e];
            for (int e = 0; e < 8; ++e)
                for (int u = 0; u < K; ++u) {
                    sx[u] = std::fma(at[u]->txy[2 * e], g[u][e], sx[u]);
                    sy[u] = std::fma(at[u]->txy[2 * e + 1], g[u][e], sy[u]);
                }
            for (int u = 0; u < K; ++u) ++at[u];
        }
        for (int u = 0; u < K; ++u) {
            ax_[u] = sx[u];
            ay_[u] = sy[u];
        }
#endif
        for (int u = 0; u < K; ++u) at_[u] = at[u];
    }

    const Block* at_[width];
    size_t left_[width];  // whole blocks still to add
    int tail_[width];     // terms in the last, partial block
    float ax_[width], ay_[width];
    int64_t who_[width];
    int busy_ = 0;
};

// The background's repulsion on box j as the definition scans it: from the first point not left
// of the box's reach, in x order, until one lies right of it; every point of the whole x-sorted
// background in that range is tested. Kept for tests, as the reference of NearBackground.
inline uint64_t plain_background(const Layout& L, int64_t j, float padding, float P, float min_sep2, float& fx,
                                 float& fy) {
    const float cx = L.centers[j].x, cy = L.centers[j].y, hw = L.half_width[j], hh = L.half_height[j];
    const float wx = hw + padding, wy = hh + padding;
    uint64_t k = 0;
    for (int64_t b = first_at_or_right_of(L.scatter, L.m, cx - wx); b < L.m; ++b) {
        const float dx = cx - L.scatter[b].x;
        if (dx < -wx) break;
        const float dy = cy - L.scatter[b].y;
        if (dy < -wy || dy > wy) continue;
        if (within_padding(dx, dy, hw, hh, padding)) {
            add_repulsion(dx, dy, P, min_sep2, fx, fy);
            ++k;
        }
    }
    return k;
}

struct NoPoll {
    void operator()() const {}
};

// The force simulation: boxes that touch a box or come within `padding` of a point are pushed
// away, an untouched box is pulled towards its point; boxes stay in the frame and within one box
// width of their point; labels whose leader segments cross exchange places. `poll()` runs after
// every label's update and may throw to abandon the layout.
//
// Over a background, a label's background sum is a long chain of dependent fused operations that
// starts from its box and point forces, which depend only on its centre and on the centres of the
// boxes it touches. So the sums of the next labels are taken ahead, several chains side by side
// (Chains), while earlier labels are still to move: a label's sum is started once none of the
// labels to move before it touches its box, and dropped when a label that moves, or changes places,
// touched or comes to touch it. A label's box and point forces depend only on its centre and on
// the boxes that touch it, so a sum that was not dropped when its turn comes is the one its update
// defines; a label without one takes its sum then.
template <bool plain = false, class Poll = NoPoll>
inline void force_layout(const Layout& L, float padding, float attraction, float repulsion, float min_sep2,
                         uint32_t max_iter, Poll&& poll = {}) {
    const int64_t n = L.n, m = L.m;
    Point* c = L.centers;
    const Point* a = L.anchors;
    const float* hw = L.half_width;
    const float* hh = L.half_height;
    NearBackground background(L, padding, min_sep2);
    Contacts tests(L, padding);
    using NB = NearBackground;
    // A label's background sum in this iteration, taken or being taken ahead of its turn, and
    // what it was taken from.
    enum : uint8_t { none, running, paused, complete };
    struct Ahead {
        Point centre, start, sum;
        uint64_t touching = 0;  // box and point contacts
        size_t count = 0;
        Chains::Paused part{};  // while paused
        uint8_t state = none;
        int64_t wait = -1;  // touched by this label, which is still to move: not started before
    };
    std::vector<Ahead> ahead(m > 0 ? n : 0);
    Chains chains;
    auto begin = [&](int64_t q, Point start, uint64_t touching) {
        Ahead& h = ahead[q];
        const NB::Terms& t = background.terms(q, c[q]);
        h.centre = c[q];
        h.start = start;
        h.touching = touching;
        h.count = t.size();
        if (h.count == 0) {
            h.sum = start;
            h.state = complete;
            return;
        }
        chains.start(q, t.blocks.data(), h.count, start);
        h.state = running;
    };
    auto drop = [&](int64_t q) {
        if (ahead[q].state == running) chains.cancel(q);
        ahead[q].state = none;
    };
    // A lane for the label whose turn it is: the running sum of the last label waits.
    auto make_room = [&] {
        if (!chains.full()) return;
        const int64_t q = chains.last();
        ahead[q].part = chains.pause(q);
        ahead[q].state = paused;
    };
    auto resume = [&](int64_t q) {
        chains.resume(q, ahead[q].part);
        ahead[q].state = running;
    };
    auto finished = [&](int64_t q, Point sum) {
        ahead[q].sum = sum;
        ahead[q].state = complete;
    };
    // Free lanes take the next labels after `head` that no label still to move touches.
    auto fill = [&](int64_t head, float R, float P) {
        for (int64_t q = head + 1; q < n && !chains.full(); ++q) {
            Ahead& h = ahead[q];
            if (h.state == paused) {
                resume(q);
                continue;
            }
            if (h.state != none || h.wait >= head) continue;
            h.wait = tests.last_touching(q, head);
            if (h.wait >= 0) continue;
            Point start{0.0f, 0.0f};
            const uint64_t k = tests.forces(q, R, P, min_sep2, start.x, start.y);
            begin(q, start, k);
        }
    };
    // Label x, which has just moved from `from` to `to`: the sums taken ahead that its box
    // touched or touches are dropped, its own with them.
    auto moved = [&](int64_t head, int64_t x, Point from, Point to) {
        if (NB::bits(from) == NB::bits(to)) return;
        for (int64_t q = head + 1; q < n; ++q) {
            const Ahead& h = ahead[q];
            if (h.state == none) continue;
            if (q == x || boxes_touch(L, q, h.centre, x, from) || boxes_touch(L, q, h.centre, x, to)) drop(q);
        }
    };

    uint64_t contacts = 1;
    uint32_t it = 0;
    float A = attraction, R = repulsion;
    while (contacts != 0 && it < max_iter) {
        A *= 0.9999f;
        R *= 0.99999f;
        ++it;
        contacts = 0;
        const float P = (padding * 100.0f) * R;
        for (Ahead& h : ahead) {
            h.state = none;
            h.wait = -1;
        }
        for (int64_t j = 0; j < n; ++j) {
            const float cx = c[j].x, cy = c[j].y;
            const float hwj = hw[j], hhj = hh[j];
            float fx = 0.0f, fy = 0.0f;
            uint64_t k = 0;
            if (m > 0 && !plain) {
                // A sum taken ahead is still this label's: every move since that touched its box,
                // or changed its centre, dropped it.
                Ahead& h = ahead[j];
                if (h.state == paused) {
                    make_room();
                    resume(j);
                } else if (h.state == none) {
                    const uint64_t touching = tests.forces(j, R, P, min_sep2, fx, fy);
                    make_room();
                    begin(j, Point{fx, fy}, touching);
                }
                fill(j, R, P);
                while (h.state == running) {
                    chains.run(P, finished);
                    fill(j, R, P);
                }
                fx = h.sum.x;
                fy = h.sum.y;
                k = h.touching + h.count;
            } else {
                k = plain ? label_forces(L, j, padding, R, P, min_sep2, fx, fy) : tests.forces(j, R, P, min_sep2, fx, fy);
                if (m > 0) k += plain_background(L, j, padding, P, min_sep2, fx, fy);
            }
            contacts += k;
            double damping;
            if (k == 0) {
                fx = std::fma(A, a[j].x - cx, fx);
                fy = std::fma(A, a[j].y - cy, fy);
                damping = 0.7;
            } else {
                damping = std::fma(static_cast<double>(std::min<uint64_t>(k, 10)), 0.034999999999999996, 0.7);
            }
            const float sc = static_cast<float>((static_cast<double>(L.width[j]) + 0.000001) * damping);
            Point& v = L.velocity[j];
            v.x = std::fma(sc, v.x, fx);
            v.y = std::fma(sc, v.y, fy);
            float px = cx + v.x, py = cy + v.y;
            px = px >= L.bx0 + hwj ? std::min(L.mx - hwj, px) : L.bx0 + hwj;
            py = py >= L.by0 + hhj ? std::min(L.my - hhj, py) : L.by0 + hhj;
            const float ox = px - a[j].x, oy = py - a[j].y;
            const float d = std::sqrt(std::fma(oy, oy, ox * ox));
            const float leash = 2.0f * hwj;
            if (d > leash) {
                px = a[j].x + leash * ox / d;
                py = a[j].y + leash * oy / d;
            }
            const Point before = c[j];
            c[j] = Point{px, py};
            tests.set(j, c[j]);
            if (contacts == 0 || it % 5 == 0) {
                for (int64_t l = 0; l < n; ++l) {
                    if (l == j) continue;
                    if (segments_cross(c[j], a[j], c[l], a[l])) {
                        const Point was = c[l];
                        std::swap(c[j], c[l]);
                        tests.set(j, c[j]);
                        tests.set(l, c[l]);
                        ++contacts;
                        if (m > 0 && !plain) moved(j, l, was, c[l]);
                    }
                }
            }
            if (m > 0 && !plain) moved(j, j, before, c[j]);
            poll();
        }
    }
}

// One Liang-Barsky step: narrows [t0, t1]; false when the segment misses the region.
inline bool clip_test(float p, float q, float& t0, float& t1) {
    if (std::fabs(static_cast<double>(p)) < 1e-12) return q >= 0.0f;
    const float r = q / p;
    if (p > 0.0f) {
        if (r < t0) return false;
        if (r < t1) t1 = r;
    } else {
        if (r > t1) return false;
        if (r > t0) t0 = r;
    }
    return true;
}

// separate_boxes pair by pair, as the definition reads; kept for tests, as its reference.
inline bool plain_separate_boxes(const Layout& L) {
    const int64_t n = L.n;
    Point* c = L.centers;
    const float* hw = L.half_width;
    const float* hh = L.half_height;
    bool result = false;
    for (int sweep = 0; sweep < 200; ++sweep) {
        bool moved = false;
        for (int64_t j = 0; j + 1 < n; ++j) {
            for (int64_t l = j + 1; l < n; ++l) {
                const float dx = c[j].x - c[l].x, dy = c[j].y - c[l].y;
                const float ox = (hw[j] + hw[l]) - std::fabs(dx);
                if (!(ox > 0.0f)) continue;
                const float oy = (hh[j] + hh[l]) - std::fabs(dy);
                if (!(oy > 0.0f)) continue;
                if (ox > oy) {
                    const float sg = dy < 0.0f ? -0.5f : 0.5f;
                    c[j].y += oy * sg;
                    c[l].y -= oy * sg;
                } else {
                    const float sg = dx < 0.0f ? -0.5f : 0.5f;
                    c[j].x += ox * sg;
                    c[l].x -= ox * sg;
                }
                moved = true;
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            c[i].x = clamp_frame(c[i].x, L.bx0, L.mx, hw[i]);
            c[i].y = clamp_frame(c[i].y, L.by0, L.my, hh[i]);
        }
        if (!moved) break;
        result = true;
    }
    return result;
}

// The first l' in [l, n) whose box overlaps box j, by the operations of separate_boxes' test
// a vector of boxes at a time, or -1; the columns hold a vector's width of boxes after the last.
inline int64_t first_overlapping(const float* xs, const float* ys, const float* hw, const float* hh, int64_t j,
                                 int64_t l, int64_t n) {
#ifdef __AVX512F__
    const __m512 xj = _mm512_set1_ps(xs[j]), yj = _mm512_set1_ps(ys[j]);
    const __m512 wj = _mm512_set1_ps(hw[j]), hj = _mm512_set1_ps(hh[j]), zero = _mm512_setzero_ps();
    for (; l < n; l += 16) {
        const __m512 ox = _mm512_sub_ps(_mm512_add_ps(wj, _mm512_loadu_ps(hw + l)),
                                        _mm512_abs_ps(_mm512_sub_ps(xj, _mm512_loadu_ps(xs + l))));
        const __m512 oy = _mm512_sub_ps(_mm512_add_ps(hj, _mm512_loadu_ps(hh + l)),
                                        _mm512_abs_ps(_mm512_sub_ps(yj, _mm512_loadu_ps(ys + l))));
        const unsigned bits = _mm512_cmp_ps_mask(ox, zero, _CMP_GT_OQ) & _mm512_cmp_ps_mask(oy, zero, _CMP_GT_OQ);
        if (bits) return l + __builtin_ctz(bits);
    }
#elif defined(__AVX__)
    const __m256 xj = _mm256_set1_ps(xs[j]), yj = _mm256_set1_ps(ys[j]);
    const __m256 wj = _mm256_set1_ps(hw[j]), hj = _mm256_set1_ps(hh[j]);
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    for (; l < n; l += 8) {
        const __m256 ox = _mm256_sub_ps(_mm256_add_ps(wj, _mm256_loadu_ps(hw + l)),
                                        _mm256_andnot_ps(sign, _mm256_sub_ps(xj, _mm256_loadu_ps(xs + l))));
        const __m256 oy = _mm256_sub_ps(_mm256_add_ps(hj, _mm256_loadu_ps(hh + l)),
                                        _mm256_andnot_ps(sign, _mm256_sub_ps(yj, _mm256_loadu_ps(ys + l))));
        const __m256 both = _mm256_and_ps(_mm256_cmp_ps(ox, zero, _CMP_GT_OQ), _mm256_cmp_ps(oy, zero, _CMP_GT_OQ));
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(both));
        if (bits) return l + __builtin_ctz(bits);
    }
#else
    const __m128 xj = _mm_set1_ps(xs[j]), yj = _mm_set1_ps(ys[j]);
    const __m128 wj = _mm_set1_ps(hw[j]), hj = _mm_set1_ps(hh[j]);
    const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps();
    for (; l < n; l += 4) {
        const __m128 ox = _mm_sub_ps(_mm_add_ps(wj, _mm_loadu_ps(hw + l)), _mm_andnot_ps(sign, _mm_sub_ps(xj, _mm_loadu_ps(xs + l))));
        const __m128 oy = _mm_sub_ps(_mm_add_ps(hj, _mm_loadu_ps(hh + l)), _mm_andnot_ps(sign, _mm_sub_ps(yj, _mm_loadu_ps(ys + l))));
        const __m128 both = _mm_and_ps(_mm_cmpgt_ps(ox, zero), _mm_cmpgt_ps(oy, zero));
        const unsigned bits = static_cast<unsigned>(_mm_movemask_ps(both));
        if (bits) return l + __builtin_ctz(bits);
    }
#endif
    return -1;
}

// Moves overlapping boxes apart (half the smaller overlap each, along its axis); up to 200 sweeps.
// The pairs are visited in order as the definition has it; the search for the next pair that
// overlaps tests a vector of pairs at a time (a pair that does not overlap changes nothing).
template <bool plain = false>
inline bool separate_boxes(const Layout& L) {
    const int64_t n = L.n;
    Point* c = L.centers;
    if (plain) return plain_separate_boxes(L);
    if (n < 2) {
        for (int64_t i = 0; i < n; ++i) {
            c[i].x = clamp_frame(c[i].x, L.bx0, L.mx, L.half_width[i]);
            c[i].y = clamp_frame(c[i].y, L.by0, L.my, L.half_height[i]);
        }
        return false;
    }
    // Coordinates and half sizes by column, padded with a vector's width of boxes that overlap
    // nothing.
    const int64_t padded = n + 16;
    std::vector<float> xs(padded, 0.0f), ys(padded, 0.0f), hw(padded, -INFINITY), hh(padded, -INFINITY);
    for (int64_t i = 0; i < n; ++i) {
        xs[i] = c[i].x;
        ys[i] = c[i].y;
        hw[i] = L.half_width[i];
        hh[i] = L.half_height[i];
    }
    bool result = false;
    for (int sweep = 0; sweep < 200; ++sweep) {
        bool moved = false;
        for (int64_t j = 0; j + 1 < n; ++j) {
            int64_t l = j + 1;
            while (l < n) {
                const int64_t hit = first_overlapping(xs.data(), ys.data(), hw.data(), hh.data(), j, l, n);
                if (hit < 0) break;
                l = hit;
                const float dx = xs[j] - xs[l], dy = ys[j] - ys[l];
                const float ox = (hw[j] + hw[l]) - std::fabs(dx);
                const float oy = (hh[j] + hh[l]) - std::fabs(dy);
                if (ox > oy) {
                    const float sg = dy < 0.0f ? -0.5f : 0.5f;
                    ys[j] += oy * sg;
                    ys[l] -= oy * sg;
                } else {
                    const float sg = dx < 0.0f ? -0.5f : 0.5f;
                    xs[j] += ox * sg;
                    xs[l] -= ox * sg;
                }
                moved = true;
                ++l;
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            xs[i] = clamp_frame(xs[i], L.bx0, L.mx, hw[i]);
            ys[i] = clamp_frame(ys[i], L.by0, L.my, hh[i]);
        }
        if (!moved) break;
        result = true;
    }
    for (int64_t i = 0; i < n; ++i) c[i] = Point{xs[i], ys[i]};
    return result;
}

// A y in 16 bits: floor((y - y0) * scale), clamped to [0, 32767] (-1 below y0); it never falls
// as y grows.
inline int16_t coarse_y(float y, double y0, double scale) {
    const double t = std::floor((static_cast<double>(y) - y0) * scale);
    if (!(t >= 0.0)) return t < 0.0 ? -1 : 0;
    return static_cast<int16_t>(std::min(t, 32767.0));
}

// The first position in [b, end) whose value lies in [lo, hi], or end; values are read up to a
// vector's width past `end`.
inline int64_t first_in_range(const int16_t* v, int64_t b, int64_t end, int16_t lo, int16_t hi) {
#ifdef __AVX2__
    const __m256i below = _mm256_set1_epi16(static_cast<int16_t>(lo - 1)), top = _mm256_set1_epi16(hi);
    for (; b < end; b += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + b));
        const __m256i in = _mm256_andnot_si256(_mm256_cmpgt_epi16(x, top), _mm256_cmpgt_epi16(x, below));
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(in));
        if (bits) return std::min(end, b + __builtin_ctz(bits) / 2);
    }
#else
    const __m128i below = _mm_set1_epi16(static_cast<int16_t>(lo - 1)), top = _mm_set1_epi16(hi);
    for (; b < end; b += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + b));
        const __m128i in = _mm_andnot_si128(_mm_cmpgt_epi16(x, top), _mm_cmpgt_epi16(x, below));
        const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(in));
        if (bits) return std::min(end, b + __builtin_ctz(bits) / 2);
    }
#endif
    return end;
}

// Moves box centre (cx, cy) off a point at offset (dx, dy) inside it, by the whole overlap along
// the axis of the smaller overlap.
inline void push_off_point(float& cx, float& cy, float dx, float dy, float hw, float hh) {
    const float ox = hw - std::fabs(dx), oy = hh - std::fabs(dy);
    if (ox > oy) cy += dy >= 0.0f ? oy : -oy;
    else cx += dx >= 0.0f ? ox : -ox;
}

// Deterministic repairs until a whole pass changes nothing (at most 6n + 6 passes): crossing
// leader lines exchange places, boxes leave other labels' lines, labelled and background points,
// keep `padding` from their own point, and overlapping boxes are separated last. `ends` receives
// the leader-line ends of the padded boxes. Returns whether the last separation moved a box;
// `converged` tells whether the last pass changed nothing (rather than the pass limit ending it);
// `after_pass()` runs at the end of every pass.
struct NoHook {
    void operator()() const {}
};
template <bool plain = false, class Hook = NoHook>
bool clean_up_layout(const Layout& L, float padding, Point* ends, bool* converged = nullptr, Hook&& after_pass = {}) {
    const int64_t n = L.n, m = L.m;
    Point* c = L.centers;
    const Point* a = L.anchors;
    const float* hw = L.half_width;
    const float* hh = L.half_height;
    auto end_of = [&](int64_t i) {
        return Point{clamp_to_box(a[i].x, c[i].x, hw[i]), clamp_to_box(a[i].y, c[i].y, hh[i])};
    };
    const uint64_t limit = 6 * static_cast<uint64_t>(n) + 6;
    uint64_t passes = 0;
    // The background's y, coarsely, in 16 bits: a box covers a point only if the point's coarse y
    // lies in the box's coarse y-range, and the scan reads two bytes a point until one does.
    std::vector<int16_t> yq;
    double y0 = 0.0, y_scale = 0.0;
    if (m > 0 && !plain) {
        float lo = L.scatter[0].y, hi = lo;
        for (int64_t b = 1; b < m; ++b) {
            lo = std::min(lo, L.scatter[b].y);
            hi = std::max(hi, L.scatter[b].y);
        }
        y0 = lo;
        if (static_cast<double>(hi) > y0) y_scale = 32000.0 / (static_cast<double>(hi) - y0);
        // After the last point, a vector's width that no range holds.
        yq.assign(m + 16, INT16_MIN);
        for (int64_t b = 0; b < m; ++b) yq[b] = coarse_y(L.scatter[b].y, y0, y_scale);
    }
    bool moved = false;
    for (;;) {
        bool changed = false;
        for (int64_t i = 0; i < n; ++i) ends[i] = end_of(i);
        // Crossing leader lines exchange their boxes.
        for (int64_t j = 0; j + 1 < n; ++j) {
            for (int64_t l = j + 1; l < n; ++l) {
                if (segments_cross(a[j], ends[j], a[l], ends[l])) {
                    std::swap(c[j], c[l]);
                    ends[j] = end_of(j);
                    ends[l] = end_of(l);
                    changed = true;
                }
            }
        }
        // Boxes off the leader lines of other labels.
        for (int64_t l = 0; l < n; ++l) {
            const float ax = a[l].x, ay = a[l].y, ex = ends[l].x, ey = ends[l].y;
            const float lx = ex - ax, ly = ey - ay;
            const float len = std::sqrt(std::fma(ly, ly, lx * lx));
            if (!(static_cast<double>(len) >= 1e-6)) continue;
            const float x_lo = std::min(ex, ax), x_hi = std::max(ex, ax);
            const float y_lo = std::min(ey, ay), y_hi = std::max(ey, ay);
            const float nx = (ay - ey) / len, ny = (ex - ax) / len;
            for (int64_t k = 0; k < n; ++k) {
                if (k == l) continue;
                const float left = c[k].x - hw[k], right = c[k].x + hw[k];
                const float bottom = c[k].y - hh[k], top = c[k].y + hh[k];
                if (static_cast<double>(left) - 0.5 > x_hi || x_lo > right + 0.5f ||
                    static_cast<double>(bottom) - 0.5 > y_hi || y_lo > top + 0.5f)
                    continue;
                float t0 = 0.0f, t1 = 1.0f;
                if (!clip_test(ax - ex, ax - (left - 0.5f), t0, t1)) continue;
                if (!clip_test(ex - ax, (right + 0.5f) - ax, t0, t1)) continue;
                if (!clip_test(ay - ey, ay - (bottom - 0.5f), t0, t1)) continue;
                if (!clip_test(ey - ay, (top + 0.5f) - ay, t0, t1)) continue;
                if (!(t1 > t0)) continue;
                const float s = std::fma(nx, c[k].x - ax, ny * (c[k].y - ay));
                const float r = std::fabs(nx * hw[k]) + std::fabs(ny * hh[k]);
                const float pen = (r + 1.5f) - std::fabs(s);
                if (pen > 0.0f) {
                    const float shift = s < 0.0f ? -pen : pen;
                    c[k].x = std::fma(nx, shift, c[k].x);
                    c[k].y = std::fma(ny, shift, c[k].y);
                    changed = true;
                }
            }
        }
        // Boxes off points.
        for (int64_t k = 0; k < n; ++k) {
            const float hwk = hw[k], hhk = hh[k];
            for (int64_t p = 0; p < n; ++p) {
                if (p == k) continue;
                const float dx = c[k].x - a[p].x, dy = c[k].y - a[p].y;
                if (hwk > std::fabs(dx) && hhk > std::fabs(dy)) {
                    push_off_point(c[k].x, c[k].y, dx, dy, hwk, hhk);
                    changed = true;
                }
            }
            if (m > 0 && plain) {
                const Point* sc = L.scatter;
                for (int64_t b = first_at_or_right_of(sc, m, c[k].x - hwk); b < m; ++b) {
                    const float dx = c[k].x - sc[b].x;
                    if (dx < -hwk) break;
                    if (dx > hwk) continue;
                    const float dy = c[k].y - sc[b].y;
                    if (std::fabs(dy) >= hhk) continue;
                    push_off_point(c[k].x, c[k].y, dx, dy, hwk, hhk);
                    changed = true;
                }
            } else if (m > 0) {
                // In x order from the first point not left of the box, until one lies right of it
                // (cx - x falls as x grows: the points from `stop` on); points the box has moved
                // right of are passed over. Only the points whose coarse y lies in the box's
                // coarse y-range can be covered; the others are passed over untested.
                const Point* sc = L.scatter;
                float cx = c[k].x, cy = c[k].y;
                int64_t b = first_at_or_right_of(sc, m, cx - hwk);
                int64_t stop = b;
                auto not_right = [&](const Point& p) { return !(cx - p.x < -hwk); };
                // The first point from b on that is right of the box, searched from where it was
                // (the box moves a little at a time).
                auto find_stop = [&] {
                    if (stop < b) stop = b;
                    if (stop > b && !not_right(sc[stop - 1])) {
                        stop = std::partition_point(sc + b, sc + stop, not_right) - sc;
                    } else if (stop < m && not_right(sc[stop])) {
                        int64_t lo = stop + 1, step = 1;
                        while (lo < m && not_right(sc[std::min(m, lo + step) - 1])) {
                            lo = std::min(m, lo + step);
                            step *= 2;
                        }
                        stop = std::partition_point(sc + lo, sc + std::min(m, lo + step), not_right) - sc;
                    }
                };
                int16_t qlo = 0, qhi = -1;
                auto y_range = [&] {
                    if (std::isfinite(cy) && std::isfinite(hhk)) {
                        // A hundredth of a pixel, and a part relative to the coordinates, cover
                        // the rounding of cy - y and of the range's ends.
                        const float e = 1e-2f + 1e-6f * (std::fabs(cy) + std::fabs(hhk));
                        qlo = coarse_y((cy - hhk) - e, y0, y_scale);
                        qhi = coarse_y((cy + hhk) + e, y0, y_scale);
                    } else {
                        qlo = INT16_MIN + 1;  // every point
                        qhi = INT16_MAX;
                    }
                };
                find_stop();
                y_range();
                for (;;) {
                    const int64_t q = first_in_range(yq.data(), b, stop, qlo, qhi);
                    if (q >= stop) break;
                    b = q + 1;
                    const float dx = cx - sc[q].x;
                    if (dx > hwk) continue;
                    const float dy = cy - sc[q].y;
                    if (std::fabs(dy) >= hhk) continue;
                    push_off_point(c[k].x, c[k].y, dx, dy, hwk, hhk);
                    changed = true;
                    // The rest against the box where it now stands.
                    cx = c[k].x;
                    cy = c[k].y;
                    find_stop();
                    y_range();
                }
            }
            const float dx = c[k].x - a[k].x, dy = c[k].y - a[k].y;
            if (hwk + padding > std::fabs(dx) && hhk + padding > std::fabs(dy)) {
                const Point cand[4] = {{a[k].x + hwk + padding, c[k].y},
                                       {a[k].x - hwk - padding, c[k].y},
                                       {c[k].x, a[k].y + hhk + padding},
                                       {c[k].x, a[k].y - hhk - padding}};
                int best = -1;
                float best_dist = 0.0f;
                for (int t = 0; t < 4; ++t) {
                    const Point& q = cand[t];
                    if (!(q.x - hwk >= L.bx0 && q.x + hwk <= L.mx && q.y - hhk >= L.by0 && q.y + hhk <= L.my))
                        continue;
                    const float dist = std::fabs(q.y - c[k].y) + std::fabs(q.x - c[k].x);
                    if (best < 0 || dist < best_dist) {
                        best = t;
                        best_dist = dist;
                    }
                }
                if (best >= 0) {
                    c[k] = cand[best];
                    changed = true;
                }
            }
        }
        moved = separate_boxes<plain>(L);
        ++passes;
        after_pass();
        if (!(moved || changed) || passes >= limit) {
            if (converged) *converged = !(moved || changed);
            break;
        }
    }
    return moved;
}

// The leader line of label i as drawn: from its point to the nearest point of its text box (the
// box less `box_padding`).
inline Point drawn_end(const Layout& L, float box_padding, int64_t i) {
    const Point* c = L.centers;
    const Point* a = L.anchors;
    return Point{clamp_to_box(a[i].x, c[i].x, L.half_width[i] - box_padding),
                 clamp_to_box(a[i].y, c[i].y, L.half_height[i] - box_padding)};
}

// The orientation of r against the line p-q (twice the signed area of the triangle), in double.
inline double orient(Point p, Point q, Point r) {
    return (static_cast<double>(q.x) - p.x) * (static_cast<double>(r.y) - p.y) -
           (static_cast<double>(q.y) - p.y) * (static_cast<double>(r.x) - p.x);
}

// What a reader must not see, counted on the layout as drawn: pairs of overlapping text boxes
// (the boxes less `box_padding`), labelled points inside a text box, and pairs of crossing leader
// lines. `ends` is scratch for the n drawn line ends.
inline int64_t count_defects(const Layout& L, float box_padding, std::vector<Point>& ends) {
    const int64_t n = L.n;
    const Point* c = L.centers;
    const Point* a = L.anchors;
    auto tw = [&](int64_t i) { return L.half_width[i] - box_padding; };
    auto th = [&](int64_t i) { return L.half_height[i] - box_padding; };
    ends.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ends[i] = drawn_end(L, box_padding, i);
    int64_t defects = 0;
    for (int64_t j = 0; j < n; ++j) {
        const Point aj = a[j], ej = ends[j];
        const float jx0 = std::min(aj.x, ej.x), jx1 = std::max(aj.x, ej.x);
        const float jy0 = std::min(aj.y, ej.y), jy1 = std::max(aj.y, ej.y);
        for (int64_t l = j + 1; l < n; ++l) {
            if ((tw(j) + tw(l)) - std::fabs(c[j].x - c[l].x) > 0.0f && (th(j) + th(l)) - std::fabs(c[j].y - c[l].y) > 0.0f)
                ++defects;
            // Lines whose extents are apart cannot cross.
            const Point al = a[l], el = ends[l];
            if (std::max(al.x, el.x) < jx0 || std::min(al.x, el.x) > jx1 || std::max(al.y, el.y) < jy0 ||
                std::min(al.y, el.y) > jy1)
                continue;
            if (orient(aj, ej, al) * orient(aj, ej, el) < 0.0 && orient(al, el, aj) * orient(al, el, ej) < 0.0)
                ++defects;
        }
        for (int64_t p = 0; p < n; ++p)
            if (tw(j) > std::fabs(c[j].x - a[p].x) && th(j) > std::fabs(c[j].y - a[p].y)) ++defects;
    }
    return defects;
}

}  // namespace olmar::labels
