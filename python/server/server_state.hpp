// What every BACnetServer method shares: the options the constructor stored,
// the slot that holds the running core server, the started flag and the
// list of registered objects waiting for the next start.
//
// The slot belongs to the run time's I/O thread: every method that reaches
// it runs there, as an operation (see binding/bridge.hpp), so it takes no
// lock. What must wait for what (a stop for the writes under way, a second
// stop for the first) is said by the slot itself.
#pragma once

#include "binding/bridge.hpp"
#include "binding/classes.hpp"
#include "binding/datalink_options.hpp"
#include "errors.hpp"

#include "bacnet/objects/object.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/server/server.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varno::py {

struct ServerOptions : DatalinkOptions {
    std::uint32_t device_instance = 0;
    std::string device_name = "BACnet Device";
    std::optional<std::string> dcc_password;
    std::optional<std::string> reinit_password;
    /// The vendor identifier of whoever makes the device, ASHRAE's number
    /// for them: its Device object's Vendor_Identifier and the one its I-Am
    /// carries. 0, ASHRAE's own, until the host says.
    std::uint16_t vendor_id = 0;
};

/// Builds a registered object again from the arguments of its add method.
using ObjectMaker = std::function<bacnet::Result<bacnet::ObjectPtr>()>;

/// One registered object. A start takes the object; a start that fails
/// leaves the entry registered without it, and the next start makes it
/// anew from the same arguments.
struct PendingEntry {
    bacnet::ObjectIdentifier identifier;
    ObjectMaker make;
    bacnet::ObjectPtr object;
};

/// The objects registered for the next start, in registration order, behind
/// a plain mutex held only for one append, count or hand-over (never across
/// an await).
struct PendingList {
    std::mutex mutex;
    std::vector<PendingEntry> entries;
    /// The identifiers of the entries and of those a start is building the
    /// device from: the latter stay taken until that start succeeds or
    /// hands them back.
    boost::unordered_flat_set<bacnet::ObjectIdentifier, std::hash<bacnet::ObjectIdentifier>> taken;
    bool start_in_flight = false;
    /// The stop() calls not yet ended, counted from the call: a start made
    /// meanwhile waits for them and then runs.
    std::size_t stops_requested = 0;
};

/// Shared by the slot with the writes and the stop under way on it.
using CoreServer = std::shared_ptr<bacnet::BACnetServer>;

/// The running core server and what is under way on it. Only on the I/O
/// thread (see `slot_of`).
struct ServerSlot {
    /// Empty until a start succeeds and again once a stop has begun.
    CoreServer server;
    /// Local writes under way; a stop waits for them, and so for the
    /// notifications they set off.
    std::size_t writes = 0;
    /// Stops waiting for `writes` to come to 0.
    std::vector<bacnet::runtime::OneshotSender<bool>> drained;
    /// The stop under way, which a further stop waits for.
    bacnet::runtime::TaskHandle stopping;
};
using ServerSlotHandle = std::shared_ptr<ServerSlot>;

/// The slot, from an operation on the I/O thread.
inline ServerSlot& slot_of(const ServerSlotHandle& handle) {
    assert(bacnet::runtime::on_io_thread());
    return *handle;
}
using StartedFlag = std::shared_ptr<std::atomic<bool>>;

/// The Python object.
struct PyBACnetServer {
    PyObject_HEAD
    ServerOptions options;
    ServerSlotHandle inner;
    StartedFlag started;
    std::shared_ptr<PendingList> pending;
};

inline PyBACnetServer& server_of(PyObject* self) { return *reinterpret_cast<PyBACnetServer*>(self); }

/// Appends a built object to the pending list; false with the Python error
/// set (and the object dropped) while the server runs or when an object of
/// the same identifier is already registered.
bool push_pending(PyObject* self, bacnet::ObjectIdentifier identifier, ObjectMaker make);

/// The outcome of a method that answers nothing: None, or its error.
Outcome written(const bacnet::Result<void>& result);

using ServerMethodTable = std::span<const PyMethodDef>;

/// The method tables of the families, gathered by the class.
ServerMethodTable server_lifecycle_methods();
ServerMethodTable server_registration_methods();
ServerMethodTable server_local_access_methods();
ServerMethodTable server_staging_audit_methods();
ServerMethodTable server_file_methods();

}  // namespace varno::py
