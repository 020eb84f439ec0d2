"""labels.label: cluster labels with leader lines on a matplotlib scatter (Agg backend).

The layout is checked from what it draws: the text artists' extents and the line artists' ends in
display pixels, against the labelled points transformed by the axes, with plain NumPy geometry."""

import inspect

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
