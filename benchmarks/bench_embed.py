"""embed against the pacmap package (PaCMAP, LocalMAP) and umap-learn (fuzzy weights and layout
optimisation) on one shared input (not a test; not run in CI).

    python benchmarks/bench_embed.py [--cells 200000] [--pcs 50] [--threads 8] [--repeat 1]
        [--level x86_64_v3] [--epochs 200] [--epochs-1 20] [--no-pacmap] [--no-localmap] [--no-umap]

The input is a Gaussian mixture in --pcs dimensions with an exact kNN table (faiss, or
scikit-learn without it), made once. PaCMAP and LocalMAP: 10 neighbour pairs from the 60-column
table, 5 mid-near and 20 further pairs, 450 iterations; the packages get the same neighbour pairs,
so their time excludes the neighbour search while ours includes the pair selection. UMAP: our
weights from the first 15 columns, symmetrised with scipy.sparse as the Python layer does, against
umap-learn's fuzzy_simplicial_set on the same table, then both optimisers on our graph for
--epochs epochs. Numba runs with --threads threads. With more than one thread, both UMAP steps
are timed again on one thread (ours with num_threads 1, umap-learn's serial optimiser with one
numba thread), the layout for --epochs-1 epochs. Each layout line also gives the 10-NN
preservation (fraction of a sample's 10 nearest input neighbours among its 10 nearest in 2-D).
"""

import argparse
import os
import time

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

from _timing import best_of


def report(case, ours, peer, extra=""):
    print(f"{case:<44} ours {ours:8.3f} s  peer {peer:8.3f} s  ratio {peer / ours:7.2f}x{extra}", flush=True)


def make_data(n, d, seed=0):
    """Clusters on a 6-dimensional latent space, mapped linearly to d dimensions with a little
    noise: neighbourhoods have structure a layout can keep, as in PCs of real cells."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=6.0, size=(30, 6))
    labels = rng.integers(0, 30, n)
    latent = centres[labels] + rng.normal(size=(n, 6)) * rng.uniform(0.5, 2.0, size=(30, 6))[labels]
    X = (latent @ rng.normal(size=(6, d)) + 0.1 * rng.normal(size=(n, d))).astype(np.float32)
    X -= X.mean(0)
    # principal axes first, as the Python layer's PCs are
    _, _, vt = np.linalg.svd(X[rng.choice(n, min(n, 20000), replace=False)], full_matrices=False)
    return np.ascontiguousarray(X @ vt.T, np.float32)


def knn(X, k):
    """Indices (uint32) and squared distances (float32) of the k nearest other points."""
    try:
        import faiss
        index = faiss.IndexFlatL2(X.shape[1])
        index.add(X)
        d2, idx = index.search(X, k + 1)
    except ImportError:
        from sklearn.neighbors import NearestNeighbors
        d, idx = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
        d2 = d ** 2
    # drop each point itself (first, or wherever a duplicate put it)
    keep = idx != np.arange(len(X))[:, None]
    keep[keep.sum(1) > k, -1] = False
    idx = idx[keep].reshape(len(X), k)
    d2 = d2[keep].reshape(len(X), k)
    return np.ascontiguousarray(idx, np.uint32), np.ascontiguousarray(np.maximum(d2, 0), np.float32)


def preservation(X, Y, sample, k=10):
    from sklearn.neighbors import NearestNeighbors
    a = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X[sample])[1][:, 1:]
    b = NearestNeighbors(n_neighbors=k + 1).fit(Y).kneighbors(Y[sample])[1][:, 1:]
    return float(np.mean([len(set(x) & set(y)) / k for x, y in zip(a, b)]))


def layout_args(X, nb, d2, k=10, m=5, f=20):
    n = len(X)
    z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
    u = lambda *s: np.zeros(s, np.uint32)  # noqa: E731
    return [X, z(n, 2), z(n, 2), z(n, 2), z(n, 2), z(n), u(n, k), u(n, m), u(n, f), u(2 * n * k), u(n + 1),
            u(2 * n * m), u(n + 1), u(2 * n * f), u(n + 1), nb, d2, k, 50, m, f, 100, 100, 250, 1.0]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cells", type=int, default=200_000)
    p.add_argument("--pcs", type=int, default=50)
    p.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--level", default="x86_64_v3")
    p.add_argument("--epochs", type=int, default=200)
    p.add_argument("--epochs-1", type=int, default=20, help="epochs of the one-thread layout lines")
    p.add_argument("--no-pacmap", action="store_true")
    p.add_argument("--no-localmap", action="store_true")
    p.add_argument("--no-umap", action="store_true")
    args = p.parse_args()

    import importlib
    e = importlib.import_module(f"olmar.{args.level}.embed")
    import numba
    numba.set_num_threads(args.threads)
    T = args.threads

    t0 = time.perf_counter()
    X = make_data(args.cells, args.pcs)
    nb, d2 = knn(X, 60)
    sample = np.random.default_rng(1).choice(len(X), min(len(X), 2000), replace=False)
    print(f"n = {len(X):,} x {args.pcs} PCs, kNN table of 60 in {time.perf_counter() - t0:.1f} s, "
          f"threads = {T}, level {args.level}", flush=True)

    import pacmap
    with threadpool_limits(T):
        runs = [] if args.no_pacmap else [("pacmap", e.pacmap, "PaCMAP", None)]
        if not args.no_localmap:
            runs.append(("localmap", e.localmap, "LocalMAP", 10.0))
        for case, fn, peer_name, max_distance in runs:
            a = layout_args(X, nb, d2)
            if max_distance is not None:
                a.append(max_distance)
            a += [0, False, "neighbors", T]
            ours = best_of(lambda: fn(*a), args.repeat)
            pairs = np.column_stack([np.repeat(np.arange(len(X)), 10), a[6].ravel()]).astype(np.int32)
            Peer = getattr(pacmap, peer_name, None)
            if Peer is None:
                print(f"{case}: the pacmap package has no {peer_name}", flush=True)
                continue
            out = {}

            def peer_run():
                model = Peer(n_components=2, n_neighbors=10, MN_ratio=0.5, FP_ratio=2.0, pair_neighbors=pairs,
                             random_state=None, apply_pca=False, verbose=False)
                out["Y"] = model.fit_transform(X, init="pca")
            peer_run()  # compiles numba's functions (not timed)
            peer = best_of(peer_run, args.repeat)
            q_ours, q_peer = preservation(X, a[1], sample), preservation(X, out["Y"], sample)
            report(f"{case} {len(X):,} cells, 450 iterations", ours, peer,
                   f"  10-NN kept ours {q_ours:.3f} peer {q_peer:.3f}")

        if not args.no_umap:
            import umap.umap_ as uu
            from umap.layouts import optimize_layout_euclidean
            K = 15
            nbk = np.ascontiguousarray(nb[:, :K])
            dk = np.ascontiguousarray(np.sqrt(d2[:, :K]))  # UMAP takes plain distances
            n = len(X)
            graph = {}

            def ours_weights(threads=T):
                w = np.empty(n * K, np.float32)
                e.umap_fuzzy_weights(dk, w, threads)
                A = sp.csr_matrix((w, nbk.ravel(), np.arange(0, n * K + 1, K)), shape=(n, n))
                S = (A + A.T - A.multiply(A.T)).tocoo()
                graph["S"] = S

            def peer_weights():
                uu.fuzzy_simplicial_set(X, K, np.random.RandomState(0), "euclidean", knn_indices=nbk.astype(np.int64),
                                        knn_dists=dk)
            t_ours = best_of(ours_weights, args.repeat)
            peer_weights()  # compiles
            t_peer = best_of(peer_weights, args.repeat)
            report(f"umap weights k={K}, {n:,} cells", t_ours, t_peer)

            S = graph["S"]
            head, tail = S.row.astype(np.int32), S.col.astype(np.int32)
            weights = (S.data / S.data.max()).astype(np.float32)
            a_, b_ = uu.find_ab_params(1.0, 0.1)
            Y = {}

            def ours_opt(epochs=args.epochs, threads=T):
                Y["ours"] = np.ascontiguousarray(X[:, :2]).copy()
                e.umap_optimize(Y["ours"], head, tail, weights, epochs, a_, b_, 1.0, 1.0, 5, 0, threads)
            eps = uu.make_epochs_per_sample(S.data, args.epochs)
            Y0 = X[:, :2].astype(np.float32)
            Y0 = np.ascontiguousarray(10 * (Y0 - Y0.min(0)) / (Y0.max(0) - Y0.min(0)), np.float32)

            import inspect
            extra = ({"optimizer": "compatibility"}  # umap-learn 0.6: the classic SGD
                     if "optimizer" in inspect.signature(optimize_layout_euclidean).parameters else {})

            def peer_opt(epochs=args.epochs, parallel=True):
                Y["peer"] = Y0.copy()
                optimize_layout_euclidean(Y["peer"], Y["peer"], head, tail, epochs, n, eps, a_, b_,
                                          np.random.RandomState(0).randint(-2**31, 2**31 - 1, 3).astype(np.int64),
                                          1.0, 1.0, 5, parallel=parallel, move_other=True, **extra)
            t_ours = best_of(ours_opt, args.repeat)
            peer_opt(2)  # compiles
            t_peer = best_of(peer_opt, args.repeat)
            q_ours, q_peer = preservation(X, Y["ours"], sample), preservation(X, Y["peer"], sample)
            report(f"umap optimize {n:,} cells, {args.epochs} epochs", t_ours, t_peer,
                   f"  10-NN kept ours {q_ours:.3f} peer {q_peer:.3f}")

            if T != 1:
                numba.set_num_threads(1)
                with threadpool_limits(1):
                    t_ours = best_of(lambda: ours_weights(1), args.repeat)
                    t_peer = best_of(peer_weights, args.repeat)
                    report(f"umap weights k={K}, {n:,} cells, 1 thread", t_ours, t_peer)
                    eps = uu.make_epochs_per_sample(S.data, args.epochs_1)
                    peer_opt(2, parallel=False)  # compiles the serial optimiser
                    t_ours = best_of(lambda: ours_opt(args.epochs_1, 1), args.repeat)
                    t_peer = best_of(lambda: peer_opt(args.epochs_1, parallel=False), args.repeat)
                    report(f"umap optimize {n:,} cells, {args.epochs_1} epochs, 1 thread", t_ours, t_peer)
                numba.set_num_threads(T)


if __name__ == "__main__":
    main()
