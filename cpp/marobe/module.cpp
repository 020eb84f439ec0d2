// olmar.<level>.marobe: Leiden community detection at one resolution on the calling thread, or at
// several resolutions in parallel.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "olmar/olmar.hpp"

#include "leiden.hpp"

namespace olmar::marobe {

namespace {

capi::srand_fn srand_ptr = nullptr;
capi::randint_fn randint_ptr = nullptr;
std::string nogil_name;  // traceback entry of the per-resolution runs

// A 64-bit mix of an undirected edge and its weight's bits (splitmix64's finaliser, twice).
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline uint64_t edge_hash(uint64_t a, uint64_t b, float w) {
    uint32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    const uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
    return mix64(mix64((lo << 32) ^ hi ^ 0x9e3779b97f4a7c15ULL) ^ bits);
}

// The graph and table checks both entry points make in one pass before any work: the kernels
// index by the stored columns and by table rows, and a self-loop, a zero, negative or
// non-finite weight would break the gains' bookkeeping. An edge stored in one direction only
// (or with two different weights) makes the gains of the two ends disagree, and local moving can
// then move nodes back and forth for ever; the symmetry test adds each entry's hash for one
// direction and subtracts it for the other, so a symmetric graph sums to zero.
template <class I>
Graph<I> checked_graph(const FixedOut<float>& data, const Out<I>& indices, const Out<I>& indptr) {
    if (data.size() != indices.size())
        raise_value_error("'data' has %lld elements, but 'indices' has %lld", static_cast<long long>(data.size()),
                          static_cast<long long>(indices.size()));
    const uint64_t n = check_rows_indptr("indptr", indptr.data(), indptr.size(), indices.size());
    const I* ptr = indptr.data();
    if (static_cast<int64_t>(ptr[n]) != indices.size())
        raise_value_error("'indptr' ends at %lld, but the graph stores %lld entries", static_cast<long long>(ptr[n]),
                          static_cast<long long>(indices.size()));
    const I* idx = indices.data();
    const float* w = data.data();
    uint64_t balance = 0;
    for (uint64_t row = 0; row < n; ++row)
        for (I j = ptr[row]; j < ptr[row + 1]; ++j) {
            const uint64_t c = as_unsigned(idx[j]);
            if (c >= n)
                raise_value_error("indices[%lld] = %lld is out of range for %llu cells", static_cast<long long>(j),
                                  static_cast<long long>(idx[j]), static_cast<unsigned long long>(n));
            if (c == row)
                raise_value_error("indices[%lld] = %lld is a self-loop of cell %llu; the graph must have none",
                                  static_cast<long long>(j), static_cast<long long>(idx[j]),
                                  static_cast<unsigned long long>(row));
            if (!(w[j] > 0.0f) || !std::isfinite(w[j]))
                raise_value_error("data[%lld] = %s is not a finite positive edge weight", static_cast<long long>(j),
                                  float_repr(static_cast<double>(w[j])).c_str());
            const uint64_t h = edge_hash(row, c, w[j]);
            balance += row < c ? h : 0 - h;
        }
    if (balance != 0)
        raise_value_error("the graph is not symmetric: every edge must be stored in both of its rows with the same "
                          "weight");
    return Graph<I>{w, idx, ptr, static_cast<uint32_t>(n)};
}

void check_table(const OrNone<FixedIn<uint32_t, 2>>& neighbors, uint64_t n) {
    if (neighbors.given && static_cast<uint64_t>(neighbors.view.rows()) < n)
        raise_value_error("'neighbors' has %s rows, fewer than the %s cells of the graph",
                          grouped(neighbors.view.rows()).c_str(), grouped_unsigned(n).c_str());
}

// A single-resolution run holds the interpreter lock and checks for signals at the fixed points only.
struct SignalCheck {
    void operator()() { check_signals(); }
    void tick() {}
};

[[noreturn]] void raise_leiden_error(const LeidenError& e) {
    if (e.type_error) raise_type_error("%s", e.message.c_str());
    raise_value_error("%s", e.message.c_str());
}

template <class I>
PyObject* marobe(FixedOut<float> data, Out<I> indices, Out<I> indptr, OrNone<FixedIn<uint32_t, 2>> neighbors,
                 FixedOut<uint32_t> final_communities, double resolution, uint32_t min_cluster_size, uint64_t seed,
                 Object verbose) {
    const int truth = PyObject_IsTrue(verbose.obj);
    if (truth < 0) throw PythonError();
    if (indptr.size() == 1) raise_empty_scratch();
    const Graph<I> graph = checked_graph(data, indices, indptr);
    require_length("final_communities", final_communities.size(), graph.num_nodes);
    check_table(neighbors, graph.num_nodes);

    SignalCheck check;
    auto say = [](const std::string& line) { print(line); };
    Leiden<I, decltype(check), decltype(say)> leiden(graph, final_communities.data(), static_cast<float>(resolution),
                                                     srand_ptr(seed), randint_ptr, check, say, truth != 0, "");
    Outcome out;
    try {
        out = leiden.run(neighbors.given ? neighbors.view.data() : nullptr, neighbors.given,
                         neighbors.given ? static_cast<uint64_t>(neighbors.view.cols()) : 0, min_cluster_size);
    } catch (const LeidenError& e) {
        raise_leiden_error(e);
    }
    PyObject* result = Py_BuildValue("(kOO)", static_cast<unsigned long>(out.num_final_communities),
                                     out.too_large ? Py_True : Py_False, out.self_neighbors ? Py_True : Py_False);
    if (!result) throw PythonError();
    return result;
}

// ---- several resolutions --------------------------------------------------------------------

// Shared state of one sweep. `stop` is raised after the first error has been stored, so a
// thread that sees it knows that error stands; every run polls it where a single-resolution
// call checks for signals.
struct Sweep {
    std::atomic<int> too_large{0}, self_neighbors{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::exception_ptr first_error;

    void fail(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!first_error) first_error = e;
        }
        stop.store(true, std::memory_order_release);
    }
};

// A run abandoned because another one failed or the sweep was interrupted.
struct Abandoned {};

// Empties the wake-up socket; true when a signal had written to it.
bool drain(int fd) {
    char buf[256];
    bool any = false;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) any = true;
    return any;
}

// After a signal reached the wake-up socket, runs the pending signal handlers on the calling
// thread of the sweep (the only team thread that can run them); a handler's exception is
// returned, fetched with its traceback. Without a signal the interpreter lock is not touched.
std::exception_ptr run_handlers(int read_fd) {
    if (!drain(read_fd)) return nullptr;
    GilAcquire gil;
    if (PyErr_CheckSignals() >= 0) return nullptr;
    add_traceback(nogil_name.c_str());
    try {
        return std::make_exception_ptr(FetchedPythonError());
    } catch (...) {
        PyErr_Clear();  // no memory to carry it: MemoryError instead, with nothing left pending here
        return std::current_exception();
    }
}

// The interruption check of one run: the caller's thread runs signal handlers, every thread
// gives up once the sweep has stopped. Runs in a sweep look at every tick (2^10 node visits),
// not only at the fixed check points of a single-resolution run, which a graph of fewer than
// 2^17 cells may never reach: Ctrl-C then stops a sweep within milliseconds.
struct SweepCheck {
    Sweep& sweep;
    int read_fd;
    bool caller;

    void operator()() { tick(); }
    [[gnu::noinline]] void tick() {
        if (caller) {
            std::exception_ptr e = run_handlers(read_fd);
            if (e) {
                sweep.fail(e);
                throw Abandoned{};
            }
        }
        if (sweep.stop.load(std::memory_order_acquire)) throw Abandoned{};
    }
};

struct Silent {
    void operator()(const std::string&) {}
};

// One resolution without the interpreter lock: the labels `marobe` gives for the same resolution
// and seed. Returns the cluster count, or -1 after storing an exception in the sweep (or after
// giving up because the sweep stopped).
template <class I>
int64_t marobe_nogil(const Graph<I>& graph, const uint32_t* neighbors, bool has_neighbors, uint64_t k,
                     uint32_t* final_communities, float resolution, const std::string& suffix,
                     uint32_t min_cluster_size, uint64_t seed, Sweep& sweep, int read_fd, bool caller) {
    try {
        SweepCheck check{sweep, read_fd, caller};
        Silent silent;
        Leiden<I, SweepCheck, Silent> leiden(graph, final_communities, resolution, srand_ptr(seed), randint_ptr,
                                             check, silent, false, suffix);
        const Outcome out = leiden.run(neighbors, has_neighbors, k, min_cluster_size);
        if (out.too_large) sweep.too_large.fetch_or(1);
        if (out.self_neighbors) sweep.self_neighbors.fetch_or(1);
        return out.num_final_communities;
    } catch (const Abandoned&) {
        return -1;
    } catch (...) {
        std::exception_ptr stored;
        {
            GilAcquire gil;
            try {
                throw;
            } catch (const LeidenError& e) {
                PyErr_SetString(e.type_error ? PyExc_TypeError : PyExc_ValueError, e.message.c_str());
            } catch (...) {
                set_python_error_from_current_exception();
            }
            add_traceback(nogil_name.c_str());
            try {
                stored = std::make_exception_ptr(FetchedPythonError());
            } catch (...) {
                PyErr_Clear();  // as in run_handlers
                stored = std::current_exception();
            }
        }
        sweep.fail(stored);
        return -1;
    }
}

template <class I>
PyObject* marobe_multiresolution(FixedOut<float> data, Out<I> indices, Out<I> indptr,
                                 OrNone<FixedIn<uint32_t, 2>> neighbors,
                                 OrNone<FixedOut<uint32_t, 2>> final_communities,
                                 OrNone<FixedOut<uint32_t>> num_final_communities, OrNone<FixedIn<float>> resolutions,
                                 uint32_t min_cluster_size, uint64_t seed, uint32_t num_threads) {
    const Graph<I> graph = checked_graph(data, indices, indptr);
    check_table(neighbors, graph.num_nodes);
    const uint64_t num_resolutions = static_cast<uint64_t>(resolutions.size());
    if (num_resolutions > 0) {
        const int64_t rows = final_communities.given ? final_communities.view.rows() : 0;
        const int64_t cols = final_communities.given ? final_communities.view.cols() : 0;
        if (rows < static_cast<int64_t>(num_resolutions) || cols < static_cast<int64_t>(graph.num_nodes))
            raise_value_error("'final_communities' has shape (%lld, %lld), expected at least (%llu, %u): one row "
                              "of cells per resolution",
                              static_cast<long long>(rows), static_cast<long long>(cols),
                              static_cast<unsigned long long>(num_resolutions), graph.num_nodes);
        require_length("num_final_communities", num_final_communities.size(),
                       static_cast<int64_t>(num_resolutions));
    }
    const float* res = num_resolutions ? resolutions.view.data() : nullptr;
    std::vector<std::string> suffixes;
    for (uint64_t i = 0; i < num_resolutions; ++i)
        suffixes.push_back(" (resolution = " + float_repr(static_cast<double>(res[i])) + ")");
    const uint32_t* table = neighbors.given ? neighbors.view.data() : nullptr;
    const uint64_t k = neighbors.given ? static_cast<uint64_t>(neighbors.view.cols()) : 0;

    const bool main_thread = WakeupScope::current_is_main();
    WakeupScope scope(main_thread);
    const int read_fd = scope.read_fd();
    // A signal that came before the socket pair was installed left no byte on it: run its handler now.
    if (PyErr_CheckSignals() < 0) {
        FetchedPythonError interrupted;
        scope.restore();
        throw interrupted;
    }
    Sweep sweep;
    if (num_resolutions > 0) {
        GilRelease nogil;
        // More shares than resolutions would only add empty ones.
        const uint32_t shares =
            static_cast<uint32_t>(std::min<uint64_t>(resolve_default_threads(num_threads), num_resolutions));
        const int team = static_cast<int>(std::min(shares, available_cores()));
        std::atomic<int> workers_done{0};
#pragma omp parallel num_threads(team)
        {
            const uint32_t tid = static_cast<uint32_t>(omp_get_thread_num());
            const uint32_t step = static_cast<uint32_t>(omp_get_num_threads());
            const bool caller = tid == 0;  // the thread that made the call, which can run handlers
            for (uint32_t share = tid; share < shares; share += step) {
                const Block b = static_block(num_resolutions, shares, share);
                for (uint64_t i = b.begin; i < b.end; ++i) {
                    if (caller) {  // a signal that came during the previous resolution
                        std::exception_ptr e = run_handlers(read_fd);
                        if (e) sweep.fail(e);
                    }
                    if (sweep.stop.load(std::memory_order_acquire)) break;
                    uint32_t* row = final_communities.view.row(static_cast<int64_t>(i));
                    const int64_t r = marobe_nogil(graph, table, neighbors.given, k, row, res[i], suffixes[i],
                                                   min_cluster_size, seed, sweep, read_fd, caller);
                    if (r >= 0) num_final_communities.view[static_cast<int64_t>(i)] = static_cast<uint32_t>(r);
                }
            }
            if (!caller) {
                workers_done.fetch_add(1, std::memory_order_acq_rel);
            } else {
                // Done with its own resolutions, the caller waits for the others on the wake-up
                // socket, so that Ctrl-C still stops the sweep promptly; once stopped, the others
                // follow within a tick, so it looks for them more often.
                while (workers_done.load(std::memory_order_acquire) < static_cast<int>(step) - 1) {
                    pollfd p{read_fd, POLLIN, 0};
                    if (poll(&p, 1, sweep.stop.load(std::memory_order_acquire) ? 1 : 10) > 0) {
                        std::exception_ptr e = run_handlers(read_fd);
                        if (e) sweep.fail(e);
                    }
                }
            }
        }
    }
    scope.restore();
    if (sweep.first_error) std::rethrow_exception(sweep.first_error);
    return to_python(std::pair<bool, bool>(sweep.too_large.load() != 0, sweep.self_neighbors.load() != 0));
}

void exec_marobe(PyObject* m) {
    capi::Binder b(OLMAR_QUOTREL_MODULE);
    b.function(srand_ptr, "srand", capi::sig::srand);
    b.function(randint_ptr, "randint", capi::sig::randint);
    b.bind();
    bind_wakeup_names(m);
    nogil_name = std::string(module_full_name(m)) + ".marobe_nogil";
    add_generic<[]<class I>() { return &marobe<I>; }, IndexTypes>(
        m, "marobe",
        {"data", "indices", "indptr", "neighbors", "final_communities", "resolution", "min_cluster_size", "seed",
         "verbose"},
        {"indices"});
    add_generic<[]<class I>() { return &marobe_multiresolution<I>; }, IndexTypes>(
        m, "marobe_multiresolution",
        {"data", "indices", "indptr", "neighbors", "final_communities", "num_final_communities", "resolutions",
         "min_cluster_size", "seed", "num_threads"},
        {"indices"});
}

}  // namespace

}  // namespace olmar::marobe

OLMAR_MODULE(marobe, olmar::marobe::exec_marobe)
