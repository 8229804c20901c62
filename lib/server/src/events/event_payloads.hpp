// What a committed event transition carries into its notification: the
// event values of its event type, projected strictly from the transition and
// the object's current properties, and the time stamp and message text read
// back from the object's event history.
//
//     auto values = project_intrinsic_payload(object, from, to, event_type);
//     if (!values) ...                      // rejected: committed, not sent
//     auto history = read_committed_history_snapshot(object, transition, false);
//
// A rejection is a plain result: the caller keeps the committed state and
// suppresses the notification with a log event.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/object.hpp"
#include "events/event_algorithms.hpp"
#include "events/event_notifications.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bacnet {

/// Why part of an enrollment's own configuration could not be taken.
enum class LocalConfigurationReadError : std::uint8_t {
    /// Absent (UNKNOWN_PROPERTY) or not of the required form.
    Malformed = 0,
    /// Any other read error.
    Unavailable = 1,
};
/// "Malformed" or "Unavailable".
std::string_view to_string(LocalConfigurationReadError error) noexcept;

/// An Object_Property_Reference as the enrollment's configuration holds it.
struct ObjectPropertyRef {
    std::optional<std::uint32_t> array_index;
    std::optional<ObjectIdentifier> device;
    ObjectIdentifier object;
    PropertyIdentifier property;
    friend bool operator==(const ObjectPropertyRef&, const ObjectPropertyRef&) noexcept = default;
};

/// The encoding of a BACnetDeviceObjectPropertyReference (none for the
/// unconfigured reference, of instance 4194303), or a List of 2 to 4
/// elements: ObjectIdentifier, Unsigned property (at most 4194303), then
/// optionally Null or an Unsigned array index, then optionally Null or a
/// device ObjectIdentifier. None for anything else.
std::optional<ObjectPropertyRef> parse_object_property_ref(const PropertyValue& value);

/// The enrollment's Object_Property_Reference: Malformed when it is unknown
/// (PROPERTY, UNKNOWN_PROPERTY) or does not parse, Unavailable on any other
/// read error.
std::expected<ObjectPropertyRef, LocalConfigurationReadError> read_object_property_ref(const BACnetObject& enrollment);

/// The monitored property's value as an enrollment pass saw it.
struct CapturedReferencedValue {
    /// Not read during the pass: the projection reads the property itself.
    struct Deferred {
        friend bool operator==(const Deferred&, const Deferred&) noexcept = default;
    };
    /// No referenced value is reported.
    struct Omitted {
        friend bool operator==(const Omitted&, const Omitted&) noexcept = default;
    };
    std::variant<Deferred, PropertyValue, Omitted> choice;

    friend bool operator==(const CapturedReferencedValue&, const CapturedReferencedValue&) = default;
};

/// Status_Flags as the notification's four flags (in-alarm 8, fault 4,
/// overridden 2, out-of-service 1): only a one-octet BitString with four
/// unused bits and its low four bits clear.
std::optional<std::uint8_t> required_status_flags(const BACnetObject& object);

/// The application-tagged octets of `value`, checked as a well-formed tag
/// sequence.
Result<Bytes> encode_abstract_value(const PropertyValue& value);

/// Appends one BACnetPropertyValue (no priority) to `list`; false, with the
/// list unchanged, when it does not encode.
bool append_property_value(Bytes& list, PropertyIdentifier property, std::optional<std::uint32_t> array_index,
                           const PropertyValue& value);

/// The event values of an intrinsic transition of `object`; none when
/// rejected.
std::optional<CommittedNotificationPayload> project_intrinsic_payload(const BACnetObject& object, EventState from,
                                                                      EventState to, EventType event_type);

/// The event values of an Event Enrollment transition: a reliability
/// transition (to or from FAULT) with its captured value, or a fired
/// transition of the event algorithms; none when rejected.
std::optional<CommittedNotificationPayload> project_event_enrollment_payload(
    const ObjectDatabase& database, ObjectIdentifier enrollment, std::optional<ObjectIdentifier> monitored,
    EventState from, EventState to, EventType event_type, const FiredTransition* fired,
    const CapturedReferencedValue* captured);

/// A committed transition's entry of Event_Time_Stamps and, unless skipped,
/// of Event_Message_Texts (an empty text reads as none).
struct CommittedHistorySnapshot {
    BACnetTimeStamp time_stamp;
    std::optional<std::string> message_text;
};
std::optional<CommittedHistorySnapshot> read_committed_history_snapshot(const BACnetObject& object,
                                                                        EventTransition transition,
                                                                        bool skip_message_text);

}  // namespace bacnet
