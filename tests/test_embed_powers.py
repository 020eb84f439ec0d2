"""embed: the edge loop's inline powf and pow against the C library's own functions, bit for bit."""

import platform

import numpy as np
import pytest


@pytest.fixture
def probe(load_probe):
    return load_probe("_embed_probe")


@pytest.fixture(scope="module")
def libm():
    from libm import LIB
    return LIB


def inputs(seed, n=60_000):
    """Floats from every part of the range: random bit patterns (both signs, subnormals, infinities
    and NaNs included), a dense stretch around 1, and hand-picked ends."""
    rng = np.random.default_rng(seed)
    spread = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32).view(np.float32)
    positive = rng.integers(1, 0x7F800000, n, dtype=np.int64).astype(np.uint32).view(np.float32)
    near_one = (np.float32(1) + rng.normal(scale=1e-3, size=n // 4)).astype(np.float32)
    ends = np.array([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, np.inf, -np.inf, np.nan, 1e-45, 1.1754942e-38, 1.17549435e-38,
                     3.4028235e38, 1e-30, 1e30, float.fromhex("0x1.66p-1"), float.fromhex("0x1.66p0"), np.nextafter(np.float32(1), np.float32(0))],
                    np.float32)
    x = np.concatenate([spread, positive, near_one, ends])
    # signalling NaNs would be quietened on their way into the reference (through a double)
    u = x.view(np.uint32)
    u[np.isnan(x)] |= 0x00400000
    return np.ascontiguousarray(x)


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def differing(out, ref):
    """Positions where the results differ in any bit, a NaN matching any NaN."""
    return np.flatnonzero((bits(out) != bits(ref)) & ~(np.isnan(out) & np.isnan(ref)))


# The layouts' usual exponents and their b - 1, others of both signs, and exponents that take
# y log2 x to the edges of the float range.
EXPONENTS = [0.895, 0.79, 1.0, -0.105, -0.21, 0.5, 2.0, 1.577, -1.3, 0.01, 3.7, 37.0, -150.0, 0.0, np.inf, np.nan]


@pytest.mark.parametrize("y", EXPONENTS)
def test_powf_matches_the_library(probe, libm, y):
    x = inputs(int(abs(y) * 1000) % 997 if np.isfinite(y) else 5)
    y = np.float32(y)
    ref = np.array([libm.powf(float(v), float(y)) for v in x], np.float32)
    for fn in (probe.powf_each, probe.powf_vector):
        out = np.empty_like(x)
        fn(x, out, y)
        mismatch = differing(out, ref)
        assert mismatch.size == 0, (fn.__name__, x[mismatch[:5]], out[mismatch[:5]], ref[mismatch[:5]])


@pytest.mark.parametrize("y", EXPONENTS)
def test_pow_rounded_to_float_matches_the_library(probe, libm, y):
    x = inputs(int(abs(y) * 1000) % 991 if np.isfinite(y) else 7)
    y = np.float32(y)
    ref = np.array([np.float32(libm.pow(float(v), float(y))) for v in x], np.float32)
    out = np.empty_like(x)
    probe.pow_to_float(x, out, y)
    mismatch = differing(out, ref)
    assert mismatch.size == 0, (x[mismatch[:5]], out[mismatch[:5]], ref[mismatch[:5]])


def test_pow_rounded_near_rounding_boundaries(probe, libm):
    # x = m 2^e with m odd and 2^12 < m < 2^12.5: x^2 = m^2 2^2e is exact in double, with 25
    # significant bits, so it lies exactly halfway between two floats (a tie to even); x^1.5 and
    # x^0.5 of floats next to those land near boundaries too.
    rng = np.random.default_rng(3)
    m = (rng.integers(2**11, 2896, 20_000) * 2 + 1).astype(np.float64)
    x = np.ldexp(m, rng.integers(-60, 50, m.size)).astype(np.float32)
    x = np.ascontiguousarray(np.concatenate([x, np.nextafter(x, np.float32(np.inf))]))
    for y in (np.float32(2.0), np.float32(-2.0), np.float32(0.5), np.float32(1.5)):
        ref = np.array([np.float32(libm.pow(float(v), float(y))) for v in x], np.float32)
        out = np.empty_like(x)
        probe.pow_to_float(x, out, y)
        np.testing.assert_array_equal(bits(out), bits(ref))


def test_inline_forms_are_in_use(probe, level):
    # With the GNU C library on an FMA level the inline forms must pass their first-use check;
    # otherwise the tests above only compare the library with itself.
    if level == "x86_64_v2" or platform.libc_ver()[0] != "glibc":
        pytest.skip("the inline forms cover FMA levels with the GNU C library")
    assert probe.inline_ok()
