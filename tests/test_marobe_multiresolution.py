"""marobe_multiresolution: one Leiden run per resolution on a thread team, equal to marobe's."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import traceback

import numpy as np
import pytest

from test_marobe import RELABEL_GRAPH, TRIANGLE, knn_graph, relabel_table

RESOLUTIONS = np.array([0.5, 1.0, 2.0, 0.25, 3.0], np.float32)


def sweep(load, W, resolutions, threads, neighbors=None, min_cluster_size=1, seed=5, itype=np.int32):
    n = W.shape[0]
    out = np.full((len(resolutions), n), 999, np.uint32)
    counts = np.full(len(resolutions), 999, np.uint32)
    flags = load("marobe").marobe_multiresolution(W.data, W.indices.astype(itype), W.indptr.astype(itype), neighbors,
                                                  out, counts, np.asarray(resolutions, np.float32),
                                                  min_cluster_size, seed, threads)
    return flags, out, counts


def single(load, W, resolution, neighbors=None, min_cluster_size=1, seed=5, itype=np.int32):
    out = np.zeros(W.shape[0], np.uint32)
    result = load("marobe").marobe(W.data, W.indices.astype(itype), W.indptr.astype(itype), neighbors, out,
                                   float(resolution), min_cluster_size, seed, False)
    return result, out


@pytest.fixture(scope="module")
def graph():
    return knn_graph(700, 12)[0]


@pytest.mark.parametrize("itype", [np.int32, np.int64])
@pytest.mark.parametrize("threads", [0, 1, 2, 3, 8])
def test_rows_equal_single_resolution(load, graph, threads, itype):
    flags, out, counts = sweep(load, graph, RESOLUTIONS, threads, itype=itype)
    assert flags == (False, False)
    for i, r in enumerate(RESOLUTIONS):
        (count, *_), labels = single(load, graph, r, itype=itype)
        assert counts[i] == count
        np.testing.assert_array_equal(out[i], labels)


def test_largest_thread_count(load, graph):
    a = sweep(load, graph, RESOLUTIONS[:2], 2**32 - 1)
    b = sweep(load, graph, RESOLUTIONS[:2], 1)
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[2], b[2])


def test_no_resolutions(load, graph):
    f = load("marobe").marobe_multiresolution
    assert f(graph.data, graph.indices, graph.indptr, None, None, None, None, 1, 0, 4) == (False, False)
    assert f(graph.data, graph.indices, graph.indptr, None, np.zeros((0, 700), np.uint32), np.zeros(0, np.uint32),
             np.zeros(0, np.float32), 1, 0, 4) == (False, False)


def test_flag_from_one_resolution(load):
    nb = relabel_table({20: [23, 0], 21: [0, 1], 22: [0, 1]})
    flags, out, counts = sweep(load, RELABEL_GRAPH, [1.0, 0.5], 2, neighbors=nb, min_cluster_size=5)
    assert flags == (True, False)
    assert list(counts) == [2, 2]  # flagged runs still report their count
    nb = relabel_table({20: [20, 0], 21: [0, 1], 22: [0, 1]})
    assert sweep(load, RELABEL_GRAPH, [1.0], 1, neighbors=nb, min_cluster_size=5)[0] == (False, True)


def nogil_frames(exc):
    return [line for line in traceback.format_exception(exc) if "marobe_nogil" in line]


@pytest.mark.parametrize("threads", [1, 3])
def test_failing_resolution(load, level, graph, threads):
    res = [1.0, 1000000.2, 0.5]
    with pytest.raises(ValueError) as info:
        sweep(load, graph, res, threads)
    assert str(info.value) == ("every cell ended up in a cluster by itself; consider decreasing resolution"
                               " (resolution = 1000000.1875)")  # the float32 value, widened
    assert any(f"olmar.{level}.marobe.marobe_nogil" in line for line in nogil_frames(info.value))


def test_relabel_error_carries_resolution(load):
    nb = relabel_table({20: [21, 22], 21: [0, 0], 22: [0, 0]})
    with pytest.raises(ValueError) as info:
        sweep(load, RELABEL_GRAPH, [1.2000000476837158], 1, neighbors=nb, min_cluster_size=5)
    assert str(info.value) == (
        "cell 20 and all of its 2 nearest neighbors are in clusters smaller than min_cluster_size (5), so it cannot "
        "be assigned a cluster label; consider decreasing min_cluster_size and/or resolution "
        "(resolution = 1.2000000476837158)")
    with pytest.raises(TypeError, match=r"^'NoneType' is not iterable$"):
        sweep(load, RELABEL_GRAPH, [0.5], 2, neighbors=None, min_cluster_size=5)


def test_empty_graph_reaches_the_level_loop(load):
    g = np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32)
    with pytest.raises(ValueError, match=r"^every cell ended up in a cluster by itself \(resolution = 0\.5\)$"):
        load("marobe").marobe_multiresolution(*g, None, np.zeros((1, 0), np.uint32), np.zeros(1, np.uint32),
                                              np.array([0.5], np.float32), 1, 0, 2)


@pytest.mark.parametrize("out_shape,count_len,message", [
    ((2, 3), 3, r"^'final_communities' has shape \(2, 3\), expected at least \(3, 3\): one row of cells per "
                r"resolution$"),
    ((3, 2), 3, r"^'final_communities' has shape \(3, 2\), expected at least \(3, 3\): one row of cells per "
                r"resolution$"),
    ((3, 3), 2, r"^'num_final_communities' has 2 elements, expected at least 3$"),
])
def test_output_shapes(load, out_shape, count_len, message):
    g = TRIANGLE
    with pytest.raises(ValueError, match=message):
        load("marobe").marobe_multiresolution(g.data, g.indices, g.indptr, None, np.zeros(out_shape, np.uint32),
                                              np.zeros(count_len, np.uint32), np.ones(3, np.float32), 1, 0, 2)


def test_graph_checked_as_for_marobe(load):
    g = TRIANGLE
    with pytest.raises(ValueError, match=r"^indices\[2\] = 1 is a self-loop of cell 1; the graph must have none$"):
        load("marobe").marobe_multiresolution(g.data, np.array([1, 2, 1, 2, 0, 1], np.int32), g.indptr, None,
                                              np.zeros((1, 3), np.uint32), np.zeros(1, np.uint32),
                                              np.ones(1, np.float32), 1, 0, 2)
    with pytest.raises(TypeError, match=r"^Expected at least 10 arguments, got 1$"):
        load("marobe").marobe_multiresolution(g.data)


def test_wakeup_descriptor_restored(load, graph):
    a, b = socket.socketpair()
    a.setblocking(False)
    try:
        previous = signal.set_wakeup_fd(a.fileno())
        sweep(load, graph, RESOLUTIONS[:2], 2)
        assert signal.set_wakeup_fd(previous) == a.fileno()
    finally:
        a.close()
        b.close()


def test_from_another_thread(load, graph):
    results = {}

    def work():
        results["sweep"] = sweep(load, graph, RESOLUTIONS[:3], 2)

    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    t = threading.Thread(target=work)
    t.start()
    t.join()
    flags, out, _ = results["sweep"]
    assert flags == (False, False)
    np.testing.assert_array_equal(out[1], single(load, graph, RESOLUTIONS[1])[1])
    assert signal.set_wakeup_fd(before) == before


SIGINT_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np, scipy.sparse as sp
    import importlib
    marobe = importlib.import_module("olmar." + sys.argv[1] + ".marobe")
    # A shell that runs the tests in the background ignores SIGINT, and children inherit that.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threads, n, num_resolutions = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = np.random.default_rng(0)
    if n >= 100_000:  # a ring lattice
        offs = np.arange(1, 9)
        rows = np.repeat(np.arange(n), len(offs))
        cols = (rows + np.tile(offs, n)) % n
    else:  # ten links to cells a little further along: slower to cluster, fewer nodes
        rows = np.repeat(np.arange(n), 10)
        cols = (rows + rng.integers(1, 200, len(rows))) % n
    W = sp.csr_matrix((rng.uniform(0.5, 1.5, len(rows)).astype(np.float32), (rows, cols)), shape=(n, n))
    W = (W + W.T).tocsr()
    resolutions = np.linspace(0.2, 4.0, num_resolutions).astype(np.float32)  # many seconds of work
    out = np.zeros((len(resolutions), n), np.uint32)
    counts = np.zeros(len(resolutions), np.uint32)
    sent = []

    def interrupt():
        time.sleep(1.0)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        marobe.marobe_multiresolution(W.data, W.indices, W.indptr, None, out, counts, resolutions, 1, 0, threads)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted after", time.perf_counter() - sent[0], "with rows done:", int((counts > 0).sum()))
    small = sp.csr_matrix(np.array([[0, 1, 1, 0], [1, 0, 1, 0], [1, 1, 0, 1], [0, 0, 1, 0]], np.float32))
    fc = np.zeros(4, np.uint32)
    print("usable", marobe.marobe(small.data, small.indices, small.indptr, None, fc, 1.0, 1, 0, False),
          signal.set_wakeup_fd(-1))
""")


# A graph of 150,000 cells passes the fixed check points of a run (every 2^17 node visits) within
# milliseconds; one of 8,000 cells may never reach them, and must still stop between and within
# resolutions.
@pytest.mark.parametrize("cells, num_resolutions", [(150_000, 400), (8_000, 1_000)])
@pytest.mark.parametrize("threads", [1, 3])
def test_sigint_stops_a_sweep(level, threads, cells, num_resolutions):
    proc = subprocess.run([sys.executable, "-c", SIGINT_SCRIPT, level, str(threads), str(cells), str(num_resolutions)],
                          capture_output=True, text=True, timeout=120, env={**os.environ, "OMP_NUM_THREADS": "4"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("interrupted after"), proc.stdout
    words = lines[0].split()
    assert float(words[2]) < 0.5
    assert int(words[-1]) < num_resolutions  # the rest were never started
    assert lines[1] == "usable (2, False, False) -1"  # clusters again; the wake-up descriptor is back
