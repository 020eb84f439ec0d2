// olmar.<level>.zorvan: k-means clustering of cells in principal-component space.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "olmar/olmar.hpp"

#include "kmeans.hpp"

namespace olmar::zorvan {

Quotrel qt;

namespace {

bool truth(Object o) {
    const int t = PyObject_IsTrue(o.obj);
    if (t < 0) throw PythonError();
    return t != 0;
}

template <class View>
int64_t rows_of(const OrNone<View>& a) {
    return a.given ? a.view.rows() : 0;
}
template <class View>
int64_t cols_of(const OrNone<View>& a) {
    return a.given ? a.view.cols() : 0;
}
template <class View>
auto* data_of(const OrNone<View>& a) {
    return a.given ? a.view.data() : nullptr;
}

// Scratch of the Lloyd iterations, allocated once per call.
struct Work {
    std::vector<float> centroid_norms, chunk_sums;
    std::vector<std::vector<float>> blocks;
    std::vector<std::vector<uint32_t>> counts;
    uint64_t slab;  // floats per chunk slab
#ifdef OLMAR_ZORVAN_FUSED
    Panels panels;
    Pass pass;
    std::vector<float> lower, cell_norms;
    std::vector<std::vector<uint32_t>> scans;  // per slot: the cells of a chunk that need a full scan
#endif
};

// Centroid norms, and on the fused form the centroids packed for the pass and the bounds of
// cells against the move from `previous` (null on the first pass).
void prepare_pass(const Shape& s, const Exec& ex, Work& w, const float* cur, const float* previous) {
    centroid_norms(s, ex, cur, w.centroid_norms.data());
#ifdef OLMAR_ZORVAN_FUSED
    pack_panels(s, cur, w.centroid_norms.data(), w.panels);
    Pass& ps = w.pass;
    ps.panels = &w.panels;
    ps.centroids = cur;
    ps.centroid_norms = w.centroid_norms.data();
    ps.cell_norms = w.cell_norms.data();
    ps.lower = w.lower.data();
    pass_bounds(s, w.centroid_norms.data(), ps);
    ps.use_bounds = previous != nullptr;
    if (previous) pass_moves(s, previous, cur, ps);
#else
    (void)previous;
#endif
}

// Labels and partial distances of chunk c against `cur` (prepared by prepare_pass).
inline void assign(const Shape& s, uint32_t c, const float* cur, Work& w, uint32_t slot, uint32_t* labels,
                   float* md) {
#ifdef OLMAR_ZORVAN_FUSED
    (void)cur;
    assign_chunk_fused(s, c, w.pass, labels, md, w.scans[slot].data());
#else
    assign_chunk(s, c, cur, w.centroid_norms.data(), w.blocks[slot].data(), labels, md);
#endif
}

// A thread's scratch: the distance block, or on the fused form the list of cells to scan.
inline void size_slot(const Shape& s, Work& w, uint32_t slot) {
#ifdef OLMAR_ZORVAN_FUSED
    w.scans[slot].resize(s.block_rows);
#else
    w.blocks[slot].resize(s.block_rows * s.tile);
#endif
}

// A step over the centroids alone (norms, division) is too small to pay for waking a team
// unless the centroids are many; the results are the same either way.
Exec small_step(const Shape& s, const Exec& ex) {
    return uint64_t{s.num_clusters} * s.num_dimensions < (uint64_t{1} << 20) ? Exec{} : ex;
}

// One Lloyd step: assignment against `cur`, sums and counts into `next`, relocation and division.
// Returns the number of clusters relocation could not fill (the parallel form raises that after
// its division, the serial form before it).
uint32_t lloyd_step(const Shape& s, const Exec& ex, Work& w, bool first, const float* cur, float* next,
                    uint32_t* labels, float* md, uint32_t* counts) {
    const uint64_t kd = uint64_t{s.num_clusters} * s.num_dimensions;
    if (ex.serial()) {
        prepare_pass(s, ex, w, cur, first ? nullptr : next);
        std::fill(next, next + kd, 0.0f);
        std::fill(counts, counts + s.num_clusters, 0u);
        SingleThreadedBlas one_blas_thread;
        for (uint32_t c = 0; c < s.num_chunks; ++c) {
            assign(s, c, cur, w, 0, labels, md);
            accumulate_chunk(s, c, labels, counts, w.chunk_sums.data() + c * w.slab);
            if (c % 128 == 127) check_signals();
        }
        for (uint32_t c = 0; c < s.num_chunks; ++c) {
            const float* slab = w.chunk_sums.data() + c * w.slab;
            for (uint64_t q = 0; q < kd; ++q) next[q] = next[q] + slab[q];
        }
        const uint32_t unfilled = relocate_empty_clusters(s, labels, cur, next, counts);
        if (unfilled) raise_value_error("%s", too_many_clusters(s.num_clusters, s.num_clusters - unfilled).c_str());
        divide(s, ex, next, counts);
        return 0;
    }
    GilRelease nogil;
    prepare_pass(s, small_step(s, ex), w, cur, first ? nullptr : next);
    // Chunks are handed out one at a time (each has its own sums; counts are added per slot), so
    // that the calling thread looks for signals until the last one is taken.
    const uint64_t chunk_work = s.block_rows * kd;
    ex.paced_items(
        s.num_chunks,
        [&](uint32_t slot) {
            if (first) {
                size_slot(s, w, slot);
                w.counts[slot].assign(s.num_clusters, 0);
            } else {
                std::fill(w.counts[slot].begin(), w.counts[slot].end(), 0u);
            }
        },
        [&](uint64_t c, uint32_t slot, Pace& pace) {
            SingleThreadedBlas one_blas_thread;
            const uint32_t ci = static_cast<uint32_t>(c);
            assign(s, ci, cur, w, slot, labels, md);
            accumulate_chunk(s, ci, labels, w.counts[slot].data(), w.chunk_sums.data() + c * w.slab);
            return pace.add(chunk_work);
        });
    ex.paced_blocks(s.num_clusters, [&](uint64_t b, uint64_t e, uint32_t, Pace& pace) {
        const uint32_t d = s.num_dimensions;
        for (uint64_t k = b; k < e; ++k) {
            float* r = next + k * d;
            std::fill(r, r + d, 0.0f);
            for (uint32_t c = 0; c < s.num_chunks; ++c) {
                const float* slab = w.chunk_sums.data() + c * w.slab + k * d;
                for (uint32_t q = 0; q < d; ++q) r[q] = r[q] + slab[q];
            }
            uint32_t total = 0;
            for (const auto& tc : w.counts) total += tc[k];
            counts[k] = total;
            if (pace.add(uint64_t{s.num_chunks} * d)) return;
        }
    });
    const uint32_t unfilled = relocate_empty_clusters(s, labels, cur, next, counts);
    divide(s, small_step(s, ex), next, counts);
    return unfilled;
}

// Final assignment to the final centroids: labels, partial distances and counts only.
void final_pass(const Shape& s, const Exec& ex, Work& w, const float* cur, const float* previous, uint32_t* labels,
                float* md, uint32_t* counts) {
    std::fill(counts, counts + s.num_clusters, 0u);
    if (ex.serial()) {
        prepare_pass(s, ex, w, cur, previous);
        SingleThreadedBlas one_blas_thread;
        for (uint32_t c = 0; c < s.num_chunks; ++c) {
            assign(s, c, cur, w, 0, labels, md);
            count_chunk(s, c, labels, counts);
        }
        return;
    }
    GilRelease nogil;
    prepare_pass(s, small_step(s, ex), w, cur, previous);
    ex.blocks(s.num_chunks, [&](uint64_t b, uint64_t e, uint32_t slot) {
        // Slots are sized by the first iteration; a call always runs at least one.
        SingleThreadedBlas one_blas_thread;
        std::fill(w.counts[slot].begin(), w.counts[slot].end(), 0u);
        for (uint64_t c = b; c < e; ++c) {
            assign(s, static_cast<uint32_t>(c), cur, w, slot, labels, md);
            count_chunk(s, static_cast<uint32_t>(c), labels, w.counts[slot].data());
        }
    });
    ex.blocks(s.num_clusters, [&](uint64_t b, uint64_t e, uint32_t) {
        for (uint64_t k = b; k < e; ++k) {
            uint32_t total = 0;
            for (const auto& tc : w.counts) total += tc[k];
            counts[k] = total;
        }
    });
}

uint32_t zorvan(OrNone<FixedIn<float, 2>> X, OrNone<FixedOut<uint32_t>> cluster_labels,
                OrNone<FixedOut<float, 2>> centroids, OrNone<FixedOut<float, 2>> centroids_new,
                OrNone<FixedOut<uint32_t>> num_cells_per_cluster, OrNone<FixedOut<float>> min_distances,
                OrNone<FixedOut<float>> cell_norms, Object zorvan_barbar, uint32_t num_init_iterations,
                uint32_t num_zorvan_iterations, double tolerance, double oversampling_factor, uint32_t chunk_size,
                uint64_t seed, Object is_mac, uint32_t num_threads) {
    const bool barbar = truth(zorvan_barbar);
    const bool mac = truth(is_mac);

    // Shapes and scalars, before anything is written.
    const uint64_t n = static_cast<uint64_t>(rows_of(X));
    const int64_t k64 = rows_of(centroids), d64 = cols_of(centroids);
    if (d64 < 1) raise_value_error("'centroids' must have at least one column (num_dimensions)");
    if (k64 < 1) raise_value_error("'centroids' must have at least one row (num_clusters)");
    if (k64 > INT_MAX || d64 > INT_MAX)
        raise_value_error("'centroids' has shape (%s, %s), more than 2,147,483,647 rows or columns",
                          grouped(k64).c_str(), grouped(d64).c_str());
    const uint32_t k = static_cast<uint32_t>(k64), d = static_cast<uint32_t>(d64);
    if (cols_of(X) != d64)
        raise_value_error("'X' has %s columns, expected %s (the columns of 'centroids')", grouped(cols_of(X)).c_str(),
                          grouped(d64).c_str());
    if (n > UINT32_MAX) raise_value_error("'X' has %s rows, more than 4,294,967,295", grouped_unsigned(n).c_str());
    if (uint64_t{k} > n)
        raise_value_error("num_clusters (%s) is greater than the number of cells (%s)", grouped_unsigned(k).c_str(),
                          grouped_unsigned(n).c_str());
    if (rows_of(centroids_new) != k64 || cols_of(centroids_new) != d64)
        raise_value_error("'centroids_new' has shape (%s, %s), expected (%s, %s) like 'centroids'",
                          grouped(rows_of(centroids_new)).c_str(), grouped(cols_of(centroids_new)).c_str(),
                          grouped(k64).c_str(), grouped(d64).c_str());
    require_exact_length("cluster_labels", cluster_labels.size(), static_cast<int64_t>(n));
    require_exact_length("num_cells_per_cluster", num_cells_per_cluster.size(), k64);
    require_exact_length("min_distances", min_distances.size(), static_cast<int64_t>(n));
    if (cell_norms.size() != 0) require_exact_length("cell_norms", cell_norms.size(), static_cast<int64_t>(n));
    if (chunk_size == 0) raise_value_error("chunk_size must be at least 1");
    if (std::min<uint64_t>(chunk_size, n) > INT_MAX)
        raise_value_error("chunk_size (%s) is too large: chunks of more than 2,147,483,647 cells",
                          grouped_unsigned(chunk_size).c_str());
    const float l = static_cast<float>(k) * static_cast<float>(oversampling_factor);
    if (barbar && !(l > 0.0f)) raise_value_error("oversampling_factor must be positive");

    Shape s{};
    s.X = data_of(X);
    s.num_cells = n;
    s.num_clusters = k;
    s.num_dimensions = d;
    s.chunk_size = chunk_size;
    s.num_chunks = static_cast<uint32_t>((n - 1 + chunk_size) / chunk_size);
    s.tile = static_cast<uint32_t>(std::clamp<uint64_t>(1048576 / (4 * uint64_t{chunk_size}), 1, k));
    s.block_rows = std::min<uint64_t>(chunk_size, n);

    // Thread count: clamped to the chunks; 0 on the forced parallel path is the default team.
    uint32_t threads = std::min(num_threads, s.num_chunks);
    Exec ex;
    if (threads > 1 || mac) {
        threads = std::min(resolve_default_threads(threads), s.num_chunks);
        ex.shares = exact_result_shares(threads);
    }

    uint32_t* labels = data_of(cluster_labels);
    float* md = data_of(min_distances);
    uint32_t* counts = data_of(num_cells_per_cluster);
    float* cur = data_of(centroids);
    float* next = data_of(centroids_new);

    // Squared norms of the cells; a row whose norm is not finite holds a non-finite value or
    // overflows single precision, and every distance to it would be garbage.
    std::vector<float> norms(n);
    std::vector<uint64_t> bad(ex.slots(), UINT64_MAX);
    {
        std::optional<GilRelease> nogil;
        if (!ex.serial()) nogil.emplace();
        ex.blocks(n, [&](uint64_t b, uint64_t e, uint32_t slot) {
            for (uint64_t i = b; i < e; ++i) {
                norms[i] = squared_norm(s.row(i), d);
                if (!std::isfinite(norms[i]) && bad[slot] == UINT64_MAX) bad[slot] = i;
            }
        });
    }
    const uint64_t first_bad = *std::min_element(bad.begin(), bad.end());
    if (first_bad != UINT64_MAX) {
        const float* x = s.row(first_bad);
        if (std::all_of(x, x + d, [](float v) { return std::isfinite(v); }))
            raise_value_error("X is too large: the squared norm of row %s overflows single precision",
                              grouped_unsigned(first_bad).c_str());
        raise_value_error("X holds a value that is not finite in row %s", grouped_unsigned(first_bad).c_str());
    }
    float sum_of_squared_norms = 0.0f;
    for (uint64_t i = 0; i < n; ++i) sum_of_squared_norms = sum_of_squared_norms + norms[i];
    if (std::isinf(sum_of_squared_norms))
        raise_value_error("X is too large: the sum of its squared row norms overflows single precision");

    // Initial centroids.
    if (!barbar) random_init(s, cur, seed);
    else barbar_init(s, ex, norms.data(), cur, md, num_init_iterations, l, seed);

    // Labels start at a valid cluster: a cell with no partial distance below the largest float keeps its label.
    if (cell_norms.size() != 0) std::copy(norms.begin(), norms.end(), data_of(cell_norms));
    std::fill(labels, labels + n, 0u);
#ifdef OLMAR_ZORVAN_FUSED
    Work w;
    w.cell_norms = std::move(norms);
    w.lower.resize(n);
    w.scans.resize(ex.slots());
#else
    norms = {};
    Work w;
#endif

    w.slab = uint64_t{k} * d;
    w.centroid_norms.resize(k);
    w.chunk_sums.resize(uint64_t{s.num_chunks} * w.slab);
    w.blocks.resize(ex.slots());
    w.counts.resize(ex.slots());
    if (ex.serial()) size_slot(s, w, 0);

    const float tol = static_cast<float>(tolerance);
    float old_total = 0.0f;
    uint32_t iteration = 0;
    for (;;) {
        const uint32_t unfilled = lloyd_step(s, ex, w, iteration == 0, cur, next, labels, md, counts);
        if (unfilled) raise_value_error("%s", too_many_clusters(k, k - unfilled).c_str());
        std::swap(cur, next);
        check_signals();
        ++iteration;
        if (iteration == num_zorvan_iterations) break;
        float total = sum_of_squared_norms;
        for (uint64_t i = 0; i < n; ++i) total = total + md[i];
        if (iteration >= 2 && old_total * tol > old_total - total) break;
        old_total = total;
    }
    final_pass(s, ex, w, cur, next, labels, md, counts);
    return iteration;
}

void exec_zorvan(PyObject* m) {
    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.function(qt.random_uniform, "random_uniform", capi::sig::random_float);
    b.function(qt.srand, "srand", capi::sig::srand);
    b.function(qt.randint, "randint", capi::sig::randint);
    b.function(qt.sgemm, "sgemm", capi::sig::sgemm);
    b.function(qt.partial_distances, "partial_distances", capi::sig::partial_distances);
    b.function(qt.min_heap_sort, "min_heap_sort", capi::sig::heap);
    b.function(qt.min_heap_replace_top, "min_heap_replace_top", capi::sig::heap_replace_top);
    b.bind();
    add_function<&zorvan>(m, "zorvan",
                          {"X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster",
                           "min_distances", "cell_norms", "zorvan_barbar", "num_init_iterations",
                           "num_zorvan_iterations", "tolerance", "oversampling_factor", "chunk_size", "seed",
                           "is_mac", "num_threads"});
}

}  // namespace

}  // namespace olmar::zorvan

OLMAR_MODULE(zorvan, olmar::zorvan::exec_zorvan)
