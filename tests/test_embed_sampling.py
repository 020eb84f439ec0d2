"""embed: the edge loop's sampling test (a draw against a per-edge threshold) against the float
formula it stands for: the draw rounded to float, times 2^-32, at most the weight."""

import numpy as np
import pytest

f32 = np.float32


@pytest.fixture
def probe(load):
    try:
        return load("_embed_probe")
    except ImportError:
        pytest.skip("test-only extension _embed_probe not built")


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
