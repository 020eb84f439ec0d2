"""tamsy: per-cell totals, detected genes, mitochondrial fractions and keep masks, MALAT1 masks."""

import numpy as np
import pytest
import scipy.sparse as sp

from sparse_helpers import csc_of, random_counts_csr

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 7, 1000]  # 1000 is more than the rows or genes of every fixture
MASK32 = np.uint64(0xFFFFFFFF)


# ---- references ---------------------------------------------------------------------------------

def counts32(data):
    """Each stored value as the unsigned 32-bit count the metrics add (uint64 holding it)."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        x = data.astype(np.float64)  # exact for float32
        ok = np.isfinite(x) & (np.abs(x) < 2.0**63)
        whole = np.trunc(np.where(ok, x, 0.0)).astype(np.int64)
        return whole.astype(np.uint64) & MASK32
    wide = data.astype(np.int64) if data.dtype.kind == "i" else data.astype(np.uint64)
    return wide.astype(np.uint64) & MASK32


def reference_metrics(X, mt):
    """Totals, stored entries and float32 fraction from scipy sparse sums of the converted values."""
    X = X.tocsr()
    C = sp.csr_matrix((counts32(X.data), X.indices, X.indptr), shape=X.shape)
    total = (np.asarray(C.sum(axis=1)).ravel().astype(np.uint64) & MASK32).astype(np.uint32)
    mito = (np.asarray(C[:, np.flatnonzero(mt)].sum(axis=1)).ravel().astype(np.uint64) & MASK32).astype(np.uint32)
    with np.errstate(invalid="ignore", divide="ignore"):
        fraction = mito.astype(np.float32) / total.astype(np.float32)
    return total, np.diff(X.indptr).astype(np.uint32), fraction, mito


def random_matrix(rng, n_cells, n_genes, value_type=np.float64, index_type=np.int32, density=0.3):
    return random_counts_csr(rng, n_cells, n_genes, value_type, index_type, density, high=40, fractions=(0.0, 0.3, 0.9))


def run_metrics(t, X, mt, num_threads, form="csr"):
    n = X.shape[0]
    out = (np.full(n, 7, np.uint32), np.full(n, 7, np.uint32), np.full(n, -1, np.float32))
    if form == "csr":
        t.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, *out, num_threads)
    else:
        C = csc_of(X)
        t.tamsy_metrics_csc(C.data, C.indices, C.indptr, mt, *out, num_threads)
    return out


def run_mito_mask(t, X, mt, threshold, num_threads, form="csr"):
    mask = np.full(X.shape[0], 9, np.uint8)
    M = X if form == "csr" else csc_of(X)
    getattr(t, f"mito_mask_{form}")(M.data, M.indices, M.indptr, mt, threshold, mask, num_threads)
    return mask


def one_row(values, genes, value_type, n_genes=4, index_type=np.int32):
    return sp.csr_matrix((np.array(values, dtype=value_type), np.array(genes, dtype=index_type),
                          np.array([0, len(values)], dtype=index_type)), shape=(1, n_genes))


@pytest.fixture
def t(load):
    return load("tamsy")


@pytest.fixture
def mt():
    m = np.zeros(30, np.bool_)
    m[[0, 3, 17]] = True
    return m


# ---- metrics --------------------------------------------------------------------------------

@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_metrics_match_scipy_for_every_type(t, mt, value_type, index_type, form):
    rng = np.random.default_rng(1)
    X = random_matrix(rng, 45, 30, value_type, index_type)
    X.indptr[5:9] = X.indptr[5]  # some cells without entries
    X = sp.csr_matrix((X.data[: X.indptr[-1]], X.indices[: X.indptr[-1]], X.indptr), shape=X.shape)
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    total, genes, fraction, _ = reference_metrics(X, mt)
    for num_threads in (1, 3):
        got = run_metrics(t, X, mt, num_threads, form)
        assert np.array_equal(got[0], total)
        assert np.array_equal(got[1], genes)
        assert np.array_equal(got[2], fraction, equal_nan=True)
    assert np.isnan(got[2][5:8]).all() and (got[0][5:8] == 0).all()


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_every_thread_count_gives_the_serial_result(t, mt, form):
    rng = np.random.default_rng(2)
    X = random_matrix(rng, 60, 30, np.float32, np.int64, density=0.2)
    X.data[::7] = 3e9  # totals that wrap
    serial = run_metrics(t, X, mt, 1, form)
    expected = reference_metrics(X, mt)
    assert np.array_equal(serial[0], expected[0])
    for num_threads in THREADS:
        got = run_metrics(t, X, mt, num_threads, form)
        for a, b in zip(got, serial):
            assert np.array_equal(a, b, equal_nan=True)


def test_csr_and_csc_agree_on_a_skewed_matrix(t, mt):
    # One heavy cell and one heavy gene, so the shares of the two forms fall very differently.
    rng = np.random.default_rng(3)
    D = rng.integers(0, 3, (50, 30)) * (rng.random((50, 30)) < 0.2)
    D[10, :] = rng.integers(1, 1000, 30)
    D[:, 17] = rng.integers(1, 1000, 50)
    X = sp.csr_matrix(D.astype(np.uint64))
    for num_threads in (1, 4):
        a = run_metrics(t, X, mt, num_threads, "csr")
        b = run_metrics(t, X, mt, num_threads, "csc")
        for x, y in zip(a, b):
            assert np.array_equal(x, y, equal_nan=True)


@pytest.mark.parametrize("value_type,values,expected_total", [
    (np.float64, [2.7, 0.9, 5.0], 7),                      # truncation toward zero
    (np.float32, [2.7, 0.9, 5.0], 7),
    (np.float64, [10.0, -1.0], 9),                          # -1 takes one away
    (np.float64, [3.0, -1.0, -1.0, -1.0, -1.0], 2**32 - 1),  # modulo 2^32
    (np.float64, [np.nan, np.inf, -np.inf, 4.0], 4),        # no integer: counts 0
    (np.float64, [2.0**63, -(2.0**63), 1e300, 1.0], 1),     # magnitude 2^63 or more counts 0
    (np.float64, [2.0**40 + 5.0, 1.0], 6),                  # low 32 bits of the 64-bit integer
    (np.float32, [np.float32(2.0**62), 3.0], 3),
    (np.float32, [2.0**31, 1.0], 2**31 + 1),                 # either side of 2^31
    (np.float64, [-2.5, 10.0], 8),
    (np.int64, [2**32 + 7, 1], 8),
    (np.int32, [-1, 3], 2),
    (np.uint64, [2**64 - 1, 2], 1),
    (np.uint32, [2**31, 2**31, 5], 5),                      # the total wraps
])
def test_value_conversion(t, value_type, values, expected_total):
    X = one_row(values, list(range(len(values))), value_type, n_genes=len(values))
    mt = np.zeros(len(values), np.uint8)
    mt[0] = 1
    for form in ("csr", "csc"):
        total, genes, fraction = run_metrics(t, X, mt, 1, form)
        assert total[0] == expected_total and genes[0] == len(values)
        first = int(counts32(np.array(values[:1], value_type))[0])
        expected_fraction = np.float32(first) / np.float32(expected_total) if expected_total else np.nan
        assert np.array_equal(fraction, [expected_fraction], equal_nan=True)


def test_explicit_zero_is_a_detected_gene_but_adds_nothing(t):
    X = one_row([0, 4, 0], [0, 1, 2], np.int32)
    mt = np.array([1, 0, 0, 0], np.uint8)
    for form in ("csr", "csc"):
        total, genes, fraction = run_metrics(t, X, mt, 1, form)
        assert (total[0], genes[0], fraction[0]) == (4, 3, 0.0)


def test_all_mitochondrial_cell_has_fraction_exactly_one(t):
    X = sp.csr_matrix(np.array([[3, 0, 5, 0], [1, 1, 1, 1]], np.int64))
    mt = np.array([1, 0, 1, 0], np.int8)
    for form in ("csr", "csc"):
        _, _, fraction = run_metrics(t, X, mt, 2, form)
        assert fraction[0] == 1.0 and fraction[1] == np.float32(0.5)


def test_wrapped_fraction_uses_wrapped_sums(t):
    X = one_row([2**32 - 1, 2], [0, 1], np.uint64)  # total wraps to 1, mitochondrial sum 2^32 - 1
    mt = np.array([1, 0, 0, 0], np.uint8)
    total, _, fraction = run_metrics(t, X, mt, 1)
    assert total[0] == 1 and fraction[0] == np.float32(2**32 - 1) / np.float32(1)


def test_csr_without_cells_returns_none(t, mt):
    empty = np.zeros(0, np.float32)
    out = np.zeros(0, np.uint32)
    assert t.tamsy_metrics_csr(empty, np.zeros(0, np.int32), np.zeros(1, np.int32), mt, out, out.copy(),
                               np.zeros(0, np.float32), 4) is None


def test_csc_without_cells_is_refused_serially_and_returns_none_in_parallel(t):
    ip = np.zeros(3, np.int32)  # two genes, no entries
    args = (np.zeros(0), np.zeros(0, np.int32), ip, np.zeros(2, np.uint8))
    outs = (np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32))
    with pytest.raises(ValueError, match="NULL pointer"):
        t.tamsy_metrics_csc(*args, *outs, 1)
    with pytest.raises(ValueError, match="NULL pointer"):
        t.mito_mask_csc(*args, 0.5, np.zeros(0, np.uint8), 1)
    assert t.tamsy_metrics_csc(*args, *outs, 2) is None
    assert t.mito_mask_csc(*args, 0.5, np.zeros(0, np.uint8), 2) is None
    # an entry with no cell to go to is still out of range
    with pytest.raises(ValueError, match=r"indices\[0\] = 0 is out of range for 0 cells"):
        t.tamsy_metrics_csc(np.ones(1), np.zeros(1, np.int32), np.array([0, 1, 1], np.int32), np.zeros(2, np.uint8),
                            *outs, 2)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_csc_cell_index_minus_one_is_out_of_range(t, num_threads):
    # -1 read as unsigned equals the largest word: it must not end the gene's column early.
    data, indices, indptr = np.ones(4), np.array([0, -1, 1, 2], np.int64), np.array([0, 3, 4], np.int64)
    with pytest.raises(ValueError, match=r"indices\[1\] = -1 is out of range for 3 cells"):
        t.tamsy_metrics_csc(data, indices, indptr, np.zeros(2, np.uint8), np.zeros(3, np.uint32),
                            np.zeros(3, np.uint32), np.zeros(3, np.float32), num_threads)
    with pytest.raises(ValueError, match=r"indices\[1\] = -1 is out of range for 3 cells"):
        t.mito_mask_csc(data, indices, indptr, np.zeros(2, np.uint8), 0.5, np.zeros(3, np.uint8), num_threads)


def test_csc_serial_clears_a_longer_genes_per_cell(t):
    X = sp.csr_matrix(np.array([[1, 2], [3, 0]], np.float32)).tocsc()
    per_cell = np.full(5, 9, np.uint32)
    t.tamsy_metrics_csc(X.data, X.indices, X.indptr, np.zeros(2, np.uint8), np.zeros(2, np.uint32), per_cell,
                        np.zeros(2, np.float32), 1)
    np.testing.assert_array_equal(per_cell, [2, 1, 0, 0, 0])


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint8])
def test_masks_of_any_one_byte_type(t, dtype):
    X = sp.csr_matrix(np.array([[1, 2], [3, 0]], np.float32))
    mt = np.array([1, 0], dtype)
    total, _, fraction = run_metrics(t, X, mt, 1)
    assert total.tolist() == [3, 3] and fraction.tolist() == [np.float32(1 / 3), 1.0]
    mask = np.zeros(2, dtype)
    t.mito_mask_csr(X.data, X.indices, X.indptr, mt, 0.5, mask, 1)
    assert mask.astype(int).tolist() == [1, 0]


# ---- bad input ------------------------------------------------------------------------------

def small_csr(index_type=np.int32):
    return (np.array([1.0, 2.0, 3.0, 4.0]), np.array([0, 2, 1, 3], index_type), np.array([0, 2, 4], index_type))


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("bad_gene,position", [(4, 3), (-1, 0), (2**31 - 1, 1)])
def test_csr_gene_outside_the_mask_is_refused(t, num_threads, bad_gene, position):
    data, indices, indptr = small_csr()
    indices[position] = bad_gene
    mt = np.zeros(4, np.uint8)
    outs = (np.zeros(2, np.uint32), np.zeros(2, np.uint32), np.zeros(2, np.float32))
    message = rf"indices\[{position}\] = {bad_gene} is out of range for 4 genes"
    with pytest.raises(ValueError, match=message):
        t.tamsy_metrics_csr(data, indices, indptr, mt, *outs, num_threads)
    with pytest.raises(ValueError, match=message):
        t.mito_mask_csr(data, indices, indptr, mt, 0.5, np.zeros(2, np.uint8), num_threads)


def test_csr_without_genes_refuses_any_entry(t):
    data, indices, indptr = small_csr()
    with pytest.raises(ValueError, match=r"indices\[0\] = 0 is out of range for 0 genes"):
        t.tamsy_metrics_csr(data, indices, indptr, np.zeros(0, np.uint8), np.zeros(2, np.uint32),
                            np.zeros(2, np.uint32), np.zeros(2, np.float32), 1)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_csc_cell_outside_the_outputs_is_refused_before_writing(t, num_threads):
    # Genes as major rows; cell 5 does not exist among the 3 cells of the outputs.
    data, indices, indptr = np.ones(6), np.array([0, 1, 2, 0, 5, 1], np.int64), np.array([0, 2, 4, 6], np.int64)
    outs = (np.full(3, 7, np.uint32), np.full(3, 7, np.uint32), np.full(3, 7, np.float32))
    with pytest.raises(ValueError, match=r"indices\[4\] = 5 is out of range for 3 cells"):
        t.tamsy_metrics_csc(data, indices, indptr, np.zeros(3, np.uint8), *outs, num_threads)
    mask = np.full(3, 9, np.uint8)
    with pytest.raises(ValueError, match=r"indices\[4\] = 5 is out of range for 3 cells"):
        t.mito_mask_csc(data, indices, indptr, np.zeros(3, np.uint8), 0.5, mask, num_threads)
    if num_threads > 1:  # the parallel path raises before its combining pass
        assert (outs[0] == 7).all() and (mask == 9).all()


@pytest.mark.parametrize("call,message", [
    (lambda t, d, i, p: t.tamsy_metrics_csr(d, i, p, np.zeros(4, np.uint8), np.zeros(1, np.uint32),
                                            np.zeros(2, np.uint32), np.zeros(2, np.float32), 1),
     "'num_counts' has 1 elements, expected at least 2"),
    (lambda t, d, i, p: t.tamsy_metrics_csr(d, i, p, np.zeros(4, np.uint8), np.zeros(2, np.uint32),
                                            np.zeros(2, np.uint32), np.zeros(1, np.float32), 1),
     "'mito_fraction' has 1 elements, expected at least 2"),
    (lambda t, d, i, p: t.tamsy_metrics_csc(d, i, p, np.zeros(4, np.uint8), np.zeros(4, np.uint32),
                                            np.zeros(3, np.uint32), np.zeros(4, np.float32), 1),
     "'num_genes_per_cell' has 3 elements, expected at least 4"),
    (lambda t, d, i, p: t.tamsy_metrics_csc(d, i, p, np.zeros(1, np.uint8), np.zeros(4, np.uint32),
                                            np.zeros(4, np.uint32), np.zeros(4, np.float32), 1),
     "'mt_genes' has 1 elements, expected at least 2"),
    (lambda t, d, i, p: t.mito_mask_csr(d, i, p, np.zeros(4, np.uint8), 0.1, np.zeros(1, np.uint8), 1),
     "'mito_mask' has 1 elements, expected at least 2"),
    (lambda t, d, i, p: t.mito_mask_csc(d, i, p, np.zeros(1, np.uint8), 0.1, np.zeros(4, np.uint8), 1),
     "'mt_genes' has 1 elements, expected at least 2"),
    (lambda t, d, i, p: t.malat1_mask_csr(i, p, 2, np.zeros(1, np.uint8), 1),
     "'MALAT1_mask' has 1 elements, expected at least 2"),
    (lambda t, d, i, p: t.tamsy_metrics_csr(d[:3], i, p, np.zeros(4, np.uint8), np.zeros(2, np.uint32),
                                            np.zeros(2, np.uint32), np.zeros(2, np.float32), 1),
     "'indptr' ends at 4, beyond the 3 stored entries"),
    (lambda t, d, i, p: t.malat1_mask_csr_scan(i, p[::-1].copy(), 2, np.zeros(2, np.uint8), 1),
     "'indptr' must be non-decreasing"),
    (lambda t, d, i, p: t.malat1_mask_csr_check(i, p[:0], 2, np.zeros(2, np.uint8), 1),
     "'indptr' must have at least one element"),
])
def test_shapes_are_checked_before_anything_is_read(t, call, message):
    data, indices, indptr = small_csr()
    with pytest.raises(ValueError, match=message):
        call(t, data, indices, indptr)


def test_none_in_place_of_an_array(t):
    data, indices, indptr = small_csr()
    with pytest.raises(TypeError, match="Argument 'mt_genes' must not be None"):
        t.tamsy_metrics_csr(data, indices, indptr, None, np.zeros(2, np.uint32), np.zeros(2, np.uint32),
                            np.zeros(2, np.float32), 1)


def test_read_only_mt_genes_is_refused(t):
    data, indices, indptr = small_csr()
    mt = np.zeros(4, np.uint8)
    mt.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        t.mito_mask_csr(data, indices, indptr, mt, 0.1, np.zeros(2, np.uint8), 1)


def test_read_only_inputs_are_accepted(t):
    data, indices, indptr = small_csr()
    for a in (data, indices, indptr):
        a.flags.writeable = False
    mask = np.zeros(2, np.uint8)
    t.malat1_mask_csr(indices, indptr, 2, mask, 1)
    assert mask.tolist() == [1, 0]


# ---- argument handling ----------------------------------------------------------------------

@pytest.mark.parametrize("name", ["tamsy_metrics_csr", "tamsy_metrics_csc", "mito_mask_csr", "mito_mask_csc"])
def test_twelve_variants_in_key_order(t, name):
    keys = list(getattr(t, name).__signatures__)
    assert keys == [f"{v}|{i}" for v in ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
                    for i in ["int", "long long"]]


@pytest.mark.parametrize("name", ["malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan"])
def test_malat1_variants(t, name):
    assert list(getattr(t, name).__signatures__) == ["int", "long long"]


@pytest.mark.parametrize("call,exc,message", [
    (lambda t: t.tamsy_metrics_csr(), TypeError, "Expected at least 8 arguments, got 0"),
    (lambda t: t.mito_mask_csc(np.zeros(1)), TypeError, "Expected at least 7 arguments, got 1"),
    (lambda t: t.malat1_mask_csr(indptr=np.zeros(1, np.int32)), TypeError, "Expected at least 5 arguments, got 0"),
    (lambda t: t.malat1_mask_csr(np.zeros(0, np.int32), np.zeros(1, np.int32), 1, np.zeros(0, np.uint8)),
     TypeError, r"malat1_mask_csr\(\) takes exactly 5 positional arguments \(4 given\)"),
    (lambda t: t.malat1_mask_csr(np.zeros(0, np.int32), np.zeros(1, np.int32), 1, np.zeros(0, np.uint8), 1,
                                 bogus=1), TypeError, "got an unexpected keyword argument 'bogus'"),
    (lambda t: t.malat1_mask_csr(np.zeros(0, np.int32), np.zeros(1, np.int32), 1, np.zeros(0, np.uint8), -1),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda t: t.malat1_mask_csr(np.zeros(0, np.int32), np.zeros(1, np.int32), 2**31, np.zeros(0, np.uint8), 1),
     OverflowError, "value too large to convert to int"),
    (lambda t: t.malat1_mask_csr(np.zeros(0, np.int32), np.zeros(1, np.int64), 1, np.zeros(0, np.uint8), 1),
     ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (lambda t: t.malat1_mask_csr(np.zeros(0, np.int16), np.zeros(1, np.int16), 1, np.zeros(0, np.uint8), 1),
     TypeError, "No matching signature found"),
    (lambda t: t.mito_mask_csr(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), np.zeros(1, np.uint8),
                               "x", np.zeros(0, np.uint8), 1), TypeError, "must be real number, not str"),
    (lambda t: t.tamsy_metrics_csr(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), np.zeros(1, np.uint8),
                                   np.zeros(0, np.int32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 1),
     ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (lambda t: t.mito_mask_csr(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int16),
                               0.1, np.zeros(0, np.uint8), 1), ValueError, "Buffer dtype mismatch"),
])
def test_argument_errors(t, call, exc, message):
    with pytest.raises(exc, match=message):
        call(t)


def test_keywords_in_any_order(t, mt):
    X = random_matrix(np.random.default_rng(4), 10, 30)
    expected = run_metrics(t, X, mt, 1)
    out = (np.zeros(10, np.uint32), np.zeros(10, np.uint32), np.zeros(10, np.float32))
    t.tamsy_metrics_csr(num_threads=2, mito_fraction=out[2], num_genes_per_cell=out[1], num_counts=out[0],
                        mt_genes=mt, indptr=X.indptr, indices=X.indices, data=X.data)
    for a, b in zip(out, expected):
        assert np.array_equal(a, b, equal_nan=True)


# ---- mitochondrial keep masks ---------------------------------------------------------------

@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("threshold", [0.0, 0.05, 0.2, 0.5, 1.0, np.inf, -0.1])
def test_mito_mask_is_the_rule_applied_to_the_metrics(t, mt, form, threshold):
    rng = np.random.default_rng(5)
    X = random_matrix(rng, 70, 30, np.float64, np.int32, density=0.15)
    X.data[X.indices == 3] *= 10  # larger mitochondrial shares
    total, _, fraction, _ = reference_metrics(X, mt)
    with np.errstate(invalid="ignore"):
        expected = ((total != 0) & (fraction <= np.float32(threshold))).astype(np.uint8)
    for num_threads in THREADS:
        assert np.array_equal(run_mito_mask(t, X, mt, threshold, num_threads, form), expected)


def test_one_in_five_at_threshold_one_fifth_is_kept(t):
    X = sp.csr_matrix(np.array([[1, 4, 0], [2, 3, 0], [0, 0, 0], [0, 5, 0]], np.int32))
    mt = np.array([1, 0, 0], np.uint8)
    for form in ("csr", "csc"):
        for num_threads in (1, 2):
            assert run_mito_mask(t, X, mt, 0.2, num_threads, form).tolist() == [1, 0, 0, 1]
            assert run_mito_mask(t, X, mt, 0.0, num_threads, form).tolist() == [0, 0, 0, 1]
            assert run_mito_mask(t, X, mt, np.inf, num_threads, form).tolist() == [1, 1, 0, 1]


def test_total_wrapping_to_zero_counts_as_no_counts(t):
    X = one_row([2**31, 2**31], [0, 1], np.uint32)
    for form in ("csr", "csc"):
        assert run_mito_mask(t, X, np.zeros(4, np.uint8), np.inf, 1, form).tolist() == [0]


@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_nan_threshold_is_refused_on_every_path(t, mt, form, num_threads):
    X = random_matrix(np.random.default_rng(6), 20, 30)
    with pytest.raises(ValueError, match="max_mito_fraction must not be NaN"):
        run_mito_mask(t, X, mt, np.nan, num_threads, form)


# ---- MALAT1 masks ---------------------------------------------------------------------------

def rows_matrix(rows, index_type=np.int32):
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_type)
    indices = np.array([i for r in rows for i in r], dtype=index_type)
    return indices, indptr


def malat1_all(t, indices, indptr, target, num_threads):
    n = len(indptr) - 1
    out = {}
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        mask = np.full(n, 9, np.uint8)
        r = getattr(t, name)(indices, indptr, target, mask, num_threads)
        out[name] = mask.tolist()
        if name == "malat1_mask_csr_check":
            out["flags"] = r
        else:
            assert r is None
    return out


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("rows,target,bisect,scan,flags", [
    ([[], [], []], 1, [0, 0, 0], [0, 0, 0], (True, True)),
    ([[2, 2]], 2, [1], [1], (False, True)),
    ([[3, 1]], 1, [0], [1], (False, False)),
    ([[5, 3]], 3, [0], [1], (False, False)),
    ([[4, 7, 9], [1, 2], [0, 8]], 8, [0, 0, 1], [0, 0, 1], (True, True)),  # each row increases
    ([[1, 3, 3, 6], [3]], 3, [1, 1], [1, 1], (False, True)),               # MALAT1 stored twice
    ([[0, 1], [], [2]], -1, [0, 0, 0], [0, 0, 0], (True, True)),           # no row holds it
    ([[0, 1], [2]], 99, [0, 0], [0, 0], (True, True)),
])
def test_malat1_edge_table(t, index_type, rows, target, bisect, scan, flags):
    indices, indptr = rows_matrix(rows, index_type)
    for num_threads in (1, 2, 5):
        got = malat1_all(t, indices, indptr, target, num_threads)
        assert got["malat1_mask_csr"] == bisect
        assert got["malat1_mask_csr_scan"] == scan and got["malat1_mask_csr_check"] == scan
        assert got["flags"] == flags


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_malat1_on_sorted_rows_matches_stored_column(t, index_type):
    X = random_matrix(np.random.default_rng(7), 80, 30, index_type=index_type, density=0.25)
    X.data[X.indices == 11] = 0  # explicit zeros still count as stored
    expected = np.zeros(80, np.uint8)
    expected[np.repeat(np.arange(80), np.diff(X.indptr))[X.indices == 11]] = 1
    for num_threads in THREADS:
        got = malat1_all(t, X.indices, X.indptr, 11, num_threads)
        for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
            assert got[name] == expected.tolist()
        assert got["flags"] == (True, True)


@pytest.mark.parametrize("bad_row", [0, 39, 79])
def test_malat1_check_flags_from_any_share(t, bad_row):
    # One descending pair anywhere must clear both flags whatever share visits it.
    rows = [[1, 5, 9]] * 80
    rows = [list(r) for r in rows]
    rows[bad_row] = [9, 5]
    indices, indptr = rows_matrix(rows)
    for num_threads in THREADS:
        got = malat1_all(t, indices, indptr, 5, num_threads)
        assert got["flags"] == (False, False)
        assert got["malat1_mask_csr_scan"] == [1] * 80


@pytest.mark.parametrize("num_threads", [1, 3])
def test_csc_with_many_cells_and_unsorted_columns(t, num_threads):
    # Enough cells for the CSC form to take them in several cache-sized pieces; columns in any
    # order, with repeated cells, must still be counted once per stored entry.
    rng = np.random.default_rng(8)
    n_cells, n_genes = 300_000, 6
    lengths = rng.integers(500, 3000, n_genes)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = rng.integers(0, n_cells, indptr[-1]).astype(np.int64)
    for g in (1, 4):  # sorted columns; the others stay shuffled
        indices[indptr[g]:indptr[g + 1]].sort()
    data = rng.integers(0, 9, indptr[-1]).astype(np.float32)
    mt = np.array([0, 1, 0, 0, 1, 0], np.uint8)
    X = sp.csc_matrix((data, indices, indptr), shape=(n_cells, n_genes)).tocsr()
    total, genes, fraction, _ = reference_metrics(X, mt)
    out = (np.zeros(n_cells, np.uint32), np.zeros(n_cells, np.uint32), np.zeros(n_cells, np.float32))
    t.tamsy_metrics_csc(data, indices, indptr, mt, *out, num_threads)
    assert np.array_equal(out[0], total) and np.array_equal(out[1], genes)
    assert np.array_equal(out[2], fraction, equal_nan=True)
    mask = np.zeros(n_cells, np.uint8)
    t.mito_mask_csc(data, indices, indptr, mt, 0.3, mask, num_threads)
    with np.errstate(invalid="ignore"):
        assert np.array_equal(mask, ((total > 0) & (fraction <= np.float32(0.3))).astype(np.uint8))
    # Out-of-range cells in two genes: the first position is reported whichever piece meets it.
    indices[indptr[3] + 5] = n_cells + 2
    indices[indptr[2] + 7] = -4
    with pytest.raises(ValueError, match=rf"indices\[{indptr[2] + 7}\] = -4 is out of range for {n_cells} cells"):
        t.tamsy_metrics_csc(data, indices, indptr, mt, *out, num_threads)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_malat1_scan_finds_the_gene_anywhere_in_long_rows(t, index_type):
    # Rows of 0 to 99 unsorted genes with MALAT1 (gene 7) at every position, or absent.
    rng = np.random.default_rng(9)
    rows, expected = [], []
    for length in range(100):
        genes = rng.permutation(np.arange(8, 400))[:length].tolist()
        if length and length % 3:
            genes[int(rng.integers(0, length)) if length % 2 else length - 1] = 7
        rows.append(genes)
        expected.append(int(7 in genes))
    indices, indptr = rows_matrix(rows, index_type)
    for num_threads in (1, 4):
        got = malat1_all(t, indices, indptr, 7, num_threads)
        assert got["malat1_mask_csr_scan"] == expected and got["malat1_mask_csr_check"] == expected
