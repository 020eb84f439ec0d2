"""embed: module frame, neighbour-table checks, PaCMAP pair selection, per-cell lists, gradients,
the Adam step and the pacmap driver."""

import numpy as np
import pytest

from embed_helpers import (M64, Stream, digits, knn_table, layout_arrays, preservation, run_layout)

THREADS = [0, 2, 3, 7, 1000]


@pytest.fixture
def e(load):
    return load("embed")


def small_data(n=40, d=5, seed=1):
    rng = np.random.default_rng(seed)
    pcs = rng.normal(size=(n, d)).astype(np.float32)
    nb, dist = knn_table(pcs, 8)
    return pcs, nb, dist


# ---- module --------------------------------------------------------------------------------------

def test_functions_registered_in_order(e):
    names = [k for k in vars(e) if not k.startswith("_")]
    assert names == ["sample_mid_near_pairs", "pacmap", "localmap", "umap_fuzzy_weights", "umap_optimize"]


# ---- neighbour-table checks ----------------------------------------------------------------------

PAC_END = (". This may happen if you subset this DozavuReza dataset between neighbors() and pacmap(); if so, make "
           "sure to run neighbors() after, not before, subsetting.")
LOC_END = PAC_END.replace("pacmap()", "localmap()")


def self_message(key):
    return (f"some nearest-neighbor indices in obsm[{key}] indicate that a cell is its own neighbor, i.e. "
            f"obsm[{key}][i, j] == i for some i and j. This may happen if you created obsm[{key}] manually rather "
            "than following the recommended approach of running neighbors().")


def table(n, K=6):
    nb = (np.arange(n)[:, None] + 1 + np.arange(K)[None, :]) % n
    dist = np.tile(np.arange(1, K + 1, dtype=np.float32) ** 2, (n, 1))
    return np.ascontiguousarray(nb, np.uint32), dist


def too_large(nb):
    nb = nb.copy()
    nb[0, 2] = len(nb)
    return nb


def self_entry(nb):
    nb = nb.copy()
    nb[5, 1] = 5
    return nb


def both_self_first(nb):
    nb = nb.copy()
    nb[1, 0] = 1
    nb[7, 3] = len(nb) + 3
    return nb


@pytest.mark.parametrize("fn, key, fault, threads, message", [
    ("pacmap", "neighbors", too_large, 1,
     "some nearest-neighbor indices in obsm['neighbors'] are >= the total number of cells, 20" + PAC_END),
    ("localmap", "neighbors", too_large, 3,
     "some nearest-neighbor indices in obsm['neighbors'] are >= the total number of cells, 20" + LOC_END),
    ("pacmap", None, too_large, 2,
     "some nearest-neighbor indices in obsm[None] are >= the total number of cells, 20" + PAC_END),
    ("pacmap", "nbrs", self_entry, 1, self_message("'nbrs'")),
    ("localmap", None, self_entry, 4, self_message("None")),
    ("pacmap", "it's", self_entry, 1, self_message('"it\'s"')),
    # one thread stops at the first fault, in row order
    ("pacmap", "neighbors", both_self_first, 1, self_message("'neighbors'")),
])
def test_table_check_messages(e, fn, key, fault, threads, message):
    n = 20
    pcs = np.random.default_rng(0).normal(size=(n, 3)).astype(np.float32)
    nb, dist = table(n)
    a = layout_arrays(n, 4, 2, 3)
    md = 1.0 if fn == "localmap" else None
    with pytest.raises(ValueError) as info:
        run_layout(getattr(e, fn), pcs, fault(nb), dist, k=4, m=2, f=3, key=key, num_threads=threads,
                   max_distance=md, arrays=a)
    assert str(info.value) == message
    assert info.value.args == (message,)
    # nothing after the pair selection was written
    for name in ["mid_near_pairs", "further_pairs", "embedding", "momentum", "velocity", "gradients"]:
        assert not a[name].any(), name


def test_table_check_groups_the_row_count(e):
    n = 1_234_567
    pcs = np.zeros((n, 2), np.float32)
    nb = np.zeros((n, 6), np.uint32)
    nb[0, 0] = n
    dist = np.ones((n, 6), np.float32)
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=1, m=0, f=0, phases=(0, 0, 0))
    assert str(info.value) == ("some nearest-neighbor indices in obsm['neighbors'] are >= the total number of cells, "
                               "1,234,567" + PAC_END)


def test_several_threads_report_the_too_large_entry_when_reached(e):
    n = 20
    pcs = np.zeros((n, 2), np.float32)
    nb, dist = table(n)
    with pytest.raises(ValueError, match="are >= the total number of cells"):
        run_layout(e.pacmap, pcs, both_self_first(nb), dist, k=4, m=2, f=3, num_threads=20)


def test_key_must_be_exactly_str(e):
    class Key(str):
        pass
    pcs, nb, dist = small_data()
    with pytest.raises(TypeError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=3, key=Key("neighbors"))
    assert str(info.value) == "Argument 'neighbors_key' has incorrect type (expected str, got Key)"


# ---- pair selection ------------------------------------------------------------------------------

def neighbor_reference(nb, dist, k):
    d = dist.astype(np.float32)
    sigma = ((np.sqrt(d[:, 3]) + np.sqrt(d[:, 4])) + np.sqrt(d[:, 5])) * np.float32(0.33333334)
    sigma = np.where(sigma >= 1e-10, sigma, np.float32(1e-10)).astype(np.float32)
    keys = d / sigma[nb.astype(np.int64)]
    order = np.argsort(keys, axis=1, kind="stable")[:, :k]
    return sigma, np.take_along_axis(nb, order, 1)


def mid_near_reference(X, m, seed):
    n = len(X)
    out = np.zeros((n, m), np.uint32)
    for i in range(n):
        st = Stream((seed + i) & M64)
        for slot in range(m):
            sampled = []
            for _ in range(6):
                while True:
                    c = st.randint(n)
                    if c != i and c not in sampled and c not in out[i, :slot].tolist():
                        break
                sampled.append(c)
            best = [(np.float32(3.4028235e38), None), (np.float32(3.4028235e38), None)]
            for c in sampled:
                diff = X[i] - X[c]
                dd = diff[0] * diff[0]
                for p in range(1, X.shape[1]):
                    dd = np.float32(dd + diff[p] * diff[p])
                if dd < best[0][0]:
                    best = [(dd, c), best[0]]
                elif dd < best[1][0]:
                    best[1] = (dd, c)
            out[i, slot] = best[1][1]
    return out


def further_reference(neighbor_pairs, f, seed):
    n = len(neighbor_pairs)
    out = np.zeros((n, f), np.uint32)
    for i in range(n):
        st = Stream((seed + i) & M64)
        for j in range(f):
            while True:
                c = st.randint(n)
                if c != i and c not in neighbor_pairs[i].tolist() and c not in out[i, :j].tolist():
                    break
            out[i, j] = c
    return out


@pytest.mark.parametrize("threads", [1, 3])
def test_pairs_match_references(e, threads):
    pcs, nb, dist = small_data(n=40)
    k, m, f, seed = 4, 3, 6, 12345
    a = run_layout(e.pacmap, pcs, nb, dist, k=k, m=m, f=f, seed=seed, phases=(0, 0, 0), num_threads=threads)
    sigma, pairs = neighbor_reference(nb, dist, k)
    np.testing.assert_array_equal(a["average_distances"], sigma)
    np.testing.assert_array_equal(a["neighbor_pairs"], pairs)
    np.testing.assert_array_equal(a["mid_near_pairs"], mid_near_reference(pcs, m, seed))
    further_seed = seed + ((len(pcs) * m) & 0xFFFFFFFF)
    np.testing.assert_array_equal(a["further_pairs"], further_reference(pairs, f, further_seed))


def test_neighbor_ties_go_to_the_earlier_column(e):
    n = 8
    nb, _ = table(n)
    dist = np.tile(np.array([1, 4, 4, 9, 9, 9], np.float32), (n, 1))  # every scale is exactly 3
    for k, expected in [(2, [1, 2]), (4, [1, 2, 3, 4])]:
        a = run_layout(e.pacmap, np.zeros((n, 2), np.float32), nb, dist, k=k, m=0, f=0, phases=(0, 0, 0))
        np.testing.assert_array_equal(a["average_distances"], np.full(n, 3, np.float32))
        row = a["neighbor_pairs"][0].tolist()
        assert sorted(row) == expected and row[0] == 1 and row[-1] == expected[-1]  # by ascending key


def test_zero_scale_becomes_the_floor(e):
    n = 8
    nb, _ = table(n)
    dist = np.tile(np.array([0, 0, 0, 0, 0, 0], np.float32), (n, 1))
    dist[:, 0] = 1
    a = run_layout(e.pacmap, np.zeros((n, 2), np.float32), nb, dist, k=2, m=0, f=0, phases=(0, 0, 0))
    np.testing.assert_array_equal(a["average_distances"], np.full(n, 1e-10, np.float32))


def test_rows_without_usable_candidates_name_the_cell_itself(e):
    # NaN and infinite keys never enter the heap; the slots they leave are self-pairs, not garbage.
    n = 10
    nb, dist = table(n, K=8)
    dist = dist.copy()
    dist[3, 4:] = np.nan
    dist[4, :] = np.inf
    a = run_layout(e.pacmap, np.ones((n, 2), np.float32), nb, dist, k=6, m=0, f=0, phases=(0, 0, 0),
                   fill=0xEEEE)
    assert a["neighbor_pairs"][4].tolist() == [4] * 6
    assert a["neighbor_pairs"][3].tolist()[4:] == [3, 3]
    assert (a["neighbor_pairs"] < n).all()


@pytest.mark.parametrize("threads", [0] + THREADS)
def test_mid_near_pairs_do_not_depend_on_threads(e, threads):
    X = np.random.default_rng(2).normal(size=(300, 7)).astype(np.float32)
    ref = np.zeros((300, 4), np.uint32)
    e.sample_mid_near_pairs(X, ref, 99, 1)
    out = np.zeros((300, 4), np.uint32)
    e.sample_mid_near_pairs(X, out, 99, threads)
    np.testing.assert_array_equal(out, ref)
    assert all(len(set(r)) == 4 and i not in r for i, r in enumerate(ref.tolist()))


def test_mid_near_pairs_read_only_X_and_seed_wrap(e):
    X = np.random.default_rng(3).normal(size=(30, 3)).astype(np.float32)
    X.flags.writeable = False
    out = np.zeros((30, 2), np.uint32)
    e.sample_mid_near_pairs(X, out, M64 - 5, 2)
    np.testing.assert_array_equal(out, mid_near_reference(X, 2, M64 - 5))


def test_mid_near_pairs_none_is_empty(e):
    e.sample_mid_near_pairs(None, None, 0, 1)
    e.sample_mid_near_pairs(np.zeros((5, 2), np.float32), np.zeros((5, 0), np.uint32), 0, 4)


@pytest.mark.parametrize("n, m, ok", [(9, 3, True), (8, 3, False), (6, 1, False), (7, 1, True)])
def test_mid_near_sampling_needs_enough_cells(e, n, m, ok):
    X = np.random.default_rng(4).normal(size=(n, 2)).astype(np.float32)
    out = np.zeros((n, m), np.uint32)
    if ok:
        e.sample_mid_near_pairs(X, out, 0, 2)
        assert all(len(set(r)) == m and i not in r for i, r in enumerate(out.tolist()))
    else:
        with pytest.raises(ValueError) as info:
            e.sample_mid_near_pairs(X, out, 0, 2)
        assert str(info.value) == f"{m} mid-near pairs per cell need at least {m + 6} cells, got {n}"


# ---- per-cell lists ------------------------------------------------------------------------------

def lists_reference(P):
    n = len(P)
    lists = [[] for _ in range(n)]
    for i in range(n):
        for p in P[i].tolist():
            lists[i].append(p)
            lists[p].append(i)
    indptr = np.zeros(n + 1, np.uint32)
    indptr[1:] = np.cumsum([len(x) for x in lists])
    return np.array([x for row in lists for x in row], np.uint32), indptr


@pytest.mark.parametrize("threads, match_parallel", [(1, True), (0, False), (2, False), (5, False)])
def test_per_cell_lists(e, threads, match_parallel):
    pcs, nb, dist = small_data(n=30)
    a = run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(0, 0, 0), num_threads=threads,
                   match_parallel=match_parallel)
    for kind in ["neighbor", "mid_near", "further"]:
        ind, ptr = lists_reference(a[f"{kind}_pairs"])
        np.testing.assert_array_equal(a[f"{kind}_pair_indptr"], ptr)
        np.testing.assert_array_equal(a[f"{kind}_pair_indices"], ind)


def test_dense_path_leaves_the_lists_alone_and_spare_elements(e):
    pcs, nb, dist = small_data(n=30)
    a = run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(2, 2, 2), fill=7)
    for kind in ["neighbor", "mid_near", "further"]:
        assert (a[f"{kind}_pair_indices"] == 7).all() and (a[f"{kind}_pair_indptr"] == 7).all()
    # longer index arrays: zeroed beyond the lists with two or more threads, kept with one
    for threads, spare in [(1, 9), (2, 0)]:
        arrays = layout_arrays(30, 4, 2, 5)
        arrays["further_pair_indices"] = np.full(2 * 30 * 5 + 4, 9, np.uint32)
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(0, 0, 0), num_threads=threads,
                   match_parallel=True, arrays=arrays)
        assert (arrays["further_pair_indices"][-4:] == spare).all()


# ---- gradients and Adam --------------------------------------------------------------------------

def gradient_reference(Y, nn, mn, fp, w_nn, w_mn, half_max_distance=None):
    Y = Y.astype(np.float64)
    g = np.zeros_like(Y)
    n = len(Y)
    for P, kind in [(nn, "nn"), (mn, "mn"), (fp, "fp")]:
        i = np.repeat(np.arange(n), P.shape[1])
        j = P.ravel().astype(np.int64)
        d = Y[i] - Y[j]
        d2 = (d ** 2).sum(1)
        if kind == "nn":
            c = 20 * w_nn / (11 + d2) ** 2
            if half_max_distance is not None:
                c = c * half_max_distance / np.sqrt(1 + d2)
        elif kind == "mn":
            c = 20000 * w_mn / (10001 + d2) ** 2
        else:
            c = -2 / (2 + d2) ** 2
        np.add.at(g, i, c[:, None] * d)
        np.add.at(g, j, -c[:, None] * d)
    return g


def schedule(i, p1, p2):
    if i < p1:
        t = i / p1
        return 2.0, (1 - t) * 1000 + t * 3
    if i < p1 + p2:
        return 3.0, 3.0
    return 1.0, 0.0


def layout_reference(pcs, a, phases, lr, max_distance=None):
    """The optimisation in double precision from the pairs the call chose (no resampling)."""
    p1, p2, p3 = phases
    Y = pcs[:, :2].astype(np.float64) * 0.01
    m = np.zeros_like(Y)
    v = np.zeros_like(Y)
    g = None
    for i in range(p1 + p2 + p3):
        w_nn, w_mn = schedule(i, p1, p2)
        local = max_distance is not None and i >= p1 + p2
        g = gradient_reference(Y, a["neighbor_pairs"], a["mid_near_pairs"], a["further_pairs"], w_nn, w_mn,
                               max_distance / 2 if local else None)
        m = 0.1 * g + 0.9 * m
        v = 0.001 * g * g + 0.999 * v
        t = i + 1
        step = lr * np.sqrt(1 - 0.999 ** t) / (1 - 0.9 ** t)
        Y = Y - step * m / (np.sqrt(v) + 1e-7)
    return Y, m, v, g


@pytest.mark.parametrize("threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_gradient_of_one_iteration(e, threads, match_parallel):
    pcs, nb, dist = small_data(n=40)
    pcs = pcs * 100  # a spread-out start, so that every term matters
    a = run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(1, 0, 0), lr=0.5, num_threads=threads,
                   match_parallel=match_parallel)
    Y, m, v, g = layout_reference(pcs, a, (1, 0, 0), 0.5)
    np.testing.assert_allclose(a["gradients"], g, rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(a["momentum"], m, rtol=1e-4, atol=1e-8)
    np.testing.assert_allclose(a["velocity"], v, rtol=1e-3, atol=1e-12)
    np.testing.assert_allclose(a["embedding"], Y, rtol=1e-5, atol=1e-5)


def test_phase_schedule_against_reference(e):
    # p1 = 4, p2 = 0, p3 = 2: mid-near weights 1000, 750.75, 501.5, 252.25, then 0.
    pcs, nb, dist = small_data(n=40)
    pcs = pcs * 100
    a = run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(4, 0, 2), lr=0.5, num_threads=2)
    Y, m, v, g = layout_reference(pcs, a, (4, 0, 2), 0.5)
    np.testing.assert_allclose(a["gradients"], g, rtol=1e-3, atol=1e-6)
    np.testing.assert_allclose(a["embedding"], Y, rtol=1e-4, atol=1e-4)


def test_dense_and_per_cell_gradients_agree_to_rounding(e):
    pcs, nb, dist = digits()
    kw = dict(k=10, m=5, f=20, phases=(1, 0, 0))
    dense = run_layout(e.pacmap, pcs, nb, dist, **kw)
    pull = run_layout(e.pacmap, pcs, nb, dist, match_parallel=True, **kw)
    np.testing.assert_allclose(dense["gradients"], pull["gradients"], rtol=1e-5, atol=1e-6)
    assert not np.array_equal(dense["gradients"], pull["gradients"])  # two summation orders


def test_first_adam_step(e):
    # From zero moments the step is defined in single precision with one double-precision update.
    pcs, nb, dist = small_data(n=40)
    pcs = pcs * 100
    a = run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(1, 0, 0), lr=0.25)
    f32 = np.float32
    g = a["gradients"]
    m = (g - f32(0)) * (f32(1) - f32(0.9))
    v = (g * g - f32(0)) * (f32(1) - f32(0.999))
    step = f32(np.sqrt(1 - float(f32(0.999))) * float(f32(0.25)) / (1 - float(f32(0.9))))
    start = (pcs[:, :2].astype(np.float64) * 0.01).astype(np.float32)
    y = (start.astype(np.float64) - (step * m).astype(np.float64) / (np.sqrt(v).astype(np.float64) + 1e-7))
    np.testing.assert_array_equal(a["momentum"], m)
    np.testing.assert_array_equal(a["velocity"], v)
    np.testing.assert_array_equal(a["embedding"], y.astype(np.float32))
    # for a gradient of 1 the move is 0.9999968 x learning_rate against its sign
    m1, v1 = f32(1) - f32(0.9), f32(1) - f32(0.999)
    move = float(step * m1) / (float(np.sqrt(v1)) + 1e-7)
    assert abs(move / 0.25 - 0.9999968) < 5e-7


def test_no_neighbor_pairs(e):
    # One thread has no key buffer to work with; a team has nothing to choose and goes on.
    pcs, nb, dist = small_data(n=12)
    pcs = pcs * 100
    with pytest.raises(ValueError):
        run_layout(e.pacmap, pcs, nb, dist, k=0, m=2, f=5, num_threads=1)
    two = run_layout(e.pacmap, pcs, nb, dist, k=0, m=2, f=5, phases=(1, 0, 0), num_threads=2)
    assert two["neighbor_pair_indptr"].tolist() == [0] * 13
    Y, _, _, g = layout_reference(pcs, two, (1, 0, 0), 1.0)
    np.testing.assert_allclose(two["gradients"], g, rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(two["embedding"], Y, rtol=1e-5, atol=1e-5)
    many = [run_layout(e.pacmap, pcs, nb, dist, k=0, m=2, f=5, phases=(2, 2, 2), num_threads=t) for t in (2, 3, 12)]
    for other in many[1:]:
        for name, arr in many[0].items():
            np.testing.assert_array_equal(other[name], arr, err_msg=name)


# ---- the driver ----------------------------------------------------------------------------------

def test_no_iterations(e):
    pcs, nb, dist = small_data()
    a = run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(0, 0, 0), fill=5)
    np.testing.assert_array_equal(a["embedding"], (pcs[:, :2].astype(np.float64) * 0.01).astype(np.float32))
    assert not a["momentum"].any() and not a["velocity"].any()
    assert (a["gradients"] == 5).all()


def run_all(e, threads, match_parallel, seed=0, phases=(8, 8, 9)):
    pcs, nb, dist = small_data(n=120)
    return run_layout(e.pacmap, pcs, nb, dist, k=6, m=3, f=8, phases=phases, seed=seed, num_threads=threads,
                      match_parallel=match_parallel)


def test_per_cell_form_is_bit_identical_for_every_thread_count(e):
    ref = run_all(e, 1, True)
    for threads in THREADS:
        out = run_all(e, threads, False)
        for name, arr in ref.items():
            np.testing.assert_array_equal(out[name], arr, err_msg=f"{name} with {threads} threads")


def test_determinism_for_a_seed(e):
    for threads, mp in [(1, False), (3, False)]:
        a, b = run_all(e, threads, mp, seed=7), run_all(e, threads, mp, seed=7)
        for name in a:
            np.testing.assert_array_equal(a[name], b[name])
        c = run_all(e, threads, mp, seed=8)
        assert not np.array_equal(a["embedding"], c["embedding"])


def test_dense_and_per_cell_layouts_differ_only_by_rounding(e):
    a, b = run_all(e, 1, False, phases=(5, 0, 0)), run_all(e, 1, True, phases=(5, 0, 0))
    np.testing.assert_allclose(a["embedding"], b["embedding"], rtol=1e-4, atol=1e-5)


def short_rows(kind, n=200):
    """A spread-out start and a table some of whose rows cannot fill all k neighbour slots (the
    slots left name the cell itself): fewer columns than pairs, or NaN and infinite keys."""
    pcs = (np.random.default_rng(6).normal(size=(n, 5)) * 100).astype(np.float32)
    if kind == "more pairs than columns":
        nb, dist = knn_table(pcs, 6)
        return pcs, nb, dist, 8
    nb, dist = knn_table(pcs, 9)
    dist[3, 4:] = np.nan  # four usable candidates for six slots
    dist[10, :] = np.inf  # none
    dist[17, 2:] = np.nan
    return pcs, nb, dist, 6


PER_CELL_FORMS = [(1, True), (0, False), (2, False), (3, False)]


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("kind", ["more pairs than columns", "NaN and infinite keys"])
def test_short_rows_give_the_dense_layout_in_every_form(e, fn, kind):
    # Every array the caller passes holds 0xFFFFFFF0 beforehand: no list slot may be left unwritten.
    pcs, nb, dist, k = short_rows(kind)
    n = len(pcs)
    kw = dict(k=k, m=3, f=8, phases=(10, 10, 10), fill=0xFFFFFFF0,
              max_distance=3.0 if fn == "localmap" else None)
    dense = run_layout(getattr(e, fn), pcs, nb, dist, **kw)
    cells = np.arange(n)[:, None]
    assert (dense["neighbor_pairs"] == cells).sum() >= (2 * n if kind == "more pairs than columns" else 12)
    first = None
    for threads, match_parallel in PER_CELL_FORMS:
        out = run_layout(getattr(e, fn), pcs, nb, dist, num_threads=threads, match_parallel=match_parallel, **kw)
        np.testing.assert_array_equal(out["neighbor_pairs"], dense["neighbor_pairs"])
        for kind_ in ["neighbor", "mid_near", "further"]:
            ind, ptr = lists_reference(out[f"{kind_}_pairs"])
            np.testing.assert_array_equal(out[f"{kind_}_pair_indptr"], ptr)
            np.testing.assert_array_equal(out[f"{kind_}_pair_indices"], ind)
        np.testing.assert_allclose(out["embedding"], dense["embedding"], rtol=1e-4, atol=1e-4)
        if first is None:
            first = out
        for name, arr in first.items():
            np.testing.assert_array_equal(out[name], arr, err_msg=f"{name} with {threads} threads")


@pytest.mark.parametrize("kind", ["more pairs than columns", "NaN and infinite keys"])
@pytest.mark.parametrize("threads, match_parallel", [(1, False)] + PER_CELL_FORMS)
def test_short_rows_one_iteration_against_reference(e, kind, threads, match_parallel):
    pcs, nb, dist, k = short_rows(kind)
    a = run_layout(e.pacmap, pcs, nb, dist, k=k, m=3, f=8, phases=(1, 0, 0), lr=0.5, num_threads=threads,
                   match_parallel=match_parallel, fill=0xFFFFFFF0)
    Y, m, v, g = layout_reference(pcs, a, (1, 0, 0), 0.5)
    np.testing.assert_allclose(a["gradients"], g, rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(a["embedding"], Y, rtol=1e-5, atol=1e-5)


def test_one_cell_is_its_own_only_neighbour(e):
    with pytest.raises(ValueError, match="own neighbor"):
        run_layout(e.pacmap, np.ones((1, 2), np.float32), np.zeros((1, 6), np.uint32), np.ones((1, 6), np.float32),
                   k=1, m=0, f=0, num_threads=4)


@pytest.mark.parametrize("threads, match_parallel", [(1, True), (0, False), (2, False), (8, False)])
def test_two_cells_in_every_form(e, threads, match_parallel):
    # Each cell's table lists the other six times: one neighbour pair each, drawn together.
    pcs = np.array([[0, 0], [300, 400]], np.float32)
    nb = np.array([[1] * 6, [0] * 6], np.uint32)
    dist = np.ones((2, 6), np.float32)
    kw = dict(k=1, m=0, f=0, phases=(3, 3, 3), fill=0xFFFFFFF0)
    dense = run_layout(e.pacmap, pcs, nb, dist, **kw)
    out = run_layout(e.pacmap, pcs, nb, dist, num_threads=threads, match_parallel=match_parallel, **kw)
    assert out["neighbor_pairs"].tolist() == [[1], [0]]
    assert out["neighbor_pair_indptr"].tolist() == [0, 2, 4]
    assert out["neighbor_pair_indices"].tolist() == [1, 1, 0, 0]
    np.testing.assert_allclose(out["embedding"], dense["embedding"], rtol=1e-6, atol=1e-6)
    Y, _, _, _ = layout_reference(pcs, dense, (3, 3, 3), 1.0)
    np.testing.assert_allclose(dense["embedding"], Y, rtol=1e-5, atol=1e-5)


def test_empty_input(e):
    a = run_layout(e.pacmap, np.zeros((0, 2), np.float32), np.zeros((0, 6), np.uint32),
                   np.zeros((0, 6), np.float32), k=3, m=2, f=2, num_threads=4)
    assert a["embedding"].shape == (0, 2)


@pytest.mark.parametrize("threads, match_parallel", [(1, False), (1, True), (2, False)])
def test_a_constant_start_stays_put(e, threads, match_parallel):
    # Every pair has zero length: every term is finite and zero, so nothing moves.
    pcs, nb, dist = small_data()
    a = run_layout(e.pacmap, np.zeros_like(pcs), nb, dist, k=4, m=2, f=5, phases=(10, 10, 10), num_threads=threads,
                   match_parallel=match_parallel)
    for name in ["embedding", "gradients", "momentum", "velocity"]:
        assert not a[name].any(), name


def test_sample_mid_near_pairs_is_called_by_name(e, monkeypatch):
    calls = []
    original = e.sample_mid_near_pairs

    def spy(X, mid_near_pairs, seed, num_threads):
        calls.append((memoryview(X).readonly, memoryview(mid_near_pairs).readonly, seed, num_threads))
        original(X, mid_near_pairs, seed, num_threads)

    monkeypatch.setattr(e, "sample_mid_near_pairs", spy)
    pcs, nb, dist = small_data()
    run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(0, 0, 0), seed=11, num_threads=0)
    assert calls == [(True, False, 11, 0)]

    def broken(X, mid_near_pairs, seed, num_threads):
        np.asarray(mid_near_pairs)[3, 1] = 10 ** 6

    monkeypatch.setattr(e, "sample_mid_near_pairs", broken)
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(1, 1, 1))
    assert str(info.value) == "mid_near_pairs[3, 1] = 1,000,000 is out of range for 40 cells"

    monkeypatch.delattr(e, "sample_mid_near_pairs")
    with pytest.raises(NameError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(1, 1, 1))
    assert str(info.value) == "name 'sample_mid_near_pairs' is not defined"


def test_exception_from_mid_near_sampling_passes_through(e, monkeypatch):
    def fails(*args):
        raise KeyError("boom")
    monkeypatch.setattr(e, "sample_mid_near_pairs", fails)
    pcs, nb, dist = small_data()
    with pytest.raises(KeyError, match="boom"):
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5)


@pytest.mark.parametrize("threads, match_parallel", [(1, False), (1, True), (2, False)])
@pytest.mark.parametrize("target, cell, value, message", [
    ("neighbor_pairs", (2, 1), 0xFFFFFFF0, "neighbor_pairs[2, 1] = 4,294,967,280 is out of range for 40 cells"),
    ("neighbor_pairs", (39, 3), 40, "neighbor_pairs[39, 3] = 40 is out of range for 40 cells"),
    ("mid_near_pairs", (3, 1), 3, "mid_near_pairs[3, 1] = 3 pairs a cell with itself"),
    ("mid_near_pairs", (0, 0), 0, "mid_near_pairs[0, 0] = 0 pairs a cell with itself"),
])
def test_a_replaced_sampler_is_checked_after_it_returns(e, monkeypatch, threads, match_parallel, target, cell,
                                                        value, message):
    # Python code can write into any of the caller's arrays, not only the one it is given.
    pcs, nb, dist = small_data()
    a = layout_arrays(40, 4, 2, 5)
    original = e.sample_mid_near_pairs

    def writes_elsewhere(X, mid_near_pairs, seed, num_threads):
        original(X, mid_near_pairs, seed, num_threads)
        a[target][cell] = value

    monkeypatch.setattr(e, "sample_mid_near_pairs", writes_elsewhere)
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, arrays=a, num_threads=threads,
                   match_parallel=match_parallel)
    assert str(info.value) == message
    for name in ["further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "embedding", "momentum"]:
        assert not a[name].any(), name


@pytest.mark.parametrize("threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_a_replaced_sampler_may_rewrite_pairs_in_range(e, monkeypatch, threads, match_parallel):
    # Partners in range are taken as they are, a neighbour pair naming its own cell included.
    pcs, nb, dist = small_data()
    pcs = pcs * 100
    a = layout_arrays(40, 4, 2, 5)
    original = e.sample_mid_near_pairs

    def rewrites(X, mid_near_pairs, seed, num_threads):
        original(X, mid_near_pairs, seed, num_threads)
        a["neighbor_pairs"][2, 1] = 2
        a["neighbor_pairs"][5, 0] = 39

    monkeypatch.setattr(e, "sample_mid_near_pairs", rewrites)
    run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, phases=(1, 0, 0), lr=0.5, arrays=a, num_threads=threads,
               match_parallel=match_parallel)
    assert a["neighbor_pairs"][2, 1] == 2 and a["neighbor_pairs"][5, 0] == 39
    assert 2 not in a["further_pairs"][2] and 39 not in a["further_pairs"][5]
    if (threads, match_parallel) != (1, False):
        ind, ptr = lists_reference(a["neighbor_pairs"])
        np.testing.assert_array_equal(a["neighbor_pair_indices"], ind)
        np.testing.assert_array_equal(a["neighbor_pair_indptr"], ptr)
    Y, _, _, g = layout_reference(pcs, a, (1, 0, 0), 0.5)
    np.testing.assert_allclose(a["gradients"], g, rtol=1e-4, atol=1e-7)
    np.testing.assert_allclose(a["embedding"], Y, rtol=1e-5, atol=1e-5)


# ---- shapes and sizes ----------------------------------------------------------------------------

def bad_case(name, value):
    def edit(a, inputs):
        if name in a:
            a[name] = value
        else:
            inputs[name] = value
    return edit


@pytest.mark.parametrize("edit, threads, message", [
    (bad_case("embedding", np.zeros((40, 3), np.float32)), 1, "'embedding' has shape (40, 3), expected (40, 2)"),
    (bad_case("momentum", np.zeros((39, 2), np.float32)), 1, "'momentum' has shape (39, 2), expected (40, 2)"),
    (bad_case("gradients", None), 1, "'gradients' has shape (0, 0), expected (40, 2)"),
    (bad_case("average_distances", np.zeros(39, np.float32)), 1,
     "'average_distances' has 39 elements, expected at least 40"),
    (bad_case("further_pairs", np.zeros((41, 5), np.uint32)), 1, "'further_pairs' has 41 rows, expected 40"),
    (bad_case("nb", np.zeros((40, 5), np.uint32)), 1, "'distances' has shape (40, 8), expected (40, 5)"),
    (bad_case("nb", np.zeros((20, 8), np.uint32)), 1, "'neighbors' has 20 rows, expected 40"),
    (bad_case("pcs", np.zeros((40, 1), np.float32)), 1, "'PCs' has 1 columns, expected at least 2"),
    (bad_case("further_pair_indptr", np.zeros(40, np.uint32)), 2,
     "'further_pair_indptr' has 40 elements, expected at least 41"),
    (bad_case("neighbor_pair_indices", np.zeros(319, np.uint32)), 0,
     "'neighbor_pair_indices' has 319 elements, expected at least 320"),
])
def test_shape_checks(e, edit, threads, message):
    pcs, nb, dist = small_data()
    a = layout_arrays(40, 4, 2, 5)
    inputs = dict(pcs=pcs, nb=nb, dist=dist)
    edit(a, inputs)
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, inputs["pcs"], inputs["nb"], inputs["dist"], k=4, m=2, f=5, arrays=a,
                   num_threads=threads)
    assert str(info.value) == message


def test_short_tables_and_too_few_cells_are_refused(e):
    pcs, nb, dist = small_data(n=12)
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, pcs, nb[:, :5].copy(), dist[:, :5].copy(), k=4, m=2, f=5)
    assert str(info.value) == "'neighbors' has 5 columns; the scale of each cell needs at least 6"
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=7, f=5)
    assert str(info.value) == "7 mid-near pairs per cell need at least 13 cells, got 12"
    with pytest.raises(ValueError) as info:
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=8, num_threads=3)
    assert str(info.value) == "4 neighbor pairs and 8 further pairs per cell need at least 13 cells, got 12"
    run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=7, phases=(1, 1, 1), num_threads=3)  # exactly enough


def test_read_only_outputs_are_refused(e):
    pcs, nb, dist = small_data()
    a = layout_arrays(40, 4, 2, 5)
    a["velocity"].flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        run_layout(e.pacmap, pcs, nb, dist, k=4, m=2, f=5, arrays=a)


# ---- quality against the pacmap package ----------------------------------------------------------

@pytest.fixture(scope="session")
def pacmap_reference():
    pacmap = pytest.importorskip("pacmap")
    import numba
    numba.set_num_threads(1)  # its parallel loops thrash on a busy machine; the result is the same
    pcs, _, _ = digits()
    out = {}
    for name in ["PaCMAP", "LocalMAP"]:
        if not hasattr(pacmap, name):  # LocalMAP came with pacmap 0.8
            continue
        model = getattr(pacmap, name)(n_components=2, n_neighbors=10, MN_ratio=0.5, FP_ratio=2.0, random_state=0,
                                      apply_pca=False)
        out[name] = preservation(pcs, model.fit_transform(pcs, init="pca"))
    return out


def test_digits_neighbourhoods_kept_like_the_pacmap_package(e, pacmap_reference):
    pcs, nb, dist = digits()
    ours = preservation(pcs, run_layout(e.pacmap, pcs, nb, dist, num_threads=2)["embedding"])
    assert ours >= 0.9 * pacmap_reference["PaCMAP"], (ours, pacmap_reference)
