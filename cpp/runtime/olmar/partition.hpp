// quotrel's thread partition, bound by the modules that split compressed rows by stored entries.
//
//   partition::bind();                                         // once, in the module's exec step
//   auto [start, end] = partition::range(Ap.data(), Ap.size(), share, T);   // from any thread
#pragma once
#include <cstdint>

#include <vector>

#include "olmar/capi.hpp"
#include "olmar/indices.hpp"
#include "olmar/parallel.hpp"

namespace olmar::partition {

// Binds get_thread_offset for int32 and int64 row pointers from this level's quotrel (two passes).
void bind();

capi::ThreadRange range(const int32_t* indptr, int64_t length, uint32_t share, uint32_t shares);
capi::ThreadRange range(const int64_t* indptr, int64_t length, uint32_t share, uint32_t shares);
inline capi::ThreadRange range(const long long* indptr, int64_t length, uint32_t share, uint32_t shares) {
    return range(reinterpret_cast<const int64_t*>(indptr), length, share, shares);
}

// Runs fn(begin, end, bad) over the n major rows of a compressed matrix: on the calling thread when
// at most one thread is asked for, else without the interpreter lock on a team whose shares hold
// about equal numbers of stored entries, one share per running thread (for loops whose results are
// exact whatever the split). Returns the first bad index any share met.
template <class I, class Fn>
FirstBad run_major_rows(const I* indptr, int64_t length, uint64_t n, uint32_t num_threads, Fn&& fn) {
    const uint32_t threads = clamp_threads(num_threads, n);
    FirstBad bad;
    if (threads <= 1) {
        fn(uint64_t{0}, n, bad);
        return bad;
    }
    const uint32_t shares = exact_result_shares(threads);
    std::vector<FirstBad> bads(shares);
    {
        GilRelease nogil;
        run_shares(shares, [&](uint32_t s) {
            auto [begin, end] = range(indptr, length, s, shares);
            fn(uint64_t{begin}, uint64_t{end}, bads[s]);
        });
    }
    for (const FirstBad& b : bads) bad.merge(b);
    return bad;
}

}  // namespace olmar::partition
