/*
 * Binds C functions to Python callables and checks their arguments. parse_arguments matches
 * vectorcall positional and keyword arguments to the names held in a FunctionInfo. check_overlaps
 * rejects writable buffers that share memory with other arguments, except for declared in-place
 * pairs. BoundFunction is a plain callable that carries its FunctionInfo and introspection data.
 * FusedFunction inspects the element type of its deciding arguments, from a NumPy dtype or the
 * buffer protocol, under the module-wide dispatch_rule. It then picks one registered variant,
 * caches the choice when there are several deciders, and forwards the unchanged call to that
 * variant.
 */
#include "olmar/binding.hpp"

#include <cstring>
#include <unordered_map>

#include <structmember.h>

#include "olmar/callable_type.hpp"
#include "olmar/module.hpp"

namespace olmar {

// Codes 0 to 5 are the same codes that code_of_kind produces, so ('i', 4) is 0 and named "int";
// any other code gives "?".
const char* type_code_name(int code) {
    static const char* names[] = {"int", "unsigned int", "long long", "unsigned long long", "float", "double"};
    return code >= 0 && code < 6 ? names[code] : "?";
}

// Returns false with a TypeError set, or true with out[0..n) all filled. Positional values come
// first, then each keyword is placed at its named slot. A keyword whose slot is already filled,
// positionally or by an earlier keyword, is an error. With n=3, nargs=1 and a keyword for slot 2
// only, slot 1 stays empty and the report reads "takes exactly 3 positional arguments (1 given)".
bool parse_arguments(const FunctionInfo& info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(info.arg_names.size());
    // The message always says "exactly" because no argument has a default here; `given` is the
    // caller's count or the index of the first missing slot.
    auto count_error = [&](Py_ssize_t given) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     info.name.c_str(), "exactly", n, n == 1 ? "" : "s", given);
        return false;
    };
    if (nargs > n) return count_error(nargs);
    // nullptr marks a slot not yet filled; the duplicate check and the final missing check both
    // rely on it.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", info.name.c_str());
                return false;
            }
            Py_ssize_t found = -1;
            // Identity test against the interned name objects first; a keyword built at run time
            // that is equal but not identical falls through to the comparison loop.
            for (Py_ssize_t i = 0; i < n && found < 0; ++i)
                if (info.arg_name_objects[i] == key) found = i;
            for (Py_ssize_t i = 0; i < n && found < 0; ++i) {
                int eq = PyUnicode_Compare(info.arg_name_objects[i], key);
                // PyUnicode_Compare returns -1 both for "less" and for failure, so only -1
                // together with a pending error stops the call.
                if (eq == -1 && PyErr_Occurred()) return false;
                if (eq == 0) found = i;
            }
            if (found < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", info.name.c_str(), key);
                return false;
            }
            if (found < nargs || out[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             info.name.c_str(), key);
                return false;
            }
            // In a vectorcall the keyword values follow the nargs positional values, in kwnames
            // order.
            out[found] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = nargs; i < n; ++i)
        if (!out[i]) return count_error(i);
    return true;
}

// Builds a process-lifetime record of the function's name, qualified name and argument names. The
// names are interned so that parse_arguments and locate can match keywords by identity. Each
// in-place pair of argument names becomes a pair of positions in shared_memory, which
// check_overlaps reads to let those two arguments cover exactly the same memory.
const FunctionInfo* new_function_info(PyObject* module, const char* name, std::vector<const char*> arg_names,
                                      const InPlace& in_place) {
    auto* info = new FunctionInfo;  // lives as long as the process, as the module does
    info->name = name;
    info->qualname = std::string(module_full_name(module)) + "." + name;
    for (const char* a : arg_names) {
        info->arg_names.emplace_back(a);
        PyObject* s = PyUnicode_InternFromString(a);
        // On a failed intern the Python error is already set, and PythonError carries it up to the
        // caller.
        if (!s) throw PythonError();
        info->arg_name_objects.push_back(s);
    }
    auto position = [&](const char* a) {
        for (size_t p = 0; p < info->arg_names.size(); ++p)
            if (info->arg_names[p] == a) return static_cast<int>(p);
        raise(PyExc_SystemError, "%s: no argument named %s", name, a);
    };
    for (const auto& [a, b] : in_place) info->shared_memory.emplace_back(position(a), position(b));
    return info;
}

// Each writable, non-empty span is tested against every other non-empty span as half-open ranges.
// Spans [0,16) and [8,24) overlap because 0 < 24 and 8 < 16. An overlap is allowed only for
// identical ranges whose positions are listed in shared_memory in either order; a partial overlap
// is always reported.
void check_overlaps(const FunctionInfo& info, const ArgSpan* spans, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const ArgSpan& w = spans[i];
        if (!w.writable || w.begin == w.end) continue;
        for (size_t j = 0; j < n; ++j) {
            const ArgSpan& o = spans[j];
            if (j == i || o.begin == o.end || !(w.begin < o.end && o.begin < w.end)) continue;
            // Two writable spans would otherwise be tested twice, once from each index, so each
            // such pair is tested only from its smaller index.
            if (o.writable && j < i) continue;  // that pair was met from j's side
            bool allowed = false;
            if (w.begin == o.begin && w.end == o.end)
                for (const auto& [a, b] : info.shared_memory)
                    if ((a == static_cast<int>(i) && b == static_cast<int>(j)) ||
                        (a == static_cast<int>(j) && b == static_cast<int>(i)))
                        allowed = true;
            if (!allowed)
                raise_value_error("Argument '%.200s' overlaps argument '%.200s' in memory",
                                  info.arg_names[i].c_str(), info.arg_names[j].c_str());
        }
    }
}

// Same test for spans that carry their own names, with no in-place exceptions: any overlap
// involving a writable span is reported.
void check_named_overlaps(const std::vector<NamedSpan>& spans) {
    for (size_t i = 0; i < spans.size(); ++i) {
        const ArgSpan& w = spans[i].span;
        if (!w.writable || w.begin == w.end) continue;
        for (size_t j = 0; j < spans.size(); ++j) {
            const ArgSpan& o = spans[j].span;
            if (j == i || o.begin == o.end || !(w.begin < o.end && o.begin < w.end)) continue;
            if (o.writable && j < i) continue;  // that pair was met from j's side
            raise_value_error("Argument '%.200s' overlaps argument '%.200s' in memory", spans[i].name.c_str(),
                              spans[j].name.c_str());
        }
    }
}

namespace {
// Module-wide rule read by element_type_name on every dispatch; set_dispatch_rule changes how
// later calls classify their arguments.
DispatchRule dispatch_rule = DispatchRule::exact_names;
}
void set_dispatch_rule(DispatchRule rule) { dispatch_rule = rule; }

// A bound function (plain, or one variant of a type-generic function): a callable whose
// vectorcall is the function's trampoline and which carries the function's FunctionInfo.
namespace {

// The vectorcall slot's offset is handed to make_callable_type, so a call on the object goes
// straight to the trampoline. The four PyObject fields are owned and released in bound_dealloc;
// info is shared and never freed by this object.
struct BoundFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionInfo* info;
    PyObject* name;       // str: the plain name, or the variant's name
    PyObject* module;     // str: the module's full name
    PyObject* arguments;  // tuple of (name, declared C type or None) per argument
    PyObject* returns;    // str, or None when not known
};

PyObject* bound_get_name(PyObject* o, void*) {
    PyObject* n = reinterpret_cast<BoundFunction*>(o)->name;
    Py_INCREF(n);
    return n;
}
PyObject* bound_get_module(PyObject* o, void*) {
    PyObject* n = reinterpret_cast<BoundFunction*>(o)->module;
    Py_INCREF(n);
    return n;
}
// These functions expose no docstring, so __doc__ is None.
PyObject* bound_get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* bound_get_returns(PyObject* o, void*) {
    PyObject* r = reinterpret_cast<BoundFunction*>(o)->returns;
    Py_INCREF(r);
    return r;
}
PyObject* bound_get_arguments(PyObject* o, void*) {
    PyObject* a = reinterpret_cast<BoundFunction*>(o)->arguments;
    Py_INCREF(a);
    return a;
}
PyObject* bound_repr(PyObject* o) {
    return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<BoundFunction*>(o)->name);
}
// The type is read before tp_free, because o must not be touched afterwards. The type's reference
// is then dropped, since each instance holds one.
void bound_dealloc(PyObject* o) {
    auto* f = reinterpret_cast<BoundFunction*>(o);
    Py_XDECREF(f->name);
    Py_XDECREF(f->module);
    Py_XDECREF(f->arguments);
    Py_XDECREF(f->returns);
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

PyGetSetDef bound_getset[] = {
    {"__name__", bound_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", bound_get_name, nullptr, nullptr, nullptr},
    {"__module__", bound_get_module, nullptr, nullptr, nullptr},
    {"__doc__", bound_get_doc, nullptr, nullptr, nullptr},
    {"__arguments__", bound_get_arguments, nullptr, "(name, declared C type) of each argument, in order", nullptr},
    {"__returns__", bound_get_returns, nullptr, "what a call returns", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is created on the first request and kept. If creation fails, nullptr is returned and a
// later call tries again.
PyTypeObject* bound_type() {
    static PyTypeObject* type = nullptr;
    if (!type)
        type = make_callable_type("olmar.function", sizeof(BoundFunction),
                                  offsetof(BoundFunction, vectorcall),
                                  bound_getset, bound_repr, bound_dealloc);
    return type;
}

}  // namespace

const FunctionInfo* function_info(PyObject* self) { return reinterpret_cast<BoundFunction*>(self)->info; }

// Builds the callable's introspection data. arguments holds (name, C type) pairs when arg_types
// gives one type per argument, and (name, None) pairs otherwise. Each later step runs only if the
// one before it succeeded; on any failure, whatever was already made is released and nullptr is
// returned with the Python error set. On success the new object owns all four references.
PyObject* make_function(PyObject* module, const char* ml_name, vectorcallfunc call, const FunctionInfo* info,
                        const std::vector<std::string>& arg_types, const char* returns) {
    PyTypeObject* type = bound_type();
    if (!type) return nullptr;
    const Py_ssize_t n = static_cast<Py_ssize_t>(info->arg_names.size());
    PyObject* arguments = PyTuple_New(n);
    if (!arguments) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = arg_types.size() == info->arg_names.size()
                             ? Py_BuildValue("(ss)", info->arg_names[i].c_str(), arg_types[i].c_str())
                             : Py_BuildValue("(sO)", info->arg_names[i].c_str(), Py_None);
        if (!item) {
            Py_DECREF(arguments);
            return nullptr;
        }
        PyTuple_SET_ITEM(arguments, i, item);
    }
    PyObject* name = PyUnicode_FromString(ml_name);
    PyObject* modname = name ? PyModule_GetNameObject(module) : nullptr;
    PyObject* ret = nullptr;
    if (modname) {
        // A null `returns` becomes None with its own reference, so bound_dealloc's decref stays
        // balanced either way.
        ret = returns ? PyUnicode_FromString(returns) : Py_None;
        if (ret == Py_None) Py_INCREF(ret);
    }
    auto* f = ret ? PyObject_New(BoundFunction, type) : nullptr;
    if (!f) {
        Py_XDECREF(name);
        Py_XDECREF(modname);
        Py_XDECREF(ret);
        Py_DECREF(arguments);
        return nullptr;
    }
    f->returns = ret;
    f->vectorcall = call;
    f->info = info;
    f->name = name;
    f->module = modname;
    f->arguments = arguments;
    return reinterpret_cast<PyObject*>(f);
}

// ---------------------------------------------------------------------------------------------
// The type-generic function object.

namespace {

// deciders, variants and cache are heap objects created in add_fused_function. names[] in choose
// has room for eight deciders, and packing four bits per decider keeps any key within 32 bits.
struct FusedFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionInfo* info;
    std::vector<Decider>* deciders;
    std::vector<Variant>* variants;
    std::unordered_map<uint64_t, PyObject*>* cache;  // names tuple (4 bits a name) -> variant
    PyObject* signatures;                            // dict: key text -> variant, for introspection
};

// NumPy's array type, looked up when a call first needs it.
PyTypeObject* ndarray_type() {
    // numpy is imported once. Any failure is cleared and remembered, so without numpy every later
    // call returns nullptr without importing again.
    static PyTypeObject* type = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        PyObject* np = PyImport_ImportModule("numpy");
        if (np) {
            PyObject* t = PyObject_GetAttrString(np, "ndarray");
            Py_DECREF(np);
            if (t && PyType_Check(t)) type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
            else Py_XDECREF(t);
        }
        PyErr_Clear();
    }
    return type;
}

// A cached dtype keeps its strong reference so it is never freed, and its address, the lookup key,
// cannot be reused by another object.
struct DtypeFacts {
    PyObject* dtype;  // strong reference, so the address cannot be reused
    char kind;
    Py_ssize_t itemsize;
};

// kind and item size of a dtype, remembered per dtype object.
bool dtype_facts(PyObject* dtype, char& kind, Py_ssize_t& itemsize) {
    // Looks dtypes up by identity in a fixed table of 32. Once the table is full, new dtypes are
    // read from their attributes on each call and not stored.
    static DtypeFacts cache[32];
    static int used = 0;
    for (int i = 0; i < used; ++i)
        if (cache[i].dtype == dtype) {
            kind = cache[i].kind;
            itemsize = cache[i].itemsize;
            return true;
        }
    PyObject* k = PyObject_GetAttrString(dtype, "kind");
    if (!k) return false;
    const char* ks = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
    // A kind that is not a str gives '\0', which matches no type code.
    kind = ks ? ks[0] : '\0';
    Py_DECREF(k);
    PyObject* s = PyObject_GetAttrString(dtype, "itemsize");
    if (!s) return false;
    itemsize = PyLong_AsSsize_t(s);
    Py_DECREF(s);
    if (itemsize == -1 && PyErr_Occurred()) return false;
    if (used < 32) {
        Py_INCREF(dtype);
        cache[used++] = DtypeFacts{dtype, kind, itemsize};
    }
    return true;
}

// ('u', 8) gives 3 and ('f', 4) gives 4; any other kind or size, such as 'b' or 2-byte ints, gives
// -1.
int code_of_kind(char kind, Py_ssize_t size) {
    if (kind == 'i') return size == 4 ? 0 : size == 8 ? 2 : -1;
    if (kind == 'u') return size == 4 ? 1 : size == 8 ? 3 : -1;
    if (kind == 'f') return size == 4 ? 4 : size == 8 ? 5 : -1;
    return -1;
}

bool contains(const std::vector<int>& v, int x) {
    for (int y : v)
        if (y == x) return true;
    return false;
}

// Codes 0, 1 and 4 are the 4-byte types; every other code, including unknown ones, counts as 8
// bytes.
Py_ssize_t size_of_code(int code) { return code == 0 || code == 1 || code == 4 ? 4 : 8; }

// Element-type name of one deciding argument: a name code, -1 for no name (matches any key under
// the wildcard rule) or kFitsNone (no key fits, under the exact-names rule). Throws PythonError for
// an exception that must propagate.
constexpr int kFitsNone = -2;

// For an ndarray, integers always qualify, but floats only if some candidate is a float code.
// Under exact names, a candidate code returns at once. Otherwise ndim must also equal d.ndim, and
// a failing array under exact names gives kFitsNone without trying the buffer. Under the wildcard
// rule a failing array falls through to the buffer path with its dtype item size.
int element_type_name(PyObject* obj, const Decider& d) {
    const bool exact = dispatch_rule == DispatchRule::exact_names;
    bool have_size = false;
    Py_ssize_t s = 0;
    PyTypeObject* nd = ndarray_type();
    if (nd && PyObject_TypeCheck(obj, nd)) {
        PyObject* dtype = PyObject_GetAttrString(obj, "dtype");
        if (!dtype) throw PythonError();
        char kind;
        bool ok = dtype_facts(dtype, kind, s);
        Py_DECREF(dtype);
        if (!ok) throw PythonError();
        have_size = true;
        bool floats = contains(d.candidates, 4) || contains(d.candidates, 5);
        if (kind == 'i' || kind == 'u' || (floats && kind == 'f')) {
            int code = code_of_kind(kind, s);
            // Under the exact-names rule the dimensions are the chosen variant's conversion's business,
            // so that a wrong number of dimensions gets the buffer error rather than a dispatch error.
            if (exact && code >= 0 && contains(d.candidates, code)) return code;
            PyObject* ndim_obj = PyObject_GetAttrString(obj, "ndim");
            if (!ndim_obj) throw PythonError();
            long ndim = PyLong_AsLong(ndim_obj);
            Py_DECREF(ndim_obj);
            if (ndim == d.ndim && code >= 0 && contains(d.candidates, code)) return code;
        }
        if (exact) return kFitsNone;
    }
    // None takes the first candidate's code, so it never fails dispatch on its own.
    if (obj == Py_None) return d.candidates[0];
    const int none = exact ? kFitsNone : -1;
    Py_buffer buf;
    // An object that cannot export a buffer, a ValueError or TypeError, simply fits no key; any
    // other error propagates.
    if (PyObject_GetBuffer(obj, &buf, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return none;
        }
        throw PythonError();
    }
    int result = none;
    char kind, code_char;
    Py_ssize_t fsize;
    // A buffer with no format is treated as unsigned bytes, as the buffer protocol specifies.
    bool parsed = parse_buffer_format(buf.format ? buf.format : "B", kind, fsize, code_char);
    bool contiguous = true;
    Py_ssize_t expected = buf.itemsize;
    // Checks C order from the last dimension; dimensions of size 1 may have any stride. For shape
    // (3,4) with 8-byte items the expected strides are 8, then 32.
    for (int k = buf.ndim - 1; k >= 0; --k) {
        if (buf.shape[k] > 1 && buf.strides[k] != expected) contiguous = false;
        expected *= buf.shape[k];
    }
    for (int c : d.candidates) {
        Py_ssize_t want = have_size ? s : buf.itemsize;
        if (size_of_code(c) != want || (!exact && buf.ndim != d.ndim)) continue;
        // A trial conversion: element kind and size, dimensions and C order (under the exact-names
        // rule only the element type; the variant's conversion reports the rest).
        if (parsed && (exact || contiguous) && code_of_kind(kind, fsize) == c && buf.itemsize == fsize) {
            result = c;
            break;
        }
    }
    PyBuffer_Release(&buf);
    return result;
}

// Finds a decider's argument by position, then by keyword, by identity first and then by string
// equality. If it is absent, a TypeError is set and nullptr returned.
PyObject* locate(FusedFunction* self, const Decider& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (d.position < nargs) return args[d.position];
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyObject* want = self->info->arg_name_objects[d.position];
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (PyTuple_GET_ITEM(kwnames, k) == want) return args[nargs + k];
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, want) == 0) return args[nargs + k];
        }
    }
    Py_ssize_t n = static_cast<Py_ssize_t>(self->info->arg_names.size());
    PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", n, n == 1 ? "" : "s", nargs);
    return nullptr;
}

// Gives each decider a name code and fails if any is kFitsNone. A single decider takes the first
// variant whose key matches. With several deciders, -1 matches any key and two matches are an
// error. Only successful choices enter the cache; errors are recomputed on each call.
PyObject* choose(FusedFunction* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto& ds = *self->deciders;
    const auto& vs = *self->variants;
    int names[8];
    for (size_t k = 0; k < ds.size(); ++k) {
        PyObject* obj = locate(self, ds[k], args, nargs, kwnames);
        if (!obj) return nullptr;
        try {
            names[k] = element_type_name(obj, ds[k]);
        } catch (const PythonError&) {
            return nullptr;
        }
    }
    for (size_t k = 0; k < ds.size(); ++k)
        if (names[k] == kFitsNone) {
            PyErr_SetString(PyExc_TypeError, "No matching signature found");
            return nullptr;
        }
    if (ds.size() == 1) {
        for (const Variant& v : vs)
            if (v.key[0] == names[0]) return v.function;
        PyErr_SetString(PyExc_TypeError, "No matching signature found");
        return nullptr;
    }
    uint64_t cache_key = 0;
    // Adding 1 maps -1..5 into 0..6, which fits four bits. Names {0, -1} give (1 << 4) | 0 = 16.
    for (size_t k = 0; k < ds.size(); ++k) cache_key = (cache_key << 4) | static_cast<uint64_t>(names[k] + 1);
    auto hit = self->cache->find(cache_key);
    if (hit != self->cache->end()) return hit->second;
    PyObject* chosen = nullptr;
    for (const Variant& v : vs) {
        bool match = true;
        for (size_t k = 0; k < ds.size() && match; ++k) match = names[k] < 0 || names[k] == v.key[k];
        if (!match) continue;
        if (chosen) {
            PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
            return nullptr;
        }
        chosen = v.function;
    }
    if (!chosen) {
        PyErr_SetString(PyExc_TypeError, "No matching signature found");
        return nullptr;
    }
    self->cache->emplace(cache_key, chosen);
    return chosen;
}

// An empty kwnames tuple is treated as no keywords. args and nargsf go to the variant unchanged,
// so their flag bits pass through as well.
PyObject* fused_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FusedFunction*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    PyObject* variant = choose(self, args, nargs, kwnames);
    if (!variant) return nullptr;
    return PyObject_Vectorcall(variant, args, nargsf, kwnames);
}

PyObject* fused_get_name(PyObject* o, void*) {
    return PyUnicode_FromString(reinterpret_cast<FusedFunction*>(o)->info->name.c_str());
}
PyObject* fused_get_signatures(PyObject* o, void*) {
    PyObject* d = reinterpret_cast<FusedFunction*>(o)->signatures;
    Py_INCREF(d);
    return d;
}
PyObject* fused_get_module(PyObject* o, void*) {
    const std::string& q = reinterpret_cast<FusedFunction*>(o)->info->qualname;
    // qualname is the module's full name, a dot, then the function name, so everything before the
    // last dot is the module.
    return PyUnicode_FromStringAndSize(q.data(), static_cast<Py_ssize_t>(q.rfind('.')));
}
PyObject* fused_repr(PyObject* o) {
    return PyUnicode_FromFormat("<type-generic function %s>", reinterpret_cast<FusedFunction*>(o)->info->name.c_str());
}

PyGetSetDef fused_getset[] = {
    {"__name__", fused_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", fused_get_name, nullptr, nullptr, nullptr},
    {"__module__", fused_get_module, nullptr, nullptr, nullptr},
    {"__signatures__", fused_get_signatures, nullptr, "signature key -> variant, in registration order", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* fused_type() {
    static PyTypeObject* type = nullptr;
    if (!type)
        type = make_callable_type("olmar.fused_function", sizeof(FusedFunction),
                                  offsetof(FusedFunction, vectorcall),
                                  fused_getset, fused_repr);
    return type;
}

}  // namespace

// Keys the signatures dict by each variant's key_text for __signatures__; the dict holds its own
// references. PyModule_AddObject takes the object only on success, so a failure releases it here
// before rethrowing.
void add_fused_function(PyObject* module, const FunctionInfo* info, std::vector<Decider> deciders,
                        std::vector<Variant> variants) {
    PyTypeObject* type = fused_type();
    if (!type) throw PythonError();
    PyObject* signatures = PyDict_New();
    if (!signatures) throw PythonError();
    for (const Variant& v : variants) {
        if (PyDict_SetItemString(signatures, v.key_text.c_str(), v.function) < 0) {
            Py_DECREF(signatures);
            throw PythonError();
        }
    }
    auto* self = PyObject_New(FusedFunction, type);
    if (!self) {
        Py_DECREF(signatures);
        throw PythonError();
    }
    self->vectorcall = fused_vectorcall;
    self->info = info;
    self->deciders = new std::vector<Decider>(std::move(deciders));
    self->variants = new std::vector<Variant>(std::move(variants));  // variants keep their references
    self->cache = new std::unordered_map<uint64_t, PyObject*>();
    self->signatures = signatures;
    if (PyModule_AddObject(module, info->name.c_str(), reinterpret_cast<PyObject*>(self)) < 0) {
        Py_DECREF(self);
        throw PythonError();
    }
}

}  // namespace olmar
