// Combined row and column indexing.
#include "outer_index.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

// One instantiation exists for every combination of IntegerTypes, IntegerTypes and IndexTypes; the
// three named arrays are listed in the same order as R, C and I.
void register_csr_outer_index1(PyObject* m) {
    add_generic<[]<class R, class C, class I>() { return &csr_outer_index1<R, C, I>; }, IntegerTypes, IntegerTypes,
                IndexTypes>(m, "csr_outer_index1",
                            {"row_indices", "col_indices", "num_columns", "Ap", "Aj", "col_offsets", "Bp",
                             "num_threads"},
                            {"row_indices", "col_indices", "Ap"});
}

void register_csr_outer_index2(PyObject* m) {
    add_generic<[]<class R, class I, class W>() { return &csr_outer_index2<R, I, W>; }, IntegerTypes, IndexTypes,
                WordTypes>(m, "csr_outer_index2",
                           {"row_indices", "col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx",
                            "num_threads"},
                           {"row_indices", "col_offsets", "Ax"});
}

}  // namespace olmar::vemsora
