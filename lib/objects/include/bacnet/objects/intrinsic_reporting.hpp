// The intrinsic-reporting block of the I/O object types: a detector, the
// event history and the settings around them, with the reads, writes,
// commits and acknowledgements of their properties, written once.
//
// A type file holds an `IntrinsicReporting<Detector>`, places the rows of
// `intrinsic_rows` it has in its table (they are computed rows), answers
// them from `read_computed` and `write_computed` through `read_property` and
// `write_property`, and forwards the functions of IntrinsicReporter:
//
//     std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
//         return reporting_.evaluate(reliability_, present_value_);
//     }
//     EventCommitResult commit_event_transition(EventTransitionCommit record) override {
//         return reporting_.commit(std::move(record), reliability_);
//     }
#pragma once

#include "bacnet/objects/event_detection.hpp"
#include "bacnet/objects/event_history.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace intrinsic_rows {
using Kind = PropertyValue::Kind;
inline constexpr std::uint8_t group = PropertyMetadata::intrinsic_reporting;

inline constexpr PropertySpec row(PropertyIdentifier property, Kind kind, std::uint8_t access,
                                  PropertyShape shape = PropertyShape::Scalar) {
    return {property, kind, access, shape, PropertyMetadata::optional, group, PropertySpec::computed};
}

inline constexpr PropertySpec event_state{PropertyIdentifier::EVENT_STATE,
                                          Kind::Enumerated,
                                          PropertyMetadata::read_only,
                                          PropertyShape::Scalar,
                                          PropertyMetadata::required,
                                          PropertyMetadata::no_group,
                                          PropertySpec::computed};
inline constexpr PropertySpec event_detection_enable =
    row(PropertyIdentifier::EVENT_DETECTION_ENABLE, Kind::Boolean, PropertyMetadata::writable);
inline constexpr PropertySpec event_enable =
    row(PropertyIdentifier::EVENT_ENABLE, Kind::BitString, PropertyMetadata::writable);
inline constexpr PropertySpec time_delay = row(PropertyIdentifier::TIME_DELAY, Kind::Unsigned, PropertyMetadata::writable);
inline constexpr PropertySpec time_delay_normal =
    row(PropertyIdentifier::TIME_DELAY_NORMAL, Kind::Unsigned, PropertyMetadata::writable);
inline constexpr PropertySpec notify_type =
    row(PropertyIdentifier::NOTIFY_TYPE, Kind::Enumerated, PropertyMetadata::writable);
inline constexpr PropertySpec notification_class =
    row(PropertyIdentifier::NOTIFICATION_CLASS, Kind::Unsigned, PropertyMetadata::writable);
inline constexpr PropertySpec acked_transitions =
    row(PropertyIdentifier::ACKED_TRANSITIONS, Kind::BitString, PropertyMetadata::read_only);
inline constexpr PropertySpec event_time_stamps = row(PropertyIdentifier::EVENT_TIME_STAMPS, Kind::ApplicationData,
                                                      PropertyMetadata::read_only, PropertyShape::Array);
inline constexpr PropertySpec event_message_texts = row(PropertyIdentifier::EVENT_MESSAGE_TEXTS,
                                                        Kind::CharacterString, PropertyMetadata::read_only,
                                                        PropertyShape::Array);
// The out-of-range limits.
inline constexpr PropertySpec high_limit = row(PropertyIdentifier::HIGH_LIMIT, Kind::Real, PropertyMetadata::writable);
inline constexpr PropertySpec low_limit = row(PropertyIdentifier::LOW_LIMIT, Kind::Real, PropertyMetadata::writable);
inline constexpr PropertySpec deadband = row(PropertyIdentifier::DEADBAND, Kind::Real, PropertyMetadata::writable);
inline constexpr PropertySpec limit_enable =
    row(PropertyIdentifier::LIMIT_ENABLE, Kind::BitString, PropertyMetadata::writable);
}  // namespace intrinsic_rows

/// The settings and records around a detector.
struct EventReporting {
    std::uint32_t notification_class = 0;
    /// 0 alarm, 1 event, 2 acknowledgement notification.
    std::uint32_t notify_type = 0;
    std::uint8_t acked_transitions = all_transition_bits;
    bool event_detection_enable = true;
    EventHistory history;

    friend bool operator==(const EventReporting&, const EventReporting&) = default;
};

/// Reads of the rows every detector has: Event_State, Event_Detection_Enable,
/// Event_Enable, Notify_Type, Notification_Class, Time_Delay,
/// Time_Delay_Normal, Acked_Transitions, Event_Time_Stamps and
/// Event_Message_Texts; absent for any other property.
std::optional<Result<PropertyValue>> read_event_reporting_property(const DetectorState& detector,
                                                                   const EventReporting& reporting,
                                                                   PropertyIdentifier property,
                                                                   std::optional<std::uint32_t> index);
/// Writes of the same rows (the read-only ones refused with
/// WRITE_ACCESS_DENIED); a refused write changes nothing.
std::optional<Result<void>> write_event_reporting_property(DetectorState& detector, EventReporting& reporting,
                                                           PropertyIdentifier property, const PropertyValue& value);

/// High_Limit, Low_Limit, Deadband and Limit_Enable.
std::optional<Result<PropertyValue>> read_detector_property(const OutOfRangeDetector& detector,
                                                            PropertyIdentifier property);
std::optional<Result<void>> write_detector_property(OutOfRangeDetector& detector, PropertyIdentifier property,
                                                    const PropertyValue& value);
/// Detectors without rows of their own.
inline std::optional<Result<PropertyValue>> read_detector_property(const DetectorState&, PropertyIdentifier) {
    return std::nullopt;
}
inline std::optional<Result<void>> write_detector_property(DetectorState&, PropertyIdentifier, const PropertyValue&) {
    return std::nullopt;
}

/// Commits `record` into the detector's event state, the acknowledgement
/// bits and the history, then disarms the detector and records the fault
/// as of `reliability`. All or nothing.
EventCommitResult commit_event_transition(DetectorState& detector, EventReporting& reporting,
                                          EventTransitionCommit record, Reliability reliability);

/// Event_Detection_Enable written false: Event_State NORMAL, every
/// transition acknowledged, detection cleared, the history reset.
void disable_event_detection(DetectorState& detector, EventReporting& reporting);

/// A detector with its reporting block; `Detector` derives from
/// `DetectorState` and has `propose` and `tick_proposal`.
template <class Detector>
struct IntrinsicReporting {
    static_assert(std::is_base_of_v<DetectorState, Detector>);

    Detector detector;
    EventReporting reporting;

    EventState event_state() const noexcept { return detector.event_state; }
    /// Status_Flags' in-alarm bit.
    bool in_alarm() const noexcept { return detector.event_state != EventState::NORMAL; }

    /// evaluate_intrinsic_reporting: the detector's proposal while event detection is enabled.
    template <class... Inputs>
    std::optional<EventStateChange> evaluate(Inputs&&... inputs) {
        if (!reporting.event_detection_enable) return std::nullopt;
        return detector.propose(std::forward<Inputs>(inputs)...);
    }
    /// tick_intrinsic_reporting: the detector's tick while event detection is enabled.
    template <class... Inputs>
    std::optional<EventStateChange> tick(Inputs&&... inputs) {
        if (!reporting.event_detection_enable) return std::nullopt;
        return detector.tick_proposal(std::forward<Inputs>(inputs)...);
    }
    /// commit_event_transition.
    EventCommitResult commit(EventTransitionCommit record, Reliability reliability) {
        return commit_event_transition(detector, reporting, std::move(record), reliability);
    }
    /// acknowledge; (OBJECT, NO_ALARM_CONFIGURED) while event detection
    /// is disabled.
    Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state, const BACnetTimeStamp& timestamp) {
        if (!reporting.event_detection_enable) return fail(object_error(ErrorCode::NO_ALARM_CONFIGURED));
        return reporting.history.acknowledge_correlated_detailed(reporting.acked_transitions, acknowledged_state,
                                                                 timestamp);
    }
    /// ORs the three transition bits into Acked_Transitions.
    void acknowledge_alarm(std::uint8_t acknowledged_transitions) noexcept {
        reporting.acked_transitions |= static_cast<std::uint8_t>(acknowledged_transitions & all_transition_bits);
    }
    /// enrollment_summary for an object reporting `event_type`.
    EnrollmentSummaryCapability enrollment_summary(EventType event_type) const noexcept {
        return {event_type, reporting.history.last_transition};
    }

    /// The intrinsic-reporting rows, the detector's own included; absent for
    /// any other property.
    std::optional<Result<PropertyValue>> read_property(PropertyIdentifier property,
                                                       std::optional<std::uint32_t> index) const {
        if (auto answer = read_event_reporting_property(detector, reporting, property, index)) return answer;
        return read_detector_property(detector, property);
    }
    std::optional<Result<void>> write_property(PropertyIdentifier property, const PropertyValue& value) {
        if (auto answer = write_event_reporting_property(detector, reporting, property, value)) return answer;
        return write_detector_property(detector, property, value);
    }

    friend bool operator==(const IntrinsicReporting&, const IntrinsicReporting&) = default;
};

using OutOfRangeReporting = IntrinsicReporting<OutOfRangeDetector>;
using ChangeOfStateReporting = IntrinsicReporting<ChangeOfStateDetector>;

}  // namespace bacnet
