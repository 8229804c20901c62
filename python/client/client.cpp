#include "client/client.hpp"

#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "varno/core/address.hpp"

#include <array>
#include <vector>

namespace varno::py {

using boost::asio::awaitable;

namespace {

constexpr std::array<const char*, 18> parameters{
    "interface", "port", "broadcast_address", "apdu_timeout_ms", "transport", "sc_hub", "sc_vmac", "sc_ca_cert",
    "sc_client_cert", "sc_client_key", "sc_heartbeat_interval_ms", "sc_heartbeat_timeout_ms", "ipv6_interface",
    // keyword-only
    "serial_port", "mstp_baud", "mstp_mac", "mstp_max_master", "mstp_max_info_frames",
};

std::optional<ClientOptions> options_from(const std::array<PyObject*, 18>& a) {
    ClientOptions o;
    const auto text = [](const char* name) { return [name](PyObject* x) { return to_utf8(x, name); }; };
    const auto u64 = [](const char* name) {
        return [name](PyObject* x) { return to_unsigned<std::uint64_t>(x, name); };
    };
    const auto u8 = [](const char* name) { return [name](PyObject* x) { return to_unsigned<std::uint8_t>(x, name); }; };
    const bool ok =
        set_if_given(a[0], o.interface, text("interface")) &&
        set_if_given(a[1], o.port, [](PyObject* x) { return to_unsigned<std::uint16_t>(x, "port"); }) &&
        set_if_given(a[2], o.broadcast_address, text("broadcast_address")) &&
        set_if_given(a[3], o.apdu_timeout_ms, u64("apdu_timeout_ms")) &&
        set_if_given(a[4], o.transport, text("transport")) && set_optional(a[5], o.sc_hub, text("sc_hub")) &&
        set_optional(a[6], o.sc_vmac, [](PyObject* x) { return to_octets(x, "sc_vmac"); }) &&
        set_optional(a[7], o.sc_ca_cert, text("sc_ca_cert")) &&
        set_optional(a[8], o.sc_client_cert, text("sc_client_cert")) &&
        set_optional(a[9], o.sc_client_key, text("sc_client_key")) &&
        set_optional(a[10], o.sc_heartbeat_interval_ms, u64("sc_heartbeat_interval_ms")) &&
        set_optional(a[11], o.sc_heartbeat_timeout_ms, u64("sc_heartbeat_timeout_ms")) &&
        set_optional(a[12], o.ipv6_interface, text("ipv6_interface")) &&
        set_optional(a[13], o.serial_port, text("serial_port")) &&
        set_if_given(a[14], o.mstp_baud, [](PyObject* x) { return to_unsigned<std::uint32_t>(x, "mstp_baud"); }) &&
        set_if_given(a[15], o.mstp_mac, u8("mstp_mac")) &&
        set_if_given(a[16], o.mstp_max_master, u8("mstp_max_master")) &&
        set_if_given(a[17], o.mstp_max_info_frames, u8("mstp_max_info_frames"));
    if (!ok) return std::nullopt;
    return o;
}

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto bound = bind_args("BACnetClient", parameters, args, kwargs, 0, 13);
        if (!bound) return nullptr;
        auto options = options_from(*bound);
        if (!options) return nullptr;
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        auto* client = reinterpret_cast<PyBACnetClient*>(self);
        std::construct_at(&client->options, std::move(*options));
        std::construct_at(&client->slot, std::make_shared<ClientSlot>());
        return self;
    });
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* client = reinterpret_cast<PyBACnetClient*>(self);
    // A core client still in the slot is released without the orderly stop.
    std::destroy_at(&client->slot);
    std::destroy_at(&client->options);
    type->tp_free(self);
    Py_DECREF(type);
}

std::vector<PyMethodDef>& methods() {
    static std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> gathered;
        for (MethodTable table : {lifecycle_methods(), property_methods(), device_addressed_methods(),
                                  read_range_methods(), discovery_methods(), fan_out_methods(), cov_methods(),
                                  object_methods(), alarm_methods(), device_management_methods(), file_methods(),
                                  message_methods(), audit_methods()}) {
            gathered.insert(gathered.end(), table.begin(), table.end());
        }
        gathered.push_back({nullptr, nullptr, 0, nullptr});
        return gathered;
    }();
    return all;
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
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, nullptr},  // filled in by client_class()
    {0, nullptr},
};

PyType_Spec type_spec = {
    "builtins.BACnetClient", sizeof(PyBACnetClient), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace

boost::asio::awaitable<std::expected<CoreClient, PyErr>> started_client(SlotHandle slot) {
    CoreClient client = slot->get();
    if (!client) co_return std::unexpected(PyErr(PyErr::Class::Runtime, "client not started \u2014 use 'async with'"));
    co_return client;
}

std::expected<bacnet::SmallOctets, PyErr> peer_mac(std::string_view address) {
    auto mac = core::parse_address(address);
    if (!mac) return std::unexpected(PyErr(PyErr::Class::Value, std::string(core::address_error_message(mac.error()))));
    return std::move(*mac);
}

awaitable<std::expected<Peer, PyErr>> reach(SlotHandle slot, std::string address) {
    auto mac = peer_mac(address);
    if (!mac) co_return std::unexpected(std::move(mac.error()));
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return Peer{std::move(*client), std::move(*mac)};
}

std::optional<PropertyTarget> property_target_of(PyObject* object, PyObject* property) {
    auto id = object_identifier_from_py(object, "object_id");
    if (!id) return std::nullopt;
    auto property_id = enum_from_py<bacnet::PropertyIdentifier>(property, "property_id");
    if (!property_id) return std::nullopt;
    return PropertyTarget{*id, *property_id};
}

Outcome sent(const bacnet::Result<void>& result) {
    if (!result) return raise(to_py_err(result.error()));
    return none();
}

Outcome octets_of(bacnet::Bytes data) {
    return [data = std::move(data)] { return octets_to_py(data); };
}

ClassSlot& client_class() {
    static ClassSlot slot = [] {
        for (PyType_Slot& s : slots) {
            if (s.slot == Py_tp_methods) s.pfunc = methods().data();
        }
        return ClassSlot{type_spec};
    }();
    return slot;
}

}  // namespace varno::py
