// BACnetStageLimitValue, the element of a Staging object's Stages.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bacnet {

struct BACnetStageLimitValue {
    float limit = 0.0F;
    /// One flag per bit of the wire BIT STRING, first bit first.
    std::vector<bool> values;
    float deadband = 0.0F;

    /// Limits and deadbands compare as floats, so a NaN equals nothing.
    friend bool operator==(const BACnetStageLimitValue&, const BACnetStageLimitValue&) = default;
};

/// A REAL limit, a BIT STRING of values and a REAL deadband, all
/// application-tagged.
Result<BACnetStageLimitValue> decode_stage_limit_value(TagReader& reader);
void encode_stage_limit_value(ByteBuffer& buffer, const BACnetStageLimitValue& value);

/// Same length and equal element by element.
bool stage_limit_values_equal(std::span<const BACnetStageLimitValue> a, std::span<const BACnetStageLimitValue> b);

}  // namespace bacnet
