// Test-only module: runs the positional read loop against a scripted file, so that the retry
// policy, the request cap and the continuation after short reads can be checked exactly; and the
// string reader against an in-memory file that records every request and tells a chosen size.
#include <cstring>
#include <mutex>
#include <vector>

#include "olmar/olmar.hpp"
#include "pread.hpp"
#include "strings.hpp"

namespace olmar::pelmik_probe {

namespace {

// Outcomes in order: n > 0 delivers up to n bytes, 0 the end of the file, -e fails with errno e.
// Past the script every request is served whole. Delivered bytes are (position + i) mod 251.
struct ScriptedFile {
    // Each entry is consumed by exactly one read call, so a call that fails or is retried still
    // moves `next` on to the following outcome.
    std::vector<long long> script;
    size_t next = 0;
    // Every call is logged as (position, length), failed ones included, so a test sees each retry
    // and where each request after a short read resumed.
    std::vector<std::pair<uint64_t, uint64_t>> requests;
    std::vector<uint32_t> sleeps;

    int64_t read(int, void* dst, uint64_t n, uint64_t position) {
        requests.emplace_back(position, n);
        uint64_t give = n;
        if (next < script.size()) {
            const long long v = script[next++];
            // A zero or negative entry is passed through unchanged: 0 is end of file, and -4, -5
            // or -11 drive the EINTR, EIO and EAGAIN branches of pread_exact.
            if (v <= 0) return v;
            // A positive entry caps the delivery: entry 100 against a 64-byte request gives 64,
            // and entry 10 against 64 gives a short read of 10.
            give = std::min<uint64_t>(n, static_cast<uint64_t>(v));
        }
        auto* out = static_cast<unsigned char*>(dst);
        // The byte at file position p is p mod 251. For example, position 250 yields 250, 0, 1, so
        // a chunk written at the wrong place shows up as a mismatch.
        for (uint64_t i = 0; i < give; ++i) out[i] = static_cast<unsigned char>((position + i) % 251);
        return static_cast<int64_t>(give);
    }
    void sleep_ms(uint32_t ms) { sleeps.push_back(ms); }
    int64_t size(int) const { return 0; }
};

// Returns (error, requests as (position, length) pairs, sleeps in ms, bytes that match the file).
PyObject* pread_exact_scripted(List script, uint64_t size, uint64_t position) {
    ScriptedFile file;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(script.obj); ++i) {
        long long v = PyLong_AsLongLong(PyList_GET_ITEM(script.obj, i));
        // PyLong_AsLongLong returns -1 both for a real -1 and on failure, so only a pending Python
        // error marks a bad entry.
        if (v == -1 && PyErr_Occurred()) throw PythonError();
        file.script.push_back(v);
    }
    // The vector starts zero-filled, so bytes that no read delivered stay 0.
    std::vector<unsigned char> buffer(size);
    pelmik::ErrorWord error{0};
    pelmik::pread_exact(file, -1, buffer.data(), size, position, error);
    uint64_t matching = 0;
    while (matching < size && buffer[matching] == static_cast<unsigned char>((position + matching) % 251)) ++matching;
    PyObject* requests = PyList_New(0);
    PyObject* sleeps = PyList_New(0);
    // Both lists are released before throwing, since neither has been handed to a caller yet.
    if (!requests || !sleeps) {
        Py_XDECREF(requests);
        Py_XDECREF(sleeps);
        throw PythonError();
    }
    // After the first failed build or append, `ok` short-circuits any further appends. Each
    // temporary is still released.
    bool ok = true;
    for (auto& r : file.requests) {
        PyObject* t = Py_BuildValue("(KK)", (unsigned long long)r.first, (unsigned long long)r.second);
        ok = ok && t && PyList_Append(requests, t) == 0;
        Py_XDECREF(t);
    }
    for (uint32_t ms : file.sleeps) {
        PyObject* v = PyLong_FromUnsignedLong(ms);
        ok = ok && v && PyList_Append(sleeps, v) == 0;
        Py_XDECREF(v);
    }
    if (!ok) {
        Py_DECREF(requests);
        Py_DECREF(sleeps);
        throw PythonError();
    }
    // "N" hands over the references to both lists. The error word is returned as an int: 0, -1 for
    // end of file, or an errno value.
    return Py_BuildValue("(iNNK)", static_cast<int>(error.load()), requests, sleeps,
                         static_cast<unsigned long long>(matching));
}

// The bytes of a file, read from any number of threads; `size` tells `told` (0: cannot tell).
struct RecordingFile {
    // Borrowed from the Python bytes object, which outlives every read because the call holds
    // `content`.
    const unsigned char* bytes;
    uint64_t length;
    int64_t told;
    // The team's threads read concurrently, so only the append to `requests` is locked. The copy
    // needs no lock since it only reads `bytes`.
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> requests;

    int64_t read(int, void* dst, uint64_t n, uint64_t position) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.emplace_back(position, n);
        }
        // A request starting at or past the end returns 0, which pread_exact stores as error_eof.
        if (position >= length) return 0;
        const uint64_t give = std::min(n, length - position);
        std::memcpy(dst, bytes + position, give);
        return static_cast<int64_t>(give);
    }
    void sleep_ms(uint32_t) {}
    // A told size of 0 or less makes check_collections_end read the byte at the furthest
    // collection end instead of comparing against a size.
    int64_t size(int) const { return told; }
};

struct VectorHost {
    uint32_t shares, team;
    std::vector<std::vector<int64_t>> offsets;
    std::vector<std::vector<unsigned char>> data;

    template <class F>
    void region(F&& fn) {
        GilRelease nogil;
        pelmik::run_team(shares, team, fn);
    }
    void report(const pelmik::ErrorWord& error) {
        const int32_t code = error.load();
        if (code == pelmik::error_eof) raise(PyExc_EOFError, "pread() reached unexpected EOF");
        if (code != 0) raise(PyExc_OSError, "pread() failed: error %d", static_cast<int>(code));
    }
    // The dataset index is ignored, because read_strings calls output for d = 0, 1, … in order.
    // Moving an inner vector keeps its storage, so the returned pointers survive later growth of
    // the outer vectors.
    std::pair<int64_t*, unsigned char*> output(size_t, uint64_t n, uint64_t total) {
        offsets.emplace_back(n + 1, 0);
        data.emplace_back(total, 0);
        return {offsets.back().data(), data.back().data()};
    }
};

// A negative or too-large element fails conversion and raises the pending Python error.
std::vector<uint64_t> integers(List list) {
    std::vector<uint64_t> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.obj); ++i) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(PyList_GET_ITEM(list.obj, i));
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError();
        out.push_back(v);
    }
    return out;
}

// The string steps of read_all_datasets over `content` (bytes). Returns ([(offsets, data) per
// dataset], requests as (position, length) pairs in the order made).
PyObject* read_strings_recorded(Object content, List file_offsets, List num_strings, uint32_t length_size,
                                uint32_t offset_size, uint32_t num_threads, int64_t told_size) {
    char* bytes;
    Py_ssize_t length;
    if (PyBytes_AsStringAndSize(content.obj, &bytes, &length) < 0) throw PythonError();
    const std::vector<uint64_t> offsets = integers(file_offsets), counts = integers(num_strings);
    if (offsets.size() != counts.size()) raise_value_error("one count per dataset");
    RecordingFile file{reinterpret_cast<const unsigned char*>(bytes), static_cast<uint64_t>(length), told_size, {}, {}};
    // Descriptor 3 is never used by RecordingFile; only its bytes and told size matter.
    pelmik::StringDatasets<RecordingFile> strings(file, 3, length_size, offset_size, num_threads);
    strings.prepare(offsets.data(), counts.data(), static_cast<uint32_t>(offsets.size()));
    VectorHost host{num_threads, strings.team(), {}, {}};
    pelmik::ErrorWord error{0};
    // The references region runs first and its failure is reported before read_strings groups
    // anything, matching the order read_strings requires.
    host.region([&](uint32_t share, uint32_t) { strings.read_references(share, error); });
    host.report(error);
    strings.read_strings(host, error);

    PyObject* results = PyList_New(0);
    PyObject* requests = PyList_New(0);
    bool ok = results && requests;
    for (size_t d = 0; ok && d < host.offsets.size(); ++d) {
        PyObject* o = PyList_New(0);
        ok = o != nullptr;
        for (int64_t v : host.offsets[d]) {
            PyObject* x = ok ? PyLong_FromLongLong(v) : nullptr;
            ok = x && PyList_Append(o, x) == 0;
            Py_XDECREF(x);
        }
        PyObject* data = ok ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(host.data[d].data()),
                                                        static_cast<Py_ssize_t>(host.data[d].size()))
                            : nullptr;
        // "O" adds its own reference to `o`, so `o` is still released below, while "N" takes over
        // `data`.
        PyObject* pair = data ? Py_BuildValue("(ON)", o, data) : nullptr;
        ok = pair && PyList_Append(results, pair) == 0;
        Py_XDECREF(pair);
        Py_XDECREF(o);
    }
    // The requests are in lock order, which interleaves the threads' calls as they happened.
    for (size_t i = 0; ok && i < file.requests.size(); ++i) {
        PyObject* t = Py_BuildValue("(KK)", static_cast<unsigned long long>(file.requests[i].first),
                                    static_cast<unsigned long long>(file.requests[i].second));
        ok = t && PyList_Append(requests, t) == 0;
        Py_XDECREF(t);
    }
    if (!ok) {
        Py_XDECREF(results);
        Py_XDECREF(requests);
        throw PythonError();
    }
    return Py_BuildValue("(NN)", results, requests);
}

// Keyword names are given in parameter order, one per argument.
void exec_probe(PyObject* m) {
    add_function<&pread_exact_scripted>(m, "pread_exact_scripted", {"script", "size", "position"});
    add_function<&read_strings_recorded>(m, "read_strings_recorded",
                                         {"content", "file_offsets", "num_strings", "length_size", "offset_size",
                                          "num_threads", "told_size"});
}

}  // namespace

}  // namespace olmar::pelmik_probe

OLMAR_MODULE(_pelmik_probe, olmar::pelmik_probe::exec_probe)
