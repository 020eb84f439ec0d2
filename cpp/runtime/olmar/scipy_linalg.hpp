// SciPy's exported single-precision BLAS and LAPACK routines, bound from the capsule tables of
// scipy.linalg.cython_blas and scipy.linalg.cython_lapack, each checked against the signature text
// the routine was built against (ImportError for a missing name, TypeError for another signature).
#pragma once
#include <Python.h>

namespace olmar::scipy_linalg {

// Fortran calling convention: every argument by address.
using sgemm_t = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using sgemv_t = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using sgesdd_t = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*, float*, int*, int*,
                          int*);

// Binds sgemm and sgemv (throws PythonError).
void bind_blas(sgemm_t& sgemm, sgemv_t& sgemv);
// Binds sgesdd (throws PythonError).
void bind_sgesdd(sgesdd_t& sgesdd);

}  // namespace olmar::scipy_linalg
