/*
 * Holds the decoding steps that the service codecs share: context-tagged primitives, property
 * references, and property values whose contents are kept as raw octets. The property value
 * decoder reads identifier, optional array index, enclosed value and optional priority, then
 * requires one of the caller's boundaries to follow. Its failures carry what had been read so far,
 * the stage reached and a reject reason. Readers are advanced as elements are consumed, so after a
 * failure a reader may stand in the middle of an element.
 */
#include "bacnet/services/common.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;
using Stage = PropertyValueDecodeStage;

// Kept in 64 bits, so decoded numbers are compared before they are narrowed.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The reason for a tag that is not the one expected: a wrong data type when an
// application tag stands there, a wrong tag when another context tag does.
RejectReason tag_class_reason(const Tag& tag) noexcept {
    return tag.tag_class == TagClass::Application ? RejectReason::INVALID_PARAMETER_DATA_TYPE
                                                  : RejectReason::INVALID_TAG;
}

// How the value's delimiting failed, as the server reports it.
RejectReason extraction_reason(const Error& error) {
    // An invalid tag is recognised by the error's kind alone; the tests below need the decoding
    // message.
    if (error.kind() == ErrorKind::InvalidTag) return RejectReason::INVALID_TAG;
    const auto* decoding = error.as<Error::Decoding>();
    if (decoding == nullptr) return RejectReason::INVALID_DATA_ENCODING;
    // The cases are told apart by message text, so rewording an error can change the reported
    // reason. "ambiguous", for one, appears in a message of extract_property_value.
    const std::string& m = decoding->message;
    if (m.find("missing closing") != std::string::npos) return RejectReason::MISSING_REQUIRED_PARAMETER;
    if (m.find("does not match") != std::string::npos || m.find("nesting depth") != std::string::npos ||
        m.find("ambiguous") != std::string::npos) {
        return RejectReason::INVALID_TAG;
    }
    return RejectReason::INVALID_DATA_ENCODING;
}

// Builds the failures of one property value decode, carrying what has been
// read so far.
class FailureBuilder {
public:
    // This field and the next are filled in as the decode advances. A failure raised before the
    // identifier is read carries neither.
    std::optional<std::uint32_t> property_id;
    std::optional<std::uint32_t> array_index;
    // Turns true once the identifier and the optional index are behind the reader, which tells an
    // index that was absent from one that was not reached.
    bool reference_complete = false;

    std::unexpected<PropertyValueDecodeFailure> operator()(Error error, std::size_t offset, Stage stage,
                                                           RejectReason reject_reason) const {
        // Copies the current state into the failure, so the builder must be updated before the
        // next step that can fail.
        return std::unexpected(PropertyValueDecodeFailure{std::move(error), property_id, array_index, offset,
                                                          reference_complete, stage, reject_reason});
    }
    // An error raised here, located by its own offset.
    std::unexpected<PropertyValueDecodeFailure> own(std::size_t offset, std::string message, Stage stage,
                                                    RejectReason reject_reason) const {
        return (*this)(Error::decoding(offset, std::move(message)), offset, stage, reject_reason);
    }
};

// The 32-bit number of a primitive context tag whose header `header`, at
// `tag_offset`, was just read; `label` names the field in the property value
// messages.
std::expected<std::uint32_t, PropertyValueDecodeFailure> read_value_u32(TagReader& reader, std::size_t tag_offset,
                                                                        const Tag& header, std::string_view label,
                                                                        Stage stage, const FailureBuilder& failure) {
    // Contents that are truncated or cannot be decoded are reported here, at the first content
    // octet, while a number that is too large is reported at its tag.
    const std::size_t start = reader.offset();
    // The header gives the length; taking that many octets fails when fewer remain.
    auto contents = reader.take(header.lvt);
    if (!contents) {
        return failure.own(start, fmt::format("BACnetPropertyValue {} truncated", label), stage,
                           RejectReason::INVALID_DATA_ENCODING);
    }
    auto number = decode_unsigned(*contents);
    if (!number) return failure(std::move(number.error()), start, stage, RejectReason::INVALID_DATA_ENCODING);
    // 4294967295 passes and 4294967296 does not. The encoding was readable, so the reason is the
    // range and not the data encoding.
    if (*number > u32_max) {
        return failure.own(tag_offset, fmt::format("BACnetPropertyValue {} exceeds u32", label), stage,
                           RejectReason::PARAMETER_OUT_OF_RANGE);
    }
    return static_cast<std::uint32_t>(*number);
}

}  // namespace

// Tells whether the octets at the offset form the given boundary. It looks with a reader of its
// own, so the caller's position does not change, and a tag that cannot be decoded is simply no
// match.
bool matches_property_boundary(Octets data, std::size_t offset, PropertyValueBoundary boundary) noexcept {
    using Kind = PropertyValueBoundary::Kind;
    // Answered first, because no tag can be read at the end of the data.
    if (boundary.kind == Kind::EndOfData) return offset == data.size();
    if (offset >= data.size()) return false;
    TagReader reader(data, offset);
    auto decoded = reader.tag();
    if (!decoded) return false;
    const Tag& tag = *decoded;
    switch (boundary.kind) {
        case Kind::ContextTag:
            return tag.is_context(boundary.tag_number);
        case Kind::LastContextTag:
            // The tag's contents must also be exactly the rest of the data: a length of 1 matches
            // with one octet left and not with two.
            return tag.is_context(boundary.tag_number) && reader.remaining() == tag.lvt;
        case Kind::ClosingTag:
            return tag.tag_class == TagClass::Context && tag.is_closing_of(boundary.tag_number);
        // Already answered before the tag was read; listed here so that the switch names this kind
        // too.
        case Kind::EndOfData:
            break;
    }
    return false;
}

Result<Octets> extract_property_value(TagReader& reader, std::uint8_t tag, PropertyIdentifier property,
                                      std::span<const PropertyValueBoundary> boundaries) {
    // Some devices write Event_Parameters inside an opening tag with the
    // reserved extended number 255, which the tag decoder refuses; such a
    // value ends at FF FF followed by our closing tag and a valid follower.
    const Octets data = reader.data();
    const std::size_t offset = reader.offset();
    // The first size test keeps the unsigned subtraction from wrapping, and the second makes both
    // octet reads valid; their order matters.
    const bool legacy = property == PropertyIdentifier::EVENT_PARAMETERS && offset <= data.size() &&
                        data.size() - offset >= 2 && data[offset] == 0xFE && data[offset + 1] == 0xFF;
    // Ordinary values are delimited by matching tags, and the boundaries are not consulted.
    if (!legacy) return reader.enclosed(tag);

    // The closing tag as a single octet: the number in the high four bits and 15 in the low four.
    // Tag 2 gives 2 * 16 + 15 = 47, or 0x2F. This form holds for tag numbers up to 14.
    const auto closing = static_cast<std::uint8_t>(tag * 16 + 15);
    std::optional<std::size_t> found;
    // The opening pair and the closing pair take two octets each, so our closing tag comes at
    // offset + 4 at the earliest: with an offset of 10, the pairs fill 10 to 13 and the search
    // starts at 14.
    for (std::size_t i = offset + 4; i < data.size(); ++i) {
        if (data[i] != closing || data[i - 2] != 0xFF || data[i - 1] != 0xFF) continue;
        // The same three octets may occur inside the value, so a place counts only when a boundary
        // follows it.
        const bool bounded = std::ranges::any_of(
            boundaries, [&](PropertyValueBoundary b) { return matches_property_boundary(data, i + 1, b); });
        if (!bounded) continue;
        // The search goes on after the first match to find a second one. Two candidates give two
        // different values, so the decode fails instead of choosing.
        if (found) return fail(Error::decoding(offset, "legacy EventParameters value has ambiguous closing tags"));
        found = i;
    }
    if (!found) return fail(Error::decoding(offset, "legacy EventParameters value is missing its closing tags"));
    // Leaves the reader just after our closing tag, where decoding goes on with the priority or
    // the next element.
    reader.seek(*found + 1);
    // The value keeps its reserved opening and closing pairs; only our own closing tag is cut off.
    return data.subspan(offset, *found - offset);
}

// The value is already encoded and is copied between the tags as it stands, which mirrors the
// decoder's keeping of the raw octets.
void BACnetPropertyValue::encode(const BACnetPropertyValue& value, ByteBuffer& buffer) {
    encode_ctx_unsigned(buffer, 0, value.property_id.value);
    if (value.array_index) encode_ctx_unsigned(buffer, 1, *value.array_index);
    encode_opening_tag(buffer, 2);
    buffer.append(value.value);
    encode_closing_tag(buffer, 2);
    if (value.priority) encode_ctx_unsigned(buffer, 3, *value.priority);
}

// Decodes the elements in their fixed order, recording each in the failure builder as soon as it
// is known, and succeeds only if a boundary follows the last one. The boundaries also help to find
// the end of a legacy value, so they must name what may follow the value as well as what may
// follow the priority.
std::expected<BACnetPropertyValue, PropertyValueDecodeFailure> BACnetPropertyValue::decode_with_boundaries_detailed(
    TagReader& reader, const PropertyValueBoundaries& boundaries) {
    const Octets data = reader.data();
    FailureBuilder failure;
    // A missing element at the end of the data is a missing parameter; a tag
    // that fails to decode before the end is a bad encoding.
    const auto decode_failure_reason = [&](std::size_t at) {
        return at < data.size() ? RejectReason::INVALID_DATA_ENCODING : RejectReason::MISSING_REQUIRED_PARAMETER;
    };

    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return failure(std::move(header.error()), offset, Stage::PropertyId, decode_failure_reason(offset));
    if (!header->is_context(0)) {
        return failure.own(offset, "BACnetPropertyValue property-id expected context tag 0", Stage::PropertyId,
                           tag_class_reason(*header));
    }
    auto property = read_value_u32(reader, offset, *header, "property-id", Stage::PropertyId, failure);
    if (!property) return std::unexpected(std::move(property.error()));
    // From here on, failures name the property concerned.
    failure.property_id = *property;

    std::optional<std::uint32_t> array_index;
    // At the end of the data the index is simply absent, and the missing opening tag is then
    // reported as a missing parameter of the value stage.
    if (!reader.at_end()) {
        const std::size_t pos = reader.offset();
        auto next = reader.context_header(1);
        if (!next) return failure(std::move(next.error()), pos, Stage::ArrayIndex, RejectReason::INVALID_DATA_ENCODING);
        // Empty when the next tag is not context tag 1; the opening tag is then read from the same
        // position.
        if (*next) {
            auto index = read_value_u32(reader, pos, **next, "array-index", Stage::ArrayIndex, failure);
            if (!index) return std::unexpected(std::move(index.error()));
            array_index = *index;
            failure.array_index = array_index;
        }
    }
    // Set whether or not an index was present: the next tag belongs to the value.
    failure.reference_complete = true;

    const std::size_t opening_at = reader.offset();
    auto opening = reader.tag();
    if (!opening) {
        return failure(std::move(opening.error()), opening_at, Stage::Value, decode_failure_reason(opening_at));
    }
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(2))) {
        return failure.own(opening_at, "BACnetPropertyValue expected opening tag 2", Stage::Value,
                           tag_class_reason(*opening));
    }
    const std::size_t value_start = reader.offset();
    const PropertyIdentifier property_id{*property};
    auto extracted = extract_property_value(reader, 2, property_id, boundaries);
    if (!extracted) {
        // Worked out first because the next line moves the error away, and the order in which call
        // arguments are evaluated is not fixed.
        const RejectReason why = extraction_reason(extracted.error());
        return failure(std::move(extracted.error()), value_start, Stage::Value, why);
    }

    std::optional<std::uint8_t> priority;
    // A value may end the data without a priority; whether that is allowed is settled by the
    // boundary check.
    if (!reader.at_end()) {
        const std::size_t pos = reader.offset();
        auto next = reader.context_header(3);
        if (!next) return failure(std::move(next.error()), pos, Stage::Priority, RejectReason::INVALID_DATA_ENCODING);
        if (*next) {
            const std::size_t start = reader.offset();
            auto contents = reader.take((*next)->lvt);
            if (!contents) {
                return failure.own(start, "BACnetPropertyValue truncated at priority", Stage::Priority,
                                   RejectReason::INVALID_DATA_ENCODING);
            }
            auto number = decode_unsigned(*contents);
            if (!number) {
                return failure(std::move(number.error()), start, Stage::Priority, RejectReason::INVALID_DATA_ENCODING);
            }
            // Compared in 64 bits before the cast: 257 would otherwise become 1 and pass as a
            // valid priority.
            if (*number == 0 || *number > 16) {
                return failure.own(start, fmt::format("BACnetPropertyValue priority {} out of range 1-16", *number),
                                   Stage::Priority, RejectReason::PARAMETER_OUT_OF_RANGE);
            }
            priority = static_cast<std::uint8_t>(*number);
        }
    }

    // Checked after the optional priority, so the position is the same whether or not there was
    // one.
    const std::size_t pos = reader.offset();
    const bool bounded = std::ranges::any_of(
        boundaries, [&](PropertyValueBoundary b) { return matches_property_boundary(data, pos, b); });
    if (!bounded) {
        // The data ended but none of the boundaries allows that, so something that should follow
        // is missing.
        if (reader.at_end()) {
            return failure.own(pos, "BACnetPropertyValue is missing its list boundary", Stage::Priority,
                               RejectReason::MISSING_REQUIRED_PARAMETER);
        }
        // Only peeked at, to choose the reason: an application tag counts as a wrong data type,
        // another context tag as a wrong tag.
        auto trailing = reader.peek();
        if (!trailing) {
            return failure(std::move(trailing.error()), pos, Stage::Priority, RejectReason::INVALID_DATA_ENCODING);
        }
        return failure.own(pos, "BACnetPropertyValue has an unexpected trailing tag", Stage::Priority,
                           tag_class_reason(*trailing));
    }

    // The extracted span is a view, so its octets are copied into a vector that the result owns.
    return BACnetPropertyValue{property_id, array_index,
                               std::vector<std::uint8_t>(extracted->begin(), extracted->end()), priority};
}

Result<BACnetPropertyValue> BACnetPropertyValue::decode_in_list(TagReader& reader, std::uint8_t closing_tag) {
    // Inside a list a value may be followed by its priority (3), by the next element's property
    // identifier (0), or by the tag closing the list. Tag 3 is needed when a legacy value is
    // searched for its end with a priority behind it.
    const PropertyValueBoundaries boundaries{PropertyValueBoundary::context_tag(3),
                                             PropertyValueBoundary::context_tag(0),
                                             PropertyValueBoundary::closing_tag(closing_tag)};
    auto decoded = decode_with_boundaries_detailed(reader, boundaries);
    // Only the error itself is passed on; the stage, the reject reason and the partial reference
    // are dropped.
    if (!decoded) return fail(std::move(decoded.error().error));
    return std::move(*decoded);
}

void PropertyReference::encode(const PropertyReference& reference, ByteBuffer& buffer) {
    encode_ctx_unsigned(buffer, 0, reference.property_id.value);
    if (reference.array_index) encode_ctx_unsigned(buffer, 1, *reference.array_index);
}

// Reads the identifier and, if context tag 1 follows, the array index. Any other tag is left
// unread for the caller, so references can stand in a row or before other fields.
Result<PropertyReference> PropertyReference::decode(TagReader& reader) {
    auto property = decode_context_u32(reader, 0, "PropertyReference property-id");
    if (!property) return fail(std::move(property.error()));
    PropertyReference reference{PropertyIdentifier{*property}, std::nullopt};
    if (!reader.at_end()) {
        // Peeking fails only for a tag that is present but malformed, since the end of the data
        // was ruled out above.
        auto next = reader.peek();
        if (!next) return fail(std::move(next.error()));
        if (next->is_context(1)) {
            auto index = decode_context_u32(reader, 1, "PropertyReference array-index");
            if (!index) return fail(std::move(index.error()));
            reference.array_index = *index;
        }
    }
    return reference;
}

// Reads one primitive with the expected context tag and returns its contents as a view, so the
// data must outlive the result. When the tag is a different one, the reader has already moved past
// it; optional fields must be tested before this call.
Result<Octets> decode_context(TagReader& reader, std::uint8_t tag, std::string_view label) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(tag)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag {}", label, tag)));
    }
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    // The header promised more octets than remain, so the error points at the contents and not at
    // the tag.
    if (!contents) return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    return *contents;
}

Result<std::uint32_t> decode_context_u32(TagReader& reader, std::uint8_t tag, std::string_view label) {
    // Kept from before the tag, so a number that is too large is reported where the field begins.
    const std::size_t offset = reader.offset();
    auto contents = decode_context(reader, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > u32_max) return fail(Error::decoding(offset, fmt::format("{} exceeds u32", label)));
    return static_cast<std::uint32_t>(*number);
}

Result<bool> decode_context_bool(TagReader& reader, std::uint8_t tag, std::string_view label) {
    const std::size_t offset = reader.offset();
    auto contents = decode_context(reader, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    // The size is tested first, which keeps the index valid for empty contents. The single octet
    // must be 0 or 1; a 2 is refused and not taken as true.
    if (contents->size() != 1 || (*contents)[0] > 1) {
        return fail(Error::decoding(offset, fmt::format("{} expected Boolean 0 or 1", label)));
    }
    return (*contents)[0] == 1;
}

Result<void> expect_end_of_request(std::span<const std::uint8_t> data, std::size_t end) {
    // Reading 7 of 8 octets fails, since one is left over; an end equal to the size means all were
    // used.
    if (end < data.size()) return fail(Error::reject(RejectReason::TOO_MANY_ARGUMENTS));
    return {};
}

}  // namespace bacnet
