// A flag argument that takes the truth value of whatever object is passed (None is false, 1 true);
// an object whose truth test raises passes that exception on.
#pragma once
#include <Python.h>

#include <string>

#include "olmar/convert.hpp"
#include "olmar/errors.hpp"

namespace olmar {

struct Truth {
    bool value;
    operator bool() const { return value; }
};

template <>
struct Converter<Truth> {
    static constexpr bool generic = false;
    static constexpr int ndim = 0;
    static Truth convert(PyObject* obj, const char*) {
        const int t = PyObject_IsTrue(obj);
        if (t < 0) throw PythonError();
        return Truth{t != 0};
    }
    static std::string describe() { return "bint"; }
};

}  // namespace olmar
