/*
 * Formats numbers for messages and prints text through Python's builtin print, turning each Python
 * failure into PythonError.
 */
#include "olmar/text.hpp"

#include "olmar/errors.hpp"

namespace olmar {

std::string grouped_unsigned(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        // A comma goes before digit i when the digits left (n - i) are a multiple of three: for
        // 1234567 (n=7), commas land before i=1 and i=4, giving 1,234,567.
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string grouped(int64_t value) {
    // Negating in unsigned arithmetic also handles INT64_MIN, whose magnitude does not fit in
    // int64_t.
    if (value < 0) return "-" + grouped_unsigned(0 - static_cast<uint64_t>(value));
    return grouped_unsigned(static_cast<uint64_t>(value));
}

std::string float_repr(double value) {
    char* s = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw PythonError();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

void print(const std::string& text) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* fn = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (!fn) throw PythonError();
    // No "s#" format here: it needs PY_SSIZE_T_CLEAN, which this layer does not define.
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) throw PythonError();
    PyObject* r = PyObject_CallOneArg(fn, s);
    Py_DECREF(s);
    if (!r) throw PythonError();
    Py_DECREF(r);
}

}  // namespace olmar
