/*
 * Implements the exception types and the bridge that turns a C++ exception in flight into the
 * thread's pending Python exception. FetchedPythonError moves the pending exception into a shared
 * Triple and can put it back later with restore. The Triple drops its references under the GIL
 * when the last copy goes away. The raise helpers format a printf-style message and throw an Error
 * that carries the Python type, which the bridge maps back.
 */
#include "olmar/errors.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace olmar {

struct FetchedPythonError::Triple {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    ~Triple() {
        // May be destroyed on any thread, with or without the GIL.
        if (!type && !value && !traceback) return;
        // References may only be released with the GIL held, and the destroying thread need not
        // hold it.
        PyGILState_STATE st = PyGILState_Ensure();
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyGILState_Release(st);
    }
};

FetchedPythonError::FetchedPythonError() : triple_(std::make_shared<Triple>()) {
    // PyErr_Fetch hands over its references and clears the pending error, so the Triple now owns
    // them.
    PyErr_Fetch(&triple_->type, &triple_->value, &triple_->traceback);
}

void FetchedPythonError::restore() const {
    // PyErr_Restore takes the references it is given, so new ones are added first. This keeps the
    // Triple's own references valid and allows restoring again from another copy.
    Py_XINCREF(triple_->type);
    Py_XINCREF(triple_->value);
    Py_XINCREF(triple_->traceback);
    PyErr_Restore(triple_->type, triple_->value, triple_->traceback);
}

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    // The first vsnprintf consumes the argument list, so it measures on a copy and leaves ap for
    // the real write.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed counts the terminator, for which std::string keeps room past size(). A
    // negative count from a format failure yields an empty string.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

#define OLMAR_RAISE_BODY(TYPE)           \
    va_list ap;                          \
    va_start(ap, fmt);                   \
    std::string msg = vformat(fmt, ap);  \
    va_end(ap);                          \
    throw Error(TYPE, std::move(msg));

// Each helper formats the message and ends its va_list before throwing, so nothing is left open.
void raise(PyObject* type, const char* fmt, ...) { OLMAR_RAISE_BODY(type) }
void raise_value_error(const char* fmt, ...) { OLMAR_RAISE_BODY(PyExc_ValueError) }
void raise_type_error(const char* fmt, ...) { OLMAR_RAISE_BODY(PyExc_TypeError) }
void raise_overflow_error(const char* fmt, ...) { OLMAR_RAISE_BODY(PyExc_OverflowError) }

namespace {
void set_unless_pending(PyObject* type, const char* text) {
    if (!PyErr_Occurred()) PyErr_SetString(type, text);
}
}  // namespace

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled, so this must be called inside a catch block.
        throw;
    } catch (const PythonError&) {
        // A PythonError means an exception was already set; RuntimeError is used only if none is
        // actually pending.
        set_unless_pending(PyExc_RuntimeError, "Unknown exception");
    } catch (const FetchedPythonError& e) {
        // Restores only when nothing newer is pending, keeping the rule that a pending exception
        // stands.
        if (!PyErr_Occurred()) e.restore();
    } catch (const Error& e) {
        set_unless_pending(e.type(), e.what());
    } catch (const std::bad_alloc& e) {
        // The specific standard types come before std::exception, because the first matching
        // handler wins and all of them derive from it.
        set_unless_pending(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        set_unless_pending(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        set_unless_pending(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        set_unless_pending(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        set_unless_pending(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        set_unless_pending(PyExc_IOError, e.what());
    } catch (const std::out_of_range& e) {
        set_unless_pending(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        set_unless_pending(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        set_unless_pending(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        set_unless_pending(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        set_unless_pending(PyExc_RuntimeError, e.what());
    } catch (...) {
        set_unless_pending(PyExc_RuntimeError, "Unknown exception");
    }
}

void add_traceback(const char* function) noexcept {
    // The entry names the function; there is no Python source line behind it.
    _PyTraceback_Add(function, "<olmar>", 0);
}

void report_unraisable(const char* function) noexcept {
    PyObject* name = PyUnicode_FromString(function);
    // The function name is the context object printed with the report, and the pending exception
    // is consumed.
    PyErr_WriteUnraisable(name);
    Py_XDECREF(name);
}

}  // namespace olmar
