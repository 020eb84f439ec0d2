// A test-only module: calls harmonize's module-level C functions (row-major products, in-place
// row normalisation) from Python, with the shape checks the C functions leave to their callers.
#include "olmar/olmar.hpp"

#include "../harmonize/blas.hpp"
#include "../harmonize/kernels.hpp"
#include "../harmonize/normalize.hpp"
#include "../harmonize/products.hpp"
#include "../harmonize/vmath.hpp"

namespace olmar::harmonize_probe {

namespace {

using harmonize::ConstMatrix;
using harmonize::MutMatrix;

// These helpers pass the array's data pointer, row count and column count into harmonize's matrix
// views.
ConstMatrix in(const FixedIn<float, 2>& v) { return {v.data(), v.rows(), v.cols()}; }
MutMatrix out(const FixedOut<float, 2>& v) { return {v.data(), v.rows(), v.cols()}; }

// op(A) must be m × k, op(B) must be k × n, and C must be m × n. For example, a 3 × 5 A with
// trans_a gives m = 5 and k = 3, so op(B) needs 3 rows.
void sgemm(FixedIn<float, 2> A, FixedIn<float, 2> B, FixedOut<float, 2> C, Object trans_a, Object trans_b,
           float alpha, float beta) {
    const bool ta = PyObject_IsTrue(trans_a.obj), tb = PyObject_IsTrue(trans_b.obj);
    const int64_t m = ta ? A.cols() : A.rows(), k = ta ? A.rows() : A.cols();
    const int64_t kb = tb ? B.cols() : B.rows(), n = tb ? B.rows() : B.cols();
    if (k != kb || C.rows() != m || C.cols() != n) raise_value_error("shapes do not agree");
    harmonize::sgemm_row_major(in(A), in(B), out(C), ta, tb, alpha, beta);
}

// With trans set, x has A.rows entries and y has A.cols; without it, the roles swap. For example,
// a 4 × 3 A with trans takes an x of length 4 and writes a y of length 3.
void sgemv(FixedIn<float, 2> A, FixedIn<float> x, FixedOut<float> y, Object trans, float alpha, float beta) {
    const bool t = PyObject_IsTrue(trans.obj);
    if (x.size() != (t ? A.rows() : A.cols()) || y.size() != (t ? A.cols() : A.rows()))
        raise_value_error("shapes do not agree");
    harmonize::sgemv_row_major(in(A), x.data(), y.data(), t, alpha, beta);
}

// C = alpha A Y^T through the team's own product (Y given as its transpose Yt).
void rows_times(FixedIn<float, 2> A, FixedIn<float, 2> Yt, FixedOut<float, 2> C, float alpha) {
    // A is m × k, Yt is k × n and C is m × n; Yt.cols serves as n.
    if (Yt.rows() != A.cols() || C.rows() != A.rows() || C.cols() != Yt.cols()) raise_value_error("shapes do not agree");
    harmonize::products::rows_times(A.data(), A.rows(), A.cols(), Yt.data(), Yt.cols(), alpha, C.data());
}

// R and Z share their row count, and C gets R's column count by Z's column count.
void transposed_times(FixedIn<float, 2> R, FixedIn<float, 2> Z, FixedOut<float, 2> C) {
    if (R.rows() != Z.rows() || C.rows() != R.cols() || C.cols() != Z.cols()) raise_value_error("shapes do not agree");
    harmonize::products::transposed_times(R.data(), Z.data(), R.rows(), R.cols(), Z.cols(), C.data());
}

// C = R[rows, k0 .. k0 + C.rows)^T Z[rows], the rows in the order listed.
void gathered_transposed_times(FixedIn<float, 2> R, FixedIn<float, 2> Z, FixedIn<uint32_t> rows, FixedOut<float, 2> C,
                               uint32_t k0) {
    // The column window must fit inside R. With R having 10 columns, k0 = 8 and C having 3 rows, 8
    // + 3 > 10 is rejected. The sum is formed in 64 bits, so a large k0 cannot wrap.
    if (R.rows() != Z.rows() || C.cols() != Z.cols() || k0 + C.rows() > R.cols()) raise_value_error("shapes do not agree");
    // Every listed row is range-checked here, because the C function indexes R and Z with these
    // values as given.
    for (Py_ssize_t j = 0; j < rows.size(); ++j)
        if (rows.data()[j] >= R.rows()) raise_value_error("row out of range");
    harmonize::products::gathered_transposed_times(R.data(), Z.data(), rows.data(), rows.size(), R.cols(), Z.cols(), k0,
                                                   C.rows(), C.data());
}

// Z[rows] = X[rows] - R[rows] W[:, m] with W (K x D x P) given as (K D) x P, as the correction
// rebuilds Z.
void rows_minus_times(FixedIn<float, 2> X, FixedIn<float, 2> R, FixedIn<float, 2> W, uint32_t D, uint32_t m,
                      FixedIn<uint32_t> rows, FixedOut<float, 2> Z) {
    // W is laid out as (K·D) × P, with K equal to R.cols and P equal to X.cols, so its row count
    // must be exactly R.cols·D.
    if (R.rows() != X.rows() || Z.rows() != X.rows() || Z.cols() != X.cols() || W.rows() != R.cols() * D ||
        W.cols() != X.cols() || m >= D)
        raise_value_error("shapes do not agree");
    for (Py_ssize_t j = 0; j < rows.size(); ++j)
        if (rows.data()[j] >= X.rows()) raise_value_error("row out of range");
    // The start offset m·P selects block m of the first K slice, and the stride D·P steps from one
    // k to the next. For example, with D = 3, P = 4 and m = 1, reading starts 4 floats in and
    // advances 12 floats per k.
    harmonize::products::rows_minus_times(X.data(), R.data(), W.data() + static_cast<size_t>(m) * X.cols(),
                                          static_cast<int64_t>(D) * X.cols(), rows.data(), rows.size(), R.cols(),
                                          X.cols(), Z.data());
}

// The per-element exponentials and logarithms of Harmony's loops, on whichever path Harmony takes.
void exp_scaled_times(FixedIn<float> d, FixedIn<float> f, FixedOut<float> out, float scale) {
    if (f.size() != d.size() || out.size() != d.size()) raise_value_error("shapes do not agree");
    // The size is narrowed to uint32_t for the vector routine. vector_ok() decides which path the
    // routine takes.
    harmonize::vmath::exp_scaled_times(d.data(), static_cast<uint32_t>(d.size()), scale, f.data(), out.data(),
                                       harmonize::vmath::vector_ok());
}

void exp_shifted(FixedIn<float> d, FixedOut<float> out, float scale) {
    if (out.size() != d.size()) raise_value_error("shapes do not agree");
    harmonize::vmath::exp_shifted(d.data(), static_cast<uint32_t>(d.size()), scale, out.data(),
                                  harmonize::vmath::vector_ok());
}

void objective_terms(FixedIn<float> r, FixedIn<float> d, FixedOut<float> ke, FixedOut<float> et) {
    if (d.size() != r.size() || ke.size() != r.size() || et.size() != r.size()) raise_value_error("shapes do not agree");
    harmonize::vmath::objective_terms(r.data(), d.data(), static_cast<uint32_t>(r.size()), ke.data(), et.data(),
                                      harmonize::vmath::vector_ok());
}

// Four rows' objective sums (rows of r and d: 4 x n), added to the four starting sums in ke, et.
void objective_sums4(FixedIn<float, 2> r, FixedIn<float, 2> d, FixedOut<float> ke, FixedOut<float> et) {
    if (r.rows() != 4 || d.rows() != 4 || d.cols() != r.cols() || ke.size() != 4 || et.size() != 4)
        raise_value_error("shapes do not agree");
    const int64_t n = r.cols();
    // The arrays are row-major with n columns, so row i begins i·n floats after the data pointer.
    const float* rr[4] = {r.data(), r.data() + n, r.data() + 2 * n, r.data() + 3 * n};
    const float* dd[4] = {d.data(), d.data() + n, d.data() + 2 * n, d.data() + 3 * n};
    harmonize::vmath::objective_sums4(rr, dd, static_cast<uint32_t>(n), ke.data(), et.data(),
                                      harmonize::vmath::vector_ok());
}

// The block update's batch factors exp(-2/sigma) base^theta for each base.
void diversity_factors(FixedIn<double> base, FixedOut<float> out, float theta, float exp_neg_two_over_sigma) {
    if (out.size() != base.size()) raise_value_error("shapes do not agree");
    // The factors are computed one element at a time from double bases, and each result is stored
    // as float.
    for (Py_ssize_t j = 0; j < base.size(); ++j)
        out.data()[j] = harmonize::harmony_detail::diversity_factor(base.data()[j], theta, exp_neg_two_over_sigma);
}

// Each row is normalised in place, so no shape check is needed; num_threads goes straight to
// harmonize.
void normalize_inplace_parallel(FixedOut<float, 2> arr, uint32_t num_threads) {
    harmonize::normalize_rows_inplace_parallel(out(arr), num_threads);
}

void normalize_inplace(FixedOut<float, 2> arr) { harmonize::normalize_rows_inplace(out(arr)); }

void exec(PyObject* m) {
    // It runs during module initialisation, before any wrapper is registered, so every call from
    // Python comes after it.
    harmonize::bind_services();
    add_function<&sgemm>(m, "sgemm", {"A", "B", "C", "trans_a", "trans_b", "alpha", "beta"});
    add_function<&sgemv>(m, "sgemv", {"A", "x", "y", "trans", "alpha", "beta"});
    add_function<&rows_times>(m, "rows_times", {"A", "Yt", "C", "alpha"});
    add_function<&transposed_times>(m, "transposed_times", {"R", "Z", "C"});
    add_function<&gathered_transposed_times>(m, "gathered_transposed_times", {"R", "Z", "rows", "C", "k0"});
    add_function<&rows_minus_times>(m, "rows_minus_times", {"X", "R", "W", "D", "m", "rows", "Z"});
    add_function<&exp_scaled_times>(m, "exp_scaled_times", {"d", "f", "out", "scale"});
    add_function<&exp_shifted>(m, "exp_shifted", {"d", "out", "scale"});
    add_function<&objective_terms>(m, "objective_terms", {"r", "d", "ke", "et"});
    add_function<&objective_sums4>(m, "objective_sums4", {"r", "d", "ke", "et"});
    add_function<&diversity_factors>(m, "diversity_factors", {"base", "out", "theta", "exp_neg_two_over_sigma"});
    add_function<&normalize_inplace_parallel>(m, "normalize_inplace_parallel", {"arr", "num_threads"});
    add_function<&normalize_inplace>(m, "normalize_inplace", {"arr"});
}

}  // namespace

}  // namespace olmar::harmonize_probe

OLMAR_MODULE(_harmonize_probe, olmar::harmonize_probe::exec)
