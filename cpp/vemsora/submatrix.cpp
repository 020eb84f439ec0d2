// Rectangular submatrices.
#include "registry.hpp"
#include "submatrix.hpp"

namespace olmar::vemsora {

namespace {
// Argument names of the three pass-1 kernels, in the order those kernels take their parameters;
// n_row and n_col are accepted and left unnamed in the kernels, so their values are never read.
const std::vector<const char*> pass1_args = {"n_row", "n_col", "Ap", "Aj", "ir0", "ir1",
                                             "ic0", "ic1", "Bp", "num_threads"};
// Argument names of the two pass-2 kernels: the pass-1 list plus Ax, Bj and Bx, in kernel
// parameter order.
const std::vector<const char*> pass2_args = {"n_row", "n_col", "Ap", "Aj", "Ax", "ir0", "ir1",
                                             "ic0", "ic1", "Bp", "Bj", "Bx", "num_threads"};
}  // namespace

// One variant per type in IndexTypes, each pointing at get_csr_submatrix1<I>.
void register_get_csr_submatrix1(PyObject* m) {
    add_generic<[]<class I>() { return &get_csr_submatrix1<I>; }, IndexTypes>(m, "get_csr_submatrix1", pass1_args,
                                                                               {"Ap"});
}
// Same arguments as get_csr_submatrix1, but each variant returns the (canonical, sorted) pair
// computed over the selected rows.
void register_get_csr_submatrix1_check(PyObject* m) {
    add_generic<[]<class I>() { return &get_csr_submatrix1_check<I>; }, IndexTypes>(m, "get_csr_submatrix1_check",
                                                                                     pass1_args, {"Ap"});
}
// Pass 1 by bisection, for matrices whose rows are already sorted.
void register_get_csr_submatrix1_sorted(PyObject* m) {
    add_generic<[]<class I>() { return &get_csr_submatrix1_sorted<I>; }, IndexTypes>(
        m, "get_csr_submatrix1_sorted", pass1_args, {"Ap"});
}
// Pass 2 varies over both index and word types, so there is one variant per (I, W) pair.
void register_get_csr_submatrix2(PyObject* m) {
    add_generic<[]<class I, class W>() { return &get_csr_submatrix2<I, W>; }, IndexTypes, WordTypes>(
        m, "get_csr_submatrix2", pass2_args, {"Ap", "Ax"});
}
// Sorted pass 2; it pairs with a Bp from any pass 1 over the same window, as long as the rows are
// sorted.
void register_get_csr_submatrix2_sorted(PyObject* m) {
    add_generic<[]<class I, class W>() { return &get_csr_submatrix2_sorted<I, W>; }, IndexTypes, WordTypes>(
        m, "get_csr_submatrix2_sorted", pass2_args, {"Ap", "Ax"});
}

}  // namespace olmar::vemsora
