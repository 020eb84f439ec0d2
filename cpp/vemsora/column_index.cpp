// Column indexing.
#include "column_index.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

// Pass 1 counts how often each column is selected into col_offsets and fills the output row
// pointers Bp. csr_column_index2 needs both arrays afterwards.
void register_csr_column_index1(PyObject* m) {
    add_generic<[]<class C, class I>() { return &csr_column_index1<C, I>; }, IntegerTypes, IndexTypes>(
        m, "csr_column_index1", {"n_idx", "col_idxs", "n_row", "n_col", "Ap", "Aj", "col_offsets", "Bp", "num_threads"},
        {"col_idxs", "Ap"});
}

// Pass 2 is instantiated for every index type paired with every word type. It copies each entry of
// Ax into Bj and Bx as often as pass 1 counted its column.
void register_csr_column_index2(PyObject* m) {
    add_generic<[]<class I, class W>() { return &csr_column_index2<I, W>; }, IndexTypes, WordTypes>(
        m, "csr_column_index2",
        {"col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"},
        {"col_offsets", "Ax"});
}

}  // namespace olmar::vemsora
