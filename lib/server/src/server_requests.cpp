#include "server_state.hpp"
#include "server_requests.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "transactions/confirmed_response.hpp"
#include "cov/cov_notifications.hpp"
#include "events/intrinsic_reporting.hpp"
#include "bacnet/server/local_writes.hpp"
#include "service_registry.hpp"
#include "bacnet/services/element_error.hpp"

#include <utility>
#include <variant>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view server_requests_target = "bacnet_server::requests";
constexpr std::string_view unconfirmed_target = "bacnet_server::requests::unconfirmed";
// The acknowledgement a database service starts with.
constexpr std::size_t ack_buffer_capacity = 512;

// The error reply of a database service. The services whose request
// carries a list (CreateObject, AddListElement, RemoveListElement) answer
// with the formal Error PDU naming the refused element; a Reject stays one.
Apdu refusal_reply(const ElementRefusal& refusal, const ConfirmedRequest& request) {
    Apdu reply = error_reply(refusal.error, request.invoke_id, request.service_choice);
    const auto* classic = std::get_if<ErrorPdu>(&reply);
    if (classic == nullptr) return reply;
    auto formal = ElementError::to_error_pdu(
        ElementError{classic->error_class, classic->error_code, refusal.element},
        request.invoke_id, request.service_choice);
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

// Runs the handler of the request's row; a choice without one is refused.
awaitable<Apdu> run_service(ServerState& state, const Requester& requester, const ConfirmedRequest& request,
                            RequestFollowUps& follow_ups) {
    const ConfirmedService* service = find_confirmed_service(request.service_choice);
    if (service == nullptr) {
        BACNET_LOG(debug, server_requests_target, "Unsupported confirmed service",
                   ("service_choice", request.service_choice.value));
        co_return unrecognized_service_reply(request.invoke_id);
    }
    if (const auto refusal = request_parameters_refusal(service->parameters, request.service_request.span())) {
        co_return Reject{request.invoke_id, *refusal};
    }
    ConfirmedServiceCall call{state, requester, request, *service, follow_ups};
    if (const auto* handler = std::get_if<ServerHandler>(&service->handler)) co_return co_await (*handler)(call);
    co_return run_database_service(call);
}

// Room for a reply's header (at most five octets) and what it carries, so
// that its encoding grows the buffer at most once.
constexpr std::size_t reply_header_room = 8;

Bytes encode_reply(const Apdu& reply) {
    const auto* ack = std::get_if<ComplexAck>(&reply);
    ByteBuffer buffer(reply_header_room + (ack != nullptr ? ack->service_ack.size() : 0));
    // The replies are built from values in range; a refusal would be a fault
    // here, answered by sending nothing.
    if (auto encoded = encode_apdu(buffer, reply); !encoded) {
        BACNET_LOG(error, server_requests_target, "Failed to encode reply APDU", ("error", encoded.error()));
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
    BACNET_LOG(debug, server_requests_target, "Complex-ACK too long for the requester, aborting",
               ("invoke_id", request.invoke_id), ("length", octets.size()), ("limit", limit));
    return {encode_reply(Abort{true, request.invoke_id, AbortReason::SEGMENTATION_NOT_SUPPORTED})};
}

// The send of a reply done within this call when the datalink takes it at
// once; nothing when it must be awaited.
std::optional<Result<void>> try_send_confirmed_response_apdu(NetworkLayer& network,
                                                             std::span<const std::uint8_t> apdu,
                                                             const Requester& requester) {
    if (requester.routed_source) {
        return network.try_send_apdu_routed(requester.routed_source->network, requester.routed_source->mac,
                                            requester.mac, apdu, false, 0);
    }
    return network.try_send_apdu(requester.mac, apdu, false, 0);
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
        BACNET_LOG(warn, server_requests_target, "Failed to encode NPDU for MS/TP reply");
    }
    if (auto sent = co_await send_confirmed_response_apdu(*state.network, octets, requester); !sent) {
        BACNET_LOG(warn, server_requests_target, "Failed to send response", ("error", sent.error()));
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
    const Bytes octets = encode_reply(Abort{true, invoke_id, reason});
    if (octets.empty()) co_return;
    if (auto sent = co_await send_confirmed_response_apdu(network, octets, requester); !sent) {
        BACNET_LOG(warn, server_requests_target,
                   "Failed to send Abort", ("error", sent.error()), ("reason", reason.value));
    }
}

namespace {

// Whether DeviceCommunicationControl lets `request` through; a dropped one
// is logged.
bool communication_admits(const ServerState& state, const ConfirmedRequest& request) {
    if (confirmed_request_admitted(state.communication->state(), request.service_choice)) return true;
    BACNET_LOG(debug, server_requests_target, "DCC DISABLE: dropping confirmed request",
               ("service_choice", request.service_choice.value));
    return false;
}

// The segments of `ack` go out from a task of their own on the strand,
// never awaited by the caller; the request stays admitted until they are
// through.
void start_segmented_answer(const std::shared_ptr<ServerState>& state, Requester requester,
                            const ConfirmedRequest& request, const ComplexAck& ack,
                            ConfirmedRequestTracker::PendingConfirmedRequest pending) {
    const std::uint16_t limit = response_limit(request.max_apdu_length, state->config.max_apdu_length);
    runtime::spawn_on(state->strand,
                      send_segmented_complex_ack(state, std::move(requester), request.invoke_id, request.service_choice,
                                                 ack.service_ack, limit, request.max_segments, std::move(pending)));
}

}  // namespace

ServedAtOnce serve_read_at_once(const std::shared_ptr<ServerState>& shared, Apdu& apdu, ReceivedApdu& received) {
    ServerState& state = *shared;
    const ServedAtOnce served{.served = true, .owed = std::nullopt};
    auto* request = std::get_if<ConfirmedRequest>(&apdu);
    if (request == nullptr || request->segmented || received.reply) return {};
    const ConfirmedService* service = find_confirmed_service(request->service_choice);
    if (service == nullptr || !service->reads_database()) return {};
    // Admitted and answered in this one turn, the request needs no entry of
    // its own in the tracker unless its answer outlives the turn: a copy of
    // it cannot arrive before it is answered.
    if (state.tracker.handling_copy_of(received.source_mac, received.source_network, *request)) return served;
    if (!communication_admits(state, *request)) return served;
    Requester requester{std::move(received.source_mac), std::move(received.source_network)};
    Apdu reply;
    if (const auto refusal = request_parameters_refusal(service->parameters, request->service_request.span())) {
        reply = Reject{request->invoke_id, *refusal};
    } else {
        RequestFollowUps none;
        ConfirmedServiceCall call{state, requester, *request, *service, none};
        reply = run_database_service(call);
    }
    Delivery delivery = plan_delivery(state, *request, reply);
    if (delivery.segmented) {
        auto admission = state.tracker.begin(requester.mac, requester.routed_source, *request);
        start_segmented_answer(shared, std::move(requester), *request, std::get<ComplexAck>(reply),
                               admission ? std::move(*admission) : ConfirmedRequestTracker::PendingConfirmedRequest{});
        return served;
    }
    if (delivery.octets.empty()) return served;
    auto sent = try_send_confirmed_response_apdu(*state.network, delivery.octets.span(), requester);
    if (!sent) return {.served = true, .owed = OwedReply{std::move(requester), std::move(delivery.octets)}};
    if (!*sent) BACNET_LOG(warn, server_requests_target, "Failed to send response", ("error", sent->error()));
    return served;
}

awaitable<void> send_owed_reply(ServerState& state, OwedReply owed) {
    co_await send_reply(state, owed.requester, std::move(owed.octets), std::nullopt);
}

awaitable<void> handle_confirmed_request(std::shared_ptr<ServerState> state, Requester requester,
                                         ConfirmedRequest request, std::optional<ReplySender> reply_sender,
                                         ConfirmedRequestTracker::PendingConfirmedRequest pending) {
    if (!communication_admits(*state, request)) co_return;

    RequestFollowUps follow_ups;
    const Apdu reply = co_await run_service(*state, requester, request, follow_ups);
    if (!follow_ups.staging_plans.empty()) co_await execute_staging_plans(*state, std::move(follow_ups.staging_plans));
    Delivery delivery = plan_delivery(*state, request, reply);
    if (delivery.segmented) {
        start_segmented_answer(state, requester, request, std::get<ComplexAck>(reply), std::move(pending));
    } else {
        // The transaction ends as its reply leaves, before the requester can
        // send its next request under the same invoke identifier.
        pending.complete();
        co_await send_reply(*state, requester, delivery.octets, std::move(reply_sender));
    }
    co_await run_follow_ups(*state, std::move(follow_ups));
}

awaitable<void> handle_unconfirmed_request(std::shared_ptr<ServerState> state, Requester requester,
                                           UnconfirmedRequest request) {
    if (state->communication->state() == CommunicationState::Disable) {
        BACNET_LOG(debug, unconfirmed_target, "Dropping unconfirmed service: DCC is DISABLE");
        co_return;
    }
    const UnconfirmedService* service = find_unconfirmed_service(request.service_choice);
    if (service == nullptr) {
        BACNET_LOG(debug, unconfirmed_target, "Ignoring unsupported unconfirmed service",
                   ("service", request.service_choice.value));
        co_return;
    }
    const Bytes& data = request.service_request;
    if (const auto refusal = request_parameters_refusal(service->parameters, data.span())) {
        BACNET_LOG(debug, unconfirmed_target, "Ignoring unconfirmed request with missing or extra parameters",
                   ("service", request.service_choice.value), ("reason", refusal->value));
        co_return;
    }
    co_await service->handler(*state, requester, data);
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
            BACNET_LOG(debug, server_requests_target, "Server ignoring SegmentAck with server bit set");
        } else if (!route_segmented_send_event(
                       state->senders,
                       segmented_transaction_key(requester.mac, requester.routed_source, ack->invoke_id), *ack)) {
            BACNET_LOG(debug, server_requests_target, "Server ignoring SegmentAck for unknown transaction",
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
        BACNET_LOG(debug, server_requests_target,
                   "Abort received for outgoing confirmed notification or segmented response",
                   ("invoke_id", abort->invoke_id), ("segmented_sender", taken), ("admitted", admitted));
        co_return;
    }
    const bool admitted = notifications.admit_terminal(requester.mac, requester.routed_source, apdu);
    if (admitted) state->router_cache->learn_from_reply(requester.mac, requester.routed_source);
    if (const auto* ack = std::get_if<SimpleAck>(&apdu)) {
        BACNET_LOG(debug, server_requests_target, "SimpleAck received for outgoing confirmed notification",
                   ("invoke_id", ack->invoke_id), ("admitted", admitted));
    } else if (const auto* error = std::get_if<ErrorPdu>(&apdu)) {
        BACNET_LOG(debug, server_requests_target, "Error received for outgoing confirmed notification",
                   ("invoke_id", error->invoke_id), ("admitted", admitted));
    } else if (const auto* reject = std::get_if<Reject>(&apdu)) {
        BACNET_LOG(debug, server_requests_target, "Reject received for outgoing confirmed notification",
                   ("invoke_id", reject->invoke_id), ("admitted", admitted));
    } else if (const auto* complex = std::get_if<ComplexAck>(&apdu)) {
        BACNET_LOG(debug, server_requests_target, "Server ignoring ComplexAck for confirmed notification",
                   ("invoke_id", complex->invoke_id), ("admitted", admitted));
    }
}

}  // namespace bacnet
