"""vorrik.irlba against scipy.sparse.linalg.svds (ARPACK) on a LinearOperator that centres and scales
implicitly, and against scanpy's pp.pca with the arpack solver where scanpy imports (the matrix
scaled by pp.scale without centring, which keeps it sparse, then centred implicitly by pp.pca: the
same standardised matrix), one shared input (not a test; not run in CI).

    python benchmarks/bench_vorrik.py [--cells 200000] [--genes 2000] [--density 0.1] [--k 50]
        [--subspace 0] [--threads 8] [--repeat 2] [--peer-repeat 1] [--level x86_64_v3]
        [--no-svds] [--no-scanpy] [--scanpy-unscaled]

Counts come from a few cell groups with their own gene rates (Poisson), thinned to about
--density stored entries. Prints one line per case: case, ours (s), peer (s), peer / ours, at
--threads and at one thread (the peers' sparse products run on one thread either way); the
largest relative difference of the k singular values against each peer's; the ratio against the
faster peer; and the peak memory that the call added over the input (sampled from /proc), against
the size of the input and of the two bases. --scanpy-unscaled adds pp.pca on the raw counts
(centred, not scaled: another matrix, so its values are not compared).
"""

import argparse
import importlib
import os
import threading
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import LinearOperator, svds
from threadpoolctl import threadpool_limits

from _timing import best_of


def report(case, ours, peer):
    print(f"{case:<52} ours {ours:8.3f} s  peer {peer:8.3f} s  ratio {peer / ours:7.2f}x", flush=True)


def make_counts(n_cells, n_genes, density, groups=12, seed=0, rows_per_step=20_000):
    """CSR float32 counts with int32 indices, made a slab of cells at a time."""
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.5, 1.0, n_genes)
    programs = base * rng.lognormal(0.0, 0.8, (groups, n_genes))
    # Poisson(rate) is non-zero with probability 1 - exp(-rate): scale rates to the density asked.
    lo, hi = 1e-4, 1e3
    for _ in range(60):
        mid = np.sqrt(lo * hi)
        if np.mean(1 - np.exp(-mid * programs)) < density:
            lo = mid
        else:
            hi = mid
    programs *= np.sqrt(lo * hi)
    labels = rng.integers(0, groups, n_cells)
    slabs = []
    for start in range(0, n_cells, rows_per_step):
        stop = min(n_cells, start + rows_per_step)
        depth = rng.lognormal(0.0, 0.3, (stop - start, 1))
        dense = rng.poisson(programs[labels[start:stop]] * depth).astype(np.float32)
        slabs.append(sp.csr_matrix(dense))
    X = sp.vstack(slabs, format="csr")
    X.indices = X.indices.astype(np.int32)
    X.indptr = X.indptr.astype(np.int32)
    return X


def standardising_operator(X):
    """A = (X - 1 mu^T) diag(1 / sigma) as a LinearOperator (float64, sample sigma, floor 1e-8)."""
    n = X.shape[0]
    mu = np.asarray(X.mean(axis=0, dtype=np.float64)).ravel()
    sq = X.copy()
    sq.data = sq.data.astype(np.float64) ** 2
    var = (np.asarray(sq.sum(axis=0)).ravel() - n * mu * mu) / (n - 1)
    sd = np.maximum(np.sqrt(np.maximum(var, 0)), 1e-8)
    Xt = X.T.tocsr()

    def matvec(v):
        w = np.ravel(v) / sd
        return X @ w - mu @ w

    def rmatvec(u):
        u = np.ravel(u)
        return (Xt @ u - mu * u.sum()) / sd

    return LinearOperator(X.shape, matvec=matvec, rmatvec=rmatvec, dtype=np.float64)


class PeakRSS:
    """Peak resident memory above the level at entry, sampled every few milliseconds."""

    def __enter__(self):
        self.page = os.sysconf("SC_PAGE_SIZE")
        self.start = self.peak = self._rss()
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _rss(self):
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * self.page

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, self._rss())
            time.sleep(0.002)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, self._rss())
        self.added = self.peak - self.start


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cells", type=int, default=200_000)
    p.add_argument("--genes", type=int, default=2_000)
    p.add_argument("--density", type=float, default=0.1)
    p.add_argument("--k", type=int, default=50)
    p.add_argument("--subspace", type=int, default=0, help="basis size (default 2 k)")
    p.add_argument("--tolerance", type=float, default=1e-5)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=2)
    p.add_argument("--peer-repeat", type=int, default=1)
    p.add_argument("--chunk", type=int, default=4096)
    p.add_argument("--level", default="x86_64_v3")
    p.add_argument("--no-svds", action="store_true")
    p.add_argument("--no-scanpy", action="store_true")
    p.add_argument("--scanpy-unscaled", action="store_true")
    args = p.parse_args()
    T, k = args.threads, args.k
    s = args.subspace or 2 * k
    vorrik = importlib.import_module(f"olmar.{args.level}.vorrik")

    t0 = time.perf_counter()
    X = make_counts(args.cells, args.genes, args.density)
    C = X.tocsc()
    C.indices = C.indices.astype(np.int32)
    C.indptr = C.indptr.astype(np.int32)
    n, G = X.shape
    print(f"{n:,} cells x {G:,} genes, {X.nnz:,} stored counts ({X.nnz / n / G:.1%}); k {k}, subspace {s}, "
          f"tolerance {args.tolerance:g}; threads {T}, level {args.level}; data made in "
          f"{time.perf_counter() - t0:.1f} s", flush=True)
    limits = threadpool_limits(T)

    PCs = np.empty((n, k), np.float32)

    def ours(threads, blas_threads=1):
        # Our BLAS calls work on basis-sized matrices (genes x subspace, subspace x subspace), where
        # BLAS's own thread pool costs more than it gains; the cell-sized work runs on our team.
        def run():
            with threadpool_limits(blas_threads, user_api="blas"):
                converged = vorrik.irlba(X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, n, G, k, s,
                                         args.tolerance, 1000, 0, True, True, threads, args.chunk, PCs)
            assert converged
        return run

    with PeakRSS() as mem:
        ours(T)()
    t_ours = best_of(ours(T), args.repeat)
    ours_values = np.linalg.norm(PCs.astype(np.float64), axis=0)
    t_ours_1 = best_of(ours(1), 1)

    peers = []  # (name, seconds)

    def compare(name, values):
        worst = np.max(np.abs(ours_values - values) / values)
        print(f"largest relative difference of the {k} singular values vs {name}: {worst:.2e}", flush=True)

    if not args.no_svds:
        A = standardising_operator(X)
        result = {}

        def peer():
            result["S"] = np.sort(svds(A, k=k, tol=args.tolerance, solver="arpack", random_state=0,
                                       return_singular_vectors=False))[::-1]

        t_peer = best_of(peer, args.peer_repeat)
        report(f"irlba k={k} vs svds(arpack) LinearOperator, {T} threads", t_ours, t_peer)
        report(f"irlba k={k} vs svds(arpack) LinearOperator, 1 thread", t_ours_1, t_peer)
        compare("svds", result["S"])
        peers.append(("svds", t_peer))
        del A

    if not args.no_scanpy:
        try:
            import warnings

            import anndata
            import scanpy as sc
        except ImportError:
            print("scanpy not installed: its lines are skipped", flush=True)
        else:
            warnings.filterwarnings("ignore", module="scanpy")
            warnings.filterwarnings("ignore", module="anndata")
            result = {}

            def scanpy_pca():
                adata = anndata.AnnData(X.copy())
                sc.pp.scale(adata, zero_center=False)  # stays sparse; pp.pca centres implicitly
                sc.pp.pca(adata, n_comps=k, svd_solver="arpack", zero_center=True)
                result["S"] = np.sqrt(adata.uns["pca"]["variance"] * (n - 1))

            t_scanpy = best_of(scanpy_pca, args.peer_repeat)
            report(f"irlba k={k} vs scanpy scale+pp.pca(arpack), {T} threads", t_ours, t_scanpy)
            report(f"irlba k={k} vs scanpy scale+pp.pca(arpack), 1 thread", t_ours_1, t_scanpy)
            compare("scanpy", result["S"])
            peers.append(("scanpy", t_scanpy))
            if args.scanpy_unscaled:
                def scanpy_unscaled():
                    sc.pp.pca(anndata.AnnData(X.copy()), n_comps=k, svd_solver="arpack", zero_center=True)

                report(f"(other matrix) irlba k={k} vs scanpy pp.pca(arpack) of raw counts, {T} threads", t_ours,
                       best_of(scanpy_unscaled, args.peer_repeat))

    if peers:
        name, t_best = min(peers, key=lambda p: p[1])
        report(f"irlba k={k} vs the faster peer ({name}), {T} threads", t_ours, t_best)
        report(f"irlba k={k} vs the faster peer ({name}), 1 thread", t_ours_1, t_best)
    input_bytes = sum(a.nbytes for a in (X.data, X.indices, X.indptr, C.data, C.indices, C.indptr))
    bases = 4 * s * (2 * n + 2 * G)
    print(f"peak memory added by irlba {mem.added / 2**20:,.0f} MiB; input {input_bytes / 2**20:,.0f} MiB, "
          f"two bases and spares {bases / 2**20:,.0f} MiB", flush=True)
    del limits


if __name__ == "__main__":
    main()
