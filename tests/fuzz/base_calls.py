"""Valid base calls of every exported function, per module: the fuzzer mutates these.

A module joins the fuzzer by adding one entry to BASE_CALLS: function name -> list of Base. A Base's
`build(ctx)` returns the call's arguments in order as (name, value) pairs, built from ctx.rng (a seeded
NumPy generator), so that one seed always gives the same call. Arrays are copied into guarded buffers
by the fuzzer; an array whose address the call receives as a number must come from ctx.buffer(n).
ctx.load(name) imports another module of the same level (for a first pass whose output a second pass
reads); PREPARE[module](workdir) runs once in the parent and its result is ctx.prepared.

Base fields:
  outputs          arrays the function writes (an overlap with any other array must be refused)
  in_place         (written, read) pairs that the function's definition lets share memory
  frozen           arguments the fuzzer must not change in value (raw addresses and their sizes)
  extra_ok         exception types the function defines beyond the general ALLOWED ones
  thread_dependent results may differ with num_threads by definition (no thread-count comparison)
  threads_arg      the thread-count argument, if it is not `num_threads`
"""

import os
import types
from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp


@dataclass
class Base:
    build: object
    outputs: tuple = ()
    in_place: tuple = ()
    frozen: tuple = ()
    extra_ok: tuple = ()
    thread_dependent: bool = False
    threads_arg: str = "num_threads"


def csr(rng, rows=30, cols=20, density=0.3, index=np.int32, value=np.float64):
    """A random count matrix (explicit zeros included), rows in increasing column order."""
    X = sp.random(rows, cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(0, 30, k).astype(np.float64))
    X.sort_indices()
    return (X.data.astype(value), X.indices.astype(index), X.indptr.astype(index), X)


def csc(rng, rows=30, cols=20, density=0.3, index=np.int32, value=np.float64):
    *_, X = csr(rng, rows, cols, density, index, value)
    C = X.tocsc()
    C.sort_indices()
    return C.data.astype(value), C.indices.astype(index), C.indptr.astype(index), C


def pick(rng, seq):
    return seq[int(rng.integers(len(seq)))]


def threads(rng):
    return pick(rng, [1, 2, 3])


# ------------------------------------------------------------------------------------------------
# quotrel

def _bin_count(ctx):
    r = ctx.rng
    return [("arr", r.integers(0, 10, 200).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))),
            ("counts", np.zeros(10, np.uint32)), ("num_threads", threads(r))]


def _weighted_bin_count(ctx):
    r = ctx.rng
    vt = pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64])
    return [("arr", r.integers(0, 8, 150).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))),
            ("weights", (r.random(150) * 10).astype(vt)), ("counts", np.zeros(8, vt)), ("num_threads", threads(r))]


def _concatenate_dense(ctx):
    r = ctx.rng
    dt = pick(r, [np.float32, np.float64, np.int32, np.uint8])
    return [("arrays", [r.integers(0, 100, (int(r.integers(0, 12)), 3)).astype(dt) for _ in range(3)]),
            ("num_threads", threads(r))]


def _concatenate_indptrs(dtype):
    def build(ctx):
        r = ctx.rng
        return [("arrays", [csr(r, int(r.integers(0, 15)), 9, index=dtype)[2] for _ in range(4)]),
                ("num_threads", threads(r))]
    return build


def _csr_hstack(ctx):
    r = ctx.rng
    index, vt, word = pick(r, [(np.int32, np.float32, np.uint32), (np.int32, np.float64, np.uint64),
                               (np.int64, np.int32, np.uint32), (np.int64, np.float64, np.uint64)])
    mats, cols = [], []
    for _ in range(3):
        ncol = int(r.integers(1, 9))
        d, i, p, _ = csr(r, 12, ncol, index=index, value=vt)
        mats.append(types.SimpleNamespace(data=d, indices=i, indptr=p))
        cols.append(ncol)
    offsets = np.concatenate([[0], np.cumsum(cols)[:-1]]).astype(index)
    nnz = sum(int(m.indptr[-1]) for m in mats)
    return [("arrays", mats), ("offsets", offsets), ("data", np.zeros(nnz, word)), ("indices", np.zeros(nnz, index)),
            ("indptr", np.zeros(13, index)), ("num_major", 12), ("num_threads", threads(r))]


def _count_threshold(ctx):
    r = ctx.rng
    d, _, p, _ = csr(r, 25, 15, index=pick(r, [np.int32, np.int64]),
                     value=pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64]))
    return [("data", d), ("indptr", p), ("threshold", int(r.integers(0, 40))), ("output", np.zeros(25, np.uint8)),
            ("num_threads", threads(r))]


def _getnnz(ctx):
    r = ctx.rng
    p = csr(r, 25, 15, index=pick(r, [np.int32, np.int64]))[2]
    return [("indptr", p), ("output", np.zeros(25, np.uint32)), ("num_threads", threads(r))]


def _getnnz_threshold(ctx):
    r = ctx.rng
    p = csr(r, 25, 15, index=pick(r, [np.int32, np.int64]))[2]
    return [("indptr", p), ("threshold", int(r.integers(0, 8))), ("output", np.zeros(25, np.uint8)),
            ("num_threads", threads(r))]


def _greater_than_or_equal(ctx):
    r = ctx.rng
    return [("nnz", r.integers(0, 20, 40).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))),
            ("threshold", int(r.integers(0, 20))), ("output", np.zeros(40, np.uint8)), ("num_threads", threads(r))]


def _has_all_zero_columns(ctx):
    r = ctx.rng
    X = r.integers(0, 3, (6, 5)).astype(pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64]))
    return [("X", X)]


def _subset_1d(ctx):
    r = ctx.rng
    word = pick(r, [np.uint32, np.uint64])
    return [("input_arr", r.integers(0, 2**31, 60).astype(word)),
            ("indices", r.integers(0, 60, 25).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))),
            ("output_arr", np.zeros(25, word)), ("num_threads", threads(r))]


def _subset_2d(ctx):
    r = ctx.rng
    word = pick(r, [np.uint32, np.uint64])
    return [("input_arr", r.integers(0, 2**31, (40, 7)).astype(word)),
            ("indices", r.integers(0, 40, 9).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))),
            ("output_arr", np.zeros((9, 7), word)), ("num_threads", threads(r))]


QUOTREL = {
    "bin_count": [Base(_bin_count, outputs=("counts",))],
    "weighted_bin_count": [Base(_weighted_bin_count, outputs=("counts",), thread_dependent=True)],
    "concatenate_dense": [Base(_concatenate_dense, extra_ok=(AttributeError,))],
    "concatenate_indptrs_int32": [Base(_concatenate_indptrs(np.int32), extra_ok=(AttributeError,))],
    "concatenate_indptrs_int64": [Base(_concatenate_indptrs(np.int64), extra_ok=(AttributeError,))],
    "csr_hstack": [Base(_csr_hstack, outputs=("data", "indices", "indptr"), extra_ok=(AttributeError,))],
    "get_count_at_least_threshold_csr": [Base(_count_threshold, outputs=("output",), thread_dependent=True)],
    "getnnz_csr": [Base(_getnnz, outputs=("output",))],
    "getnnz_at_least_threshold_csr": [Base(_getnnz_threshold, outputs=("output",))],
    "greater_than_or_equal": [Base(_greater_than_or_equal, outputs=("output",))],
    "has_all_zero_columns": [Base(_has_all_zero_columns)],
    "parallel_subset_1d": [Base(_subset_1d, outputs=("output_arr",))],
    "parallel_subset_2d": [Base(_subset_2d, outputs=("output_arr",))],
}


# ------------------------------------------------------------------------------------------------
# vemsora (index arrays int32/int64, values passed as uint32/uint64 words)

def _words(rng, index=None):
    index = index or pick(rng, [np.int32, np.int64])
    word = pick(rng, [np.uint32, np.uint64])
    d, i, p, X = csr(rng, 30, 20, index=index)
    return d.astype(word), i, p, X, index, word


def _bounds(index_types):
    def build(ctx):
        r = ctx.rng
        dt = pick(r, index_types)
        lo = 0 if np.dtype(dt).kind == "u" else -25
        return [("x", r.integers(lo, 25, 50).astype(dt)), ("length", 25), ("num_threads", threads(r))]
    return build


def _canonical(ctx):
    r = ctx.rng
    _, i, p, *_ = csr(r, index=pick(r, [np.int32, np.int64]))
    return [("n_row", 30), ("Ap", p), ("Aj", i), ("num_threads", threads(r))]


def _sort_indices(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    for k in range(30):  # shuffle within rows
        s = slice(p[k], p[k + 1])
        perm = r.permutation(p[k + 1] - p[k])
        i[s], d[s] = i[s][perm], d[s][perm]
    return [("n_row", 30), ("Ap", p), ("Aj", i), ("Ax", d), ("num_threads", threads(r))]


def _cast(ctx):
    r = ctx.rng
    types_ = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
    return [("input", (r.random(40) * 100).astype(pick(r, types_))), ("output", np.zeros(40, pick(r, types_))),
            ("num_threads", threads(r))]


def _eliminate_zeros(ctx):
    r = ctx.rng
    d, i, p, X = csr(r, index=pick(r, [np.int32, np.int64]),
                     value=pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64]))
    return [("n_row", 30), ("n_col", 20), ("Ap", p), ("Aj", i), ("Ax", d)]


def _column_selection(rng):
    return rng.integers(0, 20, int(rng.integers(0, 30)))


def _column_index1(ctx):
    r = ctx.rng
    _, i, p, X = csr(r, index=pick(r, [np.int32, np.int64]))
    cols = _column_selection(r).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))
    return [("n_idx", len(cols)), ("col_idxs", cols), ("n_row", 30), ("n_col", 20), ("Ap", p), ("Aj", i),
            ("col_offsets", np.zeros(20, p.dtype)), ("Bp", np.zeros(31, p.dtype)), ("num_threads", threads(r))]


def _column_index2(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    cols = _column_selection(r).astype(np.int64)
    col_offsets, Bp = np.zeros(20, index), np.zeros(31, index)
    ctx.load("vemsora").csr_column_index1(len(cols), cols, 30, 20, p, i, col_offsets, Bp, 1)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    nnz = int(p[-1])
    return [("col_order", order), ("col_offsets", col_offsets), ("nnz", nnz), ("Ap", p), ("Aj", i), ("Ax", d),
            ("Bp", Bp), ("Bj", np.zeros(int(Bp[-1]), index)), ("Bx", np.zeros(int(Bp[-1]), word)),
            ("num_threads", threads(r))]


def _outer_index1(ctx):
    r = ctx.rng
    _, i, p, X = csr(r, index=pick(r, [np.int32, np.int64]))
    rows = r.integers(0, 30, int(r.integers(0, 12))).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))
    cols = _column_selection(r).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))
    return [("row_indices", rows), ("col_indices", cols), ("num_columns", 20), ("Ap", p), ("Aj", i),
            ("col_offsets", np.zeros(20, p.dtype)), ("Bp", np.zeros(len(rows) + 1, p.dtype)),
            ("num_threads", threads(r))]


def _outer_index2(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    rows = r.integers(0, 30, int(r.integers(0, 12))).astype(np.int64)
    cols = _column_selection(r).astype(np.int64)
    col_offsets, Bp = np.zeros(20, index), np.zeros(len(rows) + 1, index)
    ctx.load("vemsora").csr_outer_index1(rows, cols, 20, p, i, col_offsets, Bp, 1)
    order = np.argsort(cols, kind="stable").astype(np.int64)
    n = int(Bp[-1])
    return [("row_indices", rows), ("col_order", order), ("col_offsets", col_offsets), ("nnz", n), ("Ap", p),
            ("Aj", i), ("Ax", d), ("Bp", Bp), ("Bj", np.zeros(n, index)), ("Bx", np.zeros(n, word)),
            ("num_threads", threads(r))]


def _gathered_pointers(p, rows, index):
    lengths = np.diff(p.astype(np.int64))[rows] if len(rows) else np.zeros(0, np.int64)
    return np.concatenate([[0], np.cumsum(lengths)]).astype(index)


def _row_index(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    rows = r.integers(0, 30, int(r.integers(0, 15)))
    Bp = _gathered_pointers(p, rows, index)
    rows = rows.astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))
    return [("n_row_idx", len(rows)), ("rows", rows), ("Ap", p), ("Aj", i), ("Ax", d), ("Bp", Bp),
            ("Bj", np.zeros(int(Bp[-1]), index)), ("Bx", np.zeros(int(Bp[-1]), word)), ("num_threads", threads(r))]


def _row_slice(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    start, stop, step = pick(r, [(0, 30, 1), (3, 27, 4), (29, -1, -1), (5, -1, -2), (10, 10, 1), (28, 2, -3)])
    rows = np.arange(start, stop, step)
    Bp = _gathered_pointers(p, rows, index)
    return [("start", start), ("stop", stop), ("step", step), ("Ap", p), ("Aj", i), ("Ax", d), ("Bp", Bp),
            ("Bj", np.zeros(int(Bp[-1]), index)), ("Bx", np.zeros(int(Bp[-1]), word)), ("num_threads", threads(r))]


def _submatrix_box(rng):
    ir0 = int(rng.integers(0, 30))
    ic0 = int(rng.integers(0, 20))
    return ir0, int(rng.integers(ir0, 31)), ic0, int(rng.integers(ic0, 21))


def _submatrix1(ctx):
    r = ctx.rng
    _, i, p, X = csr(r, index=pick(r, [np.int32, np.int64]))
    ir0, ir1, ic0, ic1 = _submatrix_box(r)
    return [("n_row", 30), ("n_col", 20), ("Ap", p), ("Aj", i), ("ir0", ir0), ("ir1", ir1), ("ic0", ic0),
            ("ic1", ic1), ("Bp", np.zeros(ir1 - ir0 + 1, p.dtype)), ("num_threads", threads(r))]


def _submatrix2(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    ir0, ir1, ic0, ic1 = _submatrix_box(r)
    S = X[ir0:ir1, ic0:ic1]
    Bp = S.indptr.astype(index)
    return [("n_row", 30), ("n_col", 20), ("Ap", p), ("Aj", i), ("Ax", d), ("ir0", ir0), ("ir1", ir1), ("ic0", ic0),
            ("ic1", ic1), ("Bp", Bp), ("Bj", np.zeros(S.nnz, index)), ("Bx", np.zeros(S.nnz, word)),
            ("num_threads", threads(r))]


def _sampler(value_types):
    def build(ctx):
        r = ctx.rng
        index = pick(r, [np.int32, np.int64])
        d, i, p, X = csr(r, index=index, value=pick(r, value_types))
        n = int(r.integers(0, 40))
        rows = r.integers(0, 30, n).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))
        cols = r.integers(0, 20, n).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64]))
        return [("n_row", 30), ("Ap", p), ("Aj", i), ("Ax", d), ("n_samples", n), ("Bi", rows), ("Bj", cols),
                ("Bx", np.zeros(n, d.dtype)), ("num_threads", threads(r))]
    return build


def _tocsc(ctx):
    r = ctx.rng
    d, i, p, X, index, word = _words(r)
    nnz = int(p[-1])
    return [("n_row", 30), ("n_col", 20), ("Ap", p), ("Aj", i), ("Ax", d), ("Bp", np.zeros(21, index)),
            ("Bi", np.zeros(nnz, index)), ("Bx", np.zeros(nnz, word)), ("num_threads", threads(r))]


ALL_VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
VEMSORA = {
    "cast": [Base(_cast, outputs=("output",))],
    "check_bounds_only": [Base(_bounds([np.uint32, np.uint64]))],
    "check_bounds_and_negative_indices": [Base(_bounds([np.int32, np.int64]))],
    "check_bounds_and_wrap_around": [Base(_bounds([np.int32, np.int64]), outputs=("x",))],
    "wrap_around": [Base(_bounds([np.int32, np.int64]), outputs=("x",))],
    "csr_has_canonical_format": [Base(_canonical)],
    "csr_has_sorted_indices": [Base(_canonical)],
    "csr_sort_indices": [Base(_sort_indices, outputs=("Aj", "Ax"))],
    "csr_eliminate_zeros": [Base(_eliminate_zeros, outputs=("Ap", "Aj", "Ax"))],
    "csr_column_index1": [Base(_column_index1, outputs=("col_offsets", "Bp"))],
    "csr_column_index2": [Base(_column_index2, outputs=("Bj", "Bx"))],
    "csr_outer_index1": [Base(_outer_index1, outputs=("col_offsets", "Bp"))],
    "csr_outer_index2": [Base(_outer_index2, outputs=("Bj", "Bx"))],
    "csr_row_index": [Base(_row_index, outputs=("Bj", "Bx"))],
    "csr_row_index_check": [Base(_row_index, outputs=("Bj", "Bx"))],
    "csr_row_slice": [Base(_row_slice, outputs=("Bj", "Bx"))],
    "csr_row_slice_check": [Base(_row_slice, outputs=("Bj", "Bx"))],
    "get_csr_submatrix1": [Base(_submatrix1, outputs=("Bp",))],
    "get_csr_submatrix1_check": [Base(_submatrix1, outputs=("Bp",))],
    "get_csr_submatrix1_sorted": [Base(_submatrix1, outputs=("Bp",))],
    "get_csr_submatrix2": [Base(_submatrix2, outputs=("Bj", "Bx"))],
    "get_csr_submatrix2_sorted": [Base(_submatrix2, outputs=("Bj", "Bx"))],
    "csr_sample_values": [Base(_sampler(ALL_VALUES), outputs=("Bx",))],
    "csr_sample_values_sorted": [Base(_sampler(ALL_VALUES), outputs=("Bx",))],
    "csr_sample_values_canonical": [Base(_sampler([np.uint32, np.uint64]), outputs=("Bx",))],
    "csr_tocsc": [Base(_tocsc, outputs=("Bp", "Bi", "Bx"))],
}


# ------------------------------------------------------------------------------------------------
# pelmik: one HDF5 file made by h5py in the parent, read through a descriptor opened per case

def prepare_pelmik(workdir):
    import h5py

    path = os.path.join(workdir, "fuzz.h5")
    rng = np.random.default_rng(0)
    with h5py.File(path, "w") as f:
        f.create_dataset("fixed", data=np.arange(300, dtype=np.float32))
        f.create_dataset("fixed2", data=np.arange(77, dtype=np.int64))
        f.create_dataset("chunked", data=rng.integers(0, 99, 1000).astype(np.int32), chunks=(256,))
        s = h5py.string_dtype()
        f.create_dataset("strings", data=np.array([f"s{k}" * (k % 7) for k in range(50)], dtype=object), dtype=s)
        f.create_dataset("strings2", data=np.array(["", "x", "yz" * 300], dtype=object), dtype=s)
    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        ch = f["chunked"]
        chunks = [ch.id.get_chunk_info(k) for k in range(ch.id.get_num_chunks())]
        return {
            "path": path,
            "fixed": [(f[n].id.get_offset(), f[n].shape, f[n].dtype.str) for n in ("fixed", "fixed2")],
            "chunks": [(int(c.byte_offset), int(c.size)) for c in chunks],
            "strings": [(f[n].id.get_offset(), f[n].size) for n in ("strings", "strings2")],
            "sizes": (length_size, offset_size),
        }


def _read_all_datasets(ctx):
    r, info = ctx.rng, ctx.prepared
    fd = os.open(info["path"], os.O_RDONLY)
    ctx.closers.append(lambda: os.close(fd))
    fixed = info["fixed"][:int(r.integers(0, 3))]
    chunks = info["chunks"][:int(r.integers(0, len(info["chunks"]) + 1))]
    strings = info["strings"][:int(r.integers(0, 3))]
    T = threads(r)
    dest = [ctx.buffer(size) for _, size in chunks]
    U = lambda v: np.asarray(v, dtype=np.uint64)  # noqa: E731
    return [("fd", fd), ("large_fixed_arrays", [np.zeros(shape, dt) for _, shape, dt in fixed]),
            ("large_fixed_file_offsets", U([o for o, _, _ in fixed])),
            ("chunk_file_offsets", U([o for o, _ in chunks])), ("chunk_byte_sizes", U([s for _, s in chunks])),
            ("chunk_destinations", U([d.ctypes.data for d in dest])),
            ("chunk_thread_boundaries", U([len(chunks) * t // T for t in range(T + 1)])),
            ("vlen_file_offsets", U([o for o, _ in strings])), ("vlen_num_strings", U([n for _, n in strings])),
            ("length_size", info["sizes"][0]), ("offset_size", info["sizes"][1]), ("num_threads", T)]


PELMIK = {
    # The chunk destinations are raw addresses by design: only their sizes' owner can vouch for them.
    "read_all_datasets": [Base(_read_all_datasets, outputs=("large_fixed_arrays",),
                               frozen=("chunk_destinations", "chunk_byte_sizes", "fd"),
                               extra_ok=(EOFError, OSError), thread_dependent=True)],
}


# ------------------------------------------------------------------------------------------------
# tamsy

def _tamsy(form, what):
    def build(ctx):
        r = ctx.rng
        maker = csr if form == "csr" else csc
        d, i, p, X = maker(r, 30, 20, index=pick(r, [np.int32, np.int64]),
                           value=pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64]))
        mt = (r.random(20) < 0.2).astype(pick(r, [np.uint8, np.bool_, np.int8]))
        head = [("data", d), ("indices", i), ("indptr", p), ("mt_genes", mt)]
        if what == "metrics":
            return head + [("num_counts", np.zeros(30, np.uint32)), ("num_genes_per_cell", np.zeros(30, np.uint32)),
                           ("mito_fraction", np.zeros(30, np.float32)), ("num_threads", threads(r))]
        return head + [("max_mito_fraction", float(r.random())), ("mito_mask", np.zeros(30, np.uint8)),
                       ("num_threads", threads(r))]
    return build


def _malat1(ctx):
    r = ctx.rng
    _, i, p, X = csr(r, 30, 20, index=pick(r, [np.int32, np.int64]))
    return [("indices", i), ("indptr", p), ("MALAT1_index", int(r.integers(0, 20))),
            ("MALAT1_mask", np.zeros(30, np.uint8)), ("num_threads", threads(r))]


TAMSY = {
    "malat1_mask_csr": [Base(_malat1, outputs=("MALAT1_mask",))],
    "malat1_mask_csr_check": [Base(_malat1, outputs=("MALAT1_mask",))],
    "malat1_mask_csr_scan": [Base(_malat1, outputs=("MALAT1_mask",))],
    "mito_mask_csr": [Base(_tamsy("csr", "mask"), outputs=("mito_mask",))],
    "mito_mask_csc": [Base(_tamsy("csc", "mask"), outputs=("mito_mask",))],
    "tamsy_metrics_csr": [Base(_tamsy("csr", "metrics"), outputs=("num_counts", "num_genes_per_cell",
                                                                    "mito_fraction"))],
    "tamsy_metrics_csc": [Base(_tamsy("csc", "metrics"), outputs=("num_counts", "num_genes_per_cell",
                                                                    "mito_fraction"))],
}


# ------------------------------------------------------------------------------------------------
# selvane

def _selvane(ctx):
    r = ctx.rng
    n, g = int(r.integers(2, 6)), int(r.integers(5, 40))
    X = r.integers(0, 50, (n, g)).astype(pick(r, [np.int32, np.uint32, np.int64, np.uint64, np.float32,
                                                   np.float64]))
    lib = X.astype(np.float64).sum(axis=1).astype(pick(r, [np.int64, np.uint64, np.float64])) + 1
    return [("X", X), ("logratio_trim", 0.3), ("sum_trim", 0.05), ("A_cutoff", -1e10),
            ("ref_sample", int(r.integers(0, n))), ("selvane", np.zeros(n, np.float32)), ("library_size", lib),
            ("num_threads", threads(r))]


SELVANE = {"calc_selvane": [Base(_selvane, outputs=("selvane",))]}


# ------------------------------------------------------------------------------------------------
# dravik

def _dravik(form, what):
    def build(ctx):
        r = ctx.rng
        maker = csr if form == "csr" else csc
        d, i, p, X = maker(r, 30, 20, index=pick(r, [np.int32, np.int64]),
                           value=pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64]))
        outs = [("mean", np.zeros(20, np.float32)), ("var", np.zeros(20, np.float32)),
                ("nonzero_count", np.zeros(20, np.uint32))]
        clip = [("clip_val", (r.random(20) * 20).astype(np.float32))]
        sums = [("batch_counts_sum", np.zeros(20, np.float32)), ("squared_batch_counts_sum", np.zeros(20, np.float32))]
        if form == "csr":
            cells = np.sort(r.choice(30, int(r.integers(1, 30)), replace=False)).astype(np.int64) \
                if r.random() < 0.6 else None
            n = len(cells) if cells is not None else 30
            if what == "stats":
                return [("data", d), ("indices", i), ("indptr", p), ("cell_indices", cells), ("num_cells", n),
                        ("num_dataset_genes", 20)] + outs + [("num_threads", threads(r))]
            return [("data", d), ("indices", i), ("indptr", p), ("num_cells", n), ("num_dataset_genes", 20),
                    ("cell_indices", cells)] + clip + sums + [("num_threads", threads(r))]
        mask = (r.random(30) < 0.7).astype(np.uint8) if r.random() < 0.6 else None
        n = int(mask.sum()) if mask is not None else 30
        if what == "stats":
            return [("data", d), ("indices", i), ("indptr", p), ("cell_mask", mask), ("num_cells", n),
                    ("num_dataset_genes", 20)] + outs + [("num_threads", threads(r))]
        return [("data", d), ("indices", i), ("indptr", p), ("cell_mask", mask)] + clip + sums + \
            [("num_threads", threads(r))]
    return build


DRAVIK = {
    "gene_mean_and_variance_csr": [Base(_dravik("csr", "stats"), outputs=("mean", "var", "nonzero_count"))],
    "gene_mean_and_variance_csc": [Base(_dravik("csc", "stats"), outputs=("mean", "var", "nonzero_count"))],
    "clipped_sum_csr": [Base(_dravik("csr", "clip"), outputs=("batch_counts_sum", "squared_batch_counts_sum"))],
    "clipped_sum_csc": [Base(_dravik("csc", "clip"), outputs=("batch_counts_sum", "squared_batch_counts_sum"))],
}


BASE_CALLS = {
    "quotrel": QUOTREL,
    "vemsora": VEMSORA,
    "pelmik": PELMIK,
    "tamsy": TAMSY,
    "selvane": SELVANE,
    "dravik": DRAVIK,
}

PREPARE = {"pelmik": prepare_pelmik}
