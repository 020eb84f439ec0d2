// The module frame: multi-phase initialisation shared by every extension module.
//
//   static void exec_quotrel(PyObject* m) { ... add functions, bind tables; throw on failure ... }
//   OLMAR_MODULE(quotrel, exec_quotrel)
//
// The frame refuses a second interpreter and a re-initialisation, registers the module under its
// dotted name ("olmar.x86_64_v3.quotrel"), sets `__test__`, and turns a failure into the
// "init ..." traceback entry. PyInit_<name> itself lives in a small file compiled for the
// baseline CPU, which checks the CPU's level before anything of the level build runs.
#pragma once
#include <Python.h>

#ifndef OLMAR_LEVEL
#error "OLMAR_LEVEL must name the build's micro-architecture level"
#endif

namespace olmar {

using ModuleBody = void (*)(PyObject* module);

PyModuleDef* make_module_def(const char* short_name, ModuleBody body);

// "olmar.<level>.<name>" of the module being built; also valid during its initialisation.
const char* module_full_name(PyObject* module = nullptr);

// Imports `module` and binds it, or its attribute `attr`, in `target` under `as` (throws PythonError).
void bind_import(PyObject* target, const char* module, const char* attr, const char* as);

// Binds `threading`, and `set_wakeup_fd` and `socketpair`, which the signal wake-up scaffolding uses.
void bind_wakeup_names(PyObject* target);

// The module global `name` of this module, looked up at call time so that a caller who replaced it
// on the module is obeyed (a new reference); nullptr, with no error set, when the module has none.
PyObject* module_global(const char* name);

// The micro-architecture level of this build, such as "x86_64_v3".
constexpr const char* level_name() { return OLMAR_LEVEL; }

}  // namespace olmar

#define OLMAR_MODULE(NAME, BODY)                                            \
    extern "C" PyModuleDef* olmar_module_def_##NAME() {                     \
        return ::olmar::make_module_def(#NAME, BODY);                       \
    }

// The dotted name of this level's shared-utilities module, which importers bind.
#define OLMAR_QUOTREL_MODULE "olmar." OLMAR_LEVEL ".quotrel"
