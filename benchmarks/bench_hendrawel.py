"""hendrawel group-by counts, totals and sums against the SciPy indicator-matrix product (and
scanpy's get.aggregate where it imports), one shared input (not a test; not run in CI).

    python benchmarks/bench_hendrawel.py [--nnz 3e8] [--cells 1000000] [--genes 20000] [--groups 100]
        [--threads 8] [--repeat 5] [--level x86_64_v3] [--no-scanpy]

Prints one line per case: case, ours (s), peer (s), peer / ours, and the GB/s that ours reads
against a parallel copy measured in the same run. The peer multiplies a groups x cells indicator
matrix by the count matrix (by its stored-entry pattern for the counts); SciPy's sparse product is
single-threaded by nature; the column-form cases give it the CSC matrix. 10^9 stored counts need
more than 24 GB with the peer's float64 copies, hence the default of 3 * 10^8. The marker statistics of 100 groups x 20,000 genes take milliseconds and
are timed against the same formulas in NumPy.
"""

import argparse
import importlib
import os
import time

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from _timing import best_of, copy_bandwidth
from bench_tamsy_dravik import make_matrix


def report(case, ours, peer, nbytes, copy_gbs):
    more = f"  {nbytes / ours / 1e9:6.1f} GB/s (copy {copy_gbs:.1f} GB/s)" if nbytes else ""
    print(f"{case:<52} ours {ours:8.4f} s  peer {peer:8.4f} s  ratio {peer / ours:7.2f}x{more}", flush=True)


def bytes_of(*arrays):
    return sum(a.nbytes for a in arrays)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nnz", type=float, default=3e8)
    p.add_argument("--cells", type=int, default=1_000_000)
    p.add_argument("--genes", type=int, default=20_000)
    p.add_argument("--groups", type=int, default=100)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--level", default="x86_64_v3")
    p.add_argument("--no-scanpy", action="store_true")
    args = p.parse_args()
    T = args.threads
    h = importlib.import_module(f"olmar.{args.level}.hendrawel")

    t0 = time.perf_counter()
    X = make_matrix(args.cells, args.genes, int(args.nnz))
    n, G = X.shape
    C = X.tocsc()
    C.indices, C.indptr = C.indices.astype(X.indices.dtype), C.indptr.astype(X.indptr.dtype)
    rng = np.random.default_rng(2)
    K = args.groups
    labels = rng.integers(0, K, n).astype(np.int32)
    group_indices = np.argsort(labels, kind="stable").astype(np.uint32)
    group_ends = np.cumsum(np.bincount(labels, minlength=K)).astype(np.uint32)
    indicator = sp.csr_matrix((np.ones(n, np.float32), (labels, np.arange(n))), shape=(K, n))
    # The stored-entry pattern shares the matrix's index arrays.
    pattern = sp.csr_matrix((np.ones(X.nnz, np.float32), X.indices, X.indptr), shape=X.shape)
    pattern_csc = sp.csc_matrix((pattern.data, C.indices, C.indptr), shape=X.shape)
    print(f"{n:,} cells x {G:,} genes, {X.nnz:,} stored counts (float32, int32 indices), {K} groups; "
          f"threads {T}, level {args.level}; data made in {time.perf_counter() - t0:.1f} s", flush=True)
    copy_gbs = copy_bandwidth(bytes_of(X.data, X.indices), T, args.repeat)
    limits = threadpool_limits(T)

    nnz, total, result = np.empty((K, G), np.uint32), np.empty((K, G)), np.empty((K, G), np.uint32)
    all_genes_csr = np.arange(G, dtype=np.int32)
    all_genes_csc = np.arange(G, dtype=np.uint32)

    indicator64 = indicator.astype(np.float64)

    def peer_counts(P):
        return indicator @ P

    def peer_totals(P, M):
        return indicator @ P, indicator64 @ M.astype(np.float64)

    def peer_sums(M):
        return indicator @ M

    expected_nnz = peer_counts(pattern).toarray()
    expected_total = (indicator64 @ X.astype(np.float64)).toarray()
    t_counts, t_counts_csc = (best_of(lambda: peer_counts(P), args.repeat) for P in (pattern, pattern_csc))
    t_totals, t_totals_csc = (best_of(lambda: peer_totals(P, M), args.repeat) for P, M in ((pattern, X),
                                                                                          (pattern_csc, C)))
    t_sums, t_sums_csc = (best_of(lambda: peer_sums(M), args.repeat) for M in (X, C))
    csr_pattern_bytes = bytes_of(X.indices, X.indptr, group_indices)
    csr_bytes = csr_pattern_bytes + X.data.nbytes
    csc_pattern_bytes = bytes_of(C.indices, C.indptr)
    csc_bytes = csc_pattern_bytes + C.data.nbytes

    cases = [
        ("groupby_getnnz_csr", t_counts, csr_pattern_bytes,
         lambda: h.groupby_getnnz_csr(X.indices, X.indptr, group_indices, group_ends, nnz, T),
         lambda: np.array_equal(nnz, expected_nnz)),
        ("groupby_getnnz_and_total_csr_for_gene_subset", t_totals, csr_bytes,
         lambda: h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, group_indices,
                                                                group_ends, all_genes_csr, nnz, total, T),
         lambda: np.array_equal(nnz, expected_nnz) and np.array_equal(total, expected_total)),
        ("groupby_sum_csr", t_sums, csr_bytes,
         lambda: h.groupby_sum_csr(X.data, X.indices, X.indptr, group_indices, group_ends, result, T),
         lambda: np.array_equal(result, expected_total)),
        ("groupby_getnnz_csc", t_counts_csc, csc_pattern_bytes,
         lambda: h.groupby_getnnz_csc(C.indices, C.indptr, labels, False, nnz, T),
         lambda: np.array_equal(nnz, expected_nnz)),
        ("groupby_getnnz_and_total_csc_for_gene_subset", t_totals_csc, csc_bytes,
         lambda: h.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, labels, all_genes_csc,
                                                                False, nnz, total, T),
         lambda: np.array_equal(nnz, expected_nnz) and np.array_equal(total, expected_total)),
        ("groupby_sum_csc", t_sums_csc, csc_bytes,
         lambda: h.groupby_sum_csc(C.data, C.indices, C.indptr, labels, False, result, T),
         lambda: np.array_equal(result, expected_total)),
    ]
    for name, peer, nbytes, ours_fn, check in cases:
        ours = best_of(ours_fn, args.repeat)
        assert check(), name
        report(name, ours, peer, nbytes, copy_gbs)

    # scanpy's aggregation, where installed (not a dependency of this package).
    if not args.no_scanpy:
        try:
            import anndata
            import scanpy as sc
        except ImportError:
            print("scanpy not importable: get.aggregate skipped", flush=True)
        else:
            import pandas as pd
            adata = anndata.AnnData(X)
            adata.obs["group"] = pd.Categorical(labels)
            peer = best_of(lambda: sc.get.aggregate(adata, by="group", func=["count_nonzero", "sum"]), args.repeat)
            ours = best_of(lambda: h.groupby_getnnz_and_total_csr_for_gene_subset(
                X.data, X.indices, X.indptr, group_indices, group_ends, all_genes_csr, nnz, total, T), args.repeat)
            report("counts and totals vs scanpy get.aggregate", ours, peer, csr_bytes, copy_gbs)

    # Marker statistics on the counts just made.
    detection = expected_nnz.astype(np.uint32)
    per_group = np.diff(np.concatenate([[0], group_ends])).astype(np.uint32)
    total_detection = detection.sum(0).astype(np.uint32)
    rate, fold, mask = np.empty((K, G), np.float32), np.empty((K, G), np.float32), np.empty((K, G), np.uint8)

    def peer_markers():
        with np.errstate(divide="ignore", invalid="ignore"):
            r = detection.astype(np.float32) / per_group.astype(np.float32)[:, None]
            bg = (np.uint32(n) - per_group).astype(np.float32)[:, None]
            f = (bg * r) / (total_detection[None, :] - detection).astype(np.float32)
            return r, f, (r >= np.float32(0.1)) & (f >= np.float32(1.5))

    peer = best_of(peer_markers, args.repeat)
    ours = best_of(lambda: h.get_detection_rate_and_fold_change_and_pareto_candidates(
        detection, total_detection, per_group, n, 0.1, 1.5, rate, fold, mask, T), args.repeat)
    r, f, m = peer_markers()
    assert np.array_equal(rate, r) and np.array_equal(fold, f, equal_nan=True) and np.array_equal(mask, m)
    report("get_detection_rate_and_fold_change_and_pareto_candidates", ours, peer, 0, copy_gbs)


if __name__ == "__main__":
    main()
