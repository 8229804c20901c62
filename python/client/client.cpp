/*
 * Defines the Python class BACnetClient and the shared steps by which its methods reach a started
 * client. Construction stores the options and an empty slot, so an operation run before a start
 * fails in `started_client`. Operations written with `ask` go through `reach` for the client and
 * the peer's MAC, and their results become Python values through converters such as `sent` and
 * `octets_of`. `client_class` puts the type together on first use, from the constructor signature,
 * the doc text and the method tables of the families.
 */
#include "client/client.hpp"

#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/transport/datalink_registry.hpp"
#include "bacnet/transport/port_succession.hpp"

#include <array>
#include <vector>

namespace varno::py {

namespace {

namespace dl = datalink_param;

// The one description of the constructor's parameters: `client_make` binds with it and
// `client_class` builds the class doc from it, so the two cannot drift apart. Moving an entry can
// change what positional callers pass.
constexpr auto client_constructor = signature<ClientOptions>(
    "BACnetClient", dl::interface, dl::port, dl::broadcast_address,
    opt<&ClientOptions::apdu_timeout_ms>("apdu_timeout_ms"), dl::transport, dl::sc_hub, dl::sc_vmac, dl::sc_ca_cert,
    dl::sc_client_cert, dl::sc_client_key, dl::sc_heartbeat_interval_ms, dl::sc_heartbeat_timeout_ms,
    dl::ipv6_interface, dl::serial_port, dl::mstp_baud, dl::mstp_mac, dl::mstp_max_master, dl::mstp_max_info_frames,
    opt<&ClientOptions::cov_channel_capacity>("cov_channel_capacity").keyword());

PyObject* client_make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        ClientOptions options;
        // Binding fills a local first, so that bad arguments return before an object exists and
        // leave nothing to undo.
        if (!client_constructor.bind(args, kwargs, options)) return nullptr;
        options.port_succession = std::make_shared<bacnet::PortSuccession>();
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        auto* client = reinterpret_cast<PyBACnetClient*>(self);
        // `tp_alloc` hands back zeroed bytes and runs no C++ constructor, so both members are
        // constructed in place; assigning to them would use objects whose lifetime has not begun.
        std::construct_at(&client->options, std::move(options));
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
    // An instance of a heap type owns a reference to its type, dropped here last. The type was
    // read at the top because `self` cannot be used after `tp_free`.
    Py_DECREF(type);
}

std::vector<PyMethodDef>& client_methods() {
    // CPython keeps pointers into this array for as long as the type lives, so the vector is
    // static and must not grow or change once built.
    static std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> gathered;
        for (MethodTable table : {lifecycle_methods(), property_methods(), device_addressed_methods(),
                                  read_range_methods(), discovery_methods(), fan_out_methods(), cov_methods(),
                                  object_methods(), alarm_methods(), device_management_methods(), file_methods(),
                                  message_methods(), audit_methods()}) {
            gathered.insert(gathered.end(), table.begin(), table.end());
        }
        // CPython reads the array up to a null name; the family tables are spans without such an
        // entry, so it is added once, after the last of them.
        gathered.push_back({nullptr, nullptr, 0, nullptr});
        return gathered;
    }();
    return all;
}

PyType_Slot client_slots[] = {
    {Py_tp_doc, nullptr},  // filled in by client_class()
    {Py_tp_new, reinterpret_cast<void*>(&client_make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, nullptr},  // filled in by client_class()
    {0, nullptr},
};

constexpr const char* client_doc =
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
    "Any thread and any event loop may call a started client. It runs on\n"
    "the thread of the event loop that started it: a request made there is\n"
    "sent before the call returns, and its reply costs the loop one\n"
    "wake-up. Whenever that thread runs no loop, its loop is held up (a\n"
    "`time.sleep`, a `join`, a long computation) or the thread has ended,\n"
    "the run time's I/O thread carries the client within a few\n"
    "milliseconds, so that requests from other threads, time-outs, the\n"
    "acknowledgement of confirmed COV notifications and the I-Am messages\n"
    "it takes never wait for that thread; the client goes back to the\n"
    "thread's loop when the loop next calls it.\n"
    "\n"
    "`cov_channel_capacity` (1 to 65536, tested at start) is how many COV\n"
    "notifications each `cov_notifications()` reader holds before it has\n"
    "taken them. A reader that is full loses the unconfirmed notifications\n"
    "that come, and a confirmed notification is acknowledged only once every\n"
    "reader holds it: left unanswered, its device sends it again after its\n"
    "APDU time-out. Both are logged as warnings on `varno_bacnet.client`.\n"
    "\n"
    "Supports multiple transports via the `transport` parameter:\n"
    "- `\"bip\"` (default): BACnet/IP over UDP\n"
    "- `\"ipv6\"`: BACnet/IPv6 over UDP multicast\n"
    "- `\"sc\"`: BACnet/SC over TLS WebSocket (requires `sc_hub`, `sc_vmac`)\n"
    "- `\"mstp\"`: BACnet MS/TP over RS-485 (requires `serial_port`)";

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass it, and the immutable flag refuses
// attributes set on the class. The part of the name before the last dot becomes `__module__`.
PyType_Spec client_type_spec = {
    "builtins.BACnetClient", sizeof(PyBACnetClient), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, client_slots,
};

}  // namespace

std::expected<CoreClient, PyErr> started_client(const SlotHandle& slot) {
    CoreClient client = slot->get();
    if (!client) return std::unexpected(PyErr(PyErr::Class::Runtime, "client not started \u2014 use 'async with'"));
    // A shared handle goes out, so a stop that empties the slot meanwhile does not destroy the
    // client under the caller.
    return client;
}

std::expected<bacnet::SmallOctets, PyErr> peer_mac(std::string_view address) {
    auto mac = bacnet::parse_mac_text(address);
    if (!mac) return std::unexpected(PyErr(PyErr::Class::Value, std::string(bacnet::mac_text_error_message(mac.error()))));
    return std::move(*mac);
}

std::expected<Peer, PyErr> reach(const SlotHandle& slot, std::string_view address) {
    auto mac = peer_mac(address);
    if (!mac) return std::unexpected(std::move(mac.error()));
    auto client = started_client(slot);
    if (!client) return std::unexpected(std::move(client.error()));
    return Peer{std::move(*client), std::move(*mac)};
}

Outcome sent(const bacnet::Result<void>& result) {
    if (!result) return raise(to_py_err(result.error()));
    return none();
}

Outcome octets_of(bacnet::Bytes data) {
    // The octets travel inside the closure and become a bytes object when the outcome is invoked.
    return [data = std::move(data)] { return octets_to_py(data); };
}

ClassSlot& client_class() {
    static ClassSlot slot = [] {
        // Must come before the ClassSlot is made: the spec points at `client_slots`, whose doc and
        // method entries are null until filled here.
        fill_slots(client_slots, class_doc(client_constructor, client_doc), client_methods().data());
        return ClassSlot{client_type_spec};
    }();
    return slot;
}

}  // namespace varno::py
