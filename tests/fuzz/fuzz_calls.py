"""Fuzzes every exported function of the built olmar modules with mutated and overlapping arguments.

Each case is one call in a forked child process. The child rebuilds a valid call from the table in
base_calls.py, applies one to three random mutations (element types, shapes, lengths, contiguity,
read-only arrays, None, index values out of range or negative, NaN/inf, extreme scalars, thread counts
0/1/2/3/huge, arrays that are views of one buffer), places every array in a buffer of its own with
guard bytes before and after it, makes the call, and reports back. A finding is:

  crash        the child died (signal, sanitizer report, or exit without a result)
  hang         the call did not return within --timeout seconds
  guard        bytes next to an array changed (a write out of bounds)
  input        an array declared read-only by its variant ("const") changed
  exception    an exception outside ALLOWED (and the function's own extra_ok)
  overlap      a call with a written array overlapping another array argument succeeded
  mismatch     a change that must not change the result did: another thread count, or a read-only
               copy of a const array (compared with the unmutated call in the same child)

ALLOWED exceptions: TypeError, ValueError, OverflowError, IndexError, MemoryError -- the kinds the
argument layer and the kernels raise for bad input -- and BufferError, which the buffer protocol itself
raises for a writable request on a read-only object such as bytes. RuntimeError ("Unknown exception" or a stray
standard exception), SystemError (an error return without an exception, or the reverse),
ArithmeticError from a kernel, AssertionError and anything else are findings; a function adds its own
defined kinds through extra_ok (pelmik's EOFError/OSError, for example).

  python tests/fuzz/fuzz_calls.py --seconds 300 [--modules quotrel,tamsy] [--jobs 3] [--seed 1]
  python tests/fuzz/fuzz_calls.py --replay quotrel.bin_count:0:12345      # one case, in this process
"""

import argparse
import faulthandler
import gc
import importlib
import json
import os
import re
import select
import signal
import sys
import tempfile
import time
import traceback
import types

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import base_calls  # noqa: E402

ALLOWED = (TypeError, ValueError, OverflowError, IndexError, MemoryError, BufferError)
OVERLAP_TEXT = re.compile(r"Argument '(\w+)' overlaps argument '(\w+)' in memory")

GUARD = 64  # bytes of guard pattern before and after every array

ALL_DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.float16,
              np.float32, np.float64, np.bool_, np.complex64]
CODE_DTYPES = {"int": np.int32, "unsigned int": np.uint32, "long long": np.int64, "unsigned long long": np.uint64,
               "float": np.float32, "double": np.float64}
DESCRIPTOR = re.compile(r"(const )?(unsigned long long|long long|unsigned int|int|float|double)(\[[^\]]*\])?")
THREADS = [0, 1, 2, 3, 5, 8, 64, 1000, 2**31 - 1, 2**32 - 1]
BAD_THREADS = [-1, 2**32, 2**64, 1.5, None, "2"]
INT_EDGES = [0, 1, 2, 3, -1, -2, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64,
             -2**31, -2**31 - 1, -2**63, -2**63 - 1]
FLOAT_EDGES = [float("nan"), float("inf"), -float("inf"), -0.0, 0.0, -1.0, 1e-45, 5e-324, 3.5e38, 1e308, -1e308, 0.5,
               1.0, 2.0**32]


# ------------------------------------------------------------------------------------------------
# Discovery: the exported functions of a module and the declared element types of their variants


def load(module, level):
    return importlib.import_module(f"olmar.{level}.{module}")


def exported_functions(mod):
    """name -> function object, for every public callable the module defines."""
    out = {}
    for name in dir(mod):
        if name.startswith("_"):
            continue
        obj = getattr(mod, name)
        if isinstance(obj, types.ModuleType) or isinstance(obj, type) or not callable(obj):
            continue
        if getattr(obj, "__module__", None) != mod.__name__:
            continue
        out[name] = obj
    return out


def variant_descriptors(fn):
    """[(key text, [(const, dtype or None, is_array, ndim)])] of a type-generic function, else []."""
    sigs = getattr(fn, "__signatures__", None)
    if not sigs:
        return []
    out = []
    for key, variant in sigs.items():
        name = variant.__name__
        inner = name[name.index("[") + 1:-1] if "[" in name else ""
        descs = []
        for const, code, dims in DESCRIPTOR.findall(inner):
            ndim = dims.count(":") if dims else 0
            descs.append((bool(const), CODE_DTYPES[code], bool(dims), ndim))
        out.append((key, descs))
    return out


def align(variants, args):
    """Maps descriptor positions to argument positions, from the variant the base call matches.

    Returns (positions, variants) or None; positions[i] is the argument carrying descriptor i."""
    for _, descs in variants:
        pos, j = [], 0
        for const, dtype, is_array, ndim in descs:
            while j < len(args):
                v = args[j][1]
                if is_array and isinstance(v, np.ndarray) and v.dtype == dtype and v.ndim == ndim:
                    break
                if not is_array and isinstance(v, (int, np.integer)) and not isinstance(v, bool):
                    break
                j += 1
            if j == len(args):
                pos = None
                break
            pos.append(j)
            j += 1
        if pos is not None:
            return pos
    return None


# ------------------------------------------------------------------------------------------------
# Arguments: arrays are kept as Arr until the call, then placed in guarded buffers


class Arr:
    """An array argument and how to lay it out in memory."""

    def __init__(self, value):
        self.value = value
        self.readonly = False
        self.noncontig = False
        self.transpose = False
        self.misalign = 0
        self.partner = None  # (Arr, byte offset of this array from the partner's start), or "alias"

    def describe(self):
        v = self.value
        s = f"{v.dtype.name}{list(v.shape)}"
        for flag in ("readonly", "noncontig", "transpose"):
            if getattr(self, flag):
                s += " " + flag
        if self.misalign:
            s += f" misaligned+{self.misalign}"
        return s


class Arena:
    """One buffer with guard bytes around the bytes the arrays use."""

    def __init__(self, nbytes, rng, misalign=0):
        self.pre = GUARD + misalign
        self.nbytes = nbytes
        self.buf = np.empty(self.pre + nbytes + GUARD, np.uint8)
        self.pattern = rng.integers(0, 256, self.buf.size, dtype=np.uint8)
        self.buf[:] = self.pattern

    def region(self, offset, nbytes):
        return self.buf[self.pre + offset:self.pre + offset + nbytes]

    def damaged(self):
        bad = []
        head = np.flatnonzero(self.buf[:self.pre] != self.pattern[:self.pre])
        tail = np.flatnonzero(self.buf[self.pre + self.nbytes:] != self.pattern[self.pre + self.nbytes:])
        if head.size:
            bad.append(f"{self.pre - int(head[0])} bytes before")
        if tail.size:
            bad.append(f"{int(tail[-1]) + 1} bytes after")
        return bad


def placed_view(region, value, noncontig=False):
    if value.size == 0:
        return region[:0].view(value.dtype).reshape(value.shape)
    if noncontig:
        full = region.view(value.dtype).reshape((value.shape[0] * 2,) + value.shape[1:])
        view = full[::2]
    else:
        view = region.view(value.dtype).reshape(value.shape)
    view[...] = value
    return view


class Layout:
    """Materialises Arr arguments into guarded buffers and checks them afterwards."""

    def __init__(self, rng):
        self.rng = rng
        self.arenas = []
        self.views = {}  # id(Arr) -> ndarray

    def place(self, arr):
        if id(arr) in self.views:
            return self.views[id(arr)]
        if arr.partner is not None:
            other, offset = arr.partner
            return self._place_pair(other, arr, offset)
        v = arr.value
        if arr.transpose and v.ndim == 2:
            view = self._place_plain(np.ascontiguousarray(v.T), arr).T
        else:
            view = self._place_plain(v, arr)
        return self._finish(arr, view)

    def _place_plain(self, v, arr):
        nbytes = v.nbytes * (2 if arr.noncontig else 1)
        arena = Arena(nbytes, self.rng, arr.misalign)
        self.arenas.append(arena)
        if v.size == 0:
            return np.frombuffer(arena.region(0, 0), dtype=v.dtype).reshape(v.shape) if v.ndim else v.copy()
        return placed_view(arena.region(0, nbytes), v, arr.noncontig)

    def _place_pair(self, first, second, offset):
        """`second` starts `offset` bytes after `first` (negative: before), in one buffer."""
        a, b = first.value, second.value
        start_a, start_b = (0, offset) if offset >= 0 else (-offset, 0)
        nbytes = max(start_a + a.nbytes, start_b + b.nbytes)
        arena = Arena(nbytes, self.rng)
        self.arenas.append(arena)
        va = placed_view(arena.region(start_a, a.nbytes), a)
        vb = placed_view(arena.region(start_b, b.nbytes), b)
        self._finish(first, va)
        return self._finish(second, vb)

    def _finish(self, arr, view):
        if arr.readonly:
            view.flags.writeable = False
        self.views[id(arr)] = view
        return view

    def damaged(self):
        return [d for arena in self.arenas for d in arena.damaged()]


def materialise(value, layout):
    """The Python value of an argument, arrays placed in guarded buffers."""
    if isinstance(value, Arr):
        return layout.place(value)  # an Arr passed twice is placed once: the same array object
    if isinstance(value, list):
        return [materialise(v, layout) for v in value]
    if isinstance(value, tuple):
        return tuple(materialise(v, layout) for v in value)
    if isinstance(value, types.SimpleNamespace):
        return types.SimpleNamespace(**{k: materialise(v, layout) for k, v in vars(value).items()})
    return value


def flatten(label, value):
    """(label, value) of a value and of the items of the lists and namespaces in it."""
    out = [(label, value)]
    if isinstance(value, (list, tuple)):
        for k, v in enumerate(value):
            out += flatten(f"{label}[{k}]", v)
    elif isinstance(value, types.SimpleNamespace):
        for k, v in vars(value).items():
            out += flatten(f"{label}.{k}", v)
    return out


def base_name(label):
    return re.split(r"[\[.]", label, maxsplit=1)[0]


def wrap(value):
    if isinstance(value, np.ndarray):
        return Arr(value)
    if isinstance(value, list):
        return [wrap(v) for v in value]
    if isinstance(value, types.SimpleNamespace):
        return types.SimpleNamespace(**{k: wrap(v) for k, v in vars(value).items()})
    return value


# ------------------------------------------------------------------------------------------------
# Mutations


class Mutator:
    def __init__(self, rng, fn, base, args, misaligned=True):
        self.rng = rng
        self.misaligned = misaligned
        self.fn = fn
        self.base = base
        self.args = args  # [(name, wrapped value)]
        self.names = [n for n, _ in args]
        self.variants = variant_descriptors(fn)
        self.positions = align(self.variants, [(n, v.value if isinstance(v, Arr) else v) for n, v in args]) \
            if self.variants else None
        self.const = set()
        if self.positions is not None:
            for (const, _, is_array, _), p in zip(self.variants[0][1], self.positions):
                if is_array and const:
                    self.const.add(self.names[p])
        self.log = []
        self.kinds = set()
        self.overlaps = []  # (first, second) argument names sharing memory

    def value(self, name):
        return self.args[self.names.index(name)][1]

    def set(self, name, v):
        self.args[self.names.index(name)] = (name, v)

    def nested(self):
        """(label, Arr) of every array argument, also items of list arguments and their attributes."""
        out = []
        for n, v in self.args:
            if n in self.base.frozen:
                continue
            for label, a in flatten(n, v):
                if isinstance(a, Arr):
                    out.append((label, a))
        return out

    def arrays(self, frozen_ok=True):
        return [n for n, v in self.args if isinstance(v, Arr) and (frozen_ok or n not in self.base.frozen)]

    def ints(self):
        return [n for n, v in self.args if isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                and n != self.base.threads_arg and n not in self.base.frozen]

    def floats(self):
        return [n for n, v in self.args if isinstance(v, float)]

    def lists(self):
        return [n for n, v in self.args if isinstance(v, list)]

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    def note(self, kind, text):
        self.kinds.add(kind)
        self.log.append(text)

    # --- the mutations ---------------------------------------------------------------------
    def threads(self):
        t = self.base.threads_arg
        if t not in self.names:
            return False
        if self.rng.random() < 0.85:
            v = self.pick(THREADS)
            # A refused 0 is bad input, which may change the outcome.
            self.note("scalar" if v == 0 and self.base.zero_threads_refused else "threads", f"{t}={v}")
        else:
            v = self.pick(BAD_THREADS)
            self.note("scalar", f"{t}={v!r}")
        self.set(t, v)
        return True

    def scalar(self):
        ints, floats = self.ints(), self.floats()
        if not ints and not floats:
            return False
        name = self.pick(ints + floats)
        old = self.value(name)
        if name in ints:
            old = int(old)
            choices = INT_EDGES + [old - 1, old + 1, 2 * old, old // 2, old + 2**32, -old]
            if self.rng.random() < 0.1:
                choices = [float(old), np.int64(old), np.uint64(abs(old)), None, str(old), True]
        else:
            choices = FLOAT_EDGES + [old * 2, -old, old + 1e-7]
            if self.rng.random() < 0.1:
                choices = [None, int(old) if np.isfinite(old) else 1, "0.5", np.float32(old), complex(old)]
        v = self.pick(choices)
        self.set(name, v)
        self.note("scalar", f"{name}={v!r}")
        return True

    def _values(self, arr, name):
        a = arr.value.copy()
        if a.size == 0:
            return False
        flat = a.reshape(-1)
        kind = a.dtype.kind
        what = self.rng.integers(6)
        if what == 0 and a.size > 1:
            flat[:] = flat[self.rng.permutation(flat.size)]
            self.note("values", f"{name}: shuffled")
        elif what == 1 and a.size > 1:
            flat[:] = flat[::-1].copy()
            self.note("values", f"{name}: reversed")
        else:
            k = int(self.rng.integers(1, 4))
            at = self.rng.integers(0, flat.size, k)
            if kind in "iu":
                info = np.iinfo(a.dtype)
                hi = int(flat.max())
                cands = [-1, -2, hi + 1, hi, flat.size, flat.size - 1, info.max, info.min, 2**31 - 1, 2**31,
                         2**32 - 1, 2**32, 2**32 + int(flat[at[0]]), int(flat[at[0]]) + 1, int(flat[at[0]]) - 1, 0]
                v = self.pick(cands)
                with np.errstate(all="ignore"):
                    flat[at] = np.array([v]).astype(np.int64 if v < 2**63 else np.uint64).astype(a.dtype)
            elif kind == "f":
                v = self.pick(FLOAT_EDGES + [-float(flat[at[0]]), float(np.finfo(a.dtype).max)])
                with np.errstate(all="ignore"):
                    flat[at] = v
            elif kind == "b":
                flat[at] = ~flat[at]
                v = "flipped"
            else:
                return False
            self.note("values", f"{name}[{','.join(map(str, at.tolist()))}]={v!r}")
        arr.value = a
        return True

    def values(self):
        names = [n for n in self.arrays(frozen_ok=False)]
        if not names:
            return self.list_element("values")
        name = self.pick(names)
        return self._values(self.value(name), name)

    def _structure(self, arr, name, top=True):
        a = arr.value
        what = int(self.rng.integers(9 if top else 6))
        if what == 0:
            dt = self.pick(ALL_DTYPES)
            with np.errstate(all="ignore"):
                arr.value = a.astype(dt)
            self.note("dtype", f"{name}: dtype {np.dtype(dt).name}")
        elif what == 1:
            n = a.shape[0] if a.ndim else 1
            m = self.pick([0, 1, max(n - 1, 0), n + 1, 2 * n + 1, n // 2])
            if a.ndim == 0:
                return False
            arr.value = np.resize(a, (m,) + a.shape[1:]) if m else a[:0].copy()
            self.note("length", f"{name}: length {n} -> {m}")
        elif what == 2:
            if a.ndim == 1:
                arr.value = a.reshape((1, -1) if self.rng.random() < 0.5 else (-1, 1)).copy()
            elif a.ndim == 2:
                arr.value = a.reshape(-1).copy()
            else:
                return False
            self.note("ndim", f"{name}: shape {list(a.shape)} -> {list(arr.value.shape)}")
        elif what == 3:
            if a.ndim == 0 or a.shape[0] < 1:
                return False
            arr.noncontig = True
            self.note("layout", f"{name}: every other element of a buffer (not contiguous)")
        elif what == 4:
            arr.readonly = True
            kind = "readonly_const" if name in self.const else "readonly"
            self.note(kind, f"{name}: read-only")
        elif what == 5:
            if a.ndim != 2 or min(a.shape) < 2:
                arr.noncontig = a.ndim >= 1 and a.shape[0] > 0
                if not arr.noncontig:
                    return False
                self.note("layout", f"{name}: not contiguous")
            else:
                arr.transpose = True
                self.note("layout", f"{name}: Fortran order")
        elif what == 6:
            self.set(name, None)
            self.note("none", f"{name}=None")
        elif what == 7:
            v = self.pick([a.tolist(), tuple(a.reshape(-1).tolist()[:4]), 0, "abc", bytes(a.tobytes()[:8])])
            self.set(name, v)
            self.note("type", f"{name}={type(v).__name__}")
        else:
            arr.misalign = int(self.pick([1, 2, 4])) if a.itemsize > 1 and self.misaligned else 0
            if not arr.misalign:
                return False
            self.note("layout", f"{name}: address misaligned by {arr.misalign}")
        return True

    def structure(self):
        names = self.arrays()
        if not names:
            return self.list_element("structure")
        name = self.pick(names)
        return self._structure(self.value(name), name)

    def variant(self):
        if self.positions is None or len(self.variants) < 2:
            return False
        key, descs = self.pick(self.variants)
        for (const, dtype, is_array, _), p in zip(descs, self.positions):
            if not is_array:
                continue
            arr = self.args[p][1]
            if isinstance(arr, Arr):
                with np.errstate(all="ignore"):
                    arr.value = arr.value.astype(dtype)
        self.note("variant", f"all arrays as variant {key}")
        return True

    def overlap(self):
        cands = [(l, a) for l, a in self.nested() if a.value.nbytes > 0 and a.partner is None
                 and not (a.noncontig or a.transpose)]
        writable = [(l, a) for l, a in cands if base_name(l) in self.base.outputs]
        if len(cands) < 2 or not writable:
            return False
        first, a = self.pick(writable)
        second, b = self.pick([c for c in cands if c[0] != first and c[1] is not a])
        step = max(a.value.itemsize, b.value.itemsize)
        mode = int(self.rng.integers(4))
        if mode == 0 and second in self.names and a.value.dtype == b.value.dtype and a.value.shape == b.value.shape:
            self.set(second, a)
            self.overlaps.append((first, second))
            self.note("overlap", f"{second} is the same array as {first}")
            return True
        if mode <= 1:
            offset = 0
        elif mode == 2:
            offset = step * int(self.rng.integers(0, max(a.value.nbytes // step, 1)))
        else:
            offset = -step * int(self.rng.integers(0, max(b.value.nbytes // step, 1)))
        b.partner = (a, offset)
        self.overlaps.append((first, second))
        self.note("overlap", f"{second} starts {offset} bytes after {first} in one buffer")
        return True

    def list_element(self, what):
        lists = self.lists()
        if not lists:
            return False
        name = self.pick(lists)
        lst = self.value(name)
        r = int(self.rng.integers(6))
        if r == 0 or not lst:
            new = [] if lst and self.rng.random() < 0.5 else lst + lst[:1] + [None]
            self.set(name, new)
            self.note("list", f"{name}: {len(lst)} -> {len(new)} items")
            return True
        if r == 1:
            self.set(name, tuple(lst))
            self.note("type", f"{name}: a tuple")
            return True
        k = int(self.rng.integers(len(lst)))
        item = lst[k]
        if isinstance(item, types.SimpleNamespace):
            attr = self.pick(sorted(vars(item)))
            target, label = getattr(item, attr), f"{name}[{k}].{attr}"
        else:
            target, label = item, f"{name}[{k}]"
        if not isinstance(target, Arr):
            return False
        return self._values(target, label) if what == "values" else self._structure(target, label, top=False)

    def mutate(self, n):
        ops = [(self.threads, 12), (self.scalar, 18), (self.values, 25), (self.structure, 20), (self.overlap, 12),
               (self.variant, 8), (lambda: self.list_element(self.pick(["values", "structure"])), 5)]
        weights = np.array([w for _, w in ops], float)
        done, tries = 0, 0
        while done < n and tries < 20:
            tries += 1
            op = ops[int(self.rng.choice(len(ops), p=weights / weights.sum()))][0]
            try:
                applied = op()
            except (OverflowError, ValueError, TypeError):  # a value NumPy cannot hold: pick another
                applied = False
            if applied:
                done += 1


# ------------------------------------------------------------------------------------------------
# One case, in the child


class Ctx:
    """What a base-call builder gets: a random generator, the module, prepared data, guarded buffers."""

    def __init__(self, rng, mod, level, prepared, layout):
        self.rng = rng
        self.mod = mod
        self.level = level
        self.prepared = prepared
        self._layout = layout
        self.closers = []

    def load(self, name):
        return load(name, self.level)

    def buffer(self, nbytes, dtype=np.uint8):
        """A writable array in a guarded buffer that stays at its address (for raw destinations)."""
        arr = Arr(np.zeros(nbytes, dtype))
        return self._layout.place(arr)


def outcome_of(call):
    try:
        r = call()
        return {"status": "ok", "result": r}
    except BaseException as e:  # noqa: BLE001 - every kind is classified by the caller
        return {"status": "exc", "type": type(e).__name__, "exc": e, "message": str(e)[:300],
                "tb": traceback.format_exc()[-1500:]}


def snapshot(v):
    if isinstance(v, np.ndarray):
        return ("array", v.dtype.str, v.shape, bytes(np.ascontiguousarray(v).view(np.uint8).reshape(-1)) if v.size
                else b"")
    if isinstance(v, (list, tuple)):
        return tuple(snapshot(x) for x in v)
    if isinstance(v, types.SimpleNamespace):
        return tuple(snapshot(x) for x in vars(v).values())
    if isinstance(v, float) and v != v:
        return "nan"
    return repr(v)


def build_args(spec, prepared, level, layout):
    mod = load(spec["module"], level)
    fn = getattr(mod, spec["function"])
    base = base_calls.BASE_CALLS[spec["module"]][spec["function"]][spec["base"]]
    ctx = Ctx(np.random.default_rng([spec["seed"], 0]), mod, level, prepared.get(spec["module"]), layout)
    args = [(n, wrap(v)) for n, v in base.build(ctx)]
    return fn, base, ctx, args


def realise(args, layout):
    for n, v in args:  # pairs first, so that the first of a pair is not placed alone
        for _, a in flatten(n, v):
            if isinstance(a, Arr) and a.partner is not None:
                layout.place(a)
    return [materialise(v, layout) for _, v in args]


def sharing_pairs(names, values):
    """Pairs of array arguments whose bytes overlap (empty arrays share nothing)."""
    spans = []
    for n, v in [item for n0, v0 in zip(names, values) for item in flatten(n0, v0)]:
        if isinstance(v, np.ndarray) and v.nbytes:
            lo, hi = np.byte_bounds(v) if hasattr(np, "byte_bounds") else np.lib.array_utils.byte_bounds(v)
            spans.append((n, lo, hi))
    return [(a, b) for i, (a, lo, hi) in enumerate(spans) for (b, lo2, hi2) in spans[i + 1:]
            if lo < hi2 and lo2 < hi]


def run_one(spec, prepared, level, announce=None):
    """Runs one case; returns a JSON-able report (in the child). announce(mutations) runs before the call."""
    rng = np.random.default_rng([spec["seed"], 1])
    layout = Layout(rng)
    fn, base, ctx, args = build_args(spec, prepared, level, layout)
    mut = Mutator(rng, fn, base, args, misaligned=spec.get("misaligned", True))
    n = int(rng.choice([0, 1, 1, 1, 2, 2, 3], p=None)) if spec.get("mutations") is None else spec["mutations"]
    mut.mutate(n)
    values = realise(mut.args, layout)
    names = mut.names
    report = {"mutations": mut.log, "kinds": sorted(mut.kinds), "const": sorted(mut.const)}

    const_before = {n: snapshot(v) for n, v in zip(names, values) if n in mut.const and isinstance(v, np.ndarray)}
    overlap_involved = bool(mut.overlaps)
    if announce:
        announce(mut.log)

    res = outcome_of(lambda: fn(*values))
    findings = []
    damaged = layout.damaged()
    if damaged:
        findings.append(("guard", "; ".join(damaged)))
    if res["status"] == "exc":
        exc = res["exc"]
        ok = isinstance(exc, ALLOWED + tuple(base.extra_ok))
        if not ok:
            findings.append(("exception", f"{res['type']}: {res['message']}"))
        report.update(exc=res["type"], message=res["message"])
    else:
        report.update(exc=None)
    shared = sharing_pairs(names, values) if overlap_involved else []
    if shared and res["status"] == "ok":
        for first, second in shared:
            written = base_name(first) in base.outputs or base_name(second) in base.outputs
            allowed = (first, second) in base.in_place or (second, first) in base.in_place
            if written and not allowed and first != second:
                findings.append(("overlap", f"call succeeded with '{first}' and '{second}' sharing memory"))
    elif overlap_involved and res["status"] == "exc":
        m = OVERLAP_TEXT.search(res["message"])
        if m and not any({m.group(1), m.group(2)} == set(p) for p in shared):
            findings.append(("overlap", f"refused naming {m.group(1)}/{m.group(2)}, but the shared memory was "
                             f"{shared}"))
    if not overlap_involved:
        for name, before in const_before.items():
            v = values[names.index(name)]
            if snapshot(v) != before:
                findings.append(("input", f"const array '{name}' changed"))

    # Equivalence: another thread count or a read-only const array must give the unmutated result.
    if mut.kinds and mut.kinds <= {"threads", "readonly_const"} and not (base.thread_dependent and
                                                                       "threads" in mut.kinds):
        keep = [i for i, n in enumerate(names) if n not in base.frozen and n != base.threads_arg]
        after = tuple(snapshot(values[i]) for i in keep) + (snapshot(res.get("result")) if res["status"] == "ok"
                                    else (res["type"], res["message"]),)
        layout2 = Layout(np.random.default_rng([spec["seed"], 2]))
        fn2, _, ctx2, args2 = build_args(spec, prepared, level, layout2)
        values2 = realise(args2, layout2)
        res2 = outcome_of(lambda: fn2(*values2))
        ref = tuple(snapshot(values2[i]) for i in keep) + (snapshot(res2.get("result")) if res2["status"] == "ok"
                                   else (res2["type"], res2["message"]),)
        if base.partial_on_error and res["status"] == "exc" and res2["status"] == "exc":
            ref, after = ref[-1:], after[-1:]
        if ref != after:
            diff = [names[i] for j, i in enumerate(keep) if ref[j] != after[j]]
            what = "result" if ref[-1] != after[-1] else "arrays " + ", ".join(diff)
            detail = ""
            if res["status"] != res2["status"] or res["status"] == "exc":
                detail = f" (unmutated: {res2.get('type', 'ok')} {res2.get('message', '')!s}; " \
                         f"mutated: {res.get('type', 'ok')} {res.get('message', '')!s})"
            findings.append(("mismatch", f"{what} differ from the unmutated call{detail}"))
        for c in ctx2.closers:
            c()
    for c in ctx.closers:
        c()
    report["findings"] = findings
    report["tb"] = res.get("tb") if findings and res["status"] == "exc" else None
    return report


def child_main(spec, prepared, level, wfd, errpath):
    try:
        fd = os.open(errpath, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 2)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        faulthandler.enable()  # a crash leaves the Python stack of the call in the case's stderr
        announce = lambda log: os.write(wfd, (json.dumps({"before_call": log}) + "\n").encode())  # noqa: E731
        report = run_one(spec, prepared, level, announce)
        os.write(wfd, (json.dumps(report, default=str) + "\n").encode())
        gc.collect()  # frees every buffer while the child is still watched: heap damage shows here
        os.write(wfd, b"END\n")
        os._exit(0)
    except BaseException:  # noqa: BLE001
        traceback.print_exc()
        os._exit(3)


# ------------------------------------------------------------------------------------------------
# The parent: cases round-robin over every (function, base call), J children at a time


class Running:
    def __init__(self, spec, pid, rfd, errpath, started):
        self.spec, self.pid, self.rfd, self.errpath, self.started = spec, pid, rfd, errpath, started
        self.data = b""


def sanitizer_summary(text):
    for pat in (r"ERROR: AddressSanitizer: [^\n]*", r"runtime error: [^\n]*", r"SUMMARY: [^\n]*",
                r"Fatal Python error: [^\n]*", r"(\w+Error: [^\n]*)\s*$"):
        m = re.search(pat, text)
        if m:
            return m.group(0).strip()
    return text.strip().splitlines()[-1][:300] if text.strip() else ""


def sanitizer_out_of_memory(text):
    return "AddressSanitizer: allocator is out of memory" in text or \
        "AddressSanitizer: requested allocation size" in text


def asked_for_long_work(spec, mutations):
    """Whether a mutation set an argument that sizes the work (an iteration count, a sampling
    rate) to a huge value: such a call runs long by request."""
    base = base_calls.BASE_CALLS[spec["module"]][spec["function"]][spec["base"]]
    for m in mutations or []:
        name, _, value = str(m).partition("=")
        if name in base.work_args:
            try:
                if int(value) >= 2**16:
                    return True
            except ValueError:
                pass
    return False


def finish(run, status, outdir, findings, counts):
    spec = run.spec
    text = ""
    try:
        with open(run.errpath, errors="replace") as f:
            text = f.read()
    except OSError:
        pass
    lines = run.data.decode(errors="replace").splitlines()
    before = json.loads(lines.pop(0))["before_call"] if lines and lines[0].startswith('{"before_call"') else None
    report = json.loads(lines[0]) if lines and lines[0].startswith("{") else None
    found = []
    key = f"{spec['module']}.{spec['function']}"
    c = counts.setdefault(key, {"cases": 0, "ok": 0, "exceptions": 0, "findings": 0})
    if status == "hang" and asked_for_long_work(spec, report["mutations"] if report else before):
        c["cases"] += 1
        c["long"] = c.get("long", 0) + 1
        status = None
    elif status == "hang":
        found.append(("hang", f"no return within the timeout"))
    elif report is None and sanitizer_out_of_memory(text):
        # ASan's operator new aborts where the plain build throws std::bad_alloc (a MemoryError).
        c["cases"] += 1
        c["out_of_memory"] = c.get("out_of_memory", 0) + 1
        status = None
    elif report is None:
        found.append(("crash", f"{status}: {sanitizer_summary(text)}"))
    else:
        found += [tuple(f) for f in report["findings"]]
        if len(lines) < 2 or lines[1] != "END":
            found.append(("crash", f"after the call, while freeing: {status}: {sanitizer_summary(text)}"))
        elif "runtime error:" in text or "AddressSanitizer" in text:
            found.append(("crash", f"sanitizer report: {sanitizer_summary(text)}"))
    if status is not None:
        c["cases"] += 1
    if report is not None:
        c["ok" if report.get("exc") is None else "exceptions"] += 1
        if report.get("exc"):
            msg = re.sub(r"\d+", "N", f"{report['exc']}: {report.get('message', '')}")[:120]
            c.setdefault("messages", {})
            c["messages"][msg] = c["messages"].get(msg, 0) + 1
    if found:
        c["findings"] += 1
        rec = {"case": f"{key}:{spec['base']}:{spec['seed']}", "findings": found,
               "mutations": report["mutations"] if report else before,
               "exception": (report.get("exc"), report.get("message")) if report else None,
               "stderr": text[-4000:] if text else "", "tb": report.get("tb") if report else None}
        findings.append(rec)
        with open(os.path.join(outdir, "findings.jsonl"), "a") as f:
            f.write(json.dumps(rec, default=str) + "\n")
        print(f"FINDING {rec['case']}: {found} <- {rec['mutations']}", flush=True)
    try:
        os.unlink(run.errpath)
    except OSError:
        pass


def prepare_all(modules, workdir):
    prepared = {}
    for m in modules:
        prep = base_calls.PREPARE.get(m)
        if prep:
            prepared[m] = prep(workdir)
    return prepared


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=120, help="time budget for the whole run")
    p.add_argument("--max-cases", type=int, default=0, help="stop after this many cases (0: no limit)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--modules", default="", help="comma-separated (default: every module with a table entry)")
    p.add_argument("--functions", default="", help="comma-separated function names (default: all)")
    p.add_argument("--jobs", type=int, default=2, help="children at a time")
    p.add_argument("--timeout", type=float, default=0, help="seconds per call before it counts as a hang")
    p.add_argument("--level", default="", help="x86_64_v2, _v3 or _v4 (default: the best this CPU runs)")
    p.add_argument("--out", default="", help="directory for findings.jsonl and summary.json")
    p.add_argument("--replay", default="", help="module.function:base:seed -- run one case here and print it")
    p.add_argument("--no-misaligned", action="store_true",
                   help="never pass arrays at addresses misaligned for their element type (UBSan reports each)")
    p.add_argument("--sanitized", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args(argv)

    import olmar
    level = a.level or olmar.best_level()
    timeout = a.timeout or (90.0 if a.sanitized else 20.0)
    modules = [m for m in (a.modules.split(",") if a.modules else base_calls.BASE_CALLS) if m]
    workdir = tempfile.mkdtemp(prefix="olmar-fuzz-")
    prepared = prepare_all(modules, workdir)

    if a.replay:
        target, b, s = a.replay.rsplit(":", 2)
        module, function = target.split(".")
        spec = {"module": module, "function": function, "base": int(b), "seed": int(s),
                "misaligned": not a.no_misaligned}
        announce = lambda log: print("mutations:", log, flush=True)  # noqa: E731
        print(json.dumps(run_one(spec, prepared, level, announce), default=str, indent=1))
        return 0

    # Discovery: every exported function needs a base call; the table may name nothing that is not built.
    pairs, missing = [], []
    wanted = set(f for f in a.functions.split(",") if f)
    for m in modules:
        try:
            mod = load(m, level)
        except ImportError as e:
            print(f"skip {m}: {e}")
            continue
        table = base_calls.BASE_CALLS.get(m, {})
        for name in sorted(exported_functions(mod)):
            if wanted and name not in wanted:
                continue
            if name not in table:
                missing.append(f"{m}.{name}")
                continue
            pairs += [(m, name, i) for i in range(len(table[name]))]
        stale = sorted(set(table) - set(exported_functions(mod)))
        if stale:
            print(f"warning: {m} table names functions the module does not export: {stale}")
    if missing:
        print("warning: exported functions without a base call (not fuzzed): " + ", ".join(missing))
    if not pairs:
        print("nothing to fuzz")
        return 2

    outdir = a.out or os.path.join(os.getcwd(), "build", "fuzz-results")
    os.makedirs(outdir, exist_ok=True)
    print(f"level {level}, {len(pairs)} base calls of {len({(m, f) for m, f, _ in pairs})} functions, "
          f"{a.jobs} jobs, {a.seconds:.0f} s, timeout {timeout:.0f} s, sanitized={a.sanitized}, out {outdir}",
          flush=True)

    counts, findings = {}, []
    running = {}
    deadline = time.monotonic() + a.seconds
    k = 0
    while True:
        can_start = time.monotonic() < deadline and (not a.max_cases or k < a.max_cases)
        while can_start and len(running) < a.jobs:
            m, name, b = pairs[k % len(pairs)]
            spec = {"module": m, "function": name, "base": b, "seed": a.seed * 1_000_003 + k,
                    "misaligned": not a.no_misaligned}
            k += 1
            rfd, wfd = os.pipe()
            errpath = os.path.join(workdir, f"case{k}.err")
            pid = os.fork()
            if pid == 0:
                os.close(rfd)
                child_main(spec, prepared, level, wfd, errpath)
            os.close(wfd)
            running[rfd] = Running(spec, pid, rfd, errpath, time.monotonic())
            can_start = time.monotonic() < deadline and (not a.max_cases or k < a.max_cases)
        if not running:
            break
        ready, _, _ = select.select(list(running), [], [], 0.2)
        for rfd in ready:
            run = running[rfd]
            chunk = os.read(rfd, 65536)
            if chunk:
                run.data += chunk
                continue
            _, status = os.waitpid(run.pid, 0)
            os.close(rfd)
            del running[rfd]
            if os.WIFSIGNALED(status):
                st = f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
            else:
                st = f"exit status {os.WEXITSTATUS(status)}"
            finish(run, st, outdir, findings, counts)
        now = time.monotonic()
        for rfd, run in list(running.items()):
            if now - run.started > timeout:
                os.kill(run.pid, signal.SIGKILL)
                os.waitpid(run.pid, 0)
                os.close(rfd)
                del running[rfd]
                finish(run, "hang", outdir, findings, counts)

    total = sum(c["cases"] for c in counts.values())
    summary = {"level": level, "sanitized": a.sanitized, "cases": total,
               "findings": len(findings), "per_function": counts, "not_fuzzed": missing}
    with open(os.path.join(outdir, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    by_module = {}
    for key, c in counts.items():
        m = key.split(".")[0]
        s = by_module.setdefault(m, [0, 0, 0, 0])
        s[0] += c["cases"]
        s[1] += c["ok"]
        s[2] += c["exceptions"]
        s[3] += c["findings"]
    print(f"{'module':10} {'cases':>7} {'ok':>7} {'raised':>7} {'findings':>8}")
    for m, (n, ok, ex, fd) in sorted(by_module.items()):
        print(f"{m:10} {n:7d} {ok:7d} {ex:7d} {fd:8d}")
    print(f"total {total} cases, {len(findings)} with findings (details in {outdir}/findings.jsonl)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
