"""doublets: gene selection, co-expression counts, binomial tail scores, cxds scores, doublet
simulation and doublet calling."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import special, stats

INDEX_TYPES = [np.int32, np.int64]
VALUE_TYPES = [np.float64, np.float32, np.int32, np.int64, np.uint32, np.uint64]
THREADS = [0, 1, 2, 3, 7, 1000]  # 1000 is more than the genes or cells of every fixture
M32 = (1 << 32) - 1
M64 = (1 << 64) - 1


@pytest.fixture
def d(load):
    return load("doublets")


# ---- independent references -------------------------------------------------------------------------

class Pcg32:
    """PCG32 (XSH-RR output, default increment) as published, with bounded draws by multiply-and-reject."""

    MUL, INC = 6364136223846793005, 1442695040888963407

    def __init__(self, seed):
        self.state = ((seed + self.INC) * self.MUL + self.INC) & M64

    def rand(self):
        s = self.state
        self.state = (s * self.MUL + self.INC) & M64
        x = (((s >> 18) ^ s) >> 27) & M32
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & M32

    def randint(self, n):
        m = self.rand() * n
        if (m & M32) < n:
            t = ((1 << 32) - n) % n
            while (m & M32) < t:
                m = self.rand() * n
        return m >> 32


# Cephes lgam coefficients (published tables) and the binomial tail summed over every term.
LGAM_A = [8.11614167470508450300E-4, -5.95061904284301438324E-4, 7.93650340457716943945E-4,
          -2.77777777730099687205E-3, 8.33333333333331927722E-2]
LGAM_B = [-1.37825152569120859100E3, -3.88016315134637840924E4, -3.31612992738871184744E5,
          -1.16237097492762307383E6, -1.72173700820839662146E6, -8.53555664245765465627E5]
LGAM_C = [-3.51815701436523470549E2, -1.70642106651881159223E4, -2.20528590553854454839E5,
          -1.13948449138429474553E6, -2.53252307177582951285E6, -2.01889141433532773231E6]


def lgam(x):
    if x >= 13.0:
        q = math.log(x) * (x - 0.5) - x + 0.9189385332046728
        if x > 1e8:
            return q
        x2 = x * x
        if x >= 1000.0:
            return q + ((0.0007936507936507937 / x2 - 0.002777777777777778) / x2 + 0.08333333333333333) / x
        a = LGAM_A
        return q + ((((a[0] / x2 + a[1]) / x2 + a[2]) / x2 + a[3]) / x2 + a[4]) / x
    z, s, u = 1.0, 0.0, x
    while u >= 3.0:
        s -= 1.0
        u = x + s
        z *= u
    while u < 2.0:
        z /= u
        s += 1.0
        u = x + s
    if u == 2.0:
        return math.log(abs(z))
    t = x + s - 2.0
    b = 0.0
    for i, c in enumerate(LGAM_B):
        b = c if i == 0 else b * t + c
    c = 1.0
    for k in LGAM_C:
        c = c * t + k
    return math.log(abs(z)) + (t * b) / c


def exact_tail_full(k, n, p):
    """ln P(X > k), every term of the tail summed in order (no early stop)."""
    log_p, log_q, lg = math.log(p), math.log1p(-p), lgam(n + 1.0)
    h = int(math.floor((n + 1.0) * p))
    r = h if h > k else k + 1
    ell = (((lg - lgam(r + 1.0)) - lgam(n - r + 1.0)) + r * log_p) + (n - r) * log_q
    total = 0.0
    for i in range(k + 1, n + 1):
        total += math.exp(((((lg - lgam(i + 1.0)) - lgam(n - i + 1.0)) + i * log_p) + (n - i) * log_q) - ell)
    return math.log(total) + ell


def normal_tail(k, n, p):
    """ln(erfc(z) / 2) of the continuity-corrected normal approximation."""
    np_ = n * p
    z = ((k + 0.5) - np_) / math.sqrt((1.0 - p) * np_) * 0.7071067811865476
    return float(special.log_ndtr(-z * math.sqrt(2.0)))


def pair_p(a, b):
    a, b = float(a), float(b)
    return (1.0 - b) * a + (1.0 - a) * b


def random_pattern(rng, n_cells, n_genes, index_type, density=0.35, empty_rows=(3, 4)):
    """Sorted rows of stored counts 1 to 4, with a few empty rows."""
    X = sp.random(n_cells, n_genes, density=density, format="lil", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 5, k).astype(np.float64))
    for r in empty_rows:
        X.rows[r], X.data[r] = [], []
    X = X.tocsr()
    X.sort_indices()
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    return X


def exactly_one_counts(X):
    """Per gene the cells storing it, and per pair the cells storing exactly one of the two."""
    B = sp.csr_matrix((np.ones(X.nnz), X.indices, X.indptr), shape=X.shape).toarray().astype(np.int64)
    both = B.T @ B
    det = B.sum(0)
    return det, det[:, None] + det[None, :] - 2 * both


def simulate_reference(data, indices, indptr, num_cells, seed):
    """The doublets as described: parent pairs from one stream, coins from another."""
    pairs, coins = Pcg32(seed), Pcg32((seed + 1) & M64)
    above = (lambda v: not (v <= 1)) if np.asarray(data).dtype.kind == "f" else (lambda v: v >= 2)
    rows = []
    bound = 0
    for _ in range(num_cells):
        ci, cj = pairs.randint(num_cells), pairs.randint(num_cells)
        i, ie, j, je = int(indptr[ci]), int(indptr[ci + 1]), int(indptr[cj]), int(indptr[cj + 1])
        bound += (je - j) + (ie - i)
        row = []
        if i != ie and j != je:
            while i < ie and j < je:
                g, h = int(indices[i]), int(indices[j])
                if g == h:
                    row.append(g)
                    i += 1
                    j += 1
                elif g < h:
                    if above(data[i]) or coins.rand() & 1:
                        row.append(g)
                    i += 1
                else:
                    if above(data[j]) or coins.rand() & 1:
                        row.append(h)
                    j += 1
            for a, e in ((i, ie), (j, je)):
                for q in range(a, e):
                    if above(data[q]) or coins.rand() & 1:
                        row.append(int(indices[q]))
        rows.append(row)
    return rows, bound


def run_simulation(d, X, num_cells, seed):
    mx = d.get_simulated_doublets_max_nnz(X.indptr, num_cells, seed)
    si = np.full(mx, -7, X.indices.dtype)
    sptr = np.full(num_cells + 1, -7, X.indices.dtype)
    d.simulate_doublets(X.data, X.indices, X.indptr, si, sptr, num_cells, seed)
    return mx, si, sptr


def empty_s(n):
    return np.full((n, n), 7.0, np.float32)


# ---- get_draviks ------------------------------------------------------------------------------------

def draviks(d, counts, num_cells, num_genes, num_total=None):
    counts = np.asarray(counts, np.uint32)
    num_total = len(counts) if num_total is None else num_total
    dc = np.full(num_genes, 99, np.uint32)
    ps = np.full(num_genes, 9.0, np.float32)
    dr = np.zeros(num_genes, np.uint32)
    dist = np.zeros(num_genes, np.float32)
    n = d.get_draviks(counts, dc, ps, dr, dist, num_cells, num_total, num_genes)
    return n, dr, dc, ps, dist


def test_draviks_worked_example(d):
    n, dr, dc, ps, dist = draviks(d, [0, 1, 2, 4, 3], 4, 3)
    assert n == 3
    assert dr.tolist() == [1, 2, 4] and dc.tolist() == [1, 2, 3]
    assert ps.tolist() == [0.25, 0.5, 0.75] and dist.tolist() == [0.25, 0.25, 0.0]


@pytest.mark.parametrize("counts, num_cells, num_genes, kept", [
    ([0, 2, 4], 4, 3, [1]),            # two genes at 0% and 100% surface at the root in turn
    ([2, 0, 3, 4, 1], 4, 5, [0, 2, 4]),  # every gene enters
    ([4, 2, 1, 3], 4, 4, [1, 2, 3]),
])
def test_draviks_removes_absent_and_ubiquitous_genes(d, counts, num_cells, num_genes, kept):
    n, dr, dc, ps, _ = draviks(d, counts, num_cells, num_genes)
    assert dr[:n].tolist() == kept
    assert dc[:n].tolist() == [counts[g] for g in kept]
    np.testing.assert_array_equal(ps[:n], np.float32(np.array([counts[g] for g in kept], np.float32)
                                                     * np.float32(1.0 / num_cells)))
    assert (dc[n:] == 99).all() and (ps[n:] == 9.0).all()


def test_draviks_keeps_the_rates_closest_to_one_half(d):
    rng = np.random.default_rng(3)
    num_cells, G, k = 1000, 400, 60
    counts = rng.permutation(np.arange(1, 999))[:G].astype(np.uint32)  # distinct, none at 0% or 100%
    n, dr, dc, ps, _ = draviks(d, counts, num_cells, k)
    key = np.abs(counts.astype(np.float64) / num_cells - 0.5)
    order = np.lexsort((np.arange(G), key))
    expected = np.sort(order[:k])
    # Equal keys (counts c and 1000 - c) may split at the boundary; compare the keys kept.
    assert n == k
    np.testing.assert_array_equal(np.sort(key[dr[:n]]), np.sort(key[expected]))
    assert (np.diff(dr[:n].astype(np.int64)) > 0).all()
    np.testing.assert_array_equal(dc[:n], counts[dr[:n]])


# ---- compute_obs ------------------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("n_cells, n_genes, density", [
    (150, 30, 0.35),     # dense rows: counted from per-gene cell bits
    (150, 120, 0.03),    # sparse rows: each cell's pairs walked
    (33_000, 12, 0.5),   # more cells than one block of cell bits
])
def test_obs_counts_cells_with_exactly_one_gene(d, index_type, n_cells, n_genes, density):
    rng = np.random.default_rng(1)
    X = random_pattern(rng, n_cells, n_genes, index_type, density)
    det, ref = exactly_one_counts(X)
    G = X.shape[1]
    upper = np.triu(np.ones((G, G), bool), 1)
    results = []
    for t in THREADS:
        obs = np.full((G, G), 12345, np.uint32)
        d.compute_obs(det.astype(np.uint32), X.indices, X.indptr, obs, t)
        np.testing.assert_array_equal(obs[upper], ref[upper])
        assert (obs[~upper] == 12345).all()  # diagonal and lower triangle untouched
        results.append(obs)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_obs_one_cell_and_wrapping(d):
    obs = np.zeros((3, 3), np.uint32)
    d.compute_obs(np.ones(3, np.uint32), np.array([0, 1, 2], np.int32), np.array([0, 3], np.int32), obs, 1)
    assert obs[0, 1] == obs[0, 2] == obs[1, 2] == 0
    # Counts that do not match the matrix wrap modulo 2^32.
    obs = np.zeros((2, 2), np.uint32)
    d.compute_obs(np.zeros(2, np.uint32), np.array([0, 1], np.int64), np.array([0, 2], np.int64), obs, 1)
    assert obs[0, 1] == 2**32 - 2


# ---- compute_S --------------------------------------------------------------------------------------

def compute_s(d, obs, ps, n, threads=1):
    G = len(ps)
    S = empty_s(G)
    d.compute_S(np.asarray(obs, np.uint32), np.asarray(ps, np.float32), n, S, threads)
    return S


def single_pair(d, n, p, m):
    obs = np.zeros((2, 2), np.uint32)
    obs[0, 1] = m
    return compute_s(d, obs, [p, 0.0], n)[0, 1]


@pytest.mark.parametrize("n, p, m, expected", [
    (4, 0.5, 3, -1.1631508),      # exact tail, reference term k + 1
    (20, 0.5, 15, -3.8778761),    # n p = 10 is not above 10: exact tail
    (100, 0.5, 50, -0.6165050),   # normal approximation, series branch of ln erfc
])
def test_S_worked_values(d, n, p, m, expected):
    assert single_pair(d, n, p, m) == pytest.approx(expected, rel=2e-7)


def test_S_exact_branch_matches_scipy_and_full_sum(d):
    # Small rates (n p <= 10) and rates near 1 (n (1 - p) <= 10): exact tails, many terms after the mode.
    n = 3000
    rates = np.array([0.0005, 0.001, 0.002, 0.9985, 0.999, 0.0], np.float32)
    G = len(rates)
    obs = np.zeros((G, G), np.uint32)
    rng = np.random.default_rng(5)
    pairs = [(i, j) for i in range(G) for j in range(i + 1, G)]
    for i, j in pairs:
        p = pair_p(rates[i], rates[j])
        obs[i, j] = max(1, int(rng.integers(max(1, int(n * p) - 4), int(n * p) + 8)))
    S = compute_s(d, obs, rates, n)
    checked = 0
    for i, j in pairs:
        p = pair_p(rates[i], rates[j])
        if n * p > 10 and (1 - p) * n > 10:
            continue
        m = int(obs[i, j])
        ref = stats.binom.logsf(m - 1, n, p)
        assert S[i, j] == pytest.approx(ref, rel=1e-6, abs=1e-6), (i, j, m, p)
        # Summing every term leaves the same value: the early stop changes nothing.
        assert S[i, j] == np.float32(exact_tail_full(m - 1, n, p)), (i, j, m, p)
        checked += 1
    assert checked >= 10


def test_S_exact_tail_early_stop_leaves_every_bit(d):
    # Many pairs of small rates, each compared with the tail summed over every term.
    rng = np.random.default_rng(12)
    n, G = 1000, 26
    rates = rng.uniform(0.0002, 0.0048, G).astype(np.float32)
    obs = rng.integers(1, 14, (G, G)).astype(np.uint32)
    S = compute_s(d, obs, rates, n, 3)
    for i in range(G):
        for j in range(i + 1, G):
            assert S[i, j] == np.float32(exact_tail_full(int(obs[i, j]) - 1, n, pair_p(rates[i], rates[j])))


def test_S_normal_branch_matches_formula(d):
    n = 5000
    rates = np.array([0.1, 0.3, 0.45, 0.5, 0.62, 0.9], np.float32)
    G = len(rates)
    rng = np.random.default_rng(8)
    obs = np.zeros((G, G), np.uint32)
    for i in range(G):
        for j in range(i + 1, G):
            mean = n * pair_p(rates[i], rates[j])
            # Around the mean (series branch of ln erfc), far below and far above (beyond 8).
            obs[i, j] = int(mean + rng.choice([-3, 0, 2, -400, 900]))
    S = compute_s(d, obs, rates, n)
    for i in range(G):
        for j in range(i + 1, G):
            p = pair_p(rates[i], rates[j])
            ref = normal_tail(int(obs[i, j]) - 1, n, p)
            assert S[i, j] == pytest.approx(ref, rel=2e-6, abs=1e-7), (i, j, int(obs[i, j]))


def test_S_zero_count_and_degenerate_rates(d):
    # A zero count scores 0 whatever the rate; rates of exactly 0 or 1 give the exact tails, not NaN.
    rates = np.array([0.0, 0.0, 1.0, 1.0, 0.3], np.float32)
    obs = np.array([[0, 0, 5, 1, 0],
                    [0, 0, 1, 1, 3],
                    [0, 0, 0, 0, 11],
                    [0, 0, 0, 0, 0],
                    [0, 0, 0, 0, 0]], np.uint32)
    obs[0, 1] = 3   # p = 0 (both never detected): P(X >= 3) = 0
    obs[2, 3] = 2   # p = 0 (both always detected)
    obs[1, 2] = 10  # p = 1, 10 <= n: P = 1
    obs[0, 2] = 11  # p = 1, 11 > n: P = 0
    S = compute_s(d, obs, rates, 10)
    assert not np.isnan(S).any()
    assert S[0, 1] == -np.inf and S[2, 3] == -np.inf
    assert S[1, 2] == 0.0 and S[0, 2] == -np.inf
    assert S[0, 4] == 0.0 and S[3, 4] == 0.0


def test_S_thread_counts_agree(d):
    rng = np.random.default_rng(2)
    G, n = 40, 400
    rates = rng.uniform(0.005, 0.995, G).astype(np.float32)
    obs = rng.integers(0, n, (G, G)).astype(np.uint32)
    ref = compute_s(d, obs, rates, n, 1)
    upper = np.triu(np.ones((G, G), bool), 1)
    assert (ref[~upper] == 7.0).all()
    for t in THREADS:
        np.testing.assert_array_equal(compute_s(d, obs, rates, n, t), ref)


# ---- compute_cxds -----------------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_cxds_matches_pair_sum(d, index_type):
    rng = np.random.default_rng(4)
    X = random_pattern(rng, 300, 25, index_type, density=0.4)
    G = X.shape[1]
    S = -rng.exponential(3.0, (G, G)).astype(np.float32)
    S[np.tril_indices(G)] = np.nan  # never read
    Su = np.triu(np.nan_to_num(S, nan=0.0).astype(np.float64), 1)
    B = sp.csr_matrix((np.ones(X.nnz), X.indices, X.indptr), shape=X.shape).toarray()
    ref = -((B @ Su) * B).sum(1)
    results = []
    for t in THREADS:
        scores = np.full(X.shape[0] + 2, 5.0, np.float32)
        d.compute_cxds(X.indices, X.indptr, S, scores, t)
        np.testing.assert_allclose(scores[:-2], ref, rtol=1e-5, atol=1e-4)
        assert (scores[-2:] == 5.0).all()
        results.append(scores)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_cxds_fixed_order_and_short_rows(d):
    S = np.zeros((3, 3), np.float32)
    S[0, 1], S[0, 2], S[1, 2] = 1e8, -3.0, 1.0
    scores = np.full(3, 9.0, np.float32)
    d.compute_cxds(np.array([0, 1, 2, 1], np.int32), np.array([0, 3, 3, 4], np.int32), S, scores, 1)
    f = np.float32
    assert scores[0] == ((f(0) - f(1e8)) - f(-3.0)) - f(1.0)
    assert scores[1] == 0.0 and scores[2] == 0.0
    d.compute_cxds(np.zeros(0, np.int64), np.array([0], np.int64), S, np.zeros(0, np.float32), 4)


def chained_scores(X, S):
    """Each row's score as the single-precision chain 0 - S[g_a][g_b] - ..., pairs by first then
    second position (NumPy float32, one term of every row per step)."""
    terms = []
    for c in range(X.shape[0]):
        g = X.indices[X.indptr[c]:X.indptr[c + 1]].astype(np.int64)
        a, b = np.triu_indices(len(g), 1)  # row-major: by first position, then second
        terms.append(S[g[a], g[b]])
    width = max(len(t) for t in terms)
    padded = np.zeros((len(terms), width), np.float32)  # x - (+0) leaves every float as it is
    for c, t in enumerate(terms):
        padded[c, :len(t)] = t
    score = np.zeros(len(terms), np.float32)
    for k in range(width):
        score = score - padded[:, k]
    return score


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_cxds_long_rows_keep_the_fixed_order(d, index_type):
    # Long rows over few genes next to rows of one or two genes and empty ones, on teams that split
    # the rows by their numbers of pairs; terms of very different sizes, so any other order of the
    # subtractions shows.
    rng = np.random.default_rng(12)
    G = 40
    X = random_pattern(rng, 1500, G, index_type, density=0.6, empty_rows=(0, 7, 8))
    lil = X.tolil()
    for r in (1, 2, 900):  # rows of one and two genes
        lil.rows[r], lil.data[r] = lil.rows[r][:r % 3], lil.data[r][:r % 3]
    X = lil.tocsr()
    X.sort_indices()
    X.indices, X.indptr = X.indices.astype(index_type), X.indptr.astype(index_type)
    S = (-rng.exponential(1.0, (G, G)) * 10.0 ** rng.integers(-6, 7, (G, G))).astype(np.float32)
    S[np.tril_indices(G)] = np.nan  # never read
    ref = chained_scores(X, S)
    for t in [1, 2, 3, 7]:
        scores = np.full(X.shape[0] + 1, 5.0, np.float32)
        d.compute_cxds(X.indices, X.indptr, S, scores, t)
        np.testing.assert_array_equal(scores[:-1], ref)
        assert scores[-1] == 5.0


def test_cxds_short_rows_keep_the_fixed_order(d):
    rng = np.random.default_rng(13)
    G = 300
    X = random_pattern(rng, 400, G, np.int32, density=0.02)
    S = (-rng.exponential(1.0, (G, G)) * 10.0 ** rng.integers(-6, 7, (G, G))).astype(np.float32)
    ref = chained_scores(X, S)
    for t in [1, 4]:
        scores = np.zeros(X.shape[0], np.float32)
        d.compute_cxds(X.indices, X.indptr, S, scores, t)
        np.testing.assert_array_equal(scores, ref)


# ---- doublet simulation -----------------------------------------------------------------------------

def test_simulation_worked_example(d):
    indptr = np.array([0, 1, 3, 3, 6], np.int32)
    indices = np.array([0, 1, 3, 0, 2, 3], np.int32)
    data = np.array([1, 1, 5, 2, 1, 1], np.float64)
    X = sp.csr_matrix((data, indices, indptr), shape=(4, 4))
    mx, si, sptr = run_simulation(d, X, 4, 0)
    assert mx == 13
    assert sptr.tolist() == [0, 3, 3, 6, 7]
    assert si[:7].tolist() == [0, 1, 3, 0, 2, 3, 3]


@pytest.mark.parametrize("value_type", VALUE_TYPES)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_simulation_matches_reference(d, value_type, index_type):
    rng = np.random.default_rng(11)
    X = random_pattern(rng, 60, 30, index_type, density=0.3)
    X.data = rng.choice([0, 1, 1, 2, 7], X.nnz).astype(value_type)
    seed = 2**64 - 1  # seed + 1 wraps to 0
    rows, bound = simulate_reference(X.data, X.indices, X.indptr, 60, seed)
    mx, si, sptr = run_simulation(d, X, 60, seed)
    assert mx == bound
    assert sptr[0] == 0 and sptr[-1] <= mx
    got = [si[sptr[k]:sptr[k + 1]].tolist() for k in range(60)]
    assert got == rows
    assert (si[sptr[-1]:] == -7).all()


@pytest.mark.parametrize("value_type, index_type", [(np.float32, np.int32), (np.uint64, np.int64)])
def test_simulation_large_matches_reference_for_every_team(d, value_type, index_type):
    # Enough entries for the simulation to run on a team: the doublets are cut into chunks, and
    # each chunk must enter the coin stream exactly where the one-by-one walk reaches it.
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(14)
    n = 2500
    X = random_pattern(rng, n, 60, index_type, density=0.25, empty_rows=(5, 6, 7))
    X.data = rng.choice([0, 1, 1, 1, 2, 5], X.nnz).astype(value_type)
    seed = 123
    rows, bound = simulate_reference(X.data, X.indices, X.indptr, n, seed)
    assert bound >= 1 << 15
    for team in (None, 1, 3):
        with threadpool_limits(team, user_api="openmp"):
            mx, si, sptr = run_simulation(d, X, n, seed)
        assert mx == bound
        got = [si[sptr[k]:sptr[k + 1]].tolist() for k in range(n)]
        assert got == rows
        assert sptr[0] == 0 and (si[sptr[-1]:] == -7).all()


def test_simulation_merges_rows_into_their_union(d):
    # Values above 1 are always kept, so every doublet is the sorted union of its parents' genes.
    rng = np.random.default_rng(6)
    X = random_pattern(rng, 80, 50, np.int64, density=0.25)
    X.data[:] = 3.0
    pairs = Pcg32(7)
    _, si, sptr = run_simulation(d, X, 80, 7)
    for k in range(80):
        a, b = pairs.randint(80), pairs.randint(80)
        ra, rb = set(X.indices[X.indptr[a]:X.indptr[a + 1]]), set(X.indices[X.indptr[b]:X.indptr[b + 1]])
        expected = sorted(ra | rb) if ra and rb else []
        assert si[sptr[k]:sptr[k + 1]].tolist() == expected


def test_simulation_nan_counts_as_above_one_and_no_cells(d):
    X = sp.csr_matrix((np.array([np.nan, 0.5]), np.array([0, 1], np.int32), np.array([0, 1, 2], np.int32)),
                      shape=(2, 2))
    rows, _ = simulate_reference(X.data, X.indices, X.indptr, 2, 3)
    _, si, sptr = run_simulation(d, X, 2, 3)
    assert [si[sptr[k]:sptr[k + 1]].tolist() for k in range(2)] == rows
    sptr = np.full(1, 9, np.int64)
    d.simulate_doublets(np.zeros(0), np.zeros(0, np.int64), np.array([0], np.int64), None, sptr, 0, 5)
    assert sptr.tolist() == [0]
    assert d.get_simulated_doublets_max_nnz(np.array([0], np.int32), 0, 5) == 0


def test_max_nnz_sums_row_lengths_beyond_int32(d):
    # Two rows of about 2^31 entries each: a pair's sum does not fit the int32 index type (only the
    # row pointers are read, so no such matrix is needed).
    indptr = np.array([0, 2**31 - 3, 2**31 - 1], np.int32)
    lengths = np.diff(indptr.astype(np.int64))
    draws = Pcg32(9)
    expected = 0
    for _ in range(2):
        i, j = draws.randint(2), draws.randint(2)
        expected += int(lengths[i] + lengths[j])
    assert expected > 2**31
    assert d.get_simulated_doublets_max_nnz(indptr, 2, 9) == expected


# ---- call_doublets ----------------------------------------------------------------------------------

def call(d, scores, *, threshold=0.0, fraction=-1.0, batch=None, positions=None, copy=False, threads=1):
    scores = np.asarray(scores, np.float32)
    n = len(scores)
    positions = n if positions is None else positions
    order = np.full(n, 99, np.uint32)
    singlets = np.full(positions, 7, np.uint8)
    copies = np.full(positions, -5.0, np.float32) if copy else None
    d.call_doublets(scores, threshold, None if batch is None else np.asarray(batch, np.uint32), order, singlets,
                    copies, fraction, threads)
    return singlets, order, copies


def test_call_threshold_mode(d):
    singlets, order, _ = call(d, [1.0, 2.0, 3.0], threshold=2.0)
    assert singlets.tolist() == [1, 0, 0] and (order == 99).all()
    singlets, _, copies = call(d, [1.0, 2.0, 3.0], threshold=2.0, batch=[4, 0, 2], positions=5, copy=True)
    assert singlets.tolist() == [0, 7, 0, 7, 1]
    assert copies.tolist() == [2.0, -5.0, 3.0, -5.0, 1.0]


def test_call_fraction_mode(d):
    scores = np.array([0.5, 9.0, 1.0, 3.0, 8.5, 0.0, 2.0, 4.0, 1.5, 0.2], np.float32)
    singlets, order, _ = call(d, scores, fraction=0.2)
    assert sorted(order[:2].tolist()) == [1, 4] and sorted(order.tolist()) == list(range(10))
    assert singlets.tolist() == [0 if c in (1, 4) else 1 for c in range(10)]
    assert call(d, scores, fraction=0.25)[0].tolist() == singlets.tolist()  # 2.5 truncates to 2
    assert (call(d, scores, fraction=0.0)[0] == 1).all()
    assert (call(d, scores, fraction=1.0)[0] == 0).all()
    # Without a map a given doublet_scores is not written.
    copies = np.full(10, -5.0, np.float32)
    d.call_doublets(scores, 0.0, None, np.zeros(10, np.uint32), np.zeros(10, np.uint8), copies, 0.3, 1)
    assert (copies == -5.0).all()


def test_call_nan_scores_are_doublets_in_both_modes(d):
    scores = np.array([np.nan, 1.0, 5.0, np.nan, 2.0, 0.0], np.float32)
    assert call(d, scores, threshold=3.0)[0].tolist() == [0, 1, 0, 0, 1, 1]
    singlets, order, _ = call(d, scores, fraction=0.5)
    assert singlets.tolist() == [0, 1, 0, 0, 1, 1]
    assert (call(d, [1.0, 2.0], threshold=np.nan)[0] == 0).all()


@pytest.mark.parametrize("fraction", [-1.0, 0.0, 0.137, 0.5, 1.0])
@pytest.mark.parametrize("mapped", [False, True])
def test_call_matches_numpy_for_every_thread_count(d, fraction, mapped):
    rng = np.random.default_rng(9)
    n = 23_000  # above the length from which the loops run in parallel
    scores = rng.normal(size=n).astype(np.float32)
    threshold = np.float32(0.3)
    batch = rng.permutation(n + 100)[:n] if mapped else None
    positions = n + 100 if mapped else n
    if fraction == -1.0:
        flags = (scores < threshold).astype(np.uint8)
    else:
        k = int(np.float32(n) * np.float32(fraction))
        flags = np.ones(n, np.uint8)
        flags[np.argsort(-scores, kind="stable")[:k]] = 0
    expected = np.full(positions, 7, np.uint8)
    expected[batch if mapped else np.arange(n)] = flags
    for t in [1, 2, 3, 16, 20000]:
        singlets, _, copies = call(d, scores, threshold=threshold, fraction=fraction, batch=batch,
                                   positions=positions, copy=True, threads=t)
        np.testing.assert_array_equal(singlets, expected)
        if mapped:
            np.testing.assert_array_equal(copies[batch], scores)


def test_call_fraction_count_is_capped_at_the_cell_count(d):
    # float32(n) rounds up above n; a fraction of 1 must still call exactly the n cells.
    n = 2**24 + 3
    scores = np.zeros(n, np.float32)
    order = np.zeros(n, np.uint32)
    singlets = np.full(n + 8, 7, np.uint8)
    d.call_doublets(scores, 0.0, None, order, singlets, None, 1.0, 2)
    assert (singlets[:n] == 0).all() and (singlets[n:] == 7).all()


# ---- the call sequence on planted doublets ----------------------------------------------------------

def planted_doublets(rng, n_cells=2000, n_genes=300, n_types=5, doublet_share=0.1):
    """Counts of cells of several types (each with its own marker genes), 10% of them replaced by
    the sum of two random cells of different types."""
    base = rng.gamma(0.6, 0.3, n_genes)
    markers = rng.permutation(n_genes)[:n_types * 40].reshape(n_types, 40)
    rates = np.tile(base, (n_types, 1))
    for t in range(n_types):
        rates[t, markers[t]] += rng.uniform(0.8, 3.0, 40)
    types = rng.integers(0, n_types, n_cells)
    depth = rng.lognormal(0.0, 0.3, n_cells)
    counts = rng.poisson(rates[types] * depth[:, None])
    is_doublet = np.zeros(n_cells, bool)
    chosen = rng.choice(n_cells, int(doublet_share * n_cells), replace=False)
    for c in chosen:
        while True:
            a, b = rng.integers(0, n_cells, 2)
            if types[a] != types[b]:
                break
        counts[c] = rng.poisson(rates[types[a]] * depth[a]) + rng.poisson(rates[types[b]] * depth[b])
        is_doublet[c] = True
    X = sp.csr_matrix(counts.astype(np.float32))
    X.sort_indices()
    return X, is_doublet


def detect(d, X, num_genes, seed, threads, fraction=-1.0):
    """The documented call sequence, end to end."""
    n_cells, n_total = X.shape
    all_counts = np.diff(X.tocsc().indptr).astype(np.uint32)
    dc = np.zeros(num_genes, np.uint32)
    ps = np.zeros(num_genes, np.float32)
    dr = np.zeros(num_genes, np.uint32)
    dist = np.zeros(num_genes, np.float32)
    kept = d.get_draviks(all_counts, dc, ps, dr, dist, n_cells, n_total, num_genes)
    Y = X[:, dr[:kept]].tocsr()
    Y.sort_indices()
    Y.indices = Y.indices.astype(np.int32)
    Y.indptr = Y.indptr.astype(np.int32)
    obs = np.zeros((kept, kept), np.uint32)
    d.compute_obs(dc[:kept], Y.indices, Y.indptr, obs, threads)
    S = np.zeros((kept, kept), np.float32)
    d.compute_S(obs, ps[:kept], n_cells, S, threads)
    scores = np.zeros(n_cells, np.float32)
    d.compute_cxds(Y.indices, Y.indptr, S, scores, threads)
    mx = d.get_simulated_doublets_max_nnz(Y.indptr, n_cells, seed)
    si = np.zeros(mx, np.int32)
    sptr = np.zeros(n_cells + 1, np.int32)
    d.simulate_doublets(Y.data, Y.indices, Y.indptr, si, sptr, n_cells, seed)
    sim_scores = np.zeros(n_cells, np.float32)
    d.compute_cxds(si, sptr, S, sim_scores, threads)
    singlets = np.zeros(n_cells, np.uint8)
    d.call_doublets(scores, float(np.median(sim_scores)), None, np.zeros(n_cells, np.uint32), singlets, None,
                    fraction, threads)
    return scores, singlets, obs, S


def test_planted_doublets_score_high(d):
    from sklearn.metrics import roc_auc_score

    rng = np.random.default_rng(21)
    X, truth = planted_doublets(rng)
    scores, singlets, obs, S = detect(d, X, 100, 42, 3)
    assert roc_auc_score(truth, scores) >= 0.8
    called = singlets == 0
    assert called[truth].mean() > called[~truth].mean() + 0.3
    # One thread gives the same bits at every stage.
    s1, singlets1, obs1, S1 = detect(d, X, 100, 42, 1)
    np.testing.assert_array_equal(obs, obs1)
    np.testing.assert_array_equal(S, S1)
    np.testing.assert_array_equal(scores, s1)
    np.testing.assert_array_equal(singlets, singlets1)
    singlets_f = detect(d, X, 100, 42, 2, fraction=0.1)[1]
    assert (singlets_f == 0).sum() == 200


def test_levels_give_the_same_bits():
    import importlib

    from conftest import SUPPORTED

    if len(SUPPORTED) < 2:
        pytest.skip("one level only on this CPU")
    rng = np.random.default_rng(30)
    X, _ = planted_doublets(rng, n_cells=600, n_genes=240)
    results = [detect(importlib.import_module(f"olmar.{lvl}.doublets"), X, 60, 5, 2) for lvl in SUPPORTED]
    for other in results[1:]:
        for a, b in zip(results[0], other):
            np.testing.assert_array_equal(a, b)


# ---- argument errors and None --------------------------------------------------------------------------

def _i32(*v):
    return np.array(v, np.int32)


def _u32(*v):
    return np.array(v, np.uint32)


def _f32(*v):
    return np.array(v, np.float32)


def _z(n, t=np.float32):
    return np.zeros(n, t)


MESSAGES = [
    # get_draviks: sizes and counts outside the contract
    ("get_draviks", lambda: (_u32(1, 2, 3), _z(3, np.uint32), _z(3), _z(3, np.uint32), _z(3), 4, 3, 0),
     ValueError, "num_genes is 0 but must be between 1 and num_total_genes (3)"),
    ("get_draviks", lambda: (_u32(1, 2, 3), _z(4, np.uint32), _z(4), _z(4, np.uint32), _z(4), 4, 3, 4),
     ValueError, "num_genes is 4 but must be between 1 and num_total_genes (3)"),
    ("get_draviks", lambda: (_u32(1, 2, 3), _z(3, np.uint32), _z(3), _z(3, np.uint32), _z(3), 0, 3, 2),
     ValueError, "num_cells must be at least 1"),
    ("get_draviks", lambda: (_u32(1, 2), _z(3, np.uint32), _z(3), _z(3, np.uint32), _z(3), 4, 3, 2),
     ValueError, "'all_detection_counts' has 2 elements, expected at least 3"),
    ("get_draviks", lambda: (_u32(1, 2, 3), _z(3, np.uint32), _z(3), None, _z(3), 4, 3, 2),
     ValueError, "'draviks' has 0 elements, expected at least 2"),
    ("get_draviks", lambda: (_u32(0, 4, 4), _z(2, np.uint32), _z(2), _z(2, np.uint32), _z(2), 4, 3, 2),
     ValueError, "all genes are present in either 0% or 100% of cells"),
    # compute_obs: columns outside the genes, unsorted rows, obs too small, missing indptr
    ("compute_obs", lambda: (_u32(1, 1), _i32(0, 2), _i32(0, 2), np.zeros((2, 2), np.uint32), 1),
     ValueError, "indices[1] = 2 is out of range for 2 genes"),
    ("compute_obs", lambda: (_u32(1, 1, 1), _i32(0, 2, 1), _i32(0, 1, 3), np.zeros((3, 3), np.uint32), 2),
     ValueError, "indices[2] = 1 does not exceed the column before it: columns must strictly increase within "
                 "each row"),
    ("compute_obs", lambda: (_u32(1, 1, 1), _i32(0, 0), _i32(0, 2), np.zeros((3, 3), np.uint32), 1),
     ValueError, "indices[1] = 0 does not exceed the column before it: columns must strictly increase within "
                 "each row"),
    ("compute_obs", lambda: (_u32(1, 1, 1), _i32(-1, 0), _i32(0, 2), np.zeros((3, 3), np.uint32), 1),
     ValueError, "indices[0] = -1 is negative"),
    ("compute_obs", lambda: (_u32(1, 1, 1), _i32(0), _i32(0, 1), np.zeros((3, 2), np.uint32), 1),
     ValueError, "'obs' has shape (3, 2), expected at least (3, 3)"),
    ("compute_obs", lambda: (_u32(1, 1, 1), _i32(0), None, np.zeros((3, 3), np.uint32), 1),
     ValueError, "'indptr' must have at least one element"),
    ("compute_obs", lambda: (_u32(1, 1, 1), _i32(0), _i32(0, 2), np.zeros((3, 3), np.uint32), 1),
     ValueError, "'indptr' ends at 2, beyond the 1 stored entries"),
    # compute_S: rates that are not probabilities, S too small
    ("compute_S", lambda: (np.zeros((2, 2), np.uint32), _f32(0.5, 1.5), 10, np.zeros((2, 2), np.float32), 1),
     ValueError, "ps[1] = 1.5 is not a detection rate between 0 and 1"),
    ("compute_S", lambda: (np.zeros((2, 2), np.uint32), _f32(np.nan, 0.5), 10, np.zeros((2, 2), np.float32), 1),
     ValueError, "ps[0] = nan is not a detection rate between 0 and 1"),
    ("compute_S", lambda: (np.zeros((2, 2), np.uint32), _f32(0.5, 0.5), 10, None, 1),
     ValueError, "'S' has shape (0, 0), expected at least (2, 2)"),
    # compute_cxds
    ("compute_cxds", lambda: (_i32(0, 3), _i32(0, 2), np.zeros((3, 3), np.float32), _z(1), 1),
     ValueError, "indices[1] = 3 is out of range for 3 genes"),
    ("compute_cxds", lambda: (_i32(0, 1), _i32(0, 1, 2), np.zeros((3, 3), np.float32), _z(1), 1),
     ValueError, "'cxds_scores' has 1 elements, expected at least 2"),
    ("compute_cxds", lambda: (_i32(1, 0), _i32(0, 2), np.zeros((3, 3), np.float32), _z(1), 4),
     ValueError, "indices[1] = 0 does not exceed the column before it: columns must strictly increase within "
                 "each row"),
    # simulation
    ("get_simulated_doublets_max_nnz", lambda: (_i32(0, 1), 2, 0),
     ValueError, "'indptr' has 2 elements, expected at least 3"),
    ("get_simulated_doublets_max_nnz", lambda: (_i32(0, 3, 1), 2, 0),
     ValueError, "'indptr' must be non-decreasing (at position 2)"),
    ("get_simulated_doublets_max_nnz", lambda: (np.zeros(3, np.int64), 2**32, 0),
     ValueError, "num_cells is 4294967296, more than the 4294967295 cells supported"),
    ("simulate_doublets", lambda: (_f32(1, 1), _i32(1, 0), _i32(0, 2), _i32(0, 0, 0, 0), _i32(0, 0), 1, 0),
     ValueError, "indices[1] = 0 does not exceed the column before it: columns must strictly increase within "
                 "each row"),
    ("simulate_doublets", lambda: (_f32(1, 1), _i32(0, 1), _i32(0, 2), _i32(0, 0, 0), _i32(0, 0), 1, 0),
     ValueError, "'sim_indices' has 3 elements, expected at least 4"),
    ("simulate_doublets", lambda: (_f32(1, 1), _i32(0, 1), _i32(0, 2), _i32(0, 0, 0, 0), _i32(0), 1, 0),
     ValueError, "'sim_indptr' has 1 elements, expected at least 2"),
    ("simulate_doublets", lambda: (_f32(1), _i32(0, 1), _i32(0, 2), _i32(0, 0, 0, 0), _i32(0, 0), 1, 0),
     ValueError, "'indptr' ends at 2, beyond the 1 stored entries"),
    # call_doublets
    ("call_doublets", lambda: (_f32(1, 2), 0.0, None, _z(2, np.uint32), _z(2, np.uint8), None, 1.5, 1),
     ValueError, "doublet_fraction is 1.5 but must be -1 or between 0 and 1"),
    ("call_doublets", lambda: (_f32(1, 2), 0.0, None, _z(1, np.uint32), _z(2, np.uint8), None, 0.5, 1),
     ValueError, "'doublet_indices' has 1 elements, expected at least 2"),
    ("call_doublets", lambda: (_f32(1, 2), 0.0, None, None, _z(1, np.uint8), None, -1.0, 1),
     ValueError, "'singlets' has 1 elements, expected at least 2"),
    ("call_doublets", lambda: (_f32(1, 2), 0.0, _u32(0), None, _z(3, np.uint8), None, -1.0, 1),
     ValueError, "'batch_indices' has 1 elements, expected at least 2"),
    ("call_doublets", lambda: (_f32(1, 2), 0.0, _u32(0, 3), None, _z(3, np.uint8), None, -1.0, 1),
     ValueError, "batch_indices[1] = 3 is out of range for 3 positions of singlets"),
    ("call_doublets", lambda: (_f32(1, 2), 0.0, _u32(0, 2), None, _z(3, np.uint8), _z(2), -1.0, 1),
     ValueError, "batch_indices[1] = 2 is out of range for 2 positions of doublet_scores"),
    ("call_doublets", lambda: (_f32(1, 2), 0.0, _u32(1, 1), None, _z(3, np.uint8), None, -1.0, 1),
     ValueError, "batch_indices[1] = 1 repeats an earlier entry: positions must be distinct"),
    # dispatch and argument handling
    ("compute_obs", lambda: (_u32(1),), TypeError, "Expected at least 5 arguments, got 1"),
    ("compute_obs", lambda: (_u32(1), _f32(0), _i32(0, 1), np.zeros((1, 1), np.uint32), 1),
     TypeError, "No matching signature found"),
    ("compute_S", lambda: (np.zeros((2, 2), np.uint32), _f32(0.5, 0.5), 10), TypeError,
     "compute_S() takes exactly 5 positional arguments (3 given)"),
    ("compute_S", lambda: (np.zeros((2, 2), np.uint32), _f32(0.5, 0.5), -1, np.zeros((2, 2), np.float32), 1),
     OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
]


@pytest.mark.parametrize("fn, args, exc, message", MESSAGES,
                         ids=[f"{m[0]}-{i}" for i, m in enumerate(MESSAGES)])
def test_messages(d, fn, args, exc, message):
    with pytest.raises(exc) as info:
        getattr(d, fn)(*args())
    assert str(info.value) == message


def test_errors_write_nothing(d):
    obs = np.full((3, 3), 5, np.uint32)
    with pytest.raises(ValueError):
        d.compute_obs(_u32(1, 1, 1), _i32(0, 1, 0, 2, 1), _i32(0, 2, 5), obs, 2)
    assert (obs == 5).all()
    dc, ps, dr, dist = _z(3, np.uint32) + 9, _z(3) + 9, _z(3, np.uint32) + 9, _z(3) + 9
    with pytest.raises(ValueError):
        d.get_draviks(_u32(1, 2), dc, ps, dr, dist, 4, 2, 3)
    assert (dc == 9).all() and (ps == 9).all() and (dr == 9).all() and (dist == 9).all()
    si, sptr = _i32(9, 9, 9, 9), _i32(9, 9, 9)
    with pytest.raises(ValueError):
        d.simulate_doublets(_f32(1, 1, 1), _i32(0, 1, 1), _i32(0, 2, 3), si, sptr, 2, 0)
    assert (si == 9).all() and (sptr == 9).all()


def test_read_only_outputs_are_refused(d):
    obs = np.zeros((2, 2), np.uint32)
    obs.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        d.compute_obs(_u32(1, 1), _i32(0), _i32(0, 1), obs, 1)
    counts = _u32(1, 2, 3)
    counts.flags.writeable = False  # not declared read-only
    with pytest.raises(ValueError, match="read-only"):
        d.get_draviks(counts, _z(2, np.uint32), _z(2), _z(2, np.uint32), _z(2), 4, 3, 2)
