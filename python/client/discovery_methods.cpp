// who_is, who_is_directed, who_am_i, who_has_by_id, who_has_by_name,
// discover and the device table: discovered_devices, get_device, add_device
// and clear_devices.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/device.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace varno::py {
namespace {

using boost::asio::awaitable;
using Limit = std::optional<std::uint32_t>;

struct Limits {
    Limit low;
    Limit high;
};

// Device instance limits: None or left out is no limit.
std::optional<Limits> limits_of(PyObject* low, PyObject* high) {
    Limits limits;
    if (!to_optional_unsigned(low, "low_limit", limits.low)) return std::nullopt;
    if (!to_optional_unsigned(high, "high_limit", limits.high)) return std::nullopt;
    return limits;
}

awaitable<Outcome> send_who_is(SlotHandle slot, Limits limits) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_is(**client, limits.low, limits.high));
}

// The address is parsed first, so that bad text is reported even on a client
// that was never started.
awaitable<Outcome> send_who_is_directed(SlotHandle slot, std::string address, Limits limits) {
    auto mac = peer_mac(address);
    if (!mac) co_return raise(std::move(mac.error()));
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_is_directed(**client, *mac, limits.low, limits.high));
}

awaitable<Outcome> send_who_am_i(SlotHandle slot) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_am_i(**client));
}

awaitable<Outcome> send_who_has(SlotHandle slot, Limits limits, bacnet::WhoHasObject object) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::who_has(**client, limits.low, limits.high, std::move(object)));
}

awaitable<Outcome> run_discover(SlotHandle slot, std::chrono::milliseconds wait, Limits limits) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto found = co_await bacnet::discover(**client, limits.low, limits.high, wait);
    if (!found) co_return raise(to_py_err(std::move(found.error())));
    co_return [devices = std::move(*found)] { return discovered_devices_to_py(devices); };
}

awaitable<Outcome> read_devices(SlotHandle slot) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto devices = co_await bacnet::discovered_devices(**client);
    co_return [devices = std::move(devices)] { return discovered_devices_to_py(devices); };
}

awaitable<Outcome> read_device(SlotHandle slot, std::uint32_t instance) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    auto device = co_await bacnet::get_device(**client, instance);
    if (!device) co_return none();
    co_return [device = std::move(*device)] { return from_device_entry(device); };
}

awaitable<Outcome> store_device(SlotHandle slot, std::uint32_t instance, std::string address) {
    auto mac = peer_mac(address);
    if (!mac) co_return raise(std::move(mac.error()));
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::add_device(**client, instance, *mac));
}

awaitable<Outcome> forget_devices(SlotHandle slot) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_await bacnet::clear_devices(**client);
    co_return none();
}

// The longest wait the run time's clock can count; a longer one waits that
// long.
constexpr std::uint64_t longest_wait_ms = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count());

PyObject* who_is(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"low_limit", "high_limit"};
        const auto a = bind_args("who_is", names, args, kwargs, 0);
        if (!a) return nullptr;
        auto limits = limits_of((*a)[0], (*a)[1]);
        if (!limits) return nullptr;
        return start_operation(send_who_is(slot_of(self), *limits));
    });
}

PyObject* who_is_directed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"address", "low_limit", "high_limit"};
        const auto a = bind_args("who_is_directed", names, args, kwargs, 1);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        auto limits = limits_of((*a)[1], (*a)[2]);
        if (!limits) return nullptr;
        return start_operation(send_who_is_directed(slot_of(self), std::move(*address), *limits));
    });
}

PyObject* who_am_i(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("who_am_i", names, args, kwargs)) return nullptr;
        return start_operation(send_who_am_i(slot_of(self)));
    });
}

PyObject* who_has_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"object_id", "low_limit", "high_limit"};
        const auto a = bind_args("who_has_by_id", names, args, kwargs, 1);
        if (!a) return nullptr;
        auto object = object_identifier_from_py((*a)[0], "object_id");
        if (!object) return nullptr;
        auto limits = limits_of((*a)[1], (*a)[2]);
        if (!limits) return nullptr;
        return start_operation(
            send_who_has(slot_of(self), *limits, bacnet::WhoHasObject{bacnet::WhoHasObject::Identifier{*object}}));
    });
}

PyObject* who_has_by_name(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"name", "low_limit", "high_limit"};
        const auto a = bind_args("who_has_by_name", names, args, kwargs, 1);
        if (!a) return nullptr;
        auto name = to_utf8((*a)[0], "name");
        if (!name) return nullptr;
        auto limits = limits_of((*a)[1], (*a)[2]);
        if (!limits) return nullptr;
        return start_operation(send_who_has(slot_of(self), *limits,
                                            bacnet::WhoHasObject{bacnet::WhoHasObject::Name{std::move(*name)}}));
    });
}

PyObject* discover(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"timeout_ms", "low_limit", "high_limit"};
        const auto a = bind_args("discover", names, args, kwargs, 0);
        if (!a) return nullptr;
        std::uint64_t timeout_ms = 3000;
        if ((*a)[0]) {
            auto given = to_unsigned<std::uint64_t>((*a)[0], "timeout_ms");
            if (!given) return nullptr;
            timeout_ms = *given;
        }
        auto limits = limits_of((*a)[1], (*a)[2]);
        if (!limits) return nullptr;
        const std::chrono::milliseconds wait(static_cast<std::int64_t>(std::min(timeout_ms, longest_wait_ms)));
        return start_operation(run_discover(slot_of(self), wait, *limits));
    });
}

PyObject* discovered_devices(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("discovered_devices", names, args, kwargs)) return nullptr;
        return start_operation(read_devices(slot_of(self)));
    });
}

PyObject* get_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 1> names{"instance"};
        const auto a = bind_args("get_device", names, args, kwargs);
        if (!a) return nullptr;
        auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        return start_operation(read_device(slot_of(self), *instance));
    });
}

PyObject* add_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"device_instance", "address"};
        const auto a = bind_args("add_device", names, args, kwargs);
        if (!a) return nullptr;
        auto instance = to_unsigned<std::uint32_t>((*a)[0], "device_instance");
        if (!instance) return nullptr;
        auto address = to_utf8((*a)[1], "address");
        if (!address) return nullptr;
        return start_operation(store_device(slot_of(self), *instance, std::move(*address)));
    });
}

PyObject* clear_devices(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("clear_devices", names, args, kwargs)) return nullptr;
        return start_operation(forget_devices(slot_of(self)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"who_is", method<&who_is>(), call,
     "who_is($self, low_limit=None, high_limit=None)\n--\n\n"
     "Send a WhoIs broadcast to discover devices."},
    {"discover", method<&discover>(), call,
     "discover($self, timeout_ms=3000, low_limit=None, high_limit=None)\n--\n\n"
     "Convenience: send WhoIs, wait for `timeout_ms` (default 3000), return discovered devices.\n\n"
     "Combines `who_is()` + `asyncio.sleep()` + `discovered_devices()` in one call."},
    {"get_device", method<&get_device>(), call,
     "get_device($self, instance)\n--\n\n"
     "Look up a discovered device by instance number."},
    {"clear_devices", method<&clear_devices>(), call,
     "clear_devices($self)\n--\n\n"
     "Clear the discovered devices table."},
    {"who_has_by_id", method<&who_has_by_id>(), call,
     "who_has_by_id($self, object_id, low_limit=None, high_limit=None)\n--\n\n"
     "Send a WhoHas broadcast to find an object by identifier."},
    {"who_has_by_name", method<&who_has_by_name>(), call,
     "who_has_by_name($self, name, low_limit=None, high_limit=None)\n--\n\n"
     "Send a WhoHas broadcast to find an object by name."},
    {"discovered_devices", method<&discovered_devices>(), call,
     "discovered_devices($self)\n--\n\n"
     "Get a list of all discovered devices."},
    {"add_device", method<&add_device>(), call,
     "add_device($self, device_instance, address)\n--\n\n"
     "Add a device to the discovery table manually.\n\n"
     "Useful when the device address is known without sending a WhoIs.\n"
     "Default values are used for max_apdu_length (1476), segmentation (NONE),\n"
     "and vendor_id (0)."},
    {"who_is_directed", method<&who_is_directed>(), call,
     "who_is_directed($self, address, low_limit=None, high_limit=None)\n--\n\n"
     "Send a Who-Is to a specific device address (unicast)."},
    {"who_am_i", method<&who_am_i>(), call,
     "who_am_i($self)\n--\n\n"
     "Broadcast a Who-Am-I request."},
};

}  // namespace

MethodTable discovery_methods() { return table; }

}  // namespace varno::py
