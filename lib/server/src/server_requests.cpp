#include "bacnet/server/server_requests.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/server/confirmed_response.hpp"
#include "bacnet/server/cov_notifications.hpp"
#include "bacnet/server/handlers/alarm_queries.hpp"
#include "bacnet/server/handlers/cov.hpp"
#include "bacnet/server/handlers/device_management.hpp"
#include "bacnet/server/handlers/file_access.hpp"
#include "bacnet/server/handlers/list_elements.hpp"
#include "bacnet/server/handlers/object_management.hpp"
#include "bacnet/server/handlers/property_access.hpp"
#include "bacnet/server/handlers/text_message.hpp"
#include "bacnet/server/intrinsic_reporting.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/server/service_registry.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/element_error.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "handlers/handlers.hpp"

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

// The error reply of a database service. The services whose request
// carries a list (CreateObject, AddListElement, RemoveListElement) answer
// with the formal Error PDU naming the refused element; a Reject stays one.
Apdu refusal_reply(const ElementRefusal& refusal, const ConfirmedRequest& request) {
    Apdu reply = error_reply(refusal.error, request.invoke_id, request.service_choice);
    const auto* classic = std::get_if<ErrorPdu>(&reply);
    if (classic == nullptr) return reply;
    auto formal = ElementError::to_error_pdu(
        ElementError{ErrorClass{classic->error_class}, ErrorCode{classic->error_code}, refusal.element},
        request.invoke_id, ConfirmedServiceChoice{request.service_choice});
    if (!formal) return reply;
    return *formal;
}

// Runs a database service; its row names the reply.
Apdu run_database_service(ConfirmedServiceCall& call) {
    ByteBuffer ack(ack_buffer_capacity);
    ElementResult result;
    if (const auto* reader = std::get_if<DatabaseReader>(&call.service.handler)) {
        result = unattributed((*reader)(call.state.database, call.data(), ack));
    } else {
        result = std::get<DatabaseWriter>(call.service.handler)(call.state.database, call.data(), ack);
    }
    if (!result) return refusal_reply(result.error(), call.request);
    return call.success(ack);
}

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

std::span<const ObjectIdentifier> written_objects(const WritePropertyMultipleOutcome& outcome) {
    if (const auto* success = std::get_if<WritePropertyMultipleSuccess>(&outcome)) return success->written;
    if (const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome)) return failed->written;
    return {};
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

// Runs the handler of the request's row; a choice without one is refused.
awaitable<Apdu> run_service(ServerState& state, const Requester& requester, const ConfirmedRequest& request,
                            RequestFollowUps& follow_ups) {
    const ConfirmedService* service = find_confirmed_service(request.service_choice);
    if (service == nullptr) {
        BACNET_LOG(debug, target, "Unsupported confirmed service", ("service_choice", request.service_choice));
        co_return unrecognized_service_reply(request.invoke_id);
    }
    if (const auto refusal = request_parameters_refusal(service->parameters, request.service_request.span())) {
        co_return Reject{request.invoke_id, refusal->value};
    }
    ConfirmedServiceCall call{state, requester, request, *service, follow_ups};
    if (const auto* handler = std::get_if<ServerHandler>(&service->handler)) co_return co_await (*handler)(call);
    co_return run_database_service(call);
}

}  // namespace

Result<void> read_alarm_summary(const ObjectDatabase& database, std::span<const std::uint8_t>, ByteBuffer& ack) {
    return handle_get_alarm_summary(database, ack);
}

ElementResult write_atomic_file(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack) {
    return unattributed(handle_atomic_write_file(database, data, ack));
}

ElementResult add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer&) {
    return handle_add_list_element(database, data);
}

ElementResult remove_list_element(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer&) {
    return handle_remove_list_element(database, data);
}

awaitable<Apdu> serve_write_property(ConfirmedServiceCall& call) {
    ObjectDatabase& database = call.state.database;
    const auto data = call.data();
    const auto snapshots = LifeSafetyCovSnapshots::capture_write_property(database, data);
    auto written = handle_write_property(database, data);
    if (!written) co_return call.refusal(written.error());
    call.follow_ups.staging_plans = take_staging_plans(database, std::span(&*written, 1));
    call.follow_ups.written.push_back(*written);
    call.follow_ups.life_safety_changes = snapshots.changes(database, std::span(&*written, 1));
    co_return call.success();
}

awaitable<Apdu> serve_write_property_multiple(ConfirmedServiceCall& call) {
    ObjectDatabase& database = call.state.database;
    // Each Life Safety object is photographed before its first write.
    LifeSafetyCovSnapshots snapshots;
    auto outcome = handle_write_property_multiple_detailed(
        database, call.data(), [&snapshots](const ObjectDatabase& database, ObjectIdentifier object) {
            snapshots.capture_before_write(database, object);
        });
    call.follow_ups.staging_plans = take_staging_plans(database, written_objects(outcome));
    call.follow_ups.written.assign(written_objects(outcome).begin(), written_objects(outcome).end());
    call.follow_ups.life_safety_changes = snapshots.changes(database, written_objects(outcome));
    if (const auto* rejected = std::get_if<WritePropertyMultipleRejected>(&outcome)) {
        co_return Reject{call.request.invoke_id, rejected->reason};
    }
    if (const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome)) {
        co_return write_property_multiple_error(call.request, *failed);
    }
    co_return call.success();
}

awaitable<Apdu> serve_device_communication_control(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    auto change = handle_device_communication_control(call.data(), *state.communication, state.config);
    if (!change) co_return call.refusal(change.error());
    // The new request's timer replaces the old one before the reply; the
    // DCC timer outlives stop, so it holds the state alone.
    std::exchange(state.dcc_timer, runtime::TaskHandle{}).abort();
    if (change->duration_minutes) {
        state.dcc_timer =
            runtime::spawn_on(state.strand, run_dcc_timer(state.communication, change->ticket, *change->duration_minutes));
    }
    co_return call.success();
}

awaitable<Apdu> serve_reinitialize_device(ConfirmedServiceCall& call) {
    if (auto done = handle_reinitialize_device(call.data(), call.state.config); !done) {
        co_return call.refusal(done.error());
    }
    co_return call.success();
}

// The deleted object's COV subscriptions go with it, with no wait in
// between.
awaitable<Apdu> serve_delete_object(ConfirmedServiceCall& call) {
    const auto data = call.data();
    if (auto deleted = handle_delete_object(call.state.database, data); !deleted) {
        co_return call.refusal(deleted.error());
    }
    if (auto decoded = DeleteObjectRequest::decode(data)) {
        call.state.cov_subscriptions.remove_for_object(decoded->object_id);
    }
    co_return call.success();
}

Apdu subscribed_reply(ConfirmedServiceCall& call, Result<std::vector<CovSubscription>> subscribed, bool multiple) {
    if (!subscribed) return call.refusal(subscribed.error());
    if (multiple) {
        if (!subscribed->empty()) call.follow_ups.initial_cov_notifications.push_back({std::move(*subscribed), true});
    } else {
        for (auto& subscription : *subscribed) {
            call.follow_ups.initial_cov_notifications.push_back({{std::move(subscription)}, false});
        }
    }
    return call.success();
}

awaitable<Apdu> serve_subscribe_cov(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    auto subscribed = handle_subscribe_cov_with_initial_endpoint(state.cov_subscriptions, state.database,
                                                                 call.requester.mac, call.requester.routed_source,
                                                                 call.data(), std::chrono::steady_clock::now());
    co_return subscribed_reply(call, std::move(subscribed), false);
}

awaitable<Apdu> serve_subscribe_cov_property(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    auto subscribed = handle_subscribe_cov_property_with_initial_endpoint(
        state.cov_subscriptions, state.database, call.requester.mac, call.requester.routed_source, call.data(),
        std::chrono::steady_clock::now());
    co_return subscribed_reply(call, std::move(subscribed), false);
}

awaitable<Apdu> serve_subscribe_cov_property_multiple(ConfirmedServiceCall& call) {
    auto request = SubscribeCOVPropertyMultipleRequest::decode(call.data());
    if (!request) co_return call.refusal(request.error());
    ServerState& state = call.state;
    auto subscribed = handle_subscribe_cov_property_multiple_request_endpoint(
        state.cov_subscriptions, state.database, call.requester.mac, call.requester.routed_source, *request,
        std::chrono::steady_clock::now());
    co_return subscribed_reply(call, std::move(subscribed), true);
}

// Trimmed to one unsegmented Complex-ACK when the reply may not be
// segmented.
awaitable<Apdu> serve_get_event_information(ConfirmedServiceCall& call) {
    const ServerConfig& config = call.state.config;
    const auto budget =
        get_event_information_budget(config.segmentation_supported, config.max_apdu_length, call.request);
    ByteBuffer ack(ack_buffer_capacity);
    if (auto result = handle_get_event_information_with_budget(call.state.database, call.data(), ack, budget);
        !result) {
        co_return call.refusal(result.error());
    }
    co_return call.success(ack);
}

awaitable<Apdu> serve_confirmed_text_message(ConfirmedServiceCall& call) {
    if (auto message = handle_text_message(call.data()); !message) co_return call.refusal(message.error());
    co_return call.success();
}

namespace {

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
        if (const ConfirmedService* service = find_confirmed_service(request->service_choice);
            service != nullptr && service->reads_database()) {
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
