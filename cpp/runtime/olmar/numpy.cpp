/*
 * Defining this before the header makes this file the one that holds the NumPy API table.
 * import_numpy replaces an import failure with ImportError, whose cause and context are both
 * NumPy's original exception.
 */
#define OLMAR_NUMPY_DEFINE_API
#include "olmar/numpy.hpp"

#include "olmar/errors.hpp"

namespace olmar {

void import_numpy() {
    if (PyArray_ImportNumPyAPI() >= 0) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    if (v) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        // The cause call consumes one reference to v; the increment supplies a second one for the
        // context call.
        PyException_SetCause(v2, v);  // steals v
        Py_INCREF(v);
        PyException_SetContext(v2, v);  // steals
        PyErr_Restore(t2, v2, tb2);
    }
    Py_XDECREF(t);
    Py_XDECREF(tb);
    throw PythonError();
}

}  // namespace olmar
