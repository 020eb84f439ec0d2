// olmar.<level>.dravik: per-gene mean, variance, stored-entry counts and clipped sums.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "olmar/olmar.hpp"

#include "kernels.hpp"

namespace olmar::dravik {

namespace {

// Invalid indices met by a row-form loop: listed cells outside the matrix, genes outside the table.
struct Bads {
    FirstBad cells, genes;
    void merge(const Bads& o) {
        cells.merge(o.cells);
        genes.merge(o.genes);
    }
    void raise(uint64_t rows, uint64_t num_genes) const {
        raise_if_bad(cells, "cell_indices", rows, "cells");
        raise_if_bad(genes, "indices", num_genes, "genes");
    }
};

// Row form: visit(table, share, shares, bads) adds its share of the selected entries to a
// per-gene table; emit(g, totals) then receives each gene's totals. Serially one table on the
// calling thread; in parallel one table per share, allocated and zeroed by the share's own thread
// and combined in share order by a second team over blocks of genes.
template <class Acc, class Visit, class Emit>
void per_gene_tables(uint32_t threads, uint64_t num_genes, uint64_t rows, Visit&& visit, Emit&& emit) {
    // One table on the calling thread, with the interpreter lock kept; visit is called as share 0
    // of 1, so it covers the whole selection.
    if (threads <= 1) {
        std::vector<Acc> table(num_genes, Acc{});
        Bads bad;
        visit(table.data(), 0u, 1u, bad);
        // Bad indices are reported before the emit loop runs, so no output is written from a table
        // that skipped entries.
        bad.raise(rows, num_genes);
        for (uint64_t g = 0; g < num_genes; ++g) emit(g, table[g]);
        return;
    }
    // Each share fills its own table, and the tables are later added in share order. The totals
    // therefore depend on the share count exact_result_shares picks, not on which thread ran which
    // share.
    const uint32_t shares = exact_result_shares(threads);
    // The tables start empty here; each share's thread assigns its own, so that memory is zeroed
    // and first touched by the thread that fills it.
    std::vector<std::vector<Acc>> tables(shares);
    std::vector<Bads> bads(shares);
    GilRelease nogil;
    run_shares(shares, [&](uint32_t s) {
        tables[s].assign(num_genes, Acc{});
        visit(tables[s].data(), s, shares, bads[s]);
    });
    Bads bad;
    // Every share's findings are merged before anything is raised, so the check covers all shares
    // and not only the first one to finish.
    for (const Bads& b : bads) bad.merge(b);
    bad.raise(rows, num_genes);
    // A second team splits the genes into static blocks. Each gene's total starts from table 0 and
    // adds tables 1, 2, … in order; with 4 shares that is ((t0 + t1) + t2) + t3, whichever thread
    // handles the gene.
    run_shares(shares, [&](uint32_t s) {
        const Block block = static_block(num_genes, shares, s);
        for (uint64_t g = block.begin; g < block.end; ++g) {
            Acc total = tables[0][g];
            for (uint32_t k = 1; k < shares; ++k) {
                const Acc& a = tables[k][g];
                // GeneSums carries a stored-entry count, while the other accumulator carries
                // out_of_range. Any further field, such as the ceiling set per table in
                // clipped_sum_csr, keeps table 0's copy in the total.
                if constexpr (std::is_same_v<Acc, GeneSums>) {
                    total.sum += a.sum;
                    total.sum_of_squares += a.sum_of_squares;
                    total.count += a.count;
                } else {
                    total.sum += a.sum;
                    total.sum_of_squares += a.sum_of_squares;
                    total.out_of_range += a.out_of_range;
                }
            }
            emit(g, total);
        }
    });
}

// Row form, list mode: the listed cells of share s, each checked against the matrix's rows.
template <class Fn>
void visit_listed_cells(const int64_t* list, uint64_t length, uint64_t rows, uint32_t s, uint32_t shares, Bads& bad,
                        Fn&& add_row) {
    // The list positions are split, not the cell numbers: share s walks one contiguous run of list
    // entries, and a cell listed twice is visited twice.
    const Block block = static_block(length, shares, s);
    for (uint64_t i = block.begin; i < block.end; ++i) {
        const int64_t cell = list[i];
        // The unsigned cast turns a negative cell into a value of 2^63 or more, so one comparison
        // rejects both negatives and cells at or past rows; for example -1 becomes 2^64 - 1. The
        // list position i is recorded together with the bad value.
        if (static_cast<uint64_t>(cell) >= rows) [[unlikely]] {
            bad.cells.note(static_cast<int64_t>(i), cell);
            continue;
        }
        add_row(static_cast<uint64_t>(cell));
    }
}

// The selection words of a cell mask (see CellSelection); none for an empty or absent mask.
template <class I>
struct MaskWords {
    // One word per cell, all ones where the mask byte is nonzero and zero elsewhere, plus one
    // trailing word that stays zero.
    std::vector<uint32_t> words;
    CellSelection selection{nullptr, 0};
    explicit MaskWords(const OrNone<MaskIn>& mask) {
        // An empty or None mask leaves words empty, so get() returns nullptr and cells() returns
        // 0.
        if (mask.size() == 0) return;
        const uint8_t* m = mask.view.data();
        // The extra element sized here is the trailing zero word; it is not counted by cells().
        words.resize(static_cast<size_t>(mask.size()) + 1, 0);
        for (int64_t c = 0; c < mask.size(); ++c) words[c] = m[c] ? ~0u : 0u;
        // A negative 32-bit index reads as 2^31 or more; no valid 32-bit cell number reaches it.
        uint64_t limit = static_cast<uint64_t>(mask.size());
        // With 32-bit indices the selection limit is capped at 2^31; a mask of 3,000,000,000 cells
        // gets a limit of 2,147,483,648.
        if (sizeof(I) == 4) limit = std::min<uint64_t>(limit, uint64_t{1} << 31);
        selection = CellSelection{words.data(), limit};
    }
    const CellSelection* get() const { return words.empty() ? nullptr : &selection; }
    // The mask length, which the column forms use as the cell bound in their index errors.
    uint64_t cells() const { return words.empty() ? 0 : words.size() - 1; }
};

// Each named output must have exactly one element per gene; the name is used in the length error.
void require_outputs(uint64_t num_genes, std::initializer_list<std::pair<const char*, int64_t>> outputs) {
    for (const auto& [name, size] : outputs) require_length(name, size, static_cast<int64_t>(num_genes));
}

}  // namespace

// Treats the matrix as cells by genes in row form. Each gene's sum, sum of squares and
// stored-entry count is reduced through per_gene_tables and turned into a mean and variance over
// num_cells. Cells come either from cell_indices or, when that list is empty or None, from every
// stored entry.
template <class V, class I>
void gene_mean_and_variance_csr(In<V> data, In<I> indices, In<I> indptr, OrNone<FixedIn<int64_t>> cell_indices,
                                uint64_t num_cells, uint32_t num_dataset_genes, FixedOut<float> mean,
                                FixedOut<float> var, FixedOut<uint32_t> nonzero_count, uint32_t num_threads) {
    const uint64_t genes = num_dataset_genes;
    require_outputs(genes, {{"mean", mean.size()}, {"var", var.size()}, {"nonzero_count", nonzero_count.size()}});
    // Zero genes are rejected before any table is allocated.
    if (genes == 0) raise_empty_scratch();
    // Sums are divided by num_cells, so cells with no stored entry for a gene still count, as
    // zeros, in its mean and variance.
    const Divisors d(num_cells);
    float* means = mean.data();
    float* vars = var.data();
    uint32_t* counts = nonzero_count.data();
    auto emit = [&](uint64_t g, const GeneSums& a) {
        mean_and_variance(a.sum, a.sum_of_squares, d, means[g], vars[g]);
        // The count is narrowed to 32 bits as it is stored.
        counts[g] = static_cast<uint32_t>(a.count);
    };
    const V* x = data.data();
    const I* idx = indices.data();
    const uint64_t listed = static_cast<uint64_t>(cell_indices.size());
    if (listed > 0) {
        // In list mode num_cells must equal the list length, duplicates included, because each
        // listed cell adds its row once more.
        if (num_cells != listed)
            raise_value_error("num_cells is %llu but cell_indices has %llu elements",
                              static_cast<unsigned long long>(num_cells), static_cast<unsigned long long>(listed));
        // The row count comes from indptr, checked against the shorter of data and indices, so
        // every row's entry range lies inside both arrays.
        const uint64_t rows = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
        const I* ptr = indptr.data();
        const int64_t* list = cell_indices.view.data();
        // The thread count is clamped by the number of listed cells, since the list is what the
        // shares split.
        per_gene_tables<GeneSums>(
            clamp_threads(num_threads, listed), genes, rows,
            [&](GeneSums* table, uint32_t s, uint32_t shares, Bads& bad) {
                // Entries pass through hot and are flushed into the share's table once, after all
                // of the share's rows are added.
                PackedTable<GeneSums> hot(table, genes);
                visit_listed_cells(list, listed, rows, s, shares, bad, [&](uint64_t cell) {
                    // The row of a cell spans ptr[cell] to ptr[cell + 1]; gene indices at or past
                    // genes are noted in bad.genes.
                    add_entries_blocked(x, idx, static_cast<int64_t>(ptr[cell]), static_cast<int64_t>(ptr[cell + 1]),
                                        hot, table, genes, bad.genes);
                });
                hot.flush();
            },
            emit);
    } else {
        // Every stored entry, without regard to rows: `indptr` only tells how many cells divide the sums.
        const uint64_t rows = indptr.size() > 0 ? static_cast<uint64_t>(indptr.size() - 1) : 0;
        if (num_cells != rows)
            raise_value_error("num_cells is %llu but the matrix has %llu rows", static_cast<unsigned long long>(num_cells),
                              static_cast<unsigned long long>(rows));
        // In this mode data and indices are split by position directly, so their lengths must
        // match exactly.
        require_length("data", data.size(), indices.size());
        const uint64_t entries = static_cast<uint64_t>(indices.size());
        // A row count of 0 is passed because no cell list is read in this mode, so no cell index
        // is ever noted.
        per_gene_tables<GeneSums>(
            clamp_threads(num_threads, entries), genes, 0,
            [&](GeneSums* table, uint32_t s, uint32_t shares, Bads& bad) {
                // Entry positions are split into contiguous blocks with no regard to row
                // boundaries; each stored entry is added exactly once.
                const Block block = static_block(entries, shares, s);
                PackedTable<GeneSums> hot(table, genes);
                add_entries_blocked(x, idx, static_cast<int64_t>(block.begin), static_cast<int64_t>(block.end), hot,
                                    table, genes, bad.genes);
                hot.flush();
            },
            emit);
    }
}

// Column form: indptr runs over genes, so each gene's column is reduced on its own and written
// straight to the outputs, with no per-share tables. The mask, if given, selects which cells'
// entries count, and the sums are divided by num_cells.
template <class V, class I>
void gene_mean_and_variance_csc(In<V> data, In<I> indices, In<I> indptr, OrNone<MaskIn> cell_mask,
                                uint64_t num_cells, uint32_t num_dataset_genes, FixedOut<float> mean,
                                FixedOut<float> var, FixedOut<uint32_t> nonzero_count, uint32_t num_threads) {
    const uint64_t genes = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    // The gene count here is the matrix's column count, and num_dataset_genes must agree with it.
    if (num_dataset_genes != genes)
        raise_value_error("num_dataset_genes is %u but the matrix has %llu columns", num_dataset_genes,
                          static_cast<unsigned long long>(genes));
    require_outputs(genes, {{"mean", mean.size()}, {"var", var.size()}, {"nonzero_count", nonzero_count.size()}});
    if (genes == 0) raise_empty_scratch();
    const Divisors d(num_cells);
    // The mask words are built once and then only read by every thread.
    const MaskWords<I> mask(cell_mask);
    const CellSelection* selection = mask.get();
    const V* x = data.data();
    const I* idx = indices.data();
    const I* ptr = indptr.data();
    float* means = mean.data();
    float* vars = var.data();
    uint32_t* counts = nonzero_count.data();
    // run_major_rows hands out ranges of genes. Each range writes only its own genes' outputs and
    // notes bad cell indices in its own FirstBad; the returned value holds what the ranges found.
    FirstBad bad = partition::run_major_rows(indptr.data(), indptr.size(), genes, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad& b) {
        for (uint64_t g = begin; g < end; ++g) {
            const GeneSums a =
                column_sums(x, idx, static_cast<int64_t>(ptr[g]), static_cast<int64_t>(ptr[g + 1]), selection, b);
            mean_and_variance(a.sum, a.sum_of_squares, d, means[g], vars[g]);
            counts[g] = static_cast<uint32_t>(a.count);
        }
    });
    // Bad cell indices are reported against the mask length.
    raise_if_bad(bad, "indices", mask.cells(), "cells");
}

// Row-form sums of each gene's values and squared values, both clipped at that gene's clip_val,
// over either the listed cells or all rows. clipped_results turns each gene's ClippedSums and
// ceiling into the two outputs.
template <class V, class I>
void clipped_sum_csr(In<V> data, In<I> indices, In<I> indptr, uint64_t num_cells, uint32_t num_dataset_genes,
                     OrNone<FixedIn<int64_t>> cell_indices, FixedIn<float> clip_val,
                     FixedOut<float> batch_counts_sum, FixedOut<float> squared_batch_counts_sum,
                     uint32_t num_threads) {
    const uint64_t genes = num_dataset_genes;
    require_outputs(genes, {{"clip_val", clip_val.size()},
                            {"batch_counts_sum", batch_counts_sum.size()},
                            {"squared_batch_counts_sum", squared_batch_counts_sum.size()}});
    if (genes == 0) raise_empty_scratch();
    // The row count is validated in both modes, since both read rows through indptr.
    const uint64_t rows = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    const uint64_t listed = static_cast<uint64_t>(cell_indices.size());
    // Duplicates in cell_indices count as separate cells, so num_cells must match the list length,
    // not the number of distinct cells.
    if (listed > 0 && num_cells != listed)
        raise_value_error("num_cells is %llu but cell_indices has %llu elements",
                          static_cast<unsigned long long>(num_cells), static_cast<unsigned long long>(listed));
    if (listed == 0 && num_cells != rows)
        raise_value_error("num_cells is %llu but the matrix has %llu rows", static_cast<unsigned long long>(num_cells),
                          static_cast<unsigned long long>(rows));
    const V* x = data.data();
    const I* idx = indices.data();
    const I* ptr = indptr.data();
    const float* ceiling = clip_val.data();
    float* sums = batch_counts_sum.data();
    float* squares = squared_batch_counts_sum.data();
    auto emit = [&](uint64_t g, const ClippedSums& a) { clipped_results(a, ceiling[g], sums[g], squares[g]); };
    // Both modes clamp the thread count by num_cells.
    const uint32_t threads = clamp_threads(num_threads, num_cells);
    if (listed > 0) {
        const int64_t* list = cell_indices.view.data();
        per_gene_tables<ClippedSums>(
            threads, genes, rows,
            [&](ClippedSums* table, uint32_t s, uint32_t shares, Bads& bad) {
                // Every share's table is given each gene's ceiling before any entries are added.
                for (uint64_t g = 0; g < genes; ++g) table[g].ceiling = ceiling[g];
                ClippedTable hot(table, ceiling, genes);
                visit_listed_cells(list, listed, rows, s, shares, bad, [&](uint64_t cell) {
                    add_clipped_entries_blocked(x, idx, static_cast<int64_t>(ptr[cell]),
                                                static_cast<int64_t>(ptr[cell + 1]), hot, table, genes, bad.genes);
                });
                hot.flush();
            },
            emit);
    } else {
        // Rows split by stored entries; the entries of a run of rows are contiguous.
        per_gene_tables<ClippedSums>(
            threads, genes, rows,
            [&](ClippedSums* table, uint32_t s, uint32_t shares, Bads& bad) {
                for (uint64_t g = 0; g < genes; ++g) table[g].ceiling = ceiling[g];
                // partition::range picks share s's run of rows. In row form the entries of rows
                // begin to end are contiguous, from ptr[begin] to ptr[end], so one call covers
                // them.
                auto [begin, end] = partition::range(ptr, indptr.size(), s, shares);
                ClippedTable hot(table, ceiling, genes);
                add_clipped_entries_blocked(x, idx, static_cast<int64_t>(ptr[begin]), static_cast<int64_t>(ptr[end]), hot,
                                            table, genes, bad.genes);
                hot.flush();
            },
            emit);
    }
}

// Column form of clipped_sum: each gene's column is clipped at its own ceiling and reduced
// independently, with the cell mask selecting entries.
template <class V, class I>
void clipped_sum_csc(In<V> data, In<I> indices, In<I> indptr, OrNone<MaskIn> cell_mask, FixedIn<float> clip_val,
                     FixedOut<float> batch_counts_sum, FixedOut<float> squared_batch_counts_sum,
                     uint32_t num_threads) {
    // The gene count is taken from indptr alone; no num_dataset_genes argument is checked here.
    const uint64_t genes = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    require_outputs(genes, {{"clip_val", clip_val.size()},
                            {"batch_counts_sum", batch_counts_sum.size()},
                            {"squared_batch_counts_sum", squared_batch_counts_sum.size()}});
    if (genes == 0) raise_empty_scratch();
    const MaskWords<I> mask(cell_mask);
    const CellSelection* selection = mask.get();
    const V* x = data.data();
    const I* idx = indices.data();
    const I* ptr = indptr.data();
    const float* ceiling = clip_val.data();
    float* sums = batch_counts_sum.data();
    float* squares = squared_batch_counts_sum.data();
    FirstBad bad = partition::run_major_rows(indptr.data(), indptr.size(), genes, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad& b) {
        for (uint64_t g = begin; g < end; ++g) {
            const ClippedSums a = clipped_column_sums(x, idx, static_cast<int64_t>(ptr[g]),
                                                      static_cast<int64_t>(ptr[g + 1]), ceiling[g], selection, b);
            clipped_results(a, ceiling[g], sums[g], squares[g]);
        }
    });
    raise_if_bad(bad, "indices", mask.cells(), "cells");
}

namespace {

// Registers the four functions, each instantiated for every value type and index type and chosen
// by the dtypes of data and indices. team_work and partition are set up before any function is
// registered.
void exec_dravik(PyObject* m) {
    // The team-size rule is set before any function can be called.
    team_work::limit_by_input();  // work grows with the input arrays: small calls get small teams
    partition::bind();
    add_generic<[]<class V, class I>() { return &gene_mean_and_variance_csr<V, I>; }, ValueTypes, IndexTypes>(
        m, "gene_mean_and_variance_csr",
        {"data", "indices", "indptr", "cell_indices", "num_cells", "num_dataset_genes", "mean", "var",
         "nonzero_count", "num_threads"},
        {"data", "indices"});
    add_generic<[]<class V, class I>() { return &gene_mean_and_variance_csc<V, I>; }, ValueTypes, IndexTypes>(
        m, "gene_mean_and_variance_csc",
        {"data", "indices", "indptr", "cell_mask", "num_cells", "num_dataset_genes", "mean", "var", "nonzero_count",
         "num_threads"},
        {"data", "indices"});
    add_generic<[]<class V, class I>() { return &clipped_sum_csr<V, I>; }, ValueTypes, IndexTypes>(
        m, "clipped_sum_csr",
        {"data", "indices", "indptr", "num_cells", "num_dataset_genes", "cell_indices", "clip_val",
         "batch_counts_sum", "squared_batch_counts_sum", "num_threads"},
        {"data", "indices"});
    add_generic<[]<class V, class I>() { return &clipped_sum_csc<V, I>; }, ValueTypes, IndexTypes>(
        m, "clipped_sum_csc",
        {"data", "indices", "indptr", "cell_mask", "clip_val", "batch_counts_sum", "squared_batch_counts_sum",
         "num_threads"},
        {"data", "indices"});
}

}  // namespace

}  // namespace olmar::dravik

OLMAR_MODULE(dravik, olmar::dravik::exec_dravik)
