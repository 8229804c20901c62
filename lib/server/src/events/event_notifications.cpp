/*
 * Turns one event transition into an EventNotification and delivers it to the recipients matched
 * for it. The entry point reduces either transition form to one set of facts, then builds the
 * request and the recipient list from the object database in a single step without suspending.
 * After that each recipient in turn gets a route, a copy of the request with its own process
 * identifier, and either an awaited unconfirmed send or a hand-over to the confirmed notification
 * machinery. The confirmed path takes shared handles and its route along in a callback. A failed
 * recipient is skipped, and the loop goes on with the next one.
 */
#include "events/event_notifications.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "cov/cov_notifications.hpp"
#include "events/event_recipient_route.hpp"
#include "transactions/notification_transactions.hpp"
#include "transactions/router_cache.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Instant = std::chrono::steady_clock::time_point;
using P = PropertyIdentifier;

constexpr std::string_view event_notifications_target = "bacnet_server::event_notifications";

/// Confirmed EventNotifications accept replies of this length whatever the
/// server's own maximum.
constexpr std::uint16_t confirmed_max_apdu_length = 1476;

// What one delivery takes from its transition, whichever form it came in.
using TransitionFacts = NotificationTransition;

// Takes the variant by value so that the stamp and event values can be moved out instead of
// copied. An intrinsic transition is not an acknowledgment notification, so both of its forms set
// that flag to false.
TransitionFacts facts_of(EventDeliveryTransition transition) {
    if (auto* plain = std::get_if<NotificationTransition>(&transition)) return std::move(*plain);
    auto& intrinsic = std::get<ResolvedIntrinsicTransition>(transition);
    if (auto* committed = std::get_if<ResolvedIntrinsicTransition::Committed>(&intrinsic.form)) {
        // The initialisers follow the field order of NotificationTransition. The committed
        // ack_required becomes an engaged optional, so even a committed false overrides the
        // Notification Class in prepare.
        return {std::move(committed->stamp),
                std::move(committed->event_values),
                committed->from_state,
                committed->to_state,
                committed->event_type,
                false,
                committed->ack_required};
    }
    const auto& stamped_later = std::get<ResolvedIntrinsicTransition::Plain>(intrinsic.form);
    // The empty stamp makes prepare sample one, and the empty last field leaves Ack_Required to
    // the Notification Class.
    return {std::nullopt, std::nullopt, stamped_later.from_state, stamped_later.to_state, stamped_later.event_type,
            false,        std::nullopt};
}

// Seconds and nanoseconds of the system clock since 1970-01-01 UTC; zero
// before that.
std::pair<std::uint64_t, std::uint32_t> system_utc_now() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned casts below.
    if (since_epoch.count() < 0) return {0, 0};
    // The cast drops the fraction, so the remainder is below one second and fits 32 bits: 12.25 s
    // gives 12 and 250000000.
    const auto whole = duration_cast<seconds>(since_epoch);
    return {static_cast<std::uint64_t>(whole.count()),
            static_cast<std::uint32_t>(duration_cast<nanoseconds>(since_epoch - whole).count())};
}

// Yields the weekday bit and time of day that recipients are matched against. The device clock
// frame is preferred because recipient schedules are in device time; `utc` serves only when no
// usable frame was kept with the stamp.
RecipientFilterTime filter_time(const EventClockState& clock, std::pair<std::uint64_t, std::uint32_t> utc) {
    if (const auto* valid = clock.as<EventClockState::Valid>()) {
        // A valid frame always names its weekday.
        if (const auto bit = valid->frame.day_of_week_bit()) return {*bit, valid->frame.time()};
    }
    if (clock.as<EventClockState::InvalidFrame>() != nullptr) {
        BACNET_LOG(debug, event_notifications_target,
                   "Using system UTC to filter recipients with an invalid Device clock frame");
    } else {
        BACNET_LOG(debug, event_notifications_target, "Using system UTC to filter recipients without a Device clock");
    }
    return system_utc_recipient_filter_time(utc.first, utc.second);
}

// A failed read or a value that is not Unsigned counts as class 0, and delivery goes on with the
// recipients and priorities looked up for that class.
std::uint32_t notification_class_of(const BACnetObject& object) {
    auto value = object.read_property(P::NOTIFICATION_CLASS, std::nullopt);
    if (!value) return 0;
    if (const auto* number = value->as<PropertyValue::Unsigned>()) return static_cast<std::uint32_t>(number->value);
    return 0;
}

// Falls back to alarm when the property can't be read or is not Enumerated.
std::uint32_t notify_type_of(const BACnetObject& object) {
    auto value = object.read_property(P::NOTIFY_TYPE, std::nullopt);
    if (!value) return notify_type_alarm;
    if (const auto* kind = value->as<PropertyValue::Enumerated>()) return kind->value;
    return notify_type_alarm;
}

// The notification of one delivery with process identifier 0, and who gets
// it; none when nothing is to be sent (logged where that is worth a word).
struct PreparedDelivery {
    EventNotificationRequest request;
    std::uint8_t network_priority = 0;
    std::vector<NotificationRecipient> recipients;
};

// A plain function and not a coroutine, so stamp, class, priority and recipients are all read
// without a suspension between them. The result owns its data and holds no pointer into the
// database, which lets the caller suspend while sending.
std::optional<PreparedDelivery> prepare(ObjectDatabase& database, ObjectIdentifier event_object,
                                        TransitionFacts facts, std::pair<std::uint64_t, std::uint32_t> utc) {
    EventStamp stamp;
    if (facts.stamp) {
        stamp = std::move(*facts.stamp);
    } else {
        // Time stamp and clock come from one sample, so the recipient filter and the time stamp
        // sent agree with each other.
        auto sampled = sample_event_timestamp(database);
        stamp = EventStamp{std::nullopt, std::move(sampled.timestamp), sampled.clock};
    }
    const ObjectIdentifier device = notification_initiating_device(database);
    // Uses the clock kept with the stamp, not the clock at delivery: a transition stamped at 23:59
    // and delivered after midnight is still matched against the day it was stamped. This must
    // precede the moves out of `stamp` below.
    const RecipientFilterTime when = filter_time(stamp.clock, utc);

    const BACnetObject* object = database.get(event_object);
    // The object may be gone by the time its transition is delivered; nothing is sent then.
    if (object == nullptr) return std::nullopt;
    const std::uint32_t notification_class = notification_class_of(*object);
    const std::uint32_t notify_type =
        facts.is_ack_notification ? notify_type_ack_notification : notify_type_of(*object);
    const EventTransition transition = transition_to(facts.to_state);
    const TransitionPriorityAck rule = resolve_transition_priority_ack(database, notification_class, transition);
    // Tested on the resolved type and not on the facts' flag, so a Notify_Type property that
    // itself reads as acknowledgment is treated alike.
    const bool ack_notification = notify_type == notify_type_ack_notification;
    // An acknowledgment notification does not ask for an acknowledgment. Otherwise the
    // transition's own bit wins over the class: a present false with a class rule of true gives
    // false.
    const bool ack_required = !ack_notification && facts.ack_required.value_or(rule.ack_required);

    auto recipients = matched_recipients_or_log(
        lookup_notification_recipients(database, notification_class, transition, when.weekday_bit, when.time),
        notification_class, transition);
    if (!recipients) return std::nullopt;

    PreparedDelivery out;
    // A placeholder; deliver_to sets the recipient's own identifier in its copy.
    out.request.process_identifier = 0;
    out.request.initiating_device_identifier = device;
    out.request.event_object_identifier = event_object;
    out.request.time_stamp = std::move(stamp.time_stamp);
    out.request.notification_class = notification_class;
    out.request.priority = rule.priority;
    out.request.event_type = facts.event_type;
    out.request.message_text = std::move(stamp.message_text);
    out.request.notify_type = notify_type;
    out.request.ack_required = ack_required;
    out.request.from_state = facts.from_state;
    out.request.to_state = facts.to_state;
    // Event values are dropped for an acknowledgment notification even when the transition carries
    // some.
    if (!ack_notification) out.request.event_values = std::move(facts.event_values);
    out.network_priority = event_network_priority(rule.priority);
    out.recipients = std::move(*recipients);
    return out;
}

// The returned test refers to the network layer without owning it, so it must not be kept beyond
// the layer's lifetime.
BroadcastTest broadcast_test(const NetworkLayer& network) {
    return [&network](std::span<const std::uint8_t> mac) { return network.transport().is_broadcast_mac(mac); };
}

bool is_broadcast_route(const RecipientRoute& route) {
    return route.as<RecipientRoute::LocalBroadcast>() != nullptr ||
           route.as<RecipientRoute::RemoteBroadcast>() != nullptr ||
           route.as<RecipientRoute::GlobalBroadcast>() != nullptr;
}

// An address recipient is resolved from the address alone; a device recipient needs an observed
// binding. The body awaits nothing, so the binding table is not held across a suspension.
awaitable<RecipientRoute> route_of(ServerState& state, const BACnetRecipient& recipient) {
    const BroadcastTest is_broadcast = broadcast_test(*state.network);
    if (const auto* address = recipient.as<BACnetRecipient::Address>()) {
        co_return RecipientRoute::resolve_address(*address, is_broadcast);
    }
    // A recipient that is not an address must be a device here; std::get throws for anything else.
    const ObjectIdentifier device = std::get<BACnetRecipient::Device>(recipient.choice).device_identifier;
    BindingResolution resolution;
    {
        resolution = state.device_bindings.resolve_at(device, std::chrono::steady_clock::now(), is_broadcast);
    }
    co_return RecipientRoute::from_binding(std::move(resolution));
}

// The unconfirmed notification by the route's network layer operation.
// Only deliverable routes get here.
awaitable<Result<void>> send_unconfirmed(NetworkLayer& network, const RecipientRoute& route,
                                         std::span<const std::uint8_t> apdu, std::uint8_t priority) {
    using R = RecipientRoute;
    // The false passed in each branch contrasts with the true in confirmed_transmit: an
    // unconfirmed request gets no reply.
    if (const auto* to = route.as<R::LocalUnicast>()) {
        co_return co_await network.send_apdu(to->mac, apdu, false, priority);
    }
    if (const auto* to = route.as<R::DeviceLocal>()) {
        co_return co_await network.send_apdu(to->mac, apdu, false, priority);
    }
    if (route.as<R::LocalBroadcast>() != nullptr) co_return co_await network.broadcast_apdu(apdu, false, priority);
    if (const auto* to = route.as<R::RemoteBroadcast>()) {
        co_return co_await network.broadcast_to_network(to->network, apdu, false, priority);
    }
    if (route.as<R::GlobalBroadcast>() != nullptr) {
        co_return co_await network.broadcast_global_apdu(apdu, false, priority);
    }
    if (const auto* to = route.as<R::RemoteUnicast>()) {
        // No router is known for this route, so a local broadcast carries the message to whichever
        // router serves the network.
        co_return co_await network.send_apdu_routed_via_local_broadcast(to->network, to->mac, apdu, false, priority);
    }
    // The last kind left. An undeliverable route would make std::get throw, which is why
    // deliver_to filters those out first.
    const auto& to = std::get<R::DeviceRouted>(route.choice);
    co_return co_await network.send_apdu_routed(to.network, to.mac, to.router_mac, apdu, false, priority);
}

// One attempt of a confirmed notification to its fixed route.
NotificationAttemptTransmit confirmed_transmit(std::shared_ptr<NetworkLayer> network,
                                               std::shared_ptr<RouterCache> routers, ConfirmedRoute route,
                                               std::uint8_t priority) {
    // The closure owns its route and shares ownership of the network layer and router cache,
    // because attempts can run after deliver_to has returned. The lambda is itself a coroutine and
    // reads its captures from the closure object, so that object must outlive every awaitable it
    // returns.
    return [network = std::move(network), routers = std::move(routers), route = std::move(route),
            priority](std::span<const std::uint8_t> apdu,
                      std::uint8_t attempt) -> awaitable<Result<NotificationAttemptOutcome>> {
        // Checked anew at each attempt, so a retry can be withheld although the first transmission
        // went out. The instant of expiry itself already counts as expired.
        if (route.expires_at && std::chrono::steady_clock::now() >= *route.expires_at) {
            // The APDU's third octet is its invoke identifier.
            BACNET_LOG(debug, event_notifications_target, "Observed Device binding expired before notification attempt",
                       ("invoke_id", static_cast<unsigned>(apdu.size() > 2 ? apdu[2] : 0)),
                       ("attempt", unsigned{attempt}));
            // Reported as an outcome and not as an error, so the caller can tell a withheld
            // attempt from a failed send.
            co_return NotificationAttemptOutcome::Withheld;
        }
        Result<void> sent;
        if (const auto* direct = std::get_if<ConfirmedRoute::Direct>(&route.target)) {
            sent = co_await network->send_apdu(direct->mac, apdu, true, priority);
        } else {
            const auto& routed = std::get<ConfirmedRoute::Routed>(route.target);
            std::optional<SmallOctets> router = routed.router_mac;
            // A recipient given by address: its router only as far as a
            // reply taught it, and only for the first transmission; the
            // retries reach whichever router serves the network now.
            if (!router && attempt == 0) router = routers->cached_router(routed.network);
            if (router) {
                sent = co_await network->send_apdu_routed(routed.network, routed.mac, *router, apdu, true, priority);
            } else {
                sent = co_await network->send_apdu_routed_via_local_broadcast(routed.network, routed.mac, apdu, true,
                                                                              priority);
            }
        }
        if (!sent) co_return fail(sent.error());
        co_return NotificationAttemptOutcome::Sent;
    };
}

// The reference parameters must stay valid across the suspensions here; the caller guarantees that
// by awaiting this call while its own frame holds the delivery.
awaitable<void> deliver_to(ServerState& state, const PreparedDelivery& delivery,
                           const NotificationRecipient& recipient) {
    const std::uint32_t notification_class = delivery.request.notification_class;
    RecipientRoute route = co_await route_of(state, recipient.recipient);
    if (!route.is_deliverable(notification_class)) co_return;
    if (recipient.issue_confirmed_notifications && is_broadcast_route(route)) {
        BACNET_LOG(warn, event_notifications_target,
                   "Recipient requests confirmed notifications at a broadcast address; Clause 6.3 permits only "
                   "unconfirmed PDUs there, skipping",
                   ("notification_class", notification_class));
        co_return;
    }

    // Copied because the prepared request is shared by all recipients of the transition.
    EventNotificationRequest request = delivery.request;
    request.process_identifier = recipient.process_identifier;
    ByteBuffer service_data;
    if (auto encoded = EventNotificationRequest::encode(request, service_data); !encoded) {
        BACNET_LOG(warn, event_notifications_target, "Failed to encode EventNotification", ("error", encoded.error()));
        co_return;
    }

    if (!recipient.issue_confirmed_notifications) {
        const Bytes apdu = encode_unconfirmed_notification_apdu(
            UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION, std::move(service_data).freeze());
        // The APDU is a local of this coroutine, so the span handed to the network stays valid
        // until the awaited send completes.
        if (auto sent = co_await send_unconfirmed(*state.network, route, apdu.span(), delivery.network_priority);
            !sent) {
            BACNET_LOG(warn, event_notifications_target,
                       "Failed to send unconfirmed EventNotification", ("error", sent.error()));
        }
        co_return;
    }

    // Consumes the route, which must not be used afterwards.
    std::optional<ConfirmedRoute> confirmed = std::move(route).into_confirmed();
    if (!confirmed) {
        BACNET_LOG(warn, event_notifications_target, "Confirmed notification route is unusable",
                   ("notification_class", notification_class));
        co_return;
    }
    // Taken as a copy, because `confirmed` is moved into the transmit callback below.
    CanonicalPeer peer = confirmed->peer;
    // In a place of its own: one that finds none waits, in order, and goes
    // as it is once one comes free.
    send_confirmed_event_notification(
        state, ConfirmedNotification{
                   .peer = std::move(peer),
                   .service_choice = ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION,
                   .max_apdu_accepted = confirmed_max_apdu_length,
                   .service_request = std::move(service_data).freeze(),
                   .transmit = confirmed_transmit(state.network, state.router_cache, std::move(*confirmed),
                                                  delivery.network_priority),
                   .texts = event_notification_texts,
               });
}

}  // namespace

std::uint8_t event_network_priority(std::uint8_t priority) noexcept {
    // Integer division makes four bands of 64: 63 gives 3, 64 gives 2, 200 gives 0. The quotient
    // is at most 3, so the result can't go below zero.
    return static_cast<std::uint8_t>(3 - priority / 64);
}

awaitable<void> build_and_send_event_notification_with_bindings(ServerState& state, ObjectIdentifier event_object,
                                                                EventDeliveryTransition transition) {
    // A transition that arrives while communication is not enabled is dropped, not queued.
    if (state.communication->state() != CommunicationState::Enable) co_return;
    // Only a fallback for the recipient filter, used when the stamp has no usable device clock
    // frame.
    const auto utc = system_utc_now();
    std::optional<PreparedDelivery> delivery;
    {
        delivery = prepare(state.database, event_object, facts_of(std::move(transition)), utc);
    }
    if (!delivery) co_return;
    // The list belongs to `delivery` in this coroutine's frame, so iterating over it across the
    // awaits is unaffected by database changes. Recipients are served strictly one after the
    // other.
    for (const NotificationRecipient& recipient : delivery->recipients) {
        co_await deliver_to(state, *delivery, recipient);
    }
}

}  // namespace bacnet
