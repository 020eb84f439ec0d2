// Python functions with defaults, keyword-only parameters and annotations.
//
// The declarative binding (binding.hpp) covers functions whose arguments are all required and
// positional-or-keyword. A function with optional or keyword-only parameters is described here by
// its parameter list; the call parses the arguments against it (the argument-count messages say
// "exactly", "at least" or "at most"), fills in the defaults and hands the body one object per
// parameter, in declared order. The function object exposes `__annotations__`, `__defaults__`,
// `__kwdefaults__` and `__signature__`, so `inspect.signature` shows it as it is called.
//
//   add_keyword_function(m, "label", {{"ax"}, ..., {"x_scatter", Param::positional, Py_None},
//                                      {"max_iter", Param::keyword_only, PyLong_FromLong(4000), "int"}},
//                        "None", &label_body);
#pragma once
#include <Python.h>

#include <vector>

namespace olmar {

struct Param {
    enum Kind { positional, keyword_only };
    const char* name;
    Kind kind = positional;
    PyObject* default_value = nullptr;  // a new reference, stolen; nullptr: required
    const char* annotation = nullptr;   // the annotation text; nullptr: none
};

// The body receives one borrowed object per parameter, defaults filled in. It throws (a
// PythonError or any exception the error layer maps) or returns a new reference.
using KeywordBody = PyObject* (*)(PyObject* const* args);

// Creates the function `name` of `module` and adds it to the module (throws PythonError).
// `return_annotation` may be nullptr. Parameters with defaults must follow the required ones
// among the positional parameters.
void add_keyword_function(PyObject* module, const char* name, std::vector<Param> params,
                          const char* return_annotation, KeywordBody body, const char* doc = nullptr);

}  // namespace olmar
