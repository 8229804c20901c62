#include "server/server.hpp"

#include "binding/args.hpp"
#include "server/server_state.hpp"

#include <array>
#include <vector>

namespace varno::py {
namespace {

constexpr std::array<const char*, 21> parameters{
    "device_instance", "device_name", "interface", "port", "broadcast_address", "transport", "sc_hub", "sc_vmac",
    "sc_ca_cert", "sc_client_cert", "sc_client_key", "sc_heartbeat_interval_ms", "sc_heartbeat_timeout_ms",
    "ipv6_interface", "dcc_password", "reinit_password",
    // keyword-only
    "serial_port", "mstp_baud", "mstp_mac", "mstp_max_master", "mstp_max_info_frames",
};

// Converts only: every value the start needs is checked by the start.
std::optional<ServerOptions> options_from(const std::array<PyObject*, 21>& a) {
    ServerOptions o;
    const auto text = [](const char* name) { return [name](PyObject* x) { return to_utf8(x, name); }; };
    const auto u64 = [](const char* name) {
        return [name](PyObject* x) { return to_unsigned<std::uint64_t>(x, name); };
    };
    const auto u8 = [](const char* name) { return [name](PyObject* x) { return to_unsigned<std::uint8_t>(x, name); }; };
    const bool ok =
        set_if_given(a[0], o.device_instance,
                     [](PyObject* x) { return to_unsigned<std::uint32_t>(x, "device_instance"); }) &&
        set_if_given(a[1], o.device_name, text("device_name")) &&
        set_if_given(a[2], o.interface, text("interface")) &&
        set_if_given(a[3], o.port, [](PyObject* x) { return to_unsigned<std::uint16_t>(x, "port"); }) &&
        set_if_given(a[4], o.broadcast_address, text("broadcast_address")) &&
        set_if_given(a[5], o.transport, text("transport")) && set_optional(a[6], o.sc_hub, text("sc_hub")) &&
        set_optional(a[7], o.sc_vmac, [](PyObject* x) { return to_octets(x, "sc_vmac"); }) &&
        set_optional(a[8], o.sc_ca_cert, text("sc_ca_cert")) &&
        set_optional(a[9], o.sc_client_cert, text("sc_client_cert")) &&
        set_optional(a[10], o.sc_client_key, text("sc_client_key")) &&
        set_optional(a[11], o.sc_heartbeat_interval_ms, u64("sc_heartbeat_interval_ms")) &&
        set_optional(a[12], o.sc_heartbeat_timeout_ms, u64("sc_heartbeat_timeout_ms")) &&
        set_optional(a[13], o.ipv6_interface, text("ipv6_interface")) &&
        set_optional(a[14], o.dcc_password, text("dcc_password")) &&
        set_optional(a[15], o.reinit_password, text("reinit_password")) &&
        set_optional(a[16], o.serial_port, text("serial_port")) &&
        set_if_given(a[17], o.mstp_baud, [](PyObject* x) { return to_unsigned<std::uint32_t>(x, "mstp_baud"); }) &&
        set_if_given(a[18], o.mstp_mac, u8("mstp_mac")) &&
        set_if_given(a[19], o.mstp_max_master, u8("mstp_max_master")) &&
        set_if_given(a[20], o.mstp_max_info_frames, u8("mstp_max_info_frames"));
    if (!ok) return std::nullopt;
    return o;
}

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        const auto bound = bind_args("BACnetServer", parameters, args, kwargs, 1, 16);
        if (!bound) return nullptr;
        auto options = options_from(*bound);
        if (!options) return nullptr;
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        auto& server = server_of(self);
        std::construct_at(&server.options, std::move(*options));
        std::construct_at(&server.inner, std::make_shared<ServerSlot>());
        std::construct_at(&server.started, std::make_shared<std::atomic<bool>>(false));
        std::construct_at(&server.pending, std::make_shared<PendingList>());
        return self;
    });
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto& server = server_of(self);
    // A core server still in the slot goes with the last operation holding
    // the slot; releasing it aborts its tasks.
    std::destroy_at(&server.pending);
    std::destroy_at(&server.started);
    std::destroy_at(&server.inner);
    std::destroy_at(&server.options);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* pending_registration_count(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("_pending_registration_count", names, args, kwargs)) return nullptr;
        PendingList& pending = *server_of(self).pending;
        std::size_t count = 0;
        {
            const std::lock_guard lock(pending.mutex);
            count = pending.entries.size();
        }
        return PyLong_FromSize_t(count);
    });
}

const PyMethodDef own_methods[] = {
    {"_pending_registration_count",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pending_registration_count)),
     METH_VARARGS | METH_KEYWORDS,
     "_pending_registration_count($self)\n--\n\n"
     "Test seam for verifying that fallible startup leaves registrations intact."},
};

std::vector<PyMethodDef>& methods() {
    static std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> gathered;
        for (ServerMethodTable table : {server_registration_methods(), server_lifecycle_methods(),
                                        server_local_access_methods(), server_staging_audit_methods(),
                                        server_file_methods(), ServerMethodTable(own_methods)}) {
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
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, nullptr},  // filled in by server_class()
    {0, nullptr},
};

PyType_Spec type_spec = {
    "builtins.BACnetServer", sizeof(PyBACnetServer), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace

Outcome written(const bacnet::Result<void>& result) {
    if (!result) return raise(to_py_err(result.error()));
    return none();
}

ClassSlot& server_class() {
    static ClassSlot slot = [] {
        for (PyType_Slot& s : slots) {
            if (s.slot == Py_tp_methods) s.pfunc = methods().data();
        }
        return ClassSlot{type_spec};
    }();
    return slot;
}

}  // namespace varno::py
