// Removal of stored zeros.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_eliminate_zeros(PyObject*) {}

}  // namespace olmar::vemsora
