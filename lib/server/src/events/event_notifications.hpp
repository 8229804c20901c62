// EventNotification delivery: one transition of an event-initiating object
// of the hosted device, sent to every recipient its Notification Class lists
// for that transition at that weekday and time.
//
//     co_await build_and_send_event_notification_with_bindings(state, object, transition);
//
// The notification is built once, between two waits, then
// copied per recipient (only the process identifier differs). Unconfirmed
// notifications go out one after the other; each confirmed one runs in a
// detached notification worker under an invoke identifier of its own.
// Nothing is returned: every outcome is a log event. Nothing leaves while
// communication is not enabled.
#pragma once

#include "events/event_timestamps.hpp"
#include "bacnet/services/event_notification.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/timestamp.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace bacnet {

struct ServerState;

/// The event values of a committed transition's notification.
using CommittedNotificationPayload = NotificationParameters;

/// A transition's time stamp, with the message text committed beside it and
/// the device clock as the stamp found it (it decides the recipient filter
/// time).
struct EventStamp {
    std::optional<std::string> message_text;
    BACnetTimeStamp time_stamp;
    EventClockState clock;
};

/// An Event Enrollment transition or an acknowledgment notification.
struct NotificationTransition {
    /// Absent: one is sampled at delivery, with no message text.
    std::optional<EventStamp> stamp;
    std::optional<CommittedNotificationPayload> event_values;
    EventState from_state;
    EventState to_state;
    EventType event_type;
    bool is_ack_notification = false;
    /// Overrides the Notification Class's Ack_Required bit when present.
    std::optional<bool> ack_required;
};

/// A transition of intrinsic reporting: committed into the object, or plain
/// for an object that applies its transitions itself.
struct ResolvedIntrinsicTransition {
    struct Committed {
        EventStamp stamp;
        std::optional<CommittedNotificationPayload> event_values;
        EventState from_state;
        EventState to_state;
        EventType event_type;
        bool ack_required = false;
    };
    /// Stamped at delivery, without message text or event values;
    /// Ack_Required from the Notification Class.
    struct Plain {
        EventState from_state;
        EventState to_state;
        EventType event_type;
    };
    std::variant<Committed, Plain> form;
};

using EventDeliveryTransition = std::variant<NotificationTransition, ResolvedIntrinsicTransition>;

/// The network priority of an event priority: 0-63 life safety (3), 64-127
/// critical equipment (2), 128-191 urgent (1), 192-255 normal (0).
std::uint8_t event_network_priority(std::uint8_t priority) noexcept;

/// Sends `transition` of `event_object` to its recipients. Completes when
/// every unconfirmed notification was sent and every confirmed one started.
/// Reads the database and the binding table between two waits, never
/// across a send.
boost::asio::awaitable<void> build_and_send_event_notification_with_bindings(ServerState& state,
                                                                             ObjectIdentifier event_object,
                                                                             EventDeliveryTransition transition);

}  // namespace bacnet
