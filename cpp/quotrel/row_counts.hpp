// Row counts and threshold masks of CSR matrices and arrays. Plain C++, no Python.
#pragma once
#include <cstdint>
#include <type_traits>

namespace olmar::quotrel {

// The unsigned type of the same width, for sums and differences that wrap.
template <class T> struct Wrapping { using type = std::make_unsigned_t<T>; };
template <> struct Wrapping<float> { using type = float; };
template <> struct Wrapping<double> { using type = double; };

// Stored entries per row, as unsigned 32-bit (the low 32 bits of a 64-bit difference).
template <class I>
// Returns whether some row's pointers decrease (the caller then finds and reports the first).
bool getnnz_rows(const I* indptr, uint32_t* out, uint64_t begin, uint64_t end) {
    using U = std::make_unsigned_t<I>;
    bool decreasing = false;
    for (uint64_t i = begin; i < end; ++i) {
        decreasing |= indptr[i + 1] < indptr[i];
        out[i] = static_cast<uint32_t>(static_cast<U>(indptr[i + 1]) - static_cast<U>(indptr[i]));
    }
    return decreasing;
}

// 1 where a row holds at least `threshold` entries; difference and comparison signed, in I.
template <class I>
bool getnnz_at_least_rows(const I* indptr, I threshold, uint8_t* out, uint64_t begin, uint64_t end) {
    using U = std::make_unsigned_t<I>;
    bool decreasing = false;
    for (uint64_t i = begin; i < end; ++i) {
        decreasing |= indptr[i + 1] < indptr[i];
        out[i] = static_cast<I>(static_cast<U>(indptr[i + 1]) - static_cast<U>(indptr[i])) >= threshold;
    }
    return decreasing;
}

// 1 where nnz[i] >= threshold, compared in T.
template <class T>
void at_least_items(const T* nnz, T threshold, uint8_t* out, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) out[i] = nnz[i] >= threshold;
}

// Sum of data[s .. t) in V: integers wrap, floats add one by one in storage order.
template <class V>
V row_sum_in_order(const V* data, int64_t s, int64_t t) {
    using A = typename Wrapping<V>::type;
    A sum = 0;
    for (int64_t k = s; k < t; ++k) sum += static_cast<A>(data[k]);
    return static_cast<V>(sum);
}

// The same sum with L independent partial sums over the complete groups of L values (L = 8 for
// float, 4 for double), combined pairwise in a fixed order, then the rest in order: the thread
// team's form, which vectorises. Integer sums are exact modulo the width, so they need no lanes.
template <class V>
V row_sum_in_lanes(const V* data, int64_t s, int64_t t) {
    if constexpr (!std::is_floating_point_v<V>) {
        return row_sum_in_order(data, s, t);
    } else {
        constexpr int L = sizeof(V) == 4 ? 8 : 4;
        if (t - s < L) return row_sum_in_order(data, s, t);
        V lane[L] = {};
        const int64_t groups = (t - s) / L;
        const V* p = data + s;
        for (int64_t g = 0; g < groups; ++g, p += L)
            for (int l = 0; l < L; ++l) lane[l] += p[l];
        V sum;
        if constexpr (L == 8)
            sum = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
        else
            sum = (lane[0] + lane[2]) + (lane[1] + lane[3]);
        for (int64_t k = s + groups * L; k < t; ++k) sum += data[k];
        return sum;
    }
}

// 1 where a row's values sum to at least `threshold` (in V; a NaN sum gives 0). Returns the first
// row in [begin, end) whose non-empty range lies outside data[0 .. data_size), or -1; that row and
// the rest of the range are left unwritten.
template <class V, class I, bool Lanes>
int64_t count_at_least_rows(const V* data, int64_t data_size, const I* indptr, V threshold, uint8_t* out,
                            uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const int64_t s = indptr[i], t = indptr[i + 1];
        if (t < s) return static_cast<int64_t>(i);
        V sum = 0;
        if (t > s) {
            if (s < 0 || t > data_size) return static_cast<int64_t>(i);
            sum = Lanes ? row_sum_in_lanes(data, s, t) : row_sum_in_order(data, s, t);
        }
        out[i] = sum >= threshold;
    }
    return -1;
}

// Whether some column of a row-major rows x cols matrix holds only zeros (NaN is not zero).
// Reads down one column at a time and stops at its first non-zero element.
template <class V>
bool any_zero_column(const V* X, int64_t rows, int64_t cols) {
    for (int64_t j = 0; j < cols; ++j) {
        int64_t k = 0;
        while (k < rows && !(X[k * cols + j] != 0)) ++k;
        if (k == rows) return true;
    }
    return false;
}

}  // namespace olmar::quotrel
