// Array arguments for which None stands for an array of length zero, for the modules whose callers
// pass None where they have no array. Use it like the wrapped view:
//
//   void f(EmptyIfNone<FixedIn<uint32_t>> counts, ...);   // counts.size() == 0 for None
#pragma once
#include <Python.h>

#include <string>
#include <utility>

#include "olmar/convert.hpp"
#include "olmar/views.hpp"

namespace olmar {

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

}  // namespace olmar
