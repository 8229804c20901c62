#include "cov/cov_notifications.hpp"

#include "bacnet/server/life_safety_cov.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/log.hpp"
#include "transactions/notification_transactions.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/cov_notification.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Instant = CovSubscription::Instant;
using P = PropertyIdentifier;

constexpr std::string_view cov_notifications_target = "bacnet_server::cov";
constexpr std::string_view event_notifications_target = "bacnet_server::event_notifications";

bool communication_enabled(const ServerState& state) noexcept {
    return state.communication->state() == CommunicationState::Enable;
}

// The first Device of the database, or (Device, 0).
ObjectIdentifier initiating_device(const ObjectDatabase& database) {
    const auto devices = database.find_by_type(ObjectType::DEVICE);
    return devices.empty() ? ObjectIdentifier{ObjectType::DEVICE, 0} : devices.front();
}

// The property's value in its application encoding; none when it does not
// read or encode.
std::optional<std::vector<std::uint8_t>> encoded_property(const BACnetObject& object, PropertyIdentifier property,
                                                          std::optional<std::uint32_t> array_index) {
    auto value = object.read_property(property, array_index);
    if (!value) return std::nullopt;
    auto encoded = encoded_property_value(*value);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

std::optional<float> real_present_value(const BACnetObject& object) {
    auto value = object.read_property(P::PRESENT_VALUE, std::nullopt);
    if (!value) return std::nullopt;
    if (const auto* real = value->as<PropertyValue::Real>()) return real->value;
    return std::nullopt;
}

std::optional<SmallOctets> encoded_status_flags(const BACnetObject& object) {
    auto encoded = encoded_property(object, P::STATUS_FLAGS, std::nullopt);
    if (!encoded) return std::nullopt;
    return SmallOctets(encoded->begin(), encoded->end());
}

CovChangeInputs change_inputs(const BACnetObject& object) {
    const auto* reporter = object.as<CovReporter>();
    return {reporter != nullptr ? reporter->cov_increment() : std::nullopt, real_present_value(object),
            encoded_status_flags(object)};
}

// Present_Value and Status_Flags, each when it reads and encodes, read once
// per call, with what the change test needs.
struct ObjectValues {
    std::vector<BACnetPropertyValue> values;
    CovChangeInputs inputs;
};

ObjectValues object_values(const BACnetObject& object) {
    ObjectValues out;
    out.inputs = change_inputs(object);
    if (auto present = encoded_property(object, P::PRESENT_VALUE, std::nullopt)) {
        out.values.push_back({P::PRESENT_VALUE, std::nullopt, std::move(*present), std::nullopt});
    }
    if (out.inputs.status_flags) {
        out.values.push_back({P::STATUS_FLAGS, std::nullopt,
                              {out.inputs.status_flags->begin(), out.inputs.status_flags->end()}, std::nullopt});
    }
    return out;
}

Bytes unconfirmed_apdu(UnconfirmedServiceChoice service_choice, Bytes service_request) {
    ByteBuffer buffer;
    (void)encode_apdu(buffer, UnconfirmedRequest{service_choice, std::move(service_request)});
    return std::move(buffer).freeze();
}

CanonicalPeer peer_of(const CovSubscription& subscription) {
    if (subscription.routed_source) {
        return canonical_routed_peer(subscription.routed_source->network, subscription.routed_source->mac);
    }
    return canonical_direct_peer(subscription.subscriber_mac);
}

// Every attempt goes the same way, to the subscriber's own address.
NotificationAttemptTransmit transmit_to(std::shared_ptr<NetworkLayer> network, CovSubscription destination) {
    return [network = std::move(network), destination = std::move(destination)](
               std::span<const std::uint8_t> apdu, std::uint8_t) -> awaitable<Result<NotificationAttemptOutcome>> {
        auto sent = co_await send_cov_apdu(*network, apdu, destination, true);
        if (!sent) co_return fail(std::move(sent.error()));
        co_return NotificationAttemptOutcome::Sent;
    };
}

// --- One confirmed notification in flight per subscription, in its place ----

awaitable<void> send_owed(std::shared_ptr<ServerState> state, CovFlightKey key, bool placed);
void start_event(ServerState& state, const CovFlightKey& key);
void hand_over(ServerState& state, CovPlaces::Moves moves);
CovPlaces::InFlight in_flight_of(const ServerState& state);

// The flights that waited for a place have one: each sends what it owes, in
// a task of its own; an EventNotification goes as it is.
void send_granted(ServerState& state, std::vector<CovFlightKey> granted) {
    if (granted.empty()) return;
    auto shared = state.weak_from_this().lock();
    if (!shared) return;
    for (CovFlightKey& key : granted) {
        if (key.event != 0) {
            start_event(state, key);
            continue;
        }
        state.cov_flights.resume(key);
        runtime::spawn_on(state.strand, send_owed(shared, std::move(key), true));
    }
}

// The place of `key`'s notification is back, for the next waiting flight.
void place_back(ServerState& state, const CovFlightKey& key) {
    hand_over(state, state.cov_places.release(key.destination(), key, in_flight_of(state)));
}

// Whether the notification of a flight that holds a place is out.
bool notification_out(const ServerState& state, const CovFlightKey& key) {
    if (key.event == 0) return state.cov_flights.phase(key) == CovFlights::Phase::Out;
    const auto event = state.event_notifications.find(key.event);
    return event != state.event_notifications.end() && event->second.invoke_id.has_value();
}

// Another destination took the place of `key`'s notification in flight: it
// ends unanswered, and the flight waits for a place again, owed (an
// EventNotification the same as it was).
void place_reclaimed(ServerState& state, const CovFlightKey& key) {
    std::optional<std::uint8_t> invoke_id;
    if (key.event == 0) {
        invoke_id = state.cov_flights.requeue(key);
    } else if (const auto event = state.event_notifications.find(key.event); event != state.event_notifications.end()) {
        invoke_id = std::exchange(event->second.invoke_id, std::nullopt);
    }
    if (!invoke_id) return;
    BACNET_LOG(debug, cov_notifications_target, "Confirmed notification gives its place to another destination",
               ("invoke_id", *invoke_id));
    // Its acknowledgement may be on its way: when it comes, it counts.
    (void)state.notification_transactions->cancel(key.destination(), *invoke_id, true);
}

CovPlaces::InFlight in_flight_of(const ServerState& state) {
    return [&state](const CovFlightKey& flight) { return notification_out(state, flight); };
}

// EventNotifications to a silent recipient given way, past its backlog: they
// are forgotten, with a warning at the first since it last answered and
// again each time their count doubles.
void give_way(ServerState& state, const std::vector<CovFlightKey>& given_way) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < given_way.size(); ++i) {
        state.event_notifications.erase(given_way[i].event);
        ++run;
        const CanonicalPeer destination = given_way[i].destination();
        if (i + 1 < given_way.size() && given_way[i + 1].destination() == destination) continue;
        const std::uint64_t count = state.cov_places.given_way(destination);
        if (count - run < std::bit_floor(count)) {
            BACNET_LOG(warn, event_notifications_target,
                       "Confirmed EventNotifications to a recipient that does not answer give way, oldest first",
                       ("given_way", count), ("kept", CovPlaces::silent_backlog),
                       ("network", destination.network().value_or(0)),
                       ("mac", fmt::format("{:02x}", fmt::join(destination.mac(), ":"))));
        }
        run = 0;
    }
}

// What the places did to other flights than the caller's, carried out.
void hand_over(ServerState& state, CovPlaces::Moves moves) {
    for (const CovFlightKey& key : moves.reclaimed) place_reclaimed(state, key);
    give_way(state, moves.given_way);
    send_granted(state, std::move(moves.granted));
}

// What a notification to `destination` tells its places of the destination:
// an answer, or a retransmission unanswered.
std::function<void()> on_retry_of(ServerState& state, CanonicalPeer destination) {
    return [weak = state.weak_from_this(), destination = std::move(destination)] {
        const auto state = weak.lock();
        if (!state) return;
        CovPlaces::Moves moves = state->cov_places.retried(destination, in_flight_of(*state));
        // Its places may go to others, that of the notification going again
        // among them, which ends and this with it: nothing of it is used
        // from here.
        hand_over(*state, std::move(moves));
    };
}
void heard(ServerState& state, const CanonicalPeer& destination, bool answered) {
    if (answered) hand_over(state, state.cov_places.answered(destination, in_flight_of(state)));
}

// The flight of `key` is over unless notifications are owed on it: they go
// out next, in a task of their own.
void flight_over(ServerState& state, const CovFlightKey& key) {
    if (!state.cov_flights.end(key)) return;
    if (auto shared = state.weak_from_this().lock()) {
        runtime::spawn_on(state.strand, send_owed(std::move(shared), key, false));
    }
}

// What one notification carried, recorded against its subscription; a
// COVNotification's own number, by which its acknowledgement is known (none
// for a COVNotificationMultiple, whose acknowledgement is not kept).
struct NotifiedNote {
    CovSubscriptionKey key;
    std::optional<float> value;
    std::optional<SmallOctets> status_flags;
    std::uint64_t number = 0;
};

// The subscriber acknowledged the notification `notes` tell of.
void record_acknowledged(ServerState& state, const std::vector<NotifiedNote>& notes) {
    for (const NotifiedNote& note : notes) state.cov_subscriptions.record_acknowledged(note.key, note.number);
}

// Takes a place for the notification of `key`; false when it waits for one.
bool take_place_for(ServerState& state, const CovFlightKey& key, CovPlaces::Order order) {
    CovPlaces::Taken taken = state.cov_places.take(key.destination(), key, in_flight_of(state), order);
    hand_over(state, std::move(taken.moves));
    return taken.placed;
}

// A flight its sender holds, with the place of its notification once it
// has one: the notification it starts takes both over, and one that does
// not start gives the place back and passes the flight on as it goes. A
// first notification (`order` First) goes ahead of its destination's.
class HeldFlight {
public:
    HeldFlight(ServerState& state, CovFlightKey key, bool placed, CovPlaces::Order order = CovPlaces::Order::Queued)
        : state_(&state), key_(std::move(key)), placed_(placed), order_(order) {}
    HeldFlight(HeldFlight&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)),
          key_(std::move(other.key_)),
          placed_(other.placed_),
          order_(other.order_) {}
    HeldFlight& operator=(HeldFlight&&) = delete;
    ~HeldFlight() {
        if (state_ == nullptr) return;
        if (placed_) place_back(*state_, key_);
        flight_over(*state_, key_);
    }

    // A place for the notification: a free one, or one reclaimed from a
    // silent destination. False: none is to be had for its destination now;
    // the flight waits for one, owing `owed`, and is no longer the caller's.
    bool take_place(std::span<const CovSubscriptionKey> owed) {
        if (placed_) return true;
        if (take_place_for(*state_, key_, order_)) {
            placed_ = true;
            return true;
        }
        state_->cov_flights.wait(key_, owed);
        state_ = nullptr;
        return false;
    }

    // What the notification carrying `notes` calls when it has ended.
    std::function<void(NotificationEnd)> on_end(std::vector<NotifiedNote> notes) const {
        return [weak = state_->weak_from_this(), key = key_, notes = std::move(notes)](NotificationEnd end) {
            if (auto state = weak.lock()) {
                if (end == NotificationEnd::Acknowledged) record_acknowledged(*state, notes);
                heard(*state, key.destination(), end != NotificationEnd::GivenUp);
                place_back(*state, key);
                flight_over(*state, key);
            }
        };
    }
    // ... and when its acknowledgement comes after it gave its place up.
    std::function<void()> on_late_ack(std::vector<NotifiedNote> notes) const {
        return [weak = state_->weak_from_this(), key = key_, notes = std::move(notes)] {
            if (auto state = weak.lock()) {
                record_acknowledged(*state, notes);
                heard(*state, key.destination(), true);
            }
        };
    }
    std::function<void()> on_retry() const { return on_retry_of(*state_, key_.destination()); }
    // ... and when it has its invoke identifier (at once, or once one came
    // free for its destination): it is out, carrying the values of `carried`.
    std::function<void(std::uint8_t)> on_started(std::vector<CovSubscriptionKey> carried) const {
        return [weak = state_->weak_from_this(), key = key_, carried = std::move(carried)](std::uint8_t invoke_id) {
            if (auto state = weak.lock()) state->cov_flights.sent(key, invoke_id, carried);
        };
    }
    // The notification started with `on_end`: the flight and the place are
    // its own now.
    void handed_over() { state_ = nullptr; }

private:
    ServerState* state_;
    CovFlightKey key_;
    bool placed_;
    CovPlaces::Order order_;
};

// Takes the flight of `key` into `held` for a notification now; false
// while one is under way: the subscriptions `owed` then wait for its end.
bool take_flight(ServerState& state, std::optional<HeldFlight>& held, CovFlightKey key,
                 std::span<const CovSubscriptionKey> owed) {
    if (!state.cov_flights.begin(key, owed)) return false;
    held.emplace(state, std::move(key), false);
    return true;
}

// Takes the flight of `key` for the first notification of the subscriptions
// `renewed`, which goes out at once: a notification in flight on it ends
// unanswered and leaves its place to this one, and a flight waiting for a
// place leaves the queue, to take one first of its destination's. Nothing
// when another sender holds the flight: it sends the renewed subscriptions
// next.
std::optional<HeldFlight> supersede_flight(ServerState& state, const CovFlightKey& key,
                                           std::span<const CovSubscriptionKey> renewed) {
    using From = CovFlights::Takeover::From;
    const CovFlights::Takeover takeover = state.cov_flights.supersede(key, renewed);
    switch (takeover.from) {
        case From::Sender:
            return std::nullopt;
        case From::Queue:
            hand_over(state, state.cov_places.withdraw(key.destination(), key, in_flight_of(state)));
            return HeldFlight(state, key, false, CovPlaces::Order::First);
        case From::Notification:
            (void)state.notification_transactions->cancel(key.destination(), takeover.invoke_id);
            return HeldFlight(state, key, true);
        case From::Nothing:
            break;
    }
    return HeldFlight(state, key, false, CovPlaces::Order::First);
}

// A confirmed COV notification of either kind to `destination`, carrying
// the values of `carried`; its outcome goes to the log.
Result<std::optional<std::uint8_t>> start_confirmed(ServerState& state, const CovSubscription& destination,
                                                    ConfirmedServiceChoice service_choice, Bytes service_request,
                                                    const NotificationTexts& texts, const HeldFlight& held,
                                                    std::vector<NotifiedNote> notes,
                                                    std::vector<CovSubscriptionKey> carried) {
    return state.notification_transactions->start(ConfirmedNotification{
        .peer = peer_of(destination),
        .service_choice = service_choice,
        .max_apdu_accepted = static_cast<std::uint16_t>(state.config.max_apdu_length),
        .service_request = std::move(service_request),
        .transmit = transmit_to(state.network, destination),
        .texts = texts,
        .cov = true,
        .on_end = held.on_end(notes),
        .on_late_ack = held.on_late_ack(std::move(notes)),
        .on_retry = held.on_retry(),
        .on_started = held.on_started(std::move(carried)),
    });
}

// --- Confirmed EventNotifications in their places ---------------------------

// The EventNotification `key` has its place: it goes out, and gives the
// place back when it has ended.
void start_event(ServerState& state, const CovFlightKey& key) {
    const auto event = state.event_notifications.find(key.event);
    if (event == state.event_notifications.end()) return;
    // Nothing is initiated while communication is not enabled: it keeps
    // its place, and goes once it is.
    if (!communication_enabled(state)) {
        state.events_held_while_disabled.push_back(key);
        return;
    }
    ConfirmedNotification notification = event->second.notification;
    notification.on_end = [weak = state.weak_from_this(), key](NotificationEnd end) {
        if (auto state = weak.lock()) {
            state->event_notifications.erase(key.event);
            heard(*state, key.destination(), end != NotificationEnd::GivenUp);
            place_back(*state, key);
        }
    };
    // Acknowledged after it gave its place up: it does not go again.
    notification.on_late_ack = [weak = state.weak_from_this(), key] {
        if (auto state = weak.lock()) {
            state->event_notifications.erase(key.event);
            hand_over(*state, state->cov_places.withdraw(key.destination(), key, in_flight_of(*state)));
            heard(*state, key.destination(), true);
        }
    };
    notification.on_retry = on_retry_of(state, key.destination());
    notification.on_started = [weak = state.weak_from_this(), number = key.event](std::uint8_t invoke_id) {
        if (auto state = weak.lock()) {
            const auto started = state->event_notifications.find(number);
            if (started != state->event_notifications.end()) started->second.invoke_id = invoke_id;
        }
    };
    auto started = state.notification_transactions->start(std::move(notification));
    if (!started) {
        BACNET_LOG(warn, cov_notifications_target, "No free invoke ID for confirmed EventNotification",
                   ("error", started.error()));
        state.event_notifications.erase(key.event);
        place_back(state, key);
    }
}

awaitable<void> record_notified(ServerState& state, std::vector<NotifiedNote> notes) {
    if (notes.empty()) co_return;
    for (auto& note : notes) {
        state.cov_subscriptions.record_notified(note.key, note.number, note.value, std::move(note.status_flags));
    }
}

NotifiedNote note_of(const CovSubscription& subscription, const CovChangeInputs& inputs, std::uint64_t number = 0) {
    return {CovSubscriptionKey::of(subscription), inputs.present_value, inputs.status_flags, number};
}

// The note of one COVNotification, under a number of its own.
std::vector<NotifiedNote> notes_of(ServerState& state, const CovSubscription& subscription,
                                   const CovChangeInputs& inputs) {
    std::vector<NotifiedNote> notes;
    notes.push_back(note_of(subscription, inputs, state.cov_subscriptions.number_notification()));
    return notes;
}

// The values one ordinary subscription is sent.
awaitable<std::vector<BACnetPropertyValue>> subscription_values(ServerState& state, const CovSubscription& subscription,
                                                                ObjectIdentifier object_identifier,
                                                                const BACnetObject* object,
                                                                const ObjectValues& values) {
    if (!subscription.monitored_property) co_return values.values;
    std::optional<std::vector<BACnetPropertyValue>> single;
    if (object != nullptr) {
        single = single_property_values(*object, *subscription.monitored_property, subscription.array_index);
    } else {
        if (const BACnetObject* current = state.database.get(object_identifier)) {
            single = single_property_values(*current, *subscription.monitored_property, subscription.array_index);
        }
    }
    co_return single ? std::move(*single) : values.values;
}

// One COVNotification. A confirmed one takes the subscription's flight
// (`held`, when the caller has it already) and a place; while one is under
// way, or no place is free for the subscriber, the subscription is owed one
// instead.
awaitable<void> notify_one(ServerState& state, const CovSubscription& subscription,
                           ObjectIdentifier object_identifier, const BACnetObject* object, ObjectIdentifier device,
                           const ObjectValues& values, std::optional<HeldFlight> held = std::nullopt) {
    const CovSubscriptionKey key = CovSubscriptionKey::of(subscription);
    if (subscription.issue_confirmed_notifications) {
        if (!held && !take_flight(state, held, CovFlightKey::of_subscription(subscription), {&key, 1})) co_return;
        if (!held->take_place({&key, 1})) {
            BACNET_LOG(debug, cov_notifications_target, "Confirmed COV notification waits for a place",
                       ("object", object_identifier));
            co_return;
        }
    }
    COVNotificationRequest request;
    request.subscriber_process_identifier = subscription.subscriber_process_identifier;
    request.initiating_device_identifier = device;
    request.monitored_object_identifier = object_identifier;
    request.time_remaining = cov_multiple_time_remaining(subscription.expires_at, std::chrono::steady_clock::now());
    request.values = co_await subscription_values(state, subscription, object_identifier, object, values);
    ByteBuffer service_data;
    if (auto encoded = COVNotificationRequest::encode(request, service_data); !encoded) {
        BACNET_LOG(warn, cov_notifications_target, "Failed to encode COV notification", ("error", encoded.error()),
                   ("object", object_identifier));
        co_return;
    }

    std::vector<NotifiedNote> notes = notes_of(state, subscription, values.inputs);
    if (!subscription.issue_confirmed_notifications) {
        const Bytes apdu = unconfirmed_apdu(UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION,
                                            std::move(service_data).freeze());
        if (auto sent = co_await send_cov_apdu(*state.network, apdu.span(), subscription, false); !sent) {
            BACNET_LOG(warn, cov_notifications_target, "Failed to send COV notification", ("error", sent.error()));
            co_return;
        }
        co_await record_notified(state, std::move(notes));
        co_return;
    }

    auto started = start_confirmed(state, subscription, ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION,
                                   std::move(service_data).freeze(), cov_notification_texts, *held, notes, {key});
    if (!started) {
        BACNET_LOG(warn, cov_notifications_target,
                   "No free invoke ID for confirmed COV notification", ("error", started.error()),
                   ("object", object_identifier));
        co_return;
    }
    held->handed_over();
    // Recorded now, before any answer (the transmission follows in a task
    // of its own): a silent subscriber is not told the same value again.
    co_await record_notified(state, std::move(notes));
}

// The values of one subscriber context and what they record.
struct MultipleValues {
    std::vector<COVNotificationItem> items;
    std::vector<NotifiedNote> notes;
};

void collect_value(MultipleValues& out, const CovSubscription& subscription, const BACnetObject& object,
                   const std::optional<ClockFrame>& frame) {
    const PropertyIdentifier property = subscription.monitored_property.value_or(P::PRESENT_VALUE);
    auto encoded = encoded_property(object, property, subscription.array_index);
    if (!encoded) return;
    const CovChangeInputs inputs{std::nullopt, real_present_value(object), encoded_status_flags(object)};
    if (inputs.present_value || inputs.status_flags) out.notes.push_back(note_of(subscription, inputs));
    std::optional<Time> time_of_change;
    if (subscription.timestamped && frame) time_of_change = frame->time();
    auto item = std::ranges::find(out.items, subscription.monitored_object,
                                  &COVNotificationItem::monitored_object_identifier);
    if (item == out.items.end()) {
        out.items.push_back({subscription.monitored_object, {}});
        item = std::prev(out.items.end());
    }
    item->values.push_back({property, subscription.array_index, std::move(*encoded), time_of_change});
}

bool has_time_of_change(const std::vector<COVNotificationItem>& items) {
    return std::ranges::any_of(items, [](const COVNotificationItem& item) {
        return std::ranges::any_of(item.values,
                                   [](const COVNotificationValue& value) { return value.time_of_change.has_value(); });
    });
}

}  // namespace

// --- COVNotification ---------------------------------------------------------

std::optional<std::vector<BACnetPropertyValue>> single_property_values(const BACnetObject& object,
                                                                       PropertyIdentifier property,
                                                                       std::optional<std::uint32_t> array_index) {
    auto encoded = encoded_property(object, property, array_index);
    if (!encoded) return std::nullopt;
    std::vector<BACnetPropertyValue> values{{property, array_index, std::move(*encoded), std::nullopt}};
    if (property == P::STATUS_FLAGS || !is_life_safety_type(object.object_identifier().object_type)) return values;
    auto flags = encoded_property(object, P::STATUS_FLAGS, std::nullopt);
    if (!flags) return std::nullopt;
    values.push_back({P::STATUS_FLAGS, std::nullopt, std::move(*flags), std::nullopt});
    return values;
}

awaitable<Result<void>> send_cov_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                      const CovSubscription& subscription, bool expecting_reply) {
    if (subscription.routed_source) {
        co_return co_await network.send_apdu_routed(subscription.routed_source->network,
                                                    subscription.routed_source->mac, subscription.subscriber_mac,
                                                    apdu, expecting_reply, 0);
    }
    co_return co_await network.send_apdu(subscription.subscriber_mac, apdu, expecting_reply, 0);
}

bool cov_notification_due(const CovSubscription& subscription, const CovChangeInputs& inputs) {
    // Status_Flags travel in every notification: a fault, an alarm or going
    // out of service is news whatever the value did.
    if (inputs.status_flags && subscription.last_notified_status_flags &&
        *inputs.status_flags != *subscription.last_notified_status_flags) {
        return true;
    }
    const std::optional<float> increment =
        subscription.cov_increment ? subscription.cov_increment : inputs.object_increment;
    if (!increment || !inputs.present_value || !subscription.last_notified_value) return true;
    const float current = *inputs.present_value;
    const float last = *subscription.last_notified_value;
    // NaN is further from every number than any increment; once NaN was
    // notified the next number is compared afresh.
    if (std::isnan(current) != std::isnan(last)) return true;
    // A NaN difference or increment compares false: below the increment.
    return std::fabs(current - last) >= *increment;
}

std::uint32_t cov_multiple_time_remaining(std::optional<Instant> expires_at, Instant now) {
    if (!expires_at || *expires_at <= now) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expires_at - now).count();
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// The notifications of `subscriptions` that are due; with `initial`, the
// first notifications of new or renewed subscriptions, which supersede a
// confirmed notification in flight.
awaitable<void> notify_subscriptions(ServerState& state, ObjectIdentifier object_identifier,
                                     const BACnetObject* object, std::vector<CovSubscription> subscriptions,
                                     bool initial) {
    if (!communication_enabled(state) || subscriptions.empty()) co_return;
    ObjectIdentifier device;
    ObjectValues values;
    {
        device = initiating_device(state.database);
        if (object == nullptr) {
            const BACnetObject* current = state.database.get(object_identifier);
            if (current == nullptr) co_return;
            values = object_values(*current);
        }
    }
    if (object != nullptr) values = object_values(*object);
    if (values.values.empty()) co_return;

    for (const CovSubscription& subscription : subscriptions) {
        if (!cov_notification_due(subscription, values.inputs)) continue;
        if (initial && subscription.issue_confirmed_notifications) {
            const CovSubscriptionKey key = CovSubscriptionKey::of(subscription);
            auto held = supersede_flight(state, CovFlightKey::of_subscription(subscription), {&key, 1});
            if (!held) continue;
            co_await notify_one(state, subscription, object_identifier, object, device, values, std::move(held));
            continue;
        }
        co_await notify_one(state, subscription, object_identifier, object, device, values);
    }
}

}  // namespace

awaitable<void> fire_cov_notifications_for_subscriptions(ServerState& state, ObjectIdentifier object_identifier,
                                                         const BACnetObject* object,
                                                         std::vector<CovSubscription> subscriptions) {
    co_await notify_subscriptions(state, object_identifier, object, std::move(subscriptions), false);
}

// --- COVNotificationMultiple ---------------------------------------------------

std::pair<SmallOctets, std::optional<NpduAddress>> cov_peer(const CovSubscription& subscription) {
    return {subscription.subscriber_mac, subscription.routed_source};
}

void append_status_flags(const ObjectDatabase& database, std::span<const CovSubscription> subscriptions,
                         std::optional<ClockFrame> stamp, std::vector<COVNotificationItem>& items) {
    for (COVNotificationItem& item : items) {
        const ObjectIdentifier identifier = item.monitored_object_identifier;
        if (!is_life_safety_type(identifier.object_type)) continue;
        const auto carries_flags = [](const COVNotificationValue& value) {
            return value.property_id == P::STATUS_FLAGS;
        };
        if (std::ranges::any_of(item.values, carries_flags)) continue;
        const BACnetObject* object = database.get(identifier);
        if (object == nullptr) continue;
        auto flags = encoded_property(*object, P::STATUS_FLAGS, std::nullopt);
        if (!flags) continue;
        std::optional<Time> time_of_change;
        const bool timestamped = std::ranges::any_of(subscriptions, [&](const CovSubscription& subscription) {
            return subscription.monitored_object == identifier && subscription.timestamped;
        });
        if (stamp && timestamped) time_of_change = stamp->time();
        item.values.push_back({P::STATUS_FLAGS, std::nullopt, std::move(*flags), time_of_change});
    }
}

Result<Bytes> encode_unconfirmed_cov_multiple_apdu(const COVNotificationMultipleRequest& request) {
    ByteBuffer service_data;
    if (auto encoded = COVNotificationMultipleRequest::encode(request, service_data); !encoded) {
        return fail(std::move(encoded.error()));
    }
    return unconfirmed_apdu(UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION_MULTIPLE,
                            std::move(service_data).freeze());
}

namespace {

std::vector<CovSubscriptionKey> keys_of(const std::vector<CovSubscription>& subscriptions) {
    std::vector<CovSubscriptionKey> keys;
    keys.reserve(subscriptions.size());
    for (const CovSubscription& subscription : subscriptions) keys.push_back(CovSubscriptionKey::of(subscription));
    return keys;
}

// One subscriber context's request. A confirmed one takes the context's
// flight (`held`, when the caller has it already) and a place; while one is
// under way, or no place is free for the subscriber, the group's
// subscriptions are owed one instead. The first notification of a request's
// subscriptions (`initial`) supersedes the context's notification in flight.
awaitable<void> send_multiple(ServerState& state, std::vector<CovSubscription> group,
                              std::optional<CovChangedObject> changed, std::optional<HeldFlight> held,
                              bool initial = false) {
    if (group.empty()) co_return;
    std::vector<CovSubscriptionKey> keys;
    if (group.front().issue_confirmed_notifications) {
        keys = keys_of(group);
        const CovFlightKey flight = CovFlightKey::of_context(group.front());
        if (!held) {
            if (initial) {
                auto superseded = supersede_flight(state, flight, keys);
                if (!superseded) co_return;
                held.emplace(std::move(*superseded));
            } else if (!take_flight(state, held, flight, keys)) {
                co_return;
            }
        }
        if (!held->take_place(keys)) {
            BACNET_LOG(debug, cov_notifications_target, "Confirmed COVNotificationMultiple waits for a place");
            co_return;
        }
    }
    const bool timestamped =
        std::ranges::any_of(group, [](const CovSubscription& subscription) { return subscription.timestamped; });
    ObjectIdentifier device;
    std::optional<ClockFrame> frame;
    {
        device = initiating_device(state.database);
        if (timestamped) {
            frame = state.database.clock_frame();
            if (!frame || !frame->is_valid_actual_datetime()) {
                BACNET_LOG(warn, cov_notifications_target,
                           "Skipping timestamped COVNotificationMultiple without a valid Device clock");
                co_return;
            }
        }
    }

    MultipleValues collected;
    const BACnetObject* handed_over = changed ? changed->object : nullptr;
    if (handed_over != nullptr) {
        // The snapshot stands for the object.
        for (const CovSubscription& subscription : group) {
            if (subscription.monitored_object != changed->identifier) continue;
            collect_value(collected, subscription, *handed_over, frame);
        }
    } else {
        for (const CovSubscription& subscription : group) {
            const BACnetObject* object = state.database.get(subscription.monitored_object);
            if (object == nullptr) continue;
            collect_value(collected, subscription, *object, frame);
        }
        append_status_flags(state.database, group, frame, collected.items);
    }
    if (collected.items.empty()) co_return;

    COVNotificationMultipleRequest request;
    request.subscriber_process_identifier = group.front().subscriber_process_identifier;
    request.initiating_device_identifier = device;
    request.time_remaining = cov_multiple_time_remaining(group.front().expires_at, std::chrono::steady_clock::now());
    if (frame && has_time_of_change(collected.items)) {
        request.timestamp = COVNotificationTimestamp{frame->date(), frame->time()};
    }
    request.notifications = std::move(collected.items);
    const CovSubscription& destination = group.front();

    if (!destination.issue_confirmed_notifications) {
        auto apdu = encode_unconfirmed_cov_multiple_apdu(request);
        if (!apdu) {
            BACNET_LOG(warn, cov_notifications_target,
                       "Failed to encode unconfirmed COVNotificationMultiple", ("error", apdu.error()));
            co_return;
        }
        if (auto sent = co_await send_cov_apdu(*state.network, apdu->span(), destination, false); !sent) {
            BACNET_LOG(warn, cov_notifications_target,
                       "Failed to send COVNotificationMultiple", ("error", sent.error()));
            co_return;
        }
        co_await record_notified(state, std::move(collected.notes));
        co_return;
    }

    ByteBuffer service_data;
    if (auto encoded = COVNotificationMultipleRequest::encode(request, service_data); !encoded) {
        BACNET_LOG(warn, cov_notifications_target,
                   "Failed to encode confirmed COVNotificationMultiple", ("error", encoded.error()));
        co_return;
    }
    auto started =
        start_confirmed(state, destination, ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION_MULTIPLE,
                        std::move(service_data).freeze(), cov_notification_multiple_texts, *held, {},
                        std::move(keys));
    if (!started) {
        BACNET_LOG(warn, cov_notifications_target, "No free invoke ID for confirmed COVNotificationMultiple",
                   ("error", started.error()));
        co_return;
    }
    held->handed_over();
    co_await record_notified(state, std::move(collected.notes));
}

// The notifications owed on the flight `key`, with the values of now: they
// take the flight over, or it passes on.
awaitable<void> send_owed(std::shared_ptr<ServerState> state, CovFlightKey key, bool placed) {
    HeldFlight held(*state, key, placed);
    const std::vector<CovSubscriptionKey> owed = state->cov_flights.take_owed(key);
    if (!communication_enabled(*state)) co_return;
    const bool context = !key.monitored_object;
    const Instant now = std::chrono::steady_clock::now();
    std::vector<CovSubscription> due;
    for (const CovSubscriptionKey& subscription_key : owed) {
        // Cancelled, expired or made unconfirmed meanwhile: nothing is owed.
        const CovSubscription* found = state->cov_subscriptions.find(subscription_key, now);
        if (found == nullptr || !found->issue_confirmed_notifications || found->cov_multiple != context) continue;
        due.push_back(*found);
    }
    if (due.empty()) co_return;
    if (context) {
        co_await send_multiple(*state, std::move(due), std::nullopt, std::move(held));
        co_return;
    }
    const CovSubscription& subscription = due.front();
    const BACnetObject* object = state->database.get(subscription.monitored_object);
    if (object == nullptr) co_return;
    const ObjectValues values = object_values(*object);
    if (values.values.empty()) co_return;
    // The last notification sent carried the values of now and was
    // acknowledged (perhaps after it gave its place up): nothing is owed.
    // An earlier acknowledged one with these values is no such proof: a
    // later one, unanswered, may have left the subscriber on others.
    if (subscription.last_notification_acknowledged && values.inputs.present_value &&
        subscription.last_notified_value == values.inputs.present_value &&
        subscription.last_notified_status_flags == values.inputs.status_flags) {
        co_return;
    }
    co_await notify_one(*state, subscription, subscription.monitored_object, nullptr,
                        initiating_device(state->database), values, std::move(held));
}

}  // namespace

awaitable<void> send_cov_notification_multiple(ServerState& state, std::vector<CovSubscription> group,
                                               std::optional<CovChangedObject> changed) {
    const bool initial = !changed;
    co_await send_multiple(state, std::move(group), changed, std::nullopt, initial);
}

awaitable<void> fire_cov_notification_multiple_for_subscriptions(ServerState& state,
                                                                 std::optional<CovChangedObject> changed,
                                                                 std::vector<CovSubscription> subscriptions) {
    if (!communication_enabled(state) || subscriptions.empty()) co_return;
    if (changed) {
        CovChangeInputs inputs;
        if (changed->object != nullptr) {
            inputs = change_inputs(*changed->object);
        } else {
            const BACnetObject* object = state.database.get(changed->identifier);
            if (object == nullptr) co_return;
            inputs = change_inputs(*object);
        }
        std::erase_if(subscriptions,
                      [&](const CovSubscription& subscription) { return !cov_notification_due(subscription, inputs); });
    }

    // One request per subscriber context, in the order each context first
    // appears; inside a context the subscriptions keep their order.
    struct Group {
        std::pair<SmallOctets, std::optional<NpduAddress>> peer;
        std::uint32_t process_identifier = 0;
        bool confirmed = false;
        std::vector<CovSubscription> subscriptions;
    };
    std::vector<Group> groups;
    for (CovSubscription& subscription : subscriptions) {
        auto peer = cov_peer(subscription);
        auto group = std::ranges::find_if(groups, [&](const Group& candidate) {
            return candidate.peer == peer &&
                   candidate.process_identifier == subscription.subscriber_process_identifier &&
                   candidate.confirmed == subscription.issue_confirmed_notifications;
        });
        if (group == groups.end()) {
            groups.push_back({std::move(peer), subscription.subscriber_process_identifier,
                              subscription.issue_confirmed_notifications, {}});
            group = std::prev(groups.end());
        }
        group->subscriptions.push_back(std::move(subscription));
    }
    for (Group& group : groups) co_await send_cov_notification_multiple(state, std::move(group.subscriptions), changed);
}

// --- The entry point ---------------------------------------------------------

awaitable<void> fire_cov_notifications(ServerState& state, ObjectIdentifier object) {
    co_await fire_cov_notifications_inner(state, nullptr, object);
}

awaitable<void> fire_cov_notifications_inner(ServerState& state, const BACnetObject* object,
                                             ObjectIdentifier object_identifier) {
    if (!communication_enabled(state)) co_return;
    std::vector<CovSubscription> ordinary;
    std::vector<CovSubscription> multiple;
    {
        for (const CovSubscription* subscription :
             state.cov_subscriptions.subscriptions_for(object_identifier, std::chrono::steady_clock::now())) {
            (subscription->cov_multiple ? multiple : ordinary).push_back(*subscription);
        }
    }
    if (!ordinary.empty()) {
        co_await fire_cov_notifications_for_subscriptions(state, object_identifier, object, std::move(ordinary));
    }
    if (!multiple.empty()) {
        co_await fire_cov_notification_multiple_for_subscriptions(state, CovChangedObject{object_identifier, object},
                                                                  std::move(multiple));
    }
}

awaitable<void> fire_initial_cov_notification(ServerState& state, CovSubscription subscription) {
    if (!communication_enabled(state)) co_return;
    const ObjectIdentifier object = subscription.monitored_object;
    std::vector<CovSubscription> subscriptions;
    subscriptions.push_back(std::move(subscription));
    co_await notify_subscriptions(state, object, nullptr, std::move(subscriptions), true);
}

awaitable<void> fire_initial_cov_notification_multiple(ServerState& state, std::vector<CovSubscription> subscriptions) {
    co_await fire_cov_notification_multiple_for_subscriptions(state, std::nullopt, std::move(subscriptions));
}

// --- Shared with the event notifications ----------------------------------------

ObjectIdentifier notification_initiating_device(const ObjectDatabase& database) {
    return initiating_device(database);
}

Bytes encode_unconfirmed_notification_apdu(UnconfirmedServiceChoice service_choice, Bytes service_request) {
    return unconfirmed_apdu(service_choice, std::move(service_request));
}

void resume_held_events(ServerState& state) {
    if (!communication_enabled(state)) return;
    for (const CovFlightKey& key : std::exchange(state.events_held_while_disabled, {})) start_event(state, key);
}

void send_confirmed_event_notification(ServerState& state, ConfirmedNotification notification) {
    const std::uint64_t number = ++state.event_notifications_numbered;
    const CovFlightKey key = CovFlightKey::of_event(notification.peer, number);
    state.event_notifications.emplace(number, PlacedEventNotification{std::move(notification), std::nullopt});
    if (!take_place_for(state, key, CovPlaces::Order::Queued)) {
        BACNET_LOG(debug, cov_notifications_target, "Confirmed EventNotification waits for a place");
        return;
    }
    start_event(state, key);
}

}  // namespace bacnet
