// Harmony on the calling thread: whole blocks are taken out of the batch masses before they are
// reassigned, and every product spans a whole block, chunk or all cells.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels.hpp"
#include "normalize.hpp"

namespace olmar::harmonize {

using namespace harmony_detail;

// Runs Harmony in place on Z, Y and R. It first makes a soft assignment R from Z against Y and
// fills the observed (O) and expected (E) batch-by-cluster masses. Each outer iteration then runs
// clustering passes that rebuild Y and reassign cells in shuffled blocks under a diversity
// penalty, and then rebuilds Z from PCs with a per-cluster ridge correction. The run stops when
// the relative decrease in the objective falls below tolerance or max_iterations is reached.
void harmony_original(FixedIn<float, 2> PCs_view, FixedOut<float, 2> Z_view, FixedOut<float, 2> Y_view,
                      FixedOut<float, 2> R_view, FixedIn<uint32_t> batch_labels, uint32_t num_batches,
                      uint32_t max_iterations, uint32_t max_clustering_iterations, float block_proportion,
                      float tolerance, Object early_stopping_obj, float clustering_tolerance, float theta, float tau,
                      float alpha, float sigma, uint32_t chunk_size, uint64_t seed, Object verbose_obj) {
    // Python truth values are read first, so a failing __bool__ raises before any array is
    // touched.
    const bool early_stopping = truth(early_stopping_obj);
    const bool verbose = truth(verbose_obj);
    // The generator is seeded here; its only use is the cell_order shuffle.
    unsigned long long state = qt_srand(seed);
    const Sizes s = check_arguments(PCs_view, Z_view, Y_view, R_view, batch_labels, num_batches, max_iterations,
                                    max_clustering_iterations, block_proportion, alpha, chunk_size, 1);
    const uint64_t n = s.cells, P = s.pcs, K = s.clusters, B = s.batches, D = B + 1;
    const uint64_t block_size = s.block_size;
    const float two_over_sigma = 2.0f / sigma;
    const float exp_neg_two_over_sigma = std::exp(-2.0f / sigma);
    // This is a ceiling division, and n is at least 1, so n - 1 does not wrap. For example, n = 10
    // with chunk_size 4 gives 3 chunks.
    const uint64_t num_chunks = (n - 1 + chunk_size) / chunk_size;
    const float* PCs = PCs_view.data();
    float* Z = Z_view.data();
    float* Y = Y_view.data();
    float* R = R_view.data();
    const uint32_t* labels = batch_labels.data();

    // The vectors start zeroed, which the first accumulation into O and R_sums relies on.
    std::vector<uint32_t> N_b(B), cell_order(n);
    std::vector<float> Pr_b(B), theta_batch(B), cluster_diversity_penalty(K), R_sums(K), distances(n * K);
    std::vector<float> O(B * K), E(B * K), diversity(B * K), Z_block(block_size * P), ratio(B * K);
    // W holds one D x P coefficient matrix per cluster, indexed [k][row][p].
    std::vector<float> inv_cov_1(D * D), inv_cov_2(D * D), inv_cov(D * D), R_scaled_PCs(P * D), W(K * D * P);
    std::vector<uint8_t> used(B);

    qt_bin_count_u32(capi::Slice<const unsigned int>{labels, static_cast<Py_ssize_t>(n)},
                     capi::Slice<unsigned int>{N_b.data(), static_cast<Py_ssize_t>(B)}, 1);
    check_batch_counts(N_b, max_iterations);
    for (uint64_t b = 0; b < B; ++b) {
        // Pr_b is the fraction of all cells in batch b.
        Pr_b[b] = static_cast<float>(N_b[b]) / static_cast<float>(n);
        theta_batch[b] = theta_for_batch(N_b[b], static_cast<uint32_t>(K), theta, tau);
    }
    // Ym views Y in place, so every later rewrite of Y is seen through it.
    const ConstMatrix Ym{Y, static_cast<int64_t>(K), static_cast<int64_t>(P)};

    // k-means and entropy sums of all cells against the current Y, chunk by chunk.
    auto objective_sums = [&](float& ke, float& et) {
        ke = 0.0f;
        et = 0.0f;
        for (uint64_t c = 0; c < num_chunks; ++c) {
            const uint64_t first = c * chunk_size, last = std::min(n, first + chunk_size);
            const int64_t rows = static_cast<int64_t>(last - first);
            sgemm_row_major({Z + first * P, rows, static_cast<int64_t>(P)}, Ym,
                            {distances.data(), rows, static_cast<int64_t>(K)}, false, true, 1.0f, 0.0f);
            for (uint64_t i = first; i < last; ++i) {
                const float* d = distances.data() + (i - first) * K;
                const float* r = R + i * K;
                for (uint64_t k = 0; k < K; ++k) {
                    ke += (1.0f - d[k]) * r[k];
                    et += std::log(r[k]) * r[k];
                }
            }
        }
    };

    float ke = 0.0f, et = 0.0f;
    // R is a softmax of (d - 1) * 2/sigma. With d at most 1 the exponent stays at or below 0, so
    // exp does not overflow. For example, sigma 0.1 and d = 0.9 give exp(-2) ≈ 0.135.
    for (uint64_t c = 0; c < num_chunks; ++c) {
        const uint64_t first = c * chunk_size, last = std::min(n, first + chunk_size);
        const int64_t rows = static_cast<int64_t>(last - first);
        sgemm_row_major({Z + first * P, rows, static_cast<int64_t>(P)}, Ym,
                        {distances.data(), rows, static_cast<int64_t>(K)}, false, true, 1.0f, 0.0f);
        for (uint64_t i = first; i < last; ++i) {
            const float* d = distances.data() + (i - first) * K;
            float* r = R + i * K;
            float sum = 0.0f;
            for (uint64_t k = 0; k < K; ++k) {
                r[k] = std::exp((d[k] - 1.0f) * two_over_sigma);
                sum += r[k];
            }
            const float inv = 1.0f / sum;
            // Each normalised row is added to its batch's row of O.
            float* o = O.data() + labels[i] * K;
            for (uint64_t k = 0; k < K; ++k) {
                const float v = inv * r[k];
                r[k] = v;
                R_sums[k] += v;
                o[k] += v;
                ke += (1.0f - d[k]) * v;
                et += std::log(v) * v;
            }
        }
    }
    // The expected mass is the cluster's total mass spread over batches by their share of cells.
    for (uint64_t b = 0; b < B; ++b)
        for (uint64_t k = 0; k < K; ++k) E[b * K + k] = R_sums[k] * Pr_b[b];
    float div = diversity_sum(O.data(), E.data(), theta_batch.data(), static_cast<uint32_t>(B),
                              static_cast<uint32_t>(K), diversity.data(), cluster_diversity_penalty.data());
    // This leaves Y with unit rows even when max_iterations is 0.
    normalize_rows_inplace({Y, static_cast<int64_t>(K), static_cast<int64_t>(P)});
    // objective = sigma * (entropy + diversity) + 2 * ke.
    float prev_objective = (et + div) * sigma + 2.0f * ke;
    if (verbose) print("Initialization is complete: objective = " + fixed2(prev_objective));
    check_objective(prev_objective, 0);  // before the first iteration writes Z
    // An inside-out shuffle: step i moves the entry at drawn position r to slot i and puts i at r,
    // building a permutation of the cell indices.
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t r = qt_randint(static_cast<uint32_t>(i + 1), &state);
        cell_order[i] = cell_order[r];
        cell_order[r] = static_cast<uint32_t>(i);
    }
    check_signals();
    // The same ceiling division as for chunks.
    const uint64_t num_blocks = (n - 1 + block_size) / block_size;

    float objective = 0.0f, zorvan_error = 0.0f, entropy_term = 0.0f, diversity_penalty = 0.0f;
    for (uint32_t iteration = 1; iteration <= max_iterations; ++iteration) {
        // past holds the three most recent clustering objectives.
        float past[3] = {0.0f, 0.0f, 0.0f};
        for (uint32_t ci = 1; ci <= max_clustering_iterations; ++ci) {
            // Each centroid is rebuilt as the R-weighted sum of Z rows, Y = R^T Z, and then
            // normalised.
            sgemm_row_major({R, static_cast<int64_t>(n), static_cast<int64_t>(K)},
                            {Z, static_cast<int64_t>(n), static_cast<int64_t>(P)},
                            {Y, static_cast<int64_t>(K), static_cast<int64_t>(P)}, true, false, 1.0f, 0.0f);
            normalize_rows_inplace({Y, static_cast<int64_t>(K), static_cast<int64_t>(P)});
            // Each block's cells are taken out of O and E, reassigned against the masses of all
            // other cells, and then added back.
            for (uint64_t bi = 0; bi < num_blocks; ++bi) {
                const uint64_t start = bi * block_size, end = std::min(n, start + block_size), rows = end - start;
                std::fill(R_sums.begin(), R_sums.end(), 0.0f);
                for (uint64_t j = 0; j < rows; ++j) {
                    const uint32_t c = cell_order[start + j];
                    const float* r = R + static_cast<uint64_t>(c) * K;
                    float* o = O.data() + labels[c] * K;
                    for (uint64_t k = 0; k < K; ++k) {
                        o[k] -= r[k];
                        R_sums[k] += r[k];
                    }
                    // Cells arrive in shuffled order, so their rows are gathered into Z_block to
                    // allow a single gemm.
                    std::memcpy(Z_block.data() + j * P, Z + static_cast<uint64_t>(c) * P, sizeof(float) * P);
                }
                for (uint64_t b = 0; b < B; ++b)
                    for (uint64_t k = 0; k < K; ++k) E[b * K + k] -= Pr_b[b] * R_sums[k];
                // Distances are scaled by 2/sigma without the -1 shift. The exp(-2/sigma) inside
                // ratio restores it, since exp(2d/sigma) * exp(-2/sigma) = exp(2(d - 1)/sigma).
                sgemm_row_major({Z_block.data(), static_cast<int64_t>(rows), static_cast<int64_t>(P)}, Ym,
                                {distances.data(), static_cast<int64_t>(rows), static_cast<int64_t>(K)}, false, true,
                                two_over_sigma, 0.0f);
                for (uint64_t b = 0; b < B; ++b)
                    for (uint64_t k = 0; k < K; ++k) {
                        const float e = E[b * K + k], o = O[b * K + k];
                        // For example, O = 5 and E = 1 give q = 2/7 ≈ 0.286, and theta 2 makes the
                        // factor 0.082 times exp(-2/sigma). A batch that is over-represented in a
                        // cluster is therefore pulled away from it.
                        const float q = (e + 1.0f) / ((o + e) + 1.0f);
                        ratio[b * K + k] = diversity_factor(q, theta_batch[b], exp_neg_two_over_sigma);
                    }
                std::fill(R_sums.begin(), R_sums.end(), 0.0f);
                for (uint64_t j = 0; j < rows; ++j) {
                    const uint32_t c = cell_order[start + j];
                    const uint32_t b = labels[c];
                    float* r = R + static_cast<uint64_t>(c) * K;
                    const float* d = distances.data() + j * K;
                    const float* f = ratio.data() + b * K;
                    float sum = 0.0f;
                    for (uint64_t k = 0; k < K; ++k) {
                        // Each cell uses its own batch's penalty row.
                        r[k] = std::exp(d[k]) * f[k];
                        sum += r[k];
                    }
                    const float inv = 1.0f / sum;
                    float* o = O.data() + b * K;
                    for (uint64_t k = 0; k < K; ++k) {
                        const float v = inv * r[k];
                        r[k] = v;
                        R_sums[k] += v;
                        o[k] += v;
                    }
                }
                // The block's new assignments are added back before the next block is reassigned.
                for (uint64_t b = 0; b < B; ++b)
                    for (uint64_t k = 0; k < K; ++k) E[b * K + k] += Pr_b[b] * R_sums[k];
            }
            check_signals();
            // With early stopping the objective is needed after every pass; otherwise it is
            // computed only after the last pass.
            if (early_stopping || ci == max_clustering_iterations) {
                objective_sums(ke, et);
                zorvan_error = 2.0f * ke;
                entropy_term = sigma * et;
                div = diversity_sum(O.data(), E.data(), theta_batch.data(), static_cast<uint32_t>(B),
                                    static_cast<uint32_t>(K), diversity.data(), cluster_diversity_penalty.data());
                diversity_penalty = sigma * div;
                objective = (et + div) * sigma + zorvan_error;
                if (early_stopping) {
                    if (verbose)
                        print("Clustering iteration " + grouped(ci) + ": " +
                              metrics(objective, zorvan_error, entropy_term, diversity_penalty));
                    if (ci <= 3) {
                        past[ci - 1] = objective;
                    } else {
                        // The test compares against the objective three passes back. For example,
                        // past {100, 99, 98} with objective 97.9 and tolerance 0.001 gives a drop
                        // of 2.1 against a threshold of 0.297, so passes continue. A NaN
                        // comparison also breaks.
                        const float old = past[0] + (past[1] + past[2]);
                        if (!(past[0] - objective >= std::fabs(old) * clustering_tolerance)) break;
                        past[0] = past[1];
                        past[1] = past[2];
                        past[2] = objective;
                    }
                }
            }
        }
        {
            // The interpreter lock is released for the correction and retaken when this block
            // ends.
            Unlocked nogil;
            // The identity is set once here; ridge_inverse rewrites only its last row for each
            // cluster.
            std::fill(inv_cov_2.begin(), inv_cov_2.end(), 0.0f);
            for (uint64_t b = 0; b < D; ++b) inv_cov_2[b * D + b] = 1.0f;
            for (uint64_t k = 0; k < K; ++k) {
                float* w = W.data() + k * D * P;
                if (!ridge_inverse(O.data(), E.data(), N_b.data(), static_cast<uint32_t>(B), static_cast<uint32_t>(K),
                                   static_cast<uint32_t>(k), alpha, inv_cov_1.data(), inv_cov_2.data(),
                                   inv_cov.data(), used)) {
                    // A zero W makes cluster k leave Z unchanged.
                    std::fill(w, w + D * P, 0.0f);
                    continue;
                }
                // R_scaled_PCs is P x D. Entry [p][b] sums r_ik * x_ip over the cells of batch b,
                // and column B will hold the total over used batches.
                std::fill(R_scaled_PCs.begin(), R_scaled_PCs.end(), 0.0f);
                for (uint64_t i = 0; i < n; ++i) {
                    const float r = R[i * K + k];
                    const float* x = PCs + i * P;
                    float* a = R_scaled_PCs.data() + labels[i];
                    for (uint64_t p = 0; p < P; ++p) a[p * D] += r * x[p];
                }
                for (uint64_t p = 0; p < P; ++p) {
                    float total = 0.0f;
                    float* row = R_scaled_PCs.data() + p * D;
                    for (uint64_t b = 0; b < B; ++b) {
                        if (used[b]) total += row[b];
                        else row[b] = 0.0f;
                    }
                    row[B] = total;
                }
                // W_k = inv_cov times R_scaled_PCs transposed, giving D x P with one row per batch
                // plus a last row.
                sgemm_row_major({inv_cov.data(), static_cast<int64_t>(D), static_cast<int64_t>(D)},
                                {R_scaled_PCs.data(), static_cast<int64_t>(P), static_cast<int64_t>(D)},
                                {w, static_cast<int64_t>(D), static_cast<int64_t>(P)}, false, true, 1.0f, 0.0f);
            }
            // Z is rebuilt from PCs rather than from the previous Z, so corrections do not
            // compound across iterations.
            for (uint64_t i = 0; i < n; ++i) {
                const uint32_t m = labels[i];
                float* z = Z + i * P;
                const float* x = PCs + i * P;
                const float* r = R + i * K;
                for (uint64_t p = 0; p < P; ++p) z[p] = x[p];
                for (uint64_t k = 0; k < K; ++k) {
                    // m is always below B, so the last row of W_k is never subtracted.
                    const float* w = W.data() + (k * D + m) * P;
                    const float rk = r[k];
                    for (uint64_t p = 0; p < P; ++p) z[p] = z[p] - w[p] * rk;
                }
            }
        }
        if (verbose)
            print_iteration(iteration, max_iterations, metrics(objective, zorvan_error, entropy_term, diversity_penalty));
        check_objective(objective, iteration);
        // Continues while the drop is at least tolerance times |prev|. For example, 100 then 99.5
        // with tolerance 1e-4 gives 0.5 ≥ 0.01. Z is renormalised only on this path.
        if (prev_objective - objective >= std::fabs(prev_objective) * tolerance) {
            check_signals();
            normalize_rows_inplace({Z, static_cast<int64_t>(n), static_cast<int64_t>(P)});
            prev_objective = objective;
            continue;
        }
        if (verbose) {
            // An increase also ends the run, but it is reported apart from convergence.
            if (objective > prev_objective)
                print("Stopped after " + grouped(iteration) + " iteration" + plural(iteration) +
                      ": the objective increased");
            else
                print("Reached convergence after " + grouped(iteration) + " iteration" + plural(iteration));
        }
        // On this path the corrected Z is returned without being renormalised.
        return;
    }
    // Reached only when every iteration met the tolerance test.
    if (verbose) print("Failed to converge after " + grouped(max_iterations) + " iteration" + plural(max_iterations));
}

}  // namespace olmar::harmonize
