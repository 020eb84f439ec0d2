"""Cluster labels on a scatter: labels.label against adjustText.adjust_text (1.x, its defaults),
then labels.label alone on crowded scenes.

Against the peer: 30 labels at the centres of 30 Gaussian clusters, over a background of the
clusters' points, on a 6 x 6 inch Agg figure at 100 dpi. Each run gets a fresh figure with the
scatter already drawn (untimed); the timed call places and draws the labels. Prints the time of
ours and of the peer and their ratio (peer / ours, the speed-up), and for each the number of
overlapping label pairs and of labels covering a labelled point (counted from the drawn text
extents).

Crowded scenes: k cluster centres uniform in [-20, 20]^2, n points around them (sd 1.2), labels
"cluster i" or "T cells type i" at the clusters' means, on the left of two axes in a 12 x 6 inch
figure at 100 dpi, points drawn with s=1. Per scene: the best time of the call, then, on the
figure as savefig writes it (after a redraw), the overlapping text pairs, texts outside the
axes, labelled points under a text and crossing line pairs, and whether the axes kept their
limits. Scenes of 10^6 points run in a child process, which also reports the call's peak memory.

    python benchmarks/bench_labels.py [--points 5000] [--repeat 3] [--peer-repeat 1] [--quick]
"""

import argparse
import io
import json
import os
import subprocess
import sys
import time

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import olmar  # noqa: E402

K = 30

# (labels, background points) of the crowded scenes, each with both kinds of text.
SCENES = [(30, 50_000), (40, 20_000), (60, 200_000), (80, 100_000), (25, 1_000_000), (60, 1_000_000)]
QUICK = [(30, 50_000), (60, 200_000)]


def axes_with(pts):
    fig, ax = plt.subplots(figsize=(6, 6), dpi=100)
    ax.scatter(pts[:, 0], pts[:, 1], s=1)
    fig.canvas.draw()
    return fig, ax


def defects(ax, cx, cy):
    """(overlapping label pairs, labels covering a labelled point) from the drawn text extents."""
    renderer = ax.figure.canvas.get_renderer()
    b = np.array([t.get_window_extent(renderer).extents for t in ax.texts])
    x0, y0, x1, y1 = b.T
    ox = np.minimum(x1[:, None], x1[None, :]) - np.maximum(x0[:, None], x0[None, :])
    oy = np.minimum(y1[:, None], y1[None, :]) - np.maximum(y0[:, None], y0[None, :])
    pairs = int(np.triu((ox > 0) & (oy > 0), 1).sum())
    p = ax.transData.transform(np.c_[cx, cy])
    inside = (p[None, :, 0] > x0[:, None]) & (p[None, :, 0] < x1[:, None]) & (p[None, :, 1] > y0[:, None]) & (
        p[None, :, 1] < y1[:, None])
    return pairs, int(inside.any(axis=1).sum())


def timed(make, run, repeat):
    best, last = float("inf"), None
    for _ in range(repeat):
        fig, ax = make()
        t = time.perf_counter()
        run(ax)
        best = min(best, time.perf_counter() - t)
        last = (fig, ax)
    return best, last


def clustered_scene(k, n, kind, sd, seed):
    """k cluster centres uniform in [-20, 20]^2 with n points around them (normal, sd), and one
    text per cluster at its mean: "cluster i" or "T cells type i"."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (k, 2))
    which = np.arange(n) % k
    pts = centres[which] + rng.normal(0, sd, (n, 2))
    cx = np.array([pts[which == i, 0].mean() for i in range(k)])
    cy = np.array([pts[which == i, 1].mean() for i in range(k)])
    texts = [f"cluster {i}" if kind == "cluster" else f"T cells type {i}" for i in range(k)]
    return pts, cx, cy, texts


def two_panel(pts):
    fig, (ax, other) = plt.subplots(1, 2, figsize=(12, 6), dpi=100)
    ax.scatter(pts[:, 0], pts[:, 1], s=1)
    other.scatter(pts[:, 1], pts[:, 0], s=1)
    fig.canvas.draw()
    return fig, ax


def visible_defects(ax, cx, cy):
    """On the figure as saved: overlapping text pairs, texts outside the axes, labelled points
    under a text, crossing line pairs."""
    fig = ax.figure
    fig.savefig(io.BytesIO(), format="png")
    renderer = fig.canvas.get_renderer()
    b = np.array([t.get_window_extent(renderer).extents for t in ax.texts])
    x0, y0, x1, y1 = b.T
    ox = np.minimum(x1[:, None], x1[None, :]) - np.maximum(x0[:, None], x0[None, :])
    oy = np.minimum(y1[:, None], y1[None, :]) - np.maximum(y0[:, None], y0[None, :])
    overlaps = int(np.triu((ox > 0) & (oy > 0), 1).sum())
    bx, by, bw, bh = ax.bbox.bounds
    outside = int(((x0 < bx) | (x1 > bx + bw) | (y0 < by) | (y1 > by + bh)).sum())
    p = ax.transData.transform(np.c_[cx, cy])
    covered = int(((p[None, :, 0] > x0[:, None]) & (p[None, :, 0] < x1[:, None]) & (p[None, :, 1] > y0[:, None]) &
                   (p[None, :, 1] < y1[:, None])).sum())
    seg = np.array([ax.transData.transform(np.c_[ln.get_xdata(), ln.get_ydata()]).ravel() for ln in ax.lines])
    a, e = seg[:, :2], seg[:, 2:]

    def orient(p, q, r):
        return (q[..., 0] - p[..., 0]) * (r[..., 1] - p[..., 1]) - (q[..., 1] - p[..., 1]) * (r[..., 0] - p[..., 0])

    A, B, C, D = a[:, None], e[:, None], a[None], e[None]
    crossing = int(np.triu((orient(A, B, C) * orient(A, B, D) < 0) & (orient(C, D, A) * orient(C, D, B) < 0), 1).sum())
    return overlaps, outside, covered, crossing


def measure_scene(L, k, n, kind, repeat):
    """(best seconds, defects on the saved figure, limits kept, labels without room warned)."""
    import warnings

    pts, cx, cy, texts = clustered_scene(k, n, kind, sd=1.2, seed=0)
    best, kept, warned, found = float("inf"), True, 0, None
    for _ in range(repeat):
        plt.close("all")
        fig, ax = two_panel(pts)
        limits = (ax.get_xlim(), ax.get_ylim())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = time.perf_counter()
            L.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
            best = min(best, time.perf_counter() - t)
        warned = max([warned] + [int(str(w.message).split()[1]) for w in caught if w.category is RuntimeWarning])
        found = visible_defects(ax, cx, cy)
        kept = kept and limits == (ax.get_xlim(), ax.get_ylim())
    plt.close("all")
    return best, found, kept, warned


def scene_line(k, n, kind, best, found, kept, warned, extra=""):
    name = f"{k} labels '{'cluster i' if kind == 'cluster' else 'T cells type i'}' over {n:,} points"
    room = f"; no room for {warned}" if warned else ""
    return (f"{name:50s} {best:9.3f} s  overlapping {found[0]}, outside {found[1]}, covered {found[2]}, "
            f"crossing {found[3]}; limits kept {kept}{room}{extra}")


def child_scene(k, n, kind, repeat, level):
    """One scene in this process: prints its measurements as JSON, with the call's peak memory."""
    L = olmar.load("labels", level)

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key)) * 1024

    base_rss, base_hwm = status("VmRSS"), status("VmHWM")
    best, found, kept, warned = measure_scene(L, k, n, kind, repeat)
    extra = max(status("VmHWM"), base_hwm) - base_rss
    print(json.dumps([best, found, kept, warned, extra]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--points", type=int, default=5_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--peer-repeat", type=int, default=1)
    p.add_argument("--quick", action="store_true", help="only the first crowded scenes")
    p.add_argument("--level", default=None)
    p.add_argument("--child", default=None, help=argparse.SUPPRESS)
    a = p.parse_args()
    level = a.level or olmar.best_level()
    if a.child:
        k, n, kind = a.child.split(",")
        child_scene(int(k), int(n), kind, a.repeat, level)
        return
    L = olmar.load("labels", level)
    pts, cx, cy, texts = clustered_scene(K, a.points, "cluster", sd=1.5, seed=1)

    def make():
        plt.close("all")
        return axes_with(pts)

    t_ours, (_, ax) = timed(make, lambda ax: L.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1]), a.repeat)
    ours = defects(ax, cx, cy)

    print(f"level {level}; {K} labels at cluster centres over {a.points:,} background points; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores (calls run on one thread)")
    print(f"{'case':40s} {'ours s':>9s} {'peer s':>9s} {'ratio':>8s}  overlapping pairs / covered points")
    try:
        from adjustText import adjust_text
    except ImportError:
        print(f"{'labels.label':40s} {t_ours:9.4f} {'-':>9s} {'-':>8s}  ours {ours[0]} / {ours[1]}; adjustText not installed")
    else:
        def peer(ax):
            txt = [ax.text(x, y, s, fontsize=10) for x, y, s in zip(cx, cy, texts)]
            adjust_text(txt, x=pts[:, 0], y=pts[:, 1], ax=ax, arrowprops=dict(arrowstyle="-", lw=0.6, color="0.45"))

        t_peer, (_, pax) = timed(make, peer, a.peer_repeat)
        theirs = defects(pax, cx, cy)
        print(f"{'vs adjustText.adjust_text (defaults)':40s} {t_ours:9.4f} {t_peer:9.4f} {t_peer / t_ours:8.1f}  "
              f"ours {ours[0]} / {ours[1]}, adjustText {theirs[0]} / {theirs[1]}")

    print(f"crowded scenes, best of {a.repeat}; load average {os.getloadavg()[0]:.1f}")
    for k, n in QUICK if a.quick else SCENES:
        for kind in ("cluster", "T cells"):
            if n >= 1_000_000:
                run = subprocess.run([sys.executable, __file__, "--child", f"{k},{n},{kind}", "--level", level,
                                      "--repeat", str(a.repeat)], capture_output=True, text=True, check=True)
                best, found, kept, warned, extra = json.loads(run.stdout.splitlines()[-1])
                print(scene_line(k, n, kind, best, found, kept, warned,
                                 f"; peak memory of figures and calls {extra / 2**20:.0f} MiB"), flush=True)
            else:
                print(scene_line(k, n, kind, *measure_scene(L, k, n, kind, a.repeat)), flush=True)


if __name__ == "__main__":
    main()
