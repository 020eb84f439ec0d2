// SciPy's single-precision BLAS, bound once at import.
#include "olmar/capi.hpp"
#include "olmar/errors.hpp"

#include "exports.hpp"
#include "linalg.hpp"

namespace olmar::quotrel {

scipy_sgemm_t scipy_sgemm = nullptr;
scipy_sgemv_t scipy_sgemv = nullptr;

void bind_blas() {
    static const char* module = "scipy.linalg.cython_blas";
    static const char* sgemm_sig =
        "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
    static const char* sgemv_sig =
        "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
    PyObject* table = capi::import_capsule_table(module);
    try {
        capi::read_capsule(table, module, "sgemm", sgemm_sig, reinterpret_cast<void**>(&scipy_sgemm), false);
        capi::read_capsule(table, module, "sgemv", sgemv_sig, reinterpret_cast<void**>(&scipy_sgemv), false);
    } catch (...) {
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
}

}  // namespace olmar::quotrel
