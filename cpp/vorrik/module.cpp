// olmar.<level>.vorrik: truncated principal components of the centred and scaled sparse matrix.
#include <algorithm>
#include <cstdint>
#include <string>

#include "olmar/olmar.hpp"
#include "olmar/blas_threads.hpp"
#include "olmar/scipy_linalg.hpp"
#include "olmar/truth.hpp"

#include "lanczos.hpp"

namespace olmar::vorrik {

// bind_services fills these function slots when the module executes, before irlba is added to the
// module, so every call of irlba finds them set.
Services services;

template <class I>
std::string Lanczos<I>::qualified(const char* fn) {
    // Prefixes the module's full dotted name, so fn "irlba" gives the module name followed by
    // ".irlba".
    return std::string(module_full_name()) + "." + fn;
}

namespace {

// BLAS and LAPACK take dimensions as signed 32-bit integers.
constexpr uint64_t blas_limit = 2147483647u;

// The arrays of one compressed matrix: row pointers for `rows` rows, every stored entry read by
// the products addressing one of `columns` columns. Checked before any work.
template <class I>
Compressed<I> checked_matrix(const char* indices_name, const char* indptr_name,
                             const FixedIn<float>& data, const In<I>& indices, const In<I>& indptr, uint64_t rows,
                             uint64_t columns, const char* row_word, const char* column_word, uint32_t num_threads) {
    // Each stored entry is read from both data and indices, so the row pointers are checked
    // against the shorter of the two arrays.
    const int64_t limit = std::min(data.size(), indices.size());
    check_indptr(indptr_name, indptr.data(), indptr.size(), limit);
    // A compressed matrix needs one pointer per row plus a closing one: 3 rows need 4 pointers.
    if (static_cast<uint64_t>(indptr.size()) != rows + 1)
        raise_value_error("'%s' has %lld elements, expected %llu (one more than the %llu %s)", indptr_name,
                          static_cast<long long>(indptr.size()), static_cast<unsigned long long>(rows + 1),
                          static_cast<unsigned long long>(rows), row_word);
    const int64_t begin = static_cast<int64_t>(indptr[0]);
    const int64_t end = static_cast<int64_t>(indptr[indptr.size() - 1]);
    const I* idx = indices.data();
    // Only the entries between the first and last row pointer are scanned here; anything outside
    // that range is not read by the products.
    const uint64_t entries = static_cast<uint64_t>(end - begin);
    // Roughly one share per 65536 entries: 200000 entries ask for 200000 / 65536 + 1 = 4 shares
    // before clamping to the thread count.
    const uint32_t shares = exact_result_shares(clamp_threads(num_threads, entries / 65536 + 1));
    std::vector<FirstBad> bads(shares);
    auto scan = [&](uint32_t s) {
        const Block b = static_block(entries, shares, s);
        // Each share walks its own static block of the entries and records only its first index at
        // or past `columns`, then stops.
        for (uint64_t p = begin + b.begin; p < begin + b.end; ++p)
            if (as_unsigned(idx[p]) >= columns) [[unlikely]] {
                bads[s].note(static_cast<int64_t>(p), static_cast<int64_t>(idx[p]));
                break;
            }
    };
    run_shares_releasing_lock(shares, scan);
    FirstBad bad;
    // Each share wrote only its own slot in `bads`; the slots are combined here, after the team
    // has finished, into one report.
    for (const FirstBad& b : bads) bad.merge(b);
    raise_if_bad(bad, indices_name, columns, column_word);
    // The result keeps pointers into the caller's arrays, so those arrays must outlive the Lanczos
    // run that reads them.
    return Compressed<I>{data.data(), indices.data(), indptr.data(), indptr.size(), indices.size()};
}

template <class I>
bool irlba(FixedIn<float> data_matvec, In<I> indices_matvec, In<I> indptr_matvec, FixedIn<float> data_rmatvec,
           In<I> indices_rmatvec, In<I> indptr_rmatvec, uint64_t num_cells, uint32_t num_genes, uint32_t k,
           uint32_t subspace_size, float tolerance, uint32_t max_iterations, uint64_t seed, Truth match_parallel,
           Truth is_csr, uint32_t num_threads, uint64_t chunk_size, FixedOut<float, 2> PCs) {
    const uint32_t s = subspace_size;
    // A work array without elements cannot be made.
    if (num_cells == 0 || num_genes == 0 || s == 0) raise_empty_scratch();
    if (num_cells > blas_limit)
        raise_value_error("num_cells is %llu; at most %llu cells are supported",
                          static_cast<unsigned long long>(num_cells), static_cast<unsigned long long>(blas_limit));
    if (num_genes > blas_limit)
        raise_value_error("num_genes is %u; at most %llu genes are supported", num_genes,
                          static_cast<unsigned long long>(blas_limit));
    if (s >= blas_limit) raise_value_error("subspace_size is %u; it must be below %llu", s,
                                           static_cast<unsigned long long>(blas_limit));
    // A restart keeps at most s - 1 vectors, so k = s values can converge only in the first cycle.
    if (k >= s) raise_value_error("k is %u; it must be below subspace_size %u", k, s);
    const uint64_t smallest = std::min<uint64_t>(num_cells, num_genes);
    // The subspace cannot exceed the smaller side: with 1000 cells and 50 genes, s may be at most
    // 50, and then k at most 49.
    if (s > smallest)
        raise_value_error("subspace_size is %u, larger than min(num_cells, num_genes) = %llu", s,
                          static_cast<unsigned long long>(smallest));
    if (chunk_size == 0) raise_value_error("chunk_size must be at least 1");
    if (static_cast<uint64_t>(PCs.rows()) != num_cells || static_cast<uint64_t>(PCs.cols()) != k)
        raise_value_error("PCs has shape (%lld, %lld), expected (%llu, %u)", static_cast<long long>(PCs.rows()),
                          static_cast<long long>(PCs.cols()), static_cast<unsigned long long>(num_cells), k);

    Settings st{};
    st.num_cells = num_cells;
    st.num_genes = num_genes;
    st.k = k;
    st.s = s;
    st.tolerance = tolerance;
    st.max_iterations = max_iterations;
    st.seed = seed;
    // With match_parallel, a call with one thread takes the same parallel path, and the same
    // matrix layouts, as a threaded call.
    st.parallel = num_threads != 1 || static_cast<bool>(match_parallel);
    st.is_csr = static_cast<bool>(is_csr);
    st.num_threads = resolve_default_threads(num_threads);
    st.chunk = chunk_size;

    // Cells as rows hold gene numbers; genes as rows hold cell numbers.
    const bool mv_cells = st.parallel || st.is_csr;
    // Layouts by case: parallel uses cells as rows for matvec and genes as rows for rmatvec;
    // serial CSR uses cells as rows for both; serial CSC uses genes as rows for both.
    const bool rv_cells = !st.parallel && st.is_csr;
    const uint64_t mv_rows = mv_cells ? num_cells : num_genes, mv_cols = mv_cells ? num_genes : num_cells;
    const uint64_t rv_rows = rv_cells ? num_cells : num_genes, rv_cols = rv_cells ? num_genes : num_cells;
    const char* mv_row_word = mv_cells ? "cells" : "genes";
    const char* rv_row_word = rv_cells ? "cells" : "genes";
    Compressed<I> mv = checked_matrix<I>("indices_matvec", "indptr_matvec", data_matvec,
                                         indices_matvec, indptr_matvec, mv_rows, mv_cols, mv_row_word,
                                         mv_cells ? "genes" : "cells", st.num_threads);
    Compressed<I> rv = checked_matrix<I>("indices_rmatvec", "indptr_rmatvec", data_rmatvec,
                                         indices_rmatvec, indptr_rmatvec, rv_rows, rv_cols, rv_row_word,
                                         rv_cells ? "genes" : "cells", st.num_threads);
    // Only the serial CSR form reads index entries outside the row pointers, so only it needs this
    // extra check.
    if (!st.parallel && st.is_csr) {
        // The row form of the standard deviations reads every entry of the index array.
        require_length("data_matvec", data_matvec.size(), indices_matvec.size());
        const I* idx = indices_matvec.data();
        FirstBad bad;
        // Runs on the calling thread and returns at the first bad index in each of the two ranges.
        auto scan = [&](int64_t a, int64_t b) {
            for (int64_t p = a; p < b; ++p)
                if (as_unsigned(idx[p]) >= num_genes) {
                    bad.note(p, static_cast<int64_t>(idx[p]));
                    return;
                }
        };
        // Entries between the row pointers were checked above.
        scan(0, static_cast<int64_t>(indptr_matvec[0]));
        scan(static_cast<int64_t>(indptr_matvec[indptr_matvec.size() - 1]), indices_matvec.size());
        raise_if_bad(bad, "indices_matvec", num_genes, "genes");
    }
    // The basis products are small next to the sparse ones; a threaded BLAS would only compete with
    // the team's threads between passes.
    SingleThreadedBlas one_blas_thread;
    // The driver writes the components into the PCs buffer, which has num_cells rows and k
    // columns; irlba returns what run() reports.
    Lanczos<I> driver(mv, rv, st, PCs.data());
    return driver.run();
}

// sgesdd comes from the SciPy LAPACK bindings; the other entries are bound through the quotrel
// capsule, with separate thread-offset variants for 32-bit and 64-bit indices.
void bind_services() {
    scipy_linalg::bind_sgesdd(services.sgesdd);

    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.function(services.norm, "norm", capi::sig::norm);
    b.function(services.random_normal, "random_normal", capi::sig::random_float);
    b.function(services.srand, "srand", capi::sig::srand);
    b.function(services.sgemm, "sgemm", capi::sig::sgemm);
    b.function(services.sgemv, "sgemv", capi::sig::sgemv);
    b.variant(services.offsets_i32, capi::get_thread_offsets_i32, capi::sig::get_thread_offsets);
    b.variant(services.offsets_i64, capi::get_thread_offsets_i64, capi::sig::get_thread_offsets);
    b.bind();
}

void exec_vorrik(PyObject* m) {
    // Services are bound before irlba is exposed, so no call can reach an unset function slot.
    bind_services();
    add_generic<[]<class I>() { return &irlba<I>; }, IndexTypes>(
        m, "irlba",
        {"data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec", "indptr_rmatvec",
         "num_cells", "num_genes", "k", "subspace_size", "tolerance", "max_iterations", "seed", "match_parallel",
         "is_csr", "num_threads", "chunk_size", "PCs"},
        {"indices_matvec"});
}

}  // namespace

}  // namespace olmar::vorrik

// Registers exec_vorrik to run when the vorrik module is executed.
OLMAR_MODULE(vorrik, olmar::vorrik::exec_vorrik)
