"""dravik: per-gene mean, variance, stored-entry counts and clipped sums over all cells or a subset."""

import numpy as np
import pytest
import scipy.sparse as sp

from sparse_helpers import csc_of, random_counts_csr

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 7, 1000]  # 1000 is more than the cells, entries or genes of every fixture
M64 = (1 << 64) - 1


# ---- references ---------------------------------------------------------------------------------

def counts64(values):
    """Each stored value as the unsigned 64-bit integer the sums take (Python ints)."""
    out = []
    for v in np.asarray(values).tolist():
        if isinstance(v, float):
            if not (-(2.0**63) <= v < 2.0**64):  # also NaN
                v = 0
            v = int(v)  # truncation toward zero
        out.append(v & M64)
    return out


def exact_sums(X, rows=None):
    """Per-gene sum, sum of squares (modulo 2^64) and stored-entry count over the listed rows."""
    X = X.tocsr()
    G = X.shape[1]
    s, q, n = [0] * G, [0] * G, [0] * G
    for r in (range(X.shape[0]) if rows is None else rows):
        a, b = X.indptr[r], X.indptr[r + 1]
        for g, v in zip(X.indices[a:b].tolist(), counts64(X.data[a:b])):
            s[g] = (s[g] + v) & M64
            q[g] = (q[g] + v * v) & M64
            n[g] += 1
    return s, q, n


def formula(s, q, num_cells):
    """Mean and variance exactly as defined: float32 mean product, double variance, one rounding."""
    inv_n = np.float32(1.0 / float(num_cells)) if num_cells else np.float32(np.inf)
    pairs = (num_cells * (num_cells - 1)) & M64
    inv_pairs = np.float32(1.0 / float(pairs)) if pairs else np.float32(np.inf)
    with np.errstate(invalid="ignore", over="ignore"):
        mean = np.array([np.float32(float(x)) * inv_n for x in s], np.float32)
        var = np.array([np.float32((float(y) * float(num_cells) - float(x) * float(x)) * float(inv_pairs))
                        for x, y in zip(s, q)], np.float32)
    return mean, var


def clipped_formula(X, clip, rows=None):
    """Clipped sums as defined: float32(v) above the ceiling counts the ceiling, float32 results."""
    X = X.tocsr()
    G = X.shape[1]
    s, q, out = [0] * G, [0] * G, [0] * G
    for r in (range(X.shape[0]) if rows is None else rows):
        a, b = X.indptr[r], X.indptr[r + 1]
        for g, v in zip(X.indices[a:b].tolist(), counts64(X.data[a:b])):
            if np.float32(v) > clip[g]:
                out[g] += 1
            else:
                s[g] = (s[g] + v) & M64
                q[g] = (q[g] + v * v) & M64
    c = np.asarray(clip, np.float32)
    o = np.array(out, np.float64).astype(np.float32)
    total = o * c + np.array(s, np.float64).astype(np.float32)
    squares = (o * c) * c + np.array(q, np.float64).astype(np.float32)
    return total, squares


def random_matrix(rng, n_cells, n_genes, value_type=np.float64, index_type=np.int32, density=0.3):
    return random_counts_csr(rng, n_cells, n_genes, value_type, index_type, density, high=30, fractions=(0.0, 0.5, 0.9))


def stats_csr(d, X, cell_indices, num_cells, num_threads, num_genes=None):
    G = X.shape[1] if num_genes is None else num_genes
    out = (np.full(G, -7, np.float32), np.full(G, -7, np.float32), np.full(G, 7, np.uint32))
    d.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cell_indices, num_cells, G, *out, num_threads)
    return out


def stats_csc(d, X, cell_mask, num_cells, num_threads):
    C = csc_of(X)
    G = X.shape[1]
    out = (np.full(G, -7, np.float32), np.full(G, -7, np.float32), np.full(G, 7, np.uint32))
    d.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, cell_mask, num_cells, G, *out, num_threads)
    return out


def clipped_csr(d, X, clip, cell_indices, num_threads, num_cells=None):
    G = X.shape[1]
    if num_cells is None:
        num_cells = len(cell_indices) if cell_indices is not None and len(cell_indices) else X.shape[0]
    out = (np.full(G, -7, np.float32), np.full(G, -7, np.float32))
    d.clipped_sum_csr(X.data, X.indices, X.indptr, num_cells, G, cell_indices, clip, *out, num_threads)
    return out


def clipped_csc(d, X, clip, cell_mask, num_threads):
    C = csc_of(X)
    G = X.shape[1]
    out = (np.full(G, -7, np.float32), np.full(G, -7, np.float32))
    d.clipped_sum_csc(C.data, C.indices, C.indptr, cell_mask, clip, *out, num_threads)
    return out


def same(a, b):
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


@pytest.fixture
def d(load):
    return load("dravik")


@pytest.fixture
def X():
    return random_matrix(np.random.default_rng(11), 70, 25, np.float64, np.int32)


# ---- mean, variance and counts --------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_all_cells_match_dense_statistics_for_every_type(d, value_type, index_type):
    X = random_matrix(np.random.default_rng(12), 50, 20, value_type, index_type)
    X.data[X.indices == 4] = 0  # a gene of stored zeros only
    n = X.shape[0]
    dense = np.trunc(X.toarray().astype(np.float64))
    s, q, cnt = exact_sums(X)
    mean, var = formula(s, q, n)
    for got in (stats_csr(d, X, np.zeros(0, np.int64), n, 1), stats_csr(d, X, None, n, 3),
                stats_csc(d, X, None, n, 1), stats_csc(d, X, np.zeros(0, np.uint8), n, 4)):
        assert np.array_equal(got[0], mean) and np.array_equal(got[1], var)
        assert np.array_equal(got[2], np.bincount(X.indices, minlength=20))
        np.testing.assert_allclose(got[0], dense.mean(0), rtol=1e-6)
        np.testing.assert_allclose(got[1], dense.var(0, ddof=1), rtol=1e-5, atol=1e-6)
        assert got[0][4] == 0 and got[1][4] == 0 and got[2][4] == cnt[4] > 0


def test_cell_list_with_duplicates_matches_row_indexing(d, X):
    cells = np.array([3, 3, 60, 0, 17, 3, 69, 42, 42], np.int64)
    sub = X[cells]
    dense = np.trunc(sub.toarray())
    s, q, _ = exact_sums(X, cells.tolist())
    mean, var = formula(s, q, len(cells))
    for num_threads in THREADS:
        got = stats_csr(d, X, cells, len(cells), num_threads)
        assert np.array_equal(got[0], mean) and np.array_equal(got[1], var)
        assert np.array_equal(got[2], np.bincount(sub.indices, minlength=25))
        np.testing.assert_allclose(got[1], dense.var(0, ddof=1), rtol=1e-5, atol=1e-6)


def test_cell_mask_matches_boolean_indexing(d, X):
    mask = np.random.default_rng(13).random(70) < 0.4
    sub = X[mask]
    s, q, _ = exact_sums(X, np.flatnonzero(mask).tolist())
    mean, var = formula(s, q, int(mask.sum()))
    for num_threads in THREADS:
        for m in (mask, mask.astype(np.uint8), mask.astype(np.int8) * 5):
            got = stats_csc(d, X, m, int(mask.sum()), num_threads)
            assert np.array_equal(got[0], mean) and np.array_equal(got[1], var)
            assert np.array_equal(got[2], np.bincount(sub.indices, minlength=25))
    # The same cells as a list in the row form give the same statistics.
    assert same(stats_csr(d, X, np.flatnonzero(mask).astype(np.int64), int(mask.sum()), 2),
                stats_csc(d, X, mask, int(mask.sum()), 2))


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_every_thread_count_gives_the_serial_result(d, index_type):
    X = random_matrix(np.random.default_rng(14), 90, 40, np.uint64, index_type, density=0.2)
    X.data[::5] = 2**40 + 3  # squares wrap modulo 2^64
    cells = np.random.default_rng(15).integers(0, 90, 33).astype(np.int64)
    mask = np.zeros(90, np.bool_)
    mask[::3] = True
    runs = {
        "all": lambda T: stats_csr(d, X, None, 90, T),
        "list": lambda T: stats_csr(d, X, cells, 33, T),
        "csc": lambda T: stats_csc(d, X, None, 90, T),
        "csc mask": lambda T: stats_csc(d, X, mask, 30, T),
    }
    for name, run in runs.items():
        serial = run(1)
        for num_threads in THREADS:
            assert same(run(num_threads), serial), (name, num_threads)
    s, q, _ = exact_sums(X)
    assert np.array_equal(runs["all"](1)[1], formula(s, q, 90)[1])


@pytest.mark.parametrize("value_type,values,expected_sum,expected_squares", [
    (np.float64, [2.9, 0.5, 0.0], 2, 4),            # truncation; every stored entry counts
    (np.float32, [2.9, 0.5, 0.0], 2, 4),
    (np.float64, [2.0**63, 1.0], 2**63 + 1, 1),     # 2^63 up to 2^64 keep their value
    (np.float64, [np.nan, np.inf, 1e30, 3.0], 3, 9),  # no unsigned 64-bit integer: counts 0
    (np.float64, [-2.5, 5.0], 3, 29),               # -2 modulo 2^64, squares wrap back
    (np.int32, [-1, 4], 3, 17),
    (np.uint32, [2**32 - 1], 2**32 - 1, (2**32 - 1) ** 2),
    (np.int64, [2**40, 1], 2**40 + 1, 1),           # (2^40)^2 wraps to 0
    (np.uint64, [2**64 - 1, 2], 1, 5),
    (np.float64, [2.0**31, 2.0**31 - 1], 2**32 - 1, (2**62 + (2**31 - 1) ** 2) % 2**64),  # either side of 2^31
    (np.float32, [-0.5, 3.0], 3, 9),
    (np.int32, [2**31 - 1, 1], 2**31, (2**31 - 1) ** 2 + 1),
    (np.int64, [2**31, -1], 2**31 - 1, (2**62 + 1) % 2**64),
])
def test_value_conversion(d, value_type, values, expected_sum, expected_squares):
    k = len(values)
    X = sp.csr_matrix((np.array(values, value_type), np.zeros(k, np.int32), np.arange(k + 1, dtype=np.int32)),
                      shape=(k, 1))
    s, q, n = exact_sums(X)
    assert (s[0], q[0], n[0]) == (expected_sum, expected_squares, k)  # the reference agrees with the table
    mean, var = formula(s, q, k)
    for got in (stats_csr(d, X, None, k, 1), stats_csr(d, X, None, k, 2), stats_csc(d, X, None, k, 1),
                stats_csc(d, X, np.ones(k, np.uint8), k, 1)):
        assert np.array_equal(got[0], mean) and np.array_equal(got[1], var, equal_nan=True) and got[2][0] == k


def test_single_cell_has_nan_variance(d, X):
    got = stats_csr(d, X, np.array([5], np.int64), 1, 4)
    row = np.zeros(25, np.float32)
    row[X[5].indices] = np.trunc(X[5].data)
    assert np.array_equal(got[0], row) and np.isnan(got[1]).all()


def test_zero_cells_as_divisor(d, X):
    # The column form takes num_cells as a plain divisor; the row form without a list must be
    # told the matrix's own row count.
    mean, var, count = stats_csc(d, X, None, 0, 1)
    positive = np.asarray(np.trunc(X.toarray()).sum(0)) > 0
    assert (mean[positive] == np.inf).all() and (var[positive] == -np.inf).all()
    assert np.isnan(mean[~positive]).all() and np.isnan(var[~positive]).all()
    assert same((mean, var, count), stats_csc(d, X, None, 0, 3))
    with pytest.raises(ValueError, match="num_cells is 0 but the matrix has 70 rows"):
        stats_csr(d, X, None, 0, 1)


def test_gene_without_entries_and_empty_selection(d, X):
    keep = X.indices != 7
    X = sp.csr_matrix((X.data[keep], X.indices[keep], np.concatenate([[0], np.cumsum(keep)])[X.indptr]), X.shape)
    mean, var, count = stats_csr(d, X, None, 70, 2)
    assert (mean[7], var[7], count[7]) == (0, 0, 0)
    for num_threads in (1, 4):
        mean, var, count = stats_csc(d, X, np.zeros(70, np.uint8), 70, num_threads)  # a mask of zeros
        assert not mean.any() and not var.any() and not count.any()


@pytest.mark.parametrize("name", ["gene_mean_and_variance_csr", "gene_mean_and_variance_csc",
                                  "clipped_sum_csr", "clipped_sum_csc"])
def test_twelve_variants_in_key_order(d, name):
    assert list(getattr(d, name).__signatures__) == [
        f"{v}|{i}" for v in ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
        for i in ["int", "long long"]]


# ---- clipped sums ---------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_clipped_sums_match_dense_numpy(d, value_type, index_type):
    X = random_matrix(np.random.default_rng(16), 60, 20, value_type, index_type)
    clip = np.random.default_rng(17).uniform(0, 25, 20).astype(np.float32)
    clip[:3] = [0.0, 5.0, 1e9]  # all clipped; whole-number ceiling; nothing clipped
    dense = np.trunc(X.toarray().astype(np.float64))
    clipped = np.minimum(dense, clip.astype(np.float64))
    expected = clipped_formula(X, clip)
    for got in (clipped_csr(d, X, clip, None, 1), clipped_csr(d, X, clip, np.zeros(0, np.int64), 3),
                clipped_csc(d, X, clip, None, 1), clipped_csc(d, X, clip, np.zeros(0, np.bool_), 4)):
        assert same(got, expected)
        np.testing.assert_allclose(got[0], clipped.sum(0), rtol=1e-6)
        np.testing.assert_allclose(got[1], (clipped**2).sum(0), rtol=1e-6)


def test_clipped_sums_of_subsets(d, X):
    clip = np.full(25, 6.0, np.float32)
    cells = np.array([1, 1, 2, 65, 30, 1], np.int64)
    mask = np.zeros(70, np.int8)
    mask[[1, 2, 30, 65]] = 1
    dense = np.minimum(np.trunc(X.toarray()), 6.0)
    for num_threads in THREADS:
        got = clipped_csr(d, X, clip, cells, num_threads)
        assert same(got, clipped_formula(X, clip, cells.tolist()))
        np.testing.assert_allclose(got[0], dense[cells].sum(0), rtol=1e-6)
        got = clipped_csc(d, X, clip, mask, num_threads)
        assert same(got, clipped_formula(X, clip, [1, 2, 30, 65]))
        np.testing.assert_allclose(got[1], (dense[mask.astype(bool)] ** 2).sum(0), rtol=1e-6)
        assert same(clipped_csr(d, X, clip, None, num_threads), clipped_csr(d, X, clip, None, 1))
        assert not np.any(clipped_csc(d, X, clip, np.zeros(70, np.uint8), num_threads))


@pytest.mark.parametrize("values,ceiling,expected_sum,expected_squares", [
    ([5.0, 6.0], 5.0, 10.0, 50.0),      # equal to the ceiling: itself; one above: the ceiling
    ([5.7, 1.0], 5.5, 6.0, 26.0),        # truncated before the test: 5 is in range
    ([3.0, 0.0, 2.0], 0.0, 0.0, 0.0),    # ceiling 0: positive counts contribute 0, zeros add 0
    ([7.0, 9.0], 2.5, 5.0, 12.5),        # two out of range contribute 2.5 each
    ([7.0, 9.0], np.nan, np.nan, np.nan),  # all in range, but 0 out-of-range times NaN is NaN
    ([2.0**40, 1.0], 1e30, 2.0**40 + 1, 1.0),  # (2^40)^2 wraps to 0 in the exact square sum
])
def test_clip_rule(d, values, ceiling, expected_sum, expected_squares):
    k = len(values)
    X = sp.csr_matrix((np.array(values), np.zeros(k, np.int64), np.arange(k + 1, dtype=np.int64)), shape=(k, 1))
    clip = np.array([ceiling], np.float32)
    for got in (clipped_csr(d, X, clip, None, 1), clipped_csr(d, X, clip, None, 2), clipped_csc(d, X, clip, None, 1),
                clipped_csc(d, X, clip, np.ones(k, np.bool_), 1), clipped_csr(d, X, clip, np.arange(k), 1)):
        assert np.array_equal(got, np.array([[expected_sum], [expected_squares]], np.float32), equal_nan=True)
        assert got[0].dtype == np.float32


# ---- bad input ------------------------------------------------------------------------------

def small(index_type=np.int32):
    """Three cells by four genes, row form."""
    return (np.array([1.0, 2.0, 3.0, 4.0, 5.0]), np.array([0, 2, 1, 3, 0], index_type),
            np.array([0, 2, 4, 5], index_type))


def out3(G=4):
    return np.zeros(G, np.float32), np.zeros(G, np.float32), np.zeros(G, np.uint32)


def out2(G=4):
    return np.zeros(G, np.float32), np.zeros(G, np.float32)


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("call", [
    lambda d, x, i, p, T: d.gene_mean_and_variance_csr(x, i, p, None, 3, 0, *out3(0), T),
    lambda d, x, i, p, T: d.gene_mean_and_variance_csr(x, i, p, np.array([0, 2], np.int64), 2, 0, *out3(0), T),
    lambda d, x, i, p, T: d.clipped_sum_csr(x, i, p, 3, 0, None, np.zeros(0, np.float32), *out2(0), T),
    lambda d, x, i, p, T: d.gene_mean_and_variance_csc(x[:0], i[:0], p[:1], None, 3, 0, *out3(0), T),
    lambda d, x, i, p, T: d.clipped_sum_csc(x[:0], i[:0], p[:1], None, np.zeros(0, np.float32), *out2(0), T),
])
def test_no_genes_is_refused_on_every_path(d, call, num_threads):
    x, i, p = small()
    with pytest.raises(ValueError, match="NULL pointer"):
        call(d, x, i, p, num_threads)


@pytest.mark.parametrize("num_threads", [1, 2, 5])
@pytest.mark.parametrize("call,message", [
    (lambda d, x, i, p, T: d.gene_mean_and_variance_csr(x, i, p, None, 3, 3, *out3(3), T),
     r"indices\[3\] = 3 is out of range for 3 genes"),
    (lambda d, x, i, p, T: d.gene_mean_and_variance_csr(x, i, p, np.array([2, 1], np.int64), 2, 3, *out3(3), T),
     r"indices\[3\] = 3 is out of range for 3 genes"),
    (lambda d, x, i, p, T: d.clipped_sum_csr(x, i, p, 3, 3, None, np.ones(3, np.float32), *out2(3), T),
     r"indices\[3\] = 3 is out of range for 3 genes"),
    (lambda d, x, i, p, T: d.clipped_sum_csr(x, i, p, 2, 3, np.array([1, 0], np.int64), np.ones(3, np.float32),
                                             *out2(3), T),
     r"indices\[3\] = 3 is out of range for 3 genes"),
    (lambda d, x, i, p, T: d.gene_mean_and_variance_csr(x, i, p, np.array([0, 3, 1], np.int64), 3, 4, *out3(), T),
     r"cell_indices\[1\] = 3 is out of range for 3 cells"),
    (lambda d, x, i, p, T: d.gene_mean_and_variance_csr(x, i, p, np.array([1, -1], np.int64), 2, 4, *out3(), T),
     r"cell_indices\[1\] = -1 is out of range for 3 cells"),
    (lambda d, x, i, p, T: d.clipped_sum_csr(x, i, p, 2, 4, np.array([2**32, 0], np.int64), np.ones(4, np.float32),
                                             *out2(), T),
     r"cell_indices\[0\] = 4294967296 is out of range for 3 cells"),
    (lambda d, x, i, p, T: d.gene_mean_and_variance_csc(x, i, p, np.ones(3, np.uint8), 3, 3, *out3(3), T),
     r"indices\[3\] = 3 is out of range for 3 cells"),
    (lambda d, x, i, p, T: d.clipped_sum_csc(x, i, p, np.ones(2, np.uint8), np.ones(3, np.float32), *out2(3), T),
     r"indices\[1\] = 2 is out of range for 2 cells"),
])
def test_indices_outside_the_matrix_are_refused(d, call, message, num_threads):
    x, i, p = small()
    with pytest.raises(ValueError, match=message):
        call(d, x, i, p, num_threads)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_negative_index_is_refused(d, index_type):
    x, i, p = small(index_type)
    i[2] = -5
    with pytest.raises(ValueError, match=r"indices\[2\] = -5 is out of range for 4 genes"):
        d.gene_mean_and_variance_csr(x, i, p, None, 3, 4, *out3(), 4)
    # The same arrays read as three genes of a CSC matrix whose cells a mask of 6 selects.
    for call in (lambda T: d.gene_mean_and_variance_csc(x, i, p, np.ones(6, np.uint8), 6, 3, *out3(3), T),
                 lambda T: d.clipped_sum_csc(x, i, p, np.ones(6, np.uint8), np.ones(3, np.float32), *out2(3), T)):
        for num_threads in (1, 3):
            with pytest.raises(ValueError, match=r"indices\[2\] = -5 is out of range for 6 cells"):
                call(num_threads)


@pytest.mark.parametrize("call,message", [
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x, i, p, np.array([0, 1], np.int64), 3, 4, *out3(), 2),
     "num_cells is 3 but cell_indices has 2 elements"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x, i, p, np.array([0, 1], np.int64), 1, 4, *out3(), 1),
     "num_cells is 1 but cell_indices has 2 elements"),
    (lambda d, x, i, p: d.clipped_sum_csr(x, i, p, 5, 4, None, np.ones(4, np.float32), *out2(), 1),
     "num_cells is 5 but the matrix has 3 rows"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x, i, p, None, 0, 4, *out3(), 1),
     "num_cells is 0 but the matrix has 3 rows"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x, i, p, None, 1, 4, *out3(), 3),
     "num_cells is 1 but the matrix has 3 rows"),
    (lambda d, x, i, p: d.clipped_sum_csr(x, i, p, 2, 4, None, np.ones(4, np.float32), *out2(), 2),
     "num_cells is 2 but the matrix has 3 rows"),
    (lambda d, x, i, p: d.clipped_sum_csr(x, i, p, 3, 4, np.array([0], np.int64), np.ones(4, np.float32),
                                          *out2(), 2),
     "num_cells is 3 but cell_indices has 1 elements"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csc(x, i, p, None, 3, 4, *out3(), 1),
     "num_dataset_genes is 4 but the matrix has 3 columns"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x, i, p, None, 3, 4, *out3(3), 1),
     "'mean' has 3 elements, expected at least 4"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csc(x, i, p, None, 3, 3, *out3(3)[:2], np.zeros(2, np.uint32), 1),
     "'nonzero_count' has 2 elements, expected at least 3"),
    (lambda d, x, i, p: d.clipped_sum_csr(x, i, p, 3, 4, None, np.ones(3, np.float32), *out2(), 1),
     "'clip_val' has 3 elements, expected at least 4"),
    (lambda d, x, i, p: d.clipped_sum_csc(x, i, p, None, np.ones(3, np.float32), np.zeros(3, np.float32),
                                          np.zeros(1, np.float32), 1),
     "'squared_batch_counts_sum' has 1 elements, expected at least 3"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x[:4], i, p, np.array([0], np.int64), 1, 4, *out3(), 1),
     "'indptr' ends at 5, beyond the 4 stored entries"),
    (lambda d, x, i, p: d.gene_mean_and_variance_csr(x[:4], i, p, None, 3, 4, *out3(), 1),
     "'data' has 4 elements, expected at least 5"),
    (lambda d, x, i, p: d.clipped_sum_csc(x, i, p[::-1].copy(), None, np.ones(3, np.float32), *out2(3), 1),
     "'indptr' must start at a non-negative offset|'indptr' must be non-decreasing"),
])
def test_inconsistent_arguments_are_refused(d, call, message):
    x, i, p = small()
    with pytest.raises(ValueError, match=message):
        call(d, x, i, p)


@pytest.mark.parametrize("call,exc,message", [
    (lambda d: d.gene_mean_and_variance_csr(), TypeError, "Expected at least 10 arguments, got 0"),
    (lambda d: d.clipped_sum_csc(np.zeros(1)), TypeError, "Expected at least 8 arguments, got 1"),
    (lambda d: d.clipped_sum_csr(*small(), 3, 4, None, np.ones(4, np.float32), *out2()), TypeError,
     r"clipped_sum_csr\(\) takes exactly 10 positional arguments \(9 given\)"),
    (lambda d: d.gene_mean_and_variance_csr(*small(), None, -1, 4, *out3(), 1), OverflowError,
     "can't convert negative value to unsigned PY_LONG_LONG"),
    (lambda d: d.gene_mean_and_variance_csr(*small(), None, 3, -4, *out3(), 1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda d: d.clipped_sum_csc(*small(), None, np.ones(3, np.float32), *out2(3), -1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda d: d.gene_mean_and_variance_csr(*small(), np.zeros(2, np.int32), 3, 4, *out3(), 1), ValueError,
     "Buffer dtype mismatch, expected 'long' but got 'int'|Buffer dtype mismatch"),
    (lambda d: d.clipped_sum_csc(*small(), None, np.ones(3, np.float64), *out2(3), 1), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (lambda d: d.gene_mean_and_variance_csc(*small(), None, 3, 3, *out3(3)[:2], np.zeros(3, np.int32), 1),
     ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (lambda d: d.gene_mean_and_variance_csr(small()[0], small()[1], small()[2].astype(np.int64), None, 3, 4,
                                            *out3(), 1), ValueError, "Buffer dtype mismatch, expected 'int'"),
])
def test_argument_errors(d, call, exc, message):
    with pytest.raises(exc, match=message):
        call(d)


def test_read_only_inputs(d, X):
    C = csc_of(X)
    for a in (C.data, C.indices, C.indptr):
        a.flags.writeable = False
    mask = np.ones(70, np.uint8)
    clip = np.ones(25, np.float32)
    clip.flags.writeable = False
    expected = out2(25)
    d.clipped_sum_csc(C.data, C.indices, C.indptr, mask, clip, *expected, 2)
    mask.flags.writeable = False
    got = out2(25)
    d.clipped_sum_csc(C.data, C.indices, C.indptr, mask, clip, *got, 2)
    assert same(got, expected)


def test_keywords(d, X):
    cells = np.array([4, 9], np.int64)
    expected = stats_csr(d, X, cells, 2, 1)
    out = out3(25)
    d.gene_mean_and_variance_csr(num_threads=3, nonzero_count=out[2], var=out[1], mean=out[0], num_dataset_genes=25,
                                 num_cells=2, cell_indices=cells, indptr=X.indptr, indices=X.indices, data=X.data)
    assert same(out, expected)


def test_read_only_cell_mask_is_accepted(d, X):
    # The mask is only read, so a read-only array serves as well as a writable one.
    mask = (np.arange(X.shape[0]) % 3 != 0).astype(np.uint8)
    frozen = mask.copy()
    frozen.flags.writeable = False
    assert same(stats_csc(d, X, frozen, int(mask.sum()), 2), stats_csc(d, X, mask, int(mask.sum()), 2))
