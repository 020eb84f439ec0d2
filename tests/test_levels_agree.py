"""Every level this CPU supports gives the same bits for the same input, wherever the arithmetic is
fixed: each case runs once per level in this process and its outputs are compared byte for byte
(NaN payloads included). A difference means level-specific arithmetic: a loop the compiler
vectorised with another summation order, a contracted multiply-add, or a kernel of its own.

zorvan is the one documented exception: at x86_64_v3 and x86_64_v4 it forms its distances with
fused multiply-adds, at x86_64_v2 through BLAS, so distances can differ there in their last bits;
everything else it computes still agrees (see the zorvan cases). doublets and labels compare their
levels in their own test files."""

import importlib

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import SUPPORTED
from embed_helpers import knn_table, run_layout

pytestmark = pytest.mark.skipif(len(SUPPORTED) < 2, reason="this CPU supports one level only")


def at_every_level(case, *modules):
    """case(*modules at one level) for each supported level, as {level: tuple of arrays}."""
    out = {}
    for level in SUPPORTED:
        try:
            mods = [importlib.import_module(f"olmar.{level}.{m}") for m in modules]
        except ImportError:
            pytest.skip(f"{'/'.join(modules)} not built")
        result = case(*mods)
        out[level] = tuple(np.asarray(r) for r in (result if isinstance(result, (tuple, list)) else (result,)))
    return out


def assert_same_bits(results, names=None):
    levels = list(results)
    first = results[levels[0]]
    for level in levels[1:]:
        for i, (a, b) in enumerate(zip(first, results[level])):
            name = names[i] if names else f"output {i}"
            assert a.dtype == b.dtype and a.shape == b.shape, (name, level)
            if a.tobytes() != b.tobytes():
                flat_a, flat_b = (np.ascontiguousarray(x).reshape(-1) for x in (a, b))
                bad = np.flatnonzero((flat_a.view(np.uint8).reshape(a.size, -1)
                                      != flat_b.view(np.uint8).reshape(b.size, -1)).any(1))
                pytest.fail(f"{name}: {level} differs from {levels[0]} in {len(bad)} of {a.size} elements, first "
                            f"at {bad[:5].tolist()}: {flat_a[bad[:3]]} against {flat_b[bad[:3]]}")


def csr32(X):
    X = sp.csr_matrix(X)
    X.sort_indices()
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    return X


def poisson_counts(n, g, seed, dtype=np.float32):
    rng = np.random.default_rng(seed)
    rates = rng.gamma(0.6, 1.5, (4, g))[rng.integers(0, 4, n)] * rng.uniform(0.5, 1.5, (n, 1))
    return csr32(rng.poisson(rates).astype(dtype))


# ---- quotrel: random streams, norm, heaps, bin counts ------------------------------------------

def quotrel_streams(c):
    out = []
    for seed in (0, 7, 2**63 + 5):
        s = c.srand(seed)
        r = np.empty(1001, np.uint32)
        out += [r, np.uint64(c.rand_fill(s, r))]
        for n in (1, 3, 1000, 2**31 + 1):
            r = np.empty(517, np.uint32)
            out += [r, np.uint64(c.randint_fill(n, s, r))]
        u = np.empty(1003, np.float32)
        out += [u, np.uint64(c.uniform_fill(s, u))]
        z = np.empty(2001, np.float32)  # logf, sqrtf and cosf of every draw
        out += [z, np.uint64(c.normal_fill(s, z))]
    return out


def quotrel_norm_and_heaps(c):
    rng = np.random.default_rng(3)
    norms = [c.norm((rng.normal(size=n) * 10.0 ** rng.integers(-3, 4)).astype(np.float32)) for n in range(0, 70)]
    out = [np.array(norms)]
    for kind in ("max", "min"):
        # a max-heap keeps the 37 smallest keys, a min-heap the 37 largest
        idx, dist = np.zeros(37, np.uint32), np.full(37, np.inf if kind == "max" else -np.inf, np.float32)
        for i, v in enumerate(rng.normal(size=500).astype(np.float32)):
            top = dist[0]
            if (v < top) if kind == "max" else (v > top):
                c.heap_replace_top(kind, idx, dist, i, v, 37)
        c.heap_sort(kind, idx, dist, 37)
        out += [idx, dist]
    return out


def quotrel_bin_counts(q):
    rng = np.random.default_rng(4)
    labels = rng.integers(0, 300, 70_001).astype(np.int64)
    out = []
    for wt in (np.float32, np.float64):
        w = (rng.normal(size=labels.size) * 10.0 ** rng.integers(-5, 6, labels.size)).astype(wt)
        for threads in (1, 3):
            counts = np.zeros(300, wt)
            q.weighted_bin_count(labels, w, counts, threads)
            out.append(counts)
    counts = np.zeros(300, np.uint32)
    q.bin_count(labels, counts, 3)
    return out + [counts]


@pytest.mark.parametrize("case, modules", [
    (quotrel_streams, ("_quotrel_capi",)),
    (quotrel_norm_and_heaps, ("_quotrel_capi",)),
    (quotrel_bin_counts, ("quotrel",)),
], ids=["streams", "norm and heaps", "bin counts"])
def test_quotrel(case, modules):
    assert_same_bits(at_every_level(case, *modules))


# ---- embed ---------------------------------------------------------------------------------------

def umap_fuzzy_weights(e):
    rng = np.random.default_rng(0)
    dist = np.sort(rng.gamma(2.0, 1.0, size=(701, 15)), axis=1).astype(np.float32)
    dist[3] = 1.5
    dist[4, :3] = 0
    out = []
    for threads in (1, 3):
        w = np.empty(dist.size, np.float32)
        e.umap_fuzzy_weights(dist, w, threads)
        out.append(w)
    return out


def umap_edges(n=400, m=3000, seed=11):
    rng = np.random.default_rng(seed)
    head = np.sort(rng.integers(0, n, m)).astype(np.int32)
    tail = rng.integers(0, n, m).astype(np.int32)
    w = rng.uniform(0.1, 1.3, m).astype(np.float32)
    Y0 = rng.normal(size=(n, 2)).astype(np.float32)
    return Y0, head, tail, w


@pytest.mark.parametrize("a, b", [(1.577, 0.895), (1.9, 0.79), (0.5, 2.5), (1.577, -0.5)])
def test_umap_one_thread_layout(a, b):
    Y0, head, tail, w = umap_edges()

    def case(e):
        Y = Y0.copy()
        e.umap_optimize(Y, head, tail, w, 6, a, b, 1.0, 1.0, 5, 9, 1)
        return Y
    assert_same_bits(at_every_level(case, "embed"))


def umap_one_block_sampled(e):
    # Several threads, but only one block of edges can be sampled: nothing races.
    Y0, head, tail, w = umap_edges(n=60, m=90, seed=4)
    w[:30] = 0
    w[60:] = 0
    Y = Y0.copy()
    e.umap_optimize(Y, head, tail, w, 8, 1.577, 0.895, 1.0, 1.0, 5, 3, 3)
    return Y


def pacmap_data(n=150, d=6, seed=5):
    rng = np.random.default_rng(seed)
    pcs = (rng.normal(size=(n, d)) * 30).astype(np.float32)
    nb, dist = knn_table(pcs, 12)
    return pcs, nb, dist


def layouts(fn_name, **extra):
    pcs, nb, dist = pacmap_data()

    def case(e):
        out = []
        for threads, match in ((1, False), (1, True), (3, False)):
            a = run_layout(getattr(e, fn_name), pcs, nb, dist, k=6, m=3, f=8, phases=(8, 6, 12), seed=2,
                           num_threads=threads, match_parallel=match, **extra)
            out += list(a.values())
        return out
    return case


def mid_near_pairs(e):
    pcs, _, _ = pacmap_data(n=300, d=13)
    out = []
    for threads in (1, 4):
        pairs = np.empty((300, 5), np.uint32)
        e.sample_mid_near_pairs(pcs, pairs, 17, threads)
        out.append(pairs)
    return out


@pytest.mark.parametrize("case", [umap_fuzzy_weights, umap_one_block_sampled, layouts("pacmap"),
                                  layouts("localmap", max_distance=1.5), mid_near_pairs],
                         ids=["UMAP weights", "UMAP one block on a team", "PaCMAP", "LocalMAP", "mid-near pairs"])
def test_embed(case):
    assert_same_bits(at_every_level(case, "embed"))


# ---- harmonize -----------------------------------------------------------------------------------

def harmony_input(n=357, P=13, K=7, seed=0):
    rng = np.random.default_rng(seed)
    types = rng.integers(0, 3, n)
    batches = rng.integers(0, 3, n).astype(np.uint32)
    X = (rng.normal(size=(3, P))[types] * 4 + rng.normal(size=(n, P)) + rng.normal(size=(3, P))[batches])
    X = X.astype(np.float32)
    Z = (X / np.linalg.norm(X, axis=1, keepdims=True)).astype(np.float32)
    Y = Z[rng.choice(n, K, replace=False)].copy()
    return X, Z, Y, batches


HARMONY = dict(num_batches=3, max_iterations=3, max_clustering_iterations=5, block_proportion=0.1, tolerance=-1.0,
               early_stopping=False, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1,
               chunk_size=16, seed=42, verbose=False)


@pytest.mark.parametrize("shape", [(357, 13, 7), (613, 20, 37)], ids=["7 clusters", "37 clusters"])
@pytest.mark.parametrize("form, threads", [("harmony", 1), ("harmony", 3), ("harmony_original", None)])
def test_harmony(form, threads, shape):
    X, Z0, Y0, batches = harmony_input(*shape)

    def case(hz):
        Z, Y, R = Z0.copy(), Y0.copy(), np.empty((len(Z0), len(Y0)), np.float32)
        kw = dict(HARMONY) if threads is None else dict(HARMONY, num_threads=threads)
        getattr(hz, form)(X, Z, Y, R, batches, **kw)
        return Z, Y, R
    assert_same_bits(at_every_level(case, "harmonize"), ["Z", "Y", "R"])


def harmonize_rows_and_votes(hz):
    rng = np.random.default_rng(2)
    a = rng.normal(size=(203, 37)).astype(np.float32)
    a[5] = 0
    a[9, 3] = np.nan
    out = np.empty_like(a)
    hz.normalize_rows(a, out, 3)
    neighbors = rng.integers(0, 500, (211, 15)).astype(np.uint32)
    labels = rng.integers(0, 9, 500).astype(np.uint32)
    best, conf = np.empty(211, np.uint32), np.empty(211, np.float32)
    nb, nconf = np.empty(211, np.uint32), np.empty(211, np.float32)
    hz.label_transfer(neighbors, labels, 9, best, conf, nb, nconf, 3)
    return out, best, conf, nb, nconf


def harmonize_products(p):
    # The team's row products in their tiles, one case per kind of tail.
    rng = np.random.default_rng(7)
    out = []
    for n, P, K in ((27, 50, 100), (31, 13, 45), (10, 17, 70), (5, 14, 13)):
        A = rng.normal(size=(n, P)).astype(np.float32)
        Y = rng.normal(size=(K, P)).astype(np.float32)
        C = np.empty((n, K), np.float32)
        p.rows_times(A, np.ascontiguousarray(Y.T), C, np.float32(2.5))
        R = rng.random((n, K)).astype(np.float32)
        G = np.empty((K, P), np.float32)
        p.transposed_times(R, A, G)
        out += [C, G]
    return out


def test_harmonize_rows_and_votes():
    assert_same_bits(at_every_level(harmonize_rows_and_votes, "harmonize"))


def test_harmonize_products():
    assert_same_bits(at_every_level(harmonize_products, "_harmonize_probe"))


# ---- vorrik --------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, threads, match", [("csr", 1, False), ("csc", 1, False), ("parallel", 3, False),
                                                  ("parallel", 1, True)])
def test_vorrik(mode, threads, match):
    X = poisson_counts(173, 41, 11)
    C = X.tocsc()
    C.indices, C.indptr = C.indices.astype(np.int32), C.indptr.astype(np.int32)
    mv, rv, is_csr = {"csr": (X, X, True), "csc": (C, C, False), "parallel": (X, C, True)}[mode]
    n, g = X.shape

    def case(vorrik):
        PCs = np.full((n, 5), np.nan, np.float32)
        converged = vorrik.irlba(mv.data, mv.indices, mv.indptr, rv.data, rv.indices, rv.indptr, n, g, 5, 12, 1e-5,
                                 300, 7, match, is_csr, threads, 16, PCs)
        return PCs, np.array(converged)
    assert_same_bits(at_every_level(case, "vorrik"), ["PCs", "converged"])


# ---- zorvan --------------------------------------------------------------------------------------

def zorvan_call(zm, X, k, barbar, iterations, threads, seed=3):
    n, d = X.shape
    out = dict(labels=np.zeros(n, np.uint32), centroids=np.zeros((k, d), np.float32),
               centroids_new=np.zeros((k, d), np.float32), counts=np.zeros(k, np.uint32),
               min_distances=np.zeros(n, np.float32), cell_norms=np.zeros(n, np.float32))
    it = zm.zorvan(X, out["labels"], out["centroids"], out["centroids_new"], out["counts"], out["min_distances"],
                   out["cell_norms"], barbar, 4, iterations, -1.0, 2.0, 64, seed, False, threads)
    out["iterations"] = np.array(it)
    return out


@pytest.mark.parametrize("barbar", [False, True])
@pytest.mark.parametrize("threads", [1, 3])
def test_zorvan_on_exact_arithmetic(barbar, threads):
    # Small integers on a grid: every product and sum is exact in float32, so fused and BLAS
    # distances have the same bits and every level must give the same run.
    rng = np.random.default_rng(1)
    X = rng.integers(-12, 13, (700, 5)).astype(np.float32)
    assert_same_bits(at_every_level(lambda zm: tuple(zorvan_call(zm, X, 9, barbar, 6, threads).values()), "zorvan"))


def zorvan_blobs(n=1500, k=8, d=50, seed=6):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (k, d))
    return (centres[rng.integers(0, k, n)] + rng.normal(0, 3, (n, d))).astype(np.float32)


@pytest.mark.parametrize("barbar", [False, True])
@pytest.mark.parametrize("threads", [1, 3])
def test_zorvan_levels(barbar, threads):
    """The starting centroids (cells chosen from the streams, k-means|| through BLAS and plain
    distances) and the cells' squared norms agree at every level, and the fused levels v3 and v4
    in everything. v2's distances can differ from theirs in the last bits (at 50 dimensions they
    do, with this machine's BLAS); on this fixture no cell is near enough to equidistant from two
    centroids in any pass (the smallest gap is some 20 times the rounding) for that to change a
    label, so labels, counts and centroids agree exactly and the distances to rounding."""
    X = zorvan_blobs()
    starts = at_every_level(lambda zm: (zorvan_call(zm, X, 8, barbar, 1, threads)["centroids"],), "zorvan")
    assert_same_bits(starts, ["starting centroids"])
    runs = {level: zorvan_call(importlib.import_module(f"olmar.{level}.zorvan"), X, 8, barbar, 5, threads)
            for level in SUPPORTED}
    assert_same_bits({lvl: (r["cell_norms"],) for lvl, r in runs.items()}, ["cell norms"])
    fused = [lvl for lvl in SUPPORTED if lvl != "x86_64_v2"]
    names = list(runs[SUPPORTED[0]])
    assert_same_bits({lvl: tuple(runs[lvl].values()) for lvl in fused}, names)
    if "x86_64_v2" not in runs or not fused:
        return
    a, b = runs["x86_64_v2"], runs[fused[0]]
    keep = [n for n in names if n != "min_distances"]
    assert_same_bits({"x86_64_v2": tuple(a[n] for n in keep), fused[0]: tuple(b[n] for n in keep)}, keep)
    # The labels are the nearest centroids in float64, and the distances agree to float32 rounding.
    X64 = X.astype(np.float64)
    final = a["centroids_new"] if int(a["iterations"]) % 2 else a["centroids"]
    D = ((X64[:, None, :] - final.astype(np.float64)[None, :, :]) ** 2).sum(-1)
    np.testing.assert_array_equal(a["labels"], np.argmin(D, axis=1))
    scale = (X64 ** 2).sum(1) + (final.astype(np.float64) ** 2).sum(1).max()
    for r in (a, b):
        err = np.abs(r["min_distances"].astype(np.float64) + (X64 ** 2).sum(1) - D.min(1))
        np.testing.assert_array_less(err, 1e-5 * scale)


# ---- modules of integer or fixed-order arithmetic -------------------------------------------------

def tamsy_case(t):
    X = poisson_counts(301, 57, 2, np.float64)
    mt = np.zeros(57, np.uint8)
    mt[[1, 7, 40]] = 1
    out = []
    for threads in (1, 3):
        res = (np.empty(301, np.uint32), np.empty(301, np.uint32), np.empty(301, np.float32))
        t.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, *res, threads)
        mask = np.empty(301, np.uint8)
        t.mito_mask_csr(X.data, X.indices, X.indptr, mt, 0.07, mask, threads)
        out += [*res, mask]
    return out


def dravik_case(dv):
    X = poisson_counts(401, 63, 3)
    out = []
    for threads in (1, 3):
        mean, var, nnz = np.empty(63, np.float32), np.empty(63, np.float32), np.empty(63, np.uint32)
        dv.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, 401, 63, mean, var, nnz, threads)
        clip = np.random.default_rng(0).uniform(0.5, 4, 63).astype(np.float32)
        s, q = np.zeros(63, np.float32), np.zeros(63, np.float32)
        dv.clipped_sum_csr(X.data, X.indices, X.indptr, 401, 63, None, clip, s, q, threads)
        out += [mean, var, nnz, s, q]
    return out


def selvane_case(S):
    rng = np.random.default_rng(8)
    X = rng.negative_binomial(5, 5 / (5 + rng.gamma(0.8, 8, 700) * rng.uniform(0.6, 1.6, (9, 1)))).astype(np.int32)
    out = []
    for lib in (X.sum(1).astype(np.int64), X.sum(1).astype(np.float64) * 1.1):
        for threads in (1, 4):
            f = np.empty(9, np.float32)
            S.calc_selvane(X, 0.3, 0.05, -1e10, 2, f, lib, threads)
            out.append(f)
    return out


def hendrawel_case(h):
    X = poisson_counts(257, 43, 5, np.float64)
    labels = np.random.default_rng(1).integers(0, 6, 257)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.searchsorted(labels[order], np.arange(1, 7)).astype(np.uint32)
    out = []
    for threads in (1, 3):
        nnz, total = np.empty((6, 43), np.uint32), np.empty((6, 43), np.float64)
        h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, order, ends,
                                                       np.arange(43, dtype=np.int32), nnz, total, threads)
        counts = np.bincount(labels, minlength=6).astype(np.uint32)
        rate, fold = np.empty((6, 43), np.float32), np.empty((6, 43), np.float32)
        h.get_detection_rate_and_fold_change(nnz, nnz.sum(0).astype(np.uint32), counts, 257, rate, fold, threads)
        pareto = np.ones((6, 43), np.uint8)
        h.pareto_front(rate, fold, pareto, threads)
        out += [nnz, total, rate, fold, pareto]
    return out


def krilo_case(kr):
    rng = np.random.default_rng(9)
    pcs = rng.normal(size=(400, 5)).astype(np.float32)
    nb, _ = knn_table(pcs, 10)
    out = []
    for threads in (1, 3):
        indptr = np.empty(401, np.int64)
        out += [indptr, *kr.krilo(nb, None, indptr, 2, "neighbors", threads)]
    return out


def marobe_case(mb):
    rng = np.random.default_rng(9)
    pcs = (rng.normal(size=(500, 5)) + rng.integers(0, 6, (500, 1)) * 3).astype(np.float32)
    nb, _ = knn_table(pcs, 10)
    indptr = np.empty(501, np.int64)
    indices, data = importlib.import_module(f"olmar.{SUPPORTED[0]}.krilo").krilo(nb, None, indptr, 2, "neighbors", 1)
    out = []
    for res in (0.5, 1.0):
        labels = np.empty(500, np.uint32)
        d, i, p = data.copy(), indices.astype(np.int64), indptr.copy()
        flags = mb.marobe(d, i, p, nb, labels, res, 5, 7, False)
        out += [labels, np.array(flags)]
    return out


def vemsora_case(v):
    X = poisson_counts(211, 37, 4, np.float64)
    out = []
    for threads in (1, 3):
        cast = np.empty(X.nnz, np.float32)
        v.cast(X.data, cast, threads)
        out.append(cast)
    return out


@pytest.mark.parametrize("case, module", [(tamsy_case, "tamsy"), (dravik_case, "dravik"), (selvane_case, "selvane"),
                                          (hendrawel_case, "hendrawel"), (krilo_case, "krilo"),
                                          (marobe_case, "marobe"), (vemsora_case, "vemsora")],
                         ids=["tamsy", "dravik", "selvane", "hendrawel", "krilo", "marobe", "vemsora"])
def test_fixed_arithmetic_modules(case, module):
    assert_same_bits(at_every_level(case, module))
