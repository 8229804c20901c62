#include "types/device.hpp"

namespace varno::py {
namespace {

struct PyDiscoveredDevice {
    PyObject_HEAD
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A discovered BACnet device from WhoIs/IAm.")},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "builtins.DiscoveredDevice", sizeof(PyDiscoveredDevice), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
};

}  // namespace

ClassSlot& discovered_device_class() {
    static ClassSlot slot{type_spec};
    return slot;
}

}  // namespace varno::py
