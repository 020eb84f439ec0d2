// Value sampling of canonical rows.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_sample_values_canonical(PyObject*) {}

}  // namespace olmar::vemsora
