// The running device reached from Python: its communication state, its
// datalink address, and reads and writes of its objects' properties.
#include "binding/args.hpp"
#include "server/server_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"

#include "bacnet/server/local_writes.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include <array>

namespace varno::py {
namespace {

using boost::asio::awaitable;

const PyErr& not_started() {
    static const PyErr error(PyErr::Class::Runtime, "server not started");
    return error;
}

// The server's shared state; null while no server runs.
std::shared_ptr<bacnet::ServerState> running_state(const ServerSlotHandle& inner) {
    const ServerSlot& slot = slot_of(inner);
    if (!slot.server) return nullptr;
    return slot.server->state();
}

// Counts a local write under way on the slot while it lives; the last one
// to end wakes the stops waiting for them.
class WriteUnderWay {
public:
    explicit WriteUnderWay(ServerSlotHandle inner) : inner_(std::move(inner)) { ++slot_of(inner_).writes; }
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;
    ~WriteUnderWay() {
        ServerSlot& slot = slot_of(inner_);
        if (--slot.writes > 0) return;
        for (auto& stop : std::exchange(slot.drained, {})) (void)stop.send(true);
    }

private:
    ServerSlotHandle inner_;
};

std::uint16_t port_at(const bacnet::SmallOctets& mac, std::size_t at) {
    return static_cast<std::uint16_t>((mac[at] << 8) | mac[at + 1]);
}

std::expected<std::string, PyErr> address_text(std::string_view transport, const bacnet::SmallOctets& mac) {
    if (transport == "bip") {
        if (mac.size() < 6) return std::unexpected(PyErr(PyErr::Class::Runtime,
                                                         fmt::format("unexpected BIP MAC length: {}", mac.size())));
        return fmt::format("{}.{}.{}.{}:{}", mac[0], mac[1], mac[2], mac[3], port_at(mac, 4));
    }
    if (transport == "ipv6") {
        if (mac.size() < 18) return std::unexpected(PyErr(PyErr::Class::Runtime,
                                                          fmt::format("unexpected IPv6 MAC length: {}", mac.size())));
        boost::asio::ip::address_v6::bytes_type bytes{};
        std::copy_n(mac.begin(), bytes.size(), bytes.begin());
        return fmt::format("[{}]:{}", boost::asio::ip::address_v6(bytes).to_string(), port_at(mac, 16));
    }
    if (transport == "mstp") {
        if (mac.size() != 1) return std::unexpected(PyErr(PyErr::Class::Runtime,
                                                          fmt::format("unexpected MS/TP MAC length: {}", mac.size())));
        return fmt::format("{}", mac[0]);
    }
    return fmt::format("{:02x}", fmt::join(mac, ":"));
}

awaitable<Outcome> comm_state_of(ServerSlotHandle inner) {
    const auto state = running_state(inner);
    if (!state) co_return raise(not_started());
    const auto value = static_cast<unsigned long>(state->communication->state());
    co_return [value] { return PyLong_FromUnsignedLong(value); };
}

awaitable<Outcome> local_address_of(ServerSlotHandle inner, std::string transport) {
    const ServerSlot& slot = slot_of(inner);
    if (!slot.server) co_return raise(not_started());
    auto text = address_text(transport, slot.server->local_mac());
    if (!text) co_return raise(std::move(text.error()));
    co_return [text = std::move(*text)] { return text_to_py(text); };
}

// On the server's strand, which owns the database: nothing when the object
// is not there, else what it read.
awaitable<std::optional<bacnet::Result<bacnet::PropertyValue>>> read_on_strand(
    std::shared_ptr<bacnet::ServerState> state, bacnet::ObjectIdentifier object, bacnet::PropertyIdentifier property,
    std::optional<std::uint32_t> index) {
    const bacnet::BACnetObject* found = state->database.get(object);
    if (!found) co_return std::nullopt;
    co_return found->read_property(property, index);
}

awaitable<Outcome> read_local(ServerSlotHandle inner, bacnet::ObjectIdentifier object,
                              bacnet::PropertyIdentifier property, std::optional<std::uint32_t> index) {
    const auto state = running_state(inner);
    if (!state) co_return raise(not_started());
    auto value = co_await bacnet::on_strand(*state, read_on_strand(state, object, property, index));
    if (!value) co_return raise(PyErr(PyErr::Class::Runtime, fmt::format("object {} not found", object)));
    if (!*value) co_return raise(to_py_err(std::move(value->error())));
    co_return [value = std::move(**value)] { return property_value_wrap(value); };
}

// The write and everything it sets off count as under way, so a stop waits
// for the notifications to be sent; the write itself runs on the server's
// strand.
awaitable<Outcome> write_local(ServerSlotHandle inner, bacnet::ObjectIdentifier object, bacnet::LocalWrite write,
                               bacnet::PropertyValue value) {
    const CoreServer server = slot_of(inner).server;
    if (!server) co_return raise(not_started());
    const WriteUnderWay counted(inner);
    co_return written(co_await server->write_local_as(object, std::move(write), std::move(value)));
}

PyObject* comm_state(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("comm_state", names, args, kwargs)) return nullptr;
        return start_operation(comm_state_of(server_of(self).inner));
    });
}

PyObject* local_address(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("local_address", names, args, kwargs)) return nullptr;
        const PyBACnetServer& server = server_of(self);
        return start_operation(local_address_of(server.inner, server.options.transport));
    });
}

struct Target {
    bacnet::ObjectIdentifier object;
    bacnet::PropertyIdentifier property;
};

std::optional<Target> target_of(PyObject* object, PyObject* property) {
    auto id = object_identifier_from_py(object, "object_id");
    if (!id) return std::nullopt;
    auto property_id = enum_from_py<bacnet::PropertyIdentifier>(property, "property_id");
    if (!property_id) return std::nullopt;
    return Target{*id, *property_id};
}

PyObject* read_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"object_id", "property_id", "array_index"};
        const auto a = bind_args("read_property", names, args, kwargs, 2);
        if (!a) return nullptr;
        const auto target = target_of((*a)[0], (*a)[1]);
        if (!target) return nullptr;
        std::optional<std::uint32_t> index;
        if (!to_optional_unsigned((*a)[2], "array_index", index)) return nullptr;
        return start_operation(read_local(server_of(self).inner, target->object, target->property, index));
    });
}

PyObject* write_property_local(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 5> names{"object_id", "property_id", "value", "priority",
                                                          "array_index"};
        const auto a = bind_args("write_property_local", names, args, kwargs, 3);
        if (!a) return nullptr;
        const auto target = target_of((*a)[0], (*a)[1]);
        if (!target) return nullptr;
        const bacnet::PropertyValue* value = property_value_from_py((*a)[2], "value");
        if (!value) return nullptr;
        bacnet::LocalPropertyWrite write{.property = target->property, .array_index = {}, .priority = {}};
        if (!to_optional_unsigned((*a)[3], "priority", write.priority)) return nullptr;
        if (!to_optional_unsigned((*a)[4], "array_index", write.array_index)) return nullptr;
        return start_operation(write_local(server_of(self).inner, target->object, write, *value));
    });
}

PyObject* set_present_value_local(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"object_id", "value"};
        const auto a = bind_args("set_present_value_local", names, args, kwargs);
        if (!a) return nullptr;
        const auto object = object_identifier_from_py((*a)[0], "object_id");
        if (!object) return nullptr;
        const bacnet::PropertyValue* value = property_value_from_py((*a)[1], "value");
        if (!value) return nullptr;
        return start_operation(write_local(server_of(self).inner, *object, bacnet::LocalPresentValueSet{}, *value));
    });
}

template <auto F>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F));
}

constexpr int call = METH_VARARGS | METH_KEYWORDS;

const PyMethodDef table[] = {
    {"comm_state", method<&comm_state>(), call,
     "comm_state($self)\n--\n\n"
     "Get the server's current communication state.\n\n"
     "Returns 0=Enable, 1=Disable, 2=DisableInitiation."},
    {"local_address", method<&local_address>(), call,
     "local_address($self)\n--\n\n"
     "Get the server's local address as a string.\n\n"
     "For BIP: \"ip:port\", for IPv6: \"[ip]:port\", for SC: hex-encoded VMAC."},
    {"read_property", method<&read_property>(), call,
     "read_property($self, object_id, property_id, array_index=None)\n--\n\n"
     "Read a property from a local object in the server's database."},
    {"write_property_local", method<&write_property_local>(), call,
     "write_property_local($self, object_id, property_id, value, priority=None, array_index=None)\n--\n\n"
     "Write a property on a local object in the server's database.\n\n"
     "Delegates to the server's `write_local` entry point, so a local write fires the same post-write\n"
     "COV and event notifications as a network WriteProperty. Object_Name writes go through the\n"
     "database's name index: a duplicate name is refused and a rename refreshes the index. Errors\n"
     "surface as `BacnetProtocolError` with `error_class` and `error_code` (an unknown object gives\n"
     "UNKNOWN_OBJECT). The server lock is held for the whole call, post-write sends included, so\n"
     "other calls on the same server wait and a `stop()` cannot race the sends."},
    {"set_present_value_local", method<&set_present_value_local>(), call,
     "set_present_value_local($self, object_id, value)\n--\n\n"
     "Update Present_Value for an application-owned Input object.\n\n"
     "The input-only route: finite Analog Input REAL values, Binary Input Enumerated values 0 and 1\n"
     "and in-range Multi-state Input Unsigned values. The object decides on validity and on the\n"
     "Out_Of_Service exclusion."},
};

}  // namespace

ServerMethodTable server_local_access_methods() { return table; }

}  // namespace varno::py
