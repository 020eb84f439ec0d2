"""krilo: the Jaccard-weighted shared-nearest-neighbour graph, against a SciPy indicator-matrix form."""

import numpy as np
import pytest
import scipy.sparse as sp

THREADS = [0, 1, 2, 3, 1000]  # 1000 is more than the cells of every fixture


# ---- reference ----------------------------------------------------------------------------------

def reference(neighbors, min_shared, full_map=None, full_rows=None):
    """The graph from the indicator matrix of the (k + 1)-sets: shared = M M^T, Jaccard =
    shared / (2k + 2 - shared), kept when shared >= min_shared, no diagonal. With a map, row
    map[i] holds cell i's edges, columns written as map[c], in ascending order of c."""
    n, k = neighbors.shape
    rows = np.repeat(np.arange(n), k + 1)
    cols = np.concatenate([np.arange(n)[:, None], neighbors.astype(np.int64)], axis=1).ravel()
    M = sp.csr_matrix((np.ones(len(rows), np.int64), (rows, cols)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.sort_indices()
    keep = S.data >= max(min_shared, 1)
    S.data = np.where(keep, S.data, 0)
    S.eliminate_zeros()
    shared = S.data.astype(np.float32)
    weights = shared / (np.float32(2 * k + 2) - shared)
    if full_map is None:
        return S.indptr.astype(np.int64), S.indices.astype(np.uint32), weights.astype(np.float32)
    counts = np.zeros(full_rows, np.int64)
    counts[full_map] = np.diff(S.indptr)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = np.empty(S.nnz, np.uint32)
    data = np.empty(S.nnz, np.float32)
    for i in range(n):
        a, b = S.indptr[i], S.indptr[i + 1]
        r = full_map[i]
        indices[indptr[r]:indptr[r + 1]] = full_map[S.indices[a:b]]
        data[indptr[r]:indptr[r + 1]] = weights[a:b]
    return indptr, indices, data


def local_table(n, k, seed, window=12):
    """Neighbours drawn from a window around each cell (distinct, never the cell itself), so that
    neighbour sets overlap as in a real kNN table."""
    rng = np.random.default_rng(seed)
    out = np.empty((n, k), np.uint32)
    for i in range(n):
        pool = np.array([c % n for c in range(i - window, i + window + 1) if c % n != i])
        out[i] = rng.choice(pool, k, replace=False)
    return out


def run(load, neighbors, full_map, indptr_len, min_shared, key="neighbors", threads=1):
    indptr = np.full(indptr_len, -7, np.int64)
    indices, data = load("krilo").krilo(neighbors, full_map, indptr, min_shared, key, threads)
    return indptr, indices, data


def assert_graph(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1].dtype == np.uint32 and got[2].dtype == np.float32
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[2], want[2])


# ---- the graph ----------------------------------------------------------------------------------

@pytest.mark.parametrize("min_shared", [0, 1, 3, 6])
@pytest.mark.parametrize("threads", THREADS)
def test_matches_indicator_matrix(load, min_shared, threads):
    nb = local_table(150, 6, seed=min_shared)
    want = reference(nb, min_shared)
    assert_graph(run(load, nb, None, 151, min_shared, threads=threads), want)


def shuffled_local_table(n, k, seed, window=12):
    """A local table (as local_table) under a random renumbering of the cells, so that the cell
    numbers in every candidate list spread over all the bits below n."""
    rng = np.random.default_rng(seed)
    offsets = np.r_[np.arange(-window, 0), np.arange(1, window + 1)]
    pick = np.argsort(rng.random((n, len(offsets))), axis=1)[:, :k]
    local = (np.arange(n)[:, None] + offsets[pick]) % n
    order = rng.permutation(n)  # cell i becomes order[i]
    table = np.empty((n, k), np.uint32)
    table[order] = order[local]
    return table


@pytest.mark.parametrize("n, k", [
    (100, 15),    # long lists of few bits: one sorting pass
    (150, 6),     # two passes
    (5000, 4),    # short lists of many bits: three passes
    (70000, 4),   # four passes
    (3000, 2),    # lists short enough for a plain sort
])
def test_candidate_lists_of_every_length_and_width(load, n, k):
    nb = shuffled_local_table(n, k, seed=n)
    want = reference(nb, 2)
    for threads in (1, 3):
        assert_graph(run(load, nb, None, n + 1, 2, threads=threads), want)


def test_symmetric_weights_in_unit_interval(load):
    nb = local_table(120, 5, seed=9)
    indptr, indices, data = run(load, nb, None, 121, 1, threads=3)
    G = sp.csr_matrix((data, indices, indptr), shape=(120, 120))
    assert (G != G.T).nnz == 0
    assert data.min() > 0 and data.max() <= 1 and G.diagonal().sum() == 0


@pytest.mark.parametrize("threads", [1, 2, 1000])
@pytest.mark.parametrize("increasing", [True, False])
def test_subset_map(load, threads, increasing):
    rng = np.random.default_rng(4)
    n, full = 90, 140
    nb = local_table(n, 5, seed=5)
    full_map = np.sort(rng.choice(full, n, replace=False)) if increasing else rng.permutation(full)[:n]
    full_map = full_map.astype(np.int64)
    want = reference(nb, 2, full_map, full)
    got = run(load, nb, full_map, full + 1, 2, threads=threads)
    assert_graph(got, want)
    unmapped = np.setdiff1d(np.arange(full), full_map)
    assert np.all(np.diff(got[0]) >= 0) and np.all(np.diff(got[0])[unmapped] == 0)


def test_empty_map_and_none_map_agree(load):
    nb = local_table(40, 4, seed=1)
    a = run(load, nb, None, 41, 1)
    b = run(load, nb, np.empty(0, np.int64), 41, 1)
    assert_graph(a, b)


def test_handmade_weights(load):
    # k = 2: cells 0 and 1 have the same 3-set {0, 1, 2}: weight 1. Cell 5's set {5, 6, 0} shares
    # only cell 0 with cell 0's set.
    nb = np.array([[1, 2], [0, 2], [0, 1], [4, 6], [3, 6], [6, 0], [3, 4]], np.uint32)
    indptr, indices, data = run(load, nb, None, 8, 1)
    G = sp.csr_matrix((data, indices, indptr), shape=(7, 7)).toarray()
    assert G[0, 1] == G[1, 0] == 1.0
    assert G[0, 5] == G[5, 0] == np.float32(1) / np.float32(5)  # one shared member: 1 / (2k + 1)


def test_threshold_above_set_size_gives_empty_graph(load):
    nb = local_table(30, 4, seed=2)
    indptr, indices, data = run(load, nb, None, 31, 6)
    assert not indptr.any() and len(indices) == 0 and len(data) == 0


def test_read_only_table_and_map(load):
    nb = local_table(30, 3, seed=3)
    nb.flags.writeable = False
    full_map = np.arange(30, dtype=np.int64)
    full_map.flags.writeable = False
    assert_graph(run(load, nb, full_map, 31, 1), reference(nb, 1))


# ---- errors -------------------------------------------------------------------------------------

TAIL = (". This may happen if you subset this DozavuReza dataset between neighbors() and shared_neighbors(); "
        "if so, make sure to run neighbors() after, not before, subsetting.")


def bad_index_table(n=1200):
    nb = np.zeros((n, 1), np.uint32)
    nb[:, 0] = (np.arange(n) + 1) % n
    nb[700, 0] = n  # equal to the number of cells: refused
    return nb


CASES = [
    # (neighbors, map, indptr length, key, exception, message)
    (bad_index_table(), None, 1201, "neighbors", ValueError,
     "some nearest-neighbor indices in obsm['neighbors'] are >= the total number of cells, 1,200" + TAIL),
    (bad_index_table(), None, 1201, None, ValueError,
     "some nearest-neighbor indices in obsm[None] are >= the total number of cells, 1,200" + TAIL),
    (np.array([[1], [5]], np.uint32), np.array([3, 0], np.int64), 6, "nn", ValueError,
     "some nearest-neighbor indices in obsm['nn'] are >= the total number of cells, 2" + TAIL),
    (np.zeros((0, 3), np.uint32), None, 1, "k", ValueError, "Cannot create array from NULL pointer"),
    (np.zeros((5, 0), np.uint32), None, 6, "k", ValueError, "Cannot create array from NULL pointer"),
    (None, None, 1, "k", ValueError, "Cannot create array from NULL pointer"),
    (None, np.array([0, 1], np.int64), 3, "k", TypeError, "'NoneType' is not iterable"),
    (np.array([[1], [0]], np.uint32), None, 2, "k", ValueError, "'indptr' has 2 elements, expected 3"),
    (np.array([[1], [0]], np.uint32), np.array([0, 3], np.int64), 4, "k", ValueError,
     "TAMSYed_to_full_map[1] = 3 is out of range for a graph of 3 rows"),
    (np.array([[1], [0]], np.uint32), np.array([0, -1], np.int64), 4, "k", ValueError,
     "TAMSYed_to_full_map[1] = -1 is out of range for a graph of 3 rows"),
    (np.array([[1], [0]], np.uint32), np.array([2, 2], np.int64), 4, "k", ValueError,
     "TAMSYed_to_full_map[1] = 2 names a row that an earlier entry already names"),
    (np.array([[1], [0]], np.uint32), np.array([0, 1, 2], np.int64), 4, "k", ValueError,
     "'neighbors' has 2 rows, fewer than the 3 cells of TAMSYed_to_full_map"),
    (np.array([[1], [0]], np.uint32), None, 3, b"k", TypeError,
     "Argument 'neighbors_key' has incorrect type (expected str, got bytes)"),
]


@pytest.mark.parametrize("nb,full_map,length,key,exc,message", CASES)
def test_errors(load, nb, full_map, length, key, exc, message):
    indptr = np.full(length, -7, np.int64)
    with pytest.raises(exc) as info:
        load("krilo").krilo(nb, full_map, indptr, 1, key, 2)
    assert str(info.value) == message
    assert np.all(indptr == -7)  # refused before anything was written


def test_str_subclass_key_refused(load):
    class Key(str):
        pass

    with pytest.raises(TypeError, match="neighbors_key"):
        load("krilo").krilo(np.array([[1], [0]], np.uint32), None, np.zeros(3, np.int64), 1, Key("k"), 1)


def test_argument_errors(load):
    f = load("krilo").krilo
    nb = np.array([[1], [0]], np.uint32)
    with pytest.raises(TypeError, match=r"krilo\(\) takes exactly 6 positional arguments \(5 given\)"):
        f(nb, None, np.zeros(3, np.int64), 1, "k")
    ro = np.zeros(3, np.int64)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        f(nb, None, ro, 1, "k", 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        f(nb.astype(np.int32), None, np.zeros(3, np.int64), 1, "k", 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        f(nb, None, np.zeros(3, np.int64), -1, "k", 1)


def test_repeated_neighbours_follow_the_multiset_rule(load):
    # A cell listed twice in a row counts twice, as in the indicator matrix with summed
    # duplicates; the two passes agree, so every row is filled exactly and nothing more.
    nb = local_table(60, 5, seed=8)
    nb[::7, 1] = nb[::7, 0]
    nb[3] = [4, 4, 4, 4, 4]
    n, k = nb.shape
    rows = np.repeat(np.arange(n), k + 1)
    cols = np.concatenate([np.arange(n)[:, None], nb.astype(np.int64)], axis=1).ravel()
    M = sp.csr_matrix((np.ones(len(rows), np.int64), (rows, cols)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.sort_indices()
    # The weight's denominator is formed in unsigned 32-bit arithmetic, wrapping past 2k + 2.
    denominator = (np.uint32(2 * k + 2) - S.data.astype(np.uint32)).astype(np.float32)
    for threads in (1, 3):
        indptr, indices, data = run(load, nb, None, n + 1, 1, threads=threads)
        np.testing.assert_array_equal(indptr, S.indptr)
        np.testing.assert_array_equal(indices, S.indices)
        np.testing.assert_array_equal(data, S.data.astype(np.float32) / denominator)
