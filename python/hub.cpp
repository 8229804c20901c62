#include "hub.hpp"

#include "binding/args.hpp"

#include <array>

namespace varno::py {
namespace {

struct PyScHub {
    PyObject_HEAD
};

constexpr std::array<const char*, 5> parameters{"listen", "cert", "key", "vmac", "ca_cert"};

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!bind_args("ScHub", parameters, args, kwargs, 4, 5)) return nullptr;
        return type->tp_alloc(type, 0);
    });
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ScHub(listen, cert, key, vmac, ca_cert=None)\n--\n\n"
                                  "BACnet/SC Hub \xe2\x80\x94 relays messages between SC nodes over TLS WebSocket.\n"
                                  "\n"
                                  "Usage:\n"
                                  "\n"
                                  "    hub = ScHub(\n"
                                  "        \"127.0.0.1:0\",\n"
                                  "        \"hub-cert.pem\",\n"
                                  "        \"hub-key.pem\",\n"
                                  "        bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x01]),\n"
                                  "        ca_cert=\"ca.pem\",  # the trusted issuer CA: enables mutual TLS\n"
                                  "    )\n"
                                  "    await hub.start()\n"
                                  "    print(await hub.url())\n"
                                  "    await hub.stop()")},
    {Py_tp_new, reinterpret_cast<void*>(&make)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "builtins.ScHub", sizeof(PyScHub), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace

ClassSlot& hub_class() {
    static ClassSlot slot{type_spec};
    return slot;
}

}  // namespace varno::py
