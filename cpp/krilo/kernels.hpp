// Shared-nearest-neighbour graph kernels: plain C++, no Python.
#pragma once
#include <algorithm>
#include <cstdint>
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

// The candidates of one cell with their multiplicities, in ascending order of cell: a count per
// cell and a three-level bitmap of the counted cells. Equal to sorting the candidate multiset and
// measuring its runs, at a cost proportional to the multiset's size (the bitmap's top level has
// one bit per 2^18 cells), and reset by the enumeration itself.
class CandidateCounter {
public:
    explicit CandidateCounter(uint64_t num_cells)
        : counts_(num_cells, 0), l0_((num_cells + 63) / 64, 0), l1_((l0_.size() + 63) / 64, 0),
          l2_((l1_.size() + 63) / 64, 0) {}

    void add(uint32_t c) {
        if (counts_[c]++ == 0) {
            l0_[c >> 6] |= uint64_t{1} << (c & 63);
            l1_[c >> 12] |= uint64_t{1} << ((c >> 6) & 63);
            l2_[c >> 18] |= uint64_t{1} << ((c >> 12) & 63);
        }
    }

    // fn(c, count) for every counted cell in ascending order; leaves the counter empty.
    template <class Fn>
    void drain(Fn&& fn) {
        for (size_t a = 0; a < l2_.size(); ++a) {
            for (uint64_t w2 = l2_[a]; w2; w2 &= w2 - 1) {
                const size_t b = a * 64 + static_cast<size_t>(__builtin_ctzll(w2));
                for (uint64_t w1 = l1_[b]; w1; w1 &= w1 - 1) {
                    const size_t d = b * 64 + static_cast<size_t>(__builtin_ctzll(w1));
                    for (uint64_t w0 = l0_[d]; w0; w0 &= w0 - 1) {
                        const uint32_t c = static_cast<uint32_t>(d * 64 + static_cast<size_t>(__builtin_ctzll(w0)));
                        fn(c, counts_[c]);
                        counts_[c] = 0;
                    }
                    l0_[d] = 0;
                }
                l1_[b] = 0;
            }
            l2_[a] = 0;
        }
    }

private:
    std::vector<uint32_t> counts_;
    std::vector<uint64_t> l0_, l1_, l2_;
};

// Counts the candidates of cell i: every cell whose (k + 1)-set meets i's, once per shared
// member: the cells listing i, then each neighbour j itself and the cells listing j (but i).
inline void count_candidates(uint32_t i, const uint32_t* neighbors, uint64_t k, const ReverseNeighbors& rev,
                             CandidateCounter& counter) {
    for (uint64_t p = rev.indptr[i]; p < rev.indptr[i + 1]; ++p) counter.add(rev.indices[p]);
    const uint32_t* row = neighbors + static_cast<uint64_t>(i) * k;
    for (uint64_t jj = 0; jj < k; ++jj) {
        const uint32_t j = row[jj];
        counter.add(j);
        for (uint64_t p = rev.indptr[j]; p < rev.indptr[j + 1]; ++p) {
            const uint32_t r = rev.indices[p];
            if (r != i) counter.add(r);
        }
    }
}

// Jaccard index of two (k + 1)-sets sharing `num_shared` members; the difference is taken in
// unsigned 32-bit arithmetic, the division in single precision.
inline float jaccard(uint32_t num_shared, uint32_t twice_num_neighbors_plus_one) {
    return static_cast<float>(num_shared) / static_cast<float>(twice_num_neighbors_plus_one - num_shared);
}

}  // namespace olmar::krilo
