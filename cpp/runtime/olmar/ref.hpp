// An owned reference to a Python object, released at scope exit (also when an exception leaves).
#pragma once
#include <Python.h>

#include <utility>

#include "olmar/errors.hpp"

namespace olmar {

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}  // steals; nullptr means a Python error is pending
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    Ref& operator=(Ref&& r) noexcept {
        if (this != &r) {
            Py_XDECREF(o_);
            o_ = std::exchange(r.o_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }

    // Steals a new reference, throwing the pending Python error if it is null.
    static Ref check(PyObject* o) {
        if (!o) throw PythonError();
        return Ref(o);
    }
    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }

private:
    PyObject* o_ = nullptr;
};

}  // namespace olmar
