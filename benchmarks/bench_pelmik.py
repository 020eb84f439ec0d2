"""pelmik.read_all_datasets against h5py on one HDF5 file, page cache warm, then cold.

The file holds a CSR matrix twice (data float32, indices int32, indptr int64; once contiguous,
once in uncompressed chunks) and a dataset of barcode strings. Each case reads the same datasets
with pelmik (thread team of --threads, default $OLMAR_BENCH_THREADS or 8) and with h5py (ds[...],
one thread), and again with pelmik on one thread, best of --repeat runs alternating, and prints:
case | ours | h5py | h5py / ours | and for byte reads the GB/s next to a parallel memory copy of the
same size measured in this run. The last lines read the contiguous datasets with the file's pages
dropped from the page cache before every run (posix_fadvise DONTNEED), so that they come from the
device.

    python benchmarks/bench_pelmik.py [--nnz 120000000] [--strings 1000000] [--threads 8] [--dir /tmp]

The default sizes make a file of about 2 GB. On a machine whose cores are busy with other work,
OpenMP's default spin-waiting between the short parallel regions of the string reader costs more
than the reads themselves; OMP_WAIT_POLICY=passive shows the reader's own speed there.
"""

import argparse
import os
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import h5py
import numpy as np
from threadpoolctl import threadpool_limits

import olmar


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def alternate(ours, peer, repeat, setup=None):
    """Best times of ours() and peer(), run alternately; setup() (untimed) before each run."""
    a = b = float("inf")
    for _ in range(repeat):
        for fn, which in ((peer, 1), (ours, 0)):
            if setup is not None:
                setup()
            t = time.perf_counter()
            fn()
            if which:
                b = min(b, time.perf_counter() - t)
            else:
                a = min(a, time.perf_counter() - t)
    return a, b


def parallel_copy_seconds(nbytes, threads, repeat):
    src = np.ones(nbytes, np.uint8)
    dst = np.empty_like(src)
    parts = np.linspace(0, nbytes, threads + 1).astype(np.int64)
    pool = ThreadPoolExecutor(threads)

    def run():
        list(pool.map(lambda t: np.copyto(dst[parts[t]:parts[t + 1]], src[parts[t]:parts[t + 1]]), range(threads)))

    run()
    s = best(run, repeat)
    pool.shutdown()
    return s


def make_file(path, nnz, n_strings, seed=0):
    rng = np.random.default_rng(seed)
    n_cells = max(1, nnz // 2000)
    indptr = np.sort(rng.integers(0, nnz, n_cells + 1)).astype(np.int64)
    indptr[0], indptr[-1] = 0, nnz
    block = 1 << 24
    with h5py.File(path, "w") as f:
        for group, chunks in (("contiguous", None), ("chunked", (1 << 20,))):
            g = f.create_group(group)
            d = g.create_dataset("data", (nnz,), np.float32, chunks=chunks)
            i = g.create_dataset("indices", (nnz,), np.int32, chunks=chunks)
            for start in range(0, nnz, block):
                stop = min(nnz, start + block)
                d[start:stop] = rng.poisson(1.0, stop - start).astype(np.float32)
                i[start:stop] = rng.integers(0, 30000, stop - start, dtype=np.int32)
            g.create_dataset("indptr", data=indptr, chunks=None if chunks is None else (min(len(indptr), 1 << 16),))
        letters = np.frombuffer(b"ACGT", np.uint8)
        codes = letters[rng.integers(0, 4, (n_strings, 16))]
        barcodes = np.array([c.tobytes().decode() + "-1" for c in codes], dtype=object)
        f.create_dataset("barcodes", data=barcodes, dtype=h5py.string_dtype())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nnz", type=int, default=120_000_000)
    ap.add_argument("--strings", type=int, default=1_000_000)
    ap.add_argument("--threads", type=int, default=int(os.environ.get("OLMAR_BENCH_THREADS", 8)))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    args = ap.parse_args()
    pelmik = olmar.load("pelmik")
    path = os.path.join(args.dir, "bench_pelmik.h5")
    t = time.perf_counter()
    make_file(path, args.nnz, args.strings)
    print(f"file {path}: {os.path.getsize(path) / 1e9:.2f} GB, made in {time.perf_counter() - t:.1f} s; "
          f"level {olmar.best_level()}, {args.threads} threads, {os.cpu_count()} cores")
    T = args.threads
    U = lambda a: np.asarray(a, np.uint64)
    empty = U([])
    no_chunks = lambda t: U([0] * (t + 1))

    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        names = ("data", "indices", "indptr")
        cont = [f["contiguous"][n] for n in names]
        contiguous = [(np.empty(ds.shape, ds.dtype), ds.id.get_offset()) for ds in cont]
        chunk_infos, chunk_dests = [], []
        for n in names:
            ds = f["chunked"][n]
            for i in range(ds.id.get_num_chunks()):
                info = ds.id.get_chunk_info(i)
                chunk_infos.append(info)
                chunk_dests.append(np.empty(info.size, np.uint8))
        # Balanced by bytes: share t takes the chunks whose start falls in its byte range.
        sizes = np.array([c.size for c in chunk_infos], np.uint64)
        starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
        total = int(sizes.sum())

        def boundaries(t):
            b = U(np.searchsorted(starts, [total * s // t for s in range(t + 1)]))
            b[-1] = len(chunk_infos)
            return b

        bc = f["barcodes"]
        vlen = (U([bc.id.get_offset()]), U([bc.size]))

    fd = os.open(path, os.O_RDONLY)

    def ours_contiguous(t):
        return lambda: pelmik.read_all_datasets(fd, [a for a, _ in contiguous], U([o for _, o in contiguous]), empty,
                                                empty, empty, no_chunks(t), empty, empty, length_size, offset_size, t)

    def ours_chunked(t):
        return lambda: pelmik.read_all_datasets(fd, [], empty, U([c.byte_offset for c in chunk_infos]),
                                                U([c.size for c in chunk_infos]),
                                                U([d.ctypes.data for d in chunk_dests]), boundaries(t), empty, empty,
                                                length_size, offset_size, t)

    def ours_strings(t):
        return lambda: pelmik.read_all_datasets(fd, [], empty, empty, empty, empty, no_chunks(t), vlen[0], vlen[1],
                                                length_size, offset_size, t)

    fh = h5py.File(path, "r")

    def peer(group):
        return lambda: [fh[group][n][...] for n in names]

    def peer_strings():
        return fh["barcodes"][...]

    # Correctness before timing.
    ours_contiguous(T)()
    ours_chunked(T)()
    ref = peer("contiguous")()
    assert all(np.array_equal(a, r) for (a, _), r in zip(contiguous, ref))
    offsets, data = ours_strings(T)()
    expected = peer_strings()
    assert [bytes(data[0][offsets[0][k]:offsets[0][k + 1]]) for k in (0, len(expected) - 1)] == [
        expected[0], expected[-1]]
    del ref

    nbytes_fixed = sum(a.nbytes for a, _ in contiguous)
    copy_s = parallel_copy_seconds(nbytes_fixed, T, args.repeat)
    print(f"parallel memory copy of {nbytes_fixed / 1e9:.2f} GB on {T} threads: {nbytes_fixed / copy_s / 1e9:.1f} GB/s")
    print("case | ours | h5py | h5py / ours | ours GB/s | parallel copy GB/s")

    def line(case, a, b, nbytes):
        rate = f" | {nbytes / a / 1e9:.1f} GB/s | {nbytes_fixed / copy_s / 1e9:.1f} GB/s" if nbytes else ""
        print(f"{case} | {a:.4f} s | {b:.4f} s | {b / a:.2f}x{rate}", flush=True)

    threads = [T, 1] if T != 1 else [1]
    with threadpool_limits(1):
        for case, ours, theirs, nbytes in (
            ("CSR contiguous (data+indices+indptr)", ours_contiguous, peer("contiguous"), nbytes_fixed),
            ("CSR chunked, raw chunks", ours_chunked, peer("chunked"), total),
            (f"{args.strings:,} barcode strings", ours_strings, peer_strings, None),
        ):
            for t in threads:
                ours(t)()
                theirs()
                a, b = alternate(ours(t), theirs, args.repeat)
                line(f"{case} ({t} thr)", a, b, nbytes)
        # Page cache dropped before every run: the file comes from the device.
        os.fsync(fd)
        drop = lambda: os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        for t in threads:
            a, b = alternate(ours_contiguous(t), peer("contiguous"), args.repeat, drop)
            line(f"CSR contiguous, page cache cold ({t} thr)", a, b, nbytes_fixed)
    fh.close()
    os.close(fd)
    os.remove(path)


if __name__ == "__main__":
    main()
