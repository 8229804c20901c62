// who_is, who_is_directed, who_am_i, who_has_by_id, who_has_by_name,
// discover and the device table: discovered_devices, get_device, add_device
// and clear_devices.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/device.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace varno::py {
namespace {

using boost::asio::awaitable;
using Limit = std::optional<std::uint32_t>;

// Finds devices and objects on the network and gives access to the client's device table. The
// broadcasts (who_is, who_am_i and the who_has pair) return once sent, while discover waits for a
// given time and returns the devices found. The table methods read, add to or clear the entries
// kept by the core client. Every body copies its bound arguments into a coroutine, which obtains a
// started client, or a client and mac through `reach`, before it awaits the core call; a failure
// there is raised and nothing is sent or changed.
struct Limits {
    Limit low;
    Limit high;
};

// Device instance limits: None or left out is no limit. The calls that take
// them derive their arguments from Limits.
constexpr auto low_limit = opt<&Limits::low>("low_limit");
constexpr auto high_limit = opt<&Limits::high>("high_limit");

// The Outcome reports the sending only. Answers are not collected here; a caller reads the device
// table later or uses discover.
awaitable<Outcome> send_who_is(SlotHandle slot, Limits limits) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_is(**client, limits.low, limits.high));
}

awaitable<Outcome> send_who_is_directed(SlotHandle slot, std::string address, Limits limits) {
    // `reach` resolves the address and supplies the client with it, so this path has no
    // started_client call of its own. The peer stays in the coroutine frame while its mac is in
    // use.
    auto peer = reach(slot, address);
    if (!peer) co_return raise(std::move(peer.error()));
    co_return sent(co_await bacnet::who_is_directed(*peer->client, peer->mac, limits.low, limits.high));
}

awaitable<Outcome> send_who_am_i(SlotHandle slot) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_am_i(**client));
}

// Serves both who_has methods, which differ only in the alternative that `object` holds.
awaitable<Outcome> send_who_has(SlotHandle slot, Limits limits, bacnet::WhoHasObject object) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_has(**client, limits.low, limits.high, std::move(object)));
}

// Holds the coroutine open for the wait inside the core call. The devices found are then moved
// into the callable, which builds the Python list from its own copy.
awaitable<Outcome> run_discover(SlotHandle slot, std::chrono::milliseconds wait, Limits limits) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto found = co_await bacnet::discover(**client, limits.low, limits.high, wait);
    if (!found) co_return raise(to_py_err(std::move(found.error())));
    co_return [devices = std::move(*found)] { return discovered_devices_to_py(devices); };
}

awaitable<Outcome> read_devices(SlotHandle slot) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    // The result is used without an error check, unlike that of discover: an empty table is an
    // ordinary answer and gives an empty collection.
    auto devices = co_await bacnet::discovered_devices(**client);
    co_return [devices = std::move(devices)] { return discovered_devices_to_py(devices); };
}

awaitable<Outcome> read_device(SlotHandle slot, std::uint32_t instance) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto device = co_await bacnet::get_device(**client, instance);
    // An instance that is not in the table gives None and raises nothing, so callers have to test
    // the result.
    if (!device) co_return none();
    co_return [device = std::move(*device)] { return from_device_entry(device); };
}

// Resolves the address before touching the table, so an address that `reach` rejects leaves the
// table as it was. Only the instance and the mac are passed on; the other fields of the entry are
// not set from here.
awaitable<Outcome> store_device(SlotHandle slot, std::uint32_t instance, std::string address) {
    auto peer = reach(slot, address);
    if (!peer) co_return raise(std::move(peer.error()));
    co_return sent(co_await bacnet::add_device(*peer->client, instance, peer->mac));
}

awaitable<Outcome> forget_devices(SlotHandle slot) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    // Yields nothing to check, so once the client is found the method ends in None.
    co_await bacnet::clear_devices(**client);
    co_return none();
}

// The longest wait the run time's clock can count; a longer one waits that
// long.
constexpr std::uint64_t longest_wait_ms = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count());

// `a` is copied into the coroutine's by-value parameter, so the coroutine does not depend on the
// call struct.
PyObject* who_is(PyObject* self, Limits& a) { return start_on_loop(send_who_is(slot_of(self), a)); }

constexpr auto who_is_method =
    method("who_is", &who_is, "Send a WhoIs broadcast to discover devices.", low_limit, high_limit);

// Inherits the limits so that the shared low_limit and high_limit descriptors, which point at
// members of Limits, work for this struct too.
struct DirectedCall : Limits {
    std::string address;
};

PyObject* who_is_directed(PyObject* self, DirectedCall& a) {
    // Passing `a` as Limits copies just its base part. Moving the address out in the same call
    // does not touch that part, so the order in which the arguments are evaluated does not matter.
    return start_on_loop(send_who_is_directed(slot_of(self), std::move(a.address), a));
}

constexpr auto who_is_directed_method =
    method("who_is_directed", &who_is_directed, "Send a Who-Is to a specific device address (unicast).",
           arg<&DirectedCall::address>("address"), low_limit, high_limit);

PyObject* who_am_i(PyObject* self, NoArgs&) { return start_on_loop(send_who_am_i(slot_of(self))); }

constexpr auto who_am_i_method = method("who_am_i", &who_am_i, "Broadcast a Who-Am-I request.");

struct HasIdCall : Limits {
    bacnet::ObjectIdentifier object_id;
};

PyObject* who_has_by_id(PyObject* self, HasIdCall& a) {
    // The Identifier alternative makes this a search by object identifier; who_has_by_name wraps a
    // Name in the same type.
    return start_on_loop(
        send_who_has(slot_of(self), a, bacnet::WhoHasObject{bacnet::WhoHasObject::Identifier{a.object_id}}));
}

constexpr auto who_has_by_id_method =
    method("who_has_by_id", &who_has_by_id, "Send a WhoHas broadcast to find an object by identifier.",
           arg<&HasIdCall::object_id>("object_id"), low_limit, high_limit);

struct HasNameCall : Limits {
    std::string name;
};

PyObject* who_has_by_name(PyObject* self, HasNameCall& a) {
    // The name is moved while `a` is sliced to its Limits base, and the two do not overlap.
    return start_on_loop(
        send_who_has(slot_of(self), a, bacnet::WhoHasObject{bacnet::WhoHasObject::Name{std::move(a.name)}}));
}

constexpr auto who_has_by_name_method =
    method("who_has_by_name", &who_has_by_name, "Send a WhoHas broadcast to find an object by name.",
           arg<&HasNameCall::name>("name"), low_limit, high_limit);

struct DiscoverCall : Limits {
    // The initial value is the default wait of 3000 ms when the argument is left out. Zero is
    // accepted and asks for no wait.
    std::uint64_t timeout_ms = 3000;
};

PyObject* discover(PyObject* self, DiscoverCall& a) {
    // The clamp comes before the cast, which would otherwise turn a huge count negative: 2^64 - 1
    // would become -1. With a 64-bit nanosecond clock the limit is 9223372036854 ms, which fits a
    // signed 64-bit count.
    const std::chrono::milliseconds wait(static_cast<std::int64_t>(std::min(a.timeout_ms, longest_wait_ms)));
    return start_on_loop(run_discover(slot_of(self), wait, a));
}

// The timeout comes first, so a positional call discover(500) sets the wait and not the low limit,
// whereas who_is(500) sets the low limit.
constexpr auto discover_method =
    method("discover", &discover,
           "Convenience: send WhoIs, wait for `timeout_ms` (default 3000), return discovered devices.\n\n"
           "Combines `who_is()` + `asyncio.sleep()` + `discovered_devices()` in one call.",
           opt<&DiscoverCall::timeout_ms>("timeout_ms"), low_limit, high_limit);

PyObject* discovered_devices(PyObject* self, NoArgs&) { return start_on_loop(read_devices(slot_of(self))); }

constexpr auto discovered_devices_method =
    method("discovered_devices", &discovered_devices, "Get a list of all discovered devices.");

struct GetDeviceCall {
    std::uint32_t instance = 0;
};

PyObject* get_device(PyObject* self, GetDeviceCall& a) {
    return start_on_loop(read_device(slot_of(self), a.instance));
}

constexpr auto get_device_method = method("get_device", &get_device, "Look up a discovered device by instance number.",
                                          arg<&GetDeviceCall::instance>("instance"));

struct AddDeviceCall {
    std::uint32_t device_instance = 0;
    std::string address;
};

PyObject* add_device(PyObject* self, AddDeviceCall& a) {
    // The address goes over as text; store_device does the resolving, so a bad one is reported
    // through the Outcome and not by this call.
    return start_on_loop(store_device(slot_of(self), a.device_instance, std::move(a.address)));
}

constexpr auto add_device_method =
    method("add_device", &add_device,
           "Add a device to the discovery table manually.\n\n"
           "Useful when the device address is known without sending a WhoIs.\n"
           "Default values are used for max_apdu_length (1476), segmentation (NONE),\n"
           "and vendor_id (0).",
           arg<&AddDeviceCall::device_instance>("device_instance"), arg<&AddDeviceCall::address>("address"));

PyObject* clear_devices(PyObject* self, NoArgs&) { return start_on_loop(forget_devices(slot_of(self))); }

constexpr auto clear_devices_method =
    method("clear_devices", &clear_devices, "Clear the discovered devices table.");

// Entries carry their own names, so their order has no bearing on how Python finds them.
const PyMethodDef discovery_methods_table[] = {
    def<who_is_method>(),          def<discover_method>(),           def<get_device_method>(),
    def<clear_devices_method>(),   def<who_has_by_id_method>(),      def<who_has_by_name_method>(),
    def<discovered_devices_method>(), def<add_device_method>(),      def<who_is_directed_method>(),
    def<who_am_i_method>(),
};

}  // namespace

MethodTable discovery_methods() { return discovery_methods_table; }

}  // namespace varno::py
