// The context field reader shared by the ReadProperty and WriteProperty
// decoders; unlike decode_context_u32 it names the offending value.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bacnet::detail {

/// A primitive context tag `tag` holding an Unsigned that fits 32 bits.
/// "{label} expected context tag {n}" at the tag; "{label} truncated" and
/// "{label} {value} exceeds u32" at the contents.
Result<std::uint32_t> decode_property_access_u32(TagReader& reader, std::uint8_t tag, std::string_view label);

/// A primitive context tag 0 holding an object identifier, the first field
/// of every request and acknowledgement of the two services; `production`
/// begins the messages.
Result<ObjectIdentifier> decode_property_access_object(TagReader& reader, std::string_view production);

}  // namespace bacnet::detail
