// AuditLogQuery and the two audit notifications, each twice: raw, with
// service data the caller encoded, and typed, with a request mapping checked
// and converted at the call.
#include "binding/method.hpp"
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

// Not a coroutine itself: it builds the closure and hands back the awaitable of `ask`. The octets
// move into the closure, which `ask` keeps in its coroutine frame, so they stay alive while the
// request is awaited; a reference to the parameter would dangle once this function returned.
awaitable<Outcome> query_raw(SlotHandle slot, std::string address, Octets service_data) {
    return ask(
        std::move(slot), std::move(address),
        [service_data = std::move(service_data)](auto& client, const auto& mac) {
            return bacnet::audit_log_query_raw(client, mac, service_data);
        },
        octets_of);
}

// The successful answer of `confirmed_request` carries a value, so this needs the four-argument
// `ask`, whose converter drops it and gives None; the three-argument form accepts nothing but a
// bacnet::Result<void>. An error is raised before the converter is reached.
awaitable<Outcome> notify_confirmed_raw(SlotHandle slot, std::string address, Octets service_data) {
    return ask(
        std::move(slot), std::move(address),
        [service_data = std::move(service_data)](auto& client, const auto& mac) {
            return client.confirmed_request(mac, bacnet::ConfirmedServiceChoice::CONFIRMED_AUDIT_NOTIFICATION,
                                            service_data);
        },
        [](auto) { return none(); });
}

// An unconfirmed service has no reply, so None here means that the send reported no error, not
// that the device took the notification.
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
            // An Outcome must be copyable, so the acknowledgement goes behind a shared pointer and
            // a copy costs one handle. The Python mapping is built when the outcome is invoked,
            // not here.
            auto held = std::make_shared<const bacnet::AuditLogQueryAck>(std::move(ack));
            return [held = std::move(held)] { return audit_log_query_ack_to_py(*held); };
        });
}

awaitable<Outcome> notify_typed(SlotHandle slot, std::string address, bacnet::AuditNotificationRequest request,
                                bool confirmed) {
    return ask(std::move(slot), std::move(address),
               [confirmed, request = std::move(request)](auto& client, const auto& mac) {
                   // The flag picks the service at run time, which works because both calls take
                   // the same request type and the conditional operator can give them one
                   // awaitable type.
                   return confirmed ? bacnet::confirmed_audit_notification(client, mac, request)
                                    : bacnet::unconfirmed_audit_notification(client, mac, request);
               });
}

// (address, service_data) of a raw method.
struct RawCall {
    std::string address;
    Octets service_data;
};

constexpr auto raw_method(const char* name, PyObject* (*body)(PyObject*, RawCall&), const char* doc) {
    return method(name, body, doc, arg<&RawCall::address>("address"), arg<&RawCall::service_data>("service_data"));
}

// (address, request) of a typed method: the request object as given.
struct TypedCall {
    std::string address;
    // A bare pointer that this struct neither retains nor releases. The typed bodies convert it
    // before they start a task, so no coroutine holds it.
    PyObject* request = nullptr;
};

constexpr auto typed_method(const char* name, PyObject* (*body)(PyObject*, TypedCall&), const char* doc) {
    return method(name, body, doc, arg<&TypedCall::address>("address"), arg<&TypedCall::request>("request"));
}

PyObject* audit_log_query(PyObject* self, RawCall& a) {
    return start_on_loop(query_raw(slot_of(self), std::move(a.address), std::move(a.service_data)));
}

PyObject* confirmed_audit_notification(PyObject* self, RawCall& a) {
    return start_on_loop(notify_confirmed_raw(slot_of(self), std::move(a.address), std::move(a.service_data)));
}

PyObject* unconfirmed_audit_notification(PyObject* self, RawCall& a) {
    return start_on_loop(notify_unconfirmed_raw(slot_of(self), std::move(a.address), std::move(a.service_data)));
}

PyObject* audit_log_query_typed(PyObject* self, TypedCall& a) {
    // Converted before any task exists, so a bad mapping raises at the call itself, and the null
    // return passes on the Python error already set. The address is still text at this point:
    // `ask` parses it, and a bad one comes out through the task's outcome.
    auto request = audit_log_query_request_from_py(a.request);
    if (!request) return nullptr;
    return start_on_loop(query_typed(slot_of(self), std::move(a.address), std::move(*request)));
}

// `typed_method` takes a plain function pointer, which cannot carry state, so the choice of
// service is a template argument and `<true>` and `<false>` are two functions to register.
template <bool Confirmed>
PyObject* typed_notification(PyObject* self, TypedCall& a) {
    auto request = audit_notification_request_from_py(a.request);
    if (!request) return nullptr;
    return start_on_loop(notify_typed(slot_of(self), std::move(a.address), std::move(*request), Confirmed));
}

// Joined to its neighbours by literal concatenation, so REQUEST must itself be a string literal:
// "AuditLogQuery" yields "Clause 21 AuditLogQuery-Request payload".
#define VARNO_RAW_ESCAPE(REQUEST)                                                           \
    "`service_data` must be a complete, pre-encoded Clause 21 " REQUEST "-Request payload.\n" \
    "This is a raw escape hatch: the octets are sent as given, unchecked.\n"                 \
    "It does not imply that this module's own BACnetServer executes the service."

constexpr auto audit_log_query_method =
    raw_method("audit_log_query", &audit_log_query,
               "Send an AuditLogQuery request (raw service data). Returns raw response bytes.\n\n" VARNO_RAW_ESCAPE(
                   "AuditLogQuery"));
constexpr auto audit_log_query_typed_method =
    typed_method("audit_log_query_typed", &audit_log_query_typed,
                 "Send an AuditLogQuery from a validated mapping and return a typed mapping ACK.");
constexpr auto confirmed_audit_notification_method =
    raw_method("confirmed_audit_notification", &confirmed_audit_notification,
               "Send a ConfirmedAuditNotification request (raw service data).\n\n" VARNO_RAW_ESCAPE(
                   "AuditNotification"));
constexpr auto unconfirmed_audit_notification_method =
    raw_method("unconfirmed_audit_notification", &unconfirmed_audit_notification,
               "Send an UnconfirmedAuditNotification request (raw service data).\n\n" VARNO_RAW_ESCAPE(
                   "AuditNotification"));
constexpr auto confirmed_audit_notification_typed_method =
    typed_method("confirmed_audit_notification_typed", &typed_notification<true>,
                 "Send a ConfirmedAuditNotification from a validated Python mapping.");
constexpr auto unconfirmed_audit_notification_typed_method =
    typed_method("unconfirmed_audit_notification_typed", &typed_notification<false>,
                 "Send an UnconfirmedAuditNotification from a validated Python mapping.");

#undef VARNO_RAW_ESCAPE

// No null entry at the end: `client_methods` joins the family tables and adds the one terminator.
// A terminator here would cut off the methods of a table placed after this one.
const PyMethodDef audit_methods_table[] = {
    def<audit_log_query_method>(),
    def<audit_log_query_typed_method>(),
    def<confirmed_audit_notification_method>(),
    def<unconfirmed_audit_notification_method>(),
    def<confirmed_audit_notification_typed_method>(),
    def<unconfirmed_audit_notification_typed_method>(),
};

}  // namespace

// The span points into an array of static storage duration, so it stays valid for the whole run.
MethodTable audit_methods() { return audit_methods_table; }

}  // namespace varno::py
