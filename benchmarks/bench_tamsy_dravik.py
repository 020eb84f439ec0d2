"""tamsy and dravik against SciPy sparse operations (and scanpy where installed), one shared input
(not a test; not run in CI).

    python benchmarks/bench_tamsy_dravik.py [--nnz 100000000] [--cells 100000] [--genes 20000]
        [--threads 8] [--repeat 5] [--level x86_64_v3] [--no-scanpy]

Prints two lines per case, ours with --threads threads and with 1 thread: case, ours (s), peer (s),
peer / ours, and the GB/s that ours reads against a parallel copy measured in the same run (the
header also gives a parallel read). The peers compute the same statistics with scipy.sparse/NumPy
(single-threaded by nature, so one peer time serves both lines); scanpy's own functions (numba, run
with as many threads as ours on each line) are extra lines when scanpy imports: its QC metrics,
its mean/variance helper, its seurat_v3 clipped sums and its seurat_v3 batch statistics.
"""

import argparse
import gc
import importlib
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from _timing import best_of, copy_bandwidth


def report(case, ours, peer, nbytes, copy_gbs, threads=None):
    if threads is not None:
        case = f"{case} ({threads} thr)"
    print(f"{case:<60} ours {ours:8.4f} s  peer {peer:8.4f} s  ratio {peer / ours:7.2f}x"
          f"  {nbytes / ours / 1e9:6.1f} GB/s (copy {copy_gbs:.1f} GB/s)", flush=True)


def read_bandwidth(nbytes, threads, repeat):
    """GB/s of a parallel read (NumPy sums release the GIL), the bound of a kernel that only reads."""
    src = np.ones(nbytes // 8)
    bounds = [(p[0], p[-1] + 1) for p in np.array_split(np.arange(len(src)), threads) if len(p)]
    with ThreadPoolExecutor(threads) as pool:
        def run():
            list(pool.map(lambda b: np.add.reduce(src[b[0]:b[1]]), bounds))
        return src.nbytes / best_of(run, repeat) / 1e9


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
    p.add_argument("--nnz", type=float, default=1e8)
    p.add_argument("--cells", type=int, default=100_000)
    p.add_argument("--genes", type=int, default=20_000)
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
    print(f"parallel copy {copy_gbs:.1f} GB/s, parallel read {read_bandwidth(bytes_of(X.data, X.indices), T, args.repeat):.1f}"
          f" GB/s ({T} threads); one thread: read {read_bandwidth(bytes_of(X.data, X.indices), 1, args.repeat):.1f} GB/s",
          flush=True)
    rng = np.random.default_rng(1)
    mt = np.zeros(G, np.bool_)
    mt[rng.choice(G, 13, replace=False)] = True
    mt_idx = np.flatnonzero(mt)
    csr_bytes = bytes_of(X.data, X.indices, X.indptr)
    csc_bytes = bytes_of(C.data, C.indices, C.indptr)
    limits = threadpool_limits(T)

    def case(name, run, peer, nbytes, check=None):
        """Ours with T threads and with one thread against one peer time; check() after each."""
        for threads in (T, 1):
            ours = best_of(lambda: run(threads), args.repeat)
            if check is not None:
                check()
            report(name, ours, peer, nbytes, copy_gbs, threads)

    # ---- tamsy ----
    counts, genes_per_cell, frac = np.empty(n, np.uint32), np.empty(n, np.uint32), np.empty(n, np.float32)
    mt_float = mt.astype(np.float32)

    def peer_metrics_csr():
        # The formulation a user writes on a CSR matrix: row sums, stored entries per row from
        # indptr, mitochondrial sums as a product with the gene mask.
        total = np.asarray(X.sum(axis=1)).ravel()
        detected = np.diff(X.indptr)
        mito = X @ mt_float
        with np.errstate(invalid="ignore", divide="ignore"):
            return total, detected, (mito / total).astype(np.float32)

    def peer_metrics(M):
        total = np.asarray(M.sum(axis=1)).ravel()
        detected = M.getnnz(axis=1)
        mito = np.asarray(M[:, mt_idx].sum(axis=1)).ravel()
        with np.errstate(invalid="ignore", divide="ignore"):
            return total, detected, (mito / total).astype(np.float32)

    total, detected, fraction = peer_metrics_csr()

    def check_metrics():
        assert np.array_equal(counts, total) and np.array_equal(genes_per_cell, detected)
        assert np.allclose(frac, fraction, equal_nan=True)

    peer = best_of(peer_metrics_csr, args.repeat)
    case("tamsy_metrics_csr",
         lambda t: tamsy.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, counts, genes_per_cell, frac, t), peer,
         csr_bytes, check_metrics)

    peer = best_of(lambda: peer_metrics(C), args.repeat)
    case("tamsy_metrics_csc",
         lambda t: tamsy.tamsy_metrics_csc(C.data, C.indices, C.indptr, mt, counts, genes_per_cell, frac, t), peer,
         csc_bytes, check_metrics)

    keep = np.empty(n, np.uint8)

    def peer_mask(M):
        t, _, f = peer_metrics(M)
        return (t > 0) & (f <= np.float32(0.05))

    expected_keep = peer_mask(X)

    def check_keep():
        assert np.array_equal(keep.astype(bool), expected_keep)

    peer = best_of(lambda: peer_mask(X), args.repeat)
    case("mito_mask_csr", lambda t: tamsy.mito_mask_csr(X.data, X.indices, X.indptr, mt, 0.05, keep, t), peer,
         csr_bytes, check_keep)
    peer = best_of(lambda: peer_mask(C), args.repeat)
    case("mito_mask_csc", lambda t: tamsy.mito_mask_csc(C.data, C.indices, C.indptr, mt, 0.05, keep, t), peer,
         csc_bytes, check_keep)

    malat1 = int(np.argmax(np.bincount(X.indices, minlength=G)))
    has = np.empty(n, np.uint8)

    def peer_malat1():
        return X[:, [malat1]].getnnz(axis=1) > 0

    expected = peer_malat1()
    peer = best_of(peer_malat1, args.repeat)
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        fn = getattr(tamsy, name)
        case(name, lambda t: fn(X.indices, X.indptr, malat1, has, t), peer,
             bytes_of(X.indptr) + (X.indices.nbytes if name != "malat1_mask_csr" else 0),
             lambda: np.testing.assert_array_equal(has.astype(bool), expected))

    # ---- dravik ----
    mean, var, nnz_out = np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32)

    def peer_stats(M, axis):
        s = np.asarray(M.sum(axis=axis, dtype=np.float64)).ravel()
        sq = M.copy()
        sq.data = sq.data.astype(np.float64) ** 2
        ss = np.asarray(sq.sum(axis=axis)).ravel()
        m = M.shape[axis]
        return s / m, (ss * m - s * s) / (m * (m - 1.0)), M.getnnz(axis=axis)

    def checker(ref):
        def check():
            np.testing.assert_allclose(mean, ref[0], rtol=1e-5)
            np.testing.assert_allclose(var, ref[1], rtol=1e-4, atol=1e-6)
            assert np.array_equal(nnz_out, ref[2])
        return check

    all_stats = peer_stats(X, 0)
    peer = best_of(lambda: peer_stats(X, 0), args.repeat)
    case("gene_mean_and_variance_csr all cells",
         lambda t: dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, mean, var, nnz_out, t),
         peer, bytes_of(X.data, X.indices), checker(all_stats))

    batch = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.int64)

    def peer_batch():
        return peer_stats(X[batch], 0)

    peer = best_of(peer_batch, args.repeat)
    sub_bytes = int(np.diff(X.indptr)[batch].sum()) * 8 + batch.nbytes
    case("gene_mean_and_variance_csr half the cells",
         lambda t: dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, batch, len(batch), G, mean, var,
                                                     nnz_out, t),
         peer, sub_bytes, checker(peer_batch()))

    peer = best_of(lambda: peer_stats(C, 0), args.repeat)
    case("gene_mean_and_variance_csc all cells",
         lambda t: dravik.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, None, n, G, mean, var, nnz_out, t),
         peer, csc_bytes, checker(all_stats))

    mask = np.zeros(n, np.uint8)
    mask[batch] = 1

    def peer_masked():
        return peer_stats(C[mask.astype(bool)], 0)

    peer = best_of(peer_masked, 2)
    case("gene_mean_and_variance_csc half the cells",
         lambda t: dravik.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, mask, len(batch), G, mean, var,
                                                     nnz_out, t),
         peer, csc_bytes + mask.nbytes, checker(peer_batch()))

    # Ceilings at a fiftieth of seurat_v3's (mean + sqrt(n) std), so that some counts are clipped.
    m_all, v_all = all_stats[0], all_stats[1]
    clip = (np.sqrt(np.maximum(v_all, 0)) * np.sqrt(n) / 50 + m_all).astype(np.float32)
    csum, csq = np.empty(G, np.float32), np.empty(G, np.float32)

    def peer_clipped(M):
        v = np.minimum(M.data, clip[M.indices]).astype(np.float64)
        return np.bincount(M.indices, v, G), np.bincount(M.indices, v * v, G)

    ref = peer_clipped(X)

    def check_clipped():
        np.testing.assert_allclose(csum, ref[0], rtol=1e-4)

    peer = best_of(lambda: peer_clipped(X), args.repeat)
    case("clipped_sum_csr all cells",
         lambda t: dravik.clipped_sum_csr(X.data, X.indices, X.indptr, n, G, None, clip, csum, csq, t), peer,
         csr_bytes + clip.nbytes, check_clipped)

    peer = best_of(lambda: peer_clipped(X[batch]), args.repeat)
    case("clipped_sum_csr half the cells",
         lambda t: dravik.clipped_sum_csr(X.data, X.indices, X.indptr, len(batch), G, batch, clip, csum, csq, t),
         peer, sub_bytes)

    def peer_clipped_csc():
        v = np.minimum(C.data, np.repeat(clip, np.diff(C.indptr))).astype(np.float64)
        starts = C.indptr[:-1]
        return np.add.reduceat(v, starts) * (np.diff(C.indptr) > 0), np.add.reduceat(v * v, starts)

    peer = best_of(peer_clipped_csc, args.repeat)
    case("clipped_sum_csc all cells",
         lambda t: dravik.clipped_sum_csc(C.data, C.indices, C.indptr, None, clip, csum, csq, t), peer,
         csc_bytes + clip.nbytes, check_clipped)
    gc.collect()

    # ---- scanpy ----
    if args.no_scanpy:
        return
    try:
        import anndata
        import numba
        import scanpy as sc
        from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped
        from scanpy.preprocessing._utils import _get_mean_var
    except ImportError as exc:
        print(f"scanpy cases skipped: {exc}", file=sys.stderr)
        return

    def duel_threads(name, ours_fn, peer_fn, nbytes, peer_repeat):
        """Ours and scanpy's function, both with T threads and then both with one thread."""
        peer_fn()  # compiles
        for threads in (T, 1):
            numba.set_num_threads(threads)
            with threadpool_limits(threads):
                peer = best_of(peer_fn, peer_repeat)
                ours = best_of(lambda: ours_fn(threads), args.repeat)
            report(name, ours, peer, nbytes, copy_gbs, threads)
        numba.set_num_threads(T)

    adata = anndata.AnnData(X)
    adata.var["mt"] = mt

    def scanpy_qc():
        return sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=False)

    obs = scanpy_qc()[0]
    duel_threads("tamsy_metrics_csr vs scanpy calculate_qc_metrics",
                 lambda t: tamsy.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, counts, genes_per_cell, frac, t),
                 scanpy_qc, csr_bytes, 3)
    assert np.array_equal(counts, obs["total_counts"].to_numpy())

    m_ref, v_ref = _get_mean_var(X)
    duel_threads("gene_mean_and_variance_csr vs scanpy _get_mean_var",
                 lambda t: dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, mean, var,
                                                             nnz_out, t),
                 lambda: _get_mean_var(X), bytes_of(X.data, X.indices), args.repeat)
    np.testing.assert_allclose(mean, m_ref, rtol=1e-5)
    np.testing.assert_allclose(var, v_ref, rtol=1e-4, atol=1e-6)

    # seurat_v3's own ceilings: mean + sqrt(n) std per gene.
    clip_v3 = (m_ref + np.sqrt(np.maximum(v_ref, 0)) * np.sqrt(n)).astype(np.float32)
    # scanpy returns the sums of squares first.
    q_ref, s_ref = _sum_and_sum_squares_clipped(X.indices, X.data, n_cols=G, clip_val=clip_v3, nnz=X.nnz)
    duel_threads("clipped_sum_csr vs scanpy seurat_v3 clipped sums",
                 lambda t: dravik.clipped_sum_csr(X.data, X.indices, X.indptr, n, G, None, clip_v3, csum, csq, t),
                 lambda: _sum_and_sum_squares_clipped(X.indices, X.data, n_cols=G, clip_val=clip_v3, nnz=X.nnz),
                 csr_bytes + clip_v3.nbytes, args.repeat)
    np.testing.assert_allclose(csum, s_ref, rtol=1e-4)
    np.testing.assert_allclose(csq, q_ref, rtol=1e-4)

    def scanpy_seurat_v3_batch():
        B = X[batch]
        m, v = _get_mean_var(B)
        clip_val = np.sqrt(np.maximum(v, 0)) * np.sqrt(B.shape[0]) / 50 + m
        return m, v, _sum_and_sum_squares_clipped(B.indices, B.data, n_cols=G, clip_val=clip_val, nnz=B.nnz)

    def ours_seurat_v3_batch(t):
        dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, batch, len(batch), G, mean, var, nnz_out, t)
        clip_val = (np.sqrt(np.maximum(var, 0)) * np.sqrt(len(batch)) / 50 + mean).astype(np.float32)
        dravik.clipped_sum_csr(X.data, X.indices, X.indptr, len(batch), G, batch, clip_val, csum, csq, t)

    duel_threads("seurat_v3 batch statistics vs scanpy", ours_seurat_v3_batch, scanpy_seurat_v3_batch,
                 2 * sub_bytes, 3)
    del limits


if __name__ == "__main__":
    main()
