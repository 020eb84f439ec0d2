"""dravik's row form over many stored entries: runs of small counts and runs with large, negative or
unconvertible values mixed in one call, sums over millions of entries, and ceilings at the edges of
the clip test, each against an exact reference."""

import numpy as np
import pytest
import scipy.sparse as sp

from test_dravik import clipped_formula, exact_sums, formula

VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
M64 = (1 << 64) - 1


@pytest.fixture
def d(load):
    return load("dravik")


def stats_csr(d, X, cells, num_threads):
    G = X.shape[1]
    out = (np.full(G, -7, np.float32), np.full(G, -7, np.float32), np.full(G, 7, np.uint32))
    num_cells = X.shape[0] if cells is None else len(cells)
    d.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, num_cells, G, *out, num_threads)
    return out


def clipped_csr(d, X, clip, cells, num_threads):
    G = X.shape[1]
    out = (np.full(G, -7, np.float32), np.full(G, -7, np.float32))
    num_cells = X.shape[0] if cells is None else len(cells)
    d.clipped_sum_csr(X.data, X.indices, X.indptr, num_cells, G, cells, clip, *out, num_threads)
    return out


def same(a, b):
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


def mixed_matrix(rng, value_type, index_type, n_cells=40, n_genes=120, per_cell=80):
    """Cells of `per_cell` distinct genes (some thousands of entries in all), counts below 50; a few
    stretches of entries then get values that small-count shortcuts cannot take: 2^12 and 2^16
    either side, negative or fractional values, NaN and infinities for floats, huge integers."""
    indices = np.concatenate([np.sort(rng.choice(n_genes, min(per_cell, n_genes), replace=False))
                              for _ in range(n_cells)])
    indptr = np.arange(n_cells + 1) * min(per_cell, n_genes)
    data = rng.integers(0, 50, len(indices)).astype(np.float64)
    specials = [4095, 4096, 65535, 65536, 2**31, 7.0]
    if np.dtype(value_type).kind == "f":
        specials += [np.nan, np.inf, -np.inf, -3.5, 0.75, 2.0**63, 4095.9]
    elif np.dtype(value_type).kind == "i":
        specials += [-1, -(2**31)]
    if np.dtype(value_type).itemsize == 8 and np.dtype(value_type).kind != "f":
        specials += [2**40, 2**62 + 5]
    # Special values in some stretches only, so that other stretches hold small counts alone.
    for start in range(300, len(data), 900):
        data[start + rng.integers(0, 200, 3)] = rng.choice(specials, 3)
    data = (data.astype(np.int64) if np.dtype(value_type).kind in "iu" else data).astype(value_type)
    return sp.csr_matrix((data, indices.astype(index_type), indptr.astype(index_type)), shape=(n_cells, n_genes))


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("value_type", VALUE_TYPES)
def test_small_and_large_counts_mixed(d, value_type, index_type):
    rng = np.random.default_rng(21)
    X = mixed_matrix(rng, value_type, index_type)
    n, G = X.shape
    s, q, cnt = exact_sums(X)
    mean, var = formula(s, q, n)
    cells = rng.integers(0, n, 57).astype(np.int64)
    s2, q2, cnt2 = exact_sums(X, cells.tolist())
    mean2, var2 = formula(s2, q2, len(cells))
    clip = rng.uniform(0, 40, G).astype(np.float32)
    clip[:4] = [4095.0, 4096.0, 65535.5, np.inf]
    with np.errstate(invalid="ignore"):  # 0 clipped counts times an infinite ceiling
        clipped = clipped_formula(X, clip)
        clipped2 = clipped_formula(X, clip, cells.tolist())
    for num_threads in (1, 2, 5):
        got = stats_csr(d, X, None, num_threads)
        assert np.array_equal(got[0], mean) and np.array_equal(got[1], var, equal_nan=True)
        assert np.array_equal(got[2], cnt)
        got = stats_csr(d, X, cells, num_threads)
        assert np.array_equal(got[0], mean2) and np.array_equal(got[1], var2, equal_nan=True)
        assert np.array_equal(got[2], cnt2)
        assert same(clipped_csr(d, X, clip, None, num_threads), clipped)
        assert same(clipped_csr(d, X, clip, cells, num_threads), clipped2)


@pytest.mark.parametrize("value_type", [np.float32, np.int32, np.uint64])
@pytest.mark.parametrize("counts,clip", [
    ([65535, 4095, 3], [70000.0, 4095.0, 2.5]),  # the largest counts below 2^16 and 2^12
    ([4095, 4000, 3], [5000.0, 3999.0, 3.0]),
])
def test_sums_over_millions_of_entries(d, value_type, counts, clip):
    # Three genes take turns over 4.5 million one-entry cells, so each gene's sums pass millions
    # of counts; now and then a count of 70000 comes between them.
    n = 4_500_000
    G = 3
    indices = (np.arange(n) % G).astype(np.int32)
    data = np.array(counts, value_type)[indices]
    data[1::997] = 70000
    X = sp.csr_matrix((data, indices, np.arange(n + 1, dtype=np.int32)), shape=(n, G))
    clip = np.array(clip, np.float32)
    # The reference, exactly, from the number of times each value occurs per gene.
    sums, squares, stored, kept_sum, kept_sq, above = [], [], [], [], [], []
    for g in range(G):
        values, times = np.unique(data[indices == g].astype(np.int64), return_counts=True)
        pairs = list(zip(values.tolist(), times.tolist()))
        inside = [(v, t) for v, t in pairs if not np.float32(v) > clip[g]]
        sums.append(sum(v * t for v, t in pairs) & M64)
        squares.append(sum(v * v * t for v, t in pairs) & M64)
        stored.append(sum(t for _, t in pairs))
        kept_sum.append(sum(v * t for v, t in inside))
        kept_sq.append(sum(v * v * t for v, t in inside))
        above.append(stored[-1] - sum(t for _, t in inside))
    mean, var = formula(sums, squares, n)
    o = np.array(above, np.float64).astype(np.float32)
    expected_clipped = (o * clip + np.array(kept_sum, np.float64).astype(np.float32),
                        (o * clip) * clip + np.array(kept_sq, np.float64).astype(np.float32))
    for num_threads in (1, 3):
        got = stats_csr(d, X, None, num_threads)
        assert np.array_equal(got[0], mean) and np.array_equal(got[1], var)
        assert got[2].tolist() == stored
        assert same(clipped_csr(d, X, clip, None, num_threads), expected_clipped)


def test_clip_test_at_the_edges(d):
    # One gene per ceiling; every gene stores each value many times, in runs of small counts only
    # (first cells) and in runs that also hold values of 2^12 and more (last cells).
    ceilings = np.array([-0.0, 0.0, -0.5, 0.5, 1.0, 2.999, 4094.5, 4095.0, 4095.5, 4096.0, 65535.0,
                         1e9, np.inf, -np.inf, np.nan, -1e30], np.float32)
    small = [0, 1, 2, 3, 4094, 4095]
    large = small + [4096, 65535, 65536, 10**6]
    G = len(ceilings)
    rows = [small] * 40 + [large] * 5
    data, indices, indptr = [], [], [0]
    for values in rows:
        for g in range(G):
            data += values
            indices += [g] * len(values)
        indptr.append(len(data))
    X = sp.csr_matrix((np.array(data, np.float64), np.array(indices, np.int32), np.array(indptr, np.int32)),
                      shape=(len(rows), G))
    small_rows = np.arange(40, dtype=np.int64)
    with np.errstate(invalid="ignore"):  # 0 clipped counts times an infinite or NaN ceiling
        expected = clipped_formula(X, ceilings)
        expected_small = clipped_formula(X, ceilings, small_rows.tolist())
    for num_threads in (1, 2, 4):
        assert same(clipped_csr(d, X, ceilings, None, num_threads), expected)
        assert same(clipped_csr(d, X, ceilings, small_rows, num_threads), expected_small)
    # The rule itself, for a few genes: a ceiling of 4095 keeps 4095 and clips 4096 up.
    dense = X.toarray()[:40]
    got = clipped_csr(d, X, ceilings, small_rows, 1)
    assert got[0][7] == np.float32(dense[:, 7].sum())  # 4095.0: nothing above among small counts
    assert got[0][1] == 0  # ceiling 0: every positive count contributes 0


def test_clipping_often_then_rarely(d):
    # Stretches where most counts are clipped alternate with stretches where almost none are.
    rng = np.random.default_rng(22)
    G = 50
    n = 400
    per_cell = 20
    indices = np.concatenate([np.sort(rng.choice(G, per_cell, replace=False)) for _ in range(n)]).astype(np.int32)
    stretch = (np.arange(n * per_cell) // 700) % 2
    data = np.where(stretch == 1, rng.integers(10, 30, n * per_cell), rng.integers(0, 6, n * per_cell))
    data[rng.integers(0, n * per_cell, 40)] = 100
    X = sp.csr_matrix((data.astype(np.float32), indices, np.arange(n + 1, dtype=np.int32) * per_cell), shape=(n, G))
    clip = rng.uniform(5, 9, G).astype(np.float32)
    expected = clipped_formula(X, clip)
    dense = np.minimum(X.toarray().astype(np.float64), clip)
    for num_threads in (1, 2, 3, 8):
        got = clipped_csr(d, X, clip, None, num_threads)
        assert same(got, expected)
        np.testing.assert_allclose(got[0], dense.sum(0), rtol=1e-6)
        np.testing.assert_allclose(got[1], (dense**2).sum(0), rtol=1e-6)


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("bad", [120, -1, -(2**31)])
def test_index_outside_the_genes_within_a_run_of_small_counts(d, index_type, bad):
    rng = np.random.default_rng(23)
    X = mixed_matrix(rng, np.float32, index_type)
    X.data[:] = 1.0
    X.indices[1234] = bad
    X.indices[2000] = bad
    message = rf"indices\[1234\] = {bad} is out of range for 120 genes"
    for num_threads in (1, 4):
        with pytest.raises(ValueError, match=message):
            stats_csr(d, X, None, num_threads)
        with pytest.raises(ValueError, match=message):
            clipped_csr(d, X, np.ones(120, np.float32), None, num_threads)
