// The analog object types: Analog Input, Analog Output and Analog Value.
//
// Present_Value is a 32-bit Real in engineering units. The Input's value
// comes from the application (or from WriteProperty while out of service);
// the Output and the Value are commanded through a priority array. All three
// report out-of-range against High_Limit and Low_Limit; the Input and the
// Value may also carry fault limits that set Reliability to OVER_RANGE or
// UNDER_RANGE.
#pragma once

#include "bacnet/objects/application_input.hpp"
#include "bacnet/objects/commandable.hpp"
#include "bacnet/objects/intrinsic_reporting.hpp"
#include "bacnet/objects/io_common.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reliability.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bacnet {

/// Units of a newly registered analog object: no units.
inline constexpr std::uint32_t default_engineering_units = 62;

/// Fault_Low_Limit and Fault_High_Limit.
struct FaultLimits {
    float low = 0.0f;
    float high = 0.0f;
    friend constexpr bool operator==(const FaultLimits&, const FaultLimits&) noexcept = default;
};

/// What the three types share; each type differs in its table, in whether
/// it is commanded and in whether it has fault limits.
class AnalogObject : public TableObject,
                     public CovReporter,
                     public IntrinsicReporter,
                     public ReliabilityEvaluated,
                     public ReliabilityInput {
public:
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    /// The rows that may be written, those writable only out of service included.
    bool is_writable_property(PropertyIdentifier property) const override;
    std::optional<float> cov_increment() const override { return cov_increment_; }

    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override {
        return reporting_.enrollment_summary(EventType::OUT_OF_RANGE);
    }
    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        return reporting_.evaluate(service_.reliability, present_value());
    }
    std::optional<EventStateChange> tick_intrinsic_reporting() override {
        return reporting_.tick(service_.reliability, present_value());
    }
    EventCommitResult commit_event_transition(EventTransitionCommit record) override {
        return reporting_.commit(std::move(record), service_.reliability);
    }
    /// ORs the three transition bits into Acked_Transitions.
    Result<void> acknowledge_alarm(std::uint8_t acknowledged_transitions) {
        reporting_.acknowledge_alarm(acknowledged_transitions);
        return {};
    }
    Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state,
                                             const BACnetTimeStamp& timestamp) override {
        return reporting_.acknowledge(acknowledged_state, timestamp);
    }

    bool reliability_evaluation_inhibited() const override { return service_.reliability_evaluation_inhibit; }
    /// Refused while out of service or inhibited; clears the fault-limit latch.
    Result<void> update_reliability(Reliability reliability) override;
    /// Reliability from the fault limits (Input and Value); no change for
    /// an object without them, out of service or inhibited.
    Result<std::optional<ReliabilityChange>> evaluate_reliability() override;

    /// Tokens for Out_Of_Service, Reliability, Reliability_Evaluation_Inhibit,
    /// Time_Delay_Normal and Event_Detection_Enable only.
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    /// The value in force.
    float present_value() const noexcept { return command_ ? command_->present_value() : present_value_; }
    const IoServiceState& service() const noexcept { return service_; }
    const OutOfRangeReporting& reporting() const noexcept { return reporting_; }
    const std::optional<FaultLimits>& fault_limits() const noexcept { return fault_limits_; }
    FaultLimitLatch fault_limit_latch() const noexcept { return latch_; }

    // Configuration the host may set; nothing over the network writes these.
    /// Input and Value only: configured limits add Fault_High_Limit and
    /// Fault_Low_Limit and turn the reliability evaluation on.
    void set_fault_limits(std::optional<FaultLimits> limits);
    void set_min_pres_value(std::optional<float> value) { min_pres_value_ = value; }
    void set_max_pres_value(std::optional<float> value) { max_pres_value_ = value; }

protected:
    AnalogObject(ObjectIdentifier identifier, std::string name, std::uint32_t units, PropertyTable table,
                 bool commandable, bool has_fault_limits);

    bool out_of_service() const override { return service_.out_of_service; }
    bool computed_present(const PropertySpec& spec) const override;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

    /// Present_Value of the Input.
    float present_value_ = 0.0f;

private:
    bool has_fault_limits_;
    std::optional<CommandablePresentValue<RealCommand>> command_;
    IoServiceState service_;
    OutOfRangeReporting reporting_;
    float cov_increment_ = 0.0f;
    std::optional<FaultLimits> fault_limits_;
    FaultLimitLatch latch_ = FaultLimitLatch::None;
    std::optional<float> min_pres_value_;
    std::optional<float> max_pres_value_;
};

class AnalogInputObject final : public AnalogObject, public ApplicationInput {
public:
    /// Fails only for an instance above 4194303.
    static Result<AnalogInputObject> create(std::uint32_t instance, std::string name,
                                            std::uint32_t units = default_engineering_units,
                                            float present_value = 0.0f);

    /// The host's sensor update: refused while out of service (a simulated
    /// value stays); a finite Real.
    Result<void> update_present_value(PropertyValue value) override;

private:
    AnalogInputObject(ObjectIdentifier identifier, std::string name, std::uint32_t units);
};

class AnalogOutputObject final : public AnalogObject {
public:
    static Result<AnalogOutputObject> create(std::uint32_t instance, std::string name,
                                             std::uint32_t units = default_engineering_units);


private:
    AnalogOutputObject(ObjectIdentifier identifier, std::string name, std::uint32_t units);
};

class AnalogValueObject final : public AnalogObject {
public:
    static Result<AnalogValueObject> create(std::uint32_t instance, std::string name,
                                            std::uint32_t units = default_engineering_units);

private:
    AnalogValueObject(ObjectIdentifier identifier, std::string name, std::uint32_t units);
};

}  // namespace bacnet
