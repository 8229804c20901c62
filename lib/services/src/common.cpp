#include "bacnet/services/common.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;
using Stage = PropertyValueDecodeStage;

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

namespace reason {
constexpr std::uint8_t invalid_parameter_data_type = 3;
constexpr std::uint8_t invalid_tag = 4;
constexpr std::uint8_t missing_required_parameter = 5;
constexpr std::uint8_t parameter_out_of_range = 6;
constexpr std::uint8_t invalid_data_encoding = 10;
}  // namespace reason

// The reason for a tag that is not the one expected: a wrong data type when an
// application tag stands there, a wrong tag when another context tag does.
std::uint8_t tag_class_reason(const Tag& tag) noexcept {
    return tag.tag_class == TagClass::Application ? reason::invalid_parameter_data_type : reason::invalid_tag;
}

// How the value's delimiting failed, as the server reports it.
std::uint8_t extraction_reason(const Error& error) {
    if (error.kind() == ErrorKind::InvalidTag) return reason::invalid_tag;
    const auto* decoding = error.as<Error::Decoding>();
    if (decoding == nullptr) return reason::invalid_data_encoding;
    const std::string& m = decoding->message;
    if (m.find("missing closing") != std::string::npos) return reason::missing_required_parameter;
    if (m.find("does not match") != std::string::npos || m.find("nesting depth") != std::string::npos ||
        m.find("ambiguous") != std::string::npos) {
        return reason::invalid_tag;
    }
    return reason::invalid_data_encoding;
}

// Builds the failures of one property value decode, carrying what has been
// read so far.
class FailureBuilder {
public:
    std::optional<std::uint32_t> property_id;
    std::optional<std::uint32_t> array_index;
    bool reference_complete = false;

    std::unexpected<PropertyValueDecodeFailure> operator()(Error error, std::size_t offset, Stage stage,
                                                           std::uint8_t reject_reason) const {
        return std::unexpected(PropertyValueDecodeFailure{std::move(error), property_id, array_index, offset,
                                                          reference_complete, stage, reject_reason});
    }
    // An error raised here, located by its own offset.
    std::unexpected<PropertyValueDecodeFailure> own(std::size_t offset, std::string message, Stage stage,
                                                    std::uint8_t reject_reason) const {
        return (*this)(Error::decoding(offset, std::move(message)), offset, stage, reject_reason);
    }
};

// The 32-bit number of a primitive context tag whose header has been decoded
// at `tag_offset`; `label` names the field in the property value messages.
std::expected<Decoded<std::uint32_t>, PropertyValueDecodeFailure> read_value_u32(
    Octets data, std::size_t tag_offset, const Decoded<Tag>& header, std::string_view label, Stage stage,
    const FailureBuilder& failure) {
    const std::size_t start = header.next;
    if (header.value.lvt > std::numeric_limits<std::size_t>::max() - start) {
        return failure.own(start, fmt::format("BACnetPropertyValue {} length overflow", label), stage,
                           reason::invalid_data_encoding);
    }
    const std::size_t end = start + header.value.lvt;
    if (end > data.size()) {
        return failure.own(start, fmt::format("BACnetPropertyValue {} truncated", label), stage,
                           reason::invalid_data_encoding);
    }
    auto number = decode_unsigned(data.subspan(start, end - start));
    if (!number) return failure(std::move(number.error()), start, stage, reason::invalid_data_encoding);
    if (*number > u32_max) {
        return failure.own(tag_offset, fmt::format("BACnetPropertyValue {} exceeds u32", label), stage,
                           reason::parameter_out_of_range);
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), end};
}

}  // namespace

bool matches_property_boundary(Octets data, std::size_t offset, PropertyValueBoundary boundary) noexcept {
    using Kind = PropertyValueBoundary::Kind;
    if (boundary.kind == Kind::EndOfData) return offset == data.size();
    if (offset >= data.size()) return false;
    auto decoded = decode_tag(data, offset);
    if (!decoded) return false;
    const Tag& tag = decoded->value;
    switch (boundary.kind) {
        case Kind::ContextTag:
            return tag.is_context(boundary.tag_number);
        case Kind::LastContextTag:
            return tag.is_context(boundary.tag_number) && decoded->next <= data.size() &&
                   data.size() - decoded->next == tag.lvt;
        case Kind::ClosingTag:
            return tag.tag_class == TagClass::Context && tag.is_closing_of(boundary.tag_number);
        case Kind::EndOfData:
            break;
    }
    return false;
}

Result<Decoded<Octets>> extract_property_value(Octets data, std::size_t offset, std::uint8_t tag,
                                               PropertyIdentifier property,
                                               std::span<const PropertyValueBoundary> boundaries) {
    // Some devices write Event_Parameters inside an opening tag with the
    // reserved extended number 255, which the tag decoder refuses; such a
    // value ends at FF FF followed by our closing tag and a valid follower.
    const bool legacy = property == PropertyIdentifier::EVENT_PARAMETERS && offset <= data.size() &&
                        data.size() - offset >= 2 && data[offset] == 0xFE && data[offset + 1] == 0xFF;
    if (!legacy) return extract_context_value(data, offset, tag);

    const auto closing = static_cast<std::uint8_t>(tag * 16 + 15);
    std::optional<std::size_t> found;
    for (std::size_t i = offset + 4; i < data.size(); ++i) {
        if (data[i] != closing || data[i - 2] != 0xFF || data[i - 1] != 0xFF) continue;
        const bool bounded = std::ranges::any_of(
            boundaries, [&](PropertyValueBoundary b) { return matches_property_boundary(data, i + 1, b); });
        if (!bounded) continue;
        if (found) return fail(Error::decoding(offset, "legacy EventParameters value has ambiguous closing tags"));
        found = i;
    }
    if (!found) return fail(Error::decoding(offset, "legacy EventParameters value is missing its closing tags"));
    return Decoded<Octets>{data.subspan(offset, *found - offset), *found + 1};
}

void BACnetPropertyValue::encode(const BACnetPropertyValue& value, ByteBuffer& buffer) {
    encode_ctx_unsigned(buffer, 0, value.property_id.value);
    if (value.array_index) encode_ctx_unsigned(buffer, 1, *value.array_index);
    encode_opening_tag(buffer, 2);
    buffer.append(value.value);
    encode_closing_tag(buffer, 2);
    if (value.priority) encode_ctx_unsigned(buffer, 3, *value.priority);
}

std::expected<Decoded<BACnetPropertyValue>, PropertyValueDecodeFailure>
BACnetPropertyValue::decode_with_boundaries_detailed(Octets data, std::size_t offset,
                                                     const PropertyValueBoundaries& boundaries) {
    FailureBuilder failure;
    // A missing element at the end of the data is a missing parameter; a tag
    // that fails to decode before the end is a bad encoding.
    const auto decode_failure_reason = [&](std::size_t at) {
        return at < data.size() ? reason::invalid_data_encoding : reason::missing_required_parameter;
    };

    auto header = decode_tag(data, offset);
    if (!header) return failure(std::move(header.error()), offset, Stage::PropertyId, decode_failure_reason(offset));
    if (!header->value.is_context(0)) {
        return failure.own(offset, "BACnetPropertyValue property-id expected context tag 0", Stage::PropertyId,
                           tag_class_reason(header->value));
    }
    auto property = read_value_u32(data, offset, *header, "property-id", Stage::PropertyId, failure);
    if (!property) return std::unexpected(std::move(property.error()));
    failure.property_id = property->value;
    std::size_t pos = property->next;

    std::optional<std::uint32_t> array_index;
    if (pos < data.size()) {
        auto next = decode_tag(data, pos);
        if (!next) return failure(std::move(next.error()), pos, Stage::ArrayIndex, reason::invalid_data_encoding);
        if (next->value.is_context(1)) {
            auto index = read_value_u32(data, pos, *next, "array-index", Stage::ArrayIndex, failure);
            if (!index) return std::unexpected(std::move(index.error()));
            array_index = index->value;
            failure.array_index = array_index;
            pos = index->next;
        }
    }
    failure.reference_complete = true;

    auto opening = decode_tag(data, pos);
    if (!opening) return failure(std::move(opening.error()), pos, Stage::Value, decode_failure_reason(pos));
    if (!(opening->value.tag_class == TagClass::Context && opening->value.is_opening_of(2))) {
        return failure.own(pos, "BACnetPropertyValue expected opening tag 2", Stage::Value,
                           tag_class_reason(opening->value));
    }
    const std::size_t value_start = opening->next;
    const PropertyIdentifier property_id{property->value};
    auto extracted = extract_property_value(data, value_start, 2, property_id, boundaries);
    if (!extracted) {
        const std::uint8_t why = extraction_reason(extracted.error());
        return failure(std::move(extracted.error()), value_start, Stage::Value, why);
    }
    pos = extracted->next;

    std::optional<std::uint8_t> priority;
    if (pos < data.size()) {
        auto next = decode_tag(data, pos);
        if (!next) return failure(std::move(next.error()), pos, Stage::Priority, reason::invalid_data_encoding);
        if (next->value.is_context(3)) {
            const std::size_t start = next->next;
            const std::uint32_t length = next->value.lvt;
            if (length > std::numeric_limits<std::size_t>::max() - start) {
                return failure.own(start, "BACnetPropertyValue priority length overflow", Stage::Priority,
                                   reason::invalid_data_encoding);
            }
            if (start + length > data.size()) {
                return failure.own(start, "BACnetPropertyValue truncated at priority", Stage::Priority,
                                   reason::invalid_data_encoding);
            }
            auto number = decode_unsigned(data.subspan(start, length));
            if (!number) {
                return failure(std::move(number.error()), start, Stage::Priority, reason::invalid_data_encoding);
            }
            if (*number == 0 || *number > 16) {
                return failure.own(start, fmt::format("BACnetPropertyValue priority {} out of range 1-16", *number),
                                   Stage::Priority, reason::parameter_out_of_range);
            }
            priority = static_cast<std::uint8_t>(*number);
            pos = start + length;
        }
    }

    const bool bounded = std::ranges::any_of(
        boundaries, [&](PropertyValueBoundary b) { return matches_property_boundary(data, pos, b); });
    if (!bounded) {
        if (pos >= data.size()) {
            return failure.own(pos, "BACnetPropertyValue is missing its list boundary", Stage::Priority,
                               reason::missing_required_parameter);
        }
        auto trailing = decode_tag(data, pos);
        if (!trailing) {
            return failure(std::move(trailing.error()), pos, Stage::Priority, reason::invalid_data_encoding);
        }
        return failure.own(pos, "BACnetPropertyValue has an unexpected trailing tag", Stage::Priority,
                           tag_class_reason(trailing->value));
    }

    BACnetPropertyValue value{property_id, array_index,
                              std::vector<std::uint8_t>(extracted->value.begin(), extracted->value.end()),
                              priority};
    return Decoded<BACnetPropertyValue>{std::move(value), pos};
}

Result<Decoded<BACnetPropertyValue>> BACnetPropertyValue::decode_in_list(Octets data, std::size_t offset,
                                                                         std::uint8_t closing_tag) {
    const PropertyValueBoundaries boundaries{PropertyValueBoundary::context_tag(3),
                                             PropertyValueBoundary::context_tag(0),
                                             PropertyValueBoundary::closing_tag(closing_tag)};
    auto decoded = decode_with_boundaries_detailed(data, offset, boundaries);
    if (!decoded) return fail(std::move(decoded.error().error));
    return std::move(*decoded);
}

void PropertyReference::encode(const PropertyReference& reference, ByteBuffer& buffer) {
    encode_ctx_unsigned(buffer, 0, reference.property_id.value);
    if (reference.array_index) encode_ctx_unsigned(buffer, 1, *reference.array_index);
}

Result<Decoded<PropertyReference>> PropertyReference::decode(Octets data, std::size_t offset) {
    auto property = decode_context_u32(data, offset, 0, "PropertyReference property-id");
    if (!property) return fail(std::move(property.error()));
    PropertyReference reference{PropertyIdentifier{property->value}, std::nullopt};
    std::size_t pos = property->next;
    if (pos < data.size()) {
        auto next = decode_tag(data, pos);
        if (!next) return fail(std::move(next.error()));
        if (next->value.is_context(1)) {
            auto index = decode_context_u32(data, pos, 1, "PropertyReference array-index");
            if (!index) return fail(std::move(index.error()));
            reference.array_index = index->value;
            pos = index->next;
        }
    }
    return Decoded<PropertyReference>{reference, pos};
}

Result<Decoded<Octets>> decode_context(Octets data, std::size_t offset, std::uint8_t tag, std::string_view label) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_context(tag)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag {}", label, tag)));
    }
    const std::size_t start = header->next;
    const std::uint32_t length = header->value.lvt;
    if (length > std::numeric_limits<std::size_t>::max() - start) {
        return fail(Error::decoding(start, fmt::format("{} length overflow", label)));
    }
    if (start + length > data.size()) return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    return Decoded<Octets>{data.subspan(start, length), start + length};
}

Result<Decoded<std::uint32_t>> decode_context_u32(Octets data, std::size_t offset, std::uint8_t tag,
                                                  std::string_view label) {
    auto contents = decode_context(data, offset, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(contents->value);
    if (!number) return fail(std::move(number.error()));
    if (*number > u32_max) return fail(Error::decoding(offset, fmt::format("{} exceeds u32", label)));
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), contents->next};
}

Result<Decoded<bool>> decode_context_bool(Octets data, std::size_t offset, std::uint8_t tag,
                                          std::string_view label) {
    auto contents = decode_context(data, offset, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    if (contents->value.size() != 1 || contents->value[0] > 1) {
        return fail(Error::decoding(offset, fmt::format("{} expected Boolean 0 or 1", label)));
    }
    return Decoded<bool>{contents->value[0] == 1, contents->next};
}

Result<void> expect_end_of_request(std::span<const std::uint8_t> data, std::size_t end) {
    if (end < data.size()) return fail(Error::reject(RejectReason::TOO_MANY_ARGUMENTS.value));
    return {};
}

}  // namespace bacnet
