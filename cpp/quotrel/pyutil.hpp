// Small Python helpers shared by quotrel's binding files: owned references, the list argument
// that lets None through to the function body, and NumPy array tests with their messages.
#pragma once
#include "olmar/numpy.hpp"
#include "olmar/olmar.hpp"
#include "olmar/ref.hpp"

#include <string>
#include <utility>

namespace olmar::quotrel {

// A list argument that also admits None, which the function body then refuses with its own error
// (the list type is checked during argument conversion, before later arguments are converted).
struct ListOrNone {
    PyObject* obj;
};

// A private copy of the list's items, so that nothing a signal handler or another thread does to
// the caller's list while we work can free an array we are reading.
inline Ref snapshot(const ListOrNone& list) {
    return Ref::check(PyList_GetSlice(list.obj, 0, PyList_GET_SIZE(list.obj)));
}

// `obj` as a NumPy array, or TypeError "Cannot convert <type> to numpy.ndarray".
inline PyArrayObject* as_ndarray(PyObject* obj) {
    if (!PyArray_Check(obj))
        raise_type_error("Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, PyArray_Type.tp_name);
    return reinterpret_cast<PyArrayObject*>(obj);
}

// str() of an array's dtype, for messages.
inline std::string dtype_text(PyArrayObject* a) {
    Ref s = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    const char* c = PyUnicode_AsUTF8(s.get());
    if (!c) throw PythonError();
    return c;
}

// A signed integer array of `size` bytes per element.
inline bool is_signed_int(PyArrayObject* a, int size) {
    return PyArray_DESCR(a)->kind == 'i' && PyArray_ITEMSIZE(a) == size && PyArray_ISNOTSWAPPED(a);
}

}  // namespace olmar::quotrel

namespace olmar {

template <>
struct Converter<quotrel::ListOrNone> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static quotrel::ListOrNone convert(PyObject* obj, const char* name) {
        if (obj != Py_None) check_exact_type(obj, &PyList_Type, name);
        return quotrel::ListOrNone{obj};
    }
    static std::string describe() { return "list"; }
};

}  // namespace olmar
