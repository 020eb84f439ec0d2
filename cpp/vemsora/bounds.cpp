// Bounds checks and wrap-around of positions.
#include "registry.hpp"

namespace olmar::vemsora {

void register_check_bounds_only(PyObject*) {}
void register_check_bounds_and_negative_indices(PyObject*) {}
void register_check_bounds_and_wrap_around(PyObject*) {}
void register_wrap_around(PyObject*) {}

}  // namespace olmar::vemsora
