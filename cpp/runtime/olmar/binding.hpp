// Declarative binding of C++ functions as Python functions.
//
// A plain function is bound from its pointer and its argument names; a type-generic function
// from a template over its generic types, one type list per generic type in key order. The
// variants, their signature keys, their names and their order are all derived from those two
// lines, so they cannot drift apart:
//
//   template <class I> void bin_count(In<I> arr, FixedOut<uint32_t> counts, uint32_t num_threads);
//   add_generic<[]<class I>() { return &bin_count<I>; }, IntegerTypes>(
//       m, "bin_count", {"arr", "counts", "num_threads"}, {"arr"});
#pragma once
#include <Python.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "olmar/convert.hpp"
#include "olmar/errors.hpp"
#include "olmar/parallel.hpp"

namespace olmar {

template <class... Ts> struct Types {};
using IndexTypes = Types<int32_t, int64_t>;                                    // "index type"
using IntegerTypes = Types<int32_t, uint32_t, int64_t, uint64_t>;              // "integer type"
using WordTypes = Types<uint32_t, uint64_t>;                                   // "value word"
using ValueTypes = Types<int32_t, uint32_t, int64_t, uint64_t, float, double>; // "value type"
using UnsignedPositionTypes = Types<uint32_t, uint64_t>;                       // "unsigned position type"

// What a bound function knows about itself at call time.
struct FunctionInfo {
    std::string name;      // plain name, for argument messages ("bin_count")
    std::string qualname;  // module-qualified, for traceback entries ("olmar.x86_64_v2.quotrel.bin_count")
    std::vector<std::string> arg_names;
    std::vector<PyObject*> arg_name_objects;  // interned, for keyword matching
    std::vector<std::pair<int, int>> shared_memory;  // argument positions allowed to overlap (in-place use)
};

// The bytes an array argument covers, for the overlap check; empty for other arguments.
struct ArgSpan {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool writable = false;
};
template <class T> ArgSpan arg_span(const T&) { return {}; }
template <class E, int ND, bool G, bool B>
ArgSpan arg_span(const ArrayView<E, ND, G, B>& v) {
    const char* p = reinterpret_cast<const char*>(v.data());
    return {p, p + v.size() * static_cast<int64_t>(sizeof(E)), ArrayView<E, ND, G, B>::writable};
}
template <class View> ArgSpan arg_span(const OrNone<View>& v) { return v.given ? arg_span(v.view) : ArgSpan{}; }
template <class View> ArgSpan arg_span(const EmptyIfNone<View>& v) { return arg_span(static_cast<const View&>(v)); }

// Refuses a writable array argument that shares memory with another array argument of the same
// call (ValueError naming both), unless the function declares that pair as in-place use and the
// two cover exactly the same bytes. Runs
// after conversion and before the kernel, so nothing has been written.
void check_overlaps(const FunctionInfo& info, const ArgSpan* spans, size_t n);

// The same check for arrays that also arrive inside list arguments ("arrays[2].indices"): every
// writable span against every other one, none allowed to share memory.
struct NamedSpan {
    std::string name;
    ArgSpan span;
};
void check_named_overlaps(const std::vector<NamedSpan>& spans);

// How a deciding argument whose element type names no candidate is treated during dispatch.
enum class DispatchRule {
    exact_names,   // it fits no variant: "No matching signature found"; dimensions are left to conversion
    wildcard,      // it matches any key, so several keys give "ambiguous" (quotrel, vemsora)
};
// Set once by a module's exec before it binds functions (each module has its own copy of the layer).
void set_dispatch_rule(DispatchRule rule);

// Fills `out` (one slot per argument) from a vectorcall; raises the argument-count and keyword errors.
bool parse_arguments(const FunctionInfo& info, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);

// Result conversion: None, a bool, a pair or triple of bools, an integer, or a new reference.
inline PyObject* to_python(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_python(PyObject* v) { return v; }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
PyObject* to_python(T v) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(v));
    else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}
inline PyObject* to_python(const std::pair<bool, bool>& v) {
    return Py_BuildValue("(OO)", v.first ? Py_True : Py_False, v.second ? Py_True : Py_False);
}

const FunctionInfo* function_info(PyObject* self);

template <auto Fn> struct Trampoline;

template <class R, class... A, R (*Fn)(A...)>
struct Trampoline<Fn> {
    static constexpr size_t N = sizeof...(A);

    static PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        const FunctionInfo* info = function_info(self);
        PyObject* objs[N > 0 ? N : 1];
        if (!parse_arguments(*info, args, PyVectorcall_NARGS(nargsf), kwnames, objs)) {
            add_traceback(info->qualname.c_str());
            return nullptr;
        }
        try {
            return invoke(*info, objs, std::index_sequence_for<A...>{});
        } catch (...) {
            set_python_error_from_current_exception();
            add_traceback(info->qualname.c_str());
            return nullptr;
        }
    }

    template <size_t... I>
    static PyObject* invoke(const FunctionInfo& info, PyObject** objs, std::index_sequence<I...>) {
        // Braced initialisation converts the arguments left to right, as they were declared.
        std::tuple<A...> converted{Converter<A>::convert(objs[I], info.arg_names[I].c_str())...};
        uint64_t array_bytes = 0;
        if constexpr (N >= 1) {
            const ArgSpan spans[N] = {arg_span(std::get<I>(converted))...};
            if constexpr (N >= 2) check_overlaps(info, spans, N);
            for (const ArgSpan& s : spans) array_bytes += static_cast<uint64_t>(s.end - s.begin);
        }
        // Arrays inside list arguments are not counted: the work of such a call is unknown.
        constexpr bool has_list = (std::is_same_v<std::decay_t<A>, List> || ...);
        team_work::CallScope work(has_list ? team_work::unknown : array_bytes);
        if constexpr (std::is_void_v<R>) {
            std::apply(Fn, std::move(converted));
            Py_RETURN_NONE;
        } else {
            PyObject* r = to_python(std::apply(Fn, std::move(converted)));
            if (!r) throw PythonError();
            return r;
        }
    }

    static std::string variant_name(const std::string& name) {
        std::string s = name + "[";
        bool first = true;
        auto add = [&](bool generic, std::string text) {
            if (!generic) return;
            if (!first) s += ",";
            s += text;
            first = false;
        };
        (add(Converter<A>::generic, Converter<A>::describe()), ...);
        return s + "]";
    }

    static std::vector<int> ndims() { return {Converter<A>::ndim...}; }

    // The declared C type of every argument, for the function's `__arguments__`.
    static std::vector<std::string> arg_types() { return {ArgDoc<A>::text()...}; }

    // What a call returns, as Python sees it, for the function's `__returns__`.
    static const char* returns() {
        if constexpr (std::is_void_v<R>) return "None";
        else if constexpr (std::is_same_v<R, bool>) return "bool";
        else if constexpr (std::is_same_v<R, std::pair<bool, bool>>) return "tuple[bool, bool]";
        else if constexpr (std::is_integral_v<R>) return "int";
        else if constexpr (std::is_floating_point_v<R>) return "float";
        else return "object";
    }
};

template <class R, class... A, R (*Fn)(A...) noexcept>
struct Trampoline<Fn> : Trampoline<static_cast<R (*)(A...)>(Fn)> {};

// The FunctionInfo of a function object that make_function created.
const FunctionInfo* function_info(PyObject* self);

// Makes a Python function object for a bound C++ function (a new reference): `call` receives the
// function object as its first argument.
// `arg_types` gives each argument's declared C type ("const int[::1]", "unsigned int"); the
// function's `__arguments__` pairs them with the names (empty: types unknown, only names).
PyObject* make_function(PyObject* module, const char* ml_name, vectorcallfunc call, const FunctionInfo* info,
                        const std::vector<std::string>& arg_types = {}, const char* returns = nullptr);

// Pairs of argument names that a function's contract lets be one and the same array (an in-place
// form); a partial overlap of such a pair is still refused.
using InPlace = std::vector<std::pair<const char*, const char*>>;

// Creates the FunctionInfo of a function of `module` (kept for the life of the process).
const FunctionInfo* new_function_info(PyObject* module, const char* name, std::vector<const char*> arg_names,
                                      const InPlace& in_place = {});

// Binds a plain function under `name`.
template <auto Fn>
void add_function(PyObject* module, const char* name, std::vector<const char*> arg_names,
                  const InPlace& in_place = {}) {
    const FunctionInfo* info = new_function_info(module, name, std::move(arg_names), in_place);
    PyObject* f = make_function(module, name, reinterpret_cast<vectorcallfunc>(&Trampoline<Fn>::call), info,
                                Trampoline<Fn>::arg_types(), Trampoline<Fn>::returns());
    if (!f) throw PythonError();
    if (PyModule_AddObject(module, name, f) < 0) {
        Py_DECREF(f);
        throw PythonError();
    }
}

// One variant in a signature table: its key as element-type name codes, its function object.
struct Variant {
    std::vector<int> key;
    std::string key_text;
    PyObject* function;
};

// The generic types of a function: per deciding argument, its name, declared dimensions and
// candidate element-type names.
struct Decider {
    std::string arg;
    Py_ssize_t position;
    int ndim;
    std::vector<int> candidates;  // name codes, in declared order
};

// Element-type name codes: 0 "int", 1 "unsigned int", 2 "long long", 3 "unsigned long long",
// 4 "float", 5 "double"; -1 for no name.
template <class T> constexpr int type_code() {
    if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? 4 : 5;
    else return (sizeof(T) == 4 ? 0 : 2) + (std::is_unsigned_v<T> ? 1 : 0);
}
const char* type_code_name(int code);

// Creates the type-generic function object over `variants` and binds it in `module` under `name`.
void add_fused_function(PyObject* module, const FunctionInfo* info, std::vector<Decider> deciders,
                        std::vector<Variant> variants);

namespace detail {

template <class... Ts> std::vector<int> codes_of(Types<Ts...>) { return {type_code<Ts>()...}; }

template <auto Maker, class Done, class... Rest> struct Product;

template <auto Maker, class... Done>
struct Product<Maker, Types<Done...>> {
    static void run(PyObject* module, const FunctionInfo* info, std::vector<Variant>& out) {
        constexpr auto fn = Maker.template operator()<Done...>();
        using T = Trampoline<fn>;
        Variant v;
        v.key = {type_code<Done>()...};
        std::string key;
        for (int c : v.key) key += (key.empty() ? "" : "|") + std::string(type_code_name(c));
        v.key_text = key;
        // The method table keeps the name pointer: the string lives as long as the process.
        auto* name = new std::string(T::variant_name(info->name));
        v.function = make_function(module, name->c_str(), reinterpret_cast<vectorcallfunc>(&T::call), info,
                                   T::arg_types(), T::returns());
        if (!v.function) throw PythonError();
        out.push_back(std::move(v));
    }
    static std::vector<int> ndims() {
        constexpr auto fn = Maker.template operator()<Done...>();
        return Trampoline<fn>::ndims();
    }
};

template <auto Maker, class... Done, class... Cands, class... Rest>
struct Product<Maker, Types<Done...>, Types<Cands...>, Rest...> {
    static void run(PyObject* module, const FunctionInfo* info, std::vector<Variant>& out) {
        (Product<Maker, Types<Done..., Cands>, Rest...>::run(module, info, out), ...);
    }
    template <class First, class... Others> struct Head { using type = First; };
    static std::vector<int> ndims() {
        return Product<Maker, Types<Done..., typename Head<Cands...>::type>, Rest...>::ndims();
    }
};

}  // namespace detail

// Binds a type-generic function. `Maker` is a lambda template returning the variant's function
// pointer for one type per generic type; `Lists` are the generic types' candidates in key order;
// `deciders` names, in key order, the argument that decides each generic type.
template <auto Maker, class... Lists>
void add_generic(PyObject* module, const char* name, std::vector<const char*> arg_names,
                 std::vector<const char*> deciders, const InPlace& in_place = {}) {
    static_assert(sizeof...(Lists) > 0);
    const FunctionInfo* info = new_function_info(module, name, std::move(arg_names), in_place);
    std::vector<Variant> variants;
    using P = detail::Product<Maker, Types<>, Lists...>;
    P::run(module, info, variants);
    std::vector<int> ndims = P::ndims();
    std::vector<std::vector<int>> candidates = {detail::codes_of(Lists{})...};
    std::vector<Decider> ds;
    for (size_t k = 0; k < deciders.size(); ++k) {
        Decider d;
        d.arg = deciders[k];
        d.position = -1;
        for (size_t p = 0; p < info->arg_names.size(); ++p)
            if (info->arg_names[p] == d.arg) d.position = static_cast<Py_ssize_t>(p);
        if (d.position < 0) raise(PyExc_SystemError, "%s: no argument named %s", name, deciders[k]);
        d.ndim = ndims[d.position];
        d.candidates = candidates.at(k);
        ds.push_back(std::move(d));
    }
    add_fused_function(module, info, std::move(ds), std::move(variants));
}

}  // namespace olmar
