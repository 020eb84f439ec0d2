"""vorrik's compact copy of a sparse matrix (16-bit column offsets within segments, 8-bit value
codes): its row products must have the bits of the products over the original arrays."""

import zlib

import numpy as np
import pytest
import scipy.sparse as sp

INDEX_TYPES = [np.int32, np.int64]
SEGMENT = 1 << 16


@pytest.fixture
def probe(load_probe):
    return load_probe("_vorrik_probe")


def csr(rows, index_type):
    """CSR arrays from a list of (columns, values) per row, in the order given."""
    indptr = np.zeros(len(rows) + 1, np.int64)
    indptr[1:] = np.cumsum([len(c) for c, _ in rows])
    cols = np.concatenate([np.asarray(c, np.int64) for c, _ in rows]) if rows else np.zeros(0, np.int64)
    vals = np.concatenate([np.asarray(v, np.float32) for _, v in rows]) if rows else np.zeros(0, np.float32)
    return vals.astype(np.float32), cols.astype(index_type), indptr.astype(index_type)


def counts_rows(rng, n_rows, n_cols, density=0.3):
    rows = []
    for _ in range(n_rows):
        cols = np.flatnonzero(rng.random(n_cols) < density)
        rows.append((cols, rng.poisson(2.0, len(cols)) + 1.0))
    return rows


def distinct_rows(rng, n_rows, n_cols, per_row):
    """Rows of `per_row` values that no other row shares."""
    rows = []
    for r in range(n_rows):
        cols = np.sort(rng.choice(n_cols, per_row, replace=False))
        rows.append((cols, r * 1000.0 + np.arange(per_row) + 0.5))
    return rows


def wide_rows(rng, n_rows, n_cols, per_row):
    """Sorted rows over many columns, crowded around the segment boundaries so that groups of
    eight entries and the tails of rows straddle them; some rows skip whole segments."""
    rows = []
    for r in range(n_rows):
        near = np.concatenate([np.arange(b - 12, b + 12) for b in range(SEGMENT, n_cols, SEGMENT)])
        pool = np.unique(np.concatenate([near[near < n_cols], rng.choice(n_cols, per_row, replace=False)]))
        if r % 5 == 1:
            pool = pool[pool >= 2 * SEGMENT]  # only the last segment
        if r % 5 == 2:
            pool = pool[(pool < SEGMENT) | (pool >= 2 * SEGMENT)]  # a segment skipped
        take = np.sort(rng.choice(pool, min(len(pool), per_row + r % 9), replace=False))
        rows.append((take, rng.integers(1, 6, len(take)).astype(np.float32)))
    rows.append((np.zeros(0), np.zeros(0)))  # an empty row
    return rows


def shuffled(rng, rows, every):
    out = []
    for r, (c, v) in enumerate(rows):
        if r % every == 0 and len(c) > 1:
            order = rng.permutation(len(c))
            if np.all(order[1:] > order[:-1]):  # a permutation that left the row sorted
                order = order[::-1]
            c, v = np.asarray(c)[order], np.asarray(v)[order]
        out.append((c, v))
    return out


def case(name, rng):
    if name == "counts":
        return counts_rows(rng, 300, 50), 50
    if name == "runs restart":  # two rows fit a run of 256 values, so runs keep restarting
        return distinct_rows(rng, 40, 400, 100) + counts_rows(rng, 30, 400), 400
    if name == "more than 256 values":
        return distinct_rows(rng, 10, 1000, 300) + counts_rows(rng, 10, 1000) + distinct_rows(rng, 5, 1000, 257), 1000
    if name == "segments":
        return wide_rows(rng, 40, 3 * SEGMENT - 100, 60), 3 * SEGMENT - 100
    if name == "unsorted across segments":
        return shuffled(rng, wide_rows(rng, 30, 2 * SEGMENT + 5, 50), 3), 2 * SEGMENT + 5
    if name == "unsorted in one segment":
        return shuffled(rng, counts_rows(rng, 100, 300), 2), 300
    if name == "signed zeros and NaN":
        rows = []
        for r in range(40):
            cols = np.sort(rng.choice(64, 20, replace=False))
            vals = rng.choice(np.array([0.0, -0.0, 1.0, np.nan, -2.5], np.float32), 20)
            rows.append((cols, vals))
        return rows, 64
    raise KeyError(name)


CASES = ["counts", "runs restart", "more than 256 values", "segments", "unsorted across segments",
         "unsorted in one segment", "signed zeros and NaN"]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("name", CASES)
def test_compact_products_keep_the_bits(probe, name, index_type):
    rng = np.random.default_rng(zlib.crc32(name.encode()))  # hash() of a str changes per process
    rows, n_cols = case(name, rng)
    data, indices, indptr = csr(rows, index_type)
    x = rng.standard_normal(n_cols).astype(np.float32)
    if name == "signed zeros and NaN":
        x[::7] = -0.0
    plain = np.full(len(rows), np.inf, np.float32)
    compact = np.full(len(rows), -np.inf, np.float32)
    original, narrow, coded, segments = probe.row_products(data, indices, indptr, n_cols, x, plain, compact, 3)
    assert compact.tobytes() == plain.tobytes()
    assert original + narrow + coded == len(rows)
    if name != "signed zeros and NaN":
        X = sp.csr_matrix((data.astype(np.float64), indices.astype(np.int64), indptr.astype(np.int64)),
                          shape=(len(rows), n_cols))
        np.testing.assert_allclose(plain, X @ x.astype(np.float64), rtol=1e-4, atol=1e-3)
    # Each case reaches the form it is about.
    expected = {
        "counts": lambda: coded == len(rows) and segments == 1,
        "runs restart": lambda: coded == len(rows),
        "more than 256 values": lambda: narrow == 15 and coded == 10,
        "segments": lambda: segments == 3 and coded == len(rows),
        "unsorted across segments": lambda: segments == 3 and original == 10 and coded == len(rows) - 10,
        "unsorted in one segment": lambda: coded == len(rows),
        "signed zeros and NaN": lambda: coded == len(rows),
    }[name]
    assert expected(), (original, narrow, coded, segments)


def test_entries_starting_past_the_array_start_and_no_copy_for_sparse_rows(probe):
    """Row pointers that start inside the arrays; and a matrix whose segment table would cost
    more than the entries it narrows gets no copy (the products read the original)."""
    rng = np.random.default_rng(3)
    data, indices, indptr = csr(counts_rows(rng, 50, 40), np.int32)
    data = np.concatenate([np.full(5, 9.0, np.float32), data])
    indices = np.concatenate([np.full(5, 10**6, np.int32), indices])  # never read
    indptr = indptr + 5
    x = rng.standard_normal(40).astype(np.float32)
    plain, compact = np.empty(50, np.float32), np.empty(50, np.float32)
    assert probe.row_products(data, indices, indptr, 40, x, plain, compact, 2)[2] == 50
    assert compact.tobytes() == plain.tobytes()

    rows = [(np.array([r * 7 % (5 * SEGMENT)]), np.array([1.5])) for r in range(100)]
    data, indices, indptr = csr(rows, np.int64)
    x = rng.standard_normal(5 * SEGMENT).astype(np.float32)
    plain, compact = np.empty(100, np.float32), np.empty(100, np.float32)
    assert probe.row_products(data, indices, indptr, 5 * SEGMENT, x, plain, compact, 2) == (100, 0, 0, 0)
    assert compact.tobytes() == plain.tobytes()
