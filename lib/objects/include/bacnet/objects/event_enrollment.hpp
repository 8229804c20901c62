// The Event Enrollment and Alert Enrollment objects.
//
// An Event Enrollment holds the configuration and the event-reporting state
// of one algorithmic enrollment: which property of which object it watches,
// its event and fault parameters, its notification class, its Event_State,
// Acked_Transitions and event history. It evaluates nothing itself: the
// enrollment evaluation reads the monitored property, runs the algorithms
// and commits the outcome through the operations below, parking its working
// state (`EventEnrollmentEvalState`) and what it last watched (the
// evaluation source) in the object between two passes.
//
// An Alert Enrollment is a smaller store: Present_Value names the object on
// whose behalf alerts are reported, and Event_State and Acked_Transitions
// are set through the internal operations.
#pragma once

#include "bacnet/encoding/event_parameters.hpp"
#include "bacnet/encoding/fault_parameters.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/objects/evaluated_enrollment.hpp"
#include "bacnet/objects/event_history.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace bacnet {

/// What a write of Event_Parameters, Event_Detection_Enable,
/// Time_Delay_Normal or Fault_Parameters can change.
struct EventEnrollmentWriteRollback final : WritePropertyRollbackOf<EventEnrollmentWriteRollback> {
    PropertyIdentifier property;
    BACnetEventParameter event_parameters;
    std::optional<FaultParameters> fault_parameters;
    std::optional<std::uint32_t> time_delay_normal;
    bool event_detection_enable = true;
    EventState event_state;
    std::uint8_t acked_transitions = all_transition_bits;
    EventHistory history;
    EventEnrollmentEvalState eval_state;
    std::optional<EnrollmentEvalSource> eval_source;
};

class EventEnrollmentObject final : public TableObject, public EventReporter, public EvaluatedEnrollment {
public:
    /// Fails only for an instance above 4194303.
    static Result<EventEnrollmentObject> create(std::uint32_t instance, std::string name, EventType event_type);

    /// The write priority is not used.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    /// The rows with write access.
    bool is_writable_property(PropertyIdentifier property) const override;

    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    /// Absent unless the enrollment is reportable.
    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override;
    /// All or nothing over Event_State, Acked_Transitions and the history.
    EventCommitResult commit_event_transition(EventTransitionCommit record) override;
    /// The transition, when there is one, first; then Reliability, all or nothing.
    EventCommitResult commit_event_enrollment_reliability(EventReliabilityCommit record) override;

    /// Sets the given flags of Acked_Transitions; (OBJECT, NO_ALARM_CONFIGURED)
    /// while event detection is disabled.
    Result<void> acknowledge_alarm(std::uint8_t acknowledged_transitions);
    Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state, const BACnetTimeStamp& timestamp) override;

    /// NORMAL always; any other state only while event detection is enabled,
    /// else (PROPERTY, WRITE_ACCESS_DENIED). The same guard holds for the
    /// evaluation state and source and for Acked_Transitions below.
    Result<void> set_event_state_internal(EventState state);
    EventEnrollmentEvalState enrollment_eval_state() const override { return eval_state_; }
    Result<void> set_enrollment_eval_state(std::optional<EventEnrollmentEvalState> state) override;
    std::optional<EnrollmentEvalSource> enrollment_eval_source() const override { return eval_source_; }
    Result<void> set_enrollment_eval_source(std::optional<EnrollmentEvalSource> source) override;
    /// Sets the given flags.
    Result<void> set_acked_transitions_internal(std::uint8_t acked_transitions);
    /// Sets (`set`) or clears the given flags.
    Result<void> set_acked_transitions_internal(std::uint8_t transitions, bool set);

    /// The host's setting of Object_Property_Reference; nothing over the
    /// network writes it.
    void set_object_property_reference(std::optional<BACnetDeviceObjectPropertyReference> reference) {
        object_property_reference_ = std::move(reference);
    }
    const std::optional<BACnetDeviceObjectPropertyReference>& object_property_reference() const noexcept {
        return object_property_reference_;
    }
    const BACnetEventParameter& event_parameters() const noexcept { return event_parameters_; }
    const std::optional<FaultParameters>& fault_parameters() const noexcept { return fault_parameters_; }
    EventState event_state() const noexcept { return event_state_; }
    std::uint8_t acked_transitions() const noexcept { return acked_transitions_; }
    const EventHistory& event_history() const noexcept { return history_; }

    /// Object_Property_Reference present and, for extended or opaque event
    /// parameters (other than octets of unknown meaning), status-flags or
    /// out-of-range fault parameters.
    bool is_reportable() const;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    EventEnrollmentObject(ObjectIdentifier identifier, std::string name, EventType event_type);

    Result<void> write_event_parameters(const PropertyValue& value);
    Result<void> write_fault_parameters(const PropertyValue& value);
    Result<void> require_detection_enabled() const;

    EventType event_type_;
    BACnetEventParameter event_parameters_;
    std::optional<FaultParameters> fault_parameters_;
    std::optional<BACnetDeviceObjectPropertyReference> object_property_reference_;
    /// The value written to Time_Delay_Normal, when one was.
    std::optional<std::uint32_t> time_delay_normal_;
    EventState event_state_ = EventState::NORMAL;
    std::uint8_t event_enable_ = all_transition_bits;
    std::uint8_t acked_transitions_ = all_transition_bits;
    bool event_detection_enable_ = true;
    Reliability reliability_ = Reliability::NO_FAULT_DETECTED;
    EventHistory history_;
    EventEnrollmentEvalState eval_state_;
    std::optional<EnrollmentEvalSource> eval_source_;
};

/// What a write of an Alert Enrollment's Event_Detection_Enable can change.
struct AlertEnrollmentWriteRollback final : WritePropertyRollbackOf<AlertEnrollmentWriteRollback> {
    bool event_detection_enable = true;
    EventState event_state;
    std::uint8_t acked_transitions = all_transition_bits;
    EventHistory history;
};

class AlertEnrollmentObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<AlertEnrollmentObject> create(std::uint32_t instance, std::string name,
                                                ObjectIdentifier initial_source);

    bool is_writable_property(PropertyIdentifier property) const override;
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    /// NORMAL always; any other state only while event detection is enabled,
    /// else (PROPERTY, WRITE_ACCESS_DENIED).
    Result<void> set_event_state_internal(EventState state);
    /// Sets the given flags.
    Result<void> set_acked_transitions_internal(std::uint8_t acked_transitions);
    /// Sets (`set`) or clears the given flags while event detection is
    /// enabled; TO_NORMAL is set again after every change.
    Result<void> set_acked_transitions_internal(std::uint8_t transitions, bool set);

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    AlertEnrollmentObject(ObjectIdentifier identifier, std::string name, ObjectIdentifier initial_source);

    EventState event_state_ = EventState::NORMAL;
    std::uint8_t event_enable_ = all_transition_bits;
    std::uint8_t acked_transitions_ = all_transition_bits;
    bool event_detection_enable_ = true;
    EventHistory history_;
};

}  // namespace bacnet
