// CSR to CSC conversion.
#include "registry.hpp"
#include "tocsc.hpp"

namespace olmar::vemsora {

void register_csr_tocsc(PyObject* m) {
    // The lambda picks one csr_tocsc instance per index and word type; the names list its nine
    // parameters in order.
    add_generic<[]<class I, class W>() { return &csr_tocsc<I, W>; }, IndexTypes, WordTypes>(
        m, "csr_tocsc", {"n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads"}, {"Ap", "Ax"});
}

}  // namespace olmar::vemsora
