"""vemsora's kernels against SciPy's sparse kernels on one shared CSR matrix (not a test; not in CI).

    python benchmarks/bench_vemsora.py [--nnz 200000000] [--threads 8] [--repeat 3] [--only row]
        [--genes 20000] [--per-row 1000]

(--nnz 99000000 makes the cells x genes matrix 100,000 x 20,000 with 9.9e7 stored entries.)

Every case runs ours with --threads threads and with 1 thread against the same SciPy kernel
(scipy.sparse._sparsetools, single-threaded) on the same input, and prints one line per run:
case, ours (s), peer (s), peer / ours, and for memory-bound kernels the GB/s that ours reads
against a parallel copy measured in the same run. Each case is one function taking (v, data, args);
add new cases to CASES.
"""

import argparse
import importlib
import os

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools as st
from threadpoolctl import threadpool_limits

from _timing import best_of, copy_bandwidth


def duel(ours, peer, repeat, setup=None):
    """Best times of ours() and peer(), run alternately so that both see the same machine load."""
    best_ours = best_peer = float("inf")
    for _ in range(repeat):
        best_peer = min(best_peer, best_of(peer, 1, setup))
        best_ours = min(best_ours, best_of(ours, 1, setup))
    return best_ours, best_peer


def report(case, threads, ours, peer, nbytes=None, copy_gbs=None):
    line = f"{case + f' ({threads} thr)':<52} ours {ours:8.4f} s  peer {peer:8.4f} s  ratio {peer / ours:6.2f}x"
    if nbytes is not None and copy_gbs is not None:
        line += f"  {nbytes / ours / 1e9:6.1f} GB/s (copy {copy_gbs:.1f} GB/s)"
    print(line, flush=True)


def thread_counts(args):
    return [args.threads, 1] if args.threads != 1 else [1]


def make_matrix(nnz, n_rows, seed=0):
    """CSR with int32 indices and float32 data; row lengths vary (Poisson around a log-normal mean),
    column indices sorted and unique within each row."""
    rng = np.random.default_rng(seed)
    mean = nnz / n_rows
    lengths = rng.poisson(rng.lognormal(np.log(mean) - 0.5, 1.0, n_rows)).astype(np.int64)
    lengths = np.maximum((lengths * (nnz / max(lengths.sum(), 1))).astype(np.int64), 0)
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    total = int(indptr[-1])
    gaps = rng.integers(1, 8, total, dtype=np.int32)
    cols = np.cumsum(gaps, dtype=np.int64)
    cols -= np.repeat(np.concatenate([[0], cols])[indptr[:-1]], lengths)
    n_cols = int(cols.max()) + 1 if total else 1
    data = rng.random(total, dtype=np.float32) + np.float32(0.5)
    return indptr.astype(np.int32), cols.astype(np.int32), data, n_cols


# ---------------------------------------------------------------------------------------------
# Row indexing and slicing


def case_row_index(v, d, args):
    Ap, Aj, Ax = d["indptr"], d["indices"], d["data"]
    rows = np.random.default_rng(1).integers(0, d["n_rows"], d["n_rows"] // 2).astype(np.int32)
    lengths = np.diff(Ap)[rows]
    Bp = np.zeros(len(rows) + 1, np.int32)
    np.cumsum(lengths, out=Bp[1:])
    nnz = int(Bp[-1])
    Bj, Bx = np.empty(nnz, np.int32), np.empty(nnz, np.float32)
    Cj, Cx = np.empty(nnz, np.int32), np.empty(nnz, np.float32)
    peer_fn = lambda: st.csr_row_index(len(rows), rows, Ap, Aj, Ax, Cj, Cx)
    moved = nnz * 8
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.csr_row_index(len(rows), rows, Ap, Aj, Ax.view(np.uint32), Bp, Bj,
                                               Bx.view(np.uint32), t), peer_fn, args.repeat)
        assert np.array_equal(Bj, Cj) and np.array_equal(Bx, Cx)
        report("csr_row_index (A[rows], half the rows)", t, ours, peer, moved, d["copy_gbs"])
        ours, peer = duel(lambda: v.csr_row_index_check(len(rows), rows, Ap, Aj, Ax.view(np.uint32), Bp, Bj,
                                                     Bx.view(np.uint32), t), peer_fn, args.repeat)
        report("csr_row_index_check", t, ours, peer, moved, d["copy_gbs"])


def case_row_slice(v, d, args):
    Ap, Aj, Ax = d["indptr"], d["indices"], d["data"]
    start, stop, step = 1, d["n_rows"], 2
    rows = np.arange(start, stop, step)
    Bp = np.zeros(len(rows) + 1, np.int32)
    np.cumsum(np.diff(Ap)[rows], out=Bp[1:])
    nnz = int(Bp[-1])
    Bj, Bx = np.empty(nnz, np.int32), np.empty(nnz, np.float32)
    Cj, Cx = np.empty(nnz, np.int32), np.empty(nnz, np.float32)
    peer_fn = lambda: st.csr_row_slice(start, stop, step, Ap, Aj, Ax, Cj, Cx)
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.csr_row_slice(start, stop, step, Ap, Aj, Ax.view(np.uint32), Bp, Bj,
                                               Bx.view(np.uint32), t), peer_fn, args.repeat)
        assert np.array_equal(Bj, Cj) and np.array_equal(Bx, Cx)
        report("csr_row_slice (A[1::2])", t, ours, peer, nnz * 8, d["copy_gbs"])
        ours, peer = duel(lambda: v.csr_row_slice_check(start, stop, step, Ap, Aj, Ax.view(np.uint32), Bp, Bj,
                                                     Bx.view(np.uint32), t), peer_fn, args.repeat)
        report("csr_row_slice_check", t, ours, peer, nnz * 8, d["copy_gbs"])


def case_bounds(v, d, args):
    n = d["n_rows"]
    x = np.random.default_rng(2).integers(-n, n, len(d["indices"]) // 4).astype(np.int64)
    y = np.empty_like(x)
    peer_fn = lambda: (bool(np.any((x < -n) | (x >= n))), np.add(x, n, out=y, where=x < 0))
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.check_bounds_and_wrap_around(y, n, t), peer_fn, args.repeat, setup=lambda: np.copyto(y, x))
        report("check_bounds_and_wrap_around (vs NumPy)", t, ours, peer, x.nbytes, d["copy_gbs"])


# ---------------------------------------------------------------------------------------------
# Conversion, format checks, sorting, zeros, sampling


def case_cast(v, d, args):
    x = d["data"]
    out = np.empty(len(x), np.float64)
    peer_fn = lambda: x.astype(np.float64)
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.cast(x, out, t), peer_fn, args.repeat)
        report("cast float32 -> float64 (vs astype)", t, ours, peer, x.nbytes, d["copy_gbs"])
    y = d["indices"].astype(np.int64)
    out = np.empty(len(y), np.int32)
    peer_fn = lambda: y.astype(np.int32)
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.cast(y, out, t), peer_fn, args.repeat)
        report("cast int64 -> int32 (vs astype)", t, ours, peer, y.nbytes, d["copy_gbs"])


def case_format_checks(v, d, args):
    Ap, Aj = d["indptr"], d["indices"]
    n = d["n_rows"]
    for name in ("csr_has_canonical_format", "csr_has_sorted_indices"):
        peer_fn = lambda: getattr(st, name)(n, Ap, Aj)
        for t in thread_counts(args):
            ours, peer = duel(lambda: getattr(v, name)(n, Ap, Aj, t), peer_fn, args.repeat)
            assert getattr(v, name)(n, Ap, Aj, t) is True
            report(name, t, ours, peer, Aj.nbytes, d["copy_gbs"])


def case_sort_indices(v, d, args):
    Ap, Aj, Ax = d["indptr"], d["indices"], d["data"]
    n = d["n_rows"]
    # Every row reversed: each one needs sorting.
    rev_j, rev_x = Aj.copy(), Ax.copy()
    row_of = np.repeat(np.arange(n, dtype=np.int32), np.diff(Ap))
    order = np.lexsort((-np.arange(len(Aj)), row_of))
    rev_j[:] = Aj[order]
    rev_x[:] = Ax[order]
    del row_of, order
    wj, wx = np.empty_like(Aj), np.empty_like(Ax)

    def setup():
        np.copyto(wj, rev_j)
        np.copyto(wx, rev_x)

    peer_fn = lambda: st.csr_sort_indices(n, Ap, wj, wx)
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.csr_sort_indices(n, Ap, wj, wx.view(np.uint32), t), peer_fn, args.repeat, setup)
        assert np.array_equal(wj, Aj) and np.array_equal(wx, Ax)
        report("csr_sort_indices (rows reversed)", t, ours, peer)
    np.copyto(wj, Aj)
    peer_fn = lambda: st.csr_sort_indices(n, Ap, wj, wx)
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.csr_sort_indices(n, Ap, wj, wx.view(np.uint32), t), peer_fn, args.repeat)
        report("csr_sort_indices (already sorted)", t, ours, peer, Aj.nbytes, d["copy_gbs"])


def case_eliminate_zeros(v, d, args):
    Ap, Aj, Ax = d["indptr"], d["indices"], d["data"]
    n = d["n_rows"]
    zx = Ax.copy()
    zx[::5] = 0
    wp, wj, wx = np.empty_like(Ap), np.empty_like(Aj), np.empty_like(Ax)

    def setup():
        np.copyto(wp, Ap)
        np.copyto(wj, Aj)
        np.copyto(wx, zx)

    peer_fn = lambda: st.csr_eliminate_zeros(n, d["n_cols"], wp, wj, wx)
    ours, peer = duel(lambda: v.csr_eliminate_zeros(n, d["n_cols"], wp, wj, wx), peer_fn, args.repeat, setup)
    report("csr_eliminate_zeros (a fifth zero, serial)", 1, ours, peer, Aj.nbytes + Ax.nbytes, d["copy_gbs"])


def case_sample_values(v, d, args):
    Ap, Aj, Ax = d["indptr"], d["indices"], d["data"]
    n = d["n_rows"]
    rng = np.random.default_rng(3)
    m = max(len(Aj) // 20, 1)
    Bi = rng.integers(0, n, m).astype(np.int32)
    Bj = rng.integers(0, d["n_cols"], m).astype(np.int32)
    ref = np.empty(m, np.float32)
    peer_fn = lambda: st.csr_sample_values(n, d["n_cols"], Ap, Aj, Ax, m, Bi, Bj, ref)
    out = np.empty(m, np.float32)
    for t in thread_counts(args):
        ours, peer = duel(lambda: v.csr_sample_values(n, Ap, Aj, Ax, m, Bi, Bj, out, t), peer_fn, args.repeat)
        assert np.array_equal(out, ref)
        report("csr_sample_values (linear scan)", t, ours, peer)
        ours, peer = duel(lambda: v.csr_sample_values_sorted(n, Ap, Aj, Ax, m, Bi, Bj, out, t), peer_fn, args.repeat)
        assert np.array_equal(out, ref)
        report("csr_sample_values_sorted (vs scan)", t, ours, peer)
        ours, peer = duel(lambda: v.csr_sample_values_canonical(n, Ap, Aj, Ax.view(np.uint32), m, Bi, Bj,
                                                             out.view(np.uint32), t), peer_fn, args.repeat)
        assert np.array_equal(out, ref)
        report("csr_sample_values_canonical (vs scan)", t, ours, peer)


# ---------------------------------------------------------------------------------------------
# CSR to CSC, rectangular submatrices, column and combined indexing: a cells x genes matrix with
# 20,000 columns (--genes), each full operation as the Python layer runs it (passes, allocation, column
# order) against the SciPy expression it replaces.


def make_gene_matrix(nnz, n_cols=30_000, per_row=2_000, seed=4):
    """Cells x genes CSR, int32 indices, float32 data: about `per_row` sorted unique genes per cell
    spread over all columns, row lengths varying around the mean."""
    rng = np.random.default_rng(seed)
    n_rows = max(nnz // per_row, 1)
    lengths = np.maximum(rng.normal(per_row, per_row / 3, n_rows), 1).astype(np.int64)
    lengths = np.minimum(lengths, n_cols)
    starts = np.zeros(n_rows + 1, np.int64)
    np.cumsum(lengths, out=starts[1:])
    total = int(starts[-1])
    # Gaps up to twice the row's mean gap: each row spans the columns; entries past the end go.
    top = np.repeat(np.maximum(2 * (n_cols // lengths) - 1, 1), lengths).astype(np.int32)
    cols = (rng.random(total, dtype=np.float32) * top).astype(np.int32) + 1
    del top
    cols = np.cumsum(cols, dtype=np.int64)
    cols -= np.repeat(np.concatenate([[0], cols])[starts[:-1]], lengths) + 1
    keep = cols < n_cols
    indices = cols[keep].astype(np.int32)
    del cols
    kept = np.add.reduceat(keep, starts[:-1]) if total else np.zeros(n_rows, np.int64)
    del keep
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(kept, out=indptr[1:])
    data = rng.random(len(indices), dtype=np.float32) + np.float32(0.5)
    return indptr.astype(np.int32), indices, data, n_rows, n_cols


def gene_matrix(d, args):
    """The cells x genes matrix, made once and shared by the cases below."""
    if "genes" not in d:
        indptr, indices, data, n_rows, n_cols = make_gene_matrix(args.nnz, n_cols=args.genes, per_row=args.per_row)
        A = sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols), copy=False)
        d["genes"] = (A, n_rows, n_cols)
        print(f"cells x genes CSR {n_rows:,} x {n_cols:,}, {A.nnz:,} stored entries", flush=True)
    return d["genes"]


def same_csr(got, S):
    Bp, Bj, Bx = got
    return np.array_equal(Bp, S.indptr) and np.array_equal(Bj, S.indices) and np.array_equal(Bx, S.data)


def case_tocsc(v, d, args):
    A, n_rows, n_cols = gene_matrix(d, args)
    Ap, Aj, Ax = A.indptr, A.indices, A.data.view(np.uint32)

    def ours(t):
        Bp, Bi, Bx = np.empty(n_cols + 1, np.int32), np.empty(A.nnz, np.int32), np.empty(A.nnz, np.float32)
        v.csr_tocsc(n_rows, n_cols, Ap, Aj, Ax, Bp, Bi, Bx.view(np.uint32), t)
        return Bp, Bi, Bx

    peer = best_of(lambda: A.tocsc(), args.repeat)
    C = A.tocsc()
    for t in thread_counts(args):
        assert same_csr(ours(t), C)
        report("csr_tocsc (vs A.tocsc())", t, best_of(lambda: ours(t), args.repeat), peer, A.nnz * 16,
               d["copy_gbs"])
    del C


def case_submatrix(v, d, args):
    A, n_rows, n_cols = gene_matrix(d, args)
    Ap, Aj, Ax = A.indptr, A.indices, A.data.view(np.uint32)
    ir0, ir1, ic0, ic1 = n_rows // 4, 3 * n_rows // 4, n_cols // 6, 5 * n_cols // 6

    def ours(t, sorted_rows):
        count = v.get_csr_submatrix1_sorted if sorted_rows else v.get_csr_submatrix1
        fill = v.get_csr_submatrix2_sorted if sorted_rows else v.get_csr_submatrix2
        Bp = np.empty(ir1 - ir0 + 1, np.int32)
        count(n_rows, n_cols, Ap, Aj, ir0, ir1, ic0, ic1, Bp, t)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.float32)
        fill(n_rows, n_cols, Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx.view(np.uint32), t)
        return Bp, Bj, Bx

    peer = best_of(lambda: A[ir0:ir1, ic0:ic1], args.repeat)
    S = A[ir0:ir1, ic0:ic1]
    moved = (Ap[ir1] - Ap[ir0]) * 4 + S.nnz * 8
    for t in thread_counts(args):
        for sorted_rows, name in ((False, "get_csr_submatrix1/2"), (True, "get_csr_submatrix1/2_sorted")):
            assert same_csr(ours(t, sorted_rows), S)
            report(f"{name} (A[n/4:3n/4, m/6:5m/6])", t, best_of(lambda: ours(t, sorted_rows), args.repeat), peer,
                   moved, d["copy_gbs"])
    del S


def case_column_index(v, d, args):
    A, n_rows, n_cols = gene_matrix(d, args)
    Ap, Aj, Ax = A.indptr, A.indices, A.data.view(np.uint32)
    cols = np.random.default_rng(5).choice(n_cols, 5_000, replace=False).astype(np.int64)

    def ours(t):
        col_offsets, Bp = np.empty(n_cols, np.int32), np.empty(n_rows + 1, np.int32)
        v.csr_column_index1(len(cols), cols, n_rows, n_cols, Ap, Aj, col_offsets, Bp, t)
        col_order = np.argsort(cols, kind="stable")
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.float32)
        v.csr_column_index2(col_order, col_offsets, A.nnz, Ap, Aj, Ax, Bp, Bj, Bx.view(np.uint32), t)
        return Bp, Bj, Bx

    peer = best_of(lambda: A[:, cols], args.repeat)
    S = A[:, cols]  # no column twice, so SciPy's order is the only one
    for t in thread_counts(args):
        assert same_csr(ours(t), S)
        report("csr_column_index1/2 (A[:, 5,000 random genes])", t, best_of(lambda: ours(t), args.repeat), peer,
               A.nnz * 4 + S.nnz * 8, d["copy_gbs"])
    del S


def case_outer_index(v, d, args):
    A, n_rows, n_cols = gene_matrix(d, args)
    Ap, Aj, Ax = A.indptr, A.indices, A.data.view(np.uint32)
    rng = np.random.default_rng(6)
    rows = rng.choice(n_rows, n_rows // 2, replace=False).astype(np.int64)
    cols = rng.choice(n_cols, 5_000, replace=False).astype(np.int64)

    def ours(t):
        col_offsets, Bp = np.empty(n_cols, np.int32), np.empty(len(rows) + 1, np.int32)
        v.csr_outer_index1(rows, cols, n_cols, Ap, Aj, col_offsets, Bp, t)
        col_order = np.argsort(cols, kind="stable")
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.float32)
        v.csr_outer_index2(rows, col_order, col_offsets, Bp[-1], Ap, Aj, Ax, Bp, Bj, Bx.view(np.uint32), t)
        return Bp, Bj, Bx

    peer = best_of(lambda: A[np.ix_(rows, cols)], args.repeat)
    S = A[np.ix_(rows, cols)]
    for t in thread_counts(args):
        assert same_csr(ours(t), S)
        report("csr_outer_index1/2 (A[ix_(half the cells, 5,000 genes)])", t, best_of(lambda: ours(t), args.repeat),
               peer)
    del S


CASES = [case_row_index, case_row_slice, case_bounds, case_cast, case_format_checks, case_sort_indices,
         case_eliminate_zeros, case_sample_values,
         case_tocsc, case_submatrix, case_column_index, case_outer_index]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nnz", type=int, default=50_000_000)
    p.add_argument("--rows", type=int, default=0, help="rows of the matrix (default: nnz / 200)")
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--level", default="x86_64_v3")
    p.add_argument("--only", default="", help="run the cases whose name contains this text")
    p.add_argument("--genes", type=int, default=20_000, help="columns of the cells x genes matrix")
    p.add_argument("--per-row", type=int, default=1_000, help="mean stored entries per cell of that matrix")
    args = p.parse_args()
    v = importlib.import_module(f"olmar.{args.level}.vemsora")
    n_rows = args.rows or max(args.nnz // 200, 1)
    indptr, indices, data, n_cols = make_matrix(args.nnz, n_rows)
    d = {"indptr": indptr, "indices": indices, "data": data, "n_rows": n_rows, "n_cols": n_cols}
    d["copy_gbs"] = copy_bandwidth(len(indices) * 8, args.threads, args.repeat)
    print(f"CSR {n_rows:,} x {n_cols:,}, {len(indices):,} stored entries (int32 indices, float32 data), "
          f"threads {args.threads}, level {args.level}")
    with threadpool_limits(limits=args.threads):
        for case in CASES:
            if args.only in case.__name__:
                case(v, d, args)


if __name__ == "__main__":
    main()
