"""vorrik: principal components of the centred and scaled sparse matrix by restarted Lanczos."""

import numpy as np
import pytest
import scipy.sparse as sp

from sparse_helpers import csc_of

INDEX_TYPES = [np.int32, np.int64]
MODES = ["csr", "csc", "parallel"]


# ---- data and references --------------------------------------------------------------------------

def planted_counts(rng, n_cells, n_genes, index_type=np.int32, groups=4):
    """Poisson counts of a few cell groups (well separated leading components); gene 3 is empty."""
    labels = rng.integers(0, groups, n_cells)
    rates = rng.gamma(0.6, 1.5, (groups, n_genes))
    depth = rng.uniform(0.5, 1.5, (n_cells, 1))
    D = rng.poisson(rates[labels] * depth).astype(np.float32)
    D[:, 3] = 0
    return as_csr(D, index_type)


def as_csr(D, index_type=np.int32):
    X = sp.csr_matrix(np.asarray(D, np.float32))
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    return X


def standardised(X):
    """The explicitly centred and scaled dense matrix in float64 (sample standard deviation,
    floored at 1e-8)."""
    D = X.toarray().astype(np.float64)
    mean = D.mean(axis=0)
    sd = np.sqrt(((D - mean) ** 2).sum(axis=0) / (D.shape[0] - 1))
    return (D - mean) / np.maximum(sd, 1e-8)


def reference(X, k):
    """Singular values and scores U_k S_k of the standardised matrix by a dense SVD."""
    U, S, _ = np.linalg.svd(standardised(X), full_matrices=False)
    return S[:k], U[:, :k] * S[:k]


def arrays(X, mode):
    """(matvec arrays, rmatvec arrays, is_csr) in the layouts each mode reads."""
    R = X.tocsr()
    C = csc_of(R)
    if mode == "csr":
        return R, R, True
    if mode == "csc":
        return C, C, False
    return R, C, True


def irlba(vorrik, X, mode, k, s, *, tol=1e-5, iters=300, seed=7, threads=None, chunk=16, match=None,
          is_csr=None, PCs=None):
    mv, rv, csr = arrays(X, mode)
    if threads is None:
        threads = 1 if mode != "parallel" else 3
    if match is None:
        match = mode == "parallel" and threads == 1
    if is_csr is None:
        is_csr = csr
    n, g = X.shape
    if PCs is None:
        PCs = np.full((n, k), np.nan, np.float32)
    result = vorrik.irlba(mv.data, mv.indices, mv.indptr, rv.data, rv.indices, rv.indptr, n, g, k, s, tol, iters,
                          seed, match, is_csr, threads, chunk, PCs)
    return result, PCs


def assert_matches(PCs, S, P, rel=1e-3, cos=0.999):
    assert np.all(np.isfinite(PCs))
    got = np.linalg.norm(PCs.astype(np.float64), axis=0)
    np.testing.assert_allclose(got, S, rtol=rel)
    for i in range(len(S)):
        c = abs(PCs[:, i].astype(np.float64) @ P[:, i]) / (got[i] * np.linalg.norm(P[:, i]))
        assert c >= cos, (i, c)


@pytest.fixture
def vorrik(load):
    return load("vorrik")


# ---- results ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("mode", MODES)
def test_components_match_a_dense_svd(vorrik, mode, index_type):
    rng = np.random.default_rng(11)
    X = planted_counts(rng, 150, 40, index_type)
    k = 6
    S, P = reference(X, k)
    converged, PCs = irlba(vorrik, X, mode, k, 16)
    assert converged is True
    assert_matches(PCs, S, P)
    # Scores are centred like the matrix they come from.
    assert np.abs(PCs.mean(axis=0)).max() < 1e-4 * S[0]


@pytest.mark.parametrize("mode", MODES)
def test_restarts_reach_the_components(vorrik, mode):
    """A subspace barely larger than k needs many thick restarts."""
    rng = np.random.default_rng(5)
    X = planted_counts(rng, 120, 50, groups=6)
    k = 5
    S, P = reference(X, k)
    converged, PCs = irlba(vorrik, X, mode, k, 8, iters=2000)
    assert converged is True
    assert_matches(PCs, S, P)


def test_serial_and_parallel_modes_agree_up_to_rounding(vorrik):
    rng = np.random.default_rng(2)
    X = planted_counts(rng, 90, 30)
    results = [irlba(vorrik, X, mode, 4, 12)[1].astype(np.float64) for mode in MODES]
    for other in results[1:]:
        signs = np.sign(np.sum(results[0] * other, axis=0))
        np.testing.assert_allclose(other * signs, results[0], atol=1e-3 * np.abs(results[0]).max())


@pytest.mark.parametrize("chunk", [7, 10**9])
def test_parallel_bits_do_not_depend_on_the_thread_count(vorrik, chunk):
    rng = np.random.default_rng(9)
    X = planted_counts(rng, 2000, 60, np.int64)  # large enough for the passes to start teams
    k = 5
    runs = [irlba(vorrik, X, "parallel", k, 12, threads=t, chunk=chunk)
            for t in (1, 2, 3, 5000)]  # 1 with match_parallel; 5000 beyond cells and blocks
    first = runs[0]
    assert first[0] is True
    for result, PCs in runs[1:]:
        assert result is first[0]
        assert PCs.tobytes() == first[1].tobytes()
    S, P = reference(X, k)
    assert_matches(first[1], S, P)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_a_wide_subspace_on_teams_keeps_bits_and_values(vorrik, index_type):
    """Enough cells and basis columns for every pass to run on a team: products over many row
    ranges, the cell-side subtraction by groups of eight columns plus a remainder, dense products
    over tiles of rows and columns with rows and columns left over (2,003 cells, k = 7)."""
    rng = np.random.default_rng(23)
    X = planted_counts(rng, 2003, 90, index_type, groups=8)
    k = 7
    runs = [irlba(vorrik, X, "parallel", k, 27, threads=t, chunk=100, iters=500) for t in (1, 2, 3, 8)]
    first = runs[0]
    assert first[0] is True
    for result, PCs in runs[1:]:
        assert result is True
        assert PCs.tobytes() == first[1].tobytes()
    S, P = reference(X, k)
    assert_matches(first[1], S, P)


def test_more_genes_than_sixteen_bit_numbers(vorrik):
    """Gene numbers beyond 65,535: the products walk the rows by segments of 65,536 genes."""
    rng = np.random.default_rng(29)
    D = np.zeros((60, 65_600), np.float32)
    D[:, -40:] = rng.poisson(rng.gamma(0.6, 1.5, (3, 40))[rng.integers(0, 3, 60)])
    D[:, :30] = rng.poisson(1.0, (60, 30))
    X = as_csr(D)
    k = 3
    runs = [irlba(vorrik, X, "parallel", k, 12, threads=t, chunk=16) for t in (1, 3)]
    assert runs[1][1].tobytes() == runs[0][1].tobytes()
    S, P = reference(X, k)
    assert_matches(runs[0][1], S, P)


def test_more_cells_than_sixteen_bit_numbers(vorrik):
    """Cell numbers beyond 65,535 in the gene rows: the same bits on any team, the dense SVD's
    components."""
    rng = np.random.default_rng(31)
    n, g = 70_000, 16
    labels = rng.integers(0, 3, n)
    rates = rng.gamma(0.3, 0.4, (3, g))
    X = as_csr(rng.poisson(rates[labels]).astype(np.float32))
    k = 3
    runs = [irlba(vorrik, X, "parallel", k, 8, threads=t, chunk=4096) for t in (1, 3)]
    assert runs[0][0] is True
    assert runs[1][1].tobytes() == runs[0][1].tobytes()
    S, P = reference(X, k)
    assert_matches(runs[0][1], S, P)


@pytest.mark.parametrize("chunk", [1, 2**64 - 1])
def test_extreme_block_sizes(vorrik, chunk):
    """One cell per block, and a block size whose rounding-up sum would overflow."""
    rng = np.random.default_rng(14)
    X = planted_counts(rng, 150, 40)
    S, P = reference(X, 5)
    runs = [irlba(vorrik, X, "parallel", 5, 14, threads=t, chunk=chunk) for t in (1, 0, 4)]
    assert all(r[0] is True for r in runs)
    assert runs[1][1].tobytes() == runs[0][1].tobytes() == runs[2][1].tobytes()
    assert_matches(runs[0][1], S, P)


def test_match_parallel_chooses_the_mode_for_one_thread(vorrik):
    rng = np.random.default_rng(4)
    X = planted_counts(rng, 80, 30)
    serial = irlba(vorrik, X, "csr", 3, 10, threads=1, match=False)[1]
    parallel_one = irlba(vorrik, X, "parallel", 3, 10, threads=1, match=True)[1]
    parallel_two = irlba(vorrik, X, "parallel", 3, 10, threads=2)[1]
    assert parallel_one.tobytes() == parallel_two.tobytes()
    assert serial.tobytes() != parallel_one.tobytes()  # another order of sums
    # Any object has a truth value.
    assert irlba(vorrik, X, "parallel", 3, 10, threads=1, match=[0])[1].tobytes() == parallel_one.tobytes()
    assert irlba(vorrik, X, "csr", 3, 10, threads=1, match=(), is_csr="yes")[1].tobytes() == serial.tobytes()


def test_equal_seeds_repeat_and_the_seed_only_starts_the_basis(vorrik):
    rng = np.random.default_rng(8)
    X = planted_counts(rng, 80, 30)
    a = irlba(vorrik, X, "csr", 3, 10, seed=1)[1]
    b = irlba(vorrik, X, "csr", 3, 10, seed=1)[1]
    c = irlba(vorrik, X, "csr", 3, 10, seed=2)[1]
    assert a.tobytes() == b.tobytes()
    S, P = reference(X, 3)
    assert_matches(c, S, P)


@pytest.mark.parametrize("mode", MODES)
def test_parallel_and_serial_thread_counts_with_csc_flag(vorrik, mode):
    """is_csr false in the parallel mode still reads CSR for X v and CSC for X^T u."""
    rng = np.random.default_rng(12)
    X = planted_counts(rng, 70, 25)
    S, P = reference(X, 3)
    converged, PCs = irlba(vorrik, X, mode, 3, 10, threads=8 if mode == "parallel" else 1,
                           is_csr=(mode == "csr"))
    assert converged is True
    assert_matches(PCs, S, P)


# ---- exhausted Krylov spaces ------------------------------------------------------------------------

def repeated_patterns(rng, n_cells, n_genes, patterns):
    """Every cell is one of a few count rows: the centred matrix has rank patterns - 1."""
    rows = rng.poisson(2.0, (patterns, n_genes)).astype(np.float32)
    return as_csr(rows[rng.integers(0, patterns, n_cells)])


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("k", [2, 4, 8])
def test_rank_below_the_subspace_gives_no_ghost_values(vorrik, mode, k):
    rng = np.random.default_rng(3)
    X = repeated_patterns(rng, 60, 20, 3)  # rank 2, subspace 10
    S, P = reference(X, 2)
    converged, PCs = irlba(vorrik, X, mode, k, 10, iters=50)
    assert converged is True
    assert np.all(np.isfinite(PCs))
    assert_matches(PCs[:, :2], S, P)
    # The values beyond the rank are zero, not copies of the leading ones.
    assert np.all(np.linalg.norm(PCs[:, 2:], axis=0) < 1e-3 * S[0])


@pytest.mark.parametrize("mode", MODES)
def test_a_matrix_without_entries_gives_zero_scores(vorrik, mode):
    X = as_csr(np.zeros((30, 12), np.float32))
    converged, PCs = irlba(vorrik, X, mode, 3, 6)
    assert converged is True
    assert np.array_equal(PCs, np.zeros_like(PCs))


def test_a_subspace_as_large_as_the_genes(vorrik):
    """s = num_genes: the right basis fills the whole space and the residual vanishes."""
    rng = np.random.default_rng(6)
    X = planted_counts(rng, 60, 12)
    S, P = reference(X, 4)
    for mode in MODES:
        converged, PCs = irlba(vorrik, X, mode, 4, 12)
        assert converged is True
        assert_matches(PCs, S, P)


# ---- constant genes ---------------------------------------------------------------------------------

def with_constant_genes(columns):
    """40 x 12 Poisson(2) counts with the given columns set to one value in every cell."""
    rng = np.random.default_rng(21)
    D = rng.poisson(2.0, (40, 12)).astype(np.float32)
    for g, v in columns.items():
        D[:, g] = v
    return D


CONSTANT_CASES = {
    # The clipped standard deviation is the 1e-8 floor: N q - s^2 is exactly 0.
    "one integer gene": {5: 2.0},
    # log(5) in 40 cells leaves a float32 residue above the floor (sd ~2e-3) instead of 0; an
    # all-zero gene stays as it is; a gene of twos but one cell is not constant.
    "several genes": {0: 7.0, 5: np.float32(np.log(5.0)), 8: 0.0, 11: 2.0},
}


def near_constant(D):
    D = D.copy()
    D[:, 9] = 2.0
    D[17, 9] = 3.0
    return D


@pytest.mark.parametrize("case", sorted(CONSTANT_CASES))
@pytest.mark.parametrize("mode, threads", [("csr", 1), ("csc", 1), ("parallel", 1), ("parallel", 3)])
def test_constant_genes_add_nothing(vorrik, case, mode, threads):
    """A gene with one value in every cell is a zero column of the standardised matrix: the
    components are those of the dense SVD, with no ghost from the centring of that gene."""
    X = as_csr(near_constant(with_constant_genes(CONSTANT_CASES[case])))
    k = 3
    S, P = reference(X, k)
    converged, PCs = irlba(vorrik, X, mode, k, 8, threads=threads)
    assert converged is True
    assert_matches(PCs, S, P, rel=1e-5, cos=1 - 1e-6)


def test_constant_genes_keep_parallel_bits_across_threads(vorrik):
    X = as_csr(near_constant(with_constant_genes(CONSTANT_CASES["several genes"])))
    runs = [irlba(vorrik, X, "parallel", 3, 8, threads=t, chunk=5) for t in (1, 2, 7)]
    assert all(r[0] is True for r in runs)
    assert runs[0][1].tobytes() == runs[1][1].tobytes() == runs[2][1].tobytes()


@pytest.mark.parametrize("mode", ["csc", "parallel"])
def test_a_constant_gene_with_unsorted_cell_numbers(vorrik, mode):
    """The cell numbers of a gene need not increase: one value in every cell is still found."""
    X = as_csr(with_constant_genes({4: 3.0, 6: 1.0}))
    C = csc_of(X)
    rng = np.random.default_rng(2)
    for g in (4, 6):
        a, b = C.indptr[g], C.indptr[g + 1]
        C.indices[a:b] = rng.permutation(C.indices[a:b])  # the values are all equal
    R = X if mode == "parallel" else C
    S, P = reference(X, 3)
    PCs = np.zeros((40, 3), np.float32)
    threads = 3 if mode == "parallel" else 1
    converged = vorrik.irlba(R.data, R.indices, R.indptr, C.data, C.indices, C.indptr, 40, 12, 3, 8, 1e-5, 300, 7,
                             False, mode == "parallel", threads, 16, PCs)
    assert converged is True
    assert_matches(PCs, S, P, rel=1e-5, cos=1 - 1e-6)


# ---- edge cases of the driver ---------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
def test_no_cycle_fills_zeros_and_returns_false(vorrik, mode):
    X = planted_counts(np.random.default_rng(1), 40, 15)
    converged, PCs = irlba(vorrik, X, mode, 3, 6, iters=0)
    assert converged is False
    assert np.array_equal(PCs, np.zeros_like(PCs))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("s", [1, 5])  # s = 1 admits only k = 0
def test_no_components_converge_at_once(vorrik, mode, s):
    X = planted_counts(np.random.default_rng(1), 40, 15)
    PCs = np.zeros((40, 0), np.float32)
    assert irlba(vorrik, X, mode, 0, s, PCs=PCs)[0] is True


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("k", [1, 3])
def test_the_smallest_subspace_for_k_reaches_the_components(vorrik, mode, k):
    """s = k + 1: every restart keeps k vectors and adds one step; the restarts still converge
    to the dense SVD's components."""
    rng = np.random.default_rng(10)
    X = planted_counts(rng, 80, 20, groups=k + 1)
    S, P = reference(X, k)
    converged, PCs = irlba(vorrik, X, mode, k, k + 1, tol=1e-4, iters=2000)
    assert converged is True
    assert_matches(PCs, S, P)


@pytest.mark.parametrize("mode", MODES)
def test_the_last_allowed_cycle_still_writes_scores(vorrik, mode):
    rng = np.random.default_rng(13)
    X = planted_counts(rng, 100, 40, groups=8)
    converged, PCs = irlba(vorrik, X, mode, 6, 7, tol=1e-7, iters=2)
    assert converged is False
    assert np.all(np.isfinite(PCs)) and np.abs(PCs).max() > 0
    # Even unconverged, the leading value is close.
    S, _ = reference(X, 1)
    assert abs(np.linalg.norm(PCs[:, 0]) - S[0]) < 0.05 * S[0]


# ---- argument errors --------------------------------------------------------------------------------

def base_arguments(X=None, k=3):
    if X is None:
        X = planted_counts(np.random.default_rng(0), 30, 10)
    R, C = X.tocsr(), csc_of(X.tocsr())
    return dict(data_matvec=R.data, indices_matvec=R.indices, indptr_matvec=R.indptr, data_rmatvec=C.data,
                indices_rmatvec=C.indices, indptr_rmatvec=C.indptr, num_cells=30, num_genes=10, k=k,
                subspace_size=6, tolerance=1e-5, max_iterations=50, seed=1, match_parallel=True, is_csr=True,
                num_threads=2, chunk_size=8, PCs=np.zeros((30, k), np.float32))


def with_bad(name, mutate):
    def make():
        a = base_arguments()
        a[name] = mutate(a[name].copy())
        return a
    return make


def changed(**kw):
    def make():
        a = base_arguments()
        a.update(kw)
        return a
    return make


def serial_csr(**kw):
    def make():
        X = planted_counts(np.random.default_rng(0), 30, 10)
        a = base_arguments(X)
        a.update(data_rmatvec=a["data_matvec"], indices_rmatvec=a["indices_matvec"],
                 indptr_rmatvec=a["indptr_matvec"], match_parallel=False, num_threads=1)
        a.update(kw)
        return a
    return make


def _negative_first(a):
    a[0] = -1
    return a


def _descending(a):
    a[2], a[3] = a[3], a[2] - 1
    return a


def _set(pos, value):
    def f(a):
        a[pos] = value
        return a
    return f


ERRORS = [
    (changed(num_cells=0), ValueError, "Cannot create array from NULL pointer"),
    (changed(num_genes=0), ValueError, "Cannot create array from NULL pointer"),
    (changed(subspace_size=0, k=0, PCs=np.zeros((30, 0), np.float32)), ValueError,
     "Cannot create array from NULL pointer"),
    (changed(num_cells=2**31), ValueError, "num_cells is 2147483648; at most 2147483647 cells are supported"),
    (changed(num_genes=2**31), ValueError, "num_genes is 2147483648; at most 2147483647 genes are supported"),
    (changed(k=7, PCs=np.zeros((30, 7), np.float32)), ValueError, "k is 7; it must be below subspace_size 6"),
    (changed(k=6, PCs=np.zeros((30, 6), np.float32)), ValueError, "k is 6; it must be below subspace_size 6"),
    (changed(k=1, subspace_size=1, PCs=np.zeros((30, 1), np.float32)), ValueError,
     "k is 1; it must be below subspace_size 1"),
    (changed(subspace_size=11), ValueError, "subspace_size is 11, larger than min(num_cells, num_genes) = 10"),
    (changed(chunk_size=0), ValueError, "chunk_size must be at least 1"),
    (changed(PCs=np.zeros((29, 3), np.float32)), ValueError, "PCs has shape (29, 3), expected (30, 3)"),
    (changed(PCs=np.zeros((30, 4), np.float32)), ValueError, "PCs has shape (30, 4), expected (30, 3)"),
    (changed(PCs=np.zeros(90, np.float32)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (changed(PCs=np.zeros((30, 3))), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (with_bad("data_matvec", lambda a: a.astype(np.float64)), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (with_bad("indices_rmatvec", lambda a: a.astype(np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (with_bad("indices_matvec", lambda a: a.astype(np.float32)), TypeError, "No matching signature found"),
    (with_bad("indptr_matvec", lambda a: a[:-1]), ValueError,
     "'indptr_matvec' has 30 elements, expected 31 (one more than the 30 cells)"),
    (with_bad("indptr_rmatvec", lambda a: a[:-1]), ValueError,
     "'indptr_rmatvec' has 10 elements, expected 11 (one more than the 10 genes)"),
    (with_bad("indptr_matvec", _descending), ValueError, "'indptr_matvec' must be non-decreasing (at position 3)"),
    (with_bad("indptr_rmatvec", _negative_first), ValueError,
     "'indptr_rmatvec' must start at a non-negative offset"),
    (with_bad("indices_matvec", _set(5, 10)), ValueError, "indices_matvec[5] = 10 is out of range for 10 genes"),
    (with_bad("indices_matvec", _set(0, -1)), ValueError, "indices_matvec[0] = -1 is out of range for 10 genes"),
    (with_bad("indices_rmatvec", _set(4, 30)), ValueError, "indices_rmatvec[4] = 30 is out of range for 30 cells"),
    (serial_csr(is_csr=False), ValueError,  # CSR arrays where the serial column form wants CSC
     "'indptr_matvec' has 31 elements, expected 11 (one more than the 10 genes)"),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_argument_errors(vorrik, case):
    make, exc, message = ERRORS[case]
    args = make()
    before = args["PCs"].copy() if isinstance(args["PCs"], np.ndarray) else None
    with pytest.raises(exc) as info:
        vorrik.irlba(**args)
    if message is not None:
        assert str(info.value) == message
    if before is not None:
        assert np.array_equal(args["PCs"], before)


def test_serial_row_form_checks_entries_past_the_row_pointers(vorrik):
    args = serial_csr()()
    n_stored = len(args["indices_matvec"])
    args["indices_matvec"] = np.r_[args["indices_matvec"], 99].astype(np.int32)
    args["data_matvec"] = np.r_[args["data_matvec"], 1].astype(np.float32)
    args["indices_rmatvec"], args["data_rmatvec"] = args["indices_matvec"], args["data_matvec"]
    with pytest.raises(ValueError, match=rf"^indices_matvec\[{n_stored}\] = 99 is out of range for 10 genes$"):
        vorrik.irlba(**args)


def test_conversion_errors(vorrik):
    a = base_arguments()
    positional = list(a.values())
    with pytest.raises(TypeError, match=r"^irlba\(\) takes exactly 18 positional arguments \(17 given\)$"):
        vorrik.irlba(*positional[:17])
    with pytest.raises(TypeError, match=r"^Expected at least 18 arguments, got 1$"):
        vorrik.irlba(positional[0])
    for name, ctype in [("num_cells", "unsigned PY_LONG_LONG"), ("seed", "unsigned PY_LONG_LONG"),
                        ("chunk_size", "unsigned PY_LONG_LONG"), ("num_genes", "unsigned int"), ("k", "unsigned int"),
                        ("subspace_size", "unsigned int"), ("max_iterations", "unsigned int"),
                        ("num_threads", "unsigned int")]:
        b = dict(a, **{name: -1})
        with pytest.raises(OverflowError, match=rf"^can't convert negative value to {ctype}$"):
            vorrik.irlba(**b)

    class Unsure:
        def __bool__(self):
            raise ZeroDivisionError("no truth here")

    with pytest.raises(ZeroDivisionError, match="no truth here"):
        vorrik.irlba(**dict(a, is_csr=Unsure()))


def test_errors_carry_the_function_traceback_entry(vorrik, level):
    import traceback
    a = base_arguments()
    a["chunk_size"] = 0
    try:
        vorrik.irlba(**a)
    except ValueError as e:
        names = [f.name for f in traceback.extract_tb(e.__traceback__)]
        assert f"olmar.{level}.vorrik.irlba" in names
    else:
        pytest.fail("no error")


def test_a_failing_decomposition_is_an_error(vorrik):
    """NaN counts make sgesdd refuse the projected matrix; that is never reported as a result."""
    X = planted_counts(np.random.default_rng(0), 30, 10)
    X.data[0] = np.nan
    for mode in MODES:
        with pytest.raises(RuntimeError, match=r"^sgesdd failed with info -?\d+"):
            irlba(vorrik, X, mode, 3, 6)


# ---- signals ----------------------------------------------------------------------------------------

class Interrupted(Exception):
    pass


@pytest.mark.parametrize("mode", MODES)
def test_a_signal_handler_stops_the_cycles(vorrik, mode):
    import signal
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timer")
    X = planted_counts(np.random.default_rng(0), 400, 60)

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        PCs = np.full((400, 3), 5.0, np.float32)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            # A zero tolerance never converges: only the handler ends the call.
            irlba(vorrik, X, mode, 3, 10, tol=0.0, iters=2**32 - 1, PCs=PCs)
        assert np.all(PCs == 5.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---- tiny matrices ----------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
def test_two_cells(vorrik, mode):
    """Gene 0 has values 0 and 2: sigma = sqrt(2), standardised values -1/sqrt(2) and 1/sqrt(2).
    Gene 1 is 3 in both cells: a zero column. The only component is (-1, 1) / sqrt(2) with
    singular value 1."""
    X = as_csr([[0.0, 3.0], [2.0, 3.0]])
    converged, PCs = irlba(vorrik, X, mode, 1, 2)
    assert converged is True
    np.testing.assert_allclose(np.abs(PCs[:, 0]), [2**-0.5, 2**-0.5], rtol=1e-6)
    assert PCs[0, 0] == -PCs[1, 0]


@pytest.mark.parametrize("mode", MODES)
def test_one_cell(vorrik, mode):
    """One cell: the subspace holds one vector, so no component can be asked for (k < s); the
    call still runs a cycle on a matrix whose every gene is constant."""
    X = as_csr([[1.0, 0.0, 3.0]])
    PCs = np.zeros((1, 0), np.float32)
    assert irlba(vorrik, X, mode, 0, 1, PCs=PCs)[0] is True
    with pytest.raises(ValueError, match=r"^k is 1; it must be below subspace_size 1$"):
        irlba(vorrik, X, mode, 1, 1)
