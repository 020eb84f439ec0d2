"""pelmik: parallel reads of contiguous extents, chunks and variable-length strings of HDF5 files.

Files are written by h5py; h5py's own reads (ds[...], read_direct_chunk) are the reference.
"""

import os
import shutil
import signal
import socket
import struct
import threading

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

THREADS = [1, 2, 3, 16]  # serial, two, odd, more than the work of the small fixtures
SIZES = [(8, 8), (4, 4), (4, 8)]  # (offset_size, length_size) of the file


@pytest.fixture
def pelmik(load):
    return load("pelmik")


def U(values):
    return np.asarray(values, dtype=np.uint64)


def create(path, sizes=(8, 8)):
    """An h5py file with the given sizes of offsets and lengths."""
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    return h5py.File(fid)


def file_sizes(f):
    offset_size, length_size = f.id.get_create_plist().get_sizes()
    return offset_size, length_size


def call(pelmik, path, *, fixed=(), chunks=(), strings=(), num_threads=2, boundaries=None, sizes=None,
         fd=None):
    """Runs read_all_datasets on `path`.

    fixed: (destination array, file offset) pairs; chunks: (file offset, size, destination array);
    strings: (file offset, number of strings).
    """
    if sizes is None:
        with h5py.File(path, "r") as f:
            sizes = file_sizes(f)
    offset_size, length_size = sizes
    if boundaries is None:
        boundaries = [len(chunks) * t // num_threads for t in range(num_threads + 1)]
    own = fd is None
    if own:
        fd = os.open(path, os.O_RDONLY)
    try:
        return pelmik.read_all_datasets(
            fd,
            [a for a, _ in fixed],
            U([o for _, o in fixed]),
            U([c[0] for c in chunks]),
            U([c[1] for c in chunks]),
            U([c[2].ctypes.data for c in chunks]),
            U(boundaries),
            U([s[0] for s in strings]),
            U([s[1] for s in strings]),
            length_size,
            offset_size,
            num_threads,
        )
    finally:
        if own:
            os.close(fd)


def decode(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8
    assert offsets[0] == 0 and np.all(np.diff(offsets) >= 0) and offsets[-1] <= len(data)
    return [bytes(data[offsets[k]:offsets[k + 1]]) for k in range(len(offsets) - 1)]


def as_bytes(values):
    return [v if isinstance(v, bytes) else v.encode() for v in values.ravel()]


def strings_of(path, names):
    with h5py.File(path, "r") as f:
        return [(f[n].id.get_offset(), f[n].size) for n in names], [as_bytes(f[n][...]) for n in names]


STR = h5py.string_dtype()


def heap_header_size(length_size):
    return (length_size + 8 + 7) & ~7


def references(raw, offset, n, sizes):
    """(collection address, object index) of each stored variable-length reference."""
    offset_size, _ = sizes
    out = []
    for k in range(n):
        at = offset + k * (offset_size + 8)
        out.append((int.from_bytes(raw[at + 4:at + 4 + offset_size], "little"),
                    int.from_bytes(raw[at + 4 + offset_size:at + 8 + offset_size], "little")))
    return out


def heap_objects(raw, address, sizes):
    """index -> (header position, data position, object size) of a global heap collection."""
    _, length_size = sizes
    hs = heap_header_size(length_size)
    assert raw[address:address + 4] == b"GCOL"
    end = address + int.from_bytes(raw[address + 8:address + 8 + length_size], "little")
    pos, out = address + hs, {}
    while pos + hs <= end:
        index = int.from_bytes(raw[pos:pos + 2], "little")
        if index == 0:
            break
        size = int.from_bytes(raw[pos + 8:pos + 8 + length_size], "little")
        out[index] = (pos, pos + hs, size)
        pos += hs + ((size + 7) & ~7)
    return out


def resolve(raw, ref, sizes):
    """Per string of one dataset: (header position, data position, size) of its heap object."""
    offset, n = ref
    out = []
    for address, index in references(raw, offset, n, sizes):
        out.append(heap_objects(raw, address, sizes)[index])
    return out


# ---------------------------------------------------------------- contiguous extents and chunks


@pytest.mark.parametrize("sizes", SIZES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_contiguous_extents_match_h5py(pelmik, tmp_path, sizes, num_threads):
    rng = np.random.default_rng(1)
    arrays = {
        "f32": rng.standard_normal((300, 7)).astype(np.float32),
        "i64": rng.integers(-(2**62), 2**62, 1001),
        "u8": rng.integers(0, 255, 13, dtype=np.uint8),  # fewer bytes than 16 threads
        "one": np.array([42], dtype=np.int16),
    }
    path = tmp_path / "c.h5"
    with create(path, sizes) as f:
        for k, v in arrays.items():
            f.create_dataset(k, data=v)
    with h5py.File(path, "r") as f:
        expected = {k: f[k][...] for k in arrays}
        offsets = {k: f[k].id.get_offset() for k in arrays}
    dests = {k: np.full_like(v, 7) for k, v in expected.items()}
    empty = np.empty(0, dtype=np.float64)  # no bytes: no read, even at a position past the end
    fixed = [(dests[k], offsets[k]) for k in arrays] + [(empty, 1 << 40)]
    assert call(pelmik, path, fixed=fixed, num_threads=num_threads) == ([], [])
    for k in arrays:
        np.testing.assert_array_equal(dests[k], expected[k])


@pytest.mark.parametrize("num_threads", THREADS)
def test_chunks_match_read_direct_chunk(pelmik, tmp_path, num_threads):
    rng = np.random.default_rng(2)
    data = rng.poisson(0.5, (200, 37)).astype(np.int32)
    path = tmp_path / "k.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(16, 10), compression="gzip")
        f.create_dataset("y", data=rng.standard_normal(5000), chunks=(1000,))
    expected, chunks = [], []
    with h5py.File(path, "r") as f:
        for name in ("x", "y"):
            ds = f[name]
            for i in range(ds.id.get_num_chunks()):
                info = ds.id.get_chunk_info(i)
                expected.append(ds.id.read_direct_chunk(info.chunk_offset)[1])
                chunks.append((info.byte_offset, info.size, np.zeros(info.size, np.uint8)))
    # Uneven assignment with empty ranges: share 0 takes none, the last share the rest.
    n = len(chunks)
    boundaries = [0] + [min(n, 3 * t) for t in range(num_threads)] if num_threads > 1 else [0, n]
    boundaries[-1] = n
    assert call(pelmik, path, chunks=chunks, num_threads=num_threads, boundaries=boundaries) == ([], [])
    for (_, _, dest), ref in zip(chunks, expected):
        assert bytes(dest) == ref


def test_nothing_to_read(pelmik, tmp_path):
    path = tmp_path / "e.h5"
    h5py.File(path, "w").close()
    for arrays in (None, []):
        fd = os.open(path, os.O_RDONLY)
        try:
            r = pelmik.read_all_datasets(fd, arrays, U([]), U([]), U([]), U([]), U([0, 0, 0]), U([]), U([]), 8, 8, 2)
        finally:
            os.close(fd)
        assert r == ([], []) and isinstance(r, tuple)


# ---------------------------------------------------------------- variable-length strings


def string_fixture(f):
    rng = np.random.default_rng(3)
    barcodes = ["".join(rng.choice(list("ACGT"), 16)) + "-1" for _ in range(10000)]
    f.create_dataset("mixed", data=np.array(["", "a", "héllo wörld", "", "x" * 5000, "ok", "日本語"], dtype=object),
                     dtype=STR)
    f.create_dataset("n9999", data=np.array(barcodes[:9999], dtype=object), dtype=STR)
    f.create_dataset("n10000", data=np.array(barcodes[::-1], dtype=object), dtype=STR)
    f.create_dataset("one", data=np.array(["single"], dtype=object), dtype=STR)
    f.create_dataset("blank", data=np.array([""] * 5, dtype=object), dtype=STR)
    return ["mixed", "n9999", "n10000", "one", "blank"]


@pytest.mark.parametrize("sizes", SIZES)
@pytest.mark.parametrize("num_threads", THREADS)
def test_strings_match_h5py(pelmik, tmp_path, sizes, num_threads):
    path = tmp_path / "s.h5"
    with create(path, sizes) as f:
        names = string_fixture(f)
        assert file_sizes(f) == sizes
    refs, expected = strings_of(path, names)
    refs.append((0, 0))  # a dataset without strings: offsets [0], no data, no read
    offsets, data = call(pelmik, path, strings=refs, num_threads=num_threads)
    assert len(offsets) == len(data) == len(names) + 1
    for o, d, e in zip(offsets, data, expected):
        assert decode(o, d) == e
        assert not d[o[-1]:].any()  # the unused tail is zeroed, never stale memory
    assert offsets[-1].tolist() == [0] and len(data[-1]) == 0


def test_strings_sharing_collections_and_overwritten(pelmik, tmp_path):
    path = tmp_path / "o.h5"
    with h5py.File(path, "w") as f:
        a = f.create_dataset("a", data=np.array([f"a{i}" for i in range(50)], dtype=object), dtype=STR)
        b = f.create_dataset("b", data=np.array([f"b{i}" for i in range(50)], dtype=object), dtype=STR)
        # Overwrites free the old objects and place new ones elsewhere: references stop being in
        # address order, and indices reused.
        a[3] = "overwritten-" + "z" * 3000
        a[10:20] = np.array([f"new{i}" for i in range(10)], dtype=object)
        b[0] = ""
        a[49] = "last"
    refs, expected = strings_of(path, ["a", "b", "a"])
    addresses = []
    with open(path, "rb") as fh:
        raw = fh.read()
    for offset, n in refs[:2]:
        addresses.append({struct.unpack_from("<Q", raw, offset + 16 * k + 4)[0] for k in range(n)})
    assert addresses[0] & addresses[1], "the fixture should share a collection between the datasets"
    for num_threads in (1, 3):
        offsets, data = call(pelmik, path, strings=refs, num_threads=num_threads)
        assert [decode(o, d) for o, d in zip(offsets, data)] == expected


def test_trailing_zero_byte_dropped_once(pelmik, tmp_path):
    path = tmp_path / "z.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("z", data=np.array(["abXY", "Q", "abcde", "mnoZ"], dtype=object), dtype=STR)
        sizes = file_sizes(f)
    raw = bytearray(path.read_bytes())
    refs, _ = strings_of(path, ["z"])
    objs = resolve(raw, refs[0], sizes)
    for k, zeros in ((0, 2), (1, 1), (3, 1)):  # patch final data bytes to 0 (h5py cannot write them)
        _, data_pos, size = objs[k]
        raw[data_pos + size - zeros:data_pos + size] = b"\0" * zeros
    path.write_bytes(bytes(raw))
    offsets, data = call(pelmik, path, strings=refs, sizes=sizes)
    # One stored final 0 byte is a terminator; a second one is data.
    assert decode(offsets[0], data[0]) == [b"ab\x00", b"", b"abcde", b"mno"]
