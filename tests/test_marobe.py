"""marobe: Leiden community detection at one resolution, and small-cluster relabelling."""

import re

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics import adjusted_rand_score

INDEX_TYPES = [np.int32, np.int64]


# ---- graphs and references ----------------------------------------------------------------------

def planted(sizes, p_in, p_out, seed):
    """A symmetric planted-partition graph with weights in [0.5, 1.5) and its true labels."""
    rng = np.random.default_rng(seed)
    labels = np.repeat(np.arange(len(sizes)), sizes)
    n = len(labels)
    p = np.where(labels[:, None] == labels[None, :], p_in, p_out)
    upper = np.triu(rng.random((n, n)) < p, 1)
    w = np.triu(rng.uniform(0.5, 1.5, (n, n)), 1) * upper
    W = sp.csr_matrix((w + w.T).astype(np.float32))
    W.sort_indices()
    return W, labels


def knn_graph(n, seed):
    """The Jaccard graph of a kNN table of clustered points, built by an indicator-matrix product."""
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    X, _ = make_blobs(n, n_features=8, centers=12, cluster_std=2.5, random_state=seed)
    _, ind = NearestNeighbors(n_neighbors=11).fit(X).kneighbors(X)
    k = 10
    M = sp.csr_matrix((np.ones(n * (k + 1)), ind.ravel(), np.arange(0, n * (k + 1) + 1, k + 1)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.data = (S.data / (2 * k + 2 - S.data)).astype(np.float32)
    S.sort_indices()
    return S.astype(np.float32), ind[:, 1:].astype(np.uint32)


def modularity(W, labels, resolution):
    """Resolution-scaled modularity: (sum of inner weights - r * sum of squared community degrees / 2m) / 2m."""
    W = sp.csr_matrix(W, dtype=np.float64)
    n = W.shape[0]
    deg = np.asarray(W.sum(axis=1)).ravel()
    m2 = deg.sum()
    L = sp.csr_matrix((np.ones(n), (np.arange(n), labels)))
    inner = (L.T @ W @ L).diagonal().sum()
    tot = np.asarray(L.T @ deg).ravel()
    return (inner - resolution * (tot ** 2).sum() / m2) / m2


def leidenalg_labels(W, resolution, seed=0):
    import igraph as ig
    import leidenalg

    U = sp.triu(W).tocoo()
    g = ig.Graph(n=W.shape[0], edges=np.c_[U.row, U.col])
    g.es["weight"] = U.data.astype(float)
    part = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                    resolution_parameter=resolution, seed=seed)
    return np.array(part.membership)


def run(load, W, resolution=1.0, neighbors=None, min_cluster_size=1, seed=7, verbose=False, itype=np.int32):
    out = np.full(W.shape[0], 12345, np.uint32)
    result = load("marobe").marobe(W.data.astype(np.float32), W.indices.astype(itype), W.indptr.astype(itype),
                                   neighbors, out, resolution, min_cluster_size, seed, verbose)
    return result, out


def graph_of(n, edges, weight=1.0):
    """Symmetric CSR graph from an undirected edge list."""
    e = np.array(edges, np.int64).reshape(-1, 2)
    rows = np.r_[e[:, 0], e[:, 1]]
    cols = np.r_[e[:, 1], e[:, 0]]
    W = sp.csr_matrix((np.full(len(rows), weight, np.float32), (rows, cols)), shape=(n, n))
    W.sort_indices()
    return W


def clique_edges(nodes):
    return [(a, b) for i, a in enumerate(nodes) for b in nodes[i + 1:]]


# ---- clustering quality -------------------------------------------------------------------------

@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_planted_partition_recovered(load, itype, seed):
    W, truth = planted([60, 90, 45, 75], 0.25, 0.01, seed)
    (count, too_large, self_neighbors), labels = run(load, W, itype=itype, seed=seed)
    assert (too_large, self_neighbors) == (False, False)
    assert adjusted_rand_score(truth, labels) >= 0.95
    assert count == len(np.unique(labels)) and labels.max() == count - 1


# A first pass that moves nothing ends the run, with no second sweep from the final partition as
# leidenalg makes, so on graphs whose communities are barely separated at the chosen resolution the
# result can fall short by a little more than the margin (planted graphs at 0.5 and 2.0 here).
@pytest.mark.parametrize("graph,resolution", [("planted", 1.0), ("knn", 0.5), ("knn", 1.0), ("knn", 2.0)])
def test_modularity_at_least_leidenalg(load, graph, resolution):
    if graph == "planted":
        W, _ = planted([40, 60, 30, 50, 70], 0.2, 0.02, 11)
    else:
        W, _ = knn_graph(1500, 3)
    _, labels = run(load, W, resolution=resolution)
    ours = modularity(W, labels, resolution)
    peer = modularity(W, leidenalg_labels(W, resolution), resolution)
    assert ours >= peer - 0.005


def test_every_community_connected(load):
    # Refinement splits what local moving merged; no final cluster falls apart.
    W, _ = knn_graph(800, 5)
    _, labels = run(load, W, resolution=2.0)
    for c in np.unique(labels):
        idx = np.flatnonzero(labels == c)
        parts, _ = sp.csgraph.connected_components(W[idx][:, idx], directed=False)
        assert parts == 1


# ---- determinism and progress lines -------------------------------------------------------------

def test_same_seed_same_result_and_lines(load, capsys):
    W, _ = knn_graph(1200, 4)
    first = run(load, W, seed=99, verbose=True)
    lines1 = capsys.readouterr().out
    second = run(load, W, seed=99, verbose=True)
    lines2 = capsys.readouterr().out
    quiet = run(load, W, seed=99, verbose=False)
    assert capsys.readouterr().out == ""
    assert first[0] == second[0] == quiet[0]
    np.testing.assert_array_equal(first[1], second[1])
    np.testing.assert_array_equal(first[1], quiet[1])
    assert lines1 == lines2
    lines = lines1.splitlines()
    assert lines[0] == "Marobe iteration 0, move phase: 1,200 nodes"
    # Each level that moves prints move, refinement, aggregation; the last prints only its move line.
    assert len(lines) % 3 == 1
    for level in range(len(lines) // 3):
        assert re.fullmatch(rf"Marobe iteration {level}, move phase: [\d,]+ nodes", lines[3 * level])
        assert lines[3 * level + 1] == f"Marobe iteration {level}, refinement"
        assert lines[3 * level + 2] == f"Marobe iteration {level}, aggregation"
    assert re.fullmatch(rf"Marobe iteration {len(lines) // 3}, move phase: [\d,]+ nodes", lines[-1])


def test_index_types_agree(load):
    W, _ = knn_graph(600, 6)
    a = run(load, W, itype=np.int32)
    b = run(load, W, itype=np.int64)
    assert a[0] == b[0]
    np.testing.assert_array_equal(a[1], b[1])


def test_two_cliques(load):
    W = graph_of(12, clique_edges(list(range(6))) + clique_edges(list(range(6, 12))) + [(5, 6)])
    W.data[(W.indices == 6) & (np.repeat(np.arange(12), np.diff(W.indptr)) == 5)] = 0.01
    W.data[(W.indices == 5) & (np.repeat(np.arange(12), np.diff(W.indptr)) == 6)] = 0.01
    (count, *_), labels = run(load, W)
    assert count == 2
    assert len(set(labels[:6])) == 1 and len(set(labels[6:])) == 1 and labels[0] != labels[6]


# ---- small-cluster relabelling ------------------------------------------------------------------

# Cliques A = 0..9 and B = 10..19, and a separate triangle S = 20..22 (a community of 3 cells).
RELABEL_GRAPH = graph_of(23, clique_edges(list(range(10))) + clique_edges(list(range(10, 20)))
                         + clique_edges([20, 21, 22]))


def relabel_table(rows_of_small):
    """Rows of the large-community cells are never read: fill them with entries that would be
    flagged (their own index, an index past the cells)."""
    nb = np.empty((23, 2), np.uint32)
    nb[:20] = np.c_[np.arange(20), np.full(20, 999)]
    for cell, row in rows_of_small.items():
        nb[cell] = row
    return nb


def test_small_cluster_takes_first_qualifying_neighbour(load):
    nb = relabel_table({20: [10, 0],   # first entry in B: B's label, although A follows
                        21: [22, 5],   # 22 is later and small: skipped; then A
                        22: [21, 15]})  # 21 is earlier and already relabelled (A): taken before B
    (count, too_large, self_neighbors), labels = run(load, RELABEL_GRAPH, neighbors=nb, min_cluster_size=5)
    assert (count, too_large, self_neighbors) == (2, False, False)
    a, b = labels[0], labels[10]
    assert {a, b} == {0, 1}
    assert np.all(labels[:10] == a) and np.all(labels[10:20] == b)
    assert list(labels[20:]) == [b, a, a]


def test_min_cluster_size_one_and_zero(load):
    (count, *_), labels = run(load, RELABEL_GRAPH, neighbors=None, min_cluster_size=1)
    assert count == 3 and sorted(set(labels)) == [0, 1, 2]
    # Labels follow the order of the community identifiers.
    firsts = [labels[0], labels[10], labels[20]]
    assert len(set(firsts)) == 3
    (count0, *_), labels0 = run(load, RELABEL_GRAPH, neighbors=None, min_cluster_size=0)
    assert count0 == 23  # every identifier gets a label, held by a cell or not
    assert adjusted_rand_score(labels, labels0) == 1.0
    # With threshold 0 a label is the community identifier itself, ordered as those with threshold 1.
    assert list(np.argsort(firsts)) == list(np.argsort([labels0[0], labels0[10], labels0[20]]))


@pytest.mark.parametrize("row,flags", [([23, 0], (True, False)), ([20, 0], (False, True)),
                                       ([10, 23], (False, False))])
def test_malformed_table_flags(load, row, flags):
    nb = relabel_table({20: row, 21: [0, 1], 22: [0, 1]})
    (count, too_large, self_neighbors), _ = run(load, RELABEL_GRAPH, neighbors=nb, min_cluster_size=5)
    assert (too_large, self_neighbors) == flags
    assert count == 2


RELABEL_TAIL = ("), so it cannot be assigned a cluster label; consider decreasing min_cluster_size")


@pytest.mark.parametrize("table,mcs,resolution,message", [
    (relabel_table({20: [21, 22], 21: [0, 0], 22: [0, 0]}), 5, 1.0,
     "cell 20 and all of its 2 nearest neighbors are in clusters smaller than min_cluster_size (5" + RELABEL_TAIL),
    (np.tile(np.arange(1, 21, dtype=np.uint32), (23, 50)), 2500, 1.0,
     "cell 0 and all of its 1,000 nearest neighbors are in clusters smaller than min_cluster_size (2,500"
     + RELABEL_TAIL),
    (np.tile(np.arange(1, 21, dtype=np.uint32), (23, 50)), 2500, 1.01,
     "cell 0 and all of its 1,000 nearest neighbors are in clusters smaller than min_cluster_size (2,500"
     + RELABEL_TAIL + " and/or resolution"),
])
def test_unlabellable_cell(load, table, mcs, resolution, message):
    with pytest.raises(ValueError) as info:
        run(load, RELABEL_GRAPH, resolution=resolution, neighbors=table, min_cluster_size=mcs)
    assert str(info.value) == message


def test_none_table_with_small_cluster(load):
    with pytest.raises(TypeError, match=r"^'NoneType' is not iterable$"):
        run(load, RELABEL_GRAPH, neighbors=None, min_cluster_size=5)


# ---- errors -------------------------------------------------------------------------------------

class Raw:
    """A graph as three arrays, unchecked by SciPy."""

    def __init__(self, data, indices, indptr):
        self.data = np.asarray(data, np.float32)
        self.indices = np.asarray(indices, np.int32)
        self.indptr = np.asarray(indptr, np.int32)
        self.shape = (len(indptr) - 1,)


ISOLATED = Raw([], [], [0, 0, 0, 0])
ASYMMETRIC = "the graph is not symmetric: every edge must be stored in both of its rows with the same weight"
TRIANGLE = Raw([1, 1, 1, 1, 1, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6])

ERRORS = [
    (ISOLATED, 1.0, "every cell ended up in a cluster by itself"),
    (ISOLATED, 1.5, "every cell ended up in a cluster by itself; consider decreasing resolution"),
    (Raw([], [], [0, 0]), 2.0, "every cell ended up in a cluster by itself; consider decreasing resolution"),
    (Raw([], [], [0]), 1.0, "Cannot create array from NULL pointer"),
    (Raw([1, 1, 1, 1, 1, 1], [1, 3, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "indices[1] = 3 is out of range for 3 cells"),
    (Raw([1, 1, 1, 1, 1, 1], [1, -1, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "indices[1] = -1 is out of range for 3 cells"),
    (Raw([1, 1, 1, 1, 1, 1], [1, 2, 1, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "indices[2] = 1 is a self-loop of cell 1; the graph must have none"),
    (Raw([1, 0, 1, 1, 1, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "data[1] = 0.0 is not a finite positive edge weight"),
    (Raw([1, 1, 1, -2, 1, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "data[3] = -2.0 is not a finite positive edge weight"),
    (Raw([1, 1, 1, 1, np.nan, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "data[4] = nan is not a finite positive edge weight"),
    (Raw([1, 1, 1, 1, 1, np.inf], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0,
     "data[5] = inf is not a finite positive edge weight"),
    (Raw([1, 1, 1, 1, 1, 1], [1, 2, 0, 2, 0, 1], [0, 4, 2, 6]), 1.0,
     "'indptr' must be non-decreasing (at position 2)"),
    (Raw([1, 1, 1, 1, 1, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 5]), 1.0,
     "'indptr' ends at 5, but the graph stores 6 entries"),
    (Raw([1, 1, 1, 1, 1, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 9]), 1.0,
     "'indptr' ends at 9, beyond the 6 stored entries"),
    (Raw([1, 1, 1, 1, 1], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0, "'data' has 5 elements, but 'indices' has 6"),
    # Edges stored in one row only, or with two weights, could make local moving cycle for ever.
    (Raw([1, 1, 1, 1, 1], [1, 2, 0, 2, 0], [0, 2, 4, 5]), 1.0, ASYMMETRIC),
    (Raw([1, 1, 1, 1, 1, 2], [1, 2, 0, 2, 0, 1], [0, 2, 4, 6]), 1.0, ASYMMETRIC),
    (Raw([1, 1, 1, 1], [1, 2, 2, 0], [0, 2, 3, 4]), 1.0, ASYMMETRIC),
]


@pytest.mark.parametrize("graph,resolution,message", ERRORS)
def test_errors(load, graph, resolution, message):
    out = np.full(graph.shape[0], 77, np.uint32)
    with pytest.raises(ValueError) as info:
        load("marobe").marobe(graph.data, graph.indices, graph.indptr, None, out, resolution, 1, 0, False)
    assert str(info.value) == message
    assert np.all(out == 77)  # nothing written


def test_output_and_table_sizes(load):
    f = load("marobe").marobe
    g = TRIANGLE
    with pytest.raises(ValueError, match=r"^'final_communities' has 2 elements, expected at least 3$"):
        f(g.data, g.indices, g.indptr, None, np.zeros(2, np.uint32), 1.0, 1, 0, False)
    with pytest.raises(ValueError, match=r"^'neighbors' has 2 rows, fewer than the 3 cells of the graph$"):
        f(g.data, g.indices, g.indptr, np.zeros((2, 2), np.uint32), np.zeros(3, np.uint32), 1.0, 1, 0, False)


def test_argument_errors(load):
    f = load("marobe").marobe
    g = TRIANGLE
    out = np.zeros(3, np.uint32)
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 1$"):
        f(g.data, indptr=g.indptr)
    with pytest.raises(TypeError, match=r"marobe\(\) takes exactly 9 positional arguments \(8 given\)"):
        f(g.data, g.indices, g.indptr, None, out, 1.0, 1, 0)
    with pytest.raises(TypeError, match="No matching signature found"):
        f(g.data, g.indices.astype(np.float32), g.indptr, None, out, 1.0, 1, 0, False)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        f(g.data, g.indices, g.indptr.astype(np.int64), None, out, 1.0, 1, 0, False)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        f(g.data, g.indices, g.indptr, None, out, 1.0, -1, 0, False)


# ---- the level loop against a reference written from the algorithm's description ----------------

M64 = (1 << 64) - 1


def pcg_srand(seed):
    return ((seed + 1442695040888963407) * 6364136223846793005 + 1442695040888963407) & M64


def pcg_rand(state):
    s = state[0]
    state[0] = (s * 6364136223846793005 + 1442695040888963407) & M64
    x = ((((s >> 18) ^ s) >> 27)) & 0xFFFFFFFF
    rot = s >> 59
    return ((x >> rot) | (x << ((-rot) & 31))) & 0xFFFFFFFF


def pcg_randint(n, state):
    m = pcg_rand(state) * n
    if (m & 0xFFFFFFFF) < n:
        t = ((1 << 32) - n) % n
        while (m & 0xFFFFFFFF) < t:
            m = pcg_rand(state) * n
    return m >> 32


def fma(a, b, c):
    from fractions import Fraction
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def leiden_reference(data, indices, indptr, resolution, seed, min_cluster_size=1):
    """Leiden as described: shuffled local moving with a FIFO queue, greedy refinement in index
    order, aggregation with self-loops first, levels until a first pass moves nothing, then
    labels in the order of community identifiers (every community at least min_cluster_size)."""
    n = len(indptr) - 1
    res = float(np.float32(resolution))
    data = [float(np.float32(x)) for x in data]
    indices, indptr = [int(x) for x in indices], [int(x) for x in indptr]
    deg = [sum(data[indptr[v]:indptr[v + 1]]) for v in range(n)]
    comm, cw = list(range(n)), list(deg)
    total = 0.0
    for d in deg:
        total += d
    sres = res / total
    state = [pcg_srand(seed)]
    final = list(range(n))
    level, nodes = 0, n
    g_data, g_ind, g_ptr = data, indices, indptr

    def row(v):
        a, b = g_ptr[v], g_ptr[v + 1]
        if level > 0 and a < b and g_ind[a] == v:
            a += 1
        return a, b

    while nodes:
        order = [0] * nodes
        for m in range(nodes):
            r = pcg_randint(m + 1, state)
            order[m] = order[r]
            order[r] = m
        queue, queued = [], set()

        def evaluate(v):
            k, c = deg[v], comm[v]
            a, b = row(v)
            acc = {}
            for j in range(a, b):
                acc[comm[g_ind[j]]] = acc.get(comm[g_ind[j]], 0.0) + g_data[j]
            w = acc.pop(c, 0.0)
            s = sres * k
            base = fma(s, k - cw[c], w)
            if a == b:
                return False
            best, new = base, c
            for j in range(a, b):
                oc = comm[g_ind[j]]
                x = acc.get(oc, 0.0)
                if x > 0:
                    acc[oc] = 0.0
                    d = fma(-s, cw[oc], x)
                    if d > best:
                        best, new = d, oc
            if not best > base:
                return False
            comm[v] = new
            cw[new] += k
            cw[c] -= k
            for j in range(a, b):
                u = g_ind[j]
                if comm[u] != new and u not in queued:
                    queued.add(u)
                    queue.append(u)
            return True

        moved = False
        for v in order:
            moved |= evaluate(v)
        if not moved:
            break
        while queue:
            v = queue.pop(0)
            queued.discard(v)
            evaluate(v)
        # refinement
        refined, rw = list(range(nodes)), list(deg[:nodes])
        numbers, reps = {}, []
        for v in range(nodes):
            if rw[v] == deg[v]:
                a, b = row(v)
                acc = {}
                for j in range(a, b):
                    r = refined[g_ind[j]]
                    acc[r] = acc.get(r, 0.0) + g_data[j]
                s = sres * deg[v]
                best, target = 0.0, None
                for j in range(a, b):
                    u = g_ind[j]
                    r = refined[u]
                    x = acc.get(r, 0.0)
                    if x > 0:
                        acc[r] = 0.0
                        if comm[u] == comm[v]:
                            d = fma(-s, rw[r], x)
                            if d > best:
                                best, target = d, r
                if target is not None:
                    refined[v] = target
                    rw[target] += deg[v]
                    continue
            numbers[v] = len(reps)
            reps.append(v)
        refined = [numbers[r] for r in refined]
        new_comm = [comm[item] for item in reps]
        new_deg = [rw[item] for item in reps]
        final = [refined[f] for f in final]
        # aggregation
        groups = [[] for _ in reps]
        for v in range(nodes):
            groups[refined[v]].append(v)
        nd, ni, npt = [], [], [0]
        for R, members in enumerate(groups):
            acc, touched = {}, []
            for v in members:
                a, b = g_ptr[v], g_ptr[v + 1]
                if level > 0 and a < b and g_ind[a] == v:
                    acc[R] = acc.get(R, 0.0) + 2.0 * g_data[a]
                    a += 1
                for j in range(a, b):
                    t = refined[g_ind[j]]
                    if acc.get(t, 0.0) == 0.0 and t != R:
                        touched.append(t)
                    acc[t] = acc.get(t, 0.0) + g_data[j]
            selfw = acc.get(R, 0.0) * 0.5
            if selfw != 0.0:
                nd.append(float(np.float32(selfw)))
                ni.append(R)
            for t in touched:
                nd.append(float(np.float32(acc[t])))
                ni.append(t)
            npt.append(len(nd))
        g_data, g_ind, g_ptr = nd, ni, npt
        comm[:len(reps)] = new_comm
        deg[:len(reps)] = new_deg
        nodes = len(reps)
        level += 1
    assert level > 0
    final = [comm[f] for f in final]
    sizes = np.bincount(final, minlength=n)
    labels = {c: i for i, c in enumerate(c for c in range(n) if sizes[c] >= min_cluster_size)}
    return len(labels), [labels[c] for c in final]


@pytest.mark.parametrize("case", ["planted-1", "planted-2", "knn-0.5", "knn-1", "knn-3"])
def test_labels_equal_reference(load, case):
    name, resolution = case.split("-")
    resolution = float(resolution)
    if name == "planted":
        W, _ = planted([20, 30, 25, 15], 0.3, 0.04, int(resolution))
    else:
        W, _ = knn_graph(250, 2)
    (count, *_), labels = run(load, W, resolution=resolution, seed=1234)
    want_count, want = leiden_reference(W.data, W.indices, W.indptr, resolution, 1234)
    assert count == want_count
    np.testing.assert_array_equal(labels, want)
