// olmar.<level>.tamsy: per-cell quality-control metrics and keep masks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "olmar/olmar.hpp"

#include "kernels.hpp"

namespace olmar::tamsy {

namespace {




// The lookup of mitochondrial genes for the row form (see GeneLookup): one word per gene and a
// zero word after them, read for gene numbers outside the mask.
template <class I>
struct MitoWords {
    // One word per gene, all ones or zero, plus a zero word at index mt.size(), so row_sums can
    // add v & words[...] for every entry without a branch.
    std::vector<uint32_t> words;
    GeneLookup lookup;
    explicit MitoWords(const MaskOut& mt) : words(static_cast<size_t>(mt.size()) + 1, 0) {
        // A nonzero flag becomes ~0u, so that v & word keeps the whole count, and a zero flag
        // gives 0. The extra slot keeps the 0 set by the constructor.
        for (int64_t g = 0; g < mt.size(); ++g) words[g] = mt[g] ? ~0u : 0u;
        // A negative 32-bit index reads as 2^31 or more, so with 32-bit indices no valid gene
        // number reaches 2^31 and the limit may stop there.
        uint64_t limit = static_cast<uint64_t>(mt.size());
        // 2^31 also fits the uint32_t type that row_sums uses to compare 32-bit indices, so
        // casting the limit there does not wrap.
        if (sizeof(I) == 4) limit = std::min<uint64_t>(limit, uint64_t{1} << 31);
        // lookup points into words, so a copy of a MitoWords would still read the source's vector.
        // Each caller builds one and uses it in place.
        lookup = GeneLookup{words.data(), limit};
    }
};

// One share's scratch for the CSC form: per-cell counts, mitochondrial sums and gene cursors.
template <bool WithGenes>
struct CellScratch {
    // Each share's cells and mito hold sums for every cell, so the parallel path uses memory
    // proportional to shares times cells.
    std::vector<CellCounts<WithGenes>> cells;
    std::vector<uint32_t> mito;
    std::vector<int64_t> cursor;
    void allocate(uint64_t num_cells, uint64_t num_genes) {
        cells.assign(num_cells, CellCounts<WithGenes>{});
        mito.assign(num_cells, 0);
        // Only resized, not zeroed: accumulate_csc_genes writes each cursor from indptr before
        // reading it. There is one slot per gene of the share's range, indexed by g - begin.
        cursor.resize(num_genes);
    }
};

// Accumulates the C cells of a CSC matrix (G genes) and hands each cell's sums to emit(c, sums).
// Serial: one scratch on the calling thread. Parallel: one scratch per share, allocated and
// zeroed by the share's own thread, combined in share order in a second pass over the cells.
template <bool WithGenes, class V, class I, class Emit>
void csc_cells(const In<V>& data, const In<I>& indices, const In<I>& indptr, const uint8_t* mt, uint64_t genes,
               uint64_t cells, uint32_t num_threads, Emit&& emit) {
    const uint32_t threads = clamp_threads(num_threads, genes);
    // Without gene counts, the genes field of CellSums is reported as 0.
    auto combined = [](const CellScratch<WithGenes>& s, uint64_t c) {
        if constexpr (WithGenes) return CellSums{s.cells[c].total, s.mito[c], s.cells[c].genes};
        else return CellSums{s.cells[c].total, s.mito[c], 0};
    };
    if (threads <= 1) {
        CellScratch<WithGenes> scratch;
        scratch.allocate(cells, genes);
        FirstBad bad;
        // The serial call covers genes [0, genes), so its cursor array needs a slot for every
        // gene, as allocated above.
        accumulate_csc_genes(data.data(), indices.data(), indptr.data(), mt, scratch.cells.data(), scratch.mito.data(),
                             cells, 0, genes, scratch.cursor.data(), bad);
        // Raised before any emit call, so an out-of-range cell number leaves every output
        // untouched.
        raise_if_bad(bad, "indices", cells, "cells");
        for (uint64_t c = 0; c < cells; ++c) emit(c, combined(scratch, c));
        return;
    }
    // The sums are uint32_t and wrap modulo 2^32, so adding the shares' partial sums gives the
    // same values as a single serial pass, however the genes are split.
    const uint32_t shares = exact_result_shares(threads);
    std::vector<CellScratch<WithGenes>> scratch(shares);
    std::vector<FirstBad> bads(shares);
    GilRelease nogil;
    run_shares(shares, [&](uint32_t s) {
        // Each share takes a contiguous range of genes, and end - begin is its number of cursors.
        auto [begin, end] = partition::range(indptr.data(), indptr.size(), s, shares);
        scratch[s].allocate(cells, end - begin);
        accumulate_csc_genes(data.data(), indices.data(), indptr.data(), mt, scratch[s].cells.data(),
                             scratch[s].mito.data(), cells, begin, end, scratch[s].cursor.data(), bads[s]);
    });
    // The shares' bad entries are merged only after every share has finished. They are raised
    // before the combining pass writes any output.
    FirstBad bad;
    for (const FirstBad& b : bads) bad.merge(b);
    raise_if_bad(bad, "indices", cells, "cells");
    // Second pass: the cells are cut into static blocks, one per share. Each share adds
    // scratch[1..] into scratch[0] for its own block only, so no two threads write the same
    // element. Example: a cell with totals 5, 2 and 0 in three scratches ends with 7 in
    // scratch[0].
    run_shares(shares, [&](uint32_t s) {
        const Block block = static_block(cells, shares, s);
        CellScratch<WithGenes>& into = scratch[0];
        for (uint32_t k = 1; k < shares; ++k) {
            const CellScratch<WithGenes>& from = scratch[k];
            for (uint64_t c = block.begin; c < block.end; ++c) {
                into.cells[c].total += from.cells[c].total;
                if constexpr (WithGenes) into.cells[c].genes += from.cells[c].genes;
                into.mito[c] += from.mito[c];
            }
        }
        // emit runs on the share's thread and only for that block's cells, so each output element
        // is written by a single thread.
        for (uint64_t c = block.begin; c < block.end; ++c) emit(c, combined(into, c));
    });
}

// Called first in both mask functions, so a NaN threshold is refused before any array is checked
// or written.
void check_threshold(float max_mito_fraction) {
    // A NaN threshold compares false with everything; there is no sensible mask to give.
    if (std::isnan(max_mito_fraction)) raise_value_error("max_mito_fraction must not be NaN");
}

// Zero cells: the serial path has no scratch to create (the documented refusal); the parallel path
// writes nothing and returns, provided no stored entry names a cell (every one would be out of range).
template <class I>
void zero_cells(const In<I>& indices, const In<I>& indptr, uint64_t genes, uint32_t num_threads) {
    // The serial path refuses zero cells through raise_empty_scratch; only the parallel path can
    // return normally.
    if (clamp_threads(num_threads, genes) <= 1) raise_empty_scratch();
    // With no cells, every stored entry is out of range. The first entry, at indptr[0], is
    // reported when indptr[genes] exceeds indptr[0], and indices is read only in that case.
    const int64_t first = static_cast<int64_t>(indptr[0]), last = static_cast<int64_t>(indptr[genes]);
    if (last > first) {
        FirstBad bad;
        bad.note(first, static_cast<int64_t>(indices[first]));
        raise_if_bad(bad, "indices", 0, "cells");
    }
}

}  // namespace

template <class V, class I>
void tamsy_metrics_csr(In<V> data, In<I> indices, In<I> indptr, MaskOut mt_genes, FixedOut<uint32_t> num_counts,
                       FixedOut<uint32_t> num_genes_per_cell, FixedOut<float> mito_fraction, uint32_t num_threads) {
    // n, the number of rows, comes from indptr, which is checked against the shorter of data and
    // indices.
    const uint64_t n = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    require_length("num_counts", num_counts.size(), n);
    require_length("num_genes_per_cell", num_genes_per_cell.size(), n);
    require_length("mito_fraction", mito_fraction.size(), n);
    // The row form has no fixed gene count: gene numbers are bounded by the length of mt_genes,
    // and larger ones are noted in bad.
    const MitoWords<I> mito(mt_genes);
    FirstBad bad = partition::run_major_rows(indptr.data(), indptr.size(), n, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad& b) {
        metrics_csr_rows(data.data(), indices.data(), indptr.data(), mito.lookup, num_counts.data(),
                         num_genes_per_cell.data(), mito_fraction.data(), begin, end, b);
    });
    // Raised after every row has been processed. On a bad gene number the outputs are therefore
    // already written, with that entry left out of the mitochondrial sum.
    raise_if_bad(bad, "indices", mt_genes.size(), "genes");
}

template <class V, class I>
void tamsy_metrics_csc(In<V> data, In<I> indices, In<I> indptr, MaskOut mt_genes, FixedOut<uint32_t> num_counts,
                       FixedOut<uint32_t> num_genes_per_cell, FixedOut<float> mito_fraction, uint32_t num_threads) {
    const uint64_t genes = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    // The CSC arrays do not give the number of cells, so the length of num_counts sets it, and the
    // other outputs are checked against it.
    const uint64_t cells = num_counts.size();
    // accumulate_csc_genes reads one mt flag per gene, so mt_genes must have one entry for each
    // gene that indptr describes.
    require_length("mt_genes", mt_genes.size(), genes);
    require_length("num_genes_per_cell", num_genes_per_cell.size(), cells);
    require_length("mito_fraction", mito_fraction.size(), cells);
    // Zero cells takes its own path, since the scratch arrays would be empty.
    if (cells == 0) return zero_cells(indices, indptr, genes, num_threads);
    // The serial path clears the whole of num_genes_per_cell, also beyond the cells.
    if (clamp_threads(num_threads, genes) <= 1)
        std::fill(num_genes_per_cell.begin() + cells, num_genes_per_cell.end(), 0u);
    uint32_t* counts = num_counts.data();
    uint32_t* per_cell = num_genes_per_cell.data();
    float* fractions = mito_fraction.data();
    // With WithGenes true, each stored entry also adds 1 to its cell's gene count.
    csc_cells<true>(data, indices, indptr, mt_genes.data(), genes, cells, num_threads,
                        [&](uint64_t c, const CellSums& s) {
                            counts[c] = s.total;
                            per_cell[c] = s.genes;
                            // A cell with no counts gets 0 / 0, which is NaN.
                            fractions[c] = fraction(s.mito, s.total);
                        });
}

template <class V, class I>
void mito_mask_csr(In<V> data, In<I> indices, In<I> indptr, MaskOut mt_genes, float max_mito_fraction,
                   MaskOut mito_mask, uint32_t num_threads) {
    check_threshold(max_mito_fraction);
    const uint64_t n = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    require_length("mito_mask", mito_mask.size(), n);
    // Built once and read by every share of the row range.
    const MitoWords<I> mito(mt_genes);
    FirstBad bad = partition::run_major_rows(indptr.data(), indptr.size(), n, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad& b) {
        mito_mask_csr_rows(data.data(), indices.data(), indptr.data(), mito.lookup, max_mito_fraction,
                           mito_mask.data(), begin, end, b);
    });
    raise_if_bad(bad, "indices", mt_genes.size(), "genes");
}

template <class V, class I>
void mito_mask_csc(In<V> data, In<I> indices, In<I> indptr, MaskOut mt_genes, float max_mito_fraction,
                   MaskOut mito_mask, uint32_t num_threads) {
    check_threshold(max_mito_fraction);
    const uint64_t genes = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          std::min(data.size(), indices.size()));
    // The number of cells comes from the length of mito_mask, the only array here with one entry
    // per cell.
    const uint64_t cells = mito_mask.size();
    require_length("mt_genes", mt_genes.size(), genes);
    if (cells == 0) return zero_cells(indices, indptr, genes, num_threads);
    uint8_t* mask = mito_mask.data();
    // Without gene counts, CellCounts is 4 bytes instead of 8, so a 1 MiB tile holds 262144 cells
    // rather than 131072.
    csc_cells<false>(data, indices, indptr, mt_genes.data(), genes, cells, num_threads,
                               [&](uint64_t c, const CellSums& s) {
                                   mask[c] = keep(s.total, s.mito, max_mito_fraction);
                               });
}

template <class I>
void malat1_mask_csr(In<I> indices, In<I> indptr, Gen<I> MALAT1_index, MaskOut MALAT1_mask, uint32_t num_threads) {
    const uint64_t n = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          indices.size());
    require_length("MALAT1_mask", MALAT1_mask.size(), n);
    // The FirstBad values are unused here: the MALAT1 searches only compare indices with the
    // target and never address memory with them.
    partition::run_major_rows(indptr.data(), indptr.size(), n, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad&) {
        // Bisection is correct only where each row's indices are sorted ascending;
        // malat1_mask_csr_check reports whether they are.
        malat1_bisect_rows(indices.data(), indptr.data(), MALAT1_index.value, MALAT1_mask.data(), begin, end);
    });
}

template <class I>
void malat1_mask_csr_scan(In<I> indices, In<I> indptr, Gen<I> MALAT1_index, MaskOut MALAT1_mask,
                          uint32_t num_threads) {
    const uint64_t n = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          indices.size());
    require_length("MALAT1_mask", MALAT1_mask.size(), n);
    partition::run_major_rows(indptr.data(), indptr.size(), n, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad&) {
        // Assumes nothing about order and stops after the 32-entry block that holds the first
        // match.
        malat1_scan_rows(indices.data(), indptr.data(), MALAT1_index.value, MALAT1_mask.data(), begin, end);
    });
}

template <class I>
std::pair<bool, bool> malat1_mask_csr_check(In<I> indices, In<I> indptr, Gen<I> MALAT1_index, MaskOut MALAT1_mask,
                                            uint32_t num_threads) {
    const uint64_t n = check_rows_indptr("indptr", indptr.data(), indptr.size(),
                                          indices.size());
    require_length("MALAT1_mask", MALAT1_mask.size(), n);
    // Shared flags, only ever cleared, so the order of the clears does not matter.
    std::atomic<bool> canonical{true}, sorted{true};
    partition::run_major_rows(indptr.data(), indptr.size(), n, num_threads,
                                             [&](uint64_t begin, uint64_t end, FirstBad&) {
        // These flags cover only adjacent pairs within one row; entries of two different rows are
        // never compared.
        bool can, srt;
        malat1_check_rows(indices.data(), indptr.data(), MALAT1_index.value, MALAT1_mask.data(), begin, end, can, srt);
        if (!can) canonical.store(false, std::memory_order_relaxed);
        if (!srt) sorted.store(false, std::memory_order_relaxed);
    });
    return {canonical.load(), sorted.load()};
}

namespace {

void exec_tamsy(PyObject* m) {
    team_work::limit_by_input();  // work grows with the input arrays: small calls get small teams
    partition::bind();
    // Each registration instantiates the template for every type in its type lists. The last list
    // names the arrays that match the template's type parameters, in order.
    add_generic<[]<class I>() { return &malat1_mask_csr<I>; }, IndexTypes>(
        m, "malat1_mask_csr", {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"}, {"indices"});
    add_generic<[]<class I>() { return &malat1_mask_csr_check<I>; }, IndexTypes>(
        m, "malat1_mask_csr_check", {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"}, {"indices"});
    add_generic<[]<class I>() { return &malat1_mask_csr_scan<I>; }, IndexTypes>(
        m, "malat1_mask_csr_scan", {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"}, {"indices"});
    add_generic<[]<class V, class I>() { return &mito_mask_csr<V, I>; }, ValueTypes, IndexTypes>(
        m, "mito_mask_csr",
        {"data", "indices", "indptr", "mt_genes", "max_mito_fraction", "mito_mask", "num_threads"},
        {"data", "indices"});
    add_generic<[]<class V, class I>() { return &mito_mask_csc<V, I>; }, ValueTypes, IndexTypes>(
        m, "mito_mask_csc",
        {"data", "indices", "indptr", "mt_genes", "max_mito_fraction", "mito_mask", "num_threads"},
        {"data", "indices"});
    add_generic<[]<class V, class I>() { return &tamsy_metrics_csr<V, I>; }, ValueTypes, IndexTypes>(
        m, "tamsy_metrics_csr",
        {"data", "indices", "indptr", "mt_genes", "num_counts", "num_genes_per_cell", "mito_fraction", "num_threads"},
        {"data", "indices"});
    add_generic<[]<class V, class I>() { return &tamsy_metrics_csc<V, I>; }, ValueTypes, IndexTypes>(
        m, "tamsy_metrics_csc",
        {"data", "indices", "indptr", "mt_genes", "num_counts", "num_genes_per_cell", "mito_fraction", "num_threads"},
        {"data", "indices"});
}

}  // namespace

}  // namespace olmar::tamsy

OLMAR_MODULE(tamsy, olmar::tamsy::exec_tamsy)
