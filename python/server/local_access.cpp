// The running device reached from Python: its communication state, its
// datalink address, and reads and writes of its objects' properties.
#include "binding/method.hpp"
#include "server/server_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"

#include "bacnet/server/local_writes.hpp"
#include "bacnet/transport/datalink_registry.hpp"

#include <fmt/format.h>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// Built on the first call and kept, so the operations below that find no server raise one and the
// same error.
const PyErr& not_started() {
    static const PyErr error(PyErr::Class::Runtime, "server not started");
    return error;
}

// The server's shared state; null while no server runs.
std::shared_ptr<bacnet::ServerState> running_state(const ServerSlotHandle& inner) {
    // `slot_of` asserts the I/O thread, so this may be called from inside an operation but not
    // from the functions Python calls directly.
    const ServerSlot& slot = slot_of(inner);
    if (!slot.server) return nullptr;
    // The caller gets a share of the state of its own, which stays valid across an await even if
    // the slot loses its server meanwhile.
    return slot.server->state();
}

// Counts a local write under way on the slot while it lives; the last one
// to end wakes the stops waiting for them.
class WriteUnderWay {
public:
    // The handle is kept by value, so the slot outlives the count taken on it. The counter needs
    // no atomic because the slot is reached on the I/O thread alone.
    explicit WriteUnderWay(ServerSlotHandle inner) : inner_(std::move(inner)) { ++slot_of(inner_).writes; }
    // A copy would be counted down a second time for one count up, and the stops would wake while
    // a write still runs.
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;
    ~WriteUnderWay() {
        ServerSlot& slot = slot_of(inner_);
        // With two writes under way, the first to end brings the count from 2 to 1 and leaves
        // here; the second brings it to 0 and goes on to wake the stops.
        if (--slot.writes > 0) return;
        // The list is taken out of the slot before the first send, so each waiting stop is told
        // once and the slot is left with an empty list for later ones.
        for (auto& stop : std::exchange(slot.drained, {})) (void)stop.send(true);
    }

private:
    ServerSlotHandle inner_;
};

awaitable<Outcome> comm_state_of(ServerSlotHandle inner) {
    const auto state = running_state(inner);
    if (!state) co_return raise(not_started());
    const auto value = static_cast<unsigned long>(bacnet::communication_state(*state));
    // The coroutine hands back a callable that makes the Python object, not the object itself. The
    // callable holds the bare number, so it needs neither the slot nor the state.
    co_return [value] { return PyLong_FromUnsignedLong(value); };
}

// In the form of the server's datalink.
awaitable<Outcome> local_address_of(ServerSlotHandle inner) {
    // A plain reference is enough here: the body has no await, so nothing else on the I/O thread
    // can empty the slot between the test and the use.
    const ServerSlot& slot = slot_of(inner);
    if (!slot.server) co_return raise(not_started());
    auto text = slot.server->local_mac_text();
    if (!text) co_return raise(PyErr(PyErr::Class::Runtime, std::string(bacnet::mac_text_error_message(text.error()))));
    co_return [text = std::move(*text)] { return text_to_py(text); };
}

awaitable<Outcome> read_local(ServerSlotHandle inner, bacnet::ObjectIdentifier object,
                              bacnet::PropertyIdentifier property, std::optional<std::uint32_t> index) {
    // A read holds the state but is not counted in `writes`, so a stop does not wait for it; this
    // shared pointer is what keeps the state alive over the await.
    const auto state = running_state(inner);
    if (!state) co_return raise(not_started());
    auto value = co_await bacnet::read_local_property(state, object, property, index);
    // The answer has two layers. An empty outer one means there is no such object and becomes a
    // RuntimeError; a refusal in the inner one, such as for the property, goes through
    // `to_py_err`.
    if (!value) co_return raise(PyErr(PyErr::Class::Runtime, fmt::format("object {} not found", object)));
    if (!*value) co_return raise(to_py_err(std::move(value->error())));
    co_return [value = std::move(**value)] { return property_value_wrap(value); };
}

// The write and everything it sets off count as under way, so a stop waits
// for the notifications to be sent; the write itself runs on the server's
// strand.
awaitable<Outcome> write_local(ServerSlotHandle inner, bacnet::ObjectIdentifier object, bacnet::LocalWrite write,
                               bacnet::PropertyValue value) {
    // A share of its own, not a reference into the slot: a stop empties the slot once it begins,
    // and the server must last until the awaited write returns.
    const CoreServer server = slot_of(inner).server;
    if (!server) co_return raise(not_started());
    // Must stand before the await, and nothing may suspend between the test above and here, or a
    // stop could begin without seeing this write. Being declared after `server`, it is destroyed
    // first, so the stops are woken while this coroutine still holds its share of the server.
    const WriteUnderWay counted(inner);
    co_return written(co_await server->write_local_as(object, std::move(write), std::move(value)));
}

// The coroutine takes the handle by value, so the slot survives in its frame even if the Python
// object is freed before the operation ends. The other entry functions below rely on the same.
PyObject* comm_state(PyObject* self, NoArgs&) { return start_operation(comm_state_of(server_of(self).inner)); }

constexpr auto comm_state_method = noted_method("comm_state", &comm_state,
                                                "Get the server's current communication state.\n\n"
                                                "Returns 0=Enable, 1=Disable, 2=DisableInitiation.");

PyObject* local_address(PyObject* self, NoArgs&) {
    return start_operation(local_address_of(server_of(self).inner));
}

constexpr auto local_address_method =
    noted_method("local_address", &local_address,
                 "Get the server's local address as a string.\n\n"
                 "For BIP: \"ip:port\", for IPv6: \"[ip]:port\", for SC: hex-encoded VMAC.");

struct ReadCall {
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    // Stays empty when the caller leaves it out, and is passed on that way, so an omitted index
    // remains distinct from index 0.
    std::optional<std::uint32_t> array_index;
};

PyObject* read_property(PyObject* self, ReadCall& a) {
    return start_operation(read_local(server_of(self).inner, a.object_id, a.property_id, a.array_index));
}

constexpr auto read_property_method =
    noted_method("read_property", &read_property, "Read a property from a local object in the server's database.",
                 arg<&ReadCall::object_id>("object_id"), arg<&ReadCall::property_id>("property_id"),
                 opt<&ReadCall::array_index>("array_index"));

struct WriteCall {
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    // Points to the converted value without owning it. It is dereferenced with no null test, so
    // `value` has to remain a required argument.
    const bacnet::PropertyValue* value = nullptr;
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> array_index;
};

PyObject* write_property_local(PyObject* self, WriteCall& a) {
    // Designated initialisers must follow the order in which LocalPropertyWrite declares its
    // fields. Priority and index go on as given, empty when left out; no range is checked at this
    // point.
    const bacnet::LocalPropertyWrite write{
        .property = a.property_id, .array_index = a.array_index, .priority = a.priority};
    // `*a.value` is copied into the by-value parameter during this call, so the operation does not
    // depend on how long the converted argument lives.
    return start_operation(write_local(server_of(self).inner, a.object_id, write, *a.value));
}

constexpr auto write_property_local_method = noted_method(
    "write_property_local", &write_property_local,
    "Write a property on a local object in the server's database.\n\n"
    "Delegates to the server's `write_local` entry point, so a local write fires the same post-write\n"
    "COV and event notifications as a network WriteProperty. Object_Name writes go through the\n"
    "database's name index: a duplicate name is refused and a rename refreshes the index. Errors\n"
    "surface as `BacnetProtocolError` with `error_class` and `error_code` (an unknown object gives\n"
    "UNKNOWN_OBJECT). The server lock is held for the whole call, post-write sends included, so\n"
    "other calls on the same server wait and a `stop()` cannot race the sends.",
    arg<&WriteCall::object_id>("object_id"), arg<&WriteCall::property_id>("property_id"),
    arg<&WriteCall::value, property_value_from_py>("value"), opt<&WriteCall::priority>("priority"),
    opt<&WriteCall::array_index>("array_index"));

struct PresentValueCall {
    bacnet::ObjectIdentifier object_id;
    const bacnet::PropertyValue* value = nullptr;
};

PyObject* set_present_value_local(PyObject* self, PresentValueCall& a) {
    // The empty LocalPresentValueSet picks the other alternative of LocalWrite, which needs no
    // property, index or priority. It still passes through `write_local`, so a stop waits for it
    // as for any other write.
    return start_operation(write_local(server_of(self).inner, a.object_id, bacnet::LocalPresentValueSet{}, *a.value));
}

constexpr auto set_present_value_local_method = noted_method(
    "set_present_value_local", &set_present_value_local,
    "Update Present_Value for an application-owned Input object.\n\n"
    "The input-only route: finite Analog Input REAL values, Binary Input Enumerated values 0 and 1\n"
    "and in-range Multi-state Input Unsigned values. The object decides on validity and on the\n"
    "Out_Of_Service exclusion.",
    arg<&PresentValueCall::object_id>("object_id"), arg<&PresentValueCall::value, property_value_from_py>("value"));

// Has no null entry at its end: the class joins the tables of the families and adds a single
// terminator after the last.
const PyMethodDef local_access_table[] = {
    def<comm_state_method>(),           def<local_address_method>(),
    def<read_property_method>(),        def<write_property_local_method>(),
    def<set_present_value_local_method>(),
};

}  // namespace

ServerMethodTable server_local_access_methods() { return local_access_table; }

}  // namespace varno::py
