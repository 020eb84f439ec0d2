// CSR to CSC conversion.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_tocsc(PyObject*) {}

}  // namespace olmar::vemsora
