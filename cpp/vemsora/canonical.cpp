// Canonical-format checks and per-row sorting.
#include "registry.hpp"

namespace olmar::vemsora {

void register_csr_has_canonical_format(PyObject*) {}
void register_csr_has_sorted_indices(PyObject*) {}
void register_csr_sort_indices(PyObject*) {}

}  // namespace olmar::vemsora
