// Thread teams, the interpreter lock and errors inside parallel loops.
//
// A loop is defined by its number of shares T (the definition of each function fixes T); a team
// of at most min(T, cores) threads runs the shares (share = tid, tid + team, ...), so results never
// depend on how many threads the runtime grants. Exceptions thrown by a share are caught inside
// the team, the first one is kept, and it is rethrown on the calling thread after the join.
#pragma once
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

#include "olmar/errors.hpp"

namespace olmar {

// Cores this process may run on.
inline uint32_t available_cores() {
    static const uint32_t n = static_cast<uint32_t>(std::max(1, omp_get_num_procs()));
    return n;
}

// `num_threads` where 0 means the runtime's default team size.
inline uint32_t resolve_default_threads(uint32_t num_threads) {
    return num_threads ? num_threads : static_cast<uint32_t>(std::max(1, omp_get_max_threads()));
}

// Releases the interpreter lock for a scope (the calling thread must hold it).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Releases the interpreter lock only if this thread holds it (for functions callable either way).
class GilReleaseIfHeld {
public:
    GilReleaseIfHeld() : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~GilReleaseIfHeld() {
        if (state_) PyEval_RestoreThread(state_);
    }
    GilReleaseIfHeld(const GilReleaseIfHeld&) = delete;
    GilReleaseIfHeld& operator=(const GilReleaseIfHeld&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for a scope, from any thread.
class GilAcquire {
public:
    GilAcquire() : state_(PyGILState_Ensure()) {}
    ~GilAcquire() { PyGILState_Release(state_); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Runs pending signal handlers on a thread that holds the lock; a handler's exception is thrown.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw PythonError();
}

// The same from a team thread that does not hold the lock. Only the interpreter's main thread
// runs handlers, and only a thread known to the interpreter (the caller's) can be it, so other
// team threads return at once without touching the interpreter.
void check_signals_in_team();

// The shared state of one parallel loop: status, first exception, early result.
class TeamStatus {
public:
    enum : int { running = 0, returned = 1, failed = 2 };

    bool stopped() const { return status_.load(std::memory_order_acquire) != running; }
    int status() const { return status_.load(std::memory_order_acquire); }

    // Inside a catch block on a team thread: keeps the first exception, discards later ones.
    void capture() noexcept;
    // Marks the loop as finished early with a result (the last store wins).
    void finish_early() noexcept { status_.store(returned, std::memory_order_release); }
    // On the calling thread after the join: rethrows the kept exception, if any.
    void rethrow_if_failed();

private:
    std::atomic<int> status_{running};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// Team size by the amount of work. Starting a team and waiting for its threads costs microseconds
// on an idle machine and milliseconds on a busy one, more than a small call's whole work. A module
// whose work grows with its input opts in from its exec step; every call bound by the binding
// layer then records the bytes of its array arguments, and its teams get at most one thread per
// `min_bytes_per_thread` of them. Results never depend on the team size (shares do not change).
namespace team_work {
inline constexpr uint64_t min_bytes_per_thread = uint64_t{256} << 10;
inline constexpr uint64_t unknown = UINT64_MAX;  // outside a bound call, or work not known
void limit_by_input();  // once, in a module's exec step
// For the binding layer: the bytes of the current call's arrays on this thread, for its duration.
class CallScope {
public:
    explicit CallScope(uint64_t bytes);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    uint64_t previous_;
};
// The team for `team` threads asked for by the current call (on the calling thread).
uint32_t cap(uint32_t team);
}  // namespace team_work

// Runs fn(share, scratch) for every share in [0, shares) on a team of at most min(shares, cores)
// threads (fewer for a small call, see team_work), each thread making its scratch once with
// make(), inside the team (so that a failed allocation is carried out like any other error, and
// the pages are first touched by the thread that uses them). The caller has released the
// interpreter lock. After the join the first exception is rethrown.
template <class Make, class F>
void run_shares_with_scratch(uint32_t shares, Make&& make, F&& fn, TeamStatus& status) {
    if (shares == 0) return;
    const int team = static_cast<int>(team_work::cap(std::min(shares, available_cores())));
#pragma omp parallel num_threads(team)
    {
        try {
            auto scratch = make();
            const uint32_t step = static_cast<uint32_t>(omp_get_num_threads());
            for (uint32_t share = static_cast<uint32_t>(omp_get_thread_num()); share < shares && !status.stopped();
                 share += step)
                fn(share, scratch);
        } catch (...) {
            status.capture();
        }
    }
    status.rethrow_if_failed();
}

template <class Make, class F>
void run_shares_with_scratch(uint32_t shares, Make&& make, F&& fn) {
    TeamStatus status;
    run_shares_with_scratch(shares, std::forward<Make>(make), std::forward<F>(fn), status);
}

// The same for shares without scratch of their own: fn(share).
template <class F>
void run_shares(uint32_t shares, F&& fn, TeamStatus& status) {
    struct None {};
    run_shares_with_scratch(
        shares, [] { return None{}; }, [&](uint32_t share, None&) { fn(share); }, status);
}

template <class F>
void run_shares(uint32_t shares, F&& fn) {
    TeamStatus status;
    run_shares(shares, std::forward<F>(fn), status);
}

// run_shares for a caller that holds the interpreter lock: a single share runs on the calling
// thread (no team to start), more run on a team with the lock released.
template <class F>
void run_shares_releasing_lock(uint32_t shares, F&& fn) {
    if (shares == 1) {
        fn(0u);
        return;
    }
    GilRelease nogil;
    run_shares(shares, std::forward<F>(fn));
}

// The contiguous block of [0, n) that share s of T handles under static scheduling:
// the first n mod T shares take one item more.
struct Block {
    uint64_t begin, end;
};
inline Block static_block(uint64_t n, uint32_t shares, uint32_t s) {
    const uint64_t q = n / shares, r = n % shares;
    const uint64_t begin = s * q + std::min<uint64_t>(s, r);
    return {begin, begin + q + (s < r ? 1 : 0)};
}

// A loop over items [0, n) split into T static blocks; fn(i) for each item. Every share stops
// before its next item once another has failed or returned early.
template <class F>
void parallel_items(uint64_t n, uint32_t shares, F&& fn, TeamStatus& status) {
    run_shares(
        shares,
        [&](uint32_t s) {
            Block b = static_block(n, shares, s);
            for (uint64_t i = b.begin; i < b.end; ++i) {
                if (status.stopped()) return;
                fn(i);
            }
        },
        status);
}

template <class F>
void parallel_items(uint64_t n, uint32_t shares, F&& fn) {
    TeamStatus status;
    parallel_items(n, shares, std::forward<F>(fn), status);
}

// fn(item) for every item of [0, count), handed out one at a time to a team of `team` threads
// (the caller has sized it and released the interpreter lock), so that a thread slowed by the
// memory system takes fewer items. Only for items whose values do not depend on the thread that
// computes them. The first exception stops the hand-out and is rethrown after the join.
template <class F>
void parallel_items_dynamic(uint64_t count, uint32_t team, F&& fn) {
    TeamStatus status;
    std::atomic<uint64_t> next{0};
#pragma omp parallel num_threads(static_cast<int>(team))
    {
        for (uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < count && !status.stopped();
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                fn(i);
            } catch (...) {
                status.capture();
            }
        }
    }
    status.rethrow_if_failed();
}

// Shares for a loop whose result is exact whatever the split (integer sums, one output per row):
// one per running thread, so per-share scratch stays at the team's size whatever is asked for.
inline uint32_t exact_result_shares(uint32_t threads) { return std::min(threads, available_cores()); }

// Clamps a caller's `num_threads` to the number of independent work items.
inline uint32_t clamp_threads(uint32_t num_threads, uint64_t items) {
    return static_cast<uint32_t>(std::min<uint64_t>(num_threads, items));
}

}  // namespace olmar
