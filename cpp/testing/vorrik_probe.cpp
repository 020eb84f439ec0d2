// A test-only module: vorrik's row products over the original arrays and over their compact
// copy, so that tests can compare the two bit for bit, with what the copy made of the rows.
#include <cstdint>

#include "olmar/olmar.hpp"

#include "../vorrik/compact.hpp"

namespace olmar::vorrik_probe {

namespace {

// plain[r] and compact[r] = row r . x for every row; returns (rows read from the original rows,
// rows with narrow column numbers and original values, coded rows, column segments), or
// (rows, 0, 0, 0) when no copy is made.
template <class I>
PyObject* row_products(FixedIn<float> data, In<I> indices, In<I> indptr, uint64_t num_columns, FixedIn<float> x,
                       FixedOut<float> plain, FixedOut<float> compact, uint32_t num_threads) {
    const int64_t limit = std::min(data.size(), indices.size());
    check_indptr("indptr", indptr.data(), indptr.size(), limit);
    const uint64_t rows = static_cast<uint64_t>(indptr.size()) - 1;
    if (static_cast<uint64_t>(x.size()) != num_columns || static_cast<uint64_t>(plain.size()) != rows ||
        static_cast<uint64_t>(compact.size()) != rows)
        raise_value_error("shapes do not agree");
    for (int64_t p = static_cast<int64_t>(indptr[0]); p < static_cast<int64_t>(indptr[rows]); ++p)
        if (as_unsigned(indices[p]) >= num_columns) raise_value_error("index out of range");
    const vorrik::CompactMatrix m =
        vorrik::make_compact(data.data(), indices.data(), indptr.data(), rows, num_columns, num_threads);
    vorrik::plain_rows(data.data(), indices.data(), indptr.data(), 0, rows, x.data(), plain.data());
    // In two ranges, as the products' pieces call it.
    const uint64_t half = rows / 2;
    vorrik::compact_rows(m, data.data(), indices.data(), indptr.data(), 0, half, x.data(), compact.data());
    vorrik::compact_rows(m, data.data(), indices.data(), indptr.data(), half, rows, x.data(), compact.data());
    if (m.empty()) return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(rows), 0ull, 0ull, 0ull);
    unsigned long long kinds[3] = {0, 0, 0};
    for (uint8_t k : m.kind) ++kinds[k];
    return Py_BuildValue("(KKKK)", kinds[0], kinds[1], kinds[2], static_cast<unsigned long long>(m.segments));
}

void exec(PyObject* m) {
    add_generic<[]<class I>() { return &row_products<I>; }, IndexTypes>(
        m, "row_products",
        {"data", "indices", "indptr", "num_columns", "x", "plain", "compact", "num_threads"}, {"indices"});
}

}  // namespace

}  // namespace olmar::vorrik_probe

OLMAR_MODULE(_vorrik_probe, olmar::vorrik_probe::exec)
