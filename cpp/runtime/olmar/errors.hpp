// Python exceptions from C++: kernels throw, the binding layer translates once.
#pragma once
#include <Python.h>

#include <cstdarg>
#include <exception>
#include <memory>
#include <string>

namespace olmar {

// A Python exception is already set on this thread; the binding layer lets it stand.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "Python exception pending"; }
};

// A Python exception moved out of one thread's state so that another thread can raise it
// (a team thread that ran a signal handler hands its KeyboardInterrupt to the caller).
class FetchedPythonError : public std::exception {
public:
    // Fetches the pending exception of the current thread; the GIL must be held.
    FetchedPythonError();
    void restore() const;  // makes it the pending exception of the current thread (GIL held)
    const char* what() const noexcept override { return "Python exception from a team thread"; }

private:
    struct Triple;
    std::shared_ptr<Triple> triple_;
};

// An exception of a chosen Python type with its message text.
class Error : public std::exception {
public:
    Error(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    PyObject* type() const { return type_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    PyObject* type_;
    std::string message_;
};

// printf-style message formatting for the error helpers below.
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void raise(PyObject* type, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void raise_value_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void raise_type_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void raise_overflow_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Inside a catch block: sets the Python exception for the exception in flight. A Python
// exception that is already pending stands. Standard exceptions map to their Python kin
// (bad_alloc MemoryError, invalid_argument ValueError, out_of_range IndexError, ...),
// anything unknown to RuntimeError "Unknown exception".
void set_python_error_from_current_exception() noexcept;

// Adds a traceback entry naming `function` (a dotted name such as olmar.x86_64_v2.quotrel.bin_count).
void add_traceback(const char* function) noexcept;

// For functions that cannot raise: reports the pending exception as unraisable, naming `function`.
void report_unraisable(const char* function) noexcept;

}  // namespace olmar
