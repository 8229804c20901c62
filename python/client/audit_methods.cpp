// AuditLogQuery and the two audit notifications, each twice: raw, with
// service data the caller encoded, and typed, with a request mapping checked
// and converted at the call.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/audit.hpp"

#include "bacnet/client/services.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

using Octets = std::vector<std::uint8_t>;

awaitable<Outcome> query_raw(SlotHandle slot, std::string address, Octets service_data) {
    return ask(
        std::move(slot), std::move(address),
        [service_data = std::move(service_data)](auto& client, const auto& mac) {
            return bacnet::audit_log_query_raw(client, mac, service_data);
        },
        octets_of);
}

awaitable<Outcome> notify_confirmed_raw(SlotHandle slot, std::string address, Octets service_data) {
    return ask(
        std::move(slot), std::move(address),
        [service_data = std::move(service_data)](auto& client, const auto& mac) {
            return client.confirmed_request(mac, bacnet::confirmed_audit_notification_service, service_data);
        },
        [](auto) { return none(); });
}

awaitable<Outcome> notify_unconfirmed_raw(SlotHandle slot, std::string address, Octets service_data) {
    return ask(std::move(slot), std::move(address),
               [service_data = std::move(service_data)](auto& client, const auto& mac) {
                   return bacnet::unconfirmed_audit_notification_raw(client, mac, service_data);
               });
}

awaitable<Outcome> query_typed(SlotHandle slot, std::string address, bacnet::AuditLogQueryRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::audit_log_query(client, mac, request);
        },
        [](bacnet::AuditLogQueryAck ack) -> Outcome {
            auto held = std::make_shared<const bacnet::AuditLogQueryAck>(std::move(ack));
            return [held = std::move(held)] { return audit_log_query_ack_to_py(*held); };
        });
}

awaitable<Outcome> notify_typed(SlotHandle slot, std::string address, bacnet::AuditNotificationRequest request,
                                bool confirmed) {
    return ask(std::move(slot), std::move(address),
               [confirmed, request = std::move(request)](auto& client, const auto& mac) {
                   return confirmed ? bacnet::confirmed_audit_notification(client, mac, request)
                                    : bacnet::unconfirmed_audit_notification(client, mac, request);
               });
}

// (address, service_data) of a raw method.
struct RawCall {
    std::string address;
    Octets service_data;
};

std::optional<RawCall> raw_call(const char* function, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 2> names{"address", "service_data"};
    const auto a = bind_args(function, names, args, kwargs);
    if (!a) return std::nullopt;
    auto address = to_utf8((*a)[0], "address");
    if (!address) return std::nullopt;
    auto data = to_octets((*a)[1], "service_data");
    if (!data) return std::nullopt;
    return RawCall{std::move(*address), std::move(*data)};
}

// (address, request) of a typed method: the request object as given.
struct TypedCall {
    std::string address;
    PyObject* request;  // borrowed from the call's arguments
};

std::optional<TypedCall> typed_call(const char* function, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 2> names{"address", "request"};
    const auto a = bind_args(function, names, args, kwargs);
    if (!a) return std::nullopt;
    auto address = to_utf8((*a)[0], "address");
    if (!address) return std::nullopt;
    return TypedCall{std::move(*address), (*a)[1]};
}

PyObject* audit_log_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = raw_call("audit_log_query", args, kwargs);
        if (!call) return nullptr;
        return start_operation(query_raw(slot_of(self), std::move(call->address), std::move(call->service_data)));
    });
}

PyObject* confirmed_audit_notification(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = raw_call("confirmed_audit_notification", args, kwargs);
        if (!call) return nullptr;
        return start_operation(
            notify_confirmed_raw(slot_of(self), std::move(call->address), std::move(call->service_data)));
    });
}

PyObject* unconfirmed_audit_notification(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = raw_call("unconfirmed_audit_notification", args, kwargs);
        if (!call) return nullptr;
        return start_operation(
            notify_unconfirmed_raw(slot_of(self), std::move(call->address), std::move(call->service_data)));
    });
}

PyObject* audit_log_query_typed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = typed_call("audit_log_query_typed", args, kwargs);
        if (!call) return nullptr;
        auto request = audit_log_query_request_from_py(call->request);
        if (!request) return nullptr;
        return start_operation(query_typed(slot_of(self), std::move(call->address), std::move(*request)));
    });
}

PyObject* typed_notification(PyObject* self, PyObject* args, PyObject* kwargs, const char* function,
                             bool confirmed) {
    auto call = typed_call(function, args, kwargs);
    if (!call) return nullptr;
    auto request = audit_notification_request_from_py(call->request);
    if (!request) return nullptr;
    return start_operation(notify_typed(slot_of(self), std::move(call->address), std::move(*request), confirmed));
}

PyObject* confirmed_audit_notification_typed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        return typed_notification(self, args, kwargs, "confirmed_audit_notification_typed", true);
    });
}

PyObject* unconfirmed_audit_notification_typed(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        return typed_notification(self, args, kwargs, "unconfirmed_audit_notification_typed", false);
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"audit_log_query", method<&audit_log_query>(), call,
     "audit_log_query($self, address, service_data)\n--\n\n"
     "Send an AuditLogQuery request (raw service data). Returns raw response bytes.\n\n"
     "`service_data` must be a complete, pre-encoded Clause 21 AuditLogQuery-Request payload.\n"
     "This is a raw escape hatch: the octets are sent as given, unchecked.\n"
     "It does not imply that this module's own BACnetServer executes the service."},
    {"audit_log_query_typed", method<&audit_log_query_typed>(), call,
     "audit_log_query_typed($self, address, request)\n--\n\n"
     "Send an AuditLogQuery from a validated mapping and return a typed mapping ACK."},
    {"confirmed_audit_notification", method<&confirmed_audit_notification>(), call,
     "confirmed_audit_notification($self, address, service_data)\n--\n\n"
     "Send a ConfirmedAuditNotification request (raw service data).\n\n"
     "`service_data` must be a complete, pre-encoded Clause 21 AuditNotification-Request payload.\n"
     "This is a raw escape hatch: the octets are sent as given, unchecked.\n"
     "It does not imply that this module's own BACnetServer executes the service."},
    {"unconfirmed_audit_notification", method<&unconfirmed_audit_notification>(), call,
     "unconfirmed_audit_notification($self, address, service_data)\n--\n\n"
     "Send an UnconfirmedAuditNotification request (raw service data).\n\n"
     "`service_data` must be a complete, pre-encoded Clause 21 AuditNotification-Request payload.\n"
     "This is a raw escape hatch: the octets are sent as given, unchecked.\n"
     "It does not imply that this module's own BACnetServer executes the service."},
    {"confirmed_audit_notification_typed", method<&confirmed_audit_notification_typed>(), call,
     "confirmed_audit_notification_typed($self, address, request)\n--\n\n"
     "Send a ConfirmedAuditNotification from a validated Python mapping."},
    {"unconfirmed_audit_notification_typed", method<&unconfirmed_audit_notification_typed>(), call,
     "unconfirmed_audit_notification_typed($self, address, request)\n--\n\n"
     "Send an UnconfirmedAuditNotification from a validated Python mapping."},
};

}  // namespace

MethodTable audit_methods() { return table; }

}  // namespace varno::py
