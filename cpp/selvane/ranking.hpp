// Ranking of float32 values with average ranks for ties.
//
// Values are sorted through an order-preserving unsigned key (both zeros share one key, every NaN
// takes the largest key), so the comparison is a strict weak order even with NaN in the data:
// NaN sorts after +inf and NaNs tie with one another. Keys and positions are packed into 64-bit
// words and sorted by an LSD radix sort on the key half, which is several times faster than a
// comparison sort at the sizes met here (thousands to tens of thousands of genes per sample).
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace olmar::selvane {

inline uint32_t order_key(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v + 0.0f);  // -0 + 0 is +0
    // Negative: flip all bits; positive: set the sign bit. Branch-free, so key loops vectorise.
    const uint32_t k = b ^ (static_cast<uint32_t>(static_cast<int32_t>(b) >> 31) | 0x80000000u);
    return v != v ? 0xFFFFFFFFu : k;
}

// Scratch of one worker, sized once for the largest n it will rank.
class Ranker {
public:
    void reserve(uint32_t n) {
        packed_.resize(n);
        spare_.resize(n);
    }

    // indices[0 .. n-1] = positions 0 .. n-1 ordered by ascending values[position].
    void argsort(const float* values, uint32_t* indices, uint32_t n) {
        const uint64_t* sorted = sort(values, n);
        for (uint32_t k = 0; k < n; ++k) indices[k] = static_cast<uint32_t>(sorted[k]);
    }

    // ranks[p] = 1-based rank of values[p] among values[0 .. n-1], ties sharing the average of
    // their positions; indices receives the sort permutation.
    void average_ranks(const float* values, uint32_t* indices, float* ranks, uint32_t n) {
        const uint64_t* sorted = sort(values, n);
        for (uint32_t k = 0; k < n; ++k) indices[k] = static_cast<uint32_t>(sorted[k]);
        uint32_t j = 0;
        while (j < n) {
            const uint32_t key = static_cast<uint32_t>(sorted[j] >> 32);
            uint32_t i = j + 1;
            while (i < n && static_cast<uint32_t>(sorted[i] >> 32) == key) ++i;
            // Average of the 1-based positions j+1 .. i; the 32-bit sum i + j is exact below 2^31 values.
            const float rank = static_cast<float>(static_cast<double>(static_cast<uint32_t>(i + j)) * 0.5 + 0.5);
            for (uint32_t k = j; k < i; ++k) ranks[indices[k]] = rank;
            j = i;
        }
    }

private:
    // Returns the packed words (key << 32 | position) in ascending order.
    const uint64_t* sort(const float* values, uint32_t n) {
        if (packed_.size() < n) reserve(n);
        uint64_t* a = packed_.data();
        uint64_t* b = spare_.data();
        for (uint32_t p = 0; p < n; ++p) a[p] = (static_cast<uint64_t>(order_key(values[p])) << 32) | p;
        if (n < 128) {
            std::sort(a, a + n);  // packed words are distinct: a total order
            return a;
        }
        // Three digits of 11, 11 and 10 bits over the key half; positions already ascend, and each
        // pass is stable, so equal keys keep ascending positions.
        constexpr int kShift[3] = {32, 43, 54};
        constexpr uint32_t kBuckets = 2048;
        uint32_t hist[3][kBuckets];
        std::memset(hist, 0, sizeof(hist));
        for (uint32_t p = 0; p < n; ++p) {
            const uint64_t w = a[p];
            ++hist[0][(w >> 32) & 2047];
            ++hist[1][(w >> 43) & 2047];
            ++hist[2][(w >> 54) & 1023];
        }
        for (int d = 0; d < 3; ++d) {
            uint32_t* h = hist[d];
            const uint64_t first = (a[0] >> kShift[d]) & 2047;
            if (h[first] == n) continue;  // one bucket holds everything: the pass would not move a word
            uint32_t sum = 0;
            for (uint32_t k = 0; k < kBuckets; ++k) {
                const uint32_t c = h[k];
                h[k] = sum;
                sum += c;
            }
            const int shift = kShift[d];
            for (uint32_t p = 0; p < n; ++p) {
                const uint64_t w = a[p];
                b[h[(w >> shift) & 2047]++] = w;
            }
            std::swap(a, b);
        }
        return a;
    }

    std::vector<uint64_t> packed_, spare_;
};

}  // namespace olmar::selvane
