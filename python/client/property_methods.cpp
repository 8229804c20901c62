// read_property, write_property, read_property_multiple and
// write_property_multiple: the properties of one device named by its address.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"
#include "types/rpm_wpm.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/encoding/application_value.hpp"

#include <fmt/format.h>

#include <array>

namespace varno::py {
namespace {

using boost::asio::awaitable;

awaitable<Outcome> read_one(SlotHandle slot, std::string address, bacnet::ObjectIdentifier object,
                            bacnet::PropertyIdentifier property, std::optional<std::uint32_t> index) {
    auto peer = co_await reach(std::move(slot), std::move(address));
    if (!peer) co_return raise(std::move(peer.error()));
    auto ack = co_await bacnet::read_property(*peer->client, peer->mac, object, property, index);
    if (!ack) co_return raise(to_py_err(std::move(ack.error())));
    auto value = whole_value(ack->value);
    if (!value) co_return raise(to_py_err(std::move(value.error())));
    co_return [value = std::move(*value)] { return property_value_wrap(value); };
}

awaitable<Outcome> write_one(SlotHandle slot, std::string address, bacnet::ObjectIdentifier object,
                             bacnet::PropertyIdentifier property, bacnet::PropertyValue value,
                             std::optional<std::uint8_t> priority, std::optional<std::uint32_t> index) {
    auto peer = co_await reach(std::move(slot), std::move(address));
    if (!peer) co_return raise(std::move(peer.error()));
    auto octets = bacnet::encoded_property_value(value);
    if (!octets) co_return raise(to_py_err(std::move(octets.error())));
    auto written = co_await bacnet::write_property(*peer->client, peer->mac, object, property, *octets, priority, index);
    co_return sent(written);
}

awaitable<Outcome> read_many(SlotHandle slot, std::string address, std::vector<bacnet::ReadAccessSpecification> specs) {
    return ask(
        std::move(slot), std::move(address),
        [specs = std::move(specs)](auto& client, const auto& mac) mutable {
            return bacnet::read_property_multiple(client, mac, std::move(specs));
        },
        [](auto ack) -> Outcome {
            return [results = std::move(ack.read_access_results)] { return rpm_ack_to_py(results); };
        });
}

awaitable<Outcome> write_many(SlotHandle slot, std::string address,
                              std::vector<bacnet::WriteAccessSpecification> specs) {
    return ask(std::move(slot), std::move(address), [specs = std::move(specs)](auto& client, const auto& mac) mutable {
        return bacnet::write_property_multiple(client, mac, std::move(specs));
    });
}

// The address, object and property every single-property method starts with.
struct Target {
    std::string address;
    bacnet::ObjectIdentifier object;
    bacnet::PropertyIdentifier property;
};

std::optional<Target> target_of(PyObject* address, PyObject* object, PyObject* property) {
    auto text = to_utf8(address, "address");
    if (!text) return std::nullopt;
    const auto named = property_target_of(object, property);
    if (!named) return std::nullopt;
    return Target{std::move(*text), named->object, named->property};
}

PyObject* read_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"address", "object_id", "property_id", "array_index"};
        const auto a = bind_args("read_property", names, args, kwargs, 3);
        if (!a) return nullptr;
        auto target = target_of((*a)[0], (*a)[1], (*a)[2]);
        if (!target) return nullptr;
        std::optional<std::uint32_t> index;
        if (!to_optional_unsigned((*a)[3], "array_index", index)) return nullptr;
        return start_operation(
            read_one(slot_of(self), std::move(target->address), target->object, target->property, index));
    });
}

PyObject* write_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 6> names{"address", "object_id", "property_id",
                                                          "value",   "priority",  "array_index"};
        const auto a = bind_args("write_property", names, args, kwargs, 4);
        if (!a) return nullptr;
        auto target = target_of((*a)[0], (*a)[1], (*a)[2]);
        if (!target) return nullptr;
        const bacnet::PropertyValue* value = property_value_from_py((*a)[3], "value");
        if (!value) return nullptr;
        std::optional<std::uint8_t> priority;
        if (!to_optional_unsigned((*a)[4], "priority", priority)) return nullptr;
        if (priority && (*priority < 1 || *priority > 16)) {
            PyErr_SetString(PyExc_ValueError, fmt::format("priority must be 1-16, got {}", *priority).c_str());
            return nullptr;
        }
        std::optional<std::uint32_t> index;
        if (!to_optional_unsigned((*a)[5], "array_index", index)) return nullptr;
        return start_operation(write_one(slot_of(self), std::move(target->address), target->object,
                                         target->property, *value, priority, index));
    });
}

PyObject* read_property_multiple(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"address", "specs"};
        const auto a = bind_args("read_property_multiple", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        auto specs = py_to_rpm_specs((*a)[1], "specs");
        if (!specs) return nullptr;
        return start_operation(read_many(slot_of(self), std::move(*address), std::move(*specs)));
    });
}

PyObject* write_property_multiple(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"address", "specs"};
        const auto a = bind_args("write_property_multiple", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        auto specs = py_to_wpm_specs((*a)[1], "specs");
        if (!specs) return nullptr;
        return start_operation(write_many(slot_of(self), std::move(*address), std::move(*specs)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"read_property", method<&read_property>(), call,
     "read_property($self, address, object_id, property_id, array_index=None)\n--\n\n"
     "Read a property from a remote BACnet device.\n\n"
     "Args:\n"
     "    address: Target device address as \"ip:port\" (e.g. \"192.168.1.100:47808\")\n"
     "    object_id: Target object identifier\n"
     "    property_id: Property to read\n"
     "    array_index: Optional array index (for array properties)\n\n"
     "Returns: PropertyValue with `.tag`, `.value` accessors"},
    {"write_property", method<&write_property>(), call,
     "write_property($self, address, object_id, property_id, value, priority=None, array_index=None)\n--\n\n"
     "Write a property on a remote BACnet device.\n\n"
     "Args:\n"
     "    address: Target device address as \"ip:port\"\n"
     "    object_id: Target object identifier\n"
     "    property_id: Property to write\n"
     "    value: PropertyValue to write (e.g. `PropertyValue.real(72.5)`)\n"
     "    priority: Optional priority (1-16, for commandable properties)\n"
     "    array_index: Optional array index"},
    {"read_property_multiple", method<&read_property_multiple>(), call,
     "read_property_multiple($self, address, specs)\n--\n\n"
     "Read multiple properties from multiple objects in a single request."},
    {"write_property_multiple", method<&write_property_multiple>(), call,
     "write_property_multiple($self, address, specs)\n--\n\n"
     "Write multiple properties to multiple objects in a single request."},
};

}  // namespace

MethodTable property_methods() { return table; }

}  // namespace varno::py
