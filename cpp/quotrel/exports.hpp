// quotrel's exported C-level functions (the capsule table) and its Python-visible registrations.
#pragma once
#include <Python.h>

#include "olmar/capi.hpp"

namespace olmar::quotrel {

// Inserts every entry of `__pyx_capi__`, in table order.
void export_capi(PyObject* module);

// Binds SciPy's single-precision BLAS routines used by the sgemm/sgemv wrappers.
void bind_blas();

// The first and the last of the Python-visible functions (module.cpp creates them in order).
void add_bin_count(PyObject* module);
void add_weighted_bin_count(PyObject* module);

}  // namespace olmar::quotrel
