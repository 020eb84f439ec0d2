/*
 * Binds SciPy's Cython-exported single-precision routines sgemm, sgemv and sgesdd into function
 * pointers the caller holds. Each bind function gives read_all a module name and a list of
 * (routine name, signature text, destination slot). read_all imports that module's capsule table
 * once and reads every entry into its slot. It releases the table reference on both the normal
 * path and the exception path. The signature strings are compared against the text SciPy's
 * capsules carry.
 */
#include "olmar/scipy_linalg.hpp"

#include <initializer_list>
#include <utility>

#include "olmar/capi.hpp"

namespace olmar::scipy_linalg {

namespace {

// These are pointer-type spellings as they appear in SciPy's capsule signatures, pasted into the
// signature constants below by string-literal concatenation.
#define OLMAR_S_BLAS "__pyx_t_5scipy_6linalg_11cython_blas_s *"
#define OLMAR_S_LAPACK "__pyx_t_5scipy_6linalg_13cython_lapack_s *"

const char* const sgemm_sig = "void (char *, char *, int *, int *, int *, " OLMAR_S_BLAS ", " OLMAR_S_BLAS
                              ", int *, " OLMAR_S_BLAS ", int *, " OLMAR_S_BLAS ", " OLMAR_S_BLAS ", int *)";
const char* const sgemv_sig = "void (char *, int *, int *, " OLMAR_S_BLAS ", " OLMAR_S_BLAS ", int *, " OLMAR_S_BLAS
                              ", int *, " OLMAR_S_BLAS ", " OLMAR_S_BLAS ", int *)";
const char* const sgesdd_sig = "void (char *, int *, int *, " OLMAR_S_LAPACK ", int *, " OLMAR_S_LAPACK
                               ", " OLMAR_S_LAPACK ", int *, " OLMAR_S_LAPACK ", int *, " OLMAR_S_LAPACK
                               ", int *, int *, int *)";

// Reads each (name, signature, destination) from the capsule table of `module`.
void read_all(const char* module, std::initializer_list<std::pair<const char*, std::pair<const char*, void**>>> items) {
    PyObject* table = capi::import_capsule_table(module);
    try {
        for (const auto& [name, rest] : items) capi::read_capsule(table, module, name, rest.first, rest.second, false);
    } catch (...) {
        // Releasing the table before rethrowing keeps a failure on any entry from leaking the
        // imported reference.
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
}

}  // namespace

void bind_blas(sgemm_t& sgemm, sgemv_t& sgemv) {
    read_all("scipy.linalg.cython_blas", {{"sgemm", {sgemm_sig, reinterpret_cast<void**>(&sgemm)}},
                                          {"sgemv", {sgemv_sig, reinterpret_cast<void**>(&sgemv)}}});
}

void bind_sgesdd(sgesdd_t& sgesdd) {
    read_all("scipy.linalg.cython_lapack", {{"sgesdd", {sgesdd_sig, reinterpret_cast<void**>(&sgesdd)}}});
}

}  // namespace olmar::scipy_linalg
