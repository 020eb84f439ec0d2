// olmar.<level>.doublets: co-expression doublet detection. Gene selection, counts of cells showing
// exactly one gene of each pair, binomial tail scores of the pairs, per-cell scores, simulated
// doublets and the singlet/doublet call. An array given as None is an empty array.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "olmar/olmar.hpp"

#include "binomial.hpp"
#include "kernels.hpp"

namespace olmar::doublets {

namespace {

capi::srand_fn srand_ptr = nullptr;
capi::rand_fn rand_ptr = nullptr;
capi::randint_fn randint_ptr = nullptr;
capi::heap_fn max_heap_pop_ptr = nullptr;
capi::heap_replace_top_fn max_heap_replace_top_ptr = nullptr;

template <class V> auto* ptr(const OrNone<V>& a) { return a.view.data(); }

// Row pointers of `rows` rows (the first rows + 1 entries of `indptr`) into arrays of `limit` entries.
template <class I>
void check_row_pointers(const OrNone<In<I>>& indptr, uint64_t rows, int64_t limit) {
    require_length("indptr", indptr.size(), static_cast<int64_t>(rows) + 1);
    check_indptr("indptr", ptr(indptr), static_cast<int64_t>(rows) + 1, limit);
}

void raise_row_faults(const RowFaults& f, uint64_t limit) {
    if (f.range.found() && f.range.value < 0)
        raise_value_error("indices[%lld] = %lld is negative", static_cast<long long>(f.range.position),
                          static_cast<long long>(f.range.value));
    raise_if_bad(f.range, "indices", limit, "genes");
    if (f.order.found())
        raise_value_error("indices[%lld] = %lld does not exceed the column before it: columns must strictly "
                          "increase within each row",
                          static_cast<long long>(f.order.position), static_cast<long long>(f.order.value));
}

// Runs fn(begin, end, share) over the rows of a compressed matrix: on the calling thread when
// `shares` is 1, else without the interpreter lock, share s taking the rows that quotrel's thread
// partition gives it (about equal numbers of stored entries).
template <class I, class Fn>
void over_row_ranges(const I* indptr, int64_t length, uint64_t rows, uint32_t shares, Fn&& fn) {
    if (shares <= 1) {
        fn(uint64_t{0}, rows, 0u);
        return;
    }
    GilRelease nogil;
    run_shares(shares, [&](uint32_t s) {
        auto [begin, end] = partition::range(indptr, length, s, shares);
        fn(uint64_t{begin}, uint64_t{end}, s);
    });
}

// Checks that rows [0, rows) hold strictly increasing columns in [0, limit).
template <class I>
void check_all_rows(const I* indices, const I* indptr, int64_t length, uint64_t rows, uint64_t limit,
                    uint32_t shares) {
    std::vector<RowFaults> faults(std::max<uint32_t>(shares, 1));
    over_row_ranges(indptr, length, rows, shares, [&](uint64_t begin, uint64_t end, uint32_t s) {
        check_rows(indices, indptr, begin, end, limit, faults[s]);
    });
    RowFaults all;
    for (const RowFaults& f : faults) all.merge(f);
    raise_row_faults(all, limit);
}

// Boundaries of `shares` contiguous row ranges of about equal numbers of pairs of stored entries
// (a row of r entries has r (r - 1) / 2), shares + 1 values from 0 to rows.
template <class I>
std::vector<uint64_t> ranges_by_pairs(const I* indptr, uint64_t rows, uint32_t shares) {
    std::vector<double> cumulative(rows + 1, 0.0);
    for (uint64_t c = 0; c < rows; ++c) {
        const double r = static_cast<double>(static_cast<int64_t>(indptr[c + 1]) - static_cast<int64_t>(indptr[c]));
        cumulative[c + 1] = cumulative[c] + r * (r - 1.0) / 2.0 + 1.0;  // + 1: a row costs something
    }
    std::vector<uint64_t> bounds(shares + 1, rows);
    bounds[0] = 0;
    for (uint32_t t = 1; t < shares; ++t) {
        const double goal = cumulative[rows] * t / shares;
        bounds[t] = static_cast<uint64_t>(std::lower_bound(cumulative.begin(), cumulative.end(), goal) - cumulative.begin());
        bounds[t] = std::clamp(bounds[t], bounds[t - 1], rows);
    }
    return bounds;
}

// A square gene-pair matrix must hold at least n rows and n columns.
template <class View>
void require_square(const char* name, const OrNone<View>& m, uint64_t n) {
    if (n == 0) return;
    const int64_t rows = m.given ? m.view.rows() : 0, cols = m.given ? m.view.cols() : 0;
    if (static_cast<uint64_t>(rows) < n || static_cast<uint64_t>(cols) < n)
        raise_value_error("'%s' has shape (%lld, %lld), expected at least (%llu, %llu)", name,
                          static_cast<long long>(rows), static_cast<long long>(cols), static_cast<unsigned long long>(n),
                          static_cast<unsigned long long>(n));
}

uint32_t gene_count(int64_t length, const char* name) {
    if (length > static_cast<int64_t>(UINT32_MAX))
        raise_value_error("'%s' has %lld elements, more than the 4294967295 genes supported", name,
                          static_cast<long long>(length));
    return static_cast<uint32_t>(length);
}

}  // namespace

// ---- gene selection --------------------------------------------------------------------------------

uint32_t get_draviks(OrNone<FixedOut<uint32_t>> all_detection_counts, OrNone<FixedOut<uint32_t>> detection_counts,
                     OrNone<FixedOut<float>> ps, OrNone<FixedOut<uint32_t>> draviks,
                     OrNone<FixedOut<float>> distances, uint64_t num_cells, uint32_t num_total_genes,
                     uint32_t num_genes) {
    if (num_cells == 0) raise_value_error("num_cells must be at least 1");
    if (num_genes == 0 || num_genes > num_total_genes)
        raise_value_error("num_genes is %u but must be between 1 and num_total_genes (%u)", num_genes,
                          num_total_genes);
    require_length("all_detection_counts", all_detection_counts.size(), num_total_genes);
    require_length("detection_counts", detection_counts.size(), num_genes);
    require_length("ps", ps.size(), num_genes);
    require_length("draviks", draviks.size(), num_genes);
    require_length("distances", distances.size(), num_genes);
    const uint32_t* all = ptr(all_detection_counts);
    uint32_t* heap_indices = ptr(draviks);
    float* heap_keys = ptr(distances);

    const float inverse_num_cells = static_cast<float>(1.0 / static_cast<double>(num_cells));
    const float empty = std::numeric_limits<float>::max();
    std::fill(heap_keys, heap_keys + num_genes, empty);
    float worst_distance = empty;
    for (uint32_t g = 0; g < num_total_genes; ++g) {
        const float d = std::fabs(static_cast<float>(all[g]) * inverse_num_cells - 0.5f);
        if (d < worst_distance) {
            max_heap_replace_top_ptr(heap_indices, heap_keys, g, d, num_genes);
            worst_distance = heap_keys[0];
        }
    }
    // With num_genes <= num_total_genes every slot holds a gene, so the root is a valid gene number.
    uint32_t m = num_genes;
    for (;;) {
        const uint64_t count = all[heap_indices[0]];
        if (count != 0 && count != num_cells) break;
        max_heap_pop_ptr(heap_indices, heap_keys, m);
        if (--m == 0) raise_value_error("all genes are present in either 0%% or 100%% of cells");
    }
    std::sort(heap_indices, heap_indices + m);
    uint32_t* counts = ptr(detection_counts);
    float* rates = ptr(ps);
    for (uint32_t j = 0; j < m; ++j) {
        counts[j] = all[heap_indices[j]];
        rates[j] = static_cast<float>(counts[j]) * inverse_num_cells;
    }
    return m;
}

// ---- pair counts and tail scores -------------------------------------------------------------------

template <class I>
void compute_obs(OrNone<FixedIn<uint32_t>> detection_counts, OrNone<In<I>> indices, OrNone<In<I>> indptr,
                 OrNone<FixedOut<uint32_t, 2>> obs, uint32_t num_threads) {
    const uint32_t num_genes = gene_count(detection_counts.size(), "detection_counts");
    const uint64_t num_cells = check_rows_indptr("indptr", ptr(indptr), indptr.size(), indices.size());
    require_square("obs", obs, num_genes);
    const I* idx = ptr(indices);
    const I* rp = ptr(indptr);
    const uint32_t T = clamp_threads(num_threads, std::min<uint64_t>(num_genes, num_cells));
    // Each share owns the rows of obs whose number is its own modulo the share count, in both the
    // pair sums and the subtractions; the counts are exact, so any share count gives the same obs.
    const uint32_t shares = T <= 1 ? 1 : exact_result_shares(T);
    check_all_rows(idx, rp, indptr.size(), num_cells, num_genes, shares);
    if (num_genes == 0) return;
    const uint32_t* dc = ptr(detection_counts);
    uint32_t* o = ptr(obs);
    const uint64_t stride = static_cast<uint64_t>(obs.view.cols());
    const uint64_t G = num_genes;
    // Runs fn(share) for every share: on the calling thread when there is one, else on a team
    // (the interpreter lock is released below).
    auto team = [&](auto&& fn) {
        if (shares <= 1) fn(0u);
        else run_shares(shares, fn);
    };
    // Shared detections are counted either by walking each cell's pairs of genes (the updates a
    // cell with r genes makes: r (r - 1) / 2) or, when that takes fewer operations, by the
    // popcount of each pair's cell bits (G (G - 1) / 2 pairs times one word per 64 cells). Both give
    // the exact counts, so obs is the same either way.
    double walk = 0.0;
    for (uint64_t c = 0; c < num_cells; ++c) {
        const double r = static_cast<double>(static_cast<int64_t>(rp[c + 1]) - static_cast<int64_t>(rp[c]));
        walk += r * (r - 1.0) / 2.0;
    }
    const double popcounts = static_cast<double>(G) * static_cast<double>(G - 1) / 2.0 *
                             std::ceil(static_cast<double>(num_cells) / 64.0);
    const bool by_bits = popcounts < walk;
    // Cells are taken in blocks so that the bits of all genes stay small (G x 4 KiB).
    constexpr uint64_t block_cells = uint64_t{1} << 15, block_words = block_cells / 64;
    std::vector<uint64_t> bits(by_bits ? G * block_words : 0);
    std::optional<GilRelease> nogil;
    if (shares > 1) nogil.emplace();
    // Pair sums, each row of obs by the share that owns it (its number modulo the share count).
    team([&](uint32_t s) {
        for (uint64_t i = s; i < G; i += shares) {
            uint32_t* row = o + i * stride;
            const uint32_t ci = dc[i];
            for (uint64_t j = i + 1; j < G; ++j) row[j] = ci + dc[j];
        }
        if (!by_bits) subtract_shared(idx, rp, num_cells, o, stride, s, shares);
    });
    if (!by_bits) return;
    uint64_t* b = bits.data();
    for (uint64_t c0 = 0; c0 < num_cells; c0 += block_cells) {
        const uint64_t c1 = std::min(num_cells, c0 + block_cells);
        const uint64_t words = (c1 - c0 + 63) / 64;
        team([&](uint32_t s) {
            const Block w = static_block(words, shares, s);
            set_cell_bits(idx, rp, c0, c1, G, words, w.begin, w.end, b);
        });
        team([&](uint32_t s) {
            for (uint64_t i = s; i < G; i += shares) {
                uint32_t* row = o + i * stride;
                const uint64_t* bi = b + i * words;
                for (uint64_t j = i + 1; j < G; ++j) row[j] -= 2u * shared_cells(bi, b + j * words, words);
            }
        });
    }
}

void compute_S(OrNone<FixedIn<uint32_t, 2>> obs, OrNone<FixedIn<float>> ps, uint64_t num_cells,
               OrNone<FixedOut<float, 2>> S, uint32_t num_threads) {
    const uint32_t num_genes = gene_count(ps.size(), "ps");
    require_square("obs", obs, num_genes);
    require_square("S", S, num_genes);
    const float* rates = ptr(ps);
    for (uint32_t g = 0; g < num_genes; ++g)
        if (!(rates[g] >= 0.0f && rates[g] <= 1.0f))
            raise_value_error("ps[%u] = %s is not a detection rate between 0 and 1", g,
                              float_repr(rates[g]).c_str());
    if (num_genes == 0) return;
    const uint32_t n = static_cast<uint32_t>(num_cells);
    const uint32_t* o = ptr(obs);
    float* out = ptr(S);
    const uint64_t obs_stride = static_cast<uint64_t>(obs.view.cols());
    const uint64_t s_stride = static_cast<uint64_t>(S.view.cols());
    auto row = [&](uint64_t i) {
        const double ps_i = rates[i];
        const uint32_t* counts = o + i * obs_stride;
        float* scores = out + i * s_stride;
        for (uint64_t j = i + 1; j < num_genes; ++j) {
            const uint32_t m = counts[j];
            if (m == 0) {
                scores[j] = 0.0f;
                continue;
            }
            const double ps_j = rates[j];
            const double p = (1.0 - ps_j) * ps_i + (1.0 - ps_i) * ps_j;
            scores[j] = static_cast<float>(binomial::log_binomial_sf(m - 1, n, p));
        }
    };
    const uint32_t T = clamp_threads(num_threads, num_genes);
    if (T <= 1) {
        for (uint64_t i = 0; i < num_genes; ++i) row(i);
        return;
    }
    // Every entry is computed on its own, so the split does not change S. Rows are dealt out in turn
    // because the rows near the top hold the most pairs.
    GilRelease nogil;
    run_shares(T, [&](uint32_t s) {
        for (uint64_t i = s; i < num_genes; i += T) row(i);
    });
}

// ---- per-cell scores -------------------------------------------------------------------------------

template <class I>
void compute_cxds(OrNone<In<I>> indices, OrNone<In<I>> indptr, OrNone<FixedIn<float, 2>> S,
                  OrNone<FixedOut<float>> cxds_scores, uint32_t num_threads) {
    const uint64_t num_cells = check_rows_indptr("indptr", ptr(indptr), indptr.size(), indices.size());
    require_length("cxds_scores", cxds_scores.size(), static_cast<int64_t>(num_cells));
    // Columns address rows and columns of S.
    const uint64_t limit = S.given ? static_cast<uint64_t>(std::min(S.view.rows(), S.view.cols())) : 0;
    const I* idx = ptr(indices);
    const I* rp = ptr(indptr);
    const float* s = ptr(S);
    const uint64_t stride = S.given ? static_cast<uint64_t>(S.view.cols()) : 0;
    float* scores = ptr(cxds_scores);
    const uint32_t T = clamp_threads(num_threads, num_cells);
    const uint32_t shares = T <= 1 ? 1 : exact_result_shares(T);
    check_all_rows(idx, rp, indptr.size(), num_cells, limit, shares);
    // Each row is scored on its own, so how rows are split among threads does not change a bit.
    // A row with r genes costs r (r - 1) / 2 terms: the rows are split into ranges of about equal
    // numbers of terms.
    auto score = [&](uint64_t begin, uint64_t end) { score_rows(idx, rp, begin, end, s, stride, scores); };
    if (shares <= 1) return score(0, num_cells);
    const std::vector<uint64_t> bounds = ranges_by_pairs(rp, num_cells, shares);
    GilRelease nogil;
    run_shares(shares, [&](uint32_t t) { score(bounds[t], bounds[t + 1]); });
}

// ---- doublet simulation ----------------------------------------------------------------------------

namespace {

uint32_t cell_count(uint64_t num_cells) {
    if (num_cells > UINT32_MAX)
        raise_value_error("num_cells is %llu, more than the 4294967295 cells supported",
                          static_cast<unsigned long long>(num_cells));
    return static_cast<uint32_t>(num_cells);
}

// Both parents' stored-entry counts over all pairs that `seed` draws (rows already checked). The
// pairs are kept in `first` and `second` when given.
template <class I>
uint64_t max_simulated_entries(const I* indptr, uint32_t num_cells, uint64_t seed, uint32_t* first = nullptr,
                               uint32_t* second = nullptr) {
    unsigned long long state = srand_ptr(seed);
    uint64_t total = 0;
    for (uint32_t s = 0; s < num_cells; ++s) {
        const uint32_t i = randint_ptr(num_cells, &state);
        const uint32_t j = randint_ptr(num_cells, &state);
        if (first) first[s] = i, second[s] = j;
        total += static_cast<uint64_t>((static_cast<int64_t>(indptr[j + 1]) - static_cast<int64_t>(indptr[j])) +
                                       (static_cast<int64_t>(indptr[i + 1]) - static_cast<int64_t>(indptr[i])));
    }
    return total;
}

// Below this many parent entries in all the simulation stays on the calling thread: a team costs
// more than it saves.
constexpr uint64_t min_parallel_simulated_entries = uint64_t{1} << 15;

}  // namespace

template <class I>
uint64_t get_simulated_doublets_max_nnz(OrNone<In<I>> indptr, uint64_t num_cells, uint64_t seed) {
    const uint32_t n = cell_count(num_cells);
    check_row_pointers(indptr, n, std::numeric_limits<int64_t>::max());
    return max_simulated_entries(ptr(indptr), n, seed);
}

template <class V, class I>
void simulate_doublets(OrNone<In<V>> data, OrNone<In<I>> indices, OrNone<In<I>> indptr, OrNone<Out<I>> sim_indices,
                       OrNone<Out<I>> sim_indptr, uint64_t num_cells, uint64_t seed) {
    const uint32_t n = cell_count(num_cells);
    check_row_pointers(indptr, n, std::min(data.size(), indices.size()));
    require_length("sim_indptr", sim_indptr.size(), static_cast<int64_t>(n) + 1);
    const V* x = ptr(data);
    const I* idx = ptr(indices);
    const I* rp = ptr(indptr);
    const uint32_t team = std::min(resolve_default_threads(0), available_cores());
    // Only the first n rows are read (indptr may hold more); the check finds the same fault on any team.
    const uint64_t stored = static_cast<uint64_t>(static_cast<int64_t>(rp[n]) - static_cast<int64_t>(rp[0]));
    const bool big = team > 1 && stored >= min_parallel_simulated_entries;
    check_all_rows(idx, rp, static_cast<int64_t>(n) + 1, n, static_cast<uint64_t>(std::numeric_limits<I>::max()) + 1,
                   big ? team : 1);
    std::vector<uint32_t> first(n), second(n);
    const uint64_t max_nnz = max_simulated_entries(rp, n, seed, first.data(), second.data());
    require_length("sim_indices", sim_indices.size(), static_cast<int64_t>(max_nnz));

    I* out = ptr(sim_indices);
    I* out_ptr = ptr(sim_indptr);
    constexpr uint64_t max_offset = static_cast<uint64_t>(std::numeric_limits<I>::max());
    const unsigned long long coin_stream = srand_ptr(seed + 1);
    auto merge = [&](uint32_t s, auto&& keep, auto&& emit) {
        const uint32_t ci = first[s], cj = second[s];
        merge_parents(x, idx, static_cast<int64_t>(rp[ci]), static_cast<int64_t>(rp[ci + 1]),
                      static_cast<int64_t>(rp[cj]), static_cast<int64_t>(rp[cj + 1]), keep, emit);
    };
    // A gene of one parent only is kept when its value is above 1, else on heads of the next coin.
    auto coin_keep = [](unsigned long long& coins) {
        return [&coins](V v) { return above_one(v) || (rand_ptr(&coins) & 1u) != 0; };
    };

    auto serial = [&] {
        unsigned long long coins = coin_stream;
        uint64_t nnz = 0;  // 64-bit: offsets of the int32 variant are checked before they are stored
        out_ptr[0] = 0;
        for (uint32_t s = 0; s < n; ++s) {
            merge(s, coin_keep(coins), [&](I g) { out[nnz++] = g; });
            if (nnz > max_offset)
                raise_overflow_error("the simulated doublets hold more than %llu entries, beyond the reach of %s "
                                     "row pointers",
                                     static_cast<unsigned long long>(max_offset), TypeName<I>::value);
            out_ptr[s + 1] = static_cast<I>(nnz);
        }
    };
    if (team <= 1 || max_nnz < min_parallel_simulated_entries) return serial();

    // The same doublets by a team, bit for bit. Doublets are cut into contiguous chunks. The coins
    // one doublet draws are fixed by its parents' values alone (one per single-parent gene not
    // above 1), so a first pass counts each chunk's draws, and each chunk then enters the coin
    // stream where the serial walk would reach it. A second pass sizes every doublet, the row
    // pointers follow by a running sum, and a third pass writes each doublet in its place.
    const uint32_t chunks = static_cast<uint32_t>(std::min<uint64_t>(n, uint64_t{team} * 8));
    std::vector<uint64_t> draws(chunks);
    std::vector<unsigned long long> chunk_coins(chunks);
    std::vector<uint64_t> sizes(n);
    run_shares(chunks, [&](uint32_t k) {
        const Block b = static_block(n, chunks, k);
        uint64_t f = 0;
        for (uint64_t s = b.begin; s < b.end; ++s)
            merge(static_cast<uint32_t>(s), [&f](V v) { return above_one(v) ? true : (++f, false); }, [](I) {});
        draws[k] = f;
    });
    for (uint64_t k = 0, at = 0; k < chunks; at += draws[k], ++k) chunk_coins[k] = pcg_advance(coin_stream, at);
    run_shares(chunks, [&](uint32_t k) {
        const Block b = static_block(n, chunks, k);
        unsigned long long coins = chunk_coins[k];
        for (uint64_t s = b.begin; s < b.end; ++s) {
            uint64_t size = 0;
            merge(static_cast<uint32_t>(s), coin_keep(coins), [&size](I) { ++size; });
            sizes[s] = size;
        }
    });
    uint64_t total = 0;
    for (uint64_t s = 0; s < n; ++s) total += sizes[s];
    // Too many entries for the row pointers: the walk on the calling thread writes as far as they
    // reach and raises where it stops.
    if (total > max_offset) return serial();
    out_ptr[0] = 0;
    for (uint64_t s = 0, at = 0; s < n; ++s) out_ptr[s + 1] = static_cast<I>(at += sizes[s]);
    run_shares(chunks, [&](uint32_t k) {
        const Block b = static_block(n, chunks, k);
        unsigned long long coins = chunk_coins[k];
        I* to = out + static_cast<uint64_t>(out_ptr[b.begin]);
        for (uint64_t s = b.begin; s < b.end; ++s) merge(static_cast<uint32_t>(s), coin_keep(coins), [&to](I g) { *to++ = g; });
    });
}

// ---- doublet calling -------------------------------------------------------------------------------

namespace {

// A loop over [0, n): on `team` shares without the interpreter lock when `parallel`, else on the
// calling thread. Every item writes its own position, so the split does not change the result.
template <class Fn>
void marks_loop(uint64_t n, bool parallel, uint64_t team, Fn&& fn) {
    if (!parallel || n == 0) {
        for (uint64_t k = 0; k < n; ++k) fn(k);
        return;
    }
    const uint32_t shares = exact_result_shares(static_cast<uint32_t>(std::clamp<uint64_t>(std::min(team, n), 1, UINT32_MAX)));
    GilRelease nogil;
    parallel_items(n, shares, fn);
}

}  // namespace

void call_doublets(OrNone<FixedIn<float>> cxds_scores, float median_cxds_score_sim,
                   OrNone<FixedIn<uint32_t>> batch_indices, OrNone<FixedOut<uint32_t>> doublet_indices,
                   OrNone<MaskOut> singlets, OrNone<FixedOut<float>> doublet_scores, float doublet_fraction,
                   uint32_t num_threads) {
    const uint64_t n = static_cast<uint64_t>(cxds_scores.size());
    const bool mapped = batch_indices.size() > 0;
    const bool copy_scores = mapped && doublet_scores.size() > 0;
    const bool threshold_mode = doublet_fraction == -1.0f || std::isnan(doublet_fraction);
    if (!threshold_mode && !(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
        raise_value_error("doublet_fraction is %s but must be -1 or between 0 and 1",
                          float_repr(doublet_fraction).c_str());
    const uint64_t positions = static_cast<uint64_t>(singlets.size());
    const uint32_t* map = ptr(batch_indices);
    if (mapped) {
        require_length("batch_indices", batch_indices.size(), static_cast<int64_t>(n));
        // Every mapped position must exist in each array written there, and appear once: two
        // cells sharing a position would make its flag depend on which thread writes last.
        const uint64_t limit = copy_scores ? std::min<uint64_t>(positions, doublet_scores.size()) : positions;
        std::vector<bool> seen(limit, false);
        for (uint64_t c = 0; c < n; ++c) {
            const uint32_t t = map[c];
            if (t >= limit)
                raise_value_error("batch_indices[%llu] = %u is out of range for %llu positions of %s",
                                  static_cast<unsigned long long>(c), t, static_cast<unsigned long long>(limit),
                                  limit < positions ? "doublet_scores" : "singlets");
            if (seen[t])
                raise_value_error("batch_indices[%llu] = %u repeats an earlier entry: positions must be distinct",
                                  static_cast<unsigned long long>(c), t);
            seen[t] = true;
        }
    } else {
        require_length("singlets", singlets.size(), static_cast<int64_t>(n));
    }
    if (!threshold_mode) require_length("doublet_indices", doublet_indices.size(), static_cast<int64_t>(n));

    const float* scores = ptr(cxds_scores);
    uint8_t* flags = ptr(singlets);
    float* copies = ptr(doublet_scores);
    const uint64_t threads = num_threads;
    const uint64_t parallel_threshold = threads <= 10000 ? 10000 : threads;
    auto target = [&](uint64_t c) { return mapped ? uint64_t{map[c]} : c; };

    if (threshold_mode) {
        // One comparison for every path: a NaN score or threshold is never below, so it is a doublet.
        const float threshold = median_cxds_score_sim;
        const uint64_t team = std::min(n, threads);
        marks_loop(n, team >= 2 && n >= parallel_threshold, team, [&](uint64_t c) {
            flags[target(c)] = scores[c] < threshold ? 1 : 0;
            if (copy_scores) copies[map[c]] = scores[c];
        });
        return;
    }

    uint32_t* order = ptr(doublet_indices);
    for (uint64_t c = 0; c < n; ++c) order[c] = static_cast<uint32_t>(c);
    // Truncated toward zero; float(n) may round above n, so the count is capped at n.
    const float wanted = static_cast<float>(n) * doublet_fraction;
    const uint64_t num_doublets = std::min<uint64_t>(static_cast<uint64_t>(wanted), n);
    if (num_doublets != n) {
        // Higher scores first; NaN scores rank above every number (a strict weak order, and the same
        // side as in the threshold mode).
        std::nth_element(order, order + num_doublets, order + n, [scores](uint32_t a, uint32_t b) {
            const float sa = scores[a], sb = scores[b];
            if (std::isnan(sb)) return false;
            return std::isnan(sa) || sa > sb;
        });
    }
    const uint64_t rest = n - num_doublets;
    const uint64_t team_d = std::min(num_doublets, threads);
    if (!mapped) {
        marks_loop(num_doublets, team_d >= 2 && num_doublets >= parallel_threshold, team_d,
                   [&](uint64_t k) { flags[order[k]] = 0; });
        marks_loop(rest, team_d >= 2 && rest >= parallel_threshold, team_d,
                   [&](uint64_t k) { flags[order[num_doublets + k]] = 1; });
        return;
    }
    marks_loop(num_doublets, threads >= 2 && num_doublets >= parallel_threshold, team_d,
               [&](uint64_t k) { flags[map[order[k]]] = 0; });
    marks_loop(rest, threads >= 2 && rest >= parallel_threshold,
               num_doublets ? team_d : resolve_default_threads(0),
               [&](uint64_t k) { flags[map[order[num_doublets + k]]] = 1; });
    if (copy_scores) {
        const uint64_t team = std::min(n, threads);
        marks_loop(n, threads >= 2 && n >= parallel_threshold, team, [&](uint64_t c) { copies[map[c]] = scores[c]; });
    }
}

// ---- module ----------------------------------------------------------------------------------------

namespace {

// Value types of simulate_doublets in the order of their signature keys.
using SimValueTypes = Types<double, float, int32_t, int64_t, uint32_t, uint64_t>;

void exec_doublets(PyObject* m) {
    partition::bind();
    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.function(srand_ptr, "srand", capi::sig::srand);
    b.function(rand_ptr, "rand", capi::sig::rand);
    b.function(randint_ptr, "randint", capi::sig::randint);
    b.function(max_heap_pop_ptr, "max_heap_pop", capi::sig::heap);
    b.function(max_heap_replace_top_ptr, "max_heap_replace_top", capi::sig::heap_replace_top);
    b.bind();

    add_function<&get_draviks>(m, "get_draviks",
                               {"all_detection_counts", "detection_counts", "ps", "draviks", "distances", "num_cells",
                                "num_total_genes", "num_genes"});
    add_generic<[]<class I>() { return &compute_obs<I>; }, IndexTypes>(
        m, "compute_obs", {"detection_counts", "indices", "indptr", "obs", "num_threads"}, {"indices"});
    add_function<&compute_S>(m, "compute_S", {"obs", "ps", "num_cells", "S", "num_threads"});
    add_generic<[]<class I>() { return &compute_cxds<I>; }, IndexTypes>(
        m, "compute_cxds", {"indices", "indptr", "S", "cxds_scores", "num_threads"}, {"indices"});
    add_generic<[]<class I>() { return &get_simulated_doublets_max_nnz<I>; }, IndexTypes>(
        m, "get_simulated_doublets_max_nnz", {"indptr", "num_cells", "seed"}, {"indptr"});
    add_generic<[]<class V, class I>() { return &simulate_doublets<V, I>; }, SimValueTypes, IndexTypes>(
        m, "simulate_doublets", {"data", "indices", "indptr", "sim_indices", "sim_indptr", "num_cells", "seed"},
        {"data", "indices"});
    add_function<&call_doublets>(m, "call_doublets",
                                 {"cxds_scores", "median_cxds_score_sim", "batch_indices", "doublet_indices",
                                  "singlets", "doublet_scores", "doublet_fraction", "num_threads"});
}

}  // namespace

}  // namespace olmar::doublets

OLMAR_MODULE(doublets, olmar::doublets::exec_doublets)
