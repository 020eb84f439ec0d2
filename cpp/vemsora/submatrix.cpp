// Rectangular submatrices.
#include "registry.hpp"

namespace olmar::vemsora {

void register_get_csr_submatrix1(PyObject*) {}
void register_get_csr_submatrix1_check(PyObject*) {}
void register_get_csr_submatrix1_sorted(PyObject*) {}
void register_get_csr_submatrix2(PyObject*) {}
void register_get_csr_submatrix2_sorted(PyObject*) {}

}  // namespace olmar::vemsora
