// Removal of stored zeros from a CSR matrix, in place, on the calling thread.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "kernel.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

namespace {

template <class I, class V>
void csr_eliminate_zeros(uint32_t n_row, uint32_t /*n_col*/, Out<I> Ap, Out<I> Aj, Out<V> Ax) {
    if (n_row == 0) return;
    // All of Ap is checked before anything moves, so a refused call leaves the matrix intact.
    require_length("Ap", Ap.size(), static_cast<int64_t>(n_row) + 1);
    if (Ap[0] != 0) raise_value_error("'Ap' must start at 0, not %lld", static_cast<long long>(Ap[0]));
    check_indptr("Ap", Ap.data(), static_cast<int64_t>(n_row) + 1, std::min(Aj.size(), Ax.size()));
    I* ap = Ap.data();
    I* aj = Aj.data();
    V* ax = Ax.data();
    // Zero means == 0: -0.0 is removed, NaN is not zero and stays.
    int64_t kept = 0, end = 0;
    for (uint32_t r = 0; r < n_row; ++r) {
        const int64_t start = end;
        end = static_cast<int64_t>(ap[r + 1]);
        for (int64_t k = start; k < end; ++k) {
            const V x = ax[k];
            if (!(x == V(0))) {
                aj[kept] = aj[k];
                ax[kept] = x;
                ++kept;
            }
        }
        ap[r + 1] = static_cast<I>(kept);
    }
}

}  // namespace

void register_csr_eliminate_zeros(PyObject* m) {
    add_generic<[]<class I, class V>() { return &csr_eliminate_zeros<I, V>; }, IndexTypes, ValueTypes>(
        m, "csr_eliminate_zeros", {"n_row", "n_col", "Ap", "Aj", "Ax"}, {"Ap", "Ax"});
}

}  // namespace olmar::vemsora
