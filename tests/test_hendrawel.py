"""hendrawel: group-by counts, totals and sums over CSR and CSC; detection rates, fold changes and
Pareto fronts of marker genes."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from sparse_helpers import csc_of, random_counts_csr

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 7, 64]  # 64 is more than the groups, columns and cell types of every fixture
M32 = (1 << 32) - 1


@pytest.fixture
def h(load):
    return load("hendrawel")


# ---- fixtures and references ----------------------------------------------------------------------

def counts(rng, n_cells, n_genes, value_type=np.float64, index_type=np.int32, density=0.3):
    """Counts with explicit zeros; float values carry dyadic fractions, so every total is exact."""
    return random_counts_csr(rng, n_cells, n_genes, value_type, index_type, density, high=30,
                             fractions=(0.0, 0.5, 0.25))


def labels_for(rng, n_cells, n_groups, missing=True):
    """Group per cell; the last group gets no cell; some cells get -1 when `missing`."""
    labels = rng.integers(0, n_groups - 1, n_cells).astype(np.int32)
    if missing:
        labels[rng.random(n_cells) < 0.2] = -1
    return labels


def csr_groups(labels, n_groups, rng=None):
    """group_indices / group_ends listing the cells of each group (shuffled within a group when rng)."""
    cells = [np.flatnonzero(labels == g) for g in range(n_groups)]
    if rng is not None:
        cells = [rng.permutation(c) for c in cells]
    indices = np.concatenate(cells).astype(np.uint32) if cells else np.zeros(0, np.uint32)
    ends = np.cumsum([len(c) for c in cells]).astype(np.uint32)
    return indices, ends


def indicator(labels, n_groups):
    """Group-by-cell indicator matrix; cells labelled -1 belong to no row."""
    keep = labels >= 0
    n = len(labels)
    return sp.csr_matrix((np.ones(keep.sum(), np.int64), (labels[keep], np.flatnonzero(keep))), shape=(n_groups, n))


def pattern(X):
    """1 at every stored entry, explicit zeros included."""
    P = X.copy().astype(np.int64)
    P.data[:] = 1
    return P


def ref_nnz(X, labels, n_groups):
    return (indicator(labels, n_groups) @ pattern(X)).toarray()


def ref_total(X, labels, n_groups):
    return (indicator(labels, n_groups).astype(np.float64) @ X.astype(np.float64)).toarray()


def wrapped_words(values):
    """Each value's contribution to a uint32 sum: floats truncated toward zero, low 32 bits."""
    v = np.asarray(values)
    if v.dtype.kind == "f":
        v = np.trunc(v.astype(np.float64)).astype(np.int64)
    return v.astype(np.int64) & M32 if v.dtype != np.uint64 else (v & np.uint64(M32)).astype(np.int64)


def ref_sum(X, labels, n_groups):
    W = X.copy()
    W.data = wrapped_words(X.data)
    W = W.astype(np.int64)
    return ((indicator(labels, n_groups) @ W).toarray() & M32).astype(np.uint32)


def garbage(shape, dtype):
    return np.full(shape, 7, dtype)


def nnz_csc(h, C, labels, n_groups, num_threads, has_missing=True):
    out = garbage((n_groups, C.shape[1]), np.uint32)
    h.groupby_getnnz_csc(C.indices, C.indptr, labels, has_missing, out, num_threads)
    return out


def nnz_csr(h, X, labels, n_groups, num_threads, rng=None):
    gi, ge = csr_groups(labels, n_groups, rng)
    out = garbage((n_groups, X.shape[1]), np.uint32)
    h.groupby_getnnz_csr(X.indices, X.indptr, gi, ge, out, num_threads)
    return out


# ---- counts and totals against SciPy ---------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_counts_match_indicator_product_in_both_forms(h, index_type, num_threads):
    rng = np.random.default_rng(1)
    X = counts(rng, 60, 23, np.float32, index_type)
    X.data[X.indices == 5] = 0  # a gene of stored zeros only, still counted
    labels = labels_for(rng, 60, 5)
    expected = ref_nnz(X, labels, 5)
    assert expected[4].sum() == 0 and expected[:, 5].sum() > 0
    assert np.array_equal(nnz_csc(h, csc_of(X), labels, 5, num_threads), expected)
    assert np.array_equal(nnz_csr(h, X, labels, 5, num_threads), expected)
    # The order of cells within a group changes nothing.
    assert np.array_equal(nnz_csr(h, X, labels, 5, num_threads, rng), expected)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_totals_match_indicator_product_for_every_type(h, value_type, index_type):
    rng = np.random.default_rng(2)
    X = counts(rng, 50, 17, value_type, index_type)
    C = csc_of(X)
    labels = labels_for(rng, 50, 4)
    gene_map = np.array([3, 0, 16, 3, 9], np.uint32)
    exp_nnz, exp_total = ref_nnz(X, labels, 4), ref_total(X, labels, 4)
    csr_map = np.arange(17, dtype=np.int32)
    gi, ge = csr_groups(labels, 4)
    for num_threads in (1, 2, 5, 64):
        nnz, total = garbage((4, 5), np.uint32), garbage((4, 5), np.float64)
        h.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, labels, gene_map, True, nnz,
                                                       total, num_threads)
        assert np.array_equal(nnz, exp_nnz[:, gene_map]) and np.array_equal(total, exp_total[:, gene_map])
        nnz, total = garbage((4, 17), np.uint32), garbage((4, 17), np.float64)
        h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge, csr_map, nnz, total,
                                                       num_threads)
        assert np.array_equal(nnz, exp_nnz) and np.array_equal(total, exp_total)


@pytest.mark.parametrize("num_threads", THREADS)
def test_gene_subsets_in_both_forms(h, num_threads):
    rng = np.random.default_rng(3)
    X = counts(rng, 40, 12, np.float64, np.int64)
    labels = labels_for(rng, 40, 3)
    exp = ref_nnz(X, labels, 3)
    # Column form: output column c counts matrix column gene_map[c]; repeats give equal columns.
    gene_map = np.array([7, 7, 0, 11, 2], np.uint32)
    C = csc_of(X)
    out = garbage((3, 5), np.uint32)
    h.groupby_getnnz_csc_for_gene_subset(C.indices, C.indptr, labels, gene_map, True, out, num_threads)
    assert np.array_equal(out, exp[:, gene_map])
    # Row form: matrix column g goes to output column csr_map[g]; -1 leaves it out, two genes may share one.
    csr_map = np.array([2, -1, 0, -1, 1, 1, -1, 3, -1, -1, -1, 0], np.int32)
    M = np.zeros((12, 4), np.int64)
    for g, c in enumerate(csr_map):
        if c >= 0:
            M[g, c] = 1
    gi, ge = csr_groups(labels, 3)
    out = garbage((3, 4), np.uint32)
    h.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, gi, ge, csr_map, out, num_threads)
    assert np.array_equal(out, exp @ M)
    nnz, total = garbage((3, 4), np.uint32), garbage((3, 4), np.float64)
    h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge, csr_map, nnz, total,
                                                   num_threads)
    assert np.array_equal(nnz, exp @ M)
    assert np.array_equal(total, ref_total(X, labels, 3) @ M)


def test_missing_cells_are_left_out_and_empty_groups_cleared(h):
    rng = np.random.default_rng(4)
    X = counts(rng, 30, 8)
    C = csc_of(X)
    labels = labels_for(rng, 30, 4)
    assert (labels == -1).any()
    for num_threads in (1, 4):
        out = nnz_csc(h, C, labels, 4, num_threads, has_missing=True)
        assert np.array_equal(out, ref_nnz(X, labels, 4)) and (out[3] == 0).all()
        res = garbage((4, 8), np.uint32)
        h.groupby_sum_csc(C.data, C.indices, C.indptr, labels, True, res, num_threads)
        assert np.array_equal(res, ref_sum(X, labels, 4)) and (res[3] == 0).all()


@pytest.mark.parametrize("n_groups", [3, 300, 70000])  # group tables of one, two and four bytes per cell
@pytest.mark.parametrize("num_threads", [1, 3])
def test_column_form_with_many_cells(h, n_groups, num_threads):
    rng = np.random.default_rng(12)
    X = counts(rng, 5000, 9, np.float32, np.int32, density=0.05)
    C = csc_of(X)
    labels = rng.integers(-1, n_groups, 5000).astype(np.int32)
    res = garbage((n_groups, 9), np.uint32)
    h.groupby_sum_csc(C.data, C.indices, C.indptr, labels, True, res, num_threads)
    assert np.array_equal(res, ref_sum(X, labels, n_groups))
    nnz, total = garbage((n_groups, 9), np.uint32), garbage((n_groups, 9), np.float64)
    h.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, labels, np.arange(9, dtype=np.uint32),
                                                   True, nnz, total, num_threads)
    assert np.array_equal(nnz, ref_nnz(X, labels, n_groups)) and np.array_equal(total, ref_total(X, labels, n_groups))
    # The first bad cell reached is reported from the caller's map, whatever its table width.
    cells = np.sort(C.indices[C.indptr[4]:C.indptr[5]])
    bad = np.maximum(labels, 0)
    bad[cells[-1]], bad[cells[1]] = n_groups + 5, -1
    with pytest.raises(ValueError, match=rf"group_map\[{cells[1]}\] = -1 \(no group\) but has_missing is false"):
        h.groupby_sum_csc(C.data, C.indices, C.indptr, bad, False, res, num_threads)
    bad[cells[1]] = -7
    with pytest.raises(ValueError, match=rf"group_map\[{cells[1]}\] = -7 is out of range for {n_groups} groups"):
        h.groupby_getnnz_csc(C.indices, C.indptr, bad, True, nnz, num_threads)


def test_has_missing_takes_any_truth_value(h):
    rng = np.random.default_rng(5)
    X = counts(rng, 20, 6)
    C = csc_of(X)
    labels = labels_for(rng, 20, 3, missing=False)
    with_missing = labels.copy()
    with_missing[C.indices[0]] = -1
    for flag in (None, 0, False, []):
        out = garbage((3, 6), np.uint32)
        h.groupby_getnnz_csc(C.indices, C.indptr, labels, flag, out, 1)
        assert np.array_equal(out, ref_nnz(X, labels, 3))
        with pytest.raises(ValueError, match="has_missing is false"):
            h.groupby_getnnz_csc(C.indices, C.indptr, with_missing, flag, out, 1)
    for flag in (1, True, "yes", [0]):
        out = garbage((3, 6), np.uint32)
        h.groupby_getnnz_csc(C.indices, C.indptr, with_missing, flag, out, 1)
        assert np.array_equal(out, ref_nnz(X, with_missing, 3))
    with pytest.raises(ValueError, match="truth value of an array"):
        h.groupby_getnnz_csc(C.indices, C.indptr, labels, np.ones(2), out, 1)


def test_rows_beyond_the_groups_keep_their_content_in_row_form(h):
    rng = np.random.default_rng(6)
    X = counts(rng, 25, 7)
    labels = labels_for(rng, 25, 3)
    gi, ge = csr_groups(labels, 3)
    for num_threads in (1, 2, 8):
        nnz, total, res = garbage((5, 7), np.uint32), garbage((5, 7), np.float64), garbage((5, 7), np.uint32)
        h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge, np.arange(7, dtype=np.int32),
                                                       nnz, total, num_threads)
        h.groupby_sum_csr(X.data, X.indices, X.indptr, gi, ge, res, num_threads)
        assert np.array_equal(nnz[:3], ref_nnz(X, labels, 3)) and (nnz[3:] == 7).all()
        assert np.array_equal(total[:3], ref_total(X, labels, 3)) and (total[3:] == 7).all()
        assert np.array_equal(res[:3], ref_sum(X, labels, 3)) and (res[3:] == 7).all()


@pytest.mark.parametrize("num_threads", [0, 2, 3, 7])
def test_skewed_group_sizes_with_empty_groups_at_both_ends(h, num_threads):
    rng = np.random.default_rng(13)
    X = counts(rng, 90, 11)
    # Groups 0, 1 and 9 empty; group 2 holds most cells; the others one to three each.
    labels = np.full(90, 2, np.int32)
    labels[:12] = np.repeat(np.arange(3, 9), 2)
    labels = rng.permutation(labels)
    gi, ge = csr_groups(labels, 10, rng)
    nnz = garbage((10, 11), np.uint32)
    h.groupby_getnnz_csr(X.indices, X.indptr, gi, ge, nnz, num_threads)
    assert np.array_equal(nnz, ref_nnz(X, labels, 10))
    res = garbage((10, 11), np.uint32)
    h.groupby_sum_csr(X.data, X.indices, X.indptr, gi, ge, res, num_threads)
    assert np.array_equal(res, ref_sum(X, labels, 10))


def test_a_cell_listed_in_two_groups_counts_in_both(h):
    X = sp.csr_matrix(np.array([[1, 0, 2], [0, 3, 0]], np.float32))
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    gi, ge = np.array([0, 1, 0], np.uint32), np.array([2, 3], np.uint32)
    for num_threads in (1, 2, 3):
        out = garbage((2, 3), np.uint32)
        h.groupby_getnnz_csr(X.indices, X.indptr, gi, ge, out, num_threads)
        assert out.tolist() == [[1, 1, 1], [1, 0, 1]]


# ---- totals on the thread-buffer path --------------------------------------------------------------

def chunked_totals(X, gi, ge, n_genes, T):
    """Row-form totals as defined for the thread-buffer path: each group's cells cut into T chunks
    of ceil(size / T) in listed order, a running float64 sum per chunk, chunk sums added in order."""
    X = X.tocsr()
    out = np.zeros((len(ge), n_genes))
    start = 0
    for g, end in enumerate(ge.tolist()):
        size = end - start
        chunk = (size + T - 1) // T
        acc = [0.0] * n_genes
        for t in range(T):
            a, b = min(end, start + t * chunk), min(end, start + (t + 1) * chunk)
            part = [0.0] * n_genes
            for cell in gi[a:b].tolist():
                for j in range(X.indptr[cell], X.indptr[cell + 1]):
                    part[X.indices[j]] += float(X.data[j])
            acc = [x + y for x, y in zip(acc, part)]
            if b >= end and t * chunk >= size:
                break  # later chunks are empty and add 0.0
        out[g] = acc
        start = end
    return out


def running_totals(X, gi, ge, n_genes):
    """Row-form totals of the serial and group-parallel paths: one running sum in listed order."""
    return chunked_totals(X, gi, ge, n_genes, 1)


@pytest.fixture
def inexact():
    """float32 values whose float64 sums depend on the order of addition."""
    rng = np.random.default_rng(7)
    X = sp.random(80, 6, density=0.7, format="csr", random_state=rng, dtype=np.float64)
    X.data = (rng.random(len(X.data)) * 10.0**rng.integers(-6, 7, len(X.data))).astype(np.float32)
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    labels = rng.integers(0, 3, 80).astype(np.int32)
    gi, ge = csr_groups(labels, 3, rng)
    return X, gi, ge


def totals_csr(h, X, gi, ge, num_threads):
    nnz, total = garbage((len(ge), 6), np.uint32), garbage((len(ge), 6), np.float64)
    h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge, np.arange(6, dtype=np.int32),
                                                   nnz, total, num_threads)
    return nnz, total


def test_serial_and_group_parallel_totals_are_running_sums(h, inexact):
    X, gi, ge = inexact
    expected = running_totals(X, gi, ge, 6)
    assert not np.array_equal(expected, chunked_totals(X, gi, ge, 6, 8))  # the fixture tells them apart
    for num_threads in (1, 2, 3, 0):
        assert np.array_equal(totals_csr(h, X, gi, ge, num_threads)[1], expected)
    # Column form: per column in stored order, for every thread count.
    C = csc_of(X)
    labels = np.empty(80, np.int32)
    for g in range(3):
        labels[gi[(ge[g - 1] if g else 0):ge[g]]] = g
    exp_csc = np.zeros((3, 6))
    for col in range(6):
        for j in range(C.indptr[col], C.indptr[col + 1]):
            exp_csc[labels[C.indices[j]], col] += float(C.data[j])
    for num_threads in THREADS:
        nnz, total = garbage((3, 6), np.uint32), garbage((3, 6), np.float64)
        h.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, labels,
                                                       np.arange(6, dtype=np.uint32), False, nnz, total, num_threads)
        assert np.array_equal(total, exp_csc)


@pytest.mark.parametrize("num_threads", [4, 8, 16, 33, 1000, 2**32 - 1])
def test_thread_buffer_totals_add_chunk_sums_in_order(h, inexact, num_threads):
    X, gi, ge = inexact
    nnz, total = totals_csr(h, X, gi, ge, num_threads)
    assert np.array_equal(total, chunked_totals(X, gi, ge, 6, min(num_threads, 1000)))
    assert np.array_equal(nnz, totals_csr(h, X, gi, ge, 1)[0])


def test_thread_buffer_chunks_of_a_twenty_cell_group(h):
    # 8 threads, 3 groups, 20 cells in group 0: chunks of 3, thread 6 takes 2, thread 7 none.
    X = sp.csr_matrix(np.ones((20, 1), np.float32))
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    X.data = np.float32(1.0) + np.float32(2.0**-23) * np.arange(20, dtype=np.float32)
    gi, ge = np.arange(20, dtype=np.uint32), np.array([20, 20, 20], np.uint32)
    nnz, total = garbage((3, 1), np.uint32), garbage((3, 1), np.float64)
    h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge, np.zeros(1, np.int32), nnz,
                                                   total, 8)
    v = X.data.astype(np.float64)
    acc = 0.0
    for a in range(0, 20, 3):
        part = 0.0
        for x in v[a:a + 3]:
            part += x
        acc += part
    assert nnz[:, 0].tolist() == [20, 0, 0] and total[:, 0].tolist() == [acc, 0.0, 0.0]


@pytest.mark.parametrize("num_threads", THREADS)
def test_zero_width_output_with_all_genes_left_out(h, num_threads):
    rng = np.random.default_rng(8)
    X = counts(rng, 12, 5)
    labels = labels_for(rng, 12, 3)
    gi, ge = csr_groups(labels, 3)
    nnz, total = np.zeros((3, 0), np.uint32), np.zeros((3, 0))
    assert h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge,
                                                          np.full(5, -1, np.int32), nnz, total, num_threads) is None
    assert h.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, gi, ge, np.full(5, -1, np.int32), nnz,
                                                num_threads) is None


# ---- sums ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_sums_match_indicator_product_for_every_type(h, value_type, index_type):
    rng = np.random.default_rng(9)
    X = random_counts_csr(rng, 40, 9, value_type, index_type, 0.4, high=30, fractions=(0.0, 0.5, 0.9))
    if np.dtype(value_type).kind == "i":
        X.data[::3] = -X.data[::3]
    C = csc_of(X)
    labels = labels_for(rng, 40, 4)
    gi, ge = csr_groups(labels, 4, rng)
    expected = ref_sum(X, labels, 4)
    for num_threads in (0, 1, 2, 3, 64):
        res = garbage((4, 9), np.uint32)
        h.groupby_sum_csr(X.data, X.indices, X.indptr, gi, ge, res, num_threads)
        assert np.array_equal(res, expected)
        res = garbage((4, 9), np.uint32)
        h.groupby_sum_csc(C.data, C.indices, C.indptr, labels, True, res, num_threads)
        assert np.array_equal(res, expected)


@pytest.mark.parametrize("value_type,values,expected", [
    (np.float32, [1.7, 2.9], 3),
    (np.float32, [-1.5], M32),
    (np.float64, [-0.9, 0.9], 0),
    (np.uint64, [2**32 + 5], 5),
    (np.int32, [-3], 2**32 - 3),
    (np.int64, [-(2**40) - 1, 2], 1),
    (np.uint32, [M32, 2], 1),
    (np.float64, [2.0**40 + 7.5], 7),
    (np.float64, [0.0, 0.0], 0),
    # Outside int64, infinite or NaN: adds 0.
    (np.float64, [np.nan, 3.0], 3),
    (np.float64, [np.inf, -np.inf, 1e300, -1e19, 1.0], 1),
    (np.float32, [np.float32(2.0**63), 2.0], 2),
])
def test_sum_conversion_of_single_values(h, value_type, values, expected):
    n = len(values)
    data = np.array(values, dtype=value_type)
    indices, indptr = np.zeros(n, np.int32), np.arange(n + 1, dtype=np.int32)  # one cell per value
    res = garbage((1, 1), np.uint32)
    h.groupby_sum_csr(data, indices, indptr, np.arange(n, dtype=np.uint32), np.array([n], np.uint32), res, 1)
    assert res[0, 0] == expected
    res = garbage((1, 1), np.uint32)
    h.groupby_sum_csc(data, np.arange(n, dtype=np.int32), np.array([0, n], np.int32), np.zeros(n, np.int32), False,
                      res, 1)
    assert res[0, 0] == expected


@pytest.mark.parametrize("value_type,values", [
    (np.uint64, [2**64 - 1, 2**53 + 1, 3]),
    (np.int64, [2**53 + 1, -(2**63), 2**63 - 1]),
])
def test_totals_of_64_bit_integers_round_each_value(h, value_type, values):
    n = len(values)
    expected = 0.0
    for v in values:
        expected += float(v)  # Python rounds each integer to nearest
    data = np.array(values, dtype=value_type)
    nnz, total = garbage((1, 1), np.uint32), garbage((1, 1), np.float64)
    h.groupby_getnnz_and_total_csc_for_gene_subset(data, np.arange(n, dtype=np.int64), np.array([0, n], np.int64),
                                                   np.zeros(n, np.int32), np.zeros(1, np.uint32), False, nnz, total, 1)
    assert total[0, 0] == expected and nnz[0, 0] == n


def test_counts_start_from_zero_whatever_the_table_held(h):
    X = sp.csr_matrix(np.ones((3, 2), np.float32))
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    out = np.full((1, 2), M32, np.uint32)
    h.groupby_getnnz_csr(X.indices, X.indptr, np.arange(3, dtype=np.uint32), np.array([3], np.uint32), out, 1)
    assert out.tolist() == [[3, 3]]


# ---- team size -----------------------------------------------------------------------------------

def test_a_smaller_team_than_asked_for_skips_no_work(level):
    # Under a runtime limit of 2 threads, 8 shares of each function still cover all the work.
    code = f"""
import numpy as np, scipy.sparse as sp
import olmar.{level}.hendrawel as h
rng = np.random.default_rng(0)
X = sp.random(300, 40, density=0.2, format="csr", random_state=rng, dtype=np.float64)
X.data = np.floor(X.data * 10).astype(np.float32)
X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
C = X.tocsc(); C.indices, C.indptr = C.indices.astype(np.int32), C.indptr.astype(np.int32)
labels = rng.integers(0, 3, 300).astype(np.int32)
gi = np.argsort(labels, kind="stable").astype(np.uint32)
ge = np.cumsum(np.bincount(labels, minlength=3)).astype(np.uint32)
def run(t):
    a = np.zeros((3, 40), np.uint32); b = np.zeros((3, 40), np.uint32); c = np.zeros((3, 40), np.uint32)
    n, tot = np.zeros((3, 40), np.uint32), np.zeros((3, 40))
    h.groupby_getnnz_csc(C.indices, C.indptr, labels, False, a, t)
    h.groupby_sum_csc(C.data, C.indices, C.indptr, labels, False, b, t)
    h.groupby_getnnz_csr(X.indices, X.indptr, gi, ge, c, t)
    h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, gi, ge,
                                                   np.arange(40, dtype=np.int32), n, tot, t)
    return a, b, c, n, tot
one, eight = run(1), run(8)
assert all(np.array_equal(x, y) for x, y in zip(one, eight)), "team size changed a result"
assert one[0].sum() == X.nnz
"""
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


# ---- detection rates and fold changes ---------------------------------------------------------------

def ref_rates(count, total_count, per_type, total_cells):
    """Single-precision rates, fold changes as defined (uint32 wrap of the background numbers)."""
    count = count.astype(np.uint32)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        rate = count.astype(np.float32) / per_type.astype(np.float32)[:, None]
        bg_cells = (np.uint32(total_cells) - per_type.astype(np.uint32)).astype(np.float32)
        bg_count = (total_count.astype(np.uint32)[None, :] - count).astype(np.float32)
        fold = (bg_cells[:, None] * rate) / bg_count
    return rate.astype(np.float32), fold.astype(np.float32)


def marker_fixture(rng, n_types=6, n_genes=30):
    per_type = rng.integers(5, 50, n_types).astype(np.uint32)
    count = (rng.random((n_types, n_genes)) * (per_type[:, None] + 1)).astype(np.uint32)
    count[:, 0] = 0  # detected nowhere
    count[:, 1] = 0
    count[2, 1] = per_type[2]  # detected in every cell of type 2 and nowhere else
    total_count = count.sum(0).astype(np.uint32)
    return count, total_count, per_type, int(per_type.sum())


def marker_outputs(n_types, n_genes):
    return (np.full((n_types, n_genes), -7, np.float32), np.full((n_types, n_genes), -7, np.float32),
            np.full((n_types, n_genes), 9, np.uint8))


@pytest.mark.parametrize("num_threads", THREADS)
def test_rates_and_fold_changes_match_numpy(h, num_threads):
    count, total_count, per_type, total_cells = marker_fixture(np.random.default_rng(10))
    rate, fold = ref_rates(count, total_count, per_type, total_cells)
    r, f, m = marker_outputs(*count.shape)
    h.get_detection_rate(count, total_count, per_type, total_cells, r, num_threads)
    assert np.array_equal(r, rate) and (f == -7).all()
    r, f, m = marker_outputs(*count.shape)
    h.get_detection_rate_and_fold_change(count, total_count, per_type, total_cells, r, f, num_threads)
    assert np.array_equal(r, rate) and np.array_equal(f, fold, equal_nan=True)
    for lo_rate, lo_fold in [(0.2, 1.5), (0.0, 0.0), (-1.0, -1.0), (0.5, np.inf)]:
        r, f, m = marker_outputs(*count.shape)
        h.get_detection_rate_and_fold_change_and_pareto_candidates(count, total_count, per_type, total_cells,
                                                                   lo_rate, lo_fold, r, f, m, num_threads)
        with np.errstate(invalid="ignore"):
            expected = (rate >= np.float32(lo_rate)) & (fold >= np.float32(lo_fold))
        assert np.array_equal(r, rate) and np.array_equal(f, fold, equal_nan=True)
        assert np.array_equal(m, expected.astype(np.uint8))
    # The two edge genes: nowhere (NaN fold, never a candidate) and only in type 2 (rate 1, fold inf).
    assert np.isnan(fold[:, 0]).all() and rate[2, 1] == 1 and fold[2, 1] == np.inf


@pytest.mark.parametrize("per_type,total_cells,count,total_count,rate,fold", [
    ([0], 10, [3, 0], [5, 0], [np.inf, np.nan], [np.inf, np.nan]),  # a type without cells
    ([4], 4, [2, 2], [3, 2], [0.5, 0.5], [0.0, np.nan]),  # no background cells
    ([4], 2, [2], [3], [0.5], [np.float32(2**32 - 2) * np.float32(0.5)]),  # total below the type: wraps
    ([4], 10, [3], [1], [0.75], [np.float32(4.5) / np.float32(2**32 - 2)]),  # background count wraps
])
def test_fold_change_edge_values(h, per_type, total_cells, count, total_count, rate, fold):
    count = np.array([count], np.uint32)
    r, f, m = marker_outputs(*count.shape)
    h.get_detection_rate_and_fold_change(count, np.array(total_count, np.uint32), np.array(per_type, np.uint32),
                                         total_cells, r, f, 1)
    assert np.array_equal(r[0], np.array(rate, np.float32), equal_nan=True)
    assert np.array_equal(f[0], np.array(fold, np.float32), equal_nan=True)


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_no_cell_types_leaves_outputs_alone(h, num_threads):
    r, f, m = marker_outputs(0, 3)
    h.get_detection_rate_and_fold_change_and_pareto_candidates(np.zeros((0, 3), np.uint32), np.zeros(3, np.uint32),
                                                               None, 0, 0.1, 1.0, r, f, m, num_threads)
    h.get_detection_rate(None, None, None, 0, None, num_threads)
    h.pareto_front(None, None, None, num_threads)


# ---- Pareto front --------------------------------------------------------------------------------

def brute_front(d, f, mask, serial):
    """Marked genes that survive, by the closed form for values without NaN: g is cleared when some
    other gene (marked on entry, for the serial rule) is at least as good in both statistics and
    strictly better in one, or equal in both with a higher index."""
    mask = mask != 0
    n = d.shape[1]
    idx = np.arange(n)
    out = mask.copy()
    for c in range(d.shape[0]):
        dh, dg = d[c][None, :], d[c][:, None]  # [g, h]
        fh, fg = f[c][None, :], f[c][:, None]
        dom = (dh >= dg) & (fh >= fg) & ((dh > dg) | (fh > fg) | (idx[None, :] > idx[:, None]))
        dom &= idx[None, :] != idx[:, None]
        if serial:
            dom &= mask[c][None, :]
        out[c] &= ~dom.any(1)
    return out


def tied_statistics(rng, n_types, n_genes, levels=5):
    """Few distinct values, so that ties and equal pairs are common."""
    d = (rng.integers(0, levels, (n_types, n_genes)) / levels).astype(np.float32)
    f = (rng.integers(0, levels, (n_types, n_genes)) * 0.5).astype(np.float32)
    return d, f


@pytest.mark.parametrize("seed", range(4))
def test_pareto_front_matches_brute_force(h, seed):
    rng = np.random.default_rng(seed)
    d, f = tied_statistics(rng, 5, 40)
    mask = (rng.random((5, 40)) < 0.6).astype(np.uint8) * rng.integers(1, 255, (5, 40)).astype(np.uint8)
    m = mask.copy()
    h.pareto_front(d, f, m, 1)
    assert np.array_equal(m != 0, brute_front(d, f, mask, serial=True))
    assert np.array_equal(m[m != 0], mask[m != 0])  # survivors keep their value
    for num_threads in (0, 2, 3, 64):
        m = mask.copy()
        h.pareto_front(d, f, m, num_threads)
        assert np.array_equal(m != 0, brute_front(d, f, mask, serial=False))


@pytest.mark.parametrize("num_threads", THREADS)
def test_front_of_candidate_masks_is_the_same_for_every_thread_count(h, num_threads):
    count, total_count, per_type, total_cells = marker_fixture(np.random.default_rng(11), 5, 60)
    r, f, m = marker_outputs(*count.shape)
    h.get_detection_rate_and_fold_change_and_pareto_candidates(count, total_count, per_type, total_cells, 0.1, 1.0,
                                                               r, f, m, 1)
    serial = m.copy()
    h.pareto_front(r, f, serial, 1)
    h.pareto_front(r, f, m, num_threads)
    assert np.array_equal(m, serial)
    assert np.array_equal(serial != 0, brute_front(r, f, serial, serial=False))


@pytest.mark.parametrize("d,f,mask,serial,parallel", [
    # Equal statistics: the higher index survives.
    ([0.5, 0.5], [2.0, 2.0], [1, 1], [0, 1], [0, 1]),
    # Dominated only by an unmarked gene.
    ([0.5, 0.9], [2.0, 3.0], [1, 0], [1, 0], [0, 0]),
    # A NaN fold change: serial compares by rate alone; parallel neither dominates nor clears it.
    ([0.5, 0.4, 0.6], [np.nan, 2.0, 1.0], [1, 1, 1], [0, 1, 1], [1, 1, 1]),
    # All-zero mask stays.
    ([0.1, 0.2], [1.0, 2.0], [0, 0], [0, 0], [0, 0]),
    # A single marked gene: serial keeps it; parallel clears it when an unmarked gene dominates.
    ([0.3, 0.4, 0.1], [1.0, 1.0, 5.0], [1, 0, 0], [1, 0, 0], [0, 0, 0]),
    # Genes cleared earlier in the call no longer count on the serial path.
    ([0.5, 0.5, 0.6], [1.0, 1.0, 0.5], [1, 1, 1], [0, 1, 1], [0, 1, 1]),
])
def test_pareto_edge_cases(h, d, f, mask, serial, parallel):
    d, f = np.array([d], np.float32), np.array([f], np.float32)
    for num_threads, expected in [(1, serial), (0, parallel), (2, parallel), (9, parallel)]:
        m = np.array([mask], np.uint8)
        h.pareto_front(d, f, m, num_threads)
        assert m[0].tolist() == expected, num_threads


def test_pareto_mask_of_bools(h):
    d, f = np.array([[0.1, 0.2]], np.float32), np.array([[1.0, 2.0]], np.float32)
    m = np.array([[True, True]])
    h.pareto_front(d, f, m, 1)
    assert m.tolist() == [[False, True]]


# ---- bad input -----------------------------------------------------------------------------------

def small():
    """3 cells x 3 genes: X = [[1, 0, 2], [0, 3, 0], [4, 5, 0]] in both forms, int32 indices."""
    X = sp.csr_matrix(np.array([[1, 0, 2], [0, 3, 0], [4, 5, 0]], np.float32))
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    return X, csc_of(X)


GM = np.array([0, 1, 0], np.int32)
GI, GE = np.array([0, 2, 1], np.uint32), np.array([2, 3], np.uint32)


def u32(*shape):
    return garbage(shape, np.uint32)


BAD_INDEX_CASES = [
    # Column form: a reached -1 without has_missing, a group outside the table, a cell outside group_map.
    ("csc", lambda h, X, C, t: h.groupby_getnnz_csc(C.indices, C.indptr, np.array([0, -1, 0], np.int32), False,
                                                   u32(2, 3), t),
     r"group_map\[1\] = -1 \(no group\) but has_missing is false"),
    ("csc", lambda h, X, C, t: h.groupby_getnnz_csc(C.indices, C.indptr, np.array([0, 1, 2], np.int32), True,
                                                   u32(2, 3), t),
     r"group_map\[2\] = 2 is out of range for 2 groups"),
    ("csc", lambda h, X, C, t: h.groupby_sum_csc(C.data, C.indices, C.indptr, np.array([0, -2, 1], np.int32), True,
                                                u32(2, 3), t),
     r"group_map\[1\] = -2 is out of range for 2 groups"),
    ("csc", lambda h, X, C, t: h.groupby_sum_csc(C.data, C.indices, C.indptr, GM[:2], True, u32(2, 3), t),
     r"indices\[1\] = 2 is out of range for 2 cells"),
    ("csc", lambda h, X, C, t: h.groupby_getnnz_csc_for_gene_subset(C.indices, C.indptr, GM,
                                                                   np.array([0, 3, 1], np.uint32), True, u32(2, 3), t),
     r"gene_map\[1\] = 3 is out of range for 3 genes"),
    ("csc", lambda h, X, C, t: h.groupby_getnnz_and_total_csc_for_gene_subset(
        C.data, C.indices, C.indptr, np.array([0, 1, 5], np.int32), np.array([2, 0], np.uint32), True, u32(2, 2),
        np.zeros((2, 2)), t),
     r"group_map\[2\] = 5 is out of range for 2 groups"),
    # Row form: a listed cell outside the matrix, a gene outside the table or the map, a map entry outside.
    ("csr", lambda h, X, C, t: h.groupby_getnnz_csr(X.indices, X.indptr, np.array([0, 3, 1], np.uint32), GE,
                                                   u32(2, 3), t),
     r"group_indices\[1\] = 3 is out of range for 3 cells"),
    ("csr", lambda h, X, C, t: h.groupby_getnnz_csr(X.indices, X.indptr, GI, GE, u32(2, 2), t),
     r"indices\[1\] = 2 is out of range for 2 genes"),
    ("csr", lambda h, X, C, t: h.groupby_sum_csr(X.data, X.indices, X.indptr, GI, GE, u32(2, 2), t),
     r"indices\[1\] = 2 is out of range for 2 genes"),
    ("csr", lambda h, X, C, t: h.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, GI, GE,
                                                                   np.array([0, 1], np.int32), u32(2, 2), t),
     r"indices\[1\] = 2 is out of range for 2 genes"),
    ("csr", lambda h, X, C, t: h.groupby_getnnz_and_total_csr_for_gene_subset(
        X.data, X.indices, X.indptr, GI, GE, np.array([0, 2, 1], np.int32), u32(2, 2), np.zeros((2, 2)), t),
     r"gene_map\[1\] = 2 is out of range for 2 output columns"),
    ("csr", lambda h, X, C, t: h.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, GI, GE,
                                                                   np.array([0, -3, 1], np.int32), u32(2, 2), t),
     r"gene_map\[1\] = -3 is out of range for 2 output columns"),
]


@pytest.mark.parametrize("num_threads", [1, 2, 3, 0])
@pytest.mark.parametrize("form,call,message", BAD_INDEX_CASES)
def test_bad_indices_are_refused_on_every_path(h, form, call, message, num_threads):
    X, C = small()
    with pytest.raises(ValueError, match=message):
        call(h, X, C, num_threads)


def test_unreached_group_map_entries_are_not_checked(h):
    X, C = small()
    # Cell 3 has no stored entry: its -1 and its 99 are never read for a count.
    for labels in ([0, 1, 0, -1], [0, 1, 0, 99]):
        out = u32(2, 3)
        h.groupby_getnnz_csc(C.indices, C.indptr, np.array(labels, np.int32), False, out, 1)
        assert out.tolist() == [[2, 1, 1], [0, 1, 0]]


# ---- a refused call leaves its outputs alone --------------------------------------------------------

# The eight group-by functions: form, whether they take `data`, whether they take a gene map, outputs.
GROUPBY = {
    "groupby_getnnz_csc": ("csc", False, False, ("nnz",)),
    "groupby_getnnz_csc_for_gene_subset": ("csc", False, True, ("nnz",)),
    "groupby_getnnz_and_total_csc_for_gene_subset": ("csc", True, True, ("nnz", "total")),
    "groupby_sum_csc": ("csc", True, False, ("sum",)),
    "groupby_getnnz_csr": ("csr", False, False, ("nnz",)),
    "groupby_getnnz_csr_for_gene_subset": ("csr", False, True, ("nnz",)),
    "groupby_getnnz_and_total_csr_for_gene_subset": ("csr", True, True, ("nnz", "total")),
    "groupby_sum_csr": ("csr", True, False, ("sum",)),
}
SENTINEL = {"nnz": 0xDEADBEEF, "sum": 0xDEADBEEF, "total": -3.25}
CSC_GENE_MAP = np.array([2, 0, 5, 5, 9, 1], np.uint32)  # the matrix column of each of 6 output columns
CSR_WIDTH = 5
CSR_GENE_MAP = np.array([-1, 0, 1, 2, -1, 3, 4, 0, 1, 2], np.int32)  # the output column of each of 10 genes


def gene_map_of(name, gene_map=None):
    form, _, subset, _ = GROUPBY[name]
    if not subset:
        return None
    return gene_map if gene_map is not None else CSC_GENE_MAP if form == "csc" else CSR_GENE_MAP


def sentinel_outputs(name, n_groups, n_genes, gene_map=None):
    """The outputs of one call, filled with sentinels."""
    form, _, subset, kinds = GROUPBY[name]
    width = (len(gene_map_of(name, gene_map)) if form == "csc" else CSR_WIDTH) if subset else n_genes
    return [np.full((n_groups, width), SENTINEL[k], np.float64 if k == "total" else np.uint32) for k in kinds]


def call_groupby(h, name, M, groups, outputs, num_threads, has_missing=True, gene_map=None):
    """One group-by call on M (the matrix in the function's form) with `groups`: group_map, or
    (group_indices, group_ends)."""
    form, with_data, subset, _ = GROUPBY[name]
    args = ([M.data] if with_data else []) + [M.indices, M.indptr]
    args += [groups] if form == "csc" else list(groups)
    args += [gene_map_of(name, gene_map)] if subset else []
    args += [has_missing] if form == "csc" else []
    getattr(h, name)(*args, *outputs, num_threads)


def expected_groupby(name, X, labels, n_groups, gene_map=None):
    """The outputs from the SciPy indicator product, columns picked or merged by the gene map (a map
    entry outside the table stands for a gene that no listed cell stores)."""
    form, _, subset, kinds = GROUPBY[name]
    ref = {"nnz": ref_nnz, "total": ref_total, "sum": ref_sum}
    out = [ref[k](X, labels, n_groups) for k in kinds]
    m = gene_map_of(name, gene_map)
    if subset and form == "csc":
        out = [o[:, m] for o in out]
    elif subset:
        keep = (m >= 0) & (m < CSR_WIDTH)
        S = sp.csr_matrix((np.ones(keep.sum()), (np.flatnonzero(keep), m[keep])), shape=(len(m), CSR_WIDTH))
        out = [(o @ S.toarray()).astype(o.dtype) for o in out]
    return out


def assert_untouched(name, outputs):
    for o, k in zip(outputs, GROUPBY[name][3]):
        assert (o == SENTINEL[k]).all(), f"{(o != SENTINEL[k]).sum()} of {o.size} elements of '{k}' written"


@pytest.fixture(scope="module")
def every_cell_stored():
    """48 cells x 10 genes in both forms, every cell with stored entries (so that every group number
    is read), and groups 0 to 3 for the cells."""
    rng = np.random.default_rng(21)
    X = counts(rng, 48, 10, np.float32, np.int32, density=0.4)
    X = X + sp.csr_matrix((np.full(48, 2.0, np.float32), (np.arange(48), np.arange(48) % 10)), shape=(48, 10))
    X.sort_indices()
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    return X, csc_of(X), rng.integers(0, 4, 48).astype(np.int32)


WHERE = {"first": lambda n: 0, "middle": lambda n: n // 2, "last": lambda n: n - 1}


# 4 groups: in row form 1 thread takes the serial path, 2 the group-parallel, 8 the thread-buffer path.
@pytest.mark.parametrize("num_threads", [1, 2, 8])
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("bad", ["beyond", "other"])
@pytest.mark.parametrize("name", GROUPBY)
def test_a_refused_group_number_leaves_the_outputs_untouched(h, every_cell_stored, name, bad, where, num_threads):
    X, C, labels = every_cell_stored
    labels = labels.copy()
    has_missing = True
    if GROUPBY[name][0] == "csc":
        # Column form: a group beyond the table, or -1 while has_missing is false.
        p = WHERE[where](len(labels))
        if bad == "beyond":
            labels[p] = 4
            message = f"group_map[{p}] = 4 is out of range for 4 groups"
        else:
            labels[p], has_missing = -1, False
            message = f"group_map[{p}] = -1 (no group) but has_missing is false"
        M, groups = C, labels
    else:
        # Row form: a listed cell just beyond the matrix, or the largest uint32.
        gi, ge = csr_groups(labels, 4)
        p = WHERE[where](len(gi))
        gi[p] = 48 if bad == "beyond" else M32
        message = f"group_indices[{p}] = {gi[p]} is out of range for 48 cells"
        M, groups = X, (gi, ge)
    outputs = sentinel_outputs(name, 4, 10)
    with pytest.raises(ValueError) as info:
        call_groupby(h, name, M, groups, outputs, num_threads, has_missing)
    assert str(info.value) == message
    assert_untouched(name, outputs)


# Gene-map entries: outside the matrix's columns (column form) or outside the table (row form).
GENE_MAP_CASES = [
    ("groupby_getnnz_csc_for_gene_subset", np.array([2, 0, 10, 5], np.uint32),
     "gene_map[2] = 10 is out of range for 10 genes"),
    ("groupby_getnnz_and_total_csc_for_gene_subset", np.array([2, 0, 5, M32], np.uint32),
     f"gene_map[3] = {M32} is out of range for 10 genes"),
    ("groupby_getnnz_csr_for_gene_subset", np.array([-1, 0, 1, 2, -1, 3, 4, 0, 5, 2], np.int32),
     "gene_map[8] = 5 is out of range for 5 output columns"),
    ("groupby_getnnz_and_total_csr_for_gene_subset", np.array([-2, 0, 1, 2, -1, 3, 4, 0, 1, 2], np.int32),
     "gene_map[0] = -2 is out of range for 5 output columns"),
]


@pytest.mark.parametrize("num_threads", [1, 2, 8])
@pytest.mark.parametrize("name, gene_map, message", GENE_MAP_CASES)
def test_a_refused_gene_map_entry_leaves_the_outputs_untouched(h, every_cell_stored, name, gene_map, message,
                                                              num_threads):
    X, C, labels = every_cell_stored
    csc = GROUPBY[name][0] == "csc"
    outputs = sentinel_outputs(name, 4, 10, gene_map)
    with pytest.raises(ValueError) as info:
        call_groupby(h, name, C if csc else X, labels if csc else csr_groups(labels, 4), outputs, num_threads,
                     gene_map=gene_map)
    assert str(info.value) == message
    assert_untouched(name, outputs)


@pytest.fixture(scope="module")
def many_cells():
    """1,100,000 cells x 10 genes with few stored entries (group arrays long enough to be scanned by
    a team) and the cells that store nothing."""
    rng = np.random.default_rng(22)
    X = counts(rng, 1_100_000, 10, np.float32, np.int32, density=0.0003)
    return X, csc_of(X), np.flatnonzero(np.diff(X.indptr) == 0)


# One- and two-byte copies of the column form's map and the map itself; 8 threads scan in blocks.
@pytest.mark.parametrize("num_threads", [1, 2, 8])
@pytest.mark.parametrize("n_groups", [3, 300, 70000])
@pytest.mark.parametrize("name", GROUPBY)
def test_long_group_arrays_refuse_before_writing_and_skip_unread_entries(h, many_cells, name, n_groups,
                                                                          num_threads):
    X, C, empty = many_cells
    n = X.shape[0]
    labels = np.random.default_rng(n_groups).integers(0, n_groups, n).astype(np.int32)
    if GROUPBY[name][0] == "csc":
        # Entries no stored entry reaches are not read, so not refused: -1 without has_missing
        # and a group beyond the table, at both ends of the map.
        unread = labels.copy()
        unread[[empty[0], empty[-1]]] = -1, n_groups
        outputs = sentinel_outputs(name, n_groups, 10)
        call_groupby(h, name, C, unread, outputs, num_threads, has_missing=False)
        for o, e in zip(outputs, expected_groupby(name, X, labels, n_groups)):
            np.testing.assert_array_equal(o, e)
        columns = gene_map_of(name) if GROUPBY[name][2] else np.arange(10)
        last = np.flatnonzero(np.diff(X[:, columns].tocsr().indptr))[-1]  # the last cell counted
        read = unread.copy()
        read[last] = n_groups + 1
        M, groups, message = C, read, f"group_map[{last}] = {n_groups + 1} is out of range for {n_groups} groups"
    else:
        gi = np.argsort(labels, kind="stable").astype(np.uint32)  # every cell has a group
        ge = np.cumsum(np.bincount(labels, minlength=n_groups)).astype(np.uint32)
        gi[len(gi) - 1] = n
        M, groups, message = X, (gi, ge), f"group_indices[{len(gi) - 1}] = {n} is out of range for {n} cells"
    outputs = sentinel_outputs(name, n_groups, 10)
    with pytest.raises(ValueError) as info:
        call_groupby(h, name, M, groups, outputs, num_threads, has_missing=False)
    assert str(info.value) == message
    assert_untouched(name, outputs)


@pytest.mark.parametrize("num_threads", [1, 2, 8])
@pytest.mark.parametrize("name", ["groupby_getnnz_csr_for_gene_subset", "groupby_getnnz_and_total_csr_for_gene_subset"])
def test_row_form_gene_map_entries_of_unstored_genes_are_not_read(h, every_cell_stored, name, num_threads):
    X, _, labels = every_cell_stored
    X = X[:, :9].tocsr()  # gene 9 is not stored by any cell: its map entry is never read
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    gene_map = np.array([-1, 0, 1, 2, -1, 3, 4, 0, 1, 99], np.int32)
    outputs = sentinel_outputs(name, 4, 9, gene_map)
    call_groupby(h, name, X, csr_groups(labels, 4), outputs, num_threads, gene_map=gene_map)
    X10 = sp.hstack([X, sp.csr_matrix((48, 1), dtype=X.dtype)]).tocsr()
    for o, e in zip(outputs, expected_groupby(name, X10, labels, 4, gene_map)):
        np.testing.assert_array_equal(o, e)
    # Once a cell stores gene 9, the entry is read and refused before anything is written.
    X.indices[-1] = 9
    outputs = sentinel_outputs(name, 4, 9, gene_map)
    with pytest.raises(ValueError, match=r"gene_map\[9\] = 99 is out of range for 5 output columns"):
        call_groupby(h, name, X, csr_groups(labels, 4), outputs, num_threads, gene_map=gene_map)
    assert_untouched(name, outputs)


SHAPE_CASES = [
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM, True, u32(2, 4), 1),
     r"'nnz' has 4 columns, expected 3 \(the matrix's columns\)"),
    (lambda h, X, C: h.groupby_sum_csc(C.data, C.indices, C.indptr, GM, True, u32(2, 2), 1),
     r"'result' has 2 columns, expected 3 \(the matrix's columns\)"),
    (lambda h, X, C: h.groupby_getnnz_csc_for_gene_subset(C.indices, C.indptr, GM, np.zeros(2, np.uint32), True,
                                                         u32(2, 3), 1),
     r"'nnz' has 3 columns, expected 2 \(one per element of 'gene_map'\)"),
    (lambda h, X, C: h.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, GM,
                                                                   np.zeros(2, np.uint32), True, u32(2, 2),
                                                                   np.zeros((2, 3)), 1),
     r"'total' has shape \(2, 3\), expected \(2, 2\) like 'nnz'"),
    (lambda h, X, C: h.groupby_getnnz_csr(X.indices, X.indptr, GI, GE, u32(1, 3), 1),
     r"'nnz' has 1 rows, expected at least 2 \(one per group\)"),
    (lambda h, X, C: h.groupby_sum_csr(X.data, X.indices, X.indptr, GI, GE, u32(1, 3), 1),
     r"'result' has 1 rows, expected at least 2 \(one per group\)"),
    (lambda h, X, C: h.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, GI, GE,
                                                                   np.arange(3, dtype=np.int32), u32(2, 3),
                                                                   np.zeros((3, 3)), 1),
     r"'total' has shape \(3, 3\), expected \(2, 3\) like 'nnz'"),
    (lambda h, X, C: h.groupby_getnnz_csr(X.indices, X.indptr, GI, np.array([2, 1], np.uint32), u32(2, 3), 1),
     r"'group_ends' must be non-decreasing \(at position 1\)"),
    (lambda h, X, C: h.groupby_getnnz_csr(X.indices, X.indptr, GI, np.array([2, 4], np.uint32), u32(2, 3), 1),
     r"'group_ends' ends at 4, beyond the 3 elements of 'group_indices'"),
    (lambda h, X, C: h.groupby_sum_csr(X.data[:4], X.indices, X.indptr, GI, GE, u32(2, 3), 1),
     r"'indptr' ends at 5, beyond the 4 stored entries"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr[::-1].copy(), GM, True, u32(2, 3), 1),
     r"'indptr' must be non-decreasing"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, None, GM, True, u32(2, 3), 1),
     r"'indptr' must have at least one element"),
    (lambda h, X, C: h.get_detection_rate(u32(2, 3), None, np.ones(2, np.uint32), 5, np.zeros((3, 2), np.float32), 1),
     r"'detection_rate' has shape \(3, 2\), expected \(2, 3\) like 'detection_count'"),
    (lambda h, X, C: h.get_detection_rate(u32(2, 3), None, np.ones(1, np.uint32), 5, np.zeros((2, 3), np.float32), 1),
     r"'num_cells_per_cell_type' has 1 elements, expected at least 2"),
    (lambda h, X, C: h.get_detection_rate_and_fold_change(u32(2, 3), u32(2), np.ones(2, np.uint32), 5,
                                                          np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32), 1),
     r"'total_detection_count' has 2 elements, expected at least 3"),
    (lambda h, X, C: h.get_detection_rate_and_fold_change(u32(2, 3), u32(3), np.ones(2, np.uint32), 5,
                                                          np.zeros((2, 3), np.float32), np.zeros((2, 2), np.float32), 1),
     r"'fold_change' has shape \(2, 2\), expected \(2, 3\) like 'detection_count'"),
    (lambda h, X, C: h.get_detection_rate_and_fold_change_and_pareto_candidates(
        u32(2, 3), u32(3), np.ones(2, np.uint32), 5, 0.1, 1.0, np.zeros((2, 3), np.float32),
        np.zeros((2, 3), np.float32), np.zeros((3, 3), np.uint8), 1),
     r"'is_pareto' has shape \(3, 3\), expected \(2, 3\) like 'detection_count'"),
    (lambda h, X, C: h.pareto_front(np.zeros((2, 3), np.float32), np.zeros((2, 4), np.float32),
                                    np.zeros((2, 3), np.uint8), 1),
     r"'fold_change' has shape \(2, 4\), expected \(2, 3\) like 'detection_rate'"),
    (lambda h, X, C: h.pareto_front(np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32), None, 0),
     r"'is_pareto' has shape \(0, 0\), expected \(2, 3\) like 'detection_rate'"),
]


@pytest.mark.parametrize("call,message", SHAPE_CASES)
def test_shapes_are_checked_before_anything_is_written(h, call, message):
    X, C = small()
    with pytest.raises(ValueError, match=message):
        call(h, X, C)


def test_shape_errors_leave_outputs_untouched(h):
    X, C = small()
    nnz, total = u32(2, 2), np.full((2, 3), 7.0)
    with pytest.raises(ValueError):
        h.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, GM, np.zeros(2, np.uint32), True,
                                                       nnz, total, 1)
    assert (nnz == 7).all() and (total == 7).all()
    nnz = u32(2, 3)
    with pytest.raises(ValueError):
        h.groupby_getnnz_csr(X.indices, X.indptr, GI, np.array([2, 1], np.uint32), nnz, 2)
    assert (nnz == 7).all()


# ---- argument handling ---------------------------------------------------------------------------

FUNCTIONS = [
    ("get_detection_rate", None), ("get_detection_rate_and_fold_change", None),
    ("get_detection_rate_and_fold_change_and_pareto_candidates", None),
    ("groupby_getnnz_csc", 2), ("groupby_getnnz_csc_for_gene_subset", 2),
    ("groupby_getnnz_and_total_csc_for_gene_subset", 12), ("groupby_getnnz_csr", 2),
    ("groupby_getnnz_csr_for_gene_subset", 2), ("groupby_getnnz_and_total_csr_for_gene_subset", 12),
    ("groupby_sum_csr", 12), ("groupby_sum_csc", 12), ("pareto_front", None),
]


def test_functions_in_order_with_their_variants(h):
    names = [n for n in vars(h) if not n.startswith("_")]
    assert names == [n for n, _ in FUNCTIONS]
    dv = [f"{v}|{i}" for v in ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
          for i in ["int", "long long"]]
    for name, variants in FUNCTIONS:
        f = getattr(h, name)
        if variants is None:
            assert not hasattr(f, "__signatures__")
        else:
            assert list(f.__signatures__) == (dv if variants == 12 else ["int", "long long"])
    assert (h.groupby_sum_csr.__signatures__["float|int"].__name__
            == "groupby_sum_csr[const float[::1],const int[::1],const int[::1]]")
    assert (h.groupby_getnnz_csc.__signatures__["long long"].__name__
            == "groupby_getnnz_csc[const long long[::1],const long long[::1]]")


def test_float32_data_with_int64_indices_runs_that_variant(h):
    X, C = small()
    res = u32(2, 3)
    h.groupby_sum_csc(C.data, C.indices.astype(np.int64), C.indptr.astype(np.int64), GM, False, res, 2)
    assert res.tolist() == [[5, 5, 2], [0, 3, 0]]


@pytest.mark.parametrize("call,exc,message", [
    (lambda h, X, C: h.groupby_sum_csc(C.data, C.indices, C.indptr.astype(np.int64), GM, False, u32(2, 3), 1),
     ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices.astype(np.int16), C.indptr, GM, False, u32(2, 3), 1),
     TypeError, "No matching signature found"),
    (lambda h, X, C: h.groupby_sum_csr(), TypeError, "Expected at least 7 arguments, got 0"),
    (lambda h, X, C: h.groupby_getnnz_csr(indptr=X.indptr), TypeError, "Expected at least 6 arguments, got 0"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM, False, u32(2, 3)), TypeError,
     r"groupby_getnnz_csc\(\) takes exactly 6 positional arguments \(5 given\)"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM, False, u32(2, 3), -1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda h, X, C: h.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32),
                                    np.zeros((1, 1), np.uint8), -2), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM.astype(np.int64), False, u32(2, 3), 1),
     ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM, False, np.zeros((2, 3), np.int32), 1),
     ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM, False, np.zeros(6, np.uint32), 1),
     ValueError, r"Buffer has wrong number of dimensions \(expected 2, got 1\)"),
    (lambda h, X, C: h.groupby_getnnz_csc(C.indices, C.indptr, GM, False, np.zeros((3, 2), np.uint32).T, 1),
     ValueError, "Buffer not C contiguous."),
    (lambda h, X, C: h.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32),
                                    np.zeros((1, 1), np.int16), 1), ValueError, "Buffer dtype mismatch"),
])
def test_argument_errors(h, call, exc, message):
    X, C = small()
    with pytest.raises(exc, match=message):
        call(h, X, C)


def test_read_only_inputs_accepted_and_outputs_refused(h):
    X, C = small()
    data, indices, indptr, gm = C.data.copy(), C.indices.copy(), C.indptr.copy(), GM.copy()
    for a in (data, indices, indptr, gm):
        a.flags.writeable = False
    res = u32(2, 3)
    h.groupby_sum_csc(data, indices, indptr, gm, False, res, 1)
    assert res.tolist() == [[5, 5, 2], [0, 3, 0]]
    res.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        h.groupby_sum_csc(data, indices, indptr, gm, False, res, 1)
    # pareto_front only reads its statistics, yet takes them as writable arrays.
    d = np.zeros((1, 2), np.float32)
    d.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        h.pareto_front(d, np.zeros((1, 2), np.float32), np.ones((1, 2), np.uint8), 1)


def test_none_is_an_empty_array(h):
    # An empty matrix (one row pointer) with no groups: nothing to do, on every path.
    for t in (0, 1, 2):
        assert h.groupby_getnnz_csr(None, np.zeros(1, np.int32), None, None, None, t) is None
        assert h.groupby_sum_csc(None, None, np.zeros(1, np.int32), None, None, None, t) is None
    # None for the output of a matrix with columns is a width mismatch.
    with pytest.raises(ValueError, match=r"'nnz' has 0 columns, expected 2"):
        h.groupby_getnnz_csc(None, np.zeros(3, np.int32), None, False, None, 1)
    # A group with cells but None for the matrix: the cells are outside it.
    with pytest.raises(ValueError, match=r"group_indices\[0\] = 0 is out of range for 0 cells"):
        h.groupby_getnnz_csr(None, np.zeros(1, np.int32), np.zeros(1, np.uint32), np.ones(1, np.uint32),
                             u32(1, 0), 1)


def test_keywords_in_any_order(h):
    X, C = small()
    res = u32(2, 3)
    h.groupby_sum_csc(num_threads=2, result=res, has_missing=0, group_map=GM, indptr=C.indptr, indices=C.indices,
                      data=C.data)
    assert res.tolist() == [[5, 5, 2], [0, 3, 0]]
