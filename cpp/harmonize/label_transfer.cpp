// Label transfer: each cell takes the label most common among its reference neighbours.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "olmar/olmar.hpp"

#include "kernels.hpp"

namespace olmar::harmonize {

namespace {

struct Vote {
    uint32_t best, best_count, second, second_count;
};

// Counts the labels of one cell's neighbours and picks the two most common; among equal counts
// the lower label keeps its place. Returns false, counting nothing further, at the first
// neighbour index outside the reference (its column is stored in `bad_column`).
inline bool vote(const uint32_t* neighbours, uint32_t k, const uint32_t* labels, uint64_t num_reference,
                 uint32_t* counts, uint32_t L, Vote& v, uint32_t& bad_column) {
    std::fill(counts, counts + L, 0u);
    for (uint32_t j = 0; j < k; ++j) {
        const uint32_t n = neighbours[j];
        if (n >= num_reference) {
            bad_column = j;
            return false;
        }
        ++counts[labels[n]];
    }
    if (counts[1] > counts[0]) v = {1, counts[1], 0, counts[0]};
    else v = {0, counts[0], 1, counts[1]};
    for (uint32_t l = 2; l < L; ++l) {
        if (counts[l] > v.best_count) {
            v.second = v.best;
            v.second_count = v.best_count;
            v.best = l;
            v.best_count = counts[l];
        } else if (counts[l] > v.second_count) {
            v.second = l;
            v.second_count = counts[l];
        }
    }
    return true;
}

}  // namespace

void label_transfer(FixedIn<uint32_t, 2> neighbors, FixedIn<uint32_t> original_cell_type_column,
                    uint32_t num_cell_types, FixedOut<uint32_t> cell_types, FixedOut<float> confidences,
                    OrNone<FixedOut<uint32_t>> next_best_cell_types, OrNone<FixedOut<float>> next_best_confidences,
                    uint32_t num_threads) {
    const uint64_t num_cells = static_cast<uint64_t>(neighbors.rows());
    const uint32_t k = static_cast<uint32_t>(neighbors.cols());
    const float inv_num_neighbors = static_cast<float>(1.0 / static_cast<double>(k));
    const bool second = next_best_cell_types.size() != 0;
    if (num_cell_types == 0) raise_empty_scratch();
    if (num_cell_types < 2) raise_value_error("num_cell_types must be at least 2, got %u", num_cell_types);
    require_length("cell_types", cell_types.size(), static_cast<int64_t>(num_cells));
    require_length("confidences", confidences.size(), static_cast<int64_t>(num_cells));
    if (second) {
        if (!next_best_confidences.given) raise_type_error("Argument '%.200s' must not be None", "next_best_confidences");
        require_length("next_best_cell_types", next_best_cell_types.size(), static_cast<int64_t>(num_cells));
        require_length("next_best_confidences", next_best_confidences.size(), static_cast<int64_t>(num_cells));
    }
    const uint32_t* labels = original_cell_type_column.data();
    const uint64_t num_reference = static_cast<uint64_t>(original_cell_type_column.size());
    uint32_t highest = 1;
    for (uint64_t r = 0; r < num_reference; ++r) {
        if (labels[r] >= num_cell_types)
            raise_value_error("original_cell_type_column[%llu] = %u is out of range for %u cell types",
                              static_cast<unsigned long long>(r), labels[r], num_cell_types);
        highest = std::max(highest, labels[r]);
    }
    // Labels above the highest one present count 0 and never win a place, so the counters need
    // only reach it: memory and time follow the labels present, not num_cell_types.
    const uint32_t L = highest + 1;

    const uint32_t* nb = neighbors.data();
    uint32_t* best = cell_types.data();
    float* best_conf = confidences.data();
    uint32_t* next = second ? next_best_cell_types.view.data() : nullptr;
    float* next_conf = second ? next_best_confidences.view.data() : nullptr;
    // Cells [begin, end) with one counter array; the first bad neighbour index stops the range.
    auto run = [&](uint64_t begin, uint64_t end, uint32_t* counts, FirstBad& bad) {
        for (uint64_t i = begin; i < end; ++i) {
            Vote v;
            uint32_t column = 0;
            const uint32_t* row = nb + i * k;
            if (!vote(row, k, labels, num_reference, counts, L, v, column)) {
                bad.note(static_cast<int64_t>(i * k + column), static_cast<int64_t>(row[column]));
                return;
            }
            best[i] = v.best;
            best_conf[i] = static_cast<float>(v.best_count) * inv_num_neighbors;
            if (second) {
                next[i] = v.second;
                next_conf[i] = static_cast<float>(v.second_count) * inv_num_neighbors;
            }
        }
    };
    FirstBad bad;
    const uint32_t T = clamp_threads(num_threads, num_cells);
    if (T <= 1) {
        std::vector<uint32_t> counts(L);
        run(0, num_cells, counts.data(), bad);
    } else {
        // Each cell's result is its own, so the split changes nothing but the speed.
        const uint32_t shares = exact_result_shares(T);
        std::vector<FirstBad> bads(shares);
        GilRelease nogil;
        run_shares(shares, [&](uint32_t s) {
            std::vector<uint32_t> counts(L);
            const Block b = static_block(num_cells, shares, s);
            run(b.begin, b.end, counts.data(), bads[s]);
        });
        for (const FirstBad& b : bads) bad.merge(b);
    }
    if (bad.found())
        raise_value_error("neighbors[%lld, %lld] = %lld is out of range for %llu reference cells",
                          static_cast<long long>(bad.position / std::max<uint32_t>(k, 1)),
                          static_cast<long long>(bad.position % std::max<uint32_t>(k, 1)),
                          static_cast<long long>(bad.value), static_cast<unsigned long long>(num_reference));
}

}  // namespace olmar::harmonize
