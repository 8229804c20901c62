// The varno_bacnet extension module: multi-phase initialisation, so that the
// module object is created by the interpreter and filled by the exec slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int exec_module(PyObject* /*module*/) { return 0; }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varno_bacnet",
    "The `varno_bacnet` Python module.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_varno_bacnet() { return PyModuleDef_Init(&module_def); }
