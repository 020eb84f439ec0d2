// Element-type conversion between the six element types.
//
// Integer to integer keeps the value modulo the output width; integer to floating point rounds to
// nearest; floating point to integer truncates toward zero. Values whose truncation does not fit
// the output type get the results of the x86-64 truncating instructions, written out here so that
// no conversion is undefined behaviour.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel.hpp"
#include "olmar/stream_store.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

namespace {

// Truncation to int64; NaN, the infinities and magnitudes of 2^63 or more give INT64_MIN.
template <class F>
inline int64_t truncate_i64(F v) {
    const double d = static_cast<double>(v);
    return (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? static_cast<int64_t>(d)
                                                                       : std::numeric_limits<int64_t>::min();
}

template <class D, class S>
inline D convert(S v) {
    if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>) {
        if constexpr (std::is_same_v<D, int32_t>) {
            const double d = static_cast<double>(v);
            return (d > -2147483649.0 && d < 2147483648.0) ? static_cast<int32_t>(d)
                                                           : std::numeric_limits<int32_t>::min();
        } else if constexpr (std::is_same_v<D, int64_t>) {
            return truncate_i64(v);
        } else if constexpr (std::is_same_v<D, uint32_t>) {
            return static_cast<uint32_t>(static_cast<uint64_t>(truncate_i64(v)));  // the low 32 bits
        } else {
            const double d = static_cast<double>(v);
            if (d >= 9223372036854775808.0)
                return d < 18446744073709551616.0
                           ? static_cast<uint64_t>(d - 9223372036854775808.0) + (uint64_t(1) << 63)
                           : uint64_t(1) << 63;
            return static_cast<uint64_t>(truncate_i64(v));
        }
    } else {
        // Integer to integer (modular since C++20), to floating point (round to nearest) and
        // between floating-point types (IEEE: out of range becomes infinity, NaN stays NaN).
        return static_cast<D>(v);
    }
}

// Converts n elements, in index order.
template <class D, class S>
inline void convert_block(const S* in, D* out, uint64_t n) {
    if constexpr (std::is_integral_v<S> && std::is_integral_v<D> && sizeof(S) == 8 && sizeof(D) == 4) {
        // Narrowing keeps the low half of each element: four at a time with one 128-bit shuffle,
        // which some cores run several times faster than a 256-bit lane-crossing permutation.
        uint64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(in + i));
            const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(in + i + 2));
            _mm_storeu_ps(reinterpret_cast<float*>(out + i), _mm_shuffle_ps(a, b, 0x88));
        }
        for (; i < n; ++i) out[i] = static_cast<D>(in[i]);
    } else {
        for (uint64_t i = 0; i < n; ++i) out[i] = convert<D>(in[i]);
    }
}

// Converts elements [b, e). With `stream`, the output goes out through a small staging buffer
// and non-temporal stores of whole lines, so that it does not first read what it overwrites.
template <class D, class S>
void convert_range(const S* in, D* out, uint64_t b, uint64_t e, bool stream) {
    if (!stream) return convert_block(in + b, out + b, e - b);
    // Up to the first line boundary of the output with plain stores, then whole staged pieces.
    const uint64_t misaligned = reinterpret_cast<uintptr_t>(out + b) & 63;
    const uint64_t lead = std::min<uint64_t>(e - b, misaligned ? (64 - misaligned) / sizeof(D) : 0);
    convert_block(in + b, out + b, lead);
    constexpr uint64_t piece = 4096 / sizeof(D);
    alignas(64) D staged[piece];
    for (uint64_t i = b + lead; i < e; i += piece) {
        const uint64_t m = std::min(piece, e - i);
        convert_block(in + i, staged, m);
        stream_copy(out + i, staged, m * sizeof(D));
    }
    stream_fence();
}

template <class S, class D>
void cast(In<S> input, Out<D> output, uint32_t num_threads) {
    const uint64_t n = static_cast<uint64_t>(input.size());
    require_length("output", output.size(), input.size());
    const S* in = input.data();
    D* out = output.data();
    if constexpr (sizeof(S) == sizeof(D) && std::is_floating_point_v<S> == std::is_floating_point_v<D>) {
        // Same width and kind: the bits are copied.
        auto copy = [=](uint64_t b, uint64_t e) {
            std::memcpy(out + b, in + b, (e - b) * sizeof(S));
        };
        if (num_threads == 1) return copy(0, n);
        GilRelease nogil;
        if (n == 0) return;
        const uint32_t shares = clamp_threads(resolve_default_threads(num_threads), n);
        run_shares(shares, [&](uint32_t s) {
            const Block blk = static_block(n, shares, s);
            copy(blk.begin, blk.end);
        });
    } else {
        const bool stream = streaming_pays(n * (sizeof(S) + sizeof(D)));
        if (num_threads == 1) return convert_range(in, out, 0, n, stream);
        GilRelease nogil;
        if (n == 0) return;
        // More shares than elements would only add empty blocks.
        const uint32_t shares = clamp_threads(resolve_default_threads(num_threads), n);
        run_shares(shares, [&](uint32_t s) {
            const Block blk = static_block(n, shares, s);
            convert_range(in, out, blk.begin, blk.end, stream);
        });
    }
}

}  // namespace

void register_cast(PyObject* m) {
    add_generic<[]<class S, class D>() { return &cast<S, D>; }, ValueTypes, ValueTypes>(
        m, "cast", {"input", "output", "num_threads"}, {"input", "output"});
}

}  // namespace olmar::vemsora
