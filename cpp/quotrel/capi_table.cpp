// The exported C-function table, in the order importers have always seen it.
#include "exports.hpp"
#include "thread_partition.hpp"

namespace olmar::quotrel {

namespace {
using capi::Slice;

template <class I>
capi::ThreadRange get_thread_offset(Slice<const I> indptr, const unsigned int thread_index,
                                    const unsigned int num_threads) {
    return thread_offset(indptr.data, indptr.size, thread_index, num_threads);
}

template <class I>
void get_thread_offsets(Slice<const I> indptr, unsigned int* offsets, const unsigned int num_threads) {
    thread_offsets(indptr.data, indptr.size, offsets, num_threads);
}

template <class F>
void* address(F fn) {
    return reinterpret_cast<void*>(fn);
}
}  // namespace

void export_capi(PyObject* m) {
    using namespace capi;
    export_variant(m, get_thread_offset_i32, address<get_thread_offset_fn<int32_t>>(&get_thread_offset<int32_t>),
                   sig::get_thread_offset);
    export_variant(m, get_thread_offset_i64, address<get_thread_offset_fn<int64_t>>(&get_thread_offset<int64_t>),
                   sig::get_thread_offset);
    export_variant(m, get_thread_offsets_i32,
                   address<get_thread_offsets_fn<int32_t>>(&get_thread_offsets<int32_t>), sig::get_thread_offsets);
    export_variant(m, get_thread_offsets_i64,
                   address<get_thread_offsets_fn<int64_t>>(&get_thread_offsets<int64_t>), sig::get_thread_offsets);
}

}  // namespace olmar::quotrel
