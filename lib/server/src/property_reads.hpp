// A property of an object read as one application type: nothing when the
// object cannot read it or holds another type there. For the device's own
// tasks, which pass over an object whose property is missing or odd.
#pragma once

#include "bacnet/objects/object.hpp"

#include <cstdint>
#include <optional>

namespace bacnet {

inline std::optional<bool> boolean_property(const BACnetObject& object, PropertyIdentifier property) {
    const auto value = object.read_property(property, std::nullopt);
    if (!value) return std::nullopt;
    const auto* boolean = value->as<PropertyValue::Boolean>();
    if (boolean == nullptr) return std::nullopt;
    return boolean->value;
}

inline std::optional<std::uint32_t> enumerated_property(const BACnetObject& object, PropertyIdentifier property) {
    const auto value = object.read_property(property, std::nullopt);
    if (!value) return std::nullopt;
    const auto* enumerated = value->as<PropertyValue::Enumerated>();
    if (enumerated == nullptr) return std::nullopt;
    return enumerated->value;
}

}  // namespace bacnet
