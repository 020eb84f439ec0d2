#include "vmath.hpp"

namespace olmar::harmonize::vmath::detail {

#ifdef OLMAR_HARMONIZE_VMATH

namespace {
// Through pointers, so that the compiler's own evaluation never stands in for the library's.
float (*volatile lib_expf)(float) = expf;
float (*volatile lib_logf)(float) = logf;

bool same(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// Lanes of the same call checked against the library one by one; `from`..`to` are bit patterns.
template <class V, class L>
bool sweep(uint32_t from, uint32_t to, uint32_t step, V vec, L lib) {
    alignas(32) float in[8], out[8];
    for (uint64_t u = from; u + 8 * step <= to; u += 8 * step) {
        for (int j = 0; j < 8; ++j) {
            const uint32_t bits = static_cast<uint32_t>(u + j * step);
            std::memcpy(&in[j], &bits, 4);
        }
        _mm256_store_ps(out, vec(_mm256_load_ps(in)));
        for (int j = 0; j < 8; ++j)
            if (!same(out[j], lib(in[j]))) return false;
    }
    return true;
}
}  // namespace

bool self_check() {
    auto e = [](__m256 x) { return exp8_checked(x); };
    auto l = [](__m256 x) { return log8_checked(x); };
    auto le = [](float x) { return lib_expf(x); };
    auto ll = [](float x) { return lib_logf(x); };
    // Inputs that tell the ways of evaluating the reduction apart, then sweeps over both signs of
    // the exponential's range and over all positive normal numbers for the logarithm.
    alignas(32) const float hard[8] = {0x1.04845ep+5f, -0x1.f8cbb2p+5f, 1.0f, -1.0f, 0.5f, 20.0f, -20.0f, 0.0f};
    alignas(32) float out[8];
    _mm256_store_ps(out, exp8_checked(_mm256_load_ps(hard)));
    for (int j = 0; j < 8; ++j)
        if (!same(out[j], le(hard[j]))) return false;
    return sweep(0x00000000u, 0x42b00000u, 4099, e, le) && sweep(0x80000000u, 0xc2b00000u, 4099, e, le) &&
           sweep(0x00800000u, 0x7f800000u, 4111, l, ll);
}

#endif

}  // namespace olmar::harmonize::vmath::detail
