// The module's Python-visible functions and what the two Harmony forms share.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "olmar/olmar.hpp"

#include "blas.hpp"

namespace olmar::harmonize {

void label_transfer(FixedIn<uint32_t, 2> neighbors, FixedIn<uint32_t> original_cell_type_column,
                    uint32_t num_cell_types, FixedOut<uint32_t> cell_types, FixedOut<float> confidences,
                    OrNone<FixedOut<uint32_t>> next_best_cell_types, OrNone<FixedOut<float>> next_best_confidences,
                    uint32_t num_threads);

void normalize_rows(FixedIn<float, 2> arr, FixedOut<float, 2> out, uint32_t num_threads);

void harmony(FixedIn<float, 2> PCs, FixedOut<float, 2> Z, FixedOut<float, 2> Y, FixedOut<float, 2> R,
             FixedIn<uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
             uint32_t max_clustering_iterations, float block_proportion, float tolerance, Object early_stopping,
             float clustering_tolerance, float theta, float tau, float alpha, float sigma, uint32_t chunk_size,
             uint64_t seed, Object verbose, uint32_t num_threads);

void harmony_original(FixedIn<float, 2> PCs, FixedOut<float, 2> Z, FixedOut<float, 2> Y, FixedOut<float, 2> R,
                      FixedIn<uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                      uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                      Object early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                      float sigma, uint32_t chunk_size, uint64_t seed, Object verbose);

namespace harmony_detail {

inline constexpr uint32_t no_maximum = 2147483647u;

// The sizes both forms take from the arrays, after the checks that keep every access in bounds.
struct Sizes {
    uint64_t cells;
    uint32_t pcs, clusters, batches;
    uint64_t block_size;  // at most `cells`
};

// Checks shapes, labels and scalar ranges before anything is written, and refuses the zero sizes
// whose working arrays would be empty. `threads` is the team size (the serial form passes 1).
Sizes check_arguments(const FixedIn<float, 2>& PCs, const FixedOut<float, 2>& Z, const FixedOut<float, 2>& Y,
                      const FixedOut<float, 2>& R, const FixedIn<uint32_t>& batch_labels, uint32_t num_batches,
                      uint32_t max_iterations, uint32_t max_clustering_iterations, float block_proportion,
                      float alpha, uint32_t chunk_size, uint32_t threads);

// After the batch counts: an empty batch would divide by zero in the correction.
void check_batch_counts(const std::vector<uint32_t>& N_b, uint32_t max_iterations);

bool truth(Object o);

// Per-batch strength of the diversity penalty.
inline float theta_for_batch(uint32_t count, uint32_t K, float theta, float tau) {
    if (!(tau > 0.0f)) return theta;
    const float e = std::exp(-static_cast<float>(count) / (static_cast<float>(K) * tau));
    return (1.0f - e * e) * theta;
}

// The factor rounded to float from a square p = base * base in place of the library's pow(base, 2),
// or NaN where that might differ. Both lie within about a unit of the last place of the exact
// square; when every double within 2^-49 of p (relative) gives the same float, that float is the
// library's too (the product and the rounding are monotone).
inline float factor_of_square(double p, double e) {
    if (!(p >= 0x1p-900 && p <= 0x1p+900)) return NAN;  // zero, tiny, huge or NaN: the library
    const double m = p * 0x1p-49;
    const float lo = static_cast<float>(e * (p - m)), hi = static_cast<float>(e * (p + m));
    return lo == hi ? lo : NAN;
}

// Whether factor_of_square agrees with this process's library (checked once on many bases).
bool square_matches_library();
inline bool square_ok() {
    static const bool ok = square_matches_library();
    return ok;
}

// The batch factor exp(-2/sigma) base^theta_b in double precision; a negative base has no real
// power unless the exponent is whole. The default exponent 2 mostly takes the square.
inline float diversity_factor(double base, float theta_b, float exp_neg_two_over_sigma) {
    const double t = static_cast<double>(theta_b);
    if (base < 0.0 && t != std::floor(t))
        throw Error(PyExc_TypeError, "can't convert complex to float");
    const double e = static_cast<double>(exp_neg_two_over_sigma);
    if (t == 2.0 && square_ok()) {
        const float f = factor_of_square(base * base, e);
        if (f == f) return f;
    }
    return static_cast<float>(e * std::pow(base, t));
}

// Closed-form inverse of cluster k's arrowhead ridge matrix into `inv_cov` ((B+1) x (B+1)), with
// `inv_cov_2` holding the identity outside its last row. Returns false when no batch takes part
// (the matrix is singular; the cluster then corrects nothing).
bool ridge_inverse(const float* O, const float* E, const uint32_t* N_b, uint32_t B, uint32_t K, uint32_t k,
                   float alpha, float* inv_cov_1, float* inv_cov_2, float* inv_cov, std::vector<uint8_t>& used);

inline bool batch_used(float o, uint32_t count) {
    return static_cast<double>(o) >= static_cast<double>(count) * 1e-5;
}

// diversity = O ln((O + E + 1)/(E + 1)); returns the float32 sum of theta_batch^T diversity.
float diversity_sum(const float* O, const float* E, const float* theta_batch, uint32_t B, uint32_t K,
                    float* diversity, float* cluster_diversity_penalty);

std::string fixed2(float x);
std::string plural(uint64_t n);
std::string metrics(float objective, float zorvan_error, float entropy_term, float diversity_penalty);
void print_iteration(uint32_t iteration, uint32_t max_iterations, const std::string& metrics_text);

// A non-finite objective is no convergence: the run stops with an error instead.
void check_objective(float objective, uint32_t iteration);

// Releases the interpreter lock and takes it back around the few points that need it.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { lock(); }
    void lock() {
        if (state_) PyEval_RestoreThread(state_);
        state_ = nullptr;
    }
    void unlock() {
        if (!state_) state_ = PyEval_SaveThread();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace harmony_detail
}  // namespace olmar::harmonize
