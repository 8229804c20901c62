// The object-property references that objects store and expose.
#pragma once

#include "bacnet/encoding/references.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// An object's reference to another object's property; absent is none.
using OptionalPropertyReference = std::optional<BACnetObjectPropertyReference>;

/// Null without a reference; otherwise a List of the ObjectIdentifier, the
/// Enumerated property and, when one is stored, the Unsigned index.
PropertyValue reference_read_value(const OptionalPropertyReference& reference);

/// The instance of an object identifier that names no object: an
/// unconfigured reference holds it.
inline constexpr std::uint32_t unconfigured_instance = 4194303;

/// The reference in its encoding (a BACnetObjectPropertyReference as
/// ApplicationData); absent gives the unconfigured reference, an object of
/// `type` with instance 4194303 and its Present_Value.
PropertyValue object_property_reference_value(const OptionalPropertyReference& reference, ObjectType type);

/// The same for a BACnetDeviceObjectPropertyReference.
PropertyValue device_object_property_reference_value(const std::optional<BACnetDeviceObjectPropertyReference>& reference,
                                                     ObjectType type);

/// A BACnetSetpointReference in its encoding: the reference inside [0], or
/// nothing at all when there is none.
PropertyValue setpoint_reference_value(const OptionalPropertyReference& reference);

/// A device object property reference as a List: the ObjectIdentifier, the
/// Unsigned property, the Unsigned index or Null, the device or Null.
PropertyValue device_reference_read_value(const BACnetDeviceObjectPropertyReference& reference);

/// A written reference: Null clears it; a List of identifier, property and
/// optional index; or its encoding as ApplicationData (one element, or a List
/// of elements joined in order). `accept_setpoint` also takes a setpoint
/// reference's encoding. The unconfigured reference (instance 4194303), as a
/// reference is served while none is set, sets none.
Result<OptionalPropertyReference> decode_reference_write(const PropertyValue& value, bool accept_setpoint);

/// The whole of `octets` as an object property reference or, when
/// `accept_setpoint`, as a setpoint reference.
Result<OptionalPropertyReference> decode_framed(std::span<const std::uint8_t> octets, bool accept_setpoint);

}  // namespace bacnet
