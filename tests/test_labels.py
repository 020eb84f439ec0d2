"""labels.label: cluster labels with leader lines on a matplotlib scatter (Agg backend).

The layout is checked from what it draws: the text artists' extents and the line artists' ends in
display pixels, against the labelled points transformed by the axes, with plain NumPy geometry."""

import inspect
import re
import warnings

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


@pytest.fixture
def labels(load):
    return load("labels")


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def clusters(k=30, per=50_000 // 30, seed=1, spread=1.5):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (k, 2))
    which = np.repeat(np.arange(k), per)
    pts = centres[which] + rng.normal(0, spread, (len(which), 2))
    cx = np.array([pts[which == i, 0].mean() for i in range(k)])
    cy = np.array([pts[which == i, 1].mean() for i in range(k)])
    return pts, cx, cy, [f"cluster {i}" for i in range(k)]


def scatter_axes(pts, size=(6, 6), dpi=100):
    fig, ax = plt.subplots(figsize=size, dpi=dpi)
    if len(pts):
        ax.scatter(pts[:, 0], pts[:, 1], s=1)
    return fig, ax


def drawn(ax):
    """Text boxes (x0, y0, x1, y1) and leader lines (ax, ay, ex, ey) in pixels, in label order."""
    renderer = ax.figure.canvas.get_renderer()
    boxes = np.array([t.get_window_extent(renderer).extents for t in ax.texts])
    lines = np.array([ax.transData.transform(np.c_[ln.get_xdata(), ln.get_ydata()]).ravel() for ln in ax.lines])
    return boxes, lines


def overlapping_pairs(boxes):
    x0, y0, x1, y1 = boxes.T
    ox = np.minimum(x1[:, None], x1[None, :]) - np.maximum(x0[:, None], x0[None, :])
    oy = np.minimum(y1[:, None], y1[None, :]) - np.maximum(y0[:, None], y0[None, :])
    hit = (ox > 0) & (oy > 0)
    np.fill_diagonal(hit, False)
    return np.argwhere(np.triu(hit))


def covered_points(boxes, points):
    """(box, point) pairs with the point strictly inside the box."""
    x0, y0, x1, y1 = boxes.T
    px, py = points.T
    inside = (px[None, :] > x0[:, None]) & (px[None, :] < x1[:, None]) & (py[None, :] > y0[:, None]) & (
        py[None, :] < y1[:, None])
    return np.argwhere(inside)


def crossing_pairs(lines):
    """Pairs of segments that properly cross (orientation test in float64)."""
    a, b = lines[:, :2], lines[:, 2:]

    def orient(p, q, r):
        return (q[..., 0] - p[..., 0]) * (r[..., 1] - p[..., 1]) - (q[..., 1] - p[..., 1]) * (r[..., 0] - p[..., 0])

    A, B = a[:, None, :], b[:, None, :]
    C, D = a[None, :, :], b[None, :, :]
    cross = (orient(A, B, C) * orient(A, B, D) < 0) & (orient(C, D, A) * orient(C, D, B) < 0)
    return np.argwhere(np.triu(cross, 1))


# ---------------------------------------------------------------------------------------------
# The function object


def test_signature_and_annotations(labels):
    sig = inspect.signature(labels.label)
    P = inspect.Parameter
    expected = [
        ("ax", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
        ("x", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
        ("y", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
        ("texts", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
        ("x_scatter", P.POSITIONAL_OR_KEYWORD, None, P.empty),
        ("y_scatter", P.POSITIONAL_OR_KEYWORD, None, P.empty),
        ("attraction", P.KEYWORD_ONLY, 0.05, "float"),
        ("repulsion", P.KEYWORD_ONLY, 1e-6, "float"),
        ("max_iter", P.KEYWORD_ONLY, 4000, "int"),
        ("seed", P.KEYWORD_ONLY, 0, "int"),
        ("padding", P.KEYWORD_ONLY, 4.0, "float"),
        ("box_padding", P.KEYWORD_ONLY, 4.0, "float"),
        ("fontsize", P.KEYWORD_ONLY, 10.0, "float"),
        ("linewidth", P.KEYWORD_ONLY, 0.6, "float"),
        ("linecolor", P.KEYWORD_ONLY, "0.45", P.empty),
    ]
    got = [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()]
    assert got == expected
    for name, _, default, _ in expected:
        d = sig.parameters[name].default
        assert type(d) is type(default)
    assert sig.return_annotation == "None"
    assert labels.label.__annotations__ == {
        "attraction": "float", "repulsion": "float", "max_iter": "int", "seed": "int", "padding": "float",
        "box_padding": "float", "fontsize": "float", "linewidth": "float", "return": "None"}
    assert labels.label.__defaults__ == (None, None)
    assert labels.label.__kwdefaults__ == {
        "attraction": 0.05, "repulsion": 1e-6, "max_iter": 4000, "seed": 0, "padding": 4.0, "box_padding": 4.0,
        "fontsize": 10.0, "linewidth": 0.6, "linecolor": "0.45"}
    assert labels.label.__name__ == "label"
    assert labels.label.__module__.endswith(".labels")
    assert callable(labels.label)
    assert [n for n in dir(labels) if not n.startswith("_") and callable(getattr(labels, n))] == ["label"]


# ---------------------------------------------------------------------------------------------
# Argument errors: exact messages, and nothing is drawn


def _small():
    fig, ax = scatter_axes(np.array([[0.0, 0.0], [1.0, 1.0]]))
    return ax, np.array([0.0, 1.0, 0.5]), np.array([0.0, 1.0, 0.2]), ["a", "b", "c"]


ERRORS = [
    (lambda L, ax, x, y, t: L.label(ax, x, y), TypeError, "label() takes at least 4 positional arguments (3 given)"),
    (lambda L, ax, x, y, t: L.label(ax, x, texts=t), TypeError,
     "label() takes at least 4 positional arguments (2 given)"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, None, None, 1), TypeError,
     "label() takes at most 6 positional arguments (7 given)"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, colour="r"), TypeError,
     "label() got an unexpected keyword argument 'colour'"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, x=x), TypeError,
     "label() got multiple values for keyword argument 'x'"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, max_iter="5"), TypeError,
     "Argument 'max_iter' has incorrect type (expected int, got str)"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, seed=None), TypeError,
     "Argument 'seed' has incorrect type (expected int, got NoneType)"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, attraction="a"), TypeError, "must be real number, not str"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, max_iter=-1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, max_iter=2**32), OverflowError,
     "value too large to convert to unsigned int"),
    (lambda L, ax, x, y, t: L.label(ax, x[:2], y, t), ValueError, "Argument 'x' has 2 elements but texts has 3"),
    (lambda L, ax, x, y, t: L.label(ax, x, np.r_[y, 1.0], t), ValueError,
     "Argument 'y' has 4 elements but texts has 3"),
    (lambda L, ax, x, y, t: L.label(ax, x[:1], y[:1], t), ValueError,
     "Argument 'x' has 1 elements but texts has 3"),
    (lambda L, ax, x, y, t: L.label(ax, np.c_[x, x], y, t), ValueError,
     "Argument 'x' must be one-dimensional, got 2 dimensions"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, np.zeros(6), np.zeros(5)), ValueError,
     "Argument 'y_scatter' has 5 elements but x_scatter has 6"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, np.zeros(6)), ValueError,
     "Argument 'y_scatter' has 0 elements but x_scatter has 6"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, np.zeros((3, 2)), np.zeros(6)), ValueError,
     "Argument 'x_scatter' must be one-dimensional, got 2 dimensions"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, np.zeros(6), np.zeros((6, 1))), ValueError,
     "Argument 'y_scatter' must be one-dimensional, got 2 dimensions"),
    (lambda L, ax, x, y, t: L.label(ax, np.array([0.0, np.nan, 1.0]), y, t), ValueError,
     "Argument 'x' holds a non-finite value (nan at position 1)"),
    (lambda L, ax, x, y, t: L.label(ax, x, [0.0, 1.0, -np.inf], t), ValueError,
     "Argument 'y' holds a non-finite value (-inf at position 2)"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, np.zeros(2), [1.0, np.inf]), ValueError,
     "Argument 'y_scatter' holds a non-finite value (inf at position 1)"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, padding=float("nan")), ValueError,
     "Argument 'padding' must be finite, got nan"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, attraction=float("inf")), ValueError,
     "Argument 'attraction' must be finite, got inf"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, box_padding=float("-inf")), ValueError,
     "Argument 'box_padding' must be finite, got -inf"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, repulsion=float("nan")), ValueError,
     "Argument 'repulsion' must be finite, got nan"),
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, repulsion=-1.0), ValueError, "scale"),  # NumPy's own
    (lambda L, ax, x, y, t: L.label(ax, x, y, t, seed=-1), ValueError, "negative"),  # NumPy's own
    (lambda L, ax, x, y, t: L.label(ax, [], [], []), ValueError, "zero-size array"),  # NumPy's ptp
]


# Messages that come from Python or NumPy themselves are matched by a part of their text.
FOREIGN = {"must be real number, not str", "scale", "negative", "zero-size array"}


@pytest.mark.parametrize("case,exc,message", ERRORS)
def test_argument_errors(labels, case, exc, message):
    ax, x, y, t = _small()
    with pytest.raises(exc) as info:
        case(labels, ax, x, y, t)
    if message in FOREIGN:
        assert message in str(info.value)
    else:
        assert str(info.value) == message
    assert (len(ax.texts), len(ax.lines)) == (0, 0)


def test_zero_area_frame_is_refused(labels):
    fig, ax = scatter_axes(np.array([[0.0, 0.0], [1.0, 1.0]]))
    ax.set_position([0.1, 0.1, 0.0, 0.8])
    with pytest.raises(ValueError, match="Argument 'ax' has a frame of 0 x .* pixels"):
        labels.label(ax, [0.5], [0.5], ["a"])
    assert len(ax.texts) == 0 and len(ax.lines) == 0


# ---------------------------------------------------------------------------------------------
# The layout


@pytest.fixture(scope="module")
def big_scene():
    return clusters()


def test_fifty_thousand_points_thirty_labels(labels, big_scene):
    pts, cx, cy, texts = big_scene
    fig, ax = scatter_axes(pts)
    assert labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1]) is None
    assert len(ax.texts) == 30 and len(ax.lines) == 30
    assert [t.get_text() for t in ax.texts] == texts
    boxes, lines = drawn(ax)
    anchors = ax.transData.transform(np.c_[cx, cy])
    assert len(overlapping_pairs(boxes)) == 0
    assert len(covered_points(boxes, anchors)) == 0
    assert len(crossing_pairs(lines)) == 0
    # Each line runs from its own point to the nearest point of its own text box.
    np.testing.assert_allclose(lines[:, :2], anchors, atol=1e-6)
    nearest = np.c_[np.clip(anchors[:, 0], boxes[:, 0], boxes[:, 2]), np.clip(anchors[:, 1], boxes[:, 1], boxes[:, 3])]
    np.testing.assert_allclose(lines[:, 2:], nearest, atol=0.05)
    # Boxes stay inside the axes.
    x0, y0, w, h = ax.bbox.bounds
    assert np.all(boxes[:, 0] >= x0 - 0.05) and np.all(boxes[:, 2] <= x0 + w + 0.05)
    assert np.all(boxes[:, 1] >= y0 - 0.05) and np.all(boxes[:, 3] <= y0 + h + 0.05)


@pytest.mark.parametrize("seed", [2, 3, 4])
@pytest.mark.parametrize("k,per", [(40, 50), (12, 400), (30, 1)])
def test_nothing_left_overlapping_covered_or_crossing(labels, seed, k, per):
    pts, cx, cy, texts = clusters(k=k, per=per, seed=seed)
    fig, ax = scatter_axes(pts)
    labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
    boxes, lines = drawn(ax)
    assert np.all(np.isfinite(boxes)) and np.all(np.isfinite(lines))
    anchors = ax.transData.transform(np.c_[cx, cy])
    assert len(overlapping_pairs(boxes)) == 0
    assert len(covered_points(boxes, anchors)) == 0
    assert len(crossing_pairs(lines)) == 0


def test_same_layout_at_every_level():
    import importlib

    from conftest import SUPPORTED

    pts, cx, cy, texts = clusters(k=15, per=400, seed=6)
    results = []
    for lvl in SUPPORTED:
        L = importlib.import_module(f"olmar.{lvl}.labels")
        results.append(label_positions(L, pts, cx, cy, texts))
    for r in results[1:]:
        np.testing.assert_array_equal(r[0], results[0][0])
        np.testing.assert_array_equal(r[1], results[0][1])


def label_positions(labels, pts, cx, cy, texts, **kw):
    fig, ax = scatter_axes(pts)
    bg = (pts[:, 0], pts[:, 1]) if len(pts) else ()
    labels.label(ax, cx, cy, texts, *bg, **kw)
    return np.array([t.get_position() for t in ax.texts]), np.array([ln.get_xydata() for ln in ax.lines])


def test_equal_seeds_give_equal_layouts(labels):
    pts, cx, cy, texts = clusters(k=12, per=300, seed=5)
    a = label_positions(labels, pts, cx, cy, texts, seed=7)
    b = label_positions(labels, pts, cx, cy, texts, seed=7)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


def test_background_order_and_chunking_do_not_matter(labels):
    # More background points than one transform chunk; their order in the arguments is irrelevant.
    rng = np.random.default_rng(3)
    bg = rng.uniform(-10, 10, (150_000, 2))
    cx, cy = np.array([-5.0, 0.0, 5.0]), np.array([0.0, 1.0, 0.0])
    results = []
    for order in (np.arange(len(bg)), rng.permutation(len(bg))):
        fig, ax = scatter_axes(np.empty((0, 2)))
        ax.set_xlim(-10, 10)
        ax.set_ylim(-10, 10)
        labels.label(ax, cx, cy, ["a", "b", "c"], bg[order, 0], bg[order, 1])
        results.append(np.array([t.get_position() for t in ax.texts]))
    np.testing.assert_array_equal(results[0], results[1])


def fixed_axes(lim=25):
    fig, ax = plt.subplots(figsize=(5, 5), dpi=100)
    ax.set_xlim(-lim, lim)
    ax.set_ylim(-lim, lim)
    return ax


def positions(ax):
    return np.array([t.get_position() for t in ax.texts])


def test_background_at_labelled_points_is_dropped(labels):
    _, cx, cy, texts = clusters(k=6, per=1, seed=2)
    alone, same = fixed_axes(), fixed_axes()
    labels.label(alone, cx, cy, texts)
    # A background made of the labelled points (twice over) is the same as none.
    labels.label(same, cx, cy, texts, np.r_[cx, cx[::-1]], np.r_[cy, cy[::-1]])
    np.testing.assert_array_equal(positions(same), positions(alone))
    # One coordinate equal is not enough: that background point stays and changes the layout.
    other = fixed_axes()
    labels.label(other, cx, cy, texts, cx[:1], cy[:1] + 0.3)
    assert not np.array_equal(positions(other), positions(alone))


def test_y_scatter_ignored_without_x_scatter(labels):
    pts, cx, cy, texts = clusters(k=5, per=100, seed=4)
    a, b = fixed_axes(), fixed_axes()
    labels.label(a, cx, cy, texts)
    labels.label(b, cx, cy, texts, None, np.arange(17.0))
    np.testing.assert_array_equal(positions(b), positions(a))


@pytest.mark.parametrize("kw", [dict(), dict(max_iter=0), dict(repulsion=0.0), dict(max_iter=3, seed=9)])
def test_all_points_equal_give_finite_separate_boxes(labels, kw):
    # Every label on one point: the jitter (or, without it, the fixed tie-breaking) separates them.
    n = 8
    fig, ax = scatter_axes(np.zeros((1, 2)))
    labels.label(ax, np.zeros(n), np.zeros(n), [f"label {i}" for i in range(n)], **kw)
    boxes, lines = drawn(ax)
    assert np.all(np.isfinite(boxes)) and np.all(np.isfinite(lines))
    assert len(overlapping_pairs(boxes)) == 0


def test_own_point_kept_clear(labels):
    # A lone label ends next to its point, at least padding + box padding away along x or y.
    fig, ax = scatter_axes(np.array([[0.0, 0.0], [1.0, 1.0]]))
    labels.label(ax, [0.5], [0.5], ["only"], padding=4.0, box_padding=4.0)
    boxes, lines = drawn(ax)
    a = ax.transData.transform([[0.5, 0.5]])[0]
    x0, y0, x1, y1 = boxes[0]
    gap = max(x0 - a[0], a[0] - x1, y0 - a[1], a[1] - y1)
    assert gap >= 8.0 - 0.01
    assert gap < 40.0  # and stays near it


def test_log_axis_with_values_at_or_below_zero(labels):
    fig, ax = plt.subplots(figsize=(4, 4), dpi=100)
    ax.set_xscale("log")
    ax.set_xlim(0.1, 100)
    ax.set_ylim(0, 10)
    labels.label(ax, [1.0, 10.0], [5.0, 5.0], ["a", "b"], [-1.0, 0.0, 2.0], [5.0, 5.0, 5.0])
    boxes, lines = drawn(ax)
    assert np.all(np.isfinite(boxes)) and np.all(np.isfinite(lines))


def test_inputs_of_other_types(labels):
    fig, ax = scatter_axes(np.array([[0, 0], [10, 10]]))
    labels.label(ax, [1, 5, 9], np.array([1, 5, 9], dtype=np.int32), ("a", "b", 3), np.arange(10, dtype=np.float32),
                 np.arange(10), max_iter=True, seed=np.int64(3), fontsize=8, linecolor="red")
    assert [t.get_text() for t in ax.texts] == ["a", "b", "3"]
    assert all(ln.get_color() == "red" for ln in ax.lines)
    assert all(t.get_fontsize() == 8 for t in ax.texts)


def test_writes_png(labels, tmp_path):
    pts, cx, cy, texts = clusters(k=10, per=500, seed=8)
    fig, ax = scatter_axes(pts)
    labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
    out = tmp_path / "labels.png"
    fig.savefig(out)
    assert out.stat().st_size > 1000
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------------------------------------
# The axes keep their limits


def _flat_row():
    # Every point at one height: autoscaling to the leader lines would change the y-limits most.
    fig, ax = plt.subplots(figsize=(5, 4))
    x, y = np.linspace(0, 10, 12), np.full(12, 5.0)
    ax.scatter(x, y)
    return fig, ax, x, y, [f"point {i}" for i in range(12)], ()


def _cluster_scatter():
    pts, cx, cy, texts = clusters(k=12, per=300, seed=9)
    fig, ax = scatter_axes(pts)
    return fig, ax, cx, cy, texts, (pts[:, 0], pts[:, 1])


def _log_axis():
    fig, ax = plt.subplots(figsize=(4, 4))
    x = np.geomspace(1, 1000, 9)
    ax.scatter(x, np.sqrt(x))
    ax.set_xscale("log")
    return fig, ax, x, np.sqrt(x), [f"p{i}" for i in range(9)], ()


@pytest.mark.parametrize("make", [_flat_row, _cluster_scatter, _log_axis])
def test_limits_stay_as_measured(labels, make):
    fig, ax, x, y, texts, bg = make()
    fig.canvas.draw()
    before = (ax.get_xlim(), ax.get_ylim())
    labels.label(ax, x, y, texts, *bg)
    after = (ax.get_xlim(), ax.get_ylim())
    fig.canvas.draw()
    redrawn = (ax.get_xlim(), ax.get_ylim())
    assert before == after == redrawn
    # What savefig shows: every line still runs from its point to its own text.
    boxes, lines = drawn(ax)
    anchors = ax.transData.transform(np.c_[x, y])
    np.testing.assert_allclose(lines[:, :2], anchors, atol=1e-6)
    nearest = np.c_[np.clip(anchors[:, 0], boxes[:, 0], boxes[:, 2]), np.clip(anchors[:, 1], boxes[:, 1], boxes[:, 3])]
    np.testing.assert_allclose(lines[:, 2:], nearest, atol=0.05)


# ---------------------------------------------------------------------------------------------
# Crowded plots: nothing a reader must not see, measured on the figure as saved


def two_panel_scene(k, n, seed, kind):
    """k cluster centres uniform in [-20, 20]^2, n points around them (sd 1.2), on the left of two
    axes in a 12 x 6 inch figure at 100 dpi, points drawn with s=1."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (k, 2))
    which = np.arange(n) % k
    pts = centres[which] + rng.normal(0, 1.2, (n, 2))
    cx = np.array([pts[which == i, 0].mean() for i in range(k)])
    cy = np.array([pts[which == i, 1].mean() for i in range(k)])
    texts = [f"cluster {i}" if kind == "cluster" else f"T cells type {i}" for i in range(k)]
    return pts, cx, cy, texts


def two_panel_axes(pts):
    fig, (ax, other) = plt.subplots(1, 2, figsize=(12, 6), dpi=100)
    ax.scatter(pts[:, 0], pts[:, 1], s=1)
    other.scatter(pts[:, 1], pts[:, 0], s=1)
    return fig, ax


def visible_defects(ax, cx, cy):
    """Counts on the saved figure: overlapping text pairs, texts outside the axes, labelled points
    under a text, crossing line pairs."""
    ax.figure.canvas.draw()
    boxes, lines = drawn(ax)
    x0, y0, w, h = ax.bbox.bounds
    outside = (boxes[:, 0] < x0) | (boxes[:, 2] > x0 + w) | (boxes[:, 1] < y0) | (boxes[:, 3] > y0 + h)
    anchors = ax.transData.transform(np.c_[cx, cy])
    return (len(overlapping_pairs(boxes)), int(outside.sum()), len(covered_points(boxes, anchors)),
            len(crossing_pairs(lines)))


@pytest.mark.parametrize("k,n,seed,kind", [
    (40, None, 1, "cluster"),        # the clusters(k=40) fixture
    (80, 5_000, 0, "T cells type"),  # texts cover most of the axes: labels go on rows
    (60, 20_000, 2, "T cells type"),
])
def test_crowded_plots_show_no_defects(labels, k, n, seed, kind):
    if n is None:
        pts, cx, cy, texts = clusters(k=k, seed=seed)
    else:
        pts, cx, cy, texts = two_panel_scene(k, n, seed, kind)
    fig, ax = two_panel_axes(pts)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
    assert visible_defects(ax, cx, cy) == (0, 0, 0, 0)
    assert [t.get_text() for t in ax.texts] == texts
    # Every label found a place; at most the clearance around some texts is less than the whole.
    assert all(" labels keep less than box_padding" in str(w.message) for w in caught)


def test_no_room_is_told(labels):
    # Thirty large texts cannot share a small axes without overlapping.
    fig, ax = plt.subplots(figsize=(2.5, 2), dpi=100)
    pts, cx, cy, texts = clusters(k=30, per=20, seed=3)
    ax.scatter(pts[:, 0], pts[:, 1], s=1)
    with pytest.warns(RuntimeWarning) as record:
        labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1], fontsize=14, max_iter=50)
    # Labels without a place are told first, then those placed with less than the box padding.
    assert re.match(r"^label: (\d+) of 30 labels found no place", str(record[0].message))
    left = int(str(record[0].message).split()[1])
    assert 0 < left <= 30
    assert all(re.match(r"^label: (\d+) of 30 labels keep less than box_padding", str(w.message))
               for w in record[1:])
    assert left + sum(int(str(w.message).split()[1]) for w in record[1:]) <= 30
    # Everything is drawn all the same.
    assert len(ax.texts) == 30 and len(ax.lines) == 30
    assert sum(visible_defects(ax, cx, cy)) > 0


def test_no_warning_where_there_is_room(labels, recwarn):
    pts, cx, cy, texts = clusters(k=10, per=200, seed=4)
    fig, ax = scatter_axes(pts)
    labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


# ---------------------------------------------------------------------------------------------
# The clearance around each text: the box padding, kept also where settling places a label, so
# that a figure saved at another dpi, whose texts come out a few pixels wider or narrower, still
# shows no defect


CELL_TYPES = ["HSC/MPP 2", "gamma-delta T", "CD14+ Monocytes", "Naive B cells", "Plasmablasts", "NK cells",
              "Megakaryocyte progenitors", "Tregs", "CD8 TEM", "pDC", "cDC2", "Erythroid progenitors", "MAIT",
              "Endothelial (sinusoidal)", "Kupffer cells", "Stellate cells", "Cholangiocytes", "Mast cells",
              "Alveolar type II", "Germinal center B", "ILC3", "Platelets", "CD4 TCM", "Fibroblasts",
              "Smooth muscle", "Ciliated cells", "Goblet cells", "Oligodendrocytes", "Microglia", "Podocytes"]


def blob_scene(k, n, seed):
    """k cell types as anisotropic Gaussian blobs (random axes and orientation), n points in all,
    each labelled with its name at its mean."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (k, 2)) * [1.6, 1.0]
    which = np.arange(n) % k
    angle = rng.uniform(0, np.pi, k)
    rot = np.stack([np.c_[np.cos(angle), -np.sin(angle)], np.c_[np.sin(angle), np.cos(angle)]], axis=1)
    shape = rot * rng.uniform(0.4, 2.5, (k, 1, 2))
    pts = centres[which] + np.einsum("nij,nj->ni", shape[which], rng.normal(0, 1, (n, 2)))
    cx = np.array([pts[which == i, 0].mean() for i in range(k)])
    cy = np.array([pts[which == i, 1].mean() for i in range(k)])
    return pts, cx, cy, [CELL_TYPES[i % len(CELL_TYPES)] for i in range(k)]


def drawn_clearance(ax, cx, cy):
    """From the drawn text extents, in pixels: the least gap between two texts, between a text and
    the axes' edges, and between a text and a labelled point."""
    boxes, _ = drawn(ax)
    x0, y0, x1, y1 = boxes.T
    gap = np.maximum(np.maximum(x0[:, None], x0[None]) - np.minimum(x1[:, None], x1[None]),
                     np.maximum(y0[:, None], y0[None]) - np.minimum(y1[:, None], y1[None]))
    np.fill_diagonal(gap, np.inf)
    bx, by, w, h = ax.bbox.bounds
    frame = np.minimum.reduce([x0 - bx, bx + w - x1, y0 - by, by + h - y1])
    p = ax.transData.transform(np.c_[cx, cy])
    point = np.maximum(np.maximum(x0[:, None] - p[None, :, 0], p[None, :, 0] - x1[:, None]),
                       np.maximum(y0[:, None] - p[None, :, 1], p[None, :, 1] - y1[:, None]))
    return gap.min(), frame.min(), point.min()


@pytest.mark.parametrize("k,n,seed,dpi,fontsize,size", [
    (9, 1141, 8, 72, 7.0, 3.0),      # two texts 3.7 px apart overlapped at 100 and 150 dpi
    (11, 3522, 17, 72, 12.0, 3.5),   # texts settled flush, 0.03 px apart
    (15, 1242, 27, 72, 10.0, 3.0),
    (14, 3296, 19, 100, 8.0, 3.0),   # a labelled point settled 0.02 px from a text, under it at 72 dpi
])
def test_clearance_kept_and_other_dpi_show_no_defects(labels, k, n, seed, dpi, fontsize, size):
    pts, cx, cy, texts = blob_scene(k, n, seed)
    fig, ax = plt.subplots(figsize=(size, size), dpi=dpi)
    ax.scatter(pts[:, 0], pts[:, 1], s=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # room for everything: no warning
        labels.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1], fontsize=fontsize)
    fig.canvas.draw()
    gap, frame, point = drawn_clearance(ax, cx, cy)
    assert gap >= 2 * 4.0 - 0.01 and frame >= 4.0 - 0.01 and point >= 4.0 - 0.01
    for save_dpi in (72, 100, 150, 200, 300):
        fig.set_dpi(save_dpi)  # the figure as savefig(dpi=save_dpi) draws it
        assert visible_defects(ax, cx, cy) == (0, 0, 0, 0), save_dpi


def test_less_clearance_than_box_padding_is_told(labels):
    # One text that fits the axes, but not with 40 px on either side.
    fig, ax = plt.subplots(figsize=(1.5, 1.5), dpi=100)
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    with pytest.warns(RuntimeWarning) as record:
        labels.label(ax, [0.5], [0.5], ["wide text"], box_padding=40.0)
    assert [str(w.message) for w in record] == [
        "label: 1 of 1 labels keep less than box_padding = 40.0 px from another text, a labelled point or the "
        "axes' edge; the axes are too crowded for these texts at this size, and a figure saved at another dpi may "
        "show them touching"]
    assert visible_defects(ax, [0.5], [0.5]) == (0, 0, 0, 0)
    gap, frame, point = drawn_clearance(ax, [0.5], [0.5])
    assert 0 < frame < 40.0


def text_clearances(c, anchors, tw, th, frame):
    """The least gap between two texts (half sizes tw, th at centres c), between a text and the
    frame, and between a text and an anchor, in NumPy."""
    x0, x1, y0, y1 = c[:, 0] - tw, c[:, 0] + tw, c[:, 1] - th, c[:, 1] + th
    gap = np.maximum(np.maximum(x0[:, None], x0[None]) - np.minimum(x1[:, None], x1[None]),
                     np.maximum(y0[:, None], y0[None]) - np.minimum(y1[:, None], y1[None]))
    np.fill_diagonal(gap, np.inf)
    bx0, by0, mx, my = frame
    edge = np.minimum.reduce([x0 - bx0, mx - x1, y0 - by0, my - y1])
    a = anchors.astype(np.float64)
    point = np.maximum(np.maximum(x0[:, None] - a[None, :, 0], a[None, :, 0] - x1[:, None]),
                       np.maximum(y0[:, None] - a[None, :, 1], a[None, :, 1] - y1[:, None]))
    return gap.min(), edge.min(), point.min()


def row_of_texts(tw, th, bp, gap):
    """Texts of half sizes tw, th side by side at y = 150, `gap` apart, each over its point 20 px
    below; a 400 x 300 frame."""
    tw, th = np.float32(tw), np.float32(th)
    x = 60 + np.cumsum(np.r_[0, tw[:-1] + tw[1:] + gap]) + tw[0]
    centres = np.c_[x, np.full(len(tw), 150.0)].astype(np.float32)
    anchors = np.c_[x, 150.0 - th - 20].astype(np.float32)
    return centres, anchors, tw + np.float32(bp), th + np.float32(bp), (0.0, 0.0, 400.0, 300.0)


@pytest.mark.parametrize("bp", [4.0, 2.5])
def test_settling_moves_flush_texts_box_padding_apart(probe, bp):
    tw, th = np.array([30, 24, 36, 20], np.float64), np.full(4, 6.0)
    c, anchors, hw, hh, frame = row_of_texts(tw, th, bp, gap=0.0)
    assert text_clearances(c.astype(np.float64), anchors, tw, th, frame)[0] == 0.0
    left = probe.settle_layout(c, anchors, hw, hh, np.empty((0, 2), np.float32), *frame, 4.0, bp)
    assert left == (0, 0)
    gap, edge, point = text_clearances(c.astype(np.float64), anchors, tw, th, frame)
    assert gap >= 2 * bp and edge >= bp and point >= bp
    lines = np.c_[anchors, np.clip(anchors[:, 0], c[:, 0] - tw, c[:, 0] + tw),
                  np.clip(anchors[:, 1], c[:, 1] - th, c[:, 1] + th)]
    assert len(crossing_pairs(lines.astype(np.float64))) == 0


@pytest.mark.parametrize("bp", [0.0, 4.0])
def test_texts_box_padding_apart_are_kept(probe, bp):
    # Padded boxes that touch: texts 2 * bp apart, merely touching when bp = 0. The clean-up has
    # nothing to do, and settling must keep them where they are.
    c, anchors, hw, hh, frame = row_of_texts([20, 20, 12], [5, 5, 5], bp, gap=2 * bp)
    before = c.copy()
    passes, converged, repaired, without_place, closer = probe.finish_layout(
        c, anchors, hw, hh, np.empty((0, 2), np.float32), *frame, 4.0, bp)
    assert (passes, converged, repaired, without_place, closer) == (1, True, False, 0, 0)
    np.testing.assert_array_equal(c.view(np.uint32), before.view(np.uint32))


def clean_up_alone(probe, sc, simulated, scatter=None):
    c = simulated.copy()
    ends = np.zeros_like(c)
    moved, passes, converged = probe.clean_up_layout(
        c, sc["anchors"], sc["half_width"], sc["half_height"], sc["scatter"] if scatter is None else scatter,
        *sc["frame"], 4.0, ends, False)
    return c, passes, converged


def drawn_defects(c, sc, bp=4.0):
    """Overlapping texts, texts outside the frame, labelled points under a text and crossing lines
    of a pixel-space layout, in NumPy."""
    a = sc["anchors"].astype(np.float64)
    c = c.astype(np.float64)
    tw, th = sc["half_width"] - np.float32(bp), sc["half_height"] - np.float32(bp)
    boxes = np.c_[c[:, 0] - tw, c[:, 1] - th, c[:, 0] + tw, c[:, 1] + th]
    bx0, by0, mx, my = sc["frame"]
    outside = (boxes[:, 0] < bx0) | (boxes[:, 2] > mx) | (boxes[:, 1] < by0) | (boxes[:, 3] > my)
    lines = np.c_[a, np.clip(a[:, 0], boxes[:, 0], boxes[:, 2]), np.clip(a[:, 1], boxes[:, 1], boxes[:, 3])]
    return (len(overlapping_pairs(boxes)), int(outside.sum()), len(covered_points(boxes, a)),
            len(crossing_pairs(lines)))


def test_defect_free_passes_kept_when_they_run_out(probe):
    # Over a dense background every clean-up pass moves some box off some point, so the passes run
    # out; their layout shows no defect and keeps the clearance, and is what the call keeps.
    sc = pixel_scene(6, 3000, 1, frame=(40.0, 30.0, 340.0, 250.0), size=(22.0, 7.0))
    simulated, _ = run_force(probe, sc, 200, plain=False)
    passes_result, passes, converged = clean_up_alone(probe, sc, simulated)
    assert (passes, converged) == (6 * 6 + 6, False)
    assert drawn_defects(passes_result, sc) == (0, 0, 0, 0)
    tw, th = sc["half_width"] - 4.0, sc["half_height"] - 4.0
    gap, edge, point = text_clearances(passes_result.astype(np.float64), sc["anchors"], tw, th, sc["frame"])
    assert gap >= 8.0 - 1e-3 and edge >= 4.0 - 1e-3 and point >= 4.0 - 1e-3
    # Repaired again without the background, the layout would differ.
    without_background, _, _ = clean_up_alone(probe, sc, simulated, scatter=np.empty((0, 2), np.float32))
    assert not np.array_equal(without_background, passes_result)
    c = simulated.copy()
    report = probe.finish_layout(c, sc["anchors"], sc["half_width"], sc["half_height"], sc["scatter"], *sc["frame"],
                                 4.0, 4.0)
    assert report == (6 * 6 + 6, False, False, 0, 0)
    np.testing.assert_array_equal(c.view(np.uint32), passes_result.view(np.uint32))


@pytest.mark.parametrize("n,m,seed,frame,repaired", [
    (12, 0, 10, (40.0, 30.0, 240.0, 180.0), False),  # no background: the repair would repeat the passes
    (6, 3000, 0, (40.0, 30.0, 340.0, 250.0), True),
])
def test_passes_that_leave_defects_repaired_without_background_only_over_one(probe, n, m, seed, frame, repaired):
    sc = pixel_scene(n, m, seed, frame=frame, size=(22.0, 7.0))
    simulated, _ = run_force(probe, sc, 50 if m == 0 else 200, plain=False)
    passes_result, passes, converged = clean_up_alone(probe, sc, simulated)
    assert (passes, converged) == (6 * n + 6, False)
    assert sum(drawn_defects(passes_result, sc)) > 0
    c = simulated.copy()
    report = probe.finish_layout(c, sc["anchors"], sc["half_width"], sc["half_height"], sc["scatter"], *sc["frame"],
                                 4.0, 4.0)
    assert report[:3] == ((2 if repaired else 1) * (6 * n + 6), False, repaired)
    # Settling leaves nothing a reader must not see.
    assert report[3] == 0 and drawn_defects(c, sc) == (0, 0, 0, 0)


# ---------------------------------------------------------------------------------------------
# Ctrl-C


_INTERRUPTED_CALL = r"""
import os, sys, time, io
import numpy as np, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import importlib
L = importlib.import_module("olmar.%s.labels")
rng = np.random.default_rng(0)
centres = rng.uniform(-20, 20, (40, 2))
pts = centres[np.arange(100_000) %% 40] + rng.normal(0, 1.2, (100_000, 2))
fig, ax = plt.subplots(figsize=(6, 6), dpi=100)
ax.scatter(pts[:, 0], pts[:, 1], s=1)
texts = [f"T cells type {i}" for i in range(40)]
print("ready", flush=True)
try:
    L.label(ax, centres[:, 0], centres[:, 1], texts, pts[:, 0], pts[:, 1], max_iter=10**9)
except KeyboardInterrupt:
    print("interrupted", time.perf_counter(), flush=True)
else:
    print("finished", flush=True)
    sys.exit(1)
# Nothing was drawn, and the axes take labels as before.
assert len(ax.texts) == 0 and len(ax.lines) == 0
L.label(ax, centres[:, 0], centres[:, 1], texts, pts[:, 0], pts[:, 1], max_iter=20)
assert len(ax.texts) == 40 and len(ax.lines) == 40
fig.savefig(io.BytesIO(), format="png")
print("usable", flush=True)
"""


def test_ctrl_c_stops_a_long_call_within_a_second(level):
    import signal
    import subprocess
    import sys
    import time

    from conftest import UNSUPPORTED
    if level in UNSUPPORTED:
        pytest.skip(f"{level} not supported")
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_CALL % level], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the simulation
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line and line[0] == "interrupted", (line, child.stderr.read())
        # perf_counter is the same clock in both processes on Linux (CLOCK_MONOTONIC).
        assert float(line[1]) - sent < 1.0
        assert child.stdout.readline().strip() == "usable"
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# ---------------------------------------------------------------------------------------------
# The simulation and the clean-up, bit for bit: the indexed paths that `label` runs against the
# plain scans of every background point, and the simulation against a rendering of its
# definition in single precision (fused operations from the C library through ctypes).


@pytest.fixture
def probe(load_probe):
    return load_probe("_labels_probe")


def pixel_scene(n, m, seed, frame=(40.0, 30.0, 640.0, 510.0), size=(34.0, 9.0), tall=1.0):
    """Anchors in pixels, boxes of varying width (and height up to `tall` times the given), a
    clustered background ascending by x."""
    rng = np.random.default_rng(seed)
    bx0, by0, mx, my = frame
    centres = rng.uniform([bx0 + 60, by0 + 40], [mx - 60, my - 40], (max(1, n // 3), 2))
    anchors = (centres[rng.integers(0, len(centres), n)] + rng.normal(0, 12, (n, 2))).astype(np.float32)
    hw = (size[0] + rng.uniform(-8, 12, n)).astype(np.float32)
    hh = (size[1] * rng.uniform(1.0, tall, n)).astype(np.float32)
    width = 2 * hw
    width = ((width - width.min()) / np.ptp(width)).astype(np.float32) if np.ptp(width) > 0 else np.full(n, 0.5, np.float32)
    bg = (centres[rng.integers(0, len(centres), m)] + rng.normal(0, 25, (m, 2))).astype(np.float32)
    bg = bg[np.argsort(bg[:, 0], kind="stable")]
    start = (anchors + rng.normal(0, 1e-3, (n, 2))).astype(np.float32)
    S = np.float32(np.sqrt(np.float32((mx - bx0) * (my - by0))))
    return dict(anchors=anchors, half_width=hw, half_height=hh, width=width, scatter=np.ascontiguousarray(bg),
                start=start, frame=tuple(np.float32(v) for v in frame), min_sep2=np.float32(S * S * np.float32(0.0004)),
                strength=np.float32(float(S * S * S) * 1e-6))


def run_force(probe, sc, iters, plain, padding=4.0, attraction=0.05):
    c = sc["start"].copy()
    v = np.zeros_like(c)
    probe.force_layout(c, v, sc["anchors"], sc["half_width"], sc["half_height"], sc["width"], sc["scatter"],
                       *sc["frame"], padding, attraction, float(sc["strength"]), float(sc["min_sep2"]), iters, plain)
    return c, v


@pytest.mark.parametrize("n,m,seed,iters,tall", [(30, 20_000, 1, 300, 1), (12, 60_000, 2, 200, 1),
                                                 (45, 5_000, 3, 400, 1), (1, 3_000, 4, 100, 1), (20, 0, 5, 100, 1),
                                                 (10, 30_000, 8, 200, 30)])
def test_background_windows_give_the_plain_scans_sums(probe, n, m, seed, iters, tall):
    # The last scene has boxes of very different heights: a tall box's window spans many of the
    # bands that the background is kept in.
    sc = pixel_scene(n, m, seed, tall=tall)
    c1, v1 = run_force(probe, sc, iters, plain=False)
    c2, v2 = run_force(probe, sc, iters, plain=True)
    np.testing.assert_array_equal(c1.view(np.uint32), c2.view(np.uint32))
    np.testing.assert_array_equal(v1.view(np.uint32), v2.view(np.uint32))


@pytest.mark.parametrize("with_background", [True, False])
@pytest.mark.parametrize("seed", [6, 7])
def test_clean_up_scans_give_the_plain_scans_layout(probe, seed, with_background):
    sc = pixel_scene(40, 30_000 if with_background else 0, seed)
    c0, _ = run_force(probe, sc, 60, plain=False)
    results = []
    for plain in (False, True):
        c = c0.copy()
        ends = np.zeros_like(c)
        flags = probe.clean_up_layout(c, sc["anchors"], sc["half_width"], sc["half_height"], sc["scatter"],
                                      *sc["frame"], 4.0, ends, plain)
        results.append((c.view(np.uint32).copy(), ends.view(np.uint32).copy(), flags))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])
    assert results[0][2] == results[1][2]


def _libm():
    import ctypes
    import ctypes.util

    lib = ctypes.CDLL(ctypes.util.find_library("m"))
    lib.fmaf.restype, lib.fmaf.argtypes = ctypes.c_float, [ctypes.c_float] * 3
    lib.fma.restype, lib.fma.argtypes = ctypes.c_double, [ctypes.c_double] * 3
    lib.sqrtf.restype, lib.sqrtf.argtypes = ctypes.c_float, [ctypes.c_float]
    return lib


def reference_force_layout(sc, iters, padding=4.0, attraction=0.05):
    """The simulation as defined, label by label, in single precision."""
    lib = _libm()
    f32 = np.float32

    def fmaf(a, b, c):
        return f32(lib.fmaf(a, b, c))

    def cross(ux, uy, vx, vy):
        return fmaf(ux, vy, -(uy * vx))

    def repel(dx, dy, strength, f):
        d2 = fmaf(dx, dx, dy * dy)
        if not d2 > min_sep2:
            d2 = min_sep2
        g = strength / (f32(lib.sqrtf(d2)) * d2)
        if abs(dx) > abs(dy):
            f[0], f[1] = fmaf(dx, g, f[0]), fmaf(f32(2) * dy, g, f[1])
        else:
            f[0], f[1] = fmaf(f32(2) * dx, g, f[0]), fmaf(dy, g, f[1])

    def near(dx, dy, w, h):
        gx, gy = abs(dx) - w, abs(dy) - h
        gx, gy = (f32(0) if gx < 0 else gx), (f32(0) if gy < 0 else gy)
        return gy * gy + gx * gx <= pad * pad

    def crossing(p, q, r, s):  # segment p-q against r-s
        ux, uy, vx, vy = q[0] - p[0], q[1] - p[1], s[0] - r[0], s[1] - r[1]
        return (cross(vx, vy, p[0] - r[0], p[1] - r[1]) * cross(vx, vy, q[0] - r[0], q[1] - r[1]) < 0 and
                cross(ux, uy, r[0] - p[0], r[1] - p[1]) * cross(ux, uy, s[0] - p[0], s[1] - p[1]) < 0)

    c = [list(p) for p in sc["start"]]
    v = [[f32(0), f32(0)] for _ in c]
    a, hw, hh, width, bg = sc["anchors"], sc["half_width"], sc["half_height"], sc["width"], sc["scatter"]
    bx0, by0, mx, my = sc["frame"]
    min_sep2, pad, n = sc["min_sep2"], f32(padding), len(c)
    A, R, it, contacts = f32(attraction), sc["strength"], 0, 1
    while contacts != 0 and it < iters:
        A, R, it, contacts = A * f32(0.9999), R * f32(0.99999), it + 1, 0
        P = (pad * f32(100)) * R
        for j in range(n):
            f, k = [f32(0), f32(0)], 0
            cx, cy = c[j]
            for l in range(n):
                dx, dy = cx - c[l][0], cy - c[l][1]
                if l != j and hw[l] + hw[j] > abs(dx) and hh[j] + hh[l] > abs(dy):
                    repel(dx, dy, R, f)
                    k += 1
            for q in range(n):
                dx, dy = cx - a[q][0], cy - a[q][1]
                if abs(dx) > hw[j] + pad or abs(dy) > hh[j] + pad:
                    continue
                if near(dx, dy, hw[j], hh[j]):
                    repel(dx, dy, P, f)
                    k += 1
            wx, wy = pad + hw[j], pad + hh[j]
            for b in range(int(np.searchsorted(bg[:, 0], cx - wx, side="left")), len(bg)):
                dx = cx - bg[b, 0]
                if dx < -wx:
                    break
                dy = cy - bg[b, 1]
                if dy < -wy or dy > wy or not near(dx, dy, hw[j], hh[j]):
                    continue
                repel(dx, dy, P, f)
                k += 1
            contacts += k
            if k == 0:
                f = [fmaf(A, a[j][0] - cx, f[0]), fmaf(A, a[j][1] - cy, f[1])]
                damping = 0.7
            else:
                damping = lib.fma(float(min(k, 10)), 0.034999999999999996, 0.7)
            s = f32((float(width[j]) + 0.000001) * damping)
            v[j] = [fmaf(s, v[j][0], f[0]), fmaf(s, v[j][1], f[1])]
            px, py = cx + v[j][0], cy + v[j][1]
            px = min(mx - hw[j], px) if px >= bx0 + hw[j] else bx0 + hw[j]
            py = min(my - hh[j], py) if py >= by0 + hh[j] else by0 + hh[j]
            ox, oy = px - a[j][0], py - a[j][1]
            d = f32(lib.sqrtf(fmaf(oy, oy, ox * ox)))
            leash = f32(2) * hw[j]
            if d > leash:
                px, py = a[j][0] + leash * ox / d, a[j][1] + leash * oy / d
            c[j] = [px, py]
            if contacts == 0 or it % 5 == 0:
                for l in range(n):
                    if l != j and crossing(c[j], a[j], c[l], a[l]):
                        c[j], c[l] = c[l], c[j]
                        contacts += 1
    return np.array(c, np.float32), np.array(v, np.float32)


@pytest.mark.parametrize("n,m,seed,iters", [(6, 400, 11, 60), (9, 150, 12, 40)])
def test_simulation_follows_its_definition_bit_for_bit(probe, n, m, seed, iters):
    # Few labels over a background dense enough that every iteration has contacts, exchanges and
    # sums that are taken ahead and taken again.
    sc = pixel_scene(n, m, seed, frame=(40.0, 30.0, 240.0, 180.0), size=(22.0, 7.0))
    expect_c, expect_v = reference_force_layout(sc, iters)
    c, v = run_force(probe, sc, iters, plain=False)
    np.testing.assert_array_equal(c.view(np.uint32), expect_c.view(np.uint32))
    np.testing.assert_array_equal(v.view(np.uint32), expect_v.view(np.uint32))
