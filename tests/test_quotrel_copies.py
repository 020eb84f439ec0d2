"""quotrel's copies: dense and index-pointer concatenation, CSR stacking, row counts and masks,
parallel gathers, and the signal wake-up descriptor around the parallel copy."""

import os
import signal
import socket
import threading
import time
import types

import numpy as np
import pytest
import scipy.sparse as sp
from sparse_helpers import last_level_cache_bytes

THREADS = [1, 2, 3, 64, 0]
REAL_SOCKETPAIR = socket.socketpair
REAL_SET_WAKEUP_FD = signal.set_wakeup_fd


def as_bytes(a):
    return np.ascontiguousarray(a).view(np.uint8).tobytes()


def random_csr(rng, rows, cols, density, dtype=np.float64, index=np.int32, empty_rows=()):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    m.data = (rng.standard_normal(m.nnz) * 10).astype(dtype)
    for r in empty_rows:
        m.data[m.indptr[r] : m.indptr[r + 1]] = 0
    m.eliminate_zeros()
    m.indices = m.indices.astype(index)
    m.indptr = m.indptr.astype(index)
    return m


# --------------------------------------------------------------------------------------------
# concatenate_dense

DENSE_CASES = {
    "1d 3+2": [np.arange(3, dtype=np.int64), np.arange(10, 12, dtype=np.int64)],
    "2d 2x4+3x4": [np.arange(8.0).reshape(2, 4), np.arange(12.0).reshape(3, 4) + 100],
    "empty middle": [np.ones((2, 4), np.float32), np.empty((0, 4), np.float32), np.full((1, 4), 7, np.float32)],
    "all empty": [np.empty((0, 3), np.int16), np.empty((0, 3), np.int16)],
    "single": [np.arange(1000, dtype=np.uint8)],
    "odd byte counts": [np.arange(n, dtype=np.int8) for n in (1, 63, 65, 127, 0, 200, 3)],
    "bool": [np.array([True, False, True]), np.array([False])],
    "strings": [np.array(["ab", "c"], dtype="U3"), np.array(["xyz"], dtype="U3")],
    "complex": [np.arange(5) * (1 + 2j), np.arange(7) * 1j],
    "datetime": [np.arange(4).astype("datetime64[s]"), np.arange(2).astype("datetime64[s]")],
}


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("case", DENSE_CASES)
def test_concatenate_dense_matches_numpy(load, case, num_threads):
    q = load("quotrel")
    arrays = DENSE_CASES[case]
    before = [a.copy() for a in arrays]
    out = q.concatenate_dense(arrays, num_threads)
    ref = np.concatenate(arrays)
    assert out.dtype == ref.dtype and out.shape == ref.shape and out.flags.c_contiguous
    assert as_bytes(out) == as_bytes(ref)
    assert all(as_bytes(a) == as_bytes(b) for a, b in zip(arrays, before))
    assert all(not np.shares_memory(out, a) for a in arrays)


@pytest.mark.parametrize("num_threads", [1, 2, 3, 5, 8, 13, 64, 1000, 0])
def test_concatenate_dense_ranges_across_many_arrays(load, num_threads):
    # Thread ranges start and end inside different arrays, including empty and tiny ones.
    q = load("quotrel")
    rng = np.random.default_rng(5)
    arrays = [rng.integers(-(2**15), 2**15, size=(n, 3), dtype=np.int16) for n in rng.integers(0, 90, size=60)]
    arrays[7] = arrays[7][:0]
    out = q.concatenate_dense(arrays, num_threads)
    assert as_bytes(out) == as_bytes(np.concatenate(arrays))


def test_concatenate_dense_nan_payloads(load):
    q = load("quotrel")
    bits = np.array([0x7FC00001, 0xFFC12345, 0x7F800001, 0], dtype=np.uint32)
    a = bits.view(np.float32)
    for t in (1, 3):
        out = q.concatenate_dense([a, a[::-1].copy()], t)
        np.testing.assert_array_equal(out.view(np.uint32), np.concatenate([bits, bits[::-1]]))


# --------------------------------------------------------------------------------------------
# The wake-up descriptor around the parallel copy


@pytest.fixture
def recorded_wakeup(monkeypatch, load):
    """Records every set_wakeup_fd call and every socket pair the copy makes."""
    q = load("quotrel")
    calls, pairs = [], []
    real_set, real_pair = signal.set_wakeup_fd, socket.socketpair

    def set_wakeup_fd(fd, *args, **kwargs):
        calls.append((threading.current_thread() is threading.main_thread(), fd))
        return real_set(fd, *args, **kwargs)

    def socketpair(*args, **kwargs):
        pair = real_pair(*args, **kwargs)
        pairs.append(pair)
        return pair

    for owner in (signal, q):
        monkeypatch.setattr(owner, "set_wakeup_fd", set_wakeup_fd)
    for owner in (socket, q):
        monkeypatch.setattr(owner, "socketpair", socketpair)
    return q, calls, pairs


def test_module_globals_are_looked_up_at_call_time(monkeypatch, load):
    # Replacing np, threading, set_wakeup_fd or socketpair on the module alone is obeyed by the call.
    q = load("quotrel")
    seen = []

    class NumpyStub:
        def empty(self, shape, dtype):
            seen.append(("empty", shape, np.dtype(dtype)))
            return np.empty(shape, dtype)

    class ThreadingStub:
        def current_thread(self):
            seen.append("current_thread")
            return threading.current_thread()

        def main_thread(self):
            return threading.main_thread()

    def set_wakeup_fd(fd, *args, **kwargs):
        seen.append("set_wakeup_fd")
        return REAL_SET_WAKEUP_FD(fd, *args, **kwargs)

    def socketpair(*args, **kwargs):
        seen.append("socketpair")
        return REAL_SOCKETPAIR(*args, **kwargs)

    monkeypatch.setattr(q, "np", NumpyStub())
    monkeypatch.setattr(q, "threading", ThreadingStub())
    monkeypatch.setattr(q, "set_wakeup_fd", set_wakeup_fd)
    monkeypatch.setattr(q, "socketpair", socketpair)
    out = q.concatenate_dense([np.arange(6.0).reshape(3, 2), np.ones((2, 2))], 2)
    np.testing.assert_array_equal(out, np.concatenate([np.arange(6.0).reshape(3, 2), np.ones((2, 2))]))
    assert seen[0] == "current_thread" and ("empty", (5, 2), np.dtype(np.float64)) in seen
    assert "socketpair" in seen and seen.count("set_wakeup_fd") == 2


def test_np_empty_that_returns_no_fitting_array_is_refused(monkeypatch, load):
    q = load("quotrel")

    class Wrong:
        def empty(self, shape, dtype):
            return np.empty(3, dtype)

    monkeypatch.setattr(q, "np", Wrong())
    with pytest.raises(ValueError, match="cannot hold the 40 bytes to copy"):
        q.concatenate_dense([np.arange(5.0)], 1)
    monkeypatch.delattr(q, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        q.concatenate_dense([np.arange(5.0)], 1)


@pytest.fixture
def own_wakeup_socket():
    """Installs a socket of the test as the wake-up descriptor, as an event loop would."""
    r, w = REAL_SOCKETPAIR()
    r.setblocking(False)
    w.setblocking(False)
    previous = REAL_SET_WAKEUP_FD(w.fileno())
    yield r, w
    REAL_SET_WAKEUP_FD(previous)
    r.close()
    w.close()


@pytest.mark.parametrize("num_threads", [2, 0])
def test_wakeup_descriptor_restored_and_pair_closed(recorded_wakeup, own_wakeup_socket, num_threads):
    q, calls, pairs = recorded_wakeup
    _, w = own_wakeup_socket
    out = q.concatenate_dense([np.arange(1000), np.arange(5)], num_threads)
    assert out.shape == (1005,)
    assert len(pairs) == 1
    r_pair, w_pair = pairs[0]
    assert r_pair.fileno() == -1 and w_pair.fileno() == -1  # both closed
    # installed the pair's write end, then put the test's socket back
    assert [fd for _, fd in calls] == [calls[0][1], w.fileno()]
    assert calls[0][1] != w.fileno()
    assert REAL_SET_WAKEUP_FD(w.fileno()) == w.fileno()


def test_wakeup_descriptor_none_installed_stays_none(recorded_wakeup):
    q, calls, pairs = recorded_wakeup
    previous = REAL_SET_WAKEUP_FD(-1)
    try:
        q.concatenate_dense([np.arange(100)] * 3, 4)
        assert REAL_SET_WAKEUP_FD(-1) == -1
        assert [fd for _, fd in calls] == [calls[0][1], -1] and len(pairs) == 1
        assert calls[0][1] == pairs[0][1].fileno() or pairs[0][1].fileno() == -1
    finally:
        REAL_SET_WAKEUP_FD(previous)


def test_wakeup_serial_copy_makes_no_pair(recorded_wakeup):
    q, calls, pairs = recorded_wakeup
    q.concatenate_dense([np.arange(100)] * 3, 1)
    assert calls == [] and pairs == []


def test_wakeup_untouched_off_the_main_thread(recorded_wakeup, own_wakeup_socket):
    q, calls, pairs = recorded_wakeup
    _, w = own_wakeup_socket
    result = {}

    def work():
        result["out"] = q.concatenate_dense([np.arange(2000.0), np.arange(3.0)], 3)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    np.testing.assert_array_equal(result["out"], np.concatenate([np.arange(2000.0), np.arange(3.0)]))
    assert calls == []
    assert len(pairs) == 1 and all(s.fileno() == -1 for s in pairs[0])
    assert REAL_SET_WAKEUP_FD(w.fileno()) == w.fileno()


class Alarm(Exception):
    pass


def _copy_under_signal(q, arrays, num_threads, raising, monkeypatch=None):
    """Runs the copy while a SIGUSR1 arrives: on the parallel path (monkeypatch given) sent from
    another thread as soon as the call has installed its wake-up descriptor, on the serial path
    from a timer. Returns what happened."""
    state = {"handled": 0}

    def handler(signum, frame):
        state["handled"] += 1
        if raising:
            raise Alarm

    installed = threading.Event()
    if monkeypatch is not None:

        def set_wakeup_fd(fd, *args, **kwargs):
            old = REAL_SET_WAKEUP_FD(fd, *args, **kwargs)
            installed.set()  # the first call installs the pair; the copy starts right after
            return old

        for owner in (signal, q):
            monkeypatch.setattr(owner, "set_wakeup_fd", set_wakeup_fd)

    def send():
        installed.wait(10)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    old_alarm = signal.signal(signal.SIGALRM, handler)
    sender = threading.Thread(target=send)
    try:
        if monkeypatch is None:
            signal.setitimer(signal.ITIMER_REAL, 0.002)
        else:
            sender.start()
        state["out"] = q.concatenate_dense(arrays, num_threads)
    except Alarm as e:
        state["error"] = e
    finally:
        try:
            sender.join() if sender.is_alive() else None
            time.sleep(0)  # a late signal's handler runs here, not in the caller
        except Alarm:
            state["late"] = True
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_alarm)
        signal.signal(signal.SIGUSR1, old)
    return state


def _native_entries(exc):
    """Traceback entries the extension layer added for a function that raised."""
    tb, names = exc.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "<olmar>":
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@pytest.fixture(scope="module")
def big_arrays():
    # Large enough that the copy outlasts the alarm's delay many times over.
    a = np.arange(2**23, dtype=np.float64)  # 64 MiB
    return [a, a]


def _drain(r):
    try:
        return r.recv(4096)
    except BlockingIOError:
        return b""


def test_signal_during_parallel_copy_reaches_python_after_the_call(load, big_arrays, own_wakeup_socket, monkeypatch):
    q = load("quotrel")
    r, _ = own_wakeup_socket
    # Timing-dependent: a busy machine may delay the sending thread past the end of the copy, so
    # a few attempts are allowed for the signal to land inside it.
    for _ in range(5):
        state = _copy_under_signal(q, big_arrays, 4, False, monkeypatch)
        # The handler ran once, and the copy still completed and returned its result.
        assert state["handled"] == 1
        out = state["out"]
        assert out.shape == (2**24,) and out[12345] == 12345.0 and out[2**23 + 2**22] == 2**22
        # While the call's own pair is the wake-up descriptor, the signal's byte goes there and the
        # test's descriptor, installed before and after, gets nothing.
        if _drain(r) == b"":
            break
    else:
        pytest.fail("the signal never arrived during the copy")
    # A handler that raises: its exception reaches the caller once the copy is over (the socket
    # pair's close() is Python code, where the interpreter runs the handler).
    for _ in range(5):
        state = _copy_under_signal(q, big_arrays, 4, True, monkeypatch)
        if "late" not in state:
            break
    assert isinstance(state.get("error"), Alarm) and "out" not in state


def test_signal_during_serial_copy_stops_it(load, big_arrays):
    q = load("quotrel")
    for _ in range(5):
        state = _copy_under_signal(q, big_arrays, 1, True)
        assert isinstance(state.get("error"), Alarm) and "out" not in state
        # raised from inside the function, between two pieces of the copy (not before the call)
        if _native_entries(state["error"]) == [f"{q.__name__}.concatenate_dense"]:
            break
    else:
        pytest.fail("the signal never arrived during the copy")


# --------------------------------------------------------------------------------------------
# concatenate_indptrs_int32 / int64

INDPTR_FUNCS = [("concatenate_indptrs_int32", np.int32), ("concatenate_indptrs_int64", np.int64)]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("func,dtype", INDPTR_FUNCS)
@pytest.mark.parametrize(
    "pieces,expected",
    [
        ([[0, 2, 5], [0, 1, 1, 4]], [0, 2, 5, 6, 6, 9]),
        ([[5, 7], [0, 2]], [0, 7, 9]),  # element 0 dropped, never subtracted
        ([[0, 3, 3, 8]], [0, 3, 3, 8]),
        ([[0], [0], [0]], [0]),
        ([[0], [0, 4], [0], [0, 1]], [0, 4, 5]),
    ],
)
def test_concatenate_indptrs_examples(load, func, dtype, pieces, expected, num_threads):
    q = load("quotrel")
    arrays = [np.array(p, dtype=dtype) for p in pieces]
    out = getattr(q, func)(arrays, num_threads)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("num_threads", [1, 2, 3, 7, 64, 5000, 0])
@pytest.mark.parametrize("func,dtype", INDPTR_FUNCS)
def test_concatenate_indptrs_matches_scipy_vstack(load, func, dtype, num_threads):
    q = load("quotrel")
    rng = np.random.default_rng(11)
    mats = [random_csr(rng, int(n), 9, 0.3) for n in rng.integers(0, 70, size=25)]
    out = getattr(q, func)([m.indptr.astype(dtype) for m in mats], num_threads)
    np.testing.assert_array_equal(out, sp.vstack(mats, format="csr").indptr)


def test_concatenate_indptrs_int32_total_overflow(load):
    q = load("quotrel")
    pieces = [np.array([0, 2**31 - 10], np.int32), np.array([0, 5, 20], np.int32)]
    with pytest.raises(OverflowError):
        q.concatenate_indptrs_int32(pieces, 1)
    out = q.concatenate_indptrs_int64([p.astype(np.int64) for p in pieces], 2)
    np.testing.assert_array_equal(out, [0, 2**31 - 10, 2**31 - 5, 2**31 + 10])
    # exactly at the limit is fine
    ok = q.concatenate_indptrs_int32([np.array([0, 2**31 - 10], np.int32), np.array([0, 9], np.int32)], 2)
    np.testing.assert_array_equal(ok, [0, 2**31 - 10, 2**31 - 1])


# --------------------------------------------------------------------------------------------
# csr_hstack

HSTACK_VARIANTS = [
    (np.int32, np.float32, np.uint32),
    (np.int32, np.float64, np.uint64),
    (np.int64, np.int32, np.uint32),
    (np.int64, np.float64, np.uint64),
]


def hstack_ours(q, mats, num_threads, index, word, offsets0=0):
    cols = np.array([m.shape[1] for m in mats], dtype=np.int64)
    offsets = np.concatenate([[offsets0], np.cumsum(cols)[:-1]]).astype(index) if mats else np.zeros(0, index)
    nnz = sum(int(m.indptr[-1]) for m in mats)
    num_major = mats[0].indptr.size - 1 if mats else 0
    data = np.full(nnz, 0xAB, dtype=word)
    indices = np.full(nnz, -1, dtype=index)
    indptr = np.full(num_major + 1, -1, dtype=index)
    assert q.csr_hstack(mats, offsets, data, indices, indptr, num_major, num_threads) is None
    return data, indices, indptr


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index,dtype,word", HSTACK_VARIANTS)
def test_csr_hstack_matches_scipy(load, index, dtype, word, num_threads):
    q = load("quotrel")
    rng = np.random.default_rng(3)
    mats = [
        random_csr(rng, 40, 7, 0.3, dtype, index, empty_rows=(0, 5, 39)),
        random_csr(rng, 40, 1, 0.0, dtype, index),  # no stored entries at all
        random_csr(rng, 40, 13, 0.5, dtype, index, empty_rows=(5, 20)),
        random_csr(rng, 40, 4, 0.9, dtype, index),
    ]
    ref = sp.hstack(mats, format="csr")
    data, indices, indptr = hstack_ours(q, mats, num_threads, index, word)
    np.testing.assert_array_equal(data.view(dtype), ref.data)
    assert as_bytes(data) == as_bytes(ref.data.astype(dtype))
    np.testing.assert_array_equal(indices, ref.indices)
    np.testing.assert_array_equal(indptr, ref.indptr)
    # row 5 is empty in every matrix but the last two
    assert indptr[0] == 0


@pytest.mark.parametrize("num_threads", [1, 4, 0])
def test_csr_hstack_single_matrix_and_no_rows(load, num_threads):
    q = load("quotrel")
    rng = np.random.default_rng(8)
    m = random_csr(rng, 30, 6, 0.4)
    data, indices, indptr = hstack_ours(q, [m], num_threads, np.int32, np.uint64, offsets0=1000)
    np.testing.assert_array_equal(data.view(np.float64), m.data)  # offsets[0] is ignored
    np.testing.assert_array_equal(indices, m.indices)
    np.testing.assert_array_equal(indptr, m.indptr)
    empty = random_csr(rng, 0, 6, 0.4)
    data, indices, indptr = hstack_ours(q, [empty, empty], num_threads, np.int32, np.uint64)
    assert data.size == 0 and indptr.tolist() == [0]


def test_csr_hstack_no_matrices_gives_empty_rows(load):
    q = load("quotrel")
    indptr = np.full(4, 9, np.int32)
    q.csr_hstack([], np.zeros(0, np.int32), np.zeros(0, np.uint32), np.zeros(0, np.int32), indptr, 3, 2)
    np.testing.assert_array_equal(indptr, [0, 0, 0, 0])


def _two_by_two(index):
    a = sp.csr_matrix(np.array([[1.0, 0], [0, 2]]))
    a.indices = a.indices.astype(index)
    a.indptr = a.indptr.astype(index)
    return a


def test_csr_hstack_int64_offsets_beyond_32_bits(load):
    # Column offsets are held in 32 bits: an offset of 2**32 + 5 is refused, not cut to 5.
    q = load("quotrel")
    a = _two_by_two(np.int64)
    data, indices, indptr = np.zeros(4, np.uint64), np.zeros(4, np.int64), np.zeros(3, np.int64)
    q.csr_hstack([a, a], np.array([0, 2**32 - 1], np.int64), data, indices, indptr, 2, 2)
    np.testing.assert_array_equal(indices, [0, 2**32 - 1, 1, 2**32])
    with pytest.raises(OverflowError, match=r"offsets\[1\] = 4294967301 does not fit"):
        q.csr_hstack([a, a], np.array([0, 2**32 + 5], np.int64), data, indices, indptr, 2, 2)


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("offsets,exc,message", [
    ([0, -5], ValueError, r"offsets\[1\] = -5, expected a column number not below offsets\[0\]"),
    ([0, 4, 3], ValueError, r"offsets\[2\] = 3, expected a column number not below offsets\[1\]"),
    ([0, 2**31 - 1], OverflowError, r"row 1 of arrays\[1\] has a column index that, shifted by its offset 2147483647"),
])
def test_csr_hstack_refuses_offsets_that_misplace_columns(load, offsets, exc, message, num_threads):
    q = load("quotrel")
    a = _two_by_two(np.int32)
    mats = [a] * len(offsets)
    n = 2 * len(offsets)
    data, indices, indptr = np.zeros(n, np.uint64), np.zeros(n, np.int32), np.zeros(3, np.int32)
    with pytest.raises(exc, match=message):
        q.csr_hstack(mats, np.array(offsets, np.int32), data, indices, indptr, 2, num_threads)


def test_csr_hstack_attribute_made_afresh_on_each_access(load):
    # The arrays handed out by a property live only as long as the call holds them.
    q = load("quotrel")
    base = sp.random(50, 8, density=0.4, format="csr", random_state=1, dtype=np.float64)

    class Fresh:
        shape = base.shape

        @property
        def data(self):
            return base.data.copy()

        @property
        def indices(self):
            return base.indices.copy()

        @property
        def indptr(self):
            return base.indptr.copy()

    for t in (1, 3):
        data, indices, indptr = hstack_ours(q, [Fresh(), Fresh()], t, np.int32, np.uint64)
        ref = sp.hstack([base, base], format="csr")
        np.testing.assert_array_equal(data.view(np.float64), ref.data)
        np.testing.assert_array_equal(indices, ref.indices)


@pytest.mark.parametrize(
    "indptr,message",
    [
        ([0, 2**28], "csr_hstack: row 0 of the stacked matrix has more stored entries than int32 row pointers can hold"),
        ([0, 2**27, 2**28], "csr_hstack: the stacked matrix has more stored entries than int32 row pointers can hold"),
    ],
)
def test_csr_hstack_int32_total_overflow(load, indptr, message):
    # Nine references to one matrix of 2**28 entries: more than int32 row pointers can address,
    # either within one row or only in total. Values and indices share one block of zero pages
    # that is never touched.
    q = load("quotrel")
    values = np.zeros(2**28, np.float32)
    big = types.SimpleNamespace(data=values, indices=values.view(np.int32), indptr=np.array(indptr, np.int32))
    num_major = len(indptr) - 1
    for t in (1, 2):
        out_indptr = np.zeros(num_major + 1, np.int32)
        with pytest.raises(OverflowError) as e:
            q.csr_hstack([big] * 9, np.zeros(9, np.int32), np.zeros(1, np.uint32), np.zeros(1, np.int32), out_indptr,
                         num_major, t)
        assert str(e.value) == message


# --------------------------------------------------------------------------------------------
# Row counts and threshold masks


def indptr_case(index):
    rng = np.random.default_rng(21)
    counts = rng.integers(0, 12, size=57)
    counts[[0, 9, 56]] = 0
    counts[30] = 40
    return np.concatenate([[0], np.cumsum(counts)]).astype(index)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 57, 1000])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_getnnz_csr(load, index, num_threads):
    q = load("quotrel")
    indptr = indptr_case(index)
    out = np.full(indptr.size - 1, 99, np.uint32)
    assert q.getnnz_csr(indptr, out, num_threads) is None
    np.testing.assert_array_equal(out, np.diff(indptr))
    # a longer indptr is allowed: only the rows of the output are counted
    out = np.zeros(10, np.uint32)
    q.getnnz_csr(indptr, out, num_threads)
    np.testing.assert_array_equal(out, np.diff(indptr)[:10])


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("call", [
    lambda q, p, T: q.getnnz_csr(p, np.zeros(p.size - 1, np.uint32), T),
    lambda q, p, T: q.getnnz_at_least_threshold_csr(p, 1, np.zeros(p.size - 1, np.uint8), T),
    lambda q, p, T: q.get_count_at_least_threshold_csr(np.ones(8), p, 1, np.zeros(p.size - 1, np.uint8), T),
])
def test_row_counts_refuse_decreasing_row_pointers(load, call, num_threads):
    q = load("quotrel")
    with pytest.raises(ValueError, match=r"'indptr' must be non-decreasing \(at position 2\)"):
        call(q, np.array([0, 5, 3], np.int32), num_threads)
    with pytest.raises(ValueError, match=r"'indptr' must be non-decreasing \(at position 3\)"):
        call(q, np.array([0, 2, 4, 1, 6], np.int64), num_threads)


def test_getnnz_csr_int64_low_32_bits(load):
    q = load("quotrel")
    out = np.zeros(2, np.uint32)
    q.getnnz_csr(np.array([0, 2**32 + 3, 2**32 + 3], np.int64), out, 1)
    np.testing.assert_array_equal(out, [3, 0])


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 1000])
@pytest.mark.parametrize("threshold", [-5, 0, 1, 3, 11, 41])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_getnnz_at_least_threshold_csr(load, index, threshold, num_threads):
    q = load("quotrel")
    indptr = indptr_case(index)
    out = np.full(indptr.size - 1, 7, np.uint8)
    q.getnnz_at_least_threshold_csr(indptr, threshold, out, num_threads)
    np.testing.assert_array_equal(out, np.diff(indptr) >= threshold)
    as_bool = np.zeros(indptr.size - 1, bool)
    q.getnnz_at_least_threshold_csr(indptr, threshold, as_bool, num_threads)
    np.testing.assert_array_equal(as_bool, np.diff(indptr) >= threshold)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 1000])
@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64])
def test_greater_than_or_equal(load, dtype, num_threads):
    q = load("quotrel")
    info = np.iinfo(dtype)
    values = np.array([info.min, info.min + 1, 0, 1, 2, 5, info.max - 1, info.max] * 5, dtype=dtype)
    for threshold in (info.min, 0, 2, info.max):
        out = np.full(values.size, 3, np.uint8)
        q.greater_than_or_equal(values, threshold, out, num_threads)
        np.testing.assert_array_equal(out, values >= dtype(threshold))
    # only the output's length is compared; a longer input is fine
    out = np.zeros(3, np.uint8)
    q.greater_than_or_equal(values, 1, out, num_threads)
    np.testing.assert_array_equal(out, values[:3] >= 1)


def sum_in_order(x, dtype):
    """Row sum adding one value after another, in dtype (integers wrap)."""
    if x.size == 0:
        return dtype(0)
    with np.errstate(over="ignore"):
        return np.cumsum(x, dtype=dtype)[-1]


def sum_in_lanes(x, dtype):
    """The thread team's float sum: L lanes over complete groups, fixed pairing, then the rest."""
    if not np.issubdtype(dtype, np.floating):
        return sum_in_order(x, dtype)
    L = 8 if dtype == np.float32 else 4
    if x.size < L:
        return sum_in_order(x, dtype)
    g = x.size // L
    s = np.cumsum(x[: g * L].reshape(g, L), axis=0, dtype=dtype)[-1]
    if L == 8:
        total = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]))
    else:
        total = (s[0] + s[2]) + (s[1] + s[3])
    for v in x[g * L :]:
        total = dtype(total + v)
    return total


VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 1000])
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_get_count_at_least_threshold_csr(load, dtype, index, num_threads):
    q = load("quotrel")
    rng = np.random.default_rng(4)
    indptr = indptr_case(index)
    if np.issubdtype(dtype, np.floating):
        data = (rng.standard_normal(indptr[-1]) * 7).astype(dtype)
    else:
        data = rng.integers(0, 9, size=indptr[-1]).astype(dtype)
    parallel = min(num_threads, indptr.size - 1) >= 2
    sums = [(sum_in_lanes if parallel else sum_in_order)(data[s:t], dtype) for s, t in zip(indptr[:-1], indptr[1:])]
    for threshold in (0, 3, 10, 25):
        out = np.full(indptr.size - 1, 5, np.uint8)
        q.get_count_at_least_threshold_csr(data, indptr, threshold, out, num_threads)
        np.testing.assert_array_equal(out, [s >= dtype(threshold) for s in sums])


@pytest.mark.parametrize(
    "dtype,row,threshold,serial,parallel",
    [
        # float64, four values: in order 1e16 + 1 rounds away the 1; in lanes the big ones cancel first
        (np.float64, [1e16, 1.0, -1e16, 1.0], 2, 0, 1),
        (np.float32, [1e8, 1, 1, 1, -1e8, 1, 1, 1], 6, 0, 1),
        (np.float64, [1.0, np.nan], 0, 0, 0),  # a NaN sum is never at least the threshold
        (np.uint32, [2**32 - 1, 2], 2, 0, 0),  # wraps to 1
        (np.uint32, [2**32 - 1, 3], 2, 1, 1),
        (np.int32, [-3], 2**32 - 1, 0, 0),  # the threshold becomes -1 in int32
        (np.int32, [-1], 2**32 - 1, 1, 1),
        (np.int64, [2**63 - 1, 1], 0, 0, 0),  # wraps to the most negative value
        (np.float32, [], 0, 1, 1),  # an empty row sums to 0
    ],
)
def test_get_count_at_least_threshold_order_and_wrap(load, dtype, row, threshold, serial, parallel):
    q = load("quotrel")
    # The row under test, then one ordinary row so that a two-thread team has two rows.
    data = np.array(row + [1], dtype=dtype)
    indptr = np.array([0, len(row), len(row) + 1], np.int64)
    for t, want in ((1, serial), (2, parallel)):
        out = np.zeros(2, np.uint8)
        q.get_count_at_least_threshold_csr(data, indptr, threshold, out, t)
        assert out[0] == want, f"num_threads={t}"


@pytest.mark.parametrize("num_threads", [1, 3])
def test_get_count_disordered_indptr_is_refused(load, num_threads):
    # A row whose end is below its start has no entries to sum: the row pointers are wrong.
    q = load("quotrel")
    data = np.arange(1, 11, dtype=np.float64)
    indptr = np.array([0, 4, 2, 6, 6, 10], np.int32)
    with pytest.raises(ValueError, match=r"'indptr' must be non-decreasing \(at position 2\)"):
        q.get_count_at_least_threshold_csr(data, indptr, 1, np.full(5, 9, np.uint8), num_threads)


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize(
    "X",
    [
        np.zeros((3, 0)),
        np.zeros((0, 2)),
        np.array([[1, 2, 0], [3, 4, 0]]),
        np.array([[0, 2, 3], [0, 4, 5]]),
        np.array([[0, 0, 3], [1, 4, 5]]),
        np.array([[1, 2], [3, 4], [5, 6]]),
        np.eye(4),
    ],
)
def test_has_all_zero_columns(load, dtype, X):
    q = load("quotrel")
    X = np.ascontiguousarray(X.astype(dtype))
    assert q.has_all_zero_columns(X) is bool(X.shape[1] and np.any(np.all(X == 0, axis=0)))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_has_all_zero_columns_nan_is_not_zero(load, dtype):
    q = load("quotrel")
    X = np.array([[0, 1], [np.nan, 2], [0, 3]], dtype=dtype)
    assert q.has_all_zero_columns(X) is False
    X[1, 0] = -0.0
    assert q.has_all_zero_columns(X) is True


# --------------------------------------------------------------------------------------------
# parallel_subset_1d / 2d

POSITION_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WORDS = [(np.uint32, np.float32), (np.uint64, np.float64)]


def payload_data(word, shape, seed=0):
    """Random bit patterns, NaNs with payloads among them."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, np.iinfo(word).max, size=shape, dtype=word, endpoint=True)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 500])
@pytest.mark.parametrize("pos", POSITION_TYPES)
@pytest.mark.parametrize("word,floating", WORDS)
def test_parallel_subset_1d(load, word, floating, pos, num_threads):
    q = load("quotrel")
    bits = payload_data(word, 301)
    values = bits.view(floating)  # passed as the word type: bit for bit
    idx = np.array([300, 0, 5, 5, 5, 299, 17, 0, *range(100, 160)], dtype=pos)
    out = np.zeros(idx.size, word)
    assert q.parallel_subset_1d(values.view(word), idx, out, num_threads) is None
    np.testing.assert_array_equal(out, np.take(bits, idx))
    # a longer output keeps its tail
    out = np.full(idx.size + 3, 7, word)
    q.parallel_subset_1d(bits, idx, out, num_threads)
    np.testing.assert_array_equal(out[idx.size :], 7)


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 500])
@pytest.mark.parametrize("pos", POSITION_TYPES)
@pytest.mark.parametrize("word,floating", WORDS)
def test_parallel_subset_2d(load, word, floating, pos, num_threads):
    q = load("quotrel")
    bits = payload_data(word, (40, 7), seed=1)
    idx = np.array([39, 0, 3, 3, 12, 39, 21], dtype=pos)
    out = np.zeros((idx.size, 7), word)
    q.parallel_subset_2d(bits.view(floating).view(word), idx, out, num_threads)
    np.testing.assert_array_equal(out, np.take(bits, idx, axis=0))
    # a wider output: the extra columns stay as they were
    wide = np.full((idx.size, 9), 5, word)
    q.parallel_subset_2d(bits, idx, wide, num_threads)
    np.testing.assert_array_equal(wide[:, :7], np.take(bits, idx, axis=0))
    np.testing.assert_array_equal(wide[:, 7:], 5)


@pytest.mark.parametrize("cols", [1, 2, 3, 4, 6, 8, 13])
@pytest.mark.parametrize("word", [np.uint32, np.uint64])
def test_parallel_subset_2d_narrow_rows(load, word, cols):
    # Rows of a few words each, copied whole and nothing past them.
    q = load("quotrel")
    bits = payload_data(word, (50, cols), seed=cols)
    idx = np.random.default_rng(cols).integers(0, 50, 333)
    for num_threads in (1, 3):
        wide = np.full((idx.size, cols + 1), 5, word)
        q.parallel_subset_2d(bits, idx, wide, num_threads)
        np.testing.assert_array_equal(wide[:, :cols], np.take(bits, idx, axis=0))
        np.testing.assert_array_equal(wide[:, cols], 5)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("word,cols", [(np.uint32, 3), (np.uint64, 1500)])
def test_parallel_subset_2d_larger_than_the_cache(load, word, cols, num_threads):
    # An output beyond the last-level cache is written around it: rows of a few words staged
    # together, and rows longer than the staging area copied on their own. The output starts off
    # a line boundary; a bad position leaves the rows before it written and the rest untouched.
    q = load("quotrel")
    row_bytes = cols * np.dtype(word).itemsize
    n = min(last_level_cache_bytes(), 256 << 20) // row_bytes // 2 + 777
    rng = np.random.default_rng(7)
    bits = payload_data(word, (max(n // 4, 10), cols), seed=3)
    idx = rng.integers(0, len(bits), n)
    buf = np.full(n * cols + 1, 5, word)
    out = buf[1:].reshape(n, cols)
    q.parallel_subset_2d(bits, idx, out, num_threads)
    np.testing.assert_array_equal(out, np.take(bits, idx, axis=0))
    assert buf[0] == 5
    bad = n - n // 10  # in the last share of three
    idx[bad] = len(bits)
    buf[:] = 5
    with pytest.raises(IndexError):
        q.parallel_subset_2d(bits, idx, out, num_threads)
    np.testing.assert_array_equal(out[:bad], np.take(bits, idx[:bad], axis=0))
    np.testing.assert_array_equal(out[bad:], 5)


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_parallel_subset_empty(load, num_threads):
    q = load("quotrel")
    out = np.full(3, 9, np.uint32)
    q.parallel_subset_1d(np.arange(5, dtype=np.uint32), np.zeros(0, np.int64), out, num_threads)
    np.testing.assert_array_equal(out, 9)
    out2 = np.zeros((3, 0), np.uint64)
    q.parallel_subset_2d(np.zeros((5, 0), np.uint64), np.array([4, 0, 2], np.int32), out2, num_threads)
    # positions are still checked when there is nothing to copy
    with pytest.raises(IndexError):
        q.parallel_subset_2d(np.zeros((5, 0), np.uint64), np.array([5], np.int32), out2, num_threads)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize(
    "pos,indices,message",
    [
        (np.int32, [0, 10, 11], "indices[1] = 10 is out of bounds for 'input_arr' with 10 elements"),
        (np.int32, [3, -1], "indices[1] = -1 is out of bounds for 'input_arr' with 10 elements"),
        (np.int64, [2**32 + 2], "indices[0] = 4294967298 is out of bounds for 'input_arr' with 10 elements"),
        (np.uint64, [1, 2, 2**64 - 1], "indices[2] = 18446744073709551615 is out of bounds for 'input_arr' with "
         "10 elements"),
        (np.uint32, [9, 9, 9, 9, 9, 9, 10, 100], "indices[6] = 10 is out of bounds for 'input_arr' with 10 elements"),
        # long enough that the bad position is met in the main loop, not in the last few
        (np.int64, [1] * 40 + [-7] + [2] * 59 + [99], "indices[40] = -7 is out of bounds for 'input_arr' with 10 "
         "elements"),
    ],
)
def test_parallel_subset_positions_checked(load, pos, indices, message, num_threads):
    q = load("quotrel")
    out = np.zeros(len(indices), np.uint32)
    with pytest.raises(IndexError) as e:
        q.parallel_subset_1d(np.arange(10, dtype=np.uint32), np.array(indices, dtype=pos), out, num_threads)
    assert str(e.value) == message
    out2 = np.zeros((len(indices), 2), np.uint64)
    with pytest.raises(IndexError) as e:
        q.parallel_subset_2d(np.zeros((10, 2), np.uint64), np.array(indices, dtype=pos), out2, num_threads)
    assert str(e.value) == message.replace("elements", "rows")


# --------------------------------------------------------------------------------------------
# Dispatch: signature keys, variant names, and the choice of variant


def test_signature_keys_and_variant_names(load):
    q = load("quotrel")
    I, IT, V = ["int", "long long"], ["int", "unsigned int", "long long", "unsigned long long"], None
    V = IT + ["float", "double"]
    W = ["unsigned int", "unsigned long long"]
    expected = {
        "csr_hstack": [f"{i}|{w}" for i in I for w in W],
        "get_count_at_least_threshold_csr": [f"{v}|{i}" for v in V for i in I],
        "getnnz_csr": I,
        "getnnz_at_least_threshold_csr": I,
        "greater_than_or_equal": IT,
        "has_all_zero_columns": V,
        "parallel_subset_1d": [f"{w}|{p}" for w in W for p in IT],
        "parallel_subset_2d": [f"{w}|{p}" for w in W for p in IT],
    }
    for name, keys in expected.items():
        assert list(getattr(q, name).__signatures__) == keys, name
    sig = lambda f, k: getattr(q, f).__signatures__[k].__name__  # noqa: E731
    assert sig("csr_hstack", "int|unsigned int") == "csr_hstack[const int[::1],unsigned int[::1],int[::1],int[::1]]"
    assert (
        sig("csr_hstack", "long long|unsigned long long")
        == "csr_hstack[const long long[::1],unsigned long long[::1],long long[::1],long long[::1]]"
    )
    assert (
        sig("get_count_at_least_threshold_csr", "float|int")
        == "get_count_at_least_threshold_csr[const float[::1],const int[::1]]"
    )
    assert sig("getnnz_csr", "long long") == "getnnz_csr[const long long[::1]]"
    assert sig("getnnz_at_least_threshold_csr", "int") == "getnnz_at_least_threshold_csr[const int[::1],int]"
    assert (
        sig("greater_than_or_equal", "unsigned long long")
        == "greater_than_or_equal[const unsigned long long[::1],unsigned long long]"
    )
    assert sig("has_all_zero_columns", "double") == "has_all_zero_columns[const double[:, ::1]]"
    assert (
        sig("parallel_subset_2d", "unsigned int|long long")
        == "parallel_subset_2d[const unsigned int[:, ::1],const long long[::1],unsigned int[:, ::1]]"
    )
    assert (
        sig("parallel_subset_1d", "unsigned long long|int")
        == "parallel_subset_1d[const unsigned long long[::1],const int[::1],unsigned long long[::1]]"
    )


def test_dispatch_get_count_float64_int64(load):
    q = load("quotrel")
    data, indptr = np.array([1.5, 2.5, 4.0]), np.array([0, 2, 3], np.int64)
    chosen = q.get_count_at_least_threshold_csr.__signatures__["double|long long"]
    for _ in range(2):  # the second call comes from the match cache
        out, direct = np.zeros(2, np.uint8), np.zeros(2, np.uint8)
        q.get_count_at_least_threshold_csr(data, indptr, 4, out, 1)
        chosen(data, indptr, 4, direct, 1)
        np.testing.assert_array_equal(out, [1, 1])
        np.testing.assert_array_equal(out, direct)
    other = q.get_count_at_least_threshold_csr.__signatures__["double|int"]
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        other(data, indptr, 4, np.zeros(2, np.uint8), 1)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda q: q.getnnz_csr(np.array([0, 1], np.uint32), np.zeros(1, np.uint32), 1), "No matching signature found"),
        (lambda q: q.getnnz_csr([0, 1], np.zeros(1, np.uint32), 1), "No matching signature found"),
        (
            lambda q: q.csr_hstack(
                [], np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int32), 0, 1
            ),
            "Function call with ambiguous argument types",
        ),
        (
            lambda q: q.parallel_subset_1d(np.zeros(3, np.float32), np.zeros(1, np.int32), np.zeros(1), 1),
            "Function call with ambiguous argument types",
        ),
        (lambda q: q.has_all_zero_columns(np.zeros(3)), "No matching signature found"),
        (lambda q: q.greater_than_or_equal(np.zeros(3, np.int16), 0, np.zeros(3, np.uint8), 1),
         "No matching signature found"),
        (lambda q: q.has_all_zero_columns(), "Expected at least 1 argument, got 0"),
        (lambda q: q.getnnz_csr(output=np.zeros(1, np.uint32), num_threads=1), "Expected at least 3 arguments, got 0"),
    ],
)
def test_dispatch_errors(load, call, message):
    q = load("quotrel")
    with pytest.raises(TypeError) as e:
        call(q)
    assert str(e.value) == message


def test_keyword_arguments(load):
    q = load("quotrel")
    out = q.concatenate_dense(num_threads=2, arrays=[np.arange(3), np.arange(2)])
    np.testing.assert_array_equal(out, [0, 1, 2, 0, 1])
    o = np.zeros(2, np.uint32)
    q.parallel_subset_1d(np.arange(5, dtype=np.uint32), output_arr=o, indices=np.array([4, 1]), num_threads=2)
    np.testing.assert_array_equal(o, [4, 1])


# --------------------------------------------------------------------------------------------
# Bad input: one table of exact messages


def _mat(data, indices, indptr):
    return types.SimpleNamespace(data=data, indices=indices, indptr=indptr)


def _hstack(mats, offsets=None, data=None, indices=None, indptr=None, num_major=2, num_threads=1):
    offsets = np.zeros(len(mats) if offsets is None else offsets, np.int32)
    data = np.zeros(4, np.uint32) if data is None else data
    indices = np.zeros(4, np.int32) if indices is None else indices
    indptr = np.zeros(3, np.int32) if indptr is None else indptr
    return lambda q: q.csr_hstack(mats, offsets, data, indices, indptr, num_major, num_threads)


_GOOD = _mat(np.ones(2, np.float32), np.array([0, 1], np.int32), np.array([0, 1, 2], np.int32))
_i32 = lambda *v: np.array(v, np.int32)  # noqa: E731

ERRORS = {
    # concatenate_dense
    "dense None": (lambda q: q.concatenate_dense(None, 1), TypeError, "'NoneType' object is not subscriptable"),
    "dense tuple": (
        lambda q: q.concatenate_dense((np.zeros(2),), 1),
        TypeError,
        "Argument 'arrays' has incorrect type (expected list, got tuple)",
    ),
    "dense empty": (lambda q: q.concatenate_dense([], 2), ValueError,
                    "concatenate_dense: 'arrays' must hold at least one array"),
    "dense no itemsize": (lambda q: q.concatenate_dense([[1, 2]], 2), AttributeError,
                          "'list' object has no attribute 'itemsize'"),
    "dense not array": (
        lambda q: q.concatenate_dense([np.zeros(2), memoryview(b"ab")], 2),
        TypeError,
        "Cannot convert memoryview to numpy.ndarray",
    ),
    "dense dtype": (
        lambda q: q.concatenate_dense([np.zeros(2, np.float32), np.zeros(2, np.int32)], 2),
        ValueError,
        "concatenate_dense: arrays[1] has dtype int32, but arrays[0] has dtype float32",
    ),
    "dense itemsize": (
        lambda q: q.concatenate_dense([np.zeros(2, np.int64), np.zeros(2, np.int32)], 1),
        ValueError,
        "concatenate_dense: arrays[1] has item size 4, but arrays[0] has 8",
    ),
    "dense columns": (
        lambda q: q.concatenate_dense([np.zeros((2, 3)), np.zeros((2, 4))], 2),
        ValueError,
        "concatenate_dense: arrays[1] has 4 columns, but arrays[0] has 3",
    ),
    "dense ndim mixed": (
        lambda q: q.concatenate_dense([np.zeros((2, 3)), np.zeros(6)], 2),
        ValueError,
        "concatenate_dense: arrays[1] has 1 dimension, but arrays[0] has 2",
    ),
    "dense 3d": (
        lambda q: q.concatenate_dense([np.zeros((2, 3, 1))], 2),
        ValueError,
        "concatenate_dense: arrays[0] has 3 dimensions, expected 1 or 2",
    ),
    "dense 0d": (
        lambda q: q.concatenate_dense([np.zeros(2), np.float64(1.0)], 2),
        TypeError,
        "Cannot convert numpy.float64 to numpy.ndarray",
    ),
    "dense strided": (
        lambda q: q.concatenate_dense([np.zeros(2), np.zeros(6)[::2]], 2),
        ValueError,
        "concatenate_dense: arrays[1] is not C-contiguous",
    ),
    "dense fortran": (
        lambda q: q.concatenate_dense([np.zeros((3, 2), order="F")], 1),
        ValueError,
        "concatenate_dense: arrays[0] is not C-contiguous",
    ),
    "dense object": (
        lambda q: q.concatenate_dense([np.array([None, 1], dtype=object)], 2),
        TypeError,
        "concatenate_dense: arrays[0] has dtype object, which holds Python objects and cannot be copied as bytes",
    ),
    "dense negative threads": (
        lambda q: q.concatenate_dense([np.zeros(2)], -1),
        OverflowError,
        "can't convert negative value to unsigned int",
    ),
    # concatenate_indptrs
    "indptrs None": (lambda q: q.concatenate_indptrs_int32(None, 1), TypeError,
                     "object of type 'NoneType' has no len()"),
    "indptrs empty": (
        lambda q: q.concatenate_indptrs_int64([], 1),
        ValueError,
        "concatenate_indptrs_int64: 'arrays' must hold at least one index pointer array",
    ),
    "indptrs not array": (
        lambda q: q.concatenate_indptrs_int32([_i32(0, 1), [0, 1]], 2),
        TypeError,
        "Cannot convert list to numpy.ndarray",
    ),
    "indptrs dtype": (
        lambda q: q.concatenate_indptrs_int32([_i32(0, 1), np.array([0, 1], np.int64)], 2),
        ValueError,
        "concatenate_indptrs_int32: arrays[1] has dtype int64, expected int32",
    ),
    "indptrs unsigned": (
        lambda q: q.concatenate_indptrs_int64([np.array([0, 1], np.uint64)], 2),
        ValueError,
        "concatenate_indptrs_int64: arrays[0] has dtype uint64, expected int64",
    ),
    "indptrs 2d": (
        lambda q: q.concatenate_indptrs_int32([np.zeros((2, 2), np.int32)], 2),
        ValueError,
        "concatenate_indptrs_int32: arrays[0] has 2 dimensions, expected 1",
    ),
    "indptrs strided": (
        lambda q: q.concatenate_indptrs_int32([np.zeros(6, np.int32)[::2]], 1),
        ValueError,
        "concatenate_indptrs_int32: arrays[0] is not C-contiguous",
    ),
    "indptrs length 0 int32": (
        lambda q: q.concatenate_indptrs_int32([_i32(0, 1), _i32()], 1),
        IndexError,
        "index 4294967295 is out of bounds for axis 0 with size 0",
    ),
    "indptrs length 0 int64": (
        lambda q: q.concatenate_indptrs_int64([np.zeros(0, np.int64)], 1),
        IndexError,
        "index 18446744073709551615 is out of bounds for axis 0 with size 0",
    ),
    "indptrs negative total": (
        lambda q: q.concatenate_indptrs_int32([_i32(0, -3)], 1),
        OverflowError,
        "can't convert negative value to unsigned int",
    ),
    "indptrs negative total int64": (
        lambda q: q.concatenate_indptrs_int64([np.array([0, 4], np.int64), np.array([0, -5], np.int64)], 1),
        OverflowError,
        "can't convert negative value to unsigned PY_LONG_LONG",
    ),
    "indptrs overflow": (
        lambda q: q.concatenate_indptrs_int32([_i32(0, 2**31 - 1), _i32(0, 1)], 2),
        OverflowError,
        "concatenate_indptrs_int32: the index pointers add up to 2,147,483,648 stored entries after arrays[1], "
        "more than int32 can hold",
    ),
    "indptrs overflow int64": (
        lambda q: q.concatenate_indptrs_int64([np.array([0, 2**63 - 1], np.int64), np.array([0, 1], np.int64)], 2),
        OverflowError,
        "concatenate_indptrs_int64: the index pointers add up to 9,223,372,036,854,775,808 stored entries after "
        "arrays[1], more than int64 can hold",
    ),
    # csr_hstack
    "hstack None": (_hstack(None, offsets=1), TypeError, "object of type 'NoneType' has no len()"),
    "hstack tuple": (_hstack((_GOOD,), offsets=1), TypeError,
                     "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    "hstack missing attribute": (
        _hstack([types.SimpleNamespace(data=np.zeros(1, np.float32), indices=_i32(0))]),
        AttributeError,
        "'types.SimpleNamespace' object has no attribute 'indptr'",
    ),
    "hstack attribute None": (
        _hstack([_GOOD, _mat(np.zeros(2, np.float32), None, _i32(0, 1, 2))]),
        TypeError,
        "csr_hstack: arrays[1].indices must not be None",
    ),
    "hstack attribute list": (
        _hstack([_mat([1.0], _i32(0), _i32(0, 1, 1))]),
        TypeError,
        "Cannot convert list to numpy.ndarray",
    ),
    "hstack data width": (
        _hstack([_mat(np.ones(2), _i32(0, 1), _i32(0, 1, 2))]),
        ValueError,
        "csr_hstack: arrays[0].data has 8-byte elements, but 'data' has 4-byte ones",
    ),
    "hstack indices dtype": (
        _hstack([_mat(np.ones(2, np.float32), np.array([0, 1]), _i32(0, 1, 2))]),
        ValueError,
        "csr_hstack: arrays[0].indices has dtype int64, expected int32",
    ),
    "hstack piece strided": (
        _hstack([_mat(np.ones(4, np.float32)[::2], _i32(0, 1), _i32(0, 1, 2))]),
        ValueError,
        "csr_hstack: arrays[0].data is not C-contiguous",
    ),
    "hstack piece indptr short": (
        _hstack([_GOOD, _mat(np.ones(2, np.float32), _i32(0, 1), _i32(0, 2))]),
        ValueError,
        "csr_hstack: arrays[1].indptr has 2 elements, expected at least 3 (num_major + 1)",
    ),
    "hstack offsets short": (
        _hstack([_GOOD, _GOOD], offsets=1),
        ValueError,
        "'offsets' has 1 elements, expected at least 2",
    ),
    "hstack out indptr short": (
        _hstack([_GOOD], indptr=np.zeros(2, np.int32)),
        ValueError,
        "'indptr' has 2 elements, expected at least 3",
    ),
    "hstack out data short": (
        _hstack([_GOOD, _GOOD], data=np.zeros(3, np.uint32)),
        ValueError,
        "'data' has 3 elements, expected at least 4",
    ),
    "hstack out indices short": (
        _hstack([_GOOD, _GOOD], indices=np.zeros(3, np.int32), num_threads=3),
        ValueError,
        "'indices' has 3 elements, expected at least 4",
    ),
    "hstack beyond entries": (
        _hstack([_GOOD, _mat(np.ones(2, np.float32), _i32(0, 1), _i32(0, 1, 3))], num_threads=2),
        ValueError,
        "csr_hstack: row 1 of arrays[1] has indptr entries 1 and 3, which are not a range within its 2 stored "
        "entries",
    ),
    "hstack reversed": (
        _hstack([_mat(np.ones(2, np.float32), _i32(0, 1), _i32(0, 2, 1))], num_threads=0),
        ValueError,
        "csr_hstack: row 1 of arrays[0] has indptr entries 2 and 1, which are not a range within its 2 stored "
        "entries",
    ),
    "hstack negative start": (
        _hstack([_mat(np.ones(2, np.float32), _i32(0, 1), _i32(-1, 1, 2))]),
        ValueError,
        "csr_hstack: row 0 of arrays[0] has indptr entries -1 and 1, which are not a range within its 2 stored "
        "entries",
    ),
    # row counts
    "getnnz indptr short": (
        lambda q: q.getnnz_csr(_i32(0, 1, 2), np.zeros(3, np.uint32), 2),
        ValueError,
        "'indptr' has 3 elements, expected at least 4",
    ),
    "getnnz threshold indptr short": (
        lambda q: q.getnnz_at_least_threshold_csr(_i32(0, 1), 1, np.zeros(3, np.uint8), 1),
        ValueError,
        "'indptr' has 2 elements, expected at least 4",
    ),
    "count indptr longer": (
        lambda q: q.get_count_at_least_threshold_csr(np.ones(3), _i32(0, 1, 2, 3), 1, np.zeros(2, np.uint8), 2),
        ValueError,
        "'indptr' has 4 elements, expected 3",
    ),
    "count indptr shorter": (
        lambda q: q.get_count_at_least_threshold_csr(np.ones(3), _i32(0, 1), 1, np.zeros(2, np.uint8), 1),
        ValueError,
        "'indptr' has 2 elements, expected 3",
    ),
    "count beyond data": (
        lambda q: q.get_count_at_least_threshold_csr(np.ones(3), _i32(0, 1, 2, 4), 1, np.zeros(3, np.uint8), 3),
        ValueError,
        "'indptr' gives row 2 the stored entries 2 to 4, outside the 3 values of 'data'",
    ),
    "count negative start": (
        lambda q: q.get_count_at_least_threshold_csr(np.ones(3), _i32(-2, 1, 2), 1, np.zeros(2, np.uint8), 1),
        ValueError,
        "'indptr' gives row 0 the stored entries -2 to 1, outside the 3 values of 'data'",
    ),
    "count negative threshold": (
        lambda q: q.get_count_at_least_threshold_csr(np.ones(3), _i32(0, 3), -1, np.zeros(1, np.uint8), 1),
        OverflowError,
        "can't convert negative value to unsigned int",
    ),
    "ge nnz short": (
        lambda q: q.greater_than_or_equal(np.zeros(2, np.int64), 0, np.zeros(3, np.uint8), 2),
        ValueError,
        "'nnz' has 2 elements, expected at least 3",
    ),
    "mask of wrong width": (
        lambda q: q.greater_than_or_equal(np.zeros(2, np.int64), 0, np.zeros(2, np.int32), 2),
        ValueError,
        "Buffer dtype mismatch, expected 'unsigned char' but got 'int'",
    ),
    "output None": (
        lambda q: q.getnnz_csr(_i32(0, 1), None, 1),
        TypeError,
        "Argument 'output' must not be None",
    ),
    # parallel subsets
    "subset output short": (
        lambda q: q.parallel_subset_1d(np.zeros(5, np.uint32), np.zeros(3, np.int64), np.zeros(2, np.uint32), 1),
        ValueError,
        "'output_arr' has 2 elements, expected at least 3",
    ),
    "subset 2d output rows": (
        lambda q: q.parallel_subset_2d(np.zeros((5, 2), np.uint32), np.zeros(3, np.int64), np.zeros((2, 2), np.uint32),
                                       0),
        ValueError,
        "'output_arr' has 2 rows, expected at least 3",
    ),
    "subset 2d output columns": (
        lambda q: q.parallel_subset_2d(np.zeros((5, 3), np.uint64), np.zeros(3, np.int64), np.zeros((3, 2), np.uint64),
                                       2),
        ValueError,
        "'output_arr' has 2 columns, expected at least 3",
    ),
    "subset output width": (
        lambda q: q.parallel_subset_1d(np.zeros(5, np.uint32), np.zeros(3, np.int64), np.zeros(3, np.uint64), 1),
        ValueError,
        "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'",
    ),
}


@pytest.mark.parametrize("case", ERRORS)
def test_error_messages(load, case):
    q = load("quotrel")
    call, exc, message = ERRORS[case]
    with pytest.raises(exc) as e:
        call(q)
    assert str(e.value) == message


def test_read_only_output_refused_before_writing(load):
    q = load("quotrel")
    out = np.zeros(2, np.uint32)
    out.setflags(write=False)
    with pytest.raises(ValueError):
        q.getnnz_csr(np.array([0, 1, 2], np.int32), out, 1)
    data = np.zeros(4, np.uint32)
    data.setflags(write=False)
    with pytest.raises(ValueError):
        _hstack([_GOOD], data=data)(q)


def test_bad_rows_leave_the_hstack_copy_unstarted(load):
    # A bad range found while counting rows: no value or index has been written.
    q = load("quotrel")
    data, indices, indptr = np.full(4, 7, np.uint32), np.full(4, 7, np.int32), np.zeros(3, np.int32)
    bad = _mat(np.ones(2, np.float32), _i32(0, 1), _i32(0, 1, 5))
    with pytest.raises(ValueError):
        q.csr_hstack([_GOOD, bad], _i32(0, 2), data, indices, indptr, 2, 2)
    assert (data == 7).all() and (indices == 7).all()


def test_huge_thread_count_is_cheap_and_exact(load):
    # num_threads near 2**32: the same result as one thread, without billions of shares or buffers.
    q = load("quotrel")
    big = 2**32 - 1
    arrays = [np.arange(1000, dtype=np.int32), np.arange(77, dtype=np.int32)]
    assert as_bytes(q.concatenate_dense(arrays, big)) == as_bytes(np.concatenate(arrays))
    ip = [np.array([0, 2, 5], np.int64), np.array([0, 1, 1, 4], np.int64)]
    np.testing.assert_array_equal(q.concatenate_indptrs_int64(ip, big), [0, 2, 5, 6, 6, 9])
    rng = np.random.default_rng(9)
    mats = [random_csr(rng, 300, 5, 0.4), random_csr(rng, 300, 6, 0.4)]
    ours = hstack_ours(q, mats, big, np.int32, np.uint64)
    ref = sp.hstack(mats, format="csr")
    np.testing.assert_array_equal(ours[1], ref.indices)
    np.testing.assert_array_equal(ours[2], ref.indptr)
    indptr = indptr_case(np.int64)
    out = np.zeros(indptr.size - 1, np.uint32)
    q.getnnz_csr(indptr, out, big)
    np.testing.assert_array_equal(out, np.diff(indptr))
    mask = np.zeros(indptr.size - 1, np.uint8)
    data = np.ones(indptr[-1])
    q.get_count_at_least_threshold_csr(data, indptr, 3, mask, big)
    np.testing.assert_array_equal(mask, np.diff(indptr) >= 3)
    bits = payload_data(np.uint64, (50, 3))
    idx = rng.integers(0, 50, 1000)
    gathered = np.zeros((1000, 3), np.uint64)
    q.parallel_subset_2d(bits, idx, gathered, big)
    np.testing.assert_array_equal(gathered, bits[idx])


def test_serial_copy_survives_a_handler_that_empties_the_list(load):
    # A signal handler runs between two pieces of the serial copy and drops the caller's only
    # references to the arrays; the copy goes on from arrays the call still holds.
    import gc

    q = load("quotrel")
    arrays = [np.arange(2**23, dtype=np.float64), np.arange(2**22, dtype=np.float64)]
    ran = []

    def handler(signum, frame):
        arrays.clear()
        gc.collect()
        ran.append(True)

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        out = q.concatenate_dense(arrays, 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert ran and arrays == []
    np.testing.assert_array_equal(out[: 2**23], np.arange(2**23))
    np.testing.assert_array_equal(out[2**23 :], np.arange(2**22))
