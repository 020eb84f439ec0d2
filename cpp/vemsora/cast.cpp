// Element-type conversion between the six element types.
//
// Integer to integer keeps the value modulo the output width; integer to floating point rounds to
// nearest; floating point to integer truncates toward zero. Values whose truncation does not fit
// the output type get the results of the x86-64 truncating instructions, written out here so that
// no conversion is undefined behaviour.
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel.hpp"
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
        auto convert_range = [=](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) out[i] = convert<D>(in[i]);
        };
        if (num_threads == 1) return convert_range(0, n);
        GilRelease nogil;
        if (n == 0) return;
        // More shares than elements would only add empty blocks.
        const uint32_t shares = clamp_threads(resolve_default_threads(num_threads), n);
        run_shares(shares, [&](uint32_t s) {
            const Block blk = static_block(n, shares, s);
            convert_range(blk.begin, blk.end);
        });
    }
}

}  // namespace

void register_cast(PyObject* m) {
    add_generic<[]<class S, class D>() { return &cast<S, D>; }, ValueTypes, ValueTypes>(
        m, "cast", {"input", "output", "num_threads"}, {"input", "output"});
}

}  // namespace olmar::vemsora
