"""The C library's math functions, for references that must match the modules bit for bit.

NumPy's float32 np.exp, np.log, np.log2, np.power, np.cos (and some float64 ones) run SIMD kernels
picked for the CPU at run time (AVX-512, AVX2 or none), whose last bits differ from one machine to
the next and from the C library's. The modules call the C library's expf, logf, powf, pow ...
where their arithmetic is fixed, so a bit-exact reference calls the same functions, one element
at a time. (Square roots need none of this: IEEE rounds them correctly everywhere.)

Each function takes scalars or arrays (broadcast together) and returns a NumPy scalar or array
of its precision: float32 for the `f` functions, float64 for the others. `LIB` is the library
itself, with these functions' argument and result types set.
"""

import ctypes
import ctypes.util

import numpy as np


def _load():
    for name in (ctypes.util.find_library("m"), "libm.so.6"):
        if name:
            try:
                return ctypes.CDLL(name)
            except OSError:
                pass
    return ctypes.CDLL(None)  # the interpreter links the math library itself


LIB = _load()

_UNARY = ("exp", "log", "log2", "sqrt", "cos", "sin", "log1p", "expm1")
_BINARY = ("pow",)


def _bind(name, ctype, arity):
    fn = getattr(LIB, name)
    fn.restype, fn.argtypes = ctype, [ctype] * arity
    return fn


def _elementwise(fn, dtype):
    def apply(*args):
        arrays = np.broadcast_arrays(*(np.asarray(a, dtype) for a in args))
        flat = [a.ravel().tolist() for a in arrays]
        out = np.array([fn(*v) for v in zip(*flat)], dtype).reshape(arrays[0].shape)
        return out[()] if out.ndim == 0 else out

    apply.__name__ = fn.__name__
    apply.__doc__ = f"The C library's {fn.__name__}, element by element."
    return apply


for _name in _UNARY + _BINARY:
    _arity = 2 if _name in _BINARY else 1
    globals()[_name] = _elementwise(_bind(_name, ctypes.c_double, _arity), np.float64)
    globals()[_name + "f"] = _elementwise(_bind(_name + "f", ctypes.c_float, _arity), np.float32)

__all__ = ["LIB"] + [n for name in _UNARY + _BINARY for n in (name, name + "f")]
