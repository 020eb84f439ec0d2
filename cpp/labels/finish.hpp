// From the simulated layout to the one drawn: the clean-up passes, then, where they ran out and
// left defects, the repair that leaves fewest, then settling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "layout.hpp"
#include "settle.hpp"

namespace olmar::labels {

// What finishing a layout did, for the caller's warnings and for tests.
struct Finished {
    Settled settled;
    uint64_t passes = 0;                     // clean-up passes run, all repairs included
    bool converged = false;                  // the clean-up passes ended with a pass that changed nothing
    bool repaired_without_background = false;
};

// Of the layouts offered, the first with the fewest defects.
struct FewestDefects {
    std::vector<Point> centres;
    int64_t defects = INT64_MAX;
    std::vector<Point> scratch;

    // Counts the defects of L as it stands and keeps it when it has fewer than any before.
    int64_t offer(const Layout& L, float box_padding) {
        const int64_t d = count_defects(L, box_padding, scratch);
        if (d < defects) {
            defects = d;
            centres.assign(L.centers, L.centers + L.n);
        }
        return d;
    }
};

// Runs on the simulated centres of L; `ends` receives the leader-line ends of the padded boxes.
// `poll()` runs after every clean-up pass and within settling, and may throw to abandon the layout.
template <class Poll>
Finished finish_layout(const Layout& L, float padding, float box_padding, Point* ends, Poll&& poll) {
    Finished out;
    const std::vector<Point> simulated(L.centers, L.centers + L.n);
    // Kept in case the passes run out: the first pass with the fewest defects, and its defects.
    FewestDefects passes;
    int64_t last = 0;
    clean_up_layout(L, padding, ends, &out.converged, [&]() {
        poll();
        ++out.passes;
        last = passes.offer(L, box_padding);
    });
    // The passes ran out: over a dense background every pass moves some box off some background
    // point; elsewhere a repair and the frame or the separation can undo each other forever. Their
    // layout is kept where it shows no defect; otherwise the pass with the fewest, or, over a
    // background, the simulated layout repaired again without it (the background can keep pushing
    // boxes onto one another), whichever leaves fewer.
    if (!out.converged && last > 0) {
        if (passes.defects < last) std::copy(passes.centres.begin(), passes.centres.end(), L.centers);
        if (passes.defects > 0 && L.m > 0) {
            const std::vector<Point> kept(L.centers, L.centers + L.n);
            std::copy(simulated.begin(), simulated.end(), L.centers);
            Layout labels_only = L;
            labels_only.m = 0;
            FewestDefects repair;
            repair.offer(labels_only, box_padding);
            clean_up_layout(labels_only, padding, ends, nullptr, [&]() {
                poll();
                ++out.passes;
                last = repair.offer(labels_only, box_padding);
            });
            out.repaired_without_background = true;
            // The repair's last pass where it has as few defects as its best.
            if (repair.defects >= passes.defects) std::copy(kept.begin(), kept.end(), L.centers);
            else if (last > repair.defects) std::copy(repair.centres.begin(), repair.centres.end(), L.centers);
        }
    }
    // What a reader sees: no overlapping texts, no text outside the axes, no labelled point under
    // a text, no crossing lines, also at another dpi. Settling removes all of it wherever it finds
    // room, and says where it does not.
    out.settled = Settler(L, box_padding, padding).run(poll);
    poll();
    return out;
}

}  // namespace olmar::labels
