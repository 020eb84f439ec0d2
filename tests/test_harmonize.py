"""harmonize: row-major products, row normalisation, label transfer and Harmony (team and serial)."""

import re

import numpy as np
import pytest

THREADS = [1, 2, 3, 8]
NULL_POINTER = "Cannot create array from NULL pointer"


@pytest.fixture
def hz(load):
    return load("harmonize")


@pytest.fixture
def probe(load_probe):
    return load_probe("_harmonize_probe")


# ---- row-major products -------------------------------------------------------------------------

@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("m,k,n", [(2, 4, 3), (7, 5, 13), (1, 9, 1), (17, 1, 3)])
def test_sgemm_row_major_matches_numpy(probe, ta, tb, m, k, n):
    rng = np.random.default_rng(m * 100 + k * 10 + n)
    A = rng.normal(size=(k, m) if ta else (m, k)).astype(np.float32)
    B = rng.normal(size=(n, k) if tb else (k, n)).astype(np.float32)
    C0 = rng.normal(size=(m, n)).astype(np.float32)
    C = C0.copy()
    probe.sgemm(A, B, C, ta, tb, 0.5, -2.0)
    opA = A.T.astype(np.float64) if ta else A.astype(np.float64)
    opB = B.T.astype(np.float64) if tb else B.astype(np.float64)
    np.testing.assert_allclose(C, 0.5 * opA @ opB - 2.0 * C0, rtol=1e-5, atol=1e-5)
    # beta 0: whatever C held (NaN included) does not matter
    C[:] = np.nan
    probe.sgemm(A, B, C, ta, tb, 1.0, 0.0)
    np.testing.assert_allclose(C, opA @ opB, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("trans", [False, True])
@pytest.mark.parametrize("rows,cols", [(2, 3), (11, 7), (1, 5), (6, 1)])
def test_sgemv_row_major_matches_numpy(probe, trans, rows, cols):
    rng = np.random.default_rng(rows * 10 + cols)
    A = rng.normal(size=(rows, cols)).astype(np.float32)
    x = rng.normal(size=rows if trans else cols).astype(np.float32)
    y0 = rng.normal(size=cols if trans else rows).astype(np.float32)
    y = y0.copy()
    probe.sgemv(A, x, y, trans, 2.0, 0.5)
    op = A.T.astype(np.float64) if trans else A.astype(np.float64)
    np.testing.assert_allclose(y, 2.0 * op @ x + 0.5 * y0, rtol=1e-5, atol=1e-5)
    y[:] = np.nan
    probe.sgemv(A, x, y, trans, 1.0, 0.0)
    np.testing.assert_allclose(y, op @ x, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("n,P,K", [(1, 3, 2), (9, 5, 7), (13, 50, 100), (6, 30, 20), (5, 14, 13),
                                   # last columns in narrow tiles of 1, 2 and 3 vectors, rows left over
                                   (27, 50, 100), (31, 13, 45), (40, 7, 6), (14, 2, 3), (26, 61, 37),
                                   # one last column past whole tiles (of 24 or of 16 columns)
                                   (12, 25, 30), (10, 17, 70)])
def test_team_products_sum_in_fixed_order(probe, n, P, K):
    """Each element sums over its index in ascending float32 order: exact against NumPy run so."""
    rng = np.random.default_rng(n)
    A = rng.normal(size=(n, P)).astype(np.float32)
    Y = rng.normal(size=(K, P)).astype(np.float32)
    C = np.empty((n, K), np.float32)
    probe.rows_times(A, np.ascontiguousarray(Y.T), C, np.float32(2.5))
    ref = np.zeros((n, K), np.float32)
    for p in range(P):
        ref = ref + np.outer(A[:, p], Y[:, p]).astype(np.float32)
    assert np.array_equal(C, np.float32(2.5) * ref)
    np.testing.assert_allclose(C, 2.5 * (A.astype(np.float64) @ Y.T), rtol=1e-4, atol=1e-4)

    R = rng.random((n, K)).astype(np.float32)
    G = np.empty((K, P), np.float32)
    probe.transposed_times(R, A, G)
    ref = np.zeros((K, P), np.float32)
    for i in range(n):
        ref = ref + np.outer(R[i], A[i]).astype(np.float32)
    assert np.array_equal(G, ref)


@pytest.mark.parametrize("n,P,K,k0,kc", [(0, 5, 7, 0, 7), (11, 50, 100, 0, 100), (9, 19, 13, 3, 6), (30, 16, 9, 2, 5),
                                         (7, 30, 11, 1, 9), (25, 50, 100, 3, 97), (19, 13, 30, 4, 25), (6, 3, 40, 0, 40),
                                         (15, 25, 60, 5, 50), (15, 17, 60, 5, 50), (21, 2, 17, 1, 15)])
def test_gathered_transposed_product_sums_listed_rows_in_order(probe, n, P, K, k0, kc):
    rng = np.random.default_rng(n + P)
    N = 40
    R = rng.random((N, K)).astype(np.float32)
    Z = rng.normal(size=(N, P)).astype(np.float32)
    rows = rng.choice(N, n, replace=False).astype(np.uint32)  # any order, as listed
    C = np.full((kc, P), np.nan, np.float32)
    probe.gathered_transposed_times(R, Z, rows, C, k0)
    ref = np.zeros((kc, P), np.float32)
    for i in rows:
        ref = ref + np.outer(R[i, k0:k0 + kc], Z[i]).astype(np.float32)
    assert np.array_equal(C, ref)


@pytest.mark.parametrize("n,P,K,D", [(1, 3, 2, 2), (17, 50, 100, 5), (9, 13, 7, 3), (30, 26, 5, 4), (6, 2, 9, 2)])
def test_correction_rows_subtract_cluster_terms_in_order(probe, n, P, K, D):
    """Z[i] = PCs[i] - sum_k R[i, k] W[k, m]: each element subtracts the terms one by one in k order."""
    rng = np.random.default_rng(n * P)
    N = n + 7
    X = rng.normal(size=(N, P)).astype(np.float32)
    R = rng.random((N, K)).astype(np.float32)
    W = rng.normal(size=(K, D, P)).astype(np.float32)
    for m in range(D):
        rows = np.sort(rng.choice(N, n, replace=False)).astype(np.uint32)
        Z = np.full((N, P), np.nan, np.float32)
        probe.rows_minus_times(X, R, W.reshape(K * D, P), D, m, rows, Z)
        ref = X[rows].copy()
        for k in range(K):
            ref = ref - (W[k, m][None, :] * R[rows, k][:, None]).astype(np.float32)
        assert np.array_equal(Z[rows], ref)
        others = np.setdiff1d(np.arange(N), rows)
        assert np.isnan(Z[others]).all()


def c_library():
    from libm import LIB
    return LIB


def float_sample(rng, n, low, high):
    """Random floats of [low, high) plus every bit pattern of a few short runs."""
    x = rng.uniform(low, high, n).astype(np.float32)
    runs = [np.arange(b, b + 64, dtype=np.uint32).view(np.float32) for b in
            np.float32([low * 0.999, high * 0.999, 1.0, 0.5, 1e-3]).view(np.uint32)]
    return np.concatenate([x] + runs)


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def test_vector_exponentials_and_logarithms_are_the_c_library(probe):
    """Harmony's per-element expf and logf give the C library's bits, vector path or not."""
    libm = c_library()
    rng = np.random.default_rng(5)
    d = float_sample(rng, 6000, -1.2, 1.2)
    specials = np.float32([88.0, -88.0, 87.99, -103.0, 120.0, np.inf, -np.inf, np.nan, 0.0, -0.0])
    d = np.concatenate([d, specials / np.float32(20.0), specials])
    f = rng.uniform(0.01, 3, d.size).astype(np.float32)
    for scale in (np.float32(20.0), np.float32(2.0 / 0.3)):
        out = np.empty_like(d)
        probe.exp_scaled_times(d, f, out, scale)
        ref = np.float32([libm.expf(float(v)) for v in scale * d]) * f
        assert np.array_equal(bits(out), bits(ref))
        probe.exp_shifted(d, out, scale)
        ref = np.float32([libm.expf(float(v)) for v in (d - np.float32(1)) * scale])
        assert np.array_equal(bits(out), bits(ref))
    # assignments lie in [0, 1]: normal, subnormal, zero, one, and a few outside values
    r = np.concatenate([float_sample(rng, 6000, 0.0, 1.0), 10.0 ** -rng.uniform(0, 44, 2000),
                        np.float32([0.0, 1.0, 1e-45, 1e-39, 2.0, 1e30, np.inf, np.nan, -0.5])]).astype(np.float32)
    dd = rng.uniform(-1, 1, r.size).astype(np.float32)
    ke, et = np.empty_like(r), np.empty_like(r)
    with np.errstate(invalid="ignore", divide="ignore"):
        probe.objective_terms(r, dd, ke, et)
        assert np.array_equal(bits(ke), bits((np.float32(1) - dd) * r))
        assert np.array_equal(bits(et), bits(np.float32([libm.logf(float(v)) for v in r]) * r))


@pytest.mark.parametrize("n", [1, 3, 4, 7, 100, 203])
def test_objective_sums_of_four_rows_add_terms_in_order(probe, n):
    """Each row's two running sums add its terms (1 - d) r and logf(r) r one by one in ascending
    order, from the starting value given; rows with edge values take the library's logf."""
    libm = c_library()
    rng = np.random.default_rng(n)
    r = rng.random((4, n)).astype(np.float32) ** 3
    d = rng.uniform(-1, 1, (4, n)).astype(np.float32)
    if n >= 7:
        r[1, 5], r[2, 2], r[3, n - 1] = 1e-41, 1e-44, 1.0  # subnormal: not the vector form
    ke0 = rng.normal(0, 100, 4).astype(np.float32)
    et0 = rng.normal(0, 100, 4).astype(np.float32)
    ke, et = ke0.copy(), et0.copy()
    probe.objective_sums4(r, d, ke, et)
    for j in range(4):
        k_ref, e_ref = ke0[j], et0[j]
        for k in range(n):
            k_ref = np.float32(k_ref + (np.float32(1) - d[j, k]) * r[j, k])
            e_ref = np.float32(e_ref + np.float32(libm.logf(float(r[j, k]))) * r[j, k])
        assert bits(ke[j]) == bits(k_ref) and bits(et[j]) == bits(e_ref), j


def test_batch_factors_are_the_c_library_power(probe):
    """The block update's factor float(e * pow(base, theta)) has the C library's bits, for the
    default theta = 2 (which mostly takes a square) and others, on ordinary and edge bases."""
    libm = c_library()
    rng = np.random.default_rng(11)
    base = np.concatenate([rng.uniform(0, 1, 20000), rng.uniform(0.999, 1.001, 2000), 10.0 ** rng.uniform(-320, 300, 2000),
                           -rng.uniform(0, 2, 500),
                           [0.0, -0.0, 1.0, 5e-324, 1e-300, 1e300, 1e155, 1e-155, np.inf, -np.inf, np.nan]])
    for theta in (2.0, 1.0, 3.0, 1.5):
        for e in (np.float32(libm.expf(-2 / 0.1)), np.float32(libm.expf(-2 / 0.3)), np.float32(1.0)):
            b = base if theta == np.floor(theta) else np.abs(base)
            out = np.empty(b.size, np.float32)
            probe.diversity_factors(b, out, theta, e)
            with np.errstate(over="ignore", invalid="ignore"):
                ref = np.float32([float(e) * libm.pow(float(x), theta) for x in b])
            assert np.array_equal(bits(out), bits(ref)), (theta, e)


# ---- row normalisation ----------------------------------------------------------------------------

def normalized_reference(a):
    """Float32 sum of squares in column order, 1/sqrtf, then the product."""
    s = np.zeros(a.shape[0], np.float32)
    for j in range(a.shape[1]):
        s = s + a[:, j] * a[:, j]
    with np.errstate(divide="ignore", invalid="ignore"):
        norm = np.float32(1) / np.sqrt(s)
        return norm[:, None] * a


def rows_fixture():
    rng = np.random.default_rng(3)
    a = rng.normal(size=(23, 7)).astype(np.float32)
    a[0] = [3, 4, 0, 0, 0, 0, 0]
    a[5] = 0
    a[9, 2] = np.inf
    a[11, 4] = np.nan
    return a


@pytest.mark.parametrize("threads", [0, 1, 3, 100])
def test_normalize_rows_against_numpy(hz, threads):
    a = rows_fixture()
    keep = a.copy()
    out = np.full((25, 9), -7.0, np.float32)  # larger than arr: the rest stays as it was
    hz.normalize_rows(a, out, threads)
    ref = normalized_reference(a)
    np.testing.assert_array_equal(out[:23, :7], ref)
    assert np.all(out[23:] == -7) and np.all(out[:, 7:] == -7)
    np.testing.assert_array_equal(a, keep)
    got = out[:23, :7]
    np.testing.assert_allclose(got[0, :2], [0.6, 0.8], rtol=1e-7)
    assert np.isnan(got[5]).all()                                # zero row: 0 * inf
    assert np.isnan(got[9, 2]) and np.all(got[9, [0, 1, 3, 4, 5, 6]] == 0)
    assert np.isnan(got[11]).all()


def test_normalize_rows_in_place_and_edges(hz):
    a = rows_fixture()
    ref = normalized_reference(a)
    hz.normalize_rows(a, a, 4)  # the same array as input and output
    np.testing.assert_array_equal(a, ref)
    hz.normalize_rows(np.empty((0, 3), np.float32), np.empty((0, 3), np.float32), 2)
    e = np.empty((4, 0), np.float32)
    hz.normalize_rows(e, e, 2)
    with pytest.raises(ValueError, match="out"):
        hz.normalize_rows(rows_fixture(), np.empty((22, 7), np.float32), 2)


@pytest.mark.parametrize("threads", [0, 1, 2, 5, 64])
def test_normalize_in_place_forms(probe, threads):
    a = rows_fixture()
    ref = normalized_reference(a)
    b = a.copy()
    probe.normalize_inplace_parallel(a, threads)
    probe.normalize_inplace(b)
    np.testing.assert_array_equal(a, ref)
    np.testing.assert_array_equal(b, ref)
    probe.normalize_inplace_parallel(np.empty((0, 4), np.float32), threads)


# ---- label transfer ---------------------------------------------------------------------------------

def vote_reference(neighbors, labels, L):
    k = neighbors.shape[1]
    inv = np.float32(1.0 / k) if k else np.float32(np.inf)
    best, second, cb, cs = [], [], [], []
    for row in neighbors:
        counts = np.bincount(labels[row], minlength=L).astype(np.int64)
        b = int(np.argmax(counts))           # first maximum: the lowest label wins a tie
        rest = counts.copy()
        rest[b] = -1
        s = int(np.argmax(rest))
        best.append(b), second.append(s)
        with np.errstate(invalid="ignore"):
            cb.append(np.float32(counts[b]) * inv), cs.append(np.float32(counts[s]) * inv)
    return (np.array(best, np.uint32), np.array(cb, np.float32), np.array(second, np.uint32),
            np.array(cs, np.float32))


def run_transfer(hz, neighbors, labels, L, threads, second=True):
    n = neighbors.shape[0]
    out = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32)]
    nb = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32)] if second else [np.empty(0, np.uint32),
                                                                                 np.full(n, -1, np.float32)]
    hz.label_transfer(neighbors, labels, L, out[0], out[1], nb[0], nb[1], threads)
    return out + nb


@pytest.mark.parametrize("threads", THREADS + [0])
def test_label_transfer_matches_numpy_vote(hz, threads):
    rng = np.random.default_rng(5)
    labels = rng.integers(0, 6, 300).astype(np.uint32)
    neighbors = rng.integers(0, 300, (257, 15)).astype(np.uint32)
    neighbors[:20] = neighbors[:20, :1]  # unanimous rows
    got = run_transfer(hz, neighbors, labels, 7, threads)
    for g, r in zip(got, vote_reference(neighbors, labels, 7)):
        np.testing.assert_array_equal(g, r)


def test_label_transfer_counts_only_the_labels_present(hz):
    # num_cell_types far beyond the labels present costs neither memory nor time, and votes the same.
    rng = np.random.default_rng(6)
    labels = rng.integers(0, 4, 50).astype(np.uint32)
    neighbors = rng.integers(0, 50, (30, 5)).astype(np.uint32)
    for threads in (1, 3):
        got = run_transfer(hz, neighbors, labels, 2**32 - 1, threads)
        for g, r in zip(got, vote_reference(neighbors, labels, 4)):
            np.testing.assert_array_equal(g, r)


def test_label_transfer_cases(hz):
    # labels (2, 2, 3, 3, 1), L = 4: best 2, second 3, both 2 * float32(1/5)
    labels = np.array([2, 2, 3, 3, 1], np.uint32)
    b, cb, s, cs = run_transfer(hz, np.arange(5, dtype=np.uint32)[None, :], labels, 4, 1)
    assert (b[0], s[0]) == (2, 3) and cb[0] == cs[0] == np.float32(2) * np.float32(0.2)
    # equal counts of 0 and 1 only: best 0, second 1; unanimous 3: second is 0 with confidence 0
    labels = np.array([1, 0, 3, 3], np.uint32)
    b, cb, s, cs = run_transfer(hz, np.array([[0, 1], [2, 3]], np.uint32), labels, 4, 1)
    assert list(b) == [0, 3] and list(s) == [1, 0] and cs[1] == 0
    # k = 41 unanimous: 41 * float32(1/41) is just below 1
    b, cb, s, cs = run_transfer(hz, np.zeros((1, 41), np.uint32), np.array([1], np.uint32), 2, 1)
    assert cb[0] == np.float32(0.99999994) and s[0] == 0
    # k = 0: label 0, second 1, NaN confidences
    b, cb, s, cs = run_transfer(hz, np.zeros((3, 0), np.uint32), np.array([1], np.uint32), 2, 2)
    assert list(b) == [0] * 3 and list(s) == [1] * 3 and np.isnan(cb).all() and np.isnan(cs).all()


@pytest.mark.parametrize("off", ["empty", "none"])
def test_label_transfer_without_second_label(hz, off):
    rng = np.random.default_rng(1)
    labels = rng.integers(0, 3, 50).astype(np.uint32)
    neighbors = rng.integers(0, 50, (40, 6)).astype(np.uint32)
    best, conf = np.empty(40, np.uint32), np.empty(40, np.float32)
    untouched = np.full(40, -5, np.float32)
    nb = np.empty(0, np.uint32) if off == "empty" else None
    hz.label_transfer(neighbors, labels, 3, best, conf, nb, untouched, 3)
    ref = vote_reference(neighbors, labels, 3)
    np.testing.assert_array_equal(best, ref[0])
    np.testing.assert_array_equal(conf, ref[1])
    assert np.all(untouched == -5)
    hz.label_transfer(neighbors, labels, 3, best, conf, nb, None, 3)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case,exc,pattern", [
    ("neighbor", ValueError, r"neighbors\[3, 2\] = 50 is out of range for 50 reference cells"),
    ("label", ValueError, r"original_cell_type_column\[7\] = 3 is out of range for 3 cell types"),
    ("one_type", ValueError, "num_cell_types must be at least 2"),
    ("no_types", ValueError, NULL_POINTER),
    ("short_out", ValueError, "cell_types"),
    ("short_next", ValueError, "next_best_confidences"),
    ("none_next_conf", TypeError, "Argument 'next_best_confidences' must not be None"),
])
def test_label_transfer_refuses_bad_input(hz, threads, case, exc, pattern):
    rng = np.random.default_rng(2)
    labels = rng.integers(0, 3, 50).astype(np.uint32)
    neighbors = rng.integers(0, 50, (10, 4)).astype(np.uint32)
    L, n_out, nbc = 3, 10, np.zeros(10, np.float32)
    if case == "neighbor":
        neighbors[3, 2] = 50
        neighbors[8, 0] = 60
    elif case == "label":
        labels[7] = 3
    elif case == "one_type":
        L = 1
    elif case == "no_types":
        L = 0
    elif case == "short_out":
        n_out = 9
    elif case == "short_next":
        nbc = np.zeros(9, np.float32)
    else:
        nbc = None
    with pytest.raises(exc, match=pattern):
        hz.label_transfer(neighbors, labels, L, np.zeros(n_out, np.uint32), np.zeros(10, np.float32),
                          np.zeros(10, np.uint32), nbc, threads)


# ---- Harmony ---------------------------------------------------------------------------------------

def two_batches(n=480, P=8, seed=0):
    """Two cell types far apart, two batches shifted against each other within both types."""
    rng = np.random.default_rng(seed)
    types = rng.integers(0, 2, n)
    batches = rng.integers(0, 2, n).astype(np.uint32)
    centres = rng.normal(size=(2, P))
    centres = 6 * centres / np.linalg.norm(centres, axis=1, keepdims=True)
    shift = rng.normal(size=P)
    shift = 2.0 * shift / np.linalg.norm(shift)
    X = centres[types] + 0.5 * rng.normal(size=(n, P)) + shift * batches[:, None]
    return X.astype(np.float32), batches, types


def unit(a):
    return (a / np.linalg.norm(a, axis=1, keepdims=True)).astype(np.float32)


DEFAULTS = dict(num_batches=2, max_iterations=10, max_clustering_iterations=20, block_proportion=0.05,
                tolerance=1e-4, early_stopping=True, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2,
                sigma=0.1, chunk_size=16, seed=42, verbose=False)


def call(hz, form, PCs, Z, Y, R, labels, threads=2, printer=None, **kw):
    """Runs a Harmony form with DEFAULTS changed by `kw`; with `printer`, its reports go there."""
    import builtins
    args = dict(DEFAULTS, **kw)
    if form == "harmony":
        args["num_threads"] = threads
    saved = builtins.print
    if printer is not None:
        builtins.print = printer
    try:
        getattr(hz, form)(PCs, Z, Y, R, labels, **args)
    finally:
        builtins.print = saved


def start(X, K=6, seed=1):
    Z = unit(X)
    Y = Z[np.random.default_rng(seed).choice(len(Z), K, replace=False)].copy()
    return Z, Y, np.empty((len(Z), K), np.float32)


def mixing(Z, batches, types):
    """Distance of the two batches' means within each type, over the distance of the type means."""
    sep = np.linalg.norm(Z[types == 0].mean(0) - Z[types == 1].mean(0))
    return [np.linalg.norm(Z[(types == t) & (batches == 0)].mean(0) - Z[(types == t) & (batches == 1)].mean(0)) / sep
            for t in (0, 1)], sep / np.linalg.norm(Z, axis=1).mean()


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_merges_batches_and_keeps_types(hz, form):
    X, batches, types = two_batches()
    Z, Y, R = start(X)
    call(hz, form, X, Z, Y, R, batches, alpha=0.05)  # harmonypy reaches about 12x on this fixture
    before, _ = mixing(unit(X), batches, types)
    after, sep = mixing(Z, batches, types)
    assert all(a * 5 <= b for a, b in zip(after, before)), (before, after)
    assert sep > 0.5  # the types stay well apart relative to the scale of the points
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)
    np.testing.assert_allclose(np.linalg.norm(Y, axis=1), 1, rtol=1e-5)
    assert np.isfinite(Z).all()


@pytest.mark.parametrize("kw", [dict(max_iterations=3, block_proportion=0.3),
                                dict(block_proportion=1.0, chunk_size=29, early_stopping=False, max_iterations=3,
                                     max_clustering_iterations=4),
                                dict(chunk_size=5000, tau=5.0, max_iterations=2)])
def test_harmony_identical_for_every_thread_count(hz, kw):
    # Big enough that every loop that splits cells or chunks runs on several threads: a loop
    # takes no more threads than it has work for.
    X, batches, _ = two_batches(n=2400, P=16)
    results = []
    for threads in THREADS:
        Z, Y, R = start(X, K=20)
        call(hz, "harmony", X, Z, Y, R, batches, threads=threads, **dict(dict(chunk_size=32), **kw))
        results.append((Z, Y, R))
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)


@pytest.mark.parametrize("n,P,K,chunk,block,threads", [
    # Blocks of 9 chunks: teams of 5 and 8 spread a block's cells evenly between its per-chunk
    # steps, a team of 3 takes whole chunks, one thread takes them in turn.
    (5600, 32, 30, 64, 0.1, [1, 3, 5, 8]),
    # Assignments and coordinates larger than a last-level cache of 8 MiB: written around it.
    (12000, 20, 100, 256, 0.05, [1, 3]),
])
def test_harmony_same_result_for_every_split_of_a_block(hz, n, P, K, chunk, block, threads):
    X, batches, types = two_batches(n=n, P=P)
    results = []
    for t in threads:
        Z, Y, R = start(X, K=K)
        call(hz, "harmony", X, Z, Y, R, batches, threads=t, chunk_size=chunk, block_proportion=block,
             max_iterations=2)
        results.append((Z, Y, R))
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)
    before, _ = mixing(unit(X), batches, types)
    after, _ = mixing(results[0][0], batches, types)
    assert all(a * 2 <= b for a, b in zip(after, before)), (before, after)
    np.testing.assert_allclose(results[0][2].sum(1), 1, rtol=1e-5)


def first_objective(X, Z, Y, batches, theta=2.0, sigma=0.1, B=2):
    """Set-up objective and assignments in float64 from the Harmony formulas."""
    Z, Y = Z.astype(np.float64), Y.astype(np.float64)
    d = Z @ Y.T
    R = np.exp((d - 1) * 2 / sigma)
    R /= R.sum(1, keepdims=True)
    Pr = np.bincount(batches, minlength=B) / len(Z)
    O = np.stack([R[batches == b].sum(0) for b in range(B)])
    E = Pr[:, None] * R.sum(0)[None, :]
    obj = 2 * (R * (1 - d)).sum() + sigma * (R * np.log(R)).sum() + \
        sigma * (theta * O * np.log((O + E + 1) / (E + 1))).sum()
    return obj, R


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_setup_only(hz, form, capsys):
    X, batches, _ = two_batches(n=200)
    Z, Y, R = start(X)
    Z0, Y0 = Z.copy(), Y.copy()
    call(hz, form, X, Z, Y, R, batches, max_iterations=0, verbose=True)
    obj, R_ref = first_objective(X, Z0, Y0, batches)
    np.testing.assert_array_equal(Z, Z0)
    np.testing.assert_allclose(R, R_ref, rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(Y, unit(Y0), rtol=1e-6)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:] == ["Failed to converge after 0 iterations"]
    m = re.fullmatch(r"Initialization is complete: objective = (-?\d+\.\d\d)", lines[0])
    assert m and abs(float(m.group(1)) - obj) <= 0.01 + 1e-4 * abs(obj)


NUM = r"-?\d+\.\d\d"
METRICS = rf"objective = {NUM} \(k-means error = {NUM}, entropy term = {NUM}, diversity penalty = {NUM}\)"


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("kw,expected", [
    (dict(max_iterations=1, tolerance=-np.inf, early_stopping=False),
     [rf"Completed 1 of 1 iteration: {METRICS}", "Failed to converge after 1 iteration"]),
    (dict(max_iterations=2, tolerance=-np.inf, early_stopping=False),
     [rf"Completed 1 of 2 iterations: {METRICS}", rf"Completed 2 of 2 iterations: {METRICS}",
      "Failed to converge after 2 iterations"]),
    (dict(max_iterations=2147483647, tolerance=1e30, early_stopping=False),
     [rf"Completed 1 iteration: {METRICS}", "Reached convergence after 1 iteration"]),
    (dict(max_iterations=1, max_clustering_iterations=3, tolerance=-np.inf),
     [rf"Clustering iteration {i}: {METRICS}" for i in (1, 2, 3)]
     + [rf"Completed 1 of 1 iteration: {METRICS}", "Failed to converge after 1 iteration"]),
])
def test_harmony_messages(hz, capsys, form, kw, expected):
    X, batches, _ = two_batches(n=200)
    Z, Y, R = start(X)
    call(hz, form, X, Z, Y, R, batches, verbose=True, **kw)
    lines = capsys.readouterr().out.splitlines()
    assert re.fullmatch(rf"Initialization is complete: objective = {NUM}", lines[0])
    assert len(lines) == len(expected) + 1
    for line, pattern in zip(lines[1:], expected):
        assert re.fullmatch(pattern, line), (line, pattern)
    if kw["tolerance"] == -np.inf:  # ran out of iterations: rows of Z normalised
        np.testing.assert_allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-5)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_rising_objective_is_not_reported_as_convergence(hz, capsys, form):
    X, batches, _ = two_batches(n=200)
    Z, Y, R = start(X)
    # Tolerance 0: the run goes on while the objective falls and stops at the first rise.
    call(hz, form, X, Z, Y, R, batches, verbose=True, tolerance=0.0, max_iterations=60, early_stopping=False,
         max_clustering_iterations=2)
    lines = capsys.readouterr().out.splitlines()
    m = re.fullmatch(r"Stopped after (\d+) iterations?: the objective increased", lines[-1])
    assert m, lines[-1]
    objectives = [float(re.search(r"objective = (-?\d+\.\d\d)", line).group(1)) for line in lines[:-1]]
    assert len(objectives) == int(m.group(1)) + 1
    assert objectives[-1] >= objectives[-2] and all(a >= b for a, b in zip(objectives[:-2], objectives[1:-1]))
    assert not any("convergence" in line for line in lines)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_nan_objective_is_an_error_not_convergence(hz, capsys, form):
    X, batches, _ = two_batches(n=200)
    Z, Y, R = start(X)
    Z[7, 0] = np.nan
    with pytest.raises(FloatingPointError, match="not finite"):
        call(hz, form, X, Z, Y, R, batches, verbose=True)
    assert "convergence" not in capsys.readouterr().out


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("kw", [dict(sigma=0.0), dict(sigma=0.0, max_iterations=0), dict(nan_in_Z=True)])
def test_harmony_non_finite_setup_objective_stops_before_the_first_iteration(hz, form, kw):
    """A set-up objective that is not finite is refused before any iteration: Z keeps its bits."""
    X, batches, _ = two_batches(n=200)
    Z, Y, R = start(X)
    kw = dict(kw)
    if kw.pop("nan_in_Z", False):
        Z[7, 0] = np.nan
    saved = Z.copy()
    lines = []
    with pytest.raises(FloatingPointError, match=re.escape("Harmony objective is not finite (nan) at iteration 0")):
        call(hz, form, X, Z, Y, R, batches, verbose=True, printer=lines.append, **kw)
    assert np.array_equal(Z.view(np.uint32), saved.view(np.uint32))
    assert lines == ["Initialization is complete: objective = nan"]


# ---- Harmony: reports of four-digit counts, and the two stop rules firing ------------------------

class EnoughLines(Exception):
    pass


def printing_until(pattern, lines, most=1100):
    """A print that records lines and stops the run with EnoughLines at the first line matching
    `pattern` (or after `most` lines, so that a run without a maximum ends however it reports)."""
    def printer(text):
        lines.append(text)
        if re.fullmatch(pattern, text) or len(lines) >= most:
            raise EnoughLines
    return printer


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("kw,stop,expected", [
    # Stopped by the printer at the thousandth line: counts of four digits are grouped, the
    # maximum too; a three-digit count is not.
    (dict(max_iterations=5000, tolerance=-np.inf, early_stopping=False, max_clustering_iterations=1),
     rf"Completed 1,000 of 5,000 iterations: {METRICS}",
     [rf"Completed 999 of 5,000 iterations: {METRICS}", rf"Completed 1,000 of 5,000 iterations: {METRICS}"]),
    (dict(max_iterations=2147483647, tolerance=-np.inf, early_stopping=False, max_clustering_iterations=1),
     rf"Completed 1,000 iterations: {METRICS}",
     [rf"Completed 999 iterations: {METRICS}", rf"Completed 1,000 iterations: {METRICS}"]),
    (dict(max_iterations=1000, tolerance=-np.inf, early_stopping=False, max_clustering_iterations=1), None,
     [rf"Completed 1,000 of 1,000 iterations: {METRICS}", "Failed to converge after 1,000 iterations"]),
    # A clustering tolerance of -inf never stops the passes early.
    (dict(max_iterations=1, tolerance=-np.inf, clustering_tolerance=-np.inf, max_clustering_iterations=1000), None,
     [rf"Clustering iteration 999: {METRICS}", rf"Clustering iteration 1,000: {METRICS}",
      rf"Completed 1 of 1 iteration: {METRICS}", "Failed to converge after 1 iteration"]),
])
def test_harmony_groups_counts_of_four_digits(hz, form, kw, stop, expected):
    X, batches, _ = two_batches(n=40, P=4)
    Z, Y, R = start(X, K=3)
    lines = []
    if stop:
        with pytest.raises(EnoughLines):
            call(hz, form, X, Z, Y, R, batches, threads=1, verbose=True, printer=printing_until(stop, lines), **kw)
    else:
        call(hz, form, X, Z, Y, R, batches, threads=1, verbose=True, printer=lines.append, **kw)
    tail = lines[-len(expected):]
    for line, pattern in zip(tail, expected):
        assert re.fullmatch(pattern, line), (line, pattern)


def reported_objectives(lines, prefix):
    return [float(re.search(r"objective = (-?\d+\.\d\d)", line).group(1)) for line in lines
            if line.startswith(prefix)]


def first_stop(decisions, precision):
    """The 1-based position of the first negative decision value, after checking that every value up
    to it is farther from 0 than the rounding of the reported objectives could move it."""
    for i, d in enumerate(decisions):
        assert abs(d) > precision, ("the fixture's objectives sit too close to the tolerance", i, d)
        if d < 0:
            return i + 1
    raise AssertionError("the rule never stops on this history")


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_outer_loop_stops_where_the_rule_says(hz, form):
    """Convergence ends the run before max_iterations, at the first iteration whose objective falls
    by less than tolerance times the previous one. The history comes from a run that never
    converges (same seed, so the same objectives up to the stop); the reported objectives have two
    decimals, and every decision is checked to be farther from the tolerance than that."""
    X, batches, _ = two_batches()
    tolerance = 0.01
    kw = dict(early_stopping=False, max_clustering_iterations=5, verbose=True)
    history = []
    call(hz, form, X, *start(X), batches, printer=history.append, tolerance=-np.inf, max_iterations=8, **kw)
    objectives = reported_objectives(history, "Initialization") + reported_objectives(history, "Completed")
    decisions = [(prev - new) - abs(prev) * tolerance for prev, new in zip(objectives, objectives[1:])]
    expected = first_stop(decisions, 0.01 + 0.005 * tolerance)
    assert 1 < expected < 8

    Z, Y, R = start(X)
    lines = []
    call(hz, form, X, Z, Y, R, batches, printer=lines.append, tolerance=tolerance, max_iterations=50, **kw)
    assert lines[-1] == f"Reached convergence after {expected} iterations"
    assert reported_objectives(lines, "Completed") == objectives[1:expected + 1]
    assert not np.allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-3)  # a converged run leaves Z as corrected


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_clustering_passes_stop_where_the_rule_says(hz, form):
    """With early stopping, the passes of an outer iteration end at the first pass from the fourth
    on whose objective is below the one three passes back by less than clustering_tolerance times
    the sum of the last three; checked as for the outer loop."""
    X, batches, _ = two_batches()
    tolerance = 0.005
    kw = dict(early_stopping=True, max_iterations=1, tolerance=-np.inf, max_clustering_iterations=30, verbose=True)
    history = []
    call(hz, form, X, *start(X), batches, printer=history.append, clustering_tolerance=-np.inf, **kw)
    p = reported_objectives(history, "Clustering")
    assert len(p) == 30
    decisions = [(p[i - 3] - p[i]) - abs(p[i - 3] + (p[i - 2] + p[i - 1])) * tolerance for i in range(3, 30)]
    expected = 3 + first_stop(decisions, 0.01 + 0.015 * tolerance)

    lines = []
    call(hz, form, X, *start(X), batches, printer=lines.append, clustering_tolerance=tolerance, **kw)
    passes = [line for line in lines if line.startswith("Clustering")]
    assert 4 <= len(passes) == expected < 30
    assert passes == history[1:expected + 1]


# ---- Harmony interrupted: R, Y and Z as one completed step left them ---------------------------

INTERRUPT_SCRIPT = r"""
import builtins, importlib, json, os, re, signal, sys, threading, time
import numpy as np

level, form, path, spec = sys.argv[1:5]
spec = json.loads(spec)
hz = importlib.import_module(f"olmar.{level}.harmonize")
a = dict(np.load(path))
Z, Y, R = a["Z"], a["Y"], a["R"]
seen = [0]


def interrupt_later():
    time.sleep(0.05)  # by then the calling thread works without the interpreter lock
    os.kill(os.getpid(), signal.SIGINT)


def printer(text):
    if re.match(spec["trigger"], text):
        seen[0] += 1
        if seen[0] == spec["occurrence"]:
            if spec["how"] == "now":
                signal.raise_signal(signal.SIGINT)
            else:  # noticed at one of the run's own signal checks
                threading.Thread(target=interrupt_later).start()


builtins.print = printer
kw = dict(spec["kw"], verbose=True)
if form == "harmony":
    kw["num_threads"] = 2
try:
    getattr(hz, form)(a["X"], Z, Y, R, a["labels"], **kw)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
np.savez(path, **dict(a, Z=Z, Y=Y, R=R))
sys.stdout.write(outcome)
"""


def soft_assignments(Z, Y, sigma):
    """Assignments without diversity penalty (theta 0): a softmax of 2 / sigma times Z Y^T."""
    d = Z.astype(np.float64) @ Y.astype(np.float64).T
    R = np.exp((d - 1) * 2 / sigma)
    return R / R.sum(1, keepdims=True)


def corrected(PCs, R, batches, B, alpha):
    """One correction: per cluster, a ridge regression of PCs on the batches with an intercept,
    cells weighted by their assignment, batches below 1e-5 of their cells' mass left out; each
    cell loses its batch's term times its assignment."""
    PCs, R = PCs.astype(np.float64), R.astype(np.float64)
    N_b = np.bincount(batches, minlength=B)
    onehot = np.eye(B)[batches]
    O = onehot.T @ R
    E = (N_b / len(R))[:, None] * R.sum(0)[None, :]
    Z = PCs.copy()
    for k in range(R.shape[1]):
        kept = O[:, k] >= N_b * 1e-5
        design = np.hstack([onehot[:, kept], np.ones((len(R), 1))]) * kept[batches][:, None]
        weighted = design * R[:, k:k + 1]
        M = design.T @ weighted + np.diag(np.append(alpha * E[kept, k], 0.0))
        W = np.linalg.solve(M, weighted.T @ PCs)
        batch_terms = np.zeros((B, PCs.shape[1]))
        batch_terms[kept] = W[:-1]
        Z -= R[:, k:k + 1] * batch_terms[batches]
    return Z


INTERRUPTS = {
    # A signal noticed at a check of the first clustering phase (only the team form checks for
    # signals there without the lock held all the time): R has left its block order.
    "first clustering phase": (["harmony"], "clustering",
                               dict(early_stopping=False, max_clustering_iterations=10**6, max_iterations=2),
                               dict(trigger="Initialization", occurrence=1, how="later")),
    # In the second outer iteration's third pass, from its report.
    "later clustering phase": (["harmony", "harmony_original"], "clustering",
                               dict(early_stopping=True, clustering_tolerance=-np.inf, max_clustering_iterations=5,
                                    max_iterations=3, tolerance=-np.inf),
                               dict(trigger="Clustering iteration 3:", occurrence=2, how="now")),
    # After the first correction, before Z is normalised.
    "after a correction": (["harmony", "harmony_original"], "correction",
                           dict(early_stopping=False, max_clustering_iterations=5, max_iterations=3,
                                tolerance=-np.inf),
                           dict(trigger="Completed 1 of", occurrence=1, how="now")),
}


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("case", sorted(INTERRUPTS))
def test_harmony_interrupted_leaves_a_consistent_state(level, form, case, tmp_path):
    import json
    import subprocess
    import sys

    forms, step, kw, trigger = INTERRUPTS[case]
    if form not in forms:
        pytest.skip("the serial form holds the interpreter lock through its clustering passes")
    X, batches, _ = two_batches()
    Z0, Y, R = start(X)
    kw = dict(DEFAULTS, **dict(kw, theta=0.0, verbose=True))
    path = tmp_path / "arrays.npz"
    np.savez(path, X=X, Z=Z0, Y=Y, R=R, labels=batches)
    spec = json.dumps(dict(trigger, kw={k: v for k, v in kw.items() if k != "verbose"}))
    proc = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, level, form, str(path), spec],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout == "interrupted", (proc.stdout, proc.stderr[-2000:])
    out = np.load(path)
    Z, Y, R = out["Z"], out["Y"], out["R"]
    np.testing.assert_allclose(np.linalg.norm(Y, axis=1), 1, rtol=1e-5)
    np.testing.assert_allclose(R.sum(1), 1, rtol=1e-5)
    if step == "clustering":
        # R is what the block updates made of Z and the centroids in Y.
        if case == "first clustering phase":
            assert np.array_equal(Z, Z0)
        else:
            assert not np.array_equal(Z, Z0)
        np.testing.assert_allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-5)
        np.testing.assert_allclose(R, soft_assignments(Z, Y, kw["sigma"]), rtol=1e-4, atol=1e-6)
    else:
        # R came from the starting coordinates and Y; Z is their correction, not yet normalised.
        np.testing.assert_allclose(R, soft_assignments(Z0, Y, kw["sigma"]), rtol=1e-4, atol=1e-6)
        np.testing.assert_allclose(Z, corrected(X, R, batches, 2, kw["alpha"]), rtol=1e-4, atol=1e-4)
        assert not np.allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-3)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_harmony_cluster_without_batches_corrects_nothing(hz, form):
    """A centroid between two tight groups holds almost no mass of any batch: every batch fails
    the use test there, and the cluster must leave the coordinates finite."""
    rng = np.random.default_rng(4)
    n = 200
    group = np.arange(n) % 2
    batches = ((np.arange(n) // 2) % 2).astype(np.uint32)
    X = np.zeros((n, 3), np.float32)
    X[group == 0, 0] = 1
    X[group == 1, 1] = 1
    X[:, 2] = 0.01 * rng.normal(size=n)
    X[:, :2] += 0.01 * rng.normal(size=(n, 2))
    Z = unit(X)
    Y = unit(np.array([[1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32))
    R = np.empty((n, 3), np.float32)
    call(hz, form, X, Z, Y, R, batches, sigma=0.04, max_iterations=1, max_clustering_iterations=1)
    assert np.isfinite(Z).all() and np.isfinite(R).all()
    for b in (0, 1):  # the middle cluster really fails the use test for both batches
        assert R[batches == b, 2].sum() < 1e-5 * (batches == b).sum()


def bad_case(case):
    X, batches, _ = two_batches(n=60)
    Z, Y, R = start(X, K=4)
    kw = {}
    PCs = X
    if case == "label":
        batches[17] = 2
    elif case == "empty_batch":
        kw["num_batches"] = 3
    elif case == "huge_num_batches":  # refused before any table of num_batches rows is made
        kw["num_batches"] = 2**31
    elif case == "alpha":
        kw["alpha"] = 0.0
    elif case == "no_clustering":
        kw["max_clustering_iterations"] = 0
    elif case == "alias":
        PCs = Z
    elif case == "PCs_shape":
        PCs = X[:59].copy()
    elif case == "Y_shape":
        Y = np.ascontiguousarray(Y[:, :7])
    elif case == "R_shape":
        R = np.empty((60, 5), np.float32)
    elif case == "labels_shape":
        batches = batches[:59].copy()
    elif case == "no_batches":
        kw["num_batches"] = 0
        batches[:] = 0
        kw["max_iterations"] = 0
    elif case == "threads":
        kw["threads"] = 0
    elif case == "block_zero":
        kw["block_proportion"] = 0.0
    elif case == "block_nan":
        kw["block_proportion"] = float("nan")
    elif case == "chunk":
        kw["chunk_size"] = 0
    return PCs, Z, Y, R, batches, kw


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("case,pattern", [
    ("label", r"batch_labels\[17\] = 2 is out of range for 2 batches"),
    ("empty_batch", "batch 2 of num_batches 3 has no cells"),
    ("huge_num_batches", "batch 2 of num_batches 2147483648 has no cells"),
    ("alpha", "alpha must be positive, got 0.0"),
    ("no_clustering", "max_clustering_iterations must be at least 1"),
    ("alias", r"(?=.*\bPCs\b)(?=.*\bZ\b)"),  # names both arrays
    ("PCs_shape", r"PCs has shape \(59, 8\)"),
    ("Y_shape", "Y has 7 columns"),
    ("R_shape", r"R has shape \(60, 5\)"),
    ("labels_shape", "batch_labels has 59 elements"),
    ("no_batches", NULL_POINTER),
    ("threads", NULL_POINTER),
    ("block_zero", NULL_POINTER),
    ("block_nan", "block_proportion must be positive"),
    ("chunk", "chunk_size must be at least 1"),
])
def test_harmony_refuses_bad_input_before_writing(hz, form, case, pattern):
    if case == "threads" and form == "harmony_original":
        pytest.skip("no num_threads")
    PCs, Z, Y, R, batches, kw = bad_case(case)
    threads = kw.pop("threads", 2)
    R[:] = 0.25
    saved = [a.copy() for a in (Z, Y, R)]
    with pytest.raises(ValueError, match=pattern):
        call(hz, form, PCs, Z, Y, R, batches, threads=threads, **kw)
    for a, b in zip((Z, Y, R), saved):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("form,count", [("harmony", 20), ("harmony_original", 19)])
def test_harmony_argument_count(hz, form, count):
    with pytest.raises(TypeError, match=re.escape(f"{form}() takes exactly {count} positional arguments (3 given)")):
        getattr(hz, form)(1, 2, 3)


def test_other_argument_counts(hz):
    with pytest.raises(TypeError, match=re.escape("normalize_rows() takes exactly 3 positional arguments (1 given)")):
        hz.normalize_rows(1)
    with pytest.raises(TypeError, match=re.escape("label_transfer() takes exactly 8 positional arguments (1 given)")):
        hz.label_transfer(1)
