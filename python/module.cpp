// The varno_bacnet extension module: multi-phase initialisation, so that the
// module object is created by the interpreter and filled by the exec slot.
//
// The classes and exception types are made once per process and shared by
// every module object, because stack errors and values are converted on
// worker threads that have no module at hand. Hence one interpreter per
// process: a second one (a sub-interpreter) is refused at import. The
// import also forwards the stack's diagnostics to Python's logging.
#include "binding/classes.hpp"
#include "binding/log_forwarding.hpp"
#include "client/client.hpp"
#include "errors.hpp"
#include "hub.hpp"
#include "server/server.hpp"
#include "types/register.hpp"

#include <atomic>
#include <cstdint>

namespace varno::py {
namespace {

std::atomic<std::int64_t> owning_interpreter{-1};

bool claim_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return false;
    std::int64_t expected = -1;
    if (owning_interpreter.compare_exchange_strong(expected, id) || expected == id) return true;
    PyErr_SetString(PyExc_ImportError, "varno_bacnet can be loaded by one interpreter per process only");
    return false;
}

/// Registers everything, in this order: the exceptions, the enumeration and
/// value classes, then the client, the server and the hub.
bool fill_module(PyObject* module) {
    return register_errors(module) && register_types(module) && add_class(module, client_class()) &&
           add_class(module, server_class()) && add_class(module, hub_class());
}

int exec_module(PyObject* module) {
    return boundary<int>(-1, [&] {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'module'", Py_TYPE(module)->tp_name);
            return -1;
        }
        return claim_interpreter() && fill_module(module) && install_log_forwarding() ? 0 : -1;
    });
}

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
}  // namespace varno::py

PyMODINIT_FUNC PyInit_varno_bacnet() { return PyModuleDef_Init(&varno::py::module_def); }
