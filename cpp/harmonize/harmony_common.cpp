/*
 * Shared helpers for both Harmony forms. check_arguments validates the inputs and returns the
 * Sizes that every working array is sized from, so it runs before any allocation;
 * check_batch_counts runs once the batch counts exist. square_matches_library decides once whether
 * the square shortcut in factor_of_square rounds like the library's pow. ridge_inverse and
 * diversity_sum give the per-cluster correction matrix and the diversity penalty. The remaining
 * helpers read Python truth values, format progress text through Python and raise on a non-finite
 * objective.
 */
#include <algorithm>
#include <climits>
#include <cmath>

#include "kernels.hpp"

namespace olmar::harmonize::harmony_detail {

namespace {
// Through a pointer, so that the compiler's own evaluation never stands in for the library's.
double (*volatile lib_pow)(double, double) = ::pow;
}  // namespace

// Draws 40000 bases and tries each against four factors, comparing factor_of_square with the float
// rounding of e * pow(base, 2). Because a NaN result means the shortcut defers to the library,
// only a non-NaN disagreement fails. Returns true only if there is none.
bool square_matches_library() {
    // Bases as the block update forms them ((E + 1) / (O + E + 1), mostly in (0, 1]) and beyond,
    // with factors of several widths of the penalty.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    // A fixed-seed xorshift generator, so the check draws the same bases in every process.
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // exp(-2/sigma) is computed in float for sigma 0.1, 0.3 and 1, because diversity_factor
    // receives that value as a float; 1.0 covers the bare square. For sigma 0.1 the factor is
    // exp(-20), about 2.1e-9.
    const double factors[] = {static_cast<double>(std::exp(-2.0f / 0.1f)), static_cast<double>(std::exp(-2.0f / 0.3f)),
                              static_cast<double>(std::exp(-2.0f)), 1.0};
    for (int i = 0; i < 40000; ++i) {
        const uint64_t u = next();
        // a uniform mantissa and an exponent in [-40, 40)
        const double base = std::ldexp(1.0 + static_cast<double>(u >> 12) * 0x1p-52, static_cast<int>(u % 80) - 40) *
                            ((u >> 8) & 1 ? 1.0 : -1.0);
        for (double e : factors) {
            // The square is formed as base * base in double, exactly as diversity_factor forms it.
            const float f = factor_of_square(base * base, e);
            // f == f is false only for NaN, so bases the shortcut hands to the library are
            // skipped.
            if (f == f && f != static_cast<float>(e * lib_pow(base, 2.0))) return false;
        }
    }
    return true;
}

// Every check runs before anything is written; failures raise through raise_value_error or
// raise_empty_scratch.
Sizes check_arguments(const FixedIn<float, 2>& PCs, const FixedOut<float, 2>& Z, const FixedOut<float, 2>& Y,
                      const FixedOut<float, 2>& R, const FixedIn<uint32_t>& batch_labels, uint32_t num_batches,
                      uint32_t max_iterations, uint32_t max_clustering_iterations, float block_proportion,
                      float alpha, uint32_t chunk_size, uint32_t threads) {
    Sizes s{};
    s.cells = static_cast<uint64_t>(Z.rows());
    // BLAS takes 32-bit signed sizes.
    if (Z.rows() > INT_MAX || Z.cols() > INT_MAX || Y.rows() > INT_MAX)
        raise_value_error("Z and Y must have at most 2147483647 rows and columns");
    s.pcs = static_cast<uint32_t>(Z.cols());
    s.clusters = static_cast<uint32_t>(Y.rows());
    s.batches = num_batches;
    if (PCs.rows() != Z.rows() || PCs.cols() != Z.cols())
        raise_value_error("PCs has shape (%lld, %lld), expected the shape of Z (%lld, %lld)",
                          static_cast<long long>(PCs.rows()), static_cast<long long>(PCs.cols()),
                          static_cast<long long>(Z.rows()), static_cast<long long>(Z.cols()));
    if (Y.cols() != Z.cols())
        raise_value_error("Y has %lld columns, expected the %lld columns of Z", static_cast<long long>(Y.cols()),
                          static_cast<long long>(Z.cols()));
    if (R.rows() != Z.rows() || R.cols() != Y.rows())
        raise_value_error("R has shape (%lld, %lld), expected (%lld, %lld): rows of Z by rows of Y",
                          static_cast<long long>(R.rows()), static_cast<long long>(R.cols()),
                          static_cast<long long>(Z.rows()), static_cast<long long>(Y.rows()));
    if (batch_labels.size() != Z.rows())
        raise_value_error("batch_labels has %lld elements, expected one per row of Z (%lld)",
                          static_cast<long long>(batch_labels.size()), static_cast<long long>(Z.rows()));
    // PCs overlapping Z (the correction reads PCs after writing Z) is refused by the binding layer.
    if (chunk_size == 0) raise_value_error("chunk_size must be at least 1");
    // Zero passes this test, but it gives a block size of 0, which is refused below.
    if (std::isnan(block_proportion) || block_proportion < 0.0f)
        raise_value_error("block_proportion must be positive, got %s", float_repr(block_proportion).c_str());
    // alpha and max_clustering_iterations are used only when an iteration runs, so they are
    // checked only then.
    if (max_iterations > 0) {
        if (!(alpha > 0.0f)) raise_value_error("alpha must be positive, got %s", float_repr(alpha).c_str());
        if (max_clustering_iterations == 0)
            raise_value_error("max_clustering_iterations must be at least 1 when max_iterations is not 0");
    }
    // Block size: cells (as float32) times the proportion, rounded up; a block never exceeds the cells.
    const float product = static_cast<float>(s.cells) * block_proportion;
    const double up = std::ceil(static_cast<double>(product));
    s.block_size = up >= static_cast<double>(s.cells) ? s.cells : static_cast<uint64_t>(up);
    // Any zero size here would leave a working array empty.
    if (s.batches == 0 || s.clusters == 0 || s.pcs == 0 || s.cells == 0 || threads == 0 || s.block_size == 0)
        raise_empty_scratch();
    const uint32_t* labels = batch_labels.data();
    // Labels are checked before any table indexed by them is filled.
    for (uint64_t i = 0; i < s.cells; ++i)
        if (labels[i] >= num_batches)
            raise_value_error("batch_labels[%llu] = %u is out of range for %u batches",
                              static_cast<unsigned long long>(i), labels[i], num_batches);
    // More batches than cells leave one empty: refuse that before tables of num_batches rows are made.
    if (max_iterations > 0 && num_batches > s.cells) {
        std::vector<char> seen(s.cells + 1, 0);
        for (uint64_t i = 0; i < s.cells; ++i)
            if (labels[i] <= s.cells) seen[labels[i]] = 1;
        size_t b = 0;
        while (seen[b]) ++b;
        raise_value_error("batch %zu of num_batches %zu has no cells in batch_labels", b, size_t{num_batches});
    }
    return s;
}

// Reports the lowest empty batch, and only when iterations will run the correction.
void check_batch_counts(const std::vector<uint32_t>& N_b, uint32_t max_iterations) {
    if (max_iterations == 0) return;
    for (size_t b = 0; b < N_b.size(); ++b)
        if (N_b[b] == 0)
            raise_value_error("batch %zu of num_batches %zu has no cells in batch_labels", b, N_b.size());
}

// PyObject_IsTrue returns -1 on a Python error, which becomes a PythonError.
bool truth(Object o) {
    const int t = PyObject_IsTrue(o.obj);
    if (t < 0) throw PythonError();
    return t != 0;
}

// inv_cov is formed as inv_cov_1 transposed times inv_cov_2. The caller must already have set
// inv_cov_2 to the identity; only its last row is rewritten here, so its other rows carry over
// from one cluster to the next.
bool ridge_inverse(const float* O, const float* E, const uint32_t* N_b, uint32_t B, uint32_t K, uint32_t k,
                   float alpha, float* inv_cov_1, float* inv_cov_2, float* inv_cov, std::vector<uint8_t>& used) {
    const uint32_t D = B + 1;
    // Only the diagonal and the last row are written below, so the rest is cleared on every call.
    std::fill(inv_cov_1, inv_cov_1 + static_cast<size_t>(D) * D, 0.0f);
    float factor = 0.0f;
    bool any = false;
    for (uint32_t b = 0; b < B; ++b) {
        const float o = O[static_cast<size_t>(b) * K + k], e = E[static_cast<size_t>(b) * K + k];
        // A batch with O below 1e-5 of its cell count keeps zero entries, so it adds nothing to
        // the inverse.
        used[b] = batch_used(o, N_b[b]);
        if (used[b]) {
            any = true;
            const float denom = o + alpha * e;
            inv_cov_1[static_cast<size_t>(b) * D + b] = 1.0f / denom;
            const float r = o / denom;
            inv_cov_2[static_cast<size_t>(B) * D + b] = -r;
            // Accumulates the Schur complement. For example, o = 10, e = 10 and alpha = 0.2 give
            // denom = 12, r ≈ 0.833 and a term of about 1.67.
            factor += (1.0f - r) * o;
        } else {
            inv_cov_2[static_cast<size_t>(B) * D + b] = 0.0f;
        }
    }
    // Without a batch, or with a vanishing Schur complement, the matrix has no inverse.
    if (!any || !(factor > 0.0f)) return false;
    factor = 1.0f / factor;
    inv_cov_1[static_cast<size_t>(B) * D + B] = factor;
    for (uint32_t b = 0; b < B; ++b)
        inv_cov_1[static_cast<size_t>(B) * D + b] = factor * inv_cov_2[static_cast<size_t>(B) * D + b];
    // With transA set, this multiplies inv_cov_1 transposed by inv_cov_2 into inv_cov.
    sgemm_row_major({inv_cov_1, D, D}, {inv_cov_2, D, D}, {inv_cov, D, D}, true, false, 1.0f, 0.0f);
    return true;
}

// The transposed gemv gives penalty[k] = sum over b of theta_b * diversity[b][k]; the total is
// then summed in float in k order.
float diversity_sum(const float* O, const float* E, const float* theta_batch, uint32_t B, uint32_t K,
                    float* diversity, float* cluster_diversity_penalty) {
    const size_t n = static_cast<size_t>(B) * K;
    // For example, O = 2 and E = 1 give 2 ln(4 / 2) ≈ 1.386.
    for (size_t i = 0; i < n; ++i) diversity[i] = O[i] * std::log(((O[i] + E[i]) + 1.0f) / (E[i] + 1.0f));
    sgemv_row_major({diversity, B, K}, theta_batch, cluster_diversity_penalty, true, 1.0f, 0.0f);
    float sum = 0.0f;
    for (uint32_t k = 0; k < K; ++k) sum += cluster_diversity_penalty[k];
    return sum;
}

// Formatting goes through Python so the digits match Python's own float text; the buffer is
// Python-allocated and freed with PyMem_Free.
std::string fixed2(float x) {
    char* s = PyOS_double_to_string(static_cast<double>(x), 'f', 2, 0, nullptr);
    if (!s) throw PythonError();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

std::string metrics(float objective, float zorvan_error, float entropy_term, float diversity_penalty) {
    return "objective = " + fixed2(objective) + " (k-means error = " + fixed2(zorvan_error) +
           ", entropy term = " + fixed2(entropy_term) + ", diversity penalty = " + fixed2(diversity_penalty) + ")";
}

// no_maximum means the run is unbounded, so no "of N" is printed.
void print_iteration(uint32_t iteration, uint32_t max_iterations, const std::string& metrics_text) {
    if (max_iterations == no_maximum)
        print("Completed " + grouped(iteration) + " iteration" + plural(iteration) + ": " + metrics_text);
    else
        print("Completed " + grouped(iteration) + " of " + grouped(max_iterations) + " iteration" +
              plural(max_iterations) + ": " + metrics_text);
}

// Both NaN and infinities raise FloatingPointError.
void check_objective(float objective, uint32_t iteration) {
    if (!std::isfinite(objective))
        raise(PyExc_FloatingPointError,
              "Harmony objective is not finite (%s) at iteration %s; PCs, Z and Y must be finite and sigma "
              "large enough for the soft assignments to stay representable",
              fixed2(objective).c_str(), grouped(iteration).c_str());
}

}  // namespace olmar::harmonize::harmony_detail
