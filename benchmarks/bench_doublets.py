"""doublets: the whole co-expression doublet detection (gene selection, pair counts, tail scores,
cell scores, simulated doublets, calling) against the same algorithm written with NumPy/SciPy, on
synthetic counts with planted doublets (not a test; not run in CI).

    python benchmarks/bench_doublets.py [--cells 100000] [--genes 20000] [--num-genes 500]
        [--threads 8] [--repeat 3] [--level x86_64_v3] [--no-scrublet]

Prints one line per stage and one for the whole sequence: case, ours (s), peer (s), peer / ours.
Counting each gene's cells is in the gene-choice stage of both (ours with the package's parallel
bin count, the peer with np.bincount); restricting the matrix to the kept genes is the caller's own
SciPy step and is left out of both.
The peer takes the same steps with scipy.sparse products, scipy.stats.binom.logsf and
scipy.special.log_ndtr, and NumPy draws for the simulated doublets (its own random stream).
Then the AUROC of the cell scores against the planted doublets, ours and the peer's, and that of
scrublet (its own method, for information) when it imports.
"""

import argparse
import importlib
import os
import time

import numpy as np
import scipy.sparse as sp
from scipy import special, stats
from threadpoolctl import threadpool_limits

from _timing import best_of


def make_counts(n_cells, n_genes, n_types=8, doublet_share=0.1, umis=1500, seed=0, chunk=10_000):
    """CSR counts (float32, int32 indices) of cells of several types, each type with its own marker
    genes on a shared heavy-tailed baseline; UMIs per cell vary lognormally. The last
    `doublet_share` of the rows are doublets: the sums of two cells of different types.
    Returns the matrix and the doublet flags."""
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.3, 1.0, n_genes)
    weights = np.tile(base, (n_types, 1))
    n_markers = max(1, n_genes // 40)
    for t in range(n_types):
        markers = rng.choice(n_genes, n_markers, replace=False)
        weights[t, markers] += rng.uniform(2.0, 20.0, n_markers) * base.mean()
    cumulative = np.cumsum(weights, axis=1)
    cumulative /= cumulative[:, -1:]

    def cells(types):
        parts = []
        for s in range(0, len(types), chunk):
            ty = types[s:s + chunk]
            depth = np.maximum(rng.lognormal(np.log(umis), 0.5, len(ty)).astype(np.int64), 50)
            rows = np.repeat(np.arange(len(ty), dtype=np.int32), depth)
            u = rng.random(len(rows))
            genes = np.empty(len(rows), np.int32)
            for t in np.unique(ty):
                sel = ty[rows] == t
                genes[sel] = np.searchsorted(cumulative[t], u[sel])
            genes = np.minimum(genes, n_genes - 1)
            m = sp.coo_matrix((np.ones(len(rows), np.float32), (rows, genes)), shape=(len(ty), n_genes)).tocsr()
            m.sum_duplicates()
            parts.append(m)
        return sp.vstack(parts, format="csr")

    n_doublets = int(doublet_share * n_cells)
    n_singlets = n_cells - n_doublets
    types = rng.integers(0, n_types, n_singlets)
    singlets = cells(types)
    first = rng.integers(0, n_singlets, n_doublets)
    shift = rng.integers(1, n_types, n_doublets)  # a partner of another type
    partner_type = (types[first] + shift) % n_types
    by_type = [np.flatnonzero(types == t) for t in range(n_types)]
    second = np.array([by_type[t][rng.integers(0, len(by_type[t]))] for t in partner_type])
    doublets = singlets[first] + singlets[second]
    X = sp.vstack([singlets, doublets], format="csr")
    X.sort_indices()
    X.indices = X.indices.astype(np.int32)
    X.indptr = X.indptr.astype(np.int32)
    truth = np.r_[np.zeros(n_singlets, bool), np.ones(n_doublets, bool)]
    return X, truth


# ---- ours: the documented call sequence --------------------------------------------------------------

class Ours:
    def __init__(self, d, q, X, num_genes, seed, threads):
        self.d, self.q, self.X, self.k, self.seed, self.t = d, q, X, num_genes, seed, threads

    def select(self):
        X, k = self.X, self.k
        n_cells, n_genes = X.shape
        # The cells of each gene, by the package's own parallel bin count.
        all_counts = np.empty(n_genes, np.uint32)
        self.q.bin_count(X.indices, all_counts, self.t)
        self.dc, self.ps = np.zeros(k, np.uint32), np.zeros(k, np.float32)
        self.dr, dist = np.zeros(k, np.uint32), np.zeros(k, np.float32)
        self.kept = self.d.get_draviks(all_counts, self.dc, self.ps, self.dr, dist, n_cells, n_genes, k)

    def restrict(self):
        Y = self.X[:, self.dr[:self.kept]].tocsr()
        Y.sort_indices()
        Y.indices, Y.indptr = Y.indices.astype(np.int32), Y.indptr.astype(np.int32)
        self.Y = Y

    def obs(self):
        self.o = np.zeros((self.kept, self.kept), np.uint32)
        self.d.compute_obs(self.dc[:self.kept], self.Y.indices, self.Y.indptr, self.o, self.t)

    def S(self):
        self.s = np.zeros((self.kept, self.kept), np.float32)
        self.d.compute_S(self.o, self.ps[:self.kept], self.X.shape[0], self.s, self.t)

    def cxds(self):
        self.scores = np.zeros(self.X.shape[0], np.float32)
        self.d.compute_cxds(self.Y.indices, self.Y.indptr, self.s, self.scores, self.t)

    def simulate(self):
        n, Y = self.X.shape[0], self.Y
        mx = self.d.get_simulated_doublets_max_nnz(Y.indptr, n, self.seed)
        self.si, self.sptr = np.empty(mx, np.int32), np.empty(n + 1, np.int32)
        self.d.simulate_doublets(Y.data, Y.indices, Y.indptr, self.si, self.sptr, n, self.seed)
        self.sim_scores = np.zeros(n, np.float32)
        self.d.compute_cxds(self.si, self.sptr, self.s, self.sim_scores, self.t)

    def call(self):
        n = self.X.shape[0]
        self.singlets = np.zeros(n, np.uint8)
        self.d.call_doublets(self.scores, float(np.median(self.sim_scores)), None, np.zeros(n, np.uint32),
                             self.singlets, None, -1.0, self.t)


# ---- the peer: the same algorithm with NumPy/SciPy ---------------------------------------------------

def pattern(M):
    P = M.copy()
    P.data = np.ones(len(P.data), np.float32)
    return P


def pair_scores(P, S):
    """0 minus the sum of S over each row's pairs of stored genes (S strictly upper triangular)."""
    return -np.asarray(P.multiply(P @ S).sum(axis=1)).ravel()


class Peer:
    def __init__(self, X, num_genes, seed):
        self.X, self.k, self.seed = X, num_genes, seed

    def select(self):
        X, n = self.X, self.X.shape[0]
        det = np.bincount(X.indices, minlength=X.shape[1])
        key = np.abs(det.astype(np.float32) * np.float32(1.0 / n) - np.float32(0.5))
        top = np.argsort(key, kind="stable")[:self.k]
        self.genes = np.sort(top[(det[top] != 0) & (det[top] != n)])
        self.dc = det[self.genes]
        self.ps = (self.dc.astype(np.float32) * np.float32(1.0 / n)).astype(np.float64)

    def restrict(self):
        self.Y = self.X[:, self.genes].tocsr()

    def obs(self):
        P = pattern(self.Y)
        both = (P.T @ P).toarray().astype(np.int64)
        self.o = self.dc[:, None] + self.dc[None, :] - 2 * both

    def S(self):
        n, ps, G = self.X.shape[0], self.ps, len(self.ps)
        iu = np.triu_indices(G, 1)
        m = self.o[iu].astype(np.float64)
        p = ((1 - ps[None, :]) * ps[:, None] + (1 - ps[:, None]) * ps[None, :])[iu]
        vals = np.zeros(len(m))
        normal = (n * p > 10) & ((1 - p) * n > 10)
        k = m - 1
        mu = n * p
        vals[normal] = special.log_ndtr((mu[normal] - (k[normal] + 0.5)) / np.sqrt((1 - p[normal]) * mu[normal]))
        exact = ~normal & (m > 0)
        vals[exact] = stats.binom.logsf(k[exact], n, p[exact])
        vals[m == 0] = 0.0
        self.s = np.zeros((G, G), np.float32)
        self.s[iu] = vals

    def cxds(self):
        self.scores = pair_scores(pattern(self.Y), self.s)

    def simulate(self):
        rng = np.random.default_rng(self.seed)
        Y, n = self.Y, self.X.shape[0]
        i, j = rng.integers(0, n, n), rng.integers(0, n, n)
        A, B = Y[i], Y[j]
        U = pattern(A) + pattern(B)          # 2 where both parents hold the gene
        V = A + B                            # a single parent's own value elsewhere
        U.sort_indices()
        V.sort_indices()
        keep = (U.data == 2) | (V.data > 1) | (rng.random(len(U.data)) < 0.5)
        lengths_a, lengths_b = np.diff(A.indptr), np.diff(B.indptr)
        row_of = np.repeat(np.arange(n), np.diff(U.indptr))
        keep &= ((lengths_a > 0) & (lengths_b > 0))[row_of]
        U.data = keep.astype(np.float32)
        U.eliminate_zeros()
        self.sim_scores = pair_scores(U, self.s)

    def call(self):
        self.singlets = (self.scores < np.median(self.sim_scores)).astype(np.uint8)


# The restriction of the matrix to the kept genes is the caller's (the same SciPy step on either
# side): it runs once, untimed, between the gene choice and the pair counts.
STAGES = ["select", "restrict", "obs", "S", "cxds", "simulate", "call"]


def auroc(truth, scores):
    from sklearn.metrics import roc_auc_score
    return roc_auc_score(truth, scores)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cells", type=int, default=100_000)
    p.add_argument("--genes", type=int, default=20_000)
    p.add_argument("--num-genes", type=int, default=500)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--level", default="x86_64_v3")
    p.add_argument("--no-scrublet", action="store_true")
    args = p.parse_args()

    d = importlib.import_module(f"olmar.{args.level}.doublets")
    q = importlib.import_module(f"olmar.{args.level}.quotrel")
    t0 = time.perf_counter()
    X, truth = make_counts(args.cells, args.genes, seed=args.seed)
    print(f"{args.cells:,} cells x {args.genes:,} genes, {X.nnz:,} stored counts, "
          f"{truth.sum():,} planted doublets, made in {time.perf_counter() - t0:.1f} s; "
          f"num_genes = {args.num_genes}, threads = {args.threads}, level {args.level}", flush=True)

    ours, peer = Ours(d, q, X, args.num_genes, 42, args.threads), Peer(X, args.num_genes, 42)
    total_ours = total_peer = 0.0
    with threadpool_limits(args.threads):
        for stage in STAGES:
            if stage == "restrict":
                ours.restrict()
                peer.restrict()
                continue
            a = best_of(getattr(ours, stage), args.repeat)
            b = best_of(getattr(peer, stage), max(1, args.repeat // 2))
            total_ours += a
            total_peer += b
            print(f"{stage:<40} ours {a:9.4f} s  peer {b:9.4f} s  ratio {b / a:8.2f}x", flush=True)
    print(f"{'whole call sequence':<40} ours {total_ours:9.4f} s  peer {total_peer:9.4f} s  "
          f"ratio {total_peer / total_ours:8.2f}x", flush=True)
    print(f"genes kept: ours {ours.kept}, peer {len(peer.genes)}; AUROC of the cell scores: "
          f"ours {auroc(truth, ours.scores):.4f}, peer {auroc(truth, peer.scores):.4f}; called doublets: "
          f"ours {(ours.singlets == 0).sum():,}, peer {(peer.singlets == 0).sum():,}", flush=True)

    if args.no_scrublet:
        return
    try:
        import scrublet
    except ImportError:
        print("scrublet not installed: no scrublet AUROC", flush=True)
        return
    t = time.perf_counter()
    with threadpool_limits(args.threads):
        scrub = scrublet.Scrublet(X.tocsc(), expected_doublet_rate=truth.mean(), random_state=0)
        scores, _ = scrub.scrub_doublets(verbose=False)
    print(f"scrublet (information, its own method): AUROC {auroc(truth, scores):.4f} "
          f"in {time.perf_counter() - t:.1f} s", flush=True)


if __name__ == "__main__":
    main()
