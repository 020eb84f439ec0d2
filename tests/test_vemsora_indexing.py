"""vemsora: CSR to CSC, rectangular submatrices, column and combined indexing.

References are scipy.sparse (`tocsc`, slicing, fancy indexing) and, where SciPy leaves an order
open (the copies of a column selected twice), a direct NumPy construction of the result.
"""

from dataclasses import dataclass

import numpy as np
import pytest
import scipy.sparse as sp

INDEX_TYPES = [np.int32, np.int64]
# Both index types and both value words, each index type with each word across the pairs.
INDEX_WORD = [(np.int32, np.uint64), (np.int64, np.uint32)]
# Serial, even, odd and more shares than there is work.
THREADS = [1, 2, 3, 1000]


@dataclass
class Csr:
    """A CSR matrix as the raw arrays the kernels take (SciPy may change index types)."""

    indptr: np.ndarray
    indices: np.ndarray
    data: np.ndarray
    shape: tuple

    @property
    def nnz(self):
        return int(self.indptr[-1])

    def scipy(self):
        return sp.csr_matrix((self.data.copy(), self.indices.copy(), self.indptr.copy()), shape=self.shape)


def random_csr(n_row, n_col, seed, index=np.int32, word=np.uint32, *, mean_len=6, unsorted=False,
               duplicates=False):
    """Rows of random lengths (about a fifth empty), values random bit patterns (NaNs included)."""
    rng = np.random.default_rng(seed)
    lengths = np.minimum(rng.integers(0, 2 * mean_len + 1, n_row), n_col)
    lengths[rng.random(n_row) < 0.2] = 0
    rows = []
    for length in lengths:
        cols = np.sort(rng.choice(n_col, length, replace=False))
        if duplicates and length:
            cols = np.sort(np.concatenate([cols, rng.choice(cols, 1 + length // 3)]))
        if unsorted:
            rng.shuffle(cols)
        rows.append(cols)
    indices = np.concatenate(rows + [np.zeros(0, np.int64)]).astype(index)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows], dtype=np.int64)]).astype(index)
    info = np.iinfo(word)
    data = rng.integers(0, info.max, len(indices), dtype=word, endpoint=True)
    return Csr(indptr, indices, data, (n_row, n_col))


def assert_csr_equal(got, want):
    """(indptr, indices, data) identical, element for element."""
    for g, w in zip(got, want):
        np.testing.assert_array_equal(np.asarray(g), np.asarray(w))


# --- The Python layer's calls, as it would make them ------------------------------------------


def run_tocsc(v, M, nt):
    n_row, n_col = M.shape
    Bp = np.full(n_col + 1, -3, M.indptr.dtype)
    Bi = np.full(M.nnz, -3, M.indices.dtype)
    Bx = np.zeros(M.nnz, M.data.dtype)
    v.csr_tocsc(n_row, n_col, M.indptr, M.indices, M.data, Bp, Bi, Bx, nt)
    return Bp, Bi, Bx


def run_submatrix(v, M, ir0, ir1, ic0, ic1, nt, *, sorted_rows=False):
    n_row, n_col = M.shape
    Bp = np.full(ir1 - ir0 + 1, -3, M.indptr.dtype)
    count = v.get_csr_submatrix1_sorted if sorted_rows else v.get_csr_submatrix1
    count(n_row, n_col, M.indptr, M.indices, ir0, ir1, ic0, ic1, Bp, nt)
    Bj = np.full(Bp[-1], -3, M.indices.dtype)
    Bx = np.zeros(Bp[-1], M.data.dtype)
    fill = v.get_csr_submatrix2_sorted if sorted_rows else v.get_csr_submatrix2
    fill(n_row, n_col, M.indptr, M.indices, M.data, ir0, ir1, ic0, ic1, Bp, Bj, Bx, nt)
    return Bp, Bj, Bx


def column_order(cols):
    """Output column numbers grouped by source column, each group in increasing order."""
    return np.argsort(cols, kind="stable").astype(np.int64)


def run_column_index(v, M, cols, nt):
    n_row, n_col = M.shape
    col_offsets = np.full(n_col, -3, M.indptr.dtype)
    Bp = np.full(n_row + 1, -3, M.indptr.dtype)
    v.csr_column_index1(len(cols), cols, n_row, n_col, M.indptr, M.indices, col_offsets, Bp, nt)
    Bj = np.full(Bp[-1], -3, M.indices.dtype)
    Bx = np.zeros(Bp[-1], M.data.dtype)
    v.csr_column_index2(column_order(cols), col_offsets, M.nnz, M.indptr, M.indices, M.data, Bp, Bj, Bx, nt)
    return Bp, Bj, Bx, col_offsets


def run_outer_index(v, M, rows, cols, nt):
    n_col = M.shape[1]
    col_offsets = np.full(n_col, -3, M.indptr.dtype)
    Bp = np.full(len(rows) + 1, -3, M.indptr.dtype)
    v.csr_outer_index1(rows, cols, n_col, M.indptr, M.indices, col_offsets, Bp, nt)
    Bj = np.full(Bp[-1], -3, M.indices.dtype)
    Bx = np.zeros(Bp[-1], M.data.dtype)
    v.csr_outer_index2(rows, column_order(cols), col_offsets, Bp[-1], M.indptr, M.indices, M.data, Bp, Bj, Bx,
                       nt)
    return Bp, Bj, Bx, col_offsets


def reference_select(M, rows, cols):
    """Rows `rows` and columns `cols` of M: each stored entry in stored order, once per selection
    of its column, the copies in increasing output column order."""
    positions = {}
    for k, c in enumerate(np.asarray(cols).tolist()):
        positions.setdefault(c, []).append(k)
    indptr, indices, data = [0], [], []
    for r in np.asarray(rows).tolist():
        for j in range(M.indptr[r], M.indptr[r + 1]):
            for k in positions.get(int(M.indices[j]), []):
                indices.append(k)
                data.append(M.data[j])
        indptr.append(len(indices))
    return np.array(indptr), np.array(indices, dtype=np.int64), np.array(data, dtype=M.data.dtype)


def rows_as_multisets(indptr, indices, data):
    out = []
    for i in range(len(indptr) - 1):
        s = slice(indptr[i], indptr[i + 1])
        order = np.lexsort((data[s], indices[s]))
        out.append((indices[s][order].tolist(), data[s][order].tolist()))
    return out


def assert_same_as_scipy_up_to_copy_order(got, S):
    """SciPy's own fancy indexing orders the copies of a repeated column arbitrarily; compare rows
    as multisets of (column, value)."""
    S = S.tocsr()
    np.testing.assert_array_equal(got[0], S.indptr)
    assert rows_as_multisets(*got[:3]) == rows_as_multisets(S.indptr, S.indices, S.data)


# --- CSR to CSC --------------------------------------------------------------------------------


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("index,word", INDEX_WORD, ids=["int32-uint64", "int64-uint32"])
@pytest.mark.parametrize("layout", ["sorted", "unsorted", "duplicates"])
def test_tocsc_matches_scipy(load, index, word, nt, layout):
    v = load("vemsora")
    M = random_csr(97, 31, seed=1, index=index, word=word, unsorted=layout != "sorted",
                   duplicates=layout == "duplicates")
    C = M.scipy().tocsc()
    assert_csr_equal(run_tocsc(v, M, nt), (C.indptr, C.indices, C.data))


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("index,word", INDEX_WORD, ids=["int32-uint64", "int64-uint32"])
@pytest.mark.parametrize("layout", ["sorted", "duplicates", "one-row-unsorted", "unsorted"])
def test_tocsc_many_columns_matches_scipy(load, index, word, nt, layout):
    # More columns than a cache-sized block of the scatter: sorted rows go through the columns in
    # several blocks, a share with an unsorted row scatters its rows whole.
    v = load("vemsora")
    M = random_csr(150, 40_000, seed=5, index=index, word=word, mean_len=80, unsorted=layout == "unsorted",
                   duplicates=layout == "duplicates")
    if layout == "one-row-unsorted":
        r = int(np.argmax(np.diff(M.indptr)))
        M.indices[M.indptr[r]:M.indptr[r + 1]] = M.indices[M.indptr[r]:M.indptr[r + 1]][::-1].copy()
    # A row whose entries all lie in the last columns, and one that starts in the first column.
    lengths = np.diff(M.indptr)
    last, first = np.flatnonzero(lengths >= 2)[:2]
    M.indices[M.indptr[last]:M.indptr[last + 1]] = np.arange(40_000 - lengths[last], 40_000)
    M.indices[M.indptr[first]] = 0
    C = M.scipy().tocsc()
    assert_csr_equal(run_tocsc(v, M, nt), (C.indptr, C.indices, C.data))


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize(
    "shape,nnz_rows",
    [((0, 5), []), ((4, 0), []), ((5, 6), []), ((1, 6), [0]), ((6, 3), [5]), ((3, 1), [0, 1, 2])],
    ids=["no-rows", "no-columns", "no-entries", "one-row", "only-last-row", "one-column"],
)
def test_tocsc_edge_shapes(load, shape, nnz_rows, nt):
    v = load("vemsora")
    n_row, n_col = shape
    counts = np.zeros(n_row, np.int64)
    counts[nnz_rows] = n_col
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    indices = np.concatenate([np.arange(n_col)] * len(nnz_rows) + [np.zeros(0, np.int64)]).astype(np.int32)
    data = np.arange(len(indices), dtype=np.uint32) + 1
    M = Csr(indptr, indices, data, shape)
    C = M.scipy().tocsc()
    assert_csr_equal(run_tocsc(v, M, nt), (C.indptr, C.indices, C.data))


def test_tocsc_copies_float_bit_patterns(load):
    v = load("vemsora")
    values = np.array([np.nan, -0.0, np.inf, 1e-310, -np.nan, 3.5])
    bits = values.view(np.uint64).copy()
    bits[0] |= 0x5  # a NaN payload
    M = Csr(np.array([0, 2, 4, 6], np.int64), np.array([1, 0, 2, 1, 0, 2], np.int64), bits, (3, 3))
    for nt in (1, 3):
        _, _, Bx = run_tocsc(v, M, nt)
        C = sp.csr_matrix((bits, M.indices, M.indptr), shape=(3, 3)).tocsc()
        np.testing.assert_array_equal(Bx, C.data)


# --- Rectangular submatrix ---------------------------------------------------------------------

WINDOWS = [
    (10, 60, 5, 25),  # interior
    (0, 80, 0, 40),  # everything
    (79, 80, 0, 40),  # the last row alone
    (30, 30, 0, 40),  # no rows
    (0, 80, 17, 18),  # a single column
    (0, 80, 20, 20),  # no columns
    (0, 80, 30, 10),  # ic1 < ic0
    (5, 75, -7, 12),  # window starting before column 0
]


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("index,word", INDEX_WORD, ids=["int32-uint64", "int64-uint32"])
@pytest.mark.parametrize("window", WINDOWS)
def test_submatrix_matches_scipy_slicing(load, index, word, nt, window):
    v = load("vemsora")
    ir0, ir1, ic0, ic1 = window
    M = random_csr(80, 40, seed=2, index=index, word=word, unsorted=True, duplicates=True)
    got = run_submatrix(v, M, ir0, ir1, ic0, ic1, nt)
    S = M.scipy()[ir0:ir1, max(ic0, 0):max(ic1, ic0, 0)]
    if ic0 < 0:  # SciPy clips the window to the matrix; the kernel numbers columns from ic0
        S = sp.hstack([sp.csr_matrix((ir1 - ir0, -ic0), dtype=S.dtype), S], format="csr")
    assert_csr_equal(got, (S.indptr, S.indices, S.data))


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("index", INDEX_TYPES)
@pytest.mark.parametrize("window", WINDOWS)
def test_submatrix_bisection_matches_scan_on_sorted_rows(load, index, nt, window):
    v = load("vemsora")
    M = random_csr(80, 40, seed=3, index=index, duplicates=True)  # sorted, with repeats
    ir0, ir1, ic0, ic1 = window
    S = M.scipy()[ir0:ir1, :]
    keep = (S.indices >= ic0) & (S.indices < ic1)
    Bp = np.concatenate([[0], np.cumsum(keep)])[S.indptr]
    want = (Bp, S.indices[keep] - ic0, S.data[keep])
    assert_csr_equal(run_submatrix(v, M, ir0, ir1, ic0, ic1, nt, sorted_rows=True), want)


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("layout", ["sorted", "unsorted", "duplicates"])
def test_submatrix_check_reports_the_order_of_the_selected_rows(load, layout, nt):
    v = load("vemsora")
    M = random_csr(60, 30, seed=4, index=np.int64, unsorted=layout == "unsorted",
                   duplicates=layout == "duplicates")
    ir0, ir1 = 7, 50
    Bp = np.empty(ir1 - ir0 + 1, np.int64)
    flags = v.get_csr_submatrix1_check(60, 30, M.indptr, M.indices, ir0, ir1, 3, 20, Bp, nt)
    rows = M.scipy()[ir0:ir1, :]  # a fresh matrix, so SciPy checks rather than remembers
    fresh = sp.csr_matrix((rows.data, rows.indices, rows.indptr), shape=rows.shape)
    assert flags == (fresh.has_canonical_format, fresh.has_sorted_indices)
    assert_csr_equal([Bp], [M.scipy()[ir0:ir1, 3:20].indptr])


def test_submatrix_check_flags_ignore_the_window_and_unselected_rows(load):
    v = load("vemsora")
    # Row 0 (unselected) is disordered; row 1 repeats a column outside the window; row 2 ends
    # above where row 3 starts (rows are compared only within themselves).
    indptr = np.array([0, 2, 4, 6, 8], np.int32)
    indices = np.array([5, 1, 7, 7, 0, 9, 2, 3], np.int32)
    Bp = np.empty(4, np.int32)
    assert v.get_csr_submatrix1_check(4, 10, indptr, indices, 1, 4, 0, 3, Bp, 1) == (False, True)
    assert v.get_csr_submatrix1_check(4, 10, indptr, indices, 2, 4, 0, 3, Bp[:3], 2) == (True, True)
    assert v.get_csr_submatrix1_check(4, 10, indptr, indices, 0, 2, 0, 3, Bp[:3], 2) == (False, False)


def test_submatrix_leaves_what_lies_beyond_the_result(load):
    v = load("vemsora")
    M = random_csr(30, 20, seed=5)
    S = M.scipy()[4:20, 2:9]
    for nt in (1, 3):
        Bp = np.full(20, -3, np.int32)
        v.get_csr_submatrix1(30, 20, M.indptr, M.indices, 4, 20, 2, 9, Bp, nt)
        Bj = np.full(S.nnz + 5, -3, np.int32)
        Bx = np.zeros(S.nnz + 5, np.uint32)
        v.get_csr_submatrix2(30, 20, M.indptr, M.indices, M.data, 4, 20, 2, 9, Bp, Bj, Bx, nt)
        np.testing.assert_array_equal(Bp[:17], S.indptr)
        assert (Bp[17:] == -3).all() and (Bj[S.nnz:] == -3).all() and (Bx[S.nnz:] == 0).all()


# --- Column indexing ---------------------------------------------------------------------------

COLUMN_SELECTIONS = {
    "repeated-unsorted": lambda n, rng: rng.integers(0, n, 2 * n),
    "all-in-order": lambda n, rng: np.arange(n),
    "reversed": lambda n, rng: np.arange(n)[::-1].copy(),
    "single": lambda n, rng: np.array([n // 2]),
    "one-repeated": lambda n, rng: np.full(5, 3),
    "empty": lambda n, rng: np.zeros(0, np.int64),
}


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("index,word", INDEX_WORD, ids=["int32-uint64", "int64-uint32"])
@pytest.mark.parametrize("selection", list(COLUMN_SELECTIONS))
def test_column_index_matches_scipy(load, index, word, nt, selection):
    v = load("vemsora")
    M = random_csr(70, 25, seed=6, index=index, word=word, unsorted=True, duplicates=True)
    cols = COLUMN_SELECTIONS[selection](25, np.random.default_rng(7))
    got = run_column_index(v, M, cols, nt)
    assert_csr_equal(got[:3], reference_select(M, np.arange(70), cols))
    assert_same_as_scipy_up_to_copy_order(got, M.scipy()[:, cols])
    np.testing.assert_array_equal(got[3], np.cumsum(np.bincount(cols, minlength=25)))


@pytest.mark.parametrize("ctype", [np.int32, np.uint32, np.int64, np.uint64])
def test_column_index_accepts_every_selector_type(load, ctype):
    v = load("vemsora")
    M = random_csr(20, 12, seed=8)
    cols = np.array([11, 0, 4, 4, 7], ctype)
    for nt in (1, 3):
        got = run_column_index(v, M, cols, nt)
        assert_csr_equal(got[:3], reference_select(M, np.arange(20), cols))


def test_column_index_all_columns_in_order_reproduces_the_matrix(load):
    v = load("vemsora")
    M = random_csr(40, 15, seed=9, index=np.int64, word=np.uint64, unsorted=True, duplicates=True)
    for nt in THREADS:
        assert_csr_equal(run_column_index(v, M, np.arange(15), nt)[:3], (M.indptr, M.indices, M.data))


@pytest.mark.parametrize("nt", THREADS)
def test_column_index_of_a_matrix_without_rows(load, nt):
    v = load("vemsora")
    M = Csr(np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, np.uint32), (0, 6))
    Bp, Bj, Bx, col_offsets = run_column_index(v, M, np.array([5, 1, 1]), nt)
    assert Bp.tolist() == [0] and len(Bj) == 0
    assert col_offsets.tolist() == [0, 2, 2, 2, 2, 3]


# --- Combined row and column indexing ----------------------------------------------------------

ROW_SELECTIONS = {
    "repeated-unsorted": lambda n, rng: rng.integers(0, n, 2 * n),
    "all": lambda n, rng: np.arange(n),
    "single": lambda n, rng: np.array([n - 1]),
    "empty": lambda n, rng: np.zeros(0, np.int64),
}


@pytest.mark.parametrize("nt", THREADS)
@pytest.mark.parametrize("index,word", INDEX_WORD, ids=["int32-uint64", "int64-uint32"])
@pytest.mark.parametrize(
    "rsel,csel",
    [("repeated-unsorted", "repeated-unsorted"), ("all", "all-in-order"), ("single", "single"),
     ("all", "one-repeated"), ("empty", "repeated-unsorted"), ("repeated-unsorted", "empty")],
)
def test_outer_index_matches_scipy(load, index, word, nt, rsel, csel):
    v = load("vemsora")
    M = random_csr(45, 20, seed=10, index=index, word=word, unsorted=True, duplicates=True)
    rng = np.random.default_rng(11)
    rows = ROW_SELECTIONS[rsel](45, rng)
    cols = COLUMN_SELECTIONS[csel](20, rng)
    got = run_outer_index(v, M, rows, cols, nt)
    assert_csr_equal(got[:3], reference_select(M, rows, cols))
    if len(rows) and len(cols):
        assert_same_as_scipy_up_to_copy_order(got, M.scipy()[np.ix_(rows, cols)])
    np.testing.assert_array_equal(got[3], np.cumsum(np.bincount(cols, minlength=20)))


@pytest.mark.parametrize("rtype", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("ctype", [np.int32, np.uint64])
def test_outer_index_accepts_every_selector_type(load, rtype, ctype):
    v = load("vemsora")
    M = random_csr(20, 12, seed=12, index=np.int64)
    rows = np.array([19, 0, 3, 3], rtype)
    cols = np.array([11, 0, 4, 4, 7], ctype)
    for nt in (1, 2, 1000):
        assert_csr_equal(run_outer_index(v, M, rows, cols, nt)[:3], reference_select(M, rows, cols))


def test_outer_index_repeated_row_gives_identical_rows(load):
    v = load("vemsora")
    M = random_csr(10, 8, seed=13, duplicates=True)
    r = int(np.argmax(np.diff(M.indptr)))
    Bp, Bj, Bx, _ = run_outer_index(v, M, np.array([r, r]), np.array([0, 1, 2, 3, 4, 5, 6, 7, 3]), 2)
    n = Bp[1]
    assert n > 0 and Bp[2] == 2 * n
    np.testing.assert_array_equal(Bj[:n], Bj[n:])
    np.testing.assert_array_equal(Bx[:n], Bx[n:])


# --- Results too large for 32-bit indices ------------------------------------------------------

# One row of 2^16 entries in column 0, column 0 selected 2^16 times: 2^32 output entries.
BIG = 1 << 16


def test_column_index_overflowing_int32_raises_and_int64_counts(load):
    v = load("vemsora")
    cols = np.zeros(BIG, np.int32)
    for nt in (1, 2):
        Bp = np.empty(2, np.int32)
        with pytest.raises(OverflowError, match=r"^the result has more than 2147483647 stored entries, beyond its "
                                                r"index type$"):
            v.csr_column_index1(BIG, cols, 1, 1, np.array([0, BIG], np.int32), np.zeros(BIG, np.int32),
                                np.empty(1, np.int32), Bp, nt)
        Bp = np.empty(2, np.int64)
        col_offsets = np.empty(1, np.int64)
        v.csr_column_index1(BIG, cols, 1, 1, np.array([0, BIG], np.int64), np.zeros(BIG, np.int64), col_offsets,
                            Bp, nt)
        assert Bp.tolist() == [0, BIG * BIG] and col_offsets.tolist() == [BIG]


def test_outer_index_overflowing_int32_raises(load):
    v = load("vemsora")
    cols = np.zeros(BIG, np.int64)
    for nt in (1, 2):
        with pytest.raises(OverflowError, match=r"^the result has more than 2147483647 stored entries"):
            v.csr_outer_index1(np.array([0, 0]), cols, 1, np.array([0, BIG], np.int32), np.zeros(BIG, np.int32),
                               np.empty(1, np.int32), np.empty(3, np.int32), nt)
    # Spread over rows, each fitting, the running total still overflows.
    Ap = np.array([0, BIG // 2], np.int32)
    with pytest.raises(OverflowError, match=r"^the result has more than 2147483647 stored entries"):
        v.csr_outer_index1(np.zeros(3, np.int32), cols, 1, Ap, np.zeros(BIG // 2, np.int32), np.empty(1, np.int32),
                           np.empty(4, np.int32), 3)


# --- Errors --------------------------------------------------------------------------------------


def small():
    """5 x 4, int32 indices: rows [0 2] [] [1 3] [0] [3]."""
    return Csr(np.array([0, 2, 2, 4, 5, 6], np.int32), np.array([0, 2, 1, 3, 0, 3], np.int32),
               np.arange(1, 7, dtype=np.uint32), (5, 4))


def i32(*x):
    return np.array(x, np.int32)


def empty_like_outputs(n):
    return np.empty(n, np.int32), np.empty(n, np.uint32)


def tocsc_call(Ap=None, Aj=None, n_row=5, n_col=4, Bp_len=5, nnz_out=6):
    M = small()
    Ap = M.indptr if Ap is None else Ap
    Aj = M.indices if Aj is None else Aj
    return lambda v, nt: v.csr_tocsc(n_row, n_col, Ap, Aj, M.data, np.empty(Bp_len, np.int32),
                                     *empty_like_outputs(nnz_out), nt)


def sub1_call(ir0, ir1, ic0=0, ic1=4, Bp_len=None, Ap=None):
    M = small()
    Ap = M.indptr if Ap is None else Ap
    n = max(ir1 - ir0, 0) + 1 if Bp_len is None else Bp_len
    return lambda v, nt: v.get_csr_submatrix1(5, 4, Ap, M.indices, ir0, ir1, ic0, ic1, np.empty(n, np.int32), nt)


def sub2_call(Bp, out=6, ir0=0, ir1=5, ic0=0, ic1=4, sorted_rows=False):
    M = small()
    return lambda v, nt: (v.get_csr_submatrix2_sorted if sorted_rows else v.get_csr_submatrix2)(
        5, 4, M.indptr, M.indices, M.data, ir0, ir1, ic0, ic1, Bp, *empty_like_outputs(out), nt)


def col1_call(cols, n_col=4, Aj=None, Ap=None, n_row=5):
    M = small()
    Ap = M.indptr if Ap is None else Ap
    Aj = M.indices if Aj is None else Aj
    return lambda v, nt: v.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, np.empty(n_col, np.int32),
                                             np.empty(len(Ap), np.int32), nt)


def col2_call(col_order=np.arange(3), col_offsets=i32(1, 1, 2, 3), nnz=6, Bp=i32(0, 2, 2, 3, 4, 6), out=6,
              Aj=None):
    M = small()
    Aj = M.indices if Aj is None else Aj
    return lambda v, nt: v.csr_column_index2(col_order.astype(np.int64), col_offsets, nnz, M.indptr, Aj, M.data,
                                             Bp, *empty_like_outputs(out), nt)


def outer1_call(rows, cols, num_columns=4, Aj=None, Ap=None):
    M = small()
    Ap = M.indptr if Ap is None else Ap
    Aj = M.indices if Aj is None else Aj
    return lambda v, nt: v.csr_outer_index1(rows, cols, num_columns, Ap, Aj, np.empty(num_columns, np.int32),
                                            np.empty(len(rows) + 1, np.int32), nt)


def outer2_call(rows=np.array([2, 0]), col_order=np.arange(3), col_offsets=i32(1, 1, 2, 3), nnz=3,
                Bp=i32(0, 1, 3), out=3):
    M = small()
    return lambda v, nt: v.csr_outer_index2(rows, col_order.astype(np.int64), col_offsets, nnz, M.indptr, M.indices,
                                            M.data, Bp, *empty_like_outputs(out), nt)


ERRORS = {
    # CSR to CSC
    "tocsc-column-too-large": (tocsc_call(Aj=i32(0, 2, 1, 4, 0, 9)), ValueError,
                               "Aj[3] = 4 is out of bounds for a matrix of 4 columns"),
    "tocsc-negative-column": (tocsc_call(Aj=i32(0, 2, 1, 3, -1, 3)), ValueError,
                              "Aj[4] = -1 is out of bounds for a matrix of 4 columns"),
    "tocsc-Ap-length": (tocsc_call(n_row=4), ValueError, "'Ap' has 6 elements, expected 5"),
    "tocsc-Ap-start": (tocsc_call(Ap=i32(1, 2, 2, 4, 5, 6)), ValueError, "'Ap' must start at 0, not 1"),
    "tocsc-Ap-decreasing": (tocsc_call(Ap=i32(0, 2, 1, 4, 5, 6)), ValueError,
                            "'Ap' is not valid at row 1: Ap[1] = 2, Ap[2] = 1, with 6 stored entries"),
    "tocsc-Ap-beyond": (tocsc_call(Ap=i32(0, 2, 2, 4, 5, 7)), ValueError,
                        "'Ap' is not valid at row 4: Ap[4] = 5, Ap[5] = 7, with 6 stored entries"),
    "tocsc-Bp-short": (tocsc_call(Bp_len=4), ValueError, "'Bp' has 4 elements, expected at least 5"),
    "tocsc-Bi-short": (tocsc_call(nnz_out=5), ValueError, "'Bi' has 5 elements, expected at least 6"),
    # Rectangular submatrix
    "sub-rows-reversed": (sub1_call(3, 2), ValueError, "rows [3, 2) are not a range within the 5 rows of 'Ap'"),
    "sub-rows-negative": (sub1_call(-1, 2), ValueError, "rows [-1, 2) are not a range within the 5 rows of 'Ap'"),
    "sub-rows-beyond": (sub1_call(2, 6), ValueError, "rows [2, 6) are not a range within the 5 rows of 'Ap'"),
    "sub-Ap-decreasing": (sub1_call(1, 4, Ap=i32(0, 2, 2, 1, 5, 6)), ValueError,
                          "'Ap' is not valid at row 2: Ap[2] = 2, Ap[3] = 1, with 6 stored entries"),
    "sub-Bp-short": (sub1_call(1, 4, Bp_len=3), ValueError, "'Bp' has 3 elements, expected at least 4"),
    "sub-lowered-column-too-large": (sub1_call(0, 5, ic0=-(2**31), ic1=2**31 - 1), OverflowError,
                                     "Aj[0] = 0 lowered by ic0 = -2147483648 does not fit the index type"),
    "sub2-Bp-other-window": (sub2_call(i32(0, 1, 1, 2, 3, 4)), ValueError,
                             "'Bp' does not match the selected rows at output row 0: Bp[0] = 0, Bp[1] = 1 for a row "
                             "of 2 entries, with room for 6 entries in 'Bj' and 'Bx'"),
    "sub2-Bp-other-window-sorted": (sub2_call(i32(0, 1, 1, 2, 3, 4), sorted_rows=True), ValueError,
                                    "'Bp' does not match the selected rows at output row 0: Bp[0] = 0, Bp[1] = 1 "
                                    "for a row of 2 entries, with room for 6 entries in 'Bj' and 'Bx'"),
    "sub2-Bp-too-few-late": (sub2_call(i32(0, 2, 2, 4, 5, 5)), ValueError,
                             "'Bp' does not match the selected rows at output row 4: Bp[4] = 5, Bp[5] = 5 for a row "
                             "of 1 entries, with room for 6 entries in 'Bj' and 'Bx'"),
    "sub2-Bp-beyond-outputs": (sub2_call(i32(0, 2, 2, 4, 5, 6), out=5), ValueError,
                               "'Bp' is not valid at row 4: Bp[4] = 5, Bp[5] = 6, with 5 stored entries"),
    "sub2-Bp-start": (sub2_call(i32(1, 2, 2, 4, 5, 6)), ValueError, "'Bp' must start at 0, not 1"),
    # Column indexing
    "col1-selector-too-large": (col1_call(i32(0, 3, 4)), ValueError,
                                "col_idxs[2] = 4 is out of bounds for a matrix of 4 columns"),
    "col1-selector-negative": (col1_call(i32(0, -1)), ValueError,
                               "col_idxs[1] = -1 is out of bounds for a matrix of 4 columns"),
    "col1-selector-above-32-bits": (col1_call(np.array([2**32 + 1], np.int64)), ValueError,
                                    "col_idxs[0] = 4294967297 is out of bounds for a matrix of 4 columns"),
    "col1-selector-uint64": (col1_call(np.array([1, 2**64 - 1], np.uint64)), ValueError,
                             "col_idxs[1] = 18446744073709551615 is out of bounds for a matrix of 4 columns"),
    "col1-Aj-too-large": (col1_call(i32(0), Aj=i32(0, 2, 1, 3, 0, 7)), ValueError,
                          "Aj[5] = 7 is out of bounds for a matrix of 4 columns"),
    "col1-Ap-length": (col1_call(i32(0), n_row=3), ValueError, "'Ap' has 6 elements, expected 4"),
    "col2-Aj-too-large": (col2_call(Aj=i32(0, 2, 1, 3, 0, 4)), ValueError,
                          "Aj[5] = 4 is out of bounds for a matrix of 4 columns"),
    "col2-nnz": (col2_call(nnz=5), ValueError, "'nnz' is 5 but 'Ap' ends at 6"),
    "col2-col-order-value": (col2_call(col_order=np.array([0, 3, 1])), ValueError,
                             "col_order[1] = 3 is out of bounds for 3 output columns"),
    "col2-col-offsets-decreasing": (col2_call(col_offsets=i32(1, 0, 2, 3)), ValueError,
                                    "'col_offsets' is not a running count of selections at column 1: "
                                    "col_offsets[1] = 0 after 1, with 3 entries in 'col_order'"),
    "col2-col-offsets-beyond": (col2_call(col_offsets=i32(1, 1, 2, 4)), ValueError,
                                "'col_offsets' is not a running count of selections at column 3: "
                                "col_offsets[3] = 4 after 2, with 3 entries in 'col_order'"),
    "col2-Bp-mismatch": (col2_call(Bp=i32(0, 1, 2, 3, 4, 6)), ValueError,
                         "'Bp' does not match the selected rows at output row 0: Bp[0] = 0, Bp[1] = 1 for a row of 2 "
                         "entries, with room for 6 entries in 'Bj' and 'Bx'"),
    "col2-Bp-mismatch-repeated-column": (col2_call(col_order=np.arange(4), col_offsets=i32(2, 2, 3, 4)), ValueError,
                                         "'Bp' does not match the selected rows at output row 0: Bp[0] = 0, Bp[1] = 2 "
                                         "for a row of 3 entries, with room for 6 entries in 'Bj' and 'Bx'"),
    "col2-outputs-short": (col2_call(out=5), ValueError,
                           "'Bp' is not valid at row 4: Bp[4] = 4, Bp[5] = 6, with 5 stored entries"),
    # Combined indexing
    "outer1-row-too-large": (outer1_call(np.array([0, 5]), i32(1)), ValueError,
                             "row_indices[1] = 5 is out of bounds for a matrix of 5 rows"),
    "outer1-row-negative": (outer1_call(i32(-2), i32(1)), ValueError,
                            "row_indices[0] = -2 is out of bounds for a matrix of 5 rows"),
    "outer1-column-too-large": (outer1_call(i32(0), np.array([3, 4], np.uint32)), ValueError,
                                "col_indices[1] = 4 is out of bounds for a matrix of 4 columns"),
    "outer1-Aj-too-large": (outer1_call(i32(4, 3), i32(1), num_columns=3), ValueError,
                            "Aj[5] = 3 is out of bounds for a matrix of 3 columns"),
    "outer1-Ap-bad-row": (outer1_call(i32(0, 2), i32(1), Ap=i32(0, 2, 2, 9, 5, 6)), ValueError,
                          "'Ap' is not valid at row 2: Ap[2] = 2, Ap[3] = 9, with 6 stored entries"),
    "outer1-Ap-decreasing-row": (outer1_call(i32(3, 2), i32(1), Ap=i32(0, 2, 4, 3, 5, 6)), ValueError,
                                 "'Ap' is not valid at row 2: Ap[2] = 4, Ap[3] = 3, with 6 stored entries"),
    "outer2-row-too-large": (outer2_call(rows=np.array([2, 7])), ValueError,
                             "row_indices[1] = 7 is out of bounds for a matrix of 5 rows"),
    "outer2-nnz": (outer2_call(nnz=2), ValueError, "'nnz' is 2 but 'Bp' ends at 3"),
    "outer2-outputs-short": (outer2_call(out=2), ValueError,
                             "'Bp' is not valid at row 1: Bp[1] = 1, Bp[2] = 3, with 2 stored entries"),
    "outer2-Bp-mismatch": (outer2_call(Bp=i32(0, 2, 3)), ValueError,
                           "'Bp' does not match the selected rows at output row 0: Bp[0] = 0, Bp[1] = 2 for a row of 1 "
                           "entries, with room for 3 entries in 'Bj' and 'Bx'"),
}


@pytest.mark.parametrize("nt", [1, 3])
@pytest.mark.parametrize("case", list(ERRORS))
def test_error_messages(load, case, nt):
    call, exc, message = ERRORS[case]
    with pytest.raises(exc) as info:
        call(load("vemsora"), nt)
    assert str(info.value) == message


@pytest.mark.parametrize("nt", [1, 2, 3, 8])
def test_tocsc_bad_column_is_found_before_writing_and_reported_first(load, nt):
    v = load("vemsora")
    M = random_csr(200, 30, seed=14)
    Aj = M.indices.copy()
    first, last = 5, len(Aj) - 3  # in different shares: the first in storage order is named
    Aj[first], Aj[last] = 30, -4
    Bp = np.full(31, -3, np.int32)
    Bi = np.full(M.nnz, -3, np.int32)
    Bx = np.zeros(M.nnz, np.uint32)
    with pytest.raises(ValueError, match=rf"^Aj\[{first}\] = 30 is out of bounds for a matrix of 30 columns$"):
        v.csr_tocsc(200, 30, M.indptr, Aj, M.data, Bp, Bi, Bx, nt)
    assert (Bp == -3).all() and (Bi == -3).all() and (Bx == 0).all()


@pytest.mark.parametrize("nt", [1, 2, 3, 8])
def test_first_bad_selector_is_named_whatever_the_thread_count(load, nt):
    v = load("vemsora")
    M = random_csr(300, 30, seed=15)
    rows = np.arange(300)
    rows[[40, 250]] = [300, 999]
    with pytest.raises(ValueError, match=r"^row_indices\[40\] = 300 is out of bounds for a matrix of 300 rows$"):
        run_outer_index(v, M, rows, np.array([1, 2]), nt)
    Aj = M.indices.copy()
    Aj[[7, len(Aj) - 2]] = 31
    M.indices = Aj
    with pytest.raises(ValueError, match=r"^Aj\[7\] = 31 is out of bounds"):
        run_column_index(v, M, np.array([1, 2]), nt)


def test_read_only_outputs_are_refused_and_read_only_inputs_accepted(load):
    v = load("vemsora")
    M = small()
    for a in (M.indptr, M.indices, M.data):
        a.setflags(write=False)
    Bp, Bi, Bx = np.empty(5, np.int32), *empty_like_outputs(6)
    v.csr_tocsc(5, 4, M.indptr, M.indices, M.data, Bp, Bi, Bx, 2)
    Bi.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        v.csr_tocsc(5, 4, M.indptr, M.indices, M.data, Bp, Bi, Bx, 2)


# --- Signatures ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "function,key,name",
    [
        ("csr_tocsc", "int|unsigned int",
         "csr_tocsc[const int[::1],const int[::1],const unsigned int[::1],int[::1],int[::1],unsigned int[::1]]"),
        ("get_csr_submatrix1", "int", "get_csr_submatrix1[const int[::1],const int[::1],int,int,int,int,int[::1]]"),
        ("get_csr_submatrix2_sorted", "long long|unsigned long long",
         "get_csr_submatrix2_sorted[const long long[::1],const long long[::1],const unsigned long long[::1],long long,"
         "long long,long long,long long,long long[::1],long long[::1],unsigned long long[::1]]"),
        ("csr_column_index1", "unsigned long long|long long",
         "csr_column_index1[const unsigned long long[::1],const long long[::1],const long long[::1],long long[::1],"
         "long long[::1]]"),
        ("csr_column_index2", "int|unsigned int",
         "csr_column_index2[const int[::1],int,const int[::1],const int[::1],const unsigned int[::1],int[::1],int[::1],"
         "unsigned int[::1]]"),
        ("csr_outer_index1", "int|int|int",
         "csr_outer_index1[const int[::1],const int[::1],const int[::1],const int[::1],int[::1],int[::1]]"),
        ("csr_outer_index2", "int|int|unsigned int",
         "csr_outer_index2[const int[::1],const int[::1],int,const int[::1],const int[::1],const unsigned int[::1],"
         "int[::1],int[::1],unsigned int[::1]]"),
    ],
)
def test_variant_keys_and_names(load, function, key, name):
    table = getattr(load("vemsora"), function).__signatures__
    assert table[key].__name__ == name


@pytest.mark.parametrize(
    "function,first,last,count",
    [
        ("csr_tocsc", "int|unsigned int", "long long|unsigned long long", 4),
        ("get_csr_submatrix1_check", "int", "long long", 2),
        ("csr_column_index1", "int|int", "unsigned long long|long long", 8),
        ("csr_outer_index1", "int|int|int", "unsigned long long|unsigned long long|long long", 32),
        ("csr_outer_index2", "int|int|unsigned int", "unsigned long long|long long|unsigned long long", 16),
    ],
)
def test_signature_tables_in_product_order(load, function, first, last, count):
    keys = list(getattr(load("vemsora"), function).__signatures__)
    assert (keys[0], keys[-1], len(keys)) == (first, last, count)


def test_dispatch_needs_the_deciding_arguments(load):
    v = load("vemsora")
    M = small()
    with pytest.raises(TypeError, match=r"^Expected at least 13 arguments?, got 4$"):
        v.get_csr_submatrix2(5, 4, M.indptr, M.indices)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("sorted_rows", [False, True])
def test_submatrix_wide_window_whose_columns_fit(load, num_threads, sorted_rows):
    # Only a kept column whose lowered index leaves the index type is refused, not a wide window.
    v = load("vemsora")
    M = small()
    ic0, ic1 = -5, 2**31 - 1
    Bp = np.empty(6, np.int32)
    (v.get_csr_submatrix1_sorted if sorted_rows else v.get_csr_submatrix1)(5, 4, M.indptr, M.indices, 0, 5, ic0, ic1,
                                                                           Bp, num_threads)
    Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], M.data.dtype)
    (v.get_csr_submatrix2_sorted if sorted_rows else v.get_csr_submatrix2)(
        5, 4, M.indptr, M.indices, M.data, 0, 5, ic0, ic1, Bp, Bj, Bx, num_threads)
    np.testing.assert_array_equal(Bp, M.indptr)
    np.testing.assert_array_equal(Bj, M.indices + 5)
    np.testing.assert_array_equal(Bx, M.data)
