"""quotrel's thread partition, called through the exported table as importing modules call it."""

import numpy as np
import pytest


def reference_offsets(indptr, num_threads):
    """First row whose start offset reaches each thread's share of the entries, capped at n."""
    indptr = np.asarray(indptr)
    n = len(indptr) - 1
    if num_threads <= 1:
        return [0, n][: num_threads + 1] if num_threads == 1 else [n]
    total = int(indptr[-1])
    if indptr.dtype == np.int32:
        total &= 0xFFFFFFFF
    chunk = total // num_threads
    bounds = [0]
    for i in range(1, num_threads):
        p = int(np.searchsorted(indptr.astype(np.int64), i * chunk, side="left"))
        bounds.append(min(p, n))
    return bounds + [n]


CASES = [
    ([0, 4, 4, 8, 12], 3, [0, 1, 3, 4]),
    ([0, 0, 0, 5, 10], 2, [0, 3, 4]),
    ([0, 100], 4, [0, 1, 1, 1, 1]),
    ([0, 1, 2], 5, [0, 0, 0, 0, 0, 2]),  # fewer entries than threads: chunk 0
    ([0, 0, 0, 0], 3, [0, 0, 0, 3]),  # all rows empty
    ([0, 3, 6, 9], 1, [0, 3]),
]


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("indptr,num_threads,expected", CASES)
def test_documented_boundaries(load, dtype, indptr, num_threads, expected):
    probe = load("_capi_probe")
    ip = np.array(indptr, dtype=dtype)
    offsets = np.full(num_threads + 1, 99, dtype=np.uint32)
    probe.get_thread_offsets(ip, offsets, num_threads)
    assert offsets.tolist() == expected
    assert offsets.tolist() == reference_offsets(ip, num_threads)
    ranges = [probe.get_thread_offset(ip, t, num_threads) for t in range(num_threads)]
    assert ranges == list(zip(expected[:-1], expected[1:]))


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads", [2, 3, 7, 64])
def test_random_matrices_match_searchsorted_and_cover_rows_once(load, dtype, num_threads):
    probe = load("_capi_probe")
    rng = np.random.default_rng(num_threads)
    for n in [1, 5, 100, 1000]:
        lengths = rng.integers(0, 50, n) * (rng.random(n) < 0.7)
        ip = np.concatenate([[0], np.cumsum(lengths)]).astype(dtype)
        offsets = np.zeros(num_threads + 1, np.uint32)
        probe.get_thread_offsets(ip, offsets, num_threads)
        assert offsets.tolist() == reference_offsets(ip, num_threads)
        assert np.all(np.diff(offsets.astype(np.int64)) >= 0) and offsets[0] == 0 and offsets[-1] == n
        for t in range(num_threads):
            assert probe.get_thread_offset(ip, t, num_threads) == (offsets[t], offsets[t + 1])


def test_int64_totals_beyond_32_bits(load):
    probe = load("_capi_probe")
    ip = np.array([0, 3 << 32, 6 << 32, 9 << 32], dtype=np.int64)
    offsets = np.zeros(4, np.uint32)
    probe.get_thread_offsets(ip, offsets, 3)
    assert offsets.tolist() == [0, 1, 2, 3]


def test_zero_threads_writes_only_n(load):
    probe = load("_capi_probe")
    offsets = np.array([7], dtype=np.uint32)
    probe.get_thread_offsets(np.array([0, 2, 4], np.int32), offsets, 0)
    assert offsets.tolist() == [2]
