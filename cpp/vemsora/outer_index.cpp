// Combined row and column indexing.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_outer_index1(PyObject*) {}
void register_csr_outer_index2(PyObject*) {}

}  // namespace olmar::vemsora
