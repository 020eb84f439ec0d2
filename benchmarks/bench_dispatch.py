"""Fixed cost of a call into olmar: type-generic dispatch plus argument conversion, on tiny arrays.

Prints the per-call time of type-generic olmar functions next to a plain NumPy ufunc call on the
same arrays (np.add(a, b, out=c)), and the ratio.
"""

import timeit

import numpy as np

import olmar


def best_per_call(fn, number=200_000, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    level = olmar.best_level()
    q = olmar.load("quotrel", level)
    a = np.arange(8, dtype=np.int32)
    b = np.ones(8, dtype=np.int32)
    c = np.empty(8, dtype=np.int32)
    counts = np.zeros(8, dtype=np.uint32)
    numpy_t = best_per_call(lambda: np.add(a, b, out=c))
    cases = []
    if hasattr(q, "bin_count"):
        cases.append(("quotrel.bin_count (1 generic type)", lambda: q.bin_count(a, counts, 1)))
    if hasattr(q, "get_count_at_least_threshold_csr"):
        data, indptr, out = np.ones(8), np.array([0, 4, 8], dtype=np.int64), np.zeros(2, np.uint8)
        cases.append(("quotrel.get_count_at_least_threshold_csr (2 types)",
                      lambda: q.get_count_at_least_threshold_csr(data, indptr, 1, out, 1)))
    try:
        v = olmar.load("vemsora", level)
        Ap, Aj, Ax = np.array([0, 2, 4], np.int32), np.array([0, 1, 0, 1], np.int32), np.ones(4, np.uint64)
        Bp, Bj, Bx = Ap.copy(), np.zeros(4, np.int32), np.zeros(4, np.uint64)
        # six arrays, three of them written: the overlap check compares every written one with the rest
        cases.append(("vemsora.csr_row_slice (6 arrays, 3 written)",
                      lambda: v.csr_row_slice(0, 2, 1, Ap, Aj, Ax, Bp, Bj, Bx, 1)))
    except ImportError:
        pass
    try:
        probe = olmar.load("_capi_probe", level)
        out8 = np.zeros(1, np.uint8)
        cases.append(("test probe: 1 generic type, 3 arguments", lambda: probe.one(a, counts, 1)))
        cases.append(("test probe: 2 generic types, 5 arguments", lambda: probe.two(a, a, 0.5, out8, 1)))
    except ImportError:
        pass
    print(f"level {level}; np.add(a, b, out=c) on 8 elements: {numpy_t * 1e6:.3f} us")
    print(f"{'case':55s} {'ours us':>9s} {'numpy us':>9s} {'ratio':>7s}")
    for name, fn in cases:
        t = best_per_call(fn)
        print(f"{name:55s} {t * 1e6:9.3f} {numpy_t * 1e6:9.3f} {t / numpy_t:7.2f}")


if __name__ == "__main__":
    main()
