// Horizontal stacking of CSR matrices with the same number of rows. Plain C++, no Python.
//
// Pass 1 counts each output row and checks every row range it reads; the caller turns the counts
// into row pointers; pass 2 moves each row's values and (shifted) column indices. The passes
// report the first bad row instead of throwing, so they can run on a thread team.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace olmar::quotrel {

template <class I, class W>
struct HstackPiece {
    const W* data;
    const I* indices;
    const I* indptr;
    int64_t stored;   // entries that both data and indices hold
    uint64_t offset;  // column offset: the low 32 bits of offsets[j], zero-extended
};

// A bad row found by a pass: the smallest row index wins, so the report does not depend on timing.
struct HstackFault {
    static constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
    uint64_t row = none;
    uint64_t piece = 0;
    bool overflow = false;         // the row's total count does not fit the index type
    bool column_overflow = false;  // a shifted column index of the piece does not fit the index type
    void keep_first(const HstackFault& f) {
        if (f.row < row) *this = f;
    }
};

// Pass 1 over rows [begin, end): out_indptr[i + 1] = entries of row i over all pieces. Stops at
// the first row whose range in some piece is reversed, negative or beyond that piece's entries.
template <class I, class W>
HstackFault hstack_count_rows(const std::vector<HstackPiece<I, W>>& pieces, I* out_indptr, uint64_t begin,
                              uint64_t end) {
    HstackFault fault;
    for (uint64_t i = begin; i < end; ++i) {
        int64_t sum = 0;
        for (size_t j = 0; j < pieces.size(); ++j) {
            const int64_t s = pieces[j].indptr[i], t = pieces[j].indptr[i + 1];
            if (s < 0 || t < s || t > pieces[j].stored) {
                fault.row = i;
                fault.piece = j;
                return fault;
            }
            sum += t - s;
        }
        if (sum > static_cast<int64_t>(std::numeric_limits<I>::max())) {
            fault.row = i;
            fault.overflow = true;
            return fault;
        }
        out_indptr[i + 1] = static_cast<I>(sum);
    }
    return fault;
}

// Pass 2 over rows [begin, end): row i goes to positions out_indptr[i] .. out_indptr[i + 1] - 1.
// The ranges are checked again against what pass 1 counted, so inputs changed by another thread
// in between cannot make a row write past its own place.
template <class I, class W>
HstackFault hstack_copy_rows(const std::vector<HstackPiece<I, W>>& pieces, const I* out_indptr, W* out_data,
                             I* out_indices, uint64_t begin, uint64_t end) {
    using U = std::make_unsigned_t<I>;
    HstackFault fault;
    for (uint64_t i = begin; i < end; ++i) {
        int64_t pos = out_indptr[i];
        const int64_t row_end = out_indptr[i + 1];
        for (size_t j = 0; j < pieces.size(); ++j) {
            const HstackPiece<I, W>& p = pieces[j];
            const int64_t s = p.indptr[i], t = p.indptr[i + 1];
            if (s < 0 || t < s || t > p.stored || t - s > row_end - pos) {
                fault.row = i;
                fault.piece = j;
                return fault;
            }
            const int64_t n = t - s;
            if (n == 0) continue;
            std::memcpy(out_data + pos, p.data + s, static_cast<size_t>(n) * sizeof(W));
            if (j == 0) {
                std::memcpy(out_indices + pos, p.indices + s, static_cast<size_t>(n) * sizeof(I));
            } else {
                const U shift = static_cast<U>(p.offset);
                // The caller checked offset <= the index type's maximum, so this cannot wrap.
                const I limit = static_cast<I>(std::numeric_limits<I>::max() - static_cast<I>(p.offset));
                const I* src = p.indices + s;
                I* dst = out_indices + pos;
                bool too_large = false;
                for (int64_t k = 0; k < n; ++k) {
                    too_large |= src[k] > limit;
                    dst[k] = static_cast<I>(static_cast<U>(src[k]) + shift);
                }
                if (too_large) {
                    fault.row = i;
                    fault.piece = j;
                    fault.column_overflow = true;
                    return fault;
                }
            }
            pos += n;
        }
        if (pos != row_end) {
            fault.row = i;
            fault.piece = pieces.size() - 1;
            return fault;
        }
    }
    return fault;
}

}  // namespace olmar::quotrel
