// Log tail probabilities of the binomial distribution, in double precision: ln P(X > k) for
// X ~ Binomial(n, p). Plain C++ (no Python). The operation order of every formula is part of the
// result (S is compared bit for bit between builds and thread counts), so nothing here may be
// reassociated; the build never contracts to fused multiply-adds.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace olmar::doublets::binomial {

inline constexpr double inv_sqrt_pi = 0.5641895835477563;   // 1 / sqrt(pi)
inline constexpr double inv_sqrt_2 = 0.7071067811865476;    // 1 / sqrt(2)
inline constexpr double log_half = -0.6931471805599453;     // ln(1/2)
inline constexpr double log_sqrt_2pi = 0.9189385332046728;  // ln(sqrt(2 pi))

// Asymptotic (Stirling) series of ln Gamma for 13 <= x < 1000.
inline constexpr double lgam_A[5] = {8.11614167470508450300E-4, -5.95061904284301438324E-4,
                                     7.93650340457716943945E-4, -2.77777777730099687205E-3,
                                     8.33333333333331927722E-2};
// Rational approximation of ln Gamma(2 + t) / t on [0, 1): numerator B, denominator C (leading 1).
inline constexpr double lgam_B[6] = {-1.37825152569120859100E3, -3.88016315134637840924E4,
                                     -3.31612992738871184744E5, -1.16237097492762307383E6,
                                     -1.72173700820839662146E6, -8.53555664245765465627E5};
inline constexpr double lgam_C[6] = {-3.51815701436523470549E2, -1.70642106651881159223E4,
                                     -2.20528590553854454839E5, -1.13948449138429474553E6,
                                     -2.53252307177582951285E6, -2.01889141433532773231E6};

// Series of ln erfc(x) near 0 in powers of y = x / sqrt(pi), highest power (y^13) first.
inline constexpr double erfc_series[14] = {
    0.00048204,           -0.00142906,          0.0013200243174,      0.0009461589032,
    -0.0045563339802,     0.00556964649138,     0.00125993961762116,  -0.01621575378835404,
    0.02629651521057465,  -0.001829764677455021, -0.09439510239319526, 0.28613578213673563,
    1.0,                  1.0};

// ln Gamma(x) for x >= 1 (called with whole numbers).
inline double log_gamma(double x) {
    if (x >= 13.0) {
        const double q = std::log(x) * (x - 0.5) - x + log_sqrt_2pi;
        if (x > 1e8) return q;
        const double x2 = x * x;
        if (x >= 1000.0) return q + ((0.0007936507936507937 / x2 - 0.002777777777777778) / x2 + 0.08333333333333333) / x;
        return q + ((((lgam_A[0] / x2 + lgam_A[1]) / x2 + lgam_A[2]) / x2 + lgam_A[3]) / x2 + lgam_A[4]) / x;
    }
    double z = 1.0, s = 0.0, u = x;
    while (u >= 3.0) {
        s -= 1.0;
        u = x + s;
        z *= u;
    }
    while (u < 2.0) {
        z /= u;
        s += 1.0;
        u = x + s;
    }
    if (u == 2.0) return std::log(std::fabs(z));
    const double t = x + s - 2.0;
    const double b = ((((lgam_B[0] * t + lgam_B[1]) * t + lgam_B[2]) * t + lgam_B[3]) * t + lgam_B[4]) * t + lgam_B[5];
    const double c =
        (((((t + lgam_C[0]) * t + lgam_C[1]) * t + lgam_C[2]) * t + lgam_C[3]) * t + lgam_C[4]) * t + lgam_C[5];
    return std::log(std::fabs(z)) + (t * b) / c;
}

// ln erfc(x) for any x: a series near 0, the C library in between, a rational form beyond 8 where
// erfc itself underflows.
inline double log_erfc(double x) {
    if (x * x < 0.02460783300575925) {
        const double y = x * inv_sqrt_pi;
        double acc = erfc_series[0];
        for (int i = 1; i < 14; ++i) acc = acc * y + erfc_series[i];
        return acc * y * -2.0;
    }
    if (!(x > 8.0)) return std::log(std::erfc(x));  // also NaN
    const double r = ((((0.5641895835477551 * x + 1.2753666447299659) * x + 5.019049726784267) * x + 6.160209853109631) *
                          x +
                      7.409740605964742) *
                         x +
                     2.978865626393993;
    const double q = (((((x + 2.260528520767327) * x + 9.396034016235054) * x + 12.048951927855128) * x +
                       17.081440747466004) *
                          x +
                      9.608965327192788) *
                         x +
                     3.3690752069827528;
    return std::log(r / q) - x * x;
}

// ln P(X = k); k + 1, n - k and n - k + 1 in unsigned 32-bit arithmetic; lg = ln Gamma(n + 1).
inline double log_binomial_pmf(uint32_t k, uint32_t n, double log_p, double log_q, double lg) {
    return (((lg - log_gamma(static_cast<double>(k + 1u))) - log_gamma(static_cast<double>(n - k + 1u))) +
            static_cast<double>(k) * log_p) +
           static_cast<double>(n - k) * log_q;
}

// ln P(X > k) for X ~ Binomial(n, p).
inline double log_binomial_sf(uint32_t k, uint32_t n, double p) {
    const double nd = static_cast<double>(n);
    // Degenerate rates: X is 0 (p = 0) or n (p = 1) with certainty. The general formulas would
    // form -inf - -inf here; the tail is exactly 1 or 0.
    if (p <= 0.0) return -std::numeric_limits<double>::infinity();
    if (p >= 1.0) return k < n ? 0.0 : -std::numeric_limits<double>::infinity();
    const double np = nd * p;
    if (np > 10.0 && (1.0 - p) * nd > 10.0) {
        const double z = ((static_cast<double>(k) + 0.5) - np) / std::sqrt((1.0 - p) * np) * inv_sqrt_2;
        return log_erfc(z) + log_half;
    }
    const double log_p = std::log(p);
    const double log_q = std::log1p(-p);
    const double lg = log_gamma(nd + 1.0);
    // (n + 1) p < 2^32 for p < 1, so the mode estimate converts without overflow.
    const uint32_t h = static_cast<uint32_t>(std::floor((nd + 1.0) * p));
    const uint32_t r = h > k ? h : k + 1u;
    const double l = log_binomial_pmf(r, n, log_p, log_q, lg);
    double sum = 0.0;
    for (uint64_t i = uint64_t{k} + 1; i <= n; ++i) {
        const double di = static_cast<double>(i);
        const double t = std::exp(((((lg - log_gamma(di + 1.0)) - log_gamma(static_cast<double>(n - i) + 1.0)) +
                                    di * log_p) +
                                   static_cast<double>(n - i) * log_q) -
                                  l);
        sum += t;
        // Past the reference term the terms only fall (it is at or beyond the mode), and the sum
        // is at least 1. A term below 2^-60 of the sum is under half an ulp of it by a wide margin,
        // so neither it nor any later, smaller term can change the sum: stopping leaves every bit.
        if (i > r && t < sum * 0x1p-60) break;
    }
    return std::log(sum) + l;
}

}  // namespace olmar::doublets::binomial
