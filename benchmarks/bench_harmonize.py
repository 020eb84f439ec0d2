"""Harmony batch integration: harmonize.harmony against harmonypy (its compiled backend).

Simulated principal components: cells of several types in 4 batches, each batch shifted and
scaled differently; 100 clusters whose starting centroids come from a k-means run before the
timing. Both sides run the same iteration caps and tolerances (20 clustering iterations per outer
iteration, clustering tolerance 1e-5, outer tolerance 1e-4, at most 10 outer iterations). Prints
one line per case: case, ours, peer, ratio (peer time / our time, the speed-up), best of several
runs, then the batch-mixing and cell-type figures of both results: the fraction of each sampled
cell's 30 nearest neighbours that come from another batch, and from the same simulated type.

    python benchmarks/bench_harmonize.py [--cells 200000] [--pcs 50] [--clusters 100] [--threads 8]
"""

import argparse
import os
import time

import numpy as np
from threadpoolctl import threadpool_limits

import olmar
from _timing import best_of

BATCHES = 4


def make_pcs(num_cells, num_pcs, num_types=12, seed=0):
    rng = np.random.default_rng(seed)
    types = rng.integers(0, num_types, num_cells)
    batches = rng.integers(0, BATCHES, num_cells).astype(np.uint32)
    centres = rng.normal(0, 4, (num_types, num_pcs))
    shifts = rng.normal(0, 1.5, (BATCHES, num_pcs))
    scales = rng.uniform(0.8, 1.2, BATCHES)
    X = (centres[types] + rng.normal(0, 1, (num_cells, num_pcs))) * scales[batches, None] + shifts[batches]
    return X.astype(np.float32), batches, types


def kmeans_centroids(Z, k, seed=0):
    from sklearn.cluster import KMeans

    km = KMeans(n_clusters=k, n_init=1, max_iter=25, random_state=seed).fit(Z)
    Y = km.cluster_centers_.astype(np.float32)
    return Y / np.linalg.norm(Y, axis=1, keepdims=True)


def neighbour_figures(Z, batches, types, k=30, sample=5000, seed=0):
    """Mean fraction of a sampled cell's k nearest neighbours from another batch / the same type."""
    from sklearn.neighbors import NearestNeighbors

    rng = np.random.default_rng(seed)
    q = rng.choice(len(Z), min(sample, len(Z)), replace=False)
    nn = NearestNeighbors(n_neighbors=k + 1).fit(Z)
    idx = nn.kneighbors(Z[q], return_distance=False)[:, 1:]
    other_batch = (batches[idx] != batches[q, None]).mean()
    same_type = (types[idx] == types[q, None]).mean()
    return other_batch, same_type


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cells", type=int, default=200_000)
    p.add_argument("--pcs", type=int, default=50)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--chunk-size", type=int, default=256)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

    import harmonypy

    H = olmar.load("harmonize", olmar.best_level())
    X, batches, types = make_pcs(a.cells, a.pcs)
    Z0 = X / np.linalg.norm(X, axis=1, keepdims=True)
    with threadpool_limits(limits=a.threads):
        Y0 = kmeans_centroids(Z0, a.clusters)
    meta = {"batch": batches.astype(str)}

    def ours(threads):
        Z, Y = Z0.copy(), Y0.copy()
        R = np.empty((a.cells, a.clusters), np.float32)
        H.harmony(X, Z, Y, R, batches, BATCHES, 10, 20, 0.05, 1e-4, True, 1e-5, 2.0, 0.0, 0.2, 0.1,
                  a.chunk_size, 0, False, threads)
        return Z

    def peer(threads):
        ho = harmonypy.run_harmony(X, meta, ["batch"], theta=2.0, sigma=0.1, nclust=a.clusters, tau=0,
                                   block_size=0.05, max_iter_harmony=10, max_iter_kmeans=20,
                                   epsilon_cluster=1e-5, epsilon_harmony=1e-4, alpha=0.2, verbose=False,
                                   random_state=0, ncores=threads)
        Zc = np.asarray(ho.Z_corr)
        return Zc.T if Zc.shape[0] != a.cells else Zc

    print(f"harmonypy {harmonypy.__version__ if hasattr(harmonypy, '__version__') else '?'}; "
          f"{a.cells} cells x {a.pcs} PCs, {BATCHES} batches, {a.clusters} clusters")
    results = {}
    for threads in sorted({a.threads, 1}, reverse=True):
        with threadpool_limits(limits=threads):
            z_ours = ours(threads)  # warm-up, and the result for the figures
            t_ours = best_of(lambda: ours(threads), a.repeat)
            t0 = time.perf_counter()
            z_peer = peer(threads)
            t_peer = min(time.perf_counter() - t0, best_of(lambda: peer(threads), max(a.repeat - 1, 1)))
        results[threads] = (z_ours, z_peer)
        print(f"harmony {a.cells} cells, {threads} thread{'s' if threads != 1 else ''}  "
              f"{t_ours:.3f}  {t_peer:.3f}  {t_peer / t_ours:.2f}")
    z_ours, z_peer = results[a.threads]
    mo, to = neighbour_figures(z_ours, batches, types)
    mp, tp = neighbour_figures(z_peer, batches, types)
    mu, tu = neighbour_figures(Z0, batches, types)
    print(f"30-NN from another batch: ours {mo:.3f}, harmonypy {mp:.3f}, uncorrected {mu:.3f} "
          f"(all-mixed {1 - 1 / BATCHES:.3f})")
    print(f"30-NN of the same type:   ours {to:.3f}, harmonypy {tp:.3f}, uncorrected {tu:.3f}")


if __name__ == "__main__":
    main()
