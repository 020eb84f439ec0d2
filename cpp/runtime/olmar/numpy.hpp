// NumPy's C interface, for the modules that initialise it (the others read arrays through the
// buffer protocol). Include this header instead of NumPy's own.
#pragma once
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL olmar_numpy_api
#ifndef OLMAR_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace olmar {

// Initialises NumPy's C interface; any failure becomes ImportError
// "numpy._core.multiarray failed to import", chained to NumPy's own exception. Throws PythonError.
void import_numpy();

}  // namespace olmar
