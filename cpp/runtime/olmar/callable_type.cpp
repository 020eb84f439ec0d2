/*
 * Builds a heap type whose instances are called through vectorcall: tp_call forwards to
 * PyVectorcall_Call, the read-only __vectorcalloffset__ member tells the interpreter where each
 * instance keeps its vectorcall pointer, and the flags make the type immutable and refuse
 * instantiation from Python.
 */
#include "olmar/callable_type.hpp"

#include <structmember.h>

#include <vector>

namespace olmar {

PyTypeObject* make_callable_type(const char* name, int basic_size, Py_ssize_t vectorcall_offset, PyGetSetDef* getset,
                                 reprfunc repr, destructor dealloc) {
    // The type copies its member definitions, so a local array serves.
    PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, vectorcall_offset, READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    std::vector<PyType_Slot> slots = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
    // Without a dealloc slot the type keeps the deallocator it would get by default.
    if (dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots.push_back({0, nullptr});
    PyType_Spec spec = {name, basic_size, 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace olmar
