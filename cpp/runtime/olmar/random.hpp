// Seeded random streams: PCG32 (64-bit LCG state, XSH-RR output). A stream is one caller-owned
// 64-bit word; quotrel exports these through its table, and a hot loop may inline them: same draws.
#pragma once
#include <cmath>
#include <cstdint>

namespace olmar::pcg {

inline constexpr uint64_t multiplier = 0x5851f42d4c957f2dULL;
inline constexpr uint64_t increment = 0x14057b7ef767814fULL;
// increment * multiplier + increment: seeding from state 0 is step, add seed, step.
inline constexpr uint64_t seed_addend = 0x1a08ee1184ba6d32ULL;
static_assert(increment * multiplier + increment == seed_addend);

inline uint64_t seed(uint64_t s) { return s * multiplier + seed_addend; }

inline uint32_t next(uint64_t* state) {
    const uint64_t old = *state;
    *state = old * multiplier + increment;
    const uint32_t x = static_cast<uint32_t>((old >> 45) ^ (old >> 27));
    const uint32_t r = static_cast<uint32_t>(old >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

// Uniform in [0, n) by multiply and reject; n = 0 yields 0 after one draw.
inline uint32_t bounded(uint32_t n, uint64_t* state) {
    uint64_t m = static_cast<uint64_t>(next(state)) * n;
    if (static_cast<uint32_t>(m) < n) {
        const uint32_t threshold = (0u - n) % n;
        while (static_cast<uint32_t>(m) < threshold) m = static_cast<uint64_t>(next(state)) * n;
    }
    return static_cast<uint32_t>(m >> 32);
}

// In [0, 1]: the draw rounded to float, times 2^-32 (draws from 2^32 - 128 up give exactly 1).
inline float uniform(uint64_t* state) { return static_cast<float>(next(state)) * 0x1p-32f; }

// Cosine branch of Box-Muller; u1 = 0 (only draw 0) is redrawn.
inline float normal(uint64_t* state) {
    float u1;
    do u1 = uniform(state);
    while (u1 == 0.0f);
    const float u2 = uniform(state);
    const float radius = std::sqrt(std::log(u1) * -2.0f);
    const float angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return radius * std::cos(angle);
}

}  // namespace olmar::pcg
