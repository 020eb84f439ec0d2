// The Python type of a callable object of this layer (a bound function, a type-generic function, a
// function with keyword defaults): called through its vectorcall slot, not instantiable from
// Python, with the given attributes, repr and (optional) deallocator.
#pragma once
#include <Python.h>

namespace olmar {

// `vectorcall_offset`: offsetof(Object, vectorcall). `getset` must outlive the type (a static
// array). Returns a new type object or nullptr with a Python error set.
PyTypeObject* make_callable_type(const char* name, int basic_size, Py_ssize_t vectorcall_offset, PyGetSetDef* getset,
                                 reprfunc repr, destructor dealloc = nullptr);

}  // namespace olmar
