// The two powers of the UMAP edge loop, inlined, with the C library's results bit for bit:
//
// - powf(x, y): on x86-64 with AVX2 and FMA the library takes log2(x) from a 16-entry table and a
//   quintic in double precision, multiplies by y, and raises 2 to that with a 32-entry table and a
//   cubic (fused multiply-adds wherever a product meets a sum). `powf_lib_steps` repeats those steps.
// - (float)pow(x, y) for float x and y: the library's double result is within one unit of its last
//   place, so any value close enough to the exact power rounds to the same float unless the power
//   lies within a hair of a float rounding boundary. `pow_to_float` evaluates it to about 2^-40
//   and returns its rounding when the whole interval of 2^-32 around it rounds alike.
//
// Every input outside the plain range of the steps (zero, subnormal, infinite or NaN x, results
// near overflow or underflow, and the rare values near a rounding boundary) goes to the library.
// Whether the inline forms agree with this process's library is checked once (`inline_ok`); where
// they do not (another C library), every call goes to the library, so results never depend on
// which path ran.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#define OLMAR_EMBED_INLINE_POW 1
#include <immintrin.h>
#endif

namespace olmar::embed::power {

// Through pointers, so that the compiler's own evaluation never stands in for the library's.
inline float (*volatile lib_powf)(float, float) = ::powf;
inline double (*volatile lib_pow)(double, double) = ::pow;

inline float lib_pow_to_float(float x, float y) {
    return static_cast<float>(lib_pow(static_cast<double>(x), static_cast<double>(y)));
}

#ifdef OLMAR_EMBED_INLINE_POW

namespace detail {

inline uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}
inline uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return u;
}
inline float float_of(uint32_t u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}
inline double double_of(uint64_t u) {
    double x;
    std::memcpy(&x, &u, 8);
    return x;
}
inline double fma(double a, double b, double c) { return __builtin_fma(a, b, c); }

// Reciprocal centres of 16 subintervals of [0x1.66p-1, 0x1.66p0).
inline constexpr double kInvc16[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,  0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1p+0,               0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1};

// log2(1 + r) / 1 on the table's subintervals, highest power first.
inline constexpr double kLog2Poly[5] = {0x1.27616c9496e0bp-2, -0x1.71969a075c67ap-2, 0x1.ec70a6ca7baddp-2,
                                        -0x1.7154748bef6c8p-1, 0x1.71547652ab82bp0};
// 2^r on [-1/64, 1/64], highest power first (the constant 1 is implied).
inline constexpr double kExp2Poly[3] = {0x1.c6af84b912394p-5, 0x1.ebfce50fac4f3p-3, 0x1.62e42ff0c52d6p-1};
inline constexpr double kShift32 = 0x1.8p+52 / 32;  // adding it rounds to a multiple of 1/32

struct Tables {
    struct Entry {
        double invc, logc;
    };
    Entry powf_log2[16];     // the library's table: -log2(invc) rounded to double
    Entry fine_log2[128];    // finer, for the accurate power
    uint64_t exp2[32];       // 2^(i/32) with i's share of the exponent taken out
    Tables() {
        for (int i = 0; i < 16; ++i)
            powf_log2[i] = {kInvc16[i], static_cast<double>(-log2l(static_cast<long double>(kInvc16[i])))};
        // Centres of 128 subintervals of [0x1.66p-1, 0x1.66p0), split by the float's bits.
        for (uint32_t i = 0; i < 128; ++i) {
            const long double z0 = float_of(0x3f330000u + (i << 16)), z1 = float_of(0x3f330000u + ((i + 1) << 16));
            const double invc = static_cast<double>(2.0L / (z0 + z1));
            fine_log2[i] = {invc, static_cast<double>(-log2l(static_cast<long double>(invc)))};
        }
        for (int i = 0; i < 32; ++i) {
            const double v = static_cast<double>(exp2l(static_cast<long double>(i) / 32.0L));
            exp2[i] = bits(v) - (static_cast<uint64_t>(i) << 47);
        }
    }
};
inline const Tables tables;

}  // namespace detail

// powf(x, y) for y finite and nonzero (the caller checks y once).
inline float powf_lib_steps(float x, float y) {
    using namespace detail;
    const uint32_t ix = bits(x);
    if (ix - 0x00800000u >= 0x7f000000u) [[unlikely]]
        return lib_powf(x, y);  // zero, subnormal, negative, infinite or NaN
    const uint32_t tmp = ix - 0x3f330000u;
    const uint32_t i = (tmp >> 19) & 15;
    const uint32_t top = tmp & 0xff800000u;
    const int k = static_cast<int32_t>(top) >> 23;
    const auto& T = tables.powf_log2[i];
    const double z = static_cast<double>(float_of(ix - top));
    const double r = fma(z, T.invc, -1.0);
    const double y0 = T.logc + static_cast<double>(k);
    const double r2 = r * r;
    double l = fma(kLog2Poly[0], r, kLog2Poly[1]);
    const double p = fma(kLog2Poly[2], r, kLog2Poly[3]);
    const double r4 = r2 * r2;
    double q = fma(kLog2Poly[4], r, y0);
    q = fma(p, r2, q);
    l = fma(l, r4, q);
    const double ylogx = static_cast<double>(y) * l;
    if (((bits(ylogx) >> 47) & 0xffff) >= (bits(126.0) >> 47)) [[unlikely]]
        return lib_powf(x, y);  // near overflow or underflow
    double kd = ylogx + kShift32;
    const uint64_t ki = bits(kd);
    kd -= kShift32;
    const double rr = ylogx - kd;
    const double s = double_of(tables.exp2[ki % 32] + (ki << 47));
    const double zz = fma(kExp2Poly[0], rr, kExp2Poly[1]);
    const double rr2 = rr * rr;
    double e = fma(kExp2Poly[2], rr, 1.0);
    e = fma(zz, rr2, e);
    return static_cast<float>(e * s);
}

// (float)pow((double)x, (double)y) for |y| up to 2^16 (beyond, the bound on the error of
// y log2 x near x = 1 no longer holds).
inline float pow_to_float(float x, float y) {
    using namespace detail;
    const uint32_t ix = bits(x);
    if (ix - 0x00800000u >= 0x7f000000u) [[unlikely]]
        return lib_pow_to_float(x, y);
    const uint32_t tmp = ix - 0x3f330000u;
    const uint32_t i = (tmp >> 16) & 127;
    const uint32_t top = tmp & 0xff800000u;
    const int k = static_cast<int32_t>(top) >> 23;
    const auto& T = tables.fine_log2[i];
    const double z = static_cast<double>(float_of(ix - top));
    // |r| < 2^-8: the series of log2(1 + r) to r^6 leaves under 2^-56 out.
    const double r = fma(z, T.invc, -1.0);
    constexpr double L = 0x1.71547652b82fep0;  // 1 / ln 2
    double s6 = fma(-L / 6, r, L / 5);
    s6 = fma(s6, r, -L / 4);
    s6 = fma(s6, r, L / 3);
    s6 = fma(s6, r, -L / 2);
    s6 = fma(s6, r, L);
    const double l = (static_cast<double>(k) + T.logc) + s6 * r;
    const double t = static_cast<double>(y) * l;
    if (!(std::fabs(t) < 120.0)) [[unlikely]]
        return lib_pow_to_float(x, y);
    double kd = t + kShift32;
    const uint64_t ki = bits(kd);
    kd -= kShift32;
    const double rr = t - kd;  // |rr| <= 1/64: the series of 2^rr to rr^6 leaves about 2^-58 out
    constexpr double G = 0x1.62e42fefa39efp-1;  // ln 2
    double e = fma(G * G * G * G * G * G / 720, rr, G * G * G * G * G / 120);
    e = fma(e, rr, G * G * G * G / 24);
    e = fma(e, rr, G * G * G / 6);
    e = fma(e, rr, G * G / 2);
    e = fma(e, rr, G);
    e = fma(e, rr, 1.0);
    const double m = e * double_of(tables.exp2[ki % 32] + (ki << 47));
    const double slack = m * 0x1p-32;
    const float f = static_cast<float>(m - slack);
    if (f != static_cast<float>(m + slack)) [[unlikely]]
        return lib_pow_to_float(x, y);  // too near a float rounding boundary to tell
    return f;
}

namespace detail {

// The steps both 4-lane powers share: the table reduction of log2 x, the split of y log2 x into
// 32nds and a remainder, the scale 2^(ki/32) from the exponent table, and the library's answer
// for the lanes the inline steps do not cover.
struct LogLanes {
    __m256d r, logc, k;  // x = 2^k z, r = z invc - 1, log2 x = k + logc + log2(1 + r)
};
template <int Shift, int Mask>
inline LogLanes log_table_lanes(__m128i ix, const Tables::Entry* table) {
    const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(0x3f330000));
    const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, Shift), _mm_set1_epi32(Mask));
    const __m128i top = _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int>(0xff800000u)));
    const int ii[4] = {_mm_cvtsi128_si32(i), _mm_extract_epi32(i, 1), _mm_extract_epi32(i, 2), _mm_extract_epi32(i, 3)};
    const double* T = &table[0].invc;
    // {invc, logc} pairs of the 4 lanes, regrouped into one vector of each
    const __m256d e02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(T + 2 * ii[0])), _mm_load_pd(T + 2 * ii[2]), 1);
    const __m256d e13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(T + 2 * ii[1])), _mm_load_pd(T + 2 * ii[3]), 1);
    const __m256d invc = _mm256_unpacklo_pd(e02, e13);
    const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(ix, top)));
    return {_mm256_fmsub_pd(z, invc, _mm256_set1_pd(1.0)), _mm256_unpackhi_pd(e02, e13),
            _mm256_cvtepi32_pd(_mm_srai_epi32(top, 23))};
}

struct ExpLanes {
    __m256i ki;  // t rounded to 32nds, in the low bits of t + kShift32
    __m256d rr;  // t minus that
};
inline ExpLanes split_32nds(__m256d t) {
    const __m256d shift = _mm256_set1_pd(kShift32);
    __m256d kd = _mm256_add_pd(t, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    return {ki, _mm256_sub_pd(t, kd)};
}

// 2^(ki / 32) as doubles, from the exponent table.
inline __m256d exp2_scale(__m256i ki) {
    const __m256i j4 = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    const __m128i jlo = _mm256_castsi256_si128(j4), jhi = _mm256_extracti128_si256(j4, 1);
    const long long jj[4] = {_mm_cvtsi128_si64(jlo), _mm_extract_epi64(jlo, 1), _mm_cvtsi128_si64(jhi), _mm_extract_epi64(jhi, 1)};
    const uint64_t* E = tables.exp2;
    const __m256i t = _mm256_set_epi64x(static_cast<long long>(E[jj[3]]), static_cast<long long>(E[jj[2]]),
                                        static_cast<long long>(E[jj[1]]), static_cast<long long>(E[jj[0]]));
    return _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
}

// Lane bits of x that is not a positive normal number (below the least normal, above the
// greatest finite, or NaN), by two compares.
inline int not_positive_normal(__m128 x) {
    const __m128 low = _mm_cmp_ps(x, _mm_set1_ps(0x1p-126f), _CMP_NGE_UQ);
    const __m128 high = _mm_cmp_ps(x, _mm_set1_ps(0x1.fffffep127f), _CMP_NLE_UQ);
    return _mm_movemask_ps(_mm_or_ps(low, high));
}

// `out` with the lanes in `bad` replaced by lib(x[l], y).
template <class Lib>
inline __m128 library_lanes(__m128 out, __m128 x, float y, int bad, Lib lib) {
    if (!bad) [[likely]]
        return out;
    alignas(16) float o[4], xs[4];
    _mm_store_ps(o, out);
    _mm_store_ps(xs, x);
    for (int j = 0; j < 4; ++j)
        if ((bad >> j) & 1) o[j] = lib(xs[j], y);
    return _mm_load_ps(o);
}

}  // namespace detail

// The powers below take N groups of 4 lanes and run each step for every group before the next
// step: the steps of one group form a long chain of latencies, and a whole chain is more than the
// core looks ahead over, so the groups would otherwise run nearly one after the other.
#define OLMAR_EACH(g) _Pragma("GCC unroll 4") for (int g = 0; g < N; ++g)

// powf(x[l], y) for N groups of 4 lanes, with y finite and nonzero; lanes outside `active` give anything.
template <int N>
[[gnu::always_inline]] inline void powf_lib_steps4n(const __m128* x, float y, const __m128* active, __m128* out) {
    using namespace detail;
    const __m256d one = _mm256_set1_pd(1.0);
    LogLanes L[N];
    OLMAR_EACH(g) L[g] = log_table_lanes<19, 15>(_mm_castps_si128(x[g]), tables.powf_log2);
    __m256d r2[N], l[N], p[N], q[N];
    OLMAR_EACH(g) {
        r2[g] = _mm256_mul_pd(L[g].r, L[g].r);
        l[g] = _mm256_fmadd_pd(_mm256_set1_pd(kLog2Poly[0]), L[g].r, _mm256_set1_pd(kLog2Poly[1]));
        p[g] = _mm256_fmadd_pd(_mm256_set1_pd(kLog2Poly[2]), L[g].r, _mm256_set1_pd(kLog2Poly[3]));
        q[g] = _mm256_fmadd_pd(_mm256_set1_pd(kLog2Poly[4]), L[g].r, _mm256_add_pd(L[g].logc, L[g].k));
    }
    OLMAR_EACH(g) {
        const __m256d r4 = _mm256_mul_pd(r2[g], r2[g]);
        q[g] = _mm256_fmadd_pd(p[g], r2[g], q[g]);
        l[g] = _mm256_fmadd_pd(l[g], r4, q[g]);
    }
    __m256d ylogx[N];
    ExpLanes E[N];
    OLMAR_EACH(g) {
        ylogx[g] = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(y)), l[g]);
        E[g] = split_32nds(ylogx[g]);
    }
    __m256d s[N];
    OLMAR_EACH(g) s[g] = exp2_scale(E[g].ki);
    OLMAR_EACH(g) {
        const __m256d rr = E[g].rr;
        const __m256d zz = _mm256_fmadd_pd(_mm256_set1_pd(kExp2Poly[0]), rr, _mm256_set1_pd(kExp2Poly[1]));
        const __m256d rr2 = _mm256_mul_pd(rr, rr);
        __m256d e = _mm256_fmadd_pd(_mm256_set1_pd(kExp2Poly[2]), rr, one);
        e = _mm256_fmadd_pd(zz, rr2, e);
        out[g] = _mm256_cvtpd_ps(_mm256_mul_pd(e, s[g]));
    }
    // The library's lanes: x not a positive normal number, or |y log2 x| of 126 or more.
    OLMAR_EACH(g) {
        const __m256d big =
            _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), ylogx[g]), _mm256_set1_pd(126.0), _CMP_NLT_UQ);
        const int bad = (not_positive_normal(x[g]) | _mm256_movemask_pd(big)) & _mm_movemask_ps(active[g]);
        out[g] = library_lanes(out[g], x[g], y, bad, [](float a, float b) { return lib_powf(a, b); });
    }
}

inline __m128 powf_lib_steps4(__m128 x, float y, __m128 active) {
    __m128 out;
    powf_lib_steps4n<1>(&x, y, &active, &out);
    return out;
}

// (float)pow((double)x[l], (double)y) for N groups of 4 lanes; lanes outside `active` give anything.
template <int N>
[[gnu::always_inline]] inline void pow_to_float4n(const __m128* x, float y, const __m128* active, __m128* out) {
    using namespace detail;
    const __m256d one = _mm256_set1_pd(1.0);
    constexpr double L = 0x1.71547652b82fep0;
    constexpr double G = 0x1.62e42fefa39efp-1;
    LogLanes T[N];
    OLMAR_EACH(g) T[g] = log_table_lanes<16, 127>(_mm_castps_si128(x[g]), tables.fine_log2);
    __m256d s6[N];
    OLMAR_EACH(g) s6[g] = _mm256_fmadd_pd(_mm256_set1_pd(-L / 6), T[g].r, _mm256_set1_pd(L / 5));
    OLMAR_EACH(g) s6[g] = _mm256_fmadd_pd(s6[g], T[g].r, _mm256_set1_pd(-L / 4));
    OLMAR_EACH(g) s6[g] = _mm256_fmadd_pd(s6[g], T[g].r, _mm256_set1_pd(L / 3));
    OLMAR_EACH(g) s6[g] = _mm256_fmadd_pd(s6[g], T[g].r, _mm256_set1_pd(-L / 2));
    OLMAR_EACH(g) s6[g] = _mm256_fmadd_pd(s6[g], T[g].r, _mm256_set1_pd(L));
    __m256d t[N];
    ExpLanes E[N];
    OLMAR_EACH(g) {
        const __m256d l = _mm256_add_pd(_mm256_add_pd(T[g].k, T[g].logc), _mm256_mul_pd(s6[g], T[g].r));
        t[g] = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(y)), l);
        E[g] = split_32nds(t[g]);
    }
    __m256d sc[N];
    OLMAR_EACH(g) sc[g] = exp2_scale(E[g].ki);
    __m256d e[N];
    OLMAR_EACH(g) {
        e[g] = _mm256_fmadd_pd(_mm256_set1_pd(G * G * G * G * G * G / 720), E[g].rr,
                               _mm256_set1_pd(G * G * G * G * G / 120));
    }
    OLMAR_EACH(g) e[g] = _mm256_fmadd_pd(e[g], E[g].rr, _mm256_set1_pd(G * G * G * G / 24));
    OLMAR_EACH(g) e[g] = _mm256_fmadd_pd(e[g], E[g].rr, _mm256_set1_pd(G * G * G / 6));
    OLMAR_EACH(g) e[g] = _mm256_fmadd_pd(e[g], E[g].rr, _mm256_set1_pd(G * G / 2));
    OLMAR_EACH(g) e[g] = _mm256_fmadd_pd(e[g], E[g].rr, _mm256_set1_pd(G));
    OLMAR_EACH(g) e[g] = _mm256_fmadd_pd(e[g], E[g].rr, one);
    OLMAR_EACH(g) {
        const __m256d m = _mm256_mul_pd(e[g], sc[g]);
        const __m256d slack = _mm256_mul_pd(m, _mm256_set1_pd(0x1p-32));
        out[g] = _mm256_cvtpd_ps(_mm256_sub_pd(m, slack));
        const __m128 upper = _mm256_cvtpd_ps(_mm256_add_pd(m, slack));
        // The library's lanes: x not a positive normal number, |t| of 120 or more (or NaN), or a
        // power too near a float rounding boundary.
        const __m256d in_range =
            _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), t[g]), _mm256_set1_pd(120.0), _CMP_LT_OQ);
        const int bad = (not_positive_normal(x[g]) | (~_mm256_movemask_pd(in_range) & 15) |
                         _mm_movemask_ps(_mm_cmp_ps(out[g], upper, _CMP_NEQ_UQ))) &
                        _mm_movemask_ps(active[g]);
        out[g] = library_lanes(out[g], x[g], y, bad, lib_pow_to_float);
    }
}

inline __m128 pow_to_float4(__m128 x, float y, __m128 active) {
    __m128 out;
    pow_to_float4n<1>(&x, y, &active, &out);
    return out;
}

#undef OLMAR_EACH

bool self_check();

// Whether the inline forms reproduce this process's library (checked once).
inline bool inline_ok() {
    static const bool ok = self_check();
    return ok;
}

#else

inline bool inline_ok() { return false; }
inline float powf_lib_steps(float x, float y) { return lib_powf(x, y); }
inline float pow_to_float(float x, float y) { return lib_pow_to_float(x, y); }

#endif

}  // namespace olmar::embed::power
