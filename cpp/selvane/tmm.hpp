// Trimmed mean of log-ratios (TMM) factors of one sample against a reference sample.
//
// The float32/float64 steps are fixed per element type (the factors are compared with other
// implementations of the method to the last bit), so each step below states its precision; the
// build uses -ffp-contract=off, so no product is fused into a sum.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "ranking.hpp"

namespace olmar::selvane {

// ---- per element type of the counts -------------------------------------------------------------

// A count that takes no part: zero, or NaN for floating-point counts.
template <class T> inline bool is_absent(T v) {
    if constexpr (std::is_floating_point_v<T>) return v == 0 || v != v;
    else return v == 0;
}

// log2 of the reference's count over its library size.
template <class T> inline float log_normalized_ref(T ref, float inv) {
    if constexpr (std::is_same_v<T, double>) return static_cast<float>(std::log2(static_cast<double>(inv) * ref));
    else if constexpr (std::is_same_v<T, float>) return std::log2(ref * inv);
    else return std::log2(static_cast<float>(ref) * inv);
}

// log2 of the sample's normalised count over the reference's.
template <class T> inline float log_ratio(T c, T ref, float irl) {
    if constexpr (std::is_same_v<T, double>)
        return static_cast<float>(
            std::log2(static_cast<double>(static_cast<float>(c)) / ref * static_cast<double>(irl)));
    else if constexpr (std::is_same_v<T, float>) return std::log2(c / ref * irl);
    else return std::log2(static_cast<float>(c) / static_cast<float>(ref) * irl);
}

// Average of the log2 normalised counts of sample and reference.
template <class T> inline float average_log_expression(T c, float il, float lref) {
    if constexpr (std::is_same_v<T, double>)
        return static_cast<float>((std::log2(static_cast<double>(il) * c) + static_cast<double>(lref)) / 2);
    else if constexpr (std::is_same_v<T, float>) return (std::log2(c * il) + lref) / 2.0f;
    else return (std::log2(static_cast<float>(c) * il) + lref) / 2.0f;
}

// ---- per element type of the library sizes ------------------------------------------------------

template <class L> inline float inverse_relative_library_size(L ref_lib, L lib) {
    if constexpr (std::is_same_v<L, double>)
        return static_cast<float>(static_cast<double>(static_cast<float>(ref_lib)) / lib);
    else if constexpr (std::is_same_v<L, float>) return ref_lib / lib;
    else return static_cast<float>(ref_lib) / static_cast<float>(lib);
}

template <class L> inline float inverse_library_size(L lib) {
    return static_cast<float>(1.0 / static_cast<double>(lib));
}

template <class L> inline float effective_library_size(L lib, float factor) {
    if constexpr (std::is_same_v<L, double>) return static_cast<float>(static_cast<double>(factor) * lib);
    else if constexpr (std::is_same_v<L, float>) return lib * factor;
    else return static_cast<float>(lib) * factor;
}

// float32 -> 32-bit integer truncated toward zero, with the hardware's defined result for NaN and
// values out of range (INT32_MIN), where a plain cast would be undefined.
inline uint32_t truncate_to_u32(float v) { return static_cast<uint32_t>(_mm_cvtt_ss2si(_mm_set_ss(v))); }

// ---- one sample ---------------------------------------------------------------------------------

// What every sample shares: the reference row and its derived values (read-only across threads).
template <class T>
struct Reference {
    const T* counts;                 // X[ref_sample, :]
    const float* log_normalized;     // log_normalized_X_ref
    const uint32_t* present;         // genes whose reference count is neither 0 nor NaN, ascending
    uint32_t num_present;
    float inverse_library_size;      // inverse_ref_library_size
};

struct Trims {
    float logratio_trim, sum_trim, A_cutoff;
};

// The arrays of one worker, sized once per call and reused for all of its samples.
template <class T>
struct Workspace {
    std::vector<float> logR, absE, logR_rank, absE_rank;
    std::vector<T> counts, ref_counts;
    std::vector<uint32_t> indices;
    Ranker ranker;

    void resize(uint32_t num_genes) {
        logR.resize(num_genes);
        absE.resize(num_genes);
        logR_rank.resize(num_genes);
        absE_rank.resize(num_genes);
        counts.resize(num_genes);
        ref_counts.resize(num_genes);
        indices.resize(num_genes);
        ranker.reserve(num_genes);
    }
};

// The TMM factor of one sample (before the geometric-mean scaling).
template <class T>
float sample_factor(const T* x, const Reference<T>& ref, float inverse_library_size,
                    float inverse_relative_library_size_i, const Trims& trims, Workspace<T>& w) {
    float* logR = w.logR.data();
    float* absE = w.absE.data();
    T* counts = w.counts.data();
    T* ref_counts = w.ref_counts.data();
    uint32_t count = 0;
    bool large_enough_logR = false;
    for (uint32_t k = 0; k < ref.num_present; ++k) {
        const uint32_t g = ref.present[k];
        const T c = x[g];
        if (is_absent(c)) continue;
        const float absE_ = average_log_expression(c, inverse_library_size, ref.log_normalized[g]);
        if (!(absE_ > trims.A_cutoff)) continue;  // NaN is not kept either
        const T ref_count = ref.counts[g];
        const float logR_ = log_ratio(c, ref_count, inverse_relative_library_size_i);
        logR[count] = logR_;
        absE[count] = absE_;
        counts[count] = c;
        ref_counts[count] = ref_count;
        ++count;
        large_enough_logR |= std::fabs(static_cast<double>(logR_)) >= 1e-6;
    }
    if (!large_enough_logR) return 1.0f;

    const float n = static_cast<float>(count);
    const uint32_t loL = truncate_to_u32(n * trims.logratio_trim);
    const uint32_t hiL = count - loL;
    const uint32_t loS = truncate_to_u32(n * trims.sum_trim);
    const uint32_t hiS = count - loS;
    const float lo_logR = static_cast<float>(loL + 1u), hi_logR = static_cast<float>(hiL);
    const float lo_absE = static_cast<float>(loS + 1u), hi_absE = static_cast<float>(hiS);

    float* logR_rank = w.logR_rank.data();
    float* absE_rank = w.absE_rank.data();
    w.ranker.average_ranks(logR, w.indices.data(), logR_rank, count);
    w.ranker.average_ranks(absE, w.indices.data(), absE_rank, count);

    const float total_inverse_library_size = inverse_library_size + ref.inverse_library_size;
    float weighted_sum = 0.0f, total_weight = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const float rl = logR_rank[i], ra = absE_rank[i];
        if (lo_logR <= rl && rl <= hi_logR && lo_absE <= ra && ra <= hi_absE) {
            const float variance = static_cast<float>(1.0 / static_cast<double>(ref_counts[i]) +
                                                      1.0 / static_cast<double>(counts[i]) -
                                                      static_cast<double>(total_inverse_library_size));
            const float weight = 1.0f / variance;
            weighted_sum += logR[i] / variance;
            total_weight += weight;
        }
    }
    const float factor = std::pow(2.0f, weighted_sum / total_weight);
    return factor != factor ? 1.0f : factor;
}

}  // namespace olmar::selvane
