// Column indexing.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_column_index1(PyObject*) {}
void register_csr_column_index2(PyObject*) {}

}  // namespace olmar::vemsora
