// vemsora's Python-visible functions: one registrar per function, each defined next to its
// kernels. module.cpp calls them in the order in which the functions are created.
#pragma once
#include <Python.h>

namespace olmar::vemsora {

void register_cast(PyObject* m);
void register_check_bounds_only(PyObject* m);
void register_check_bounds_and_negative_indices(PyObject* m);
void register_check_bounds_and_wrap_around(PyObject* m);
void register_csr_has_canonical_format(PyObject* m);
void register_csr_has_sorted_indices(PyObject* m);
void register_csr_sort_indices(PyObject* m);
void register_get_csr_submatrix1(PyObject* m);
void register_get_csr_submatrix1_check(PyObject* m);
void register_get_csr_submatrix1_sorted(PyObject* m);
void register_get_csr_submatrix2(PyObject* m);
void register_get_csr_submatrix2_sorted(PyObject* m);
void register_csr_row_index(PyObject* m);
void register_csr_row_index_check(PyObject* m);
void register_csr_row_slice(PyObject* m);
void register_csr_row_slice_check(PyObject* m);
void register_csr_column_index1(PyObject* m);
void register_csr_column_index2(PyObject* m);
void register_csr_outer_index1(PyObject* m);
void register_csr_outer_index2(PyObject* m);
void register_csr_sample_values(PyObject* m);
void register_csr_sample_values_canonical(PyObject* m);
void register_csr_sample_values_sorted(PyObject* m);
void register_csr_tocsc(PyObject* m);
void register_csr_eliminate_zeros(PyObject* m);
void register_wrap_around(PyObject* m);

}  // namespace olmar::vemsora
