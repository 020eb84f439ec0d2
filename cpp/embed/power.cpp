#include "power.hpp"

#include <initializer_list>

namespace olmar::embed::power {

#ifdef OLMAR_EMBED_INLINE_POW

namespace {

bool same(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// Every 131071st positive float from the smallest subnormal to infinity, against the library.
bool sweep(float y) {
    for (uint32_t u = 1; u < 0x7f800000u; u += 131071) {
        const float x = detail::float_of(u);
        if (!same(powf_lib_steps(x, y), lib_powf(x, y))) return false;
        if (!same(pow_to_float(x, y - 1.0f), lib_pow_to_float(x, y - 1.0f))) return false;
    }
    // four lanes at a time, each a different stretch of the floats
    alignas(16) float xs[4], out[4];
    for (uint32_t u = 1; u < 0x1fe00000u; u += 131071) {
        for (uint32_t j = 0; j < 4; ++j) xs[j] = detail::float_of(u + j * 0x1fe00000u);
        const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
        _mm_store_ps(out, powf_lib_steps4(_mm_load_ps(xs), y, all));
        for (uint32_t j = 0; j < 4; ++j)
            if (!same(out[j], lib_powf(xs[j], y))) return false;
        _mm_store_ps(out, pow_to_float4(_mm_load_ps(xs), y - 1.0f, all));
        for (uint32_t j = 0; j < 4; ++j)
            if (!same(out[j], lib_pow_to_float(xs[j], y - 1.0f))) return false;
    }
    return true;
}

}  // namespace

bool self_check() {
    // Exponents of the layouts' usual range and beyond, positive and negative.
    for (const float y : {0.895f, 1.0f, 0.5f, 2.0f, -0.7f, 12.5f})
        if (!sweep(y)) return false;
    return true;
}

#endif

}  // namespace olmar::embed::power
