// The two-state object types: Binary Input, Binary Output and Binary Value.
//
// Present_Value is an Enumerated, 0 inactive and 1 active. The Input's value
// comes from the application (or from WriteProperty while out of service);
// the Output and the Value are commanded through a priority array. The Input
// and the Value report a change of state against Alarm_Value; the Output
// reports a command failure, Present_Value differing from Feedback_Value.
#pragma once

#include "bacnet/objects/application_input.hpp"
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

namespace bacnet {

/// OFFNORMAL while the commanded value differs from the feedback.
struct CommandFailureDetector : DetectorState {
    std::optional<EventStateChange> propose(std::uint32_t present_value, std::uint32_t feedback_value,
                                            Reliability reliability);
    std::optional<EventStateChange> tick_proposal(std::uint32_t present_value, std::uint32_t feedback_value,
                                                  Reliability reliability);

    static EventState target(std::uint32_t present_value, std::uint32_t feedback_value) noexcept {
        return present_value != feedback_value ? EventState::OFFNORMAL : EventState::NORMAL;
    }

    friend constexpr bool operator==(const CommandFailureDetector&, const CommandFailureDetector&) noexcept = default;
};

using CommandFailureReporting = IntrinsicReporting<CommandFailureDetector>;

/// What the three types share: the texts, the reliability rules, the
/// reporting block and its slots, and the write rollback.
template <class Detector>
class BinaryObject : public TableObject, public CovReporter, public IntrinsicReporter, public ReliabilityInput {
public:
    using Reporting = IntrinsicReporting<Detector>;

    /// True for the rows that may be written (those writable only while out
    /// of service included).
    bool is_writable_property(PropertyIdentifier property) const override;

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

    Result<void> update_reliability(Reliability reliability) override {
        return service_.update_reliability(reliability);
    }

    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    const Reporting& reporting() const noexcept { return reporting_; }
    const IoServiceState& service() const noexcept { return service_; }

protected:
    BinaryObject(ObjectIdentifier identifier, std::string name, PropertyTable table, TableOptions options);

    /// Change of state, or command failure.
    virtual EventType event_type() const noexcept = 0;
    virtual std::uint32_t present_value() const noexcept = 0;

    bool out_of_service() const override { return service_.out_of_service; }
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

    Reporting reporting_;
    IoServiceState service_;
};

/// Binary Input (object type 3): Present_Value from the application, or
/// written while out of service.
class BinaryInputObject final : public BinaryObject<ChangeOfStateDetector>, public ApplicationInput {
public:
    /// Fails only for an instance above 4194303.
    static Result<BinaryInputObject> create(std::uint32_t instance, std::string name);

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
    explicit BinaryInputObject(ObjectIdentifier identifier, std::string name);

    std::uint32_t present_value_ = 0;
};

/// Binary Value (object type 5): commanded through the priority array.
class BinaryValueObject final : public BinaryObject<ChangeOfStateDetector> {
public:
    /// Fails only for an instance above 4194303.
    static Result<BinaryValueObject> create(std::uint32_t instance, std::string name);

    /// Present_Value, Priority_Array and Relinquish_Default go to the
    /// priority array before the table, which would refuse a Null.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(command_.present_value(), service_.reliability);
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(command_.present_value(), service_.reliability);
    }

    const CommandablePresentValue<BinaryCommand>& command() const noexcept { return command_; }

protected:
    EventType event_type() const noexcept override { return EventType::CHANGE_OF_STATE; }
    std::uint32_t present_value() const noexcept override { return command_.present_value(); }
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    explicit BinaryValueObject(ObjectIdentifier identifier, std::string name);

    CommandablePresentValue<BinaryCommand> command_{0};
};

/// Binary Output (object type 4): commanded through the priority array,
/// with Feedback_Value and command-failure detection (off at creation).
class BinaryOutputObject final : public BinaryObject<CommandFailureDetector> {
public:
    /// Fails only for an instance above 4194303.
    static Result<BinaryOutputObject> create(std::uint32_t instance, std::string name);

    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(command_.present_value(), feedback_value_, service_.reliability);
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(command_.present_value(), feedback_value_, service_.reliability);
    }

    const CommandablePresentValue<BinaryCommand>& command() const noexcept { return command_; }

protected:
    EventType event_type() const noexcept override { return EventType::COMMAND_FAILURE; }
    std::uint32_t present_value() const noexcept override { return command_.present_value(); }
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    explicit BinaryOutputObject(ObjectIdentifier identifier, std::string name);

    CommandablePresentValue<BinaryCommand> command_{0};
    std::uint32_t feedback_value_ = 0;
};

}  // namespace bacnet
