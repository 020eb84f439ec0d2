// Registration of quotrel's Python-visible copy, count and subset functions, one call per source
// file, made by the exec step in the module's function order.
#pragma once
#include <Python.h>

namespace olmar::quotrel {

void add_concatenate_functions(PyObject* m);  // concatenate_dense, concatenate_indptrs_int32/int64
void add_hstack_functions(PyObject* m);       // csr_hstack
void add_row_count_functions(PyObject* m);    // get_count_at_least_threshold_csr .. has_all_zero_columns
void add_subset_functions(PyObject* m);       // parallel_subset_1d, parallel_subset_2d

}  // namespace olmar::quotrel
