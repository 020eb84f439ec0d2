/*
 * Maps row-major float products onto SciPy's column-major sgemm and sgemv, and fills the function
 * pointers these products and the harmony code call through. bind_services must run before any
 * product or quotrel call, since every pointer starts null. The products swap operands and
 * transpose flags rather than copying data.
 */
#include "blas.hpp"

#include <algorithm>

#include "olmar/capi.hpp"
#include "olmar/errors.hpp"
#include "olmar/module.hpp"
#include "olmar/scipy_linalg.hpp"

namespace olmar::harmonize {

namespace {
scipy_linalg::sgemm_t scipy_sgemm = nullptr;
scipy_linalg::sgemv_t scipy_sgemv = nullptr;

capi::bin_count_nogil_fn<int32_t> bin_count_i32 = nullptr;
capi::bin_count_nogil_fn<int64_t> bin_count_i64 = nullptr;
capi::bin_count_nogil_fn<uint64_t> bin_count_u64 = nullptr;

void bind_blas() { scipy_linalg::bind_blas(scipy_sgemm, scipy_sgemv); }
}  // namespace

capi::srand_fn qt_srand = nullptr;
capi::randint_fn qt_randint = nullptr;
capi::bin_count_nogil_fn<uint32_t> qt_bin_count_u32 = nullptr;

void bind_services() {
    bind_blas();
    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.variant(bin_count_i32, capi::bin_count_nogil_i32, capi::sig::bin_count_nogil);
    b.variant(bin_count_i64, capi::bin_count_nogil_i64, capi::sig::bin_count_nogil);
    b.variant(qt_bin_count_u32, capi::bin_count_nogil_u32, capi::sig::bin_count_nogil);
    b.variant(bin_count_u64, capi::bin_count_nogil_u64, capi::sig::bin_count_nogil);
    b.function(qt_srand, "srand", capi::sig::srand);
    b.function(qt_randint, "randint", capi::sig::randint);
    b.bind();
}

void sgemm_row_major(ConstMatrix A, ConstMatrix B, MutMatrix C, bool trans_a, bool trans_b, float alpha, float beta) {
    // Column-major BLAS sees row-major C as C^T, so it computes C^T = op(B)^T op(A)^T, with B
    // first and the flags swapped. For A 3x4, B 4x5 and no transposes: m=5, n=3, k=4, lda=5,
    // ldb=4, ldc=5.
    char transa = trans_b ? 'T' : 'N', transb = trans_a ? 'T' : 'N';
    int m = static_cast<int>(trans_b ? B.rows : B.cols);
    int n = static_cast<int>(trans_a ? A.cols : A.rows);
    int k = static_cast<int>(trans_b ? B.cols : B.rows);
    // An empty C has nothing to write, and BLAS refuses the zero leading dimensions it would get.
    if (m == 0 || n == 0) return;
    int lda = std::max<int>(1, static_cast<int>(B.cols));
    int ldb = std::max<int>(1, trans_a ? static_cast<int>(A.cols) : k);
    // C's rows are contiguous and C.cols long, which is m.
    int ldc = m;
    scipy_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(B.data), &lda, const_cast<float*>(A.data),
                &ldb, &beta, C.data, &ldc);
}

void sgemv_row_major(ConstMatrix A, const float* x, float* y, bool trans, float alpha, float beta) {
    // Row-major A appears to BLAS as the cols x rows matrix A^T, so the transpose flag is
    // inverted.
    char t = trans ? 'N' : 'T';
    int m = static_cast<int>(A.cols), n = static_cast<int>(A.rows);
    int lda = std::max(1, m), inc = 1;
    // The output length is m for 'N' and n for 'T'. When it is zero, nothing is written.
    if ((trans ? m : n) == 0) return;
    scipy_sgemv(&t, &m, &n, &alpha, const_cast<float*>(A.data), &lda, const_cast<float*>(x), &inc, &beta, y, &inc);
}

}  // namespace olmar::harmonize
