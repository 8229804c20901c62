// The multi-state object types: Multi-state Input, Output and Value.
//
// Present_Value is a state number from 1 to Number_Of_States, carried as an
// Unsigned, and each state has a text (State_Text). The Input's value comes
// from the application (or from WriteProperty while out of service); the
// Output and the Value are commanded through a priority array whose range
// follows the number of states. The Input and the Value report a change of
// state against Alarm_Values; the Output reports a command failure,
// Present_Value differing from Feedback_Value, as the Binary Output does.
//
// Each type runs a reliability evaluation of its own: a state outside the
// range is MULTI_STATE_OUT_OF_RANGE, a configured value outside it (a
// command, Relinquish_Default, the Value's Alarm_Values, the Output's
// Feedback_Value) is CONFIGURATION_ERROR. The evaluation remembers whether it
// set the current Reliability, so that it clears only its own fault.
#pragma once

#include "bacnet/objects/application_input.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/commandable.hpp"
#include "bacnet/objects/event_detection.hpp"
#include "bacnet/objects/intrinsic_reporting.hpp"
#include "bacnet/objects/io_common.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reliability.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet {

/// The most states an object takes: it makes one state text per state at
/// once, and far more states than any device shows would only exhaust
/// memory.
inline constexpr std::uint32_t max_number_of_states = 65535;

/// 1 to `max_number_of_states` states: zero is the `OutOfRange` error
/// "number_of_states must be at least 1", more the `OutOfRange` error
/// "number_of_states must be at most 65535, not {n}".
Result<void> check_number_of_states(std::uint32_t number_of_states);

/// The most Alarm_Values a write may hold.
inline constexpr std::size_t max_alarm_values = 1024;

/// An Alarm_Values write as the new list, in the given order, duplicates
/// kept and not checked against the number of states. Refused, in this
/// order: an array index (PROPERTY_IS_NOT_AN_ARRAY), not a List
/// (INVALID_DATA_TYPE), more than `max_alarm_values` elements
/// (RESOURCES, NO_SPACE_TO_WRITE_PROPERTY), then the first element that is
/// not an Unsigned (INVALID_DATA_TYPE) or is above 32 bits
/// (VALUE_OUT_OF_RANGE).
Result<std::vector<std::uint32_t>> decode_alarm_values_write(std::optional<std::uint32_t> index,
                                                             const PropertyValue& value);

/// Multi-state commands: Unsigned state numbers 1 to `number_of_states`.
struct StateCommand {
    using Value = std::uint32_t;
    std::uint32_t number_of_states = 1;

    bool holds(std::uint64_t state) const noexcept { return state >= 1 && state <= number_of_states; }
    Result<Value> accept(const PropertyValue& value) const {
        const auto* state = value.as<PropertyValue::Unsigned>();
        if (state == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        if (!holds(state->value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        return static_cast<Value>(state->value);
    }
    PropertyValue value_of(Value value) const { return PropertyValue::Unsigned{value}; }

    friend constexpr bool operator==(const StateCommand&, const StateCommand&) noexcept = default;
};

/// What the three types share: the number of states and their texts, the
/// reliability rules and their evaluation, the reporting block and its
/// slots, and the write rollback.
template <class Detector>
class MultiStateObject : public TableObject,
                         public CovReporter,
                         public IntrinsicReporter,
                         public ReliabilityEvaluated,
                         public ReliabilityInput {
public:
    using Reporting = IntrinsicReporting<Detector>;

    /// True for the properties a write may change (those writable only while
    /// out of service included); advisory, `write_property` decides.
    bool is_writable_property(PropertyIdentifier property) const override;

    /// State_Text and Alarm_Values go to the type before the table: the
    /// first needs an index, the second is decoded whole.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override {
        return reporting_.enrollment_summary(event_type());
    }
    EventCommitResult commit_event_transition(EventTransitionCommit record) override {
        return reporting_.commit(std::move(record), service_.reliability);
    }
    Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state,
                                             const BACnetTimeStamp& timestamp) override {
        return reporting_.acknowledge(acknowledged_state, timestamp);
    }

    bool reliability_evaluation_inhibited() const override { return service_.reliability_evaluation_inhibit; }
    /// Runs the reliability evaluation.
    Result<std::optional<ReliabilityChange>> evaluate_reliability() override { return recompute_reliability(); }
    /// A Reliability set from outside; the evaluation no longer owns it.
    Result<void> update_reliability(Reliability reliability) override;

    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    std::uint32_t number_of_states() const noexcept { return number_of_states_; }
    const std::vector<std::string>& state_texts() const noexcept { return state_texts_; }
    const Reporting& reporting() const noexcept { return reporting_; }
    const IoServiceState& service() const noexcept { return service_; }
    ReliabilityEvaluator reliability_evaluator() const noexcept { return evaluator_; }

protected:
    MultiStateObject(ObjectIdentifier identifier, std::string name, std::uint32_t number_of_states,
                     PropertyTable table);

    /// Change of state, or command failure.
    virtual EventType event_type() const noexcept = 0;
    virtual std::uint32_t present_value() const noexcept = 0;
    /// Whether every configured value lies within the states; the Input
    /// configures none.
    virtual bool configuration_sound() const noexcept { return true; }

    /// The reliability evaluation: nothing while out of service or
    /// inhibited; CONFIGURATION_ERROR for an unsound configuration,
    /// MULTI_STATE_OUT_OF_RANGE for a Present_Value outside the states, and
    /// NO_FAULT_DETECTED again once the fault it set is gone. A fault it did
    /// not set is left in place.
    std::optional<ReliabilityChange> recompute_reliability();
    bool holds_state(std::uint64_t state) const noexcept;
    /// Restores the evaluator with a reliability token, refusing one that
    /// lacks it (made by another family).
    IntrinsicRollbackHooks rollback_hooks();

    bool out_of_service() const override { return service_.out_of_service; }
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

    /// Alarm_Values written (Input and Value); the Value evaluates after it.
    virtual Result<void> write_alarm_values(ArrayIndex index, const PropertyValue& value);

    Reporting reporting_;
    IoServiceState service_;
    ReliabilityEvaluator evaluator_ = ReliabilityEvaluator::NotOwned;

private:
    Result<void> write_state_text(ArrayIndex index, const PropertyValue& value, Priority priority);
    std::optional<ReliabilityChange> own_fault(ReliabilityEvaluator evaluator, Reliability fault);

    std::uint32_t number_of_states_;
    std::vector<std::string> state_texts_;
};

/// The commandable types' shared part: the priority array over the states,
/// Present_Value recalculated and the reliability evaluated after each
/// command, and the command rollback.
template <class Detector>
class CommandableMultiStateObject : public MultiStateObject<Detector> {
public:
    using typename BACnetObject::ArrayIndex;
    using typename BACnetObject::Priority;

    /// Present_Value, Priority_Array and Relinquish_Default go to the
    /// priority array before the table, which would refuse a Null.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    const CommandablePresentValue<StateCommand>& command() const noexcept { return command_; }

protected:
    CommandableMultiStateObject(ObjectIdentifier identifier, std::string name, std::uint32_t number_of_states,
                                PropertyTable table);

    std::uint32_t present_value() const noexcept override { return command_.present_value(); }
    /// Every occupied slot and Relinquish_Default within the states.
    bool commands_sound() const noexcept;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

    CommandablePresentValue<StateCommand> command_;
};

/// Multi-state Input (object type 13): Present_Value from the application,
/// or written while out of service.
class MultiStateInputObject final : public MultiStateObject<ChangeOfStateDetector>, public ApplicationInput {
public:
    /// Fails for an instance above 4194303 and for zero states.
    static Result<MultiStateInputObject> create(std::uint32_t instance, std::string name,
                                                std::uint32_t number_of_states);

    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(present_value_, service_.reliability);
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(present_value_, service_.reliability);
    }
    /// The application's input; refused while out of service, so that a
    /// simulated value is kept.
    Result<void> update_present_value(PropertyValue value) override;

protected:
    EventType event_type() const noexcept override { return EventType::CHANGE_OF_STATE; }
    std::uint32_t present_value() const noexcept override { return present_value_; }
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    MultiStateInputObject(ObjectIdentifier identifier, std::string name, std::uint32_t number_of_states);

    std::uint32_t present_value_ = 1;
};

/// Multi-state Value (object type 19): commanded through the priority array.
class MultiStateValueObject final : public CommandableMultiStateObject<ChangeOfStateDetector> {
public:
    /// Fails for an instance above 4194303 and for zero states.
    static Result<MultiStateValueObject> create(std::uint32_t instance, std::string name,
                                                std::uint32_t number_of_states);

    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(command_.present_value(), service_.reliability);
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(command_.present_value(), service_.reliability);
    }

protected:
    EventType event_type() const noexcept override { return EventType::CHANGE_OF_STATE; }
    /// The commands and every alarm value within the states.
    bool configuration_sound() const noexcept override;
    Result<void> write_alarm_values(ArrayIndex index, const PropertyValue& value) override;

private:
    MultiStateValueObject(ObjectIdentifier identifier, std::string name, std::uint32_t number_of_states);
};

/// Multi-state Output (object type 14): commanded through the priority array,
/// with Feedback_Value and command-failure detection (off at creation).
class MultiStateOutputObject final : public CommandableMultiStateObject<CommandFailureDetector> {
public:
    /// Fails for an instance above 4194303 and for zero states.
    static Result<MultiStateOutputObject> create(std::uint32_t instance, std::string name,
                                                 std::uint32_t number_of_states);

    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(command_.present_value(), feedback_value_, service_.reliability);
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(command_.present_value(), feedback_value_, service_.reliability);
    }

    std::uint32_t feedback_value() const noexcept { return feedback_value_; }

protected:
    EventType event_type() const noexcept override { return EventType::COMMAND_FAILURE; }
    /// The commands and Feedback_Value within the states.
    bool configuration_sound() const noexcept override;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    MultiStateOutputObject(ObjectIdentifier identifier, std::string name, std::uint32_t number_of_states);

    std::uint32_t feedback_value_ = 1;
};

}  // namespace bacnet
