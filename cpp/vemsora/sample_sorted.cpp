// Value sampling of sorted rows.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_sample_values_sorted(PyObject*) {}

}  // namespace olmar::vemsora
