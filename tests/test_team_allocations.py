"""A failed allocation on a team thread is a MemoryError after the join, never an aborted process.

Test builds make operator new fail inside teams of two or more threads when
OLMAR_TEST_FAIL_TEAM_ALLOCATIONS is set (bytes from which an allocation fails); each case runs in
a child process with it set, calls one function on a team, and must raise MemoryError and exit
normally. The same call without the setting must succeed (so the case really allocates in a team).
"""

import os
import subprocess
import sys
import textwrap

import pytest

# Each case: the module, and code run with `m` bound to it that makes one parallel call.
CASES = {
    "vorrik.irlba compact copy": ("vorrik", """
        import scipy.sparse as sp
        # enough entries (2^20) that the copy is built in several pieces on the team
        X = sp.random(8192, 256, density=0.5, format="csr", random_state=1, dtype=np.float32)
        X.data = np.ceil(X.data * 5)
        C = X.tocsc()
        PCs = np.zeros((8192, 3), np.float32)
        m.irlba(X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, 8192, 256, 3, 8, 1e-3, 3,
                7, False, True, 4, 16, PCs)
    """),
    "harmonize.label_transfer vote counters": ("harmonize", """
        # each share's counters over 300 labels (1,200 bytes)
        rng = np.random.default_rng(0)
        neighbors = rng.integers(0, 5000, (20000, 10)).astype(np.uint32)
        labels = rng.integers(0, 300, 5000).astype(np.uint32)
        m.label_transfer(neighbors, labels, 300, np.empty(20000, np.uint32), np.empty(20000, np.float32),
                         None, None, 4)
    """),
    "embed.pacmap neighbour-pair key buffers": ("embed", """
        # 300 cells whose table lists the next 256: 256 pairs each, a 1 KiB key buffer per share
        n, K, k = 300, 256, 256
        nb = ((np.arange(n)[:, None] + 1 + np.arange(K)[None, :]) % n).astype(np.uint32)
        dist = np.tile(np.arange(1, K + 1, dtype=np.float32), (n, 1))
        u = lambda *s: np.zeros(s, np.uint32)
        z = lambda *s: np.zeros(s, np.float32)
        m.pacmap(z(n, 2), z(n, 2), z(n, 2), z(n, 2), z(n, 2), z(n), u(n, k), u(n, 0), u(n, 0), u(2 * n * k),
                 u(n + 1), u(0), u(n + 1), u(0), u(n + 1), nb, dist, k, 0, 0, 0, 0, 0, 0, 1.0, 0, False, None, 2)
    """),
    "embed.pacmap per-cell lists": ("embed", """
        # no neighbour pairs (no key buffers): the three per-cell conversions, a cursor per cell each
        n, K, mn, f = 300, 6, 2, 5
        nb = ((np.arange(n)[:, None] + 1 + np.arange(K)[None, :]) % n).astype(np.uint32)
        dist = np.tile(np.arange(1, K + 1, dtype=np.float32), (n, 1))
        u = lambda *s: np.zeros(s, np.uint32)
        z = lambda *s: np.zeros(s, np.float32)
        m.pacmap(z(n, 2), z(n, 2), z(n, 2), z(n, 2), z(n, 2), z(n), u(n, 0), u(n, mn), u(n, f), u(0), u(n + 1),
                 u(2 * n * mn), u(n + 1), u(2 * n * f), u(n + 1), nb, dist, 0, 0, mn, f, 1, 1, 1, 1.0, 0, False,
                 None, 3)
    """),
    "marobe.marobe_multiresolution working state of each resolution": ("marobe", """
        import scipy.sparse as sp
        n = 2000
        rows = np.repeat(np.arange(n), 4)
        W = sp.csr_matrix((np.ones(4 * n, np.float32), (rows, (rows + np.tile(np.arange(1, 5), n)) % n)), (n, n))
        W = (W + W.T).tocsr()
        m.marobe_multiresolution(W.data, W.indices, W.indptr, None, np.zeros((4, n), np.uint32),
                                 np.zeros(4, np.uint32), np.array([0.5, 1.0, 1.5, 2.0], np.float32), 1, 0, 2)
    """),
    # The zorvan cases each reach one team that allocates before any other does.
    "zorvan.zorvan Lloyd scratch of each thread": ("zorvan", """
        X = np.random.default_rng(0).normal(size=(4096, 8)).astype(np.float32)
        m.zorvan(X, np.zeros(4096, np.uint32), np.zeros((64, 8), np.float32), np.zeros((64, 8), np.float32),
                 np.zeros(64, np.uint32), np.zeros(4096, np.float32), np.zeros(0, np.float32), False, 5, 2, 1e-4,
                 2.0, 512, 0, False, 4)
    """),
    "zorvan.zorvan k-means|| distance blocks": ("zorvan", """
        # Uniform cells: every share draws about a quarter of the 1,000 expected candidates, within
        # the room its list was given before the team.
        X = np.random.default_rng(0).normal(size=(8192, 8)).astype(np.float32)
        m.zorvan(X, np.zeros(8192, np.uint32), np.zeros((100, 8), np.float32), np.zeros((100, 8), np.float32),
                 np.zeros(100, np.uint32), np.zeros(8192, np.float32), np.zeros(0, np.float32), True, 3, 1, 1e-4,
                 10.0, 256, 0, False, 4)
    """),
    "zorvan.zorvan k-means|| draws beyond a share's room": ("zorvan", """
        # A quarter of the cells spread wide, the rest on one spot: the first share draws most.
        rng = np.random.default_rng(0)
        X = np.concatenate([rng.normal(0, 100, (2048, 8)), rng.normal(0, 0.01, (6144, 8))]).astype(np.float32)
        m.zorvan(X, np.zeros(8192, np.uint32), np.zeros((100, 8), np.float32), np.zeros((100, 8), np.float32),
                 np.zeros(100, np.uint32), np.zeros(8192, np.float32), np.zeros(0, np.float32), True, 3, 1, 1e-4,
                 10.0, 256, 0, False, 4)
    """),
    "vorrik.irlba standard deviations": ("vorrik", """
        import scipy.sparse as sp
        # a gene of one value in every cell, its cell numbers out of order: marked off in a bitmap
        D = np.random.default_rng(1).poisson(1.0, (20000, 8)).astype(np.float32)
        D[:, 3] = 2.0
        X = sp.csr_matrix(D)
        C = X.tocsc()
        a, b = C.indptr[3], C.indptr[4]
        C.indices[a:b] = C.indices[a:b][::-1].copy()
        PCs = np.zeros((20000, 2), np.float32)
        m.irlba(X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, 20000, 8, 2, 4, 1e-3, 3,
                7, False, True, 4, 4096, PCs)
    """),
    "krilo.krilo candidate lists": ("krilo", """
        n, k = 3000, 10
        nb = ((np.arange(n)[:, None] + np.arange(1, k + 1)) % n).astype(np.uint32)
        m.krilo(nb, None, np.empty(n + 1, np.int64), 1, "neighbors", 4)
    """),
    "selvane.calc_selvane workspaces": ("selvane", """
        X = np.random.default_rng(1).poisson(20, (8, 500)).astype(np.int32)
        m.calc_selvane(X, 0.3, 0.05, -1e10, 0, np.empty(8, np.float32), X.sum(axis=1).astype(np.int64), 4)
    """),
    "dravik.gene_mean_and_variance_csr tables": ("dravik", """
        import scipy.sparse as sp
        X = sp.random(2000, 300, density=0.05, format="csr", random_state=1, dtype=np.float32)
        out = (np.empty(300, np.float32), np.empty(300, np.float32), np.empty(300, np.uint32))
        m.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, 2000, 300, *out, 4)
    """),
    "tamsy.tamsy_metrics_csc cell sums": ("tamsy", """
        import scipy.sparse as sp
        C = sp.random(2000, 300, density=0.05, format="csc", random_state=1, dtype=np.float32)
        out = (np.empty(2000, np.uint32), np.empty(2000, np.uint32), np.empty(2000, np.float32))
        m.tamsy_metrics_csc(C.data, C.indices, C.indptr, np.zeros(300, np.uint8), *out, 4)
    """),
    "vemsora.csr_tocsc column tables": ("vemsora", """
        import scipy.sparse as sp
        X = sp.random(2000, 300, density=0.05, format="csr", random_state=1, dtype=np.float32)
        m.csr_tocsc(2000, 300, X.indptr, X.indices, X.data.view(np.uint32), np.empty(301, np.int32),
                    np.empty(X.nnz, np.int32), np.empty(X.nnz, np.uint32), 4)
    """),
    "vemsora.csr_sort_indices row sorters": ("vemsora", """
        import scipy.sparse as sp
        # rows of about 200 entries in reverse order: each is sorted through a buffer of its own size
        X = sp.random(400, 400, density=0.5, format="csr", random_state=1, dtype=np.float32)
        indices = X.indices.copy()
        for r in range(400):
            indices[X.indptr[r]:X.indptr[r + 1]] = indices[X.indptr[r]:X.indptr[r + 1]][::-1]
        m.csr_sort_indices(400, X.indptr, indices, X.data.view(np.uint32).copy(), 4)
    """),
    "pelmik.read_all_datasets string collections": ("pelmik", """
        import os, tempfile, h5py
        path = os.path.join(tempfile.mkdtemp(), "s.h5")
        with h5py.File(path, "w") as f:
            values = np.array([f"cell-{i}" for i in range(5000)], dtype=object)
            ds = f.create_dataset("names", data=values, dtype=h5py.string_dtype())
            offset = ds.id.get_offset()
            offset_size, length_size = f.id.get_create_plist().get_sizes()
        fd = os.open(path, os.O_RDONLY)
        try:
            U = lambda v: np.asarray(v, np.uint64)
            m.read_all_datasets(fd, [], U([]), U([]), U([]), U([]), U([0, 0, 0, 0, 0]), U([offset]), U([5000]),
                                length_size, offset_size, 4)
        finally:
            os.close(fd)
    """),
}


def run_code(level, module, body, fail_bytes):
    """Runs `body` in a child process with `m` bound to the module (and the seam set when
    fail_bytes is not None)."""
    code = "import numpy as np, importlib\n"
    code += f"m = importlib.import_module('olmar.{level}.{module}')\n"
    code += textwrap.dedent(body)
    env = dict(os.environ)
    env.pop("OLMAR_TEST_FAIL_TEAM_ALLOCATIONS", None)
    if fail_bytes is not None:
        env["OLMAR_TEST_FAIL_TEAM_ALLOCATIONS"] = str(fail_bytes)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def run_child(level, module, body, fail_bytes):
    code = "try:\n" + textwrap.indent(textwrap.dedent(body), "    ") + "\n"
    code += "except MemoryError:\n    print('MemoryError raised')\nelse:\n    print('returned')\n"
    return run_code(level, module, code, fail_bytes)


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_failed_team_allocation_is_a_memory_error(level, case):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one core: no team of two threads forms")
    module, body = CASES[case]
    plain = run_child(level, module, body, None)
    assert plain.returncode == 0 and plain.stdout.strip() == "returned", plain.stderr
    for fail_bytes in (1, 1024):
        failed = run_child(level, module, body, fail_bytes)
        assert failed.returncode == 0, f"child died ({failed.returncode}): {failed.stderr[-2000:]}"
        assert failed.stdout.strip() == "MemoryError raised", (fail_bytes, failed.stdout, failed.stderr[-2000:])


def test_a_signal_caught_on_a_team_without_memory_to_carry_it(level):
    """A handler's exception met at a check inside a team is raised after the join, also when
    moving it off the thread fails for want of memory (the interpreter lock is given back: the
    call neither hangs nor loses the exception)."""
    body = """
        import signal
        class Interrupted(Exception):
            pass
        def handler(signum, frame):
            raise Interrupted
        signal.signal(signal.SIGALRM, handler)
        n_rows, per_row = 400_000, 4
        Ap = np.arange(0, (n_rows + 1) * per_row, per_row, dtype=np.int64)
        Aj = np.tile(np.arange(per_row, dtype=np.int64), n_rows)
        Ax = np.ones(len(Aj), np.uint64)
        rows = np.tile(np.arange(n_rows), 10)
        Bp = np.arange(0, (len(rows) + 1) * per_row, per_row, dtype=np.int64)
        outcome = "the timer never fired during a call"
        for _ in range(20):
            Bx = np.zeros(Bp[-1], np.uint64)
            signal.setitimer(signal.ITIMER_REAL, 0.005)
            try:
                m.csr_row_index(len(rows), rows, Ap, Aj, Ax, Bp, np.empty(Bp[-1], np.int64), Bx, 2)
            except Interrupted:
                if Bx[0] == 1:  # raised inside the call
                    outcome = "interrupted"
                    break
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        print(outcome)
    """
    child = run_code(level, "vemsora", body, 1)
    assert child.returncode == 0, child.stderr[-2000:]
    if "never fired" in child.stdout:
        pytest.skip("the timer never fired during a call")
    assert child.stdout.strip() == "interrupted", child.stderr[-2000:]
