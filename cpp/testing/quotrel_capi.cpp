// A test-only module: binds all of quotrel's exported C functions as an importer does (two-pass
// Binder) and wraps each in a small Python function. The wrappers check sizes themselves so that
// a wrong test cannot write outside an array; the C functions are called exactly as bound.
#include <cstring>
#include <string>

#include "olmar/olmar.hpp"

namespace olmar::quotrel_capi {

namespace {

// Every pointer is null until bind() in exec_quotrel_capi, and the wrappers call them without
// checking.
capi::norm_fn norm_ptr = nullptr;
capi::random_float_fn random_normal_ptr = nullptr;
capi::random_float_fn random_uniform_ptr = nullptr;
capi::srand_fn srand_ptr = nullptr;
capi::rand_fn rand_ptr = nullptr;
capi::randint_fn randint_ptr = nullptr;
capi::bin_count_nogil_fn<int32_t> bin_count_i32 = nullptr;
capi::bin_count_nogil_fn<uint32_t> bin_count_u32 = nullptr;
capi::bin_count_nogil_fn<int64_t> bin_count_i64 = nullptr;
capi::bin_count_nogil_fn<uint64_t> bin_count_u64 = nullptr;
capi::sgemm_fn sgemm_ptr = nullptr;
capi::sgemv_fn sgemv_ptr = nullptr;
capi::partial_distances_fn partial_distances_ptr = nullptr;
capi::heap_fn max_heap_pop_ptr = nullptr;
capi::heap_fn max_heap_sort_ptr = nullptr;
capi::heap_fn min_heap_pop_ptr = nullptr;
capi::heap_fn min_heap_sort_ptr = nullptr;
capi::heap_replace_top_fn max_heap_replace_top_ptr = nullptr;
capi::heap_replace_top_fn min_heap_replace_top_ptr = nullptr;

using State = unsigned long long;

// The seed is passed through unchanged, and the function returns whatever the bound srand
// produces.
uint64_t srand(uint64_t seed) { return srand_ptr(seed); }

// Draws len(out) values from `state`; returns the state after the last draw.
uint64_t rand_fill(uint64_t state, FixedOut<uint32_t> out) {
    // The state is copied into an unsigned long long because the bound functions take a pointer to
    // that type, and uint64_t need not be the same type. Each draw advances s, and an empty out
    // returns the starting state unchanged.
    State s = state;
    for (auto& v : out) v = rand_ptr(&s);
    return s;
}
uint64_t randint_fill(uint32_t n, uint64_t state, FixedOut<uint32_t> out) {
    State s = state;
    // Each value is drawn with the same bound n, in the order of out's elements.
    for (auto& v : out) v = randint_ptr(n, &s);
    return s;
}
uint64_t uniform_fill(uint64_t state, FixedOut<float> out) {
    State s = state;
    for (auto& v : out) v = random_uniform_ptr(&s);
    return s;
}
uint64_t normal_fill(uint64_t state, FixedOut<float> out) {
    State s = state;
    for (auto& v : out) v = random_normal_ptr(&s);
    return s;
}

// The norm covers the whole vector, and the float result is widened to a Python float.
PyObject* norm(FixedIn<float> v) { return PyFloat_FromDouble(norm_ptr(capi::Slice<const float>{v.data(), v.size()})); }

bool is_max(Str kind) {
    std::string k = PyUnicode_AsUTF8(kind.obj);
    // Anything other than exactly "max" or "min" raises before a heap function is chosen.
    if (k != "max" && k != "min") raise_value_error("kind must be 'max' or 'min'");
    return k == "max";
}
void check_heap(const FixedOut<uint32_t>& indices, const FixedOut<float>& distances, uint32_t size) {
    // Only lower bounds are enforced: arrays longer than size pass the check.
    if (indices.size() < size || distances.size() < size) raise_value_error("heap arrays shorter than size");
}
void heap_replace_top(Str kind, FixedOut<uint32_t> indices, FixedOut<float> distances, uint32_t index,
                      float distance, uint32_t size) {
    // A size of 0 is checked as 1, so even an empty heap needs at least one slot in each array.
    check_heap(indices, distances, size > 0 ? size : 1);
    (is_max(kind) ? max_heap_replace_top_ptr : min_heap_replace_top_ptr)(indices.data(), distances.data(), index,
                                                                        distance, size);
}
void heap_pop(Str kind, FixedOut<uint32_t> indices, FixedOut<float> distances, uint32_t size) {
    check_heap(indices, distances, size);
    (is_max(kind) ? max_heap_pop_ptr : min_heap_pop_ptr)(indices.data(), distances.data(), size);
}
void heap_sort(Str kind, FixedOut<uint32_t> indices, FixedOut<float> distances, uint32_t size) {
    check_heap(indices, distances, size);
    (is_max(kind) ? max_heap_sort_ptr : min_heap_sort_ptr)(indices.data(), distances.data(), size);
}

void partial_distances(FixedIn<float, 2> points, FixedIn<float, 2> centres, FixedIn<float> centre_terms,
                       FixedOut<float, 2> out, uint32_t n, uint32_t k, uint32_t ldc, uint32_t d) {
    // Products are formed in 64 bits so that n·d cannot overflow 32 bits. out is n rows with
    // stride ldc, which must be at least k. For example, n = 2, k = 3, ldc = 4, d = 5 needs at
    // least 10 points, 15 centre values, 3 terms and 8 output floats.
    if (points.size() < int64_t(n) * d || centres.size() < int64_t(k) * d || centre_terms.size() < k ||
        out.size() < int64_t(n) * ldc || ldc < k)
        raise_value_error("partial_distances: arrays too small");
    partial_distances_ptr(points.data(), centres.data(), centre_terms.data(), out.data(), n, k, ldc, d);
}

char flag(Str s) {
    const char* t = PyUnicode_AsUTF8(s.obj);
    // A null result from PyUnicode_AsUTF8 or any length other than one is rejected, so "N" passes
    // and "NT" raises.
    if (!t || std::strlen(t) != 1) raise_value_error("flags are single characters");
    return t[0];
}

// Sizes are the caller's business here (the tests pass consistent ones).
void sgemm(Str transa, Str transb, int32_t m, int32_t n, int32_t k, double alpha, FixedIn<float> a, int32_t lda,
           FixedIn<float> b, int32_t ldb, double beta, FixedOut<float> c, int32_t ldc) {
    // alpha and beta arrive as Python floats, as double, and are narrowed to float for the bound
    // call.
    sgemm_ptr(flag(transa), flag(transb), m, n, k, static_cast<float>(alpha), a.data(), lda, b.data(), ldb,
              static_cast<float>(beta), c.data(), ldc);
}
void sgemv(Str trans, int32_t m, int32_t n, double alpha, FixedIn<float> a, int32_t lda, FixedIn<float> x,
           int32_t incx, double beta, FixedOut<float> y, int32_t incy) {
    sgemv_ptr(flag(trans), m, n, static_cast<float>(alpha), a.data(), lda, x.data(), incx, static_cast<float>(beta),
              y.data(), incy);
}

// Calls the bound bin_count_nogil for arr's type, with the interpreter lock held or released.
template <class I>
void bin_count_nogil(In<I> arr, FixedOut<uint32_t> counts, uint32_t num_threads, uint32_t release_gil) {
    capi::bin_count_nogil_fn<I> fn;
    if constexpr (std::is_same_v<I, int32_t>) fn = bin_count_i32;
    else if constexpr (std::is_same_v<I, uint32_t>) fn = bin_count_u32;
    else if constexpr (std::is_same_v<I, int64_t>) fn = bin_count_i64;
    else fn = bin_count_u64;
    capi::Slice<const I> a{arr.data(), arr.size()};
    // The counts slice covers the whole counts array, handed over as unsigned int.
    capi::Slice<unsigned int> c{counts.data(), counts.size()};
    // Any nonzero release_gil releases the interpreter lock for the duration of the call, so tests
    // can run the function both ways.
    if (release_gil) {
        GilRelease nogil;
        fn(a, c, num_threads);
    } else {
        fn(a, c, num_threads);
    }
}

void exec_quotrel_capi(PyObject* m) {
    using namespace capi;
    // Every request below is collected first, and the single bind() resolves them before any
    // wrapper is registered.
    Binder b(OLMAR_QUOTREL_MODULE);
    b.function(norm_ptr, "norm", sig::norm);
    b.function(random_normal_ptr, "random_normal", sig::random_float);
    b.function(random_uniform_ptr, "random_uniform", sig::random_float);
    b.function(srand_ptr, "srand", sig::srand);
    b.function(rand_ptr, "rand", sig::rand);
    b.function(randint_ptr, "randint", sig::randint);
    // The four bin_count entries are requested as variants of one signature, each under its own
    // type key.
    b.variant(bin_count_i32, bin_count_nogil_i32, sig::bin_count_nogil);
    b.variant(bin_count_u32, bin_count_nogil_u32, sig::bin_count_nogil);
    b.variant(bin_count_i64, bin_count_nogil_i64, sig::bin_count_nogil);
    b.variant(bin_count_u64, bin_count_nogil_u64, sig::bin_count_nogil);
    b.function(sgemm_ptr, "sgemm", sig::sgemm);
    b.function(sgemv_ptr, "sgemv", sig::sgemv);
    b.function(partial_distances_ptr, "partial_distances", sig::partial_distances);
    b.function(max_heap_pop_ptr, "max_heap_pop", sig::heap);
    b.function(max_heap_sort_ptr, "max_heap_sort", sig::heap);
    b.function(min_heap_pop_ptr, "min_heap_pop", sig::heap);
    b.function(min_heap_sort_ptr, "min_heap_sort", sig::heap);
    b.function(max_heap_replace_top_ptr, "max_heap_replace_top", sig::heap_replace_top);
    b.function(min_heap_replace_top_ptr, "min_heap_replace_top", sig::heap_replace_top);
    b.bind();

    add_function<&srand>(m, "srand", {"seed"});
    add_function<&rand_fill>(m, "rand_fill", {"state", "out"});
    add_function<&randint_fill>(m, "randint_fill", {"n", "state", "out"});
    add_function<&uniform_fill>(m, "uniform_fill", {"state", "out"});
    add_function<&normal_fill>(m, "normal_fill", {"state", "out"});
    add_function<&norm>(m, "norm", {"v"});
    add_function<&heap_replace_top>(m, "heap_replace_top", {"kind", "indices", "distances", "index", "distance", "size"});
    add_function<&heap_pop>(m, "heap_pop", {"kind", "indices", "distances", "size"});
    add_function<&heap_sort>(m, "heap_sort", {"kind", "indices", "distances", "size"});
    add_function<&partial_distances>(m, "partial_distances",
                                     {"points", "centres", "centre_terms", "out", "n", "k", "ldc", "d"});
    add_function<&sgemm>(m, "sgemm",
                         {"transa", "transb", "m", "n", "k", "alpha", "a", "lda", "b", "ldb", "beta", "c", "ldc"});
    add_function<&sgemv>(m, "sgemv", {"trans", "m", "n", "alpha", "a", "lda", "x", "incx", "beta", "y", "incy"});
    // Dispatch on arr's dtype over IntegerTypes picks the bin_count_nogil instance, which in turn
    // selects the matching bound pointer.
    add_generic<[]<class I>() { return &bin_count_nogil<I>; }, IntegerTypes>(
        m, "bin_count_nogil", {"arr", "counts", "num_threads", "release_gil"}, {"arr"});
}

}  // namespace

}  // namespace olmar::quotrel_capi

OLMAR_MODULE(_quotrel_capi, olmar::quotrel_capi::exec_quotrel_capi)
