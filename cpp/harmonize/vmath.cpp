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

// Inputs `from`..`to` (bit patterns, `step` apart) checked against the library, 4 x `groups` lanes
// at a time through both widths the loops use.
template <class V, class L>
bool sweep(uint32_t from, uint32_t to, uint32_t step, V vec, L lib) {
    constexpr int G = groups;
    alignas(16) float in[4 * G], out[4 * G];
    for (uint64_t u = from; u + 4 * G * step <= to; u += 4 * G * step) {
        for (int j = 0; j < 4 * G; ++j) {
            const uint32_t bits = static_cast<uint32_t>(u + j * step);
            std::memcpy(&in[j], &bits, 4);
        }
        __m128 x[G];
        for (int m = 0; m < G; ++m) x[m] = _mm_load_ps(in + 4 * m);
        vec(std::integral_constant<int, G>{}, x);
        for (int m = 0; m < G; ++m) _mm_store_ps(out + 4 * m, x[m]);
        for (int j = 0; j < 4 * G; ++j)
            if (!same(out[j], lib(in[j]))) return false;
        x[0] = _mm_load_ps(in);
        vec(std::integral_constant<int, 1>{}, x);
        _mm_store_ps(out, x[0]);
        for (int j = 0; j < 4; ++j)
            if (!same(out[j], lib(in[j]))) return false;
    }
    return true;
}
}  // namespace

bool self_check() {
    auto e = [](auto mc, __m128* x) { exp_checked<decltype(mc)::value>(x); };
    auto l = [](auto mc, __m128* x) { log_checked<decltype(mc)::value>(x, x); };
    auto le = [](float x) { return lib_expf(x); };
    auto ll = [](float x) { return lib_logf(x); };
    // Inputs that tell the ways of evaluating the reduction apart, then sweeps over both signs of
    // the exponential's range and over all positive normal numbers for the logarithm.
    static_assert(groups >= 2);
    alignas(16) const float hard[8] = {0x1.04845ep+5f, -0x1.f8cbb2p+5f, 1.0f, -1.0f, 0.5f, 20.0f, -20.0f, 0.0f};
    __m128 x[2] = {_mm_load_ps(hard), _mm_load_ps(hard + 4)};
    exp_checked<2>(x);
    alignas(16) float out[8];
    _mm_store_ps(out, x[0]);
    _mm_store_ps(out + 4, x[1]);
    for (int j = 0; j < 8; ++j)
        if (!same(out[j], le(hard[j]))) return false;
    return sweep(0x00000000u, 0x42b00000u, 4099, e, le) && sweep(0x80000000u, 0xc2b00000u, 4099, e, le) &&
           sweep(0x00800000u, 0x7f800000u, 4111, l, ll);
}

#endif

}  // namespace olmar::harmonize::vmath::detail
