// olmar.<level>.krilo: the Jaccard-weighted shared-nearest-neighbour graph of a neighbour table.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "olmar/numpy.hpp"
#include "olmar/olmar.hpp"

#include "kernels.hpp"

namespace olmar::krilo {

namespace {

// A Python object owned for a scope.
struct Owned {
    PyObject* p;
    explicit Owned(PyObject* o) : p(o) {
        if (!p) throw PythonError();
    }
    ~Owned() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
};

[[noreturn]] void raise_out_of_range(PyObject* neighbors_key, uint64_t num_cells) {
    Owned key(PyObject_Repr(neighbors_key));
    const char* key_text = PyUnicode_AsUTF8(key.p);
    if (!key_text) throw PythonError();
    raise_value_error("some nearest-neighbor indices in obsm[%s] are >= the total number of cells, %s. This may "
                      "happen if you subset this DozavuReza dataset between neighbors() and shared_neighbors(); if "
                      "so, make sure to run neighbors() after, not before, subsetting.",
                      key_text, grouped_unsigned(num_cells).c_str());
}

// The map must name distinct graph rows: two cells sharing a row would both write the row's
// entries from the same start and run past it.
void check_map(const int64_t* map, uint64_t num_cells, uint64_t graph_rows) {
    const uint64_t limit = std::min<uint64_t>(graph_rows, uint64_t{1} << 32);
    std::vector<uint64_t> seen((graph_rows + 63) / 64, 0);
    for (uint64_t i = 0; i < num_cells; ++i) {
        const uint64_t r = static_cast<uint64_t>(map[i]);
        if (r >= limit)
            raise_value_error("TAMSYed_to_full_map[%llu] = %lld is out of range for a graph of %s rows",
                              static_cast<unsigned long long>(i), static_cast<long long>(map[i]),
                              grouped_unsigned(graph_rows).c_str());
        uint64_t& word = seen[r / 64];
        const uint64_t bit = uint64_t{1} << (r % 64);
        if (word & bit)
            raise_value_error("TAMSYed_to_full_map[%llu] = %lld names a row that an earlier entry already names",
                              static_cast<unsigned long long>(i), static_cast<long long>(map[i]));
        word |= bit;
    }
}

PyObject* krilo(OrNone<FixedIn<uint32_t, 2>> neighbors, OrNone<FixedIn<int64_t>> TAMSYed_to_full_map,
                FixedOut<int64_t> indptr, uint32_t min_shared_neighbors, Object neighbors_key,
                uint32_t num_threads) {
    if (neighbors_key.obj != Py_None) check_exact_type(neighbors_key.obj, &PyUnicode_Type, "neighbors_key");
    const bool has_map = TAMSYed_to_full_map.size() > 0;
    if (has_map && !neighbors.given) raise_type_error("'NoneType' is not iterable");
    const uint64_t table_rows = neighbors.given ? static_cast<uint64_t>(neighbors.view.rows()) : 0;
    const uint64_t k = neighbors.given ? static_cast<uint64_t>(neighbors.view.cols()) : 0;
    const uint64_t num_cells = has_map ? static_cast<uint64_t>(TAMSYed_to_full_map.size()) : table_rows;
    const uint32_t twice_num_neighbors_plus_one = static_cast<uint32_t>(2 * k + 2);
    // Room for (k + 1)^2 candidates per thread, the list of a cell whose neighbours are listed k
    // times each (capped: longer lists grow their buffer).
    const uint64_t reserve_size = std::min<uint64_t>(k + 1, 1024) * std::min<uint64_t>(k + 1, 1024);
    const int64_t* map = has_map ? TAMSYed_to_full_map.view.data() : nullptr;
    int64_t* ptr = indptr.data();
    const int64_t ptr_len = indptr.size();

    // Caller obligations that the loops below rely on, checked before anything is written.
    if (has_map) {
        if (table_rows < num_cells)
            raise_value_error("'neighbors' has %s rows, fewer than the %s cells of TAMSYed_to_full_map",
                              grouped_unsigned(table_rows).c_str(), grouped_unsigned(num_cells).c_str());
        if (ptr_len < 1) raise_value_error("'indptr' must have at least one element");
        check_map(map, num_cells, static_cast<uint64_t>(ptr_len - 1));
    } else if (num_cells * k > 0) {
        require_exact_length("indptr", ptr_len, static_cast<int64_t>(num_cells + 1));
    }
    if (num_cells > UINT32_MAX) raise_value_error("'neighbors' has more than 4,294,967,295 cells");

    const uint32_t* nb = neighbors.given ? neighbors.view.data() : nullptr;
    for (uint64_t e = 0; e < num_cells * k; ++e)
        if (nb[e] >= num_cells) raise_out_of_range(neighbors_key.obj, num_cells);
    if (num_cells * k == 0) raise_empty_scratch();

    ReverseNeighbors rev;
    build_reverse(nb, num_cells, k, rev);
    check_signals();

    const uint32_t T = clamp_threads(num_threads, num_cells);
    auto row_of = [&](uint64_t i) { return has_map ? static_cast<uint64_t>(map[i]) : i; };

    // Count pass: kept candidates per row. Fill pass: the same candidates again, written straight
    // into the result arrays, which the counts sized exactly.
    const uint32_t shares = T <= 1 ? 1 : exact_result_shares(T);
    if (has_map) std::fill(ptr, ptr + ptr_len, int64_t{0});
    // Cells cost in proportion to their neighbours' reverse lists, which vary a lot: the running
    // threads take blocks of cells in turn. Every row is exact whoever computes it.
    constexpr uint64_t block = 64;
    const uint64_t num_blocks = (num_cells + block - 1) / block;
    std::atomic<uint64_t> next_count{0}, next_fill{0};
    auto for_my_cells = [&](std::atomic<uint64_t>& next, auto&& fn) {
        for (uint64_t blk = next.fetch_add(1); blk < num_blocks; blk = next.fetch_add(1))
            for (uint64_t i = blk * block; i < std::min(num_cells, (blk + 1) * block); ++i) fn(i);
    };
    auto count_share = [&](uint32_t) {
        CandidateList candidates(num_cells, reserve_size);
        for_my_cells(next_count, [&](uint64_t i) {
            count_candidates(static_cast<uint32_t>(i), nb, k, rev, candidates);
            uint32_t num_unique_pruned_ks = 0;
            candidates.drain([&](uint32_t, uint32_t num_shared) {
                if (num_shared >= min_shared_neighbors) ++num_unique_pruned_ks;
            });
            ptr[row_of(i) + 1] = num_unique_pruned_ks;
        });
    };
    run_shares_releasing_lock(shares, count_share);
    check_signals();

    ptr[0] = 0;
    for (int64_t p = 2; p < ptr_len; ++p) ptr[p] += ptr[p - 1];
    npy_intp nnz = static_cast<npy_intp>(ptr[ptr_len - 1]);

    Owned indices_out(PyArray_EMPTY(1, &nnz, NPY_UINT32, 0));
    Owned data_out(PyArray_EMPTY(1, &nnz, NPY_FLOAT32, 0));
    uint32_t* out_indices = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices_out.p)));
    float* out_data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data_out.p)));

    auto fill_share = [&](uint32_t) {
        CandidateList candidates(num_cells, reserve_size);
        for_my_cells(next_fill, [&](uint64_t i) {
            count_candidates(static_cast<uint32_t>(i), nb, k, rev, candidates);
            int64_t at = ptr[row_of(i)];
            candidates.drain([&](uint32_t c, uint32_t num_shared) {
                if (num_shared < min_shared_neighbors) return;
                out_indices[at] = has_map ? static_cast<uint32_t>(map[c]) : c;
                out_data[at] = jaccard(num_shared, twice_num_neighbors_plus_one);
                ++at;
            });
        });
    };
    run_shares_releasing_lock(shares, fill_share);
    PyObject* result = PyTuple_Pack(2, indices_out.p, data_out.p);
    if (!result) throw PythonError();
    return result;
}

void exec_krilo(PyObject* m) {
    import_numpy();
    partition::bind();  // bound so the import fails without quotrel's table; the graph never splits by rows
    add_function<&krilo>(m, "krilo",
                         {"neighbors", "TAMSYed_to_full_map", "indptr", "min_shared_neighbors", "neighbors_key",
                          "num_threads"});
}

}  // namespace

}  // namespace olmar::krilo

OLMAR_MODULE(krilo, olmar::krilo::exec_krilo)
