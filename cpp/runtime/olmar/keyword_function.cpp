/*
 * Defines a Python callable type whose instances bind arguments by position and name to a fixed
 * parameter list, then pass the resulting array to a C++ body. add_keyword_function validates the
 * parameter defaults and takes ownership of them. It builds the object with __defaults__,
 * __kwdefaults__ and __annotations__ and adds it to a module. Each call goes through call, which
 * lets parse fill one slot per parameter from positionals, keywords and defaults, and turns any
 * failure into a Python error with a traceback entry. __signature__ is built from inspect on first
 * request and cached on the object.
 */
#include "olmar/keyword_function.hpp"

#include "olmar/callable_type.hpp"

#include <string>

#include <structmember.h>

#include "olmar/errors.hpp"
#include "olmar/module.hpp"

namespace olmar {

namespace {

// The C++ containers sit behind raw pointers because PyObject_New allocates without running
// constructors; dealloc deletes them.
struct KeywordFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    std::string* name;
    std::string* qualname;
    std::vector<PyObject*>* names;     // interned parameter names
    std::vector<PyObject*>* defaults;  // per parameter, nullptr when required (owned)
    std::vector<Param::Kind>* kinds;
    Py_ssize_t num_positional;         // positional-or-keyword parameters
    Py_ssize_t num_required;           // leading positional parameters without a default
    KeywordBody body;
    PyObject* annotations;             // dict
    PyObject* defaults_tuple;          // tuple or None
    PyObject* kwdefaults;              // dict or None
    PyObject* doc;                     // str or None
    PyObject* return_annotation;       // str or nullptr
    // This is an owned reference to the cached inspect.Signature, and it stays null until
    // get_signature succeeds.
    PyObject* signature;               // built on first request
};

// The argument-count message, worded as for a function with optional positional parameters.
void count_error(const KeywordFunction* f, Py_ssize_t given) {
    // With one required and three positional parameters, 4 given reads "takes at most 3 positional
    // arguments (4 given)" and 0 given reads "takes at least 1 positional argument (0 given)".
    const bool exact = f->num_required == f->num_positional;
    const bool too_few = given < f->num_required;
    const char* word = exact ? "exactly" : too_few ? "at least" : "at most";
    const Py_ssize_t expected = too_few ? f->num_required : f->num_positional;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->name->c_str(), word,
                 expected, expected == 1 ? "" : "s", given);
}

bool parse(const KeywordFunction* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(f->names->size());
    if (nargs > f->num_positional) {
        count_error(f, nargs);
        return false;
    }
    // Slots hold borrowed references. Positional arguments fill the first nargs slots, and the
    // rest start null so the later passes can see what is still missing.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->name->c_str());
            return false;
        }
        Py_ssize_t found = -1;
        // Interned parameter names match most keyword strings by identity; the value comparison
        // below is only the fallback.
        for (Py_ssize_t i = 0; i < n && found < 0; ++i)
            if ((*f->names)[i] == key) found = i;
        for (Py_ssize_t i = 0; i < n && found < 0; ++i) {
            int eq = PyUnicode_Compare((*f->names)[i], key);
            if (eq == -1 && PyErr_Occurred()) return false;
            if (eq == 0) found = i;
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->name->c_str(), key);
            return false;
        }
        // A slot already filled by a positional argument or an earlier keyword means the same
        // parameter was given twice.
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->name->c_str(), key);
            return false;
        }
        // Keyword values follow the positional ones in the vectorcall array, in kwnames order.
        out[found] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        // Defaults are filled last, so an explicit argument always wins. They stay owned by the
        // object and are only lent to the body.
        if ((*f->defaults)[i]) {
            out[i] = (*f->defaults)[i];
        } else if ((*f->kinds)[i] == Param::positional) {
            // A missing positional parameter reports its own index as the number given.
            count_error(f, i);
            return false;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", f->name->c_str(), (*f->names)[i]);
            return false;
        }
    }
    return true;
}

PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<KeywordFunction*>(callable);
    // There is one slot per parameter, whatever was passed; on success parse leaves each filled
    // with a borrowed reference.
    std::vector<PyObject*> parsed(f->names->size());
    if (!parse(f, args, PyVectorcall_NARGS(nargsf), kwnames, parsed.data())) {
        // parse has already set the TypeError, so only the traceback entry is added.
        add_traceback(f->qualname->c_str());
        return nullptr;
    }
    try {
        PyObject* r = f->body(parsed.data());
        // A null result means the body left a Python exception set. Throwing PythonError routes it
        // through the same handler, where it stands.
        if (!r) throw PythonError();
        return r;
    } catch (...) {
        set_python_error_from_current_exception();
        add_traceback(f->qualname->c_str());
        return nullptr;
    }
}

PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

KeywordFunction* self_of(PyObject* o) { return reinterpret_cast<KeywordFunction*>(o); }

PyObject* get_name(PyObject* o, void*) { return PyUnicode_FromString(self_of(o)->name->c_str()); }
PyObject* get_module(PyObject* o, void*) {
    const std::string& q = *self_of(o)->qualname;
    // Takes everything before the last dot of the qualified name: module pkg.mod and name f give
    // qualname pkg.mod.f and __module__ pkg.mod.
    return PyUnicode_FromStringAndSize(q.data(), static_cast<Py_ssize_t>(q.rfind('.')));
}
PyObject* get_doc(PyObject* o, void*) { return new_ref(self_of(o)->doc); }
PyObject* get_annotations(PyObject* o, void*) { return new_ref(self_of(o)->annotations); }
PyObject* get_defaults(PyObject* o, void*) { return new_ref(self_of(o)->defaults_tuple); }
PyObject* get_kwdefaults(PyObject* o, void*) { return new_ref(self_of(o)->kwdefaults); }

// inspect.Signature of the parameter list, built once.
PyObject* get_signature(PyObject* o, void*) {
    KeywordFunction* f = self_of(o);
    // Later requests get the cached object. Building is repeated only until one attempt succeeds.
    if (f->signature) return new_ref(f->signature);
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* parameter = PyObject_GetAttrString(inspect, "Parameter");
    PyObject* signature_type = PyObject_GetAttrString(inspect, "Signature");
    Py_DECREF(inspect);
    PyObject* params = PyList_New(0);
    PyObject* result = nullptr;
    // Every failure from here jumps to done with the Python error set and result null, releasing
    // what was acquired.
    if (!parameter || !signature_type || !params) goto done;
    for (size_t i = 0; i < f->names->size(); ++i) {
        const char* kind_name = (*f->kinds)[i] == Param::positional ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY";
        PyObject* kind = PyObject_GetAttrString(parameter, kind_name);
        if (!kind) goto done;
        PyObject* kw = PyDict_New();
        PyObject* pargs = kw ? PyTuple_Pack(2, (*f->names)[i], kind) : nullptr;
        Py_DECREF(kind);
        bool ok = pargs != nullptr;
        // Only parameters with a default pass default=, and only annotated ones pass annotation=,
        // so inspect shows the others as having none.
        if (ok && (*f->defaults)[i]) ok = PyDict_SetItemString(kw, "default", (*f->defaults)[i]) == 0;
        if (ok) {
            PyObject* ann = PyDict_GetItemWithError(f->annotations, (*f->names)[i]);
            if (!ann && PyErr_Occurred()) ok = false;
            else if (ann) ok = PyDict_SetItemString(kw, "annotation", ann) == 0;
        }
        PyObject* p = ok ? PyObject_Call(parameter, pargs, kw) : nullptr;
        Py_XDECREF(kw);
        Py_XDECREF(pargs);
        if (!p) goto done;
        int appended = PyList_Append(params, p);
        Py_DECREF(p);
        if (appended < 0) goto done;
    }
    {
        PyObject* kw = PyDict_New();
        PyObject* sargs = kw ? PyTuple_Pack(1, params) : nullptr;
        bool ok = sargs != nullptr;
        if (ok && f->return_annotation)
            ok = PyDict_SetItemString(kw, "return_annotation", f->return_annotation) == 0;
        // Calls inspect.Signature(params, return_annotation=...) with the list just built.
        if (ok) result = PyObject_Call(signature_type, sargs, kw);
        Py_XDECREF(kw);
        Py_XDECREF(sargs);
    }
    // The object keeps its own reference for the cache, and result goes to the caller.
    if (result) f->signature = new_ref(result);
done:
    Py_XDECREF(parameter);
    Py_XDECREF(signature_type);
    Py_XDECREF(params);
    return result;
}

PyObject* repr(PyObject* o) { return PyUnicode_FromFormat("<function %s>", self_of(o)->qualname->c_str()); }

// Releases what add_keyword_function set up. Fields that may still be null on an early failure are
// released with XDECREF.
void dealloc(PyObject* o) {
    KeywordFunction* f = self_of(o);
    for (PyObject* d : *f->defaults) Py_XDECREF(d);
    for (PyObject* s : *f->names) Py_XDECREF(s);
    delete f->defaults;
    delete f->names;
    delete f->kinds;
    delete f->name;
    delete f->qualname;
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->defaults_tuple);
    Py_XDECREF(f->kwdefaults);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->return_annotation);
    Py_XDECREF(f->signature);
    // The type is read before the memory is freed, and the reference the instance held on it is
    // dropped last.
    PyTypeObject* type = Py_TYPE(o);
    PyObject_Free(o);
    Py_DECREF(type);
}

// All attributes are read-only with no setters, and __qualname__ returns the bare name just as
// __name__ does.
PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    // The type is created on first use and cached for the process; a failed creation leaves null
    // and is retried on the next call.
    static PyTypeObject* type = nullptr;
    if (!type)
        type = make_callable_type("olmar.keyword_function", sizeof(KeywordFunction),
                                  offsetof(KeywordFunction, vectorcall),
                                  getset, repr, dealloc);
    return type;
}

}  // namespace

void add_keyword_function(PyObject* module, const char* name, std::vector<Param> params,
                          const char* return_annotation, KeywordBody body, const char* doc) {
    // The defaults are ours from here on, also when this throws.
    struct Owned {
        std::vector<Param>& p;
        bool released = false;
        // Until released is set, any throw drops each default so the caller's new references do
        // not leak.
        ~Owned() {
            if (!released)
                for (Param& q : p) Py_XDECREF(q.default_value);
        }
    } owned{params};
    bool optional_seen = false;
    for (const Param& p : params) {
        // A null default with an error pending means building that default failed; a null default
        // alone means the parameter is required.
        if (!p.default_value && PyErr_Occurred()) throw PythonError();  // a default failed to build
        if (p.kind != Param::positional) continue;
        // Keyword-only parameters are skipped, so only positional ones must list required before
        // optional; (a=1, b) raises SystemError.
        if (!p.default_value && optional_seen)
            raise(PyExc_SystemError, "%s: required parameter %s follows optional ones", name, p.name);
        optional_seen = optional_seen || p.default_value;
    }
    PyTypeObject* type = function_type();
    if (!type) throw PythonError();
    auto* f = PyObject_New(KeywordFunction, type);
    if (!f) throw PythonError();
    f->vectorcall = call;
    f->name = new std::string(name);
    f->qualname = new std::string(std::string(module_full_name(module)) + "." + name);
    f->names = new std::vector<PyObject*>();
    f->defaults = new std::vector<PyObject*>();
    f->kinds = new std::vector<Param::Kind>();
    f->num_positional = 0;
    f->num_required = 0;
    f->body = body;
    f->annotations = PyDict_New();
    f->defaults_tuple = nullptr;
    f->kwdefaults = nullptr;
    f->doc = doc ? PyUnicode_FromString(doc) : new_ref(Py_None);
    f->return_annotation = nullptr;
    f->signature = nullptr;
    // From here the defaults move into f->defaults, and dealloc, reached through fail, releases
    // them.
    owned.released = true;
    PyObject* fobj = reinterpret_cast<PyObject*>(f);
    // Dropping fobj runs dealloc on the partly built object, then the pending error propagates.
    auto fail = [&]() {
        Py_DECREF(fobj);
        throw PythonError();
    };
    for (const Param& p : params) {
        // The default is stored before the name is interned, so a failing intern still leaves it
        // for dealloc to release.
        f->defaults->push_back(p.default_value);  // the object now owns it
        f->kinds->push_back(p.kind);
        PyObject* s = PyUnicode_InternFromString(p.name);
        f->names->push_back(s);
        // The null is kept in names, where dealloc's XDECREF skips it.
        if (!s) fail();
        if (p.kind == Param::positional) {
            ++f->num_positional;
            if (!p.default_value) ++f->num_required;
        }
    }
    // These are checked only after the loop, so the defaults are already in f when fail runs
    // dealloc.
    if (!f->annotations || !f->doc) fail();
    PyObject* defaults = PyList_New(0);
    PyObject* kwdefaults = PyDict_New();
    if (!defaults || !kwdefaults) {
        Py_XDECREF(defaults);
        Py_XDECREF(kwdefaults);
        fail();
    }
    bool ok = true;
    for (size_t i = 0; i < params.size() && ok; ++i) {
        const Param& p = params[i];
        if (p.annotation) {
            PyObject* a = PyUnicode_FromString(p.annotation);
            ok = a && PyDict_SetItem(f->annotations, (*f->names)[i], a) == 0;
            Py_XDECREF(a);
        }
        if (ok && p.default_value) {
            // Positional defaults go into __defaults__ in declaration order, and keyword-only ones
            // go into __kwdefaults__ under their interned name.
            if (p.kind == Param::positional) ok = PyList_Append(defaults, p.default_value) == 0;
            else ok = PyDict_SetItem(kwdefaults, (*f->names)[i], p.default_value) == 0;
        }
    }
    if (ok && return_annotation) {
        f->return_annotation = PyUnicode_FromString(return_annotation);
        // The return annotation is also stored under "return" in __annotations__, where inspect
        // and Python functions keep it.
        ok = f->return_annotation && PyDict_SetItemString(f->annotations, "return", f->return_annotation) == 0;
    }
    if (ok) {
        // Empty collections become None, as for a plain function with no defaults.
        f->defaults_tuple = PyList_GET_SIZE(defaults) ? PyList_AsTuple(defaults) : new_ref(Py_None);
        f->kwdefaults = PyDict_GET_SIZE(kwdefaults) ? new_ref(kwdefaults) : new_ref(Py_None);
        ok = f->defaults_tuple != nullptr;
    }
    Py_DECREF(defaults);
    Py_DECREF(kwdefaults);
    if (!ok) fail();
    // PyModule_AddObject takes the reference only on success, so on failure fobj is still dropped
    // through fail.
    if (PyModule_AddObject(module, name, fobj) < 0) fail();
}

}  // namespace olmar
