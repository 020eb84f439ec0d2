#!/usr/bin/env python3
"""The main job of olmar, end to end, on a count matrix generated on the spot.

    python examples/pipeline.py                 # 50,000 cells x 20,000 genes, about 5.2 GB
    python examples/pipeline.py --small         # 5,000 cells x 5,000 genes, a few seconds
    python examples/pipeline.py --compare       # also times the peer route of every step
    python examples/pipeline.py --cells 200000 --genes 30000 --threads 16

Generates a cells-by-genes count matrix (negative-binomial counts over six cell types, two
batches and eight samples; mitochondrial "MT-..." genes, a MALAT1 gene, damaged cells with a high
mitochondrial fraction, MALAT1-negative cells, near-empty droplets and 4% doublets of two cell
types), writes it to an HDF5 file laid out as an AnnData CSR group with variable-length string
barcodes, then runs the chain:

  read      bulk read of the matrix, barcodes, gene names and batch codes (pelmik)
  qc        per-cell counts, genes, mitochondrial fraction and keep masks (tamsy)
  filter    keep the cells that pass QC (vemsora row indexing)
  csc       CSR -> CSC and back (vemsora)
  hvg       per-gene mean, variance and clipped sums per batch for highly variable genes (dravik)
  subset    keep the highly variable genes (vemsora column indexing)
  pca       principal components of the log-normalised, scaled genes by restarted Lanczos (vorrik)
  kmeans    k-means|| and Lloyd on the components; Harmony's starting centroids (zorvan)
  harmony   batch correction of the components (harmonize)
  knn       exact nearest neighbours by a blocked BLAS brute force (NumPy; not part of olmar)
  snn       Jaccard-weighted shared-nearest-neighbour graph (krilo)
  leiden    communities at resolution 1 (marobe), and a sweep over four resolutions
  pacmap    PaCMAP layout; umap: UMAP edge weights and layout (embed)
  doublets  co-expression doublet scores and calls (doublets)
  pbulk     pseudobulk sums per sample (hendrawel); tmm: their TMM factors (selvane)
  markers   detection rates, fold changes and Pareto-front marker genes per cluster (hendrawel)
  labels    the UMAP coloured by cluster, cluster names placed by labels, saved as pipeline.png

Each step prints one line: its time, what it produced, and - where a counterpart runs - the
counterpart's time and "N.Nx faster" or "N.Nx slower". Times are of warm runs: a quick step runs
olmar and its counterpart alternately, several times, and the best of each counts. The steps up to
tmm, snn, pbulk and markers always run their SciPy / h5py / NumPy counterpart and must agree with
it. The heavy steps (pca to labels) check olmar against what the data are known to hold (leading
singular values against SciPy svds, clusters against the planted cell types by adjusted Rand,
batch mixing before and after Harmony, planted doublets by AUROC); with --compare they also run
the peer route (SciPy svds, scikit-learn, harmonypy, leidenalg, pacmap, umap-learn, adjustText,
skipping those not installed) and the summary gives the speed-up of the whole analysis. A failed
check stops the chain with exit status 1 and a message naming the step.

Memory: about 62 bytes per stored count at the peak, so the default size (about 85 million
stored counts) needs about 5.2 GB.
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
DOUBLET_SHARE = 0.04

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
    # Doublets: two cells of different types in one droplet, the mean of their two profiles at
    # twice the library size (healthy state), one group per (pair of types, batch).
    n_types = len(CELL_TYPE_SHARES)
    pairs = [(a, b) for a in range(n_types) for b in range(a + 1, n_types)]
    healthy = lambda t, bt: abundances[(t * 2 + bt) * 3]  # noqa: E731
    for a, b in pairs:
        for bt in range(2):
            abundances.append((healthy(a, bt) + healthy(b, bt)) / 2)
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
    doublet = (rng.random(n_cells) < DOUBLET_SHARE) & ~empty & (state == 0)
    pair = rng.integers(0, len(pairs), n_cells)
    library[doublet] *= 2.0
    group = (cell_type * 2 + batch) * 3 + state
    group[doublet] = n_types * 6 + pair[doublet] * 2 + batch[doublet]
    cell_type[doublet] = np.array([a for a, _ in pairs])[pair[doublet]]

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
                mito=mito, malat1=malat1, cell_type=cell_type, doublet=doublet)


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
    def __init__(self, level, threads, compare=False, runs=5, budget=1.0):
        self.level = level
        self.threads = threads
        self.compare = compare
        self.runs = runs
        self.budget = budget
        self.modules = {}
        self.rows = []  # (step, ours seconds, peer seconds or None)
        self.notes = []

    def module(self, name):
        if name not in self.modules:
            try:
                self.modules[name] = olmar.load(name, self.level)
            except ImportError:
                self.modules[name] = None
        return self.modules[name]

    def step(self, name, what, module, functions, peer_name, peer, ours, check, light=None, warm=None):
        """Runs olmar (when its module has the functions) and its counterpart alternately, checks
        one against the other, and returns the result the chain goes on with.

        A step with `light` is a heavy one: without --compare only olmar runs and `light(got)`
        checks its result against what the data are known to hold; `peer` may be None (no
        counterpart installed), and is then skipped with a note."""
        mod = self.module(module)
        missing = [f for f in functions if mod is not None and not hasattr(mod, f)]
        run_peer = peer is not None and (light is None or self.compare)
        if mod is None or missing:
            note = f"module {module} not built" if mod is None else f"{module}.{missing[0]} not built"
            if peer is None:
                raise SystemExit(f"step '{name}': {note} and no counterpart to take its place")
            expected, t_peer = race([peer], self.runs, self.budget)
            print(f"{name:8s} {describe(what, expected[0]):50s} {note}; {peer_name} {t_peer[0]:.3f} s",
                  flush=True)
            return expected[0]
        fns = [lambda: ours(mod)] + ([peer] if run_peer else [])
        if run_peer and warm is not None:
            warm()  # a peer that compiles on its first call is timed warm, as ours is
        try:
            results, times = race(fns, self.runs, self.budget)
            got = results[0]
            if light is not None:
                light(got)
            if run_peer:
                check(got, results[1])
        except Mismatch as exc:
            against = peer_name if run_peer else "what the data hold"
            raise Mismatch(f"step '{name}' ({module} vs {against}): {exc}") from None
        t_peer = times[1] if run_peer else None
        self.rows.append((name, times[0], t_peer))
        line = f"{name:8s} {describe(what, got):50s} {module:9s} {times[0]:7.3f} s"
        if run_peer:
            line += f"   {peer_name:10s} {t_peer:7.3f} s   {ratio_text(times[0], t_peer)}"
        elif peer is None and self.compare:
            line += f"   ({peer_name} not installed)"
        print(line, flush=True)
        return got

    def shared(self, name, what, fn):
        """A step that both routes share (not olmar's): timed once, counted in both totals."""
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
        self.rows.append((name, elapsed, elapsed if self.compare else None))
        print(f"{name:8s} {describe(what, result):50s} {'NumPy':9s} {elapsed:7.3f} s   (both routes)",
              flush=True)
        return result


def describe(what, result):
    return what(result) if callable(what) else what


def ratio_text(ours, peer):
    """"N.Nx faster" or "N.Nx slower", as it is."""
    if ours <= peer:
        return f"{peer / max(ours, 1e-9):.1f}x faster"
    return f"{ours / max(peer, 1e-9):.1f}x slower"


def race(fns, runs=5, budget=1.0):
    """Results and best times of the functions, run in turn (ours, then the counterpart, then
    ours again ...) so that both see the same state of a busy machine. A round that takes less
    than `budget` seconds is repeated, up to `runs` rounds, and at least twice, so that the
    first call's thread start-up and page faults of fresh memory do not decide a quick step;
    a step longer than the budget runs once."""
    best = [float("inf")] * len(fns)
    results = [None] * len(fns)
    spent = 0.0
    for round_ in range(max(1, runs)):
        for i, fn in enumerate(fns):
            results[i] = None  # let the previous result go before the next run allocates
            t0 = time.perf_counter()
            results[i] = fn()
            elapsed = time.perf_counter() - t0
            best[i] = min(best[i], elapsed)
            spent += elapsed
        if spent > budget and (round_ >= 1 or spent > budget * 2 or min(best) > budget):
            break
    return results, best


def timed(fn, budget=0.3, runs=3):
    results, best = race([fn], runs, budget)
    return results[0], best[0]


def same(what, a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        raise Mismatch(f"{what}: shape {a.shape} != {b.shape}")
    if (a.dtype == b.dtype and a.dtype.kind in "fiu" and a.dtype.itemsize in (4, 8)
            and a.flags.c_contiguous and b.flags.c_contiguous and np.array_equal(words(a), words(b))):
        return  # equal bits: a quick pass where the NaN-aware comparison takes several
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


def step_tmm(chain, X, sample, pseudobulk=None):
    """TMM factors of the pseudobulk samples: the sums of the pseudobulk step when given (one
    row per sample code), else the SciPy indicator product."""
    samples = np.unique(sample)
    if pseudobulk is not None:
        pseudobulk = pseudobulk[samples].astype(np.int64)
    else:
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
# From counts to a labelled layout
# ---------------------------------------------------------------------------------------------

def log_normalised(X, genes, target=1e4):
    """log1p of counts scaled to `target` per cell (library over all genes), on the given genes."""
    library = np.asarray(X.sum(axis=1), dtype=np.float64).ravel()
    scale = (target / np.maximum(library, 1.0)).astype(np.float32)
    S = X[:, genes].tocsr()
    S.sort_indices()
    data = np.log1p(S.data * np.repeat(scale, np.diff(S.indptr)))
    return csr(data.astype(np.float32), S.indices, S.indptr, S.shape)


def standardised_operator(X):
    """The centred and scaled matrix (sample standard deviation, floored at 1e-8) as a SciPy
    LinearOperator over the sparse one: never formed."""
    from scipy.sparse.linalg import LinearOperator
    X64 = X.astype(np.float64)
    n = X.shape[0]
    mean = np.asarray(X64.mean(axis=0)).ravel()
    sq = np.asarray(X64.multiply(X64).sum(axis=0)).ravel()
    sd = np.sqrt(np.maximum(sq - n * mean ** 2, 0.0) / (n - 1))
    inv = 1.0 / np.maximum(sd, 1e-8)
    XT = X64.T.tocsr()
    return LinearOperator(
        X.shape, dtype=np.float64,
        matvec=lambda v: X64 @ (inv * v.ravel()) - mean @ (inv * v.ravel()),
        rmatvec=lambda u: inv * (XT @ u.ravel() - mean * u.sum()))


def step_pca(chain, L, k):
    n, g = L.shape
    # A subspace of three times the components: with k + 16 the thirtieth value of a noisy matrix
    # took hundreds of restart cycles, with 3k a few dozen.
    s = min(g, 3 * k)
    C = L.tocsc()

    def ours(vorrik):
        PCs = np.empty((n, k), np.float32)
        converged = vorrik.irlba(L.data, L.indices, L.indptr, C.data, C.indices, C.indptr, n, g, k, s,
                                 1e-5, 1000, 7, chain.threads == 1, True, chain.threads, 16, PCs)
        if not converged:
            raise Mismatch("the restarted Lanczos run did not converge in 1,000 cycles")
        return PCs

    def svds_values(count):
        from scipy.sparse.linalg import svds
        values = svds(standardised_operator(L), k=count, tol=1e-6, random_state=0,
                      return_singular_vectors=False)
        return np.sort(values)[::-1]

    leading = min(5, k)

    def light(PCs):
        got = np.linalg.norm(PCs.astype(np.float64), axis=0)[:leading]
        close("leading singular values vs scipy svds", got, svds_values(leading), rtol=2e-3)

    def peer():
        from sklearn.decomposition import TruncatedSVD  # noqa: F401 - the peer is svds itself
        from scipy.sparse.linalg import svds
        U, S, _ = svds(standardised_operator(L), k=k, random_state=0)
        return (U * S)[:, ::-1].astype(np.float32)

    def check(PCs, exp):
        close("singular values vs scipy svds", np.linalg.norm(PCs.astype(np.float64), axis=0)[:leading],
              np.linalg.norm(exp.astype(np.float64), axis=0)[:leading], rtol=2e-3)

    return chain.step("pca", f"{k} components of {n:,} x {g:,} (irlba)", "vorrik", ["irlba"],
                      "svds", peer, ours, check, light=light)


def step_kmeans(chain, PCs, k, seed=7):
    n, d = PCs.shape

    def ours(zorvan):
        labels = np.empty(n, np.uint32)
        C0 = np.empty((k, d), np.float32)
        C1 = np.empty((k, d), np.float32)
        counts = np.empty(k, np.uint32)
        mind = np.empty(n, np.float32)
        norms = np.empty(n, np.float32)
        it = zorvan.zorvan(PCs, labels, C0, C1, counts, mind, norms, True, 5, 25, 1e-4, 2.0, 64, seed,
                           False, chain.threads)
        final = C1 if it % 2 else C0
        return labels, final.copy(), counts

    def inertia(labels, centroids):
        diff = PCs.astype(np.float64) - centroids[labels].astype(np.float64)
        return float((diff * diff).sum())

    def light(got):
        labels, centroids, counts = got
        same("cluster sizes vs labels", counts, np.bincount(labels, minlength=k).astype(np.uint32))
        # Each cell sits with its nearest centroid, up to rounding between near-equal distances.
        d2 = ((PCs[:2000, None, :].astype(np.float64) - centroids[None].astype(np.float64)) ** 2).sum(-1)
        own = d2[np.arange(len(d2)), labels[:2000]]
        if np.mean(own <= d2.min(1) * (1 + 1e-3) + 1e-6) < 0.99:
            raise Mismatch("cells not assigned to their nearest centroid")

    def peer():
        from sklearn.cluster import KMeans
        km = KMeans(k, n_init=1, max_iter=25, tol=1e-4, random_state=seed).fit(PCs)
        return km.labels_.astype(np.uint32), km.cluster_centers_.astype(np.float32), None

    def check(got, exp):
        ours_i, peer_i = inertia(got[0], got[1]), inertia(exp[0], exp[1])
        if ours_i > peer_i * 1.05:
            raise Mismatch(f"inertia {ours_i:.6g} more than 5% above scikit-learn's {peer_i:.6g}")

    return chain.step("kmeans", f"{k} centroids of {n:,} cells (k-means||)", "zorvan", ["zorvan"],
                      "sklearn", peer, ours, check, light=light)


def unit_rows(a):
    norms = np.linalg.norm(a, axis=1, keepdims=True)
    return (a / np.maximum(norms, 1e-12)).astype(np.float32)


def batch_mixing(Z, batch, types):
    """Distance between the two batches' means within each planted type, over the mean distance
    between type means: 0 is perfectly mixed."""
    Z = unit_rows(Z)
    present = [t for t in np.unique(types) if all(((types == t) & (batch == b)).sum() >= 5 for b in (0, 1))]
    means = np.array([Z[types == t].mean(0) for t in present])
    spread = np.mean([np.linalg.norm(a - b) for i, a in enumerate(means) for b in means[i + 1:]]) \
        if len(present) > 1 else 1.0
    gaps = [np.linalg.norm(Z[(types == t) & (batch == 0)].mean(0) - Z[(types == t) & (batch == 1)].mean(0))
            for t in present]
    return float(np.mean(gaps) / spread)


def step_harmony(chain, PCs, centroids, batch, types):
    n, d = PCs.shape
    k = centroids.shape[0]
    labels = batch.astype(np.uint32)
    before = batch_mixing(PCs, batch, types)
    result = {}

    def ours(hz):
        Z = unit_rows(PCs)
        Y = unit_rows(centroids)
        R = np.empty((n, k), np.float32)
        hz.harmony(PCs, Z, Y, R, labels, 2, 10, 20, 0.05, 1e-4, True, 1e-5, 2.0, 0.0, 0.2, 0.1, 256, 42,
                   False, chain.threads)
        return Z

    def light(Z):
        after = batch_mixing(Z, batch, types)
        result["mixing"] = (before, after)
        if not np.isfinite(Z).all():
            raise Mismatch("corrected coordinates are not all finite")
        if not after < before * 0.7:
            raise Mismatch(f"batches no better mixed: gap {after:.3f} after vs {before:.3f} before")

    peer = None
    try:
        import harmonypy

        def peer():
            import logging
            logging.getLogger("harmonypy").setLevel(logging.WARNING)
            # The same caps and tolerances as ours, so both do the same work.
            ho = harmonypy.run_harmony(PCs, {"batch": batch.astype(str)}, ["batch"], nclust=k,
                                       max_iter_harmony=10, max_iter_kmeans=20, epsilon_cluster=1e-5,
                                       epsilon_harmony=1e-4, verbose=False, random_state=0)
            Zc = np.asarray(ho.Z_corr)
            return (Zc.T if Zc.shape[0] == d else Zc).astype(np.float32)
    except ImportError:
        pass

    def check(Z, exp):
        peer_after = batch_mixing(exp, batch, types)
        after = batch_mixing(Z, batch, types)
        if after > max(peer_after * 1.5, before * 0.5):
            raise Mismatch(f"batch gap {after:.3f} vs harmonypy's {peer_after:.3f} (before {before:.3f})")

    Z = chain.step("harmony", lambda Z: f"batch gap {before:.3f} -> {batch_mixing(Z, batch, types):.3f}",
                   "harmonize", ["harmony"], "harmonypy", peer, ours, check, light=light)
    return Z


def knn_table(Z, k, threads, chunk=256):
    """Exact k nearest neighbours (without the cell itself) by a blocked BLAS brute force:
    uint32 indices and float32 squared distances, nearest first."""
    from threadpoolctl import threadpool_limits
    Z = np.ascontiguousarray(Z, np.float32)
    n = Z.shape[0]
    k = min(k, n - 1)
    sq = (Z.astype(np.float64) ** 2).sum(1).astype(np.float32)
    idx = np.empty((n, k), np.uint32)
    dist = np.empty((n, k), np.float32)

    def block(start):
        stop = min(n, start + chunk)
        # A row's own squared norm does not change its ranking: it is added to the k kept only.
        D = Z[start:stop] @ Z.T
        D *= -2.0
        D += sq[None, :]
        D[np.arange(stop - start), np.arange(start, stop)] = np.inf
        part = np.argpartition(D, k - 1, axis=1)[:, :k]
        pd = np.take_along_axis(D, part, 1) + sq[start:stop, None]
        order = np.argsort(pd, axis=1, kind="stable")
        idx[start:stop] = np.take_along_axis(part, order, 1)
        dist[start:stop] = np.maximum(np.take_along_axis(pd, order, 1), 0.0)

    with threadpool_limits(1), ThreadPoolExecutor(threads) as pool:
        list(pool.map(block, range(0, n, chunk)))
    return idx, dist


def step_snn(chain, nb):
    n, k = nb.shape

    def ours(krilo):
        indptr = np.empty(n + 1, np.int64)
        indices, data = krilo.krilo(nb, None, indptr, 1, "neighbors", chain.threads)
        return csr(data, indices.astype(np.int64), indptr, (n, n))

    def peer():
        rows = np.repeat(np.arange(n), k + 1)
        cols = np.concatenate([np.arange(n)[:, None], nb.astype(np.int64)], axis=1).ravel()
        M = sp.csr_matrix((np.ones(rows.size, np.int32), (rows, cols)), shape=(n, n))
        S = (M @ M.T).tocsr()
        S.setdiag(0)
        S.eliminate_zeros()
        S.sort_indices()
        shared = S.data.astype(np.float32)
        return csr(shared / (np.float32(2 * k + 2) - shared), S.indices, S.indptr, (n, n))

    def check(got, exp):
        same("graph indptr", got.indptr, exp.indptr)
        same("graph indices", got.indices, exp.indices)
        close("Jaccard weights", got.data, exp.data, rtol=1e-6)

    return chain.step("snn", lambda W: f"{W.nnz:,} Jaccard edges from {k} neighbours", "krilo", ["krilo"],
                      "SciPy", peer, ours, check)


def adjusted_rand(a, b):
    from sklearn.metrics import adjusted_rand_score
    return adjusted_rand_score(a, b)


def leidenalg_partition(W, resolution, seed=0):
    import igraph
    import leidenalg
    U = sp.triu(W, k=1).tocoo()
    g = igraph.Graph(n=W.shape[0], edges=np.c_[U.row, U.col].tolist(), directed=False)
    part = leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition, weights=U.data.tolist(),
                                    resolution_parameter=resolution, seed=seed)
    return np.asarray(part.membership, np.uint32)


def have(name):
    import importlib.util
    return importlib.util.find_spec(name) is not None


def step_leiden(chain, W, nb, truth, resolution):
    n = W.shape[0]
    known = truth >= 0

    def ours(marobe):
        out = np.empty(n, np.uint32)
        count, too_large, self_neighbors = marobe.marobe(W.data, W.indices, W.indptr, nb, out, resolution,
                                                         10, 7, False)
        return out

    def light(labels):
        ari = adjusted_rand(truth[known], labels[known])
        if ari < 0.6:
            raise Mismatch(f"clusters match the planted cell types by adjusted Rand {ari:.2f} < 0.6")

    def check(labels, exp):
        ours_ari, peer_ari = adjusted_rand(truth[known], labels[known]), adjusted_rand(truth[known], exp[known])
        if ours_ari < peer_ari - 0.1:
            raise Mismatch(f"adjusted Rand {ours_ari:.2f} against leidenalg's {peer_ari:.2f}")

    peer = (lambda: leidenalg_partition(W, resolution)) if have("leidenalg") and have("igraph") else None
    return chain.step("leiden", lambda c: f"{c.max() + 1} clusters at resolution {resolution}, ARI "
                                          f"{adjusted_rand(truth[known], c[known]):.2f}",
                      "marobe", ["marobe"], "leidenalg", peer, ours, check, light=light)


def step_sweep(chain, W, resolutions):
    n = W.shape[0]
    res = np.asarray(resolutions, np.float32)

    def ours(marobe):
        out = np.empty((res.size, n), np.uint32)
        counts = np.empty(res.size, np.uint32)
        marobe.marobe_multiresolution(W.data, W.indices, W.indptr, None, out, counts, res, 1, 7, chain.threads)
        return out, counts

    def light(got):
        out, counts = got
        same("cluster counts", counts, np.array([row.max() + 1 for row in out], np.uint32))
        if not all(a <= b for a, b in zip(counts[:-1], counts[1:])):
            raise Mismatch(f"cluster counts {counts.tolist()} do not grow with the resolution")

    def peer():
        parts = [leidenalg_partition(W, float(r)) for r in res]
        return np.array(parts), np.array([p.max() + 1 for p in parts], np.uint32)

    def check(got, exp):
        for r, a, b in zip(res, got[0], exp[0]):
            if adjusted_rand(a, b) < 0.5:
                raise Mismatch(f"resolution {r}: adjusted Rand {adjusted_rand(a, b):.2f} against leidenalg")

    return chain.step("sweep", lambda g: "clusters " + ", ".join(f"{c} at {r:g}" for r, c in zip(res, g[1])),
                      "marobe", ["marobe_multiresolution"], "leidenalg",
                      peer if have("leidenalg") else None, ours, check, light=light)


def neighbourhood_purity(Y, labels, k=10):
    """Mean share of each cell's k nearest cells in the layout that share its cluster."""
    from sklearn.neighbors import NearestNeighbors
    m = min(len(Y), 5000)
    pick = np.random.default_rng(0).choice(len(Y), m, replace=False)
    idx = NearestNeighbors(n_neighbors=k + 1).fit(Y).kneighbors(Y[pick])[1][:, 1:]
    return float(np.mean(labels[idx] == labels[pick][:, None]))


def check_layout(Y, clusters):
    """A 2-D layout is finite and keeps most cells beside cells of their own cluster."""
    purity = neighbourhood_purity(Y, clusters)
    if not np.isfinite(Y).all() or purity < 0.7:
        raise Mismatch(f"layout neighbours share the cell's cluster for {purity:.0%} < 70%")


def step_pacmap(chain, Z, nb, dist, clusters, iterations):
    n = Z.shape[0]
    k, m, f = min(10, nb.shape[1]), 5, 20
    p1, p2, p3 = iterations

    def ours(embed):
        z = lambda *s: np.empty(s, np.float32)  # noqa: E731
        u = lambda *s: np.empty(s, np.uint32)  # noqa: E731
        Y = z(n, 2)
        embed.pacmap(Z, Y, z(n, 2), z(n, 2), z(n, 2), z(n), u(n, k), u(n, m), u(n, f), u(2 * n * k), u(n + 1),
                     u(2 * n * m), u(n + 1), u(2 * n * f), u(n + 1), nb, dist, k, 50, m, f, p1, p2, p3, 1.0, 0,
                     False, "neighbors", chain.threads)
        return Y

    def light(Y):
        check_layout(Y, clusters)

    def peer():
        import pacmap
        return pacmap.PaCMAP(n_components=2, n_neighbors=k, MN_ratio=0.5, FP_ratio=2.0, num_iters=sum(iterations),
                             random_state=0).fit_transform(Z, init="pca").astype(np.float32)

    def check(Y, exp):
        a, b = neighbourhood_purity(Y, clusters), neighbourhood_purity(exp, clusters)
        if a < b - 0.1:
            raise Mismatch(f"cluster purity of layout neighbours {a:.2f} against pacmap's {b:.2f}")

    def warm():
        import pacmap
        pacmap.PaCMAP(n_components=2, n_neighbors=k, num_iters=10, random_state=0).fit_transform(
            Z[:min(n, 500)], init="pca")

    return chain.step("pacmap", lambda Y: f"2-D layout, {neighbourhood_purity(Y, clusters):.0%} of neighbours "
                                          f"in the same cluster", "embed", ["pacmap"], "pacmap",
                      peer if have("pacmap") else None, ours, check, light=light, warm=warm)


def step_umap(chain, Z, nb, dist, clusters, epochs):
    n = Z.shape[0]
    K = min(15, nb.shape[1])

    def ours(embed):
        d = np.ascontiguousarray(np.sqrt(dist[:, :K]))
        w = np.empty(n * K, np.float32)
        embed.umap_fuzzy_weights(d, w, chain.threads)
        A = sp.csr_matrix((w, nb[:, :K].ravel(), np.arange(0, n * K + 1, K)), shape=(n, n))
        S = (A + A.T - A.multiply(A.T)).tocoo()
        Y = np.ascontiguousarray(Z[:, :2], np.float32)
        embed.umap_optimize(Y, S.row.astype(np.int32), S.col.astype(np.int32),
                            (S.data / S.data.max()).astype(np.float32), epochs, 1.577, 0.895, 1.0, 1.0, 5, 0,
                            chain.threads)
        return Y

    def light(Y):
        check_layout(Y, clusters)

    def peer():
        import umap
        return umap.UMAP(n_neighbors=K, n_epochs=epochs, n_jobs=chain.threads).fit_transform(Z).astype(np.float32)

    def warm():
        import umap
        umap.UMAP(n_neighbors=K, n_epochs=10, n_jobs=chain.threads).fit_transform(Z[:min(n, 500)])

    def check(Y, exp):
        a, b = neighbourhood_purity(Y, clusters), neighbourhood_purity(exp, clusters)
        if a < b - 0.1:
            raise Mismatch(f"cluster purity of layout neighbours {a:.2f} against umap-learn's {b:.2f}")

    return chain.step("umap", lambda Y: f"2-D layout, {neighbourhood_purity(Y, clusters):.0%} of neighbours "
                                        f"in the same cluster", "embed", ["umap_fuzzy_weights", "umap_optimize"],
                      "umap-learn", peer if have("umap") else None, ours, check, light=light, warm=warm)


def step_doublets(chain, X, truth, num_genes=500, seed=42):
    n_cells, n_total = X.shape
    X32 = X if X.indices.dtype == np.int32 else csr(X.data, X.indices.astype(np.int32),
                                                    X.indptr.astype(np.int32), X.shape)

    def ours(d):
        T = chain.threads
        all_counts = np.bincount(X32.indices, minlength=n_total).astype(np.uint32)
        dc = np.empty(num_genes, np.uint32)
        ps = np.empty(num_genes, np.float32)
        dr = np.empty(num_genes, np.uint32)
        dist = np.empty(num_genes, np.float32)
        kept = d.get_draviks(all_counts, dc, ps, dr, dist, n_cells, n_total, num_genes)
        Y = X32[:, dr[:kept].astype(np.int64)].tocsr()
        Y.sort_indices()
        Y = csr(Y.data, Y.indices.astype(np.int32), Y.indptr.astype(np.int32), Y.shape)
        obs = np.empty((kept, kept), np.uint32)
        d.compute_obs(dc[:kept], Y.indices, Y.indptr, obs, T)
        S = np.empty((kept, kept), np.float32)
        d.compute_S(obs, ps[:kept], n_cells, S, T)
        scores = np.empty(n_cells, np.float32)
        d.compute_cxds(Y.indices, Y.indptr, S, scores, T)
        mx = d.get_simulated_doublets_max_nnz(Y.indptr, n_cells, seed)
        si = np.empty(mx, np.int32)
        sptr = np.empty(n_cells + 1, np.int32)
        d.simulate_doublets(Y.data, Y.indices, Y.indptr, si, sptr, n_cells, seed)
        sim_scores = np.empty(n_cells, np.float32)
        d.compute_cxds(si, sptr, S, sim_scores, T)
        singlets = np.empty(n_cells, np.uint8)
        d.call_doublets(scores, float(np.median(sim_scores)), None, np.empty(n_cells, np.uint32), singlets, None,
                        -1.0, T)
        return scores, singlets.view(bool)

    def auroc(scores):
        from sklearn.metrics import roc_auc_score
        return roc_auc_score(truth, scores) if 0 < truth.sum() < truth.size else float("nan")

    def light(got):
        a = auroc(got[0])
        if not a >= 0.7:
            raise Mismatch(f"planted doublets found with AUROC {a:.2f} < 0.70")

    return chain.step("doublets", lambda g: f"{int((~g[1]).sum()):,} called, planted found at AUROC "
                                            f"{auroc(g[0]):.2f}", "doublets",
                      ["get_draviks", "compute_cxds", "call_doublets"], "scrublet", None, ours, None, light=light)


def groups_of(labels, n_groups):
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=n_groups)).astype(np.uint32)
    return order, ends


def step_pseudobulk(chain, X, sample):
    n_samples = int(sample.max()) + 1
    gi, ge = groups_of(sample.astype(np.int64), n_samples)

    def ours(h):
        out = np.empty((n_samples, X.shape[1]), np.uint32)
        h.groupby_sum_csr(X.data, X.indices, X.indptr, gi, ge, out, chain.threads)
        return out

    def peer():
        ind = sp.csr_matrix((np.ones(sample.size), (sample.astype(np.int64), np.arange(sample.size))),
                            shape=(n_samples, sample.size))
        return np.rint((ind @ X).toarray()).astype(np.uint32)

    return chain.step("pbulk", f"counts of {n_samples} samples x {X.shape[1]:,} genes", "hendrawel",
                      ["groupby_sum_csr"], "SciPy", peer, ours, lambda g, e: same("pseudobulk", g, e))


def step_markers(chain, X, clusters):
    n_groups = int(clusters.max()) + 1
    gi, ge = groups_of(clusters.astype(np.int64), n_groups)
    per_type = np.bincount(clusters, minlength=n_groups).astype(np.uint32)
    n_genes = X.shape[1]

    def ours(h):
        T = chain.threads
        count = np.empty((n_groups, n_genes), np.uint32)
        h.groupby_getnnz_csr(X.indices, X.indptr, gi, ge, count, T)
        total = count.sum(0, dtype=np.uint32)
        rate = np.empty((n_groups, n_genes), np.float32)
        fold = np.empty((n_groups, n_genes), np.float32)
        mask = np.empty((n_groups, n_genes), np.uint8)
        h.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, per_type, int(per_type.sum()),
                                                                   0.2, 1.5, rate, fold, mask, T)
        h.pareto_front(rate, fold, mask, T)
        return count, rate, fold, mask

    def peer():
        ind = sp.csr_matrix((np.ones(clusters.size), (clusters.astype(np.int64), np.arange(clusters.size))),
                            shape=(n_groups, clusters.size))
        P = X.copy()
        P.data = np.ones_like(P.data)
        count = np.rint((ind @ P).toarray()).astype(np.uint32)
        with np.errstate(divide="ignore", invalid="ignore"):
            rate = count.astype(np.float32) / per_type.astype(np.float32)[:, None]
            bg_cells = (per_type.sum() - per_type).astype(np.float32)
            bg_count = (count.sum(0)[None, :] - count).astype(np.float32)
            fold = (bg_cells[:, None] * rate) / bg_count
        return count, rate, fold

    def check(got, exp):
        same("cells detecting each gene per cluster", got[0], exp[0])
        close("detection rates", got[1], exp[1], rtol=1e-6)
        close("fold changes", got[2], exp[2], rtol=1e-5)

    return chain.step("markers", lambda g: f"{int((g[3] != 0).sum()):,} Pareto markers in {n_groups} clusters",
                      "hendrawel", ["groupby_getnnz_csr", "pareto_front"], "SciPy", peer, ours, check)


def cluster_names(markers, gene_names, clusters):
    """Each cluster's name: its number and the marker gene with the highest fold change among
    those on its Pareto front."""
    count, rate, fold, mask = markers
    names = []
    for c in range(rate.shape[0]):
        front = np.flatnonzero(mask[c])
        if front.size:
            g = front[np.argmax(np.where(np.isfinite(fold[c, front]), fold[c, front], 0) * rate[c, front])]
            names.append(f"{c} {gene_names[g]}")
        else:
            names.append(str(c))
    return names


def step_plot(chain, Y, clusters, names, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n_groups = int(clusters.max()) + 1
    centres = np.array([np.median(Y[clusters == c], axis=0) for c in range(n_groups)])
    background = Y[np.random.default_rng(0).choice(len(Y), min(len(Y), 3000), replace=False)]

    def scatter():
        fig, ax = plt.subplots(figsize=(8, 8), dpi=110)
        cmap = plt.get_cmap("tab20")
        ax.scatter(Y[:, 0], Y[:, 1], s=max(0.5, min(6.0, 3e4 / len(Y))), c=[cmap(c % 20) for c in clusters],
                   linewidths=0, rasterized=True)
        ax.set_xticks([])
        ax.set_yticks([])
        ax.set_title(f"UMAP of {len(Y):,} cells, {n_groups} Leiden clusters")
        fig.canvas.draw()
        return fig, ax

    def ours(labels):
        fig, ax = scatter()
        labels.label(ax, centres[:, 0], centres[:, 1], names, background[:, 0], background[:, 1], seed=0)
        return fig

    def light(fig):
        ax = fig.axes[0]
        texts = [t for t in ax.texts]
        if len(texts) != n_groups:
            raise Mismatch(f"{len(texts)} labels drawn for {n_groups} clusters")
        fig.savefig(path)
        plt.close(fig)

    def peer():
        from adjustText import adjust_text
        fig, ax = scatter()
        texts = [ax.text(x, y, t, fontsize=10) for (x, y), t in zip(centres, names)]
        adjust_text(texts, x=background[:, 0], y=background[:, 1], ax=ax,
                    arrowprops=dict(arrowstyle="-", color="0.45", lw=0.6))
        plt.close(fig)
        return None

    return chain.step("labels", f"{n_groups} cluster names placed, saved {os.path.basename(path)}", "labels",
                      ["label"], "adjustText", peer if have("adjustText") else None, ours, lambda g, e: None,
                      light=light)


# ---------------------------------------------------------------------------------------------

BYTES_PER_COUNT = 62  # peak resident memory per stored count, measured at the default size
MIN_CELLS_KEPT = 100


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
    parser.add_argument("--pcs", type=int, default=30, help="principal components (30)")
    parser.add_argument("--neighbors", type=int, default=15, help="nearest neighbours per cell (15)")
    parser.add_argument("--epochs", type=int, default=None,
                        help="UMAP epochs (200, or 500 below 10,000 cells)")
    parser.add_argument("--pacmap-iterations", type=int, nargs=3, default=(100, 100, 250),
                        metavar=("P1", "P2", "P3"), help="PaCMAP phase lengths (100 100 250)")
    parser.add_argument("--compare", action="store_true",
                        help="also run the peer route of every heavy step (scikit-learn, harmonypy, "
                             "leidenalg, umap-learn, pacmap, adjustText) and check against it")
    parser.add_argument("--runs", type=int, default=5,
                        help="at most this many alternating runs of a quick step; the best counts (5)")
    parser.add_argument("--level", choices=olmar.LEVELS, default=None,
                        help="micro-architecture level of olmar's modules (the best this CPU has)")
    parser.add_argument("--h5", default=None, help="keep the generated file at this path")
    parser.add_argument("--png", default="pipeline.png", help="where to save the picture (pipeline.png)")
    args = parser.parse_args(argv)
    if args.small:
        args.cells, args.genes = 5_000, 5_000
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    # Quality control keeps cells with at least MIN_GENES detected genes; with fewer genes than
    # about three times that, no cell passes and nothing downstream has data.
    min_genes = max(3 * MIN_GENES, len(MITO_GENES) + 2)
    if args.genes < min_genes:
        parser.error(f"--genes {args.genes:,} is too few: quality control keeps cells with at least "
                     f"{MIN_GENES} detected genes, which needs --genes of at least {min_genes:,}")
    if args.cells < 1000:
        parser.error(f"--cells {args.cells:,} is too few: the chain needs at least 1,000 cells "
                     f"(clusters, {args.neighbors} neighbours per cell and six planted cell types)")
    if args.pcs < 2 or args.neighbors < 2:
        parser.error("--pcs and --neighbors must be at least 2")
    args.hvg = min(args.hvg, args.genes)
    if args.pcs >= args.hvg:
        parser.error(f"--pcs {args.pcs} must be below --hvg {args.hvg}")
    if args.epochs is None:
        args.epochs = 500 if args.cells < 10_000 else 200
    level = args.level or olmar.best_level()
    chain = Chain(level, args.threads, compare=args.compare, runs=args.runs)
    print(f"olmar {level}, {args.threads} threads; {args.cells:,} cells x {args.genes:,} genes, "
          f"seed {args.seed}{'; with the peer route' if args.compare else ''}")

    with tempfile.TemporaryDirectory(prefix="olmar-example-") as tmp:
        path = args.h5 or os.path.join(tmp, "counts.h5")
        t0 = time.perf_counter()
        m = generate(args.cells, args.genes, args.seed, args.threads)
        t1 = time.perf_counter()
        write_h5(path, m)
        t2 = time.perf_counter()
        size = os.path.getsize(path)
        nnz = m["data"].size
        print(f"made     {nnz:,} stored counts ({nnz / args.cells:,.0f} genes per cell, "
              f"{int(m['doublet'].sum()):,} planted doublets) in {t1 - t0:.2f} s; wrote {size / 1e6:,.0f} MB "
              f"with h5py in {t2 - t1:.2f} s; needs about {nnz * BYTES_PER_COUNT / 1e9:.1f} GB of memory "
              f"at its peak ({BYTES_PER_COUNT} bytes per stored count)", flush=True)
        truth = dict(mito=m["mito"], malat1=m["malat1"], cell_type=m["cell_type"], doublet=m["doublet"])
        del m
        try:
            run(chain, path, truth, args)
        except Mismatch as exc:
            print(f"FAILED: {exc}", file=sys.stderr)
            return 1
    return 0


def run(chain, path, truth, args):
    t_start = time.perf_counter()
    mito, malat1 = truth["mito"], truth["malat1"]
    got = step_read(chain, path)
    genes = got["gene_names"]
    if [genes[i] for i in mito] != MITO_GENES or genes[malat1] != "MALAT1":
        raise Mismatch("step 'read': gene names do not hold the marker genes where they were written")
    X = csr(got["data"], got["indices"], got["indptr"], got["shape"])
    batch, sample = got["batch"], got["sample"]
    del got

    rows = step_qc(chain, X, mito, malat1)
    if rows.size < MIN_CELLS_KEPT:
        raise SystemExit(f"quality control kept {rows.size:,} of {X.shape[0]:,} cells, fewer than the "
                         f"{MIN_CELLS_KEPT} the chain needs: give more cells or genes (cells need "
                         f"{MIN_COUNTS} counts and {MIN_GENES} genes)")
    X = step_filter(chain, X, rows)
    batch, sample = batch[rows], sample[rows]
    cell_type, doublet = truth["cell_type"][rows], truth["doublet"][rows]
    step_csc(chain, X)
    hvg = step_hvg(chain, X, batch, min(args.hvg, X.shape[1]))
    X_hvg = step_subset(chain, X, hvg)
    L = log_normalised(X, hvg)
    PCs = step_pca(chain, L, args.pcs)
    n_centroids = int(np.clip(X.shape[0] // 30, 2, 100))
    _, centroids, _ = step_kmeans(chain, PCs, n_centroids)
    singlet_type = np.where(doublet, -1, cell_type)
    Z = step_harmony(chain, PCs, centroids, batch, singlet_type)
    nb, dist = chain.shared("knn", f"{args.neighbors} nearest neighbours of {Z.shape[0]:,} cells (BLAS)",
                            lambda: knn_table(Z, args.neighbors, args.threads))
    W = step_snn(chain, nb)
    clusters = step_leiden(chain, W, nb, singlet_type, 1.0)
    step_sweep(chain, W, [0.25, 0.5, 1.0, 2.0])
    step_pacmap(chain, Z, nb, dist, clusters, args.pacmap_iterations)
    Y = step_umap(chain, Z, nb, dist, clusters, args.epochs)
    step_doublets(chain, X, doublet)
    pseudobulk = step_pseudobulk(chain, X, sample)
    step_tmm(chain, X, sample, pseudobulk)
    markers = step_markers(chain, X, clusters)
    step_plot(chain, Y, clusters, cluster_names(markers, genes, clusters), args.png)
    total = time.perf_counter() - t_start

    ours = sum(r[1] for r in chain.rows)
    compared = [r for r in chain.rows if r[2] is not None]
    c_ours = sum(r[1] for r in compared)
    c_peer = sum(r[2] for r in compared)
    if compared:
        speed = (f"olmar {c_ours:.2f} s vs peers {c_peer:.2f} s over {len(compared)} compared steps, "
                 f"{ratio_text(c_ours, c_peer)}")
    else:
        speed = "no step compared"
    whole = "whole analysis" if len(compared) == len(chain.rows) else "compared steps"
    print(f"summary: kept {X.shape[0]:,} of {args.cells:,} cells, selected {X_hvg.shape[1]:,} of "
          f"{args.genes:,} genes, {int(clusters.max()) + 1} clusters; {speed} ({whole}); olmar steps "
          f"{ours:.1f} s, chain {total:.1f} s; all checks passed; picture {args.png}")


if __name__ == "__main__":
    sys.exit(main())
