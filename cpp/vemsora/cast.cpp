// Element-type conversion.
#include "registry.hpp"

namespace olmar::vemsora {

void register_cast(PyObject*) {}

}  // namespace olmar::vemsora
