// Histograms of integer labels, counted (uint32) or weighted (the weights' type).
//
// The work is T = min(L, num_threads) contiguous chunks of ceil(L / T) labels. The last chunk
// counts straight into `counts` (zeroing it first); every other chunk counts into a private
// zeroed buffer, and the buffers are added into `counts` in chunk order. For float weights that
// order is the result (bin j = last chunk's sum, then + chunk 0, + chunk 1, ...), so it is kept
// exactly whatever team the runtime grants; integer sums wrap and equal the serial result.
//
// Integer sums do not depend on the split: threads take blocks of labels as they come free into
// buffers of their own (a thread the system delays does not hold the others up). Float chunks
// run in waves of at most `team` at a time so that scratch stays team x B elements even
// for a huge num_threads: wave 0 holds the last chunk and chunks 0 .. team - 2, each later wave
// the next `team` chunks, and each wave's buffers are merged (in chunk order) before the next.
//
// Labels are checked as they are read: one not below B stops its chunk, nothing is written
// outside `counts`, no merge happens, and the first bad position (scanning from 0) is returned.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "olmar/parallel.hpp"

namespace olmar::quotrel::bins {

// Integer sums are defined to wrap: add in the unsigned type of the same width.
template <class C>
inline void add_to(C& into, C value) {
    if constexpr (std::is_integral_v<C>) {
        using U = std::make_unsigned_t<C>;
        into = static_cast<C>(static_cast<U>(into) + static_cast<U>(value));
    } else {
        into += value;
    }
}

template <class I>
inline bool valid(I label, uint64_t bins) {
    return static_cast<uint64_t>(label) < bins;  // a negative label widens to a huge value
}

// Counts positions [begin, end) into `into`; W = void counts ones. Returns the first position
// whose label is not a bin, or `end`.
template <class I, class W, class C>
uint64_t count_range(const I* arr, const W* weights, C* into, uint64_t bins, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
        const I label = arr[i];
        if (!valid(label, bins)) [[unlikely]]
            return i;
        if constexpr (std::is_void_v<W>) {
            ++into[static_cast<uint64_t>(label)];
        } else {
            add_to(into[static_cast<uint64_t>(label)], weights[i]);
        }
    }
    return end;
}

template <class I>
uint64_t first_invalid(const I* arr, uint64_t length, uint64_t bins) {
    for (uint64_t i = 0; i < length; ++i)
        if (!valid(arr[i], bins)) return i;
    return length;
}

template <class I>
std::string invalid_label_message(const I* arr, uint64_t position, uint64_t bins) {
    return "arr[" + std::to_string(position) + "] = " + std::to_string(arr[position]) +
           " is not below the length of counts (" + std::to_string(bins) + ")";
}

// Below this many labels per team the chunks run on the calling thread: a team costs more
// than it saves.
inline constexpr uint64_t min_parallel_labels = 1 << 15;
// Merges touching at least this many elements are spread over the team, by bins.
inline constexpr uint64_t min_parallel_merge = 1 << 18;

// The chunk scheme for T >= 2 chunks, at most `team` of them at a time. Returns whether every
// label was valid.
//
// Buffers are zeroed once and left zero by the merge, which clears what it adds. A chunk shorter
// than B is merged through its own labels instead of all B bins: a bin it did not touch holds
// +0.0, and adding +0.0 changes no sum here (a sum that starts at +0.0 is never -0.0), so the
// bits are those of the full merge while a huge chunk count costs O(L), not O(T x B).
template <class I, class W, class C, class Gate>
bool count_chunks(const I* arr, const W* weights, C* counts, uint64_t L, uint64_t B, uint32_t T, uint32_t team,
                  Gate& gate) {
    const uint64_t chunk = (L + T - 1) / T;
    const bool sparse_merge = chunk < B;
    const uint32_t slots = std::min(team, T - 1);
    std::unique_ptr<C[]> buffers(new C[slots * B]);  // zeroed on first use, by the share using it
    std::vector<char> fresh(slots, 1);

    // Chunks of one wave, in merge order; the last chunk, which writes `counts` itself, goes
    // first in wave 0 and is not merged.
    std::vector<uint32_t> wave;
    wave.reserve(team);
    auto bounds = [&](uint32_t t) {
        const uint64_t begin = std::min(L, t * chunk);
        return Block{begin, t == T - 1 ? L : std::min(L, begin + chunk)};
    };
    auto run_wave = [&]() -> bool {
        const uint32_t shares = static_cast<uint32_t>(wave.size());
        const uint32_t first = wave[0] == T - 1 ? 1 : 0;
        std::atomic<bool> found{false};
        auto share = [&](uint32_t k) {
            const uint32_t t = wave[k];
            const Block r = bounds(t);
            C* into = counts;
            bool zero = true;
            if (t != T - 1) {
                const uint32_t slot = k - first;
                into = buffers.get() + slot * B;
                zero = fresh[slot];
                fresh[slot] = 0;
            }
            if (zero) std::fill(into, into + B, C(0));
            if (count_range(arr, weights, into, B, r.begin, r.end) != r.end)
                found.store(true, std::memory_order_relaxed);
        };
        if (team == 1) {  // little work: the chunks one after another, still without the lock
            gate([&] {
                for (uint32_t k = 0; k < shares; ++k) share(k);
            });
        } else {
            gate([&] { run_shares(shares, share); });
        }
        if (found.load()) return false;
        const uint32_t merged = shares - first;
        if (sparse_merge) {
            for (uint32_t k = 0; k < merged; ++k) {
                C* from = buffers.get() + k * B;
                const Block r = bounds(wave[first + k]);
                for (uint64_t i = r.begin; i < r.end; ++i) {
                    const uint64_t j = static_cast<uint64_t>(arr[i]);
                    add_to(counts[j], from[j]);
                    from[j] = C(0);
                }
            }
            return true;
        }
        auto merge = [&](uint64_t lo, uint64_t hi) {
            for (uint32_t k = 0; k < merged; ++k) {
                C* from = buffers.get() + k * B;
                for (uint64_t j = lo; j < hi; ++j) add_to(counts[j], from[j]);
                std::fill(from + lo, from + hi, C(0));
            }
        };
        if (team > 1 && merged * B >= min_parallel_merge) {
            gate([&] {
                run_shares(team, [&](uint32_t s) {
                    Block b = static_block(B, team, s);
                    merge(b.begin, b.end);
                });
            });
        } else {
            merge(0, B);
        }
        return true;
    };

    wave.push_back(T - 1);
    for (uint32_t t = 0; t < T - 1 && wave.size() < team; ++t) wave.push_back(t);
    if (!run_wave()) return false;
    for (uint32_t next = team - 1; next < T - 1;) {
        wave.clear();
        for (; next < T - 1 && wave.size() < team; ++next) wave.push_back(next);
        if (!run_wave()) return false;
    }
    return true;
}

// Integer counts and weights: `team` buffers filled from blocks of labels taken in any order,
// then summed per bin. Returns whether every label was valid.
template <class I, class W, class C, class Gate>
bool count_blocks(const I* arr, const W* weights, C* counts, uint64_t L, uint64_t B, uint32_t team, Gate& gate) {
    const uint64_t block = std::max<uint64_t>(min_parallel_labels, L / (uint64_t{team} * 16));
    const uint64_t blocks = (L + block - 1) / block;
    std::unique_ptr<C[]> buffers(new C[team * B]);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> found{false};
    gate([&] {
        run_shares(team, [&](uint32_t s) {
            C* into = buffers.get() + s * B;
            std::fill(into, into + B, C(0));
            while (!found.load(std::memory_order_relaxed)) {
                const uint64_t b = next.fetch_add(1, std::memory_order_relaxed);
                if (b >= blocks) break;
                const uint64_t begin = b * block, end = std::min(L, begin + block);
                if (count_range(arr, weights, into, B, begin, end) != end)
                    found.store(true, std::memory_order_relaxed);
            }
        });
    });
    if (found.load()) return false;
    auto merge = [&](uint64_t lo, uint64_t hi) {
        std::copy(buffers.get() + lo, buffers.get() + hi, counts + lo);
        for (uint32_t s = 1; s < team; ++s) {
            const C* from = buffers.get() + s * B;
            for (uint64_t j = lo; j < hi; ++j) add_to(counts[j], from[j]);
        }
    };
    if (uint64_t{team} * B >= min_parallel_merge) {
        gate([&] {
            run_shares(team, [&](uint32_t s) {
                Block b = static_block(B, team, s);
                merge(b.begin, b.end);
            });
        });
    } else {
        merge(0, B);
    }
    return true;
}

// Runs the scheme above. `gate(fn)` runs fn with the team allowed (the caller releases the
// interpreter lock around it); it is used only when a team is forked. Returns the first
// position holding an invalid label, or L when all are valid. Throws std::bad_alloc.
template <class I, class W, class C, class Gate>
uint64_t bin_count(const I* arr, const W* weights, C* counts, uint64_t L, uint64_t B, uint32_t num_threads,
                   Gate&& gate) {
    const uint32_t T = clamp_threads(num_threads, L);
    uint32_t team = std::min(T, available_cores());
    if constexpr (std::is_integral_v<C>) {
        // Any split gives the serial result; none for little work, and no more buffers than
        // keep the merge (team x B) within a few passes over the labels.
        if (L < min_parallel_labels) team = 1;
        if (uint64_t{team} * B > 4 * L) team = static_cast<uint32_t>(std::max<uint64_t>(1, 4 * L / B));
        if (team > 1) return count_blocks(arr, weights, counts, L, B, team, gate) ? L : first_invalid(arr, L, B);
        if (T > 1) {  // a parallel call on little work: one thread, still without the interpreter lock
            uint64_t done = 0;
            gate([&] {
                std::fill(counts, counts + B, C(0));
                done = count_range(arr, weights, counts, B, 0, L);
            });
            return done;
        }
    } else if (T > 1) {
        // Float sums are fixed by the T chunks; only how many run at once is free.
        if ((L / T) * team < min_parallel_labels) team = 1;
        return count_chunks(arr, weights, counts, L, B, T, team, gate) ? L : first_invalid(arr, L, B);
    }
    std::fill(counts, counts + B, C(0));
    return count_range(arr, weights, counts, B, 0, L);
}

}  // namespace olmar::quotrel::bins
