// Row indexing and row slicing.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_row_index(PyObject*) {}
void register_csr_row_index_check(PyObject*) {}
void register_csr_row_slice(PyObject*) {}
void register_csr_row_slice_check(PyObject*) {}

}  // namespace olmar::vemsora
