// The Averaging object.
//
// A property store: no sampling runs, so Present_Value, the extremes, the
// average and the sample counts keep their initial values, and only
// Description, Out_Of_Service, Object_Property_Reference and the window
// (stored only) are written.
// The write priority is not used.
#pragma once

#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reference.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace bacnet {

class AveragingObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<AveragingObject> create(std::uint32_t instance, std::string name);

    const std::optional<BACnetDeviceObjectPropertyReference>& object_property_reference() const noexcept {
        return object_property_reference_;
    }

    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    AveragingObject(ObjectIdentifier identifier, std::string name);

    std::optional<BACnetDeviceObjectPropertyReference> object_property_reference_;
    // Minimum_Value and Maximum_Value read as 0.0 while Valid_Samples is 0.
    float minimum_value_ = std::numeric_limits<float>::max();
    float maximum_value_ = std::numeric_limits<float>::lowest();
};

}  // namespace bacnet
