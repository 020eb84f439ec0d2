// olmar.<level>.quotrel: shared utilities for the Python layer and the other modules.
#include "olmar/numpy.hpp"
#include "olmar/olmar.hpp"

#include "exports.hpp"
#include "registrations.hpp"

namespace olmar::quotrel {

namespace {

void bind_python_names(PyObject* m) {
    struct Name {
        const char* module;
        const char* attr;  // nullptr: the module itself
        const char* as;
    };
    static const Name names[] = {{"numpy", nullptr, "np"}, {"threading", nullptr, "threading"}};
    for (const Name& n : names) {
        PyObject* mod = PyImport_ImportModule(n.module);
        if (!mod || PyModule_AddObject(m, n.as, mod) < 0) {
            Py_XDECREF(mod);
            throw PythonError();
        }
    }
}

void bind_signal_names(PyObject* m) {
    static const char* names[][2] = {{"signal", "set_wakeup_fd"}, {"socket", "socketpair"}};
    for (auto& n : names) {
        PyObject* mod = PyImport_ImportModule(n[0]);
        if (!mod) throw PythonError();
        PyObject* fn = PyObject_GetAttrString(mod, n[1]);
        Py_DECREF(mod);
        if (!fn || PyModule_AddObject(m, n[1], fn) < 0) {
            Py_XDECREF(fn);
            throw PythonError();
        }
    }
}

void exec_quotrel(PyObject* m) {
    export_capi(m);
    bind_blas();
    bind_python_names(m);
    import_numpy();
    bind_signal_names(m);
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
