"""zorvan: k-means with tiled distances, random and k-means|| starts and empty-cluster relocation."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1
INC = 1442695040888963407
MULT = 6364136223846793005


# ---- references ---------------------------------------------------------------------------------

class Pcg32:
    """PCG32 (XSH-RR, default increment), written from its published description."""

    def __init__(self, seed):
        self.state = ((seed + INC) * MULT + INC) & M64

    def rand(self):
        s = self.state
        self.state = (s * MULT + INC) & M64
        x = ((((s >> 18) ^ s) >> 27)) & M32
        rot = s >> 59
        return ((x >> rot) | (x << ((-rot) & 31))) & M32

    def randint(self, n):
        m = self.rand() * n
        if (m & M32) < n:
            t = ((1 << 32) - n) % n
            while (m & M32) < t:
                m = self.rand() * n
        return m >> 32

    def uniform(self):
        """One output rounded to the nearest float32, times 2^-32 (exact)."""
        return np.float32(self.rand()) * np.float32(2.0 ** -32)


def random_start_cells(n, k, seed):
    """The cells of the random start: distinct draws of randint(n) in draw order."""
    rng, taken, cells = Pcg32(seed), set(), []
    while len(cells) < k:
        r = rng.randint(n)
        if r not in taken:
            taken.add(r)
            cells.append(r)
    return cells


def barbar_start_cells(X, k, init_iterations, oversampling, seed, chunk_size, weighted=True,
                       round_seed=lambda seed, r, i: seed + ((r * i) & M32), update_distances=True):
    """The cells of the k-means|| start, written from the algorithm's description: the first
    candidate, pass 0 and the rounds of distance-proportional draws (cell i of round r from the
    stream seeded with seed + (r * i mod 2^32)), each cell's nearest candidate (the first of equal
    distances), then the k-means++ choice among the candidates weighted by the cells nearest to
    them. X must hold small integers, so that every distance, norm and sum below is an exact
    integer in float32 whatever the order of its terms; the comparisons with the draws and the
    cumulative choice are then reproduced bit for bit with float32 arithmetic. The keyword
    arguments render wrong variants, to show that the fixture tells them apart."""
    f32 = np.float32
    n = len(X)
    Xi = X.astype(np.int64)
    assert np.array_equal(Xi, X) and (Xi ** 2).sum(1).max() * 4 * n < 2 ** 24  # exact in float32
    norms = (Xi ** 2).sum(1)
    l = f32(k) * f32(oversampling)

    def sample(factor, md, stream_seed):
        added = []
        for i in range(n):
            u = Pcg32(stream_seed(i) & M64).uniform()
            if factor * f32(md[i]) >= u:
                added.append(i)
                md[i] = 0
        return added

    first = Pcg32((seed - 1) & M64).randint(n)
    md = ((Xi - Xi[first]) ** 2).sum(1)
    total = int(md.sum())
    cands = [first] + sample(f32(l) / f32(total), md, lambda i: seed + i)
    nearest = np.zeros(n, np.int64)
    for p in range(1, len(cands)):
        nearest[cands[p]] = p
    r, prev = 1, 1
    while True:
        a = len(cands) - prev
        if a > 0 and update_distances:
            Y = Xi[cands[prev:]]
            block = (Y ** 2).sum(1)[None, :] - 2 * Xi @ Y.T  # exact integers
            for i in range(n):
                current, best = md[i] - norms[i], nearest[i]
                for c in range(a):
                    if block[i, c] < current:
                        current, best = block[i, c], prev + c
                md[i], nearest[i] = norms[i] + current, best
            total = sum(int(md[s:s + chunk_size].sum()) for s in range(0, n, chunk_size))
        before = len(cands)
        added = sample(f32(l) / f32(total), md, lambda i: round_seed(seed, r, i))
        cands += added
        for p in range(before, len(cands)):
            nearest[cands[p]] = p
        if not added and total == 0:
            assert len(cands) >= k
            break
        r, prev = r + 1, before
        if (r >= init_iterations and len(cands) >= k) or len(cands) >= n:
            break
        if r > 500:
            return None  # a wrong variant can draw for ever

    count = len(cands)
    weights = np.bincount(nearest, minlength=count) if weighted else np.ones(count, np.int64)
    rng = Pcg32((seed - 2) & M64)
    cell = cands[rng.randint(count)]
    chosen = [cell]
    w = [f32(weights[c]) * f32(((Xi[cands[c]] - Xi[cell]) ** 2).sum()) for c in range(count)]
    for i in range(1, k):
        W = f32(0)
        for v in w:
            W = W + v
        u, q = rng.uniform(), f32(1) / W
        pick = last_positive = None
        for c in range(count):
            u = u - q * w[c]
            if w[c] > 0:
                last_positive = c
            if u < 0:
                pick = c
                break
        pick = last_positive if pick is None else pick
        assert pick is not None  # every candidate on a chosen cell does not happen here
        cell = cands[pick]
        w[pick] = f32(0)
        chosen.append(cell)
        for c in range(count):
            v = f32(weights[c]) * f32(((Xi[cands[c]] - Xi[cell]) ** 2).sum())
            if v < w[c]:
                w[c] = v
    return chosen


def partial(X, C):
    """Squared distances less the cells' squared norms, in float64."""
    X, C = X.astype(np.float64), C.astype(np.float64)
    return (C * C).sum(1)[None, :] - 2.0 * X @ C.T


def means(X, labels, k, previous):
    """Cluster means as the module forms them: float32 sums times float32(1 / count)."""
    out = previous.copy()
    for j in range(k):
        members = X[labels == j]
        if len(members):
            total = members.astype(np.float64).sum(0).astype(np.float32)
            out[j] = np.float32(1.0 / len(members)) * total
    return out


def relocate(X, labels, C, sums, counts, keep_donors=True):
    """Empty clusters take the cells farthest from the centroid they were assigned to, in order
    of distance; with keep_donors never the last cell of a cluster. Distances must be distinct
    where it matters. Returns sums, counts and whether some cluster was emptied."""
    sums, counts = sums.copy(), counts.copy()
    empty = [j for j in range(len(counts)) if counts[j] == 0]
    emptied = False
    if not empty:
        return sums, counts, emptied
    d = ((X.astype(np.float64) - C[labels].astype(np.float64)) ** 2).sum(1)
    order = sorted((i for i in range(len(X)) if counts[labels[i]] > 1 or not keep_donors), key=lambda i: (-d[i], i))
    for i in order:
        if not empty:
            break
        o = labels[i]
        if keep_donors and counts[o] <= 1:
            continue
        e = empty.pop(0)
        sums[o] -= X[i]
        sums[e] = X[i]
        counts[o] -= 1
        counts[e] += 1
        emptied = emptied or counts[o] == 0
    return sums, counts, emptied


def lloyd(X, C, iterations, keep_donors=True):
    """Lloyd iterations in float64 with relocation; returns the centroids and whether a
    relocation emptied a cluster."""
    C, emptied = C.astype(np.float64), False
    X64 = X.astype(np.float64)
    k = len(C)
    for _ in range(iterations):
        lab = np.argmin(partial(X, C), axis=1)
        counts = np.bincount(lab, minlength=k)
        sums = np.zeros_like(C)
        for j in range(k):
            sums[j] = X64[lab == j].sum(0)
        sums, counts, e = relocate(X64, lab, C, sums, counts, keep_donors)
        emptied = emptied or e
        C = np.array([sums[j] / counts[j] if counts[j] else sums[j] for j in range(k)])
    return C, emptied


# ---- calling the module -------------------------------------------------------------------------

def call(zm, X, k, *, barbar=False, init_iterations=5, iterations=20, tolerance=1e-4, oversampling=2.0,
         chunk_size=64, seed=7, is_mac=False, num_threads=1, with_norms=True):
    n, d = X.shape
    out = dict(
        labels=np.full(n, 123456, np.uint32),
        centroids=np.full((k, d), np.nan, np.float32),
        centroids_new=np.full((k, d), np.nan, np.float32),
        counts=np.full(k, 99, np.uint32),
        min_distances=np.full(n, np.nan, np.float32),
        cell_norms=np.full(n if with_norms else 0, np.nan, np.float32),
    )
    it = zm.zorvan(X, out["labels"], out["centroids"], out["centroids_new"], out["counts"], out["min_distances"],
                   out["cell_norms"], barbar, init_iterations, iterations, tolerance, oversampling, chunk_size, seed,
                   is_mac, num_threads)
    out["iterations"] = it
    out["final"], out["previous"] = (
        (out["centroids_new"], out["centroids"]) if it % 2 else (out["centroids"], out["centroids_new"]))
    return out


def blobs(n, k, d, seed=0, spread=1.0, scale=30.0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-scale, scale, (k, d))
    truth = rng.integers(0, k, n)
    return (centres[truth] + rng.normal(0, spread, (n, d))).astype(np.float32), truth


@pytest.fixture
def zm(load):
    return load("zorvan")


# ---- one iteration against NumPy ----------------------------------------------------------------

@pytest.mark.parametrize("k", [5, 40])
@pytest.mark.parametrize("chunk_size", [7, 64, 10_000, 300_000])  # short last chunk; tiles of 26 and of 1 cluster
def test_one_iteration_matches_numpy(zm, chunk_size, k):
    # Distinct cells on an integer grid: every product and sum is exact in float32, so equal
    # distances are real ties, and distinct starting cells leave no cluster empty.
    g = np.arange(-10, 10, dtype=np.float32)
    X = np.stack(np.meshgrid(g, g, indexing="ij"), -1).reshape(-1, 2)[np.random.default_rng(3).permutation(400)]
    X = np.ascontiguousarray(X[:300])
    r = call(zm, X, k, iterations=1, chunk_size=chunk_size)
    assert r["iterations"] == 1
    C0, C1 = r["centroids"], r["centroids_new"]
    np.testing.assert_array_equal(C0, X[random_start_cells(len(X), k, 7)])
    P0 = partial(X, C0)
    assert (P0 == P0.min(1, keepdims=True)).sum(1).max() > 1  # the fixture has ties
    first = np.argmin(P0, axis=1)  # first minimum: ties go to the lower cluster
    np.testing.assert_array_equal(C1, means(X, first, k, C0))
    # The final pass against C1.
    P = partial(X, C1)
    final = np.argmin(P, axis=1)
    np.testing.assert_array_equal(r["labels"], final)
    np.testing.assert_array_equal(r["counts"], np.bincount(final, minlength=k))
    np.testing.assert_allclose(r["min_distances"], P[np.arange(len(X)), final], rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(r["cell_norms"], (X.astype(np.float64) ** 2).sum(1).astype(np.float32))


def test_iterations_against_numpy_lloyd(zm):
    X, _ = blobs(400, 6, 5, seed=1, spread=4.0, scale=8.0)
    r = call(zm, X, 6, iterations=4, chunk_size=50)
    assert r["iterations"] == 4
    C = X[random_start_cells(len(X), 6, 7)]
    C, emptied = lloyd(X, C, 4)
    np.testing.assert_allclose(r["final"], C, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(r["labels"], np.argmin(partial(X, r["final"]), axis=1))


def test_random_start_uses_every_cell_once_in_draw_order(zm):
    X = np.arange(40, dtype=np.float32).reshape(20, 2) * np.float32(1.5)
    r = call(zm, X, 20, iterations=1, seed=12345)
    np.testing.assert_array_equal(r["centroids"], X[random_start_cells(20, 20, 12345)])


# ---- iteration count, parity and the stop rule --------------------------------------------------

@pytest.mark.parametrize("limit, tolerance, expected", [
    (1, 1e-4, 1),
    (2, 1e9, 2),    # the rule first applies after the second iteration, which also meets the limit
    (0, 1e9, 2),    # no limit: any improvement is below the threshold, so it stops at once
    (7, -1.0, 7),   # a negative threshold never fires
    (3, float("nan"), 3),
])
def test_iteration_count_and_parity(zm, limit, tolerance, expected):
    X, _ = blobs(300, 4, 3, seed=2, spread=3.0, scale=5.0)
    r = call(zm, X, 4, iterations=limit, tolerance=tolerance)
    assert r["iterations"] == expected
    # The labels come from the final centroids, which sit in the array the parity names.
    np.testing.assert_array_equal(r["labels"], np.argmin(partial(X, r["final"]), axis=1))
    for j in range(4):
        assert r["counts"][j] == np.sum(r["labels"] == j)


def test_tolerance_stops_a_converged_run(zm):
    X, truth = blobs(600, 5, 4, seed=4)
    r = call(zm, X, 5, barbar=True, iterations=0, tolerance=1e-4)
    assert 2 <= r["iterations"] < 20


# Overlapping blobs: many cells near a boundary, centroids still drifting after many passes, so
# later passes mix cells whose nearest centroid is settled without a full scan and cells that
# need one. Each case: cells, clusters, dims, spread, iterations, chunk size.
SETTLING_CASES = [
    (3000, 9, 50, 3.0, 12, 256),  # wider than one panel pair of centroids, several chunks
    (1500, 17, 7, 2.5, 25, 100),  # an odd panel at the end, a short last chunk
    (700, 3, 2, 4.0, 40, 1000),  # one chunk, few clusters and dimensions
    (900, 1, 5, 1.0, 5, 64),  # one cluster: nothing else can be nearer
]


@pytest.mark.parametrize("n, k, d, spread, iterations, chunk_size", SETTLING_CASES)
def test_later_passes_match_a_full_scan(zm, n, k, d, spread, iterations, chunk_size):
    X, _ = blobs(n, k, d, seed=n + k, spread=spread, scale=5.0)
    r = call(zm, X, k, iterations=iterations, tolerance=-1.0, chunk_size=chunk_size, seed=k)
    assert r["iterations"] == iterations
    X64 = X.astype(np.float64)

    def check_assignment(C, labels):
        # Where the float64 nearest centroid is clear, the labels must agree with it; everywhere,
        # the chosen centroid is within rounding of the nearest.
        P = partial(X, C)
        best = P.min(1)
        chosen = P[np.arange(n), labels]
        scale = (X64 ** 2).sum(1) + (C.astype(np.float64) ** 2).sum(1).max()
        np.testing.assert_array_less(chosen - best, 1e-5 * scale + 1e-6)
        gap = np.sort(P, axis=1)[:, 1] - best if k > 1 else np.full(n, np.inf)
        clear = gap > 1e-4 * scale
        assert clear.mean() > 0.9
        np.testing.assert_array_equal(labels[clear], np.argmin(P, axis=1)[clear])
        return chosen

    # The final pass against the final centroids.
    chosen = check_assignment(r["final"], r["labels"])
    np.testing.assert_array_equal(r["counts"], np.bincount(r["labels"], minlength=k))
    np.testing.assert_allclose(r["min_distances"], chosen, rtol=1e-5, atol=1e-3 * (1 + np.abs(chosen).max()))
    # The last Lloyd pass: the final centroids are the means of its assignment against `previous`.
    P = partial(X, r["previous"])
    lab = np.argmin(P, axis=1)
    means64 = np.array([X64[lab == j].mean(0) if (lab == j).any() else r["final"][j] for j in range(k)])
    np.testing.assert_allclose(r["final"], means64, rtol=1e-4, atol=1e-4)


# ---- serial and parallel paths ------------------------------------------------------------------

@pytest.mark.parametrize("barbar", [False, True])
def test_bit_identical_for_every_thread_count(zm, barbar):
    X, _ = blobs(2500, 12, 6, seed=5, spread=6.0, scale=10.0)
    kw = dict(barbar=barbar, iterations=6, chunk_size=64, seed=99)  # 40 chunks
    ref = call(zm, X, 12, num_threads=1, **kw)
    runs = [call(zm, X, 12, num_threads=t, **kw) for t in (2, 3, 8, 1000)]
    runs += [call(zm, X, 12, num_threads=1, is_mac=True, **kw), call(zm, X, 12, num_threads=0, is_mac=True, **kw),
             call(zm, X, 12, num_threads=0, **kw), call(zm, X, 12, num_threads=3, with_norms=False, **kw)]
    for r in runs:
        assert r["iterations"] == ref["iterations"]
        for key in ("labels", "centroids", "centroids_new", "counts", "min_distances"):
            np.testing.assert_array_equal(r[key], ref[key], err_msg=key)


def test_bit_identical_with_empty_clusters_on_both_paths(zm):
    X = np.zeros((200, 2), np.float32)
    X[:6] = [[1, 0], [3, 0], [6, 0], [10, 0], [15, 0], [21, 0]]
    for seed in range(5):
        ref = call(zm, X, 5, iterations=3, chunk_size=16, seed=seed)
        for t in (2, 3, 50):
            r = call(zm, X, 5, iterations=3, chunk_size=16, seed=seed, num_threads=t)
            for key in ("labels", "centroids", "centroids_new", "counts", "min_distances"):
                np.testing.assert_array_equal(r[key], ref[key], err_msg=key)


# ---- k-means|| and recovery of blobs ------------------------------------------------------------

@pytest.mark.parametrize("barbar", [True, False])
def test_blobs_recovered_and_inertia_matches_scikit_learn(zm, barbar):
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    from sklearn.metrics import adjusted_rand_score
    X, truth = blobs(3000, 6, 10, seed=6)
    r = call(zm, X, 6, barbar=barbar, iterations=50, seed=3)
    start = call(zm, X, 6, barbar=barbar, iterations=1, seed=3)["centroids"]
    if barbar:
        assert adjusted_rand_score(truth, r["labels"]) == 1.0
    km = sklearn_cluster.KMeans(6, init=start, n_init=1, max_iter=50, tol=1e-6, algorithm="lloyd").fit(X)
    X64 = X.astype(np.float64)
    ours = ((X64 - r["final"][r["labels"]].astype(np.float64)) ** 2).sum()
    assert ours <= km.inertia_ * 1.01
    # The outputs agree with their own definitions.
    np.testing.assert_allclose(r["min_distances"].astype(np.float64) + (X64 ** 2).sum(1),
                               ((X64 - r["final"][r["labels"]]) ** 2).sum(1), rtol=1e-3, atol=0.5)


def grid_cells(n, d, seed):
    """Distinct cells with small integer coordinates."""
    rng = np.random.default_rng(seed)
    X = np.unique(rng.integers(-9, 10, (2 * n, d)), axis=0)[:n]
    return np.ascontiguousarray(X[rng.permutation(n)], np.float32)


# (cells, dimensions, clusters, rounds, oversampling, seed, chunk size)
BARBAR_CASES = [
    (300, 4, 12, 5, 2.0, 7, 64),
    (300, 4, 12, 2, 0.5, 0, 7),          # the streams of the first candidate and the choice: seeds below 0 wrap
    (250, 3, 30, 3, 1.5, 123, 250),
    (200, 5, 1, 4, 3.0, 9, 16),          # one cluster: a uniform pick among the candidates
    (120, 2, 40, 0, 1.0, 2**64 - 1, 11),  # rounds until enough candidates; the cells' seeds wrap past 2^64
]


@pytest.mark.parametrize("n, d, k, rounds, oversampling, seed, chunk_size", BARBAR_CASES)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_barbar_start_matches_a_rendering_of_the_algorithm(zm, n, d, k, rounds, oversampling, seed, chunk_size,
                                                           num_threads):
    X = grid_cells(n, d, seed % 1000)
    r = call(zm, X, k, barbar=True, init_iterations=rounds, oversampling=oversampling, iterations=1, seed=seed,
             chunk_size=chunk_size, num_threads=num_threads)
    cells = barbar_start_cells(X, k, rounds, oversampling, seed, chunk_size)
    np.testing.assert_array_equal(r["centroids"], X[cells])


def test_barbar_rendering_tells_wrong_variants_apart():
    # Each variant changes the start in at least one case of the table, so the comparison above
    # would notice it.
    variants = [dict(weighted=False), dict(round_seed=lambda seed, r, i: seed + i), dict(update_distances=False)]
    cases = [c for c in BARBAR_CASES if c[2] > 1]
    right = [barbar_start_cells(grid_cells(n, d, seed % 1000), k, rounds, ov, seed, chunk)
             for n, d, k, rounds, ov, seed, chunk in cases]
    for variant in variants:
        assert any(barbar_start_cells(grid_cells(n, d, seed % 1000), k, rounds, ov, seed, chunk, **variant) != cells
                   for (n, d, k, rounds, ov, seed, chunk), cells in zip(cases, right)), variant


def test_barbar_start_is_distinct_cells_and_reproducible(zm):
    X, _ = blobs(800, 8, 4, seed=8, spread=3.0, scale=10.0)
    a = call(zm, X, 8, barbar=True, iterations=1, seed=11)["centroids"]
    b = call(zm, X, 8, barbar=True, iterations=1, seed=11)["centroids"]
    c = call(zm, X, 8, barbar=True, iterations=1, seed=12)["centroids"]
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    rows = {tuple(x) for x in X.tolist()}
    assert all(tuple(x) in rows for x in a.tolist())
    assert len({tuple(x) for x in a.tolist()}) == 8


@pytest.mark.parametrize("init_iterations", [0, 1, 2, 5])
def test_barbar_single_cluster_is_one_cell(zm, init_iterations):
    X, _ = blobs(300, 3, 3, seed=9)
    r = call(zm, X, 1, barbar=True, init_iterations=init_iterations, iterations=1)
    assert any(np.array_equal(r["centroids"][0], x) for x in X)
    np.testing.assert_allclose(r["centroids_new"][0], X.astype(np.float64).mean(0), rtol=1e-4, atol=1e-4)


def test_barbar_covering_every_distinct_row_is_no_failure(zm):
    # Ten distinct rows, each fifty times: a generous oversampling covers all of them in the first
    # pass, the next pass finds nothing left to draw, and with more candidates than clusters the
    # start must still be made, from distinct rows. Small integers keep the distances exact, so
    # the cells on a candidate are at distance 0.
    rows = np.array([[i, (3 * i) % 7, (5 * i) % 11] for i in range(10)], np.float32)
    X = rows[np.repeat(np.arange(10), 50)]
    known = {tuple(x) for x in rows.tolist()}
    for seed in range(4):
        r = call(zm, X, 5, barbar=True, init_iterations=6, oversampling=20.0, iterations=1, seed=seed)
        start = {tuple(x) for x in r["centroids"].tolist()}
        assert len(start) == 5 and start <= known


def test_barbar_rounds_end_at_the_round_limit(zm):
    # Limits 0, 1 and 2 all allow one round after pass 0; once the candidates are enough, the
    # three starts are the same.
    X, _ = blobs(2000, 4, 3, seed=12)
    starts = [call(zm, X, 4, barbar=True, init_iterations=n_init, iterations=1, seed=5)["centroids"]
              for n_init in (0, 1, 2)]
    np.testing.assert_array_equal(starts[0], starts[2])
    np.testing.assert_array_equal(starts[1], starts[2])
    assert not np.array_equal(starts[2], call(zm, X, 4, barbar=True, init_iterations=3, iterations=1,
                                              seed=5)["centroids"])


# ---- relocation ---------------------------------------------------------------------------------

def test_relocation_fills_empty_clusters_with_the_farthest_cells(zm):
    # Most cells coincide, so random starts often take several equal cells: all but the first of
    # them end up empty, and the farthest cells from their centroids must move in.
    X = np.zeros((40, 2), np.float32)
    X[:7] = [[1, 0], [0, 3], [6, 0], [0, 10], [15, 0], [0, 21], [28, 0]]
    seen_two = False
    for seed in range(40):
        r = call(zm, X, 5, iterations=1, chunk_size=8, seed=seed)
        C0 = r["centroids"]
        first = np.argmin(partial(X, C0), axis=1)
        counts = np.bincount(first, minlength=5).astype(np.uint32)
        sums = np.zeros_like(C0)
        for j in range(5):
            sums[j] = X[first == j].sum(0)
        if (counts == 0).sum() >= 2:
            seen_two = True
        sums, counts, _ = relocate(X, first, C0, sums, counts)
        expected = sums.copy()
        for j in range(5):
            if counts[j]:
                expected[j] = np.float32(1.0 / counts[j]) * sums[j]
        np.testing.assert_array_equal(r["centroids_new"], expected, err_msg=f"seed {seed}")
    assert seen_two


@pytest.mark.parametrize("num_threads", [1, 2])
def test_relocation_never_empties_the_donor(zm, num_threads):
    # From this start a later iteration finds a cluster empty while the farthest cell from its
    # centroid is alone in its own cluster: taking it would only empty that one instead.
    X = np.array([[19], [19], [19], [39], [30], [32], [30]], np.float32)
    C0 = X[random_start_cells(7, 4, 1)]
    assert lloyd(X, C0, 3, keep_donors=False)[1]  # the fixture does reach that case
    for iterations in (1, 2, 3):
        r = call(zm, X, 4, iterations=iterations, chunk_size=3, seed=1, num_threads=num_threads)
        expected, emptied = lloyd(X, C0, iterations)
        assert not emptied
        np.testing.assert_allclose(r["final"], expected, rtol=1e-6)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_relocation_failure_when_every_cell_sits_on_its_centroid(zm, num_threads):
    X = np.zeros((1000, 2), np.float32)
    X[500:] = [1.0, 2.0]
    with pytest.raises(ValueError) as e:
        call(zm, X, 1000, iterations=3, chunk_size=64, num_threads=num_threads)
    assert str(e.value) == ("num_clusters (1,000) is greater than the number of cells with distinct principal "
                            "component loadings (2); decrease num_clusters")


# ---- errors, checks and sound behaviour ---------------------------------------------------------

def good_args(n=50, k=3, d=4):
    X = np.random.default_rng(0).normal(size=(n, d)).astype(np.float32)
    return dict(X=X, cluster_labels=np.zeros(n, np.uint32), centroids=np.zeros((k, d), np.float32),
                centroids_new=np.zeros((k, d), np.float32), num_cells_per_cluster=np.zeros(k, np.uint32),
                min_distances=np.zeros(n, np.float32), cell_norms=np.zeros(n, np.float32), zorvan_barbar=True,
                num_init_iterations=3, num_zorvan_iterations=5, tolerance=1e-4, oversampling_factor=2.0,
                chunk_size=16, seed=1, is_mac=False, num_threads=1)


def with_rows(a, value):
    a = a.copy()
    a[5] = value
    return a


ERRORS = [
    ("chunk_size", 0, ValueError, "chunk_size must be at least 1"),
    ("centroids", np.zeros((0, 4), np.float32), ValueError, "'centroids' must have at least one row (num_clusters)"),
    ("centroids", np.zeros((3, 0), np.float32), ValueError,
     "'centroids' must have at least one column (num_dimensions)"),
    ("centroids", np.zeros((51, 4), np.float32), ValueError,
     "num_clusters (51) is greater than the number of cells (50)"),
    ("X", None, ValueError, "'X' has 0 columns, expected 4 (the columns of 'centroids')"),
    ("X", np.zeros((50, 5), np.float32), ValueError, "'X' has 5 columns, expected 4 (the columns of 'centroids')"),
    ("centroids_new", np.zeros((3, 5), np.float32), ValueError,
     "'centroids_new' has shape (3, 5), expected (3, 4) like 'centroids'"),
    ("cluster_labels", np.zeros(49, np.uint32), ValueError, "'cluster_labels' has 49 elements, expected 50"),
    ("min_distances", None, ValueError, "'min_distances' has 0 elements, expected 50"),
    ("num_cells_per_cluster", np.zeros(4, np.uint32), ValueError,
     "'num_cells_per_cluster' has 4 elements, expected 3"),
    ("cell_norms", np.zeros(3, np.float32), ValueError, "'cell_norms' has 3 elements, expected 50"),
    ("oversampling_factor", 0.0, ValueError, "oversampling_factor must be positive"),
    ("oversampling_factor", float("nan"), ValueError, "oversampling_factor must be positive"),
    ("X", "nan", ValueError, "X holds a value that is not finite in row 5"),
    ("X", "inf", ValueError, "X holds a value that is not finite in row 5"),
    ("X", "huge", ValueError, "X is too large: the squared norm of row 5 overflows single precision"),
    ("X", np.zeros((50, 4)), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ("cluster_labels", np.zeros(50, np.int32), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    ("centroids", np.zeros(12, np.float32), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("num_threads", -1, OverflowError, "can't convert negative value to unsigned int"),
]


@pytest.mark.parametrize("name, value, exc, message", ERRORS)
def test_error_messages(zm, name, value, exc, message):
    args = good_args()
    if isinstance(value, str):
        special = {"nan": np.nan, "inf": -np.inf, "huge": 3e19}[value]
        value = with_rows(args["X"], special)
    args[name] = value
    before = {key: v.copy() for key, v in args.items() if isinstance(v, np.ndarray) and key != "X"}
    with pytest.raises(exc) as e:
        zm.zorvan(**args)
    assert str(e.value) == message
    for key, v in before.items():  # refused before anything was written
        np.testing.assert_array_equal(args[key], v, err_msg=key)


def test_all_cells_identical(zm):
    args = good_args()
    args["X"] = np.ones((50, 4), np.float32)
    with pytest.raises(ValueError, match="^all cells have the same principal component loadings$"):
        zm.zorvan(**args)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_barbar_with_fewer_distinct_rows_than_clusters(zm, num_threads):
    X = np.repeat(np.array([[0, 0], [5, 0], [0, 7]], np.float32), 400, axis=0)
    with pytest.raises(ValueError) as e:
        call(zm, X, 1000, barbar=True, num_threads=num_threads)
    assert str(e.value) == ("num_clusters (1,000) is greater than the number of cells with distinct principal "
                            "component loadings; decrease num_clusters")


def test_none_is_an_empty_array(zm):
    args = good_args()
    args["cell_norms"] = None
    a = zm.zorvan(**args)
    labels = args["cluster_labels"].copy()
    args["cell_norms"] = np.zeros(0, np.float32)
    assert zm.zorvan(**args) == a
    np.testing.assert_array_equal(args["cluster_labels"], labels)


def test_read_only_output_refused_and_read_only_X_accepted(zm):
    args = good_args()
    args["X"].setflags(write=False)
    zm.zorvan(**args)
    args["centroids_new"].setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        zm.zorvan(**args)


def test_labels_are_defined_whatever_the_output_held(zm):
    # The caller's label array starts as garbage; every label returned addresses a cluster.
    X, _ = blobs(500, 5, 3, seed=13)
    r = call(zm, X, 5, iterations=2)
    assert r["labels"].max() < 5
    assert r["counts"].sum() == 500


def test_keyword_arguments_and_truth_values(zm):
    args = good_args()
    args["zorvan_barbar"] = 0
    args["is_mac"] = []
    first = zm.zorvan(**args)
    labels = args["cluster_labels"].copy()
    args["zorvan_barbar"] = False
    assert zm.zorvan(*args.values()) == first
    np.testing.assert_array_equal(args["cluster_labels"], labels)
    with pytest.raises(TypeError, match="exactly 16"):
        zm.zorvan(*list(args.values())[:15])


def test_allocation_failure_is_memory_error(zm):
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() != "0":
            pytest.skip("needs the kernel to refuse absurd allocations")
    # One cell per chunk and a million clusters: the per-chunk sums would take 4 TB.
    n = 1 << 20
    X = np.arange(n, dtype=np.float32).reshape(n, 1)
    with pytest.raises(MemoryError):
        call(zm, X, n, iterations=1, chunk_size=1, with_norms=False)


@pytest.mark.parametrize("num_threads, is_mac", [(1, False), (2, True)])
def test_signal_handler_stops_an_endless_run(zm, num_threads, is_mac):
    # No iteration limit and a threshold that never fires: only the signal checks can end it.
    X, _ = blobs(20000, 8, 8, seed=14)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(Stop):
            call(zm, X, 8, iterations=0, tolerance=-1.0, chunk_size=64, num_threads=num_threads, is_mac=is_mac)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# Ctrl-C in the middle of a long step: the distances of a k-means|| round (several thousand
# candidates against 200,000 cells take seconds), or the first assignment of a Lloyd iteration on
# a team (2,500 centroids against 2,500,000 cells, a second or more, in chunks of milliseconds).
# The call must stop within a fraction of the step.
SIGINT_SCRIPT = textwrap.dedent("""
    import importlib, os, signal, subprocess, sys, time
    import numpy as np
    zorvan = importlib.import_module("olmar." + sys.argv[1] + ".zorvan")
    # A shell that runs the tests in the background ignores SIGINT, and children inherit that.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    barbar, threads = sys.argv[2] == "barbar", int(sys.argv[3])
    n, d, k, chunk_size, delay = (200_000, 20, 1_000, 256, 0.5) if barbar else (2_500_000, 2, 2_500, 2048, 0.3)
    X = np.random.default_rng(0).normal(size=(n, d)).astype(np.float32)
    centroids = np.full((k, d), np.nan, np.float32)
    distances = np.full(n, np.nan, np.float32)
    # The serial path holds the interpreter lock throughout, so another process sends the signal;
    # it reports when (the monotonic clock is the same for both).
    sender = subprocess.Popen(
        [sys.executable, "-c", "import os, signal, sys, time; time.sleep(float(sys.argv[2])); "
         "print(time.perf_counter(), flush=True); os.kill(int(sys.argv[1]), signal.SIGINT)",
         str(os.getpid()), str(delay)], stdout=subprocess.PIPE, text=True)
    try:
        # No iteration limit and a threshold that never fires: only a signal ends the iterations.
        zorvan.zorvan(X, np.zeros(n, np.uint32), centroids, np.zeros((k, d), np.float32), np.zeros(k, np.uint32),
                      distances, np.zeros(0, np.float32), barbar, 5, 0, -1.0, 8.0, chunk_size, 0, False, threads)
        print("finished")
    except KeyboardInterrupt:
        stopped = time.perf_counter()
        print("interrupted after", stopped - float(sender.communicate()[0]), "start made:",
              not np.isnan(centroids).all(), "distances of every cell:", not np.isnan(distances).any())
""")


# Where the call stopped: k-means|| leaves the centroids untouched until its last step but fills
# the distances first; an iteration has every distance only once its assignment is complete.
@pytest.mark.parametrize("step, threads, stopped_at", [("barbar", 1, ["False", "True"]),
                                                       ("barbar", 2, ["False", "True"]),
                                                       ("lloyd", 2, ["True", "False"])])
def test_sigint_stops_a_long_step(level, step, threads, stopped_at):
    proc = subprocess.run([sys.executable, "-c", SIGINT_SCRIPT, level, step, str(threads)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    words = proc.stdout.split()
    assert words[:2] == ["interrupted", "after"], proc.stdout
    assert float(words[2]) < 0.25
    assert [words[5], words[-1]] == stopped_at


@pytest.mark.parametrize("n", [2, 3, 5])
def test_barbar_start_on_a_few_cells_stays_inside_min_distances(zm, n):
    # A cell can be a candidate twice, so the weighted distances may outnumber the cells.
    X = np.random.default_rng(1).normal(size=(n, 3)).astype(np.float32)
    buf = np.full(n + 4, -7.0, np.float32)
    zm.zorvan(X, np.zeros(n, np.uint32), np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32),
              np.zeros(2, np.uint32), buf[:n], np.zeros(0, np.float32), True, 2, 5, 1e-4, 2.0, 64, 1, False, 1)
    np.testing.assert_array_equal(buf[n:], -7.0)
