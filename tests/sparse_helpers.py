"""Small sparse count matrices shared by the tests of several modules."""

import ctypes

import numpy as np
import scipy.sparse as sp


def random_counts_csr(rng, n_cells, n_genes, value_type=np.float64, index_type=np.int32, density=0.3,
                      high=30, fractions=(0.0, 0.5, 0.9)):
    """Counts below `high` with explicit zeros; float types also get one of `fractions` added."""
    X = sp.random(n_cells, n_genes, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(0, high, k).astype(np.float64))
    if np.dtype(value_type).kind == "f":
        X.data = X.data + rng.choice(list(fractions), len(X.data))
    X.data = X.data.astype(value_type)
    X.indices = X.indices.astype(index_type)
    X.indptr = X.indptr.astype(index_type)
    return X


def csc_of(X):
    """X in CSC form with the index type of X (SciPy may widen it)."""
    C = X.tocsc()
    C.indices = C.indices.astype(X.indices.dtype)
    C.indptr = C.indptr.astype(X.indptr.dtype)
    return C


def last_level_cache_bytes():
    """The C library's size of the last-level cache, as the kernels read it (8 MiB if unknown)."""
    try:
        size = ctypes.CDLL(None).sysconf(194)  # _SC_LEVEL3_CACHE_SIZE of the GNU C library
    except (OSError, AttributeError):
        size = 0
    return size if size > 0 else 8 << 20
