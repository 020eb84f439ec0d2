// Python-visible bin counts: `bin_count` (uint32 counts) and `weighted_bin_count` (counts of the
// weights' type), type-generic over the label type (and the weight type).
#include "olmar/olmar.hpp"

#include "bin_count.hpp"
#include "exports.hpp"

namespace olmar::quotrel {

namespace {

// Gate handed to bins::bin_count: the interpreter lock is released only while fn runs, and
// bin_count calls the gate only when it uses a thread team.
struct ReleaseGil {
    template <class F>
    void operator()(F&& fn) const {
        GilRelease nogil;
        fn();
    }
};

template <class I, class W, class C>
void count_or_raise(const I* arr, const W* weights, C* counts, int64_t length, int64_t num_bins, uint32_t num_threads) {
    const uint64_t L = static_cast<uint64_t>(length), B = static_cast<uint64_t>(num_bins);
    const uint64_t bad = bins::bin_count(arr, weights, counts, L, B, num_threads, ReleaseGil{});
    // bins::bin_count returns L when every label is below B, else the first bad position, so bad <
    // L means a ValueError naming that position and its label.
    if (bad < L) raise_value_error("%s", bins::invalid_label_message(arr, bad, B).c_str());
}

template <class I>
void bin_count(In<I> arr, FixedOut<uint32_t> counts, uint32_t num_threads) {
    // A null pointer typed const void* makes W void, so count_range adds one per label instead of
    // a weight.
    count_or_raise(arr.data(), static_cast<const void*>(nullptr), counts.data(), arr.size(), counts.size(),
                   num_threads);
}

template <class I, class V>
void weighted_bin_count(In<I> arr, In<V> weights, Out<V> counts, uint32_t num_threads) {
    // count_range reads weights[i] for every label position i, so both arrays must be the same
    // length.
    require_length("weights", weights.size(), arr.size());
    count_or_raise(arr.data(), weights.data(), counts.data(), arr.size(), counts.size(), num_threads);
}

}  // namespace

void add_bin_count(PyObject* m) {
    // One instantiation per label type in IntegerTypes.
    add_generic<[]<class I>() { return &bin_count<I>; }, IntegerTypes>(m, "bin_count", {"arr", "counts", "num_threads"},
                                                                       {"arr"});
}

void add_weighted_bin_count(PyObject* m) {
    // One instantiation per pair of label type and value type; counts takes the weights' type V.
    add_generic<[]<class I, class V>() { return &weighted_bin_count<I, V>; }, IntegerTypes, ValueTypes>(
        m, "weighted_bin_count", {"arr", "weights", "counts", "num_threads"}, {"arr", "weights"});
}

}  // namespace olmar::quotrel
