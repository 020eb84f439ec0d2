// Share counts for quotrel's copies.
#pragma once
#include <algorithm>
#include <cstdint>

#include "olmar/parallel.hpp"

namespace olmar::quotrel {

// The shares a loop is cut into: its thread count T, but never more than the cores that can run
// them. None of these results depends on the number of shares, and a caller's num_threads of
// billions must cost neither a share loop of billions nor per-share buffers of that size.
inline uint32_t shares_for(uint64_t T) {
    return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(T, available_cores())));
}

}  // namespace olmar::quotrel
