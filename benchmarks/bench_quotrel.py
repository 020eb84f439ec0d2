"""quotrel against its peers, on one shared input per case (not a test; not run in CI).

    python benchmarks/bench_quotrel.py [--n 100000000] [--bins 1000] [--threads 8] [--repeat 5]

Prints one line per case: case, ours (s), peer (s), peer / ours, and for memory-bound kernels the
GB/s read by ours against a parallel copy measured in the same run.
"""

import argparse
import importlib
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from threadpoolctl import threadpool_limits


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def copy_bandwidth(nbytes, threads, repeat):
    """GB/s (bytes read) of a parallel copy of `nbytes`: NumPy copies release the GIL."""
    src = np.ones(nbytes // 8)
    dst = np.empty_like(src)
    parts = np.array_split(np.arange(len(src)), threads)
    bounds = [(p[0], p[-1] + 1) for p in parts if len(p)]
    with ThreadPoolExecutor(threads) as pool:
        def run():
            list(pool.map(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds))
        return src.nbytes / best_of(run, repeat) / 1e9


def report(case, ours, peer, nbytes=None, copy_gbs=None):
    line = f"{case:<44} ours {ours:8.4f} s  peer {peer:8.4f} s  ratio {peer / ours:6.2f}x"
    if nbytes is not None:
        line += f"  {nbytes / ours / 1e9:6.1f} GB/s (copy {copy_gbs:.1f} GB/s)"
    print(line, flush=True)


def case_bin_count(q, data, args):
    for dtype in (np.int32, np.int64):
        arr = data["labels"].astype(dtype)
        counts = np.zeros(args.bins, np.uint32)
        ours = best_of(lambda: q.bin_count(arr, counts, args.threads), args.repeat)
        peer = best_of(lambda: np.bincount(arr, minlength=args.bins), args.repeat)
        assert np.array_equal(counts, np.bincount(arr, minlength=args.bins))
        report(f"bin_count {np.dtype(dtype).name} labels", ours, peer, arr.nbytes, data["copy_gbs"])
        del arr


def case_weighted_bin_count(q, data, args):
    arr = data["labels"]
    for wtype in (np.float64, np.float32):
        w = data["weights"].astype(wtype)
        counts = np.zeros(args.bins, wtype)
        ours = best_of(lambda: q.weighted_bin_count(arr, w, counts, args.threads), args.repeat)
        peer = best_of(lambda: np.bincount(arr, w, minlength=args.bins), args.repeat)
        np.testing.assert_allclose(counts, np.bincount(arr, w, minlength=args.bins), rtol=1e-3)
        report(f"weighted_bin_count int32 labels, {np.dtype(wtype).name}", ours, peer, arr.nbytes + w.nbytes,
               data["copy_gbs"])
        del w


CASES = [case_bin_count, case_weighted_bin_count]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=100_000_000)
    p.add_argument("--bins", type=int, default=1000)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--level", default="x86_64_v3")
    args = p.parse_args()
    q = importlib.import_module(f"olmar.{args.level}.quotrel")
    rng = np.random.default_rng(0)
    data = {
        "labels": rng.integers(0, args.bins, args.n, dtype=np.int32),
        "weights": rng.random(args.n),
    }
    data["copy_gbs"] = copy_bandwidth(4 * args.n, args.threads, args.repeat)
    print(f"n = {args.n:,}, bins = {args.bins:,}, threads = {args.threads}, level {args.level}")
    with threadpool_limits(limits=args.threads):
        for case in CASES:
            case(q, data, args)


if __name__ == "__main__":
    main()
