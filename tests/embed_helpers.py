"""Shared pieces of the embed tests: PCG32 written from its description, the digits fixture with an
exact kNN table, layout runners that allocate every array, and the 10-NN preservation figure."""

import functools

import numpy as np

M64 = (1 << 64) - 1
MULT = 6364136223846793005
INC = 1442695040888963407


# ---- PCG32 (XSH-RR, default increment) and Lemire's bounded draw ---------------------------------

def srand(seed):
    return (((seed + INC) & M64) * MULT + INC) & M64


class Stream:
    def __init__(self, seed):
        self.s = srand(seed & M64)

    def rand(self):
        s = self.s
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        self.s = (s * MULT + INC) & M64
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, n):
        m = self.rand() * n
        if (m & 0xFFFFFFFF) < n:
            t = ((1 << 32) - n) % n
            while (m & 0xFFFFFFFF) < t:
                m = self.rand() * n
        return m >> 32


# ---- data ----------------------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def digits(k=60):
    """sklearn's digits (1,797 x 64) as principal components, and its exact kNN table without the
    cell itself: uint32 indices and float32 squared distances, nearest first."""
    from sklearn.datasets import load_digits
    from sklearn.decomposition import PCA
    from sklearn.neighbors import NearestNeighbors
    X = load_digits().data.astype(np.float32)
    pcs = np.ascontiguousarray(PCA(random_state=0).fit_transform(X), np.float32)
    d, idx = NearestNeighbors(n_neighbors=k + 1).fit(pcs).kneighbors(pcs)
    nb = np.ascontiguousarray(idx[:, 1:], np.uint32)
    dist = np.ascontiguousarray(d[:, 1:], np.float32)
    return pcs, nb, dist


def knn_table(pcs, k):
    """Exact kNN table (without the cell itself) of small data: indices and squared distances."""
    d2 = ((pcs[:, None, :].astype(np.float64) - pcs[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    idx = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return np.ascontiguousarray(idx, np.uint32), np.ascontiguousarray(np.take_along_axis(d2, idx, 1), np.float32)


def preservation(high, low, k=10):
    """Mean fraction of each point's k nearest neighbours in `high` that are among its k nearest
    in `low`."""
    from sklearn.neighbors import NearestNeighbors
    a = NearestNeighbors(n_neighbors=k + 1).fit(high).kneighbors(high)[1][:, 1:]
    b = NearestNeighbors(n_neighbors=k + 1).fit(low).kneighbors(low)[1][:, 1:]
    return float(np.mean([len(set(x) & set(y)) / k for x, y in zip(a, b)]))


# ---- layout runners ------------------------------------------------------------------------------

LAYOUT_ARRAYS = ["embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
                 "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr",
                 "mid_near_pair_indices", "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr"]


def layout_arrays(n, k, m, f, fill=0):
    z = lambda *s: np.full(s, fill, np.float32)  # noqa: E731
    u = lambda *s: np.full(s, fill, np.uint32)  # noqa: E731
    return dict(embedding=z(n, 2), momentum=z(n, 2), velocity=z(n, 2), gradients=z(n, 2), average_distances=z(n),
                neighbor_pairs=u(n, k), mid_near_pairs=u(n, m), further_pairs=u(n, f),
                neighbor_pair_indices=u(2 * n * k), neighbor_pair_indptr=u(n + 1),
                mid_near_pair_indices=u(2 * n * m), mid_near_pair_indptr=u(n + 1),
                further_pair_indices=u(2 * n * f), further_pair_indptr=u(n + 1))


def run_layout(fn, pcs, nb, dist, *, k=10, m=5, f=20, phases=(100, 100, 250), lr=1.0, seed=0, num_threads=1,
               match_parallel=False, key="neighbors", max_distance=None, arrays=None, fill=0):
    """Calls pacmap (or localmap when max_distance is given) and returns the dict of arrays."""
    n = len(pcs)
    a = layout_arrays(n, k, m, f, fill) if arrays is None else arrays
    args = [pcs] + [a[name] for name in LAYOUT_ARRAYS] + [nb, dist, k, 50, m, f, *phases, lr]
    if max_distance is not None:
        args.append(max_distance)
    args += [seed, match_parallel, key, num_threads]
    fn(*args)
    return a
