"""Cluster labels on a scatter: labels.label against adjustText.adjust_text (1.x, its defaults).

30 labels at the centres of 30 Gaussian clusters, over a background of the clusters' points, on a
6 x 6 inch Agg figure at 100 dpi. Each run gets a fresh figure with the scatter already drawn
(untimed); the timed call places and draws the labels. Prints, per case, the time of ours and of
the peer and their ratio (peer / ours, the speed-up), and for each the number of overlapping
label pairs and of labels covering a labelled point (counted from the drawn text extents). Then
ours alone on a large background, in a child process, with its time and peak memory.

    python benchmarks/bench_labels.py [--points 5000] [--big 1000000] [--repeat 3] [--peer-repeat 1]
"""

import argparse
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


def scene(points, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, (K, 2))
    which = np.arange(points) % K
    pts = centres[which] + rng.normal(0, 1.5, (points, 2))
    cx = np.array([pts[which == i, 0].mean() for i in range(K)])
    cy = np.array([pts[which == i, 1].mean() for i in range(K)])
    return pts, cx, cy, [f"cluster {i}" for i in range(K)]


def axes_with(pts, draw_points=True):
    fig, ax = plt.subplots(figsize=(6, 6), dpi=100)
    if draw_points:
        ax.scatter(pts[:, 0], pts[:, 1], s=1)
    else:
        ax.set_xlim(pts[:, 0].min() - 1, pts[:, 0].max() + 1)
        ax.set_ylim(pts[:, 1].min() - 1, pts[:, 1].max() + 1)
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


def big_child(points, level):
    """Ours alone on a large background: time and peak resident memory of the call."""
    L = olmar.load("labels", level)
    pts, cx, cy, texts = scene(points)
    fig, ax = axes_with(pts, draw_points=False)

    def hwm():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) * 1024

    def rss():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) * 1024

    base_rss, base_hwm = rss(), hwm()
    t = time.perf_counter()
    L.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
    t = time.perf_counter() - t
    pairs, covered = defects(ax, cx, cy)
    extra = max(hwm(), base_hwm) - base_rss
    print(f"{t:.4f} {extra} {pairs} {covered} {pts.nbytes}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--points", type=int, default=5_000)
    p.add_argument("--big", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--peer-repeat", type=int, default=1)
    p.add_argument("--level", default=None)
    p.add_argument("--child-big", type=int, default=0, help=argparse.SUPPRESS)
    a = p.parse_args()
    level = a.level or olmar.best_level()
    if a.child_big:
        big_child(a.child_big, level)
        return
    L = olmar.load("labels", level)
    pts, cx, cy, texts = scene(a.points)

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
    if a.big:
        run = subprocess.run([sys.executable, __file__, "--child-big", str(a.big), "--level", level],
                             capture_output=True, text=True, check=True)
        t, extra, pairs, covered, nbytes = run.stdout.split()
        print(f"{'ours alone, ' + format(a.big, ',') + ' background points':40s} {float(t):9.4f} {'-':>9s} {'-':>8s}  "
              f"ours {pairs} / {covered}; peak memory of the call {int(extra) / 2**20:.0f} MiB "
              f"(input coordinates {int(nbytes) / 2**20:.0f} MiB)")


if __name__ == "__main__":
    main()
