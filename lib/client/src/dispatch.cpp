/*
 * Handles the request APDUs a client receives and sends the answers they need. dispatch_request
 * splits them into confirmed and unconfirmed ones. Announcements update the device table and are
 * published as events, while change-of-value notifications go to the broadcast channel. A
 * confirmed request carries a ReplyContext along, so that whichever handler ends it can answer
 * through the reply slot or the network layer. For confirmed notifications the order is delivery,
 * then remembering, then the acknowledgement, so that a Simple-ACK never goes out for something
 * the readers did not get.
 */
#include "dispatch.hpp"

#include "bacnet/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view dispatch_target = "bacnet_client::dispatch";
constexpr std::string_view cov_target = "bacnet_client::cov";

// Who sent the APDU, and how to answer.
struct ReplyContext {
    // Moves along with the context and is used for one answer at most. A handler that ends without
    // answering drops it.
    std::optional<ReplySender> reply;
    NetworkLayer& network;
    // This view and the reference below point into the context that dispatch_request holds in its
    // frame, so a ReplyContext must not outlive that call. The octets themselves belong to the
    // caller of dispatch_request.
    std::span<const std::uint8_t> source_mac;
    const std::optional<RoutedSource>& routed_source;
};

// Octets are returned even when encoding failed, so callers must look at `status` before sending
// them.
Bytes encoded(const Apdu& apdu, Result<void>& status) {
    ByteBuffer buffer(8);
    status = encode_apdu(buffer, apdu);
    return std::move(buffer).freeze();
}

awaitable<void> send_confirmed_request_reject(ReplyContext context, std::uint8_t invoke_id, RejectReason reason) {
    Result<void> status;
    const Bytes octets = encoded(Reject{invoke_id, reason}, status);
    if (!status) {
        BACNET_LOG(warn, dispatch_target,
                   "Failed to encode Reject", ("error", status.error()), ("reason", reason.value));
        co_return;
    }
    auto sent = co_await send_received_reply_apdu(std::move(context.reply), context.network, octets,
                                                  context.source_mac, context.routed_source);
    if (!sent) BACNET_LOG(warn, dispatch_target,
                          "Failed to send Reject", ("error", sent.error()), ("reason", reason.value));
}

awaitable<void> send_server_abort(ReplyContext context, std::uint8_t invoke_id, AbortReason reason) {
    Result<void> status;
    // The true flag marks the abort as coming from the server side of the transaction: the peer
    // made the request, and this client is the one answering it.
    const Bytes octets = encoded(Abort{true, invoke_id, reason}, status);
    if (!status) {
        BACNET_LOG(warn, dispatch_target,
                   "Failed to encode server Abort", ("error", status.error()), ("reason", reason.value));
        co_return;
    }
    auto sent = co_await send_received_reply_apdu(std::move(context.reply), context.network, octets,
                                                  context.source_mac, context.routed_source);
    if (!sent) {
        BACNET_LOG(warn, dispatch_target,
                   "Failed to send server Abort", ("error", sent.error()), ("reason", reason.value));
    }
}

// Names the originating device rather than the router. Otherwise two devices behind one router
// that happen to use the same invoke identifier would look like one sender, and each would
// displace the other's remembered notification.
CanonicalPeer sender_of(const ReplyContext& context) {
    if (context.routed_source && !context.routed_source->mac.empty()) {
        return CanonicalPeer::routed(context.routed_source->network, context.routed_source->mac);
    }
    return CanonicalPeer::direct(context.source_mac);
}

awaitable<void> confirmed_cov_notification_received(const ClientHandles& handles, DeliveredNotifications& delivered,
                                                    const ConfirmedRequest& request, ReplyContext context) {
    // The detailed form also yields a reject reason, which a confirmed request needs because its
    // sender is waiting for an answer.
    auto decoded = COVNotificationRequest::decode_detailed(request.service_request);
    if (!decoded) {
        BACNET_LOG(warn, dispatch_target,
                   "Failed to decode ConfirmedCOVNotification", ("error", decoded.error().error));
        co_await send_confirmed_request_reject(std::move(context), request.invoke_id, decoded.error().reject_reason);
        co_return;
    }
    BACNET_LOG(debug, dispatch_target, "Received ConfirmedCOVNotification",
               ("object", decoded->monitored_object_identifier));
    auto received = ReceivedCOVNotification::make(std::move(*decoded), context.source_mac, context.routed_source,
                                                  CovDelivery::Confirmed);
    // Asked before the copy check, so a repeated notification is also answered, by what the policy
    // says now. It must also come before the sends below, which move `received` away.
    const auto answer = (*handles.cov_ack_policy)(received);
    // Built from the raw service octets, since the decoded request has already been moved from.
    const auto name = DeliveredNotifications::name(sender_of(context), request.invoke_id, request.service_request);
    const auto now = DeliveredNotifications::Clock::now();
    if (delivered.is_copy(name, now)) {
        // Its device did not hear the answer, or the link repeated it: the
        // readers have it already.
        BACNET_LOG(debug, dispatch_target, "Answering a copy of a ConfirmedCOVNotification already delivered",
                   ("invoke_id", request.invoke_id));
    } else if (answer.kind != ConfirmedCOVNotificationResponse::Kind::SimpleAck) {
        // The policy chose not to acknowledge, so nothing will claim that every reader has it. It
        // is therefore published without asking whether all had room, and remembered all the same.
        handles.cov_tx.send(std::move(received));
        delivered.delivered(name, now);
    } else if (handles.cov_tx.try_send(std::move(received))) {
        // Remembered only after the channel took it. If it were recorded earlier and a reader was
        // full, the device's next attempt would pass for a copy and be acknowledged without ever
        // reaching the readers.
        delivered.delivered(name, now);
    } else {
        // Acknowledged only once every reader holds it: unanswered, the
        // device sends it again after its APDU time-out.
        BACNET_LOG(debug, dispatch_target, "ConfirmedCOVNotification left unanswered: a COV reader is full",
                   ("invoke_id", request.invoke_id));
        co_return;
    }

    Apdu reply;
    switch (answer.kind) {
    case ConfirmedCOVNotificationResponse::Kind::NoResponse: co_return;  // the reply slot goes with the context
    case ConfirmedCOVNotificationResponse::Kind::SimpleAck:
        reply = SimpleAck{request.invoke_id, ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION};
        break;
    case ConfirmedCOVNotificationResponse::Kind::Reject:
        reply = Reject{request.invoke_id, answer.reject_reason};
        break;
    }
    Result<void> status;
    const Bytes octets = encoded(reply, status);
    if (!status) {
        BACNET_LOG(warn, dispatch_target, "Failed to encode response for COV notification", ("error", status.error()));
        co_return;
    }
    auto sent = co_await send_received_reply_apdu(std::move(context.reply), context.network, octets,
                                                  context.source_mac, context.routed_source);
    if (!sent) BACNET_LOG(warn, dispatch_target,
                          "Failed to send response for COV notification", ("error", sent.error()));
}

awaitable<void> confirmed_request_received(const ClientHandles& handles, DeliveredNotifications& delivered,
                                           const ConfirmedRequest& request, ReceivedApduContext& received) {
    // Takes the reply slot out of `received`, so from here on only the context can answer.
    ReplyContext context{std::move(received.reply), *handles.network, received.source_mac, received.routed_source};
    // A group-addressed request gets no answer at all, not even a Reject, since confirmed services
    // are meant for a single recipient. This check comes first so that none of the refusals below
    // can reply to one.
    if (received.group_delivery) {
        BACNET_LOG(debug, dispatch_target, "Ignoring group-addressed ConfirmedRequest",
                   ("invoke_id", request.invoke_id), ("service", request.service_choice.value));
        co_return;
    }
    // Checked before the service choice, so a segmented request of any service gets an Abort. The
    // code below decodes service_request as a whole message and would misread a single segment.
    if (request.segmented) {
        co_await send_server_abort(std::move(context), request.invoke_id, AbortReason::SEGMENTATION_NOT_SUPPORTED);
        co_return;
    }
    if (request.service_choice != ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION) {
        BACNET_LOG(debug, dispatch_target, "Rejecting unsupported ConfirmedRequest (client mode)",
                   ("service", request.service_choice.value));
        co_await send_confirmed_request_reject(std::move(context), request.invoke_id,
                                               RejectReason::UNRECOGNIZED_SERVICE);
        co_return;
    }
    co_await confirmed_cov_notification_received(handles, delivered, request, std::move(context));
}

awaitable<void> i_am_received(const ClientHandles& handles, RequestState state, const UnconfirmedRequest& request,
                              const ReceivedApduContext& received) {
    // An unconfirmed request has no answer, so a malformed one is only logged and leaves the table
    // untouched.
    auto decoded = IAmRequest::decode(request.service_request);
    if (!decoded) {
        BACNET_LOG(warn, dispatch_target, "Failed to decode IAm", ("error", decoded.error()));
        co_return;
    }
    BACNET_LOG(debug, dispatch_target, "Received IAm", ("device", decoded->object_id), ("vendor", decoded->vendor_id));
    const auto now = DeviceClock::now();
    auto device = DiscoveredDevice::from_i_am(*decoded, received.source_mac, received.routed_source, now);
    // Passed as a copy because the event built below needs the device again.
    const UpsertOutcome outcome = state.devices.upsert_with_result(device);
    if (outcome.is<UpsertOutcome::TableFull>()) {
        BACNET_LOG(debug, dispatch_target, "Device table full: IAm of a new device not stored",
                   ("device", decoded->object_id));
        // Counted here and logged only at debug level. The warning comes later from
        // report_refused_announcements, so a burst of announcements does not write one warning
        // each.
        state.refused.refused(now);
        co_return;
    }
    IAmEvent event = i_am_event(outcome, device);
    if (auto* change = std::get_if<DeviceEvent>(&event)) {
        handles.device_event_tx.send(std::move(*change));
    } else if (auto* collision = std::get_if<DeviceCollisionEvent>(&event)) {
        // The table still holds the earlier device. The event carries both, so that a reader can
        // see which two addresses claim the same instance.
        handles.device_collision_tx.send(std::move(*collision));
    }
}

awaitable<void> unconfirmed_request_received(const ClientHandles& handles, RequestState state,
                                             const UnconfirmedRequest& request, const ReceivedApduContext& received) {
    if (request.service_choice == UnconfirmedServiceChoice::I_AM) {
        co_await i_am_received(handles, state, request, received);
    } else if (request.service_choice == UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION) {
        auto decoded = COVNotificationRequest::decode(request.service_request);
        if (!decoded) {
            BACNET_LOG(warn, dispatch_target,
                       "Failed to decode UnconfirmedCOVNotification", ("error", decoded.error()));
            co_return;
        }
        BACNET_LOG(debug, dispatch_target, "Received UnconfirmedCOVNotification",
                   ("object", decoded->monitored_object_identifier));
        // Uses plain send, unlike the acknowledged path above: the sender expects no answer and
        // will not repeat it, so there is nothing to hold back when a reader is full.
        handles.cov_tx.send(ReceivedCOVNotification::make(std::move(*decoded), received.source_mac,
                                                          received.routed_source, CovDelivery::Unconfirmed));
    } else {
        BACNET_LOG(debug, dispatch_target, "Ignoring unconfirmed service in client dispatch",
                   ("service", request.service_choice.value));
    }
}

}  // namespace

// The callback logs the two ends of an overflow rather than each notification missed. The second
// message gives separate totals, because a dropped notification is gone while an unacknowledged
// one can still be sent again by its device.
runtime::BroadcastSender<ReceivedCOVNotification> make_cov_channel(std::size_t capacity) {
    return runtime::make_broadcast<ReceivedCOVNotification>(capacity, [](const runtime::Overflow& overflow) {
        if (overflow.phase == runtime::Overflow::Phase::Full) {
            BACNET_LOG(warn, cov_target,
                       "COV notification reader full: until it has room, it loses unconfirmed notifications and "
                       "confirmed ones go unacknowledged, for their devices to send again",
                       ("reader", overflow.receiver), ("room", overflow.capacity));
        } else {
            BACNET_LOG(warn, cov_target, "COV notification reader has room again", ("reader", overflow.receiver),
                       ("dropped", overflow.lost), ("unacknowledged", overflow.held_back));
        }
    });
}

awaitable<Result<void>> send_reply_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                        std::span<const std::uint8_t> destination_mac,
                                        const std::optional<RoutedSource>& routed_destination) {
    // For a routed peer, `destination_mac` is the router on the local link, while the network and
    // address name the device behind it. An empty address cannot be routed to, so the answer then
    // goes straight to `destination_mac`.
    if (routed_destination && !routed_destination->mac.empty()) {
        co_return co_await network.send_apdu_routed(routed_destination->network, routed_destination->mac,
                                                    destination_mac, apdu, false, 0);
    }
    co_return co_await network.send_apdu(destination_mac, apdu, false, 0);
}

// Chooses between routed and direct just as send_reply_apdu does, and the two must stay in step.
// An empty optional is not a failure: nothing was sent, and the caller has to await the other
// function instead.
std::optional<Result<void>> try_send_reply_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                                std::span<const std::uint8_t> destination_mac,
                                                const std::optional<RoutedSource>& routed_destination) {
    if (routed_destination && !routed_destination->mac.empty()) {
        return network.try_send_apdu_routed(routed_destination->network, routed_destination->mac, destination_mac,
                                            apdu, false, 0);
    }
    return network.try_send_apdu(destination_mac, apdu, false, 0);
}

awaitable<Result<void>> send_received_reply_apdu(std::optional<ReplySender> reply, NetworkLayer& network,
                                                 std::span<const std::uint8_t> apdu,
                                                 std::span<const std::uint8_t> destination_mac,
                                                 const std::optional<RoutedSource>& routed_destination) {
    // The slot takes a finished NPDU and bypasses the network layer, so the routing address that
    // layer would add has to be set here.
    if (reply) {
        Npdu npdu;
        if (routed_destination && !routed_destination->mac.empty()) {
            npdu.destination = NpduAddress{routed_destination->network, routed_destination->mac};
        }
        npdu.payload = Bytes::copy_from(apdu);
        ByteBuffer buffer(apdu.size() + 16);
        // An encoding failure is returned at once and does not fall back to the ordinary path.
        if (auto encoded = encode_npdu(buffer, npdu); !encoded) co_return fail(encoded.error());
        // If the station has stopped waiting or the slot refuses the frame, control falls through
        // and the answer goes out as an ordinary send. That still works because the payload was
        // copied and `apdu` is intact.
        if (!reply->is_closed() && reply->send(std::move(buffer).freeze())) co_return Result<void>{};
    }
    co_return co_await send_reply_apdu(network, apdu, destination_mac, routed_destination);
}

// `received` is taken by value so that it lives in this frame while the handlers run. The client
// handles, the APDU and whatever `state` refers to are only referenced, and must outlive the
// awaited call. An APDU that is neither kind of request is passed over without effect.
awaitable<void> dispatch_request(const ClientHandles& handles, RequestState state, const Apdu& apdu,
                                 ReceivedApduContext received) {
    if (const auto* request = std::get_if<ConfirmedRequest>(&apdu)) {
        co_await confirmed_request_received(handles, state.notifications, *request, received);
    } else if (const auto* request = std::get_if<UnconfirmedRequest>(&apdu)) {
        co_await unconfirmed_request_received(handles, state, *request, received);
    }
}

// Sets no timer of its own, so it must be called again at or after the time given by due() for the
// warning to appear. Taking the count clears it, so each refusal is included in one warning only.
void report_refused_announcements(RefusedAnnouncements& refused, DeviceClock::time_point now) {
    if (const auto count = refused.take_due(now)) {
        BACNET_LOG(warn, dispatch_target,
                   "Device table full: IAms of new devices were not stored, and those devices cannot be reached by "
                   "instance",
                   ("refused", *count), ("capacity", DeviceTable::capacity));
    }
}

}  // namespace bacnet
