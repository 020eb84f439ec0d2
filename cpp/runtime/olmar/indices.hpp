// Index values read from caller arrays: validity tests and the first bad one a loop met.
// Plain C++ (no Python), so kernels can use it.
#pragma once
#include <cstdint>

namespace olmar {

// An index as an unsigned number: negative values become huge, so one unsigned comparison tests
// both ends of the valid range.
template <class I>
inline uint64_t as_unsigned(I i) {
    return static_cast<uint64_t>(static_cast<int64_t>(i));
}

// The first invalid index a loop met: its position in the array read and the value found there.
// Shares keep their own and merge after the join, so the report does not depend on the split.
struct FirstBad {
    int64_t position = -1;
    int64_t value = 0;
    bool found() const { return position >= 0; }
    void note(int64_t pos, int64_t val) {
        if (position < 0 || pos < position) {
            position = pos;
            value = val;
        }
    }
    void merge(const FirstBad& o) {
        if (o.found()) note(o.position, o.value);
    }
};

}  // namespace olmar
