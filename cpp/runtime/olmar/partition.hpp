// quotrel's thread partition, bound by the modules that split compressed rows by stored entries.
//
//   partition::bind();                                         // once, in the module's exec step
//   auto [start, end] = partition::range(Ap.data(), Ap.size(), share, T);   // from any thread
#pragma once
#include <cstdint>

#include "olmar/capi.hpp"

namespace olmar::partition {

// Binds get_thread_offset for int32 and int64 row pointers from this level's quotrel (two passes).
void bind();

capi::ThreadRange range(const int32_t* indptr, int64_t length, uint32_t share, uint32_t shares);
capi::ThreadRange range(const int64_t* indptr, int64_t length, uint32_t share, uint32_t shares);
inline capi::ThreadRange range(const long long* indptr, int64_t length, uint32_t share, uint32_t shares) {
    return range(reinterpret_cast<const int64_t*>(indptr), length, share, shares);
}

}  // namespace olmar::partition
