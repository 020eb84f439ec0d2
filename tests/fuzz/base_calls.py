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
  zero_threads_refused  a thread count of 0 is refused (bad input, not a thread-count change)
  work_args        arguments that size the work: a huge value makes a long call, not a hang
  partial_on_error after an exception the outputs hold whatever work finished first, which depends on
                   timing and thread count: only the exception is compared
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
    zero_threads_refused: bool = False  # num_threads = 0 is a ValueError, not the default team
    work_args: tuple = ()  # arguments that set the amount of work: a huge value is a long call, not a hang
    partial_on_error: bool = False  # after an error the outputs hold what finished first (timing)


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


# ------------------------------------------------------------------------------------------------
# vorrik: a small standardised PCA (few cells, few iterations)

def _vorrik(mode):
    def build(ctx):
        r = ctx.rng
        index = pick(r, [np.int32, np.int64])
        n, g, k = 40, 12, 3
        _, _, _, X = csr(r, n, g, density=0.4, index=index, value=np.float32)
        X = X.astype(np.float32)
        R = X.tocsr()
        R.sort_indices()
        C = R.tocsc()
        C.sort_indices()
        parts = lambda M: (M.data.astype(np.float32), M.indices.astype(index), M.indptr.astype(index))  # noqa: E731
        if mode == "csr":
            mv, rv, is_csr, T, match = parts(R), parts(R), True, 1, False
        elif mode == "csc":
            mv, rv, is_csr, T, match = parts(C), parts(C), False, 1, False
        else:
            mv, rv, is_csr, T, match = parts(R), parts(C), True, threads(r), True
        return [("data_matvec", mv[0]), ("indices_matvec", mv[1]), ("indptr_matvec", mv[2]),
                ("data_rmatvec", rv[0]), ("indices_rmatvec", rv[1]), ("indptr_rmatvec", rv[2]),
                ("num_cells", n), ("num_genes", g), ("k", k), ("subspace_size", 7), ("tolerance", 1e-4),
                ("max_iterations", 40), ("seed", int(r.integers(0, 100))), ("match_parallel", match),
                ("is_csr", is_csr), ("num_threads", T), ("chunk_size", pick(r, [4, 16, 10**9])),
                ("PCs", np.zeros((n, k), np.float32))]
    return build


VORRIK = {
    # Non-finite or overflowing data make the projected matrix non-finite; LAPACK's refusal of it is
    # raised as RuntimeError ("sgesdd failed with info ..."), never returned as a result.
    # One thread without match_parallel picks the serial form, which reads other layouts: only the
    # parallel form (match_parallel set) promises the same bits for every thread count.
    "irlba": [Base(_vorrik("csr"), outputs=("PCs",), thread_dependent=True, extra_ok=(RuntimeError,)),
              Base(_vorrik("csc"), outputs=("PCs",), thread_dependent=True, extra_ok=(RuntimeError,)),
              Base(_vorrik("parallel"), outputs=("PCs",), extra_ok=(RuntimeError,))],
}


# ------------------------------------------------------------------------------------------------
# harmonize

def _unit(a):
    return (a / np.maximum(np.linalg.norm(a, axis=1, keepdims=True), 1e-12)).astype(np.float32)


def _normalize_rows(ctx):
    r = ctx.rng
    a = r.normal(size=(int(r.integers(0, 25)), int(r.integers(1, 7)))).astype(np.float32)
    return [("arr", a), ("out", np.zeros_like(a)), ("num_threads", threads(r))]


def _label_transfer(ctx):
    r = ctx.rng
    L, R, n, k = int(r.integers(2, 6)), 50, 30, int(r.integers(1, 8))
    return [("neighbors", r.integers(0, R, (n, k)).astype(np.uint32)),
            ("original_cell_type_column", r.integers(0, L, R).astype(np.uint32)), ("num_cell_types", L),
            ("cell_types", np.zeros(n, np.uint32)), ("confidences", np.zeros(n, np.float32)),
            ("next_best_cell_types", np.zeros(n, np.uint32) if r.random() < 0.7 else None),
            ("next_best_confidences", np.zeros(n, np.float32)), ("num_threads", threads(r))]


def _harmony(with_threads):
    def build(ctx):
        r = ctx.rng
        n, P, K, B = 60, 4, 3, int(r.integers(1, 4))
        batches = r.integers(0, B, n).astype(np.uint32)
        X = (r.normal(size=(n, P)) + batches[:, None]).astype(np.float32)
        Z = _unit(X)
        Y = Z[r.choice(n, K, replace=False)].copy()
        args = [("PCs", X), ("Z", Z), ("Y", Y), ("R", np.zeros((n, K), np.float32)), ("batch_labels", batches),
                ("num_batches", B), ("max_iterations", 2), ("max_clustering_iterations", 3),
                ("block_proportion", pick(r, [0.05, 0.3, 1.0])), ("tolerance", 1e-4), ("early_stopping", True),
                ("clustering_tolerance", 1e-5), ("theta", 2.0), ("tau", pick(r, [0.0, 5.0])), ("alpha", 0.2),
                ("sigma", 0.1), ("chunk_size", pick(r, [5, 16, 5000])), ("seed", int(r.integers(0, 100))),
                ("verbose", False)]
        return args + [("num_threads", threads(r))] if with_threads else args
    return build


HARMONIZE = {
    "normalize_rows": [Base(_normalize_rows, outputs=("out",), in_place=(("out", "arr"),))],
    "label_transfer": [Base(_label_transfer, outputs=("cell_types", "confidences", "next_best_cell_types",
                                                       "next_best_confidences"))],
    # A non-finite objective (non-finite or huge PCs, Z, Y) is refused with FloatingPointError.
    "harmony": [Base(_harmony(True), outputs=("Z", "Y", "R"), extra_ok=(FloatingPointError,),
                     zero_threads_refused=True)],
    "harmony_original": [Base(_harmony(False), outputs=("Z", "Y", "R"), extra_ok=(FloatingPointError,))],
}


# ------------------------------------------------------------------------------------------------
# krilo

def _knn_table(rng, n, k, window=6):
    out = np.empty((n, k), np.uint32)
    for i in range(n):
        pool = np.array([c % n for c in range(i - window, i + window + 1) if c % n != i])
        out[i] = rng.choice(pool, k, replace=False)
    return out


def _krilo(ctx):
    r = ctx.rng
    n, k = int(r.integers(1, 30)), int(r.integers(1, 5))
    nb = _knn_table(r, max(n, k + 1), k)[:n] % n if n > k else np.zeros((n, 0), np.uint32)
    nb = nb.astype(np.uint32)
    if r.random() < 0.5:
        full = n + int(r.integers(0, 10))
        fmap = r.permutation(full)[:n].astype(np.int64)
        rows = full
    else:
        fmap, rows = (None if r.random() < 0.5 else np.empty(0, np.int64)), n
    return [("neighbors", nb), ("TAMSYed_to_full_map", fmap), ("indptr", np.zeros(rows + 1, np.int64)),
            ("min_shared_neighbors", int(r.integers(0, 4))), ("neighbors_key", "neighbors"),
            ("num_threads", threads(r))]


KRILO = {"krilo": [Base(_krilo, outputs=("indptr",))]}


# ------------------------------------------------------------------------------------------------
# marobe: a small symmetric graph

def _graph(rng, n, index):
    rows, cols = [], []
    for i in range(n):
        for d in (1, 2, 3):
            if rng.random() < 0.7:
                rows.append(i), cols.append((i + d) % n)
    w = rng.uniform(0.5, 1.5, len(rows))
    W = sp.csr_matrix((w, (rows, cols)), shape=(n, n))
    W = (W + W.T).tocsr()
    W.setdiag(0)
    W.eliminate_zeros()
    W.sort_indices()
    return W.data.astype(np.float32), W.indices.astype(index), W.indptr.astype(index)


def _marobe(multi):
    def build(ctx):
        r = ctx.rng
        n = int(r.integers(4, 40))
        d, i, p = _graph(r, n, pick(r, [np.int32, np.int64]))
        mcs = pick(r, [1, 1, 3])
        nb = _knn_table(r, n, 2, window=3) if mcs > 1 else None
        if multi:
            res = r.uniform(0.1, 3.0, int(r.integers(1, 4))).astype(np.float32)
            return [("data", d), ("indices", i), ("indptr", p), ("neighbors", nb),
                    ("final_communities", np.zeros((len(res), n), np.uint32)),
                    ("num_final_communities", np.zeros(len(res), np.uint32)), ("resolutions", res),
                    ("min_cluster_size", mcs), ("seed", int(r.integers(0, 100))), ("num_threads", threads(r))]
        return [("data", d), ("indices", i), ("indptr", p), ("neighbors", nb),
                ("final_communities", np.zeros(n, np.uint32)), ("resolution", float(r.uniform(0.1, 3.0))),
                ("min_cluster_size", mcs), ("seed", int(r.integers(0, 100))), ("verbose", False)]
    return build


MAROBE = {
    "marobe": [Base(_marobe(False), outputs=("final_communities",))],
    # The first error of any resolution ends the call; rows finished by then keep their results.
    "marobe_multiresolution": [Base(_marobe(True), outputs=("final_communities", "num_final_communities"),
                                    partial_on_error=True)],
}


# ------------------------------------------------------------------------------------------------
# zorvan

def _zorvan(ctx):
    r = ctx.rng
    n, dim, k = int(r.integers(3, 50)), int(r.integers(1, 6)), int(r.integers(1, 4))
    X = r.normal(size=(n, dim)).astype(np.float32)
    return [("X", X), ("cluster_labels", np.zeros(n, np.uint32)), ("centroids", np.zeros((k, dim), np.float32)),
            ("centroids_new", np.zeros((k, dim), np.float32)), ("num_cells_per_cluster", np.zeros(k, np.uint32)),
            ("min_distances", np.zeros(n, np.float32)),
            ("cell_norms", np.zeros(n if r.random() < 0.7 else 0, np.float32)),
            ("zorvan_barbar", bool(r.random() < 0.5)), ("num_init_iterations", 2), ("num_zorvan_iterations", 5),
            ("tolerance", 1e-4), ("oversampling_factor", 2.0), ("chunk_size", pick(r, [3, 64])),
            ("seed", int(r.integers(0, 100))), ("is_mac", False), ("num_threads", threads(r))]


ZORVAN = {"zorvan": [Base(_zorvan, outputs=("cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster",
                                             "min_distances", "cell_norms"))]}


# ------------------------------------------------------------------------------------------------
# embed: layouts of 40 points with a few iterations

LAYOUT_ARRAYS = ["embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
                 "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr",
                 "mid_near_pair_indices", "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr"]


def _exact_knn(pcs, k):
    d2 = ((pcs[:, None, :].astype(np.float64) - pcs[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    idx = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return idx.astype(np.uint32), np.take_along_axis(d2, idx, 1).astype(np.float32)


def _layout(local):
    def build(ctx):
        r = ctx.rng
        n, k, extra, m, f = 40, 4, 4, 2, 4
        pcs = r.normal(size=(n, 5)).astype(np.float32)
        nb, dist = _exact_knn(pcs, k + extra)
        z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
        u = lambda *s: np.zeros(s, np.uint32)  # noqa: E731
        a = dict(embedding=z(n, 2), momentum=z(n, 2), velocity=z(n, 2), gradients=z(n, 2), average_distances=z(n),
                 neighbor_pairs=u(n, k), mid_near_pairs=u(n, m), further_pairs=u(n, f),
                 neighbor_pair_indices=u(2 * n * k), neighbor_pair_indptr=u(n + 1),
                 mid_near_pair_indices=u(2 * n * m), mid_near_pair_indptr=u(n + 1),
                 further_pair_indices=u(2 * n * f), further_pair_indptr=u(n + 1))
        args = [("PCs", pcs)] + [(name, a[name]) for name in LAYOUT_ARRAYS] + [
            ("neighbors", nb), ("distances", dist), ("num_neighbors", k), ("num_extra_neighbors", extra),
            ("num_mid_near_pairs", m), ("num_further_pairs", f), ("num_phase_1_iterations", 3),
            ("num_phase_2_iterations", 3), ("num_phase_3_iterations", 3), ("learning_rate", 1.0)]
        if local:
            args.append(("max_distance", 10.0))
        # match_parallel: one thread runs the team's form, so every thread count gives the same bits
        return args + [("seed", int(r.integers(0, 100))), ("match_parallel", True), ("neighbors_key", "neighbors"),
                       ("num_threads", threads(r))]
    return build


def _mid_near(ctx):
    r = ctx.rng
    n = int(r.integers(7, 40))
    return [("X", r.normal(size=(n, 3)).astype(np.float32)), ("mid_near_pairs", np.zeros((n, 2), np.uint32)),
            ("seed", int(r.integers(0, 100))), ("num_threads", threads(r))]


def _fuzzy_weights(ctx):
    r = ctx.rng
    n, K = int(r.integers(0, 30)), int(r.integers(1, 6))
    dist = np.sort(r.gamma(2.0, 1.0, (n, K)), axis=1).astype(np.float32)
    return [("distances", dist), ("data", np.zeros(n * K, np.float32)), ("num_threads", threads(r))]


def _umap_optimize(ctx):
    r = ctx.rng
    n, E = 30, 60
    index = pick(r, [np.int32, np.int64])
    return [("embedding", r.normal(size=(n, 2)).astype(np.float32)), ("head", r.integers(0, n, E).astype(index)),
            ("tail", r.integers(0, n, E).astype(index)), ("weights", r.random(E).astype(np.float32)),
            ("num_iterations", 5), ("a", 1.577), ("b", 0.895), ("gamma", 1.0), ("initial_alpha", 1.0),
            ("negative_sample_rate", 3), ("seed", int(r.integers(0, 100))), ("num_threads", threads(r))]


LAYOUT_OUTPUTS = tuple(LAYOUT_ARRAYS)
PHASE_ITERATIONS = ("num_phase_1_iterations", "num_phase_2_iterations", "num_phase_3_iterations")

EMBED = {
    "sample_mid_near_pairs": [Base(_mid_near, outputs=("mid_near_pairs",))],
    "pacmap": [Base(_layout(False), outputs=LAYOUT_OUTPUTS, work_args=PHASE_ITERATIONS)],
    "localmap": [Base(_layout(True), outputs=LAYOUT_OUTPUTS, work_args=PHASE_ITERATIONS)],
    # One thread bisects in another order than a team (the tests allow a step apart).
    "umap_fuzzy_weights": [Base(_fuzzy_weights, outputs=("data",), thread_dependent=True)],
    "umap_optimize": [Base(_umap_optimize, outputs=("embedding",), thread_dependent=True,
                           work_args=("num_iterations", "negative_sample_rate"))],
}


# ------------------------------------------------------------------------------------------------
# doublets

def _get_draviks(ctx):
    r = ctx.rng
    total, genes, cells = 30, int(r.integers(0, 30)), 50
    return [("all_detection_counts", r.integers(0, cells + 1, total).astype(np.uint32)),
            ("detection_counts", np.zeros(genes, np.uint32)), ("ps", np.zeros(genes, np.float32)),
            ("draviks", np.zeros(genes, np.uint32)), ("distances", np.zeros(genes, np.float32)),
            ("num_cells", cells), ("num_total_genes", total), ("num_genes", genes)]


def _doublet_matrix(r, G=8, n=30):
    d, i, p, X = csr(r, n, G, density=0.4, index=pick(r, [np.int32, np.int64]))
    det = np.bincount(i.astype(np.int64), minlength=G).astype(np.uint32)
    return d, i, p, det, X


def _compute_obs(ctx):
    r = ctx.rng
    _, i, p, det, _ = _doublet_matrix(r)
    return [("detection_counts", det), ("indices", i), ("indptr", p), ("obs", np.zeros((8, 8), np.uint32)),
            ("num_threads", threads(r))]


def _compute_S(ctx):
    r = ctx.rng
    G = int(r.integers(0, 10))
    return [("obs", r.integers(0, 20, (G, G)).astype(np.uint32)), ("ps", r.random(G).astype(np.float32)),
            ("num_cells", 30), ("S", np.zeros((G, G), np.float32)), ("num_threads", threads(r))]


def _compute_cxds(ctx):
    r = ctx.rng
    _, i, p, _, _ = _doublet_matrix(r)
    return [("indices", i), ("indptr", p), ("S", r.normal(size=(8, 8)).astype(np.float32)),
            ("cxds_scores", np.zeros(30, np.float32)), ("num_threads", threads(r))]


def _max_nnz(ctx):
    r = ctx.rng
    _, _, p, _, _ = _doublet_matrix(r)
    return [("indptr", p), ("num_cells", int(r.integers(0, 31))), ("seed", int(r.integers(0, 100)))]


def _simulate(ctx):
    r = ctx.rng
    d, i, p, _, _ = _doublet_matrix(r)
    d = d.astype(pick(r, [np.float32, np.float64, np.int32, np.uint32, np.int64, np.uint64]))
    cells, seed = int(r.integers(0, 31)), int(r.integers(0, 100))
    mx = ctx.load("doublets").get_simulated_doublets_max_nnz(p, cells, seed)
    return [("data", d), ("indices", i), ("indptr", p), ("sim_indices", np.zeros(mx, i.dtype)),
            ("sim_indptr", np.zeros(cells + 1, i.dtype)), ("num_cells", cells), ("seed", seed)]


def _call_doublets(ctx):
    r = ctx.rng
    n = int(r.integers(0, 30))
    if r.random() < 0.5:
        positions = n + int(r.integers(0, 5))
        batch = r.permutation(positions)[:n].astype(np.uint32)
    else:
        positions, batch = n, None
    copies = np.zeros(positions, np.float32) if r.random() < 0.5 else None
    return [("cxds_scores", r.random(n).astype(np.float32)), ("median_cxds_score_sim", float(r.random())),
            ("batch_indices", batch), ("doublet_indices", np.zeros(n, np.uint32)),
            ("singlets", np.zeros(positions, np.uint8)), ("doublet_scores", copies),
            ("doublet_fraction", pick(r, [-1.0, 0.1, 0.5, 1.0])), ("num_threads", threads(r))]


DOUBLETS = {
    "get_draviks": [Base(_get_draviks, outputs=("detection_counts", "ps", "draviks", "distances"))],
    "compute_obs": [Base(_compute_obs, outputs=("obs",))],
    "compute_S": [Base(_compute_S, outputs=("S",))],
    "compute_cxds": [Base(_compute_cxds, outputs=("cxds_scores",))],
    "get_simulated_doublets_max_nnz": [Base(_max_nnz)],
    "simulate_doublets": [Base(_simulate, outputs=("sim_indices", "sim_indptr"))],
    "call_doublets": [Base(_call_doublets, outputs=("doublet_indices", "singlets", "doublet_scores"))],
}


# ------------------------------------------------------------------------------------------------
# hendrawel

HW_VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def _hw_matrix(r, form, n=30, g=12):
    maker = csr if form == "csr" else csc
    d, i, p, _ = maker(r, n, g, index=pick(r, [np.int32, np.int64]), value=pick(r, HW_VALUES))
    G = int(r.integers(1, 5))
    labels = r.integers(-1, G, n).astype(np.int32)
    return d, i, p, labels, G


def _csr_groups(labels, G):
    cells = [np.flatnonzero(labels == g) for g in range(G)]
    return (np.concatenate(cells).astype(np.uint32) if cells else np.zeros(0, np.uint32),
            np.cumsum([len(c) for c in cells]).astype(np.uint32))


def _hendrawel(form, what):
    def build(ctx):
        r = ctx.rng
        d, i, p, labels, G = _hw_matrix(r, form)
        g = 12
        if form == "csc":
            head = [("indices", i), ("indptr", p), ("group_map", labels)]
            gmap = r.integers(0, g, int(r.integers(0, 6))).astype(np.uint32)
            width = len(gmap) if "subset" in what else g
            flag = ("has_missing", True)
        else:
            gi, ge = _csr_groups(labels, G)
            head = [("indices", i), ("indptr", p), ("group_indices", gi), ("group_ends", ge)]
            gmap = r.integers(-1, 4, g).astype(np.int32)
            width = 4 if "subset" in what else g
            flag = None
        nnz = ("nnz", np.zeros((G, width), np.uint32))
        T = ("num_threads", threads(r))
        extra = [flag] if flag else []
        if what == "nnz":
            return head + extra + [nnz, T]
        if what == "nnz_subset":
            return head + [("gene_map", gmap)] + extra + [nnz, T]
        if what == "total_subset":
            return [("data", d)] + head + [("gene_map", gmap)] + extra + [nnz, ("total", np.zeros((G, width)))] + [T]
        return [("data", d)] + head + extra + [("result", np.zeros((G, g), np.uint32)), T]
    return build


def _rates(what):
    def build(ctx):
        r = ctx.rng
        types_, genes = int(r.integers(1, 6)), int(r.integers(0, 20))
        per = r.integers(1, 30, types_).astype(np.uint32)
        count = (r.random((types_, genes)) * (per[:, None] + 1)).astype(np.uint32)
        head = [("detection_count", count), ("total_detection_count", count.sum(0).astype(np.uint32)),
                ("num_cells_per_cell_type", per), ("total_num_cells", int(per.sum()))]
        out = lambda dt=np.float32: np.zeros((types_, genes), dt)  # noqa: E731
        if what == "rate":
            return head + [("detection_rate", out()), ("num_threads", threads(r))]
        if what == "fold":
            return head + [("detection_rate", out()), ("fold_change", out()), ("num_threads", threads(r))]
        return head + [("min_detection_rate", float(r.random())), ("min_fold_change", float(r.random() * 3)),
                       ("detection_rate", out()), ("fold_change", out()), ("is_pareto", out(np.uint8)),
                       ("num_threads", threads(r))]
    return build


def _pareto(ctx):
    r = ctx.rng
    t, g = int(r.integers(1, 6)), int(r.integers(0, 30))
    return [("detection_rate", (r.integers(0, 4, (t, g)) / 4).astype(np.float32)),
            ("fold_change", (r.integers(0, 4, (t, g)) * 0.5).astype(np.float32)),
            ("is_pareto", (r.random((t, g)) < 0.6).astype(np.uint8)), ("num_threads", threads(r))]


HENDRAWEL = {
    "groupby_getnnz_csc": [Base(_hendrawel("csc", "nnz"), outputs=("nnz",))],
    "groupby_getnnz_csc_for_gene_subset": [Base(_hendrawel("csc", "nnz_subset"), outputs=("nnz",))],
    "groupby_getnnz_and_total_csc_for_gene_subset": [Base(_hendrawel("csc", "total_subset"),
                                                          outputs=("nnz", "total"))],
    "groupby_getnnz_csr": [Base(_hendrawel("csr", "nnz"), outputs=("nnz",))],
    "groupby_getnnz_csr_for_gene_subset": [Base(_hendrawel("csr", "nnz_subset"), outputs=("nnz",))],
    "groupby_getnnz_and_total_csr_for_gene_subset": [Base(_hendrawel("csr", "total_subset"),
                                                          outputs=("nnz", "total"))],
    "groupby_sum_csr": [Base(_hendrawel("csr", "sum"), outputs=("result",))],
    "groupby_sum_csc": [Base(_hendrawel("csc", "sum"), outputs=("result",))],
    "get_detection_rate": [Base(_rates("rate"), outputs=("detection_rate",))],
    "get_detection_rate_and_fold_change": [Base(_rates("fold"), outputs=("detection_rate", "fold_change"))],
    "get_detection_rate_and_fold_change_and_pareto_candidates": [
        Base(_rates("pareto"), outputs=("detection_rate", "fold_change", "is_pareto"))],
    # One thread clears against genes still marked (the serial rule), a team against the marks on entry.
    "pareto_front": [Base(_pareto, outputs=("is_pareto",), thread_dependent=True)],
}


# ------------------------------------------------------------------------------------------------
# labels: an Agg axes made in the child (matplotlib is imported once in the parent); the keyword-only
# arguments keep their defaults, since the fuzzer passes arguments by position.

def prepare_labels(workdir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot  # noqa: F401
    return {}


def _label(ctx):
    import matplotlib.pyplot as plt
    r = ctx.rng
    fig, ax = plt.subplots(figsize=(3, 3), dpi=50)
    ctx.closers.append(lambda: plt.close(fig))
    pts = r.uniform(-10, 10, (int(r.integers(0, 60)), 2))
    if len(pts):
        ax.scatter(pts[:, 0], pts[:, 1], s=1)
    ax.set_xlim(-12, 12), ax.set_ylim(-12, 12)
    n = int(r.integers(0, 5))
    x, y = r.uniform(-10, 10, n), r.uniform(-10, 10, n)
    scatter = [("x_scatter", pts[:, 0].copy()), ("y_scatter", pts[:, 1].copy())] if r.random() < 0.6 else \
        [("x_scatter", None), ("y_scatter", None)]
    return [("ax", ax), ("x", x), ("y", y), ("texts", [f"c{k}" for k in range(n)])] + scatter


LABELS = {"label": [Base(_label)]}


BASE_CALLS = {
    "quotrel": QUOTREL,
    "vemsora": VEMSORA,
    "pelmik": PELMIK,
    "tamsy": TAMSY,
    "selvane": SELVANE,
    "dravik": DRAVIK,
    "vorrik": VORRIK,
    "harmonize": HARMONIZE,
    "krilo": KRILO,
    "marobe": MAROBE,
    "zorvan": ZORVAN,
    "embed": EMBED,
    "doublets": DOUBLETS,
    "hendrawel": HENDRAWEL,
    "labels": LABELS,
}

PREPARE = {"pelmik": prepare_pelmik, "labels": prepare_labels}
