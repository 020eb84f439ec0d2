"""embed: the edge loop's sampling test (a draw against a per-edge threshold) against the float
formula it stands for: the draw rounded to float, times 2^-32, at most the weight."""

import numpy as np
import pytest

f32 = np.float32


@pytest.fixture
def probe(load_probe):
    return load_probe("_embed_probe")


def formula(w, draws):
    # uint32 -> double is exact; double -> float32 rounds to nearest, ties to even, like the loop
    r = draws.astype(np.float64).astype(np.float32) * f32(2.0 ** -32)
    with np.errstate(invalid="ignore"):
        return r <= w


def weights():
    """Weights whose scaled value 2^32 w falls in every binade the draws cover (odd and even
    significands, powers of two, just either side), tiny and subnormal weights, the ends of
    [0, 1] and beyond, negative, infinite and NaN weights, and random ones."""
    rng = np.random.default_rng(8)
    special = [0.0, -0.0, 2.0 ** -32, 2.0 ** -33, 1.5 * 2.0 ** -32, 3 * 2.0 ** -33, 1e-45, 1e-38, 2.0 ** -8,
               1 - 2.0 ** -24, 1 - 2.0 ** -23, 1.0, 1.5, 2.0, 3e38, np.inf, -np.inf, np.nan, -1e-30, -0.5, -2.0 ** -32]
    powers = [2.0 ** -e for e in range(1, 33)]
    w = np.array(special + powers, np.float32)
    around = np.concatenate([np.nextafter(w, f32(np.inf)), np.nextafter(w, f32(-np.inf))])
    binades = (rng.uniform(1, 2, 400) * 2.0 ** -rng.integers(1, 34, 400)).astype(np.float32)
    odd_even = binades.view(np.uint32) ^ np.uint32(1)
    return np.concatenate([w, around, binades, odd_even.view(np.float32), rng.uniform(0, 1, 200).astype(np.float32)])


def test_sampling_matches_the_float_formula_near_every_boundary(probe):
    w = weights()
    w = w[np.isfinite(w) | np.isnan(w) | np.isinf(w)]
    # every draw within 300 of 2^32 w (wider than half the largest spacing of floats below 2^32),
    # and the two ends of the draws
    centre = np.clip(np.nan_to_num(w.astype(np.float64), nan=0.0) * 2.0 ** 32, 0, 2.0 ** 32 - 1).astype(np.int64)
    offsets = np.arange(-300, 301)
    draws = np.clip(centre[:, None] + offsets[None, :], 0, 2 ** 32 - 1)
    draws = np.concatenate([draws, np.broadcast_to([0, 1, 2, 2 ** 32 - 129, 2 ** 32 - 128, 2 ** 32 - 1],
                                                   (len(w), 6))], axis=1)
    W = np.ascontiguousarray(np.broadcast_to(w[:, None], draws.shape).ravel())
    D = np.ascontiguousarray(draws.ravel().astype(np.uint32))
    out = np.zeros(len(D), np.uint32)
    probe.sampled(W, D, out)
    ref = formula(W, D)
    bad = np.flatnonzero(out.astype(bool) != ref)
    assert bad.size == 0, [(float(W[i]), int(D[i]), int(out[i])) for i in bad[:5]]
    # both outcomes are well represented
    assert 0.2 < ref.mean() < 0.8


def test_sampling_matches_the_float_formula_on_random_pairs(probe):
    rng = np.random.default_rng(12)
    n = 200_000
    w = np.concatenate([rng.uniform(-0.1, 1.1, n // 2), rng.integers(0, 2 ** 32, n // 2) * 2.0 ** -32])
    w = w.astype(np.float32)
    D = rng.integers(0, 2 ** 32, n, dtype=np.uint64).astype(np.uint32)
    out = np.zeros(n, np.uint32)
    probe.sampled(w, D, out)
    np.testing.assert_array_equal(out.astype(bool), formula(w, D))


# ---- the walk over the edges not sampled ---------------------------------------------------------

M64 = (1 << 64) - 1
MULT, INC = 0x5851F42D4C957F2D, 0x14057B7EF767814F


def pcg_output(s):
    x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
    r = s >> 59
    return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


def walk(head, w, begin, end, cur, state, per_head):
    """The walk one edge at a time: each edge draws once, and the first draw at most its weight
    (as a float times 2^-32) stops it, its draw made; a new head stops it before its draw."""
    k = begin
    while k < end:
        if per_head and head[k] != cur:
            break
        d = pcg_output(state)
        state = (state * MULT + INC) & M64
        if f32(f32(float(d)) * f32(2.0 ** -32)) <= w[k]:
            break
        k += 1
    return k, state


def state_drawing_zero(rng):
    """A generator state whose draw is 0: bits 27..58 equal bits 45..63, so the xor-shift is 0."""
    top = int(rng.integers(0, 2 ** 19))
    top &= ~(((1 << 13) - 1) << 1)  # bits 46..58 of the state lie in both halves: zero
    top = (top & ~(1 << 18)) | ((top & 1) << 18)  # bit 45 lies in both halves
    s = (top << 45) | ((top & ((1 << 18) - 1)) << 27) | int(rng.integers(0, 2 ** 27))
    assert pcg_output(s) == 0
    return s


@pytest.mark.parametrize("per_head", [False, True])
def test_walk_matches_the_edge_by_edge_walk(probe, per_head):
    rng = np.random.default_rng(31 + per_head)
    n = 40
    out = np.zeros(2, np.uint64)
    for trial in range(3000):
        kind = trial % 5
        if kind == 0:  # low weights: long walks, over several groups of edges
            w = rng.uniform(0, 0.15, n)
        elif kind == 1:  # weights at the ends: 0, 1, negative, NaN, infinite
            w = rng.choice([0.0, -0.0, 1.0, -0.5, np.nan, np.inf, 1e-10, 0.999], n)
        else:
            w = rng.uniform(-0.2, 1.2, n)
        w = w.astype(np.float32)
        head = np.sort(rng.integers(0, 6, n)).astype(np.int32)
        begin = int(rng.integers(0, n))
        end = int(rng.integers(begin, n + 1))
        cur = int(head[begin])
        state = int(rng.integers(0, 2 ** 63)) * 2 + int(rng.integers(0, 2))
        probe.skip_edges(head, w, begin, end, cur, state, int(per_head), out)
        assert (int(out[0]), int(out[1])) == walk(head, w, begin, end, cur, state, per_head), (trial, begin, end)


@pytest.mark.parametrize("offset", range(6))
def test_walk_passes_a_draw_of_zero_on_a_negative_or_nan_weight(probe, offset):
    # the draw 0 passes every threshold: only the weight itself tells that it samples nothing
    rng = np.random.default_rng(offset)
    n = 12
    head = np.zeros(n, np.int32)
    out = np.zeros(2, np.uint64)
    for bad in [-0.25, np.nan, -np.inf, -0.0, 0.0]:
        w = np.full(n, 0.0, np.float32)
        w[offset + 1:] = 1.0
        w[offset] = bad
        state = state_drawing_zero(rng)
        # edges before `offset` draw from earlier states: start there with weights that never sample
        ref_state = state
        for _ in range(offset):
            ref_state = (ref_state * pow(MULT, -1, 1 << 64) - INC * pow(MULT, -1, 1 << 64)) & M64
        w[:offset] = -1.0
        probe.skip_edges(head, w, 0, n, 0, ref_state, 0, out)
        ref = walk(head, w, 0, n, 0, ref_state, False)
        assert (int(out[0]), int(out[1])) == ref
        assert ref[0] == (offset if bad == 0 else offset + 1)  # -0.0 and 0.0 sample the draw 0
