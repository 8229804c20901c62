// ConfirmedEventNotification (confirmed service 2) and
// UnconfirmedEventNotification (unconfirmed service 3): one record for both,
// with its event values (BACnetNotificationParameters). Encoders only; they
// build their output aside, check it is a well-formed tag sequence and
// append it only when complete.
#pragma once

#include "bacnet/encoding/property_states.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bacnet {

/// Status flags are one octet: in-alarm bit 3, fault bit 2, overridden bit 1,
/// out-of-service bit 0. Raw value fields hold encoded octets written
/// verbatim inside their enclosing tags.
namespace notification {

/// [0] referenced-bitstring, [1] status-flags.
struct ChangeOfBitstring {
    PropertyValue::BitString referenced_bitstring{0, {}};
    std::uint8_t status_flags = 0;
};

/// [0] new-state, [1] status-flags.
struct ChangeOfState {
    BACnetPropertyStates new_state;
    std::uint8_t status_flags = 0;
};

/// [0] new-value: [0] changed-bits or [1] changed-value; [1] status-flags.
struct ChangeOfValue {
    std::variant<PropertyValue::BitString, float> new_value = 0.0f;
    std::uint8_t status_flags = 0;
};

/// [0] command-value, [1] status-flags, [2] feedback-value.
struct CommandFailure {
    std::vector<std::uint8_t> command_value;
    std::uint8_t status_flags = 0;
    std::vector<std::uint8_t> feedback_value;
};

/// [0] reference-value, [1] status-flags, [2] setpoint-value, [3] error-limit.
struct FloatingLimit {
    float reference_value = 0;
    std::uint8_t status_flags = 0;
    float setpoint_value = 0;
    float error_limit = 0;
};

/// [0] exceeding-value, [1] status-flags, [2] deadband, [3] exceeded-limit.
struct OutOfRange {
    float exceeding_value = 0;
    std::uint8_t status_flags = 0;
    float deadband = 0;
    float exceeded_limit = 0;
};

/// Property values one after another; at most 10000, priorities 1 to 16.
struct ComplexEventType {
    std::vector<BACnetPropertyValue> values;
};

/// [0] new-state, [1] new-mode, [2] status-flags, [3] operation-expected.
struct ChangeOfLifeSafety {
    std::uint32_t new_state = 0;
    std::uint32_t new_mode = 0;
    std::uint8_t status_flags = 0;
    LifeSafetyOperation operation_expected{0};
};

/// [0] vendor-id, [1] extended-event-type, [2] parameters.
struct Extended {
    std::uint16_t vendor_id = 0;
    std::uint32_t extended_event_type = 0;
    std::vector<std::uint8_t> parameters;
};

/// [0] buffer-property, [1] previous-notification, [2] current-notification.
struct BufferReady {
    BACnetDeviceObjectPropertyReference buffer_property;
    std::uint32_t previous_notification = 0;
    std::uint32_t current_notification = 0;
};

/// [0] exceeding-value, [1] status-flags, [2] exceeded-limit.
struct UnsignedRange {
    std::uint64_t exceeding_value = 0;
    std::uint8_t status_flags = 0;
    std::uint64_t exceeded_limit = 0;
};

/// [0] access-event, [1] status-flags, [2] access-event-tag, [3]
/// access-event-time (date-time time stamp), [4] access-credential, [5]
/// optional authentication factor (encoded, checked before writing).
struct AccessEvent {
    std::uint32_t access_event = 0;
    std::uint8_t status_flags = 0;
    std::uint32_t access_event_tag = 0;
    Date access_event_date;
    Time access_event_time;
    BACnetDeviceObjectReference access_credential;
    std::optional<std::vector<std::uint8_t>> authentication_factor;
};

/// [0] exceeding-value, [1] status-flags, [2] deadband, [3] exceeded-limit.
struct DoubleOutOfRange {
    double exceeding_value = 0;
    std::uint8_t status_flags = 0;
    double deadband = 0;
    double exceeded_limit = 0;
};

/// [0] exceeding-value, [1] status-flags, [2] deadband, [3] exceeded-limit.
struct SignedOutOfRange {
    std::int32_t exceeding_value = 0;
    std::uint8_t status_flags = 0;
    std::uint64_t deadband = 0;
    std::int32_t exceeded_limit = 0;
};

/// [0] exceeding-value, [1] status-flags, [2] deadband, [3] exceeded-limit.
struct UnsignedOutOfRange {
    std::uint64_t exceeding_value = 0;
    std::uint8_t status_flags = 0;
    std::uint64_t deadband = 0;
    std::uint64_t exceeded_limit = 0;
};

/// [0] changed-value, [1] status-flags, [2] alarm-value.
struct ChangeOfCharacterstring {
    std::string changed_value;
    std::uint8_t status_flags = 0;
    std::string alarm_value;
};

/// [0] optional present-value, [1] referenced-flags.
struct ChangeOfStatusFlags {
    std::optional<std::vector<std::uint8_t>> present_value;
    std::uint8_t referenced_flags = 0;
};

/// [0] reliability, [1] status-flags, [2] property-values (an encoded list).
struct ChangeOfReliability {
    Reliability reliability{0};
    std::uint8_t status_flags = 0;
    std::vector<std::uint8_t> property_values;
};

/// [0] new-value, [1] status-flags.
struct ChangeOfDiscreteValue {
    std::vector<std::uint8_t> new_value;
    std::uint8_t status_flags = 0;
};

/// [0] new-state, [1] status-flags, [2] update-time, [3] optional
/// last-state-change, [4] optional initial-timeout, [5] optional
/// expiration-time.
struct ChangeOfTimer {
    std::uint32_t new_state = 0;
    std::uint8_t status_flags = 0;
    DateTime update_time;
    std::optional<std::uint32_t> last_state_change;
    std::optional<std::uint32_t> initial_timeout;
    std::optional<DateTime> expiration_time;
};

}  // namespace notification

/// BACnetNotificationParameters: the kinds in choice order, written inside
/// opening and closing tags of the kind's context tag (0 to 6, 8 to 11, 13
/// to 19, 21, 22).
struct NotificationParameters {
    using Choice = std::variant<notification::ChangeOfBitstring, notification::ChangeOfState,
                                notification::ChangeOfValue, notification::CommandFailure,
                                notification::FloatingLimit, notification::OutOfRange,
                                notification::ComplexEventType, notification::ChangeOfLifeSafety,
                                notification::Extended, notification::BufferReady, notification::UnsignedRange,
                                notification::AccessEvent, notification::DoubleOutOfRange,
                                notification::SignedOutOfRange, notification::UnsignedOutOfRange,
                                notification::ChangeOfCharacterstring, notification::ChangeOfStatusFlags,
                                notification::ChangeOfReliability, notification::ChangeOfDiscreteValue,
                                notification::ChangeOfTimer>;
    Choice choice;

    /// The context tag of the kind held.
    std::uint8_t tag() const noexcept;

    /// Appends only on success: `Encoding` errors for a malformed raw field,
    /// a bad complex-event list or authentication factor; errors of the
    /// object identifier, property state and character string encoders pass.
    [[nodiscard]] static Result<void> encode(const NotificationParameters& parameters, ByteBuffer& buffer);
};

/// Notify types.
inline constexpr std::uint32_t notify_type_alarm = 0;
inline constexpr std::uint32_t notify_type_event = 1;
inline constexpr std::uint32_t notify_type_ack_notification = 2;

/// [0] process, [1] initiating device, [2] event object, [3] time stamp, [4]
/// notification class, [5] priority, [6] event type, [7] optional message,
/// [8] notify type, [9] ack-required, [10] from-state, [11] to-state, [12]
/// optional event values; an ack-notification carries none of 9, 10, 12.
/// Copies are deep.
struct EventNotificationRequest {
    std::uint32_t process_identifier = 0;
    ObjectIdentifier initiating_device_identifier;
    ObjectIdentifier event_object_identifier;
    BACnetTimeStamp time_stamp;
    std::uint32_t notification_class = 0;
    std::uint8_t priority = 0;
    EventType event_type{0};
    std::optional<std::string> message_text;
    std::uint32_t notify_type = notify_type_alarm;
    bool ack_required = false;
    EventState from_state{0};
    EventState to_state{0};
    std::optional<NotificationParameters> event_values;

    /// Appends only on success; the whole output is checked as a tag
    /// sequence ("EventNotification").
    [[nodiscard]] static Result<void> encode(const EventNotificationRequest& request, ByteBuffer& buffer);
};

/// Checks the octets of a BACnetAuthenticationFactor: [0] format-type (fits
/// 32 bits), [1] format-class, [2] value, nothing after.
Result<void> validate_authentication_factor(std::span<const std::uint8_t> octets);

}  // namespace bacnet
