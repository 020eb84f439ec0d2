// A test-only module: the label layout's force simulation and clean-up passes on pixel-space
// arrays, as the indexed paths that `label` runs or as the plain scans of every background point
// that define them, so that tests can compare the two bit for bit; and the steps after the
// simulation as `label` runs them, with what they did.
#include <cstdint>
#include <vector>

#include "olmar/olmar.hpp"
#include "olmar/truth.hpp"

#include "finish.hpp"
#include "layout.hpp"

namespace olmar::labels_probe {

namespace {

using labels::Layout;
using labels::Point;

// The arrays of one layout, their shapes checked: n x 2 centres and anchors, n half sizes and
// weights, m x 2 background points ascending by x.
Layout layout_of(FixedOut<float, 2>& centers, FixedOut<float, 2>* velocity, FixedIn<float, 2>& anchors,
                 FixedIn<float>& half_width, FixedIn<float>& half_height, const float* width,
                 FixedIn<float, 2>& scatter, float bx0, float by0, float mx, float my) {
    const int64_t n = centers.shape(0);
    if (centers.shape(1) != 2 || anchors.shape(0) != n || anchors.shape(1) != 2 || half_width.size() != n ||
        half_height.size() != n || scatter.shape(1) != 2 ||
        (velocity && (velocity->shape(0) != n || velocity->shape(1) != 2)))
        raise_value_error("shapes do not agree");
    for (int64_t b = 1; b < scatter.shape(0); ++b)
        if (scatter.data()[2 * b] < scatter.data()[2 * b - 2]) raise_value_error("scatter not ascending by x");
    return Layout{reinterpret_cast<Point*>(centers.data()),
                  velocity ? reinterpret_cast<Point*>(velocity->data()) : nullptr,
                  reinterpret_cast<const Point*>(anchors.data()),
                  half_width.data(),
                  half_height.data(),
                  width,
                  n,
                  reinterpret_cast<const Point*>(scatter.data()),
                  scatter.shape(0),
                  bx0,
                  by0,
                  mx,
                  my};
}

void force_layout(FixedOut<float, 2> centers, FixedOut<float, 2> velocity, FixedIn<float, 2> anchors,
                  FixedIn<float> half_width, FixedIn<float> half_height, FixedIn<float> width,
                  FixedIn<float, 2> scatter, float bx0, float by0, float mx, float my, float padding,
                  float attraction, float repulsion, float min_sep2, uint32_t max_iter, Truth plain) {
    if (width.size() != centers.shape(0)) raise_value_error("shapes do not agree");
    const Layout L = layout_of(centers, &velocity, anchors, half_width, half_height, width.data(), scatter, bx0, by0,
                               mx, my);
    auto poll = [] { check_signals(); };
    if (plain) labels::force_layout<true>(L, padding, attraction, repulsion, min_sep2, max_iter, poll);
    else labels::force_layout<false>(L, padding, attraction, repulsion, min_sep2, max_iter, poll);
}

// Returns (the last separation moved a box, passes run, the last pass changed nothing).
PyObject* clean_up_layout(FixedOut<float, 2> centers, FixedIn<float, 2> anchors, FixedIn<float> half_width,
                          FixedIn<float> half_height, FixedIn<float, 2> scatter, float bx0, float by0, float mx,
                          float my, float padding, FixedOut<float, 2> ends, Truth plain) {
    const Layout L =
        layout_of(centers, nullptr, anchors, half_width, half_height, nullptr, scatter, bx0, by0, mx, my);
    if (ends.shape(0) != L.n || ends.shape(1) != 2) raise_value_error("shapes do not agree");
    Point* e = reinterpret_cast<Point*>(ends.data());
    bool converged = false;
    uint64_t passes = 0;
    auto count = [&] { ++passes; };
    const bool moved = plain ? labels::clean_up_layout<true>(L, padding, e, &converged, count)
                             : labels::clean_up_layout<false>(L, padding, e, &converged, count);
    return Py_BuildValue("(OKO)", moved ? Py_True : Py_False, static_cast<unsigned long long>(passes),
                         converged ? Py_True : Py_False);
}

// The clean-up, the choice of repair and settling on simulated centres, as `label` runs them.
// Returns (clean-up passes run, the first passes converged, repaired again without the
// background, labels without a place, labels short of the whole clearance).
PyObject* finish_layout(FixedOut<float, 2> centers, FixedIn<float, 2> anchors, FixedIn<float> half_width,
                        FixedIn<float> half_height, FixedIn<float, 2> scatter, float bx0, float by0, float mx, float my,
                        float padding, float box_padding) {
    const Layout L =
        layout_of(centers, nullptr, anchors, half_width, half_height, nullptr, scatter, bx0, by0, mx, my);
    std::vector<Point> ends(static_cast<size_t>(L.n));
    const labels::Finished f = labels::finish_layout(L, padding, box_padding, ends.data(), [] { check_signals(); });
    return Py_BuildValue("(KOOLL)", static_cast<unsigned long long>(f.passes), f.converged ? Py_True : Py_False,
                         f.repaired_without_background ? Py_True : Py_False,
                         static_cast<long long>(f.settled.without_place), static_cast<long long>(f.settled.closer));
}

// Settling alone on the centres as given. Returns (labels without a place, labels short of the
// whole clearance).
PyObject* settle_layout(FixedOut<float, 2> centers, FixedIn<float, 2> anchors, FixedIn<float> half_width,
                        FixedIn<float> half_height, FixedIn<float, 2> scatter, float bx0, float by0, float mx, float my,
                        float padding, float box_padding) {
    const Layout L =
        layout_of(centers, nullptr, anchors, half_width, half_height, nullptr, scatter, bx0, by0, mx, my);
    const labels::Settled s = labels::Settler(L, box_padding, padding).run([] { check_signals(); });
    return Py_BuildValue("(LL)", static_cast<long long>(s.without_place), static_cast<long long>(s.closer));
}

void exec(PyObject* m) {
    add_function<&force_layout>(m, "force_layout",
                                {"centers", "velocity", "anchors", "half_width", "half_height", "width", "scatter",
                                 "bx0", "by0", "mx", "my", "padding", "attraction", "repulsion", "min_sep2",
                                 "max_iter", "plain"});
    add_function<&clean_up_layout>(m, "clean_up_layout",
                                   {"centers", "anchors", "half_width", "half_height", "scatter", "bx0", "by0", "mx",
                                    "my", "padding", "ends", "plain"});
    add_function<&finish_layout>(m, "finish_layout",
                                 {"centers", "anchors", "half_width", "half_height", "scatter", "bx0", "by0", "mx",
                                  "my", "padding", "box_padding"});
    add_function<&settle_layout>(m, "settle_layout",
                                 {"centers", "anchors", "half_width", "half_height", "scatter", "bx0", "by0", "mx",
                                  "my", "padding", "box_padding"});
}

}  // namespace

}  // namespace olmar::labels_probe

OLMAR_MODULE(_labels_probe, olmar::labels_probe::exec)
