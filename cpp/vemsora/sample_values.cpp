// csr_sample_values: one translation unit per sampler, so that the build parallelises.
#include "registry.hpp"
#include "sample.hpp"

namespace olmar::vemsora {

void register_csr_sample_values(PyObject* m) {
    sampling::register_sampler<sampling::Search::scan>(m, "csr_sample_values", {0, 1, 2, 3, 4, 5});
}

}  // namespace olmar::vemsora
