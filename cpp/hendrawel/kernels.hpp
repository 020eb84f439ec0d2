// Group-by and marker kernels: plain templates over value and index types, no Python.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "olmar/indices.hpp"

namespace olmar::hendrawel {

// A stored value as a float64 total adds it: exact for 32-bit values, rounded to nearest for
// 64-bit integers (unsigned ones converted as unsigned).
template <class V>
inline double total_of(V v) {
    return static_cast<double>(v);
}

// A stored value as a wrapping uint32 sum adds it: integers by their low 32 bits, floats truncated
// toward zero to int64 first. NaN, infinities and values outside int64 add 0 (no undefined
// conversion; the low word of the x86 "integer indefinite" result is 0 as well).
template <class V>
inline uint32_t sum_of(V v) {
    if constexpr (std::is_integral_v<V>) {
        return static_cast<uint32_t>(v);
    } else {
        const double x = static_cast<double>(v);
        if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return 0;
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(x)));
    }
}

// Bad indices met while reading, each kind with its first position: a cell (a value of `indices`
// in column form or of `group_indices` in row form) outside its range, a group number outside the
// table, a gene (a value of `indices` in row form) outside its range, a `gene_map` entry outside
// its range.
struct Bads {
    FirstBad cells, groups, genes, columns;
    void merge(const Bads& o) {
        cells.merge(o.cells);
        groups.merge(o.groups);
        genes.merge(o.genes);
        columns.merge(o.columns);
    }
};

// The group of a cell as `group_map` gives it: -1 to skip the entry, else a group below
// `num_groups`; a row or group outside its range is noted and skipped.
struct GroupMap {
    const int32_t* map;
    uint64_t num_cells;
    uint64_t num_groups;
    bool has_missing;

    inline void prefetch(uint64_t row) const {
        if (row < num_cells) __builtin_prefetch(map + row);
    }

    template <class I>
    inline int64_t group_of(const I* indices, int64_t j, Bads& bad) const {
        const uint64_t row = as_unsigned(indices[j]);
        if (row >= num_cells) {
            bad.cells.note(j, static_cast<int64_t>(indices[j]));
            return -1;
        }
        const int32_t g = map[row];
        if (g == -1 && has_missing) return -1;
        if (g < 0 || static_cast<uint64_t>(g) >= num_groups) {
            bad.groups.note(static_cast<int64_t>(row), g);
            return -1;
        }
        return g;
    }

    // True when a cell from begin to end has an entry that group_of would refuse, were it reached.
    // Unsigned 32-bit tests, which vectorise: a negative group lies above every bound.
    bool any_invalid(uint64_t begin, uint64_t end) const {
        const uint32_t bound = static_cast<uint32_t>(std::min<uint64_t>(num_groups, uint64_t{1} << 31));
        const uint32_t missing = has_missing ? 1u : 0u;
        uint32_t found = 0;
        for (uint64_t c = begin; c < end; ++c) {
            const uint32_t g = static_cast<uint32_t>(map[c]);
            found |= ~((g < bound ? 1u : 0u) | ((g == UINT32_MAX ? 1u : 0u) & missing)) & 1u;
        }
        return found != 0;
    }
};

// The same lookup through a narrow copy of `group_map` (one or two bytes per cell instead of
// four), which keeps the randomly read table in a core's cache for far more cells. The two
// highest codes stand for "skip" and "invalid"; an invalid entry is reported from the original.
template <class W>
struct NarrowGroupMap {
    static constexpr W skip = static_cast<W>(~W{0});
    static constexpr W invalid = static_cast<W>(~W{0} - 1);
    static constexpr uint64_t max_groups = invalid;  // groups 0 to invalid - 1

    const W* map;
    const int32_t* original;
    uint64_t num_cells;

    // Fills the codes of cells begin to end of `out` from the original map (`num_groups` at most
    // max_groups); true when one of them is invalid. Unsigned 32-bit tests, which vectorise.
    static bool narrow(const int32_t* original, uint64_t begin, uint64_t end, uint64_t num_groups, bool has_missing,
                       W* out) {
        const uint32_t bound = static_cast<uint32_t>(std::min<uint64_t>(num_groups, max_groups));
        const uint32_t missing = has_missing ? 1u : 0u;
        uint32_t found = 0;
        for (uint64_t c = begin; c < end; ++c) {
            const uint32_t g = static_cast<uint32_t>(original[c]);
            const uint32_t in = g < bound ? 1u : 0u, skipped = (g == UINT32_MAX ? 1u : 0u) & missing;
            out[c] = in ? static_cast<W>(g) : skipped ? skip : invalid;
            found |= ~(in | skipped) & 1u;
        }
        return found != 0;
    }

    inline void prefetch(uint64_t row) const {
        if (row < num_cells) __builtin_prefetch(map + row);
    }

    template <class I>
    inline int64_t group_of(const I* indices, int64_t j, Bads& bad) const {
        const uint64_t row = as_unsigned(indices[j]);
        if (row >= num_cells) {
            bad.cells.note(j, static_cast<int64_t>(indices[j]));
            return -1;
        }
        const W g = map[row];
        if (g < invalid) return g;
        if (g == invalid) bad.groups.note(static_cast<int64_t>(row), original[row]);
        return -1;
    }
};

// True when an element from begin to end of `values` is not below `limit`. Unsigned 32-bit tests,
// which vectorise.
inline bool any_at_or_above(const uint32_t* values, uint64_t begin, uint64_t end, uint64_t limit) {
    if (limit > UINT32_MAX) return false;
    const uint32_t bound = static_cast<uint32_t>(limit);
    uint32_t found = 0;
    for (uint64_t k = begin; k < end; ++k) found |= values[k] >= bound ? 1u : 0u;
    return found != 0;
}

// The cells of a column are far apart, so their groups are fetched this many entries ahead.
constexpr int64_t prefetch_groups_ahead = 32;

// Column form: the stored entries of source column `gene` (positions begin to end) added into
// output column `column` of tables with `stride` columns: add(offset, j) for the table offset of
// the entry's group and its stored position.
template <class I, class Groups, class Add>
inline void csc_column(const I* indices, int64_t begin, int64_t end, const Groups& groups, uint64_t column,
                       uint64_t stride, Bads& bad, Add&& add) {
    for (int64_t j = begin; j < end; ++j) {
        if (j + prefetch_groups_ahead < end) groups.prefetch(as_unsigned(indices[j + prefetch_groups_ahead]));
        const int64_t g = groups.group_of(indices, j, bad);
        if (g < 0) continue;
        add(static_cast<uint64_t>(g) * stride + column, j);
    }
}

// Output column of a stored gene in row form: the gene itself, checked against the table width.
struct AllGenes {
    uint64_t num_genes;
    template <class I>
    inline int64_t column_of(const I* indices, int64_t j, Bads& bad) const {
        const uint64_t gene = as_unsigned(indices[j]);
        if (gene < num_genes) return static_cast<int64_t>(gene);
        bad.genes.note(j, static_cast<int64_t>(indices[j]));
        return -1;
    }
};

// Output column of a stored gene in row form through `gene_map` (-1 leaves the gene out): the
// gene must be listed in the map, and the map's entry must be -1 or inside the table.
struct MappedGenes {
    const int32_t* map;
    uint64_t map_length;
    uint64_t num_genes;
    template <class I>
    inline int64_t column_of(const I* indices, int64_t j, Bads& bad) const {
        const uint64_t gene = as_unsigned(indices[j]);
        if (gene >= map_length) {
            bad.genes.note(j, static_cast<int64_t>(indices[j]));
            return -1;
        }
        const int32_t c = map[gene];
        if (c == -1) return -1;
        if (c < 0 || static_cast<uint64_t>(c) >= num_genes) {
            bad.columns.note(static_cast<int64_t>(gene), c);
            return -1;
        }
        return c;
    }

    // True when a gene from begin to end has a map entry that column_of would refuse, were it
    // reached. Unsigned 32-bit tests, which vectorise: a negative entry lies above every bound.
    bool any_invalid(uint64_t begin, uint64_t end) const {
        const uint32_t bound = static_cast<uint32_t>(std::min<uint64_t>(num_genes, uint64_t{1} << 31));
        uint32_t found = 0;
        for (uint64_t gene = begin; gene < end; ++gene) {
            const uint32_t c = static_cast<uint32_t>(map[gene]);
            found |= (c >= bound ? 1u : 0u) & (c != UINT32_MAX ? 1u : 0u);
        }
        return found != 0;
    }
};

// Cells of one group are scattered over the matrix, so each listed row starts with cache misses:
// its row pointers are fetched this many cells ahead, its first entries (and values) nearer.
constexpr uint64_t prefetch_pointers_ahead = 16;
constexpr uint64_t prefetch_entries_ahead = 6;

// Row form: the cells at positions `first` to `last` of `cells` added into one output row:
// add(column, j) for every stored entry that reaches an output column. A listed row outside the
// matrix (`num_rows` rows) is noted and skipped. `values` (may be null) is prefetched with the
// entries.
template <class I, class V, class Genes, class Add>
inline void csr_cells(const uint32_t* cells, uint64_t first, uint64_t last, const I* indices, const I* indptr,
                      const V* values, uint64_t num_rows, const Genes& genes, Bads& bad, Add&& add) {
    for (uint64_t p = first; p < last; ++p) {
        if (p + prefetch_pointers_ahead < last) {
            const uint32_t ahead = cells[p + prefetch_pointers_ahead];
            if (ahead < num_rows) __builtin_prefetch(indptr + ahead);
        }
        if (p + prefetch_entries_ahead < last) {
            const uint32_t ahead = cells[p + prefetch_entries_ahead];
            if (ahead < num_rows) {
                const int64_t at = static_cast<int64_t>(indptr[ahead]);
                __builtin_prefetch(indices + at);
                if (values) __builtin_prefetch(values + at);
            }
        }
        const uint32_t row = cells[p];
        if (row >= num_rows) {
            bad.cells.note(static_cast<int64_t>(p), row);
            continue;
        }
        const int64_t end = static_cast<int64_t>(indptr[row + 1]);
        for (int64_t j = static_cast<int64_t>(indptr[row]); j < end; ++j) {
            const int64_t c = genes.column_of(indices, j, bad);
            if (c < 0) continue;
            add(static_cast<uint64_t>(c), j);
        }
    }
}

// Detection rates of one cell type (single precision throughout), and with `Fold` the fold
// changes over all other cells; with `Candidates` also the candidate flags.
template <bool Fold, bool Candidates>
inline void rates_row(const uint32_t* count, const uint32_t* total_count, uint32_t num_cells,
                      uint32_t total_num_cells, uint64_t num_genes, float min_rate, float min_fold, float* rate,
                      float* fold, uint8_t* candidate) {
    const float cells = static_cast<float>(num_cells);
    const float background_cells = static_cast<float>(static_cast<uint32_t>(total_num_cells - num_cells));
    for (uint64_t g = 0; g < num_genes; ++g) {
        const float r = static_cast<float>(count[g]) / cells;
        rate[g] = r;
        if constexpr (Fold) {
            const uint32_t background = total_count[g] - count[g];
            const float product = background_cells * r;
            const float f = product / static_cast<float>(background);
            fold[g] = f;
            if constexpr (Candidates) candidate[g] = (r >= min_rate && f >= min_fold) ? 1 : 0;
        }
    }
}

// Pareto front of one cell type, serial rule: h dominates g when g is better in neither statistic
// (a NaN comparison is not "better"); only genes still marked at that moment take part.
inline void pareto_row_serial(const float* d, const float* f, uint8_t* mask, uint64_t num_genes) {
    for (uint64_t g = 0; g < num_genes; ++g) {
        if (!mask[g]) continue;
        for (uint64_t h = 0; h < num_genes; ++h) {
            if (h == g || !mask[h]) continue;
            if (!(d[g] > d[h]) && !(f[g] > f[h])) {
                mask[g] = 0;
                break;
            }
        }
    }
}

// Pareto front of one cell type, parallel rule: every gene takes part whatever its mask; h
// dominates g when at least as good in both (ordered comparisons) and strictly better in one, or
// equal in both with the higher index. Reads no mask entry but g's, so rows are independent.
inline void pareto_row_parallel(const float* d, const float* f, uint8_t* mask, uint64_t num_genes) {
    for (uint64_t g = 0; g < num_genes; ++g) {
        if (!mask[g]) continue;
        const float dg = d[g], fg = f[g];
        for (uint64_t h = 0; h < num_genes; ++h) {
            if (h == g) continue;
            if (d[h] >= dg && f[h] >= fg && (d[h] != dg || f[h] != fg || h > g)) {
                mask[g] = 0;
                break;
            }
        }
    }
}

}  // namespace olmar::hendrawel
