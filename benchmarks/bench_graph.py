"""krilo and marobe against the SciPy / leidenalg path users take today (not a test; not run in CI).

    python benchmarks/bench_graph.py [--cells 200000] [--sweep-cells 50000] [--k 15] [--threads 8]
        [--repeat 3] [--peer-repeat 1] [--resolution 1.0] [--level x86_64_v3]

Data: clustered Gaussian points (scikit-learn make_blobs), their k nearest neighbours
(scikit-learn, outside the timing). Cases, one line each: case, ours (s), peer (s), peer / ours:
- krilo against the indicator-matrix formulation in SciPy (M M^T, Jaccard, diagonal dropped, rows
  sorted), which gives the same graph;
- marobe against leidenalg's RBConfigurationVertexPartition on the same graph and resolution (the
  igraph object is built outside the timing), with both modularities;
- a sweep of 8 resolutions on a --sweep-cells graph: marobe_multiresolution against the same 8
  leidenalg runs one after another, and against our own single-resolution time.
"""

import argparse
import os
import time

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

import olmar
from _timing import best_of


def report(case, ours, peer, extra=""):
    print(f"{case:<58} ours {ours:9.4f} s  peer {peer:9.4f} s  ratio {peer / ours:7.2f}x  {extra}", flush=True)


def knn_table(n, k, threads, seed=0):
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    X, _ = make_blobs(n, n_features=20, centers=40, cluster_std=4.0, random_state=seed)
    X = X.astype(np.float32)
    _, ind = NearestNeighbors(n_neighbors=k + 1, n_jobs=threads).fit(X).kneighbors(X)
    return ind[:, 1:].astype(np.uint32)


def scipy_snn(neighbors, min_shared=1):
    n, k = neighbors.shape
    cols = np.concatenate([np.arange(n, dtype=np.int64)[:, None], neighbors.astype(np.int64)], axis=1).ravel()
    M = sp.csr_matrix((np.ones(len(cols), np.float32), cols, np.arange(0, len(cols) + 1, k + 1)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    if min_shared > 1:
        S.data[S.data < min_shared] = 0
        S.eliminate_zeros()
    S.sort_indices()
    S.data = S.data / (np.float32(2 * k + 2) - S.data)
    return S


def ours_snn(krilo, neighbors, threads):
    n = len(neighbors)
    indptr = np.empty(n + 1, np.int64)
    indices, data = krilo.krilo(neighbors, None, indptr, 1, "neighbors", threads)
    return indptr, indices, data


def modularity(W, labels, resolution):
    W = sp.csr_matrix(W, dtype=np.float64)
    n = W.shape[0]
    deg = np.asarray(W.sum(axis=1)).ravel()
    m2 = deg.sum()
    L = sp.csr_matrix((np.ones(n), (np.arange(n), labels)))
    inner = (L.T @ W @ L).diagonal().sum()
    tot = np.asarray(L.T @ deg).ravel()
    return (inner - resolution * (tot ** 2).sum() / m2) / m2


def igraph_of(W):
    import igraph as ig

    U = sp.triu(W).tocoo()
    g = ig.Graph(n=W.shape[0], edges=np.c_[U.row, U.col])
    g.es["weight"] = U.data.astype(float)
    return g


def leiden_peer(g, resolution, seed=0):
    import leidenalg

    part = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                    resolution_parameter=resolution, seed=seed)
    return np.array(part.membership)


def graph_for_marobe(krilo, neighbors, threads):
    indptr, indices, data = ours_snn(krilo, neighbors, threads)
    # The Python layer's conversion between the two calls: int64 row pointers and columns.
    return sp.csr_matrix((data, indices.astype(np.int64), indptr), shape=(len(neighbors),) * 2)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cells", type=int, default=200_000)
    p.add_argument("--sweep-cells", type=int, default=50_000)
    p.add_argument("--k", type=int, default=15)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--peer-repeat", type=int, default=1)
    p.add_argument("--resolution", type=float, default=1.0)
    p.add_argument("--level", default=None)
    a = p.parse_args()

    level = a.level or olmar.best_level()
    krilo = olmar.load("krilo", level)
    marobe = olmar.load("marobe", level)
    print(f"olmar level {level}, {a.threads} threads, {a.cells:,} cells, k = {a.k}", flush=True)

    with threadpool_limits(a.threads):
        nb = knn_table(a.cells, a.k, a.threads)

    # krilo against SciPy (single-threaded by nature).
    t_ours = best_of(lambda: ours_snn(krilo, nb, a.threads), a.repeat)
    with threadpool_limits(a.threads):
        t_peer = best_of(lambda: scipy_snn(nb), a.peer_repeat)
    indptr, indices, data = ours_snn(krilo, nb, a.threads)
    ref = scipy_snn(nb)
    same = (np.array_equal(indptr, ref.indptr) and np.array_equal(indices, ref.indices)
            and np.array_equal(data, ref.data.astype(np.float32)))
    report(f"krilo {a.cells:,} cells, k={a.k} ({a.threads} thr)", t_ours, t_peer, f"same graph: {same}")
    t_one = best_of(lambda: ours_snn(krilo, nb, 1), a.repeat)
    report(f"krilo {a.cells:,} cells, k={a.k} (1 thr)", t_one, t_peer)
    del ref

    # marobe against leidenalg at one resolution.
    W = graph_for_marobe(krilo, nb, a.threads)
    out = np.empty(a.cells, np.uint32)

    def ours_leiden():
        marobe.marobe(W.data, W.indices, W.indptr, nb, out, a.resolution, 1, 0, False)

    t_ours = best_of(ours_leiden, a.repeat)
    q_ours = modularity(W, out, a.resolution)
    g = igraph_of(W)
    labels = None

    def peer():
        nonlocal labels
        labels = leiden_peer(g, a.resolution)

    t_peer = best_of(peer, a.peer_repeat)
    q_peer = modularity(W, labels, a.resolution)
    report(f"marobe {a.cells:,} cells, resolution {a.resolution}", t_ours, t_peer,
           f"modularity {q_ours:.4f} vs {q_peer:.4f} ({len(np.unique(out))} vs {len(np.unique(labels))} clusters)")
    del W, g, nb

    # A sweep of 8 resolutions on a smaller graph.
    nb = knn_table(a.sweep_cells, a.k, a.threads, seed=1)
    W = graph_for_marobe(krilo, nb, a.threads)
    resolutions = np.array([0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0], np.float32)
    outs = np.empty((len(resolutions), a.sweep_cells), np.uint32)
    counts = np.empty(len(resolutions), np.uint32)
    t_sweep = best_of(lambda: marobe.marobe_multiresolution(W.data, W.indices, W.indptr, nb, outs, counts,
                                                            resolutions, 1, 0, a.threads), a.repeat)
    single = np.empty(a.sweep_cells, np.uint32)
    t_single = best_of(lambda: marobe.marobe(W.data, W.indices, W.indptr, nb, single, 1.0, 1, 0, False), a.repeat)
    g = igraph_of(W)
    qs = []

    def peer_sweep():
        qs.clear()
        for r in resolutions:
            qs.append(modularity(W, leiden_peer(g, float(r)), float(r)))

    t_peer = best_of(peer_sweep, a.peer_repeat)
    gap = min(modularity(W, outs[i], float(r)) - qs[i] for i, r in enumerate(resolutions))
    report(f"marobe_multiresolution 8 resolutions, {a.sweep_cells:,} cells", t_sweep, t_peer,
           f"worst modularity difference {gap:+.4f}")
    report(f"  the sweep against our one resolution (1.0)", t_sweep, t_single)


if __name__ == "__main__":
    main()
