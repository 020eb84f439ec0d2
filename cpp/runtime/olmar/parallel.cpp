#include "olmar/parallel.hpp"

namespace olmar {

void check_signals_in_team() {
    if (!PyGILState_GetThisThreadState()) return;  // a pure team thread: it never sees signals
    PyGILState_STATE st = PyGILState_Ensure();
    if (PyErr_CheckSignals() < 0) {
        FetchedPythonError e;  // moves the handler's exception off this thread state
        PyGILState_Release(st);
        throw e;
    }
    PyGILState_Release(st);
}

void TeamStatus::capture() noexcept {
    std::exception_ptr e = std::current_exception();
    try {
        std::rethrow_exception(e);
    } catch (const PythonError&) {
        // A Python exception set on this thread: move it to a form another thread can raise.
        PyGILState_STATE st = PyGILState_Ensure();
        try {
            e = std::make_exception_ptr(FetchedPythonError());
        } catch (...) {
        }
        PyGILState_Release(st);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = e;
    }
    status_.store(failed, std::memory_order_release);
}

void TeamStatus::rethrow_if_failed() {
    if (status_.load(std::memory_order_acquire) == failed && error_) std::rethrow_exception(error_);
}

}  // namespace olmar
