// Typed, contiguous views of Python buffers, and the converters that make them from arguments.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "olmar/errors.hpp"

namespace olmar {

// Element-type names as they appear in signature keys, variant names and messages.
template <class T> struct TypeName;
template <> struct TypeName<int32_t> { static constexpr const char* value = "int"; };
template <> struct TypeName<uint32_t> { static constexpr const char* value = "unsigned int"; };
template <> struct TypeName<long> { static constexpr const char* value = "long long"; };
template <> struct TypeName<long long> { static constexpr const char* value = "long long"; };
template <> struct TypeName<unsigned long> { static constexpr const char* value = "unsigned long long"; };
template <> struct TypeName<unsigned long long> { static constexpr const char* value = "unsigned long long"; };
template <> struct TypeName<float> { static constexpr const char* value = "float"; };
template <> struct TypeName<double> { static constexpr const char* value = "double"; };
template <> struct TypeName<uint8_t> { static constexpr const char* value = "unsigned char"; };
template <> struct TypeName<int8_t> { static constexpr const char* value = "signed char"; };
template <> struct TypeName<int16_t> { static constexpr const char* value = "short"; };
template <> struct TypeName<uint16_t> { static constexpr const char* value = "unsigned short"; };

// Kind letter of an element type as in NumPy's dtype.kind.
template <class T> constexpr char kind_of() {
    if constexpr (std::is_floating_point_v<T>) return 'f';
    else if constexpr (std::is_signed_v<T>) return 'i';
    else return 'u';
}

// Parses a one-element struct-module format ("i", "<l", "=d", ...) into kind and size.
// Returns false for anything else (records, big-endian, pointers, ...).
bool parse_buffer_format(const char* format, char& kind, Py_ssize_t& size, char& code);

// Describes a format's element as a mismatch message does ("'long'", "'double'", "end").
std::string describe_buffer_format(const char* format);

enum class Access { read, write };

// A view of a C-contiguous buffer of ND dimensions holding elements of type E (const E for a
// read-only view). `Generic` marks an argument that carries a generic type, so that it appears
// in variant names; `AnyByte` accepts every one-byte element type (masks: bool, int8, uint8).
template <class E, int ND, bool Generic, bool AnyByte = false>
class ArrayView {
    static_assert(ND == 1 || ND == 2, "one- or two-dimensional views only");

public:
    using element_type = E;
    using value_type = std::remove_const_t<E>;
    static constexpr int ndim = ND;
    static constexpr bool writable = !std::is_const_v<E>;
    static constexpr bool generic = Generic;
    static constexpr bool any_byte = AnyByte;

    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ArrayView(ArrayView&& o) noexcept { steal(o); }
    ArrayView& operator=(ArrayView&& o) noexcept {
        if (this != &o) { release(); steal(o); }
        return *this;
    }
    ~ArrayView() { release(); }

    // Acquires the buffer of `obj`; `name` is the argument's name for messages.
    ArrayView(PyObject* obj, const char* name) {
        if (obj == Py_None) raise_type_error("Argument '%.200s' must not be None", name);
        int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &buf_, flags) < 0) throw PythonError();
        held_ = true;
        if (buf_.ndim != ND)
            raise_value_error("Buffer has wrong number of dimensions (expected %d, got %d)", ND, buf_.ndim);
        char kind, code;
        Py_ssize_t size;
        bool ok = parse_buffer_format(buf_.format ? buf_.format : "B", kind, size, code);
        if constexpr (AnyByte) {
            ok = ok && size == 1 && (kind == 'i' || kind == 'u' || kind == 'b');
        } else {
            ok = ok && size == static_cast<Py_ssize_t>(sizeof(value_type)) && kind == kind_of<value_type>();
        }
        if (!ok || buf_.itemsize != static_cast<Py_ssize_t>(sizeof(value_type)))
            raise_value_error("Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                              TypeName<value_type>::value, "'",
                              describe_buffer_format(buf_.format ? buf_.format : "B").c_str());
        Py_ssize_t expected = buf_.itemsize;
        for (int d = ND - 1; d >= 0; --d) {
            if (buf_.shape[d] > 1 && buf_.strides[d] != expected) raise_value_error("Buffer not C contiguous.");
            expected *= buf_.shape[d];
        }
        // Kernels read and write whole elements (and vectors of them): an element that straddles
        // its alignment is undefined behaviour, so such a view (of a byte buffer) is refused.
        if (reinterpret_cast<uintptr_t>(buf_.buf) % alignof(value_type) != 0)
            raise_value_error("Argument '%.200s' is not aligned to its %d-byte elements", name,
                              static_cast<int>(alignof(value_type)));
        for (int d = 0; d < ND; ++d) shape_[d] = buf_.shape[d];
        data_ = static_cast<E*>(buf_.buf);
    }

    E* data() const { return data_; }
    // The object that exports the buffer (the NumPy array passed), or None for an empty view.
    PyObject* owner() const { return held_ && buf_.obj ? buf_.obj : Py_None; }
    int64_t size() const { return ND == 1 ? shape_[0] : shape_[0] * shape_[1]; }
    int64_t shape(int d) const { return shape_[d]; }
    int64_t rows() const { return shape_[0]; }
    int64_t cols() const { return ND == 2 ? shape_[1] : 1; }
    bool empty() const { return size() == 0; }
    E& operator[](int64_t i) const { return data_[i]; }
    E* row(int64_t i) const { return data_ + i * cols(); }
    E* begin() const { return data_; }
    E* end() const { return data_ + size(); }

private:
    void release() {
        if (held_) PyBuffer_Release(&buf_);
        held_ = false;
        data_ = nullptr;
    }
    void steal(ArrayView& o) {
        buf_ = o.buf_;
        held_ = o.held_;
        data_ = o.data_;
        for (int d = 0; d < ND; ++d) shape_[d] = o.shape_[d];
        o.held_ = false;
        o.data_ = nullptr;
    }

    E* data_ = nullptr;
    int64_t shape_[ND] = {};
    Py_buffer buf_{};
    bool held_ = false;
};

// Arrays that carry a generic type (they appear in the variant's name).
template <class T, int ND = 1> using In = ArrayView<const T, ND, true>;
template <class T, int ND = 1> using Out = ArrayView<T, ND, true>;
// Arrays of a fixed element type.
template <class T, int ND = 1> using FixedIn = ArrayView<const T, ND, false>;
template <class T, int ND = 1> using FixedOut = ArrayView<T, ND, false>;
// One byte per element, any one-byte type; non-zero means true.
using MaskIn = ArrayView<const uint8_t, 1, false, true>;
using MaskOut = ArrayView<uint8_t, 1, false, true>;

// A scalar argument that carries a generic type (it appears in the variant's name).
template <class T>
struct Gen {
    T value;
    operator T() const { return value; }
};

// Python objects passed through: any object, or an exact list / str (the type is checked).
struct Object { PyObject* obj; };
struct List { PyObject* obj; };
struct Str { PyObject* obj; };

}  // namespace olmar
