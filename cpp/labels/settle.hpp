// The last step of a layout. What a reader sees must hold no overlapping texts, no text outside
// the axes, no labelled point under a text and no crossing leader lines, also in a figure saved at
// another dpi, whose texts come out a few pixels wider or narrower than measured. The force
// simulation and the clean-up passes get there in most scenes but guarantee none of it; this step
// does wherever it finds room. Each label keeps a clearance around its text: the box padding, as
// the layout's rules keep it (padded boxes apart and inside the axes, labelled points off the
// padded boxes). The step keeps the labels that are clear of one another among themselves, taking
// out as few as it can, and puts each label taken out back at the best free place: one where its
// text, with its clearance, and its line break nothing against the labels placed so far. Every
// placement keeps the placed set clear, so when every label finds a place the layout keeps the
// whole clearance. A label without a free place may move up to two placed labels aside (and they
// one more each); labels that still find none go first in another round. Where the room is too
// cut up, labels are laid out afresh on rows of equal slots between the points, each slot given
// to a label so that the lines are shortest in total, which leaves no two lines crossing, and
// settled from there. A label that finds no place with the whole clearance takes one with less,
// step by step down to a hundredth of a pixel; labels that find no place even so stay where they
// stood. Both are counted for the caller to report.
//
// Geometry is in display pixels and double precision, on the single-precision centres and line
// ends that the drawing uses, with a margin against the rounding of the drawing itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <tuple>
#include <vector>

#include "layout.hpp"

namespace olmar::labels {

// What settling could not do: labels that found no place clear of the others, their points and
// their lines, and labels that found one only with less than the whole clearance.
struct Settled {
    int64_t without_place = 0;
    int64_t closer = 0;
    bool operator<(const Settled& o) const {
        return without_place < o.without_place || (without_place == o.without_place && closer < o.closer);
    }
    bool none() const { return without_place == 0 && closer == 0; }
};

class Settler {
public:
    // `box_padding` is the padding included in the half sizes of L: the clearance each text keeps
    // from the other texts' clearances, from the labelled points and from the frame's edges.
    // `padding` is the clearance that the clean-up keeps between a box and its own point.
    Settler(const Layout& L, float box_padding, float padding)
        : L_(L), n_(L.n), full_(std::max(0.0f, box_padding)),
          padding_(std::max(0.0f, padding)), placed_(L.n, 1), gap_(L.n, full_), ends_(L.n), tw_(L.n), th_(L.n),
          words_((2 * L.n + 63) / 64) {
        for (int64_t i = 0; i < n_; ++i) {
            tw_[i] = std::max(0.0f, L.half_width[i] - box_padding);
            th_[i] = std::max(0.0f, L.half_height[i] - box_padding);
        }
        for (int64_t i = 0; i < n_; ++i) ends_[i] = end_of(i, L_.centers[i]);
        build_density();
    }

    // Settles the layout in place.
    template <class Poll>
    Settled run(Poll&& poll) {
        if (n_ == 0) return {};
        const std::vector<Point> start(L_.centers, L_.centers + n_);
        Settled left = settle(full_, poll);
        if (left.none()) return left;
        std::vector<Point> best(L_.centers, L_.centers + n_);
        std::vector<uint8_t> best_placed = placed_;
        auto keep_if_better = [&](Settled now) {
            if (now < left) {
                left = now;
                best.assign(L_.centers, L_.centers + n_);
                best_placed = placed_;
            }
        };
        // Labels without a place: the whole clearance of the labels placed first may take the room
        // that all would find with less. The least clearance first: where even that leaves labels
        // without a place, more would not place them; where it places all, more may keep more
        // labels at the whole clearance.
        if (left.without_place > 0) {
            const std::vector<double> less = less_clearances();
            for (auto c = less.rbegin(); c != less.rend(); ++c) {
                std::copy(start.begin(), start.end(), L_.centers);
                const Settled now = settle(*c, poll);
                keep_if_better(now);
                if (now.without_place > 0) break;
            }
        }
        // Crowded: the free room is cut up by the texts where the simulation left them. Labels on
        // rows of equal slots packed between the points, each slot given to a label so that the
        // lines are shortest in total (which leaves no two lines crossing), use the room far
        // better; the widest clearance at which that works is kept, less than the whole only while
        // labels find no place at all.
        const double TW = *std::max_element(tw_.begin(), tw_.end()), TH = *std::max_element(th_.begin(), th_.end());
        std::vector<double> clearances{full_};
        for (double c : {1.0, 0.5, 0.25, 0.125, margin})
            if (c < full_) clearances.push_back(c);
        for (double clearance : clearances) {
            if (left.none() || (clearance < full_ && left.without_place == 0)) break;
            if (slot_layout(TW, TH, clearance, poll)) keep_if_better(settle(clearance, poll));
        }
        std::copy(best.begin(), best.end(), L_.centers);
        placed_ = best_placed;
        for (int64_t i = 0; i < n_; ++i) ends_[i] = end_of(i, L_.centers[i]);
        if (left.closer > 0) left.closer = widen(poll);
        return left;
    }

private:
    // Margin kept against the rounding of the drawing: a label is placed this far beyond what its
    // clearance asks, and lines keep this far apart.
    static constexpr double margin = 0.01;
    // What the tests of a clearance forgive: the single-precision rounding of positions that the
    // clean-up passes computed, far below any clearance a reader could see.
    static constexpr double slack = 1e-3;

    // The clearances below the whole that a label without room tries, widest first.
    std::vector<double> less_clearances() const {
        std::vector<double> out;
        for (double c : {1.0, margin})
            if (c < full_) out.push_back(c);
        return out;
    }

    // From the layout as it stands, every label asking for `clearance`: takes out as few labels
    // as keeps the rest clear and puts them back at free places, in rounds that put the labels
    // without a place first; the labels that find none try again with less clearance, step by
    // step. The labels that find no place stay where they stood.
    template <class Poll>
    Settled settle(double clearance, Poll&& poll) {
        std::fill(placed_.begin(), placed_.end(), 1);
        std::fill(gap_.begin(), gap_.end(), clearance);
        for (int64_t i = 0; i < n_; ++i) ends_[i] = end_of(i, L_.centers[i]);
        const std::vector<int64_t> order = take_out(poll);
        Settled left;
        if (!order.empty()) {
            const std::vector<Point> start(L_.centers, L_.centers + n_);
            std::vector<int64_t> failed = place_in_rounds(order, poll);
            for (double less : less_clearances()) {
                if (failed.empty()) break;
                if (less >= clearance) continue;
                for (int64_t i : failed) gap_[i] = less;
                failed = place_in_rounds(failed, poll, 1);
            }
            for (int64_t i : failed) L_.centers[i] = start[i];
            left.without_place = static_cast<int64_t>(failed.size());
        }
        for (int64_t i = 0; i < n_; ++i) ends_[i] = end_of(i, L_.centers[i]);
        std::fill(gap_.begin(), gap_.end(), full_);
        for (int64_t i = 0; i < n_; ++i) left.closer += placed_[i] && !keeps_whole_clearance(i);
        return left;
    }

    // Whether placed label i keeps the whole clearance from the frame's edges, the labelled
    // points and the other placed labels' clearances (every label asking for the whole).
    bool keeps_whole_clearance(int64_t i) const {
        if (!clear_alone(i, L_.centers[i])) return false;
        for (int64_t j = 0; j < n_; ++j)
            if (j != i && placed_[j] && !texts_apart(i, L_.centers[i], j)) return false;
        return true;
    }

    // Moves each placed label short of the whole clearance, in index order, to the best free
    // place that keeps it from every placed label, where there is one. A move breaks nothing,
    // so the labels short of it only become fewer; returns their number.
    template <class Poll>
    int64_t widen(Poll&& poll) {
        std::fill(gap_.begin(), gap_.end(), full_);
        for (int64_t i = 0; i < n_; ++i) {
            if (!placed_[i] || keeps_whole_clearance(i)) continue;
            placed_[i] = 0;
            Point where;
            if (best_place(i, where)) put(i, where);
            else placed_[i] = 1;
            poll();
        }
        int64_t closer = 0;
        for (int64_t i = 0; i < n_; ++i) closer += placed_[i] && !keeps_whole_clearance(i);
        return closer;
    }

    // Puts the labels of `order`, which are not placed, at free places, in rounds that put the
    // labels without a place first; keeps the round that places most and returns the labels it
    // left out, not placed.
    template <class Poll>
    std::vector<int64_t> place_in_rounds(std::vector<int64_t> order, Poll&& poll, int rounds = 4) {
        const std::vector<Point> start(L_.centers, L_.centers + n_);
        const std::vector<uint8_t> kept = placed_;
        std::vector<Point> best_centres;
        std::vector<int64_t> best_failed;
        bool have_best = false;
        for (int round = 0; round < rounds; ++round) {
            std::copy(start.begin(), start.end(), L_.centers);
            placed_ = kept;
            for (int64_t i = 0; i < n_; ++i) ends_[i] = end_of(i, L_.centers[i]);
            std::vector<int64_t> failed;
            int budget = 64;
            for (int64_t i : order) {
                if (!place(i) && !place_displacing(i, 1, budget, poll)) failed.push_back(i);
                poll();
            }
            const bool better = !have_best || failed.size() < best_failed.size();
            if (better) {
                have_best = true;
                best_failed = failed;
                best_centres.assign(L_.centers, L_.centers + n_);
            }
            if (failed.empty() || !better) break;
            // The labels that found no place go first next time.
            std::vector<int64_t> next = failed;
            for (int64_t i : order)
                if (std::find(failed.begin(), failed.end(), i) == failed.end()) next.push_back(i);
            if (next == order) break;
            order = next;
        }
        std::copy(best_centres.begin(), best_centres.end(), L_.centers);
        placed_ = kept;
        for (int64_t i : order) placed_[i] = 1;
        for (int64_t i : best_failed) placed_[i] = 0;
        for (int64_t i = 0; i < n_; ++i) ends_[i] = end_of(i, L_.centers[i]);
        return best_failed;
    }

    // Slots of half sizes (TW, TH) on a row centred at y, packed from the left between the
    // points (packing each slot as far left as it goes fits the most), each slot's text keeping
    // `clearance` from the points, the frame's edges and the next slot's clearance.
    void row_slots(double TW, double TH, double clearance, double y, std::vector<double>& out) const {
        const double reach_x = TW + clearance + margin, reach_y = TH + clearance + margin;
        row_x_.clear();
        for (int64_t p = 0; p < n_; ++p)
            if (std::fabs(static_cast<double>(L_.anchors[p].y) - y) < reach_y) row_x_.push_back(L_.anchors[p].x);
        std::sort(row_x_.begin(), row_x_.end());
        out.clear();
        double x = L_.bx0 + reach_x;
        const double right = L_.mx - reach_x;
        size_t k = 0;
        while (x <= right) {
            while (k < row_x_.size() && row_x_[k] <= x - reach_x) ++k;
            // The points under a slot at x: jump past the last of them.
            size_t q = k;
            double last = -HUGE_VAL;
            while (q < row_x_.size() && row_x_[q] < x + reach_x) last = row_x_[q++];
            if (last > -HUGE_VAL) {
                x = last + reach_x + 1e-3;
                continue;
            }
            out.push_back(x);
            x += 2.0 * (TW + clearance) + margin;
        }
    }

    // Lays every label out in a slot of half sizes (TW, TH), the slots on rows chosen to hold the
    // most, each slot's text keeping `clearance` from the points, the frame's edges and the other
    // slots' clearances, and given to the labels by the least total length of lines. False when
    // fewer slots than labels fit.
    template <class Poll>
    bool slot_layout(double TW, double TH, double clearance, Poll&& poll) {
        const double reach_y = TH + clearance + margin;
        const double lo = L_.by0 + reach_y, hi = L_.my - reach_y;
        if (!(lo <= hi) || n_ == 0) return false;
        // Row centres: every half pixel, and just clear of every point.
        std::vector<double> ys;
        for (double y = lo; y <= hi; y += 0.5) ys.push_back(y);
        for (int64_t p = 0; p < n_; ++p)
            for (double y : {L_.anchors[p].y - reach_y - 1e-3, L_.anchors[p].y + reach_y + 1e-3})
                if (y >= lo && y <= hi) ys.push_back(y);
        std::sort(ys.begin(), ys.end());
        ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
        std::vector<double> xs;
        std::vector<int64_t> count(ys.size());
        for (size_t k = 0; k < ys.size(); ++k) {
            row_slots(TW, TH, clearance, ys[k], xs);
            count[k] = static_cast<int64_t>(xs.size());
        }
        poll();
        // The rows holding the most slots, a slot's height with both clearances apart.
        const double pitch = 2.0 * (TH + clearance) + margin;
        std::vector<int64_t> most(ys.size()), before(ys.size());
        std::vector<uint8_t> take(ys.size());
        for (size_t k = 0; k < ys.size(); ++k) {
            const int64_t prev = std::upper_bound(ys.begin(), ys.end(), ys[k] - pitch) - ys.begin() - 1;
            before[k] = prev;
            const int64_t with = count[k] + (prev >= 0 ? most[prev] : 0);
            const int64_t without = k > 0 ? most[k - 1] : 0;
            take[k] = with >= without;
            most[k] = std::max(with, without);
        }
        if (most.back() < n_) return false;
        std::vector<Point> slots;
        for (int64_t k = static_cast<int64_t>(ys.size()) - 1; k >= 0;) {
            if (!take[k]) {
                --k;
                continue;
            }
            row_slots(TW, TH, clearance, ys[k], xs);
            for (double x : xs) slots.push_back(Point{static_cast<float>(x), static_cast<float>(ys[k])});
            k = before[k];
        }
        // Each label's line to its own text centred in a slot.
        const size_t S = slots.size();
        std::vector<double> cost(static_cast<size_t>(n_) * S);
        for (int64_t i = 0; i < n_; ++i)
            for (size_t s = 0; s < S; ++s) {
                const double gx = std::max(0.0, std::fabs(static_cast<double>(L_.anchors[i].x) - slots[s].x) - tw_[i]);
                const double gy = std::max(0.0, std::fabs(static_cast<double>(L_.anchors[i].y) - slots[s].y) - th_[i]);
                cost[static_cast<size_t>(i) * S + s] = std::sqrt(gx * gx + gy * gy);
            }
        const std::vector<int64_t> slot_of = assign(cost, n_, static_cast<int64_t>(S), poll);
        for (int64_t i = 0; i < n_; ++i) L_.centers[i] = slots[slot_of[i]];
        return true;
    }

    // The assignment of rows to distinct columns of the n x m cost matrix (n <= m) of least
    // total cost (the Hungarian method with potentials); returns each row's column.
    template <class Poll>
    static std::vector<int64_t> assign(const std::vector<double>& a, int64_t n, int64_t m, Poll&& poll) {
        std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0), minv(m + 1);
        std::vector<int64_t> p(m + 1, 0), way(m + 1, 0);
        std::vector<uint8_t> used(m + 1);
        for (int64_t i = 1; i <= n; ++i) {
            p[0] = i;
            int64_t j0 = 0;
            std::fill(minv.begin(), minv.end(), HUGE_VAL);
            std::fill(used.begin(), used.end(), 0);
            do {
                used[j0] = 1;
                const int64_t i0 = p[j0];
                double delta = HUGE_VAL;
                int64_t j1 = 0;
                for (int64_t j = 1; j <= m; ++j) {
                    if (used[j]) continue;
                    const double cur = a[static_cast<size_t>(i0 - 1) * m + (j - 1)] - u[i0] - v[j];
                    if (cur < minv[j]) {
                        minv[j] = cur;
                        way[j] = j0;
                    }
                    if (minv[j] < delta) {
                        delta = minv[j];
                        j1 = j;
                    }
                }
                for (int64_t j = 0; j <= m; ++j) {
                    if (used[j]) {
                        u[p[j]] += delta;
                        v[j] -= delta;
                    } else {
                        minv[j] -= delta;
                    }
                }
                j0 = j1;
            } while (p[j0] != 0);
            do {
                const int64_t j1 = way[j0];
                p[j0] = p[j1];
                j0 = j1;
            } while (j0 != 0);
            poll();
        }
        std::vector<int64_t> col(n, 0);
        for (int64_t j = 1; j <= m; ++j)
            if (p[j] != 0) col[p[j] - 1] = j - 1;
        return col;
    }

    // Takes out the labels that break something on their own, then, while two placed labels
    // conflict, the one in most conflicts (the later one on a tie); returns them by index.
    template <class Poll>
    std::vector<int64_t> take_out(Poll&& poll) {
        std::vector<int64_t> out;
        for (int64_t i = 0; i < n_; ++i)
            if (!clear_alone(i, L_.centers[i])) {
                placed_[i] = 0;
                out.push_back(i);
            }
        // The conflicts among the labels left, found once; taking a label out ends its own.
        std::vector<std::vector<int64_t>> conflicts(n_);
        std::vector<int64_t> count(n_, 0);
        for (int64_t i = 0; i < n_; ++i) {
            if (!placed_[i]) continue;
            for (int64_t j = i + 1; j < n_; ++j)
                if (placed_[j] && !pair_clear(i, L_.centers[i], ends_[i], j)) {
                    conflicts[i].push_back(j);
                    conflicts[j].push_back(i);
                    ++count[i];
                    ++count[j];
                }
        }
        for (;;) {
            int64_t worst = -1;
            for (int64_t i = 0; i < n_; ++i)
                if (count[i] > 0 && (worst < 0 || count[i] >= count[worst])) worst = i;
            if (worst < 0) break;
            placed_[worst] = 0;
            out.push_back(worst);
            for (int64_t j : conflicts[worst])
                if (placed_[j]) --count[j];
            count[worst] = 0;
            poll();
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    Point end_of(int64_t i, Point c) const {
        return Point{clamp_to_box(L_.anchors[i].x, c.x, tw_[i]), clamp_to_box(L_.anchors[i].y, c.y, th_[i])};
    }

    // The text of label i at c with its clearance inside the frame.
    bool inside_frame(int64_t i, Point c) const {
        const double x = c.x, y = c.y, w = tw_[i] + gap_[i] - slack, h = th_[i] + gap_[i] - slack;
        return x - w >= L_.bx0 && x + w <= L_.mx && y - h >= L_.by0 && y + h <= L_.my;
    }

    // Whether point p lies inside the text of label i at c with its clearance.
    bool covers_point(int64_t i, Point c, Point p) const {
        return std::fabs(static_cast<double>(p.x) - c.x) < tw_[i] + gap_[i] - slack &&
               std::fabs(static_cast<double>(p.y) - c.y) < th_[i] + gap_[i] - slack;
    }

    // Text with its clearance inside the frame and no labelled point under it.
    bool clear_alone(int64_t i, Point c) const {
        if (!inside_frame(i, c)) return false;
        for (int64_t p = 0; p < n_; ++p)
            if (covers_point(i, c, L_.anchors[p])) return false;
        return true;
    }

    // The texts of label i at c and of label j, each with its clearance, do not overlap.
    bool texts_apart(int64_t i, Point c, int64_t j) const {
        const Point cj = L_.centers[j];
        const double g = gap_[i] + gap_[j] - slack;
        return !(std::fabs(static_cast<double>(c.x) - cj.x) < static_cast<double>(tw_[i]) + tw_[j] + g &&
                 std::fabs(static_cast<double>(c.y) - cj.y) < static_cast<double>(th_[i]) + th_[j] + g);
    }

    // Label i at c with line end e against placed label j: texts apart, lines apart.
    bool pair_clear(int64_t i, Point c, Point e, int64_t j) const {
        return texts_apart(i, c, j) && !lines_meet(L_.anchors[i], e, L_.anchors[j], ends_[j]);
    }

    static double distance_to_segment(Point p, Point a, Point b) {
        const double vx = static_cast<double>(b.x) - a.x, vy = static_cast<double>(b.y) - a.y;
        const double wx = static_cast<double>(p.x) - a.x, wy = static_cast<double>(p.y) - a.y;
        const double l2 = vx * vx + vy * vy;
        const double t = l2 > 0.0 ? std::clamp((wx * vx + wy * vy) / l2, 0.0, 1.0) : 0.0;
        const double dx = wx - t * vx, dy = wy - t * vy;
        return std::sqrt(dx * dx + dy * dy);
    }

    // Whether segments a1-b1 and a2-b2 cross or come within the margin of each other. Two lines
    // from one point meet only where one runs along the other.
    static bool lines_meet(Point a1, Point b1, Point a2, Point b2) {
        if (std::min(a1.x, b1.x) - margin > std::max(a2.x, b2.x) || std::min(a2.x, b2.x) - margin > std::max(a1.x, b1.x) ||
            std::min(a1.y, b1.y) - margin > std::max(a2.y, b2.y) || std::min(a2.y, b2.y) - margin > std::max(a1.y, b1.y))
            return false;
        if (a1.x == a2.x && a1.y == a2.y)
            return distance_to_segment(b1, a2, b2) < margin || distance_to_segment(b2, a1, b1) < margin;
        const double o1 = orient(a1, b1, a2), o2 = orient(a1, b1, b2);
        const double o3 = orient(a2, b2, a1), o4 = orient(a2, b2, b1);
        if (((o1 < 0 && o2 > 0) || (o1 > 0 && o2 < 0)) && ((o3 < 0 && o4 > 0) || (o3 > 0 && o4 < 0))) return true;
        return distance_to_segment(a1, a2, b2) < margin || distance_to_segment(b1, a2, b2) < margin ||
               distance_to_segment(a2, a1, b1) < margin || distance_to_segment(b2, a1, b1) < margin;
    }

    // Whether the segment a-b passes through the box (centre c, half sizes w, h).
    static bool line_through_box(Point a, Point b, Point c, double w, double h) {
        if (std::min(a.x, b.x) >= c.x + w || std::max(a.x, b.x) <= c.x - w || std::min(a.y, b.y) >= c.y + h ||
            std::max(a.y, b.y) <= c.y - h)
            return false;
        double t0 = 0.0, t1 = 1.0;
        const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {a.x - (c.x - w), (c.x + w) - a.x, a.y - (c.y - h), (c.y + h) - a.y};
        for (int k = 0; k < 4; ++k) {
            if (p[k] == 0.0) {
                if (q[k] < 0.0) return false;
                continue;
            }
            const double r = q[k] / p[k];
            if (p[k] < 0.0) {
                if (r > t1) return false;
                t0 = std::max(t0, r);
            } else {
                if (r < t0) return false;
                t1 = std::min(t1, r);
            }
        }
        return t1 - t0 > 1e-9;
    }

    // Background points per cell of a grid over the frame, summed, for the number of points
    // under a text (counted by whole cells: it only ranks places).
    void build_density() {
        gx_ = static_cast<int64_t>(std::ceil((static_cast<double>(L_.mx) - L_.bx0) / cell));
        gy_ = static_cast<int64_t>(std::ceil((static_cast<double>(L_.my) - L_.by0) / cell));
        if (L_.m == 0 || !(gx_ > 0 && gy_ > 0) || gx_ * gy_ > (int64_t{1} << 22)) {
            gx_ = gy_ = 0;
            return;
        }
        const int64_t W = gx_ + 1;
        sat_.assign(static_cast<size_t>(W * (gy_ + 1)), 0);
        for (int64_t b = 0; b < L_.m; ++b) {
            const double x = (static_cast<double>(L_.scatter[b].x) - L_.bx0) / cell;
            const double y = (static_cast<double>(L_.scatter[b].y) - L_.by0) / cell;
            if (!(x >= 0.0 && y >= 0.0 && x < gx_ && y < gy_)) continue;
            ++sat_[static_cast<size_t>((static_cast<int64_t>(y) + 1) * W + static_cast<int64_t>(x) + 1)];
        }
        for (int64_t y = 1; y <= gy_; ++y)
            for (int64_t x = 1; x <= gx_; ++x) sat_[y * W + x] += sat_[(y - 1) * W + x] + sat_[y * W + x - 1] - sat_[(y - 1) * W + x - 1];
    }

    double density(Point c, double w, double h) const {
        if (gx_ == 0) return 0.0;
        auto col = [&](double v) {
            return std::clamp<int64_t>(static_cast<int64_t>(std::floor((v - L_.bx0) / cell)), 0, gx_);
        };
        auto row = [&](double v) {
            return std::clamp<int64_t>(static_cast<int64_t>(std::floor((v - L_.by0) / cell)), 0, gy_);
        };
        const int64_t x0 = col(c.x - w), x1 = std::min(gx_, col(c.x + w) + 1);
        const int64_t y0 = row(c.y - h), y1 = std::min(gy_, row(c.y + h) + 1);
        const int64_t W = gx_ + 1;
        return static_cast<double>(sat_[y1 * W + x1] - sat_[y0 * W + x1] - sat_[y1 * W + x0] + sat_[y0 * W + x0]);
    }

    // The cost of label i at c, whose text with its clearance is clear of the frame's edges, the
    // points and the placed texts; negative when its line meets a placed line. Places that also keep the
    // clean-up's spacing (boxes with their padding apart and inside the frame, points off the
    // boxes and the own point `padding` away) cost less; then the shorter line, the fewer
    // background points under the text, and the fewer texts crossed by lines.
    double cost(int64_t i, Point c) const {
        const Point e = end_of(i, c);
        const Point a = L_.anchors[i];
        const double hw = L_.half_width[i], hh = L_.half_height[i];
        double soft = 0.0;
        for (int64_t j = 0; j < n_; ++j) {
            if (j == i || !placed_[j]) continue;
            if (lines_meet(a, e, L_.anchors[j], ends_[j])) return -1.0;
            const Point cj = L_.centers[j];
            if (std::fabs(static_cast<double>(c.x) - cj.x) < hw + L_.half_width[j] &&
                std::fabs(static_cast<double>(c.y) - cj.y) < hh + L_.half_height[j])
                soft += 1.0;
            if (line_through_box(a, e, cj, tw_[j], th_[j])) soft += 0.5;
            if (line_through_box(L_.anchors[j], ends_[j], c, tw_[i], th_[i])) soft += 0.5;
        }
        for (int64_t p = 0; p < n_; ++p) {
            const double pad = p == i ? padding_ : 0.0;
            if (std::fabs(static_cast<double>(L_.anchors[p].x) - c.x) < hw + pad &&
                std::fabs(static_cast<double>(L_.anchors[p].y) - c.y) < hh + pad)
                soft += 1.0;
        }
        if (!(c.x - hw >= L_.bx0 && c.x + hw <= L_.mx && c.y - hh >= L_.by0 && c.y + hh <= L_.my)) soft += 1.0;
        const double lx = static_cast<double>(e.x) - a.x, ly = static_cast<double>(e.y) - a.y;
        return std::sqrt(lx * lx + ly * ly) + 0.02 * density(c, tw_[i], th_[i]) + (tw_[i] + th_[i] + 10.0) * soft;
    }

    // The places for label i where its text touches the frame's edges, a point or a placed text
    // on some side, and the places beside and over its own point, on each axis; a place is a pair
    // of an x and a y. Along each axis, the things that rule out a coordinate are kept as bits, so
    // that a pair is clear of points and texts when the two sets share no bit.
    class Candidates {
    public:
        Candidates(const Settler& s, int64_t i) : words_(s.words_), n_(s.n_) {
            const Point a = s.L_.anchors[i];
            const double w = s.tw_[i], h = s.th_[i], pad = s.padding_;
            std::vector<double> xs, ys;
            auto both = [](std::vector<double>& v, double at, double reach) {
                v.push_back(at - reach);
                v.push_back(at + reach);
            };
            xs.push_back(a.x);
            ys.push_back(a.y);
            // The places just clear of things with the label's clearance, and, where that is less
            // than the whole, with the whole clearance as well.
            const double g = s.gap_[i];
            for (int whole = 0; whole < (g < s.full_ ? 2 : 1); ++whole) {
                const double gi = whole ? s.full_ : g;
                for (double d : {gi + margin, gi + pad + margin}) {
                    both(xs, a.x, w + d);
                    both(ys, a.y, h + d);
                }
                xs.push_back(s.L_.bx0 + w + gi + margin);
                xs.push_back(s.L_.mx - w - gi - margin);
                ys.push_back(s.L_.by0 + h + gi + margin);
                ys.push_back(s.L_.my - h - gi - margin);
                for (int64_t p = 0; p < s.n_; ++p) {
                    if (p == i) continue;
                    both(xs, s.L_.anchors[p].x, w + gi + margin);
                    both(ys, s.L_.anchors[p].y, h + gi + margin);
                }
                for (int64_t j = 0; j < s.n_; ++j) {
                    if (j == i || !s.placed_[j]) continue;
                    const double d = gi + (whole ? s.full_ : s.gap_[j]) + margin;
                    both(xs, s.L_.centers[j].x, w + s.tw_[j] + d);
                    both(ys, s.L_.centers[j].y, h + s.th_[j] + d);
                }
            }
            axis(s, i, xs, a.x, w, s.L_.bx0, s.L_.mx, true, xs_, xbits_);
            axis(s, i, ys, a.y, h, s.L_.by0, s.L_.my, false, ys_, ybits_);
        }

        // Calls fn(place, line length) for every place clear of the frame's edges, the points and
        // the placed texts whose line is shorter than bound() (read before every place), by
        // increasing gap along x, then along y.
        template <class Bound, class Fn>
        void free_places(Bound&& bound, Fn&& fn) const {
            for (size_t x = 0; x < xs_.size(); ++x) {
                const double gx = xs_[x].first;
                if (!(gx < bound())) break;
                const uint64_t* bx = &xbits_[x * words_];
                for (size_t y = 0; y < ys_.size(); ++y) {
                    const double key = gx + ys_[y].first;
                    if (!(key < bound())) break;
                    const uint64_t* by = &ybits_[y * words_];
                    uint64_t hit = 0;
                    for (size_t k = 0; k < words_; ++k) hit |= bx[k] & by[k];
                    if (hit == 0) fn(Point{xs_[x].second, ys_[y].second}, std::sqrt(key));
                }
            }
        }

        // Calls fn(place, texts) for the places where no point and at most `most` placed texts
        // are in the way, with those texts, shortest lines first (on a tie, by x, then by y),
        // until fn returns false. The places come from a heap over the x coordinates, each
        // paired with its ys in order, so that only the places looked at are visited.
        template <class Fn>
        void blocked_by_texts(int most, Fn&& fn) const {
            using Entry = std::tuple<double, size_t, size_t>;
            std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> next;
            if (ys_.empty()) return;
            for (size_t x = 0; x < xs_.size(); ++x) next.emplace(xs_[x].first + ys_[0].first, x, 0);
            std::vector<int64_t> texts;
            while (!next.empty()) {
                const auto [key, x, y] = next.top();
                next.pop();
                if (y + 1 < ys_.size()) next.emplace(xs_[x].first + ys_[y + 1].first, x, y + 1);
                const uint64_t* bx = &xbits_[x * words_];
                const uint64_t* by = &ybits_[y * words_];
                int count = 0;
                bool point = false;
                for (size_t k = 0; k < words_ && count <= most && !point; ++k) {
                    const uint64_t hit = bx[k] & by[k];
                    if (hit == 0) continue;
                    count += __builtin_popcountll(hit);
                    // Bits from n on are points, which no move clears.
                    if ((k + 1) * 64 > static_cast<size_t>(n_)) {
                        const size_t first = k * 64 < static_cast<size_t>(n_) ? static_cast<size_t>(n_) - k * 64 : 0;
                        point = (hit >> first) != 0;
                    }
                }
                if (point || count > most) continue;
                texts.clear();
                for (size_t k = 0; k < words_; ++k)
                    for (uint64_t hit = bx[k] & by[k]; hit; hit &= hit - 1)
                        texts.push_back(static_cast<int64_t>(k * 64 + static_cast<size_t>(__builtin_ctzll(hit))));
                if (!fn(Point{xs_[x].second, ys_[y].second}, texts)) return;
            }
        }

    private:
        // The coordinates along one axis that keep the text inside the frame, by the gap between
        // the point and the text, with the bits of the placed texts (bits 0 .. n-1) and points
        // (bits n .. 2n-1) that rule each out.
        void axis(const Settler& s, int64_t i, const std::vector<double>& v, double at, double half, double lo,
                  double hi, bool along_x, std::vector<std::pair<double, float>>& out, std::vector<uint64_t>& bits) {
            // The same tests as inside_frame, covers_point and texts_apart, one axis at a time.
            const double reach = half + s.gap_[i] - slack;
            for (double c : v) {
                const float f = static_cast<float>(c);
                if (!(f - reach >= lo && f + reach <= hi)) continue;
                const double g = std::max(0.0, std::fabs(static_cast<double>(f) - at) - half);
                out.emplace_back(g * g, f);
            }
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            bits.assign(out.size() * words_, 0);
            // A text or a point rules out the coordinates of an open interval around it: found by
            // bisection among the coordinates in ascending order, with the same tests as
            // texts_apart and covers_point (rounding is monotone, so the tests are too).
            std::vector<uint32_t> order(out.size());
            for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
            std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return out[a].second < out[b].second; });
            std::vector<double> sorted(out.size());
            for (size_t k = 0; k < order.size(); ++k) sorted[k] = out[order[k]].second;
            auto rule_out = [&](double centre, double within, int64_t bit) {
                const auto lo = std::partition_point(sorted.begin(), sorted.end(),
                                                     [&](double f) { return !(f - centre > -within); });
                const auto hi = std::partition_point(lo, sorted.end(), [&](double f) { return f - centre < within; });
                for (auto k = lo; k != hi; ++k)
                    bits[order[k - sorted.begin()] * words_ + bit / 64] |= uint64_t{1} << (bit % 64);
            };
            for (int64_t j = 0; j < s.n_; ++j) {
                if (j == i || !s.placed_[j]) continue;
                const double apart = (along_x ? static_cast<double>(s.tw_[i]) + s.tw_[j]
                                              : static_cast<double>(s.th_[i]) + s.th_[j]) +
                                     s.gap_[i] + s.gap_[j] - slack;
                rule_out(along_x ? s.L_.centers[j].x : s.L_.centers[j].y, apart, j);
            }
            for (int64_t p = 0; p < s.n_; ++p)
                rule_out(along_x ? s.L_.anchors[p].x : s.L_.anchors[p].y, reach, s.n_ + p);
        }

        size_t words_;
        int64_t n_;
        std::vector<std::pair<double, float>> xs_, ys_;
        std::vector<uint64_t> xbits_, ybits_;
    };

    // The cheapest free place for label i; false when there is none.
    bool best_place(int64_t i, Point& where) const {
        Candidates cand(*this, i);
        double best = -1.0;
        where = Point{0.0f, 0.0f};
        // A line's length is a lower bound of the cost, so longer lines need not be looked at.
        cand.free_places([&] { return best < 0.0 ? HUGE_VAL : best * best; },
                         [&](Point c, double) {
                             const double v = cost(i, c);
                             if (v >= 0.0 && (best < 0.0 || v < best)) {
                                 best = v;
                                 where = c;
                             }
                         });
        return best >= 0.0;
    }

    bool place(int64_t i) {
        Point where;
        if (!best_place(i, where)) return false;
        put(i, where);
        return true;
    }

    void put(int64_t i, Point c) {
        L_.centers[i] = c;
        ends_[i] = end_of(i, c);
        placed_[i] = 1;
    }

    // Label i finds no free place: try the places, shortest lines first, where no point and at
    // most two placed labels are in the way (by their texts or their lines), with those labels
    // taken out and put back at places of their own, which may in turn move one more label when
    // `depth` allows. On failure everything is as it was.
    template <class Poll>
    bool place_displacing(int64_t i, int depth, int& budget, Poll&& poll) {
        constexpr int most = 2;
        int tries = 0;
        bool ok = false;
        std::vector<int64_t> in_way;
        Candidates(*this, i).blocked_by_texts(most, [&](Point at, const std::vector<int64_t>& texts) {
            if (tries >= (depth > 0 ? 24 : 6) || budget <= 0) return false;
            // The labels whose lines the place's line meets.
            in_way = texts;
            const Point e = end_of(i, at);
            for (int64_t j = 0; j < n_ && static_cast<int>(in_way.size()) <= most; ++j)
                if (j != i && placed_[j] && std::find(in_way.begin(), in_way.end(), j) == in_way.end() &&
                    lines_meet(L_.anchors[i], e, L_.anchors[j], ends_[j]))
                    in_way.push_back(j);
            if (in_way.empty() || static_cast<int>(in_way.size()) > most) return true;
            ++tries;
            --budget;
            const std::vector<Point> centres(L_.centers, L_.centers + n_);
            const std::vector<uint8_t> placed = placed_;
            for (int64_t j : in_way) placed_[j] = 0;
            put(i, at);
            ok = true;
            for (int64_t j : in_way)
                if (!place(j) && !(depth > 0 && place_displacing(j, depth - 1, budget, poll))) {
                    ok = false;
                    break;
                }
            if (ok) return false;
            std::copy(centres.begin(), centres.end(), L_.centers);
            placed_ = placed;
            for (int64_t j = 0; j < n_; ++j) ends_[j] = end_of(j, L_.centers[j]);
            poll();
            return true;
        });
        return ok;
    }

    static constexpr double cell = 2.0;

    const Layout& L_;
    int64_t n_;
    double full_;     // the whole clearance: the box padding
    double padding_;
    std::vector<uint8_t> placed_;
    std::vector<double> gap_;  // the clearance each label asks for
    std::vector<Point> ends_;  // line ends of the labels where they stand
    std::vector<float> tw_, th_;  // half sizes of the texts proper
    size_t words_;
    int64_t gx_ = 0, gy_ = 0;
    std::vector<int64_t> sat_;  // summed background counts per cell
    mutable std::vector<double> row_x_;  // scratch of row_slots
};

}  // namespace olmar::labels
