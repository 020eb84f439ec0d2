"""pelmik: parallel reads of contiguous extents, chunks and variable-length strings of HDF5 files.

Files are written by h5py; h5py's own reads (ds[...], read_direct_chunk) are the reference.
"""

import os
import shutil
import signal
import socket
import sys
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


def drop_from_page_cache(path):
    """Evicts the file's pages, as after a reboot; False where the system does not allow it."""
    if not hasattr(os, "posix_fadvise"):
        return False
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    return True


@pytest.mark.parametrize("num_threads", [1, 3])
def test_extents_read_from_the_device_match_h5py(pelmik, tmp_path, num_threads):
    # Extents not in the page cache are read by one thread in file order: contiguous arrays and
    # chunks together, each chunk still to its own destination; a range past the end still fails.
    rng = np.random.default_rng(5)
    a = rng.standard_normal(70_001)
    b = rng.integers(0, 1 << 30, 30_000, dtype=np.int32)
    c = rng.standard_normal(9_000).astype(np.float32)
    path = tmp_path / "cold.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("a", data=a)
        f.create_dataset("c", data=c, chunks=(1000,))
        f.create_dataset("b", data=b)
    with h5py.File(path, "r") as f:
        offsets = {k: f[k].id.get_offset() for k in ("a", "b")}
        ds = f["c"]
        infos = [ds.id.get_chunk_info(i) for i in range(ds.id.get_num_chunks())]
        expected_chunks = [ds.id.read_direct_chunk(i.chunk_offset)[1] for i in infos]
    if not drop_from_page_cache(path):
        pytest.skip("cannot evict pages on this system")
    da, db = np.zeros_like(a), np.zeros_like(b)
    chunks = [(i.byte_offset, i.size, np.zeros(i.size, np.uint8)) for i in reversed(infos)]
    assert call(pelmik, path, fixed=[(db, offsets["b"]), (da, offsets["a"])], chunks=chunks,
                num_threads=num_threads) == ([], [])
    np.testing.assert_array_equal(da, a)
    np.testing.assert_array_equal(db, b)
    for (_, _, dest), ref in zip(chunks, reversed(expected_chunks)):
        assert bytes(dest) == ref
    drop_from_page_cache(path)
    beyond = np.zeros(100, np.float64)
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        call(pelmik, path, fixed=[(da, offsets["a"]), (beyond, os.path.getsize(path) - 8)],
             num_threads=num_threads)
    np.testing.assert_array_equal(da, a)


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
    raw = path.read_bytes()
    for o, d, e, ref in zip(offsets, data, expected, refs):
        assert decode(o, d) == e
        assert not d[o[-1]:].any()  # the unused tail is zeroed, never stale memory
        # The data array is sized by the dataset's collections, each counted once.
        collections = {a for a, _ in references(raw, ref[0], ref[1], sizes)}
        assert len(d) == sum(int.from_bytes(raw[a + 8:a + 8 + sizes[1]], "little") for a in collections)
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


def test_references_without_collection_are_empty(pelmik, tmp_path):
    path = tmp_path / "n.h5"
    refs, expected, sizes = small_strings_file(path)
    ref_size = sizes[0] + 8
    patch(path, refs[0][0] + 1 * ref_size + 4, bytes(sizes[0]))  # string 1: address 0
    offsets, data = call(pelmik, path, strings=refs, sizes=sizes)
    assert decode(offsets[0], data[0]) == expected[:1] + [b""] + expected[2:]
    patch(path, refs[0][0], bytes(ref_size * refs[0][1]))  # every reference: address 0
    offsets, data = call(pelmik, path, strings=refs * 2, sizes=sizes, num_threads=3)
    for o, d in zip(offsets, data):
        assert o.tolist() == [0] * (refs[0][1] + 1) and len(d) == 0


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


# ---------------------------------------------------------------- reads of the heap, through the read seam


def read_recorded(load, raw, refs, sizes, num_threads, told_size):
    """The string steps over the bytes `raw`: (strings per dataset, reads as (position, length))."""
    probe = load("_pelmik_probe")
    offset_size, length_size = sizes
    results, reads = probe.read_strings_recorded(raw, [r[0] for r in refs], [r[1] for r in refs], length_size,
                                                 offset_size, num_threads, told_size)
    strings = []
    for offsets, data in results:
        assert offsets[0] == 0 and offsets[-1] <= len(data) and not any(data[offsets[-1]:])
        strings.append([data[offsets[k]:offsets[k + 1]] for k in range(len(offsets) - 1)])
    return strings, reads


def collections_of(raw, refs, sizes):
    """Per dataset, {collection address: collection size} of the collections its strings lie in."""
    _, length_size = sizes
    out = []
    for offset, n in refs:
        addresses = {a for a, _ in references(raw, offset, n, sizes) if a != 0}
        out.append({a: int.from_bytes(raw[a + 8:a + 8 + length_size], "little") for a in addresses})
    return out


def sharing_file(path):
    with h5py.File(path, "w") as f:
        a = f.create_dataset("a", data=np.array([f"a{i}" for i in range(50)], dtype=object), dtype=STR)
        b = f.create_dataset("b", data=np.array([f"b{i}" for i in range(50)], dtype=object), dtype=STR)
        a[3] = "overwritten-" + "z" * 3000  # a collection of its own, away from the others
        b[0] = ""
        a[49] = "last"
        sizes = file_sizes(f)
    return ["a", "b", "a"], sizes


def many_collections_file(path):
    with create(path, (4, 8)) as f:
        names = string_fixture(f)
        sizes = file_sizes(f)
    return names, sizes


@pytest.mark.parametrize("told", ["file size", "cannot tell"])
@pytest.mark.parametrize("num_threads", [1, 3, 16])
@pytest.mark.parametrize("make", [sharing_file, many_collections_file])
def test_each_collection_read_once_per_dataset(load, tmp_path, make, num_threads, told):
    path = tmp_path / "r.h5"
    names, sizes = make(path)
    refs, expected = strings_of(path, names)
    raw = path.read_bytes()
    told_size = len(raw) if told == "file size" else 0
    strings, reads = read_recorded(load, raw, refs, sizes, num_threads, told_size)
    assert strings == expected
    per_dataset = collections_of(raw, refs, sizes)
    if make is sharing_file:  # one collection holds strings of all three datasets
        assert set(per_dataset[0]) & set(per_dataset[1]) & set(per_dataset[2])
    else:
        assert sum(len(c) for c in per_dataset) > 5 and max(len(c) for c in per_dataset) > 1
    # Every read that touches a collection: per dataset that uses it, its size field once and the
    # whole collection once, however many strings of the dataset it holds.
    spans = {a: s for c in per_dataset for a, s in c.items()}
    touching = sorted(r for r in reads if any(a < r[0] + r[1] and r[0] < a + s for a, s in spans.items()))
    wanted = sorted(r for c in per_dataset for a, s in c.items() for r in ((a, s), (a + 8, sizes[1])))
    if told_size == 0:  # the furthest collection end is read to find that the file reaches it
        wanted = sorted(wanted + [(max(a + s for a, s in spans.items()) - 1, 1)])
    assert touching == wanted


@pytest.mark.parametrize("num_threads", [1, 3])
def test_descriptor_that_cannot_tell_its_size(load, tmp_path, num_threads):
    # fstat gives 0 for a pipe or a block device: the collections are read all the same, and one
    # that runs past the end of the file is found by the read that meets it.
    path = tmp_path / "u.h5"
    refs, expected, sizes = small_strings_file(path)
    raw = path.read_bytes()
    strings, _ = read_recorded(load, raw, refs, sizes, num_threads, 0)
    assert strings == [expected]
    address, _ = references(raw, refs[0][0], refs[0][1], sizes)[0]
    size = int.from_bytes(raw[address + 8:address + 16], "little")
    for patched in (raw[:address + size - 1], raw[:address + 8] + le(len(raw), 8) + raw[address + 16:]):
        with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
            read_recorded(load, patched, refs, sizes, num_threads, 0)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("lie", ["one longer", "one shorter", "all huge", "empty string claims bytes",
                                 "no collection claims bytes"])
def test_sequence_lengths_do_not_decide_the_strings(pelmik, tmp_path, lie, num_threads):
    # The references' sequence lengths may be anything: the heap objects alone give the strings.
    path = tmp_path / "q.h5"
    values = ["alpha", "b", "", "gamma-" + "g" * 100, "delta"] * 3
    refs, expected, sizes = small_strings_file(path, values)
    offset, n = refs[0]
    ref_size = sizes[0] + 8
    changes = {"one longer": {1: 2}, "one shorter": {3: 50}, "all huge": {k: 2**32 - 1 for k in range(n)},
               "empty string claims bytes": {2: 7}, "no collection claims bytes": {4: 9}}[lie]
    for k, length in changes.items():
        patch(path, offset + k * ref_size, le(length, 4))
    if lie == "no collection claims bytes":
        patch(path, offset + 4 * ref_size + 4, bytes(sizes[0]))
        expected = expected[:4] + [b""] + expected[5:]
    offsets, data = call(pelmik, path, strings=refs * 2, sizes=sizes, num_threads=num_threads)
    for o, d in zip(offsets, data):
        assert decode(o, d) == expected
        assert not d[o[-1]:].any()


def test_collection_of_size_zero_empties_only_its_strings(pelmik, tmp_path):
    path = tmp_path / "z0.h5"
    names, sizes = sharing_file(path)
    refs, expected = strings_of(path, names[:1])
    raw = path.read_bytes()
    lone = references(raw, refs[0][0], refs[0][1], sizes)[3][0]  # the long string's own collection
    assert sum(a == lone for a, _ in references(raw, refs[0][0], refs[0][1], sizes)) == 1
    patch(path, lone + 8, le(0, sizes[1]))
    for num_threads in (1, 3):
        offsets, data = call(pelmik, path, strings=refs, sizes=sizes, num_threads=num_threads)
        assert decode(offsets[0], data[0]) == expected[0][:3] + [b""] + expected[0][4:]
        assert not data[0][offsets[0][-1]:].any()


# ---------------------------------------------------------------- malformed and truncated files


def small_strings_file(path, values=None):
    values = values or ["alpha", "b", "", "gamma-" + "g" * 100, "delta"]
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=np.array(values, dtype=object), dtype=STR)
        sizes = file_sizes(f)
    refs, expected = strings_of(path, ["s"])
    return refs, expected[0], sizes


def patch(path, at, data):
    raw = bytearray(path.read_bytes())
    raw[at:at + len(data)] = data
    path.write_bytes(bytes(raw))


def le(value, size):
    return int(value).to_bytes(size, "little")


def malformed(kind):
    """Patches for one malformed heap: returns a function (path, refs, sizes) -> expected message part."""
    def collection_size_tiny(path, refs, sizes):
        address, _ = references(path.read_bytes(), refs[0][0], refs[0][1], sizes)[0]
        patch(path, address + 8, le(16, sizes[1]))
        return "does not hold"

    def object_size_huge(path, refs, sizes):
        header, _, _ = resolve(path.read_bytes(), refs[0], sizes)[0]
        patch(path, header + 8, le((1 << (8 * sizes[1])) - 1, sizes[1]))
        return "does not hold"

    def object_index_freed(path, refs, sizes):
        header, _, _ = resolve(path.read_bytes(), refs[0], sizes)[3]
        patch(path, header, le(0, 2))
        return "does not hold"

    def reference_index_too_large(path, refs, sizes):
        patch(path, refs[0][0] + 2 * (sizes[0] + 8) + 4 + sizes[0], le(70000, 4))
        return "string 2 refers to heap object 70000 (at most 65535)"

    def reference_index_absent(path, refs, sizes):
        patch(path, refs[0][0] + 1 * (sizes[0] + 8) + 4 + sizes[0], le(999, 4))
        return "string 1 refers to heap object 999"

    def duplicated_reference_too_long(path, refs, sizes):
        # Every string names the 100-byte object: more bytes than the collection holds.
        raw = path.read_bytes()
        size = sizes[0] + 8
        big = raw[refs[0][0] + 3 * size:refs[0][0] + 4 * size]
        return patch(path, refs[0][0], big * 5 * 40) or "need more than"

    def overlapping(path, refs, sizes):
        raw = path.read_bytes()
        address, _ = references(raw, refs[0][0], refs[0][1], sizes)[0]
        # A second "collection" inside the first: same header copied over the first object.
        header, _, _ = resolve(raw, refs[0], sizes)[0]
        patch(path, header, raw[address:address + 8] + le(64, sizes[1]))
        patch(path, refs[0][0] + 4, le(header, sizes[0]))
        return "overlaps the collection"

    return locals()[kind]


MALFORMED = ["collection_size_tiny", "object_size_huge", "object_index_freed",
             "reference_index_too_large", "reference_index_absent", "duplicated_reference_too_long",
             "overlapping"]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("kind", MALFORMED)
def test_malformed_heap_is_a_value_error(pelmik, tmp_path, kind, num_threads):
    path = tmp_path / "m.h5"
    refs, _, sizes = small_strings_file(path, ["alpha", "b", "", "gamma-" + "g" * 100] + ["delta"] * 196)
    part = malformed(kind)(path, refs, sizes)
    # The same dataset twice: the report names the first one.
    with pytest.raises(ValueError, match="^malformed variable-length string heap in dataset 1: ") as e:
        call(pelmik, path, strings=[(refs[0][0], 0), refs[0], refs[0]], num_threads=num_threads, sizes=sizes)
    assert part in str(e.value)


def test_duplicated_references_that_fit_read_as_h5py_does(pelmik, tmp_path):
    path = tmp_path / "d.h5"
    refs, _, sizes = small_strings_file(path)
    size = sizes[0] + 8
    raw = path.read_bytes()
    patch(path, refs[0][0] + 2 * size, raw[refs[0][0]:refs[0][0] + size])  # string 2 = string 0
    _, expected = strings_of(path, ["s"])
    assert expected[0][2] == expected[0][0] == b"alpha"
    offsets, data = call(pelmik, path, strings=refs, sizes=sizes)
    assert decode(offsets[0], data[0]) == expected[0]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("cut", ["references", "heap", "header", "size 2**40", "size one past the end",
                                 "size 2**64-1", "reference into a collection"])
def test_file_ending_early_is_end_of_file(pelmik, tmp_path, cut, num_threads):
    # Cut inside the references, a collection or its header, or a collection size field that
    # claims more bytes than the file holds: each is a read past the end, not a malformed heap.
    path = tmp_path / "t.h5"
    refs, _, sizes = small_strings_file(path)
    raw = path.read_bytes()
    address, _ = references(raw, refs[0][0], refs[0][1], sizes)[0]
    if cut == "reference into a collection":
        # The "size field" there is the first string's text, far more than the file holds.
        patch(path, refs[0][0] + 4, le(address + 24, sizes[0]))
        assert int.from_bytes(raw[address + 32:address + 40], "little") > len(raw)
    elif cut.startswith("size"):
        size = {"size 2**40": 1 << 40, "size one past the end": len(raw) - address + 1,
                "size 2**64-1": (1 << 64) - 1}[cut]
        patch(path, address + 8, le(size, sizes[1]))
    else:
        at = {"references": refs[0][0] + 20, "heap": address + 100, "header": address + 10}[cut]
        path.write_bytes(raw[:at])
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        call(pelmik, path, strings=[(0, 0)] + refs * 2, sizes=sizes, num_threads=num_threads)


def test_random_heap_patches_never_crash(pelmik, tmp_path):
    path = tmp_path / "r.h5"
    refs, expected, sizes = small_strings_file(path, [f"s{i}" * (i % 7) for i in range(300)])
    raw = path.read_bytes()
    address, _ = references(raw, refs[0][0], refs[0][1], sizes)[0]
    size = int.from_bytes(raw[address + 8:address + 8 + sizes[1]], "little")
    lo, hi = min(address, refs[0][0]), max(address + size, refs[0][0] + refs[0][1] * (sizes[0] + 8))
    rng = np.random.default_rng(5)
    outcomes = set()
    for trial in range(80):
        patched = bytearray(raw)
        for at in rng.integers(lo, hi, rng.integers(1, 6)):
            patched[at] = int(rng.integers(0, 256))
        path.write_bytes(bytes(patched))
        try:
            offsets, data = call(pelmik, path, strings=refs, sizes=sizes, num_threads=1 + 2 * (trial % 2))
        except (ValueError, EOFError, OSError) as e:
            outcomes.add(type(e).__name__)
        else:
            decode(offsets[0], data[0])  # consistent offsets within the data
            outcomes.add("read")
    assert "read" in outcomes and "ValueError" in outcomes


# ---------------------------------------------------------------- read failures


def test_extent_past_end_of_file(pelmik, tmp_path):
    path = tmp_path / "p.bin"
    content = np.arange(100, dtype=np.uint8)
    path.write_bytes(content.tobytes())
    dest = np.zeros(60, np.uint8)
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        call(pelmik, path, fixed=[(dest, 50)], num_threads=1, sizes=(8, 8))
    np.testing.assert_array_equal(dest[:50], content[50:])  # the bytes up to the end stay
    for num_threads in (2, 3, 16):
        with pytest.raises(EOFError):
            call(pelmik, path, fixed=[(np.zeros(60, np.uint8), 50)], num_threads=num_threads, sizes=(8, 8))
    for position in (1 << 63, (1 << 64) - 8):  # no file has bytes there; the end must not wrap
        with pytest.raises(EOFError):
            call(pelmik, path, fixed=[(np.zeros(60, np.uint8), position)], sizes=(8, 8))
    buf = np.zeros(10, np.uint8)
    with pytest.raises(EOFError):
        call(pelmik, path, chunks=[(95, 10, buf)], sizes=(8, 8))


def test_read_spanning_the_request_cap(pelmik, tmp_path):
    path = tmp_path / "big.bin"
    content = np.random.default_rng(6).integers(0, 256, 33554433 + 64, dtype=np.uint8)
    path.write_bytes(content.tobytes())
    dest = np.empty(33554433, np.uint8)
    call(pelmik, path, fixed=[(dest, 64)], num_threads=1, sizes=(8, 8))
    assert np.array_equal(dest, content[64:])


@pytest.mark.parametrize("what", ["not open", "directory", "pipe"])
def test_failed_read_is_oserror_with_system_text(pelmik, tmp_path, what):
    import errno as errno_mod

    opened = []
    if what == "not open":
        fd, code = -1, errno_mod.EBADF
    elif what == "directory":
        fd, code = os.open(tmp_path, os.O_RDONLY), errno_mod.EISDIR
        opened = [fd]
    else:
        opened = list(os.pipe())
        fd, code = opened[0], errno_mod.ESPIPE
    try:
        with pytest.raises(OSError) as e:
            call(pelmik, tmp_path, fixed=[(np.zeros(8, np.uint8), 0)], fd=fd, sizes=(8, 8))
    finally:
        for o in opened:
            os.close(o)
    assert type(e.value) is OSError and e.value.args == ("pread() failed: " + os.strerror(code),)


# ---------------------------------------------------------------- the retry policy, through the read seam


EAGAIN, EIO, EINTR, EBADF = -11, -5, -4, -9
CAP = 33554432


@pytest.mark.parametrize(
    "script, size, error, requests, sleeps",
    [
        ([], 100, 0, [(7, 100)], []),
        ([], 0, 0, [], []),
        ([], CAP + 1, 0, [(7, CAP), (7 + CAP, 1)], []),
        ([10, 20], 100, 0, [(7, 100), (17, 90), (37, 70)], []),
        ([10, 0], 100, -1, [(7, 100), (17, 90)], []),
        ([EINTR] * 3, 100, 0, [(7, 100)] * 4, []),
        ([EAGAIN] * 50, 100, 0, [(7, 100)] * 51, list(range(2, 52))),
        ([EAGAIN] * 51, 100, 11, [(7, 100)] * 51, list(range(2, 52))),
        ([EAGAIN] * 25 + [5] + [EAGAIN] * 26, 100, 11, [(7, 100)] * 26 + [(12, 95)] * 26, list(range(2, 52))),
        ([EIO] * 6, 100, 0, [(7, 100)] * 7, [20, 40, 80, 160, 320, 640]),
        ([EIO] * 3 + [1] + [EIO] * 4, 100, 5, [(7, 100)] * 4 + [(8, 99)] * 4, [20, 40, 80, 160, 320, 640]),
        ([EBADF], 100, 9, [(7, 100)], []),
        ([-22], 100, 22, [(7, 100)], []),
    ],
)
def test_retry_policy(load, script, size, error, requests, sleeps):
    probe = load("_pelmik_probe")
    got_error, got_requests, got_sleeps, good = probe.pread_exact_scripted(script, size, 7)
    assert (got_error, got_requests, got_sleeps) == (error, requests, sleeps)
    delivered = sum(min(n, r[1]) for n, r in zip(script, got_requests) if n > 0)
    assert good == (size if error == 0 else delivered)  # bytes land at their own positions


def test_position_beyond_any_file_is_end_of_file(load):
    probe = load("_pelmik_probe")
    assert probe.pread_exact_scripted([], 10, (1 << 63) - 5)[:2] == (-1, [])


# ---------------------------------------------------------------- the signal wake-up descriptor


class Recorder:
    """Records set_wakeup_fd calls and the sockets made, passing both through."""

    def __init__(self, monkeypatch):
        self.calls, self.sockets = [], []
        real_set, real_pair = signal.set_wakeup_fd, socket.socketpair

        def set_wakeup_fd(fd, *a, **k):
            self.calls.append(fd)
            return real_set(fd, *a, **k)

        def socketpair(*a, **k):
            pair = real_pair(*a, **k)
            self.sockets.extend(pair)
            return pair

        # The module calls the names it bound at import, as found among its globals at call time.
        owners = [m for name, m in sys.modules.items() if name.startswith("olmar.") and name.endswith(".pelmik")]
        for owner in [signal, *owners]:
            monkeypatch.setattr(owner, "set_wakeup_fd", set_wakeup_fd)
        for owner in [socket, *owners]:
            monkeypatch.setattr(owner, "socketpair", socketpair)


@pytest.fixture
def installed_wakeup():
    r, w = socket.socketpair()
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    yield w.fileno()
    signal.set_wakeup_fd(previous)
    r.close()
    w.close()


@pytest.mark.parametrize("fails", [False, True])
def test_wakeup_descriptor_restored(pelmik, tmp_path, monkeypatch, installed_wakeup, fails):
    path = tmp_path / "w.bin"
    path.write_bytes(bytes(100))
    rec = Recorder(monkeypatch)
    position = 95 if fails else 0
    if fails:
        with pytest.raises(EOFError):
            call(pelmik, path, fixed=[(np.zeros(10, np.uint8), position)], sizes=(8, 8))
    else:
        call(pelmik, path, fixed=[(np.zeros(10, np.uint8), position)], sizes=(8, 8))
    assert len(rec.sockets) == 2 and all(s.fileno() == -1 for s in rec.sockets)  # closed
    assert len(rec.calls) == 2 and rec.calls[1] == installed_wakeup
    assert signal.set_wakeup_fd(installed_wakeup) == installed_wakeup


def test_call_off_the_main_thread_leaves_wakeup_alone(pelmik, tmp_path, monkeypatch, installed_wakeup):
    path = tmp_path / "w.bin"
    path.write_bytes(bytes(range(100)))
    rec = Recorder(monkeypatch)
    dest, outcome = np.zeros(10, np.uint8), []

    def run():
        try:
            call(pelmik, path, fixed=[(dest, 90)], sizes=(8, 8))
            call(pelmik, path, fixed=[(np.zeros(10, np.uint8), 95)], sizes=(8, 8))
        except EOFError as e:
            outcome.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert len(outcome) == 1 and bytes(dest) == bytes(range(90, 100))
    assert rec.calls == [] and len(rec.sockets) == 4 and all(s.fileno() == -1 for s in rec.sockets)
    assert signal.set_wakeup_fd(installed_wakeup) == installed_wakeup


# ---------------------------------------------------------------- arguments


def good_args(fd):
    return dict(fd=fd, large_fixed_arrays=[], large_fixed_file_offsets=U([]), chunk_file_offsets=U([]),
                chunk_byte_sizes=U([]), chunk_destinations=U([]), chunk_thread_boundaries=U([0, 0]),
                vlen_file_offsets=U([]), vlen_num_strings=U([]), length_size=8, offset_size=8, num_threads=1)


class MyList(list):
    pass


def read_only(a):
    a = np.array(a, dtype=np.uint64)
    a.setflags(write=False)
    return a


ARG_ERRORS = [
    (dict(large_fixed_arrays=(1,)), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"),
    (dict(large_fixed_arrays=MyList()), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got MyList)"),
    (dict(large_fixed_arrays=None, large_fixed_file_offsets=U([0])), TypeError,
     "'NoneType' object is not subscriptable"),
    (dict(large_fixed_arrays=[[1, 2]], large_fixed_file_offsets=U([0])), TypeError,
     "Cannot convert list to numpy.ndarray"),
    (dict(large_fixed_arrays=[None], large_fixed_file_offsets=U([0])), AttributeError,
     "'NoneType' object has no attribute 'nbytes'"),
    (dict(large_fixed_arrays=[np.zeros(4)], large_fixed_file_offsets=U([0, 8])), ValueError,
     "large_fixed_arrays holds 1 arrays but large_fixed_file_offsets has 2 entries"),
    (dict(large_fixed_arrays=[np.zeros(4)]), ValueError,
     "large_fixed_arrays holds 1 arrays but large_fixed_file_offsets has 0 entries"),
    (dict(large_fixed_arrays=[np.zeros((4, 4))[:, 0]], large_fixed_file_offsets=U([0])), ValueError,
     "large_fixed_arrays[0] is not C contiguous"),
    (dict(large_fixed_arrays=[read_only([1])], large_fixed_file_offsets=U([0])), ValueError,
     "large_fixed_arrays element is read-only"),
    (dict(large_fixed_arrays=[np.empty(2, object)], large_fixed_file_offsets=U([0])), ValueError,
     "large_fixed_arrays[0] holds Python objects"),
    (dict(chunk_file_offsets=np.zeros(1, np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned long long' but got 'long'"),
    (dict(vlen_file_offsets=np.zeros((1, 1), np.uint64)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(chunk_byte_sizes=np.zeros(4, np.uint64)[::2]), ValueError, "Buffer not C contiguous."),
    (dict(vlen_num_strings=read_only([])), ValueError, "buffer source array is read-only"),
    (dict(length_size=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(fd=1 << 40), OverflowError, "value too large to convert to int"),
    (dict(num_threads=0, chunk_thread_boundaries=U([0])), ValueError, "num_threads must be at least 1"),
    (dict(length_size=0), ValueError, "length_size must be between 1 and 8, got 0"),
    (dict(length_size=9), ValueError, "length_size must be between 1 and 8, got 9"),
    (dict(offset_size=16), ValueError, "offset_size must be between 1 and 8, got 16"),
    (dict(chunk_file_offsets=U([0])), ValueError, "chunk_byte_sizes has 0 entries, expected 1 (one per chunk)"),
    (dict(chunk_file_offsets=U([0]), chunk_byte_sizes=U([1])), ValueError,
     "chunk_destinations has 0 entries, expected 1 (one per chunk)"),
    (dict(chunk_thread_boundaries=U([0, 0, 0])), ValueError,
     "chunk_thread_boundaries has 3 entries, expected 2 (num_threads + 1)"),
    (dict(chunk_file_offsets=U([0]), chunk_byte_sizes=U([1]), chunk_destinations=U([8]),
          chunk_thread_boundaries=U([0, 2])), ValueError,
     "chunk_thread_boundaries must be non-decreasing chunk numbers of at most 1"),
    (dict(chunk_file_offsets=U([0, 0]), chunk_byte_sizes=U([1, 1]), chunk_destinations=U([8, 8]),
          chunk_thread_boundaries=U([1, 0, 2]), num_threads=2), ValueError,
     "chunk_thread_boundaries must be non-decreasing chunk numbers of at most 2"),
    (dict(chunk_file_offsets=U([0]), chunk_byte_sizes=U([1]), chunk_destinations=U([0]),
          chunk_thread_boundaries=U([0, 1])), ValueError, "chunk_destinations[0] is a null address"),
    (dict(vlen_file_offsets=U([0])), ValueError,
     "vlen_num_strings has 0 entries, expected 1 (one per string dataset)"),
    (dict(vlen_file_offsets=U([0]), vlen_num_strings=U([1 << 32])), ValueError,
     "vlen_num_strings[0] is 4294967296; a string dataset holds fewer than 2**32 strings"),
]


@pytest.mark.parametrize("change, exc, message", ARG_ERRORS)
def test_argument_errors(pelmik, tmp_path, change, exc, message):
    path = tmp_path / "a.bin"
    path.write_bytes(bytes(64))
    fd = os.open(path, os.O_RDONLY)
    try:
        kwargs = good_args(fd)
        assert pelmik.read_all_datasets(**kwargs) == ([], [])
        kwargs.update(change)
        with pytest.raises(exc) as e:
            pelmik.read_all_datasets(**kwargs)
    finally:
        os.close(fd)
    assert str(e.value) == message
    tb = e.tb  # the innermost entry names the function with its level
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == f"olmar.{pelmik.__name__.split('.')[1]}.pelmik.read_all_datasets"


def test_argument_count(pelmik):
    with pytest.raises(TypeError, match=r"^read_all_datasets\(\) takes exactly 12 positional arguments \(11 given\)$"):
        pelmik.read_all_datasets(*range(11))
