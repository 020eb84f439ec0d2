// Randomised byte patching of h5py-made files, run through the string-heap reader under
// AddressSanitizer and UndefinedBehaviorSanitizer: every outcome must be a clean result or a
// reported error (malformed heap, end of file), never a memory error.
//
//   fuzz_heap <seed dir> <seconds> [random seed]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "strings.hpp"

using namespace olmar::pelmik;

struct MemFile {
    std::vector<unsigned char> bytes;
    bool size_known = true;  // false: as a pipe or block device, whose size fstat cannot tell
    // Copies up to n bytes starting at position and returns how many were copied: 0 at or past the
    // end, and a short count near it; for example, with 100 bytes, position 96 and n 8 it copies
    // 4. The descriptor argument is ignored.
    int64_t read(int, void* dst, uint64_t n, uint64_t position) const {
        if (position >= bytes.size()) return 0;
        const uint64_t give = std::min<uint64_t>(n, bytes.size() - position);
        std::memcpy(dst, bytes.data() + position, give);
        return static_cast<int64_t>(give);
    }
    void sleep_ms(uint32_t) const {}
    // Reports 0 when size_known is false, so the reader must work without knowing the file length.
    int64_t size(int) const { return size_known ? static_cast<int64_t>(bytes.size()) : 0; }
};

// Carries the nonzero error code out of Host::report so that run can sort it into an Outcome.
struct ReadFailed {
    int32_t code;
};

struct Host {
    MemFile& file;
    uint32_t shares, team;
    std::vector<std::vector<int64_t>> offsets;
    std::vector<std::vector<unsigned char>> data;
    template <class F>
    void region(F&& fn) { run_team(shares, team, fn); }
    // Throws only when the shared error word holds a nonzero code; zero lets the read continue.
    void report(const ErrorWord& e) {
        if (e.load()) throw ReadFailed{e.load()};
    }
    // Appends a zeroed array of n+1 offsets and a zeroed data buffer of total bytes, and returns
    // pointers into them. The dataset index argument is ignored, so check_result's index d matches
    // only if outputs are requested in dataset order.
    std::pair<int64_t*, unsigned char*> output(size_t, uint64_t n, uint64_t total) {
        offsets.emplace_back(n + 1, 0);
        data.emplace_back(total, 0);
        return {offsets.back().data(), data.back().data()};
    }
};

struct Seed {
    std::vector<unsigned char> bytes;
    uint32_t offset_size, length_size;
    std::vector<uint64_t> file_offsets, counts;
    std::vector<std::vector<std::string>> expected;
    // Filled by scanning every byte position, so a "GCOL" that happens to sit inside string data
    // is listed too.
    std::vector<uint64_t> collections;  // addresses of "GCOL" signatures
};

// Reads stem.h5 whole, then stem.txt: offset size, length size, dataset count, one (file offset,
// element count) pair per dataset, then each expected string as hex pairs, or "-" for an empty
// string; for example "6869" becomes "hi".
static Seed load(const std::string& stem) {
    Seed s;
    std::ifstream bin(stem + ".h5", std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(bin), {});
    std::ifstream txt(stem + ".txt");
    size_t count;
    txt >> s.offset_size >> s.length_size >> count;
    s.file_offsets.resize(count);
    s.counts.resize(count);
    for (size_t d = 0; d < count; ++d) txt >> s.file_offsets[d] >> s.counts[d];
    for (size_t d = 0; d < count; ++d) {
        s.expected.emplace_back();
        for (uint64_t k = 0; k < s.counts[d]; ++k) {
            std::string hex, value;
            txt >> hex;
            if (hex != "-")
                for (size_t i = 0; i + 1 < hex.size(); i += 2) value.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            s.expected.back().push_back(value);
        }
    }
    for (size_t i = 0; i + 4 <= s.bytes.size(); ++i)
        if (std::memcmp(s.bytes.data() + i, "GCOL", 4) == 0) s.collections.push_back(i);
    return s;
}

enum Outcome { read_ok, malformed, eof, oserror, other };

// Builds the reader with the seed's sizes, reads the references on every share of the team, and
// reads strings only after the shared error word is checked. MalformedHeap maps to malformed, a
// ReadFailed with error_eof to eof, and any other code to oserror; out is set only on success.
static Outcome run(const Seed& seed, MemFile& file, uint32_t shares, Host*& out, Host& host) {
    StringDatasets<MemFile> strings(file, 3, seed.length_size, seed.offset_size, shares);
    // Stored in host so that Host::region, used while strings are read, runs the same team size as
    // the reference phase.
    host.team = strings.team();
    strings.prepare(seed.file_offsets.data(), seed.counts.data(), static_cast<uint32_t>(seed.counts.size()));
    ErrorWord error{0};
    try {
        run_team(shares, host.team, [&](uint32_t share, uint32_t) { strings.read_references(share, error); });
        host.report(error);
        strings.read_strings(host, error);
    } catch (const MalformedHeap&) {
        return malformed;
    } catch (const ReadFailed& f) {
        return f.code == error_eof ? eof : oserror;
    }
    out = &host;
    return read_ok;
}

// Checks rules that must hold even for patched input: the first offset is 0, offsets never
// decrease, the last offset fits in the data, and every byte after it is zero. For example,
// offsets {0,2,5} with 8 data bytes give strings [0,2) and [2,5), and bytes 5 to 7 must be 0. When
// exact is set, each string must also equal the one h5py read.
static void check_result(const Seed& seed, const Host& host, bool exact) {
    for (size_t d = 0; d < seed.counts.size(); ++d) {
        const auto& off = host.offsets[d];
        const auto& data = host.data[d];
        if (off[0] != 0) std::abort();
        for (uint64_t k = 0; k < seed.counts[d]; ++k)
            if (off[k + 1] < off[k]) std::abort();
        if (static_cast<uint64_t>(off.back()) > data.size()) std::abort();
        for (uint64_t i = static_cast<uint64_t>(off.back()); i < data.size(); ++i)
            if (data[i] != 0) std::abort();  // the tail is zeroed
        if (exact)
            for (uint64_t k = 0; k < seed.counts[d]; ++k) {
                std::string got(reinterpret_cast<const char*>(data.data()) + off[k], off[k + 1] - off[k]);
                if (got != seed.expected[d][k]) {
                    std::fprintf(stderr, "dataset %zu string %llu differs from h5py\n", d, (unsigned long long)k);
                    std::abort();
                }
            }
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <seed dir> <seconds> [random seed]\n", argv[0]);
        return 2;
    }
    std::vector<Seed> seeds;
    for (int i = 0;; ++i) {
        std::string stem = std::string(argv[1]) + "/seed" + std::to_string(i);
        if (!std::ifstream(stem + ".h5")) break;
        seeds.push_back(load(stem));
    }
    if (seeds.empty()) return 2;
    const double seconds = std::stod(argv[2]);
    // Defaults to seed 1, so a run without a third argument is repeatable.
    std::mt19937_64 rng(argc > 3 ? std::stoull(argv[3]) : 1);
    const uint32_t share_choices[] = {1, 2, 3, 5, 8, 17};

    // Unpatched files read exactly as h5py reads them, at every share count.
    for (const Seed& seed : seeds)
        for (uint32_t shares : share_choices) {
            // Each seed is read both with its size reported and with size 0.
            for (bool known : {true, false}) {
                MemFile file{seed.bytes, known};
                Host host{file, shares, 0, {}, {}};
                Host* out = nullptr;
                if (run(seed, file, shares, out, host) != read_ok) {
                    std::fprintf(stderr, "an unpatched seed failed\n");
                    return 1;
                }
                check_result(seed, host, true);
            }
        }

    // Edge values for patched fields: zero, small widths, 4 KiB and 64 KiB boundaries, 32-bit and
    // 64-bit limits, the top bit, and values just off them.
    const uint64_t interesting[] = {0, 1, 2, 7, 8, 15, 16, 24, 4095, 4096, 65535, 65536, UINT32_MAX, UINT64_MAX,
                                    UINT64_MAX - 7, uint64_t{1} << 63, (uint64_t{1} << 32) + 1};
    // Indexed by Outcome.
    uint64_t counts[5] = {};
    uint64_t iterations = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        const Seed& seed = seeds[rng() % seeds.size()];
        MemFile file{seed.bytes};
        auto& b = file.bytes;
        // One iteration in eight patches only sequence lengths.
        if (rng() % 8 == 0) {
            // Only sequence lengths changed: they foretell where strings go but decide nothing, so
            // the strings must still be exactly h5py's.
            const int patches = 1 + static_cast<int>(rng() % 64);
            for (int p = 0; p < patches; ++p) {
                const size_t d = rng() % seed.counts.size();
                // References are offset_size+8 bytes apart, and the first 4 bytes of the chosen
                // element are overwritten in host byte order; with offset_size 8, element 3 starts
                // 48 bytes past the array.
                const uint64_t at = seed.file_offsets[d] + (rng() % seed.counts[d]) * (seed.offset_size + 8);
                // Half the time a full random 32-bit value, otherwise a small one below 64.
                const uint32_t v = rng() % 2 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 64);
                std::memcpy(b.data() + at, &v, 4);
            }
            const uint32_t shares = share_choices[rng() % std::size(share_choices)];
            // The size is hidden one time in four.
            file.size_known = rng() % 4 != 0;
            Host host{file, shares, 0, {}, {}};
            Host* out = nullptr;
            if (run(seed, file, shares, out, host) != read_ok) {
                std::fprintf(stderr, "changed sequence lengths failed a read\n");
                return 1;
            }
            check_result(seed, host, true);
            ++counts[read_ok];
            ++iterations;
            continue;
        }
        const int patches = 1 + static_cast<int>(rng() % 8);
        for (int p = 0; p < patches && !b.empty(); ++p) {
            uint64_t at;
            // Out of 20: 10 aim into a collection, 7 into a reference array, 2 anywhere, and 1
            // truncates.
            const unsigned where = rng() % 20;
            if (where < 10) {  // inside a collection: headers and objects, mostly near its start
                // Half the patches land within 512 bytes of the signature, the rest within 65600.
                at = seed.collections[rng() % seed.collections.size()] + rng() % (rng() % 2 ? 512 : 65600);
            } else if (where < 17) {  // inside a reference array
                const size_t d = rng() % seed.counts.size();
                at = seed.file_offsets[d] + rng() % (seed.counts[d] * (seed.offset_size + 8));
            } else if (where < 19) {
                at = rng() % b.size();
            } else {  // truncation
                // This may leave the file empty, which ends the loop through its !b.empty() test.
                b.resize(rng() % b.size());
                continue;
            }
            // Targets past the end, possible after truncation or with the wide collection window,
            // are skipped.
            if (at >= b.size()) continue;
            if (rng() % 2) {
                b[at] = static_cast<unsigned char>(rng());
            } else {
                // Two times in three an edge value, otherwise a value near the file size, to point
                // offsets or lengths at the end of the file.
                uint64_t v = rng() % 3 ? interesting[rng() % std::size(interesting)] : b.size() - rng() % 64;
                if (rng() % 4 == 0) v += (rng() % 33) - 16;
                // Writes 1, 2, 4 or 8 bytes, lowest byte first, cut off at the end of the file.
                const size_t width = size_t{1} << (rng() % 4);
                for (size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
            }
        }
        const uint32_t shares = share_choices[rng() % std::size(share_choices)];
        file.size_known = rng() % 4 != 0;
        Host host{file, shares, 0, {}, {}};
        Host* out = nullptr;
        const Outcome o = run(seed, file, shares, out, host);
        ++counts[o];
        // exact is false because arbitrary patches may legitimately change the strings read.
        if (o == read_ok) check_result(seed, host, false);
        ++iterations;
    }
    // The summary prints the oserror count as "other read errors".
    std::printf("%llu patched files in %.0f s: %llu read, %llu malformed heap, %llu end of file, %llu other read "
                "errors; no sanitizer report\n",
                (unsigned long long)iterations, seconds, (unsigned long long)counts[read_ok],
                (unsigned long long)counts[malformed], (unsigned long long)counts[eof],
                (unsigned long long)counts[oserror]);
    return 0;
}
