#!/usr/bin/env python3
"""The main job of olmar, end to end, on a count matrix generated on the spot.

    python examples/pipeline.py                 # 50,000 cells x 20,000 genes
    python examples/pipeline.py --small         # 5,000 cells x 5,000 genes, a few seconds
    python examples/pipeline.py --cells 200000 --genes 30000 --threads 16

Generates a cells-by-genes count matrix (negative-binomial counts over a few cell types, two
batches and eight samples; mitochondrial "MT-..." genes, a MALAT1 gene, damaged cells with a high
mitochondrial fraction, MALAT1-negative cells and near-empty droplets), writes it to an HDF5 file
laid out as an AnnData CSR group with variable-length string barcodes, then runs the chain:

  read     bulk read of the matrix, barcodes, gene names and batch codes (pelmik)
  qc       per-cell counts, genes, mitochondrial fraction and keep masks (tamsy)
  filter   keep the cells that pass QC (vemsora row indexing)
  csc      CSR -> CSC and back (vemsora)
  hvg      per-gene mean, variance and clipped sums per batch for highly variable genes (dravik)
  subset   keep the highly variable genes (vemsora column indexing)
  tmm      pseudobulk per sample, trimmed-mean-of-log-ratios effective library sizes (selvane)

Every step runs with olmar and with its SciPy / h5py / NumPy counterpart on the same input; the
script prints both times, checks that the results agree and exits with status 1 and a message
naming the step if they do not. A step whose module is not built prints a note and goes on with
the counterpart's result, so that the chain always runs to the end.
"""

import argparse
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

import olmar

try:
    import h5py
except ImportError:  # pragma: no cover - the example extra installs it
    raise SystemExit("the example needs h5py: python -m pip install \".[example]\"") from None

MITO_GENES = ["MT-ND1", "MT-ND2", "MT-CO1", "MT-CO2", "MT-ATP8", "MT-ATP6", "MT-CO3", "MT-ND3",
              "MT-ND4L", "MT-ND4", "MT-ND5", "MT-ND6", "MT-CYB"]
CELL_TYPE_SHARES = np.array([0.30, 0.25, 0.18, 0.12, 0.09, 0.06])
SAMPLES_PER_BATCH = 4

# Quality-control thresholds and highly-variable-gene settings of the chain.
MIN_COUNTS = 500
MIN_GENES = 300
MAX_MITO_FRACTION = 0.2
TMM_LOGRATIO_TRIM = 0.3
TMM_SUM_TRIM = 0.05
TMM_A_CUTOFF = -1e10


class Mismatch(Exception):
    """olmar and its counterpart disagree."""


# ---------------------------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------------------------

def generate(n_cells, n_genes, seed, threads):
    """A CSR count matrix (float32 data, int32 indices and indptr) and its annotations.

    Counts are negative binomial, X[c, g] ~ NB(mean s_c p_g, size s_c theta_g / s_bar), drawn as
    the compound Poisson sum of logarithmic clumps that this distribution is: the clumps of a gene
    fall on the cells of a group in proportion to their library size s_c, so only stored entries
    are ever drawn, never the zeros. p_g depends on the cell type, the batch and the cell's state
    (healthy, damaged, MALAT1-negative). Blocks of cells have their own seeded streams, so the
    matrix is the same for every thread count.
    """
    block = int(np.clip(n_cells // 64, 256, 2048))  # a function of the size only, not of threads
    seq = np.random.SeedSequence(seed)
    setup_seq, *block_seqs = seq.spawn(1 + (n_cells + block - 1) // block)
    rng = np.random.default_rng(setup_seq)
    G = n_genes
    if G < len(MITO_GENES) + 2:
        raise SystemExit(f"--genes must be at least {len(MITO_GENES) + 2}")
    where = rng.permutation(G)
    mito = np.sort(where[:len(MITO_GENES)])
    malat1 = int(where[len(MITO_GENES)])
    names = np.array([f"GENE{i:05d}" for i in range(G)], dtype=object)
    names[mito] = MITO_GENES
    names[malat1] = "MALAT1"

    mean_library, s_bar = 2500.0, 2500.0
    base = np.exp(rng.normal(0.0, 1.6, G))
    theta = np.exp(rng.normal(np.log(4.0), 0.5, G))
    abundances = []  # one row per (cell type, batch, state)
    for _ in CELL_TYPE_SHARES:
        markers = np.where(rng.random(G) < 0.06, rng.normal(0.0, 1.5, G), 0.0)
        for _batch in range(2):
            p = base * np.exp(markers + rng.normal(0.0, 0.15, G))
            p[mito] = 0.0
            p[malat1] = 0.0
            p /= p.sum()
            for mito_share, malat1_share in ((0.04, 0.02), (0.35, 0.02), (0.04, 0.0)):
                q = p * (1.0 - mito_share - malat1_share)
                q[mito] = mito_share / len(mito)
                q[malat1] = malat1_share
                abundances.append(q)
    abundances = np.array(abundances)
    clump_rate = theta / s_bar * np.log1p(abundances * s_bar / theta)
    clump_q = abundances * s_bar / (theta + abundances * s_bar)

    cell_type = rng.choice(len(CELL_TYPE_SHARES), n_cells, p=CELL_TYPE_SHARES)
    batch = (rng.random(n_cells) < 0.5).astype(np.int8)
    sample = (batch * SAMPLES_PER_BATCH + rng.integers(0, SAMPLES_PER_BATCH, n_cells)).astype(np.int8)
    u = rng.random(n_cells)
    state = np.where(u < 0.06, 1, np.where(u < 0.09, 2, 0))
    library = np.exp(rng.normal(np.log(mean_library), 0.45, n_cells)) * np.where(batch == 1, 1.25, 1.0)
    empty = rng.random(n_cells) < 0.05
    library[empty] = rng.uniform(80.0, 400.0, int(empty.sum()))
    group = (cell_type * 2 + batch) * 3 + state

    def make_block(b):
        r = np.random.default_rng(block_seqs[b])
        c0, c1 = b * block, min(n_cells, (b + 1) * block)
        keys = []
        for gi in np.unique(group[c0:c1]):
            cells = np.flatnonzero(group[c0:c1] == gi)
            weight = library[c0:c1][cells]
            per_gene = r.poisson(clump_rate[gi] * weight.sum())
            genes = np.repeat(np.arange(G, dtype=np.int64), per_gene)
            # Each clump falls on a cell with probability proportional to its library size: the
            # counts per cell are multinomial, their order among the clumps a random permutation.
            owner = np.repeat(cells, r.multinomial(genes.size, weight / weight.sum()))
            r.shuffle(owner)
            sizes = np.minimum(r.logseries(clump_q[gi][genes]), 0xFFFF)
            key = (owner * G + genes) << 16
            key |= sizes
            keys.append(key)
        packed = np.sort(np.concatenate(keys))
        cell_gene = packed >> 16
        last = np.append(np.flatnonzero(cell_gene[1:] != cell_gene[:-1]), cell_gene.size - 1)
        values = np.diff(np.cumsum(packed & 0xFFFF)[last], prepend=0).astype(np.float32)
        cell_gene = cell_gene[last]
        return values, (cell_gene % G).astype(np.int32), np.bincount(cell_gene // G, minlength=c1 - c0)

    with ThreadPoolExecutor(threads) as pool:
        blocks = list(pool.map(make_block, range(len(block_seqs))))
    data = np.concatenate([b[0] for b in blocks])
    indices = np.concatenate([b[1] for b in blocks])
    index_type = np.int32 if data.size < 2**31 else np.int64
    indices = indices.astype(index_type, copy=False)
    indptr = np.zeros(n_cells + 1, index_type)
    np.cumsum(np.concatenate([b[2] for b in blocks]), out=indptr[1:])

    letters = np.frombuffer(b"ACGT", dtype="S1")[rng.integers(0, 4, (n_cells, 16))]
    barcodes = [row.tobytes().decode() + f"-{bt + 1}" for row, bt in zip(letters, batch)]
    return dict(data=data, indices=indices, indptr=indptr, shape=(n_cells, n_genes),
                barcodes=barcodes, gene_names=list(names), batch=batch, sample=sample,
                mito=mito, malat1=malat1)


def write_h5(path, m):
    """AnnData-style file: X as a CSR group, barcodes and gene names as variable-length strings,
    batch and sample codes as small chunked datasets."""
    strings = h5py.string_dtype()
    with h5py.File(path, "w") as f:
        X = f.create_group("X")
        X.attrs["encoding-type"] = "csr_matrix"
        X.attrs["encoding-version"] = "0.1.0"
        X.attrs["shape"] = np.array(m["shape"], dtype=np.int64)
        for name in ("data", "indices", "indptr"):
            X.create_dataset(name, data=m[name])
        obs = f.create_group("obs")
        obs.create_dataset("_index", data=m["barcodes"], dtype=strings)
        chunk = (max(1, min(len(m["batch"]), 8192)),)
        obs.create_dataset("batch", data=m["batch"], chunks=chunk)
        obs.create_dataset("sample", data=m["sample"], chunks=chunk)
        var = f.create_group("var")
        var.create_dataset("_index", data=m["gene_names"], dtype=strings)


# ---------------------------------------------------------------------------------------------
# Running and checking the steps
# ---------------------------------------------------------------------------------------------

class Chain:
    def __init__(self, level, threads):
        self.level = level
        self.threads = threads
        self.modules = {}
        self.rows = []  # (step, ours seconds, peer seconds)

    def module(self, name):
        if name not in self.modules:
            try:
                self.modules[name] = olmar.load(name, self.level)
            except ImportError:
                self.modules[name] = None
        return self.modules[name]

    def step(self, name, what, module, functions, peer_name, peer, ours, check):
        """Runs the counterpart, then olmar (when its module has the functions), checks, and
        returns the result the chain goes on with."""
        expected, t_peer = timed(peer)
        mod = self.module(module)
        missing = [f for f in functions if mod is not None and not hasattr(mod, f)]
        if mod is None or missing:
            note = f"module {module} not built" if mod is None else f"{module}.{missing[0]} not built"
            print(f"{name:7s} {what:46s} {note}; {peer_name} {t_peer:.3f} s")
            return expected
        got, t_ours = timed(lambda: ours(mod))
        try:
            check(got, expected)
        except Mismatch as exc:
            raise Mismatch(f"step '{name}' ({module} vs {peer_name}): {exc}") from None
        self.rows.append((name, t_ours, t_peer))
        print(f"{name:7s} {what:46s} {module:8s} {t_ours:7.3f} s   {peer_name:6s} {t_peer:7.3f} s"
              f"   {t_peer / max(t_ours, 1e-9):6.1f}x")
        return got


def timed(fn, budget=0.3, runs=3):
    """Result and best time of fn; a quick step runs up to three times, so that the first call's
    thread start-up and page faults of fresh memory do not decide the comparison."""
    best, spent, result = float("inf"), 0.0, None
    for _ in range(runs):
        result = None  # let the previous result go before the next run allocates
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return result, best


def same(what, a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        raise Mismatch(f"{what}: shape {a.shape} != {b.shape}")
    if not np.array_equal(a, b, equal_nan=a.dtype.kind == "f" and b.dtype.kind == "f"):
        bad = np.flatnonzero(~((a == b) | ((a != a) & (b != b))).ravel())
        i = bad[0]
        raise Mismatch(f"{what}: {bad.size:,} elements differ, first at {i}: "
                       f"{a.ravel()[i]!r} != {b.ravel()[i]!r}")


def close(what, a, b, rtol, atol=0.0):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        raise Mismatch(f"{what}: shape {a.shape} != {b.shape}")
    ok = np.isclose(a, b, rtol=rtol, atol=atol, equal_nan=True)
    if not ok.all():
        i = np.flatnonzero(~ok)[0]
        raise Mismatch(f"{what}: {int((~ok).sum()):,} elements differ beyond rtol {rtol}, "
                       f"first at {i}: {a[i]!r} vs {b[i]!r}")


def same_csr(what, a, b):
    same(f"{what} indptr", a.indptr, b.indptr)
    same(f"{what} indices", a.indices, b.indices)
    same(f"{what} data", a.data, b.data)


def words(x):
    """Values that a kernel only moves travel as unsigned words of their width."""
    return x.view(np.uint32 if x.dtype.itemsize == 4 else np.uint64)


def csr(data, indices, indptr, shape):
    return sp.csr_matrix((data, indices, indptr), shape=shape, copy=False)


# ---------------------------------------------------------------------------------------------
# The steps
# ---------------------------------------------------------------------------------------------

def step_read(chain, path):
    names = ("data", "indices", "indptr")

    def peer():
        with h5py.File(path, "r") as f:
            out = {n: f["X"][n][()] for n in names}
            out["barcodes"] = f["obs/_index"][()]
            out["gene_names"] = f["var/_index"][()]
            out["batch"] = f["obs/batch"][()]
            out["sample"] = f["obs/sample"][()]
            out["shape"] = tuple(int(s) for s in f["X"].attrs["shape"])
        out["barcodes"] = [s.decode() for s in out["barcodes"]]
        out["gene_names"] = [s.decode() for s in out["gene_names"]]
        return out

    def ours(pelmik):
        with h5py.File(path, "r") as f:
            offset_size, length_size = f.id.get_create_plist().get_sizes()
            fixed, fixed_offsets = [], []
            for n in names:
                ds = f["X"][n]
                offset = ds.id.get_offset()
                if offset is None or ds.id.get_storage_size() != ds.size * ds.dtype.itemsize:
                    raise SystemExit(f"X/{n} is not stored contiguously")
                fixed.append(np.empty(ds.shape, ds.dtype))
                fixed_offsets.append(offset)
            # Chunked datasets: every chunk, also the last, is stored whole.
            chunk_offsets, chunk_sizes, chunk_destinations, chunked = [], [], [], {}
            for n in ("batch", "sample"):
                ds = f["obs"][n]
                per_chunk = ds.chunks[0]
                count = ds.id.get_num_chunks()
                buffer = np.empty(count * per_chunk, ds.dtype)
                for i in range(count):
                    info = ds.id.get_chunk_info(i)
                    if info.filter_mask != 0:
                        raise SystemExit(f"obs/{n} chunk {i} is filtered")
                    chunk_offsets.append(info.byte_offset)
                    chunk_sizes.append(info.size)
                    chunk_destinations.append(buffer.ctypes.data + info.chunk_offset[0] * ds.dtype.itemsize)
                chunked[n] = buffer[:ds.shape[0]]
            vlen = [f["obs/_index"], f["var/_index"]]
            vlen_offsets = [ds.id.get_offset() for ds in vlen]
            vlen_counts = [ds.shape[0] for ds in vlen]
            shape = tuple(int(s) for s in f["X"].attrs["shape"])
        T = chain.threads
        n_chunks = len(chunk_offsets)
        boundaries = (np.arange(T + 1, dtype=np.uint64) * n_chunks) // T
        u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
        fd = os.open(path, os.O_RDONLY)
        try:
            offsets_out, data_out = pelmik.read_all_datasets(
                fd, fixed, u64(fixed_offsets), u64(chunk_offsets), u64(chunk_sizes),
                u64(chunk_destinations), boundaries, u64(vlen_offsets), u64(vlen_counts),
                length_size, offset_size, T)
        finally:
            os.close(fd)
        out = dict(zip(names, fixed))
        out.update(chunked)
        out["shape"] = shape
        for key, offs, raw in zip(("barcodes", "gene_names"), offsets_out, data_out):
            blob, offs = raw.tobytes(), offs.tolist()
            out[key] = [blob[a:b].decode() for a, b in zip(offs[:-1], offs[1:])]
        return out

    def check(got, exp):
        for n in names + ("batch", "sample"):
            same(n, got[n], exp[n])
        for n in ("barcodes", "gene_names"):
            if got[n] != exp[n]:
                i = next(i for i, (x, y) in enumerate(zip(got[n], exp[n])) if x != y) \
                    if len(got[n]) == len(exp[n]) else None
                raise Mismatch(f"{n}: differ (lengths {len(got[n])} and {len(exp[n])}, first at {i})")

    return chain.step("read", "matrix, barcodes, genes, batches from HDF5", "pelmik", ["read_all_datasets"], "h5py",
                      peer, ours, check)


def step_qc(chain, X, mito, malat1):
    n_cells, n_genes = X.shape
    mt = np.zeros(n_genes, np.uint8)
    mt[mito] = 1

    def peer():
        totals = X @ np.ones(n_genes)
        mito_totals = X @ mt.astype(np.float64)
        genes = np.diff(X.indptr)
        counts32 = totals.astype(np.uint32)
        with np.errstate(invalid="ignore", divide="ignore"):
            fraction = mito_totals.astype(np.float32) / totals.astype(np.float32)
        mito_keep = (counts32 > 0) & (fraction <= np.float32(MAX_MITO_FRACTION))
        has_malat1 = X[:, malat1].toarray().ravel() != 0
        return dict(num_counts=counts32, num_genes=genes.astype(np.uint32), mito_fraction=fraction,
                    mito_keep=mito_keep, malat1=has_malat1)

    def ours(tamsy):
        T = chain.threads
        out = dict(num_counts=np.empty(n_cells, np.uint32), num_genes=np.empty(n_cells, np.uint32),
                   mito_fraction=np.empty(n_cells, np.float32))
        tamsy.tamsy_metrics_csr(X.data, X.indices, X.indptr, mt, out["num_counts"], out["num_genes"],
                                out["mito_fraction"], T)
        mito_keep = np.empty(n_cells, np.uint8)
        tamsy.mito_mask_csr(X.data, X.indices, X.indptr, mt, MAX_MITO_FRACTION, mito_keep, T)
        has_malat1 = np.empty(n_cells, np.uint8)
        tamsy.malat1_mask_csr(X.indices, X.indptr, malat1, has_malat1, T)
        out["mito_keep"] = mito_keep.view(bool)
        out["malat1"] = has_malat1.view(bool)
        return out

    def check(got, exp):
        for k in ("num_counts", "num_genes", "mito_keep", "malat1"):
            same(k, got[k], exp[k])
        close("mito_fraction", got["mito_fraction"], exp["mito_fraction"], rtol=1e-6)

    qc = chain.step("qc", "counts, genes, mito fraction, masks", "tamsy",
                    ["tamsy_metrics_csr", "mito_mask_csr", "malat1_mask_csr"], "SciPy", peer, ours, check)
    keep = ((qc["num_counts"] >= MIN_COUNTS) & (qc["num_genes"] >= MIN_GENES)
            & qc["mito_keep"] & qc["malat1"])
    return np.flatnonzero(keep)


def step_filter(chain, X, rows):
    def peer():
        return X[rows]

    def ours(vemsora):
        lengths = np.diff(X.indptr)[rows]
        Bp = np.zeros(rows.size + 1, X.indptr.dtype)
        np.cumsum(lengths, out=Bp[1:])
        Bj = np.empty(int(Bp[-1]), X.indices.dtype)
        Bx = np.empty(int(Bp[-1]), X.data.dtype)
        vemsora.csr_row_index(rows.size, rows, X.indptr, X.indices, words(X.data), Bp, Bj, words(Bx),
                              chain.threads)
        return csr(Bx, Bj, Bp, (rows.size, X.shape[1]))

    return chain.step("filter", f"keep {rows.size:,} of {X.shape[0]:,} cells", "vemsora", ["csr_row_index"],
                      "SciPy", peer, ours, lambda g, e: same_csr("filtered", g, e))


def step_csc(chain, X):
    n_row, n_col = X.shape

    def peer():
        C = X.tocsc()
        return C, C.tocsr()

    def ours(vemsora):
        T = chain.threads
        nnz = X.nnz
        Cp = np.empty(n_col + 1, X.indptr.dtype)
        Ci = np.empty(nnz, X.indices.dtype)
        Cx = np.empty(nnz, X.data.dtype)
        vemsora.csr_tocsc(n_row, n_col, X.indptr, X.indices, words(X.data), Cp, Ci, words(Cx), T)
        Rp = np.empty(n_row + 1, X.indptr.dtype)
        Rj = np.empty(nnz, X.indices.dtype)
        Rx = np.empty(nnz, X.data.dtype)
        vemsora.csr_tocsc(n_col, n_row, Cp, Ci, words(Cx), Rp, Rj, words(Rx), T)
        return sp.csc_matrix((Cx, Ci, Cp), shape=X.shape, copy=False), csr(Rx, Rj, Rp, X.shape)

    def check(got, exp):
        same_csr("CSC", got[0], exp[0])
        same_csr("CSR from CSC", got[1], exp[1])
        same_csr("CSR from CSC vs input", got[1], X)

    return chain.step("csc", "CSR -> CSC -> CSR", "vemsora", ["csr_tocsc"], "SciPy", peer, ours,
                      check)


def fit_expected_std(mean, var):
    """Expected standard deviation of a gene from its mean: a quadratic fit of log10 variance on
    log10 mean over the genes that vary."""
    fitted = np.zeros_like(mean, dtype=np.float64)
    varying = var > 0
    if varying.sum() >= 3:
        x = np.log10(mean[varying].astype(np.float64))
        y = np.log10(var[varying].astype(np.float64))
        fitted[varying] = 10 ** np.polyval(np.polyfit(x, y, 2), x)
    return np.sqrt(fitted)


def step_hvg(chain, X, batch, n_top):
    """Seurat-v3-style highly variable genes: per batch, counts clipped at mean + sqrt(n) times the
    expected standard deviation; genes ranked by the variance of the clipped, standardised counts."""
    n_genes = X.shape[1]
    batches = [np.flatnonzero(batch == b).astype(np.int64) for b in np.unique(batch)]
    batches = [b for b in batches if b.size >= 2]

    def clip_values(mean, var, n):
        std = fit_expected_std(mean, var)
        return std, (std * np.sqrt(n) + mean).astype(np.float32)

    def peer():
        out = []
        for cells in batches:
            B = X[cells].astype(np.float64)
            n = cells.size
            s = np.asarray(B.sum(axis=0), dtype=np.float64).ravel()
            ss = np.asarray(B.multiply(B).sum(axis=0), dtype=np.float64).ravel()
            mean = s / n
            var = (ss * n - s * s) / (n * (n - 1.0))
            nnz = np.bincount(B.indices, minlength=n_genes).astype(np.uint32)
            std, clip = clip_values(mean, var, n)
            clipped = np.minimum(B.data, clip[B.indices]).astype(np.float64)
            csum = np.bincount(B.indices, weights=clipped, minlength=n_genes)
            csq = np.bincount(B.indices, weights=clipped * clipped, minlength=n_genes)
            out.append(dict(mean=mean, var=var, nnz=nnz, clip=clip, std=std, sum=csum, sumsq=csq, n=n))
        return out

    def ours(dravik):
        T = chain.threads
        out = []
        for cells in batches:
            n = cells.size
            mean = np.empty(n_genes, np.float32)
            var = np.empty(n_genes, np.float32)
            nnz = np.empty(n_genes, np.uint32)
            dravik.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, n, n_genes,
                                              mean, var, nnz, T)
            std, clip = clip_values(mean, var, n)
            csum = np.empty(n_genes, np.float32)
            csq = np.empty(n_genes, np.float32)
            dravik.clipped_sum_csr(X.data, X.indices, X.indptr, n, n_genes, cells, clip, csum, csq, T)
            out.append(dict(mean=mean, var=var, nnz=nnz, clip=clip, std=std, sum=csum, sumsq=csq, n=n))
        return out

    def check(got, exp):
        for b, (g, e) in enumerate(zip(got, exp)):
            same(f"batch {b} nonzero counts", g["nnz"], e["nnz"])
            close(f"batch {b} mean", g["mean"], e["mean"], rtol=1e-6)
            close(f"batch {b} variance", g["var"], e["var"], rtol=1e-5, atol=1e-6)
            # The ceilings come from each side's own statistics; compare the clipped sums where the
            # two ceilings clip the same counts, that is everywhere but at a rounding tie.
            close(f"batch {b} clipped sum", g["sum"], e["sum"], rtol=1e-4, atol=1e-3)
            close(f"batch {b} clipped sum of squares", g["sumsq"], e["sumsq"], rtol=1e-4, atol=1e-3)

    stats = chain.step("hvg", f"gene statistics in {len(batches)} batches", "dravik",
                       ["gene_mean_and_variance_csr", "clipped_sum_csr"], "SciPy", peer, ours, check)
    ranks = []
    for st in stats:
        n, mean = st["n"], st["mean"].astype(np.float64)
        std = st["std"]
        with np.errstate(invalid="ignore", divide="ignore"):
            norm_var = (n * mean ** 2 + st["sumsq"] - 2 * st["sum"] * mean) / ((n - 1) * std ** 2)
        norm_var = np.where(std > 0, norm_var, -np.inf)
        order = np.argsort(-norm_var, kind="stable")
        rank = np.empty(n_genes, np.float64)
        rank[order] = np.arange(n_genes)
        rank[order[n_top:]] = np.nan
        ranks.append(rank)
    ranks = np.array(ranks)
    in_batches = np.sum(~np.isnan(ranks), axis=0)
    with np.errstate(all="ignore"):
        median_rank = np.where(in_batches > 0, np.nanmedian(np.where(in_batches > 0, ranks, 0), axis=0),
                               np.inf)
    order = np.lexsort((median_rank, -in_batches))
    return np.sort(order[:n_top]).astype(np.int64)


def step_subset(chain, X, genes):
    def peer():
        return X[:, genes]

    def ours(vemsora):
        T = chain.threads
        n_row, n_col = X.shape
        itype = X.indptr.dtype
        col_offsets = np.empty(n_col, itype)
        Bp = np.empty(n_row + 1, itype)
        vemsora.csr_column_index1(genes.size, genes, n_row, n_col, X.indptr, X.indices, col_offsets,
                                  Bp, T)
        col_order = np.argsort(genes, kind="stable").astype(np.int64)
        Bj = np.empty(int(Bp[-1]), itype)
        Bx = np.empty(int(Bp[-1]), X.data.dtype)
        vemsora.csr_column_index2(col_order, col_offsets, X.nnz, X.indptr, X.indices, words(X.data),
                                  Bp, Bj, words(Bx), T)
        return csr(Bx, Bj, Bp, (n_row, genes.size))

    def check(got, exp):
        exp = exp.tocsr()
        if not exp.has_sorted_indices:
            exp = exp.sorted_indices()
        same_csr("gene subset", got, exp)

    return chain.step("subset", f"keep {genes.size:,} of {X.shape[1]:,} genes", "vemsora",
                      ["csr_column_index1", "csr_column_index2"], "SciPy", peer, ours, check)


def tmm_reference(counts, library, ref, logratio_trim, sum_trim, a_cutoff):
    """Trimmed mean of M-values factors in float64, from the method's published description:
    per sample, log-ratios M and average log-expressions A against the reference over the genes
    counted in both, trimmed by rank at both ends of M and of A, then averaged with inverse
    delta-method variances as weights; the factors are scaled to a geometric mean of 1 and
    returned multiplied by the library sizes."""
    counts = counts.astype(np.float64)
    library = library.astype(np.float64)
    ref_counts, ref_library = counts[ref], library[ref]
    factors = np.ones(len(counts))
    for s in range(len(counts)):
        c, lib = counts[s], library[s]
        keep = (c > 0) & (ref_counts > 0)
        with np.errstate(divide="ignore"):
            M = np.log2((c[keep] / lib) / (ref_counts[keep] / ref_library))
            A = (np.log2(c[keep] / lib) + np.log2(ref_counts[keep] / ref_library)) / 2
        w_var = 1.0 / c[keep] + 1.0 / ref_counts[keep] - 1.0 / lib - 1.0 / ref_library
        sel = A > a_cutoff
        M, A, w_var = M[sel], A[sel], w_var[sel]
        n = M.size
        if n == 0 or np.max(np.abs(M)) < 1e-6:
            continue
        lo_m, hi_m = np.floor(n * logratio_trim), n - np.floor(n * logratio_trim)
        lo_a, hi_a = np.floor(n * sum_trim), n - np.floor(n * sum_trim)
        rank_m = average_ranks(M)
        rank_a = average_ranks(A)
        used = (rank_m >= lo_m + 1) & (rank_m <= hi_m) & (rank_a >= lo_a + 1) & (rank_a <= hi_a)
        if used.any():
            factors[s] = 2 ** (np.sum(M[used] / w_var[used]) / np.sum(1.0 / w_var[used]))
    factors /= np.exp(np.mean(np.log(factors)))
    return factors * library


def average_ranks(values):
    order = np.argsort(values, kind="stable")
    sorted_values = values[order]
    starts = np.flatnonzero(np.r_[True, sorted_values[1:] != sorted_values[:-1]])
    ends = np.r_[starts[1:], values.size]
    ranks = np.empty(values.size)
    ranks[order] = np.repeat((starts + ends + 1) / 2.0, ends - starts)
    return ranks


def step_tmm(chain, X, sample):
    samples = np.unique(sample)
    indicator = sp.csr_matrix((np.ones(sample.size), (np.searchsorted(samples, sample),
                                                      np.arange(sample.size))),
                              shape=(samples.size, sample.size))
    pseudobulk = np.rint((indicator @ X).toarray()).astype(np.int64)
    library = pseudobulk.sum(axis=1)
    upper_quartile = np.quantile(pseudobulk / library[:, None], 0.75, axis=1)
    ref = int(np.argmin(np.abs(upper_quartile - upper_quartile.mean())))

    def peer():
        return tmm_reference(pseudobulk, library, ref, TMM_LOGRATIO_TRIM, TMM_SUM_TRIM, TMM_A_CUTOFF)

    def ours(selvane):
        out = np.empty(samples.size, np.float32)
        selvane.calc_selvane(pseudobulk, TMM_LOGRATIO_TRIM, TMM_SUM_TRIM, TMM_A_CUTOFF, ref, out,
                             library, chain.threads)
        return out

    def check(got, exp):
        close("effective library sizes", got, exp, rtol=2e-3)

    return chain.step("tmm", f"effective library sizes of {samples.size} pseudobulk samples",
                      "selvane", ["calc_selvane"], "NumPy", peer, ours, check)


# ---------------------------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=50_000, help="number of cells (50,000)")
    parser.add_argument("--genes", type=int, default=20_000, help="number of genes (20,000)")
    parser.add_argument("--small", action="store_true", help="5,000 cells x 5,000 genes")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="threads for olmar and for making the data (all cores)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--hvg", type=int, default=2000, help="highly variable genes to keep (2,000)")
    parser.add_argument("--level", choices=olmar.LEVELS, default=None,
                        help="micro-architecture level of olmar's modules (the best this CPU has)")
    parser.add_argument("--h5", default=None, help="keep the generated file at this path")
    args = parser.parse_args(argv)
    if args.small:
        args.cells, args.genes = 5_000, 5_000
    if args.cells < 2 or args.threads < 1:
        parser.error("--cells must be at least 2 and --threads at least 1")
    level = args.level or olmar.best_level()
    chain = Chain(level, args.threads)
    print(f"olmar {level}, {args.threads} threads; {args.cells:,} cells x {args.genes:,} genes, "
          f"seed {args.seed}")

    with tempfile.TemporaryDirectory(prefix="olmar-example-") as tmp:
        path = args.h5 or os.path.join(tmp, "counts.h5")
        t0 = time.perf_counter()
        m = generate(args.cells, args.genes, args.seed, args.threads)
        t1 = time.perf_counter()
        write_h5(path, m)
        t2 = time.perf_counter()
        size = os.path.getsize(path)
        print(f"made    {m['data'].size:,} stored counts ({m['data'].size / args.cells:,.0f} genes per "
              f"cell) in {t1 - t0:.2f} s; wrote {size / 1e6:,.0f} MB with h5py in {t2 - t1:.2f} s")
        mito, malat1 = m["mito"], m["malat1"]
        del m
        try:
            run(chain, path, mito, malat1, args)
        except Mismatch as exc:
            print(f"FAILED: olmar disagrees with its counterpart in {exc}", file=sys.stderr)
            return 1
    return 0


def run(chain, path, mito, malat1, args):
    t_start = time.perf_counter()
    got = step_read(chain, path)
    genes = got["gene_names"]
    if [genes[i] for i in mito] != MITO_GENES or genes[malat1] != "MALAT1":
        raise Mismatch("step 'read': gene names do not hold the marker genes where they were written")
    X = csr(got["data"], got["indices"], got["indptr"], got["shape"])
    batch, sample = got["batch"], got["sample"]
    del got

    rows = step_qc(chain, X, mito, malat1)
    X = step_filter(chain, X, rows)
    batch, sample = batch[rows], sample[rows]
    step_csc(chain, X)
    hvg = step_hvg(chain, X, batch, min(args.hvg, X.shape[1]))
    step_tmm(chain, X, sample)
    X_hvg = step_subset(chain, X, hvg)
    total = time.perf_counter() - t_start

    ours = sum(r[1] for r in chain.rows)
    peer = sum(r[2] for r in chain.rows)
    speed = f"olmar {ours:.2f} s vs SciPy/h5py/NumPy {peer:.2f} s over {len(chain.rows)} steps, " \
            f"{peer / ours:.1f}x faster" if chain.rows else "no olmar module built"
    print(f"summary: kept {X.shape[0]:,} of {args.cells:,} cells, selected {X_hvg.shape[1]:,} of "
          f"{args.genes:,} genes; {speed} (chain {total:.1f} s)")


if __name__ == "__main__":
    sys.exit(main())
