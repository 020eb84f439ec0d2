// olmar.<level>.hendrawel: pseudobulk group-by counts, totals and sums; detection rates, fold
// changes and Pareto fronts of marker genes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "olmar/olmar.hpp"
#include "olmar/truth.hpp"

#include "kernels.hpp"

namespace olmar::hendrawel {

namespace {

// Every array argument of this module may be None, which stands for an array of length zero.
template <class T, int ND = 1> using ArgIn = EmptyIfNone<FixedIn<T, ND>>;
template <class T, int ND = 1> using ArgOut = EmptyIfNone<FixedOut<T, ND>>;
template <class T> using GenIn = EmptyIfNone<In<T>>;
using MaskTable = EmptyIfNone<ArrayView<uint8_t, 2, false, true>>;

// ---- checks ---------------------------------------------------------------------------------------

template <class View>
void require_shape(const char* name, const View& v, int64_t rows, int64_t cols, const char* like) {
    if (v.rows() != rows || v.cols() != cols)
        raise_value_error("'%s' has shape (%lld, %lld), expected (%lld, %lld) like '%s'", name,
                          static_cast<long long>(v.rows()), static_cast<long long>(v.cols()),
                          static_cast<long long>(rows), static_cast<long long>(cols), like);
}

void require_columns(const char* name, int64_t have, int64_t need, const char* what) {
    if (have != need)
        raise_value_error("'%s' has %lld columns, expected %lld (%s)", name, static_cast<long long>(have),
                          static_cast<long long>(need), what);
}

void require_rows(const char* name, int64_t have, int64_t need) {
    if (have < need)
        raise_value_error("'%s' has %lld rows, expected at least %lld (one per group)", name,
                          static_cast<long long>(have), static_cast<long long>(need));
}

// Group ends: non-decreasing and within `group_indices`, so every group's cells can be read.
void check_group_ends(const ArgIn<uint32_t>& ends, int64_t num_listed) {
    const uint32_t* e = ends.data();
    for (int64_t g = 1; g < ends.size(); ++g)
        if (e[g] < e[g - 1])
            raise_value_error("'group_ends' must be non-decreasing (at position %lld)", static_cast<long long>(g));
    if (ends.size() > 0 && static_cast<int64_t>(e[ends.size() - 1]) > num_listed)
        raise_value_error("'group_ends' ends at %lld, beyond the %lld elements of 'group_indices'",
                          static_cast<long long>(e[ends.size() - 1]), static_cast<long long>(num_listed));
}

void raise_group_map_bad(const FirstBad& bad, uint64_t num_groups) {
    if (bad.found() && bad.value == -1)
        raise_value_error("group_map[%lld] = -1 (no group) but has_missing is false",
                          static_cast<long long>(bad.position));
    raise_if_bad(bad, "group_map", num_groups, "groups");
}

// ---- refusing before anything is written ----------------------------------------------------------
//
// A call that refuses its input leaves its outputs as they were. Group numbers, listed cells and
// gene-map entries are refused only where the group-by reads them (an entry that no stored entry
// reaches is not read), so a cheap pass over those arrays comes first; only when it meets an entry
// outside its range does a pass over the stored entries, writing nothing, find the group-by's
// error. The matrix's own index values are still checked in the group-by's pass, which reads them.

// Below this many elements such a pass stays on the calling thread: it takes a fraction of a
// millisecond there, about what starting a team costs on a busy machine.
constexpr uint64_t team_scan_from = uint64_t{1} << 20;

// True when found(begin, end) holds for a block of [0, n): on the calling thread, or, for a long
// array in a call that runs a team (`threads` above 1), on that many shares.
template <class Found>
bool found_in_blocks(uint64_t n, uint32_t threads, Found&& found) {
    if (threads <= 1 || n < team_scan_from) return found(uint64_t{0}, n);
    const uint32_t shares = exact_result_shares(threads);
    std::vector<uint8_t> in_share(shares, 0);
    run_shares_releasing_lock(shares, [&](uint32_t s) {
        const Block b = static_block(n, shares, s);
        in_share[s] = found(b.begin, b.end) ? 1 : 0;
    });
    return std::find(in_share.begin(), in_share.end(), uint8_t{1}) != in_share.end();
}

// ---- column form ----------------------------------------------------------------------------------

// Runs col(column, bads) for every output column: on the calling thread when at most one thread is
// asked for, else without the interpreter lock on shares that each own a run of columns, which
// range(share, shares) gives. Every column is handled whole by one share, so the results do not
// depend on the split.
template <class Range, class Col>
Bads csc_columns(uint64_t num_columns, uint32_t num_threads, Range&& range, Col&& col) {
    const uint32_t threads = clamp_threads(num_threads, num_columns);
    Bads bad;
    if (threads <= 1) {
        for (uint64_t c = 0; c < num_columns; ++c) col(c, bad);
        return bad;
    }
    const uint32_t shares = exact_result_shares(threads);
    std::vector<Bads> bads(shares);
    {
        GilRelease nogil;
        run_shares(shares, [&](uint32_t s) {
            const Block b = range(s, shares);
            for (uint64_t c = b.begin; c < b.end; ++c) col(c, bads[s]);
        });
    }
    for (const Bads& b : bads) bad.merge(b);
    return bad;
}

// Runs of matrix columns holding about equal numbers of stored entries (quotrel's partition).
template <class I>
auto by_matrix_entries(const In<I>& indptr) {
    return [&indptr](uint32_t s, uint32_t shares) {
        auto [begin, end] = partition::range(indptr.data(), indptr.size(), s, shares);
        return Block{begin, end};
    };
}

// Runs of output columns of a gene subset holding about equal numbers of stored entries: `before`
// holds, per output column and one past the last, the entries of all earlier output columns.
inline auto by_subset_entries(const std::vector<uint64_t>& before) {
    return [&before](uint32_t s, uint32_t shares) {
        const uint64_t n = before.size() - 1;
        auto first = [&](uint32_t k) -> uint64_t {
            if (k == 0) return 0;
            if (k >= shares) return n;
            const uint64_t target = before[n] * k / shares;
            return static_cast<uint64_t>(std::lower_bound(before.begin(), before.end() - 1, target) - before.begin());
        };
        return Block{first(s), first(s + 1)};
    };
}

// Entries before each output column of a gene subset (a listed column outside the matrix weighs 0).
template <class I>
std::vector<uint64_t> subset_entries(const uint32_t* map, uint64_t num_columns, const I* indptr,
                                     uint64_t matrix_columns) {
    std::vector<uint64_t> before(num_columns + 1, 0);
    for (uint64_t c = 0; c < num_columns; ++c) {
        const uint64_t gene = map[c];
        const uint64_t n = gene < matrix_columns ? static_cast<uint64_t>(indptr[gene + 1] - indptr[gene]) : 0;
        before[c + 1] = before[c] + n;
    }
    return before;
}

// Below this many cells the int32 map stays in a core's cache anyway.
constexpr uint64_t narrow_from_cells = 4096;

// Calls fn(groups, in_range) with the cheapest lookup of cell groups: a one- or two-byte copy of
// `group_map` when the groups fit and the map is large, else the map itself; `in_range` is false
// when some entry of the map would be refused if a stored entry reached it. Built before any output
// is written, by a team of `threads` for a long map.
template <class Fn>
void with_group_lookup(const ArgIn<int32_t>& group_map, uint64_t num_groups, bool has_missing, uint32_t threads,
                       Fn&& fn) {
    const uint64_t cells = static_cast<uint64_t>(group_map.size());
    auto narrowed = [&]<class W>() {
        std::vector<W> codes(cells);
        const bool invalid = found_in_blocks(cells, threads, [&](uint64_t begin, uint64_t end) {
            return NarrowGroupMap<W>::narrow(group_map.data(), begin, end, num_groups, has_missing, codes.data());
        });
        fn(NarrowGroupMap<W>{codes.data(), group_map.data(), cells}, !invalid);
    };
    if (cells >= narrow_from_cells && num_groups <= NarrowGroupMap<uint8_t>::max_groups) {
        narrowed.template operator()<uint8_t>();
    } else if (cells >= narrow_from_cells && num_groups <= NarrowGroupMap<uint16_t>::max_groups) {
        narrowed.template operator()<uint16_t>();
    } else {
        const GroupMap groups{group_map.data(), cells, num_groups, has_missing};
        const bool invalid = found_in_blocks(
            cells, threads, [&](uint64_t begin, uint64_t end) { return groups.any_invalid(begin, end); });
        fn(groups, !invalid);
    }
}

// The column form's refusals, in the order the checks are made.
void raise_csc_bads(const Bads& bad, uint64_t matrix_columns, uint64_t num_cells, uint64_t num_groups) {
    raise_if_bad(bad.columns, "gene_map", matrix_columns, "genes");
    raise_if_bad(bad.cells, "indices", num_cells, "cells");
    raise_group_map_bad(bad.groups, num_groups);
}

// The matrix's checked row pointers: returns its number of columns.
template <class I>
uint64_t csc_matrix_columns(const In<I>& indptr, int64_t stored) {
    return check_rows_indptr("indptr", indptr.data(), indptr.size(), stored);
}

// Counts (and totals) over the column form; `gene_map` null for all columns in order.
template <bool Total, class V, class I>
void getnnz_csc(const V* data, const In<I>& indices, const In<I>& indptr, const ArgIn<int32_t>& group_map,
                const ArgIn<uint32_t>* gene_map, bool has_missing, ArgOut<uint32_t, 2>& nnz, double* total,
                uint32_t num_threads) {
    const uint64_t num_columns = static_cast<uint64_t>(nnz.cols());
    const uint64_t num_groups = static_cast<uint64_t>(nnz.rows());
    const I* ix = indices.data();
    const I* ip = indptr.data();
    uint32_t* counts = nnz.data();
    const uint64_t matrix_columns = static_cast<uint64_t>(indptr.size() - 1);
    const uint32_t* map = gene_map ? gene_map->data() : nullptr;
    Bads bad;
    // Which share handles a column changes nothing in it, so shares get equal numbers of entries.
    const std::vector<uint64_t> before =
        map && clamp_threads(num_threads, num_columns) > 1 ? subset_entries(map, num_columns, ip, matrix_columns)
                                                           : std::vector<uint64_t>{};
    auto cols = [&](uint32_t s, uint32_t shares) {
        return map ? by_subset_entries(before)(s, shares) : by_matrix_entries(indptr)(s, shares);
    };
    const uint32_t threads = clamp_threads(num_threads, num_columns);
    const bool columns_in_range =
        !map || !found_in_blocks(num_columns, threads, [&](uint64_t begin, uint64_t end) {
            return any_at_or_above(map, begin, end, matrix_columns);
        });
    with_group_lookup(group_map, num_groups, has_missing, threads, [&](const auto& groups, bool groups_in_range) {
        // Output column `column` through groups, add(at, j) for each counted entry.
        auto column_of = [&](uint64_t column, Bads& b, auto&& add) {
            uint64_t gene = column;
            if (map) {
                gene = map[column];
                if (gene >= matrix_columns) {
                    b.columns.note(static_cast<int64_t>(column), static_cast<int64_t>(gene));
                    return;
                }
            }
            csc_column(ix, static_cast<int64_t>(ip[gene]), static_cast<int64_t>(ip[gene + 1]), groups, column,
                       num_columns, b, add);
        };
        if (!(groups_in_range && columns_in_range)) {  // see "refusing before anything is written"
            auto nothing = [](uint64_t, int64_t) {};
            raise_csc_bads(csc_columns(num_columns, num_threads, cols,
                                       [&](uint64_t column, Bads& b) { column_of(column, b, nothing); }),
                           matrix_columns, group_map.size(), num_groups);
        }
        std::fill(nnz.begin(), nnz.end(), 0u);
        if (Total) std::fill(total, total + nnz.size(), 0.0);
        bad = csc_columns(num_columns, num_threads, cols, [&](uint64_t column, Bads& b) {
            column_of(column, b, [&](uint64_t at, int64_t j) {
                counts[at] += 1;
                if constexpr (Total) total[at] += total_of(data[j]);
            });
        });
    });
    raise_csc_bads(bad, matrix_columns, group_map.size(), num_groups);
}

// ---- row form -------------------------------------------------------------------------------------

// The cells of group g as positions of `group_indices`.
struct GroupSpan {
    uint64_t first, last;
};
inline GroupSpan group_span(const uint32_t* ends, uint64_t g) { return {g ? ends[g - 1] : 0u, ends[g]}; }

// Share s of `shares` over whole groups: a contiguous block of groups holding about an equal number
// of listed cells (cluster sizes vary widely, so equal numbers of groups would leave threads idle).
// Which share handles a group does not change its row.
inline Block group_block(const uint32_t* ends, uint64_t num_groups, uint32_t shares, uint32_t s) {
    const uint64_t listed = num_groups ? ends[num_groups - 1] : 0;
    auto first_group = [&](uint32_t k) -> uint64_t {
        if (k == 0) return 0;
        if (k >= shares) return num_groups;
        const uint64_t target = listed * k / shares;
        return static_cast<uint64_t>(std::upper_bound(ends, ends + num_groups, target) - ends);
    };
    return {first_group(s), first_group(s + 1)};
}

void raise_csr_bads(const Bads& bad, uint64_t num_rows, uint64_t gene_limit, uint64_t num_genes) {
    raise_if_bad(bad.cells, "group_indices", num_rows, "cells");
    raise_if_bad(bad.genes, "indices", gene_limit, "genes");
    raise_if_bad(bad.columns, "gene_map", num_genes, "output columns");
}

// Refuses a listed cell outside the matrix, or a gene-map entry outside the table that a stored
// entry reaches, before anything is written (see "refusing before anything is written"); `threads`
// above 1 when the call runs a team.
template <class I, class Genes>
void csr_refuse_before_writing(const ArgIn<uint32_t>& group_indices, const ArgIn<uint32_t>& group_ends, const I* ix,
                               const I* ip, uint64_t num_rows, const Genes& genes, uint64_t num_genes,
                               uint32_t threads) {
    const uint32_t* cells = group_indices.data();
    const uint64_t listed = group_ends.size() ? group_ends.data()[group_ends.size() - 1] : 0;
    const bool cells_in_range = !found_in_blocks(
        listed, threads, [&](uint64_t begin, uint64_t end) { return any_at_or_above(cells, begin, end, num_rows); });
    if (cells_in_range && genes.map_in_range(threads)) return;
    // The groups cover the listed positions once each, and the first bad position of each kind does
    // not depend on the split, so plain blocks of positions find what any path of the group-by would.
    const uint32_t shares = threads <= 1 ? 1 : exact_result_shares(threads);
    std::vector<Bads> bads(shares);
    auto block = [&](uint32_t s) {
        const Block b = static_block(listed, shares, s);
        csr_cells(cells, b.begin, b.end, ix, ip, static_cast<const int32_t*>(nullptr), num_rows, genes, bads[s],
                  [](uint64_t, int64_t) {});
    };
    run_shares_releasing_lock(shares, block);
    Bads bad;
    for (const Bads& b : bads) bad.merge(b);
    raise_csr_bads(bad, num_rows, genes.limit(), num_genes);
}

// Counts (and totals) over the row form, on the path that `num_threads` and the group count pick.
template <bool Total, class V, class I, class Genes>
void getnnz_csr(const V* data, const In<I>& indices, const In<I>& indptr, const ArgIn<uint32_t>& group_indices,
                const ArgIn<uint32_t>& group_ends, const Genes& genes, ArgOut<uint32_t, 2>& nnz, double* total,
                uint32_t num_threads) {
    const uint64_t num_rows = static_cast<uint64_t>(indptr.size() - 1);
    const uint64_t num_groups = static_cast<uint64_t>(group_ends.size());
    const uint64_t num_genes = static_cast<uint64_t>(nnz.cols());
    const uint32_t* cells = group_indices.data();
    const uint32_t* ends = group_ends.data();
    const I* ix = indices.data();
    const I* ip = indptr.data();
    csr_refuse_before_writing(group_indices, group_ends, ix, ip, num_rows, genes, num_genes,
                              num_threads == 1 ? 1u : resolve_default_threads(num_threads));

    // One group into row g of the outputs, cleared first.
    auto whole_group = [&](uint64_t g, Bads& b) {
        uint32_t* row_nnz = nnz.row(static_cast<int64_t>(g));
        double* row_total = Total ? total + g * num_genes : nullptr;
        std::fill(row_nnz, row_nnz + num_genes, 0u);
        if (Total) std::fill(row_total, row_total + num_genes, 0.0);
        const GroupSpan span = group_span(ends, g);
        csr_cells(cells, span.first, span.last, ix, ip, data, num_rows, genes, b, [&](uint64_t c, int64_t j) {
            row_nnz[c] += 1;
            if constexpr (Total) row_total[c] += total_of(data[j]);
        });
    };

    if (num_threads == 1) {
        Bads bad;
        for (uint64_t g = 0; g < num_groups; ++g) whole_group(g, bad);
        raise_csr_bads(bad, num_rows, genes.limit(), num_genes);
        return;
    }

    if (num_threads > num_groups) {
        // Fewer groups than threads: each group's cells are cut into num_threads chunks whose
        // partial counts and totals are added in chunk order. Chunks past the largest group are
        // empty and add exact zeros, so the chunk count stops there; per-chunk buffers exist only
        // for the chunks that run at once, and later batches add into the row in the same order.
        uint64_t largest = 0;
        for (uint64_t g = 0; g < num_groups; ++g) {
            const GroupSpan span = group_span(ends, g);
            largest = std::max(largest, span.last - span.first);
        }
        const uint64_t chunks = std::min<uint64_t>(num_threads, std::max<uint64_t>(largest, 1));
        const uint32_t batch = exact_result_shares(static_cast<uint32_t>(chunks));
        std::vector<uint32_t> thread_nnz_buffer(static_cast<size_t>(batch) * num_genes);
        std::vector<double> thread_total_buffer(Total ? static_cast<size_t>(batch) * num_genes : 0);
        std::vector<Bads> bads(batch);
        for (uint64_t g = 0; g < num_groups; ++g) {
            const GroupSpan span = group_span(ends, g);
            const uint64_t size = span.last - span.first;
            const uint64_t chunk = (size + chunks - 1) / chunks;
            uint32_t* row_nnz = nnz.row(static_cast<int64_t>(g));
            double* row_total = Total ? total + g * num_genes : nullptr;
            for (uint64_t first_chunk = 0; first_chunk < chunks; first_chunk += batch) {
                if (first_chunk > 0 && first_chunk * chunk >= size) break;  // only empty chunks left
                const uint32_t running = static_cast<uint32_t>(std::min<uint64_t>(batch, chunks - first_chunk));
                GilRelease nogil;
                run_shares(running, [&](uint32_t s) {
                    uint32_t* t_nnz = thread_nnz_buffer.data() + static_cast<size_t>(s) * num_genes;
                    double* t_total = Total ? thread_total_buffer.data() + static_cast<size_t>(s) * num_genes : nullptr;
                    std::fill(t_nnz, t_nnz + num_genes, 0u);
                    if (Total) std::fill(t_total, t_total + num_genes, 0.0);
                    const uint64_t k = first_chunk + s;
                    const uint64_t first = std::min(span.last, span.first + k * chunk);
                    const uint64_t last = std::min(span.last, first + chunk);
                    csr_cells(cells, first, last, ix, ip, data, num_rows, genes, bads[s], [&](uint64_t c, int64_t j) {
                        t_nnz[c] += 1;
                        if constexpr (Total) t_total[c] += total_of(data[j]);
                    });
                });
                if (num_genes == 0) continue;
                const bool fresh = first_chunk == 0;
                const uint32_t gene_shares = exact_result_shares(clamp_threads(batch, num_genes));
                run_shares(gene_shares, [&](uint32_t s) {
                    const Block block = static_block(num_genes, gene_shares, s);
                    for (uint64_t c = block.begin; c < block.end; ++c) {
                        uint32_t n = fresh ? 0u : row_nnz[c];
                        for (uint32_t k = 0; k < running; ++k) n += thread_nnz_buffer[k * num_genes + c];
                        row_nnz[c] = n;
                        if constexpr (Total) {
                            double t = fresh ? 0.0 : row_total[c];
                            for (uint32_t k = 0; k < running; ++k) t += thread_total_buffer[k * num_genes + c];
                            row_total[c] = t;
                        }
                    }
                });
            }
        }
        Bads bad;
        for (const Bads& b : bads) bad.merge(b);
        raise_csr_bads(bad, num_rows, genes.limit(), num_genes);
        return;
    }

    // At least as many groups as threads (or the default team): whole groups per share.
    if (num_groups == 0) return;
    const uint32_t shares = exact_result_shares(clamp_threads(resolve_default_threads(num_threads), num_groups));
    std::vector<Bads> bads(shares);
    {
        GilRelease nogil;
        run_shares(shares, [&](uint32_t s) {
            const Block block = group_block(ends, num_groups, shares, s);
            for (uint64_t g = block.begin; g < block.end; ++g) whole_group(g, bads[s]);
        });
    }
    Bads bad;
    for (const Bads& b : bads) bad.merge(b);
    raise_csr_bads(bad, num_rows, genes.limit(), num_genes);
}

// Output columns of the row form, with the limit that `indices` is checked against and whether
// every entry of the gene map (if any) would be accepted.
struct CsrAllGenes : AllGenes {
    uint64_t limit() const { return num_genes; }
    bool map_in_range(uint32_t) const { return true; }
};
struct CsrMappedGenes : MappedGenes {
    uint64_t limit() const { return map_length; }
    bool map_in_range(uint32_t threads) const {
        return !found_in_blocks(map_length, threads,
                                [&](uint64_t begin, uint64_t end) { return any_invalid(begin, end); });
    }
};

// Checks shared by the row-form functions; returns the number of matrix rows.
template <class I>
void check_csr(const In<I>& indptr, int64_t stored, const ArgIn<uint32_t>& group_indices,
               const ArgIn<uint32_t>& group_ends, const ArgOut<uint32_t, 2>& table, const char* table_name) {
    check_rows_indptr("indptr", indptr.data(), indptr.size(), stored);
    check_group_ends(group_ends, group_indices.size());
    require_rows(table_name, table.rows(), group_ends.size());
}

}  // namespace

// ---- group-by counts and totals -------------------------------------------------------------------

template <class I>
void groupby_getnnz_csc(GenIn<I> indices, GenIn<I> indptr, ArgIn<int32_t> group_map, Truth has_missing,
                        ArgOut<uint32_t, 2> nnz, uint32_t num_threads) {
    const uint64_t columns = csc_matrix_columns<I>(indptr, indices.size());
    require_columns("nnz", nnz.cols(), static_cast<int64_t>(columns), "the matrix's columns");
    getnnz_csc<false, int32_t>(nullptr, indices, indptr, group_map, nullptr, has_missing, nnz, nullptr, num_threads);
}

template <class I>
void groupby_getnnz_csc_for_gene_subset(GenIn<I> indices, GenIn<I> indptr, ArgIn<int32_t> group_map,
                                        ArgIn<uint32_t> gene_map, Truth has_missing, ArgOut<uint32_t, 2> nnz,
                                        uint32_t num_threads) {
    csc_matrix_columns<I>(indptr, indices.size());
    require_columns("nnz", nnz.cols(), gene_map.size(), "one per element of 'gene_map'");
    getnnz_csc<false, int32_t>(nullptr, indices, indptr, group_map, &gene_map, has_missing, nnz, nullptr,
                               num_threads);
}

template <class V, class I>
void groupby_getnnz_and_total_csc_for_gene_subset(GenIn<V> data, GenIn<I> indices, GenIn<I> indptr,
                                                  ArgIn<int32_t> group_map, ArgIn<uint32_t> gene_map,
                                                  Truth has_missing, ArgOut<uint32_t, 2> nnz,
                                                  ArgOut<double, 2> total, uint32_t num_threads) {
    csc_matrix_columns<I>(indptr, std::min(data.size(), indices.size()));
    require_columns("nnz", nnz.cols(), gene_map.size(), "one per element of 'gene_map'");
    require_shape("total", total, nnz.rows(), nnz.cols(), "nnz");
    getnnz_csc<true>(data.data(), indices, indptr, group_map, &gene_map, has_missing, nnz, total.data(),
                     num_threads);
}

template <class I>
void groupby_getnnz_csr(GenIn<I> indices, GenIn<I> indptr, ArgIn<uint32_t> group_indices, ArgIn<uint32_t> group_ends,
                        ArgOut<uint32_t, 2> nnz, uint32_t num_threads) {
    check_csr<I>(indptr, indices.size(), group_indices, group_ends, nnz, "nnz");
    const CsrAllGenes genes{{static_cast<uint64_t>(nnz.cols())}};
    getnnz_csr<false, int32_t>(nullptr, indices, indptr, group_indices, group_ends, genes, nnz, nullptr, num_threads);
}

template <class I>
void groupby_getnnz_csr_for_gene_subset(GenIn<I> indices, GenIn<I> indptr, ArgIn<uint32_t> group_indices,
                                        ArgIn<uint32_t> group_ends, ArgIn<int32_t> gene_map, ArgOut<uint32_t, 2> nnz,
                                        uint32_t num_threads) {
    check_csr<I>(indptr, indices.size(), group_indices, group_ends, nnz, "nnz");
    const CsrMappedGenes genes{
        {gene_map.data(), static_cast<uint64_t>(gene_map.size()), static_cast<uint64_t>(nnz.cols())}};
    getnnz_csr<false, int32_t>(nullptr, indices, indptr, group_indices, group_ends, genes, nnz, nullptr, num_threads);
}

template <class V, class I>
void groupby_getnnz_and_total_csr_for_gene_subset(GenIn<V> data, GenIn<I> indices, GenIn<I> indptr,
                                                  ArgIn<uint32_t> group_indices, ArgIn<uint32_t> group_ends,
                                                  ArgIn<int32_t> gene_map, ArgOut<uint32_t, 2> nnz,
                                                  ArgOut<double, 2> total, uint32_t num_threads) {
    check_csr<I>(indptr, std::min(data.size(), indices.size()), group_indices, group_ends, nnz, "nnz");
    require_shape("total", total, nnz.rows(), nnz.cols(), "nnz");
    const CsrMappedGenes genes{
        {gene_map.data(), static_cast<uint64_t>(gene_map.size()), static_cast<uint64_t>(nnz.cols())}};
    getnnz_csr<true>(data.data(), indices, indptr, group_indices, group_ends, genes, nnz, total.data(), num_threads);
}

// ---- group-by sums --------------------------------------------------------------------------------

template <class V, class I>
void groupby_sum_csr(GenIn<V> data, GenIn<I> indices, GenIn<I> indptr, ArgIn<uint32_t> group_indices,
                     ArgIn<uint32_t> group_ends, ArgOut<uint32_t, 2> result, uint32_t num_threads) {
    check_csr<I>(indptr, std::min(data.size(), indices.size()), group_indices, group_ends, result, "result");
    const uint64_t num_rows = static_cast<uint64_t>(indptr.size() - 1);
    const uint64_t num_groups = static_cast<uint64_t>(group_ends.size());
    const uint64_t num_genes = static_cast<uint64_t>(result.cols());
    const CsrAllGenes genes{{num_genes}};
    const V* x = data.data();
    const I* ix = indices.data();
    const I* ip = indptr.data();
    const uint32_t threads = clamp_threads(num_threads, num_groups);
    csr_refuse_before_writing(group_indices, group_ends, ix, ip, num_rows, genes, num_genes, threads);
    auto one_group = [&](uint64_t g, Bads& b) {
        uint32_t* row = result.row(static_cast<int64_t>(g));
        std::fill(row, row + num_genes, 0u);
        const GroupSpan span = group_span(group_ends.data(), g);
        csr_cells(group_indices.data(), span.first, span.last, ix, ip, x, num_rows, genes, b,
                  [&](uint64_t c, int64_t j) { row[c] += sum_of(x[j]); });
    };
    Bads bad;
    if (threads <= 1) {
        for (uint64_t g = 0; g < num_groups; ++g) one_group(g, bad);
    } else {
        const uint32_t shares = exact_result_shares(threads);
        std::vector<Bads> bads(shares);
        {
            GilRelease nogil;
            run_shares(shares, [&](uint32_t s) {
                const Block block = group_block(group_ends.data(), num_groups, shares, s);
                for (uint64_t g = block.begin; g < block.end; ++g) one_group(g, bads[s]);
            });
        }
        for (const Bads& b : bads) bad.merge(b);
    }
    raise_csr_bads(bad, num_rows, num_genes, num_genes);
}

template <class V, class I>
void groupby_sum_csc(GenIn<V> data, GenIn<I> indices, GenIn<I> indptr, ArgIn<int32_t> group_map, Truth has_missing,
                     ArgOut<uint32_t, 2> result, uint32_t num_threads) {
    const uint64_t columns = csc_matrix_columns<I>(indptr, std::min(data.size(), indices.size()));
    require_columns("result", result.cols(), static_cast<int64_t>(columns), "the matrix's columns");
    const uint64_t num_groups = static_cast<uint64_t>(result.rows());
    const V* x = data.data();
    const I* ix = indices.data();
    const I* ip = indptr.data();
    uint32_t* sums = result.data();
    Bads bad;
    const uint32_t threads = clamp_threads(num_threads, columns);
    with_group_lookup(group_map, num_groups, has_missing, threads, [&](const auto& groups, bool groups_in_range) {
        auto column_of = [&](uint64_t gene, Bads& b, auto&& add) {
            csc_column(ix, static_cast<int64_t>(ip[gene]), static_cast<int64_t>(ip[gene + 1]), groups, gene, columns,
                       b, add);
        };
        if (!groups_in_range) {  // see "refusing before anything is written"
            auto nothing = [](uint64_t, int64_t) {};
            raise_csc_bads(csc_columns(columns, num_threads, by_matrix_entries(indptr),
                                       [&](uint64_t gene, Bads& b) { column_of(gene, b, nothing); }),
                           columns, group_map.size(), num_groups);
        }
        std::fill(result.begin(), result.end(), 0u);
        bad = csc_columns(columns, num_threads, by_matrix_entries(indptr), [&](uint64_t gene, Bads& b) {
            column_of(gene, b, [&](uint64_t at, int64_t j) { sums[at] += sum_of(x[j]); });
        });
    });
    raise_csc_bads(bad, columns, group_map.size(), num_groups);
}

// ---- detection rates, fold changes and Pareto fronts ----------------------------------------------

namespace {

template <bool Fold, bool Candidates>
void rates(const ArgIn<uint32_t, 2>& detection_count, const ArgIn<uint32_t>& total_detection_count,
           const ArgIn<uint32_t>& num_cells_per_cell_type, uint32_t total_num_cells, float min_rate, float min_fold,
           ArgOut<float, 2>& detection_rate, ArgOut<float, 2>* fold_change, MaskTable* is_pareto,
           uint32_t num_threads) {
    const int64_t types = detection_count.rows(), genes = detection_count.cols();
    require_shape("detection_rate", detection_rate, types, genes, "detection_count");
    if (Fold) {
        require_shape("fold_change", *fold_change, types, genes, "detection_count");
        require_length("total_detection_count", total_detection_count.size(), genes);
    }
    if (Candidates) require_shape("is_pareto", *is_pareto, types, genes, "detection_count");
    require_length("num_cells_per_cell_type", num_cells_per_cell_type.size(), types);
    auto row = [&](uint64_t c) {
        rates_row<Fold, Candidates>(detection_count.row(c), total_detection_count.data(),
                                    num_cells_per_cell_type[c], total_num_cells, genes, min_rate, min_fold,
                                    detection_rate.row(c), Fold ? fold_change->row(c) : nullptr,
                                    Candidates ? is_pareto->row(c) : nullptr);
    };
    const uint32_t threads = clamp_threads(num_threads, types);
    if (!Fold && threads <= 1) {
        for (int64_t c = 0; c < types; ++c) row(c);
        return;
    }
    GilRelease nogil;
    if (types == 0) return;
    // Every element depends on its own inputs only: any split gives the same table.
    parallel_items(types, exact_result_shares(resolve_default_threads(threads)), row);
}

}  // namespace

void get_detection_rate(ArgIn<uint32_t, 2> detection_count, ArgIn<uint32_t> total_detection_count,
                        ArgIn<uint32_t> num_cells_per_cell_type, uint32_t total_num_cells,
                        ArgOut<float, 2> detection_rate, uint32_t num_threads) {
    rates<false, false>(detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f, 0.0f,
                        detection_rate, nullptr, nullptr, num_threads);
}

void get_detection_rate_and_fold_change(ArgIn<uint32_t, 2> detection_count, ArgIn<uint32_t> total_detection_count,
                                        ArgIn<uint32_t> num_cells_per_cell_type, uint32_t total_num_cells,
                                        ArgOut<float, 2> detection_rate, ArgOut<float, 2> fold_change,
                                        uint32_t num_threads) {
    rates<true, false>(detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f, 0.0f,
                       detection_rate, &fold_change, nullptr, num_threads);
}

void get_detection_rate_and_fold_change_and_pareto_candidates(
    ArgIn<uint32_t, 2> detection_count, ArgIn<uint32_t> total_detection_count, ArgIn<uint32_t> num_cells_per_cell_type,
    uint32_t total_num_cells, float min_detection_rate, float min_fold_change, ArgOut<float, 2> detection_rate,
    ArgOut<float, 2> fold_change, MaskTable is_pareto, uint32_t num_threads) {
    rates<true, true>(detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells,
                      min_detection_rate, min_fold_change, detection_rate, &fold_change, &is_pareto, num_threads);
}

void pareto_front(ArgOut<float, 2> detection_rate, ArgOut<float, 2> fold_change, MaskTable is_pareto,
                  uint32_t num_threads) {
    const int64_t types = detection_rate.rows(), genes = detection_rate.cols();
    require_shape("fold_change", fold_change, types, genes, "detection_rate");
    require_shape("is_pareto", is_pareto, types, genes, "detection_rate");
    if (num_threads == 1) {
        for (int64_t c = 0; c < types; ++c)
            pareto_row_serial(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), genes);
        return;
    }
    if (types == 0) return;
    GilRelease nogil;
    // Rows are independent on this path and read no other row's mask: any split gives the same mask.
    const uint32_t shares = exact_result_shares(clamp_threads(resolve_default_threads(num_threads), types));
    parallel_items(types, shares, [&](uint64_t c) {
        pareto_row_parallel(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), genes);
    });
}

namespace {

void exec_hendrawel(PyObject* m) {
    team_work::limit_by_input();  // work grows with the input arrays: small calls get small teams
    partition::bind();
    add_function<&get_detection_rate>(m, "get_detection_rate",
                                      {"detection_count", "total_detection_count", "num_cells_per_cell_type",
                                       "total_num_cells", "detection_rate", "num_threads"});
    add_function<&get_detection_rate_and_fold_change>(
        m, "get_detection_rate_and_fold_change",
        {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells", "detection_rate",
         "fold_change", "num_threads"});
    add_function<&get_detection_rate_and_fold_change_and_pareto_candidates>(
        m, "get_detection_rate_and_fold_change_and_pareto_candidates",
        {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
         "min_detection_rate", "min_fold_change", "detection_rate", "fold_change", "is_pareto", "num_threads"});
    add_generic<[]<class I>() { return &groupby_getnnz_csc<I>; }, IndexTypes>(
        m, "groupby_getnnz_csc", {"indices", "indptr", "group_map", "has_missing", "nnz", "num_threads"}, {"indices"});
    add_generic<[]<class I>() { return &groupby_getnnz_csc_for_gene_subset<I>; }, IndexTypes>(
        m, "groupby_getnnz_csc_for_gene_subset",
        {"indices", "indptr", "group_map", "gene_map", "has_missing", "nnz", "num_threads"}, {"indices"});
    add_generic<[]<class V, class I>() { return &groupby_getnnz_and_total_csc_for_gene_subset<V, I>; }, ValueTypes,
                IndexTypes>(m, "groupby_getnnz_and_total_csc_for_gene_subset",
                            {"data", "indices", "indptr", "group_map", "gene_map", "has_missing", "nnz", "total",
                             "num_threads"},
                            {"data", "indices"});
    add_generic<[]<class I>() { return &groupby_getnnz_csr<I>; }, IndexTypes>(
        m, "groupby_getnnz_csr", {"indices", "indptr", "group_indices", "group_ends", "nnz", "num_threads"},
        {"indices"});
    add_generic<[]<class I>() { return &groupby_getnnz_csr_for_gene_subset<I>; }, IndexTypes>(
        m, "groupby_getnnz_csr_for_gene_subset",
        {"indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "num_threads"}, {"indices"});
    add_generic<[]<class V, class I>() { return &groupby_getnnz_and_total_csr_for_gene_subset<V, I>; }, ValueTypes,
                IndexTypes>(m, "groupby_getnnz_and_total_csr_for_gene_subset",
                            {"data", "indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "total",
                             "num_threads"},
                            {"data", "indices"});
    add_generic<[]<class V, class I>() { return &groupby_sum_csr<V, I>; }, ValueTypes, IndexTypes>(
        m, "groupby_sum_csr",
        {"data", "indices", "indptr", "group_indices", "group_ends", "result", "num_threads"}, {"data", "indices"});
    add_generic<[]<class V, class I>() { return &groupby_sum_csc<V, I>; }, ValueTypes, IndexTypes>(
        m, "groupby_sum_csc", {"data", "indices", "indptr", "group_map", "has_missing", "result", "num_threads"},
        {"data", "indices"});
    // Both statistics are taken as writable but only read, so one array may serve as both.
    add_function<&pareto_front>(m, "pareto_front", {"detection_rate", "fold_change", "is_pareto", "num_threads"},
                                {{"detection_rate", "fold_change"}});
}

}  // namespace

}  // namespace olmar::hendrawel

OLMAR_MODULE(hendrawel, olmar::hendrawel::exec_hendrawel)
