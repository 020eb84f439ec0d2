/*
 * Multi-phase initialisation for one extension module per process, with its state kept in
 * file-level globals. make_module_def must run first: it records the names and the body and fills
 * the definition whose slots point at module_create and module_exec. module_create pins the
 * process to the first interpreter, hands back the existing module if there is one, or builds a
 * new one from the import spec. module_exec registers that module, runs the body and, on any
 * exception, turns it into a Python error with an "init <full name>" traceback entry and forgets
 * the module.
 */
#include "olmar/module.hpp"

#include <cstdio>
#include <string>

#include "olmar/errors.hpp"

namespace olmar {

namespace {

std::string g_short_name;
std::string g_full_name;
ModuleBody g_body = nullptr;
PyObject* g_module = nullptr;  // the module object once created; one per process
// -1 until the first create; then the ID of the only interpreter allowed to load the module.
int64_t g_interpreter = -1;
PyModuleDef g_def;

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = current;
    } else if (current != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // A repeated create returns the same object with a new reference, so module_exec sees it again
    // and returns 0 at once.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    static const char* copies[][2] = {
        {"loader", "__loader__"}, {"origin", "__file__"}, {"parent", "__package__"},
        {"submodule_search_locations", "__path__"}};
    for (auto& c : copies) {
        PyObject* v = PyObject_GetAttrString(spec, c[0]);
        if (!v) {
            PyErr_Clear();
            continue;
        }
        // Attributes that are None are skipped: for example `parent` of a top-level module, or
        // `submodule_search_locations` of a non-package.
        if (v != Py_None && PyDict_SetItemString(dict, c[1], v) < 0) {
            Py_DECREF(v);
            Py_DECREF(module);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return module;
}

void warn_on_version_mismatch() {
    int major = 0, minor = 0;
    // Reads the leading "major.minor" of the runtime version, e.g. "3.12.1 (...)" gives 3 and 12;
    // if parsing fails both stay 0 and the warning is issued.
    std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    if (PyErr_WarnFormat(nullptr, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, g_full_name.c_str(), "does not match", major,
                         minor) < 0)
        throw PythonError();
}

int module_exec(PyObject* module) {
    if (g_module) {
        // Any other module object after a successful exec means a second initialisation, which is
        // refused.
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_short_name.c_str());
        return -1;
    }
    Py_INCREF(module);
    g_module = module;
    try {
        warn_on_version_mismatch();
        PyObject* modules = PyImport_GetModuleDict();
        // Registers the module under its dotted name only when that key is still absent from
        // sys.modules.
        if (!PyDict_GetItemString(modules, g_full_name.c_str()) && PyDict_SetItemString(modules, g_full_name.c_str(), module) < 0) throw PythonError();
        PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
        if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins) < 0) throw PythonError();
        g_body(module);
        PyObject* test = PyDict_New();
        if (!test || PyModule_AddObject(module, "__test__", test) < 0) {
            Py_XDECREF(test);
            throw PythonError();
        }
    } catch (...) {
        set_python_error_from_current_exception();
        std::string entry = "init " + g_full_name;
        if (PyErr_Occurred()) add_traceback(entry.c_str());
        else PyErr_SetString(PyExc_ImportError, entry.c_str());
        // Drops the stored reference and resets the global, so a later import starts from a fresh
        // create.
        Py_CLEAR(g_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef* make_module_def(const char* short_name, ModuleBody body) {
    g_short_name = short_name;
    // For short name "quotrel" and level x86_64_v3 this gives "olmar.x86_64_v3.quotrel".
    g_full_name = std::string("olmar.") + OLMAR_LEVEL + "." + short_name;
    g_body = body;
    g_def = PyModuleDef{PyModuleDef_HEAD_INIT, g_short_name.c_str(), nullptr, 0, nullptr, g_slots,
                        nullptr, nullptr, nullptr};
    return &g_def;
}

const char* module_full_name(PyObject*) { return g_full_name.c_str(); }

void bind_import(PyObject* target, const char* module, const char* attr, const char* as) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) throw PythonError();
    PyObject* value = mod;
    if (attr) {
        value = PyObject_GetAttrString(mod, attr);
        Py_DECREF(mod);
        if (!value) throw PythonError();
    }
    // PyModule_AddObject steals the reference only on success, so the failure path releases it
    // here; with no `attr` the reference passed on is the imported module's own.
    if (PyModule_AddObject(target, as, value) < 0) {
        Py_DECREF(value);
        throw PythonError();
    }
}

PyObject* module_global(const char* name) {
    if (!g_module) return nullptr;
    PyObject* dict = PyModule_GetDict(g_module);  // borrowed
    // PyDict_GetItemString returns a borrowed reference or nullptr without setting an error; the
    // increment turns a found value into a new reference.
    PyObject* value = PyDict_GetItemString(dict, name);
    Py_XINCREF(value);
    return value;
}

void bind_wakeup_names(PyObject* target) {
    bind_import(target, "threading", nullptr, "threading");
    bind_import(target, "signal", "set_wakeup_fd", "set_wakeup_fd");
    bind_import(target, "socket", "socketpair", "socketpair");
}

}  // namespace olmar
