/*
 * Publishes and looks up C function pointers through a module's __pyx_capi__ dict of capsules,
 * each capsule named by its signature text. Exporters add capsules, creating the dict on first
 * use; importers fetch the dict, and read_capsule compares a capsule's name with the expected
 * signature before handing out its pointer. Binder::bind runs two lookup passes over its declared
 * entries.
 */
#include "olmar/capi.hpp"

#include <cstring>

#include "olmar/errors.hpp"

namespace olmar::capi {

void export_function(PyObject* module, const char* key, void* fn, const char* signature) {
    PyObject* table = PyObject_GetAttrString(module, "__pyx_capi__");
    // A missing attribute means nothing was exported yet: the AttributeError is cleared and an
    // empty table is attached.
    if (!table) {
        PyErr_Clear();
        table = PyDict_New();
        if (!table) throw PythonError();
        if (PyObject_SetAttrString(module, "__pyx_capi__", table) < 0) {
            Py_DECREF(table);
            throw PythonError();
        }
    }
    PyObject* capsule = PyCapsule_New(fn, signature, nullptr);
    int rc = capsule ? PyDict_SetItemString(table, key, capsule) : -1;
    // The dict holds its own reference to a stored capsule, so ours is released whether or not the
    // store succeeded.
    Py_XDECREF(capsule);
    Py_DECREF(table);
    if (rc < 0) throw PythonError();
}

void export_variant(PyObject* module, VariantKeys keys, void* fn, const char* signature) {
    export_function(module, keys.position, fn, signature);
    export_function(module, keys.declared, fn, signature);
}

PyObject* import_capsule_table(const char* module_name) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) throw PythonError();
    PyObject* table = PyObject_GetAttrString(module, "__pyx_capi__");
    Py_DECREF(module);
    if (!table) throw PythonError();
    return table;
}

bool read_capsule(PyObject* table, const char* module_name, const char* key, const char* signature, void** out,
                  bool optional) {
    // Borrowed reference; a missing key returns null without setting an error.
    PyObject* capsule = PyDict_GetItemString(table, key);
    if (!capsule) {
        if (optional) return false;
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, "function", key);
        throw PythonError();
    }
    // A capsule that is not valid under its own name counts as unnamed and is reported as a
    // signature mismatch with an empty "got".
    const char* name = PyCapsule_IsValid(capsule, PyCapsule_GetName(capsule)) ? PyCapsule_GetName(capsule) : nullptr;
    if (!name || std::strcmp(name, signature) != 0) {
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module_name, key, signature, name ? name : "");
        throw PythonError();
    }
    void* p = PyCapsule_GetPointer(capsule, name);
    if (!p) throw PythonError();
    *out = p;
    return true;
}

void Binder::bind() {
    // bound[i] records which entries pass one resolved by declared key, so pass two looks up only
    // the rest, by position key or plain name, where absence is an error.
    std::vector<bool> bound(entries_.size(), false);
    PyObject* table = import_capsule_table(module_name_);
    try {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].declared_key)
                bound[i] = read_capsule(table, module_name_, entries_[i].declared_key, entries_[i].signature,
                                        entries_[i].slot, true);
    } catch (...) {
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
    table = import_capsule_table(module_name_);
    try {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (!bound[i])
                read_capsule(table, module_name_, entries_[i].key, entries_[i].signature, entries_[i].slot, false);
    } catch (...) {
        Py_DECREF(table);
        throw;
    }
    Py_DECREF(table);
}

}  // namespace olmar::capi
