// The random streams and neighbour heaps of this level's quotrel, bound once at import.
#pragma once
#include "olmar/capi.hpp"

namespace olmar::embed {

struct Quotrel {
    static inline capi::random_float_fn random_normal = nullptr;
    static inline capi::random_float_fn random_uniform = nullptr;
    static inline capi::srand_fn srand = nullptr;
    static inline capi::randint_fn randint = nullptr;
    static inline capi::heap_fn max_heap_sort = nullptr;
    static inline capi::heap_replace_top_fn max_heap_replace_top = nullptr;
};

}  // namespace olmar::embed
