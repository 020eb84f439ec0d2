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

inline __m128 exp4(__m128 x) {
    const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+0 * 32);
    const __m256d shift = _mm256_set1_pd(0x1.8p+52);
    const __m256d c0 = _mm256_set1_pd(0x1.c6af84b912394p-5 / 32 / 32 / 32);
    const __m256d c1 = _mm256_set1_pd(0x1.ebfce50fac4f3p-3 / 32 / 32);
    const __m256d c2 = _mm256_set1_pd(0x1.62e42ff0c52d6p-1 / 32);
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d z = _mm256_mul_pd(inv_ln2_n, xd);
    __m256d kd = _mm256_add_pd(z, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
    const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    // Table reads through memory: a hardware gather is slower than four loads on many cores.
    alignas(32) int64_t ii[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ii), idx);
    const uint64_t* tab = exp_table.t;
    __m256i t = _mm256_set_epi64x(static_cast<long long>(tab[ii[3]]), static_cast<long long>(tab[ii[2]]),
                                  static_cast<long long>(tab[ii[1]]), static_cast<long long>(tab[ii[0]]));
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d zz = _mm256_fmadd_pd(c0, r, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(c2, r, _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(zz, r2, y);
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

inline __m128 log4(__m128i ix) {
    const __m256d ln2 = _mm256_set1_pd(0x1.62e42fefa39efp-1);
    const __m256d a0 = _mm256_set1_pd(-0x1.00ea348b88334p-2);
    const __m256d a1 = _mm256_set1_pd(0x1.5575b0be00b6ap-2);
    const __m256d a2 = _mm256_set1_pd(-0x1.ffffef20a4123p-2);
    const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(0x3f330000));
    const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, 19), _mm_set1_epi32(15));
    const __m128i k = _mm_srai_epi32(tmp, 23);
    const __m128i iz = _mm_sub_epi32(ix, _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000u))));
    alignas(16) int32_t ii[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ii), i);
    const __m256d invc = _mm256_set_pd(log_invc[ii[3]], log_invc[ii[2]], log_invc[ii[1]], log_invc[ii[0]]);
    const __m256d logc = _mm256_set_pd(log_logc[ii[3]], log_logc[ii[2]], log_logc[ii[1]], log_logc[ii[0]]);
    const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));
    const __m256d r = _mm256_fmsub_pd(z, invc, _mm256_set1_pd(1.0));
    const __m256d y0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(k), ln2, logc);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(a1, r, a2);
    y = _mm256_fmadd_pd(a0, r2, y);
    y = _mm256_fmadd_pd(y, r2, _mm256_add_pd(y0, r));
    return _mm256_cvtpd_ps(y);
}

// The C library's function on each of 8 lanes, for the vectors the fast forms do not cover.
template <class F>
inline __m256 each_lane(__m256 x, F&& f) {
    alignas(32) float v[8];
    _mm256_store_ps(v, x);
    for (float& e : v) e = f(e);
    return _mm256_load_ps(v);
}

// expf of 8 lanes; the library takes the vector when a lane is outside |x| < 88 (or NaN).
inline __m256 exp8_checked(__m256 x) {
    const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 in_range = _mm256_cmp_ps(ax, _mm256_set1_ps(88.0f), _CMP_LT_OQ);
    if (_mm256_movemask_ps(in_range) != 0xff) return each_lane(x, [](float e) { return std::exp(e); });
    const __m128 lo = exp4(_mm256_castps256_ps128(x));
    const __m128 hi = exp4(_mm256_extractf128_ps(x, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// logf of 8 lanes; the library takes the vector unless every lane is a positive normal number.
inline __m256 log8_checked(__m256 x) {
    const __m256i ix = _mm256_castps_si256(x);
    // ix - 0x00800000 < 0x7f000000 (unsigned) for positive normal finite x.
    const __m256i off = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x00800000));
    const __m256i bad = _mm256_cmpgt_epi32(_mm256_xor_si256(off, _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                                           _mm256_set1_epi32(static_cast<int>(0x7f000000u ^ 0x80000000u) - 1));
    if (!_mm256_testz_si256(bad, bad)) return each_lane(x, [](float e) { return std::log(e); });
    const __m128 lo = log4(_mm256_castsi256_si128(ix));
    const __m128 hi = log4(_mm256_extracti128_si256(ix, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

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

// out[k] = expf((d[k] - 1) * scale).
inline void exp_shifted(const float* d, uint32_t n, float scale, float* out, bool vec) {
    uint32_t k = 0;
#ifdef OLMAR_HARMONIZE_VMATH
    if (vec) {
        const __m256 s = _mm256_set1_ps(scale), one = _mm256_set1_ps(1.0f);
        for (; k + 8 <= n; k += 8)
            _mm256_storeu_ps(out + k, detail::exp8_checked(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(d + k), one), s)));
    }
#endif
    (void)vec;
    for (; k < n; ++k) out[k] = std::exp((d[k] - 1.0f) * scale);
}

// out[k] = expf(scale * d[k]) * f[k].
inline void exp_scaled_times(const float* d, uint32_t n, float scale, const float* f, float* out, bool vec) {
    uint32_t k = 0;
#ifdef OLMAR_HARMONIZE_VMATH
    if (vec) {
        const __m256 s = _mm256_set1_ps(scale);
        for (; k + 8 <= n; k += 8)
            _mm256_storeu_ps(out + k, _mm256_mul_ps(detail::exp8_checked(_mm256_mul_ps(s, _mm256_loadu_ps(d + k))),
                                                    _mm256_loadu_ps(f + k)));
    }
#endif
    (void)vec;
    for (; k < n; ++k) out[k] = std::exp(scale * d[k]) * f[k];
}

// The objective's per-element terms: ke[k] = (1 - d[k]) * r[k], et[k] = logf(r[k]) * r[k].
inline void objective_terms(const float* r, const float* d, uint32_t n, float* ke, float* et, bool vec) {
    uint32_t k = 0;
#ifdef OLMAR_HARMONIZE_VMATH
    if (vec) {
        const __m256 one = _mm256_set1_ps(1.0f);
        for (; k + 8 <= n; k += 8) {
            const __m256 rv = _mm256_loadu_ps(r + k);
            _mm256_storeu_ps(ke + k, _mm256_mul_ps(_mm256_sub_ps(one, _mm256_loadu_ps(d + k)), rv));
            _mm256_storeu_ps(et + k, _mm256_mul_ps(detail::log8_checked(rv), rv));
        }
    }
#endif
    (void)vec;
    for (; k < n; ++k) {
        ke[k] = (1.0f - d[k]) * r[k];
        et[k] = std::log(r[k]) * r[k];
    }
}

}  // namespace olmar::harmonize::vmath
