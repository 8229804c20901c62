// The Accumulator and Pulse Converter objects.
//
// Both are property stores: no pulse input is counted and no conversion
// runs, so their measured values change only through the writes their
// tables allow. The write priority is not used by either. Both report
// changes of value.
#pragma once

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reference.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace bacnet {

/// Present_Value counts up to Max_Pres_Value (unsigned 64-bit). Every
/// property but Description, Out_Of_Service, Max_Pres_Value,
/// Limit_Monitoring_Interval and Pulse_Rate is read-only, Present_Value and
/// Object_Name included; `is_writable_property` keeps the interface default.
class AccumulatorObject final : public TableObject, public CovReporter {
public:
    /// Fails only for an instance above 4194303.
    static Result<AccumulatorObject> create(std::uint32_t instance, std::string name,
                                            std::uint32_t units = default_engineering_units);

    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    AccumulatorObject(ObjectIdentifier identifier, std::string name, std::uint32_t units);

    bool overridden_ = false;  // nothing sets it
};

/// Present_Value (a Real) is written over the network only while out of
/// service; Scale_Factor and Adjust_Value are stored only, they do not move
/// Present_Value.
class PulseConverterObject final : public TableObject, public CovReporter {
public:
    /// Fails only for an instance above 4194303.
    static Result<PulseConverterObject> create(std::uint32_t instance, std::string name,
                                               std::uint32_t units = default_engineering_units);

    const OptionalPropertyReference& input_reference() const noexcept { return input_reference_; }

    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;
    /// COV_Increment.
    std::optional<float> cov_increment() const override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    PulseConverterObject(ObjectIdentifier identifier, std::string name, std::uint32_t units);

    OptionalPropertyReference input_reference_;
    bool overridden_ = false;  // nothing sets it
};

}  // namespace bacnet
