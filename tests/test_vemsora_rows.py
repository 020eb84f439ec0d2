"""vemsora: bounds checks and wrap-around, row indexing and row slicing, against NumPy and SciPy."""

import numpy as np
import pytest
import scipy.sparse as sp

THREADS = (1, 2, 3, 64)  # serial, even, odd, more than the work
WORD = {4: np.uint32, 8: np.uint64}
INTEGER_TYPES = (np.int32, np.uint32, np.int64, np.uint64)


# ---------------------------------------------------------------------------------------------
# Fixtures


def make_csr(index_dtype, value_dtype, n_rows=40, n_cols=25, seed=0):
    """A CSR matrix with empty rows 4 and 5, one unsorted row and one row holding a column twice."""
    rng = np.random.default_rng(seed)
    D = np.where(rng.random((n_rows, n_cols)) < 0.25, rng.integers(1, 1000, (n_rows, n_cols)) * 1.25, 0.0)
    D[4:6] = 0
    A = sp.csr_matrix(D)
    indptr = A.indptr.astype(index_dtype)
    indices = A.indices.astype(index_dtype)
    data = A.data.astype(value_dtype)
    long_rows = np.flatnonzero(np.diff(indptr) >= 3)
    r, d = long_rows[0], long_rows[1]
    indices[indptr[r] : indptr[r + 1]] = indices[indptr[r] : indptr[r + 1]][::-1].copy()  # unsorted
    indices[indptr[d] + 1] = indices[indptr[d]]  # a column twice, still sorted
    return indptr, indices, data, n_rows, n_cols, r, d


def row_flags(indptr, indices):
    """(canonical, sorted) of a CSR structure, straight from its definition."""
    canonical = sorted_ = True
    for r in range(len(indptr) - 1):
        d = np.diff(indices[indptr[r] : indptr[r + 1]].astype(np.int64))
        canonical &= bool(np.all(d > 0))
        sorted_ &= bool(np.all(d >= 0))
    return canonical, sorted_


def gather_reference(indptr, indices, data, rows):
    starts, ends = indptr[rows].astype(np.int64), indptr[np.asarray(rows) + 1].astype(np.int64)
    Bp = np.zeros(len(rows) + 1, indptr.dtype)
    Bp[1:] = np.cumsum(ends - starts)
    Bj = np.concatenate([indices[s:e] for s, e in zip(starts, ends)] + [indices[:0]])
    Bx = np.concatenate([data[s:e] for s, e in zip(starts, ends)] + [data[:0]])
    return Bp, Bj, Bx


class Guarded:
    """An output array inside a larger one whose tail must stay untouched."""

    def __init__(self, n, dtype, tail=16):
        self.base = np.full(n + tail, 0x5A, dtype=dtype)
        self.n = n
        self.array = self.base[:n]

    def intact(self):
        return bool(np.all(self.base[self.n :] == 0x5A))


def words(a):
    return a.view(WORD[a.itemsize])


# ---------------------------------------------------------------------------------------------
# Bounds checks and wrap-around


def serial_bounds(x, length):
    """The serial semantics written out: first out-of-bounds position and negatives before it."""
    x = np.asarray(x, dtype=np.int64)
    out = (x < -length) | (x >= length)
    first = int(np.argmax(out)) if out.any() else len(x)
    return first, bool(np.any(x[:first] < 0))


BOUNDS_CASES = [
    ([], 5),
    ([0, 1, 2], 0),
    ([4, -5, 0, -1], 5),
    ([5], 5),
    ([-1, 5], 3),
    ([5, -1], 3),
    ([-1, -2, 7, -3], 5),
    ([-6, 0], 5),
    ([1, 2, 3], 4),
]


@pytest.mark.parametrize("x, length", BOUNDS_CASES)
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", THREADS)
def test_signed_bounds_checks_follow_the_serial_definition(load, x, length, dtype, threads):
    v = load("vemsora")
    x = np.array(x, dtype=dtype)
    first, negative = serial_bounds(x, length)
    assert v.check_bounds_and_negative_indices(x, length, threads) == (first < len(x), negative)

    y = x.copy()
    assert v.check_bounds_and_wrap_around(y, length, threads) is (first < len(x))
    expect = np.where(x < 0, x + length, x).astype(dtype)
    if threads == 1 or first == len(x):
        # Serial: converted up to the first out-of-bounds position, the rest untouched.
        np.testing.assert_array_equal(y[:first], expect[:first])
        np.testing.assert_array_equal(y[first:], x[first:])
    else:
        # Parallel: any position is either left alone or converted.
        assert np.all((y == x) | (y == expect))

    z = x.copy()
    assert v.wrap_around(z, length, threads) is None
    np.testing.assert_array_equal(z, expect)


@pytest.mark.parametrize("dtype", [np.uint32, np.uint64])
@pytest.mark.parametrize("threads", THREADS)
def test_unsigned_bounds_check(load, dtype, threads):
    v = load("vemsora")
    rng = np.random.default_rng(3)
    x = rng.integers(0, 1000, 20_000).astype(dtype)
    assert v.check_bounds_only(x, 1000, threads) is False
    assert v.check_bounds_only(x, 999, threads) is bool(np.any(x >= 999))
    x[17_001] = 1000
    assert v.check_bounds_only(x, 1000, threads) is True
    assert v.check_bounds_only(x[:0], 0, threads) is False
    assert v.check_bounds_only(x[:3], 0, threads) is True


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", THREADS)
def test_bounds_checks_on_long_arrays_match_numpy(load, dtype, threads):
    v = load("vemsora")
    rng = np.random.default_rng(7)
    n, length = 30_000, 1000
    x = rng.integers(-length, length, n).astype(dtype)
    for bad_at in (None, 3, 14_999, 29_999):
        y = x.copy()
        if bad_at is not None:
            y[bad_at] = length
        first, negative = serial_bounds(y, length)
        assert v.check_bounds_and_negative_indices(y, length, threads) == (first < n, negative)
        z = y.copy()
        assert v.check_bounds_and_wrap_around(z, length, threads) is (first < n)
        np.testing.assert_array_equal(z[:first], np.where(y < 0, y + length, y)[:first])
    # A negative flag decided only by positions before the first out-of-bounds one.
    y = np.arange(n, dtype=dtype) % length
    y[25_000] = -1
    y[20_000] = length
    assert v.check_bounds_and_negative_indices(y, length, threads) == (True, False)
    y[10_000] = -2
    assert v.check_bounds_and_negative_indices(y, length, threads) == (True, True)


@pytest.mark.parametrize("dtype, extreme", [(np.int32, 2**31 - 1), (np.int64, 2**63 - 1)])
def test_wrap_around_wraps_in_the_element_type(load, dtype, extreme):
    v = load("vemsora")
    x = np.array([-7, -1, 0, 9], dtype=dtype)
    v.wrap_around(x, 5, 1)
    np.testing.assert_array_equal(x, [-2, 4, 0, 9])  # below -length stays negative; no check
    x = np.array([-1], dtype=dtype)
    v.wrap_around(x, extreme, 1)
    assert x[0] == extreme - 1
    # The most negative length admits nothing and must not overflow.
    x = np.array([0, -1, extreme], dtype=dtype)
    assert v.check_bounds_and_negative_indices(x, -extreme - 1, 2) == (True, False)


# ---------------------------------------------------------------------------------------------
# Row indexing


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64, np.int32, np.uint64])
@pytest.mark.parametrize("rows_dtype", INTEGER_TYPES)
@pytest.mark.parametrize("threads", THREADS)
def test_row_index_matches_numpy_gather(load, index_dtype, value_dtype, rows_dtype, threads):
    v = load("vemsora")
    indptr, indices, data, n_rows, _, unsorted_row, dup_row = make_csr(index_dtype, value_dtype)
    canonical_rows = [r for r in range(n_rows) if r not in (unsorted_row, dup_row)]
    selections = {
        "repeats and empty rows": [7, 4, 7, 0, n_rows - 1, 5, 7],
        "canonical only": canonical_rows[::3],
        "with duplicate": [dup_row, 1, 2],
        "with unsorted": [3, unsorted_row],
        "nothing": [],
    }
    for label, rows in selections.items():
        rows = np.array(rows, dtype=rows_dtype)
        Bp, ref_j, ref_x = gather_reference(indptr, indices, data, rows.astype(np.int64))
        for check in (False, True):
            Bj, Bx = Guarded(len(ref_j), index_dtype), Guarded(len(ref_x), data.dtype)
            fn = v.csr_row_index_check if check else v.csr_row_index
            result = fn(len(rows), rows, indptr, indices, words(data), Bp.copy(), Bj.array, words(Bx.array), threads)
            np.testing.assert_array_equal(Bj.array, ref_j, err_msg=label)
            np.testing.assert_array_equal(Bx.array.view(np.uint8), ref_x.view(np.uint8), err_msg=label)
            assert Bj.intact() and Bx.intact()
            if check:
                assert result == row_flags(Bp, ref_j), label
            else:
                assert result is None


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", THREADS)
def test_row_index_against_scipy_fancy_indexing(load, index_dtype, threads):
    v = load("vemsora")
    A = sp.random(300, 120, density=0.1, format="csr", random_state=5, dtype=np.float64)
    A.indptr = A.indptr.astype(index_dtype)
    A.indices = A.indices.astype(index_dtype)
    rows = np.random.default_rng(1).integers(0, 300, 500)
    ref = A[rows]
    Bp = ref.indptr.astype(index_dtype)
    Bj = np.empty(ref.nnz, index_dtype)
    Bx = np.empty(ref.nnz, np.float64)
    flags = v.csr_row_index_check(len(rows), rows, A.indptr, A.indices, words(A.data), Bp, Bj, words(Bx), threads)
    np.testing.assert_array_equal(Bj, ref.indices)
    np.testing.assert_array_equal(Bx, ref.data)
    fresh = sp.csr_matrix((Bx, Bj, Bp), shape=ref.shape)
    assert flags == (fresh.has_canonical_format, fresh.has_sorted_indices) == (True, True)


def test_row_index_reads_only_the_first_n_row_idx_rows(load):
    v = load("vemsora")
    indptr, indices, data, *_ = make_csr(np.int32, np.float32)
    rows = np.array([2, 3, 10**6], dtype=np.int64)  # the third is ignored
    Bp, ref_j, ref_x = gather_reference(indptr, indices, data, rows[:2])
    Bj, Bx = np.empty_like(ref_j), np.empty_like(ref_x)
    v.csr_row_index(2, rows, indptr, indices, words(data), Bp, Bj, words(Bx), 2)
    np.testing.assert_array_equal(Bj, ref_j)


def row_index_bad_input(indptr, indices, data):
    """(label, changes, exception, message) for bad row-indexing input."""
    n_rows = len(indptr) - 1
    nnz = len(indices)
    return [
        ("row too large", dict(rows=[1, n_rows, 2]), ValueError, f"rows[1] = {n_rows} is out of bounds for a matrix of {n_rows} rows"),
        ("negative row", dict(rows=[0, -1]), ValueError, f"rows[1] = -1 is out of bounds for a matrix of {n_rows} rows"),
        ("row beyond 2**32", dict(rows=np.array([2**32 + 1], np.uint64)), ValueError, f"rows[0] = {2**32 + 1} is out of bounds"),
        ("rows too short", dict(n=5, rows=[1, 2]), ValueError, "'rows' has 2 elements, expected at least 5"),
        ("Ap decreasing", dict(rows=[0, 2], Ap={3: 0}), ValueError, "'Ap' is not valid at row 2"),
        ("Ap beyond Aj", dict(rows=[n_rows - 1], Ap={n_rows: nnz + 100}), ValueError, f"with {nnz} stored entries"),
        ("Ap negative", dict(rows=[0], Ap={0: -3}), ValueError, "'Ap' is not valid at row 0"),
        ("Bp too short", dict(rows=[1, 2], Bp_len=2), ValueError, "'Bp' has 2 elements, expected at least 3"),
        ("Bp not at 0", dict(rows=[1, 2], Bp_shift=1), ValueError, "'Bp' must start at 0, not 1"),
        ("Bp wrong length", dict(rows=[1, 2, 3], Bp_bump=1), ValueError, "'Bp' does not match the selected rows at output row 1"),
        ("Bj too short", dict(rows=[1, 2, 3], Bj_short=1), ValueError, "'Bp' does not match the selected rows at output row 2"),
    ]


@pytest.mark.parametrize("case", range(11))
@pytest.mark.parametrize("check", [False, True])
@pytest.mark.parametrize("threads", THREADS)
def test_row_index_refuses_bad_input_without_writing_outside(load, case, check, threads):
    v = load("vemsora")
    indptr, indices, data, *_ = make_csr(np.int64, np.float64)
    label, ch, exc, message = row_index_bad_input(indptr, indices, data)[case]
    Ap = indptr.copy()
    for i, val in ch.get("Ap", {}).items():
        Ap[i] = val
    rows = np.asarray(ch["rows"])
    safe = np.clip(rows.astype(np.int64), 0, len(indptr) - 2)
    Bp, ref_j, ref_x = gather_reference(indptr, indices, data, safe)
    if "Bp_shift" in ch:
        Bp = Bp + ch["Bp_shift"]
    if "Bp_bump" in ch:
        Bp[2:] += ch["Bp_bump"]
    if "Bp_len" in ch:
        Bp = Bp[: ch["Bp_len"]]
    size = max(len(ref_j) - ch.get("Bj_short", 0), 0)
    Bj, Bx = Guarded(size, np.int64), Guarded(size, np.float64)
    fn = v.csr_row_index_check if check else v.csr_row_index
    with pytest.raises(exc) as err:
        fn(ch.get("n", len(rows)), rows, Ap, indices, words(data), Bp, Bj.array, words(Bx.array), threads)
    assert message in str(err.value), label
    assert Bj.intact() and Bx.intact()


def test_row_index_reports_the_first_bad_row_for_any_thread_count(load):
    v = load("vemsora")
    indptr, indices, data, n_rows, *_ = make_csr(np.int32, np.float32)
    rows = np.arange(20_000) % n_rows
    rows[[2_000, 9_000, 19_000]] = n_rows + np.array([3, 2, 1])
    Bp, *_ = gather_reference(indptr, indices, data, np.clip(rows, 0, n_rows - 1))
    Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
    for threads in THREADS:
        with pytest.raises(ValueError, match=rf"rows\[2000\] = {n_rows + 3} is out of bounds"):
            v.csr_row_index(len(rows), rows, indptr, indices, words(data), Bp, Bj, Bx, threads)


# ---------------------------------------------------------------------------------------------
# Row slicing

SLICES = [(0, 40, 1), (3, 31, 4), (39, -1, -1), (5, -1, -2), (38, 2, -3), (10, 10, 1), (10, 3, 1), (3, 10, -1), (39, 40, 7)]


@pytest.mark.parametrize("start, stop, step", SLICES)
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("threads", THREADS)
def test_row_slice_matches_numpy_gather(load, start, stop, step, index_dtype, value_dtype, threads):
    v = load("vemsora")
    indptr, indices, data, *_ = make_csr(index_dtype, value_dtype)
    rows = np.arange(start, stop, step)
    Bp, ref_j, ref_x = gather_reference(indptr, indices, data, rows)
    for check in (False, True):
        Bj, Bx = Guarded(len(ref_j), index_dtype), Guarded(len(ref_x), value_dtype)
        fn = v.csr_row_slice_check if check else v.csr_row_slice
        result = fn(start, stop, step, indptr, indices, words(data), Bp, Bj.array, words(Bx.array), threads)
        np.testing.assert_array_equal(Bj.array, ref_j)
        np.testing.assert_array_equal(Bx.array, ref_x)
        assert Bj.intact() and Bx.intact()
        assert result == (row_flags(Bp, ref_j) if check else None)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", THREADS)
def test_row_slice_against_scipy(load, index_dtype, threads):
    v = load("vemsora")
    A = sp.random(500, 80, density=0.1, format="csr", random_state=9, dtype=np.float32)
    A.indptr = A.indptr.astype(index_dtype)
    A.indices = A.indices.astype(index_dtype)
    for start, stop, step in [(7, 480, 3), (499, -1, -5)]:
        ref = A[np.arange(start, stop, step)]
        Bj = np.empty(ref.nnz, index_dtype)
        Bx = np.empty(ref.nnz, np.float32)
        Bp = ref.indptr.astype(index_dtype)
        flags = v.csr_row_slice_check(start, stop, step, A.indptr, A.indices, words(A.data), Bp, Bj, words(Bx), threads)
        np.testing.assert_array_equal(Bj, ref.indices)
        np.testing.assert_array_equal(Bx, ref.data)
        assert flags == (True, True)


SLICE_ERRORS = [
    ((0, 5, 0), ValueError, "range() arg 3 must not be zero"),
    ((-1, 3, 1), OverflowError, "can't convert negative value to unsigned int"),
    ((3, -3, -1), OverflowError, "can't convert negative value to unsigned int"),
    ((30, 45, 2), ValueError, "row 40 of the slice is out of bounds for a matrix of 40 rows"),
]


@pytest.mark.parametrize("bounds, exc, message", SLICE_ERRORS)
@pytest.mark.parametrize("check", [False, True])
@pytest.mark.parametrize("threads", THREADS)
def test_row_slice_errors_are_the_same_on_every_path(load, bounds, exc, message, check, threads):
    v = load("vemsora")
    indptr, indices, data, n_rows, *_ = make_csr(np.int32, np.float64)
    rows = np.arange(*bounds) if bounds[2] else np.array([], int)
    Bp, ref_j, _ = gather_reference(indptr, indices, data, np.clip(rows, 0, n_rows - 1))
    Bj, Bx = Guarded(len(ref_j), np.int32), Guarded(len(ref_j), np.float64)
    fn = v.csr_row_slice_check if check else v.csr_row_slice
    with pytest.raises(exc) as err:
        fn(*bounds, indptr, indices, words(data), Bp, Bj.array, words(Bx.array), threads)
    assert str(err.value) == message
    assert Bj.intact() and Bx.intact()


@pytest.mark.parametrize("extreme", [np.iinfo(np.int64).min, np.iinfo(np.int64).max])
@pytest.mark.parametrize("check", [False, True])
@pytest.mark.parametrize("threads", THREADS)
def test_row_slice_refuses_output_offsets_at_the_index_extremes(load, extreme, check, threads):
    """An output offset at the ends of int64 is refused like any other, with nothing written."""
    v = load("vemsora")
    indptr, indices, data, n_rows, *_ = make_csr(np.int64, np.float64)
    rows = np.arange(0, n_rows)
    Bp, ref_j, _ = gather_reference(indptr, indices, data, rows)
    k = next(r for r in range(len(rows) - 1, 0, -1) if Bp[r + 1] > Bp[r])  # a non-empty row after another
    Bp[k] = extreme
    Bj, Bx = Guarded(len(ref_j), np.int64), Guarded(len(ref_j), np.float64)
    fn = v.csr_row_slice_check if check else v.csr_row_slice
    with pytest.raises(ValueError, match=rf"'Bp' does not match the selected rows at output row {k - 1}"):
        fn(0, n_rows, 1, indptr, indices, words(data), Bp, Bj.array, words(Bx.array), threads)
    assert Bj.intact() and Bx.intact()


def test_row_slice_counts_rows_in_64_bits(load):
    v = load("vemsora")
    Ap = np.zeros(11, np.int32)
    Bj = np.empty(0, np.int32)
    Bx = np.empty(0, np.uint32)
    # In 32-bit arithmetic this length would overflow: range() has 2**32 - 1 elements.
    with pytest.raises(ValueError, match="'Bp' has 65536 elements, expected at least 4294967296"):
        v.csr_row_slice_check(-(2**31), 2**31 - 1, 1, Ap, Ap[:0], Bx, np.zeros(2**16, np.int32), Bj, Bx, 1)


# ---------------------------------------------------------------------------------------------
# Dispatch


def test_row_kernels_keys_and_names(load):
    v = load("vemsora")
    keys = list(v.csr_row_index.__signatures__)
    assert keys[0] == "int|int|unsigned int" and keys[-1] == "unsigned long long|long long|unsigned long long"
    assert keys[1] == "int|int|unsigned long long" and keys[2] == "int|long long|unsigned int"
    assert list(v.csr_row_index_check.__signatures__) == keys
    assert v.csr_row_index.__signatures__["int|int|unsigned int"].__name__ == (
        "csr_row_index[const int[::1],const int[::1],const int[::1],const unsigned int[::1],int[::1],int[::1],unsigned int[::1]]"
    )
    assert v.csr_row_index_check.__signatures__["unsigned long long|long long|unsigned long long"].__name__ == (
        "csr_row_index_check[const unsigned long long[::1],const long long[::1],const long long[::1],"
        "const unsigned long long[::1],long long[::1],long long[::1],unsigned long long[::1]]"
    )
    assert list(v.csr_row_slice.__signatures__) == [
        "int|unsigned int", "int|unsigned long long", "long long|unsigned int", "long long|unsigned long long"]
    assert v.csr_row_slice_check.__signatures__["long long|unsigned int"].__name__ == (
        "csr_row_slice_check[const long long[::1],const long long[::1],const unsigned int[::1],long long[::1],long long[::1],unsigned int[::1]]"
    )
    assert list(v.check_bounds_only.__signatures__) == ["unsigned int", "unsigned long long"]
    assert v.check_bounds_only.__signatures__["unsigned int"].__name__ == "check_bounds_only[const unsigned int[::1]]"
    assert v.check_bounds_and_negative_indices.__signatures__["long long"].__name__ == (
        "check_bounds_and_negative_indices[const long long[::1],long long]")
    assert v.check_bounds_and_wrap_around.__signatures__["int"].__name__ == "check_bounds_and_wrap_around[int[::1],int]"
    assert v.wrap_around.__signatures__["long long"].__name__ == "wrap_around[long long[::1],long long]"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v: v.csr_row_index(1, Bp=None), "Expected at least 9 arguments, got 1"),
        (lambda v: v.csr_row_slice(0, 1, 1), "Expected at least 10 arguments, got 3"),
        (lambda v: v.wrap_around(length=3, num_threads=1), "Expected at least 3 arguments, got 0"),
        (lambda v: v.check_bounds_only(np.zeros(2, np.int32), 1, 1), "No matching signature found"),
        (lambda v: v.csr_row_index(1, np.zeros(1, np.int16), np.zeros(2, np.int32), np.zeros(1, np.int32),
                                   np.zeros(1, np.uint32), np.zeros(2, np.int32), np.zeros(1, np.int32),
                                   np.zeros(1, np.uint32), 1), "Function call with ambiguous argument types"),
        (lambda v: v.csr_row_index(1, np.zeros(1, np.int32), np.zeros(2, np.int32), np.zeros(1, np.int64),
                                   np.zeros(1, np.uint32), np.zeros(2, np.int32), np.zeros(1, np.int32),
                                   np.zeros(1, np.uint32), 1), "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (lambda v: v.csr_row_slice(0, 1, 1, np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1, np.uint32),
                                   np.zeros(2, np.int32), np.zeros(1, np.int32), np.zeros(1, np.uint32), -1),
         "can't convert negative value to unsigned int"),
    ],
)
def test_row_kernel_dispatch_and_argument_errors(load, call, message):
    v = load("vemsora")
    with pytest.raises((TypeError, ValueError, OverflowError)) as err:
        call(v)
    assert str(err.value) == message


def test_read_only_outputs_are_refused_before_anything_is_written(load):
    v = load("vemsora")
    x = np.array([-1, 2], np.int64)
    x.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        v.wrap_around(x, 3, 1)
    assert x[0] == -1
    # Read-only inputs are fine.
    assert v.check_bounds_and_negative_indices(x, 3, 1) == (False, True)


# ---------------------------------------------------------------------------------------------
# Signals


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("threads", [1, 2])
def test_a_signal_handler_stops_a_long_row_gather(load, threads):
    """A raising handler ends the copy at a check after some rows, on either path."""
    import signal

    v = load("vemsora")
    if not hasattr(signal, "setitimer"):
        pytest.skip("no interval timer")
    n_rows, per_row = 400_000, 4
    Ap = np.arange(0, (n_rows + 1) * per_row, per_row, dtype=np.int64)
    Aj = np.tile(np.arange(per_row, dtype=np.int64), n_rows)
    Ax = np.ones(len(Aj), np.uint64)
    rows = np.tile(np.arange(n_rows), 10)
    Bp = np.arange(0, (len(rows) + 1) * per_row, per_row, dtype=np.int64)

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(20):
            Bj = np.full(Bp[-1], -1, np.int64)
            Bx = np.zeros(Bp[-1], np.uint64)
            signal.setitimer(signal.ITIMER_REAL, 0.005)
            try:
                v.csr_row_index(len(rows), rows, Ap, Aj, Ax, Bp, Bj, Bx, threads)
            except Interrupted:
                signal.setitimer(signal.ITIMER_REAL, 0)
                if Bx[0] == 1:  # raised inside the call, not before it
                    assert Bx[-1] == 0  # the rest was never copied
                    assert (Bx == 1).sum() % (8192 * per_row) == 0 or threads > 1
                    return
            else:
                signal.setitimer(signal.ITIMER_REAL, 0)
        pytest.skip("the timer never fired during a call")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
