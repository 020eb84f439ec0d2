// Variable-length string datasets read straight from HDF5 global heap collections.
//
// A string dataset is an array of references (sequence length, collection address, object index).
// The strings are grouped by collection so that each collection is read once per dataset and
// walked once, while it is in cache, and its strings are copied from there into one packed byte
// array with an int64 offsets array beside it. A string's place depends on the lengths of all
// strings before it, which only their heap objects tell; the references' sequence lengths
// foretell them, so each string goes straight to the place they give. A string whose heap object
// disagrees is staged instead, and its dataset is packed anew once every length is known.
//
// The file is outside input: every size, offset and index taken from it is checked before it
// addresses memory. Read failures go to the shared error word (end of file, errno), and so does a
// collection that runs past the end of the file; a malformed heap (overlapping collections,
// references to objects the walk of their collection does not reach, object indices no heap can
// hold, strings that need more bytes than their collections hold) is collected during a region and
// thrown as MalformedHeap, naming the dataset, after the join.
//
// Nothing here knows Python: the binding drives the steps and makes the result arrays, and the
// fuzz harness drives the same steps over an in-memory file.
#pragma once
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pread.hpp"

namespace olmar::pelmik {

// Datasets with at least this many strings have their references read by all shares, split by
// strings; smaller ones are read whole, one dataset per share.
inline constexpr uint64_t large_dataset_strings = 10000;
// Heap object indices are 16-bit in the file: a reference to a larger index names nothing.
inline constexpr uint32_t max_heap_object_index = 65535;

// Items [begin, end) of share t when m items are split among T shares.
struct Range {
    uint64_t begin, end;
};
inline Range share_of(uint64_t m, uint32_t t, uint32_t T) {
    auto at = [&](uint64_t i) {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(m) * i / T);
    };
    return {at(t), at(static_cast<uint64_t>(t) + 1)};
}

// Physical team for `shares` shares: never more threads than cores, whatever the caller asks.
inline uint32_t team_for(uint32_t shares) {
    const uint32_t cores = static_cast<uint32_t>(std::max(1, omp_get_num_procs()));
    return std::max<uint32_t>(1, std::min(shares, cores));
}

// Runs fn(share, slot) for every share on a team of `team` threads; `slot` is the thread number,
// below `team`, for per-thread scratch. fn must not throw.
template <class F>
void run_team(uint32_t shares, uint32_t team, F&& fn) {
    if (shares == 0) return;
#pragma omp parallel num_threads(static_cast<int>(team))
    {
        const uint32_t step = static_cast<uint32_t>(omp_get_num_threads());
        const uint32_t slot = static_cast<uint32_t>(omp_get_thread_num());
        for (uint32_t share = slot; share < shares; share += step) fn(share, slot);
    }
}

struct MalformedHeap : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The first problem of a region by (dataset, position), so the report does not depend on timing.
class ProblemLog {
public:
    enum Kind : uint32_t { none, index_too_large, overlapping, missing_object, too_long };

    void note(Kind kind, uint32_t dataset, uint64_t key, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind_ != none && std::make_pair(dataset, key) >= std::make_pair(dataset_, key_)) return;
        kind_ = kind;
        dataset_ = dataset;
        key_ = key;
        a_ = a;
        b_ = b;
        c_ = c;
    }

    void throw_if_any() const {
        if (kind_ == none) return;
        char detail[256];
        const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        switch (kind_) {
            case index_too_large:
                std::snprintf(detail, sizeof detail, "string %llu refers to heap object %llu (at most 65535)",
                              ull(key_), ull(a_));
                break;
            case overlapping:
                std::snprintf(detail, sizeof detail,
                              "global heap collection at address %llu of %llu bytes overlaps the collection at "
                              "address %llu",
                              ull(a_), ull(b_), ull(c_));
                break;
            case missing_object:
                std::snprintf(detail, sizeof detail,
                              "string %llu refers to heap object %llu, which the collection at address %llu does "
                              "not hold",
                              ull(key_), ull(a_), ull(b_));
                break;
            case too_long:
                std::snprintf(detail, sizeof detail,
                              "its strings need more than the %llu bytes of their collections", ull(a_));
                break;
            default:
                std::snprintf(detail, sizeof detail, "unknown problem");
        }
        char text[400];
        std::snprintf(text, sizeof text, "malformed variable-length string heap in dataset %u: %s", dataset_,
                      detail);
        throw MalformedHeap(text);
    }

private:
    std::mutex mutex_;
    Kind kind_ = none;
    uint32_t dataset_ = 0;
    uint64_t key_ = 0, a_ = 0, b_ = 0, c_ = 0;
};

// Uninitialised scratch, through operator new like every other allocation of the module (the test
// builds fail it inside teams). Large blocks are fresh memory on every call, so they are asked for
// aligned to huge pages and advised onto them: a fault per 2 MiB instead of per 4 KiB.
struct ScratchDeleter {
    size_t alignment = 0;  // 0: plain operator new
    void operator()(void* p) const noexcept {
        if (alignment) ::operator delete(p, std::align_val_t{alignment});
        else ::operator delete(p);
    }
};
template <class T>
using Scratch = std::unique_ptr<T[], ScratchDeleter>;

template <class T>
Scratch<T> uninitialised(uint64_t n) {
    constexpr uint64_t huge = uint64_t{1} << 21;
    if (n > UINT64_MAX / sizeof(T) - huge) throw std::bad_alloc();
    const uint64_t bytes = std::max<uint64_t>(1, n * sizeof(T));
    if (bytes >= 2 * huge) {
        const uint64_t rounded = (bytes + huge - 1) / huge * huge;
        void* p = ::operator new(rounded, std::align_val_t{huge});
        madvise(p, rounded, MADV_HUGEPAGE);
        return Scratch<T>(static_cast<T*>(p), ScratchDeleter{huge});
    }
    return Scratch<T>(static_cast<T*>(::operator new(bytes)));
}

template <class File>
class StringDatasets {
public:
    struct Dataset {
        uint64_t file_offset = 0;
        uint64_t n = 0;
        Scratch<uint64_t> addresses;            // collection address of string k
        Scratch<uint32_t> object_indices;       // heap object index of string k
        Scratch<uint32_t> sequence_lengths;     // foretold length of string k (0 without a collection)
        Scratch<uint32_t> sorted_order;         // strings by ascending address; none when already so
        uint32_t string_at(uint64_t q) const { return sorted_order ? sorted_order[q] : static_cast<uint32_t>(q); }
        std::vector<uint64_t> unique_addresses;           // one per collection, ascending
        std::vector<uint64_t> group_boundaries;           // collections' first positions in sorted_order; last n
        std::vector<uint64_t> collection_sizes;
        uint64_t total = 0;                        // bytes of all collections
        // String k's foretold place in the data array, then the address of its bytes (in the data
        // array or staged): the addresses' storage, free once the strings are grouped (collections
        // are then known by unique_addresses).
        uint64_t* string_offsets = nullptr;
        bool foretold = false;     // the sequence lengths fit the data array, so strings are placed
        uint64_t foretold_end = 0;  // their sum when foretold
        int64_t* out_offsets = nullptr;              // n + 1 entries, zero when handed over
        unsigned char* out_data = nullptr;           // `total` bytes, zero when handed over
        uint64_t num_collections() const { return unique_addresses.size(); }
    };

    StringDatasets(File& file, int fd, uint32_t length_size, uint32_t offset_size, uint32_t shares)
        : file_(file),
          fd_(fd),
          length_size_(length_size),
          offset_size_(offset_size),
          // Collection and object headers are padded to a multiple of 8 bytes in the file (16
          // bytes for 4-byte lengths as for 8-byte ones).
          header_size_((length_size + 8 + 7) & ~7u),
          ref_size_(offset_size + 8),
          shares_(shares),
          team_(team_for(shares)) {}

    uint32_t team() const { return team_; }
    uint32_t shares() const { return shares_; }

    // Every step after the first region, in order. `host` runs the regions and owns the results:
    //   host.region(fn)            runs fn(share, slot) on the team (fn does not throw)
    //   host.report(error)         throws for a failed read after a region
    //   host.output(d, n, total)   makes dataset d's results: {n + 1 int64 zeros, total zero bytes}
    template <class Host>
    void read_strings(Host& host, ErrorWord& error) {
        if (datasets_.empty()) return;
        group();
        host.region([&](uint32_t share, uint32_t) { read_collection_sizes(share, error); });
        host.report(error);
        check_collections_end(host, error);
        lay_out_collections();
        for (size_t d = 0; d < datasets_.size(); ++d) {
            auto out = host.output(d, datasets_[d].n, datasets_[d].total);
            set_output(d, out.first, out.second);
        }
        prepare_walk();
        host.region([&](uint32_t share, uint32_t slot) { walk(share, slot, error); });
        host.report(error);
        if (out_of_memory_.load()) throw std::bad_alloc();
        finish_offsets();
        // Only a dataset whose heap objects disagreed with its sequence lengths is packed anew;
        // the bytes placed before are set aside first, since the packing writes over them.
        bool repack = false;
        for (size_t d = 0; d < datasets_.size(); ++d) repack = repack || flags_[d].load() & misplaced;
        if (repack) {
            if (prepare_set_aside()) host.region([&](uint32_t share, uint32_t) { copy_set_aside(share); });
            host.region([&](uint32_t share, uint32_t) { copy(share); });
        }
        arenas_.clear();
        set_aside_.clear();
    }
    size_t count() const { return datasets_.size(); }
    const Dataset& dataset(size_t d) const { return datasets_[d]; }

    // Sizes the per-dataset buffers and splits the datasets by size (calling thread).
    void prepare(const uint64_t* file_offsets, const uint64_t* num_strings, uint32_t count) {
        datasets_.resize(count);
        for (uint32_t d = 0; d < count; ++d) {
            Dataset& ds = datasets_[d];
            ds.file_offset = file_offsets[d];
            ds.n = num_strings[d];
            if (ds.n == 0) continue;
            if (ds.n > UINT32_MAX) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "vlen_num_strings[%u] is %llu; a string dataset holds fewer than 2**32 strings", d,
                              static_cast<unsigned long long>(ds.n));
                throw std::invalid_argument(text);
            }
            ds.addresses = uninitialised<uint64_t>(ds.n);
            ds.object_indices = uninitialised<uint32_t>(ds.n);
            ds.sequence_lengths = uninitialised<uint32_t>(ds.n);
            (ds.n >= large_dataset_strings ? large_ : small_).push_back(d);
        }
    }

    // First region, after the fixed arrays and chunks: share t's references of the large datasets
    // (split by strings), then its share of the small datasets (whole datasets).
    void read_references(uint32_t share, ErrorWord& error) noexcept {
        if (failed(error)) return;
        for (uint32_t d : large_) {
            Dataset& ds = datasets_[d];
            const Range r = share_of(ds.n, share, shares_);
            if (r.end <= r.begin) continue;
            read_references_range(ds, r.begin, r.end, error);
            if (failed(error)) return;
        }
        if (failed(error)) return;
        const Range r = share_of(small_.size(), share, shares_);
        for (uint64_t j = r.begin; j < r.end; ++j) {
            Dataset& ds = datasets_[small_[j]];
            read_references_range(ds, 0, ds.n, error);
            if (failed(error)) return;
        }
    }

    // Calling thread, after the first region succeeded: groups each dataset's strings by collection.
    void group() {
        reference_problems_.throw_if_any();
        max_object_index_ = decoded_max_index_.load(std::memory_order_relaxed);
        for (Dataset& ds : datasets_) {
            if (ds.n == 0) continue;
            sort_by_address(ds);
            ds.collection_sizes.assign(ds.num_collections(), 0);
        }
    }

    // Collection-size region: the size field of each collection header of share t.
    void read_collection_sizes(uint32_t share, ErrorWord& error) noexcept {
        for (Dataset& ds : datasets_) {
            if (ds.num_collections() == 0) continue;
            const Range r = share_of(ds.num_collections(), share, shares_);
            for (uint64_t c = r.begin; c < r.end; ++c) {
                ds.collection_sizes[c] = 0;
                const uint64_t address = ds.unique_addresses[c];
                if (address != 0) {
                    uint64_t size = 0;  // little-endian field, zero-extended
                    read_at(&size, length_size_, address, 8, error);
                    ds.collection_sizes[c] = size;
                }
                if (failed(error)) return;
            }
            if (failed(error)) return;
        }
    }

    // After the collection sizes: a collection that runs past the end of the file fails as its
    // read would, with the end of the file, before any buffer is sized by it. A regular file's
    // size tells at once; for a descriptor that cannot tell (a pipe, a block device) the byte at
    // the furthest collection end is read instead.
    template <class Host>
    void check_collections_end(Host& host, ErrorWord& error) {
        constexpr uint64_t no_file_end = static_cast<uint64_t>(INT64_MAX);  // no file holds a byte there
        uint64_t furthest = 0;
        bool beyond = false;
        for (const Dataset& ds : datasets_)
            for (uint64_t c = 0; c < ds.num_collections(); ++c) {
                const uint64_t address = ds.unique_addresses[c], size = ds.collection_sizes[c];
                if (size == 0) continue;
                if (size > no_file_end || address > no_file_end - size)
                    beyond = true;
                else
                    furthest = std::max(furthest, address + size);
            }
        const int64_t told = file_.size(fd_);
        if (beyond || (told > 0 && furthest > static_cast<uint64_t>(told))) {
            store_error(error, error_eof);
        } else if (told <= 0 && furthest != 0) {
            host.region([&](uint32_t share, uint32_t) {
                unsigned char byte;
                if (share == 0) read_at(&byte, 1, furthest - 1, 0, error);
            });
        }
        host.report(error);
    }

    // Calling thread: checks the collections against each other, then lays them out.
    void lay_out_collections() {
        ProblemLog problems;
        for (uint32_t d = 0; d < datasets_.size(); ++d) {
            Dataset& ds = datasets_[d];
            uint64_t total = 0, previous_end = 0, previous_address = 0;
            for (uint64_t c = 0; c < ds.num_collections(); ++c) {
                const uint64_t address = ds.unique_addresses[c], size = ds.collection_sizes[c];
                if (size == 0) continue;  // no collection: its strings stay empty
                const uint64_t key = ds.string_at(ds.group_boundaries[c]);
                // Addresses ascend; in a sound file one collection ends before the next begins.
                if (previous_end > address) {
                    problems.note(ProblemLog::overlapping, d, key, previous_address, previous_end - previous_address,
                                  address);
                    break;
                }
                previous_end = address + size;
                previous_address = address;
                total += size;  // at most the file size: the collections are disjoint parts of it
            }
            ds.total = total;
        }
        problems.throw_if_any();
        for (Dataset& ds : datasets_) ds.string_offsets = ds.addresses.get();
    }

    // The result arrays of dataset d: n + 1 zeroed offsets, and `total` bytes of data.
    void set_output(size_t d, int64_t* offsets, unsigned char* data) {
        datasets_[d].out_offsets = offsets;
        datasets_[d].out_data = data;
    }

    // Per-thread tables from heap object index to (data position, string length), stamped with the
    // walk that wrote them so that an entry left by an earlier collection is never taken.
    void prepare_walk() {
        stride_ = static_cast<uint64_t>(max_object_index_) + 1;
        lookup_.assign(stride_ * team_, Entry{});
        generation_.assign(team_, 0);
        slot_buffers_.clear();
        slot_buffers_.resize(team_);
        slot_capacity_.assign(team_, 0);
        arenas_.clear();
        arenas_.resize(shares_);
        staged_ = std::make_unique<std::atomic<uint64_t>[]>(datasets_.size());
        flags_ = std::make_unique<std::atomic<uint8_t>[]>(datasets_.size());
        // Foretold places: running sums of the sequence lengths, used when they fit the array.
        for (Dataset& ds : datasets_) {
            uint64_t running = 0;
            ds.foretold = true;
            for (uint64_t k = 0; k < ds.n; ++k) {
                ds.string_offsets[k] = running;
                if (ds.sequence_lengths[k] > ds.total - running) {
                    ds.foretold = false;
                    break;
                }
                running += ds.sequence_lengths[k];
            }
            ds.foretold_end = ds.foretold ? running : 0;
        }
    }

    // Collection-walk region: share t reads, walks and resolves its collections of each dataset.
    // A collection is read once, into the thread's own buffer, which stays in cache; each string
    // its group names is copied from there to its foretold place, or, when its length is not the
    // foretold one, staged in the share's arena (a sound file's strings take no more than their
    // collections) for the copy region.
    void walk(uint32_t share, uint32_t slot, ErrorWord& error) noexcept {
        Entry* table = lookup_.data() + stride_ * slot;
        Arena& arena = arenas_[share];
        for (const Dataset& ds : datasets_) {
            if (ds.num_collections() == 0) continue;
            const Range r = share_of(ds.num_collections(), share, shares_);
            for (uint64_t c = r.begin; c < r.end; ++c) arena.bound += ds.collection_sizes[c];
        }
        for (uint32_t d = 0; d < datasets_.size(); ++d) {
            Dataset& ds = datasets_[d];
            if (ds.num_collections() == 0) continue;
            const Range r = share_of(ds.num_collections(), share, shares_);
            std::atomic<uint8_t>& flags = flags_[d];
            uint8_t seen = 0;  // this share's flags for the dataset, published once
            for (uint64_t c = r.begin; c < r.end; ++c) {
                const uint64_t first = ds.group_boundaries[c], last = ds.group_boundaries[c + 1];
                const uint64_t size = ds.collection_sizes[c];
                if (size == 0) {  // its strings are empty, whatever was foretold
                    for (uint64_t s = first; s < last; ++s)
                        if (ds.sequence_lengths[ds.string_at(s)] != 0) seen |= misplaced;
                    continue;
                }
                unsigned char* buffer = slot_buffer(slot, size);
                if (!buffer) return;
                read_at(buffer, size, ds.unique_addresses[c], 0, error);
                if (failed(error)) return;
                const uint64_t generation = ++generation_[slot];
                walk_collection(buffer, 0, size, table, generation);
                uint64_t unplaced = 0;  // bytes of the group's strings that are not where foretold
                bool fits = true;
                for (uint64_t s = first; s < last; ++s) {
                    const uint32_t k = ds.string_at(s);
                    const uint32_t i = ds.object_indices[k];
                    if (i >= stride_ || table[i].generation != generation) {
                        problems_.note(ProblemLog::missing_object, d, k, i, ds.unique_addresses[c]);
                        ds.string_offsets[k] = 0;
                        ds.out_offsets[k + 1] = 0;
                        continue;
                    }
                    const uint64_t length = table[i].length;
                    ds.out_offsets[k + 1] = static_cast<int64_t>(length);
                    if (ds.foretold && length == ds.sequence_lengths[k]) {
                        // Within the array: the foretold places end at foretold_end <= total.
                        unsigned char* to = ds.out_data + ds.string_offsets[k];
                        if (length) {
                            std::memcpy(to, buffer + table[i].offset, length);
                            seen |= placed;
                        }
                        ds.string_offsets[k] = reinterpret_cast<uintptr_t>(to);
                        continue;
                    }
                    seen |= misplaced;
                    ds.string_offsets[k] = table[i].offset;
                    if (length > ds.total - unplaced) fits = false;
                    if (fits) unplaced += length;
                }
                // The rest are staged together. Strings that would not fit the data array are
                // not: the offsets step finds the same excess from the lengths and reports it.
                if (unplaced == 0 || !fits || !reserve(staged_[d], unplaced, ds.total)) continue;
                unsigned char* to = stage(arena, unplaced);
                if (!to) return;
                for (uint64_t s = first; s < last; ++s) {
                    const uint32_t k = ds.string_at(s);
                    const uint64_t length = static_cast<uint64_t>(ds.out_offsets[k + 1]);
                    if (length == 0 || (ds.foretold && length == ds.sequence_lengths[k])) continue;
                    std::memcpy(to, buffer + ds.string_offsets[k], length);
                    ds.string_offsets[k] = reinterpret_cast<uintptr_t>(to);
                    to += length;
                }
            }
            if (seen) flags.fetch_or(seen);
            if (failed(error)) return;
        }
    }

    // Calling thread, after the walk region: problems of the walk, then lengths to running offsets.
    void finish_offsets() {
        problems_.throw_if_any();
        ProblemLog problems;
        for (uint32_t d = 0; d < datasets_.size(); ++d) {
            Dataset& ds = datasets_[d];
            if (ds.n == 0) continue;
            // Each length is at most its collection's size, so the running sum cannot wrap before
            // it is found to exceed the total (which is at most the file size).
            uint64_t running = 0;
            for (uint64_t k = 1; k <= ds.n; ++k) {
                running += static_cast<uint64_t>(ds.out_offsets[k]);
                if (running > ds.total) {
                    problems.note(ProblemLog::too_long, d, k - 1, ds.total);
                    break;
                }
                ds.out_offsets[k] = static_cast<int64_t>(running);
            }
        }
        problems.throw_if_any();
    }

    // Calling thread: room for the bytes placed in the datasets to be packed anew. False when no
    // such dataset has any.
    bool prepare_set_aside() {
        set_aside_.clear();
        set_aside_.resize(datasets_.size());
        bool any = false;
        for (size_t d = 0; d < datasets_.size(); ++d)
            if ((flags_[d].load() & (misplaced | placed)) == (misplaced | placed)) {
                set_aside_[d] = uninitialised<unsigned char>(datasets_[d].foretold_end);
                any = true;
            }
        return any;
    }

    // Share t's part of the placed bytes of each dataset to be packed anew.
    void copy_set_aside(uint32_t share) noexcept {
        for (size_t d = 0; d < datasets_.size(); ++d) {
            if (!set_aside_[d]) continue;
            const Range r = share_of(datasets_[d].foretold_end, share, shares_);
            if (r.end > r.begin)
                std::memcpy(set_aside_[d].get() + r.begin, datasets_[d].out_data + r.begin, r.end - r.begin);
        }
    }

    // Copy region, for the datasets whose strings were not all placed: share t moves its strings
    // from where the walk left them into place. Everything is in memory by now, so nothing here can
    // fail. The data array arrives zeroed, so the bytes past the last string stay 0 without being
    // touched, except where strings were placed; those bytes are cleared.
    void copy(uint32_t share) noexcept {
        for (size_t d = 0; d < datasets_.size(); ++d) {
            Dataset& ds = datasets_[d];
            if (!(flags_[d].load() & misplaced)) continue;
            const uintptr_t array = reinterpret_cast<uintptr_t>(ds.out_data);
            const unsigned char* aside = set_aside_[d].get();
            const uint64_t end = static_cast<uint64_t>(ds.out_offsets[ds.n]);
            if (share == 0 && aside && ds.foretold_end > end) std::memset(ds.out_data + end, 0, ds.foretold_end - end);
            const Range r = share_of(ds.n, share, shares_);
            // Strings staged one after another land one after another: they move as one block.
            uintptr_t from = 0;
            uint64_t to = 0, run = 0;
            for (uint64_t k = r.begin; k < r.end; ++k) {
                const uint64_t begin = static_cast<uint64_t>(ds.out_offsets[k]);
                const uint64_t length = static_cast<uint64_t>(ds.out_offsets[k + 1]) - begin;
                if (length == 0) continue;
                uintptr_t source = static_cast<uintptr_t>(ds.string_offsets[k]);
                if (source - array < ds.total) source = reinterpret_cast<uintptr_t>(aside) + (source - array);
                if (run != 0 && source == from + run) {
                    run += length;
                    continue;
                }
                if (run != 0) std::memcpy(ds.out_data + to, reinterpret_cast<const void*>(from), run);
                from = source;
                to = begin;
                run = length;
            }
            if (run != 0) std::memcpy(ds.out_data + to, reinterpret_cast<const void*>(from), run);
        }
    }

private:
    struct Entry {
        uint64_t offset = 0;      // data position in the collection
        uint64_t length = 0;      // string length (a trailing 0 byte dropped)
        uint64_t generation = 0;  // the walk that wrote this entry; 0 never
    };

    // Per dataset, set by the walk: some string went to its foretold place / some did not.
    static constexpr uint8_t placed = 1, misplaced = 2;

    // A share's staged strings, kept from its walk to the copy. Blocks never move once handed out.
    struct Arena {
        std::vector<Scratch<unsigned char>> blocks;
        unsigned char* next = nullptr;
        uint64_t left = 0;
        uint64_t bound = 0;  // bytes of the share's collections: room for all its strings when sound
    };

    // `bytes` more of the share's arena; null (and the call marked out of memory) when that fails.
    // The first block is sized by the share's collections, so one block is all a sound file needs;
    // pages it does not fill are never touched.
    unsigned char* stage(Arena& arena, uint64_t bytes) noexcept {
        if (arena.left < bytes) {
            const uint64_t block = std::max(bytes, arena.blocks.empty() ? arena.bound : arena.bound / 4);
            try {
                arena.blocks.push_back(uninitialised<unsigned char>(block));
            } catch (...) {
                out_of_memory_.store(true);
                return nullptr;
            }
            arena.next = arena.blocks.back().get();
            arena.left = block;
        }
        unsigned char* at = arena.next;
        arena.next += bytes;
        arena.left -= bytes;
        return at;
    }

    // Adds `bytes` to a dataset's staged count unless that would pass `limit`.
    static bool reserve(std::atomic<uint64_t>& staged, uint64_t bytes, uint64_t limit) noexcept {
        uint64_t seen = staged.load(std::memory_order_relaxed);
        do {
            if (bytes > limit - seen) return false;
        } while (!staged.compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed));
        return true;
    }

    // The thread's collection buffer, grown to `size` bytes; null (and the call marked out of
    // memory) when that fails. Only one thread uses a slot at a time.
    unsigned char* slot_buffer(uint32_t slot, uint64_t size) noexcept {
        if (slot_capacity_[slot] < size) {
            try {
                slot_buffers_[slot] = uninitialised<unsigned char>(std::max(size, slot_capacity_[slot] * 2));
                slot_capacity_[slot] = std::max(size, slot_capacity_[slot] * 2);
            } catch (...) {
                slot_buffers_[slot].reset();
                slot_capacity_[slot] = 0;
                out_of_memory_.store(true);
                return nullptr;
            }
        }
        return slot_buffers_[slot].get();
    }

    // Reads `size` bytes at base + add; a position that does not fit 64 bits lies past the end.
    void read_at(void* dst, uint64_t size, uint64_t base, uint64_t add, ErrorWord& error) noexcept {
        if (base > UINT64_MAX - add) {
            store_error(error, error_eof);
            return;
        }
        pread_exact(file_, fd_, dst, size, base + add, error);
    }

    // References are read in blocks through a small buffer and decoded at once.
    // The largest object index is taken on the way; an index no heap can hold is reported.
    void read_references_range(Dataset& ds, uint64_t begin, uint64_t end, ErrorWord& error) noexcept {
        constexpr uint64_t block_refs = 2048;
        unsigned char raw[block_refs * 16];
        uint32_t largest = 0;
        for (uint64_t first = begin; first < end; first += block_refs) {
            const uint64_t count = std::min(block_refs, end - first);
            read_at(raw, count * ref_size_, ds.file_offset, first * ref_size_, error);
            if (failed(error)) return;
            for (uint64_t j = 0; j < count; ++j) {
                const unsigned char* ref = raw + j * ref_size_;
                uint64_t address = 0;
                std::memcpy(&address, ref + 4, offset_size_);
                uint32_t index, sequence_length;
                std::memcpy(&index, ref + 4 + offset_size_, 4);
                std::memcpy(&sequence_length, ref, 4);
                ds.addresses[first + j] = address;
                ds.object_indices[first + j] = index;
                ds.sequence_lengths[first + j] = address != 0 ? sequence_length : 0;
                if (address != 0) largest = std::max(largest, index);  // address 0: an empty string
            }
        }
        if (largest > max_heap_object_index) {
            for (uint64_t k = begin; k < end; ++k)
                if (ds.addresses[k] != 0 && ds.object_indices[k] > max_heap_object_index) {
                    reference_problems_.note(ProblemLog::index_too_large, static_cast<uint32_t>(&ds - datasets_.data()),
                                             k, ds.object_indices[k]);
                    break;
                }
            return;
        }
        uint32_t seen = decoded_max_index_.load(std::memory_order_relaxed);
        while (largest > seen && !decoded_max_index_.compare_exchange_weak(seen, largest, std::memory_order_relaxed)) {
        }
    }

    // Records every heap object of the collection in [start, end) of `buf`. The walk ends at free
    // space (index 0) or at an object that would run past the collection.
    void walk_collection(const unsigned char* buf, uint64_t start, uint64_t end, Entry* table,
                         uint64_t generation) const noexcept {
        const uint64_t hs = header_size_;
        uint64_t header = start + hs;
        while (header <= end && end - header >= hs) {
            uint16_t index;
            std::memcpy(&index, buf + header, 2);
            if (index == 0) break;
            uint64_t object_size = 0;
            std::memcpy(&object_size, buf + header + 8, length_size_);
            const uint64_t data = header + hs;
            if (object_size > end - data) break;
            if (index <= max_object_index_) {
                uint64_t length = object_size;
                if (length != 0 && buf[data + length - 1] == 0) --length;
                table[index] = Entry{data, length, generation};
            }
            const uint64_t padded = (object_size + 7) & ~uint64_t{7};
            if (padded > end - data) break;
            header = data + padded;
        }
    }

    // Strings by ascending collection address, grouped by collection. References come in runs that
    // share a collection, so the runs are sorted rather than the strings: a file written in order
    // needs no sort at all, and any file only a sort of its runs.
    void sort_by_address(Dataset& ds) {
        const uint64_t* a = ds.addresses.get();
        struct Run {
            uint64_t address, begin, end;
        };
        std::vector<Run> runs;
        uint64_t begin = 0;
        bool ascending = true;
        for (uint64_t k = 1; k <= ds.n; ++k) {
            if (k < ds.n && a[k] == a[begin]) continue;
            if (!runs.empty() && runs.back().address >= a[begin]) ascending = false;
            runs.push_back({a[begin], begin, k});
            begin = k;
        }
        if (!ascending) {
            std::stable_sort(runs.begin(), runs.end(),
                             [](const Run& x, const Run& y) { return x.address < y.address; });
            ds.sorted_order = uninitialised<uint32_t>(ds.n);
        }
        ds.unique_addresses.clear();
        ds.group_boundaries.clear();
        uint32_t* order = ds.sorted_order.get();
        uint64_t q = 0;
        for (const Run& r : runs) {
            if (ds.unique_addresses.empty() || ds.unique_addresses.back() != r.address) {
                ds.unique_addresses.push_back(r.address);
                ds.group_boundaries.push_back(q);
            }
            if (order)
                for (uint64_t k = r.begin; k < r.end; ++k) order[q++] = static_cast<uint32_t>(k);
            else
                q = r.end;
        }
        ds.group_boundaries.push_back(ds.n);
    }

    File& file_;
    int fd_;
    uint32_t length_size_, offset_size_, header_size_, ref_size_;
    uint32_t shares_, team_;
    std::vector<Dataset> datasets_;
    std::vector<uint32_t> large_, small_;
    uint32_t max_object_index_ = 0;
    std::atomic<uint32_t> decoded_max_index_{0};
    ProblemLog reference_problems_;
    uint64_t stride_ = 0;
    std::vector<Entry> lookup_;
    std::vector<uint64_t> generation_;
    std::vector<Scratch<unsigned char>> slot_buffers_;
    std::vector<uint64_t> slot_capacity_;
    std::vector<Arena> arenas_;                          // one per share
    std::unique_ptr<std::atomic<uint64_t>[]> staged_;  // bytes staged per dataset
    std::unique_ptr<std::atomic<uint8_t>[]> flags_;     // placed | misplaced per dataset
    std::vector<Scratch<unsigned char>> set_aside_;     // placed bytes of a dataset packed anew
    std::atomic<bool> out_of_memory_{false};
    ProblemLog problems_;
};

}  // namespace olmar::pelmik
