// Test-only module: runs the positional read loop against a scripted file, so that the retry
// policy, the request cap and the continuation after short reads can be checked exactly.
#include <cstring>
#include <vector>

#include "olmar/olmar.hpp"
#include "pread.hpp"

namespace olmar::pelmik_probe {

namespace {

// Outcomes in order: n > 0 delivers up to n bytes, 0 the end of the file, -e fails with errno e.
// Past the script every request is served whole. Delivered bytes are (position + i) mod 251.
struct ScriptedFile {
    std::vector<long long> script;
    size_t next = 0;
    std::vector<std::pair<uint64_t, uint64_t>> requests;
    std::vector<uint32_t> sleeps;

    int64_t read(int, void* dst, uint64_t n, uint64_t position) {
        requests.emplace_back(position, n);
        uint64_t give = n;
        if (next < script.size()) {
            const long long v = script[next++];
            if (v <= 0) return v;
            give = std::min<uint64_t>(n, static_cast<uint64_t>(v));
        }
        auto* out = static_cast<unsigned char*>(dst);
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
        if (v == -1 && PyErr_Occurred()) throw PythonError();
        file.script.push_back(v);
    }
    std::vector<unsigned char> buffer(size);
    pelmik::ErrorWord error{0};
    pelmik::pread_exact(file, -1, buffer.data(), size, position, error);
    uint64_t matching = 0;
    while (matching < size && buffer[matching] == static_cast<unsigned char>((position + matching) % 251)) ++matching;
    PyObject* requests = PyList_New(0);
    PyObject* sleeps = PyList_New(0);
    if (!requests || !sleeps) {
        Py_XDECREF(requests);
        Py_XDECREF(sleeps);
        throw PythonError();
    }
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
    return Py_BuildValue("(iNNK)", static_cast<int>(error.load()), requests, sleeps,
                         static_cast<unsigned long long>(matching));
}

void exec_probe(PyObject* m) {
    add_function<&pread_exact_scripted>(m, "pread_exact_scripted", {"script", "size", "position"});
}

}  // namespace

}  // namespace olmar::pelmik_probe

OLMAR_MODULE(_pelmik_probe, olmar::pelmik_probe::exec_probe)
