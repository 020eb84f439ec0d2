// olmar.<level>.quotrel: shared utilities for the Python layer and the other modules.
#include "olmar/numpy.hpp"
#include "olmar/olmar.hpp"

#include "exports.hpp"
#include "registrations.hpp"

namespace olmar::quotrel {

namespace {

void exec_quotrel(PyObject* m) {
    team_work::limit_by_input();  // work grows with the input arrays: small calls get small teams
    set_dispatch_rule(DispatchRule::wildcard);  // an unnamed argument matches any key: "ambiguous" where several fit
    export_capi(m);
    bind_blas();
    bind_import(m, "numpy", nullptr, "np");
    bind_import(m, "threading", nullptr, "threading");
    import_numpy();
    bind_import(m, "signal", "set_wakeup_fd", "set_wakeup_fd");
    bind_import(m, "socket", "socketpair", "socketpair");
    add_bin_count(m);
    add_concatenate_functions(m);
    add_hstack_functions(m);
    add_row_count_functions(m);
    add_subset_functions(m);
    add_weighted_bin_count(m);
}

}  // namespace

}  // namespace olmar::quotrel

OLMAR_MODULE(quotrel, olmar::quotrel::exec_quotrel)
