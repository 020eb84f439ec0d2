"""quotrel against its peers, on one shared input per case (not a test; not run in CI).

    python benchmarks/bench_quotrel.py [--n 100000000] [--bins 1000] [--threads 8] [--repeat 5]
        [--dense-bytes 2000000000] [--hstack-nnz 100000000] [--cases concatenate,hstack,subset]

Prints one line per case: case, ours, peer, peer / ours, and for memory-bound kernels the GB/s
read by ours and by a parallel copy measured in the same run. The thread count defaults to
OLMAR_BENCH_THREADS (set by run_all.py), else 8.
"""

import argparse
import importlib
import os

import numpy as np
import olmar
from threadpoolctl import threadpool_limits

from _timing import best_of, copy_bandwidth


def report(case, ours, peer, nbytes=None, copy_gbs=None):
    line = f"{case:<46}{ours * 1e3:>9.1f}ms{peer * 1e3:>9.1f}ms{peer / ours:>8.2f}x"
    if nbytes is not None:
        line += f"{nbytes / ours / 1e9:>8.1f}GB/s{copy_gbs:>8.1f}GB/s"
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


def fresh(shape, dtype):
    """An output whose pages are not yet touched, so that its first touch counts."""
    return np.empty(shape, dtype)


def case_concatenate_dense(q, data, args):
    # 2 GB of float32 rows in four pieces of unequal size; both sides allocate their output.
    rows = args.dense_bytes // (4 * 64)
    parts = np.array([0.1, 0.4, 0.2, 0.3])
    pieces = [np.ones((int(rows * f), 64), np.float32) for f in parts]
    nbytes = sum(p.nbytes for p in pieces)
    copy_gbs = copy_bandwidth(nbytes, args.threads, args.repeat)
    ours = best_of(lambda: q.concatenate_dense(pieces, args.threads), args.repeat)
    peer = best_of(lambda: np.concatenate(pieces), args.repeat)
    assert np.array_equal(q.concatenate_dense(pieces, args.threads), np.concatenate(pieces))
    report(f"concatenate_dense {nbytes / 1e9:.1f} GB, first touch", ours, peer, nbytes, copy_gbs)


def case_concatenate_indptrs(q, data, args):
    rng = np.random.default_rng(1)
    pieces = [np.concatenate([[0], np.cumsum(rng.integers(0, 100, args.n // 20))]) for _ in range(10)]
    nbytes = sum(p.nbytes for p in pieces)

    def peer_fn():
        shifts = np.cumsum([0] + [p[-1] for p in pieces[:-1]])
        return np.concatenate([[0]] + [p[1:] + s for p, s in zip(pieces, shifts)])

    ours = best_of(lambda: q.concatenate_indptrs_int64(pieces, args.threads), args.repeat)
    peer = best_of(peer_fn, args.repeat)
    assert np.array_equal(q.concatenate_indptrs_int64(pieces, args.threads), peer_fn())
    report("concatenate_indptrs_int64, 10 pieces", ours, peer, nbytes, data["copy_gbs"])


def random_csr(rng, rows, cols, nnz, dtype=np.float32):
    import scipy.sparse as sp

    counts = rng.multinomial(nnz, np.full(rows, 1 / rows))
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    indices = rng.integers(0, cols, nnz, dtype=np.int32)
    values = rng.random(nnz, dtype=np.float32).astype(dtype)
    return sp.csr_matrix((values, indices, indptr), shape=(rows, cols))


def case_csr_hstack(q, data, args):
    import scipy.sparse as sp

    rng = np.random.default_rng(2)
    rows = args.hstack_nnz // 2000
    mats = [random_csr(rng, rows, c, int(args.hstack_nnz * f)) for c, f in ((20000, 0.6), (15000, 0.4))]
    nnz = sum(m.nnz for m in mats)
    offsets = np.array([0, mats[0].shape[1]], np.int32)
    nbytes = sum(m.data.nbytes + m.indices.nbytes + m.indptr.nbytes for m in mats)
    copy_gbs = copy_bandwidth(nbytes, args.threads, args.repeat)
    peer = best_of(lambda: sp.hstack(mats, format="csr"), args.repeat)
    ref = sp.hstack(mats, format="csr")

    def ours_fn(touched):
        out = touched if touched is not None else (fresh(nnz, np.uint32), fresh(nnz, np.int32), fresh(rows + 1, np.int32))
        q.csr_hstack(mats, offsets, *out, rows, args.threads)
        return out

    out = ours_fn(None)
    assert np.array_equal(out[0].view(np.float32), ref.data) and np.array_equal(out[1], ref.indices)
    del ref
    ours = best_of(lambda: ours_fn(None), args.repeat)
    report(f"csr_hstack {nnz / 1e6:.0f}M nnz, first touch", ours, peer, nbytes, copy_gbs)
    ours = best_of(lambda: ours_fn(out), args.repeat)
    report(f"csr_hstack {nnz / 1e6:.0f}M nnz, output reused", ours, peer, nbytes, copy_gbs)


def case_parallel_subset(q, data, args):
    # NumPy's take runs on one thread: ours with --threads threads and with one, against it.
    rng = np.random.default_rng(3)
    cols = 50
    X = rng.random((args.n // 50, cols), dtype=np.float32)
    idx = rng.permutation(X.shape[0])[: X.shape[0] // 2].astype(np.int64)
    nbytes = idx.size * cols * 4  # bytes gathered
    copy_gbs = copy_bandwidth(nbytes, args.threads, args.repeat)
    Xw = X.view(np.uint32)
    out, peer_out = np.zeros((idx.size, cols), np.uint32), np.zeros((idx.size, cols), np.float32)
    v = X.ravel()[: args.n // 2]
    idx1 = rng.integers(0, v.size, v.size // 2)
    out1, peer1 = np.zeros(idx1.size, np.uint32), np.zeros(idx1.size, np.float32)
    for t in thread_counts(args):
        ours, peer = duel(lambda: q.parallel_subset_2d(Xw, idx, fresh((idx.size, cols), np.uint32), t),
                          lambda: np.take(X, idx, axis=0), args.repeat)
        report(f"parallel_subset_2d {X.shape[0]:,}x{cols} f32, first touch ({t} thr)", ours, peer, nbytes, copy_gbs)
        ours, peer = duel(lambda: q.parallel_subset_2d(Xw, idx, out, t),
                          lambda: np.take(X, idx, axis=0, out=peer_out), args.repeat)
        assert np.array_equal(out.view(np.float32), peer_out)
        report(f"parallel_subset_2d {X.shape[0]:,}x{cols} f32, output reused ({t} thr)", ours, peer, nbytes, copy_gbs)
        ours, peer = duel(lambda: q.parallel_subset_1d(v.view(np.uint32), idx1, out1, t),
                          lambda: np.take(v, idx1, out=peer1), args.repeat)
        assert np.array_equal(out1.view(np.float32), peer1)
        report(f"parallel_subset_1d {v.size:,} f32, output reused ({t} thr)", ours, peer, idx1.nbytes + out1.nbytes,
               data["copy_gbs"])


def thread_counts(args):
    return [args.threads, 1] if args.threads != 1 else [1]


def duel(ours, peer, repeat):
    """Best times of ours() and peer(), run alternately so that both see the same machine load."""
    best_ours = best_peer = float("inf")
    for _ in range(repeat):
        best_peer = min(best_peer, best_of(peer, 1))
        best_ours = min(best_ours, best_of(ours, 1))
    return best_ours, best_peer


def case_row_counts(q, data, args):
    rng = np.random.default_rng(4)
    rows = args.n // 100
    indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 200, rows))]).astype(np.int64)
    values = rng.random(int(indptr[-1]), dtype=np.float32)
    out = np.zeros(rows, np.uint8)
    ours = best_of(lambda: q.get_count_at_least_threshold_csr(values, indptr, 50, out, args.threads), args.repeat)
    starts = indptr[:-1]

    def peer_fn():
        sums = np.add.reduceat(values, np.minimum(starts, values.size - 1))
        sums[starts == indptr[1:]] = 0
        return sums >= 50

    peer = best_of(peer_fn, args.repeat)
    assert (out == peer_fn()).mean() > 0.999
    report("get_count_at_least_threshold_csr f32", ours, peer, values.nbytes, data["copy_gbs"])
    nnz = np.zeros(rows, np.uint32)
    ours = best_of(lambda: q.getnnz_csr(indptr, nnz, args.threads), args.repeat)
    peer = best_of(lambda: np.diff(indptr), args.repeat)
    report("getnnz_csr int64", ours, peer, indptr.nbytes, data["copy_gbs"])


CASES = [case_bin_count, case_weighted_bin_count, case_concatenate_dense, case_concatenate_indptrs,
         case_csr_hstack, case_parallel_subset, case_row_counts]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=100_000_000)
    p.add_argument("--bins", type=int, default=1000)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--level", default=None, help="default: the best level this CPU supports")
    p.add_argument("--dense-bytes", type=int, default=2 * 10**9, help="concatenate_dense input size")
    p.add_argument("--hstack-nnz", type=int, default=10**8, help="csr_hstack stored entries")
    p.add_argument("--cases", default="", help="run only cases whose name contains one of these (comma-separated)")
    args = p.parse_args()
    args.level = args.level or olmar.best_level()
    q = importlib.import_module(f"olmar.{args.level}.quotrel")
    rng = np.random.default_rng(0)
    data = {
        "labels": rng.integers(0, args.bins, args.n, dtype=np.int32),
        "weights": rng.random(args.n),
    }
    data["copy_gbs"] = copy_bandwidth(4 * args.n, args.threads, args.repeat)
    print(f"n = {args.n:,}, bins = {args.bins:,}, threads = {args.threads}, level {args.level}")
    print(f"{'case':<46}{'ours':>11}{'peer':>11}{'ratio':>9}{'ours':>12}{'copy':>12}")
    with threadpool_limits(limits=args.threads):
        wanted = [w for w in args.cases.split(",") if w]
        for case in CASES:
            if not wanted or any(w in case.__name__ for w in wanted):
                case(q, data, args)


if __name__ == "__main__":
    main()
