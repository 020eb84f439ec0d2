#include "olmar/wakeup.hpp"

#include "olmar/errors.hpp"
#include "olmar/module.hpp"

namespace olmar {

namespace {
PyObject* import_attr(const char* module, const char* name) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) throw PythonError();
    PyObject* a = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    if (!a) throw PythonError();
    return a;
}

// A name the module bound at import (`set_wakeup_fd`, `socketpair`), looked up among its globals at
// call time; a module that did not bind it imports it from `module`.
PyObject* bound_or_imported(const char* global, const char* module) {
    if (PyObject* value = module_global(global)) return value;
    return import_attr(module, global);
}

// threading.<name>, through the module's global `threading` where it has one.
PyObject* threading_attr(const char* name) {
    PyObject* threading = module_global("threading");
    if (!threading) return import_attr("threading", name);
    PyObject* a = PyObject_GetAttrString(threading, name);
    Py_DECREF(threading);
    if (!a) throw PythonError();
    return a;
}

PyObject* call_method(PyObject* obj, const char* name, PyObject* arg = nullptr) {
    PyObject* r = arg ? PyObject_CallMethod(obj, name, "O", arg) : PyObject_CallMethod(obj, name, nullptr);
    if (!r) throw PythonError();
    return r;
}

int call_set_wakeup_fd(long fd) {
    PyObject* f = bound_or_imported("set_wakeup_fd", "signal");
    PyObject* r = PyObject_CallFunction(f, "l", fd);
    Py_DECREF(f);
    if (!r) throw PythonError();
    long old = PyLong_AsLong(r);
    Py_DECREF(r);
    if (old == -1 && PyErr_Occurred()) throw PythonError();
    return static_cast<int>(old);
}
}  // namespace

bool WakeupScope::current_is_main() {
    PyObject* current = threading_attr("current_thread");
    PyObject* main = nullptr;
    try {
        main = threading_attr("main_thread");
    } catch (...) {
        Py_DECREF(current);
        throw;
    }
    PyObject* a = PyObject_CallNoArgs(current);
    PyObject* b = a ? PyObject_CallNoArgs(main) : nullptr;
    Py_DECREF(current);
    Py_DECREF(main);
    bool same = a && b && a == b;
    Py_XDECREF(a);
    Py_XDECREF(b);
    if (PyErr_Occurred()) throw PythonError();
    return same;
}

WakeupScope::WakeupScope(bool main_thread) : main_thread_(false) {
    try {
        open(main_thread);
    } catch (...) {
        // A constructor that throws gets no destructor: drop the sockets here (closing them).
        Py_CLEAR(reader_);
        Py_CLEAR(writer_);
        throw;
    }
}

void WakeupScope::open(bool main_thread) {
    PyObject* socketpair = bound_or_imported("socketpair", "socket");
    PyObject* pair = PyObject_CallNoArgs(socketpair);
    Py_DECREF(socketpair);
    if (!pair) throw PythonError();
    PyObject* items = PySequence_Fast(pair, "socketpair() must return a pair");
    Py_DECREF(pair);
    if (!items) throw PythonError();
    if (PySequence_Fast_GET_SIZE(items) != 2) {
        Py_DECREF(items);
        raise_value_error("socketpair() returned %zd objects, expected 2", PySequence_Fast_GET_SIZE(items));
    }
    reader_ = PySequence_Fast_GET_ITEM(items, 0);
    writer_ = PySequence_Fast_GET_ITEM(items, 1);
    Py_INCREF(reader_);
    Py_INCREF(writer_);
    Py_DECREF(items);
    Py_DECREF(call_method(reader_, "setblocking", Py_False));
    Py_DECREF(call_method(writer_, "setblocking", Py_False));
    PyObject* rfd = call_method(reader_, "fileno");
    read_fd_ = static_cast<int>(PyLong_AsLong(rfd));
    Py_DECREF(rfd);
    if (main_thread) {
        PyObject* wfd = call_method(writer_, "fileno");
        long fd = PyLong_AsLong(wfd);
        Py_DECREF(wfd);
        if (fd == -1 && PyErr_Occurred()) throw PythonError();
        old_fd_ = call_set_wakeup_fd(fd);
        main_thread_ = true;  // only now is there a descriptor to put back
    }
}

void WakeupScope::restore() {
    if (main_thread_) {
        main_thread_ = false;  // restored once, even if closing fails later
        call_set_wakeup_fd(old_fd_);
    }
    if (reader_) {
        PyObject* r = reader_;
        reader_ = nullptr;
        PyObject* res = PyObject_CallMethod(r, "close", nullptr);
        Py_DECREF(r);
        if (!res) throw PythonError();
        Py_DECREF(res);
    }
    if (writer_) {
        PyObject* w = writer_;
        writer_ = nullptr;
        PyObject* res = PyObject_CallMethod(w, "close", nullptr);
        Py_DECREF(w);
        if (!res) throw PythonError();
        Py_DECREF(res);
    }
}

WakeupScope::~WakeupScope() {
    // Reached on error paths: put the old descriptor back and drop the sockets (which closes them),
    // keeping whatever exception is already on its way.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (main_thread_) {
        try {
            call_set_wakeup_fd(old_fd_);
        } catch (...) {
            PyErr_Clear();
        }
    }
    Py_XDECREF(reader_);
    Py_XDECREF(writer_);
    PyErr_Restore(t, v, tb);
}

}  // namespace olmar
