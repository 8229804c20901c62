// PropertyValue in its application encoding. Elements that are not plain
// application-tagged primitives (context-tagged or constructed data) travel
// as `ApplicationData`, so they are written back exactly as they were read.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bacnet {

/// Appends the value; a `List` writes its elements one after another and
/// stops at the first that fails (those before it stay in the buffer). Fails
/// only for a text too long for a tag or an object identifier that
/// `check_object_identifier` refuses, appending nothing for that element.
Result<void> encode_property_value(ByteBuffer& buffer, const PropertyValue& value);

/// The value's encoding on its own, or the error; never part of it.
Result<std::vector<std::uint8_t>> encoded_property_value(const PropertyValue& value);

/// A whole property value as it travels in an acknowledgement: every element
/// of `data` in order. No element gives an empty `List`, one element that
/// element, several a `List` of them (an array or list read whole).
Result<PropertyValue> decode_whole_property_value(std::span<const std::uint8_t> data);

}  // namespace bacnet
