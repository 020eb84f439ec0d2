// A truth-value argument: any object, read by Python's own truth test during argument conversion
// (so an object whose __bool__ raises fails there, in argument order).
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
        const int r = PyObject_IsTrue(obj);
        if (r < 0) throw PythonError();
        return Truth{r != 0};
    }
    static std::string describe() { return "bint"; }
};

}  // namespace olmar
