// concatenate_dense, concatenate_indptrs_int32, concatenate_indptrs_int64.
#include <cstring>
#include <limits>
#include <type_traits>

#include "concatenate.hpp"
#include "pyutil.hpp"
#include "registrations.hpp"
#include "team.hpp"

namespace olmar::quotrel {

namespace {

// The serial copy moves at most this many bytes between two signal checks.
constexpr uint64_t serial_piece = uint64_t{1} << 25;

// Checks that arrays[j] can be copied as bytes next to arrays[0]: the copy trusts one element
// size, one row width and C order for all of them, so any difference would misplace bytes or
// run past the output.
void check_dense_piece(PyArrayObject* a, PyArrayObject* first, uint32_t itemsize, Py_ssize_t j) {
    const int nd = PyArray_NDIM(a);
    if (nd != 1 && nd != 2)
        raise_value_error("concatenate_dense: arrays[%zd] has %d dimensions, expected 1 or 2", j, nd);
    if (PyDataType_REFCHK(PyArray_DESCR(a)))
        raise_type_error("concatenate_dense: arrays[%zd] has dtype %s, which holds Python objects and cannot be "
                         "copied as bytes",
                         j, dtype_text(a).c_str());
    if (!PyArray_IS_C_CONTIGUOUS(a)) raise_value_error("concatenate_dense: arrays[%zd] is not C-contiguous", j);
    if (PyArray_ITEMSIZE(a) != static_cast<npy_intp>(itemsize))
        raise_value_error("concatenate_dense: arrays[%zd] has item size %lld, but arrays[0] has %u", j,
                          static_cast<long long>(PyArray_ITEMSIZE(a)), itemsize);
    if (a == first) return;
    if (!PyArray_EquivTypes(PyArray_DESCR(a), PyArray_DESCR(first)))
        raise_value_error("concatenate_dense: arrays[%zd] has dtype %s, but arrays[0] has dtype %s", j,
                          dtype_text(a).c_str(), dtype_text(first).c_str());
    if (nd != PyArray_NDIM(first))
        raise_value_error("concatenate_dense: arrays[%zd] has %d dimension%s, but arrays[0] has %d", j, nd,
                          nd == 1 ? "" : "s", PyArray_NDIM(first));
    if (nd == 2 && PyArray_DIM(a, 1) != PyArray_DIM(first, 1))
        raise_value_error("concatenate_dense: arrays[%zd] has %lld columns, but arrays[0] has %lld", j,
                          static_cast<long long>(PyArray_DIM(a, 1)), static_cast<long long>(PyArray_DIM(first, 1)));
}

// The output, made by the module global `np`'s `empty(shape, dtype=...)` at call time, so that a
// caller who replaced `np` on the module is obeyed. What comes back must be a C-contiguous, writable
// NumPy array of exactly the bytes to be copied, or nothing is written into it.
Ref empty_like_rows(PyArrayObject* last, uint64_t total_rows, uint64_t total_bytes) {
    Ref np(module_global("np"));
    if (!np.get()) raise(PyExc_NameError, "name 'np' is not defined");
    Ref empty = Ref::check(PyObject_GetAttrString(np.get(), "empty"));
    Ref rows = Ref::check(PyLong_FromUnsignedLongLong(total_rows));
    Ref shape = PyArray_NDIM(last) == 2
                    ? Ref::check(Py_BuildValue("(On)", rows.get(), static_cast<Py_ssize_t>(PyArray_DIM(last, 1))))
                    : Ref::check(Py_BuildValue("O", rows.get()));
    Ref args = Ref::check(PyTuple_Pack(1, shape.get()));
    Ref kwargs = Ref::check(Py_BuildValue("{s:O}", "dtype", reinterpret_cast<PyObject*>(PyArray_DESCR(last))));
    Ref out = Ref::check(PyObject_Call(empty.get(), args.get(), kwargs.get()));
    if (!PyArray_Check(out.get())) raise_type_error("concatenate_dense: np.empty did not return a NumPy array");
    auto* a = reinterpret_cast<PyArrayObject*>(out.get());
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a) ||
        static_cast<uint64_t>(PyArray_NBYTES(a)) != total_bytes)
        raise_value_error("concatenate_dense: np.empty returned an array that cannot hold the %llu bytes to copy",
                          static_cast<unsigned long long>(total_bytes));
    return out;
}

PyObject* concatenate_dense(ListOrNone arrays, uint32_t num_threads) {
    if (arrays.obj == Py_None) raise_type_error("'NoneType' object is not subscriptable");
    Ref items = snapshot(arrays);
    const Py_ssize_t num_arrays = PyList_GET_SIZE(items.get());
    if (num_arrays == 0) raise_value_error("concatenate_dense: 'arrays' must hold at least one array");

    // The element size comes from the first array's own attribute, as for any object with one.
    Ref itemsize_obj = Ref::check(PyObject_GetAttrString(PyList_GET_ITEM(items.get(), 0), "itemsize"));
    const uint32_t itemsize = to_uint32(itemsize_obj.get());
    const bool main_thread = WakeupScope::current_is_main();

    DenseLayout layout;
    layout.source.reserve(num_arrays);
    uint64_t total_rows = 0;
    PyArrayObject* first = nullptr;
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        PyArrayObject* a = as_ndarray(PyList_GET_ITEM(items.get(), j));
        if (!first) first = a;
        check_dense_piece(a, first, itemsize, j);
        layout.add(static_cast<const char*>(PyArray_DATA(a)), static_cast<uint64_t>(PyArray_NBYTES(a)));
        total_rows += static_cast<uint64_t>(PyArray_DIM(a, 0));
    }

    // The output takes its shape and dtype from the last array (the same as the first's here).
    PyArrayObject* last = reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(items.get(), num_arrays - 1));
    Ref out = empty_like_rows(last, total_rows, layout.total_bytes);
    char* dst = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));

    if (num_threads == 1) {
        // On the calling thread, in pieces, so that Ctrl-C stops a long copy within one piece.
        for (size_t i = 0; i < layout.source.size(); ++i) {
            const char* src = layout.source[i];
            char* to = dst + layout.byte_offset[i];
            for (uint64_t done = 0; done < layout.byte_count[i];) {
                const uint64_t n = std::min(serial_piece, layout.byte_count[i] - done);
                std::memcpy(to + done, src + done, n);
                done += n;
                check_signals();
            }
        }
        return out.release();
    }

    const uint32_t shares = shares_for(std::min<uint64_t>(layout.total_chunks, resolve_default_threads(num_threads)));
    WakeupScope scope(main_thread);
    {
        GilRelease nogil;
        run_shares(shares, [&](uint32_t share) { copy_dense_share(layout, dst, share, shares); });
    }
    scope.restore();
    return out.release();
}

// One algorithm at two widths: S is int32_t or int64_t, the element type of inputs and output.
template <class S>
PyObject* concatenate_indptrs(ListOrNone arrays, uint32_t num_threads) {
    using U = std::make_unsigned_t<S>;
    constexpr bool narrow = sizeof(S) == 4;
    constexpr const char* fname = narrow ? "concatenate_indptrs_int32" : "concatenate_indptrs_int64";
    if (arrays.obj == Py_None) raise_type_error("object of type 'NoneType' has no len()");
    Ref items = snapshot(arrays);
    const Py_ssize_t num_arrays = PyList_GET_SIZE(items.get());
    if (num_arrays == 0) raise_value_error("%s: 'arrays' must hold at least one index pointer array", fname);

    IndptrLayout<U> layout;
    layout.source.reserve(num_arrays);
    // The running total of stored entries, exact: it must stay a valid offset of the output type.
    __int128 total_nnz = 0;
    for (Py_ssize_t j = 0; j < num_arrays; ++j) {
        PyArrayObject* a = as_ndarray(PyList_GET_ITEM(items.get(), j));
        if (PyArray_NDIM(a) != 1)
            raise_value_error("%s: arrays[%zd] has %d dimensions, expected 1", fname, j, PyArray_NDIM(a));
        if (!is_signed_int(a, sizeof(S)))
            raise_value_error("%s: arrays[%zd] has dtype %s, expected %s", fname, j, dtype_text(a).c_str(),
                              narrow ? "int32" : "int64");
        if (!PyArray_IS_C_CONTIGUOUS(a)) raise_value_error("%s: arrays[%zd] is not C-contiguous", fname, j);
        const npy_intp length = PyArray_DIM(a, 0);
        if (length == 0)  // its last element would be at position 2^W - 1
            raise(PyExc_IndexError, "index %llu is out of bounds for axis 0 with size 0",
                  static_cast<unsigned long long>(std::numeric_limits<U>::max()));
        const S* data = static_cast<const S*>(PyArray_DATA(a));
        layout.add(reinterpret_cast<const U*>(data + 1), static_cast<uint64_t>(length - 1),
                   static_cast<U>(total_nnz));
        total_nnz += data[length - 1];
        if (total_nnz < 0)
            raise_overflow_error("can't convert negative value to %.200s", narrow ? "unsigned int" : "unsigned PY_LONG_LONG");
        if (total_nnz > std::numeric_limits<S>::max())
            raise_overflow_error("%s: the index pointers add up to %s stored entries after arrays[%zd], more than "
                                 "%s can hold",
                                 fname,
                                 grouped_unsigned(static_cast<uint64_t>(total_nnz)).c_str(), j,
                                 narrow ? "int32" : "int64");
    }

    npy_intp length = static_cast<npy_intp>(layout.total_elements + 1);
    Ref out = Ref::check(PyArray_EMPTY(1, &length, narrow ? NPY_INT32 : NPY_INT64, 0));
    U* dst = static_cast<U*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    dst[0] = 0;
    if (num_threads == 1) {
        copy_indptr_serial(layout, dst);
    } else {
        const uint32_t shares =
            shares_for(std::min<uint64_t>(layout.total_chunks, resolve_default_threads(num_threads)));
        GilRelease nogil;
        run_shares(shares, [&](uint32_t share) { copy_indptr_share(layout, dst, share, shares); });
    }
    return out.release();
}

}  // namespace

void add_concatenate_functions(PyObject* m) {
    add_function<&concatenate_dense>(m, "concatenate_dense", {"arrays", "num_threads"});
    add_function<&concatenate_indptrs<int32_t>>(m, "concatenate_indptrs_int32", {"arrays", "num_threads"});
    add_function<&concatenate_indptrs<int64_t>>(m, "concatenate_indptrs_int64", {"arrays", "num_threads"});
}

}  // namespace olmar::quotrel
