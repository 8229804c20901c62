// read_property, write_property, read_property_multiple and
// write_property_multiple: the properties of one device named by its address.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"
#include "types/rpm_wpm.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <array>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// A coroutine, so its parameters are taken by value: they live in its frame across the suspension,
// where references to the caller's arguments would dangle.
awaitable<Outcome> read_one(SlotHandle slot, std::string address, bacnet::ObjectIdentifier object,
                            bacnet::PropertyIdentifier property, std::optional<std::uint32_t> index) {
    auto peer = reach(slot, address);
    // The error from reach is passed to raise as it is; stack errors further down need to_py_err
    // first.
    if (!peer) co_return raise(std::move(peer.error()));
    // peer is a local of the coroutine and stays alive until the reply arrives, which the client
    // and mac passed here rely on.
    auto ack = co_await bacnet::read_property(*peer->client, peer->mac, object, property, index);
    if (!ack) co_return raise(to_py_err(std::move(ack.error())));
    // A reply can arrive and still fail here, when its octets do not decode; that is reported like
    // any other stack error.
    auto value = whole_value(ack->value);
    if (!value) co_return raise(to_py_err(std::move(value.error())));
    // The result is a closure, not a Python object: property_value_wrap runs only when the closure
    // is called, and the decoded value travels inside it.
    co_return [value = std::move(*value)] { return property_value_wrap(value); };
}

// Takes its own copy of the value, because the caller's pointer is good only during the Python
// call.
awaitable<Outcome> write_one(SlotHandle slot, std::string address, bacnet::ObjectIdentifier object,
                             bacnet::PropertyIdentifier property, bacnet::PropertyValue value,
                             std::optional<std::uint8_t> priority, std::optional<std::uint32_t> index) {
    auto peer = reach(slot, address);
    if (!peer) co_return raise(std::move(peer.error()));
    // Encoding comes after reach, so an address that cannot be reached is reported ahead of a
    // value that cannot be encoded. Either way nothing has been sent. Here the error comes from
    // the awaited result, whereas create_object raises it from the call.
    auto octets = bacnet::encoded_property_value(value);
    if (!octets) co_return raise(to_py_err(std::move(octets.error())));
    // octets stays in the coroutine frame while the write is awaited, so passing it without a move
    // is enough.
    auto written = co_await bacnet::write_property(*peer->client, peer->mac, object, property, *octets, priority, index);
    co_return sent(written);
}

// The request goes through ask with two callables: one sends, the other turns the acknowledgement
// into an Outcome.
awaitable<Outcome> read_many(SlotHandle slot, std::string address, std::vector<bacnet::ReadAccessSpecification> specs) {
    return ask(
        std::move(slot), std::move(address),
        [specs = std::move(specs)](auto& client, const auto& mac) mutable {
            // Moving out of the capture is why the lambda is mutable. It also means the lambda can
            // send its specs once only; a second call would find them moved from.
            return bacnet::read_property_multiple(client, mac, std::move(specs));
        },
        [](auto ack) -> Outcome {
            // Only the results are taken from the acknowledgement. They are converted to Python
            // when the returned closure is called.
            return [results = std::move(ack.read_access_results)] { return rpm_ack_to_py(results); };
        });
}

awaitable<Outcome> write_many(SlotHandle slot, std::string address,
                              std::vector<bacnet::WriteAccessSpecification> specs) {
    // As in read_many, the specs are moved out on the one call. No second callable is passed,
    // since a write brings back no data to convert.
    return ask(std::move(slot), std::move(address), [specs = std::move(specs)](auto& client, const auto& mac) mutable {
        return bacnet::write_property_multiple(client, mac, std::move(specs));
    });
}

/// The priority of a commanded write: 1 to 16.
std::optional<std::uint8_t> write_priority(PyObject* object, const char* name) {
    // The conversion is to eight bits first, so 300 already fails there, while 17 converts and is
    // refused by the range check with "priority must be 1-16, got 17".
    const auto priority = to_unsigned<std::uint8_t>(object, name);
    if (priority && !bacnet::is_write_priority(*priority)) {
        PyErr_SetString(PyExc_ValueError, fmt::format("priority must be 1-16, got {}", *priority).c_str());
        return std::nullopt;
    }
    // Empty here means that to_unsigned failed, and its error is passed on.
    return priority;
}

struct ReadCall {
    std::string address;
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    std::optional<std::uint32_t> array_index;
};

// The identifiers and the index are small and copied; only the address is moved out of the call's
// arguments.
PyObject* read_property(PyObject* self, ReadCall& a) {
    return start_on_loop(read_one(slot_of(self), std::move(a.address), a.object_id, a.property_id, a.array_index));
}

constexpr auto read_property_method = method(
    "read_property", &read_property,
    "Read a property from a remote BACnet device.\n\n"
    "Args:\n"
    "    address: Target device address as \"ip:port\" (e.g. \"192.168.1.100:47808\")\n"
    "    object_id: Target object identifier\n"
    "    property_id: Property to read\n"
    "    array_index: Optional array index (for array properties)\n\n"
    "Returns: PropertyValue with `.tag`, `.value` accessors",
    arg<&ReadCall::address>("address"), arg<&ReadCall::object_id>("object_id"),
    arg<&ReadCall::property_id>("property_id"),
    opt<&ReadCall::array_index>("array_index"));

struct WriteCall {
    std::string address;
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    // Points at a value this struct does not own. The null default is replaced during binding,
    // since value is a required argument.
    const bacnet::PropertyValue* value = nullptr;
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> array_index;
};

// Dereferencing the pointer copies the value into write_one's parameter before this function
// returns, so the operation no longer needs the Python object.
PyObject* write_property(PyObject* self, WriteCall& a) {
    return start_on_loop(write_one(slot_of(self), std::move(a.address), a.object_id, a.property_id, *a.value,
                                     a.priority, a.array_index));
}

constexpr auto write_property_method = method(
    "write_property", &write_property,
    "Write a property on a remote BACnet device.\n\n"
    "Args:\n"
    "    address: Target device address as \"ip:port\"\n"
    "    object_id: Target object identifier\n"
    "    property_id: Property to write\n"
    "    value: PropertyValue to write (e.g. `PropertyValue.real(72.5)`)\n"
    "    priority: Optional priority (1-16, for commandable properties)\n"
    "    array_index: Optional array index",
    arg<&WriteCall::address>("address"), arg<&WriteCall::object_id>("object_id"),
    arg<&WriteCall::property_id>("property_id"),
    arg<&WriteCall::value, property_value_from_py>("value"), opt<&WriteCall::priority, write_priority>("priority"),
    opt<&WriteCall::array_index>("array_index"));

struct ReadManyCall {
    std::string address;
    std::vector<bacnet::ReadAccessSpecification> specs;
};

// The specs were converted from Python at binding by py_to_rpm_specs, so a malformed list never
// gets as far as starting an operation.
PyObject* read_property_multiple(PyObject* self, ReadManyCall& a) {
    return start_on_loop(read_many(slot_of(self), std::move(a.address), std::move(a.specs)));
}

constexpr auto read_property_multiple_method =
    method("read_property_multiple", &read_property_multiple,
           "Read multiple properties from multiple objects in a single request.",
           arg<&ReadManyCall::address>("address"), arg<&ReadManyCall::specs, py_to_rpm_specs>("specs"));

// Same shape as ReadManyCall, with write specifications filled in by py_to_wpm_specs.
struct WriteManyCall {
    std::string address;
    std::vector<bacnet::WriteAccessSpecification> specs;
};

// address and specs are moved, so `a` must not be read again after this call.
PyObject* write_property_multiple(PyObject* self, WriteManyCall& a) {
    return start_on_loop(write_many(slot_of(self), std::move(a.address), std::move(a.specs)));
}

constexpr auto write_property_multiple_method =
    method("write_property_multiple", &write_property_multiple,
           "Write multiple properties to multiple objects in a single request.",
           arg<&WriteManyCall::address>("address"), arg<&WriteManyCall::specs, py_to_wpm_specs>("specs"));

// Each entry is made from a constexpr method description above; a description without an entry
// here is not offered to Python.
const PyMethodDef property_methods_table[] = {
    def<read_property_method>(),
    def<write_property_method>(),
    def<read_property_multiple_method>(),
    def<write_property_multiple_method>(),
};

}  // namespace

MethodTable property_methods() { return property_methods_table; }

}  // namespace varno::py
