// Value sampling by linear scan.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_sample_values(PyObject*) {}

}  // namespace olmar::vemsora
