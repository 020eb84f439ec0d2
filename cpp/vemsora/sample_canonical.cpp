// csr_sample_values_canonical: one translation unit per sampler, so that the build parallelises.
#include "registry.hpp"
#include "sample.hpp"

namespace olmar::vemsora {

void register_csr_sample_values_canonical(PyObject* m) {
    sampling::register_sampler<sampling::Search::canonical>(m, "csr_sample_values_canonical", {1, 3});
}

}  // namespace olmar::vemsora
