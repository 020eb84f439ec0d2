"""Trimmed-mean-of-log-ratios (TMM) factors of selvane.calc_selvane, returned as effective library sizes."""

import traceback

import numpy as np
import pytest
from scipy.stats import rankdata

import libm
from libm import LIB as _libm

X_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
LIB_DTYPES = [np.int64, np.uint64, np.float32, np.float64]
EDGER_DEFAULTS = dict(logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10)


def f32(fn, x):
    """A single-precision C math function applied to a float32."""
    return np.float32(getattr(_libm, fn)(float(np.float32(x))))


@pytest.fixture
def S(load):
    return load("selvane")


def run(S, X, lib, ref=0, num_threads=1, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10):
    out = np.full(X.shape[0], -7.0, dtype=np.float32)
    S.calc_selvane(X, logratio_trim, sum_trim, A_cutoff, ref, out, lib, num_threads)
    return out


def tmm_reference(X, lib, ref, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10):
    """The published TMM method (Robinson & Oshlack 2010) in float64, from its description.

    Per sample: M = log2 ratio of library-normalised counts against the reference, A = their
    average log2 expression, genes with a zero count on either side dropped; the genes in the
    inner (1 - 2 logratio_trim) of M ranks and the inner (1 - 2 sum_trim) of A ranks give the
    precision-weighted mean of M (weights: inverse delta-method variances of M), and the factor is
    2 to that mean. Factors are rescaled to a geometric mean of 1 and returned times the library size.
    """
    X = np.asarray(X, dtype=np.float64)
    lib = np.asarray(lib, dtype=np.float64)
    r, nR = X[ref], lib[ref]
    factors = np.ones(X.shape[0])
    for s in range(X.shape[0]):
        o, nO = X[s], lib[s]
        with np.errstate(divide="ignore", invalid="ignore"):
            # Written so that genes tied in exact arithmetic (equal count ratios, equal count
            # products) tie here too: rounding must not split the ties the ranks depend on.
            M = np.log2(o / r) + np.log2(nR / nO)
            A = (np.log2(o * r) - np.log2(nO * nR)) / 2
            v = (nO - o) / nO / o + (nR - r) / nR / r
        keep = np.isfinite(M) & np.isfinite(A) & (A > A_cutoff)
        M, A, v = M[keep], A[keep], v[keep]
        if M.size == 0 or np.abs(M).max() < 1e-6:
            continue
        n = M.size
        # The trims reach the kernel as float32 numbers: use the same fraction here.
        lo_m = np.floor(np.float32(n) * np.float32(logratio_trim)) + 1
        lo_a = np.floor(np.float32(n) * np.float32(sum_trim)) + 1
        rm, ra = rankdata(M), rankdata(A)
        inner = (rm >= lo_m) & (rm <= n + 1 - lo_m) & (ra >= lo_a) & (ra <= n + 1 - lo_a)
        mean = np.sum(M[inner] / v[inner]) / np.sum(1 / v[inner])
        factors[s] = 2.0**mean if np.isfinite(mean) else 1.0
    factors /= np.exp(np.mean(np.log(factors)))
    return factors * lib


def counts(rng, num_samples, num_genes, zero_genes=10, log_mean=1.5):
    """Negative-binomial counts with gene means spread over orders of magnitude: many small
    counts (ties), zeros, whole zero genes, and per-sample composition shifts."""
    mean = np.exp(rng.normal(log_mean, 1.5, num_genes))
    shift = np.exp(rng.normal(0, 0.4, (num_samples, num_genes)) * (rng.random(num_genes) < 0.2))
    depth = rng.uniform(0.5, 2.0, (num_samples, 1))
    mu = mean * shift * depth
    X = rng.negative_binomial(5, 5 / (5 + mu))
    X[:, rng.choice(num_genes, zero_genes, replace=False)] = 0
    return X


def emulate_float32(X, lib, ref, logratio_trim, sum_trim, A_cutoff):
    """The factors with every float32/float64 step the kernel defines, through the C math library
    (log2f, log2, powf, logf, expf) and NumPy's IEEE float32 arithmetic: the expected bits.

    Counts: integer, float32 or float64; library sizes: integer, float32 or float64. Ranks come from
    scipy.stats.rankdata (average ties), exact in float32 at these sizes.
    """
    F = np.float32
    xk = "f8" if X.dtype == np.float64 else "f4" if X.dtype == np.float32 else "int"
    lk = "f8" if lib.dtype == np.float64 else "f4" if lib.dtype == np.float32 else "int"
    log2f = lambda v: F(_libm.log2f(float(v)))  # noqa: E731
    inv_of = lambda l: F(1.0 / (float(l) if lk == "int" else float(l)))  # noqa: E731
    ref_lib = lib[ref]
    if lk == "f8":
        irl = [F(float(F(ref_lib)) / float(l)) for l in lib]
    elif lk == "f4":
        irl = [F(ref_lib) / F(l) for l in lib]
    else:
        irl = [F(float(ref_lib)) / F(float(l)) for l in lib]
    inv = inv_of(ref_lib)
    r = X[ref]

    def absent(v):
        return v == 0 or v != v

    def lref(g):
        if xk == "f8":
            return F(_libm.log2(float(inv) * float(r[g])))
        return log2f((F(r[g]) if xk == "f4" else F(float(r[g]))) * inv)

    factors = []
    for s in range(X.shape[0]):
        il = inv_of(lib[s])
        keep = []
        for g in range(X.shape[1]):
            if absent(r[g]) or absent(X[s, g]):
                continue
            c, rc = X[s, g], r[g]
            if xk == "f8":
                logR = F(_libm.log2(float(F(c)) / float(rc) * float(irl[s])))
                absE = F((_libm.log2(float(il) * float(c)) + float(lref(g))) / 2)
            else:
                cf, rf = (F(c), F(rc)) if xk == "f4" else (F(float(c)), F(float(rc)))
                logR = log2f(cf / rf * irl[s])
                absE = (log2f(cf * il) + lref(g)) / F(2)
            if absE > F(A_cutoff):
                keep.append((logR, absE, float(c), float(rc)))
        if not any(abs(float(k[0])) >= 1e-6 for k in keep):
            factors.append(F(1))
            continue
        n = len(keep)
        loL = int(F(n) * F(logratio_trim))
        loS = int(F(n) * F(sum_trim))
        rl = rankdata([k[0] for k in keep]).astype(np.float32)
        ra = rankdata([k[1] for k in keep]).astype(np.float32)
        tils = il + inv
        ws, tw = F(0), F(0)
        for i, (logR, _, c, rc) in enumerate(keep):
            if F(loL + 1) <= rl[i] <= F(n - loL) and F(loS + 1) <= ra[i] <= F(n - loS):
                variance = F(1.0 / rc + 1.0 / c - float(tils))
                ws = F(ws + logR / variance)
                tw = F(tw + F(1) / variance)
        with np.errstate(invalid="ignore", divide="ignore"):
            q = F(ws / tw)
        f = F(_libm.powf(2.0, float(q)))
        factors.append(F(1) if f != f else f)
    log_sum = F(0)
    for f in factors:
        log_sum = F(log_sum + f32("logf", f))
    scale = f32("expf", (F(-1.0) / F(len(factors))) * log_sum)
    out = []
    for f, l in zip(factors, lib):
        f = scale * f
        if lk == "f8":
            out.append(F(float(f) * float(l)))
        elif lk == "f4":
            out.append(F(l) * f)
        else:
            out.append(F(float(l)) * f)
    return np.array(out, dtype=np.float32)


# ---- the worked examples -------------------------------------------------------------------------

TWO_ROWS = [[10, 20, 30, 40], [20, 40, 60, 80]]


@pytest.mark.parametrize("xt", X_DTYPES)
@pytest.mark.parametrize("lt", LIB_DTYPES)
def test_proportional_rows_give_library_sizes(S, xt, lt):
    X = np.array(TWO_ROWS, dtype=xt)
    out = run(S, X, np.array([100, 200], dtype=lt))
    assert out.tolist() == [100.0, 200.0]


@pytest.mark.parametrize("xt", X_DTYPES)
@pytest.mark.parametrize("lt", LIB_DTYPES)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_doubled_sample_factor_two_bit_exact(S, xt, lt, num_threads):
    # All four log-ratios are exactly 1 and tie at rank 2.5, inside [2, 3]: the factor is 2.
    X = np.array(TWO_ROWS, dtype=xt)
    out = run(S, X, np.array([100, 100], dtype=lt), num_threads=num_threads)
    log_sum = np.float32(f32("logf", 1.0) + f32("logf", 2.0))
    scale = f32("expf", (np.float32(-1.0) / np.float32(2)) * log_sum)
    expected = np.array([scale * np.float32(1), scale * np.float32(2)], dtype=np.float32) * np.float32(100)
    assert out.tobytes() == expected.tobytes()
    assert out == pytest.approx([70.7107, 141.4214], rel=1e-6)


@pytest.mark.parametrize("xt", X_DTYPES)
def test_single_kept_gene_is_inside_both_windows(S, xt):
    X = np.array([[10], [20]], dtype=xt)
    out = run(S, X, np.array([100, 100], dtype=np.int64), logratio_trim=0.45, sum_trim=0.45)
    assert out == pytest.approx([70.7107, 141.4214], rel=1e-6)


@pytest.mark.parametrize("trims,message", [
    (dict(logratio_trim=0.5), "logratio_trim is 0.5; it must be at least 0 and below 0.5"),
    (dict(sum_trim=0.75), "sum_trim is 0.75; it must be at least 0 and below 0.5"),
    (dict(logratio_trim=-0.25), "logratio_trim is -0.25; it must be at least 0 and below 0.5"),
    (dict(sum_trim=float("nan")), "sum_trim is nan; it must be at least 0 and below 0.5"),
])
def test_trims_that_cut_every_gene_are_refused(S, trims, message):
    # A trim of half or more empties every window, so every factor would silently be 1.
    X = np.array([[10, 20], [20, 80]], dtype=np.int32)
    out = np.full(2, -1, np.float32)
    args = dict(dict(logratio_trim=0.3, sum_trim=0.0), **trims)
    with pytest.raises(ValueError) as info:
        S.calc_selvane(X, args["logratio_trim"], args["sum_trim"], -1e10, 0, out, np.array([100, 100], np.int64), 1)
    assert str(info.value) == message
    assert (out == -1).all()
    out = run(S, X, np.array([100, 100], dtype=np.int64), logratio_trim=0.49, sum_trim=0.0)
    assert out.tolist() != [100.0, 100.0]


@pytest.mark.parametrize("xt", X_DTYPES)
@pytest.mark.parametrize("lt", LIB_DTYPES)
def test_samples_equal_to_the_reference_keep_their_library_size(S, xt, lt):
    # Every log-ratio of a sample identical to the reference is 0 (or below 1e-6 after rounding):
    # all factors are exactly 1, so is the scale.
    rng = np.random.default_rng(1)
    row = rng.integers(0, 1000, 50)
    X = np.tile(row, (5, 1)).astype(xt)
    lib = np.full(5, 12345, dtype=lt)
    out = run(S, X, lib, ref=3, num_threads=2)
    assert out.tolist() == [12345.0] * 5
    out = run(S, X[:1], lib[:1])
    assert out.tolist() == [12345.0]


def test_tied_log_ratios_share_their_average_rank(S):
    # Log-ratios (3, 1, 3, 2) rank (3.5, 1, 3.5, 2); the window [2, 3] (n = 4, trim 0.25) holds
    # only the gene of rank 2, so the factor is exactly 2^2. Breaking the tie of the 3s would
    # let one of them in.
    X = np.array([[8, 8, 8, 8], [64, 16, 64, 32]], dtype=np.int32)
    lib = np.array([1000, 1000], dtype=np.int64)
    out = run(S, X, lib, logratio_trim=0.25, sum_trim=0.0)
    assert out.tobytes() == emulate_float32(X, lib, 0, 0.25, 0.0, -1e10).tobytes()
    assert out[1] / out[0] == pytest.approx(4.0, rel=1e-6)


@pytest.mark.parametrize("above", [False, True])
def test_log_ratios_below_one_millionth_leave_the_factor_at_one(S, above):
    # float32(1e-6) lies just below 1e-6: a sample whose only log-ratio is that value keeps the
    # factor 1; the next float32 up counts.
    t = np.float32(1e-6)
    assert float(t) < 1e-6
    if above:
        t = np.nextafter(t, np.float32(1))
    X = np.array([[2.0 ** -float(t)], [1.0]])  # log2(1 / ref) = t, equal library sizes
    lib = np.array([1000.0, 1000.0])
    out = run(S, X, lib, logratio_trim=0.0, sum_trim=0.0)
    assert (out.tolist() == [1000.0, 1000.0]) != above
    assert out.tobytes() == emulate_float32(X, lib, 0, 0.0, 0.0, -1e10).tobytes()


# ---- which genes take part ------------------------------------------------------------------------


@pytest.mark.parametrize("xt", X_DTYPES)
def test_genes_with_a_zero_count_leave_no_trace(S, xt):
    # A gene dropped for a zero count in the sample or the reference must give exactly the same
    # factors as the matrix without that gene.
    rng = np.random.default_rng(2)
    X = counts(rng, 6, 300, zero_genes=0).astype(xt) + 1
    X[2, 10] = 0  # zero in one sample
    X[0, 20] = 0  # zero in the reference: dropped for every sample
    lib = X.sum(1).astype(np.float64)
    for s, dropped in [(1, [20]), (2, [10, 20])]:
        pair = X[[0, s]]
        without = np.ascontiguousarray(np.delete(pair, dropped, axis=1))
        assert run(S, pair, lib[[0, s]]).tobytes() == run(S, without, lib[[0, s]]).tobytes()


@pytest.mark.parametrize("fill", [0, np.nan])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_reference_without_counts_gives_factors_one(S, fill, num_threads):
    rng = np.random.default_rng(4)
    X = counts(rng, 5, 100).astype(np.float64)
    X[2] = fill
    lib = np.array([900, 1100, 1000, 950, 1200], dtype=np.int64)
    assert run(S, X, lib, ref=2, num_threads=num_threads).tolist() == lib.tolist()


@pytest.mark.parametrize("xt", [np.float32, np.float64])
def test_nan_counts_are_treated_as_zero(S, xt):
    rng = np.random.default_rng(3)
    X = counts(rng, 5, 200).astype(xt)
    nan_X = X.copy()
    zeros = X == 0
    nan_X[zeros & (rng.random(X.shape) < 0.5)] = np.nan
    lib = X.sum(1)
    assert run(S, nan_X, lib, ref=1).tobytes() == run(S, X, lib, ref=1).tobytes()


def test_gene_at_the_cutoff_is_not_kept(S):
    # With equal library sizes 2^k the average log-expression is exact: A = (log2 c + log2 r)/2 - k.
    X = np.array([[4, 16, 8, 32, 64], [8, 16, 32, 32, 16]], dtype=np.int32)
    lib = np.array([1024, 1024], dtype=np.int64)
    A = (libm.log2(X[0]) + libm.log2(X[1])) / 2 - 10  # [-7.5, -6, -6, -5, -5]
    cut = A[2]
    at = run(S, X, lib, logratio_trim=0.0, sum_trim=0.0, A_cutoff=cut)
    without = run(S, np.ascontiguousarray(X[:, 3:]), lib, logratio_trim=0.0, sum_trim=0.0, A_cutoff=cut)
    assert at.tobytes() == without.tobytes()
    below = float(np.nextafter(np.float32(cut), np.float32(-np.inf)))  # the cutoff is taken as float32
    out = run(S, X, lib, logratio_trim=0.0, sum_trim=0.0, A_cutoff=below)
    assert out.tobytes() != at.tobytes()
    assert out == pytest.approx(tmm_reference(X, lib, 0, 0.0, 0.0, below), rel=1e-6)


# ---- the arithmetic, bit for bit ---------------------------------------------------------------

BIT_CASES = [
    # counts, library sizes, trims: small counts give many ties, some straddling the window edges
    (np.int32, np.int64, 0.3, 0.05, -1e10),
    (np.uint64, np.float64, 0.25, 0.1, -1e10),
    (np.int64, np.float32, 0.2, 0.2, -9.0),
    (np.float32, np.float32, 0.3, 0.05, -1e10),
    (np.float32, np.int64, 0.15, 0.3, -1e10),
    (np.float64, np.float64, 0.3, 0.05, -1e10),
    (np.float64, np.uint64, 0.4, 0.0, -8.5),
    (np.uint32, np.float64, 0.0, 0.0, -1e10),
]


@pytest.mark.parametrize("xt,lt,lr_trim,s_trim,cutoff", BIT_CASES)
@pytest.mark.parametrize("max_count", [4, 60])
def test_bits_match_the_defined_float32_steps(S, xt, lt, lr_trim, s_trim, cutoff, max_count):
    rng = np.random.default_rng([BIT_CASES.index((xt, lt, lr_trim, s_trim, cutoff)), max_count])
    X = rng.integers(0, max_count + 1, (7, 90))
    X[:, 80:] *= rng.integers(0, 400, (7, 10))  # a few deep genes, some beyond any small-count shortcut
    if np.issubdtype(xt, np.floating):
        X = X * 1.25  # fractional counts still tie
    X = X.astype(xt)
    lib = (X.sum(1) * rng.uniform(0.8, 1.3, 7)).astype(lt)
    expected = emulate_float32(X, lib, 2, lr_trim, s_trim, cutoff)
    for num_threads in (1, 3):
        out = run(S, X, lib, ref=2, num_threads=num_threads, logratio_trim=lr_trim, sum_trim=s_trim, A_cutoff=cutoff)
        assert out.tobytes() == expected.tobytes(), (out, expected)


@pytest.mark.parametrize("num_genes", [40, 300, 5000])
def test_bits_match_for_every_trim_on_tied_data(S, num_genes):
    # Ranks near the window edges decide which genes count; sweep the trims across many edges.
    rng = np.random.default_rng(num_genes)
    X = rng.integers(0, 6, (3, num_genes)).astype(np.int32)
    lib = np.array([num_genes * 2, num_genes * 3, num_genes * 2], dtype=np.int64)
    for lr_trim in np.linspace(0.0, 0.49, 11 if num_genes > 1000 else 26):
        s_trim = 0.49 - lr_trim
        expected = emulate_float32(X, lib, 0, lr_trim, s_trim, -1e10)
        out = run(S, X, lib, ref=0, logratio_trim=lr_trim, sum_trim=s_trim)
        assert out.tobytes() == expected.tobytes(), lr_trim


# ---- agreement with the published method ---------------------------------------------------------


@pytest.mark.parametrize("xt", X_DTYPES)
@pytest.mark.parametrize("lt", LIB_DTYPES)
def test_agrees_with_float64_tmm(S, xt, lt):
    rng = np.random.default_rng(10 + X_DTYPES.index(xt) * 4 + LIB_DTYPES.index(lt))
    X = counts(rng, 12, 1500)
    lib = X.sum(1).astype(lt)
    ref = 5
    out = run(S, X.astype(xt), lib, ref=ref, num_threads=3)
    np.testing.assert_allclose(out, tmm_reference(X, lib, ref), rtol=1e-4)


# Genes whose count products are equal (2 x 3 and 3 x 2) tie in exact arithmetic but not after
# float32 rounding; where such a tie straddles the edge of a wide average-expression window the
# methods may differ by a gene. Deep counts keep those ties away from the wide windows.
@pytest.mark.parametrize(
    "trims,log_mean",
    [
        (dict(logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10), 1.5),
        (dict(logratio_trim=0.1, sum_trim=0.2, A_cutoff=-14.0), 4.0),
        (dict(logratio_trim=0.0, sum_trim=0.0, A_cutoff=-1e10), 1.5),
        (dict(logratio_trim=0.45, sum_trim=0.45, A_cutoff=-12.0), 4.0),
    ],
)
def test_agrees_with_float64_tmm_for_other_trims(S, trims, log_mean):
    rng = np.random.default_rng(42)
    X = counts(rng, 9, 2000, log_mean=log_mean)
    lib = (X.sum(1) * rng.uniform(0.9, 1.1, 9)).astype(np.float64)  # library sizes need not be column sums
    out = run(S, X.astype(np.int32), lib, ref=7, num_threads=4, **trims)
    np.testing.assert_allclose(out, tmm_reference(X, lib, 7, **trims), rtol=1e-4)


def test_geometric_mean_of_factors_is_one(S):
    rng = np.random.default_rng(5)
    X = counts(rng, 20, 800)
    lib = X.sum(1)
    out = run(S, X, lib, ref=2, num_threads=4)
    assert np.exp(np.mean(np.log(out / lib))) == pytest.approx(1.0, abs=1e-6)
    assert np.std(out / lib) > 1e-3  # the composition shifts make the factors differ


# ---- threads ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("xt", [np.int32, np.float32, np.float64])
def test_every_thread_count_gives_the_same_bits(S, xt):
    rng = np.random.default_rng(6)
    X = counts(rng, 13, 700).astype(xt)
    lib = X.sum(1).astype(np.float32)
    serial = run(S, X, lib, ref=4, num_threads=1)
    for num_threads in (0, 2, 3, 7, 13, 64, 2**32 - 1):
        assert run(S, X, lib, ref=4, num_threads=num_threads).tobytes() == serial.tobytes(), num_threads


# ---- input the arithmetic cannot love -----------------------------------------------------------------


@pytest.mark.parametrize("num_threads", [1, 3])
def test_infinite_counts_and_zero_library_sizes_do_not_break_the_call(S, num_threads):
    # Infinite counts make NaN log-ratios that reach the ranking; zero library sizes make
    # infinities. The call must finish, and identically for any thread count.
    rng = np.random.default_rng(7)
    X = counts(rng, 6, 400).astype(np.float32)
    X[1, rng.choice(400, 40, replace=False)] = np.inf
    X[0, :30] = np.inf
    X[3, 100:200] = -np.inf
    lib = X[:, np.isfinite(X).all(0)].sum(1)
    a = run(S, X, lib, num_threads=num_threads)
    assert a.tobytes() == run(S, X, lib, num_threads=1).tobytes()
    lib[4] = 0
    b = run(S, X, lib, num_threads=num_threads)
    assert b.tobytes() == run(S, X, lib, num_threads=1).tobytes()
    assert not np.any(b == -7.0)


@pytest.mark.parametrize("trim", [float("nan"), -1.0, 0.5, 5.0, 1e30])
def test_trims_outside_zero_to_half_are_refused_on_every_path(S, trim):
    rng = np.random.default_rng(8)
    X = counts(rng, 4, 300)
    lib = X.sum(1)
    for num_threads in (1, 4):
        with pytest.raises(ValueError, match="logratio_trim is .*; it must be at least 0 and below 0.5"):
            run(S, X, lib, logratio_trim=trim, num_threads=num_threads)


# ---- errors -------------------------------------------------------------------------------------------


def _args(**over):
    a = dict(
        X=np.ones((3, 4), dtype=np.int32),
        logratio_trim=0.3,
        sum_trim=0.05,
        A_cutoff=-1e10,
        ref_sample=0,
        selvane=np.zeros(3, dtype=np.float32),
        library_size=np.ones(3, dtype=np.int64),
        num_threads=1,
    )
    a.update(over)
    return a


def _readonly(a):
    a.flags.writeable = False
    return a


ERRORS = [
    (dict(ref_sample=3), ValueError, "ref_sample is 3, but X has only 3 samples"),
    (dict(ref_sample=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(selvane=np.zeros(2, np.float32)), ValueError, "'selvane' has 2 elements, expected 3"),
    (dict(selvane=np.zeros(4, np.float32)), ValueError, "'selvane' has 4 elements, expected 3"),
    (dict(library_size=np.ones(2, np.int64)), ValueError, "'library_size' has 2 elements, expected 3"),
    (dict(X=np.ones((0, 4), np.int32)), ValueError, "Cannot create an array from a null pointer: X has no samples"),
    (dict(X=np.ones((3, 0), np.int32)), ValueError, "Cannot create an array from a null pointer: X has no genes"),
    (dict(selvane=np.zeros((3, 1), np.float32)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(X=np.ones((4, 3), np.int32).T), ValueError, "Buffer not C contiguous."),
    # An element type that fits no variant fits no signature; dimensions are the conversion's business.
    (dict(X=np.ones((3, 4), np.int16)), TypeError, "No matching signature found"),
    (dict(X=np.ones((3, 4), np.int8)), TypeError, "No matching signature found"),
    (dict(X=np.ones(4, np.int32)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (dict(library_size=np.ones(3, np.int32)), TypeError, "No matching signature found"),
    (dict(library_size=[1, 2, 3]), TypeError, "No matching signature found"),
    (dict(selvane=np.zeros(3, np.float64)), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (dict(selvane=None), TypeError, "Argument 'selvane' must not be None"),
    (dict(selvane=_readonly(np.zeros(3, np.float32))), ValueError, "buffer source array is read-only"),
    (dict(library_size=_readonly(np.ones(3, np.int64))), ValueError, "buffer source array is read-only"),
]


@pytest.mark.parametrize("over,exc,message", ERRORS)
def test_errors(S, over, exc, message):
    a = _args(**over)
    before = a["selvane"].copy() if isinstance(a["selvane"], np.ndarray) else None
    with pytest.raises(exc) as info:
        S.calc_selvane(**a)
    assert str(info.value) == message
    if before is not None:
        assert a["selvane"].tobytes() == before.tobytes()  # nothing written


def test_kernel_errors_name_the_function_in_the_traceback(S, level):
    with pytest.raises(ValueError) as info:
        S.calc_selvane(**_args(ref_sample=7))
    assert f"olmar.{level}.selvane.calc_selvane" in "".join(traceback.format_tb(info.tb))


def test_argument_count_and_dispatch_errors(S):
    a = list(_args().values())
    with pytest.raises(TypeError, match=r"^calc_selvane\(\) takes exactly 8 positional arguments \(9 given\)$"):
        S.calc_selvane(*a, 1)
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 6$"):
        S.calc_selvane(*a[:6])
    S.calc_selvane(*a[:6], library_size=a[6], num_threads=1)  # keywords choose the variant too


def test_read_only_counts_are_accepted(S):
    X = _readonly(np.array(TWO_ROWS, dtype=np.float64))
    assert run(S, X, np.array([100, 200], np.int64)).tolist() == [100.0, 200.0]


def test_variants(S):
    keys = list(S.calc_selvane.__signatures__)
    names = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    assert keys == [f"{x}|{l}" for x in names for l in names[2:]]
