// The exported C-function table, in the order importers have always seen it.
#include "olmar/module.hpp"
#include "olmar/parallel.hpp"

#include "bin_count.hpp"
#include "exports.hpp"
#include "heap.hpp"
#include "linalg.hpp"
#include "olmar/random.hpp"
#include "thread_partition.hpp"

namespace olmar::quotrel {

namespace {
using capi::Slice;

// Unpacks the slice into its data pointer and element count for linalg::norm, so the exported
// function takes one Slice argument.
float norm(Slice<const float> v) { return linalg::norm(v.data, v.size); }

// Returns the generator state built from `seed`; callers keep it and pass its address to rand,
// randint, random_uniform and random_normal, which advance it in place.
unsigned long long srand(const unsigned long long seed) { return pcg::seed(seed); }
// The exported signature uses unsigned long long while pcg works on uint64_t, so the state pointer
// is reinterpreted rather than copied; each call moves the caller's state forward.
unsigned int rand(unsigned long long* state) { return pcg::next(reinterpret_cast<uint64_t*>(state)); }
unsigned int randint(const unsigned int n, unsigned long long* state) {
    return pcg::bounded(n, reinterpret_cast<uint64_t*>(state));
}
float random_uniform(unsigned long long* state) { return pcg::uniform(reinterpret_cast<uint64_t*>(state)); }
float random_normal(unsigned long long* state) { return pcg::normal(reinterpret_cast<uint64_t*>(state)); }

// Instantiated for int32_t and int64_t index pointers in export_capi; the slice's pointer and size
// are forwarded unchanged to thread_offset.
template <class I>
capi::ThreadRange get_thread_offset(Slice<const I> indptr, const unsigned int thread_index,
                                    const unsigned int num_threads) {
    return thread_offset(indptr.data, indptr.size, thread_index, num_threads);
}

// Writes the per-thread boundaries into the caller's `offsets` buffer through thread_offsets;
// nothing is returned.
template <class I>
void get_thread_offsets(Slice<const I> indptr, unsigned int* offsets, const unsigned int num_threads) {
    thread_offsets(indptr.data, indptr.size, offsets, num_threads);
}

// Callable with or without the interpreter lock, and unable to raise: an invalid label or an
// allocation failure is reported as unraisable and the call returns.
template <class I>
void bin_count_nogil(Slice<const I> arr, Slice<unsigned int> counts, unsigned int num_threads) {
    // Built once, this is the context string passed to report_unraisable, so a reported failure
    // names the exported function.
    static const char* const name = OLMAR_QUOTREL_MODULE ".bin_count_nogil";
    // A negative slice size becomes 0 rather than wrapping to a huge unsigned count; for example a
    // size of -1 would otherwise turn into 2^64 - 1.
    const uint64_t L = arr.size > 0 ? static_cast<uint64_t>(arr.size) : 0;
    const uint64_t B = counts.size > 0 ? static_cast<uint64_t>(counts.size) : 0;
    try {
        // bin_count calls this with its work, so the lock is dropped only when the caller holds
        // it; the same code serves callers with and without the interpreter lock.
        auto release_if_held = [](auto&& fn) {
            GilReleaseIfHeld nogil;
            fn();
        };
        // A result below L is the position of the first invalid label in `arr`; any other result
        // means every label fit among the B counts.
        const uint64_t bad = bins::bin_count(arr.data, static_cast<const void*>(nullptr), counts.data, L, B,
                                             num_threads, release_if_held);
        if (bad < L) {
            // The lock is taken before touching the Python error state, because this function may
            // have been entered without it.
            GilAcquire gil;
            PyErr_SetString(PyExc_ValueError, bins::invalid_label_message(arr.data, bad, B).c_str());
            report_unraisable(name);
        }
    } catch (...) {
        // Any C++ exception, such as an allocation failure, is turned into the current Python
        // error and reported, so nothing escapes the C-level call.
        GilAcquire gil;
        set_python_error_from_current_exception();
        report_unraisable(name);
    }
}

// Forwards every argument unchanged to linalg::sgemm; address<sgemm_fn> checks this wrapper's
// signature against the exported type.
void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
           const float* a, const int lda, const float* b, const int ldb, const float beta, float* c, const int ldc) {
    linalg::sgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
           const float* x, const int incx, const float beta, float* y, const int incy) {
    linalg::sgemv(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void partial_distances(const float* points, const float* centres, const float* centre_terms, float* out,
                       const unsigned int n, const unsigned int k, const unsigned int ldc, const unsigned int d) {
    linalg::partial_distances(points, centres, centre_terms, out, n, k, ldc, d);
}

// The heap wrappers fix the template flag: true selects the max-heap rules and false the min-heap
// rules of heap.hpp.
void max_heap_pop(unsigned int* indices, float* distances, const unsigned int size) {
    heap::pop<true>(indices, distances, size);
}
void max_heap_sort(unsigned int* indices, float* distances, const unsigned int size) {
    heap::sort<true>(indices, distances, size);
}
void min_heap_pop(unsigned int* indices, float* distances, const unsigned int size) {
    heap::pop<false>(indices, distances, size);
}
void min_heap_sort(unsigned int* indices, float* distances, const unsigned int size) {
    heap::sort<false>(indices, distances, size);
}
// Replaces the root with (index, distance) and sinks it within the first `size` positions.
void max_heap_replace_top(unsigned int* indices, float* distances, const unsigned int index, const float distance,
                          const unsigned int size) {
    heap::replace_top<true>(indices, distances, index, distance, size);
}
void min_heap_replace_top(unsigned int* indices, float* distances, const unsigned int index, const float distance,
                          const unsigned int size) {
    heap::replace_top<false>(indices, distances, index, distance, size);
}

// The address of `fn` as the exported type F: a mismatch with capi.hpp fails to compile.
template <class F>
void* address(F fn) {
    return reinterpret_cast<void*>(fn);
}
}  // namespace

// Each call inserts one entry into the module's table in the order written here; export_variant
// registers a typed instantiation under an identifier rather than a string name.
void export_capi(PyObject* m) {
    using namespace capi;
    export_function(m, "norm", address<norm_fn>(&norm), sig::norm);
    // random_normal and random_uniform share one function type and one signature string, since
    // both take only the state pointer.
    export_function(m, "random_normal", address<random_float_fn>(&random_normal), sig::random_float);
    export_function(m, "random_uniform", address<random_float_fn>(&random_uniform), sig::random_float);
    // The int32 and int64 forms get separate table entries but share the signature
    // sig::get_thread_offset.
    export_variant(m, get_thread_offset_i32, address<get_thread_offset_fn<int32_t>>(&get_thread_offset<int32_t>),
                   sig::get_thread_offset);
    export_variant(m, get_thread_offset_i64, address<get_thread_offset_fn<int64_t>>(&get_thread_offset<int64_t>),
                   sig::get_thread_offset);
    export_function(m, "srand", address<srand_fn>(&srand), sig::srand);
    export_function(m, "rand", address<rand_fn>(&rand), sig::rand);
    export_function(m, "randint", address<randint_fn>(&randint), sig::randint);
    // bin_count_nogil is exported for four label types, signed and unsigned at 32 and 64 bits, all
    // with the same signature text.
    export_variant(m, bin_count_nogil_i32, address<bin_count_nogil_fn<int32_t>>(&bin_count_nogil<int32_t>),
                   sig::bin_count_nogil);
    export_variant(m, bin_count_nogil_u32, address<bin_count_nogil_fn<uint32_t>>(&bin_count_nogil<uint32_t>),
                   sig::bin_count_nogil);
    export_variant(m, bin_count_nogil_i64, address<bin_count_nogil_fn<int64_t>>(&bin_count_nogil<int64_t>),
                   sig::bin_count_nogil);
    export_variant(m, bin_count_nogil_u64, address<bin_count_nogil_fn<uint64_t>>(&bin_count_nogil<uint64_t>),
                   sig::bin_count_nogil);
    export_variant(m, get_thread_offsets_i32,
                   address<get_thread_offsets_fn<int32_t>>(&get_thread_offsets<int32_t>), sig::get_thread_offsets);
    export_variant(m, get_thread_offsets_i64,
                   address<get_thread_offsets_fn<int64_t>>(&get_thread_offsets<int64_t>), sig::get_thread_offsets);
    export_function(m, "sgemm", address<sgemm_fn>(&sgemm), sig::sgemm);
    export_function(m, "sgemv", address<sgemv_fn>(&sgemv), sig::sgemv);
    export_function(m, "partial_distances", address<partial_distances_fn>(&partial_distances),
                    sig::partial_distances);
    // All four pop and sort functions take (indices, distances, size), so they share heap_fn and
    // sig::heap.
    export_function(m, "max_heap_pop", address<heap_fn>(&max_heap_pop), sig::heap);
    export_function(m, "max_heap_sort", address<heap_fn>(&max_heap_sort), sig::heap);
    export_function(m, "min_heap_pop", address<heap_fn>(&min_heap_pop), sig::heap);
    export_function(m, "min_heap_sort", address<heap_fn>(&min_heap_sort), sig::heap);
    export_function(m, "max_heap_replace_top", address<heap_replace_top_fn>(&max_heap_replace_top),
                    sig::heap_replace_top);
    export_function(m, "min_heap_replace_top", address<heap_replace_top_fn>(&min_heap_replace_top),
                    sig::heap_replace_top);
}

}  // namespace olmar::quotrel
