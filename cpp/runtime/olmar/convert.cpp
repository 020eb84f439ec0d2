/*
 * Converts one Python argument to a fixed-width integer or a double, raising OverflowError that
 * names the C type when the value does not fit. All four integer entry points go through
 * convert_integer, which applies __index__ first and then checks the range of the target type.
 * parse_buffer_format accepts a single native or little-endian item code and reports its kind and
 * byte size. describe_buffer_format names the first item code of any format, for use in messages.
 */
#include "olmar/convert.hpp"

#include <cstring>
#include <limits>

namespace olmar {

namespace {
// PyNumber_Index-based conversion; the messages name the C type as the buffer layer does.
PyObject* as_index(PyObject* obj) {
    PyObject* idx = PyNumber_Index(obj);
    // __index__ refuses floats and other non-integers with the TypeError it sets, so 2.0 is
    // rejected rather than truncated.
    if (!idx) throw PythonError();
    return idx;
}

template <class T>
T convert_integer(PyObject* obj, const char* c_name) {
    PyObject* idx = as_index(obj);
    // The result is -1, 0 or 1. The unsigned branch needs the sign because
    // PyLong_AsUnsignedLongLong would raise its own, differently worded error for a negative
    // value.
    int sign = _PyLong_Sign(idx);
    T result{};
    bool overflow = false;
    if constexpr (std::is_unsigned_v<T>) {
        if (sign < 0) {
            Py_DECREF(idx);
            raise_overflow_error("can't convert negative value to %.200s", c_name);
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(idx);
        // All ones is also a valid result (2**64-1 for uint64), so only a pending error marks
        // failure. That error is cleared and replaced by the uniform message below.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            overflow = true;
        } else if (v > static_cast<unsigned long long>(static_cast<T>(-1))) {
            overflow = true;
        }
        result = static_cast<T>(v);
    } else {
        int of = 0;
        // On long long overflow this sets of to +1 or -1 and returns -1 without an error, so the
        // of test below catches it. A pending error means some other failure, which propagates as
        // it is.
        long long v = PyLong_AsLongLongAndOverflow(idx, &of);
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(idx);
            throw PythonError();
        }
        // For int32, 2**31 = 2147483648 reads fine as a long long but exceeds 2147483647, so it
        // overflows here.
        if (of != 0 || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            overflow = true;
        result = static_cast<T>(v);
    }
    Py_DECREF(idx);
    if (overflow) raise_overflow_error("value too large to convert to %.200s", c_name);
    return result;
}
}  // namespace

uint32_t to_uint32(PyObject* obj) { return convert_integer<uint32_t>(obj, "unsigned int"); }
uint64_t to_uint64(PyObject* obj) { return convert_integer<uint64_t>(obj, "unsigned PY_LONG_LONG"); }
int32_t to_int32(PyObject* obj) { return convert_integer<int32_t>(obj, "int"); }
int64_t to_int64(PyObject* obj) { return convert_integer<int64_t>(obj, "PY_LONG_LONG"); }

double to_double(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError();
    return v;
}

void check_exact_type(PyObject* obj, PyTypeObject* type, const char* name) {
    // The type object must be identical, so subclasses are refused just as None is.
    if (Py_TYPE(obj) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    throw PythonError();
}

bool parse_buffer_format(const char* format, char& kind, Py_ssize_t& size, char& code) {
    const char* p = format;
    // At most one '@', '=' or '<' is skipped. A '>' or '!' stays in place and makes the code test
    // fail.
    if (*p == '@' || *p == '=' || *p == '<') ++p;
    code = *p;
    // Exactly one item code must follow: "<i" gives kind 'i' and size 4, while "" and "ii" return
    // false.
    if (code == '\0' || p[1] != '\0') return false;
    switch (code) {
        case 'b': kind = 'i'; size = 1; return true;
        case 'B': kind = 'u'; size = 1; return true;
        case '?': kind = 'b'; size = 1; return true;
        case 'h': kind = 'i'; size = 2; return true;
        case 'H': kind = 'u'; size = 2; return true;
        case 'i': kind = 'i'; size = 4; return true;
        case 'I': kind = 'u'; size = 4; return true;
        case 'l': case 'q': kind = 'i'; size = 8; return true;
        case 'L': case 'Q': kind = 'u'; size = 8; return true;
        case 'f': kind = 'f'; size = 4; return true;
        case 'd': kind = 'f'; size = 8; return true;
        default: return false;
    }
}

std::string describe_buffer_format(const char* format) {
    const char* p = format;
    while (*p == '@' || *p == '=' || *p == '<' || *p == '>' || *p == '!') ++p;
    switch (*p) {
        case '\0': return "end";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case '?': return "'bool'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'e': return "'half'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's': case 'p': return "a string";
        case 'T': return "a struct";
        default: return "unparseable format string";
    }
}

}  // namespace olmar
