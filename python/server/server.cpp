/*
 * Defines the Python type BACnetServer: how an instance is made and freed, and which methods it
 * has. Construction converts the arguments and sets up an empty slot, a cleared started flag and
 * an empty pending list; no server is started by it. Those three are held through shared pointers,
 * so an operation can keep its share after the Python object is gone. The type is assembled on the
 * first call of `server_class`, which joins the method tables of the families into one array and
 * writes it into the slots before the type specification is used.
 */
#include "server/server.hpp"

#include "binding/datalink_options.hpp"
#include "binding/method.hpp"
#include "server/server_state.hpp"

#include <array>
#include <vector>

namespace varno::py {
namespace {

namespace dl = datalink_param;

// Converts only: every value the start needs is checked by the start.
constexpr auto server_constructor = signature<ServerOptions>(
    "BACnetServer", arg<&ServerOptions::device_instance>("device_instance"),
    opt<&ServerOptions::device_name>("device_name"), dl::interface, dl::port, dl::broadcast_address, dl::transport,
    dl::sc_hub, dl::sc_vmac, dl::sc_ca_cert, dl::sc_client_cert, dl::sc_client_key, dl::sc_heartbeat_interval_ms,
    dl::sc_heartbeat_timeout_ms, dl::ipv6_interface, opt<&ServerOptions::dcc_password>("dcc_password"),
    opt<&ServerOptions::reinit_password>("reinit_password"), dl::serial_port, dl::mstp_baud, dl::mstp_mac,
    dl::mstp_max_master, dl::mstp_max_info_frames, opt<&ServerOptions::vendor_id>("vendor_id").keyword());

PyObject* server_make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        ServerOptions options;
        // Bound into a local before the allocation, so refused arguments leave no half-made object
        // to take apart.
        if (!server_constructor.bind(args, kwargs, options)) return nullptr;
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        auto& server = server_of(self);
        // `tp_alloc` gives zeroed memory and runs no C++ constructors, so each member has to be
        // constructed in place. A member added to PyBACnetServer needs a line here and its
        // counterpart in `dealloc`.
        std::construct_at(&server.options, std::move(options));
        std::construct_at(&server.inner, std::make_shared<ServerSlot>());
        std::construct_at(&server.started, std::make_shared<std::atomic<bool>>(false));
        std::construct_at(&server.pending, std::make_shared<PendingList>());
        return self;
    });
}

void dealloc(PyObject* self) {
    // Fetched first because `self` cannot be read after `tp_free`. An instance of a heap type
    // holds a reference to its type, which is given back last.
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

PyObject* pending_registration_count(PyObject* self, NoArgs&) {
    PendingList& pending = *server_of(self).pending;
    std::size_t count = 0;
    {
        // The inner block ends the lock before the Python integer is made, so no Python call runs
        // under the mutex.
        const std::lock_guard lock(pending.mutex);
        count = pending.entries.size();
    }
    return PyLong_FromSize_t(count);
}

constexpr auto pending_registration_count_method =
    noted_method("_pending_registration_count", &pending_registration_count,
                 "Test seam for verifying that fallible startup leaves registrations intact.");

const PyMethodDef own_methods[] = {def<pending_registration_count_method>()};

std::vector<PyMethodDef>& server_methods() {
    // Static because CPython's method objects keep pointing at these entries; the vector must not
    // grow once the type has been made from it.
    static std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> gathered;
        for (ServerMethodTable table : {server_registration_methods(), server_lifecycle_methods(),
                                        server_local_access_methods(), server_staging_audit_methods(),
                                        server_file_methods(), ServerMethodTable(own_methods)}) {
            gathered.insert(gathered.end(), table.begin(), table.end());
        }
        // CPython reads the array up to a null name. The family tables must not carry such an
        // entry, as it would hide the methods that follow.
        gathered.push_back({nullptr, nullptr, 0, nullptr});
        return gathered;
    }();
    return all;
}

// Not const, since the two null entries are written at run time.
PyType_Slot server_slots[] = {
    {Py_tp_doc, nullptr},  // filled in by server_class()
    {Py_tp_new, reinterpret_cast<void*>(&server_make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, nullptr},  // filled in by server_class()
    {0, nullptr},
};

constexpr const char* server_doc =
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
    "- `\"mstp\"`: BACnet MS/TP over RS-485 (requires `serial_port`)";

// The part before the last dot becomes the type's `__module__`. Without Py_TPFLAGS_BASETYPE,
// Python code cannot subclass it.
PyType_Spec server_type_spec = {
    "builtins.BACnetServer", sizeof(PyBACnetServer), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, server_slots,
};

}  // namespace

Outcome written(const bacnet::Result<void>& result) {
    if (!result) return raise(to_py_err(result.error()));
    return none();
}

ClassSlot& server_class() {
    static ClassSlot slot = [] {
        // Has to come before the ClassSlot is made, because the specification points at these
        // slots. The static initialiser runs this once.
        fill_slots(server_slots, class_doc(server_constructor, server_doc), server_methods().data());
        return ClassSlot{server_type_spec};
    }();
    return slot;
}

}  // namespace varno::py
