// olmar.<level>.pelmik: parallel bulk reads of HDF5 datasets whose layout the Python layer has
// already parsed: contiguous extents into whole arrays, chunks to caller-given addresses, and
// variable-length strings through the file's global heap collections.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "olmar/numpy.hpp"
#include "olmar/olmar.hpp"
#include "pread.hpp"
#include "strings.hpp"

namespace olmar::pelmik {

namespace {

// A new reference released on every path unless handed over.
struct Owned {
    PyObject* p = nullptr;
    explicit Owned(PyObject* o = nullptr) : p(o) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(p); }
    PyObject* release() {
        PyObject* r = p;
        p = nullptr;
        return r;
    }
};

// After a region: a failed read becomes EOFError or OSError with the system's text for the code.
void report_read_failure(const ErrorWord& error) {
    const int32_t code = error.load(std::memory_order_acquire);
    if (code == 0) return;
    if (code == error_eof) raise(PyExc_EOFError, "pread() reached unexpected EOF");
    Owned os(PyImport_ImportModule("os"));
    if (!os.p) throw PythonError();
    Owned text(PyObject_CallMethod(os.p, "strerror", "i", static_cast<int>(code)));
    if (!text.p) throw PythonError();
    Owned message(PyUnicode_FromFormat("pread() failed: %U", text.p));
    if (!message.p) throw PythonError();
    PyErr_SetObject(PyExc_OSError, message.p);
    throw PythonError();
}

void check_length(const char* name, int64_t length, int64_t expected, const char* what) {
    if (length != expected)
        raise_value_error("%s has %lld entries, expected %lld (%s)", name, static_cast<long long>(length),
                          static_cast<long long>(expected), what);
}

struct FixedArrays {
    std::vector<unsigned char*> destinations;
    std::vector<int64_t> byte_counts;
    // The arrays are held for the call: the lock is released while they are filled, and another
    // thread could otherwise drop them from the list.
    std::vector<PyObject*> held;
    FixedArrays() = default;
    FixedArrays(FixedArrays&& o) noexcept
        : destinations(std::move(o.destinations)), byte_counts(std::move(o.byte_counts)), held(std::move(o.held)) {
        o.held.clear();
    }
    FixedArrays(const FixedArrays&) = delete;
    ~FixedArrays() {
        for (PyObject* a : held) Py_DECREF(a);
    }
};

// The destination arrays of the contiguous extents: NumPy arrays whose whole buffer is filled.
FixedArrays take_fixed_arrays(PyObject* arrays, int64_t count) {
    FixedArrays out;
    if (arrays == Py_None) {
        if (count == 0) return out;
        raise_type_error("'NoneType' object is not subscriptable");
    }
    const Py_ssize_t given = PyList_GET_SIZE(arrays);
    if (given != count)
        raise_value_error("large_fixed_arrays holds %zd arrays but large_fixed_file_offsets has %lld entries",
                          given, static_cast<long long>(count));
    out.destinations.resize(static_cast<size_t>(count));
    out.byte_counts.resize(static_cast<size_t>(count));
    out.held.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < given; ++i) {
        PyObject* item = PyList_GET_ITEM(arrays, i);
        if (item == Py_None) {  // as an attribute lookup on None reports it
            PyObject* nbytes = PyObject_GetAttrString(item, "nbytes");
            Py_XDECREF(nbytes);
            throw PythonError();
        }
        if (!PyArray_Check(item))
            raise_type_error("Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name, PyArray_Type.tp_name);
        auto* array = reinterpret_cast<PyArrayObject*>(item);
        // The file's bytes are written over the whole buffer: it must be one writable block of
        // plain values (object references would be overwritten with file bytes).
        if (!PyArray_IS_C_CONTIGUOUS(array))
            raise_value_error("large_fixed_arrays[%zd] is not C contiguous", i);
        if (PyArray_FailUnlessWriteable(array, "large_fixed_arrays element") < 0) throw PythonError();
        if (PyDataType_REFCHK(PyArray_DESCR(array)))
            raise_value_error("large_fixed_arrays[%zd] holds Python objects", i);
        Py_INCREF(item);
        out.held.push_back(item);
        out.destinations[static_cast<size_t>(i)] = static_cast<unsigned char*>(PyArray_DATA(array));
        out.byte_counts[static_cast<size_t>(i)] = static_cast<int64_t>(PyArray_NBYTES(array));
    }
    return out;
}

struct Extent {
    uint64_t position, size;
    unsigned char* destination;
};

// The fixed arrays and chunks in file order when at least an eighth of their bytes is not in the
// page cache; empty when they are (mostly) cached, or the kernel cannot tell, and the team reads
// them in parallel.
std::vector<Extent> from_device(int fd, const FixedArrays& fixed, const uint64_t* fixed_offsets,
                                const uint64_t* chunk_offsets, const uint64_t* chunk_sizes,
                                const uint64_t* chunk_destinations, uint64_t num_chunks) {
    std::vector<Extent> extents;
    extents.reserve(fixed.destinations.size() + num_chunks);
    for (size_t i = 0; i < fixed.destinations.size(); ++i)
        if (fixed.byte_counts[i] > 0)
            extents.push_back({fixed_offsets[i], static_cast<uint64_t>(fixed.byte_counts[i]), fixed.destinations[i]});
    for (uint64_t c = 0; c < num_chunks; ++c)
        if (chunk_sizes[c] > 0)
            extents.push_back({chunk_offsets[c], chunk_sizes[c],
                               reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(chunk_destinations[c]))});
    // Many small chunks: a sample of a thousand or so tells as much as all of them.
    const size_t stride = std::max<size_t>(1, extents.size() / 1024);
    uint64_t total = 0, missing = 0;
    for (size_t i = 0; i < extents.size(); i += stride) {
        const int64_t m = bytes_not_cached(fd, extents[i].position, extents[i].size);
        if (m < 0) return {};
        total += extents[i].size;
        missing += std::min<uint64_t>(static_cast<uint64_t>(m), extents[i].size);
    }
    if (missing == 0 || missing < total / 8) return {};
    std::stable_sort(extents.begin(), extents.end(),
                     [](const Extent& a, const Extent& b) { return a.position < b.position; });
    return extents;
}

// Runs the string steps for read_all_datasets: regions without the interpreter lock, failures
// raised after each, results as new NumPy arrays appended to the two result lists.
struct StringsHost {
    uint32_t shares, team;
    PyObject* offsets_out;
    PyObject* data_out;

    template <class F>
    void region(F&& fn) {
        GilRelease nogil;
        run_team(shares, team, fn);
    }
    void report(const ErrorWord& error) { report_read_failure(error); }
    std::pair<int64_t*, unsigned char*> output(size_t, uint64_t n, uint64_t total) {
        npy_intp n_offsets = static_cast<npy_intp>(n + 1), n_data = static_cast<npy_intp>(total);
        Owned offsets(PyArray_ZEROS(1, &n_offsets, NPY_INT64, 0));
        if (!offsets.p) throw PythonError();
        Owned data(PyArray_ZEROS(1, &n_data, NPY_UINT8, 0));  // calloc: untouched pages stay unmapped
        if (!data.p) throw PythonError();
        if (PyList_Append(offsets_out, offsets.p) < 0 || PyList_Append(data_out, data.p) < 0) throw PythonError();
        return {static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(offsets.p))),
                static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.p)))};
    }
};

PyObject* read_all_datasets(int32_t fd, Object large_fixed_arrays, FixedOut<uint64_t> large_fixed_file_offsets,
                            FixedOut<uint64_t> chunk_file_offsets, FixedOut<uint64_t> chunk_byte_sizes,
                            FixedOut<uint64_t> chunk_destinations, FixedOut<uint64_t> chunk_thread_boundaries,
                            FixedOut<uint64_t> vlen_file_offsets, FixedOut<uint64_t> vlen_num_strings,
                            uint32_t length_size, uint32_t offset_size, uint32_t num_threads) {
    PyObject* arrays = large_fixed_arrays.obj;
    if (arrays != Py_None) check_exact_type(arrays, &PyList_Type, "large_fixed_arrays");

    // The layout comes from the caller: everything a thread relies on is checked up front.
    if (num_threads == 0) raise_value_error("num_threads must be at least 1");
    if (length_size < 1 || length_size > 8)
        raise_value_error("length_size must be between 1 and 8, got %u", length_size);
    if (offset_size < 1 || offset_size > 8)
        raise_value_error("offset_size must be between 1 and 8, got %u", offset_size);
    const int64_t num_chunks = chunk_file_offsets.size();
    check_length("chunk_byte_sizes", chunk_byte_sizes.size(), num_chunks, "one per chunk");
    check_length("chunk_destinations", chunk_destinations.size(), num_chunks, "one per chunk");
    check_length("chunk_thread_boundaries", chunk_thread_boundaries.size(), static_cast<int64_t>(num_threads) + 1,
                 "num_threads + 1");
    for (uint32_t t = 0; t <= num_threads; ++t) {
        const uint64_t b = chunk_thread_boundaries[t];
        if (b > static_cast<uint64_t>(num_chunks) || (t > 0 && b < chunk_thread_boundaries[t - 1]))
            raise_value_error("chunk_thread_boundaries must be non-decreasing chunk numbers of at most %lld",
                              static_cast<long long>(num_chunks));
    }
    for (int64_t c = 0; c < num_chunks; ++c)
        if (chunk_destinations[c] == 0 && chunk_byte_sizes[c] != 0)
            raise_value_error("chunk_destinations[%lld] is a null address", static_cast<long long>(c));
    check_length("vlen_num_strings", vlen_num_strings.size(), vlen_file_offsets.size(), "one per string dataset");
    if (large_fixed_file_offsets.size() > UINT32_MAX || vlen_file_offsets.size() > UINT32_MAX)
        raise_value_error("too many datasets in one call");
    const uint32_t num_large_fixed = static_cast<uint32_t>(large_fixed_file_offsets.size());
    const uint32_t num_vlen = static_cast<uint32_t>(vlen_file_offsets.size());

    const bool main_thread = WakeupScope::current_is_main();
    FixedArrays fixed = take_fixed_arrays(arrays, num_large_fixed);
    // The extents are read into the listed arrays while the layout arrays are still being read, so
    // no listed array may share memory with another one or with a layout array.
    {
        std::vector<NamedSpan> spans = {
            {"large_fixed_file_offsets", arg_span(large_fixed_file_offsets)},
            {"chunk_file_offsets", arg_span(chunk_file_offsets)},
            {"chunk_byte_sizes", arg_span(chunk_byte_sizes)},
            {"chunk_destinations", arg_span(chunk_destinations)},
            {"chunk_thread_boundaries", arg_span(chunk_thread_boundaries)},
            {"vlen_file_offsets", arg_span(vlen_file_offsets)},
            {"vlen_num_strings", arg_span(vlen_num_strings)},
        };
        for (size_t i = 0; i < fixed.destinations.size(); ++i) {
            const char* p = reinterpret_cast<const char*>(fixed.destinations[i]);
            spans.push_back({"large_fixed_arrays[" + std::to_string(i) + "]", {p, p + fixed.byte_counts[i], true}});
        }
        check_named_overlaps(spans);
    }

    PosixFile file;
    StringDatasets<PosixFile> strings(file, fd, length_size, offset_size, num_threads);
    strings.prepare(vlen_file_offsets.data(), vlen_num_strings.data(), num_vlen);
    const uint32_t team = strings.team();

    // Extents that must mostly come from the device are read by one thread in file order: the
    // device's readahead serves one sequential stream faster than readers at scattered places.
    const std::vector<Extent> sequential =
        from_device(fd, fixed, large_fixed_file_offsets.data(), chunk_file_offsets.data(), chunk_byte_sizes.data(),
                    chunk_destinations.data(), static_cast<uint64_t>(num_chunks));

    WakeupScope scope(main_thread);

    Owned offsets_out(PyList_New(0)), data_out(PyList_New(0));
    try {
        if (!offsets_out.p || !data_out.p) throw PythonError();
        ErrorWord error{0};
        {
            GilRelease nogil;
            for (const Extent& e : sequential) {
                if (failed(error)) break;
                pread_exact(file, fd, e.destination, e.size, e.position, error);
            }
            const bool parallel_extents = sequential.empty();
            run_team(num_threads, team, [&](uint32_t share, uint32_t) {
                for (uint32_t i = 0; parallel_extents && i < num_large_fixed && !failed(error); ++i) {
                    const Range r = share_of(static_cast<uint64_t>(fixed.byte_counts[i]), share, num_threads);
                    if (r.end <= r.begin) continue;
                    const uint64_t position = large_fixed_file_offsets[i];
                    if (position > UINT64_MAX - r.begin) {
                        store_error(error, error_eof);
                        break;
                    }
                    pread_exact(file, fd, fixed.destinations[i] + r.begin, r.end - r.begin, position + r.begin,
                                error);
                }
                if (parallel_extents && !failed(error)) {
                    for (uint64_t c = chunk_thread_boundaries[share]; c < chunk_thread_boundaries[share + 1]; ++c) {
                        pread_exact(file, fd, reinterpret_cast<void*>(static_cast<uintptr_t>(chunk_destinations[c])),
                                    chunk_byte_sizes[c], chunk_file_offsets[c], error);
                        if (failed(error)) break;
                    }
                }
                strings.read_references(share, error);
            });
        }
        report_read_failure(error);

        StringsHost host{num_threads, team, offsets_out.p, data_out.p};
        strings.read_strings(host, error);
    } catch (...) {
        set_python_error_from_current_exception();
    }

    // The previous wake-up descriptor goes back and the pair is closed on every path; an
    // exception of the reads is set aside meanwhile and wins over one of the clean-up.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        scope.restore();
    } catch (...) {
        if (!type) throw;
        PyErr_Clear();
    }
    if (type) {
        PyErr_Restore(type, value, traceback);
        throw PythonError();
    }
    PyObject* result = PyTuple_Pack(2, offsets_out.p, data_out.p);
    if (!result) throw PythonError();
    return result;
}

void exec_pelmik(PyObject* m) {
    import_numpy();
    bind_wakeup_names(m);
    add_function<&read_all_datasets>(
        m, "read_all_datasets",
        {"fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes",
         "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings", "length_size",
         "offset_size", "num_threads"});
}

}  // namespace

}  // namespace olmar::pelmik

OLMAR_MODULE(pelmik, olmar::pelmik::exec_pelmik)
