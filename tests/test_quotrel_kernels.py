"""quotrel's C-level services (random streams, heaps, norm, partial distances, BLAS wrappers,
bin counts) and its exported table, checked against independent references."""

import ctypes
import heapq
import importlib
import sys

import numpy as np
import pytest

from conftest import SUPPORTED
from libm import LIB as _libm


@pytest.fixture
def q(load):
    return load("quotrel")


@pytest.fixture
def c(load):
    return load("_quotrel_capi")


# ---------------------------------------------------------------------------------------------
# The exported table

GTO = "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"
BIN = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)"
GTOS = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )"
HEAP = "void (unsigned int *, float *, unsigned int const )"
REPLACE = "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"
EXPECTED_TABLE = [
    ("norm", "float (__Pyx_memviewslice)"),
    ("random_normal", "float (unsigned PY_LONG_LONG *)"),
    ("random_uniform", "float (unsigned PY_LONG_LONG *)"),
    ("__pyx_fuse_0get_thread_offset", GTO),
    ("get_thread_offset[const int[::1]]", GTO),
    ("__pyx_fuse_1get_thread_offset", GTO),
    ("get_thread_offset[const long long[::1]]", GTO),
    ("srand", "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )"),
    ("rand", "unsigned int (unsigned PY_LONG_LONG *)"),
    ("randint", "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)"),
    ("__pyx_fuse_0bin_count_nogil", BIN),
    ("bin_count_nogil[const int[::1]]", BIN),
    ("__pyx_fuse_1bin_count_nogil", BIN),
    ("bin_count_nogil[const unsigned int[::1]]", BIN),
    ("__pyx_fuse_2bin_count_nogil", BIN),
    ("bin_count_nogil[const long long[::1]]", BIN),
    ("__pyx_fuse_3bin_count_nogil", BIN),
    ("bin_count_nogil[const unsigned long long[::1]]", BIN),
    ("__pyx_fuse_0get_thread_offsets", GTOS),
    ("get_thread_offsets[const int[::1]]", GTOS),
    ("__pyx_fuse_1get_thread_offsets", GTOS),
    ("get_thread_offsets[const long long[::1]]", GTOS),
    ("sgemm", "void (char const , char const , int const , int const , int const , float const , float const *, "
              "int const , float const *, int const , float const , float *, int const )"),
    ("sgemv", "void (char const , int const , int const , float const , float const *, int const , "
              "float const *, int const , float const , float *, int const )"),
    ("partial_distances", "void (float const *, float const *, float const *, float *, unsigned int const , "
                          "unsigned int const , unsigned int const , unsigned int const )"),
    ("max_heap_pop", HEAP),
    ("max_heap_sort", HEAP),
    ("min_heap_pop", HEAP),
    ("min_heap_sort", HEAP),
    ("max_heap_replace_top", REPLACE),
    ("min_heap_replace_top", REPLACE),
]

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def test_table_has_the_31_keys_in_order_with_exact_texts(q):
    table = q.__pyx_capi__
    assert len(EXPECTED_TABLE) == 31
    got = [(key, _capsule_name(cap).decode()) for key, cap in table.items()]
    assert got == EXPECTED_TABLE


def test_variant_keys_share_one_function_and_functions_are_distinct(q):
    table = q.__pyx_capi__
    addr = {key: _capsule_pointer(cap, _capsule_name(cap)) for key, cap in table.items()}
    for name, count in [("get_thread_offset", 2), ("bin_count_nogil", 4), ("get_thread_offsets", 2)]:
        for i in range(count):
            decl = [k for k in table if k.startswith(name + "[")][i]
            assert addr[f"__pyx_fuse_{i}{name}"] == addr[decl]
    # Every non-generic entry holds a function of its own.
    plain = [k for k in table if "[" not in k and not k.startswith("__pyx_fuse_")]
    assert len({addr[k] for k in plain}) == len(plain)


def test_bin_count_functions_are_created_first_and_last(q):
    names = [k for k, v in vars(q).items() if callable(v) and not isinstance(v, type(sys))]
    funcs = [n for n in names if n not in ("set_wakeup_fd", "socketpair")]
    assert funcs[0] == "bin_count"
    assert funcs[-1] == "weighted_bin_count"
    assert list(q.bin_count.__signatures__) == ["int", "unsigned int", "long long", "unsigned long long"]
    assert q.bin_count.__signatures__["int"].__name__ == "bin_count[const int[::1]]"
    wsig = q.weighted_bin_count.__signatures__
    labels = ["int", "unsigned int", "long long", "unsigned long long"]
    values = labels + ["float", "double"]
    assert list(wsig) == [f"{a}|{b}" for a in labels for b in values]
    assert wsig["int|float"].__name__ == "weighted_bin_count[const int[::1],const float[::1],float[::1]]"


# ---------------------------------------------------------------------------------------------
# PCG32, written from the published generator: 64-bit LCG step, XSH-RR output of the old state.

MASK64 = (1 << 64) - 1
MULT = 6364136223846793005
INC = 1442695040888963407


def pcg_step(s):
    return (s * MULT + INC) & MASK64


def pcg_output(s):
    x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
    r = s >> 59
    return ((x >> r) | (x << ((-r) & 31))) & 0xFFFFFFFF


def pcg_seed(seed):
    # Default stream: from state 0, step, add the seed, step.
    return pcg_step((pcg_step(0) + seed) & MASK64)


def pcg_draws(state, n):
    out = []
    for _ in range(n):
        out.append(pcg_output(state))
        state = pcg_step(state)
    return out, state


def lemire_bounded(state, n):
    """Bounded integer by multiply and reject; returns (value, state)."""
    x = pcg_output(state)
    state = pcg_step(state)
    m = x * n
    if (m & 0xFFFFFFFF) < n:
        t = ((1 << 32) - n) % n
        while (m & 0xFFFFFFFF) < t:
            x = pcg_output(state)
            state = pcg_step(state)
            m = x * n
    return m >> 32, state


def state_with_output(x):
    """A state whose XSH-RR output is x (rotation 0: the top five bits are zero)."""
    bits = [0] * 128
    for j in range(31, -1, -1):
        bits[27 + j] = ((x >> j) & 1) ^ bits[45 + j]
    s = sum(b << i for i, b in enumerate(bits[:59]))
    assert pcg_output(s) == x
    return s


SEEDS = [0, 1, 42, 123456789, 2**63, MASK64]


def test_srand_of_zero(c):
    assert c.srand(0) == 0x1A08EE1184BA6D32
    # rand returns the output of the current state and steps it.
    out = np.zeros(1, np.uint32)
    assert c.rand_fill(0x1A08EE1184BA6D32, out) == pcg_step(0x1A08EE1184BA6D32)
    assert out[0] == pcg_output(0x1A08EE1184BA6D32)


@pytest.mark.parametrize("seed", SEEDS)
def test_rand_matches_reference(c, seed):
    state = c.srand(seed)
    assert state == pcg_seed(seed)
    out = np.zeros(500, np.uint32)
    final = c.rand_fill(state, out)
    ref, ref_state = pcg_draws(state, 500)
    assert out.tolist() == ref
    assert final == ref_state


@pytest.mark.parametrize("n", [0, 1, 2, 3, 7, 1000, 2**31 + 1, 2**32 - 1])
def test_randint_matches_reference(c, n):
    state = c.srand(2024 + n)
    out = np.zeros(400, np.uint32)
    final = c.randint_fill(n, state, out)
    ref, s = [], state
    for _ in range(400):
        v, s = lemire_bounded(s, n)
        ref.append(v)
    assert out.tolist() == ref
    assert final == s
    if n <= 1:
        assert not out.any()
        # exactly one step per draw
        assert final == pcg_draws(state, 400)[1]
    else:
        assert out.max() < n


def test_randint_rejects_draws_in_the_zone(c):
    # n = 2^31 + 1 rejects about half of all draws; the stream must skip them.
    n = 2**31 + 1
    state = c.srand(7)
    out = np.zeros(200, np.uint32)
    final = c.randint_fill(n, state, out)
    steps = 0
    s = state
    while s != final:
        s = pcg_step(s)
        steps += 1
    assert steps > 250


@pytest.mark.parametrize("seed", SEEDS)
def test_random_uniform_matches_reference(c, seed):
    state = c.srand(seed)
    out = np.zeros(1000, np.float32)
    final = c.uniform_fill(state, out)
    draws, ref_state = pcg_draws(state, 1000)
    ref = np.array(draws, np.uint32).astype(np.float32) * np.float32(2.0**-32)
    np.testing.assert_array_equal(out, ref)
    assert final == ref_state
    assert out.min() >= 0 and out.max() <= 1


@pytest.mark.parametrize(
    "output, expected",
    [(0, 0.0), (1, 2.0**-32), (2**32 - 129, np.float32(2**32 - 256) * 2.0**-32), (2**32 - 128, 1.0),
     (2**32 - 1, 1.0)],
)
def test_random_uniform_edges(c, output, expected):
    out = np.zeros(1, np.float32)
    c.uniform_fill(state_with_output(output), out)
    assert out[0] == np.float32(expected)


def box_muller_reference(state):
    """Cosine branch in single precision (the angle's product in double); returns (value, state)."""
    while True:
        x = pcg_output(state)
        state = pcg_step(state)
        u1 = np.float32(x) * np.float32(2.0**-32)
        if u1 != 0:
            break
    x = pcg_output(state)
    state = pcg_step(state)
    u2 = np.float32(x) * np.float32(2.0**-32)
    radius = np.float32(_libm.sqrtf(np.float32(_libm.logf(float(u1))) * np.float32(-2.0)))
    angle = np.float32(np.float64(u2) * 6.283185307179586)
    return np.float32(radius * np.float32(_libm.cosf(float(angle)))), state


@pytest.mark.parametrize("seed", SEEDS)
def test_random_normal_matches_formula(c, seed):
    state = c.srand(seed)
    out = np.zeros(300, np.float32)
    final = c.normal_fill(state, out)
    ref, s = [], state
    for _ in range(300):
        v, s = box_muller_reference(s)
        ref.append(v)
    np.testing.assert_array_equal(out, np.array(ref, np.float32))
    assert final == s
    # two steps per draw unless u1 was 0
    assert final == pcg_draws(state, 600)[1]


def test_random_normal_redraws_zero(c):
    state = state_with_output(0)
    out = np.zeros(1, np.float32)
    final = c.normal_fill(state, out)
    assert final == pcg_draws(state, 3)[1]
    v, s = box_muller_reference(state)
    assert out[0] == v and s == final


def test_random_normal_is_standard_normal(c):
    out = np.zeros(20000, np.float32)
    c.normal_fill(c.srand(99), out)
    assert abs(out.mean()) < 0.03
    assert abs(out.std() - 1) < 0.03


# ---------------------------------------------------------------------------------------------
# Neighbour heaps


def heap_arrays(keys, ids=None):
    ids = list(range(len(keys))) if ids is None else ids
    return np.array(ids, np.uint32), np.array(keys, np.float32)


def is_heap(keys, size, kind):
    for k in range(2, size + 1):
        parent, child = keys[k // 2 - 1], keys[k - 1]
        if (kind == "max" and child > parent) or (kind == "min" and child < parent):
            return False
    return True


@pytest.mark.parametrize(
    "kind, keys, new, expected_keys, expected_ids",
    [
        ("max", [5, 3, 4], 1, [4, 3, 1], [2, 1, 9]),
        ("max", [5, 3, 4], 4.5, [4.5, 3, 4], [9, 1, 2]),
        ("max", [5, 4, 4], 1, [4, 4, 1], [2, 1, 9]),  # tie: the right child rises
        ("max", [5, 2, 2], 2, [2, 2, 2], [2, 1, 9]),  # equal keys keep sinking
        ("min", [1, 3, 2], 5, [2, 3, 5], [2, 1, 9]),
        ("min", [1, 3, 3], 4, [3, 3, 4], [2, 1, 9]),  # tie: the right child rises
        ("min", [1, 2, 2], 2, [2, 2, 2], [2, 1, 9]),
        ("max", [5], 1, [1], [9]),
    ],
)
def test_replace_top_examples(c, kind, keys, new, expected_keys, expected_ids):
    ids, d = heap_arrays(keys)
    c.heap_replace_top(kind, ids, d, 9, new, len(keys))
    assert d.tolist() == expected_keys
    assert ids.tolist() == expected_ids


def test_replace_top_with_size_zero_stores_at_root(c):
    ids, d = heap_arrays([5, 4])
    c.heap_replace_top("max", ids, d, 9, 7.0, 0)
    assert ids.tolist() == [9, 1] and d.tolist() == [7, 4]


@pytest.mark.parametrize(
    "kind, keys, expected", [("max", [9, 7, 8, 1], [1, 7, 8, 9]), ("min", [1, 3, 2, 7], [7, 3, 2, 1])]
)
def test_sort_examples(c, kind, keys, expected):
    ids, d = heap_arrays(keys)
    c.heap_sort(kind, ids, d, len(keys))
    assert d.tolist() == expected
    assert [keys[i] for i in ids] == expected  # identifiers travel with their keys


def test_pop_example(c):
    ids, d = heap_arrays([9, 7, 8])
    c.heap_pop("max", ids, d, 3)
    assert d[:2].tolist() == [8, 7] and ids[:2].tolist() == [2, 1]
    assert (ids[2], d[2]) in {(0, 9), (1, 7), (2, 8)}


@pytest.mark.parametrize("kind", ["max", "min"])
def test_pop_of_empty_heap_does_nothing(c, kind):
    ids, d = heap_arrays([3, 2])
    c.heap_pop(kind, ids, d, 0)
    assert ids.tolist() == [0, 1] and d.tolist() == [3, 2]


def random_heap(rng, size, kind, ties):
    keys = rng.integers(0, ties, size).astype(np.float32) if ties else rng.random(size, np.float32)
    items = [((-k if kind == "max" else k), i) for i, k in enumerate(keys.tolist())]
    heapq.heapify(items)  # 0-based children 2i+1, 2i+2: the same layout as 1-based 2k, 2k+1
    ids = np.array([i for _, i in items], np.uint32)
    d = np.array([(-k if kind == "max" else k) for k, _ in items], np.float32)
    return ids, d


@pytest.mark.parametrize("kind", ["max", "min"])
@pytest.mark.parametrize("ties", [0, 4])
@pytest.mark.parametrize("size", [1, 2, 7, 64, 100])
def test_replace_top_keeps_heap_and_multiset(c, kind, ties, size):
    rng = np.random.default_rng(size * 10 + ties)
    ids, d = random_heap(rng, size, kind, ties)
    pairs = sorted(zip(ids.tolist(), d.tolist()))
    for step in range(200):
        new_key = float(rng.integers(0, ties)) if ties else float(rng.random(dtype=np.float32))
        root = (int(ids[0]), float(d[0]))
        c.heap_replace_top(kind, ids, d, 1000 + step, new_key, size)
        pairs.remove(root)
        pairs.append((1000 + step, new_key))
        assert is_heap(d, size, kind)
        assert sorted(zip(ids.tolist(), d.tolist())) == sorted(pairs)


@pytest.mark.parametrize("kind", ["max", "min"])
@pytest.mark.parametrize("ties", [0, 3])
@pytest.mark.parametrize("size", [1, 2, 3, 10, 257])
def test_sort_orders_keys_and_keeps_pairs(c, kind, ties, size):
    rng = np.random.default_rng(size + ties)
    ids, d = random_heap(rng, size, kind, ties)
    pairs = sorted(zip(ids.tolist(), d.tolist()))
    c.heap_sort(kind, ids, d, size)
    assert d.tolist() == sorted(d.tolist(), reverse=(kind == "min"))
    assert sorted(zip(ids.tolist(), d.tolist())) == pairs


@pytest.mark.parametrize("kind", ["max", "min"])
def test_pops_yield_keys_in_heap_order(c, kind):
    rng = np.random.default_rng(5)
    ids, d = random_heap(rng, 50, kind, 6)
    before = dict(zip(ids.tolist(), d.tolist()))
    popped = []
    for size in range(50, 0, -1):
        popped.append((int(ids[0]), float(d[0])))
        c.heap_pop(kind, ids, d, size)
        assert is_heap(d, size - 1, kind)
    keys = [k for _, k in popped]
    assert keys == sorted(before.values(), reverse=(kind == "max"))
    assert sorted(i for i, _ in popped) == sorted(before)
    assert all(before[i] == k for i, k in popped)


@pytest.mark.parametrize("kind, select", [("max", heapq.nsmallest), ("min", heapq.nlargest)])
def test_k_best_search_agrees_with_heapq(c, kind, select):
    # The callers' use: k sentinels, replace the root by every better candidate, sort once.
    rng = np.random.default_rng(11)
    k = 15
    cand = rng.integers(0, 40, 500).astype(np.float32)  # many ties
    sentinel = np.inf if kind == "max" else -np.inf
    ids = np.full(k, 2**32 - 1, np.uint32)
    d = np.full(k, sentinel, np.float32)
    for i, key in enumerate(cand.tolist()):
        if (kind == "max" and key < d[0]) or (kind == "min" and key > d[0]):
            c.heap_replace_top(kind, ids, d, i, key, k)
    c.heap_sort(kind, ids, d, k)
    assert d.tolist() == select(k, cand.tolist())
    assert all(cand[i] == key for i, key in zip(ids.tolist(), d.tolist()))
    assert len(set(ids.tolist())) == k


# ---------------------------------------------------------------------------------------------
# norm, partial distances, BLAS wrappers


def blocked_norm(v):
    """The defined order in float32: eight-blocks into two four-lane accumulators, then the tail."""
    v = np.asarray(v, np.float32)
    n = len(v)
    total = np.float32(0)
    nb = n - n % 8
    if n >= 8:
        sq = (v[:nb] * v[:nb]).reshape(-1, 8)
        a = np.zeros(4, np.float32)
        b = np.zeros(4, np.float32)
        for row in sq:
            a = a + row[:4]
            b = b + row[4:]
        s = a + b
        total = (s[0] + s[2]) + (s[1] + s[3])
    for x in v[nb if n >= 8 else 0:]:
        total = np.float32(total + x * x)
    return np.sqrt(np.float32(total))


def test_norm_examples(c):
    assert c.norm(np.zeros(0, np.float32)) == 0.0
    assert c.norm(np.array([3, 4], np.float32)) == 5.0
    w = np.array([1e-3, 2.5, 7.0, 1e4, 3.3, 0.1, 9.9, 1e-5], np.float32)
    sq = w * w
    blocked = ((sq[0] + sq[4]) + (sq[2] + sq[6])) + ((sq[1] + sq[5]) + (sq[3] + sq[7]))
    assert np.float32(c.norm(w)) == np.sqrt(blocked)
    # A ninth element is added after the blocked sum of the first eight.
    w9 = np.append(w, np.float32(123.0))
    assert np.float32(c.norm(w9)) == np.sqrt(blocked + np.float32(123.0) * np.float32(123.0))


@pytest.mark.parametrize("length", [1, 5, 7, 8, 9, 15, 16, 17, 31, 100, 1001, 12345])
def test_norm_blocked_order_and_accuracy(c, length):
    rng = np.random.default_rng(length)
    v = (rng.standard_normal(length) * 10).astype(np.float32)
    got = np.float32(c.norm(v))
    assert got == blocked_norm(v)
    exact = np.linalg.norm(v.astype(np.float64))
    assert abs(got - exact) <= (length / 8 + 8) * np.finfo(np.float32).eps * exact


def test_norm_bit_identical_across_levels():
    rng = np.random.default_rng(3)
    vectors = [(rng.standard_normal(n) * rng.uniform(0.01, 100)).astype(np.float32) for n in (3, 8, 77, 4099)]
    results = {}
    for level in SUPPORTED:
        mod = importlib.import_module(f"olmar.{level}._quotrel_capi")
        results[level] = [np.float32(mod.norm(v)).view(np.uint32) for v in vectors]
    assert len({tuple(r) for r in results.values()}) == 1


def test_partial_distances_example(c):
    out = np.full((1, 2), 99, np.float32)
    c.partial_distances(np.array([[1, 2]], np.float32), np.array([[1, 2], [0, 0]], np.float32),
                        np.array([5, 0], np.float32), out, 1, 2, 2, 2)
    assert out.tolist() == [[-5, 0]]


@pytest.mark.parametrize("n, k, d, ldc", [(13, 5, 7, 5), (40, 9, 3, 12), (1, 1, 1, 1), (64, 33, 20, 40)])
def test_partial_distances_against_numpy(c, n, k, d, ldc):
    rng = np.random.default_rng(n + k + d)
    points = rng.standard_normal((n, d)).astype(np.float32)
    centres = rng.standard_normal((k, d)).astype(np.float32)
    terms = (centres.astype(np.float64) ** 2).sum(1).astype(np.float32)
    out = np.full((n, ldc), -7.0, np.float32)
    c.partial_distances(points, centres, terms, out, n, k, ldc, d)
    p64, c64 = points.astype(np.float64), centres.astype(np.float64)
    expected = terms.astype(np.float64)[None, :] - 2 * p64 @ c64.T
    np.testing.assert_allclose(out[:, :k], expected, rtol=1e-5, atol=1e-5 * d)
    assert (out[:, k:] == -7.0).all()  # columns beyond k untouched
    # Adding |point|^2 gives squared distances, so the nearest centre is the true one.
    sqdist = ((p64[:, None, :] - c64[None, :, :]) ** 2).sum(-1)
    np.testing.assert_allclose(out[:, :k] + (p64**2).sum(1)[:, None], sqdist, rtol=1e-4, atol=1e-4 * d)


@pytest.mark.parametrize("n, k", [(0, 3), (3, 0)])
def test_partial_distances_without_work_leaves_out(c, n, k):
    out = np.full((4, 4), 3.0, np.float32)
    c.partial_distances(np.ones((4, 2), np.float32), np.ones((4, 2), np.float32), np.ones(4, np.float32), out,
                        n, k, 4, 2)
    assert (out == 3.0).all()


def fortran(x):
    return np.asfortranarray(x).ravel(order="F")


@pytest.mark.parametrize("transa, transb", [("N", "N"), ("T", "N"), ("N", "T"), ("T", "T")])
@pytest.mark.parametrize("alpha, beta", [(1.0, 0.0), (-2.0, 1.0), (0.5, -3.0)])
def test_sgemm_against_numpy(c, transa, transb, alpha, beta):
    rng = np.random.default_rng(1)
    m, n, k = 7, 5, 9
    pad = 3  # leading dimensions larger than the rows
    A = rng.standard_normal((m, k) if transa == "N" else (k, m)).astype(np.float32)
    B = rng.standard_normal((k, n) if transb == "N" else (n, k)).astype(np.float32)
    C = rng.standard_normal((m, n)).astype(np.float32)
    a = fortran(np.vstack([A, np.full((pad, A.shape[1]), np.nan, np.float32)]))
    b = fortran(B)
    cbuf = fortran(C)
    c.sgemm(transa, transb, m, n, k, alpha, a, A.shape[0] + pad, b, B.shape[0], beta, cbuf, m)
    opA = A if transa == "N" else A.T
    opB = B if transb == "N" else B.T
    expected = alpha * opA.astype(np.float64) @ opB.astype(np.float64) + beta * C.astype(np.float64)
    np.testing.assert_allclose(cbuf.reshape((n, m)).T, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("trans", ["N", "T"])
@pytest.mark.parametrize("incx, incy", [(1, 1), (2, 3)])
def test_sgemv_against_numpy(c, trans, incx, incy):
    rng = np.random.default_rng(2)
    m, n = 6, 4
    A = rng.standard_normal((m, n)).astype(np.float32)
    xlen, ylen = (n, m) if trans == "N" else (m, n)
    x = rng.standard_normal(xlen).astype(np.float32)
    y = rng.standard_normal(ylen).astype(np.float32)
    xbuf = np.full(xlen * incx, np.nan, np.float32)
    xbuf[::incx] = x
    ybuf = np.full(ylen * incy, 42.0, np.float32)
    ybuf[::incy] = y
    c.sgemv(trans, m, n, 1.5, fortran(A), m, xbuf, incx, -0.5, ybuf, incy)
    opA = A if trans == "N" else A.T
    expected = 1.5 * opA.astype(np.float64) @ x - 0.5 * y
    np.testing.assert_allclose(ybuf[::incy], expected, rtol=1e-5, atol=1e-5)
    gaps = np.ones(len(ybuf), bool)
    gaps[::incy] = False
    assert (ybuf[gaps] == 42.0).all()


# ---------------------------------------------------------------------------------------------
# Bin counts

LABEL_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
VALUE_TYPES = LABEL_TYPES + [np.float32, np.float64]
THREADS = [0, 1, 2, 3, 8, 50]


def labels(rng, n, bins, dtype):
    return rng.integers(0, bins, n).astype(dtype)


def guarded(length, dtype, fill=7):
    """A counts array with guard elements after it: nothing may be written there."""
    buf = np.full(length + 16, fill, dtype)
    return buf, buf[:length]


@pytest.mark.parametrize("dtype", LABEL_TYPES)
@pytest.mark.parametrize("n", [0, 1, 5, 1000, 100_003])
@pytest.mark.parametrize("num_threads", THREADS)
def test_bin_count_matches_numpy(q, dtype, n, num_threads):
    rng = np.random.default_rng(n)
    bins = 37
    arr = labels(rng, n, bins, dtype)
    buf, counts = guarded(bins, np.uint32)
    q.bin_count(arr, counts, num_threads)
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=bins))
    assert (buf[bins:] == 7).all()


@pytest.mark.parametrize("num_threads", [1, 2, 3, 4, 5, 6, 7, 8])
def test_bin_count_example(q, num_threads):
    counts = np.full(4, 7, np.uint32)
    q.bin_count(np.array([0, 1, 1, 3, 3, 3], np.int32), counts, num_threads)
    assert counts.tolist() == [1, 2, 0, 3]


def test_bin_count_more_threads_than_labels_and_cores(q):
    # More chunks than the team can run at once: chunks run in waves, each merged in order.
    rng = np.random.default_rng(0)
    arr = labels(rng, 200_000, 1000, np.int64)
    expected = np.bincount(arr, minlength=1000)
    for t in (9, 17, 100, 5000, 2**32 - 1):
        counts = np.zeros(1000, np.uint32)
        q.bin_count(arr, counts, t)
        np.testing.assert_array_equal(counts, expected)


@pytest.mark.parametrize("n, bins", [(300_000, 200_000), (400_000, 40_000)])
def test_bin_count_many_bins(q, n, bins):
    # Chunks shorter than the bins merge through their labels; large merges of long chunks are
    # spread over the team by bins. Both give the bits of the plain chunk-order merge.
    rng = np.random.default_rng(1)
    arr = labels(rng, n, bins, np.uint32)
    w = rng.standard_normal(len(arr))
    for t in (1, 3, 8):
        counts = np.zeros(bins, np.uint32)
        q.bin_count(arr, counts, t)
        np.testing.assert_array_equal(counts, np.bincount(arr, minlength=bins))
        sums = np.full(bins, np.nan)
        q.weighted_bin_count(arr, w, sums, t)
        np.testing.assert_array_equal(sums, chunked_sums(arr, w, bins, t, np.float64))


def chunked_sums(arr, weights, bins, T, dtype):
    """The defined float result for T chunks: last chunk's in-order sum, then chunk 0, 1, ... added."""
    L = len(arr)
    if T <= 1:
        out = np.zeros(bins, dtype)
        np.add.at(out, arr.astype(np.int64), weights.astype(dtype))
        return out
    chunk = -(-L // T)
    parts = []
    for t in range(T):
        lo = min(L, t * chunk)
        hi = L if t == T - 1 else min(L, lo + chunk)
        part = np.zeros(bins, dtype)
        np.add.at(part, arr[lo:hi].astype(np.int64), weights[lo:hi].astype(dtype))
        parts.append(part)
    out = parts[-1]
    for p in parts[:-1]:
        out = out + p
    return out


def weights_for(rng, n, wtype):
    if np.issubdtype(wtype, np.floating):
        return rng.standard_normal(n).astype(wtype)
    info = np.iinfo(wtype)
    # Large values so that integer sums wrap.
    return rng.integers(info.min, info.max, n, dtype=wtype, endpoint=True)


@pytest.mark.parametrize("ltype", LABEL_TYPES)
@pytest.mark.parametrize("wtype", VALUE_TYPES)
@pytest.mark.parametrize("num_threads", [1, 2, 3, 50])
def test_weighted_bin_count_every_type(q, ltype, wtype, num_threads):
    rng = np.random.default_rng(17)
    n, bins = 40_000, 23
    arr = labels(rng, n, bins, ltype)
    w = weights_for(rng, n, wtype)
    buf, counts = guarded(bins, wtype)
    q.weighted_bin_count(arr, w, counts, num_threads)
    assert (buf[bins:] == 7).all()
    T = min(n, num_threads)
    if np.issubdtype(wtype, np.floating):
        np.testing.assert_array_equal(counts, chunked_sums(arr, w, bins, T, wtype))
        np.testing.assert_allclose(counts, np.bincount(arr.astype(np.int64), w.astype(np.float64), bins),
                                   rtol=1e-3 if wtype == np.float32 else 1e-10, atol=1e-2)
    else:
        expected = np.zeros(bins, wtype)
        np.add.at(expected, arr.astype(np.int64), w)  # wraps modulo the width
        np.testing.assert_array_equal(counts, expected)


@pytest.mark.parametrize("wtype", [np.float32, np.float64])
def test_weighted_float_results_fixed_by_thread_count(q, wtype):
    # Deterministic for a thread count; equal to the serial sum with one thread.
    rng = np.random.default_rng(8)
    n, bins = 200_001, 11
    arr = labels(rng, n, bins, np.int32)
    w = (rng.standard_normal(n) * 1e3).astype(wtype)
    results = {}
    # 12 chunks outnumber the cores of most machines: they run in waves; so do the 10^6 chunks
    # (capped at one label each) of the short input.
    for t, m in [(1, n), (2, n), (3, n), (8, n), (12, n), (1_000_000, 3001)]:
        first = np.zeros(bins, wtype)
        q.weighted_bin_count(arr[:m], w[:m], first, t)
        again = np.full(bins, 5, wtype)
        q.weighted_bin_count(arr[:m], w[:m], again, t)
        np.testing.assert_array_equal(first, again)
        np.testing.assert_array_equal(first, chunked_sums(arr[:m], w[:m], bins, min(m, t), wtype))
        results[t] = first
    # The data are such that the chunk order shows in the sums.
    assert not np.array_equal(results[1], results[8])


def test_weighted_one_label_chunks_with_many_bins(q):
    # num_threads far above the labels: every chunk holds one label; merging them must cost the
    # labels, not chunks x bins (here 2 * 10^10), and still add in chunk order.
    rng = np.random.default_rng(2)
    n, bins = 20_000, 1_000_000
    arr = labels(rng, n, bins, np.int64)
    arr[:50] = 7  # a bin hit by many chunks
    w = rng.standard_normal(n)
    counts = np.full(bins, np.nan)
    q.weighted_bin_count(arr, w, counts, 2**32 - 1)
    ref = [0.0] * bins
    ref[arr[-1]] = 0.0 + w[-1]
    for j, x in zip(arr[:-1].tolist(), w[:-1].tolist()):
        ref[j] = ref[j] + x
    np.testing.assert_array_equal(counts, np.array(ref))


def test_weighted_bin_count_example(q):
    counts = np.full(2, 7, np.float32)
    q.weighted_bin_count(np.array([1, 1, 0], np.int32), np.array([0.5, 0.25, 2.0], np.float32), counts, 1)
    assert counts.tolist() == [2.0, 0.75]


def test_weights_longer_than_arr_are_fine(q):
    counts = np.zeros(2, np.float64)
    q.weighted_bin_count(np.array([1, 0], np.int64), np.array([1.0, 2.0, 100.0]), counts, 2)
    assert counts.tolist() == [2.0, 1.0]


def test_weights_shorter_than_arr(q):
    counts = np.full(3, 7.0)
    with pytest.raises(ValueError, match=r"^'weights' has 2 elements, expected at least 3$"):
        q.weighted_bin_count(np.array([0, 1, 2], np.int32), np.ones(2), counts, 2)
    assert (counts == 7.0).all()


BAD_LABELS = [
    (np.int32, 5, -1),
    (np.int32, 5, 5),
    (np.uint32, 5, 2**32 - 1),
    (np.int64, 5, -(2**63)),
    (np.int64, 5, 6),
    (np.uint64, 5, 2**64 - 1),
]


@pytest.mark.parametrize("dtype, bins, bad", BAD_LABELS)
@pytest.mark.parametrize("num_threads", [1, 2, 3, 9])
@pytest.mark.parametrize("where", [0, 50_000, 99_999])
def test_bin_count_refuses_labels_outside_counts(q, dtype, bins, bad, num_threads, where):
    rng = np.random.default_rng(where)
    arr = labels(rng, 100_000, bins, dtype)
    arr[where] = bad
    arr[-1 if where != 99_999 else 0] = bad  # a later (or earlier) bad label does not change the message
    first = min(where, 99_999 if where != 99_999 else 0)
    buf, counts = guarded(bins, np.uint32)
    with pytest.raises(ValueError, match=rf"^arr\[{first}\] = {bad} is not below the length of counts \({bins}\)$"):
        q.bin_count(arr, counts, num_threads)
    assert (buf[bins:] == 7).all()
    wbuf, wcounts = guarded(bins, np.float64)
    with pytest.raises(ValueError, match=rf"^arr\[{first}\] = {bad} "):
        q.weighted_bin_count(arr, np.ones(len(arr)), wcounts, num_threads)
    assert (wbuf[bins:] == 7).all()


def test_bin_count_with_no_bins(q):
    q.bin_count(np.zeros(0, np.int32), np.zeros(0, np.uint32), 4)  # nothing to count: fine
    with pytest.raises(ValueError, match=r"^arr\[0\] = 0 is not below the length of counts \(0\)$"):
        q.bin_count(np.zeros(3, np.int32), np.zeros(0, np.uint32), 4)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda q: q.bin_count(np.zeros(3, np.int16), np.zeros(3, np.uint32), 1), TypeError,
         "No matching signature found"),
        (lambda q: q.bin_count([0, 1], np.zeros(3, np.uint32), 1), TypeError, "No matching signature found"),
        (lambda q: q.bin_count(np.zeros(3, np.int32), np.zeros(3, np.int32), 1), ValueError,
         "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
        (lambda q: q.bin_count(np.zeros(3, np.int32), np.zeros(3, np.uint32), -1), OverflowError,
         "can't convert negative value to unsigned int"),
        (lambda q: q.bin_count(np.zeros(3, np.int32), None, 1), TypeError, "Argument 'counts' must not be None"),
        (lambda q: q.weighted_bin_count(np.zeros(3, np.float32), np.zeros(3, np.float32),
                                        np.zeros(3, np.float32), 1), TypeError,
         "Function call with ambiguous argument types"),
        (lambda q: q.weighted_bin_count(np.zeros(3, np.int32), np.zeros(3, np.float32),
                                        np.zeros(3, np.float64), 1), ValueError,
         "Buffer dtype mismatch, expected 'float' but got 'double'"),
        (lambda q: q.bin_count(counts=np.zeros(3, np.uint32), num_threads=1), TypeError,
         "Expected at least 3 arguments, got 0"),
    ],
)
def test_argument_errors(q, call, error, message):
    with pytest.raises(error) as info:
        call(q)
    assert str(info.value) == message


def test_bin_count_refuses_read_only_counts(q):
    counts = np.zeros(3, np.uint32)
    counts.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        q.bin_count(np.zeros(3, np.int32), counts, 1)


def test_error_traceback_names_the_function(q, level):
    with pytest.raises(ValueError) as info:
        q.bin_count(np.array([3], np.int32), np.zeros(2, np.uint32), 1)
    names = [entry.name for entry in info.traceback]
    assert f"olmar.{level}.quotrel.bin_count" in names


@pytest.mark.parametrize("dtype", LABEL_TYPES)
@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 13])
@pytest.mark.parametrize("release_gil", [0, 1])
def test_bin_count_nogil_matches_numpy(c, dtype, num_threads, release_gil):
    rng = np.random.default_rng(4)
    for n in (0, 3, 50_001):
        arr = labels(rng, n, 300, dtype)
        buf, counts = guarded(300, np.uint32)
        c.bin_count_nogil(arr, counts, num_threads, release_gil)
        np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=300))
        assert (buf[300:] == 7).all()


@pytest.mark.parametrize("dtype, bins, bad", BAD_LABELS)
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("release_gil", [0, 1])
def test_bin_count_nogil_reports_bad_labels_as_unraisable(c, level, monkeypatch, dtype, bins, bad, num_threads,
                                                          release_gil):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    arr = labels(np.random.default_rng(0), 60_000, bins, dtype)
    arr[40_000] = bad
    buf, counts = guarded(bins, np.uint32)
    c.bin_count_nogil(arr, counts, num_threads, release_gil)  # returns normally
    assert seen == [(ValueError, f"arr[40000] = {bad} is not below the length of counts ({bins})",
                     f"olmar.{level}.quotrel.bin_count_nogil")]
    assert (buf[bins:] == 7).all()

