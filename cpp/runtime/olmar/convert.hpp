// Conversion of one Python argument to its declared C++ parameter type.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "olmar/views.hpp"

namespace olmar {

uint32_t to_uint32(PyObject* obj);
uint64_t to_uint64(PyObject* obj);
int32_t to_int32(PyObject* obj);
int64_t to_int64(PyObject* obj);
double to_double(PyObject* obj);

// Converter<T>::convert(obj, name) makes the parameter; Converter<T>::generic tells whether the
// parameter appears in variant names, and describe() how ("const int[::1]", "long long").
template <class T, class = void> struct Converter;

// The declared layout of a C-contiguous view of nd dimensions: "[::1]", "[:, ::1]", ...
inline std::string contiguous_layout(int nd) {
    std::string s = "[";
    for (int d = 1; d < nd; ++d) s += ":, ";
    return s + "::1]";
}

template <class E, int ND, bool G, bool B>
struct Converter<ArrayView<E, ND, G, B>> {
    using V = ArrayView<E, ND, G, B>;
    static constexpr bool generic = G;
    static constexpr int ndim = ND;
    static V convert(PyObject* obj, const char* name) { return V(obj, name); }
    static std::string describe() {
        std::string s = std::is_const_v<E> ? "const " : "";
        s += TypeName<std::remove_const_t<E>>::value;
        return s + contiguous_layout(ND);
    }
};

template <class T>
T convert_scalar(PyObject* obj) {
    if constexpr (std::is_same_v<T, uint32_t>) return to_uint32(obj);
    else if constexpr (std::is_same_v<T, int32_t>) return to_int32(obj);
    else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) return to_uint64(obj);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) return to_int64(obj);
    else if constexpr (std::is_same_v<T, double>) return to_double(obj);
    else if constexpr (std::is_same_v<T, float>) return static_cast<float>(to_double(obj));
    else static_assert(sizeof(T) == 0, "no conversion for this scalar type");
}

template <class T>
struct Converter<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static T convert(PyObject* obj, const char*) { return convert_scalar<T>(obj); }
    static std::string describe() { return TypeName<T>::value; }
};

template <class T>
struct Converter<Gen<T>> {
    static constexpr bool generic = true;
    static constexpr int ndim = 0;
    static Gen<T> convert(PyObject* obj, const char*) { return Gen<T>{convert_scalar<T>(obj)}; }
    static std::string describe() { return TypeName<T>::value; }
};

template <>
struct Converter<Object> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static Object convert(PyObject* obj, const char*) { return Object{obj}; }
    static std::string describe() { return "object"; }
};

// An array argument for which None has a meaning of its own (such as "all cells").
template <class View>
struct OrNone {
    View view;
    bool given = false;
    int64_t size() const { return given ? view.size() : 0; }
};

template <class View>
struct Converter<OrNone<View>> {
    static constexpr bool generic = Converter<View>::generic;
    static constexpr int ndim = View::ndim;
    static OrNone<View> convert(PyObject* obj, const char* name) {
        if (obj == Py_None) return {};
        return {View(obj, name), true};
    }
    static std::string describe() { return Converter<View>::describe(); }
};

// An array argument for which None stands for an array of length zero (the convention of the modules
// whose callers pass None where they have no array). Used like the wrapped view.
template <class View>
struct EmptyIfNone : View {
    EmptyIfNone() = default;  // no buffer: null data, every dimension 0
    EmptyIfNone(PyObject* obj, const char* name) : View(obj, name) {}
};

template <class View>
struct Converter<EmptyIfNone<View>> {
    static constexpr bool generic = Converter<View>::generic;
    static constexpr int ndim = Converter<View>::ndim;
    static EmptyIfNone<View> convert(PyObject* obj, const char* name) {
        if (obj == Py_None) return {};
        return EmptyIfNone<View>(obj, name);
    }
    static std::string describe() { return Converter<View>::describe(); }
};

// Exact type test as for a typed Python argument (None is refused like any other type).
void check_exact_type(PyObject* obj, PyTypeObject* type, const char* name);

template <>
struct Converter<List> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static List convert(PyObject* obj, const char* name) {
        check_exact_type(obj, &PyList_Type, name);
        return List{obj};
    }
    static std::string describe() { return "list"; }
};

template <>
struct Converter<Str> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static Str convert(PyObject* obj, const char* name) {
        check_exact_type(obj, &PyUnicode_Type, name);
        return Str{obj};
    }
    static std::string describe() { return "str"; }
};

// How an argument is named in the function's `__arguments__` (for the function reference): the
// declared type, with masks named as such and None noted where it has a meaning of its own.
template <class T> struct ArgDoc {
    static std::string text() { return Converter<T>::describe(); }
};
template <class E, int ND, bool G>
struct ArgDoc<ArrayView<E, ND, G, true>> {
    static std::string text() { return std::string(std::is_const_v<E> ? "const " : "") + "mask" + contiguous_layout(ND); }
};
template <class View> struct ArgDoc<OrNone<View>> {
    static std::string text() { return ArgDoc<View>::text() + " or None"; }
};
template <class View> struct ArgDoc<EmptyIfNone<View>> {
    static std::string text() { return ArgDoc<View>::text() + " or None (empty)"; }
};

}  // namespace olmar
