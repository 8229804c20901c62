#include "bacnet/server/server_requests.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/server/confirmed_response.hpp"
#include "bacnet/server/cov_notifications.hpp"
#include "bacnet/server/handlers/alarm_acknowledgement.hpp"
#include "bacnet/server/handlers/alarm_queries.hpp"
#include "bacnet/server/handlers/audit.hpp"
#include "bacnet/server/handlers/cov.hpp"
#include "bacnet/server/handlers/device_management.hpp"
#include "bacnet/server/handlers/file_access.hpp"
#include "bacnet/server/handlers/life_safety_operation.hpp"
#include "bacnet/server/handlers/list_elements.hpp"
#include "bacnet/server/handlers/object_management.hpp"
#include "bacnet/server/handlers/property_access.hpp"
#include "bacnet/server/handlers/read_range.hpp"
#include "bacnet/server/handlers/text_message.hpp"
#include "bacnet/server/intrinsic_reporting.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/element_error.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/services/write_property_multiple.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view target = "bacnet_server::requests";
constexpr std::size_t ack_buffer_capacity = 512;

using C = ConfirmedServiceChoice;

Apdu success_reply(const ConfirmedRequest& request, SuccessReply kind, ByteBuffer& ack) {
    if (kind == SuccessReply::SimpleAck) return SimpleAck{request.invoke_id, request.service_choice};
    ComplexAck reply;
    reply.invoke_id = request.invoke_id;
    reply.service_choice = request.service_choice;
    reply.service_ack = std::move(ack).freeze();
    return reply;
}

Apdu write_property_multiple_error(const ConfirmedRequest& request, const WritePropertyMultipleFailed& failed) {
    ErrorClass error_class = ErrorClass::SERVICES;
    ErrorCode error_code = ErrorCode::OTHER;
    if (const auto* protocol = failed.error.as<Error::Protocol>();
        protocol != nullptr && protocol->error_class <= UINT16_MAX && protocol->error_code <= UINT16_MAX) {
        error_class = ErrorClass{static_cast<std::uint16_t>(protocol->error_class)};
        error_code = ErrorCode{static_cast<std::uint16_t>(protocol->error_code)};
    }
    auto pdu = WritePropertyMultipleError::to_error_pdu(
        WritePropertyMultipleError{failed.reference, error_class, error_code}, request.invoke_id);
    if (!pdu) return error_reply(failed.error, request.invoke_id, request.service_choice);
    return *pdu;
}

bool has_element_error(std::uint8_t choice) noexcept {
    return choice == C::CREATE_OBJECT.value || choice == C::ADD_LIST_ELEMENT.value ||
           choice == C::REMOVE_LIST_ELEMENT.value;
}

// The error reply of a database service. CreateObject, AddListElement and
// RemoveListElement answer with the formal Error PDU naming the refused
// element; a Reject stays one.
Apdu refusal_reply(const ElementRefusal& refusal, const ConfirmedRequest& request) {
    Apdu reply = error_reply(refusal.error, request.invoke_id, request.service_choice);
    const auto* classic = std::get_if<ErrorPdu>(&reply);
    if (classic == nullptr || !has_element_error(request.service_choice)) return reply;
    auto formal = ElementError::to_error_pdu(
        ElementError{ErrorClass{classic->error_class}, ErrorCode{classic->error_code}, refusal.element},
        request.invoke_id, ConfirmedServiceChoice{request.service_choice});
    if (!formal) return reply;
    return *formal;
}

// A service answered from the object database alone: it fills the ack (a
// Simple-ACK service leaves it empty) or fails. A writer's refusal may name
// an element of the request's list.
using DatabaseReader = Result<void> (*)(const ObjectDatabase&, std::span<const std::uint8_t>, ByteBuffer&);
using DatabaseWriter = ElementResult (*)(ObjectDatabase&, std::span<const std::uint8_t>, ByteBuffer&);

DatabaseReader database_reader(std::uint8_t choice) noexcept {
    switch (choice) {
        case C::READ_PROPERTY.value:
            return handle_read_property;
        case C::READ_PROPERTY_MULTIPLE.value:
            return handle_read_property_multiple;
        case C::ATOMIC_READ_FILE.value:
            return handle_atomic_read_file;
        case C::READ_RANGE.value:
            return handle_read_range;
        case C::AUDIT_LOG_QUERY.value:
            return handle_audit_log_query;
        case C::GET_ALARM_SUMMARY.value:
            return [](const ObjectDatabase& database, std::span<const std::uint8_t>, ByteBuffer& ack) {
                return handle_get_alarm_summary(database, ack);
            };
        case C::GET_ENROLLMENT_SUMMARY.value:
            return handle_get_enrollment_summary;
        default:
            return nullptr;
    }
}

DatabaseWriter database_writer(std::uint8_t choice) noexcept {
    switch (choice) {
        case C::CREATE_OBJECT.value:
            return handle_create_object;
        case C::ADD_LIST_ELEMENT.value:
            return [](ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer&) -> ElementResult {
                return handle_add_list_element(database, data);
            };
        case C::REMOVE_LIST_ELEMENT.value:
            return [](ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer&) -> ElementResult {
                return handle_remove_list_element(database, data);
            };
        case C::ATOMIC_WRITE_FILE.value:
            return [](ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack) {
                return unattributed(handle_atomic_write_file(database, data, ack));
            };
        default:
            return nullptr;
    }
}

// Runs a database service; its row of the service table names the reply.
awaitable<Apdu> run_database_service(ServerState& state, const ConfirmedRequest& request,
                                     const ConfirmedServiceEntry& entry, DatabaseReader reader,
                                     DatabaseWriter writer) {
    ByteBuffer ack(ack_buffer_capacity);
    const auto data = request.service_request.span();
    ElementResult result;
    if (reader != nullptr) {
        result = unattributed(reader(state.database, data, ack));
    } else {
        result = writer(state.database, data, ack);
    }
    if (!result) co_return refusal_reply(result.error(), request);
    co_return success_reply(request, entry.reply, ack);
}

// What a request set off beyond its reply, collected as it ran.
struct RequestFollowUps {
    /// Carried out before the reply is sent.
    std::vector<StagingWritePlan> staging_plans;
    /// Written objects, in order, owed their event evaluation and their
    /// subscribers' notifications after the reply.
    std::vector<ObjectIdentifier> written;
    /// The properties of written (or operated) Life Safety Points and Zones
    /// that changed, notified after the written objects' subscribers.
    std::vector<LifeSafetyCovChange> life_safety_changes;
    /// The first notifications of what the request subscribed, owed after
    /// the reply, in order.
    std::vector<InitialCovNotification> initial_cov_notifications;
    /// The acknowledgment notification an AcknowledgeAlarm owes, for this
    /// object.
    std::optional<std::pair<ObjectIdentifier, NotificationTransition>> acknowledgment_notification;
};

// What the request owes once its reply is out, each awaited before the
// next.
awaitable<void> run_follow_ups(ServerState& state, RequestFollowUps follow_ups) {
    if (auto& acknowledgment = follow_ups.acknowledgment_notification) {
        co_await build_and_send_event_notification_with_bindings(state, acknowledgment->first,
                                                                 std::move(acknowledgment->second));
    }
    co_await fire_write_notifications(state, std::move(follow_ups.written), std::move(follow_ups.life_safety_changes));
    for (InitialCovNotification& initial : follow_ups.initial_cov_notifications) {
        if (initial.multiple) {
            co_await fire_initial_cov_notification_multiple(state, std::move(initial.subscriptions));
        } else {
            for (CovSubscription& subscription : initial.subscriptions) {
                co_await fire_initial_cov_notification(state, std::move(subscription));
            }
        }
    }
}

awaitable<Apdu> write_property(ServerState& state, const ConfirmedRequest& request, RequestFollowUps& follow_ups) {
    const auto data = request.service_request.span();
    const auto snapshots = LifeSafetyCovSnapshots::capture_write_property(state.database, data);
    auto written = handle_write_property(state.database, data);
    if (!written) co_return error_reply(written.error(), request.invoke_id, request.service_choice);
    follow_ups.staging_plans = take_staging_plans(state.database, std::span(&*written, 1));
    follow_ups.written.push_back(*written);
    follow_ups.life_safety_changes = snapshots.changes(state.database, std::span(&*written, 1));
    co_return SimpleAck{request.invoke_id, request.service_choice};
}

std::span<const ObjectIdentifier> written_objects(const WritePropertyMultipleOutcome& outcome) {
    if (const auto* success = std::get_if<WritePropertyMultipleSuccess>(&outcome)) return success->written;
    if (const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome)) return failed->written;
    return {};
}

awaitable<Apdu> write_property_multiple(ServerState& state, const ConfirmedRequest& request,
                                        RequestFollowUps& follow_ups) {
    // Each Life Safety object is photographed before its first write.
    LifeSafetyCovSnapshots snapshots;
    auto outcome = handle_write_property_multiple_detailed(
        state.database, request.service_request.span(),
        [&snapshots](const ObjectDatabase& database, ObjectIdentifier object) {
            snapshots.capture_before_write(database, object);
        });
    follow_ups.staging_plans = take_staging_plans(state.database, written_objects(outcome));
    follow_ups.written.assign(written_objects(outcome).begin(), written_objects(outcome).end());
    follow_ups.life_safety_changes = snapshots.changes(state.database, written_objects(outcome));
    if (const auto* rejected = std::get_if<WritePropertyMultipleRejected>(&outcome)) {
        co_return Reject{request.invoke_id, rejected->reason};
    }
    if (const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome)) {
        co_return write_property_multiple_error(request, *failed);
    }
    co_return SimpleAck{request.invoke_id, request.service_choice};
}

// Back to ENABLE after the duration, unless a later change came first.
awaitable<void> run_dcc_timer(std::shared_ptr<CommunicationControl> communication,
                              CommunicationControl::Ticket ticket, std::uint16_t minutes) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::minutes(minutes));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (communication->expire(ticket)) {
        BACNET_LOG(debug, target, fmt::format("DCC timer expired after {} min, state reverted to ENABLE", minutes));
    }
}

awaitable<Apdu> device_communication_control(ServerState& state, const ConfirmedRequest& request) {
    auto change =
        handle_device_communication_control(request.service_request.span(), *state.communication, state.config);
    if (!change) co_return error_reply(change.error(), request.invoke_id, request.service_choice);
    // The new request's timer replaces the old one before the reply; the
    // DCC timer outlives stop, so it holds the state alone.
    std::exchange(state.dcc_timer, runtime::TaskHandle{}).abort();
    if (change->duration_minutes) {
        state.dcc_timer =
            runtime::spawn_on(state.strand, run_dcc_timer(state.communication, change->ticket, *change->duration_minutes));
    }
    co_return SimpleAck{request.invoke_id, request.service_choice};
}

awaitable<Apdu> reinitialize_device(const ServerState& state, const ConfirmedRequest& request) {
    if (auto done = handle_reinitialize_device(request.service_request.span(), state.config); !done) {
        co_return error_reply(done.error(), request.invoke_id, request.service_choice);
    }
    co_return SimpleAck{request.invoke_id, request.service_choice};
}

// The deleted object's COV subscriptions go with it, with no wait in
// between.
awaitable<Apdu> delete_object(ServerState& state, const ConfirmedRequest& request) {
    const auto data = request.service_request.span();
    if (auto deleted = handle_delete_object(state.database, data); !deleted) {
        co_return error_reply(deleted.error(), request.invoke_id, request.service_choice);
    }
    if (auto decoded = DeleteObjectRequest::decode(data)) {
        state.cov_subscriptions.remove_for_object(decoded->object_id);
    }
    co_return SimpleAck{request.invoke_id, request.service_choice};
}

// SubscribeCOV, SubscribeCOVProperty and SubscribeCOVPropertyMultiple; what
// they stored is owed its first notification after the reply.
awaitable<Apdu> subscribe_cov(ServerState& state, const Requester& requester, const ConfirmedRequest& request,
                              RequestFollowUps& follow_ups) {
    const auto data = request.service_request.span();
    const bool multiple = request.service_choice == C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value;
    std::optional<SubscribeCOVPropertyMultipleRequest> multiple_request;
    if (multiple) {
        auto decoded = SubscribeCOVPropertyMultipleRequest::decode(data);
        if (!decoded) co_return error_reply(decoded.error(), request.invoke_id, request.service_choice);
        multiple_request = std::move(*decoded);
    }
    Result<std::vector<CovSubscription>> subscribed;
    {
        const auto now = std::chrono::steady_clock::now();
        if (multiple) {
            subscribed = handle_subscribe_cov_property_multiple_request_endpoint(
                state.cov_subscriptions, state.database, requester.mac, requester.routed_source, *multiple_request,
                now);
        } else if (request.service_choice == C::SUBSCRIBE_COV_PROPERTY.value) {
            subscribed = handle_subscribe_cov_property_with_initial_endpoint(
                state.cov_subscriptions, state.database, requester.mac, requester.routed_source, data, now);
        } else {
            subscribed = handle_subscribe_cov_with_initial_endpoint(state.cov_subscriptions, state.database,
                                                                    requester.mac, requester.routed_source, data, now);
        }
    }
    if (!subscribed) co_return error_reply(subscribed.error(), request.invoke_id, request.service_choice);
    if (multiple) {
        if (!subscribed->empty()) follow_ups.initial_cov_notifications.push_back({std::move(*subscribed), true});
    } else {
        for (auto& subscription : *subscribed) {
            follow_ups.initial_cov_notifications.push_back({{std::move(subscription)}, false});
        }
    }
    co_return SimpleAck{request.invoke_id, request.service_choice};
}

// GetEventInformation, trimmed to one
// unsegmented Complex-ACK when the reply may not be segmented.
awaitable<Apdu> get_event_information(ServerState& state, const ConfirmedRequest& request) {
    const auto budget =
        get_event_information_budget(state.config.segmentation_supported, state.config.max_apdu_length, request);
    ByteBuffer ack(ack_buffer_capacity);
    Result<void> result;
    {
        result = handle_get_event_information_with_budget(state.database, request.service_request.span(), ack, budget);
    }
    if (!result) co_return error_reply(result.error(), request.invoke_id, request.service_choice);
    co_return success_reply(request, SuccessReply::ComplexAck, ack);
}

// Runs the handler of a served choice. Choices of the service table whose handlers this device
// does not carry are refused like unknown ones.
awaitable<Apdu> run_service(ServerState& state, const Requester& requester, const ConfirmedRequest& request,
                            RequestFollowUps& follow_ups) {
    const ConfirmedServiceEntry* entry = find_confirmed_service(request.service_choice);
    if (entry != nullptr) {
        if (const auto refusal = request_parameters_refusal(entry->parameters, request.service_request.span())) {
            co_return Reject{request.invoke_id, refusal->value};
        }
        const DatabaseReader reader = database_reader(request.service_choice);
        const DatabaseWriter writer = database_writer(request.service_choice);
        if (reader != nullptr || writer != nullptr) {
            co_return co_await run_database_service(state, request, *entry, reader, writer);
        }
        switch (request.service_choice) {
            case C::WRITE_PROPERTY.value:
                co_return co_await write_property(state, request, follow_ups);
            case C::WRITE_PROPERTY_MULTIPLE.value:
                co_return co_await write_property_multiple(state, request, follow_ups);
            case C::DEVICE_COMMUNICATION_CONTROL.value:
                co_return co_await device_communication_control(state, request);
            case C::REINITIALIZE_DEVICE.value:
                co_return co_await reinitialize_device(state, request);
            case C::DELETE_OBJECT.value:
                co_return co_await delete_object(state, request);
            case C::SUBSCRIBE_COV.value:
            case C::SUBSCRIBE_COV_PROPERTY.value:
            case C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value:
                co_return co_await subscribe_cov(state, requester, request, follow_ups);
            case C::CONFIRMED_AUDIT_NOTIFICATION.value:
                co_return co_await serve_confirmed_audit_notification(state, requester, request);
            case C::GET_EVENT_INFORMATION.value:
                co_return co_await get_event_information(state, request);
            case C::ACKNOWLEDGE_ALARM.value: {
                auto acknowledged = co_await serve_acknowledge_alarm(state, request);
                if (acknowledged.notification) {
                    follow_ups.acknowledgment_notification.emplace(acknowledged.event_object,
                                                                   std::move(*acknowledged.notification));
                }
                co_return std::move(acknowledged.reply);
            }
            case C::LIFE_SAFETY_OPERATION.value:
                co_return co_await serve_life_safety_operation(state, requester, request,
                                                               follow_ups.life_safety_changes);
            case C::CONFIRMED_TEXT_MESSAGE.value:
                if (auto message = handle_text_message(request.service_request.span()); !message) {
                    co_return error_reply(message.error(), request.invoke_id, request.service_choice);
                }
                co_return SimpleAck{request.invoke_id, request.service_choice};
            default:
                break;
        }
    }
    BACNET_LOG(debug, target, "Unsupported confirmed service", ("service_choice", request.service_choice));
    co_return unrecognized_service_reply(request.invoke_id);
}

Bytes encode_reply(const Apdu& reply) {
    ByteBuffer buffer;
    // The replies are built from values in range; a refusal would be a fault
    // here, answered by sending nothing.
    if (auto encoded = encode_apdu(buffer, reply); !encoded) {
        BACNET_LOG(error, target, "Failed to encode reply APDU", ("error", encoded.error()));
        return {};
    }
    return std::move(buffer).freeze();
}

// How a reply goes out: these octets unsegmented, or (a Complex-ACK longer
// than the requester takes, when segments are allowed) by a segmented
// sender; a Complex-ACK too long and not allowed segments becomes an Abort.
struct Delivery {
    Bytes octets;
    bool segmented = false;
};

Delivery plan_delivery(const ServerState& state, const ConfirmedRequest& request, const Apdu& reply) {
    Bytes octets = encode_reply(reply);
    if (!std::holds_alternative<ComplexAck>(reply)) return {std::move(octets)};
    const std::uint16_t limit = response_limit(request.max_apdu_length, state.config.max_apdu_length);
    const bool allowed = segmented_reply_allowed(state.config.segmentation_supported,
                                                 request.segmented_response_accepted);
    switch (complex_ack_delivery(octets.size(), limit, allowed)) {
        case ComplexAckDelivery::Unsegmented:
            return {std::move(octets)};
        case ComplexAckDelivery::Segmented:
            return {{}, true};
        case ComplexAckDelivery::Abort:
            break;
    }
    BACNET_LOG(debug, target, "Complex-ACK too long for the requester, aborting",
               ("invoke_id", request.invoke_id), ("length", octets.size()), ("limit", limit));
    return {encode_reply(Abort{true, request.invoke_id, AbortReason::SEGMENTATION_NOT_SUPPORTED.value})};
}

awaitable<void> send_reply(ServerState& state, const Requester& requester, Bytes octets,
                           std::optional<ReplySender> reply_sender) {
    if (octets.empty()) co_return;
    if (reply_sender) {
        // An MS/TP requester waits for the reply in its own frame slot.
        Npdu npdu;
        npdu.destination = requester.routed_source;
        npdu.payload = octets;
        ByteBuffer buffer(octets.size() + 16);
        if (encode_npdu(buffer, npdu)) {
            (void)reply_sender->send(std::move(buffer).freeze());
            co_return;
        }
        BACNET_LOG(warn, target, "Failed to encode NPDU for MS/TP reply");
    }
    if (auto sent = co_await send_confirmed_response_apdu(*state.network, octets, requester); !sent) {
        BACNET_LOG(warn, target, "Failed to send response", ("error", sent.error()));
    }
}

}  // namespace

awaitable<Result<void>> send_confirmed_response_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                                     const Requester& requester, bool expecting_reply) {
    if (requester.routed_source) {
        co_return co_await network.send_apdu_routed(requester.routed_source->network, requester.routed_source->mac,
                                                    requester.mac, apdu, expecting_reply, 0);
    }
    co_return co_await network.send_apdu(requester.mac, apdu, expecting_reply, 0);
}

awaitable<void> send_server_abort(NetworkLayer& network, const Requester& requester, std::uint8_t invoke_id,
                                  AbortReason reason) {
    const Bytes octets = encode_reply(Abort{true, invoke_id, reason.value});
    if (octets.empty()) co_return;
    if (auto sent = co_await send_confirmed_response_apdu(network, octets, requester); !sent) {
        BACNET_LOG(warn, target, "Failed to send Abort", ("error", sent.error()), ("reason", reason.value));
    }
}

awaitable<void> handle_confirmed_request(std::shared_ptr<ServerState> state, Requester requester,
                                         ConfirmedRequest request, std::optional<ReplySender> reply_sender,
                                         ConfirmedRequestTracker::PendingConfirmedRequest pending) {
    if (!confirmed_request_admitted(state->communication->state(), request.service_choice)) {
        BACNET_LOG(debug, target, "DCC DISABLE: dropping confirmed request",
                   ("service_choice", request.service_choice));
        co_return;
    }

    RequestFollowUps follow_ups;
    const Apdu reply = co_await run_service(*state, requester, request, follow_ups);
    if (!follow_ups.staging_plans.empty()) co_await execute_staging_plans(*state, std::move(follow_ups.staging_plans));
    Delivery delivery = plan_delivery(*state, request, reply);
    if (delivery.segmented) {
        // The segments go out from a task of their own, never awaited here;
        // the request stays admitted until they are through.
        const auto& ack = std::get<ComplexAck>(reply);
        const std::uint16_t limit = response_limit(request.max_apdu_length, state->config.max_apdu_length);
        runtime::spawn_on(state->strand,
                          send_segmented_complex_ack(state, requester, request.invoke_id, request.service_choice,
                                                  ack.service_ack, limit, request.max_segments, std::move(pending)));
    } else {
        // The transaction ends as its reply leaves, before the requester can
        // send its next request under the same invoke identifier.
        pending.complete();
        co_await send_reply(*state, requester, delivery.octets, std::move(reply_sender));
    }
    co_await run_follow_ups(*state, std::move(follow_ups));
}

awaitable<void> dispatch_apdu(const std::shared_ptr<ServerState>& state, Apdu apdu, ReceivedApdu received) {
    Requester requester{std::move(received.source_mac), std::move(received.source_network)};
    if (auto* request = std::get_if<ConfirmedRequest>(&apdu)) {
        // Admitted in the order the requests came: a copy of one still being
        // handled is dropped here, and the first copy answers.
        auto admission = state->tracker.begin(requester.mac, requester.routed_source, *request);
        if (!admission) co_return;
        if (database_reader(request->service_choice) != nullptr) {
            // A request that only reads the database waits for nothing but
            // its send: answered in the receive task's own turn.
            co_await handle_confirmed_request(state, std::move(requester), std::move(*request),
                                              std::move(received.reply), std::move(*admission));
            co_return;
        }
        // The others run in tasks of their own, on the server's strand.
        runtime::spawn_on(state->strand, handle_confirmed_request(state, std::move(requester), std::move(*request),
                                                                  std::move(received.reply), std::move(*admission)));
        co_return;
    }
    if (auto* request = std::get_if<UnconfirmedRequest>(&apdu)) {
        runtime::spawn_on(state->strand,
                          handle_unconfirmed_request(state, std::move(requester), std::move(*request)));
        co_return;
    }
    if (const auto* ack = std::get_if<SegmentAck>(&apdu)) {
        if (ack->sent_by_server) {
            BACNET_LOG(debug, target, "Server ignoring SegmentAck with server bit set");
        } else if (!route_segmented_send_event(
                       state->senders,
                       segmented_transaction_key(requester.mac, requester.routed_source, ack->invoke_id), *ack)) {
            BACNET_LOG(debug, target, "Server ignoring SegmentAck for unknown transaction",
                       ("invoke_id", ack->invoke_id));
        }
        co_return;
    }
    // The rest answer the device's own confirmed notifications, except an
    // Abort with the server flag clear that a segmented response's receiver
    // sent: the segmented senders see that one first.
    NotificationTransactions& notifications = *state->notification_transactions;
    if (const auto* abort = std::get_if<Abort>(&apdu)) {
        const bool taken =
            !abort->sent_by_server &&
            route_segmented_send_event(
                state->senders, segmented_transaction_key(requester.mac, requester.routed_source, abort->invoke_id),
                SegmentedSendControlEvent{ClientAbort{abort->invoke_id, abort->abort_reason}});
        const bool admitted = !taken && notifications.admit_terminal(requester.mac, requester.routed_source, apdu);
        if (admitted) state->router_cache->learn_from_reply(requester.mac, requester.routed_source);
        BACNET_LOG(debug, target, "Abort received for outgoing confirmed notification or segmented response",
                   ("invoke_id", abort->invoke_id), ("segmented_sender", taken), ("admitted", admitted));
        co_return;
    }
    const bool admitted = notifications.admit_terminal(requester.mac, requester.routed_source, apdu);
    if (admitted) state->router_cache->learn_from_reply(requester.mac, requester.routed_source);
    if (const auto* ack = std::get_if<SimpleAck>(&apdu)) {
        BACNET_LOG(debug, target, "SimpleAck received for outgoing confirmed notification",
                   ("invoke_id", ack->invoke_id), ("admitted", admitted));
    } else if (const auto* error = std::get_if<ErrorPdu>(&apdu)) {
        BACNET_LOG(debug, target, "Error received for outgoing confirmed notification",
                   ("invoke_id", error->invoke_id), ("admitted", admitted));
    } else if (const auto* reject = std::get_if<Reject>(&apdu)) {
        BACNET_LOG(debug, target, "Reject received for outgoing confirmed notification",
                   ("invoke_id", reject->invoke_id), ("admitted", admitted));
    } else if (const auto* complex = std::get_if<ComplexAck>(&apdu)) {
        BACNET_LOG(debug, target, "Server ignoring ComplexAck for confirmed notification",
                   ("invoke_id", complex->invoke_id), ("admitted", admitted));
    }
}

}  // namespace bacnet
