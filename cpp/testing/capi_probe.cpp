// A test-only module: binds quotrel's exported table exactly as the other modules do and lets
// tests call the bound C functions; also exercises the binding layer's conversions and dispatch.
#include <string>

#include "olmar/olmar.hpp"

namespace olmar::probe {

namespace {

// These pointers stay null until exec_probe's Binder::bind fills them, and the wrappers below call
// them without a null check. They are usable only after module initialisation has run.
capi::get_thread_offset_fn<int32_t> thread_offset_i32 = nullptr;
capi::get_thread_offset_fn<int64_t> thread_offset_i64 = nullptr;
capi::get_thread_offsets_fn<int32_t> thread_offsets_i32 = nullptr;
capi::get_thread_offsets_fn<int64_t> thread_offsets_i64 = nullptr;

// Returns the pair the bound function reports for thread_index out of num_threads, as a Python
// tuple. An empty indptr and a thread count of zero are rejected here, before the C function sees
// them; thread_index is passed on as given.
template <class I>
PyObject* get_thread_offset(In<I> indptr, uint32_t thread_index, uint32_t num_threads) {
    if (indptr.empty()) raise_value_error("indptr must not be empty");
    if (num_threads == 0) raise_value_error("num_threads must be at least 1");
    // Picks the pointer by element width, going through void* so that both branches of the
    // conditional have one type. It then casts back to the function type for I: a 4-byte index
    // uses the i32 pointer, and any other width uses the i64 pointer.
    auto fn = sizeof(I) == 4 ? reinterpret_cast<void*>(thread_offset_i32) : reinterpret_cast<void*>(thread_offset_i64);
    auto r = reinterpret_cast<capi::get_thread_offset_fn<I>>(fn)(capi::Slice<const I>{indptr.data(), indptr.size()},
                                                                  thread_index, num_threads);
    // Both members of the result are formatted with "I", so the tuple holds two unsigned ints.
    return Py_BuildValue("(II)", r.first, r.second);
}

// Writes num_threads + 1 boundaries into offsets through the bound function. For example, 4
// threads need at least 5 entries.
template <class I>
void get_thread_offsets(In<I> indptr, FixedOut<uint32_t> offsets, uint32_t num_threads) {
    if (indptr.empty()) raise_value_error("indptr must not be empty");
    // The bound is computed in 64 bits, so num_threads equal to UINT32_MAX cannot wrap the +1 to
    // zero.
    if (offsets.size() < static_cast<int64_t>(num_threads) + 1) raise_value_error("offsets too short");
    auto fn = sizeof(I) == 4 ? reinterpret_cast<void*>(thread_offsets_i32) : reinterpret_cast<void*>(thread_offsets_i64);
    reinterpret_cast<capi::get_thread_offsets_fn<I>>(fn)(capi::Slice<const I>{indptr.data(), indptr.size()},
                                                         offsets.data(), num_threads);
}

// Binds `signature` under the given keys of another module's table, as an importer would; returns
// the address found.
PyObject* bind_one(Str module_name, Object declared_key, Str position_key, Str signature) {
    // The strings are copied into std::string so that the c_str pointers handed to the Binder stay
    // valid until bind() has run.
    std::string mod = PyUnicode_AsUTF8(module_name.obj);
    std::string sig = PyUnicode_AsUTF8(signature.obj);
    std::string pos = PyUnicode_AsUTF8(position_key.obj);
    // None sends the request down the plain-function path. Because that path is chosen by
    // decl.empty(), an empty declared_key string also takes it instead of variant binding.
    std::string decl = declared_key.obj == Py_None ? "" : PyUnicode_AsUTF8(declared_key.obj);
    void* slot = nullptr;
    capi::Binder b(mod.c_str());
    if (decl.empty()) b.function(slot, pos.c_str(), sig.c_str());
    else b.variant(slot, capi::VariantKeys{pos.c_str(), decl.c_str()}, sig.c_str());
    b.bind();
    // The address goes back to Python as an int, so tests can compare what different keys resolved
    // to.
    return PyLong_FromVoidPtr(slot);
}

// Dispatch probes: each variant returns its own type names.
template <class... T>
PyObject* key_of() {
    // The fold appends each TypeName, with "|" before every name except the first, because key is
    // still empty at that point. Two types therefore give "A|B", with no leading separator.
    std::string key;
    ((key += (key.empty() ? "" : "|") + std::string(TypeName<T>::value)), ...);
    return PyUnicode_FromString(key.c_str());
}
// These probes ignore their arguments. Only the returned key matters, and it tells a test which
// template instance add_generic dispatched to.
template <class I> PyObject* one(In<I>, FixedOut<uint32_t>, uint32_t) { return key_of<I>(); }
template <class V, class I> PyObject* two(In<V>, In<I>, double, Out<uint8_t>, uint32_t) { return key_of<V, I>(); }
template <class I, class W> PyObject* word(List, In<I>, Out<W>, Out<I>, Out<I>, uint32_t, uint32_t) {
    return key_of<I, W>();
}
template <class V> PyObject* two_d(In<V, 2>) { return key_of<V>(); }
// Unlike the other probes, scalar returns the value carried in the Gen<I> argument rather than a
// type key.
template <class I> PyObject* scalar(Out<I>, Gen<I> length, uint32_t) {
    return PyLong_FromLongLong(static_cast<long long>(length.value));
}

// Argument conversion probe: every kind of parameter, returns what it received.
PyObject* conversions(FixedIn<int32_t> arr, FixedOut<float> out, uint32_t count, int32_t offset, uint64_t big,
                      int64_t wide, double ratio, List items, FixedIn<double, 2> matrix, MaskIn mask) {
    return Py_BuildValue("(nnIiKLdnnnn)", (Py_ssize_t)arr.size(), (Py_ssize_t)out.size(), count, offset,
                         (unsigned long long)big, (long long)wide, ratio, PyList_GET_SIZE(items.obj),
                         (Py_ssize_t)matrix.rows(), (Py_ssize_t)matrix.cols(), (Py_ssize_t)mask.size());
}

// Raises the Python counterpart of a standard exception thrown inside a parallel team.
void raise_in_team(Str kind, uint32_t num_threads) {
    // The kind is copied to a std::string before the lock is released, so the team threads read
    // only C++ data and never touch the Python object.
    std::string k = PyUnicode_AsUTF8(kind.obj);
    GilRelease nogil;
    parallel_items(1000, num_threads, [&](uint64_t i) {
        // Only item 700 throws, so with 1000 items the exception arises partway through, on
        // whichever thread runs that item.
        if (i != 700) return;
        if (k == "bad_alloc") throw std::bad_alloc();
        if (k == "invalid_argument") throw std::invalid_argument("bad value");
        if (k == "out_of_range") throw std::out_of_range("too far");
        if (k == "overflow_error") throw std::overflow_error("too big");
        if (k == "range_error") throw std::range_error("out of range");
        if (k == "runtime_error") throw std::runtime_error("plain failure");
        // raise_value_error also throws out of the lambda, which exercises the same path for the
        // binding layer's own error.
        if (k == "value_error") raise_value_error("value %d", 7);
        // Any unrecognised kind throws a plain int, which is not a standard exception type.
        throw 42;
    });
}

// A team that checks for signals every 8192 items until interrupted (or `items` are done).
uint64_t spin_until_signal(uint64_t items, uint32_t num_threads) {
    // The counter is atomic because every team thread increments it. Relaxed ordering is enough,
    // since the total is read only after the team has finished.
    std::atomic<uint64_t> done{0};
    {
        // The release lives in the inner scope, so the lock is held again before the count is read
        // and returned to the binding layer.
        GilRelease nogil;
        TeamStatus status;
        parallel_items(items, num_threads, [&](uint64_t i) {
            done.fetch_add(1, std::memory_order_relaxed);
            // Items 8191, 16383 and so on check for signals. After an interrupt, done reports how
            // many items had run by then.
            if (i % 8192 == 8191) check_signals_in_team();
        }, status);
    }
    return done.load();
}

// The size of the team that runs `shares` shares in a call whose only array is `arr`.
uint32_t team_size(FixedIn<uint8_t> arr, uint32_t shares) {
    (void)arr;  // only its size counts
    // Every share stores the size of its enclosing team, so the stored value is the same whichever
    // share stores last.
    std::atomic<uint32_t> team{0};
    GilRelease nogil;
    run_shares(shares, [&](uint32_t) { team.store(static_cast<uint32_t>(omp_get_num_threads())); });
    return team.load();
}

void exec_probe(PyObject* m) {
    set_dispatch_rule(DispatchRule::wildcard);  // the probe exercises quotrel's dispatch
    team_work::limit_by_input();                // as the modules whose work grows with their input
    // The four variant requests are only collected here. bind() resolves them together, and it
    // must run before any wrapper below can be called.
    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.variant(thread_offset_i32, capi::get_thread_offset_i32, capi::sig::get_thread_offset);
    b.variant(thread_offset_i64, capi::get_thread_offset_i64, capi::sig::get_thread_offset);
    b.variant(thread_offsets_i32, capi::get_thread_offsets_i32, capi::sig::get_thread_offsets);
    b.variant(thread_offsets_i64, capi::get_thread_offsets_i64, capi::sig::get_thread_offsets);
    b.bind();

    // add_generic instantiates get_thread_offset for each of IndexTypes and picks the instance
    // from the dtype of the arguments named in the last list, here indptr.
    add_generic<[]<class I>() { return &get_thread_offset<I>; }, IndexTypes>(
        m, "get_thread_offset", {"indptr", "thread_index", "num_threads"}, {"indptr"});
    add_generic<[]<class I>() { return &get_thread_offsets<I>; }, IndexTypes>(
        m, "get_thread_offsets", {"indptr", "offsets", "num_threads"}, {"indptr"});
    add_function<&bind_one>(m, "bind_one", {"module_name", "declared_key", "position_key", "signature"});
    add_generic<[]<class I>() { return &one<I>; }, IntegerTypes>(m, "one", {"arr", "counts", "num_threads"}, {"arr"});
    add_generic<[]<class V, class I>() { return &two<V, I>; }, ValueTypes, IndexTypes>(
        m, "two", {"data", "indptr", "threshold", "output", "num_threads"}, {"data", "indptr"});
    // Two arguments drive dispatch here: offsets and data select among the IndexTypes × WordTypes
    // instances.
    add_generic<[]<class I, class W>() { return &word<I, W>; }, IndexTypes, WordTypes>(
        m, "word", {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"},
        {"offsets", "data"});
    add_generic<[]<class V>() { return &two_d<V>; }, ValueTypes>(m, "two_d", {"X"}, {"X"});
    add_generic<[]<class I>() { return &scalar<I>; }, IndexTypes>(m, "scalar", {"x", "length", "num_threads"}, {"x"});
    add_function<&conversions>(m, "conversions",
                               {"arr", "out", "count", "offset", "big", "wide", "ratio", "items", "matrix", "mask"});
    add_function<&raise_in_team>(m, "raise_in_team", {"kind", "num_threads"});
    add_function<&spin_until_signal>(m, "spin_until_signal", {"items", "num_threads"});
    add_function<&team_size>(m, "team_size", {"arr", "shares"});
}

}  // namespace

}  // namespace olmar::probe

OLMAR_MODULE(_capi_probe, olmar::probe::exec_probe)
