// The Loop, Program, Load Control and Timer objects.
//
// All four are property stores and run no control algorithm: a Loop computes
// no output, a Program has no program, a Load Control sheds nothing and a
// Timer does not count down. Each keeps its properties, answers reads and
// checks and stores the writes its type allows; values change only through
// those writes.
#pragma once

#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reference.hpp"
#include "bacnet/objects/reliability.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace bacnet {

class LoopObject final : public TableObject, public ReliabilityInput {
public:
    static constexpr std::uint32_t default_output_units = 62;

    /// Fails only for an instance above 4194303.
    static Result<LoopObject> create(std::uint32_t instance, std::string name,
                                     std::uint32_t output_units = default_output_units);

    /// Besides the table's rules: the three references, and Out_Of_Service
    /// saving Reliability on the way out of service and putting it back (0
    /// when none was saved) on the way back.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;
    /// Refused while out of service (PROPERTY, WRITE_ACCESS_DENIED); a value
    /// outside the standard and proprietary ranges (PROPERTY, VALUE_OUT_OF_RANGE).
    Result<void> update_reliability(Reliability reliability) override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    LoopObject(ObjectIdentifier identifier, std::string name, std::uint32_t output_units);

    OptionalPropertyReference* reference_slot(PropertyIdentifier property);
    Reliability reliability() const;

    OptionalPropertyReference controlled_variable_reference_;
    OptionalPropertyReference manipulated_variable_reference_;
    OptionalPropertyReference setpoint_reference_;
    /// Reliability as it was when the Loop went out of service.
    std::optional<Reliability> saved_reliability_;
};

class ProgramObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<ProgramObject> create(std::uint32_t instance, std::string name);

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    ProgramObject(ObjectIdentifier identifier, std::string name);
};

class LoadControlObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<LoadControlObject> create(std::uint32_t instance, std::string name);

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    LoadControlObject(ObjectIdentifier identifier, std::string name);
};

class TimerObject final : public TableObject {
public:
    /// Timer_State: idle, running or expired.
    static constexpr std::uint32_t idle = 0;
    static constexpr std::uint32_t running = 1;
    static constexpr std::uint32_t expired = 2;

    /// Fails only for an instance above 4194303.
    static Result<TimerObject> create(std::uint32_t instance, std::string name);

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;
    /// Present_Value becomes the timer state; Timer_Running holds exactly
    /// while it is running.
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    TimerObject(ObjectIdentifier identifier, std::string name);

    std::uint32_t timer_state_ = idle;
};

}  // namespace bacnet
