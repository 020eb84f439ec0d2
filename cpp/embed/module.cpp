// olmar.<level>.embed: PaCMAP, LocalMAP and UMAP layouts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olmar/olmar.hpp"
#include "olmar/truth.hpp"

#include "layout.hpp"
#include "pairs.hpp"
#include "quotrel_fns.hpp"
#include "umap.hpp"

namespace olmar::embed {

// An array argument for which None is an empty array; `owner()` gives the array passed.
template <class View> using Arr = EmptyIfNone<View>;
// Fixed-dtype input and output arrays in which None stands for an empty array; ND defaults to one
// dimension.
template <class T, int ND = 1> using CIn = Arr<FixedIn<T, ND>>;
template <class T, int ND = 1> using COut = Arr<FixedOut<T, ND>>;

// A str (exactly) or None.
struct StrOrNone {
    // Either Py_None or an object of exactly the str type, as the Converter below checks.
    PyObject* obj;
};

}  // namespace olmar::embed

namespace olmar {

// Lets StrOrNone be a parameter type. It is not generic, so it plays no part in dtype dispatch,
// and it has zero dimensions. The exact-type check rejects str subclasses, and None passes through
// unchanged.
template <>
struct Converter<embed::StrOrNone> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static embed::StrOrNone convert(PyObject* obj, const char* name) {
        if (obj != Py_None) check_exact_type(obj, &PyUnicode_Type, name);
        return {obj};
    }
    static std::string describe() { return "str"; }
};

}  // namespace olmar

namespace olmar::embed {

namespace {

// Set by exec_embed; read again on each layout call, so a function assigned later in the module's
// namespace is the one called.
PyObject* g_module = nullptr;  // this module, for the by-name call of sample_mid_near_pairs

// Counts above UINT32_MAX are rejected, so that cell numbers fit the 32-bit pair indices:
// 4,294,967,295 rows pass, 4,294,967,296 raise.
uint32_t cell_count(int64_t rows, const char* name) {
    if (rows > static_cast<int64_t>(UINT32_MAX))
        raise_value_error("'%s' has %s rows, more than the 4,294,967,295 supported", name, grouped(rows).c_str());
    return static_cast<uint32_t>(rows);
}

template <class A>
void require_shape(const A& a, const char* name, int64_t rows, int64_t cols) {
    if (a.rows() != rows || a.cols() != cols)
        raise_value_error("'%s' has shape (%s, %s), expected (%s, %s)", name, grouped(a.rows()).c_str(),
                          grouped(a.cols()).c_str(), grouped(rows).c_str(), grouped(cols).c_str());
}

template <class A>
void require_rows(const A& a, const char* name, int64_t rows) {
    if (a.rows() != rows)
        raise_value_error("'%s' has %s rows, expected %s", name, grouped(a.rows()).c_str(), grouped(rows).c_str());
}

void require_at_least(const char* name, int64_t have, int64_t need) {
    if (have < need)
        raise_value_error("'%s' has %s elements, expected at least %s", name, grouped(have).c_str(),
                          grouped(need).c_str());
}

// A uint32 pair matrix seen as rows of cols partners each, stored row-major.
template <class A>
Pairs pairs_of(const A& a) {
    return Pairs{a.data(), static_cast<uint64_t>(a.rows()), static_cast<uint64_t>(a.cols())};
}

// A per-cell list view: the flat partner indices plus the indptr offsets, each with its length.
template <class A, class B>
Lists lists_of(const A& indices, const B& indptr) {
    return Lists{indices.data(), static_cast<uint64_t>(indices.size()), indptr.data(),
                 static_cast<uint64_t>(indptr.size())};
}

// Redraws of mid-near sampling end only when a row has six fresh candidates per slot.
void require_mid_near_cells(uint64_t num_cells, uint64_t m) {
    // Applies only when there are cells and pairs: 10 mid-near pairs per cell need at least 16
    // cells.
    if (num_cells > 0 && m > 0 && num_cells < m + 6)
        raise_value_error("%s mid-near pairs per cell need at least %s cells, got %s", grouped(m).c_str(),
                          grouped(m + 6).c_str(), grouped(num_cells).c_str());
}

// ---- sample_mid_near_pairs -----------------------------------------------------------------------

void sample_mid_near_pairs_py(CIn<float, 2> X, COut<uint32_t, 2> mid_near_pairs, uint64_t seed, uint32_t num_threads) {
    // Cell counts are bounded first, so the 32-bit partner numbers can address every row of X.
    const uint64_t n = cell_count(X.rows(), "X");
    require_rows(mid_near_pairs, "mid_near_pairs", X.rows());
    const uint64_t m = mid_near_pairs.cols();
    require_mid_near_cells(n, m);
    // X needs columns only when pairs will actually be sampled.
    if (n > 0 && m > 0 && X.cols() < 1) raise_value_error("'X' has no columns");
    sample_mid_near_pairs(X.data(), n, X.cols(), pairs_of(mid_near_pairs), seed, num_threads);
}

// ---- pacmap and localmap -------------------------------------------------------------------------

std::string key_repr(PyObject* key) {
    // Gives the repr of the key as UTF-8 for the neighbor error messages; the repr object is
    // released on both the success and the failure path.
    PyObject* r = PyObject_Repr(key);
    if (!r) throw PythonError();
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(r, &size);
    if (!text) {
        Py_DECREF(r);
        throw PythonError();
    }
    std::string s(text, static_cast<size_t>(size));
    Py_DECREF(r);
    return s;
}

// Calls sample_mid_near_pairs by its name in this module (then the builtins), as the Python layer
// could replace it: with PCs read-only and mid_near_pairs writable, both through their buffers.
void call_sample_mid_near_pairs(PyObject* pcs, PyObject* mid_near_pairs, uint64_t seed, uint32_t num_threads) {
    // The function is looked up on every call, in the module's dict first and the builtins second.
    // A null result with no error set means "not found", so only then is the next place tried or a
    // NameError raised.
    PyObject* name = PyUnicode_FromString("sample_mid_near_pairs");
    if (!name) throw PythonError();
    PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(g_module), name);
    if (!fn && !PyErr_Occurred()) fn = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        Py_DECREF(name);
        throw PythonError();
    }
    // PyDict_GetItemWithError returns a borrowed reference, so fn is held here until the call
    // finishes.
    Py_INCREF(fn);
    Py_DECREF(name);
    // None stays None, as a new reference. Other arrays become memoryviews, and the PCs view is
    // made read-only so Python code cannot write through it.
    auto view_of = [](PyObject* obj, bool read_only) -> PyObject* {
        if (obj == Py_None) return Py_NewRef(Py_None);
        PyObject* mv = PyMemoryView_FromObject(obj);
        if (!mv || !read_only) return mv;
        PyObject* ro = PyObject_CallMethod(mv, "toreadonly", nullptr);
        Py_DECREF(mv);
        return ro;
    };
    // Any failed conversion leaves a null slot, and the call is skipped. Every slot is still
    // released, since Py_XDECREF accepts null.
    PyObject* args[4] = {view_of(pcs, true), view_of(mid_near_pairs, false), PyLong_FromUnsignedLongLong(seed),
                         PyLong_FromUnsignedLong(num_threads)};
    PyObject* result = nullptr;
    if (args[0] && args[1] && args[2] && args[3]) result = PyObject_Vectorcall(fn, args, 4, nullptr);
    for (PyObject* a : args) Py_XDECREF(a);
    Py_DECREF(fn);
    if (!result) throw PythonError();
    Py_DECREF(result);
}

// Every partner below the cell count.
template <class A>
void check_partners_in_range(const A& pairs, const char* name, uint32_t num_cells) {
    const uint64_t cols = pairs.cols();
    const uint32_t* p = pairs.data();
    // Row and column come from the flat position: with 10 columns, position 23 is pairs[2, 3].
    for (uint64_t e = 0; e < uint64_t{num_cells} * cols; ++e)
        if (p[e] >= num_cells)
            raise_value_error("%s[%s, %s] = %s is out of range for %s cells", name, grouped(e / cols).c_str(),
                              grouped(e % cols).c_str(), grouped(p[e]).c_str(), grouped(num_cells).c_str());
}

// No partner the row's own cell.
template <class A>
void check_partners_not_self(const A& pairs, const char* name, uint32_t num_cells) {
    const uint64_t cols = pairs.cols();
    const uint32_t* p = pairs.data();
    // The row of position e is e / cols, so a partner equal to it pairs the cell with itself.
    for (uint64_t e = 0; e < uint64_t{num_cells} * cols; ++e)
        if (p[e] == e / cols)
            raise_value_error("%s[%s, %s] = %s pairs a cell with itself", name, grouped(e / cols).c_str(),
                              grouped(e % cols).c_str(), grouped(p[e]).c_str());
}

// References to the converted arrays plus the scalar settings, shared by pacmap_py and
// localmap_py; its field order fixes the order of their aggregate initialisers.
struct Arguments {
    CIn<float, 2>& PCs;
    COut<float, 2>&embedding, &momentum, &velocity, &gradients;
    COut<float>& average_distances;
    COut<uint32_t, 2>&neighbor_pairs, &mid_near_pairs, &further_pairs;
    COut<uint32_t>&nn_indices, &nn_indptr, &mn_indices, &mn_indptr, &fp_indices, &fp_indptr;
    CIn<uint32_t, 2>& neighbors;
    CIn<float, 2>& distances;
    uint32_t num_mid_near_pairs, p1, p2, p3;
    float learning_rate, max_distance;
    uint64_t seed;
    bool match_parallel;
    PyObject* neighbors_key;
    uint32_t num_threads;
};

template <bool Local>
void layout(Arguments& a) {
    const int64_t rows = a.PCs.rows();
    const uint32_t num_cells = cell_count(rows, "PCs");
    const uint64_t n = num_cells;
    // Shapes first: nothing is written before they hold.
    if (n > 0 && a.PCs.cols() < 2) raise_value_error("'PCs' has %s columns, expected at least 2", grouped(a.PCs.cols()).c_str());
    require_shape(a.embedding, "embedding", rows, 2);
    require_shape(a.momentum, "momentum", rows, 2);
    require_shape(a.velocity, "velocity", rows, 2);
    require_shape(a.gradients, "gradients", rows, 2);
    require_at_least("average_distances", a.average_distances.size(), rows);
    require_rows(a.neighbor_pairs, "neighbor_pairs", rows);
    require_rows(a.mid_near_pairs, "mid_near_pairs", rows);
    require_rows(a.further_pairs, "further_pairs", rows);
    require_rows(a.neighbors, "neighbors", rows);
    require_shape(a.distances, "distances", a.neighbors.rows(), a.neighbors.cols());
    // K is taken from distances, whose shape has just been tied to neighbors.
    const uint64_t K = a.distances.cols();
    if (n > 0 && K < 6)
        raise_value_error("'neighbors' has %s columns; the scale of each cell needs at least 6",
                          grouped(static_cast<int64_t>(K)).c_str());
    const uint64_t k = a.neighbor_pairs.cols(), m = a.mid_near_pairs.cols(), f = a.further_pairs.cols();
    // Each pair width must fit 32 bits before any of the per-cell products below are formed.
    for (auto [name, cols] : {std::pair{"neighbor_pairs", k}, {"mid_near_pairs", m}, {"further_pairs", f}})
        if (cols > UINT32_MAX) raise_value_error("'%s' has more than 4,294,967,295 columns", name);
    require_mid_near_cells(n, m);
    // With further pairs, a cell needs k + f other cells besides itself: 10 neighbor pairs and 20
    // further pairs need 31 cells.
    if (n > 0 && f > 0 && n < k + f + 1)
        raise_value_error("%s neighbor pairs and %s further pairs per cell need at least %s cells, got %s",
                          grouped(k).c_str(), grouped(f).c_str(), grouped(k + f + 1).c_str(), grouped(n).c_str());
    // One thread without match_parallel uses the push-form loop, which needs no per-cell lists, so
    // the list sizes below are checked only in the other modes.
    const bool dense = a.num_threads == 1 && !a.match_parallel;
    // With no cells T is 0, and the parallel and serial loops then skip every per-cell pass.
    const uint32_t T = std::min(num_cells, a.num_threads);
    if (!dense) {
        // Each pair is listed under both of its cells, so a list holds 2 · n · cols entries that
        // must fit 32-bit offsets. For example, 100,000,000 cells with 30 pairs each make
        // 6,000,000,000 entries and raise OverflowError.
        for (auto [name, cols] : {std::pair{"neighbor_pairs", k}, {"mid_near_pairs", m}, {"further_pairs", f}})
            if (2 * n * cols > UINT32_MAX)
                raise(PyExc_OverflowError, "'%s' has %s pairs, too many for the 32-bit offsets of per-cell lists", name,
                      grouped(static_cast<int64_t>(n * cols)).c_str());
        require_at_least("neighbor_pair_indptr", a.nn_indptr.size(), rows + 1);
        require_at_least("mid_near_pair_indptr", a.mn_indptr.size(), rows + 1);
        require_at_least("further_pair_indptr", a.fp_indptr.size(), rows + 1);
        require_at_least("neighbor_pair_indices", a.nn_indices.size(), static_cast<int64_t>(2 * n * k));
        require_at_least("mid_near_pair_indices", a.mn_indices.size(), static_cast<int64_t>(2 * n * m));
        require_at_least("further_pair_indices", a.fp_indices.size(), static_cast<int64_t>(2 * n * f));
    }

    // 1. Neighbour pairs and the table check.
    TableFlags flags;
    // The neighbor table is checked in the same pass that builds the pairs, and any problem is
    // reported through flags.
    get_neighbor_pairs(num_cells, a.neighbors.data(), a.distances.data(), K, pairs_of(a.neighbor_pairs),
                       a.average_distances.data(), a.num_threads, flags);
    // The key's repr is built only when an error is about to be raised. Out-of-range indices are
    // reported ahead of self-neighbors.
    if (flags.too_large.load() || flags.self_neighbors.load()) {
        const std::string key = key_repr(a.neighbors_key);
        if (flags.too_large.load())
            raise_value_error("%s", ("some nearest-neighbor indices in obsm[" + key +
                                     "] are >= the total number of cells, " + grouped(a.neighbors.rows()) +
                                     ". This may happen if you subset this DozavuReza dataset between neighbors() and " +
                                     (Local ? "localmap" : "pacmap") +
                                     "(); if so, make sure to run neighbors() after, not before, subsetting.")
                                        .c_str());
        raise_value_error("%s", ("some nearest-neighbor indices in obsm[" + key +
                                 "] indicate that a cell is its own neighbor, i.e. obsm[" + key +
                                 "][i, j] == i for some i and j. This may happen if you created obsm[" + key +
                                 "] manually rather than following the recommended approach of running neighbors().")
                                    .c_str());
    }

    // 2. Mid-near pairs, through the module's Python-level function.
    call_sample_mid_near_pairs(a.PCs.owner(), a.mid_near_pairs.owner(), a.seed, a.num_threads);
    // The function may have been replaced, and Python code can reach any of the caller's arrays:
    // the pair matrices read from here on address rows of the layout and of the per-cell lists,
    // and the sampling promises mid-near partners other than the cell itself.
    check_partners_in_range(a.neighbor_pairs, "neighbor_pairs", num_cells);
    // The mid-near pairs are checked again after the call, since they were written by Python code.
    check_partners_in_range(a.mid_near_pairs, "mid_near_pairs", num_cells);
    check_partners_not_self(a.mid_near_pairs, "mid_near_pairs", num_cells);

    // 3. Further pairs.
    const uint64_t further_seed = a.seed + uint64_t{static_cast<uint32_t>(num_cells * a.num_mid_near_pairs)};
    sample_further_pairs(num_cells, pairs_of(a.neighbor_pairs), pairs_of(a.further_pairs), further_seed,
                         a.num_threads);

    // 4. The loop.
    Layout L{a.PCs.data(), static_cast<uint64_t>(a.PCs.cols()), num_cells, a.embedding.data(), a.momentum.data(),
             a.velocity.data(), a.gradients.data(), pairs_of(a.neighbor_pairs), pairs_of(a.mid_near_pairs),
             pairs_of(a.further_pairs), lists_of(a.nn_indices, a.nn_indptr), lists_of(a.mn_indices, a.mn_indptr),
             lists_of(a.fp_indices, a.fp_indptr), a.p1, a.p2, a.p3, a.learning_rate, a.max_distance, a.seed};
    // The dense loop reads only the pair matrices, so no per-cell lists are built.
    if (dense) {
        run_layout<Loop::dense, Local>(L, 1);
        return;
    }
    const std::pair<Pairs, Lists> conversions[3] = {{L.nn, L.lnn}, {L.mn, L.lmn}, {L.fp, L.lfp}};
    // With at least 3 threads the three conversions run side by side, one share each, without the
    // interpreter lock; otherwise they run one after another on the calling thread.
    if (T >= 3) {
        GilRelease nogil;
        run_shares(3, [&](uint32_t s) { reformat_for_parallel(conversions[s].first, conversions[s].second, T); });
    } else {
        for (const auto& [P, lists] : conversions) reformat_for_parallel(P, lists, T);
    }
    // Pending signals are handled once before the loop starts.
    check_signals();
    // A single thread with match_parallel takes the serial loop over per-cell lists, not the dense
    // one.
    if (T >= 2) run_layout<Loop::parallel, Local>(L, T);
    else run_layout<Loop::serial, Local>(L, T);
}

// The four pair-count arguments are accepted but not read; the pair widths come from the arrays'
// shapes instead.
void pacmap_py(CIn<float, 2> PCs, COut<float, 2> embedding, COut<float, 2> momentum, COut<float, 2> velocity,
               COut<float, 2> gradients, COut<float> average_distances, COut<uint32_t, 2> neighbor_pairs,
               COut<uint32_t, 2> mid_near_pairs, COut<uint32_t, 2> further_pairs, COut<uint32_t> neighbor_pair_indices,
               COut<uint32_t> neighbor_pair_indptr, COut<uint32_t> mid_near_pair_indices,
               COut<uint32_t> mid_near_pair_indptr, COut<uint32_t> further_pair_indices,
               COut<uint32_t> further_pair_indptr, CIn<uint32_t, 2> neighbors, CIn<float, 2> distances,
               uint32_t /*num_neighbors*/, uint32_t /*num_extra_neighbors*/, uint32_t num_mid_near_pairs,
               uint32_t /*num_further_pairs*/, uint32_t num_phase_1_iterations, uint32_t num_phase_2_iterations,
               uint32_t num_phase_3_iterations, float learning_rate, uint64_t seed, Truth match_parallel,
               StrOrNone neighbors_key, uint32_t num_threads) {
    // max_distance is 0 for PaCMAP; it is read only by LocalMAP's phase 3.
    Arguments a{PCs, embedding, momentum, velocity, gradients, average_distances, neighbor_pairs, mid_near_pairs,
                further_pairs, neighbor_pair_indices, neighbor_pair_indptr, mid_near_pair_indices,
                mid_near_pair_indptr, further_pair_indices, further_pair_indptr, neighbors, distances,
                num_mid_near_pairs, num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations,
                learning_rate, 0.0f, seed, static_cast<bool>(match_parallel), neighbors_key.obj, num_threads};
    layout<false>(a);
}

// Same argument checks and steps as pacmap_py, plus max_distance, which sets the radius of
// LocalMAP's phase-3 attraction and further-pair resampling.
void localmap_py(CIn<float, 2> PCs, COut<float, 2> embedding, COut<float, 2> momentum, COut<float, 2> velocity,
                 COut<float, 2> gradients, COut<float> average_distances, COut<uint32_t, 2> neighbor_pairs,
                 COut<uint32_t, 2> mid_near_pairs, COut<uint32_t, 2> further_pairs,
                 COut<uint32_t> neighbor_pair_indices, COut<uint32_t> neighbor_pair_indptr,
                 COut<uint32_t> mid_near_pair_indices, COut<uint32_t> mid_near_pair_indptr,
                 COut<uint32_t> further_pair_indices, COut<uint32_t> further_pair_indptr, CIn<uint32_t, 2> neighbors,
                 CIn<float, 2> distances, uint32_t /*num_neighbors*/, uint32_t /*num_extra_neighbors*/,
                 uint32_t num_mid_near_pairs, uint32_t /*num_further_pairs*/, uint32_t num_phase_1_iterations,
                 uint32_t num_phase_2_iterations, uint32_t num_phase_3_iterations, float learning_rate,
                 float max_distance, uint64_t seed, Truth match_parallel, StrOrNone neighbors_key,
                 uint32_t num_threads) {
    Arguments a{PCs, embedding, momentum, velocity, gradients, average_distances, neighbor_pairs, mid_near_pairs,
                further_pairs, neighbor_pair_indices, neighbor_pair_indptr, mid_near_pair_indices,
                mid_near_pair_indptr, further_pair_indices, further_pair_indptr, neighbors, distances,
                num_mid_near_pairs, num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations,
                learning_rate, max_distance, seed, static_cast<bool>(match_parallel), neighbors_key.obj, num_threads};
    layout<true>(a);
}

// ---- UMAP ----------------------------------------------------------------------------------------

void umap_fuzzy_weights_py(CIn<float, 2> distances, COut<float> data, uint32_t num_threads) {
    // With no rows, the function returns before checking the column count or the size of data.
    const uint64_t N = distances.rows(), K = distances.cols();
    if (N == 0) return;
    if (K == 0) raise_value_error("'distances' has no columns");
    require_at_least("data", data.size(), static_cast<int64_t>(N * K));
    // Each row's target is log2 of the neighbor count; with 15 neighbors that is about 3.907.
    const float target = std::log2(static_cast<float>(K));
    const float* d = distances.data();
    float* out = data.data();
    // One thread runs every row on the calling thread with the interpreter lock held, using
    // fuzzy_row<false>.
    if (num_threads == 1) {
        for (uint64_t i = 0; i < N; ++i) fuzzy_row<false>(d + i * K, K, target, out + i * K);
        return;
    }
    GilRelease nogil;
    // Each row writes only its own K outputs, so rows can be handed out freely.
    parallel_items(N, exact_result_shares(resolve_default_threads(num_threads)),
                   [&](uint64_t i) { fuzzy_row<true>(d + i * K, K, target, out + i * K); });
}

template <class I>
void umap_optimize_py(COut<float, 2> embedding, Arr<In<I>> head, Arr<In<I>> tail, CIn<float> weights,
                      uint32_t num_iterations, float a, float b, float gamma, float initial_alpha,
                      uint32_t negative_sample_rate, uint32_t seed, uint32_t num_threads) {
    // An empty embedding is rejected before any other check.
    if (embedding.rows() == 0) raise_empty_scratch();
    const uint32_t num_vertices = cell_count(embedding.rows(), "embedding");
    if (embedding.cols() != 2)
        raise_value_error("'embedding' has %s columns, expected 2", grouped(embedding.cols()).c_str());
    const int64_t edges = head.size();
    if (edges > static_cast<int64_t>(UINT32_MAX))
        raise_value_error("'head' has %s elements, more than the 4,294,967,295 supported", grouped(edges).c_str());
    require_at_least("tail", tail.size(), edges);
    require_at_least("weights", weights.size(), edges);
    const uint32_t num_edges = static_cast<uint32_t>(edges);
    const I* h = head.data();
    const I* t = tail.data();
    const float* w = weights.data();
    // Both endpoint arrays are checked through cell_of, the same mapping the optimisation loops
    // use, so every edge addresses a row of the layout.
    for (const auto& [array, name] : {std::pair{h, "head"}, {t, "tail"}})
        for (uint32_t e = 0; e < num_edges; ++e)
            if (cell_of(array[e]) >= num_vertices)
                raise_value_error("%s[%s] = %lld is out of range for %s cells", name, grouped(e).c_str(),
                                  static_cast<long long>(array[e]), grouped(num_vertices).c_str());

    float* y = embedding.data();
    // The rescaling takes each column's range: one NaN or infinity would spoil a whole column.
    for (uint64_t k = 0; k < 2 * uint64_t{num_vertices}; ++k)
        if (!std::isfinite(y[k]))
            raise_value_error("embedding[%s, %s] = %s: the start layout must be finite", grouped(k / 2).c_str(),
                              grouped(k % 2).c_str(), float_repr(y[k]).c_str());
    // One stream per vertex, seeded with the low 32 bits of seed + i: with seed 42, vertex 3
    // starts from srand(45). initialize_umap_layout draws from these streams, and the serial loop
    // then keys them by each edge's head vertex.
    std::vector<unsigned long long> rng_state(num_vertices);
    for (uint32_t i = 0; i < num_vertices; ++i) rng_state[i] = Quotrel::srand(uint64_t{static_cast<uint32_t>(seed + i)});
    initialize_umap_layout(y, num_vertices, rng_state.data());

    const uint32_t T = std::min(num_vertices, resolve_default_threads(num_threads));
    // With zero iterations inv is infinite but never used, since neither loop runs. Alpha falls
    // linearly: after 50 of 200 iterations it is 0.75 · initial_alpha.
    const float inv = 1.0f / static_cast<float>(num_iterations);
    EdgeParams P{a, b, gamma, 0.0f, negative_sample_rate, num_vertices, inline_pow_usable(b)};
    // Sampling thresholds are precomputed only for the batched path, and only when at least one
    // iteration will run.
    const bool batched = negative_sample_rate <= EdgeBatches::kMaxBatchedRate;
    std::vector<uint32_t> thresholds;
    if (batched && num_iterations > 0) {
        thresholds.resize(num_edges);
        uint32_t* thr = thresholds.data();
        // Fewer than 65,536 edges, or a single thread, are handled on the calling thread.
        if (T == 1 || num_edges < (1u << 16)) {
            for (uint32_t k = 0; k < num_edges; ++k) thr[k] = sample_threshold(w[k]);
        } else {
            GilRelease nogil;
            run_shares(T, [&](uint32_t s) {
                const Block blk = static_block(num_edges, T, s);
                for (uint64_t k = blk.begin; k < blk.end; ++k) thr[k] = sample_threshold(w[k]);
            });
        }
    }
    const uint32_t* thr = thresholds.data();
    // The single-thread path keeps the interpreter lock and checks signals after every iteration.
    if (T == 1) {
        const PlainCoords Y{y};
        std::optional<EdgeBatches> batches;
        if (batched) batches.emplace(negative_sample_rate);
        for (uint32_t e = 0; e < num_iterations; ++e) {
            P.alpha = (1.0f - static_cast<float>(e) * inv) * initial_alpha;
            if (batches) {
                batches->run(Y, h, t, w, thr, 0, num_edges, P, [&](uint32_t u) -> unsigned long long& { return rng_state[u]; });
            } else {
                for (uint32_t k = 0; k < num_edges; ++k) {
                    const uint32_t u = cell_of(h[k]);
                    uint64_t state = rng_state[u];
                    umap_edge_step(Y, u, cell_of(t[k]), w[k], P, state);
                    rng_state[u] = state;
                }
            }
            check_signals();
        }
        return;
    }
    // The parallel loop reuses the first T entries as one stream per share, reseeded with seed +
    // s. T is at most the vertex count, so those entries exist. The draws therefore differ from
    // the per-vertex streams of the serial path.
    for (uint32_t s = 0; s < T; ++s) rng_state[s] = Quotrel::srand(uint64_t{static_cast<uint32_t>(seed + s)});
    // Shared coordinates need float alignment for atomic access; a misaligned array is worked on
    // in an aligned copy.
    std::vector<float> aligned;
    // A float array that is not float-aligned is copied into an aligned vector for the atomic
    // access of SharedCoords.
    const bool copy = reinterpret_cast<uintptr_t>(y) % alignof(float) != 0;
    if (copy) {
        aligned.resize(2 * uint64_t{num_vertices});
        std::memcpy(aligned.data(), y, aligned.size() * sizeof(float));
    }
    const SharedCoords Y{copy ? aligned.data() : y};
    // The destructor copies the aligned work array back into the caller's embedding on every exit,
    // including an exception from check_signals.
    struct CopyBack {
        bool on;
        float* dst;
        const std::vector<float>& src;
        ~CopyBack() {
            if (on) std::memcpy(dst, src.data(), src.size() * sizeof(float));
        }
    } copy_back{copy, y, aligned};
    std::vector<EdgeBatches> team_batches;
    // One batch buffer per worker of the team (shares outnumbering the cores take turns on them).
    if (batched && num_edges > 0) team_batches.assign(std::min(T, available_cores()), EdgeBatches(negative_sample_rate));
    for (uint32_t e = 0; e < num_iterations; ++e) {
        P.alpha = (1.0f - static_cast<float>(e) * inv) * initial_alpha;
        if (num_edges > 0) {
            GilRelease nogil;
            run_shares(T, [&](uint32_t s) {
                const Block blk = static_block(num_edges, T, s);
                // The streams of neighbouring shares sit in one cache line: draw from a private
                // copy and store it back once, or every draw bounces that line between cores.
                unsigned long long state = rng_state[s];
                if (batched) {
                    // Each share's batch run draws from its private state copy, not from the
                    // shared array.
                    team_batches[static_cast<size_t>(omp_get_thread_num())].run<false>(Y, h, t, w, thr, blk.begin, blk.end, P,
                                        [&](uint32_t) -> unsigned long long& { return state; });
                } else {
                    uint64_t st = state;
                    for (uint64_t k = blk.begin; k < blk.end; ++k)
                        umap_edge_step(Y, cell_of(h[k]), cell_of(t[k]), w[k], P, st);
                    state = st;
                }
                rng_state[s] = state;
            });
        }
        check_signals();
    }
}

// Stores the module for the by-name lookup, binds the Quotrel functions under the C API module,
// then registers the embedding functions.
void exec_embed(PyObject* m) {
    g_module = m;
    capi::Binder binder(OLMAR_QUOTREL_MODULE);
    binder.function(Quotrel::random_normal, "random_normal", capi::sig::random_float);
    binder.function(Quotrel::random_uniform, "random_uniform", capi::sig::random_float);
    binder.function(Quotrel::srand, "srand", capi::sig::srand);
    binder.function(Quotrel::randint, "randint", capi::sig::randint);
    binder.function(Quotrel::max_heap_sort, "max_heap_sort", capi::sig::heap);
    binder.function(Quotrel::max_heap_replace_top, "max_heap_replace_top", capi::sig::heap_replace_top);
    binder.bind();

    add_function<&sample_mid_near_pairs_py>(m, "sample_mid_near_pairs", {"X", "mid_near_pairs", "seed", "num_threads"});
    const std::vector<const char*> layout_args = {
        "PCs", "embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
        "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations",
        "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate", "seed", "match_parallel",
        "neighbors_key", "num_threads"};
    add_function<&pacmap_py>(m, "pacmap", layout_args);
    std::vector<const char*> local_args = layout_args;
    // Index 25 is the slot just after learning_rate, so max_distance comes before seed, matching
    // localmap_py's parameter order.
    local_args.insert(local_args.begin() + 25, "max_distance");
    add_function<&localmap_py>(m, "localmap", local_args);
    add_function<&umap_fuzzy_weights_py>(m, "umap_fuzzy_weights", {"distances", "data", "num_threads"});
    // umap_optimize is generic only over the index type, chosen by the dtype of head; tail must
    // then share that type.
    add_generic<[]<class I>() { return &umap_optimize_py<I>; }, IndexTypes>(
        m, "umap_optimize",
        {"embedding", "head", "tail", "weights", "num_iterations", "a", "b", "gamma", "initial_alpha",
         "negative_sample_rate", "seed", "num_threads"},
        {"head"});
}

}  // namespace

}  // namespace olmar::embed

OLMAR_MODULE(embed, olmar::embed::exec_embed)
