// read_property_from_device, write_property_to_device,
// read_property_multiple_from_device and write_property_multiple_to_device:
// the properties of one device named by its device instance. The address
// comes from the core client's device table; a device heard through a router
// is reached through that router.
#include "binding/args.hpp"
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

awaitable<Outcome> read_one(SlotHandle slot, std::uint32_t instance, bacnet::ObjectIdentifier object,
                            bacnet::PropertyIdentifier property, std::optional<std::uint32_t> index) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto ack = co_await bacnet::read_property_from_device(**client, instance, object, property, index);
    if (!ack) co_return raise(to_py_err(std::move(ack.error())));
    auto value = whole_value(ack->value);
    if (!value) co_return raise(to_py_err(std::move(value.error())));
    co_return [value = std::move(*value)] { return property_value_wrap(value); };
}

awaitable<Outcome> write_one(SlotHandle slot, std::uint32_t instance, bacnet::ObjectIdentifier object,
                             bacnet::PropertyIdentifier property, std::vector<std::uint8_t> octets,
                             std::optional<std::uint8_t> priority, std::optional<std::uint32_t> index) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto written =
        co_await bacnet::write_property_to_device(**client, instance, object, property, octets, priority, index);
    co_return sent(written);
}

awaitable<Outcome> read_many(SlotHandle slot, std::uint32_t instance,
                             std::vector<bacnet::ReadAccessSpecification> specs) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto request = bacnet::read_property_multiple_from_device(**client, instance, std::move(specs));
    auto ack = co_await std::move(request);
    if (!ack) co_return raise(to_py_err(std::move(ack.error())));
    co_return [results = std::move(ack->read_access_results)] { return rpm_ack_to_py(results); };
}

awaitable<Outcome> write_many(SlotHandle slot, std::uint32_t instance,
                              std::vector<bacnet::WriteAccessSpecification> specs) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto request = bacnet::write_property_multiple_to_device(**client, instance, std::move(specs));
    auto written = co_await std::move(request);
    co_return sent(written);
}

// The device, object and property every single-property method starts with.
struct Target {
    std::uint32_t instance;
    bacnet::ObjectIdentifier object;
    bacnet::PropertyIdentifier property;
};

std::optional<Target> target_of(PyObject* instance, PyObject* object, PyObject* property) {
    auto device = to_unsigned<std::uint32_t>(instance, "device_instance");
    if (!device) return std::nullopt;
    const auto named = property_target_of(object, property);
    if (!named) return std::nullopt;
    return Target{*device, named->object, named->property};
}

PyObject* read_property_from_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"device_instance", "object_id", "property_id",
                                                          "array_index"};
        const auto a = bind_args("read_property_from_device", names, args, kwargs, 3);
        if (!a) return nullptr;
        auto target = target_of((*a)[0], (*a)[1], (*a)[2]);
        if (!target) return nullptr;
        std::optional<std::uint32_t> index;
        if (!to_optional_unsigned((*a)[3], "array_index", index)) return nullptr;
        return start_operation(read_one(slot_of(self), target->instance, target->object, target->property, index));
    });
}

// Any priority that fits its octet goes out: the device judges it.
PyObject* write_property_to_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 6> names{"device_instance", "object_id", "property_id",
                                                          "value",           "priority",  "array_index"};
        const auto a = bind_args("write_property_to_device", names, args, kwargs, 4);
        if (!a) return nullptr;
        auto target = target_of((*a)[0], (*a)[1], (*a)[2]);
        if (!target) return nullptr;
        const bacnet::PropertyValue* value = property_value_from_py((*a)[3], "value");
        if (!value) return nullptr;
        std::optional<std::uint8_t> priority;
        if (!to_optional_unsigned((*a)[4], "priority", priority)) return nullptr;
        std::optional<std::uint32_t> index;
        if (!to_optional_unsigned((*a)[5], "array_index", index)) return nullptr;
        // Encoded now, so that a value that cannot be encoded fails the call
        // instead of going out cut short.
        auto octets = bacnet::encoded_property_value(*value);
        if (!octets) return to_py_err(std::move(octets.error())).raise();
        return start_operation(write_one(slot_of(self), target->instance, target->object, target->property,
                                         std::move(*octets), priority, index));
    });
}

PyObject* read_property_multiple_from_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"device_instance", "specs"};
        const auto a = bind_args("read_property_multiple_from_device", names, args, kwargs);
        if (!a) return nullptr;
        auto instance = to_unsigned<std::uint32_t>((*a)[0], "device_instance");
        if (!instance) return nullptr;
        auto specs = py_to_rpm_specs((*a)[1], "specs");
        if (!specs) return nullptr;
        return start_operation(read_many(slot_of(self), *instance, std::move(*specs)));
    });
}

PyObject* write_property_multiple_to_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"device_instance", "specs"};
        const auto a = bind_args("write_property_multiple_to_device", names, args, kwargs);
        if (!a) return nullptr;
        auto instance = to_unsigned<std::uint32_t>((*a)[0], "device_instance");
        if (!instance) return nullptr;
        auto specs = py_to_wpm_specs((*a)[1], "specs");
        if (!specs) return nullptr;
        return start_operation(write_many(slot_of(self), *instance, std::move(*specs)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"read_property_from_device", method<&read_property_from_device>(), call,
     "read_property_from_device($self, device_instance, object_id, property_id, array_index=None)\n--\n\n"
     "Read a property from a device by instance number (auto-routing).\n\n"
     "Looks up the device address from the discovery table."},
    {"write_property_to_device", method<&write_property_to_device>(), call,
     "write_property_to_device($self, device_instance, object_id, property_id, value, priority=None, "
     "array_index=None)\n--\n\n"
     "Write a property on a device by instance number (auto-routing)."},
    {"read_property_multiple_from_device", method<&read_property_multiple_from_device>(), call,
     "read_property_multiple_from_device($self, device_instance, specs)\n--\n\n"
     "Read multiple properties from a device by instance number (auto-routing)."},
    {"write_property_multiple_to_device", method<&write_property_multiple_to_device>(), call,
     "write_property_multiple_to_device($self, device_instance, specs)\n--\n\n"
     "Write multiple properties to a device by instance number (auto-routing)."},
};

}  // namespace

MethodTable device_addressed_methods() { return table; }

}  // namespace varno::py
