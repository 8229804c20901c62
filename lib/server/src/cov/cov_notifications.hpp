// The device's change-of-value notifications: the entry point for one
// changed object, the sender of SubscribeCOV and SubscribeCOVProperty
// subscriptions (one COVNotification each) and the sender of
// SubscribeCOVPropertyMultiple subscriptions (one COVNotificationMultiple per
// subscriber context).
//
//     co_await fire_cov_notifications(state, object);        // after a write
//     co_await fire_initial_cov_notification(state, subscription);
//     co_await fire_initial_cov_notification_multiple(state, subscriptions);
//
// Nothing leaves while communication is not enabled. Unconfirmed
// notifications are sent and forgotten; confirmed ones go to the
// notification transactions, one in flight per subscription (per context
// for COVNotificationMultiple), each in a place (`CovPlaces`): its
// destination's own, or one of the 255 that they share with the confirmed
// EventNotifications, fairly among the destinations that answer. A
// destination that has answered nothing yet holds its own place only, and a
// silent destination's places go to one that answers when none is free.
// What comes due while one is in flight, or while no place is free for its
// subscriber, goes out when that one has ended or a place came free, with
// the values of then (`CovFlights`). A first notification supersedes the
// subscription's notification in flight and goes first of its
// destination's. Everything here runs on the server's strand; what is read
// of the database and the COV table is read between two waits, never across
// a send. Every outcome is only logged.
#pragma once

#include "bacnet/network/network_layer.hpp"
#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/database.hpp"
#include "cov/cov_subscriptions.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/services/cov_notification_multiple.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "transactions/notification_transactions.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace bacnet {

struct ServerState;

/// The changed object of a notification: its identifier and, when the caller
/// took one, a snapshot that is read instead of the database's object. The
/// snapshot outlives the call.
struct CovChangedObject {
    ObjectIdentifier identifier;
    const BACnetObject* object = nullptr;
};

// --- The entry point ---------------------------------------------------------

/// Notifies the live subscriptions of `object` that are due: the ordinary
/// ones first, then the COV-multiple ones.
boost::asio::awaitable<void> fire_cov_notifications(ServerState& state, ObjectIdentifier object);
/// The same, reading `object` (a snapshot, may be null) instead of the
/// database's object.
boost::asio::awaitable<void> fire_cov_notifications_inner(ServerState& state, const BACnetObject* object,
                                                          ObjectIdentifier object_identifier);

/// The first notification of a new or renewed subscription, owed after the
/// reply that acknowledged it.
boost::asio::awaitable<void> fire_initial_cov_notification(ServerState& state, CovSubscription subscription);
/// The first notification of a SubscribeCOVPropertyMultiple request's
/// subscriptions, which may span several objects.
boost::asio::awaitable<void> fire_initial_cov_notification_multiple(ServerState& state,
                                                                   std::vector<CovSubscription> subscriptions);

// --- COVNotification ---------------------------------------------------------

/// One ConfirmedCOVNotification or UnconfirmedCOVNotification per
/// subscription that is due, in the given order. `object` (may be null) is
/// read instead of the database's object.
boost::asio::awaitable<void> fire_cov_notifications_for_subscriptions(ServerState& state,
                                                                      ObjectIdentifier object_identifier,
                                                                      const BACnetObject* object,
                                                                      std::vector<CovSubscription> subscriptions);

/// The values of a subscription to one property: that property with its
/// index, then Status_Flags for a Life Safety Point or Zone (unless the
/// property is Status_Flags). None when a read or an encoding fails.
std::optional<std::vector<BACnetPropertyValue>> single_property_values(const BACnetObject& object,
                                                                       PropertyIdentifier property,
                                                                       std::optional<std::uint32_t> array_index);

/// Sends an encoded COV APDU to the subscriber: through the router it
/// subscribed through when it has a routed source, else on the local
/// network. The network layer's result unchanged.
boost::asio::awaitable<Result<void>> send_cov_apdu(NetworkLayer& network, std::span<const std::uint8_t> apdu,
                                                   const CovSubscription& subscription, bool expecting_reply);

/// What the change test reads of the object, once per call.
struct CovChangeInputs {
    /// The object's own COV_Increment.
    std::optional<float> object_increment;
    /// Present_Value when it is a REAL.
    std::optional<float> present_value;
    /// Status_Flags, encoded, when they read.
    std::optional<SmallOctets> status_flags;

    friend bool operator==(const CovChangeInputs&, const CovChangeInputs&) = default;
};

/// The change test of one subscription. A change of Status_Flags from those
/// last notified is always due. Otherwise, with an increment (the
/// subscription's, else the object's), a REAL Present_Value and a last
/// notified value, only a move of at least the increment is due, and so is
/// a move to or from NaN; without any of these every call is due.
bool cov_notification_due(const CovSubscription& subscription, const CovChangeInputs& inputs);

/// Whole seconds from `now` until `expires_at`: 0 once it passed and for a
/// subscription that never expires, at most the largest 32-bit value.
std::uint32_t cov_multiple_time_remaining(std::optional<CovSubscription::Instant> expires_at,
                                          CovSubscription::Instant now);

// --- COVNotificationMultiple ---------------------------------------------------

/// Groups the subscriptions by subscriber context (address, process and
/// confirmed flag) and sends one request per group. With a changed object
/// only the subscriptions that pass the change test take part; without one
/// (a new context's first notification) all do.
boost::asio::awaitable<void> fire_cov_notification_multiple_for_subscriptions(
    ServerState& state, std::optional<CovChangedObject> changed, std::vector<CovSubscription> subscriptions);

/// The request of one subscriber context, built and sent. Without a changed
/// object it is the context's first notification, which supersedes the
/// context's notification in flight.
boost::asio::awaitable<void> send_cov_notification_multiple(ServerState& state, std::vector<CovSubscription> group,
                                                            std::optional<CovChangedObject> changed);

/// Adds Status_Flags to each item of a Life Safety Point or Zone that does
/// not carry them yet, with the time of day of `stamp` as time of change when
/// a timestamped subscription of `subscriptions` monitors its object. An item
/// whose Status_Flags do not read is left alone.
void append_status_flags(const ObjectDatabase& database, std::span<const CovSubscription> subscriptions,
                         std::optional<ClockFrame> stamp, std::vector<COVNotificationItem>& items);

/// UnconfirmedCOVNotificationMultiple.
Result<Bytes> encode_unconfirmed_cov_multiple_apdu(const COVNotificationMultipleRequest& request);

/// The address part of a subscriber context.
std::pair<SmallOctets, std::optional<NpduAddress>> cov_peer(const CovSubscription& subscription);

// --- Shared with the event notifications ----------------------------------------

/// The initiating device of the device's notifications: the first Device
/// object of the database, or (Device, 0) without one.
ObjectIdentifier notification_initiating_device(const ObjectDatabase& database);
/// An Unconfirmed-Request APDU.
Bytes encode_unconfirmed_notification_apdu(UnconfirmedServiceChoice service_choice, Bytes service_request);

/// Sends a confirmed EventNotification in a place beside the COV
/// notifications: at once when one is to be had, else once one comes free,
/// behind its destination's earlier ones. A recipient that does not answer
/// has at most `CovPlaces::silent_backlog` of them waiting: past them the
/// oldest give way, with a warning. Its `on_end` and `on_retry` are the
/// places' own.
void send_confirmed_event_notification(ServerState& state, ConfirmedNotification notification);

/// Communication is enabled again: the confirmed EventNotifications that
/// came to their places while it was not go out, in the order they came.
void resume_held_events(ServerState& state);

}  // namespace bacnet
