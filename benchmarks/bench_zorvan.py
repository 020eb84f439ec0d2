"""k-means: zorvan.zorvan against scikit-learn's KMeans(algorithm="lloyd", n_init=1) and, when
installed, faiss-cpu's Kmeans, from the same start and for the same number of Lloyd iterations.

Data: float32 Gaussian blobs, cells x dimensions as given below (default 1,000,000 x 50, 100
clusters). The start is zorvan's random start; every method then runs exactly --iterations
Lloyd iterations (zorvan with a stop rule that never fires; scikit-learn with tol=0, which stops
earlier only at an exact fixed point, as its printed iteration count shows). Prints one line per
case: case, ours, peer, ratio (peer time / our time, the speed-up) and the peer's inertia relative
to ours (above 1: ours is lower), best of several runs.

    python benchmarks/bench_zorvan.py [--cells 1000000] [--dims 50] [--clusters 100] [--threads 8]
"""

import argparse
import os
import time

import numpy as np
from threadpoolctl import threadpool_limits

import olmar
from _timing import best_of


def make_blobs(n, d, k, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 4.0, (k, d)).astype(np.float32)
    X = rng.normal(0.0, 1.0, (n, d)).astype(np.float32)
    X += centres[rng.integers(0, k, n)]
    return X


def inertia(X, C, labels, block=65536):
    """Sum of squared distances of the cells to their centroids, in float64."""
    total = 0.0
    C = C.astype(np.float64)
    for s in range(0, len(X), block):
        diff = X[s:s + block].astype(np.float64) - C[labels[s:s + block]]
        total += float(np.einsum("ij,ij->", diff, diff))
    return total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cells", type=int, default=1_000_000)
    p.add_argument("--dims", type=int, default=50)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--iterations", type=int, default=20)
    p.add_argument("--chunk-size", type=int, default=256)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()

    level = olmar.best_level()
    Z = olmar.load("zorvan", level)
    n, d, k = a.cells, a.dims, a.clusters
    X = make_blobs(n, d, k)
    labels = np.empty(n, np.uint32)
    cents = [np.empty((k, d), np.float32), np.empty((k, d), np.float32)]
    counts = np.empty(k, np.uint32)
    md = np.empty(n, np.float32)
    no_norms = np.empty(0, np.float32)

    def ours(threads, iterations=a.iterations):
        it = Z.zorvan(X, labels, cents[0], cents[1], counts, md, no_norms, False, 5, iterations, -1.0, 2.0,
                      a.chunk_size, 0, False, threads)
        return it, cents[it % 2].copy(), labels.copy()

    _, _, _ = ours(a.threads, 1)
    start = cents[0].copy()  # the random start (the array the single iteration assigned against)

    rows = []
    for threads in (a.threads, 1):
        t_ours = best_of(lambda: ours(threads), a.repeat)
        it, C, lab = ours(threads)
        inertia_ours = inertia(X, C, lab)
        rows.append((threads, "ours", t_ours, it, inertia_ours))

        from sklearn.cluster import KMeans
        with threadpool_limits(limits=threads):
            km = KMeans(k, init=start, n_init=1, max_iter=a.iterations, tol=0.0, algorithm="lloyd")
            t_sk = best_of(lambda: km.fit(X), a.repeat)
        rows.append((threads, "scikit-learn KMeans", t_sk, km.n_iter_, inertia(X, km.cluster_centers_, km.labels_)))

        try:
            import faiss
        except ImportError:
            continue
        faiss.omp_set_num_threads(threads)

        def run_faiss():
            fk = faiss.Kmeans(d, k, niter=a.iterations, seed=0, verbose=False, max_points_per_centroid=n)
            fk.train(X, init_centroids=start)
            return fk

        # Its BLAS pool too: left at the machine's size it fights faiss's own team.
        with threadpool_limits(limits=threads):
            t_fa = best_of(run_faiss, a.repeat)
            fk = run_faiss()
        _, fl = fk.index.search(X, 1)
        rows.append((threads, "faiss Kmeans", t_fa, a.iterations, inertia(X, fk.centroids, fl.ravel())))

    print(f"level {level}; X {n:,} cells x {d} dims float32, {k} clusters, {a.iterations} Lloyd iterations, "
          f"chunk_size {a.chunk_size}, random start")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'case':40s} {'ours s':>9s} {'peer s':>9s} {'ratio':>7s} {'iters':>6s} {'peer/ours inertia':>18s}")
    base = {}
    for threads, name, t, it, ine in rows:
        if name == "ours":
            base[threads] = (t, ine)
            continue
        to, io = base[threads]
        case = f"vs {name}, {threads} thread{'s' if threads > 1 else ''}"
        print(f"{case:40s} {to:9.3f} {t:9.3f} {t / to:7.2f} {it:6d} {ine / io:18.5f}")


if __name__ == "__main__":
    main()
