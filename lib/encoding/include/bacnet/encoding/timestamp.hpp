// The BACnetTimeStamp codec.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <span>

namespace bacnet {

/// The choice alone: [0] time, [1] sequence number or [2] date and time.
void encode_timestamp_choice(ByteBuffer& buffer, const BACnetTimeStamp& timestamp);
/// The choice inside opening and closing tag `number`.
void encode_timestamp(ByteBuffer& buffer, std::uint8_t number, const BACnetTimeStamp& timestamp);

Result<BACnetTimeStamp> decode_timestamp_choice(TagReader& reader);
Result<BACnetTimeStamp> decode_timestamp(TagReader& reader, std::uint8_t number);

}  // namespace bacnet
