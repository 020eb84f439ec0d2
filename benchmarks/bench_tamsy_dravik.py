"""tamsy and dravik against SciPy sparse operations (and scanpy where installed), one shared input
(not a test; not run in CI).

    python benchmarks/bench_tamsy_dravik.py [--nnz 200000000] [--cells 200000] [--genes 30000]
        [--threads 8] [--repeat 5] [--level x86_64_v3] [--no-scanpy]

Prints one line per case: case, ours (s), peer (s), peer / ours, and the GB/s that ours reads
against a parallel copy measured in the same run. The peers compute the same statistics with
scipy.sparse/NumPy (single-threaded by nature); scanpy's QC metrics and its seurat_v3 statistics
(numba, NUMBA_NUM_THREADS = --threads) are extra lines when scanpy imports.
"""

import argparse
import gc
import importlib
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from _timing import best_of, copy_bandwidth


def report(case, ours, peer, nbytes, copy_gbs):
    print(f"{case:<52} ours {ours:8.4f} s  peer {peer:8.4f} s  ratio {peer / ours:7.2f}x"
          f"  {nbytes / ours / 1e9:6.1f} GB/s (copy {copy_gbs:.1f} GB/s)", flush=True)


def make_matrix(n_cells, n_genes, nnz, seed=0):
    """CSR counts (float32 data, int32 indices and indptr) with sorted, distinct genes per cell:
    per-cell depths vary tenfold; genes are drawn by geometric gaps, counts are mostly small."""
    rng = np.random.default_rng(seed)
    depth = rng.lognormal(0.0, 0.6, n_cells)
    per_cell = np.minimum(np.maximum((depth / depth.sum() * nnz).astype(np.int64), 1), n_genes // 2)
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(per_cell, out=indptr[1:])
    total = int(indptr[-1])
    row = np.repeat(np.arange(n_cells, dtype=np.int32), per_cell)
    # Gaps between stored genes: mean n_genes / per_cell so that most rows fit in the gene range.
    scale = (n_genes / per_cell.astype(np.float64)).astype(np.float32)
    gaps = np.floor(rng.random(total, dtype=np.float32) * (2 * scale[row] - 1)).astype(np.int64) + 1
    del row, scale
    cols = np.cumsum(gaps)
    del gaps
    first = np.floor(rng.random(n_cells) * scale_first(n_genes, per_cell)).astype(np.int64)
    cols -= np.repeat(cols[indptr[:-1]] - first, per_cell)  # each row starts at a random gene
    keep = cols < n_genes
    indices = cols[keep].astype(np.int32)
    del cols
    kept = np.add.reduceat(keep, indptr[:-1]) if total else np.zeros(n_cells, np.int64)
    del keep
    indptr = np.zeros(n_cells + 1, np.int32)
    np.cumsum(kept, out=indptr[1:])
    u = rng.random(len(indices), dtype=np.float32)
    data = np.floor(1 + 40 * u**6)
    del u
    return sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))


def scale_first(n_genes, per_cell):
    return n_genes / per_cell.astype(np.float64)


def bytes_of(*arrays):
    return sum(a.nbytes for a in arrays)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nnz", type=float, default=2e8)
    p.add_argument("--cells", type=int, default=200_000)
    p.add_argument("--genes", type=int, default=30_000)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--level", default="x86_64_v3")
    p.add_argument("--no-scanpy", action="store_true")
    args = p.parse_args()
    T = args.threads
    os.environ.setdefault("NUMBA_NUM_THREADS", str(T))
    tamsy = importlib.import_module(f"olmar.{args.level}.tamsy")
    dravik = importlib.import_module(f"olmar.{args.level}.dravik")

    t0 = time.perf_counter()
    X = make_matrix(args.cells, args.genes, int(args.nnz))
    n, G = X.shape
    C = X.tocsc()
    print(f"{n:,} cells x {G:,} genes, {X.nnz:,} stored counts (float32, int32 indices); "
          f"threads {T}, level {args.level}; data made in {time.perf_counter() - t0:.1f} s", flush=True)
    copy_gbs = copy_bandwidth(bytes_of(X.data, X.indices), T, args.repeat)
    rng = np.random.default_rng(1)
    mt = np.zeros(G, np.bool_)
    mt[rng.choice(G, 13, replace=False)] = True
    mt_idx = np.flatnonzero(mt)
    csr_bytes = bytes_of(X.data, X.indices, X.indptr)
    csc_bytes = bytes_of(C.data, C.indices, C.indptr)
    limits = threadpool_limits(T)

    # ---- tamsy ----
    counts, genes_per_cell, frac = np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, np.float32)

    def peer_metrics(M):
        total = np.asarray(M.sum(axis=1)).ravel()
        detected = M.getnnz(axis=1)
        mito = np.asarray(M[:, mt_idx].sum(axis=1)).ravel()
        with np.errstate(invalid="ignore", divide="ignore"):
            return total, detected, (mito / total).astype(np.float32)

    ours = best_of(lambda: tamsy.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, counts, genes_per_cell, frac,
                                                   T), args.repeat)
    peer = best_of(lambda: peer_metrics(X), args.repeat)
    total, detected, fraction = peer_metrics(X)
    assert np.array_equal(counts, total) and np.array_equal(genes_per_cell, detected)
    assert np.allclose(frac, fraction, equal_nan=True)
    report("tamsy_metrics_csr", ours, peer, csr_bytes, copy_gbs)

    ours = best_of(lambda: tamsy.tamsy_metrics_csc(C.data, C.indices, C.indptr, mt, counts, genes_per_cell, frac,
                                                   T), args.repeat)
    peer = best_of(lambda: peer_metrics(C), args.repeat)
    assert np.array_equal(counts, total) and np.array_equal(genes_per_cell, detected)
    report("tamsy_metrics_csc", ours, peer, csc_bytes, copy_gbs)

    keep = np.empty(n, np.uint8)

    def peer_mask(M):
        t, _, f = peer_metrics(M)
        return (t > 0) & (f <= np.float32(0.05))

    ours = best_of(lambda: tamsy.mito_mask_csr(X.data, X.indices, X.indptr, mt, 0.05, keep, T), args.repeat)
    peer = best_of(lambda: peer_mask(X), args.repeat)
    assert np.array_equal(keep.astype(bool), peer_mask(X))
    report("mito_mask_csr", ours, peer, csr_bytes, copy_gbs)
    ours = best_of(lambda: tamsy.mito_mask_csc(C.data, C.indices, C.indptr, mt, 0.05, keep, T), args.repeat)
    peer = best_of(lambda: peer_mask(C), args.repeat)
    report("mito_mask_csc", ours, peer, csc_bytes, copy_gbs)

    malat1 = int(np.argmax(np.bincount(X.indices, minlength=G)))
    has = np.empty(n, np.uint8)

    def peer_malat1():
        return X[:, [malat1]].getnnz(axis=1) > 0

    expected = peer_malat1()
    peer = best_of(peer_malat1, args.repeat)
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        fn = getattr(tamsy, name)
        ours = best_of(lambda: fn(X.indices, X.indptr, malat1, has, T), args.repeat)
        assert np.array_equal(has.astype(bool), expected)
        report(name, ours, peer, bytes_of(X.indptr) + (X.indices.nbytes if name != "malat1_mask_csr" else 0),
               copy_gbs)

    # ---- dravik ----
    mean, var, nnz_out = np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32)

    def peer_stats(M, axis):
        s = np.asarray(M.sum(axis=axis, dtype=np.float64)).ravel()
        sq = M.copy()
        sq.data = sq.data.astype(np.float64) ** 2
        ss = np.asarray(sq.sum(axis=axis)).ravel()
        m = M.shape[axis]
        return s / m, (ss * m - s * s) / (m * (m - 1.0)), M.getnnz(axis=axis)

    def check_stats(ref):
        np.testing.assert_allclose(mean, ref[0], rtol=1e-5)
        np.testing.assert_allclose(var, ref[1], rtol=1e-4, atol=1e-6)
        assert np.array_equal(nnz_out, ref[2])

    ours = best_of(lambda: dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, mean, var,
                                                              nnz_out, T), args.repeat)
    peer = best_of(lambda: peer_stats(X, 0), args.repeat)
    check_stats(peer_stats(X, 0))
    report("gene_mean_and_variance_csr all cells", ours, peer, bytes_of(X.data, X.indices), copy_gbs)

    batch = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.int64)

    def peer_batch():
        return peer_stats(X[batch], 0)

    ours = best_of(lambda: dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, batch, len(batch), G, mean,
                                                              var, nnz_out, T), args.repeat)
    peer = best_of(peer_batch, args.repeat)
    check_stats(peer_batch())
    sub_bytes = int(np.diff(X.indptr)[batch].sum()) * 8 + batch.nbytes
    report("gene_mean_and_variance_csr half the cells", ours, peer, sub_bytes, copy_gbs)

    ours = best_of(lambda: dravik.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, None, n, G, mean, var,
                                                              nnz_out, T), args.repeat)
    peer = best_of(lambda: peer_stats(C, 0), args.repeat)
    check_stats(peer_stats(X, 0))
    report("gene_mean_and_variance_csc all cells", ours, peer, csc_bytes, copy_gbs)

    mask = np.zeros(n, np.uint8)
    mask[batch] = 1

    def peer_masked():
        return peer_stats(C[mask.astype(bool)], 0)

    ours = best_of(lambda: dravik.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, mask, len(batch), G, mean,
                                                              var, nnz_out, T), args.repeat)
    peer = best_of(peer_masked, 2)
    check_stats(peer_batch())
    report("gene_mean_and_variance_csc half the cells", ours, peer, csc_bytes + mask.nbytes, copy_gbs)

    clip = (np.sqrt(np.maximum(var, 0)) * np.sqrt(n) / 50 + mean).astype(np.float32)
    csum, csq = np.empty(G, np.float32), np.empty(G, np.float32)

    def peer_clipped(M):
        v = np.minimum(M.data, clip[M.indices]).astype(np.float64)
        return np.bincount(M.indices, v, G), np.bincount(M.indices, v * v, G)

    ours = best_of(lambda: dravik.clipped_sum_csr(X.data, X.indices, X.indptr, n, G, None, clip, csum, csq, T),
                   args.repeat)
    peer = best_of(lambda: peer_clipped(X), args.repeat)
    ref = peer_clipped(X)
    np.testing.assert_allclose(csum, ref[0], rtol=1e-4)
    report("clipped_sum_csr all cells", ours, peer, csr_bytes + clip.nbytes, copy_gbs)

    ours = best_of(lambda: dravik.clipped_sum_csr(X.data, X.indices, X.indptr, len(batch), G, batch, clip, csum, csq,
                                                  T), args.repeat)
    peer = best_of(lambda: peer_clipped(X[batch]), args.repeat)
    report("clipped_sum_csr half the cells", ours, peer, sub_bytes, copy_gbs)

    def peer_clipped_csc():
        v = np.minimum(C.data, np.repeat(clip, np.diff(C.indptr))).astype(np.float64)
        starts = C.indptr[:-1]
        return np.add.reduceat(v, starts) * (np.diff(C.indptr) > 0), np.add.reduceat(v * v, starts)

    ours = best_of(lambda: dravik.clipped_sum_csc(C.data, C.indices, C.indptr, None, clip, csum, csq, T), args.repeat)
    peer = best_of(peer_clipped_csc, args.repeat)
    np.testing.assert_allclose(csum, ref[0], rtol=1e-4)
    report("clipped_sum_csc all cells", ours, peer, csc_bytes + clip.nbytes, copy_gbs)
    gc.collect()

    # ---- scanpy ----
    if args.no_scanpy:
        return
    try:
        import anndata
        import scanpy as sc
        from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped
        from scanpy.preprocessing._utils import _get_mean_var
    except ImportError as exc:
        print(f"scanpy cases skipped: {exc}", file=sys.stderr)
        return
    adata = anndata.AnnData(X)
    adata.var["mt"] = mt

    def scanpy_qc():
        return sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=False)

    scanpy_qc()  # compiles
    peer = best_of(scanpy_qc, 3)
    obs = scanpy_qc()[0]
    ours = best_of(lambda: tamsy.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, counts, genes_per_cell, frac,
                                                   T), args.repeat)
    assert np.array_equal(counts, obs["total_counts"].to_numpy())
    report("tamsy_metrics_csr vs scanpy calculate_qc_metrics", ours, peer, csr_bytes, copy_gbs)

    def scanpy_seurat_v3_batch():
        B = X[batch]
        m, v = _get_mean_var(B)
        clip_val = np.sqrt(np.maximum(v, 0)) * np.sqrt(B.shape[0]) / 50 + m
        return m, v, _sum_and_sum_squares_clipped(B.indices, B.data, n_cols=G, clip_val=clip_val, nnz=B.nnz)

    def ours_seurat_v3_batch():
        dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, batch, len(batch), G, mean, var, nnz_out, T)
        clip_val = (np.sqrt(np.maximum(var, 0)) * np.sqrt(len(batch)) / 50 + mean).astype(np.float32)
        dravik.clipped_sum_csr(X.data, X.indices, X.indptr, len(batch), G, batch, clip_val, csum, csq, T)

    scanpy_seurat_v3_batch()  # compiles
    peer = best_of(scanpy_seurat_v3_batch, 3)
    ours = best_of(ours_seurat_v3_batch, args.repeat)
    report("seurat_v3 batch statistics vs scanpy", ours, peer, 2 * sub_bytes, copy_gbs)
    del limits


if __name__ == "__main__":
    main()
