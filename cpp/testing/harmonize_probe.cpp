// A test-only module: calls harmonize's module-level C functions (row-major products, in-place
// row normalisation) from Python, with the shape checks the C functions leave to their callers.
#include "olmar/olmar.hpp"

#include "../harmonize/blas.hpp"
#include "../harmonize/normalize.hpp"
#include "../harmonize/products.hpp"

namespace olmar::harmonize_probe {

namespace {

using harmonize::ConstMatrix;
using harmonize::MutMatrix;

ConstMatrix in(const FixedIn<float, 2>& v) { return {v.data(), v.rows(), v.cols()}; }
MutMatrix out(const FixedOut<float, 2>& v) { return {v.data(), v.rows(), v.cols()}; }

void sgemm(FixedIn<float, 2> A, FixedIn<float, 2> B, FixedOut<float, 2> C, Object trans_a, Object trans_b,
           float alpha, float beta) {
    const bool ta = PyObject_IsTrue(trans_a.obj), tb = PyObject_IsTrue(trans_b.obj);
    const int64_t m = ta ? A.cols() : A.rows(), k = ta ? A.rows() : A.cols();
    const int64_t kb = tb ? B.cols() : B.rows(), n = tb ? B.rows() : B.cols();
    if (k != kb || C.rows() != m || C.cols() != n) raise_value_error("shapes do not agree");
    harmonize::sgemm_row_major(in(A), in(B), out(C), ta, tb, alpha, beta);
}

void sgemv(FixedIn<float, 2> A, FixedIn<float> x, FixedOut<float> y, Object trans, float alpha, float beta) {
    const bool t = PyObject_IsTrue(trans.obj);
    if (x.size() != (t ? A.rows() : A.cols()) || y.size() != (t ? A.cols() : A.rows()))
        raise_value_error("shapes do not agree");
    harmonize::sgemv_row_major(in(A), x.data(), y.data(), t, alpha, beta);
}

// C = alpha A Y^T through the team's own product (Y given as its transpose Yt).
void rows_times(FixedIn<float, 2> A, FixedIn<float, 2> Yt, FixedOut<float, 2> C, float alpha) {
    if (Yt.rows() != A.cols() || C.rows() != A.rows() || C.cols() != Yt.cols()) raise_value_error("shapes do not agree");
    harmonize::products::rows_times(A.data(), A.rows(), A.cols(), Yt.data(), Yt.cols(), alpha, C.data());
}

void transposed_times(FixedIn<float, 2> R, FixedIn<float, 2> Z, FixedOut<float, 2> C) {
    if (R.rows() != Z.rows() || C.rows() != R.cols() || C.cols() != Z.cols()) raise_value_error("shapes do not agree");
    harmonize::products::transposed_times(R.data(), Z.data(), R.rows(), R.cols(), Z.cols(), C.data());
}

void normalize_inplace_parallel(FixedOut<float, 2> arr, uint32_t num_threads) {
    harmonize::normalize_rows_inplace_parallel(out(arr), num_threads);
}

void normalize_inplace(FixedOut<float, 2> arr) { harmonize::normalize_rows_inplace(out(arr)); }

void exec(PyObject* m) {
    harmonize::bind_services();
    add_function<&sgemm>(m, "sgemm", {"A", "B", "C", "trans_a", "trans_b", "alpha", "beta"});
    add_function<&sgemv>(m, "sgemv", {"A", "x", "y", "trans", "alpha", "beta"});
    add_function<&rows_times>(m, "rows_times", {"A", "Yt", "C", "alpha"});
    add_function<&transposed_times>(m, "transposed_times", {"R", "Z", "C"});
    add_function<&normalize_inplace_parallel>(m, "normalize_inplace_parallel", {"arr", "num_threads"});
    add_function<&normalize_inplace>(m, "normalize_inplace", {"arr"});
}

}  // namespace

}  // namespace olmar::harmonize_probe

OLMAR_MODULE(_harmonize_probe, olmar::harmonize_probe::exec)
