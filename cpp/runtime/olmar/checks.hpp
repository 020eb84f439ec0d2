// Checks of caller obligations that kernels rely on: lengths and row pointers. Each throws
// ValueError naming the argument before anything is written.
#pragma once
#include <cstdint>

#include "olmar/errors.hpp"
#include "olmar/indices.hpp"

namespace olmar {

// `name` must hold at least `need` elements.
inline void require_length(const char* name, int64_t have, int64_t need) {
    if (have < need)
        raise_value_error("'%s' has %lld elements, expected at least %lld", name, static_cast<long long>(have),
                          static_cast<long long>(need));
}

// `name` must hold exactly `need` elements.
inline void require_exact_length(const char* name, int64_t have, int64_t need) {
    if (have != need)
        raise_value_error("'%s' has %lld elements, expected %lld", name, static_cast<long long>(have),
                          static_cast<long long>(need));
}

// Row pointers: at least one element, first >= 0, non-decreasing, last <= `limit` (the length of
// the index and value arrays they address).
template <class I>
void check_indptr(const char* name, const I* indptr, int64_t length, int64_t limit) {
    if (length < 1) raise_value_error("'%s' must have at least one element", name);
    if (indptr[0] < 0) raise_value_error("'%s' must start at a non-negative offset", name);
    for (int64_t i = 1; i < length; ++i)
        if (indptr[i] < indptr[i - 1]) raise_value_error("'%s' must be non-decreasing (at position %lld)", name,
                                                         static_cast<long long>(i));
    if (static_cast<int64_t>(indptr[length - 1]) > limit)
        raise_value_error("'%s' ends at %lld, beyond the %lld stored entries", name,
                          static_cast<long long>(indptr[length - 1]), static_cast<long long>(limit));
}

// Row pointers as check_indptr wants them, describing at most 2^32 - 1 rows; returns the row count.
template <class I>
uint64_t check_rows_indptr(const char* name, const I* indptr, int64_t length, int64_t limit) {
    check_indptr(name, indptr, length, limit);
    const int64_t n = length - 1;
    if (n > static_cast<int64_t>(UINT32_MAX))
        raise_value_error("'%s' describes %lld rows, more than the 4294967295 supported", name,
                          static_cast<long long>(n));
    return static_cast<uint64_t>(n);
}

// "array[i] = v is out of range for N what" for the first bad index a loop met, if any.
inline void raise_if_bad(const FirstBad& bad, const char* array, uint64_t limit, const char* what) {
    if (bad.found())
        raise_value_error("%s[%lld] = %lld is out of range for %llu %s", array, static_cast<long long>(bad.position),
                          static_cast<long long>(bad.value), static_cast<unsigned long long>(limit), what);
}

// A scratch array of zero length cannot be viewed; the call fails before it writes anything.
[[noreturn]] inline void raise_empty_scratch() { raise_value_error("Cannot create array from NULL pointer"); }

}  // namespace olmar
