// Label layout in display pixels: the force simulation and the clean-up passes. Plain C++ over
// float32 arrays, no Python; everything runs on the calling thread in index order, so a layout is
// a pure function of its inputs. Where an operation is fused (std::fma) or formed in double
// precision, that is part of the arithmetic and must stay as written.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The background in horizontal bands, each holding its points in the global x order. A window
// query visits exactly the points that a scan of the x-sorted background over the window's
// x-range would accept by their y, in the same order, but reads only the bands the window's
// y-range meets.
class YBands {
public:
    YBands(const Point* scatter, int64_t m, const float* half_height, int64_t n, float padding) : s_(scatter) {
        if (m == 0) return;
        float lo = scatter[0].y, hi = scatter[0].y;
        for (int64_t b = 1; b < m; ++b) {
            lo = std::min(lo, scatter[b].y);
            hi = std::max(hi, scatter[b].y);
        }
        // About two bands per window half-height, and never so many that empty bands dominate.
        float h = 0.0f;
        for (int64_t i = 0; i < n; ++i) h = std::max(h, half_height[i] + std::fabs(padding));
        h *= 0.5f;
        const double range = static_cast<double>(hi) - lo;
        double count = h > 0.0f ? std::ceil(range / h) : 1.0;
        count = std::clamp(count, 1.0, static_cast<double>(std::min<int64_t>(4096, std::max<int64_t>(1, m / 8))));
        nb_ = static_cast<int64_t>(count);
        y0_ = lo;
        inv_ = range > 0.0 ? nb_ / range : 0.0;
        start_.assign(static_cast<size_t>(nb_) + 1, 0);
        for (int64_t b = 0; b < m; ++b) ++start_[band_of(scatter[b].y) + 1];
        for (int64_t k = 0; k < nb_; ++k) start_[k + 1] += start_[k];
        index_.resize(static_cast<size_t>(m));
        x_.resize(static_cast<size_t>(m));
        y_.resize(static_cast<size_t>(m));
        scratch_.resize(static_cast<size_t>(m));
        std::vector<int64_t> fill(start_.begin(), start_.end() - 1);
        for (int64_t b = 0; b < m; ++b) {
            const int64_t k = fill[band_of(scatter[b].y)]++;
            index_[k] = b;
            x_[k] = scatter[b].x;
            y_[k] = scatter[b].y;
        }
    }

    // Calls fn(point) for every background point b, in ascending order of b, with
    // cx - wx <= b.x, !(cx - b.x < -wx) and !(cy - b.y < -wy || cy - b.y > wy).
    template <class Fn>
    void visit(float cx, float cy, float wx, float wy, Fn&& fn) {
        if (nb_ == 0) return;
        // One band of slack on each side absorbs the rounding of the band arithmetic.
        const int64_t k0 = std::max<int64_t>(band_of_unclamped(cy - wy) - 1, 0);
        const int64_t k1 = std::min<int64_t>(band_of_unclamped(cy + wy) + 1, nb_ - 1);
        if (k0 > k1) return;
        constexpr int max_runs = 64;
        int64_t pos[max_runs], end[max_runs];
        int runs = 0;
        const float x_lo = cx - wx;
        for (int64_t k = k0; k <= k1; ++k) {
            const float* xb = x_.data() + start_[k];
            const float* xe = x_.data() + start_[k + 1];
            const float* a = std::lower_bound(xb, xe, x_lo);
            const float* e = std::partition_point(a, xe, [&](float x) { return !(cx - x < -wx); });
            // The run's points that pass the y test, compacted in place in the scratch table.
            const int64_t first = a - x_.data(), last = e - x_.data();
            int64_t kept = first;
            for (int64_t q = first; q < last; ++q) {
                const float dy = cy - y_[q];
                scratch_[kept] = index_[q];
                kept += !(dy < -wy || dy > wy);
            }
            if (kept == first) continue;
            if (runs == max_runs) {  // cannot happen with bands at least half a window high
                emit(runs, pos, end, fn);
                runs = 0;
            }
            pos[runs] = first;
            end[runs] = kept;
            ++runs;
        }
        emit(runs, pos, end, fn);
    }

private:
    int64_t band_of_unclamped(float y) const {
        const double t = std::floor((static_cast<double>(y) - y0_) * inv_);
        if (!(t > -2.0)) return -2;
        if (t > static_cast<double>(nb_) + 1.0) return nb_ + 1;
        return static_cast<int64_t>(t);
    }
    int64_t band_of(float y) const { return std::clamp<int64_t>(band_of_unclamped(y), 0, nb_ - 1); }

    // Merges the runs by global index (the bands are disjoint, so no index repeats).
    template <class Fn>
    void emit(int runs, int64_t* pos, int64_t* end, Fn& fn) const {
        while (runs > 0) {
            int best = 0;
            for (int r = 1; r < runs; ++r)
                if (scratch_[pos[r]] < scratch_[pos[best]]) best = r;
            fn(s_[scratch_[pos[best]]]);
            if (++pos[best] == end[best]) {
                pos[best] = pos[runs - 1];
                end[best] = end[runs - 1];
                --runs;
            }
        }
    }

    const Point* s_;
    int64_t nb_ = 0;
    double y0_ = 0.0, inv_ = 0.0;
    std::vector<int64_t> start_;  // band k holds positions start_[k] .. start_[k + 1] - 1
    std::vector<int64_t> index_;  // global index of each position
    std::vector<float> x_, y_;    // its coordinates
    std::vector<int64_t> scratch_;  // per query: global indices of the points that pass the y test
};

// The force simulation: boxes that touch a box or come within `padding` of a point are pushed
// away, an untouched box is pulled towards its point; boxes stay in the frame and within one box
// width of their point; labels whose leader segments cross exchange places.
inline void force_layout(const Layout& L, float padding, float attraction, float repulsion, float min_sep2,
                         uint32_t max_iter) {
    const int64_t n = L.n, m = L.m;
    Point* c = L.centers;
    const Point* a = L.anchors;
    const float* hw = L.half_width;
    const float* hh = L.half_height;
    YBands bands(L.scatter, m, L.half_height, n, padding);

    uint64_t contacts = 1;
    uint32_t it = 0;
    float A = attraction, R = repulsion;
    while (contacts != 0 && it < max_iter) {
        A *= 0.9999f;
        R *= 0.99999f;
        ++it;
        contacts = 0;
        const float P = (padding * 100.0f) * R;
        for (int64_t j = 0; j < n; ++j) {
            const float cx = c[j].x, cy = c[j].y;
            const float hwj = hw[j], hhj = hh[j];
            float fx = 0.0f, fy = 0.0f;
            uint64_t k = 0;
            for (int64_t l = 0; l < n; ++l) {
                if (l == j) continue;
                const float dx = cx - c[l].x;
                if (!(hw[l] + hwj > std::fabs(dx))) continue;
                const float dy = cy - c[l].y;
                if (hhj + hh[l] > std::fabs(dy)) {
                    add_repulsion(dx, dy, R, min_sep2, fx, fy);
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
            if (m > 0) {
                bands.visit(cx, cy, wx, wy, [&](const Point& p) {
                    const float dx = cx - p.x;
                    const float dy = cy - p.y;
                    if (within_padding(dx, dy, hwj, hhj, padding)) {
                        add_repulsion(dx, dy, P, min_sep2, fx, fy);
                        ++k;
                    }
                });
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
            c[j] = Point{px, py};
            if (contacts == 0 || it % 5 == 0) {
                for (int64_t l = 0; l < n; ++l) {
                    if (l == j) continue;
                    if (segments_cross(c[j], a[j], c[l], a[l])) {
                        std::swap(c[j], c[l]);
                        ++contacts;
                    }
                }
            }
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

// Moves overlapping boxes apart (half the smaller overlap each, along its axis); up to 200 sweeps.
inline bool separate_boxes(const Layout& L) {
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
template <class Hook = NoHook>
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
            if (m > 0) {
                const Point* s = L.scatter;
                for (int64_t b = first_at_or_right_of(s, m, c[k].x - hwk); b < m; ++b) {
                    const float dx = c[k].x - s[b].x;
                    if (dx < -hwk) break;
                    // The box may have moved right of points the scan started from.
                    if (dx > hwk) continue;
                    const float dy = c[k].y - s[b].y;
                    if (std::fabs(dy) >= hhk) continue;
                    push_off_point(c[k].x, c[k].y, dx, dy, hwk, hhk);
                    changed = true;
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
        moved = separate_boxes(L);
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

// Whether the drawn leader lines of labels j and l cross properly (orientations in double).
inline bool drawn_lines_cross(const Layout& L, float box_padding, int64_t j, int64_t l) {
    auto orient = [](Point p, Point q, Point r) {
        return (static_cast<double>(q.x) - p.x) * (static_cast<double>(r.y) - p.y) -
               (static_cast<double>(q.y) - p.y) * (static_cast<double>(r.x) - p.x);
    };
    const Point* a = L.anchors;
    const Point ej = drawn_end(L, box_padding, j), el = drawn_end(L, box_padding, l);
    return orient(a[j], ej, a[l]) * orient(a[j], ej, el) < 0.0 && orient(a[l], el, a[j]) * orient(a[l], el, ej) < 0.0;
}

// What a reader must not see, counted on the layout as drawn: pairs of overlapping text boxes
// (the boxes less `box_padding`), labelled points inside a text box, and pairs of crossing leader
// lines.
inline int64_t count_defects(const Layout& L, float box_padding) {
    const int64_t n = L.n;
    const Point* c = L.centers;
    const Point* a = L.anchors;
    auto tw = [&](int64_t i) { return L.half_width[i] - box_padding; };
    auto th = [&](int64_t i) { return L.half_height[i] - box_padding; };
    int64_t defects = 0;
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t l = j + 1; l < n; ++l) {
            if ((tw(j) + tw(l)) - std::fabs(c[j].x - c[l].x) > 0.0f && (th(j) + th(l)) - std::fabs(c[j].y - c[l].y) > 0.0f)
                ++defects;
            if (drawn_lines_cross(L, box_padding, j, l)) ++defects;
        }
        for (int64_t p = 0; p < n; ++p)
            if (tw(j) > std::fabs(c[j].x - a[p].x) && th(j) > std::fabs(c[j].y - a[p].y)) ++defects;
    }
    return defects;
}

// Last repairs of what a reader would see: labels whose drawn lines cross exchange places, and a
// box over a labelled point moves just off it (to the nearest side that stays in the frame).
// A change is kept only when it lowers the defect count, so this ends.
inline void repair_visible_defects(const Layout& L, float box_padding) {
    const int64_t n = L.n;
    Point* c = L.centers;
    const Point* a = L.anchors;
    const float* hw = L.half_width;
    const float* hh = L.half_height;
    int64_t current = count_defects(L, box_padding);
    auto keep_if_better = [&]() {
        const int64_t d = count_defects(L, box_padding);
        if (d >= current) return false;
        current = d;
        return true;
    };
    for (bool improved = true; improved && current > 0;) {
        improved = false;
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t l = j + 1; l < n; ++l) {
                if (!drawn_lines_cross(L, box_padding, j, l)) continue;
                std::swap(c[j], c[l]);
                if (keep_if_better()) improved = true;
                else std::swap(c[j], c[l]);
            }
        }
        for (int64_t k = 0; k < n; ++k) {
            for (int64_t p = 0; p < n; ++p) {
                const float tw = hw[k] - box_padding, th = hh[k] - box_padding;
                if (!(tw > std::fabs(c[k].x - a[p].x) && th > std::fabs(c[k].y - a[p].y))) continue;
                Point cand[4] = {{a[p].x + hw[k], c[k].y}, {a[p].x - hw[k], c[k].y},
                                 {c[k].x, a[p].y + hh[k]}, {c[k].x, a[p].y - hh[k]}};
                int order[4] = {0, 1, 2, 3};
                float dist[4];
                for (int t = 0; t < 4; ++t) {
                    cand[t].x = clamp_frame(cand[t].x, L.bx0, L.mx, hw[k]);
                    cand[t].y = clamp_frame(cand[t].y, L.by0, L.my, hh[k]);
                    dist[t] = std::fabs(cand[t].x - c[k].x) + std::fabs(cand[t].y - c[k].y);
                }
                std::stable_sort(order, order + 4, [&](int u, int v) { return dist[u] < dist[v]; });
                const Point was = c[k];
                bool moved = false;
                for (int t = 0; t < 4 && !moved; ++t) {
                    c[k] = cand[order[t]];
                    moved = keep_if_better();
                }
                if (moved) improved = true;
                else c[k] = was;
            }
        }
    }
}

}  // namespace olmar::labels
