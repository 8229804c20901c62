#include "server/server.hpp"

#include "binding/args.hpp"

#include <array>

namespace varno::py {
namespace {

struct BACnetServer {
    PyObject_HEAD
};

constexpr std::array<const char*, 21> parameters{
    "device_instance", "device_name", "interface", "port", "broadcast_address", "transport", "sc_hub", "sc_vmac",
    "sc_ca_cert", "sc_client_cert", "sc_client_key", "sc_heartbeat_interval_ms", "sc_heartbeat_timeout_ms",
    "ipv6_interface", "dcc_password", "reinit_password",
    // keyword-only
    "serial_port", "mstp_baud", "mstp_mac", "mstp_max_master", "mstp_max_info_frames",
};

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!bind_args("BACnetServer", parameters, args, kwargs, 1, 16)) return nullptr;
        return type->tp_alloc(type, 0);
    });
}

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "BACnetServer(device_instance, device_name=\"BACnet Device\", interface=\"0.0.0.0\", port=47808, "
         "broadcast_address=\"255.255.255.255\", transport=\"bip\", sc_hub=None, sc_vmac=None, sc_ca_cert=None, "
         "sc_client_cert=None, sc_client_key=None, sc_heartbeat_interval_ms=None, sc_heartbeat_timeout_ms=None, "
         "ipv6_interface=None, dcc_password=None, reinit_password=None, *, serial_port=None, mstp_baud=38400, "
         "mstp_mac=1, mstp_max_master=127, mstp_max_info_frames=1)\n--\n\n"
         "Async BACnet server that hosts objects and responds to requests.\n"
         "\n"
         "Usage:\n"
         "\n"
         "    server = BACnetServer(1234, \"My Device\")\n"
         "    server.add_analog_input(1, \"Zone Temperature\", present_value=21.5)\n"
         "    await server.start()\n"
         "    ...\n"
         "    await server.stop()\n"
         "\n"
         "Supports multiple transports via the `transport` parameter:\n"
         "- `\"bip\"` (default): BACnet/IP over UDP\n"
         "- `\"ipv6\"`: BACnet/IPv6 over UDP multicast\n"
         "- `\"sc\"`: BACnet/SC over TLS WebSocket (requires `sc_hub`, `sc_vmac`)\n"
         "- `\"mstp\"`: BACnet MS/TP over RS-485 (requires `serial_port`)")},
    {Py_tp_new, reinterpret_cast<void*>(&make)},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "builtins.BACnetServer", sizeof(BACnetServer), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace

ClassSlot& server_class() {
    static ClassSlot slot{type_spec};
    return slot;
}

}  // namespace varno::py
