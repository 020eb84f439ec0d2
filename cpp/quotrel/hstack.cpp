// csr_hstack: CSR matrices with the same rows, side by side, into caller-allocated outputs.
#include "hstack.hpp"

#include <string>
#include <vector>

#include "pyutil.hpp"
#include "registrations.hpp"
#include "team.hpp"
#include "thread_partition.hpp"

namespace olmar::quotrel {

namespace {

// arrays[j].<name>: a 1-D C-contiguous NumPy array; the reference is kept for the whole call, so
// an attribute computed afresh on each access stays alive while we read it.
PyArrayObject* matrix_attribute(PyObject* matrix, Py_ssize_t j, const char* name, std::vector<Ref>& held) {
    // The reference goes into `held` before any check, so it is released on every exit; per matrix
    // it also fixes the order data, indices, indptr that the overlap loop decodes with k / 3 and k
    // % 3.
    held.push_back(Ref::check(PyObject_GetAttrString(matrix, name)));
    PyObject* obj = held.back().get();
    // None is rejected here so that the message names the matrix and attribute instead of coming
    // from as_ndarray.
    if (obj == Py_None) raise_type_error("csr_hstack: arrays[%zd].%s must not be None", j, name);
    PyArrayObject* a = as_ndarray(obj);
    if (PyArray_NDIM(a) != 1)
        raise_value_error("csr_hstack: arrays[%zd].%s has %d dimensions, expected 1", j, name, PyArray_NDIM(a));
    if (!PyArray_IS_C_CONTIGUOUS(a)) raise_value_error("csr_hstack: arrays[%zd].%s is not C-contiguous", j, name);
    return a;
}

// Three kinds of fault, tested in order: row-pointer overflow, shifted-column overflow, otherwise
// an invalid indptr range; only the last two index `pieces`, because the overflow message uses
// only the row.
template <class I, class W>
[[noreturn]] void raise_fault(const HstackFault& f, const std::vector<HstackPiece<I, W>>& pieces) {
    if (f.overflow)
        raise_overflow_error("csr_hstack: row %llu of the stacked matrix has more stored entries than %s row "
                             "pointers can hold",
                             static_cast<unsigned long long>(f.row), sizeof(I) == 4 ? "int32" : "int64");
    const HstackPiece<I, W>& p = pieces[f.piece];
    if (f.column_overflow)
        raise_overflow_error("csr_hstack: row %llu of arrays[%llu] has a column index that, shifted by its offset "
                             "%llu, does not fit %s column indices",
                             static_cast<unsigned long long>(f.row), static_cast<unsigned long long>(f.piece),
                             static_cast<unsigned long long>(p.offset), sizeof(I) == 4 ? "int32" : "int64");
    raise_value_error("csr_hstack: row %llu of arrays[%llu] has indptr entries %lld and %lld, which are not a "
                      "range within its %lld stored entries",
                      static_cast<unsigned long long>(f.row), static_cast<unsigned long long>(f.piece),
                      static_cast<long long>(p.indptr[f.row]), static_cast<long long>(p.indptr[f.row + 1]),
                      static_cast<long long>(p.stored));
}

template <class I, class W>
void check_faults(const std::vector<HstackFault>& faults, const std::vector<HstackPiece<I, W>>& pieces) {
    // A default fault has row == none; keep_first folds every share's result into one, and if no
    // share found a fault nothing is raised.
    HstackFault first;
    for (const HstackFault& f : faults) first.keep_first(f);
    if (first.row != HstackFault::none) raise_fault(first, pieces);
}

// The work runs in steps: validate each matrix, reject memory overlap, validate offsets, count
// output entries per row in parallel, turn the counts into row pointers, then copy in parallel
// with shares balanced by entries.
template <class I, class W>
void csr_hstack(ListOrNone arrays, In<I> offsets, Out<W> data, Out<I> indices, Out<I> indptr, uint32_t num_major,
                uint32_t num_threads) {
    if (arrays.obj == Py_None) raise_type_error("object of type 'NoneType' has no len()");
    Ref items = snapshot(arrays);
    const Py_ssize_t num_arrays = PyList_GET_SIZE(items.get());
    std::vector<Ref> held;
    held.reserve(3 * static_cast<size_t>(num_arrays));
    std::vector<HstackPiece<I, W>> pieces;
    pieces.reserve(num_arrays);
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        PyObject* matrix = PyList_GET_ITEM(items.get(), j);
        PyArrayObject* d = matrix_attribute(matrix, j, "data", held);
        PyArrayObject* x = matrix_attribute(matrix, j, "indices", held);
        PyArrayObject* p = matrix_attribute(matrix, j, "indptr", held);
        // Only the element size is compared, not the dtype, so the data are copied as elements of
        // W.
        if (PyArray_ITEMSIZE(d) != static_cast<npy_intp>(sizeof(W)))
            raise_value_error("csr_hstack: arrays[%zd].data has %lld-byte elements, but 'data' has %d-byte ones", j,
                              static_cast<long long>(PyArray_ITEMSIZE(d)), static_cast<int>(sizeof(W)));
        for (auto [a, name] : {std::pair{x, "indices"}, std::pair{p, "indptr"}})
            if (!is_signed_int(a, sizeof(I)))
                raise_value_error("csr_hstack: arrays[%zd].%s has dtype %s, expected %s", j, name,
                                  dtype_text(a).c_str(), sizeof(I) == 4 ? "int32" : "int64");
        // Row i reads indptr[i] and indptr[i + 1], so num_major rows need at least num_major + 1
        // entries; for example 3 rows need 4.
        if (PyArray_DIM(p, 0) < static_cast<npy_intp>(num_major) + 1)
            raise_value_error("csr_hstack: arrays[%zd].indptr has %lld elements, expected at least %lld "
                              "(num_major + 1)",
                              j, static_cast<long long>(PyArray_DIM(p, 0)), static_cast<long long>(num_major) + 1);
        // Row ranges are checked against the shorter of data and indices, so a copy never reads
        // past either array.
        const int64_t stored = std::min<int64_t>(PyArray_DIM(d, 0), PyArray_DIM(x, 0));
        pieces.push_back({static_cast<const W*>(PyArray_DATA(d)), static_cast<const I*>(PyArray_DATA(x)),
                          static_cast<const I*>(PyArray_DATA(p)), stored, 0});
    }
    // The outputs are written while the listed matrices are read: none may share their memory.
    {
        std::vector<NamedSpan> spans = {{"offsets", arg_span(offsets)},
                                        {"data", arg_span(data)},
                                        {"indices", arg_span(indices)},
                                        {"indptr", arg_span(indptr)}};
        const char* names[3] = {"data", "indices", "indptr"};
        for (size_t k = 0; k < held.size(); ++k) {
            auto* a = reinterpret_cast<PyArrayObject*>(held[k].get());
            const char* b = static_cast<const char*>(PyArray_DATA(a));
            // Names are rebuilt from the position in `held`: k = 4 gives arrays[1].indices, k = 8
            // gives arrays[2].indptr.
            spans.push_back({"arrays[" + std::to_string(k / 3) + "]." + names[k % 3], {b, b + PyArray_NBYTES(a), false}});
        }
        check_named_overlaps(spans);
    }
    require_length("offsets", offsets.size(), num_arrays);
    // Entry 0 of offsets is never read: the first matrix keeps its column indices. The others are
    // column numbers of the result, so they are non-negative, non-decreasing and below 2^32 (the
    // offset is held in 32 bits); a shifted column that leaves the index type is found in the copy.
    for (Py_ssize_t j = 1; j < num_arrays; ++j) {
        const int64_t o = static_cast<int64_t>(offsets[j]);
        // Each offset must be non-negative and, from j = 2 on, no smaller than the one before;
        // offsets [0, 5, 3] fail at j = 2.
        if (o < 0 || (j >= 2 && o < static_cast<int64_t>(offsets[j - 1])))
            raise_value_error("csr_hstack: offsets[%zd] = %lld, expected a column number not below offsets[%zd]", j,
                              static_cast<long long>(o), j - 1);
        // The bound is the smaller of 2^32 - 1 and I's maximum: for int32 indices it is 2^31 - 1,
        // for int64 indices 2^32 - 1.
        if (o > std::min<int64_t>(UINT32_MAX, std::numeric_limits<I>::max()))
            raise_overflow_error("csr_hstack: offsets[%zd] = %lld does not fit a column offset of %s", j,
                                 static_cast<long long>(o), sizeof(I) == 4 ? "int32 indices" : "32 bits");
        pieces[j].offset = static_cast<uint64_t>(o);
    }
    require_length("indptr", indptr.size(), static_cast<int64_t>(num_major) + 1);

    I* out_indptr = indptr.data();
    out_indptr[0] = 0;
    // With no rows the output is just the single 0 written above, and no share is started.
    if (num_major == 0) return;

    // Threads are capped at num_major before shares_for; with 3 rows and 8 threads the cap gives
    // 3.
    const uint32_t shares = num_threads == 1 ? 1 : shares_for(std::min<uint64_t>(resolve_default_threads(num_threads), num_major));
    // One fault slot per share, so shares record errors without writing the same memory.
    std::vector<HstackFault> faults(shares);
    auto count = [&](uint32_t s) {
        // Each share counts a contiguous block of rows; the counts land in
        // out_indptr[1..num_major], which the prefix sum below reads.
        const Block b = static_block(num_major, shares, s);
        faults[s] = hstack_count_rows(pieces, out_indptr, b.begin, b.end);
    };
    run_shares_releasing_lock(shares, count);
    // Faults are raised before the prefix sum, so counts from invalid input never become row
    // pointers.
    check_faults(faults, pieces);

    // Row counts to row pointers; the total was bounded row by row, the sum is bounded here.
    int64_t total = 0;
    // Row counts [2, 0, 3] become pointers [0, 2, 2, 5]; the running total is checked against I's
    // maximum after every row.
    for (uint64_t i = 1; i <= num_major; ++i) {
        total += out_indptr[i];
        if (total > static_cast<int64_t>(std::numeric_limits<I>::max()))
            raise_overflow_error("csr_hstack: the stacked matrix has more stored entries than %s row pointers can "
                                 "hold",
                                 sizeof(I) == 4 ? "int32" : "int64");
        out_indptr[i] = static_cast<I>(total);
    }
    // The outputs' lengths can be checked only now, once the total entry count is known.
    require_length("data", data.size(), total);
    require_length("indices", indices.size(), total);

    // The slots are reset so that the copy phase's faults are judged on their own.
    std::fill(faults.begin(), faults.end(), HstackFault{});
    // The copy is split by output entries rather than rows, so uneven rows still balance.
    auto copy = [&](uint32_t s) {
        // Rows are split by the finished row pointers, so each share gets roughly the same number
        // of output entries even when rows differ in length.
        const auto [begin, end] = thread_offset(out_indptr, static_cast<int64_t>(num_major) + 1, s, shares);
        faults[s] = hstack_copy_rows(pieces, out_indptr, data.data(), indices.data(), begin, end);
    };
    run_shares_releasing_lock(shares, copy);
    check_faults(faults, pieces);
}

}  // namespace

void add_hstack_functions(PyObject* m) {
    add_generic<[]<class I, class W>() { return &csr_hstack<I, W>; }, IndexTypes, WordTypes>(
        m, "csr_hstack", {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"},
        {"offsets", "data"});
}

}  // namespace olmar::quotrel
