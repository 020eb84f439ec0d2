// Trimmed mean of log-ratios (TMM) factors of one sample against a reference sample.
//
// The float32/float64 steps are fixed per element type (the factors are compared with other
// implementations of the method to the last bit), so each step below states its precision; the
// build uses -ffp-contract=off, so no product is fused into a sum.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The argument of log2f in the log-ratio of float32 and integer counts.
template <class T> inline float log_ratio_argument(T c, T ref, float irl) {
    static_assert(!std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, float>) return c / ref * irl;
    else return static_cast<float>(c) / static_cast<float>(ref) * irl;
}

// log2 of the sample's normalised count over the reference's.
template <class T> inline float log_ratio(T c, T ref, float irl) {
    if constexpr (std::is_same_v<T, double>)
        return static_cast<float>(
            std::log2(static_cast<double>(static_cast<float>(c)) / ref * static_cast<double>(irl)));
    else return std::log2(log_ratio_argument(c, ref, irl));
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
    const double* inverse_counts;    // per gene 1.0 / double(reference count), for the variances
    uint32_t num_present;
    float inverse_library_size;      // inverse_ref_library_size
};

struct Trims {
    float logratio_trim, sum_trim, A_cutoff;
};

// Integer counts below this take log2f(c * il) from a per-sample table filled on first use. The
// NaN bit pattern kUnfilled marks an empty slot; a result with that very pattern is just recomputed.
constexpr uint32_t kLogTableSize = 4096;
constexpr uint32_t kUnfilled = 0xFFFFFFFFu;

// The arrays of one worker, sized once per call and reused for all of its samples. Nothing is
// allocated before resize(), so that a team thread can catch its own allocation failure.
template <class T>
struct Workspace {
    std::vector<float> logR, absE, logR_rank, absE_rank;
    std::vector<T> counts, ref_counts;
    std::vector<double> ref_inverse;  // 1.0 / double(reference count) of each kept gene
    std::vector<uint32_t> indices, keys, selection;
    std::vector<uint8_t> inside;
    std::vector<float> log_table;
    Ranker ranker;

    void resize(uint32_t num_genes) {
        logR.resize(num_genes);
        absE.resize(num_genes);
        logR_rank.resize(num_genes);
        absE_rank.resize(num_genes);
        counts.resize(num_genes);
        ref_inverse.resize(num_genes);
        ref_counts.resize(num_genes);
        log_table.resize(kLogTableSize);
        indices.resize(num_genes);
        keys.resize(num_genes);
        selection.resize(num_genes);
        inside.resize(num_genes);
        ranker.reserve(num_genes);
    }
};

// The 1-based average rank of a run of tied values at sorted positions [j, i).
inline float run_rank(uint32_t j, uint32_t i) {
    return static_cast<float>(static_cast<double>(static_cast<uint32_t>(i + j)) * 0.5 + 0.5);
}

// Radix selection of keys by sorted position. A histogram of 2048 buckets over the key range finds
// the bucket holding the wanted position, whose keys are gathered and refined the same way; small
// sets end in std::nth_element. Each round leaves the smallest and the largest key in different
// buckets unless they are equal, so the set shrinks every round.
struct KeyHistogram {
    static constexpr uint32_t kBuckets = 2048;
    uint32_t count[kBuckets];
    uint32_t kmin = 0, shift = 0;

    void build(const uint32_t* s, uint32_t m, uint32_t lo_key, uint32_t hi_key) {
        const int width = std::bit_width(hi_key - lo_key);
        kmin = lo_key;
        shift = width > 11 ? static_cast<uint32_t>(width - 11) : 0;
        // Two interleaved counters, so that runs of keys in one bucket do not wait on each other.
        uint32_t other[kBuckets];
        std::fill(count, count + kBuckets, 0u);
        std::fill(other, other + kBuckets, 0u);
        uint32_t p = 0;
        for (; p + 1 < m; p += 2) {
            ++count[(s[p] - kmin) >> shift];
            ++other[(s[p + 1] - kmin) >> shift];
        }
        if (p < m) ++count[(s[p] - kmin) >> shift];
        for (uint32_t b = 0; b < kBuckets; ++b) count[b] += other[b];
    }
    uint32_t bucket_of(uint32_t key) const { return (key - kmin) >> shift; }
    // The bucket holding sorted position r, and the number of keys in the buckets before it.
    std::pair<uint32_t, uint32_t> find(uint32_t r) const {
        uint32_t bucket = 0, before = 0;
        while (before + count[bucket] <= r) before += count[bucket++];
        return {bucket, before};
    }
};

// The key at sorted position r of s[0 .. m) (keys within [kmin, kmax]); s is scratch and reordered.
inline uint32_t select_in_place(uint32_t* s, uint32_t m, uint32_t r, uint32_t kmin, uint32_t kmax) {
    KeyHistogram h;
    for (;;) {
        if (kmin == kmax) return kmin;
        if (m <= 256) {
            std::nth_element(s, s + r, s + m);
            return s[r];
        }
        h.build(s, m, kmin, kmax);
        const auto [bucket, before] = h.find(r);
        uint32_t out = 0, nmin = 0xFFFFFFFFu, nmax = 0;
        for (uint32_t p = 0; p < m; ++p) {
            const uint32_t k = s[p];
            if (h.bucket_of(k) == bucket) {
                s[out++] = k;  // out <= p: compaction in place
                nmin = std::min(nmin, k);
                nmax = std::max(nmax, k);
            }
        }
        m = out;
        r -= before;
        kmin = nmin;
        kmax = nmax;
    }
}

// The keys at sorted positions ra <= rb of keys[0 .. n) (within [kmin, kmax]), keys left as they
// are; the first round is shared, its two buckets gathered in one pass into scratch (n elements).
inline std::pair<uint32_t, uint32_t> select_two(const uint32_t* keys, uint32_t n, uint32_t ra, uint32_t rb,
                                                uint32_t kmin, uint32_t kmax, uint32_t* scratch) {
    if (kmin == kmax) return {kmin, kmin};
    KeyHistogram h;
    h.build(keys, n, kmin, kmax);
    const auto [bucket_a, before_a] = h.find(ra);
    const auto [bucket_b, before_b] = h.find(rb);
    uint32_t* sa = scratch;
    uint32_t* sb = bucket_a == bucket_b ? scratch : scratch + h.count[bucket_a];
    uint32_t na = 0, nb = 0;
    uint32_t amin = 0xFFFFFFFFu, amax = 0, bmin = 0xFFFFFFFFu, bmax = 0;
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t k = keys[p];
        const uint32_t bucket = h.bucket_of(k);
        if (bucket == bucket_a) {
            sa[na++] = k;
            amin = std::min(amin, k);
            amax = std::max(amax, k);
        } else if (bucket == bucket_b) {
            sb[nb++] = k;
            bmin = std::min(bmin, k);
            bmax = std::max(bmax, k);
        }
    }
    if (bucket_a == bucket_b) {
        // One set holds both positions: select the lower, then the upper among the keys above it.
        const uint32_t a = select_in_place(sa, na, ra - before_a, amin, amax);
        if (rb == ra) return {a, a};
        // After a radix round the set is partly ordered only, so count from scratch on a copy.
        uint32_t below = 0, at = 0;
        for (uint32_t p = 0; p < na; ++p) {
            below += sa[p] < a;
            at += sa[p] == a;
        }
        const uint32_t rb_local = rb - before_a;
        if (rb_local < below + at) return {a, a};
        uint32_t out = 0, nmin = 0xFFFFFFFFu, nmax = 0;
        for (uint32_t p = 0; p < na; ++p) {
            const uint32_t k = sa[p];
            if (k > a) {
                sa[out++] = k;
                nmin = std::min(nmin, k);
                nmax = std::max(nmax, k);
            }
        }
        return {a, select_in_place(sa, out, rb_local - below - at, nmin, nmax)};
    }
    return {select_in_place(sa, na, ra - before_a, amin, amax), select_in_place(sb, nb, rb - before_b, bmin, bmax)};
}

// Marks (inside[p] &= ...) the values whose average rank lies in [lo, hi], the bounds given as
// unsigned 32-bit numbers and compared as float32 with the float32 ranks.
//
// Whole ranks are only needed near the two bounds: with a the value at sorted position lo - 1 and
// b the value at hi - 1, a value strictly between a and b is inside, one below a or above b is
// outside, and only the runs equal to a or to b need their average rank. Two selections and two
// counting passes replace a full sort. This holds while ranks and bounds are exact in float32
// (below 2^24 values) and 1 <= lo <= hi <= n; otherwise the full ranks decide.
template <class T>
void mark_window(const float* values, uint32_t n, uint32_t lo, uint32_t hi, float* ranks, Workspace<T>& w,
                 uint8_t* inside) {
    const float lo_f = static_cast<float>(lo), hi_f = static_cast<float>(hi);
    if (!(n < (1u << 24) && lo >= 1 && lo <= hi && hi <= n)) {
        w.ranker.average_ranks(values, w.indices.data(), ranks, n);
        for (uint32_t p = 0; p < n; ++p) inside[p] &= static_cast<uint8_t>(lo_f <= ranks[p] && ranks[p] <= hi_f);
        return;
    }
    uint32_t* keys = w.keys.data();
    uint32_t kmin = 0xFFFFFFFFu, kmax = 0;
    for (uint32_t p = 0; p < n; ++p) keys[p] = order_key(values[p]);
    for (uint32_t p = 0; p < n; ++p) {
        kmin = keys[p] < kmin ? keys[p] : kmin;
        kmax = keys[p] > kmax ? keys[p] : kmax;
    }
    const auto [a, b] = select_two(keys, n, lo - 1, hi - 1, kmin, kmax, w.selection.data());
    uint32_t below_a = 0, upto_a = 0, below_b = 0, upto_b = 0;
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t k = keys[p];
        below_a += k < a;
        upto_a += k <= a;
        below_b += k < b;
        upto_b += k <= b;
    }
    const float rank_a = run_rank(below_a, upto_a), rank_b = run_rank(below_b, upto_b);
    const bool in_a = lo_f <= rank_a && rank_a <= hi_f;
    const bool in_b = lo_f <= rank_b && rank_b <= hi_f;
    // Strictly between a and b: k - (a + 1) < b - a - 1 in unsigned arithmetic (empty when a == b).
    const uint32_t mid_start = a + 1, mid_span = b > a ? b - a - 1 : 0;
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t k = keys[p];
        const bool in = (k - mid_start < mid_span) | ((k == a) & in_a) | ((k == b) & in_b);
        inside[p] &= static_cast<uint8_t>(in);
    }
}

// The TMM factor of one sample (before the geometric-mean scaling).
template <class T>
float sample_factor(const T* x, const Reference<T>& ref, float inverse_library_size,
                    float inverse_relative_library_size_i, const Trims& trims, Workspace<T>& w) {
    float* logR = w.logR.data();
    float* absE = w.absE.data();
    T* counts = w.counts.data();
    double* ref_inverse = w.ref_inverse.data();
    T* ref_counts = w.ref_counts.data();
    float* log_table = w.log_table.data();
    if constexpr (std::is_integral_v<T>) std::memset(log_table, 0xFF, kLogTableSize * sizeof(float));
    uint32_t count = 0;
    bool large_enough_logR = false;
    for (uint32_t k = 0; k < ref.num_present; ++k) {
        const uint32_t g = ref.present[k];
        const T c = x[g];
        if (is_absent(c)) continue;
        float absE_;
        if constexpr (std::is_integral_v<T>) {
            // Most counts are small: log2f(c * il) is taken once per count value and sample.
            const uint64_t u = static_cast<uint64_t>(c);  // a negative count falls outside the table
            float lc;
            if (u < kLogTableSize) {
                lc = log_table[u];
                if (std::bit_cast<uint32_t>(lc) == kUnfilled)
                    log_table[u] = lc = std::log2(static_cast<float>(c) * inverse_library_size);
            } else {
                lc = std::log2(static_cast<float>(c) * inverse_library_size);
            }
            absE_ = (lc + ref.log_normalized[g]) / 2.0f;
        } else {
            absE_ = average_log_expression(c, inverse_library_size, ref.log_normalized[g]);
        }
        if (!(absE_ > trims.A_cutoff)) continue;  // NaN is not kept either
        if constexpr (std::is_same_v<T, double>) {
            const float logR_ = log_ratio(c, ref.counts[g], inverse_relative_library_size_i);
            logR[count] = logR_;
            large_enough_logR |= std::fabs(static_cast<double>(logR_)) >= 1e-6;
        } else {
            ref_counts[count] = ref.counts[g];
        }
        absE[count] = absE_;
        counts[count] = c;
        ref_inverse[count] = ref.inverse_counts[g];
        ++count;
    }
    if constexpr (!std::is_same_v<T, double>) {
        // Log-ratios of the kept genes in three tight passes: the float32 arguments (vectorised),
        // log2f alone, and the threshold test (vectorised).
        const float irl = inverse_relative_library_size_i;
        for (uint32_t i = 0; i < count; ++i) logR[i] = log_ratio_argument(counts[i], ref_counts[i], irl);
        for (uint32_t i = 0; i < count; ++i) logR[i] = std::log2(logR[i]);
        for (uint32_t i = 0; i < count; ++i) large_enough_logR |= std::fabs(static_cast<double>(logR[i])) >= 1e-6;
    }
    if (!large_enough_logR) return 1.0f;

    // Trimming bounds; the window of ranks is [lo + 1, count - lo] (32-bit arithmetic).
    const float n = static_cast<float>(count);
    const uint32_t loL = truncate_to_u32(n * trims.logratio_trim);
    const uint32_t loS = truncate_to_u32(n * trims.sum_trim);
    uint8_t* inside = w.inside.data();
    std::fill(inside, inside + count, uint8_t{1});
    mark_window(logR, count, loL + 1u, count - loL, w.logR_rank.data(), w, inside);
    mark_window(absE, count, loS + 1u, count - loS, w.absE_rank.data(), w, inside);

    // Terms of the used genes first (independent, vectorisable), then the two sums in gene order.
    // An unused gene adds +0.0f, which leaves either sum unchanged: from +0 a float sum can never
    // reach -0 under round-to-nearest.
    const float total_inverse_library_size = inverse_library_size + ref.inverse_library_size;
    float* term = w.logR_rank.data();
    float* weight = w.absE_rank.data();
    for (uint32_t i = 0; i < count; ++i) {
        const float variance = static_cast<float>(ref_inverse[i] +
                                                  1.0 / static_cast<double>(counts[i]) -
                                                  static_cast<double>(total_inverse_library_size));
        const float wt = 1.0f / variance;
        const float tm = logR[i] / variance;
        term[i] = inside[i] ? tm : 0.0f;
        weight[i] = inside[i] ? wt : 0.0f;
    }
    float weighted_sum = 0.0f, total_weight = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        weighted_sum += term[i];
        total_weight += weight[i];
    }
    const float factor = std::pow(2.0f, weighted_sum / total_weight);
    return factor != factor ? 1.0f : factor;
}

}  // namespace olmar::selvane
