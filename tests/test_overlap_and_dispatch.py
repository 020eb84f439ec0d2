"""Two guarantees of the binding layer that hold for every module: a writable array argument that
shares memory with another array argument is refused before anything is written, and dispatch
answers an element type that fits no variant with "No matching signature found" (quotrel and
vemsora keep the wildcard rule under which an unnamed argument fits every key)."""

import numpy as np
import pytest
import scipy.sparse as sp


def _csr(seed=0, rows=30, cols=20, density=0.3):
    rng = np.random.default_rng(seed)
    M = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    M.data[:] = rng.integers(1, 9, M.nnz)
    M.sort_indices()
    return M


def _tocsc_bi_over_aj(load):
    v = load("vemsora")
    M = _csr()
    Aj = M.indices.copy()
    Bp = np.zeros(M.shape[1] + 1, np.int32)
    return (lambda: v.csr_tocsc(30, 20, M.indptr, Aj, M.data.view(np.uint64), Bp, Aj, np.zeros(M.nnz, np.uint64), 1),
            "Bi", "Aj", [Aj])


def _submatrix_bp_over_ap(load):
    v = load("vemsora")
    M = _csr()
    Ap = M.indptr.copy()
    return (lambda: v.get_csr_submatrix2(30, 20, Ap, M.indices, M.data.view(np.uint64), 4, 20, 2, 9, Ap[:17],
                                         np.zeros(M.nnz, np.int32), np.zeros(M.nnz, np.uint64), 1),
            "Bp", "Ap", [Ap])


def _sort_aj_over_ax(load):
    v = load("vemsora")
    M = _csr()
    Aj = M.indices.copy()
    return (lambda: v.csr_sort_indices(30, M.indptr, Aj, Aj.view(np.uint32), 1), "Aj", "Ax", [Aj])


def _tamsy_output_over_indptr(load):
    t = load("tamsy")
    M = _csr()
    indptr = M.indptr.copy()
    out = indptr.view(np.uint32)
    return (lambda: t.tamsy_metrics_csr(M.data, M.indices, indptr, np.zeros(20, np.uint8), out[:30],
                                        np.zeros(30, np.uint32), np.zeros(30, np.float32), 2),
            "num_counts", "indptr", [indptr])


def _dravik_csc_output_over_indptr(load):
    d = load("dravik")
    C = _csr().tocsc()
    indptr = C.indptr.copy()
    counts = indptr.view(np.uint32)[:20]
    return (lambda: d.gene_mean_and_variance_csc(C.data, C.indices, indptr, None, 30, 20, np.zeros(20, np.float32),
                                                 np.zeros(20, np.float32), counts, 2),
            None, "indptr", [indptr])


def _subset_2d_out_over_input(load):
    q = load("quotrel")
    arr = np.arange(40 * 7, dtype=np.uint32).reshape(40, 7)
    idx = np.array([3, 0, 2], np.int64)
    return (lambda: q.parallel_subset_2d(arr, idx, arr[10:13], 2), "output_arr", "input_arr", [arr])


def _row_slice_bj_over_aj(load):
    v = load("vemsora")
    M = _csr()
    Aj = M.indices.copy()
    return (lambda: v.csr_row_slice(0, 30, 2, M.indptr, Aj, M.data.view(np.uint64), np.zeros(16, np.int32), Aj,
                                    np.zeros(M.nnz, np.uint64), 1),
            "Bj", "Aj", [Aj])


def _bin_count_counts_over_labels(load):
    q = load("quotrel")
    arr = np.zeros(4, np.int32)
    return (lambda: q.bin_count(arr, arr.view(np.uint32), 1), "counts", "arr", [arr])


OVERLAPS = [_tocsc_bi_over_aj, _submatrix_bp_over_ap, _sort_aj_over_ax, _tamsy_output_over_indptr,
            _dravik_csc_output_over_indptr, _subset_2d_out_over_input, _row_slice_bj_over_aj,
            _bin_count_counts_over_labels]


@pytest.mark.parametrize("case", OVERLAPS, ids=lambda f: f.__name__.strip("_"))
def test_overlapping_arguments_are_refused_before_any_write(load, case):
    call, writable, other, arrays = case(load)
    before = [a.copy() for a in arrays]
    with pytest.raises(ValueError, match=r"^Argument '\w+' overlaps argument '\w+' in memory$") as info:
        call()
    names = str(info.value)
    if writable is not None:
        assert f"'{writable}'" in names
    assert f"'{other}'" in names
    for a, b in zip(arrays, before):
        np.testing.assert_array_equal(a, b)


def test_disjoint_views_of_one_buffer_are_accepted(load):
    q = load("quotrel")
    buf = np.zeros(8, np.int32)
    buf[:4] = [0, 1, 1, 3]
    labels, counts = buf[:4], buf[4:].view(np.uint32)
    q.bin_count(labels, counts, 1)
    np.testing.assert_array_equal(counts, np.bincount(labels, minlength=4))


def test_an_empty_array_overlaps_nothing(load):
    q = load("quotrel")
    arr = np.zeros(4, np.int32)
    q.bin_count(arr[:0], arr.view(np.uint32), 1)
    np.testing.assert_array_equal(arr, 0)


DISPATCH = [
    # modules named by element type: an element type that is no candidate fits no signature
    ("selvane", lambda m: m.calc_selvane(np.ones((3, 4), np.int8), 0.3, 0.05, -1e10, 0, np.zeros(3, np.float32),
                                         np.ones(3, np.int64), 1),
     TypeError, "No matching signature found"),
    ("tamsy", lambda m: m.tamsy_metrics_csr(np.ones(2), np.zeros(2, np.int16), np.array([0, 2], np.int16),
                                            np.zeros(3, np.uint8), np.zeros(1, np.uint32), np.zeros(1, np.uint32),
                                            np.zeros(1, np.float32), 1),
     TypeError, "No matching signature found"),
    ("tamsy", lambda m: m.tamsy_metrics_csr(np.ones(2, np.float16), np.zeros(2, np.int32), np.array([0, 2], np.int32),
                                            np.zeros(3, np.uint8), np.zeros(1, np.uint32), np.zeros(1, np.uint32),
                                            np.zeros(1, np.float32), 1),
     TypeError, "No matching signature found"),
    ("tamsy", lambda m: m.tamsy_metrics_csr([1.0, 1.0], np.zeros(2, np.int32), np.array([0, 2], np.int32),
                                            np.zeros(3, np.uint8), np.zeros(1, np.uint32), np.zeros(1, np.uint32),
                                            np.zeros(1, np.float32), 1),
     TypeError, "No matching signature found"),
    # a wrong number of dimensions on a deciding argument reaches the buffer error
    ("tamsy", lambda m: m.tamsy_metrics_csr(np.ones((1, 2)), np.zeros(2, np.int32), np.array([0, 2], np.int32),
                                            np.zeros(3, np.uint8), np.zeros(1, np.uint32), np.zeros(1, np.uint32),
                                            np.zeros(1, np.float32), 1),
     ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("dravik", lambda m: m.gene_mean_and_variance_csr(np.ones(2), np.zeros((2, 1), np.int32), np.array([0, 2]),
                                                      None, 1, 1, np.zeros(1, np.float32), np.zeros(1, np.float32),
                                                      np.zeros(1, np.uint32), 1),
     ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    # quotrel and vemsora: an unnamed argument fits every key of the other generic types
    ("vemsora", lambda m: m.cast(np.zeros(1), np.zeros(1, np.int16), 1),
     TypeError, "Function call with ambiguous argument types"),
    ("quotrel", lambda m: m.bin_count(np.zeros(2, np.int16), np.zeros(2, np.uint32), 1),
     TypeError, "No matching signature found"),
]


@pytest.mark.parametrize("module,call,exc,message", DISPATCH)
def test_dispatch_messages(load, module, call, exc, message):
    with pytest.raises(exc) as info:
        call(load(module))
    assert str(info.value) == message


def test_hstack_output_over_an_array_inside_the_list_is_refused(load):
    import types

    q = load("quotrel")
    out = np.zeros(4, np.int32)
    piece = lambda indices: types.SimpleNamespace(data=np.ones(2, np.uint32), indices=indices,
                                                  indptr=np.array([0, 1, 2], np.int32))
    mats = [piece(np.array([1, 0], np.int32)), piece(out[0:2])]
    with pytest.raises(ValueError, match=r"^Argument 'indices' overlaps argument 'arrays\[1\]\.indices' in memory$"):
        q.csr_hstack(mats, np.array([0, 2], np.int32), np.zeros(4, np.uint32), out, np.zeros(3, np.int32), 2, 1)
    np.testing.assert_array_equal(out, 0)


def test_read_all_datasets_refuses_a_listed_array_over_a_layout_array(load, tmp_path):
    import os

    h5py = pytest.importorskip("h5py")
    p = load("pelmik")
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("fixed", data=np.arange(1, 301, dtype=np.float32))
    with h5py.File(path) as f:
        off = f["fixed"].id.get_offset()
        offset_size, length_size = f.id.get_create_plist().get_sizes()
    U = lambda v: np.asarray(v, np.uint64)
    fixed = np.zeros(300, np.float32)
    bounds = fixed.view(np.uint64)[:3]
    bounds[:] = [0, 0, 0]
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(ValueError, match=r"^Argument 'chunk_thread_boundaries' overlaps argument "
                                             r"'large_fixed_arrays\[0\]' in memory$"):
            p.read_all_datasets(fd, [fixed], U([off]), U([]), U([]), U([]), bounds, U([]), U([]), length_size,
                                offset_size, 2)
    finally:
        os.close(fd)
    np.testing.assert_array_equal(bounds, 0)


def test_misaligned_arrays_are_refused(load):
    q = load("quotrel")
    buf = np.zeros(41, np.uint8)
    out = buf[1:].view(np.uint32)
    assert not out.flags.aligned
    with pytest.raises(ValueError, match="^Argument 'output' is not aligned to its 4-byte elements$"):
        q.getnnz_csr(np.arange(11, dtype=np.int32), out, 1)
    assert not buf.any()
