// AcknowledgeAlarm: an operator acknowledges one transition of an
// event-reporting object of the hosted device.
//
// The object checks the acknowledgement against its event history and sets
// the transition's Acked_Transitions bit; the handler then decides from the
// object's Event_Enable whether an acknowledgment notification goes to the
// recipients of its Notification Class. The dispatch answers with a
// Simple-ACK first and sends that notification afterwards, with no lock held:
//
//     auto outcome = handle_acknowledge_alarm(database, data);   // write lock held
//     ... Simple-ACK ...
//     if (auto transition = acknowledgment_notification(*outcome)) {
//         co_await build_and_send_event_notification_with_bindings(state, outcome->event_object, *transition);
//     }
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "events/event_notifications.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// Whether an acknowledgment is followed by a notification. Only `Send`
/// sends one: `Undetermined` stands for an object that reports no from-state,
/// no enrollment capability or no readable Event_Enable.
enum class AcknowledgmentNotificationDecision : std::uint8_t {
    Undetermined,
    Send,
    DoNotSend,
};

/// What an accepted acknowledgement leaves for the dispatch.
struct AcknowledgeAlarmOutcome {
    ObjectIdentifier event_object;
    /// NORMAL when the object recorded none for the transition.
    EventState from_state = EventState::NORMAL;
    /// The acknowledged transition's state: the recorded offnormal state
    /// when OFFNORMAL acknowledged it.
    EventState to_state = EventState::NORMAL;
    /// CHANGE_OF_RELIABILITY for a transition from or to FAULT, otherwise the
    /// type the object reports.
    EventType event_type{0};
    AcknowledgmentNotificationDecision decision = AcknowledgmentNotificationDecision::Undetermined;

    friend bool operator==(const AcknowledgeAlarmOutcome&, const AcknowledgeAlarmOutcome&) = default;
};

/// The bits of a canonical three-bit transition set (one data octet, five
/// unused bits that are zero) as `transition_bit` numbers them; absent for
/// any other value.
std::optional<std::uint8_t> canonical_transition_bits(const PropertyValue& value) noexcept;

/// Decodes the request and has the event object acknowledge the transition.
/// Refused: (OBJECT, UNKNOWN_OBJECT) for an absent object, and the object's
/// own answer: (OBJECT, NO_ALARM_CONFIGURED), (SERVICES, INVALID_EVENT_STATE)
/// or (SERVICES, INVALID_TIME_STAMP); a refusal changes nothing. Run under
/// the database's exclusive lock.
Result<AcknowledgeAlarmOutcome> handle_acknowledge_alarm(ObjectDatabase& database,
                                                         std::span<const std::uint8_t> data);

/// The acknowledgment notification an outcome calls for: stamped at
/// delivery, without event values, Ack_Required false; none unless the
/// decision is `Send`.
std::optional<NotificationTransition> acknowledgment_notification(const AcknowledgeAlarmOutcome& outcome);

}  // namespace bacnet
