// Vector forms of the C library's expf and logf for Harmony's per-element loops, giving the same
// bits as the library's own functions. On x86-64 with AVX2 and FMA the library evaluates both in
// double precision (a 32-entry table of 2^(i/32) with a cubic for expf, a 16-entry table with a
// quartic for logf, contracted to fused multiply-adds); the vector forms repeat those steps lane by
// lane, and lanes outside the tables' plain range (overflow, underflow, zero, subnormal, negative,
// infinite or NaN input) are handed to the library. Whether the two agree is checked once per process
// against the library itself; where they do not (another C library), every element goes to the
// library, so results never depend on which path ran.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define OLMAR_HARMONIZE_VMATH 1
#endif

namespace olmar::harmonize::vmath {

#ifdef OLMAR_HARMONIZE_VMATH

namespace detail {

struct ExpTable {
    // 2^(i/32) with i's share of the exponent taken out, so that adding k << 47 scales by 2^(k/32).
    uint64_t t[32];
    ExpTable() {
        for (int i = 0; i < 32; ++i) {
            const double v = static_cast<double>(exp2l(static_cast<long double>(i) / 32.0L));
            uint64_t u;
            std::memcpy(&u, &v, 8);
            t[i] = u - (static_cast<uint64_t>(i) << 47);
        }
    }
};
inline const ExpTable exp_table;

// Reciprocal centres of 16 subintervals of [0x1.66p-1, 0x1.66p0) and their logarithms.
alignas(64) inline const double log_invc[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,  0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1p+0,               0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};
alignas(64) inline const double log_logc[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c81p-3,   -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0p+0,                0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d22477p-3,   0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2};

// The same side by side, {1/c, log c} per subinterval: one 16-byte read per lane fetches both.
struct LogPairs {
    alignas(64) double v[32];
    LogPairs() {
        for (int i = 0; i < 16; ++i) {
            v[2 * i] = log_invc[i];
            v[2 * i + 1] = log_logc[i];
        }
    }
};
inline const LogPairs log_pairs;

// M groups of 4 lanes each, their steps interleaved so that the core always has independent work
// (each group's chain of dependent double-precision steps is long). Inputs must be in range.
template <int M>
inline void exp_groups(const __m128* x, __m128* out) {
    const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+0 * 32);
    const __m256d shift = _mm256_set1_pd(0x1.8p+52);
    const __m256d c0 = _mm256_set1_pd(0x1.c6af84b912394p-5 / 32 / 32 / 32);
    const __m256d c1 = _mm256_set1_pd(0x1.ebfce50fac4f3p-3 / 32 / 32);
    const __m256d c2 = _mm256_set1_pd(0x1.62e42ff0c52d6p-1 / 32);
    const uint64_t* tab = exp_table.t;
    __m256d xd[M], kd[M], r[M], s[M];
    __m256i ki[M];
    for (int m = 0; m < M; ++m) xd[m] = _mm256_cvtps_pd(x[m]);
    for (int m = 0; m < M; ++m) kd[m] = _mm256_add_pd(_mm256_mul_pd(inv_ln2_n, xd[m]), shift);
    for (int m = 0; m < M; ++m) ki[m] = _mm256_castpd_si256(kd[m]);
    for (int m = 0; m < M; ++m) kd[m] = _mm256_sub_pd(kd[m], shift);
    for (int m = 0; m < M; ++m) r[m] = _mm256_fmsub_pd(inv_ln2_n, xd[m], kd[m]);
    for (int m = 0; m < M; ++m) {
        // Table reads through general registers: a hardware gather is slower on many cores.
        const __m256i idx = _mm256_and_si256(ki[m], _mm256_set1_epi64x(31));
        const __m128i lo = _mm256_castsi256_si128(idx), hi = _mm256_extracti128_si256(idx, 1);
        const __m256i t = _mm256_set_epi64x(
            static_cast<long long>(tab[_mm_extract_epi64(hi, 1)]), static_cast<long long>(tab[_mm_cvtsi128_si64(hi)]),
            static_cast<long long>(tab[_mm_extract_epi64(lo, 1)]), static_cast<long long>(tab[_mm_cvtsi128_si64(lo)]));
        s[m] = _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki[m], 47)));
    }
    for (int m = 0; m < M; ++m) {
        const __m256d zz = _mm256_fmadd_pd(c0, r[m], c1);
        const __m256d r2 = _mm256_mul_pd(r[m], r[m]);
        const __m256d y = _mm256_fmadd_pd(zz, r2, _mm256_fmadd_pd(c2, r[m], _mm256_set1_pd(1.0)));
        out[m] = _mm256_cvtpd_ps(_mm256_mul_pd(y, s[m]));
    }
}

// The same for logf of M groups of 4 positive normal numbers (given as bits).
template <int M>
inline void log_groups(const __m128i* ix, __m128* out) {
    const __m256d ln2 = _mm256_set1_pd(0x1.62e42fefa39efp-1);
    const __m256d a0 = _mm256_set1_pd(-0x1.00ea348b88334p-2);
    const __m256d a1 = _mm256_set1_pd(0x1.5575b0be00b6ap-2);
    const __m256d a2 = _mm256_set1_pd(-0x1.ffffef20a4123p-2);
    __m256d r[M], y0[M];
    for (int m = 0; m < M; ++m) {
        const __m128i tmp = _mm_sub_epi32(ix[m], _mm_set1_epi32(0x3f330000));
        // The subinterval's number times 16: the byte offset of its pair.
        const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, 15), _mm_set1_epi32(15 << 4));
        const __m128i k = _mm_srai_epi32(tmp, 23);
        const __m128i iz = _mm_sub_epi32(ix[m], _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000u))));
        const char* pairs = reinterpret_cast<const char*>(log_pairs.v);
        auto pair = [&](uint32_t offset) { return _mm_load_pd(reinterpret_cast<const double*>(pairs + offset)); };
        const __m128d p0 = pair(static_cast<uint32_t>(_mm_cvtsi128_si32(i)));
        const __m128d p1 = pair(static_cast<uint32_t>(_mm_extract_epi32(i, 1)));
        const __m128d p2 = pair(static_cast<uint32_t>(_mm_extract_epi32(i, 2)));
        const __m128d p3 = pair(static_cast<uint32_t>(_mm_extract_epi32(i, 3)));
        const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);  // pairs 0, 2
        const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);  // pairs 1, 3
        const __m256d invc = _mm256_unpacklo_pd(a, b), logc = _mm256_unpackhi_pd(a, b);
        r[m] = _mm256_fmsub_pd(_mm256_cvtps_pd(_mm_castsi128_ps(iz)), invc, _mm256_set1_pd(1.0));
        y0[m] = _mm256_fmadd_pd(_mm256_cvtepi32_pd(k), ln2, logc);
    }
    for (int m = 0; m < M; ++m) {
        const __m256d r2 = _mm256_mul_pd(r[m], r[m]);
        __m256d y = _mm256_fmadd_pd(a1, r[m], a2);
        y = _mm256_fmadd_pd(a0, r2, y);
        y = _mm256_fmadd_pd(y, r2, _mm256_add_pd(y0[m], r[m]));
        out[m] = _mm256_cvtpd_ps(y);
    }
}

// Lanes that the vector forms cover: |x| < 88 (not NaN) for expf, positive normal numbers for logf.
inline int exp_lanes_ok(__m128 x) {
    const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    return _mm_movemask_ps(_mm_cmplt_ps(ax, _mm_set1_ps(88.0f)));
}
// ix - 0x00800000 (unsigned): below 0x7f000000 exactly for positive normal finite x.
inline __m128i log_lane_offset(__m128i ix) { return _mm_sub_epi32(ix, _mm_set1_epi32(0x00800000)); }
inline bool log_offsets_bad(__m128i off) {
    const __m128i limit = _mm_set1_epi32(0x7f000000 - 1);
    return !_mm_test_all_ones(_mm_cmpeq_epi32(_mm_max_epu32(off, limit), limit));
}

// expf of M groups of 4 lanes; the library takes all of them when a lane is out of range.
template <int M>
inline void exp_checked(__m128* x) {
    int ok = 0xf;
    for (int m = 0; m < M; ++m) ok &= exp_lanes_ok(x[m]);
    if (ok == 0xf) return exp_groups<M>(x, x);
    for (int m = 0; m < M; ++m) {
        alignas(16) float v[4];
        _mm_store_ps(v, x[m]);
        for (float& e : v) e = std::exp(e);
        x[m] = _mm_load_ps(v);
    }
}

// logf of M groups of 4 lanes, likewise.
template <int M>
inline void log_checked(const __m128* x, __m128* out) {
    __m128i ix[M];
    __m128i worst = _mm_setzero_si128();  // the largest offset of all lanes, one test for all
    for (int m = 0; m < M; ++m) {
        ix[m] = _mm_castps_si128(x[m]);
        worst = _mm_max_epu32(worst, log_lane_offset(ix[m]));
    }
    if (!log_offsets_bad(worst)) return log_groups<M>(ix, out);
    for (int m = 0; m < M; ++m) {
        alignas(16) float v[4];
        _mm_store_ps(v, x[m]);
        for (float& e : v) e = std::log(e);
        out[m] = _mm_load_ps(v);
    }
}

// Groups per step of the per-element loops.
inline constexpr int groups = 4;

bool self_check();

}  // namespace detail

// Whether the vector forms reproduce this process's library (checked once).
inline bool vector_ok() {
    static const bool ok = detail::self_check();
    return ok;
}

#else

inline bool vector_ok() { return false; }

#endif

// A loop over n elements in steps of `groups` x 4 lanes, then of 4 lanes, then one by one:
// vec_step<M>(k) handles M groups from k, scalar(k) one element.
template <class V, class S>
inline void by_steps(uint32_t n, bool vec, V&& vec_step, S&& scalar) {
    uint32_t k = 0;
#ifdef OLMAR_HARMONIZE_VMATH
    if (vec) {
        for (; k + 4 * detail::groups <= n; k += 4 * detail::groups) vec_step(std::integral_constant<int, detail::groups>{}, k);
        for (; k + 4 <= n; k += 4) vec_step(std::integral_constant<int, 1>{}, k);
    }
#endif
    (void)vec;
    (void)vec_step;
    for (; k < n; ++k) scalar(k);
}

// out[k] = expf((d[k] - 1) * scale).
inline void exp_shifted(const float* d, uint32_t n, float scale, float* out, bool vec) {
    by_steps(
        n, vec,
        [&](auto mc, uint32_t k) {
#ifdef OLMAR_HARMONIZE_VMATH
            constexpr int M = decltype(mc)::value;
            const __m128 s = _mm_set1_ps(scale), one = _mm_set1_ps(1.0f);
            __m128 x[M];
            for (int m = 0; m < M; ++m) x[m] = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(d + k + 4 * m), one), s);
            detail::exp_checked<M>(x);
            for (int m = 0; m < M; ++m) _mm_storeu_ps(out + k + 4 * m, x[m]);
#else
            (void)mc, (void)k;
#endif
        },
        [&](uint32_t k) { out[k] = std::exp((d[k] - 1.0f) * scale); });
}

// out[k] = expf(scale * d[k]) * f[k].
inline void exp_scaled_times(const float* d, uint32_t n, float scale, const float* f, float* out, bool vec) {
    by_steps(
        n, vec,
        [&](auto mc, uint32_t k) {
#ifdef OLMAR_HARMONIZE_VMATH
            constexpr int M = decltype(mc)::value;
            const __m128 s = _mm_set1_ps(scale);
            __m128 x[M];
            for (int m = 0; m < M; ++m) x[m] = _mm_mul_ps(s, _mm_loadu_ps(d + k + 4 * m));
            detail::exp_checked<M>(x);
            for (int m = 0; m < M; ++m) _mm_storeu_ps(out + k + 4 * m, _mm_mul_ps(x[m], _mm_loadu_ps(f + k + 4 * m)));
#else
            (void)mc, (void)k;
#endif
        },
        [&](uint32_t k) { out[k] = std::exp(scale * d[k]) * f[k]; });
}

// The objective's per-element terms: ke[k] = (1 - d[k]) * r[k], et[k] = logf(r[k]) * r[k].
inline void objective_terms(const float* r, const float* d, uint32_t n, float* ke, float* et, bool vec) {
    by_steps(
        n, vec,
        [&](auto mc, uint32_t k) {
#ifdef OLMAR_HARMONIZE_VMATH
            constexpr int M = decltype(mc)::value;
            const __m128 one = _mm_set1_ps(1.0f);
            __m128 rv[M], lg[M];
            for (int m = 0; m < M; ++m) {
                rv[m] = _mm_loadu_ps(r + k + 4 * m);
                _mm_storeu_ps(ke + k + 4 * m, _mm_mul_ps(_mm_sub_ps(one, _mm_loadu_ps(d + k + 4 * m)), rv[m]));
            }
            detail::log_checked<M>(rv, lg);
            for (int m = 0; m < M; ++m) _mm_storeu_ps(et + k + 4 * m, _mm_mul_ps(lg[m], rv[m]));
#else
            (void)mc, (void)k;
#endif
        },
        [&](uint32_t k) {
            ke[k] = (1.0f - d[k]) * r[k];
            et[k] = std::log(r[k]) * r[k];
        });
}

// Four rows' objective terms added to their running sums: for each row j, in ascending k,
// ke[j] += (1 - d[j][k]) * r[j][k] and et[j] += logf(r[j][k]) * r[j][k]. The vector form turns
// four columns of the four rows into four vectors with one lane per row, so that one vector
// addition advances all four sums by one term each, in the same order as one by one.
inline void objective_sums4(const float* const* r, const float* const* d, uint32_t n, float* ke, float* et,
                            bool vec) {
    uint32_t k = 0;
#ifdef OLMAR_HARMONIZE_VMATH
    if (vec && n >= 4) {
        const __m128 one = _mm_set1_ps(1.0f);
        __m128 kacc = _mm_loadu_ps(ke), eacc = _mm_loadu_ps(et);
        for (; k + 4 <= n; k += 4) {
            __m128 rv[4], dv[4], lg[4];
            for (int j = 0; j < 4; ++j) {
                rv[j] = _mm_loadu_ps(r[j] + k);
                dv[j] = _mm_loadu_ps(d[j] + k);
            }
            _MM_TRANSPOSE4_PS(rv[0], rv[1], rv[2], rv[3]);
            _MM_TRANSPOSE4_PS(dv[0], dv[1], dv[2], dv[3]);
            detail::log_checked<4>(rv, lg);
            for (int m = 0; m < 4; ++m) {
                kacc = _mm_add_ps(kacc, _mm_mul_ps(_mm_sub_ps(one, dv[m]), rv[m]));
                eacc = _mm_add_ps(eacc, _mm_mul_ps(lg[m], rv[m]));
            }
        }
        _mm_storeu_ps(ke, kacc);
        _mm_storeu_ps(et, eacc);
    }
#endif
    (void)vec;
    for (; k < n; ++k)
        for (int j = 0; j < 4; ++j) {
            ke[j] += (1.0f - d[j][k]) * r[j][k];
            et[j] += std::log(r[j][k]) * r[j][k];
        }
}

}  // namespace olmar::harmonize::vmath
