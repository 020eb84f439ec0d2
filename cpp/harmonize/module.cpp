// olmar.<level>.harmonize: Harmony batch integration, row normalisation and label transfer.
#include "olmar/olmar.hpp"

#include "blas.hpp"
#include "kernels.hpp"

namespace olmar::harmonize {

// Registers the module's four functions, each with the keyword names it accepts, in the order
// listed.
static void exec_harmonize(PyObject* m) {
    bind_services();
    add_function<&label_transfer>(m, "label_transfer",
                                  {"neighbors", "original_cell_type_column", "num_cell_types", "cell_types",
                                   "confidences", "next_best_cell_types", "next_best_confidences", "num_threads"});
    // `out` may be `arr` itself (rows normalised in place), but not a part of it.
    add_function<&normalize_rows>(m, "normalize_rows", {"arr", "out", "num_threads"}, {{"arr", "out"}});
    // harmony and harmony_original take the same keywords, except that only harmony has
    // num_threads at the end.
    add_function<&harmony>(m, "harmony",
                           {"PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations",
                            "max_clustering_iterations", "block_proportion", "tolerance", "early_stopping",
                            "clustering_tolerance", "theta", "tau", "alpha", "sigma", "chunk_size", "seed", "verbose",
                            "num_threads"});
    add_function<&harmony_original>(m, "harmony_original",
                                    {"PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations",
                                     "max_clustering_iterations", "block_proportion", "tolerance", "early_stopping",
                                     "clustering_tolerance", "theta", "tau", "alpha", "sigma", "chunk_size", "seed",
                                     "verbose"});
}

}  // namespace olmar::harmonize

// Hands exec_harmonize to the module macro under the name harmonize, as the function that fills in
// the module object.
OLMAR_MODULE(harmonize, olmar::harmonize::exec_harmonize)
