// Constructed values that point at objects, properties and devices.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bacnet {

/// [0] object, [1] property, [2] optional array index, [3] optional device.
struct BACnetDeviceObjectPropertyReference {
    ObjectIdentifier object_identifier;
    PropertyIdentifier property_identifier;
    std::optional<std::uint32_t> property_array_index;
    std::optional<ObjectIdentifier> device_identifier;

    friend bool operator==(const BACnetDeviceObjectPropertyReference&,
                           const BACnetDeviceObjectPropertyReference&) noexcept = default;
};

/// [0] object, [1] property, [2] optional array index.
struct BACnetObjectPropertyReference {
    ObjectIdentifier object_identifier;
    PropertyIdentifier property_identifier;
    std::optional<std::uint32_t> property_array_index;

    friend bool operator==(const BACnetObjectPropertyReference&,
                           const BACnetObjectPropertyReference&) noexcept = default;
};

/// An optional object property reference enclosed in [0].
struct BACnetSetpointReference {
    std::optional<BACnetObjectPropertyReference> reference;

    friend bool operator==(const BACnetSetpointReference&, const BACnetSetpointReference&) noexcept = default;
};

/// [0] optional device, [1] object.
struct BACnetDeviceObjectReference {
    std::optional<ObjectIdentifier> device_identifier;
    ObjectIdentifier object_identifier;

    friend bool operator==(const BACnetDeviceObjectReference&,
                           const BACnetDeviceObjectReference&) noexcept = default;
};

/// The members of a device object property reference at the reader, without
/// enclosing tags; `name` prefixes every message.
Result<BACnetDeviceObjectPropertyReference> decode_dopr_body(TagReader& reader, std::string_view name);
/// Encoders of this file refuse an identifier that `check_object_identifier`
/// refuses, before appending anything.
[[nodiscard]] Result<void> encode_dopr_body(ByteBuffer& buffer, const BACnetDeviceObjectPropertyReference& reference);

/// The whole of `data` is one reference.
Result<BACnetObjectPropertyReference> decode_object_property_reference(std::span<const std::uint8_t> data);
[[nodiscard]] Result<void> encode_object_property_reference(ByteBuffer& buffer,
                                                           const BACnetObjectPropertyReference& reference);

/// The whole of `data` is one setpoint reference; 0x0E 0x0F holds none.
Result<BACnetSetpointReference> decode_setpoint_reference(std::span<const std::uint8_t> data);

Result<BACnetDeviceObjectReference> decode_device_object_reference(TagReader& reader);
[[nodiscard]] Result<void> encode_device_object_reference(ByteBuffer& buffer,
                                                         const BACnetDeviceObjectReference& reference);

}  // namespace bacnet
