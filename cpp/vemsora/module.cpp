// olmar.<level>.vemsora: kernels behind indexing, slicing, sorting and converting CSR matrices.
#include "olmar/olmar.hpp"

#include "registry.hpp"

namespace olmar::vemsora {

namespace {

void exec_vemsora(PyObject* m) {
    team_work::limit_by_input();  // work grows with the input arrays: small calls get small teams
    set_dispatch_rule(DispatchRule::wildcard);  // dispatch as quotrel's: an unnamed argument matches any key
    partition::bind();  // quotrel's get_thread_offset for int32 and int64 row pointers
    // The order in which the functions are created is part of the module's interface.
    register_cast(m);
    register_check_bounds_only(m);
    register_check_bounds_and_negative_indices(m);
    register_check_bounds_and_wrap_around(m);
    register_csr_has_canonical_format(m);
    register_csr_has_sorted_indices(m);
    register_csr_sort_indices(m);
    register_get_csr_submatrix1(m);
    register_get_csr_submatrix1_check(m);
    register_get_csr_submatrix1_sorted(m);
    register_get_csr_submatrix2(m);
    register_get_csr_submatrix2_sorted(m);
    register_csr_row_index(m);
    register_csr_row_index_check(m);
    register_csr_row_slice(m);
    register_csr_row_slice_check(m);
    register_csr_column_index1(m);
    register_csr_column_index2(m);
    register_csr_outer_index1(m);
    register_csr_outer_index2(m);
    register_csr_sample_values(m);
    register_csr_sample_values_canonical(m);
    register_csr_sample_values_sorted(m);
    register_csr_tocsc(m);
    register_csr_eliminate_zeros(m);
    register_wrap_around(m);
}

}  // namespace

}  // namespace olmar::vemsora

OLMAR_MODULE(vemsora, olmar::vemsora::exec_vemsora)
