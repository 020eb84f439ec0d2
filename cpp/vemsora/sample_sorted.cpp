// csr_sample_values_sorted: one translation unit per sampler, so that the build parallelises.
#include "registry.hpp"
#include "sample.hpp"

namespace olmar::vemsora {

void register_csr_sample_values_sorted(PyObject* m) {
    sampling::register_sampler<sampling::Search::sorted>(m, "csr_sample_values_sorted", {0, 1, 2, 3, 4, 5});
}

}  // namespace olmar::vemsora
