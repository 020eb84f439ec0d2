"""TMM effective library sizes: selvane.calc_selvane against a NumPy implementation of the same
method and against conorm's tmm_norm_factors (when installed).

Counts are negative-binomial, genes x samples as given below (default 30,000 genes x 1,000 samples),
one explicit reference sample, edgeR's default trims. Prints one line per case: case, ours, peer,
ratio (peer time / our time, the speed-up), best of several runs.

    python benchmarks/bench_selvane.py [--genes 30000] [--samples 1000] [--threads 8] [--repeat 3]
"""

import argparse
import os
import time

import numpy as np
from threadpoolctl import threadpool_limits

import olmar


def make_counts(num_samples, num_genes, seed=0):
    rng = np.random.default_rng(seed)
    mean = np.exp(rng.normal(2.0, 1.8, num_genes)).astype(np.float32)
    shift = np.exp(rng.normal(0, 0.4, (num_samples, num_genes)).astype(np.float32) * (rng.random(num_genes) < 0.2))
    depth = rng.uniform(0.5, 2.0, (num_samples, 1)).astype(np.float32)
    mu = mean * shift * depth
    return rng.poisson(rng.gamma(5.0, mu / 5.0)).astype(np.int32)  # negative binomial, dispersion 0.2


def average_ranks(x):
    order = np.argsort(x, kind="stable")
    xs = x[order]
    starts = np.empty(len(x), dtype=bool)
    starts[0] = True
    np.not_equal(xs[1:], xs[:-1], out=starts[1:])
    first = np.flatnonzero(starts)
    ends = np.append(first[1:], len(x))
    ranks = np.empty(len(x))
    ranks[order] = ((first + ends + 1) / 2)[np.cumsum(starts) - 1]
    return ranks


def numpy_tmm(X, lib, ref, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10):
    """TMM in float64 NumPy, one sample at a time, vectorised over genes."""
    lib = lib.astype(np.float64)
    r = X[ref].astype(np.float64)
    nR = lib[ref]
    present = r > 0
    factors = np.ones(X.shape[0])
    with np.errstate(divide="ignore", invalid="ignore"):
        log_r = np.log2(r / nR)
        for s in range(X.shape[0]):
            o = X[s].astype(np.float64)
            nO = lib[s]
            keep = present & (o > 0)
            o_k, r_k = o[keep], r[keep]
            M = np.log2(o_k / r_k) + np.log2(nR / nO)
            A = (np.log2(o_k / nO) + log_r[keep]) / 2
            sel = A > A_cutoff
            M, A, o_k, r_k = M[sel], A[sel], o_k[sel], r_k[sel]
            if M.size == 0 or np.abs(M).max() < 1e-6:
                continue
            n = M.size
            lo_m = np.floor(n * logratio_trim) + 1
            lo_a = np.floor(n * sum_trim) + 1
            rm, ra = average_ranks(M), average_ranks(A)
            inner = (rm >= lo_m) & (rm <= n + 1 - lo_m) & (ra >= lo_a) & (ra <= n + 1 - lo_a)
            v = 1 / o_k[inner] - 1 / nO + 1 / r_k[inner] - 1 / nR
            mean = np.sum(M[inner] / v) / np.sum(1 / v)
            factors[s] = 2.0**mean if np.isfinite(mean) else 1.0
    factors /= np.exp(np.mean(np.log(factors)))
    return factors * lib


def _accepts_interpolation():
    try:
        np.nanquantile(np.ones(2), 0.5, interpolation="linear")
        return True
    except TypeError:
        return False


def _shim_nanquantile():
    """conorm 1.2 passes NumPy 1.x's `interpolation=` keyword, which NumPy 2.4 no longer takes."""
    original = np.nanquantile

    def nanquantile(*args, interpolation=None, **kwargs):
        if interpolation is not None:
            kwargs.setdefault("method", interpolation)
        return original(*args, **kwargs)

    np.nanquantile = nanquantile


def best(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--genes", type=int, default=30_000)
    p.add_argument("--samples", type=int, default=1_000)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

    level = olmar.best_level()
    S = olmar.load("selvane", level)
    X = make_counts(a.samples, a.genes)
    lib = X.sum(1, dtype=np.int64)
    ref = a.samples // 3
    out = np.empty(a.samples, dtype=np.float32)

    def ours(threads):
        S.calc_selvane(X, 0.3, 0.05, -1e10, ref, out, lib, threads)
        return out.copy()

    ours(a.threads)  # warm-up
    cpu0 = time.process_time()
    t_par, r_par = best(lambda: ours(a.threads), max(a.repeat, 5))
    cpu_par = (time.process_time() - cpu0) / max(a.repeat, 5)
    t_ser, _ = best(lambda: ours(1), a.repeat)
    with threadpool_limits(limits=a.threads):
        t_np, r_np = best(lambda: numpy_tmm(X, lib, ref), a.repeat)
        conorm_row = None
        try:
            import pandas as pd
            import conorm

            frame = pd.DataFrame(X.T)  # genes x samples
            if not _accepts_interpolation():
                _shim_nanquantile()
            t_co, r_co = best(lambda: conorm.tmm_norm_factors(frame, index_ref=ref), a.repeat)
            conorm_row = (t_co, np.asarray(r_co, dtype=np.float64).ravel() * lib)
        except ImportError:
            pass

    def agree(peer):
        return np.max(np.abs(r_par / peer - 1))

    print(f"level {level}; X {a.samples:,} samples x {a.genes:,} genes int32, library sizes int64, "
          f"reference sample {ref}, {a.threads} threads")
    # On a shared machine the team gets only part of the cores: say how busy the machine was.
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; ours with {a.threads} threads used "
          f"{cpu_par:.3f} s of CPU per call for {t_par:.3f} s of wall time")
    print(f"{'case':44s} {'ours s':>9s} {'peer s':>9s} {'ratio':>8s}  max rel diff")
    print(f"{'vs NumPy float64 TMM, ' + str(a.threads) + ' threads':44s} {t_par:9.4f} {t_np:9.4f} {t_np / t_par:8.1f}  {agree(r_np):.2e}")
    print(f"{'vs NumPy float64 TMM, 1 thread':44s} {t_ser:9.4f} {t_np:9.4f} {t_np / t_ser:8.1f}")
    if conorm_row:
        t_co, r_co = conorm_row
        print(f"{'vs conorm.tmm_norm_factors, ' + str(a.threads) + ' threads':44s} {t_par:9.4f} {t_co:9.4f} {t_co / t_par:8.1f}  {agree(r_co):.2e}")
    else:
        print("conorm not installed: skipped")


if __name__ == "__main__":
    main()
