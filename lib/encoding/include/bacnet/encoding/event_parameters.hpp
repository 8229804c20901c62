// BACnetEventParameter: the event algorithm of an Event Enrollment object and
// its parameters, in its encoded form and in the list form that a
// PropertyValue carries.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/property_states.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

// The record kinds of BACnetEventParameter, one per algorithm.

/// Context tag [0].
struct EventParameterChangeOfBitstring {
    std::uint32_t time_delay = 0;
    PropertyValue::BitString bitmask{};
    std::vector<PropertyValue::BitString> list_of_bitstring_values;
};
/// Context tag [1].
struct EventParameterChangeOfState {
    std::uint32_t time_delay = 0;
    std::vector<BACnetPropertyStates> list_of_values;
};
/// Context tag [2]. `cov_criteria` is the bitmask or the
/// referenced-property-increment.
struct EventParameterChangeOfValue {
    std::uint32_t time_delay = 0;
    std::variant<PropertyValue::BitString, float> cov_criteria;
};
/// Context tag [4].
struct EventParameterFloatingLimit {
    std::uint32_t time_delay = 0;
    BACnetDeviceObjectPropertyReference setpoint_reference{};
    float low_diff_limit = 0;
    float high_diff_limit = 0;
    float deadband = 0;
};
/// Context tag [5].
struct EventParameterOutOfRange {
    std::uint32_t time_delay = 0;
    float low_limit = 0;
    float high_limit = 0;
    float deadband = 0;
};
/// Context tag [9]. `parameters` is the contents of context tag [2], tags
/// included.
struct EventParameterExtended {
    std::uint16_t vendor_id = 0;
    std::uint32_t extended_event_type = 0;
    std::vector<std::uint8_t> parameters;
};
/// Every algorithm without a typed record, under its context tag `tag`;
/// `body` is the encoded contents between its opening and closing tags.
/// Tag 20 with an empty body is the primitive none [20]; tag 255 is
/// parameters carried as an application OCTET STRING.
struct EventParameterOpaque {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> body;
};

struct BACnetEventParameter {
    using BitString = PropertyValue::BitString;
    using ChangeOfBitstring = EventParameterChangeOfBitstring;
    using ChangeOfState = EventParameterChangeOfState;
    using ChangeOfValue = EventParameterChangeOfValue;
    using FloatingLimit = EventParameterFloatingLimit;
    using OutOfRange = EventParameterOutOfRange;
    using Extended = EventParameterExtended;
    using Opaque = EventParameterOpaque;

    std::variant<ChangeOfBitstring, ChangeOfState, ChangeOfValue, FloatingLimit, OutOfRange, Extended, Opaque>
        choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    /// Builds the record from the list form: an Unsigned holding the context
    /// tag, then the fields. Error offsets are positions in the list.
    static Result<BACnetEventParameter> decode(const PropertyValue& value);
};

/// The event parameter at the reader.
Result<BACnetEventParameter> decode_event_parameter(TagReader& reader);

/// Appends the encoding of `parameter`; appends nothing when it fails.
[[nodiscard]] Result<void> encode_event_parameter(ByteBuffer& buffer, const BACnetEventParameter& parameter);

// List-form readers: each reads the item at `cursor` and advances it by one on
// success. Error offsets are positions in `items` (or in the nested list).
Result<std::uint16_t> take_u16(std::span<const PropertyValue> items, std::size_t& cursor);
Result<std::uint32_t> take_u32(std::span<const PropertyValue> items, std::size_t& cursor);
/// Real, Double (narrowed) or Unsigned (converted).
Result<float> take_real(std::span<const PropertyValue> items, std::size_t& cursor);
Result<PropertyValue::BitString> take_bitstring(std::span<const PropertyValue> items, std::size_t& cursor);
Result<std::vector<PropertyValue::BitString>> take_bitstring_list(std::span<const PropertyValue> items,
                                                                  std::size_t& cursor);
/// A List of [ObjectIdentifier, Unsigned, Null or Unsigned, Null or ObjectIdentifier].
Result<BACnetDeviceObjectPropertyReference> take_dopr(std::span<const PropertyValue> items, std::size_t& cursor);
Result<std::vector<BACnetPropertyStates>> take_property_state_list(std::span<const PropertyValue> items,
                                                                   std::size_t& cursor);

/// A property state from its list form [Unsigned tag, OctetString value] or
/// [Unsigned tag, OctetString value, Boolean constructed].
Result<BACnetPropertyStates> property_state_from_pv(const PropertyValue& value);

}  // namespace bacnet
