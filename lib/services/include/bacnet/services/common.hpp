// Elements shared by several service codecs: the property value of a list,
// the property reference, the delimiting of a verbatim value, and readers of
// single context-tagged fields.
#pragma once

#include "bacnet/encoding/field_readers.hpp"  // max_list_items
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bacnet {

/// One allowed follower of a property value inside an enclosing list.
struct PropertyValueBoundary {
    enum class Kind : std::uint8_t {
        EndOfData = 0,       ///< the end of the data
        ContextTag = 1,      ///< a primitive context tag `tag_number`
        LastContextTag = 2,  ///< as ContextTag, its contents ending the data
        ClosingTag = 3,      ///< a closing context tag `tag_number`
    };

    Kind kind = Kind::EndOfData;
    std::uint8_t tag_number = 0;

    static constexpr PropertyValueBoundary end_of_data() noexcept { return {Kind::EndOfData, 0}; }
    static constexpr PropertyValueBoundary context_tag(std::uint8_t n) noexcept { return {Kind::ContextTag, n}; }
    static constexpr PropertyValueBoundary last_context_tag(std::uint8_t n) noexcept {
        return {Kind::LastContextTag, n};
    }
    static constexpr PropertyValueBoundary closing_tag(std::uint8_t n) noexcept { return {Kind::ClosingTag, n}; }

    friend constexpr bool operator==(PropertyValueBoundary, PropertyValueBoundary) noexcept = default;
};

/// The three boundaries a property value of a list is checked against.
using PropertyValueBoundaries = std::array<PropertyValueBoundary, 3>;

/// Whether `boundary` matches at `offset`; a tag that fails to decode there
/// matches nothing.
bool matches_property_boundary(std::span<const std::uint8_t> data, std::size_t offset,
                               PropertyValueBoundary boundary) noexcept;

/// The reader is just after an opening context tag `tag`: the octets up to
/// the matching closing tag, the reader then following it. An
/// EVENT_PARAMETERS value in the legacy FE FF ... FF FF form is delimited by
/// scanning for its closing sequence followed by one of `boundaries`.
Result<std::span<const std::uint8_t>> extract_property_value(TagReader& reader, std::uint8_t tag,
                                                             PropertyIdentifier property,
                                                             std::span<const PropertyValueBoundary> boundaries);

/// The element of a property value being read when decoding failed.
/// `Priority` also covers the boundary check after the value.
enum class PropertyValueDecodeStage : std::uint8_t { PropertyId = 0, ArrayIndex = 1, Value = 2, Priority = 3 };

/// Why a property value failed to decode, with what was read before and the
/// reject reason a server answers with.
struct PropertyValueDecodeFailure {
    Error error;
    std::optional<std::uint32_t> property_id;
    std::optional<std::uint32_t> array_index;
    /// The error's own offset for this module's errors; for an error of a
    /// lower decoder, where that decoder was called.
    std::size_t offset = 0;
    /// Property identifier and array index are settled.
    bool reference_complete = false;
    PropertyValueDecodeStage stage = PropertyValueDecodeStage::PropertyId;
    /// 3 INVALID_PARAMETER_DATA_TYPE, 4 INVALID_TAG,
    /// 5 MISSING_REQUIRED_PARAMETER, 6 PARAMETER_OUT_OF_RANGE or
    /// 10 INVALID_DATA_ENCODING.
    std::uint8_t reject_reason = 0;
};

/// The priorities a commanded write carries: 1, the highest, to 16.
inline constexpr std::uint8_t highest_write_priority = 1;
inline constexpr std::uint8_t lowest_write_priority = 16;

/// Whether a write may carry `priority`.
constexpr bool is_write_priority(std::uint64_t priority) noexcept {
    return priority >= highest_write_priority && priority <= lowest_write_priority;
}

/// BACnetPropertyValue: [0] property, [1] optional array index, [2] the value
/// verbatim, [3] optional priority.
struct BACnetPropertyValue {
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    std::vector<std::uint8_t> value;
    std::optional<std::uint8_t> priority;

    /// Writes the fields as held (no priority range check).
    static void encode(const BACnetPropertyValue& value, ByteBuffer& buffer);

    /// One property value at the reader that must end where one of
    /// `boundaries` matches.
    static std::expected<BACnetPropertyValue, PropertyValueDecodeFailure> decode_with_boundaries_detailed(
        TagReader& reader, const PropertyValueBoundaries& boundaries);

    /// One element of a list closed by `closing_tag`: it ends at a priority,
    /// the next element's context tag 0 or the closing tag.
    static Result<BACnetPropertyValue> decode_in_list(TagReader& reader, std::uint8_t closing_tag);

    friend bool operator==(const BACnetPropertyValue&, const BACnetPropertyValue&) = default;
};

/// BACnetPropertyReference: [0] property, [1] optional array index.
struct PropertyReference {
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;

    static void encode(const PropertyReference& reference, ByteBuffer& buffer);
    static Result<PropertyReference> decode(TagReader& reader);

    friend bool operator==(const PropertyReference&, const PropertyReference&) noexcept = default;
};

/// Where a request's parameters end, at `end`: octets after its last
/// parameter are more arguments than the service takes, a Reject with
/// reason TOO_MANY_ARGUMENTS. Every request decoder ends with it.
Result<void> expect_end_of_request(std::span<const std::uint8_t> data, std::size_t end);
/// The same at the reader's position.
inline Result<void> expect_end_of_request(const TagReader& reader) {
    return expect_end_of_request(reader.data(), reader.offset());
}

// Readers of one primitive context tag `tag` at the reader; `label` begins
// every message. Tag decoder errors pass through.

/// The contents octets. "{label} expected context tag {n}" at the tag;
/// "{label} truncated" at the contents.
Result<std::span<const std::uint8_t>> decode_context(TagReader& reader, std::uint8_t tag, std::string_view label);
/// An Unsigned that fits 32 bits, else "{label} exceeds u32" at the tag.
Result<std::uint32_t> decode_context_u32(TagReader& reader, std::uint8_t tag, std::string_view label);
/// One contents octet 0 or 1, else "{label} expected Boolean 0 or 1" at the tag.
Result<bool> decode_context_bool(TagReader& reader, std::uint8_t tag, std::string_view label);

// Offset-threading forms, kept while their callers move to the reader.
Result<Decoded<std::span<const std::uint8_t>>> decode_context(std::span<const std::uint8_t> data,
                                                              std::size_t offset, std::uint8_t tag,
                                                              std::string_view label);
Result<Decoded<std::uint32_t>> decode_context_u32(std::span<const std::uint8_t> data, std::size_t offset,
                                                  std::uint8_t tag, std::string_view label);
Result<Decoded<bool>> decode_context_bool(std::span<const std::uint8_t> data, std::size_t offset,
                                          std::uint8_t tag, std::string_view label);

}  // namespace bacnet
