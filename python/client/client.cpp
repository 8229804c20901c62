#include "client/client.hpp"

#include "binding/args.hpp"

#include <array>

namespace varno::py {
namespace {

struct BACnetClient {
    PyObject_HEAD
};

constexpr std::array<const char*, 18> parameters{
    "interface", "port", "broadcast_address", "apdu_timeout_ms", "transport", "sc_hub", "sc_vmac", "sc_ca_cert",
    "sc_client_cert", "sc_client_key", "sc_heartbeat_interval_ms", "sc_heartbeat_timeout_ms", "ipv6_interface",
    // keyword-only
    "serial_port", "mstp_baud", "mstp_mac", "mstp_max_master", "mstp_max_info_frames",
};

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!bind_args("BACnetClient", parameters, args, kwargs, 0, 13)) return nullptr;
        return type->tp_alloc(type, 0);
    });
}

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "BACnetClient(interface=\"0.0.0.0\", port=47808, broadcast_address=\"255.255.255.255\", "
         "apdu_timeout_ms=6000, transport=\"bip\", sc_hub=None, sc_vmac=None, sc_ca_cert=None, "
         "sc_client_cert=None, sc_client_key=None, sc_heartbeat_interval_ms=None, sc_heartbeat_timeout_ms=None, "
         "ipv6_interface=None, *, serial_port=None, mstp_baud=38400, mstp_mac=1, mstp_max_master=127, "
         "mstp_max_info_frames=1)\n--\n\n"
         "Async BACnet client for reading/writing properties on remote devices.\n"
         "\n"
         "Usage:\n"
         "\n"
         "    async with BACnetClient(\"0.0.0.0\", 47808) as client:\n"
         "        value = await client.read_property(\n"
         "            \"192.168.1.100:47808\",\n"
         "            ObjectIdentifier(ObjectType.ANALOG_INPUT, 1),\n"
         "            PropertyIdentifier.PRESENT_VALUE,\n"
         "        )\n"
         "        print(value.tag, value.value)\n"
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
    "builtins.BACnetClient", sizeof(BACnetClient), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace

ClassSlot& client_class() {
    static ClassSlot slot{type_spec};
    return slot;
}

}  // namespace varno::py
