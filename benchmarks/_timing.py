"""Timing helpers shared by the benchmark scripts."""

import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np


def best_of(fn, repeat, setup=None):
    """Best time of fn() over `repeat` runs; setup() (untimed) runs before each."""
    best = float("inf")
    for _ in range(repeat):
        if setup is not None:
            setup()
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def copy_bandwidth(nbytes, threads, repeat):
    """GB/s (bytes read) of a parallel copy of `nbytes`: NumPy copies release the GIL."""
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    bounds = [(p[0], p[-1] + 1) for p in np.array_split(np.arange(len(src)), threads) if len(p)]
    with ThreadPoolExecutor(threads) as pool:
        def run():
            list(pool.map(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds))
        return src.nbytes / best_of(run, repeat) / 1e9
