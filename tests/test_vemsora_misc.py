"""vemsora: element-type conversion, canonical checks and sorting, removal of zeros, value sampling."""

import os

import numpy as np
import pytest
import scipy.sparse as sp
from sparse_helpers import last_level_cache_bytes

THREADS = (1, 2, 3, 64)  # serial, even, odd, more than the work
TYPES = (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64)
NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
         np.float32: "float", np.float64: "double"}
WORD = {4: np.uint32, 8: np.uint64}


def words(a):
    return a.view(WORD[a.itemsize])


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


# ---------------------------------------------------------------------------------------------
# cast


def sources(src, dst):
    """Values of type src whose conversion to dst NumPy defines: every bit pattern for integer
    sources, and for floating-point sources values whose truncation fits dst."""
    rng = np.random.default_rng(11)
    if np.issubdtype(src, np.integer):
        info = np.iinfo(src)
        edges = np.array([info.min, info.max, 0, 1, info.max - 1, 2**24 + 1, 2**53 + 1], dtype=object)
        edges = edges[(edges >= info.min) & (edges <= info.max)].astype(src)
        return np.concatenate([edges, rng.integers(info.min, info.max, 200, dtype=src, endpoint=True)])
    if np.issubdtype(dst, np.integer):
        info = np.iinfo(dst)
        lo, hi = float(max(info.min, -(2**62))), float(min(info.max, 2**62))
        # Well inside the target range, so that rounding the bound to src cannot leave it.
        vals = rng.uniform(lo * 0.99, hi * 0.99, 200)
        return np.concatenate([[0.0, -0.0, 0.5, -0.5 if info.min < 0 else 0.7, 3.7, 2.0], vals]).astype(src)
    return np.concatenate([[0.0, -0.0, np.inf, -np.inf, 1e-40, 3.4e38, 1.5], rng.normal(0, 1e6, 200)]).astype(src)


@pytest.mark.parametrize("src", TYPES)
@pytest.mark.parametrize("dst", TYPES)
def test_cast_matches_numpy_unsafe_astype(load, src, dst):
    v = load("vemsora")
    x = sources(src, dst)
    expect = x.astype(dst, casting="unsafe")
    for threads in (1, 0, 2, 3, 1000):
        out = np.full(len(x) + 3, 7, dst)
        assert v.cast(x, out[: len(x)], threads) is None
        np.testing.assert_array_equal(bits(out[: len(x)]), bits(expect))
        assert np.all(out[len(x):] == 7)
    # A longer output keeps its tail.
    out = np.full(len(x) + 5, 9, dst)
    v.cast(x, out, 2)
    assert np.all(out[len(x):] == 9)


@pytest.mark.parametrize("src,dst", [(np.int64, np.int32), (np.uint64, np.int32), (np.float32, np.float64),
                                     (np.float64, np.int32), (np.int32, np.float32)])
@pytest.mark.parametrize("threads", (1, 3))
def test_cast_larger_than_the_cache_matches_numpy(load, src, dst, threads):
    # Input and output together beyond the last-level cache: the output is written around the
    # cache. It starts off a line boundary, and its neighbours must stay as they were.
    v = load("vemsora")
    n = min(last_level_cache_bytes(), 256 << 20) // (np.dtype(src).itemsize + np.dtype(dst).itemsize) + 1001
    x = np.resize(sources(src, dst), n)
    buf = np.full(n + 2, 7, dst)
    v.cast(x, buf[1:n + 1], threads)
    np.testing.assert_array_equal(bits(buf[1:n + 1]), bits(x.astype(dst, casting="unsafe")))
    assert buf[0] == 7 and buf[-1] == 7


# Conversions that NumPy leaves undefined: the results of the x86-64 truncating instructions.
OUT_OF_RANGE = [
    (np.float64, np.int32, [np.nan, np.inf, -np.inf, 3e9, -3e9, -2147483648.9], [-(2**31)] * 5 + [-(2**31)]),
    (np.float32, np.int32, [np.nan, 2.2e9], [-(2**31)] * 2),
    (np.float64, np.int64, [np.nan, np.inf, -np.inf, 1e19, -1e19], [-(2**63)] * 5),
    (np.float64, np.uint32, [-1.5, np.nan, np.inf, 5e9, -1.0, 4294967295.0],
     [4294967295, 0, 0, 705032704, 4294967295, 4294967295]),
    (np.float64, np.uint64, [-1.5, np.nan, np.inf, -np.inf, 1e19, 2e19, 2.0**63, -1e19],
     [2**64 - 1, 2**63, 2**63, 2**63, 10**19, 2**63, 2**63, 2**63]),
    (np.float32, np.uint64, [-1.5, np.float32(1.5e19)], [2**64 - 1, int(np.float32(1.5e19))]),
]


@pytest.mark.parametrize("src, dst, x, expect", OUT_OF_RANGE)
@pytest.mark.parametrize("threads", [1, 2])
def test_cast_out_of_range_values_give_the_x86_results(load, src, dst, x, expect, threads):
    v = load("vemsora")
    out = np.zeros(len(x), dst)
    v.cast(np.array(x, src), out, threads)
    assert out.tolist() == expect


@pytest.mark.parametrize(
    "src, dst, x, expect",
    [
        (np.float32, np.int32, [3.7, -3.7, -0.5, 2.0], [3, -3, 0, 2]),
        (np.uint32, np.int32, [4294967295], [-1]),
        (np.int32, np.uint64, [-1], [2**64 - 1]),
        (np.int64, np.uint32, [2**32 + 7], [7]),
        (np.uint64, np.int32, [2147483648], [-(2**31)]),
        (np.int32, np.float32, [2**24 + 1], [2.0**24]),
        (np.uint64, np.float64, [2**64 - 1], [2.0**64]),
        (np.uint64, np.float32, [2**64 - 1, 2**63 + 2**39 + 1], [2.0**64, 2.0**63 + 2**40]),
        (np.float64, np.float32, [1e300, -1e300], [np.inf, -np.inf]),
    ],
)
def test_cast_worked_examples(load, src, dst, x, expect):
    v = load("vemsora")
    out = np.zeros(len(x), dst)
    v.cast(np.array(x, src), out, 1)
    assert out.tolist() == expect


def test_cast_keeps_nan_bits_and_refuses_a_short_output(load):
    v = load("vemsora")
    x = np.array([0x7FC12345, 0xFFA00001, 0x80000000], np.uint32).view(np.float32)  # NaNs, -0.0
    for threads in (1, 3):
        out = np.zeros(3, np.float32)
        v.cast(x, out, threads)
        np.testing.assert_array_equal(out.view(np.uint32), x.view(np.uint32))
    assert np.isnan(np.frombuffer(np.array([0], np.float32).tobytes(), np.float32)).sum() == 0
    out = np.zeros(1, np.float32)
    v.cast(np.array([np.nan]), out, 1)
    assert np.isnan(out[0])
    out = np.full(2, 5, np.int64)
    with pytest.raises(ValueError, match="'output' has 2 elements, expected at least 3"):
        v.cast(np.ones(3, np.int64), out, 4)
    assert out.tolist() == [5, 5]
    for threads in (0, 1, 7):
        assert v.cast(np.zeros(0), np.zeros(0, np.int32), threads) is None


# ---------------------------------------------------------------------------------------------
# Canonical-format checks and sorting


def by_definition(indptr, indices, n_row):
    """(canonical, sorted) of rows [0, n_row), straight from the definitions."""
    canonical = sorted_ = True
    for r in range(n_row):
        s, e = int(indptr[r]), int(indptr[r + 1])
        d = np.diff(indices[s:e].astype(np.int64)) if e > s else np.zeros(0)
        canonical &= s <= e and bool(np.all(d > 0))
        sorted_ &= bool(np.all(d >= 0))
    return canonical, sorted_


def structure(kind, index_dtype, n_rows=300, seed=2):
    A = sp.random(n_rows, 60, density=0.15, format="csr", random_state=seed)
    indptr, indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype)
    row = n_rows - 17
    s, e = indptr[row], indptr[row + 1]
    assert e - s >= 3
    if kind == "duplicate":
        indices[s + 1] = indices[s]
    elif kind == "unsorted":
        indices[s], indices[s + 1] = indices[s + 1], indices[s]
    elif kind == "decreasing pointers":
        indptr[row + 1] = indptr[row] - 1
    elif kind == "across rows":  # last index of a row above the first of the next: still canonical
        pass
    return indptr, indices, A


@pytest.mark.parametrize("kind", ["canonical", "duplicate", "unsorted", "decreasing pointers"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", THREADS + (0, 1000))
def test_format_checks_follow_their_definitions(load, kind, index_dtype, threads):
    v = load("vemsora")
    indptr, indices, A = structure(kind, index_dtype)
    n_row = len(indptr) - 1
    canonical, sorted_ = by_definition(indptr, indices, n_row)
    assert v.csr_has_canonical_format(n_row, indptr, indices, threads) is canonical
    assert v.csr_has_sorted_indices(n_row, indptr, indices, threads) is sorted_
    if kind != "decreasing pointers":
        fresh = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=A.shape)
        assert (canonical, sorted_) == (fresh.has_canonical_format, fresh.has_sorted_indices)
    # Rows beyond n_row are not examined.
    assert v.csr_has_canonical_format(n_row - 20, indptr, indices, threads) is True
    assert v.csr_has_canonical_format(0, indptr[:1], indices, threads) is True


@pytest.mark.parametrize("threads", THREADS)
def test_format_checks_refuse_rows_outside_aj(load, threads):
    v = load("vemsora")
    indptr, indices, _ = structure("canonical", np.int32)
    with pytest.raises(ValueError, match="'Ap' has 301 elements, expected at least 302"):
        v.csr_has_canonical_format(301, indptr, indices, threads)
    bad = indptr.copy()
    bad[150:] += 10**6
    for fn in (v.csr_has_canonical_format, v.csr_has_sorted_indices):
        with pytest.raises(ValueError, match="'Ap' is not valid at row 149"):
            fn(300, bad, indices, threads)
    # A violation before the bad row decides first, as on the serial path.
    unsorted = indices.copy()
    s = indptr[10]
    unsorted[s], unsorted[s + 1] = unsorted[s + 1], unsorted[s]
    assert v.csr_has_sorted_indices(300, bad, unsorted, threads) is False


@pytest.mark.parametrize("start", [-5, -(2**63)])
def test_format_checks_refuse_a_row_starting_far_below_zero(load, start):
    # The row's length is taken without overflow, so the lowest start is refused like any other.
    v = load("vemsora")
    Aj = np.array([2, 1, 0], np.int64)
    for fn in (v.csr_has_canonical_format, v.csr_has_sorted_indices):
        with pytest.raises(ValueError, match="'Ap' is not valid at row 0"):
            fn(1, np.array([start, 3], np.int64), Aj, 1)


def shuffled_rows(index_dtype, value_dtype, duplicates, seed=4):
    A = sp.random(400, 90, density=0.2, format="csr", random_state=seed)
    A.data = (np.arange(A.nnz) * 1.5 - 100).astype(value_dtype)
    indptr, indices, data = A.indptr.astype(index_dtype), A.indices.astype(index_dtype), A.data.copy()
    rng = np.random.default_rng(seed)
    if duplicates:
        for r in range(0, 400, 7):
            s, e = indptr[r], indptr[r + 1]
            if e - s >= 2:
                indices[s + 1 : e : 2] = indices[s]
    for r in range(400):
        s, e = indptr[r], indptr[r + 1]
        p = rng.permutation(e - s)
        indices[s:e], data[s:e] = indices[s:e][p], data[s:e][p]
    return indptr, indices, data, A


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64, np.int32, np.uint64])
@pytest.mark.parametrize("threads", THREADS)
def test_sort_indices_matches_scipy(load, index_dtype, value_dtype, threads):
    v = load("vemsora")
    indptr, indices, data, A = shuffled_rows(index_dtype, value_dtype, duplicates=False)
    ref = sp.csr_matrix((data.copy(), indices.copy(), indptr.copy()), shape=A.shape)
    ref.sort_indices()
    assert v.csr_sort_indices(400, indptr, indices, words(data), threads) is None
    np.testing.assert_array_equal(indices, ref.indices)
    np.testing.assert_array_equal(data, ref.data)
    assert v.csr_has_canonical_format(400, indptr, indices, threads) is True


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
def test_sort_indices_with_duplicates_is_the_same_for_every_thread_count(load, index_dtype, value_dtype):
    v = load("vemsora")
    indptr, indices0, data0, _ = shuffled_rows(index_dtype, value_dtype, duplicates=True)
    results = []
    for threads in THREADS:
        indices, data = indices0.copy(), data0.copy()
        v.csr_sort_indices(400, indptr, indices, words(data), threads)
        results.append((indices, data))
        # Each row holds the same (column, value) pairs, now sorted by column.
        for r in range(400):
            s, e = indptr[r], indptr[r + 1]
            assert np.all(np.diff(indices[s:e]) >= 0)
            before = sorted(zip(indices0[s:e].tolist(), data0[s:e].tolist()))
            assert sorted(zip(indices[s:e].tolist(), data[s:e].tolist())) == before
    for indices, data in results[1:]:
        np.testing.assert_array_equal(indices, results[0][0])
        np.testing.assert_array_equal(bits(data), bits(results[0][1]))
    assert v.csr_has_sorted_indices(400, indptr, results[0][0], 2) is True
    assert v.csr_has_canonical_format(400, indptr, results[0][0], 2) is False


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda p: p[:-1], "'Ap' has 400 elements, expected 401"),
        (lambda p: np.concatenate([p, p[-1:]]), "'Ap' has 402 elements, expected 401"),
        (lambda p: np.where(np.arange(len(p)) == 200, p[199] - 1, p), "'Ap' must be non-decreasing (at position 200)"),
        (lambda p: p + np.where(np.arange(len(p)) == 400, 1, 0), "beyond the"),
        (lambda p: p - np.where(np.arange(len(p)) == 0, 1, 0), "'Ap' must start at a non-negative offset"),
    ],
)
@pytest.mark.parametrize("threads", [1, 3])
def test_sort_indices_refuses_bad_row_pointers_before_sorting(load, change, message, threads):
    v = load("vemsora")
    indptr, indices, data, _ = shuffled_rows(np.int64, np.float64, duplicates=False)
    before = indices.copy()
    with pytest.raises(ValueError) as err:
        v.csr_sort_indices(400, change(indptr).astype(np.int64), indices, words(data), threads)
    assert message in str(err.value)
    np.testing.assert_array_equal(indices, before)


# ---------------------------------------------------------------------------------------------
# Removal of explicit zeros


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", TYPES)
def test_eliminate_zeros_matches_scipy_keeping_nan(load, index_dtype, value_dtype):
    v = load("vemsora")
    rng = np.random.default_rng(8)
    A = sp.random(60, 40, density=0.3, format="csr", random_state=3)
    data = rng.integers(-3, 4, A.nnz).astype(value_dtype)
    data[np.arange(A.nnz) % 9 == 0] = 0
    rows = [int(A.indptr[10]), int(A.indptr[11])]
    data[rows[0] : rows[1]] = 0  # a row of zeros only
    if np.issubdtype(value_dtype, np.floating):
        data[5] = np.nan
        data[6] = -0.0
        data[7] = np.inf
    indptr, indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype).copy()
    ref = sp.csr_matrix((data.copy(), indices.copy(), indptr.copy()), shape=A.shape)
    ref.eliminate_zeros()
    Ap, Aj, Ax = indptr.copy(), indices.copy(), data.copy()
    assert v.csr_eliminate_zeros(60, 40, Ap, Aj, Ax) is None
    nnz = Ap[-1]
    np.testing.assert_array_equal(Ap, ref.indptr)
    np.testing.assert_array_equal(Aj[:nnz], ref.indices)
    np.testing.assert_array_equal(bits(Ax[:nnz]), bits(ref.data))
    # Beyond the new end the arrays keep their old contents.
    np.testing.assert_array_equal(Aj[nnz:], indices[nnz:])
    np.testing.assert_array_equal(bits(Ax[nnz:]), bits(data[nnz:]))
    if np.issubdtype(value_dtype, np.floating):
        assert np.isnan(Ax[:nnz]).sum() == 1
    assert Ap[11] == Ap[10]


def test_eliminate_zeros_edge_cases(load):
    v = load("vemsora")
    Ap = np.array([0], np.int32)
    v.csr_eliminate_zeros(0, 5, Ap, np.zeros(0, np.int32), np.zeros(0))
    Ap, Aj, Ax = np.array([0, 2, 3], np.int64), np.array([1, 0, 4], np.int64), np.zeros(3, np.float32)
    v.csr_eliminate_zeros(2, 0, Ap, Aj, Ax)  # n_col has no effect
    assert Ap.tolist() == [0, 0, 0]
    # Duplicate and unsorted column indices keep their order.
    Ap, Aj, Ax = np.array([0, 4], np.int32), np.array([3, 1, 3, 0], np.int32), np.array([1, 0, 2, 3], np.uint64)
    v.csr_eliminate_zeros(1, 4, Ap, Aj, Ax)
    assert (Ap.tolist(), Aj[:3].tolist(), Ax[:3].tolist()) == ([0, 3], [3, 3, 0], [1, 2, 3])


@pytest.mark.parametrize(
    "Ap, message",
    [
        ([1, 2, 3], "'Ap' must start at 0, not 1"),
        ([0, 3, 2], "'Ap' must be non-decreasing (at position 2)"),
        ([0, 2, 9], "'Ap' ends at 9, beyond the 4 stored entries"),
        ([0, 2], "'Ap' has 2 elements, expected at least 3"),
    ],
)
def test_eliminate_zeros_refuses_bad_row_pointers_and_changes_nothing(load, Ap, message):
    v = load("vemsora")
    Ap = np.array(Ap, np.int32)
    Aj, Ax = np.array([0, 1, 2, 3], np.int32), np.array([0.0, 1, 0, 2])
    before = (Ap.copy(), Aj.copy(), Ax.copy())
    with pytest.raises(ValueError) as err:
        v.csr_eliminate_zeros(2, 4, Ap, Aj, Ax)
    assert str(err.value) == message
    for a, b in zip((Ap, Aj, Ax), before):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------------------------
# Value sampling


def sampling_matrix(value_dtype, index_dtype, order, seed=6):
    """CSR arrays with rows in the given order: canonical, sorted (with repeats) or unsorted."""
    rng = np.random.default_rng(seed)
    A = sp.random(80, 50, density=0.2, format="csr", random_state=seed)
    indptr, indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype).copy()
    data = rng.integers(1, 100, A.nnz).astype(value_dtype)
    if order != "canonical":
        for r in range(0, 80, 3):
            s, e = indptr[r], indptr[r + 1]
            if e - s >= 3:
                indices[s + 1] = indices[s]
    if order == "unsorted":
        for r in range(80):
            s, e = indptr[r], indptr[r + 1]
            p = rng.permutation(e - s)
            indices[s:e], data[s:e] = indices[s:e][p], data[s:e][p]
    return indptr, indices, data


def coordinates(indptr, indices, n, seed=1):
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, 80, n)
    cols = rng.integers(0, 50, n)
    # Half the samples hit stored entries.
    stored_rows = np.repeat(np.arange(80), np.diff(indptr))
    pick = rng.integers(0, len(indices), n // 2)
    rows[: n // 2], cols[: n // 2] = stored_rows[pick], indices[pick]
    rows[-1], cols[-1] = rows[0], cols[0]  # the same coordinate twice
    return rows, cols


def first_of_run(indptr, indices, data, rows, cols):
    """The value stored first at each coordinate, 0 where nothing is stored."""
    first = {}
    for r in range(len(indptr) - 1):
        for p in range(indptr[r + 1] - 1, indptr[r] - 1, -1):
            first[(r, int(indices[p]))] = data[p]
    return np.array([first.get((int(r), int(c)), 0) for r, c in zip(rows, cols)], data.dtype)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", TYPES)
@pytest.mark.parametrize("threads", THREADS)
def test_sampling_matches_scipy_coordinate_indexing(load, index_dtype, value_dtype, threads):
    v = load("vemsora")
    for order in ("canonical", "sorted", "unsorted"):
        indptr, indices, data = sampling_matrix(value_dtype, index_dtype, order)
        rows, cols = coordinates(indptr, indices, 9_000 if threads == 3 else 500)
        # SciPy's A[rows, cols] sums entries stored twice.
        ref = np.asarray(sp.csr_matrix((data, indices, indptr), shape=(80, 50))[rows, cols]).ravel()
        n = np.int64(len(rows))
        out = np.full(len(rows), 77, value_dtype)
        v.csr_sample_values(80, indptr, indices, data, n, rows, cols, out, threads)
        np.testing.assert_array_equal(out, ref.astype(value_dtype))
        if order != "unsorted":
            out[:] = 77
            v.csr_sample_values_sorted(80, indptr, indices, data, n, rows, cols, out, threads)
            np.testing.assert_array_equal(out, ref.astype(value_dtype))
            out[:] = 77
            v.csr_sample_values_canonical(80, indptr, indices, words(data), n, rows, cols, words(out), threads)
            np.testing.assert_array_equal(out, first_of_run(indptr, indices, data, rows, cols))


@pytest.mark.parametrize("row_dtype", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("col_dtype", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_sampling_coordinate_types(load, row_dtype, col_dtype, index_dtype):
    v = load("vemsora")
    indptr, indices, data = sampling_matrix(np.float64, index_dtype, "sorted")
    rows, cols = coordinates(indptr, indices, 300)
    ref = np.asarray(sp.csr_matrix((data, indices, indptr), shape=(80, 50))[rows, cols]).ravel()
    for fn in (v.csr_sample_values, v.csr_sample_values_sorted):
        out = np.zeros(300)
        fn(80, indptr, indices, data, 300, rows.astype(row_dtype), cols.astype(col_dtype), out, 2)
        np.testing.assert_array_equal(out, ref)


def test_sampling_sums_wrap_and_signed_zero(load):
    v = load("vemsora")
    Ap, Aj = np.array([0, 2, 3], np.int32), np.array([4, 4, 1], np.int32)
    Bi, Bj = np.array([0, 1, 1]), np.array([4, 1, 0])
    cases = [
        (np.array([2**31, 2**31, 5], np.uint32), [0, 5, 0]),
        (np.array([2**31 - 1, 1, 5], np.int32), [-(2**31), 5, 0]),
        (np.array([2**63, 2**63, 5], np.uint64), [0, 5, 0]),
        (np.array([2**62, 2**62, 5], np.int64), [-(2**63), 5, 0]),
    ]
    for Ax, expect in cases:
        for fn in (v.csr_sample_values, v.csr_sample_values_sorted):
            out = np.ones(3, Ax.dtype)
            fn(2, Ap, Aj, Ax, 3, Bi, Bj, out, 1)
            assert out.tolist() == expect
    Ax = np.array([1.0, 2.0, -0.0])
    out = np.ones(3)
    v.csr_sample_values(2, Ap, Aj, Ax, 3, Bi, Bj, out, 1)
    assert np.signbit(out[1]) == False and out.tolist() == [3.0, 0.0, 0.0]  # noqa: E712
    v.csr_sample_values_canonical(2, Ap, Aj, Ax.view(np.uint64), 3, Bi, Bj, out.view(np.uint64), 1)
    assert np.signbit(out[1]) and out[0] == 1.0
    Ax = np.array([np.nan, 2.0, np.nan])
    for fn, arr in ((v.csr_sample_values, Ax), (v.csr_sample_values_sorted, Ax)):
        out = np.zeros(3)
        fn(2, Ap, Aj, arr, 3, Bi, Bj, out, 1)
        assert np.isnan(out[0]) and np.isnan(out[1])


@pytest.mark.parametrize("fn", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
def test_sampling_rows_come_from_ap_and_wide_columns_match_nothing(load, fn):
    # n_row is accepted and not read: rows are those Ap describes. A 64-bit column coordinate that
    # has no value in the int32 index type matches no column (2^32 + 1 is not column 1).
    v = load("vemsora")
    M = sp.csr_matrix(np.array([[0, 5.0, 0], [7.0, 0, 2.0]]))
    Ap, Aj = M.indptr.astype(np.int32), M.indices.astype(np.int32)
    canonical = fn.endswith("canonical")
    Ax = words(M.data) if canonical else M.data
    Bi = np.array([1, 0, 0, 1, 0], np.int64)
    Bj = np.array([0, 1, 2**32 + 1, 2**31, -(2**32) + 1], np.int64)
    out = np.full(5, 9.0)
    getattr(v, fn)(1, Ap, Aj, Ax, 5, Bi, Bj, words(out) if canonical else out, 2)
    np.testing.assert_array_equal(out, [7.0, 5.0, 0.0, 0.0, 0.0])


@pytest.mark.parametrize("n_samples", [0, -4])
def test_sampling_nothing_when_no_samples(load, n_samples):
    v = load("vemsora")
    out = np.full(3, 9.0)
    Ap = np.array([0, 1], np.int64)
    v.csr_sample_values(1, Ap, np.zeros(1, np.int64), np.ones(1), n_samples, np.array([5] * 3), np.zeros(3, int), out, 4)
    assert out.tolist() == [9.0] * 3


SAMPLING_ERRORS = [
    (dict(Bi=[0, 80, 1]), "Bi[1] = 80 is out of bounds for a matrix of 80 rows"),
    (dict(Bi=[0, 1, -1]), "Bi[2] = -1 is out of bounds for a matrix of 80 rows"),
    (dict(Bi=np.array([2**32 + 1, 0, 0], np.uint64)), "Bi[0] = 4294967297 is out of bounds for a matrix of 80 rows"),
    (dict(n_samples=4), "'Bi' has 3 elements, expected at least 4"),
    (dict(n_samples=3, Bx_len=2), "'Bx' has 2 elements, expected at least 3"),
    (dict(Ap_end=10**6), "'Ap' is not valid at row 79"),
]


@pytest.mark.parametrize("change, message", SAMPLING_ERRORS)
@pytest.mark.parametrize("fn", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_sampling_refuses_bad_coordinates(load, change, message, fn, threads):
    v = load("vemsora")
    indptr, indices, data = sampling_matrix(np.float64, np.int64, "canonical")
    if "Ap_end" in change:
        indptr = indptr.copy()
        indptr[-1] = change["Ap_end"]
    Bi = np.asarray(change.get("Bi", [0, 79, 3]))
    Bx = np.zeros(change.get("Bx_len", 3))
    f = getattr(v, fn)
    Ax = words(data) if fn.endswith("canonical") else data
    Bxw = words(Bx) if fn.endswith("canonical") else Bx
    with pytest.raises(ValueError) as err:
        f(change.get("n_row", 80), indptr, indices, Ax, change.get("n_samples", 3), Bi, np.array([0, 1, 2]), Bxw, threads)
    assert str(err.value).startswith(message)


# ---------------------------------------------------------------------------------------------
# Dispatch


def test_keys_and_names(load):
    v = load("vemsora")
    keys = list(v.cast.__signatures__)
    assert len(keys) == 36 and keys[:7] == ["int|int", "int|unsigned int", "int|long long", "int|unsigned long long",
                                           "int|float", "int|double", "unsigned int|int"]
    assert keys[-1] == "double|double"
    assert v.cast.__signatures__["float|int"].__name__ == "cast[const float[::1],int[::1]]"
    assert v.cast.__signatures__["unsigned long long|double"].__name__ == "cast[const unsigned long long[::1],double[::1]]"
    assert list(v.csr_sort_indices.__signatures__) == [
        "int|unsigned int", "int|unsigned long long", "long long|unsigned int", "long long|unsigned long long"]
    assert v.csr_sort_indices.__signatures__["int|unsigned int"].__name__ == (
        "csr_sort_indices[const int[::1],int[::1],unsigned int[::1]]")
    assert v.csr_has_canonical_format.__signatures__["int"].__name__ == "csr_has_canonical_format[const int[::1],const int[::1]]"
    assert v.csr_has_sorted_indices.__signatures__["long long"].__name__ == (
        "csr_has_sorted_indices[const long long[::1],const long long[::1]]")
    assert v.csr_eliminate_zeros.__signatures__["int|float"].__name__ == "csr_eliminate_zeros[int[::1],int[::1],float[::1]]"
    assert list(v.csr_eliminate_zeros.__signatures__)[6] == "long long|int"
    s = list(v.csr_sample_values.__signatures__)
    assert len(s) == 192 and s[0] == "int|int|int|int" and s[1] == "int|int|int|unsigned int"
    assert s[-1] == "long long|double|unsigned long long|unsigned long long"
    assert v.csr_sample_values.__signatures__["int|float|int|int"].__name__ == (
        "csr_sample_values[const int[::1],const int[::1],const float[::1],int,const int[::1],const int[::1],float[::1]]")
    c = list(v.csr_sample_values_canonical.__signatures__)
    assert len(c) == 64 and c[16] == "int|unsigned long long|int|int"
    assert v.csr_sample_values_canonical.__signatures__["long long|unsigned int|unsigned int|long long"].__name__ == (
        "csr_sample_values_canonical[const long long[::1],const long long[::1],const unsigned int[::1],long long,"
        "const unsigned int[::1],const long long[::1],unsigned int[::1]]")
    assert list(v.csr_sample_values_sorted.__signatures__) == s


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda v: v.csr_sample_values(1, Ap=np.zeros(2, np.int32)), TypeError, "Expected at least 9 arguments, got 1"),
        (lambda v: v.cast(np.zeros(1)), TypeError, "Expected at least 3 arguments, got 1"),
        (lambda v: v.csr_sample_values(1, np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1), 1,
                                       np.zeros(1, np.int16), np.zeros(1, np.int32), np.zeros(1), 1),
         TypeError, "Function call with ambiguous argument types"),
        (lambda v: v.csr_sample_values(1, np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1), 1,
                                       np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.float32), 1),
         ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda v: v.csr_sample_values(1, np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1), 2**40,
                                       np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1), 1),
         OverflowError, None),
        (lambda v: v.csr_sample_values(1, np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1), 1),
         TypeError, None),
        (lambda v: v.csr_sort_indices(1, np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1, np.float32), 1),
         TypeError, "Function call with ambiguous argument types"),
        (lambda v: v.cast(np.zeros(1), np.zeros(1, np.int16), 1), TypeError, "Function call with ambiguous argument types"),
        (lambda v: v.csr_has_sorted_indices(1, np.zeros(2, np.int16), np.zeros(1, np.int16), 1), TypeError,
         "No matching signature found"),
    ],
)
def test_dispatch_and_argument_errors(load, call, exc, message):
    v = load("vemsora")
    with pytest.raises(exc) as err:
        call(v)
    if message is not None:
        assert str(err.value) == message


def test_sampler_variant_called_directly_checks_its_own_types(load):
    v = load("vemsora")
    variant = v.csr_sample_values.__signatures__["int|double|int|int"]
    Ap, Aj = np.array([0, 1], np.int32), np.array([0], np.int32)
    out = np.zeros(1)
    variant(1, Ap, Aj, np.array([2.5]), 1, np.array([0], np.int32), np.array([0], np.int32), out, 1)
    assert out[0] == 2.5
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'int' but got 'long'"):
        variant(1, Ap, Aj, np.array([2.5]), 1, np.array([0], np.int64), np.array([0], np.int32), out, 1)
    with pytest.raises(TypeError, match=r"takes exactly 9 positional arguments \(8 given\)"):
        variant(1, Ap, Aj, np.array([2.5]), 1, np.array([0], np.int32), np.array([0], np.int32), out)
