// SciPy's single-precision BLAS, bound once at import.

#include "exports.hpp"
#include "linalg.hpp"

namespace olmar::quotrel {

scipy_sgemm_t scipy_sgemm = nullptr;
scipy_sgemv_t scipy_sgemv = nullptr;

void bind_blas() { scipy_linalg::bind_blas(scipy_sgemm, scipy_sgemv); }

}  // namespace olmar::quotrel
