#include "olmar/parallel.hpp"

#include <cstdlib>

namespace olmar {

namespace team_work {
namespace {
bool limited = false;              // per module: each module links its own copy of this layer
thread_local uint64_t call_bytes = unknown;  // a team thread, a call through the C table: no limit
}  // namespace

void limit_by_input() {
#ifdef OLMAR_TESTING
    // Test builds can keep full teams on small fixtures, so that their parallel paths still run
    // concurrently; set before the module is imported.
    if (std::getenv("OLMAR_TEST_FULL_TEAMS")) return;
#endif
    limited = true;
}

CallScope::CallScope(uint64_t bytes) : previous_(call_bytes) { call_bytes = bytes; }
CallScope::~CallScope() { call_bytes = previous_; }

uint32_t cap(uint32_t team) {
    if (!limited || call_bytes == unknown) return team;
    const uint64_t worth = std::max<uint64_t>(1, call_bytes / min_bytes_per_thread);
    return static_cast<uint32_t>(std::min<uint64_t>(team, worth));
}
}  // namespace team_work

void check_signals_in_team() {
    if (!PyGILState_GetThisThreadState()) return;  // a pure team thread: it never sees signals
    PyGILState_STATE st = PyGILState_Ensure();
    if (PyErr_CheckSignals() >= 0) {
        PyGILState_Release(st);
        return;
    }
    // The handler's exception is moved off this thread state. Should that fail for want of
    // memory, it stays pending here (this is the calling thread, which raises it after the join)
    // and the allocation failure only stops the team; either way the lock is given back.
    std::exception_ptr e;
    try {
        e = std::make_exception_ptr(FetchedPythonError());
    } catch (...) {
        e = std::current_exception();
    }
    PyGILState_Release(st);
    std::rethrow_exception(e);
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
