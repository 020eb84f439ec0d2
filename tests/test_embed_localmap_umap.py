"""embed: the LocalMAP driver with its further-pair resampling, UMAP edge weights and the UMAP
layout optimisation."""

import numpy as np
import pytest
import scipy.sparse as sp

import libm
from embed_helpers import M64, Stream, digits, knn_table, layout_arrays, preservation, run_layout
from test_embed_pacmap import further_reference, gradient_reference, lists_reference, pacmap_reference  # noqa: F401

f32 = np.float32


@pytest.fixture
def e(load):
    return load("embed")


def small_data(n=60, d=4, seed=5):
    rng = np.random.default_rng(seed)
    pcs = (rng.normal(size=(n, d)) * 100).astype(np.float32)
    nb, dist = knn_table(pcs, 8)
    return pcs, nb, dist


# ---- LocalMAP ------------------------------------------------------------------------------------

@pytest.mark.parametrize("threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_without_phase_3_localmap_is_pacmap(e, threads, match_parallel):
    pcs, nb, dist = small_data()
    kw = dict(k=4, m=2, f=6, phases=(6, 5, 0), seed=3, num_threads=threads, match_parallel=match_parallel)
    a = run_layout(e.pacmap, pcs, nb, dist, **kw)
    b = run_layout(e.localmap, pcs, nb, dist, max_distance=2.0, **kw)
    for name in a:
        np.testing.assert_array_equal(a[name], b[name], err_msg=name)


def resample_reference(Y, neighbor_pairs, further_pairs, seed, max_distance):
    Y = Y.astype(np.float32)
    limit = f32(max_distance) * f32(max_distance)
    out = further_pairs.copy()
    n = len(Y)
    for i in range(n):
        st = Stream((seed + i) & M64)
        for j in range(out.shape[1]):
            for _ in range(100):
                c = st.randint(n)
                if c == i or c in neighbor_pairs[i].tolist() or c in out[i, :j].tolist():
                    continue
                a, b = Y[i, 1] - Y[c, 1], Y[i, 0] - Y[c, 0]
                if not (a * a + b * b > limit):
                    out[i, j] = c
                    break
    return out


@pytest.mark.parametrize("threads, match_parallel", [(1, False), (1, True), (4, False)])
def test_resampling_after_the_last_iteration(e, threads, match_parallel):
    # Phases 3, 7, 1: iteration 10 is the only phase-3 iteration and resamples from the final layout.
    pcs, nb, dist = small_data()
    k, m, f, seed, md = 4, 2, 6, 17, 0.3
    a = run_layout(e.localmap, pcs, nb, dist, k=k, m=m, f=f, phases=(3, 7, 1), seed=seed, max_distance=md,
                   num_threads=threads, match_parallel=match_parallel)
    initial = further_reference(a["neighbor_pairs"], f, seed + len(pcs) * m)
    expected = resample_reference(a["embedding"], a["neighbor_pairs"], initial, seed + 10, md)
    assert not np.array_equal(expected, initial)  # some slots found a partner within the radius
    np.testing.assert_array_equal(a["further_pairs"], expected)
    if threads != 1 or match_parallel:
        ind, ptr = lists_reference(expected)
        np.testing.assert_array_equal(a["further_pair_indptr"], ptr)
        np.testing.assert_array_equal(a["further_pair_indices"], ind)


def test_a_cell_with_nobody_in_reach_keeps_its_further_pairs(e):
    pcs, nb, dist = small_data()
    a = run_layout(e.localmap, pcs, nb, dist, k=4, m=2, f=6, phases=(0, 0, 1), seed=4, max_distance=0.0)
    np.testing.assert_array_equal(a["further_pairs"], further_reference(a["neighbor_pairs"], 6, 4 + 60 * 2))


@pytest.mark.parametrize("threads, match_parallel", [(1, False), (2, False)])
def test_local_gradient(e, threads, match_parallel):
    pcs, nb, dist = small_data()
    md = 1.5
    a = run_layout(e.localmap, pcs, nb, dist, k=4, m=2, f=6, phases=(0, 0, 1), seed=9, max_distance=md,
                   num_threads=threads, match_parallel=match_parallel)
    Y = (pcs[:, :2].astype(np.float64) * 0.01)
    initial = further_reference(a["neighbor_pairs"], 6, 9 + 60 * 2)
    g = gradient_reference(Y, a["neighbor_pairs"], a["mid_near_pairs"], initial, 1.0, 0.0, md / 2)
    np.testing.assert_allclose(a["gradients"], g, rtol=1e-4, atol=1e-7)


def test_localmap_per_cell_form_is_bit_identical_for_every_thread_count(e):
    pcs, nb, dist = small_data(n=100)
    kw = dict(k=5, m=3, f=8, phases=(4, 4, 23), seed=1, max_distance=1.0)
    ref = run_layout(e.localmap, pcs, nb, dist, num_threads=1, match_parallel=True, **kw)
    for threads in [0, 2, 3, 1000]:
        out = run_layout(e.localmap, pcs, nb, dist, num_threads=threads, **kw)
        for name in ref:
            np.testing.assert_array_equal(out[name], ref[name], err_msg=f"{name} with {threads} threads")


def test_localmap_table_check_names_localmap(e):
    pcs, nb, dist = small_data()
    nb = nb.copy()
    nb[2, 2] = 60
    with pytest.raises(ValueError, match=r"between neighbors\(\) and localmap\(\)"):
        run_layout(e.localmap, pcs, nb, dist, k=4, m=2, f=6, max_distance=1.0)


def test_digits_localmap_keeps_neighbourhoods_like_the_pacmap_package(e, pacmap_reference):
    if "LocalMAP" not in pacmap_reference:
        pytest.skip("this pacmap has no LocalMAP")
    pcs, nb, dist = digits()
    ours = preservation(pcs, run_layout(e.localmap, pcs, nb, dist, max_distance=10.0, num_threads=2)["embedding"])
    assert ours >= 0.9 * pacmap_reference["LocalMAP"], (ours, pacmap_reference)


# ---- UMAP edge weights ---------------------------------------------------------------------------

def smooth_knn_reference(dist, parallel):
    """Per row: rho = the nearest distance, sigma by bisection so that the weights
    expf(-(d - rho) / sigma) sum to log2f(K), in single precision with sequential sums."""
    N, K = dist.shape
    target = libm.log2f(K)
    out = np.empty((N, K), np.float32)
    for i in range(N):
        d = dist[i].astype(np.float32)
        rho = d[0]
        total = f32(0)
        for v in d:
            total = f32(total + v)
        mean = f32(total / f32(K))

        def weights(mid):
            diff = (d - rho).astype(np.float32)
            x = ((rho - d) / mid) if parallel else (f32(-1) / mid) * diff
            return np.where(diff > 0, libm.expf(x), f32(1)).astype(np.float32)

        def midpoint(a, b):
            return f32((a + b) * f32(0.5)) if parallel else f32(a * f32(0.5) + b * f32(0.5))
        lo, hi, mid = f32(0), f32(3.4028235e38), f32(1)
        for _ in range(64):
            psum = f32(0)
            for w in weights(mid):
                psum = f32(psum + w)
            if abs(float(f32(psum - target))) < 1e-5:
                break
            if psum > target:
                hi, mid = mid, midpoint(mid, lo)
            else:
                lo = mid
                mid = f32(mid * 2) if hi == f32(3.4028235e38) else midpoint(mid, hi)
        if not float(mid) >= float(mean) * 0.001:
            mid = f32(float(mean) * 0.001)
        out[i] = f32(1) if mid == 0 else weights(mid)
    return out


@pytest.mark.parametrize("threads", [1, 2])
def test_fuzzy_weights_against_reference(e, threads):
    rng = np.random.default_rng(0)
    dist = np.sort(rng.gamma(2.0, 1.0, size=(80, 12)), axis=1).astype(np.float32)
    dist[5] = 2.5                        # all equal: all weights 1
    dist[6, 0] = 0                       # nearest at distance 0
    dist[7, :] = 0                       # all zero: the floor stays 0
    out = np.full(80 * 12 + 3, -1, np.float32)
    e.umap_fuzzy_weights(dist, out, threads)
    w = out[:-3].reshape(80, 12)
    one, parallel = smooth_knn_reference(dist, False), smooth_knn_reference(dist, True)
    assert (one != parallel).any()  # the fixture tells the two roundings apart
    np.testing.assert_array_equal(w, parallel if threads != 1 else one)
    assert (out[-3:] == -1).all()
    assert (w[5] == 1).all() and (w[7] == 1).all()
    assert w[6, 0] == 1 and (w[6, 1:] < 1).all()
    converged = np.abs(w.sum(1) - np.log2(12)) < 1e-3
    assert converged.sum() >= 75


def test_fuzzy_weights_one_and_several_threads(e):
    rng = np.random.default_rng(1)
    dist = np.sort(rng.gamma(2.0, 1.0, size=(3000, 15)), axis=1).astype(np.float32)
    outs = {}
    for t in [1, 2, 3, 8, 0]:
        outs[t] = np.empty(dist.size, np.float32)
        e.umap_fuzzy_weights(dist, outs[t], t)
    for t in [3, 8, 0]:
        np.testing.assert_array_equal(outs[t], outs[2])
    np.testing.assert_allclose(outs[1], outs[2], rtol=1e-3)  # the bisection may stop a step apart


def test_fuzzy_weights_edges(e):
    out = np.full(4, -1, np.float32)
    e.umap_fuzzy_weights(np.array([[3.0], [0.5], [7], [1]], np.float32), out, 1)  # K = 1: every weight 1
    assert (out == 1).all()
    e.umap_fuzzy_weights(np.zeros((0, 5), np.float32), np.zeros(0, np.float32), 2)  # nothing to do
    e.umap_fuzzy_weights(None, None, 1)
    with pytest.raises(ValueError) as info:
        e.umap_fuzzy_weights(np.ones((4, 3), np.float32), np.zeros(11, np.float32), 2)
    assert str(info.value) == "'data' has 11 elements, expected at least 12"
    with pytest.raises(ValueError) as info:
        e.umap_fuzzy_weights(np.ones((4, 0), np.float32), np.zeros(11, np.float32), 2)
    assert str(info.value) == "'distances' has no columns"


# ---- UMAP layout ---------------------------------------------------------------------------------

def umap_graph(pcs, nb, dist, e, K=15):
    """Our weights of the first K columns (plain distances), symmetrised by fuzzy union."""
    n = len(pcs)
    d = np.ascontiguousarray(np.sqrt(dist[:, :K]))
    w = np.empty(n * K, np.float32)
    e.umap_fuzzy_weights(d, w, 1)
    A = sp.csr_matrix((w, nb[:, :K].ravel(), np.arange(0, n * K + 1, K)), shape=(n, n))
    return (A + A.T - A.multiply(A.T)).tocoo()


def optimize(e, Y, head, tail, weights, epochs=20, seed=0, threads=1, rate=5):
    Y = np.array(Y, np.float32)
    e.umap_optimize(Y, head, tail, weights, epochs, 1.577, 0.895, 1.0, 1.0, rate, seed, threads)
    return Y


def box_muller(st):
    while True:
        u1 = f32(st.rand()) * f32(2.0 ** -32)
        if u1 != 0:
            break
    u2 = f32(st.rand()) * f32(2.0 ** -32)
    return libm.sqrtf(libm.logf(u1) * f32(-2)) * libm.cosf(f32(float(u2) * 6.283185307179586))


def test_umap_variant_names(e):
    sigs = e.umap_optimize.__signatures__
    assert [f.__name__ for f in sigs.values()] == ["umap_optimize[const int[::1],const int[::1]]",
                                                   "umap_optimize[const long long[::1],const long long[::1]]"]


def start_with_largest(rng, n, largest):
    """A normal start layout scaled so that its largest |x| is `largest` (in float32)."""
    Y = rng.normal(size=(n, 2))
    return (Y / np.abs(Y).max() * largest).astype(np.float32)


@pytest.mark.parametrize("start", ["random", "zeros", "constant column", "largest 1e-45", "largest 2.9e-38",
                                   "largest 3e-38"])
def test_no_epochs_only_rescales(e, start):
    rng = np.random.default_rng(3)
    Y0 = {"random": rng.normal(size=(50, 2)) * 3, "zeros": np.zeros((50, 2)),
          "constant column": np.c_[rng.normal(size=50), np.full(50, 2.0)]}.get(start)
    Y0 = start_with_largest(rng, 50, float(start.split()[1])) if Y0 is None else Y0.astype(np.float32)
    Y = optimize(e, Y0, np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32), epochs=0, seed=7)
    m = np.abs(Y0).max()
    # A start with no scale to keep (all zero, or so small that 10 / m overflows) keeps the noise alone.
    with np.errstate(divide="ignore", over="ignore"):
        expansion = f32(10) / f32(m)
    expansion = expansion if np.isfinite(expansion) else f32(0)
    ref = np.empty((50, 2))
    for i in range(50):
        st = Stream((7 + i) & 0xFFFFFFFF)
        for c in range(2):
            ref[i, c] = float(box_muller(st)) * 0.0001 + float(expansion * Y0[i, c])
    ref = ref.astype(np.float32)
    ref = (ref - ref.min(0)) * (10.0 / (ref.max(0) - ref.min(0)))
    assert np.isfinite(Y).all()
    np.testing.assert_allclose(Y, ref, rtol=1e-4, atol=1e-4)
    assert (Y.min(0) == 0).all() and np.allclose(Y.max(0), 10, rtol=1e-6)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("largest, too_small", [(1e-45, True), (2.9e-38, True), (3e-38, False)])
def test_a_start_too_small_to_scale_is_spread_like_an_all_zero_start(e, largest, too_small, index_type, threads):
    # 10 / 2.9e-38 overflows single precision, 10 / 3e-38 does not.
    assert (10 / float(f32(largest)) > float(np.finfo(f32).max)) == too_small
    Y0 = start_with_largest(np.random.default_rng(4), 200, largest)
    assert np.abs(Y0).max() == f32(largest)
    head = np.repeat(np.arange(200), 2).astype(index_type)
    tail = ((head + np.tile([1, 7], 200)) % 200).astype(index_type)
    w = np.random.default_rng(5).uniform(0.2, 1.0, 400).astype(np.float32)
    Y = optimize(e, Y0, head, tail, w, epochs=10, seed=3, threads=threads)
    assert np.isfinite(Y).all()
    if threads == 1:
        from_zeros = optimize(e, np.zeros_like(Y0), head, tail, w, epochs=10, seed=3, threads=1)
        assert np.array_equal(Y, from_zeros) == too_small


def test_one_thread_is_reproducible_and_index_types_agree(e):
    pcs, nb, dist = digits(k=15)
    S = umap_graph(pcs, nb, dist, e)
    w = (S.data / S.data.max()).astype(np.float32)
    Y0 = pcs[:, :2]
    a = optimize(e, Y0, S.row.astype(np.int32), S.col.astype(np.int32), w, seed=5)
    b = optimize(e, Y0, S.row.astype(np.int32), S.col.astype(np.int32), w, seed=5)
    c = optimize(e, Y0, S.row.astype(np.int64), S.col.astype(np.int64), w, seed=5)
    d = optimize(e, Y0, S.row.astype(np.int32), S.col.astype(np.int32), w, seed=6)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
    assert not np.array_equal(a, d)
    assert np.isfinite(a).all()


def test_self_loop_moves_only_by_negative_samples(e):
    Y0 = np.random.default_rng(0).normal(size=(30, 2)).astype(np.float32)
    head = np.array([3], np.int32)
    # without negative samples a self-loop moves nothing: the layout is the rescaled start
    still = optimize(e, Y0, head, head, np.ones(1, np.float32), epochs=5, rate=0)
    start = optimize(e, Y0, head, head, np.ones(1, np.float32), epochs=0)
    np.testing.assert_array_equal(still, start)
    moved = optimize(e, Y0, head, head, np.ones(1, np.float32), epochs=5, rate=3)
    changed = np.flatnonzero((moved != start).any(1))
    assert changed.tolist() == [3]


def test_weight_zero_edges_are_skipped(e):
    Y0 = np.random.default_rng(0).normal(size=(30, 2)).astype(np.float32)
    head, tail = np.arange(29, dtype=np.int32), np.arange(1, 30, dtype=np.int32)
    start = optimize(e, Y0, head, tail, np.zeros(29, np.float32), epochs=0)
    skipped = optimize(e, Y0, head, tail, np.zeros(29, np.float32), epochs=10)
    np.testing.assert_array_equal(skipped, start)
    pulled = optimize(e, Y0, head, tail, np.full(29, 2.0, np.float32), epochs=10, rate=0)
    assert (pulled != start).any(1).all()


@pytest.mark.parametrize("threads", [0, 3])
def test_parallel_layout(e, threads):
    pcs, nb, dist = digits(k=15)
    S = umap_graph(pcs, nb, dist, e)
    w = (S.data / S.data.max()).astype(np.float32)
    Y = optimize(e, pcs[:, :2], S.row.astype(np.int64), S.col.astype(np.int64), w, epochs=50, threads=threads)
    assert np.isfinite(Y).all()
    assert preservation(pcs, Y) > 0.3


@pytest.mark.parametrize("change, message", [
    (dict(head=np.array([0, 1, 30], np.int32)), "head[2] = 30 is out of range for 30 cells"),
    (dict(tail=np.array([0, -1, 2], np.int32)), "tail[1] = -1 is out of range for 30 cells"),
    (dict(head=np.array([0, 1, -5], np.int64), tail=np.array([1, 2, 3], np.int64)),
     "head[2] = -5 is out of range for 30 cells"),
    (dict(tail=np.array([0, 1], np.int32)), "'tail' has 2 elements, expected at least 3"),
    (dict(weights=np.ones(2, np.float32)), "'weights' has 2 elements, expected at least 3"),
    (dict(Y=np.zeros((30, 3), np.float32)), "'embedding' has 3 columns, expected 2"),
    (dict(Y=np.zeros((0, 2), np.float32)), "Cannot create array from NULL pointer"),
])
def test_umap_optimize_refuses_bad_edges(e, change, message):
    args = dict(Y=np.ones((30, 2), np.float32), head=np.array([0, 1, 2], np.int32),
                tail=np.array([1, 2, 3], np.int32), weights=np.ones(3, np.float32))
    args.update(change)
    before = args["Y"].copy()
    with pytest.raises(ValueError) as info:
        e.umap_optimize(args["Y"], args["head"], args["tail"], args["weights"], 5, 1.0, 1.0, 1.0, 1.0, 5, 0, 2)
    assert str(info.value) == message
    np.testing.assert_array_equal(args["Y"], before)


def test_int64_endpoints_use_their_low_32_bits(e):
    Y0 = np.random.default_rng(0).normal(size=(30, 2)).astype(np.float32)
    a = optimize(e, Y0, np.array([(1 << 32) + 4], np.int64), np.array([7], np.int64), np.ones(1, np.float32))
    b = optimize(e, Y0, np.array([4], np.int64), np.array([7], np.int64), np.ones(1, np.float32))
    np.testing.assert_array_equal(a, b)


def sgd_reference(Y, head, tail, weights, epochs, a, b, gamma, alpha0, rate, streams, block=None):
    """The edge loop written from its description, in float32 with the C library's powf and pow:
    `streams(u)` gives the stream an edge with head u draws from; `block` limits the edges."""
    Y = Y.copy()
    n = len(Y)
    a, b, gamma = f32(a), f32(b), f32(gamma)
    inv = f32(1) / f32(epochs)
    clip = lambda g: f32(-4) if not g > -4 else (f32(4) if g >= 4 else g)  # noqa: E731
    edges = range(len(head)) if block is None else range(*block)
    for ep in range(epochs):
        alpha = (f32(1) - f32(ep) * inv) * f32(alpha0)
        rep = ((gamma + gamma) * b) * alpha
        for i in edges:
            u, v, st = int(head[i]), int(tail[i]), streams(int(head[i]))
            if not f32(st.rand()) * f32(2.0 ** -32) <= weights[i]:
                continue
            dx, dy = Y[u, 0] - Y[v, 0], Y[u, 1] - Y[v, 1]
            d2 = dy * dy + dx * dx
            hx, hy = Y[u, 0], Y[u, 1]
            if d2 > 0:
                p = f32(libm.pow(d2, b - f32(1)))
                coef = ((f32(-2) * a) * (b * (alpha * p))) / ((d2 * p) * a + f32(1))
                gx, gy = clip(coef * dx), clip(coef * dy)
                hx, hy = hx + gx, hy + gy
                Y[v] = Y[v, 0] - gx, Y[v, 1] - gy
            for _ in range(rate):
                k = st.randint(n)
                if k == u:
                    continue
                ddx, ddy = hx - Y[k, 0], hy - Y[k, 1]
                dd2 = ddy * ddy + ddx * ddx
                if not dd2 > 0:
                    continue
                q = libm.powf(dd2, b)
                coef = rep / f32(float(q * a + f32(1)) * (float(dd2) + 0.001))
                hx, hy = hx + clip(coef * ddx), hy + clip(coef * ddy)
            Y[u] = hx, hy
    return Y


def streams_after_start(n, seed):
    """Per-cell streams as the start layout leaves them (two normal draws each)."""
    out = [Stream((seed + i) & 0xFFFFFFFF) for i in range(n)]
    for st in out:
        box_muller(st), box_muller(st)
    return out


# Many cells make most pairs of edge runs independent, so they run side by side; a rate above 64
# goes one edge at a time.
@pytest.mark.parametrize("n, m, a, b, gamma, alpha, rate", [
    (14, 40, 1.577, 0.895, 1.0, 1.0, 3), (14, 40, 1.9, 0.79, 2.0, 0.5, 2), (14, 40, 1.0, 1.0, 1.0, 1.0, 4),
    (600, 1500, 1.577, 0.895, 1.0, 1.0, 5), (600, 1500, 1.9, 0.79, 2.0, 0.5, 0), (40, 30, 1.577, 0.895, 1.0, 1.0, 65)])
def test_one_thread_layout_matches_the_edge_loop_exactly(e, n, m, a, b, gamma, alpha, rate):
    rng = np.random.default_rng(11)
    seed, epochs = 9, 3
    head = np.sort(rng.integers(0, n, m)).astype(np.int32)
    tail = rng.integers(0, n, m).astype(np.int32)
    w = rng.uniform(0.2, 1.3, m).astype(np.float32)
    Y0 = rng.normal(size=(n, 2)).astype(np.float32)
    start = np.array(Y0)
    e.umap_optimize(start, head, tail, w, 0, a, b, gamma, alpha, rate, seed, 1)
    streams = streams_after_start(n, seed)
    ref = sgd_reference(start, head, tail, w, epochs, a, b, gamma, alpha, rate, lambda u: streams[u])
    Y = np.array(Y0)
    e.umap_optimize(Y, head, tail, w, epochs, a, b, gamma, alpha, rate, seed, 1)
    np.testing.assert_array_equal(Y, ref)


def edges_of_shape(shape, rng):
    """Edge lists that stress the order the loop keeps: long runs of one head (more sampled edges in
    a row than the loop looks ahead over), and cells 2^14 apart (they share bookkeeping), some of
    them sampled again as negatives of their partners' edges."""
    if shape == "long runs":
        n = 300
        head = np.sort(rng.integers(0, 4, 400))
        tail = rng.integers(0, n, 400)
    elif shape == "far cells":
        n = 2**14 + 40
        base = rng.integers(0, 40, 300)
        head = np.sort(base)
        tail = (rng.integers(0, 40, 300) + rng.integers(0, 2, 300) * 2**14) % n
    else:  # heads alternating between two cells, tails the other one: every edge waits for the last
        n = 2**14 + 3
        head = np.tile([1, 2**14 + 1], 150)
        tail = np.tile([2**14 + 1, 1], 150)
    return n, head.astype(np.int32), tail.astype(np.int32)


@pytest.mark.parametrize("shape, rate", [("long runs", 5), ("far cells", 5), ("ping-pong", 3), ("long runs", 0)])
def test_one_thread_layout_keeps_the_edge_order_on_hard_shapes(e, shape, rate):
    rng = np.random.default_rng(21)
    n, head, tail = edges_of_shape(shape, rng)
    w = rng.uniform(0.4, 1.2, len(head)).astype(np.float32)
    seed, epochs = 5, 2
    Y0 = rng.normal(size=(n, 2)).astype(np.float32)
    start = np.array(Y0)
    e.umap_optimize(start, head, tail, w, 0, 1.577, 0.895, 1.0, 1.0, rate, seed, 1)
    streams = streams_after_start(n, seed)
    ref = sgd_reference(start, head, tail, w, epochs, 1.577, 0.895, 1.0, 1.0, rate, lambda u: streams[u])
    Y = np.array(Y0)
    e.umap_optimize(Y, head, tail, w, epochs, 1.577, 0.895, 1.0, 1.0, rate, seed, 1)
    np.testing.assert_array_equal(Y, ref)


# Exponents and scales at the edges: a negative b, b = 0 (the library's powers), a tiny b,
# and an a so large that the pull's quotient is NaN and clips to -4.
@pytest.mark.parametrize("a, b", [(1.577, -0.5), (1.577, 0.0), (1.577, 1e-3), (1e30, 0.895), (0.5, 2.5)])
def test_one_thread_layout_matches_the_edge_loop_at_extreme_parameters(e, a, b):
    rng = np.random.default_rng(17)
    n, m, seed, epochs, rate = 200, 500, 3, 2, 4
    head = np.sort(rng.integers(0, n, m)).astype(np.int32)
    tail = rng.integers(0, n, m).astype(np.int32)
    w = rng.uniform(0.3, 1.1, m).astype(np.float32)
    Y0 = rng.normal(size=(n, 2)).astype(np.float32)
    start = np.array(Y0)
    e.umap_optimize(start, head, tail, w, 0, a, b, 1.0, 1.0, rate, seed, 1)
    streams = streams_after_start(n, seed)
    with np.errstate(all="ignore"):
        ref = sgd_reference(start, head, tail, w, epochs, a, b, 1.0, 1.0, rate, lambda u: streams[u])
    Y = np.array(Y0)
    e.umap_optimize(Y, head, tail, w, epochs, a, b, 1.0, 1.0, rate, seed, 1)
    np.testing.assert_array_equal(Y, ref)


@pytest.mark.parametrize("threads, share", [(3, 0), (3, 2), (4, 1)])
def test_a_thread_draws_from_its_own_stream_through_the_epochs(e, threads, share):
    # only one thread's block of edges can be sampled, so its moves do not race with anything
    rng = np.random.default_rng(4)
    n, m, seed, epochs = 30, 44, 3, 5
    head, tail = rng.integers(0, n, m).astype(np.int32), rng.integers(0, n, m).astype(np.int32)
    q, r = divmod(m, threads)
    lo = share * q + min(share, r)
    block = (lo, lo + q + (share < r))
    w = np.zeros(m, np.float32)
    w[block[0]:block[1]] = rng.uniform(0.3, 1.2, block[1] - block[0])
    Y0 = rng.normal(size=(n, 2)).astype(np.float32)
    start = np.array(Y0)
    e.umap_optimize(start, head, tail, w, 0, 1.577, 0.895, 1.0, 1.0, 5, seed, 1)
    st = Stream(seed + share)
    ref = sgd_reference(start, head, tail, w, epochs, 1.577, 0.895, 1.0, 1.0, 5, lambda u: st, block)
    Y = np.array(Y0)
    e.umap_optimize(Y, head, tail, w, epochs, 1.577, 0.895, 1.0, 1.0, 5, seed, threads)
    np.testing.assert_array_equal(Y, ref)


@pytest.fixture(scope="session")
def umap_reference():
    pytest.importorskip("umap")
    import numba
    import umap.umap_ as uu
    from umap.layouts import optimize_layout_euclidean
    import olmar

    embed = olmar.load("embed", olmar.supported_levels()[0])  # the weights are the same at every level
    numba.set_num_threads(1)
    pcs, nb, dist = digits(k=15)
    S = umap_graph(pcs, nb, dist, embed)
    a, b = uu.find_ab_params(1.0, 0.1)
    Y = pcs[:, :2].astype(np.float32)
    Y = np.ascontiguousarray(10 * (Y - Y.min(0)) / (Y.max(0) - Y.min(0)), np.float32)
    import inspect
    # umap-learn 0.6 defaults to another optimiser; the classic SGD is its "compatibility" one
    extra = ({"optimizer": "compatibility"}
             if "optimizer" in inspect.signature(optimize_layout_euclidean).parameters else {})
    optimize_layout_euclidean(Y, Y, S.row, S.col, 200, len(pcs), uu.make_epochs_per_sample(S.data, 200), a, b,
                              np.random.RandomState(0).randint(-2**31, 2**31 - 1, 3).astype(np.int64), 1.0, 1.0, 5,
                              parallel=False, move_other=True, **extra)
    return preservation(pcs, Y), (a, b)


def test_digits_umap_keeps_neighbourhoods_like_umap_learn(e, umap_reference):
    reference, (a, b) = umap_reference
    pcs, nb, dist = digits(k=15)
    S = umap_graph(pcs, nb, dist, e)
    Y = np.array(pcs[:, :2], np.float32)
    e.umap_optimize(Y, S.row.astype(np.int32), S.col.astype(np.int32), (S.data / S.data.max()).astype(np.float32),
                    200, a, b, 1.0, 1.0, 5, 0, 1)
    ours = preservation(pcs, Y)
    assert ours >= 0.9 * reference, (ours, reference)


# ---- Ctrl-C --------------------------------------------------------------------------------------

@pytest.fixture
def alarm():
    import signal

    def fire(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, fire)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("fn, threads", [("pacmap", 1), ("pacmap", 2), ("localmap", 1), ("localmap", 3),
                                         ("umap", 1), ("umap", 2)])
def test_ctrl_c_stops_a_long_run(e, alarm, fn, threads):
    import time
    pcs, nb, dist = small_data(n=60)
    alarm(0.3)
    t = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        if fn == "umap":
            head = np.repeat(np.arange(60, dtype=np.int32), 8)
            tail = nb.ravel().astype(np.int32)
            optimize(e, pcs[:, :2], head, tail, np.ones(len(head), np.float32), epochs=10**7, threads=threads)
        else:
            run_layout(getattr(e, fn), pcs, nb, dist, k=4, m=2, f=6, phases=(10**4, 10**4, 10**8),
                       max_distance=1.0 if fn == "localmap" else None, num_threads=threads)
    assert time.perf_counter() - t < 60


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("where, value, shown", [
    ((0, 0), np.nan, "nan"),  # the first row seeds each column's range
    ((0, 1), np.inf, "inf"),
    ((17, 0), -np.inf, "-inf"),
    ((29, 0), np.nan, "nan"),
])
def test_umap_optimize_refuses_a_non_finite_start(e, threads, where, value, shown):
    Y = np.random.default_rng(1).normal(size=(30, 2)).astype(np.float32)
    Y[where] = value
    Y[29, 1] = np.nan  # later in row order than every case: the first one is named
    before = Y.copy()
    head, tail = np.arange(29, dtype=np.int32), np.arange(1, 30, dtype=np.int32)
    with pytest.raises(ValueError) as info:
        e.umap_optimize(Y, head, tail, np.ones(29, np.float32), 5, 1.577, 0.895, 1.0, 1.0, 5, 0, threads)
    assert str(info.value) == f"embedding[{where[0]}, {where[1]}] = {shown}: the start layout must be finite"
    np.testing.assert_array_equal(Y, before)
