// Bounds checks and wrap-around of positions into one dimension of a matrix.
//
// Each loop runs over ranges of at most 8192 positions: a first vectorisable pass tells whether
// the range holds anything of interest, and only then is the exact position sought. The checks
// stop at the first out-of-bounds position; on a team the lowest such position wins, so results
// match the serial path for any thread count.
#include <cstdint>
#include <type_traits>

#include "kernel.hpp"
#include "registry.hpp"

namespace olmar::vemsora {

namespace {

// Signed positions: in bounds when -length <= p < length, the negation taken in the element type
// (wrapping, so a negative `length` admits nothing).
template <class I>
struct SignedBounds {
    using U = std::make_unsigned_t<I>;
    I lo, hi;
    explicit SignedBounds(I length) : lo(static_cast<I>(U(0) - static_cast<U>(length))), hi(length) {}
    bool out(I p) const { return p < lo || p >= hi; }
};

// p + length, wrapping in the element type.
template <class I>
inline I wrapped(I p, I length) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(static_cast<U>(p) + static_cast<U>(length));
}

template <class P>
bool check_bounds_only(In<P> x, uint32_t length, uint32_t num_threads) {
    const P* xs = x.data();
    const P len = length;
    const uint64_t n = static_cast<uint64_t>(x.size());
    const uint64_t f = scan_items(n, team_for(num_threads, n), Signals::off, [&](uint64_t b, uint64_t e) {
        bool any = false;
        for (uint64_t i = b; i < e; ++i) any |= xs[i] >= len;
        if (!any) return e;
        while (xs[b] < len) ++b;
        return b;
    });
    return f < n;
}

template <class I>
std::pair<bool, bool> check_bounds_and_negative_indices(In<I> x, Gen<I> length, uint32_t num_threads) {
    const I* xs = x.data();
    const SignedBounds<I> bd(length.value);
    const uint64_t n = static_cast<uint64_t>(x.size());
    FirstItem first_negative;
    const uint64_t f = scan_items(n, team_for(num_threads, n), Signals::off, [&](uint64_t b, uint64_t e) {
        bool any_out = false, any_negative = false;
        for (uint64_t i = b; i < e; ++i) {
            any_out |= bd.out(xs[i]);
            any_negative |= xs[i] < 0;
        }
        uint64_t stop = e;
        if (any_out) {
            stop = b;
            while (!bd.out(xs[stop])) ++stop;
        }
        if (any_negative)
            for (uint64_t i = b; i < stop; ++i)
                if (xs[i] < 0) {
                    first_negative.lower(i);
                    break;
                }
        return stop;
    });
    // Only negative positions before the first out-of-bounds one count, as on the serial path.
    return {f < n, first_negative.get() < f};
}

template <class I>
bool check_bounds_and_wrap_around(Out<I> x, Gen<I> length, uint32_t num_threads) {
    I* xs = x.data();
    const I len = length.value;
    const SignedBounds<I> bd(len);
    const uint64_t n = static_cast<uint64_t>(x.size());
    const uint64_t f = scan_items(n, team_for(num_threads, n), Signals::off, [&](uint64_t b, uint64_t e) {
        bool any_out = false;
        for (uint64_t i = b; i < e; ++i) any_out |= bd.out(xs[i]);
        uint64_t stop = e;
        if (any_out) {
            stop = b;
            while (!bd.out(xs[stop])) ++stop;
        }
        for (uint64_t i = b; i < stop; ++i) xs[i] = xs[i] < 0 ? wrapped(xs[i], len) : xs[i];
        return stop;
    });
    return f < n;
}

template <class I>
void wrap_around(Out<I> x, Gen<I> length, uint32_t num_threads) {
    I* xs = x.data();
    const I len = length.value;
    const uint64_t n = static_cast<uint64_t>(x.size());
    scan_items(n, team_for(num_threads, n), Signals::off, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) xs[i] = xs[i] < 0 ? wrapped(xs[i], len) : xs[i];
        return e;
    });
}

}  // namespace

void register_check_bounds_only(PyObject* m) {
    add_generic<[]<class P>() { return &check_bounds_only<P>; }, UnsignedPositionTypes>(
        m, "check_bounds_only", {"x", "length", "num_threads"}, {"x"});
}

void register_check_bounds_and_negative_indices(PyObject* m) {
    add_generic<[]<class I>() { return &check_bounds_and_negative_indices<I>; }, IndexTypes>(
        m, "check_bounds_and_negative_indices", {"x", "length", "num_threads"}, {"x"});
}

void register_check_bounds_and_wrap_around(PyObject* m) {
    add_generic<[]<class I>() { return &check_bounds_and_wrap_around<I>; }, IndexTypes>(
        m, "check_bounds_and_wrap_around", {"x", "length", "num_threads"}, {"x"});
}

void register_wrap_around(PyObject* m) {
    add_generic<[]<class I>() { return &wrap_around<I>; }, IndexTypes>(m, "wrap_around",
                                                                        {"x", "length", "num_threads"}, {"x"});
}

}  // namespace olmar::vemsora
