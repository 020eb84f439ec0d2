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
limits, and the labels the call warned of (without a place; with less clearance than the box
padding). Scenes of 10^6 points run in a child process, which also reports the call's peak memory.

With --dpi-sweep N, instead: N random scenes of cell-type names over anisotropic Gaussian blobs
(5 to 15 labels, then N/2 scenes of 20 to 60; 1,000 to 20,000 points; square axes of 3 to 7
inches; font sizes 6 to 12), each laid out at 72, 100, 150 or 200 dpi and then drawn as savefig
draws it at 72, 100, 150, 200 and 300 dpi. Per layout dpi: the scenes, those the call warned of,
and those without a warning that show a defect (overlapping texts, a text outside the axes, a
labelled point under a text, crossing lines) at some saved dpi, and at the layout dpi itself.

    python benchmarks/bench_labels.py [--points 5000] [--repeat 3] [--peer-repeat 1] [--quick]
    python benchmarks/bench_labels.py --dpi-sweep 180 [--box-padding-points]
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


def visible_defects(ax, cx, cy, save=True):
    """On the figure as saved (or as drawn at its current dpi): overlapping text pairs, texts
    outside the axes, labelled points under a text, crossing line pairs."""
    fig = ax.figure
    if save:
        fig.savefig(io.BytesIO(), format="png")
    else:
        fig.canvas.draw()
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
    """(best seconds, defects on the saved figure, limits kept, the labels the call warned of: those
    without a place and those with less clearance than the box padding)."""
    import warnings

    pts, cx, cy, texts = clustered_scene(k, n, kind, sd=1.2, seed=0)
    best, kept, warned, found = float("inf"), True, [0, 0], None
    for _ in range(repeat):
        plt.close("all")
        fig, ax = two_panel(pts)
        limits = (ax.get_xlim(), ax.get_ylim())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = time.perf_counter()
            L.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1])
            best = min(best, time.perf_counter() - t)
        for w in caught:
            if w.category is RuntimeWarning:
                which = 0 if "found no place" in str(w.message) else 1
                warned[which] = max(warned[which], int(str(w.message).split()[1]))
        found = visible_defects(ax, cx, cy)
        kept = kept and limits == (ax.get_xlim(), ax.get_ylim())
    plt.close("all")
    return best, found, kept, warned


def scene_line(k, n, kind, best, found, kept, warned, extra=""):
    name = f"{k} labels '{'cluster i' if kind == 'cluster' else 'T cells type i'}' over {n:,} points"
    room = (f"; no place for {warned[0]}" if warned[0] else "") + (
        f"; less than box_padding for {warned[1]}" if warned[1] else "")
    return (f"{name:50s} {best:9.3f} s  overlapping {found[0]}, outside {found[1]}, covered {found[2]}, "
            f"crossing {found[3]}; limits kept {kept}{room}{extra}")


CELL_TYPES = ["HSC/MPP 1", "HSC/MPP 2", "gamma-delta T", "CD14+ Monocytes", "CD16+ Monocytes", "Naive B cells",
              "Memory B cells", "Plasmablasts", "NK cells", "CD56bright NK", "MAIT", "Tregs", "CD4 naive", "CD4 TCM",
              "CD4 TEM", "CD8 naive", "CD8 TEM", "pDC", "cDC1", "cDC2", "Megakaryocyte progenitors", "Platelets",
              "Erythroid progenitors", "ILC", "Mast cells", "Neutrophils", "Macrophages", "Kupffer cells",
              "Hepatocytes", "Cholangiocytes", "Endothelial (sinusoidal)", "Endothelial (arterial)",
              "Stellate cells", "Fibroblasts", "Smooth muscle", "Pericytes", "Alveolar type I", "Alveolar type II",
              "Club cells", "Ciliated cells", "Goblet cells", "Enterocytes", "Paneth cells", "Tuft cells",
              "Transit amplifying", "Oligodendrocytes", "OPC", "Astrocytes", "Microglia", "Excitatory neurons",
              "Inhibitory neurons", "Podocytes", "Proximal tubule", "Loop of Henle", "Collecting duct",
              "Mesangial cells", "Germinal center B", "Cycling T", "ILC3", "Schwann cells"]


def blob_scene(k, n, rng):
    """k cell types as anisotropic Gaussian blobs, n points in all, labelled at their means."""
    centres = rng.uniform(-20, 20, (k, 2)) * [1.6, 1.0]
    which = np.arange(n) % k
    angle = rng.uniform(0, np.pi, k)
    rot = np.stack([np.c_[np.cos(angle), -np.sin(angle)], np.c_[np.sin(angle), np.cos(angle)]], axis=1)
    shape = rot * rng.uniform(0.4, 2.5, (k, 1, 2))
    pts = centres[which] + np.einsum("nij,nj->ni", shape[which], rng.normal(0, 1, (n, 2)))
    cx = np.array([pts[which == i, 0].mean() for i in range(k)])
    cy = np.array([pts[which == i, 1].mean() for i in range(k)])
    names = rng.permutation(len(CELL_TYPES))
    return pts, cx, cy, [CELL_TYPES[names[i % len(names)]] + ("" if i < len(names) else f" {i}") for i in range(k)]


def dpi_sweep(L, scenes, points_padding):
    """The defects of scenes laid out at one dpi and saved at others (see the module's text)."""
    import warnings

    rng = np.random.default_rng(0)
    rows = {dpi: [0, 0, 0, 0, 0.0] for dpi in (72, 100, 150, 200)}
    for s in range(scenes + scenes // 2):
        k = int(rng.integers(5, 16) if s < scenes else rng.integers(20, 61))
        n, size = int(rng.integers(1000, 20_001)), float(rng.uniform(3, 7))
        dpi, fontsize = int(rng.choice([72, 100, 150, 200])), float(rng.choice([6, 7, 8, 10, 12]))
        pts, cx, cy, texts = blob_scene(k, n, rng)
        plt.close("all")
        fig, ax = plt.subplots(figsize=(size, size), dpi=dpi)
        ax.scatter(pts[:, 0], pts[:, 1], s=1)
        kw = {"box_padding": 4.0 * dpi / 72} if points_padding else {}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = time.perf_counter()
            L.label(ax, cx, cy, texts, pts[:, 0], pts[:, 1], fontsize=fontsize, **kw)
            rows[dpi][4] += time.perf_counter() - t
        warned = any(w.category is RuntimeWarning for w in caught)
        found = {}
        for saved in (72, 100, 150, 200, 300):
            fig.set_dpi(saved)  # what savefig(dpi=saved) draws
            found[saved] = sum(visible_defects(ax, cx, cy, save=False))
        row = rows[dpi]
        row[0] += 1
        row[1] += warned
        if not warned:
            row[2] += any(found.values())
            row[3] += found[dpi] > 0
    print(f"{scenes} scenes of 5 to 15 labels and {scenes // 2} of 20 to 60, saved at 72 to 300 dpi"
          f"{'; box_padding 4 px x dpi / 72' if points_padding else ''}")
    print(f"{'layout dpi':>10s} {'scenes':>7s} {'warned':>7s} {'no warning, defect at some dpi':>31s} "
          f"{'at the layout dpi':>18s} {'time s':>8s}")
    for dpi, (count, warned, some, own, seconds) in rows.items():
        print(f"{dpi:>10d} {count:>7d} {warned:>7d} {some:>31d} {own:>18d} {seconds:>8.1f}")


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
    p.add_argument("--dpi-sweep", type=int, default=0, metavar="N",
                   help="instead: defects of N random scenes saved at other dpi than laid out at")
    p.add_argument("--box-padding-points", action="store_true",
                   help="with --dpi-sweep: box_padding 4 px x dpi / 72 rather than the default 4 px")
    p.add_argument("--child", default=None, help=argparse.SUPPRESS)
    a = p.parse_args()
    level = a.level or olmar.best_level()
    if a.child:
        k, n, kind = a.child.split(",")
        child_scene(int(k), int(n), kind, a.repeat, level)
        return
    L = olmar.load("labels", level)
    if a.dpi_sweep:
        dpi_sweep(L, a.dpi_sweep, a.box_padding_points)
        return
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
