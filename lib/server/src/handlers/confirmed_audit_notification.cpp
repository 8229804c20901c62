/*
 * Stores audit notifications in the configured Audit Log, and makes sure a confirmed request sent
 * twice is stored once. The confirmed path checks size and content, builds a receipt key from the
 * requester and the request, and looks that key up in the log. Only a request not found there goes
 * to the host for authorization and is then stored with its receipt, where the log checks for a
 * copy once more. The unconfirmed path uses the same sink lookup but has no receipt. Both need the
 * log to be enabled and the Device object to hold a usable APDU_TIMEOUT.
 */
#include "handlers/audit.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/audit_log.hpp"
#include "transactions/confirmed_response.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "bacnet/services/audit_notification_service.hpp"
#include "handlers.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view confirmed_audit_notification_target = "bacnet_server::handlers::audit_notification";
constexpr std::string_view confirmed_service = "ConfirmedAuditNotification";

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error request_denied() { return services_error(ErrorCode::SERVICE_REQUEST_DENIED); }
Error operational_problem() { return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM); }

// The sink of the Audit Log `audit_log`, or SERVICE_REQUEST_DENIED.
Result<AuditLogNotificationSink*> notification_sink(ObjectDatabase& database, ObjectIdentifier audit_log) {
    if (audit_log.object_type != ObjectType::AUDIT_LOG) return fail(request_denied());
    BACnetObject* object = database.get_mut(audit_log);
    AuditLogNotificationSink* sink = object != nullptr ? object->as<AuditLogNotificationSink>() : nullptr;
    if (sink == nullptr) return fail(request_denied());
    return sink;
}

// An enabled sink and the tolerance its time stamps are matched with.
struct StoringSink {
    // Borrowed from the object in the database, which owns it; use it only while that object stays
    // in place.
    AuditLogNotificationSink* sink;
    std::uint32_t apdu_timeout_ms;
};

// Used by the storing paths only. The receipt lookup goes through notification_sink instead, so a
// request stored earlier is still recognized after logging was disabled.
Result<StoringSink> storing_sink(ObjectDatabase& database, ObjectIdentifier audit_log) {
    auto sink = notification_sink(database, audit_log);
    if (!sink) return fail(sink.error());
    if (!(*sink)->notification_logging_enabled()) return fail(request_denied());
    auto timeout = configured_apdu_timeout(database);
    if (!timeout) return fail(timeout.error());
    return StoringSink{*sink, *timeout};
}

// A length field of the receipt key.
Result<void> put_length(ByteBuffer& key, std::size_t length) {
    // Lengths go into the key as 32-bit fields. Refusing a larger one keeps the cast from cutting
    // it down to a value that another request could share.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::out_of_range("Audit receipt identity length exceeds u32"));
    }
    key.put_u32(static_cast<std::uint32_t>(length));
    return {};
}

// The leading octet keeps an absent value apart from zero: absent gives 0, while a present 0 gives
// 1 followed by 0. Without it the fields behind could shift and two different headers might yield
// the same key.
void put_optional(ByteBuffer& key, const std::optional<std::uint8_t>& value) {
    key.put_u8(value ? 1 : 0);
    if (value) key.put_u8(*value);
}

}  // namespace

namespace audit_notification {

Result<void> validate_payload_size(std::string_view service, std::span<const std::uint8_t> octets) {
    // The limit itself is allowed: 65536 octets pass and 65537 don't. The service name only serves
    // the error text.
    if (octets.size() > max_payload_length) {
        return fail(Error::out_of_range(fmt::format("{} payload exceeds {} bytes", service, max_payload_length)));
    }
    return {};
}

Result<std::vector<BACnetAuditNotification>> decode_request(std::string_view service,
                                                            std::span<const std::uint8_t> octets) {
    auto request = AuditNotificationRequest::decode(octets);
    if (!request) return fail(request.error());
    // The list can be counted only after decoding, so the payload limit is what bounds the
    // decoding work when validate_payload_size is called first.
    if (request->notifications.size() > max_notifications) {
        return fail(Error::out_of_range(fmt::format("{} list exceeds {} items", service, max_notifications)));
    }
    return std::move(request->notifications);
}

Result<std::uint64_t> unix_millis(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // time far in the future.
    if (since_epoch < 0) return fail(Error::out_of_range("system time precedes Unix epoch"));
    return static_cast<std::uint64_t>(since_epoch);
}

Result<std::uint64_t> current_unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace audit_notification

namespace durable_receipt {

// Two requests count as the same when their keys match octet for octet, so every field written
// here is part of what makes a request distinct. Changing the order, width or choice of fields
// would keep receipts stored earlier from matching. The time stamp is handed over beside the key
// and isn't part of it; otherwise no retransmission would ever match.
Result<CompletedAuditReceipt> completed_receipt(std::span<const std::uint8_t> source_mac,
                                                const std::optional<NpduAddress>& routed_source,
                                                const ConfirmedRequest& request, std::uint64_t now_ms) {
    const auto data = request.service_request.span();
    // Networks 0 and 65535 and an empty routed address don't identify a single remote device, so
    // such a source falls back to the datalink MAC.
    const bool routed = routed_source && routed_source->network >= 1 && routed_source->network <= 65534 &&
                        !routed_source->mac.empty();
    // The fixed fields take at most 30 octets, when the source is routed and all three optional
    // values are present; address and service data come on top.
    ByteBuffer key(32 + source_mac.size() + data.size());
    // The explicit length of 5 leaves out the terminating zero of the literal.
    key.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("VBACR"), 5));
    key.put_u8(1);
    // Records which kind of address follows, so a datalink MAC can't be mistaken for a routed
    // source with the same octets.
    key.put_u8(routed ? 1 : 0);
    std::span<const std::uint8_t> address = source_mac;
    if (routed) {
        key.put_u16(routed_source->network);
        address = routed_source->mac;
    }
    // The length in front of the address marks where it ends; without it, octets of a longer
    // address could read as the header fields of another request.
    if (auto put = put_length(key, address.size()); !put) return fail(put.error());
    key.append(address);
    key.put_u8(request.segmented ? 1 : 0);
    key.put_u8(request.more_follows ? 1 : 0);
    key.put_u8(request.segmented_response_accepted ? 1 : 0);
    put_optional(key, request.max_segments);
    key.put_u16(request.max_apdu_length);
    // A requester that sends the same data as a new request normally uses another invoke ID and so
    // gets another key, while a retransmission repeats the ID and matches.
    key.put_u8(request.invoke_id);
    put_optional(key, request.sequence_number);
    put_optional(key, request.proposed_window_size);
    key.put_u8(request.service_choice.value);
    if (auto put = put_length(key, data.size()); !put) return fail(put.error());
    key.append(data);
    return CompletedAuditReceipt::create(std::move(key).take(), now_ms);
}

}  // namespace durable_receipt

Result<std::uint32_t> configured_apdu_timeout(const ObjectDatabase& database) {
    const auto devices = database.find_by_type(ObjectType::DEVICE);
    // With no Device, or with several, there is no single timeout to go by, so the request fails
    // rather than picking one.
    if (devices.size() != 1) return fail(operational_problem());
    const BACnetObject* device = database.get(devices.front());
    if (device == nullptr) return fail(operational_problem());
    const auto value = device->read_property(PropertyIdentifier::APDU_TIMEOUT, std::nullopt);
    const auto* timeout = value ? value->as<PropertyValue::Unsigned>() : nullptr;
    // Zero, a value above 4294967295, another datatype and a failed read all end in the same
    // error; after this test the cast below can't lose anything.
    if (timeout == nullptr || timeout->value == 0 || timeout->value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(operational_problem());
    }
    return static_cast<std::uint32_t>(timeout->value);
}

Result<void> handle_audit_notification(ObjectDatabase& database, ObjectIdentifier audit_log,
                                       std::span<const BACnetAuditNotification> notifications) {
    auto storing = storing_sink(database, audit_log);
    if (!storing) return fail(storing.error());
    return storing->sink->store_notifications(notifications, storing->apdu_timeout_ms);
}

// Needs neither an enabled log nor a valid timeout, only an Audit Log object that offers a
// notification sink.
Result<bool> has_completed_confirmed_audit_receipt(ObjectDatabase& database, ObjectIdentifier audit_log,
                                                   std::span<const std::uint8_t> key, std::uint64_t now_ms) {
    auto sink = notification_sink(database, audit_log);
    if (!sink) return fail(sink.error());
    return (*sink)->has_completed_confirmed_receipt(key, now_ms);
}

// The receipt is handed to the sink in the same call as the notifications, so the sink can look
// for an equal receipt and store both together.
Result<bool> handle_confirmed_audit_notification_with_receipt(ObjectDatabase& database, ObjectIdentifier audit_log,
                                                              std::span<const BACnetAuditNotification> notifications,
                                                              CompletedAuditReceipt receipt) {
    auto storing = storing_sink(database, audit_log);
    if (!storing) return fail(storing.error());
    return storing->sink->store_confirmed_notifications(notifications, storing->apdu_timeout_ms, std::move(receipt));
}

// Runs the whole confirmed exchange and returns the reply: each failure leaves through `refuse`,
// while a new store and a recognized copy both end in the same success reply.
awaitable<Apdu> serve_confirmed_audit_notification(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    const Requester& requester = call.requester;
    const ConfirmedRequest& request = call.request;
    const auto refuse = [&call](const Error& error) { return call.refusal(error); };
    const auto data = call.data();
    // Size comes first, so an oversized payload is refused before any of it is decoded.
    if (auto sized = audit_notification::validate_payload_size(confirmed_service, data); !sized) {
        co_return refuse(sized.error());
    }
    auto notifications = audit_notification::decode_request(confirmed_service, data);
    if (!notifications) co_return refuse(notifications.error());
    // Without a configured log there is nowhere to store, so the request is denied before a
    // receipt is built.
    if (!state.config.audit_notification_log) co_return refuse(request_denied());
    const ObjectIdentifier audit_log = *state.config.audit_notification_log;
    const auto now = audit_notification::current_unix_millis();
    if (!now) co_return refuse(now.error());
    auto receipt = durable_receipt::completed_receipt(requester.mac, requester.routed_source, request, *now);
    if (!receipt) co_return refuse(receipt.error());

    // The notifications were stored already (the acknowledgement was lost,
    // or this device restarted since): acknowledged as they were then.
    const Apdu acknowledged = call.success();
    {
        // Looking up the receipt before asking the host means a retransmission is acknowledged
        // without a second authorization, even if the host would now decide otherwise.
        auto completed = has_completed_confirmed_audit_receipt(state.database, audit_log, receipt->key(), *now);
        if (!completed) co_return refuse(completed.error());
        if (*completed) {
            BACNET_LOG(debug, confirmed_audit_notification_target,
                       "ConfirmedAuditNotification already stored", ("invoke_id", request.invoke_id));
            co_return acknowledged;
        }
    }

    // The host decides between the check and the store.
    const AuditNotificationAuthorizationContext context{requester.mac, requester.routed_source, request.invoke_id,
                                                        audit_log, *notifications};
    // The context carries the decoded notifications and their source, so the host can judge the
    // content as well as the sender.
    if (!fail_closed_authorize(state.config.audit_notification_authorization, context)) {
        co_return refuse(request_denied());
    }

    // The clock is read again because the host's decision may have taken time; the receipt then
    // bears the time of storing rather than of arrival.
    const auto stored_at = audit_notification::current_unix_millis();
    if (!stored_at) co_return refuse(stored_at.error());
    // The key is reused unchanged and only the stamp is new, so a later retransmission still
    // matches.
    auto stamped = CompletedAuditReceipt::create(receipt->key(), *stored_at);
    if (!stamped) co_return refuse(stamped.error());
    // A copy of the same request may have been stored since the lookup above, so the sink's own
    // answer counts here: true means the copy came first and this call added nothing.
    auto stored = handle_confirmed_audit_notification_with_receipt(state.database, audit_log, *notifications,
                                                                   std::move(*stamped));
    if (!stored) co_return refuse(stored.error());
    // Losing to a copy is only logged. The notifications are in the log either way, so the
    // requester gets the same acknowledgement.
    if (*stored) {
        BACNET_LOG(debug, confirmed_audit_notification_target, "ConfirmedAuditNotification stored by a concurrent copy",
                   ("invoke_id", request.invoke_id));
    }
    co_return acknowledged;
}

}  // namespace bacnet
