// Signal wake-up scaffolding around a long parallel loop that runs without the interpreter lock.
//
// While the loop runs, the byte the interpreter's C signal handler writes for a signal goes to a
// socket pair of this call instead of a descriptor installed earlier (an event loop's self-pipe);
// afterwards the earlier descriptor is put back and the pair closed. Handlers run after the call.
//
//   WakeupScope::Thread main = WakeupScope::current_is_main();   // once, early in the call
//   ... allocate the result ...
//   WakeupScope scope(main);     // socketpair, non-blocking, set_wakeup_fd on the main thread
//   { GilRelease g; loop(); }
//   scope.restore();             // set_wakeup_fd(old) and close both sockets; may throw
#pragma once
#include <Python.h>

namespace olmar {

class WakeupScope {
public:
    // True when the calling Python thread is the interpreter's main thread.
    static bool current_is_main();

    explicit WakeupScope(bool main_thread);
    ~WakeupScope();  // releases the sockets if restore() was not reached (closing them)
    WakeupScope(const WakeupScope&) = delete;
    WakeupScope& operator=(const WakeupScope&) = delete;

    // Puts the previous descriptor back (main thread only), then closes the read and write ends.
    void restore();
    // Descriptor of the read end, for loops that poll it.
    int read_fd() const { return read_fd_; }

private:
    void open(bool main_thread);

    bool main_thread_;
    PyObject* reader_ = nullptr;
    PyObject* writer_ = nullptr;
    int old_fd_ = -1;
    int read_fd_ = -1;
};

}  // namespace olmar
