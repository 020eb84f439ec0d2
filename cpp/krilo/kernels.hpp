// Shared-nearest-neighbour graph kernels: plain C++, no Python.
#pragma once
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace olmar::krilo {

// For every cell c, the cells whose neighbour rows list c (once per occurrence), ascending:
// entries indptr[c] .. indptr[c + 1] of `indices`.
struct ReverseNeighbors {
    std::vector<uint64_t> indptr;
    std::vector<uint32_t> indices;
};

// Builds the reverse index of the first `num_cells` rows of a (rows, k) table whose entries are
// all below `num_cells` (the caller has checked them).
inline void build_reverse(const uint32_t* neighbors, uint64_t num_cells, uint64_t k, ReverseNeighbors& rev) {
    rev.indptr.assign(num_cells + 1, 0);
    const uint64_t total = num_cells * k;
    for (uint64_t e = 0; e < total; ++e) ++rev.indptr[neighbors[e]];
    uint64_t run = 0;
    for (uint64_t c = 0; c < num_cells; ++c) {
        const uint64_t count = rev.indptr[c];
        rev.indptr[c] = run;
        run += count;
    }
    rev.indptr[num_cells] = run;
    rev.indices.resize(total);
    // Rows in ascending order, so every list comes out ascending.
    for (uint64_t i = 0; i < num_cells; ++i)
        for (uint64_t j = 0; j < k; ++j) {
            const uint32_t c = neighbors[i * k + j];
            rev.indices[rev.indptr[c]++] = static_cast<uint32_t>(i);
        }
    for (uint64_t c = num_cells; c > 0; --c) rev.indptr[c] = rev.indptr[c - 1];
    rev.indptr[0] = 0;
}

// The candidates of one cell with their multiplicities, in ascending order of cell: the candidate
// multiset sorted and measured in runs. The sort is a least-significant-digit radix sort over the
// bits that cell numbers below `num_cells` use, in digits about as wide as the list is long (two
// to eleven bits, at most four passes), so a cell costs time in proportion to its list and the
// scratch grows with the longest list, never with the number of cells (a counter over all cells
// per thread would take 4 bytes per cell and miss the cache on large tables).
class CandidateList {
public:
    CandidateList(uint64_t num_cells, uint64_t reserve) {
        while (bits_ < 32 && (uint64_t{1} << bits_) < num_cells) ++bits_;
        counts_.assign(max_counts, 0);
        list_.reserve(reserve);
        spare_.reserve(reserve);
    }

    void add(uint32_t c) { list_.push_back(c); }

    // fn(c, count) for every candidate in ascending order; leaves the list empty.
    template <class Fn>
    void drain(Fn&& fn) {
        const size_t m = list_.size();
        if (m == 0) return;
        // Positions and counts are 32-bit (a list this long would take 16 GB).
        if (m >= UINT32_MAX) throw std::length_error("more than 4,294,967,294 candidates for one cell");
        spare_.resize(m + 1);
        const uint32_t* sorted = sort(m);
        // Where each run starts, without a branch per entry (most runs are one or two entries
        // long, which a branch would often mispredict), into the buffer the sort left free.
        if (sorted != list_.data()) list_.resize(m + 1);
        uint32_t* starts = sorted == list_.data() ? spare_.data() : list_.data();
        size_t runs = 0;
        uint32_t previous = ~sorted[0];
        for (size_t q = 0; q < m; ++q) {
            const uint32_t c = sorted[q];
            starts[runs] = static_cast<uint32_t>(q);
            runs += c != previous;
            previous = c;
        }
        starts[runs] = static_cast<uint32_t>(m);
        for (size_t t = 0; t < runs; ++t) fn(sorted[starts[t]], starts[t + 1] - starts[t]);
        list_.clear();
    }

private:
    // Digits of at most 11 bits in at most four passes: 3 x 2^11 counts at most (32 bits need
    // three passes of 11 bits, or four of 8).
    static constexpr uint32_t max_digit_bits = 11, max_counts = 3u << max_digit_bits;
    // Up to this many entries an insertion sort is cheaper than any counting.
    static constexpr size_t small = 16;

    // Sorts the m entries of the list into the list or the spare buffer (at least m entries);
    // returns which.
    const uint32_t* sort(size_t m) {
        if (m <= small) {
            std::sort(list_.begin(), list_.end());
            return list_.data();
        }
        uint32_t digit = 4;  // about log2(m): clearing and summing the counts costs about a pass
        while (digit < max_digit_bits && (size_t{1} << digit) < m) ++digit;
        const uint32_t passes = std::min<uint32_t>(4, (bits_ + digit - 1) / digit);
        const uint32_t width = (bits_ + passes - 1) / passes;
        switch (passes) {
            case 1: return radix_sort<1>(m, width);
            case 2: return radix_sort<2>(m, width);
            case 3: return radix_sort<3>(m, width);
            default: return radix_sort<4>(m, width);
        }
    }

    template <uint32_t Passes>
    const uint32_t* radix_sort(size_t m, uint32_t width) {
        const uint32_t buckets = 1u << width, mask = buckets - 1;
        uint32_t* counts = counts_.data();
        std::fill(counts, counts + (Passes << width), 0u);
        const uint32_t* list = list_.data();
        for (size_t q = 0; q < m; ++q) {
            const uint32_t c = list[q];
            for (uint32_t p = 0; p < Passes; ++p) ++counts[(p << width) + ((c >> (p * width)) & mask)];
        }
        uint32_t* from = list_.data();
        uint32_t* to = spare_.data();
        for (uint32_t p = 0; p < Passes; ++p) {
            uint32_t* start = counts + (p << width);
            uint32_t run = 0;
            for (uint32_t d = 0; d < buckets; ++d) {
                const uint32_t n = start[d];
                start[d] = run;
                run += n;
            }
            const uint32_t shift = p * width;
            for (size_t q = 0; q < m; ++q) {
                const uint32_t c = from[q];
                to[start[(c >> shift) & mask]++] = c;
            }
            std::swap(from, to);
        }
        return from;
    }

    uint32_t bits_ = 1;  // of the largest cell number
    std::vector<uint32_t> list_, spare_, counts_;
};

// Counts the candidates of cell i: every cell whose (k + 1)-set meets i's, once per shared
// member: the cells listing i, then each neighbour j itself and the cells listing j (but i).
inline void count_candidates(uint32_t i, const uint32_t* neighbors, uint64_t k, const ReverseNeighbors& rev,
                             CandidateList& candidates) {
    for (uint64_t p = rev.indptr[i]; p < rev.indptr[i + 1]; ++p) candidates.add(rev.indices[p]);
    const uint32_t* row = neighbors + static_cast<uint64_t>(i) * k;
    for (uint64_t jj = 0; jj < k; ++jj) {
        const uint32_t j = row[jj];
        candidates.add(j);
        for (uint64_t p = rev.indptr[j]; p < rev.indptr[j + 1]; ++p) {
            const uint32_t r = rev.indices[p];
            if (r != i) candidates.add(r);
        }
    }
}

// Jaccard index of two (k + 1)-sets sharing `num_shared` members; the difference is taken in
// unsigned 32-bit arithmetic, the division in single precision.
inline float jaccard(uint32_t num_shared, uint32_t twice_num_neighbors_plus_one) {
    return static_cast<float>(num_shared) / static_cast<float>(twice_num_neighbors_plus_one - num_shared);
}

}  // namespace olmar::krilo
