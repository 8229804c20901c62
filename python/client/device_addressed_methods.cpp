// read_property_from_device, write_property_to_device,
// read_property_multiple_from_device and write_property_multiple_to_device:
// the properties of one device named by its device instance. The address
// comes from the core client's device table; a device heard through a router
// is reached through that router.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"
#include "types/rpm_wpm.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/encoding/application_value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// Reads and writes properties of a device picked by its instance number, one property or several
// at a time. The binding fills a call struct from the Python arguments, and the method body hands
// its fields to a coroutine that it passes to start_on_loop. The coroutine fetches the started
// client before anything else, awaits the core service and returns an Outcome, which is either an
// error to raise or a callable that makes the Python result. Arguments are converted and values
// encoded before the coroutine is created, so bad input sends nothing.
awaitable<Outcome> read_one(SlotHandle slot, std::uint32_t instance, bacnet::ObjectIdentifier object,
                            bacnet::PropertyIdentifier property, std::optional<std::uint32_t> index) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto ack = co_await bacnet::read_property_from_device(**client, instance, object, property, index);
    if (!ack) co_return raise(to_py_err(std::move(ack.error())));
    // A reply can arrive and still fail here: whole_value reports a value it cannot turn into a
    // property value, and that is raised just like an error of the service itself.
    auto value = whole_value(ack->value);
    if (!value) co_return raise(to_py_err(std::move(value.error())));
    // The callable takes the value with it because it can outlive the coroutine's locals. The
    // Python object is made when the callable runs, not here.
    co_return [value = std::move(*value)] { return property_value_wrap(value); };
}

// Works on octets that are already encoded, so no Python value is needed once the coroutine
// exists. The parameters are taken by value and live in the coroutine frame, which keeps `octets`
// in place for the whole co_await.
awaitable<Outcome> write_one(SlotHandle slot, std::uint32_t instance, bacnet::ObjectIdentifier object,
                             bacnet::PropertyIdentifier property, std::vector<std::uint8_t> octets,
                             std::optional<std::uint8_t> priority, std::optional<std::uint32_t> index) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto written =
        co_await bacnet::write_property_to_device(**client, instance, object, property, octets, priority, index);
    co_return sent(written);
}

// Fails as a whole only when the service call does. Otherwise the access results are moved out of
// the ack into the callable, and rpm_ack_to_py converts them when it runs.
awaitable<Outcome> read_many(SlotHandle slot, std::uint32_t instance,
                             std::vector<bacnet::ReadAccessSpecification> specs) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto request = bacnet::read_property_multiple_from_device(**client, instance, std::move(specs));
    auto ack = co_await std::move(request);
    if (!ack) co_return raise(to_py_err(std::move(ack.error())));
    co_return [results = std::move(ack->read_access_results)] { return rpm_ack_to_py(results); };
}

// The specs come from py_to_wpm_specs, which runs while the arguments are bound, so a malformed
// list never gets as far as this coroutine. There is no result to convert: `sent` makes the
// Outcome for success and for failure.
awaitable<Outcome> write_many(SlotHandle slot, std::uint32_t instance,
                              std::vector<bacnet::WriteAccessSpecification> specs) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto request = bacnet::write_property_multiple_to_device(**client, instance, std::move(specs));
    auto written = co_await std::move(request);
    co_return sent(written);
}

struct ReadCall {
    std::uint32_t device_instance = 0;
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    // Empty when the caller gives no index, which in BACnet addresses the property as a whole.
    std::optional<std::uint32_t> array_index;
};

PyObject* read_property_from_device(PyObject* self, ReadCall& a) {
    return start_on_loop(read_one(slot_of(self), a.device_instance, a.object_id, a.property_id, a.array_index));
}

// Ties each Python argument name to the ReadCall member it fills. An argument declared with `arg`
// is required; one declared with `opt` may be left out.
constexpr auto read_property_from_device_method = method(
    "read_property_from_device", &read_property_from_device,
    "Read a property from a device by instance number (auto-routing).\n\n"
    "Looks up the device address from the discovery table.",
    arg<&ReadCall::device_instance>("device_instance"), arg<&ReadCall::object_id>("object_id"),
    arg<&ReadCall::property_id>("property_id"), opt<&ReadCall::array_index>("array_index"));

struct WriteCall {
    std::uint32_t device_instance = 0;
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    // Borrowed, not owned, so it must not be carried into the coroutine; only the octets made from
    // it are. The body dereferences it without a check and depends on the required `value`
    // argument having been converted.
    const bacnet::PropertyValue* value = nullptr;
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> array_index;
};

// Any priority that fits its octet goes out: the device judges it.
PyObject* write_property_to_device(PyObject* self, WriteCall& a) {
    // Encoded now, so that a value that cannot be encoded fails the call
    // instead of going out cut short.
    auto octets = bacnet::encoded_property_value(*a.value);
    // Raised at once with a null return, as no coroutine exists yet. The failures found in
    // write_one travel back through its Outcome instead.
    if (!octets) return to_py_err(std::move(octets.error())).raise();
    return start_on_loop(write_one(slot_of(self), a.device_instance, a.object_id, a.property_id,
                                     std::move(*octets), a.priority, a.array_index));
}

constexpr auto write_property_to_device_method = method(
    "write_property_to_device", &write_property_to_device,
    "Write a property on a device by instance number (auto-routing).",
    arg<&WriteCall::device_instance>("device_instance"), arg<&WriteCall::object_id>("object_id"),
    arg<&WriteCall::property_id>("property_id"), arg<&WriteCall::value, property_value_from_py>("value"),
    opt<&WriteCall::priority>("priority"), opt<&WriteCall::array_index>("array_index"));

struct ReadManyCall {
    std::uint32_t device_instance = 0;
    std::vector<bacnet::ReadAccessSpecification> specs;
};

PyObject* read_property_multiple_from_device(PyObject* self, ReadManyCall& a) {
    // Moving the specs leaves `a.specs` spent, so nothing after this may read it.
    return start_on_loop(read_many(slot_of(self), a.device_instance, std::move(a.specs)));
}

constexpr auto read_property_multiple_from_device_method =
    method("read_property_multiple_from_device", &read_property_multiple_from_device,
           "Read multiple properties from a device by instance number (auto-routing).",
           arg<&ReadManyCall::device_instance>("device_instance"),
           arg<&ReadManyCall::specs, py_to_rpm_specs>("specs"));

struct WriteManyCall {
    std::uint32_t device_instance = 0;
    std::vector<bacnet::WriteAccessSpecification> specs;
};

PyObject* write_property_multiple_to_device(PyObject* self, WriteManyCall& a) {
    return start_on_loop(write_many(slot_of(self), a.device_instance, std::move(a.specs)));
}

constexpr auto write_property_multiple_to_device_method =
    method("write_property_multiple_to_device", &write_property_multiple_to_device,
           "Write multiple properties to a device by instance number (auto-routing).",
           arg<&WriteManyCall::device_instance>("device_instance"),
           arg<&WriteManyCall::specs, py_to_wpm_specs>("specs"));

// Has static storage because CPython function objects keep a pointer to their PyMethodDef. A
// method declared above is reachable from Python only once it has an entry here.
const PyMethodDef device_addressed_methods_table[] = {
    def<read_property_from_device_method>(),
    def<write_property_to_device_method>(),
    def<read_property_multiple_from_device_method>(),
    def<write_property_multiple_to_device_method>(),
};

}  // namespace

MethodTable device_addressed_methods() { return device_addressed_methods_table; }

}  // namespace varno::py
