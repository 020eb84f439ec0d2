/*
 * Calls quotrel's thread-partition functions through pointers that bind() fills from quotrel's
 * exported table, one for each row-pointer width. range calls go straight through these pointers,
 * so bind must have run in this module before any call to range.
 */
#include "olmar/partition.hpp"

#include "olmar/module.hpp"

namespace olmar::partition {

namespace {
capi::get_thread_offset_fn<int32_t> offset_i32 = nullptr;
capi::get_thread_offset_fn<int64_t> offset_i64 = nullptr;
}  // namespace

void bind() {
    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.variant(offset_i32, capi::get_thread_offset_i32, capi::sig::get_thread_offset);
    b.variant(offset_i64, capi::get_thread_offset_i64, capi::sig::get_thread_offset);
    b.bind();
}

capi::ThreadRange range(const int32_t* indptr, int64_t length, uint32_t share, uint32_t shares) {
    return offset_i32(capi::Slice<const int32_t>{indptr, length}, share, shares);
}

capi::ThreadRange range(const int64_t* indptr, int64_t length, uint32_t share, uint32_t shares) {
    return offset_i64(capi::Slice<const int64_t>{indptr, length}, share, shares);
}

}  // namespace olmar::partition
