/*
 * Converts references to objects and their properties to and from context-tagged members.
 * decode_reference_members reads the shared members [0] to [2], decode_dopr_body adds the optional
 * device [3], and the stricter whole-buffer decoders are built on top of that. Functions taking a
 * TagReader leave it behind the last member and let the caller judge what follows, while those
 * taking a span insist that all of it is used. The encoders write members in ascending tag order
 * and check early any identifier that would be written late.
 */
#include "bacnet/encoding/references.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// Held as 64 bits so that decoded unsigneds are compared at full width before they are narrowed.
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view object_property_reference_name = "BACnetObjectPropertyReference";
constexpr std::string_view setpoint_reference_name = "BACnetSetpointReference";

// The four octets of an identifier whose primitive header `header` was just read.
Result<ObjectIdentifier> identifier_at(TagReader& reader, const Tag& header) {
    auto contents = reader.contents(header);
    if (!contents) return fail(std::move(contents.error()));
    return ObjectIdentifier::decode(*contents);
}

// The common part of the two reference bodies, [0] to [2].
Result<BACnetObjectPropertyReference> decode_reference_members(TagReader& reader, std::string_view name) {
    const std::size_t offset = reader.offset();
    auto object = reader.tag();
    if (!object) return fail(std::move(object.error()));
    // The length is checked together with the tag, because identifier_at reads whatever length the
    // header announces.
    if (!object->is_context(0) || object->lvt != 4) {
        return fail(Error::decoding(offset, fmt::format("{}: expected [0] object-identifier (4 octets)", name)));
    }
    BACnetObjectPropertyReference reference;
    auto object_identifier = identifier_at(reader, *object);
    if (!object_identifier) return fail(std::move(object_identifier.error()));
    reference.object_identifier = *object_identifier;

    // Recorded before the member is read, so that the range error points at the header of [1] and
    // not behind its value.
    const std::size_t property_at = reader.offset();
    auto property = decode_ctx_unsigned(reader, 1, name);
    if (!property) return fail(std::move(property.error()));
    if (*property > max_u32) {
        return fail(Error::decoding(property_at, fmt::format("{}: property-identifier exceeds u32", name)));
    }
    reference.property_identifier = PropertyIdentifier{static_cast<std::uint32_t>(*property)};

    // An undecodable header is an error even though [2] is optional.
    const std::size_t index_at = reader.offset();
    auto index = reader.context_header(2);
    if (!index) return fail(std::move(index.error()));
    // Two levels of result: the outer one is a decoding error, the inner one is empty when the
    // next member is not [2]. In that case the header has to stay unread, because decode_dopr_body
    // goes on to look for [3] at the same place.
    if (*index) {
        auto contents = reader.contents(**index);
        if (!contents) return fail(std::move(contents.error()));
        auto value = decode_unsigned(*contents);
        if (!value) return fail(std::move(value.error()));
        if (*value > max_u32) {
            return fail(Error::decoding(index_at, fmt::format("{}: property-array-index exceeds u32", name)));
        }
        reference.property_array_index = static_cast<std::uint32_t>(*value);
    }
    return reference;
}

}  // namespace

// Does not check for the end of the data, so the body can be embedded in a larger structure.
// `name` only labels the error messages with the production being read.
Result<BACnetDeviceObjectPropertyReference> decode_dopr_body(TagReader& reader, std::string_view name) {
    auto members = decode_reference_members(reader, name);
    if (!members) return fail(std::move(members.error()));
    BACnetDeviceObjectPropertyReference reference{members->object_identifier, members->property_identifier,
                                                  members->property_array_index, std::nullopt};

    const std::size_t device_at = reader.offset();
    auto device = reader.context_header(3);
    if (!device) return fail(std::move(device.error()));
    // Without [3] the device identifier stays empty, which encode_dopr_body reproduces by writing
    // no member.
    if (*device) {
        if ((*device)->lvt != 4) {
            return fail(
                Error::decoding(device_at, fmt::format("{}: expected [3] device-identifier (4 octets)", name)));
        }
        auto device_identifier = identifier_at(reader, **device);
        if (!device_identifier) return fail(std::move(device_identifier.error()));
        reference.device_identifier = *device_identifier;
    }
    return reference;
}

Result<void> encode_dopr_body(ByteBuffer& buffer, const BACnetDeviceObjectPropertyReference& reference) {
    // The device identifier is written last but checked first; a failure at the end would leave
    // members [0] to [2] in the buffer.
    if (reference.device_identifier) {
        if (auto checked = check_object_identifier(*reference.device_identifier); !checked) return checked;
    }
    if (auto written = encode_object_property_reference(
            buffer, {reference.object_identifier, reference.property_identifier, reference.property_array_index});
        !written) {
        return written;
    }
    if (reference.device_identifier) return encode_ctx_object_id(buffer, 3, *reference.device_identifier);
    return {};
}

Result<BACnetObjectPropertyReference> decode_object_property_reference(Span data) {
    const auto name = object_property_reference_name;
    // Read with [3] so that a device identifier is reported as misplaced
    // rather than as trailing content.
    TagReader reader(data);
    auto body = decode_dopr_body(reader, name);
    if (!body) return fail(std::move(body.error()));
    // Trailing content is tested before the misplaced [3], so data with both is reported as
    // trailing.
    if (!reader.at_end()) {
        return fail(
            Error::decoding(reader.offset(), fmt::format("{}: trailing content after the reference members", name)));
    }
    if (body->device_identifier) {
        return fail(Error::decoding(0, fmt::format("{}: [3] device-identifier is not part of this production", name)));
    }
    return BACnetObjectPropertyReference{body->object_identifier, body->property_identifier,
                                         body->property_array_index};
}

Result<void> encode_object_property_reference(ByteBuffer& buffer, const BACnetObjectPropertyReference& reference) {
    // The one step that can fail comes first, before [1] and [2] are added.
    if (auto written = encode_ctx_object_id(buffer, 0, reference.object_identifier); !written) return written;
    encode_ctx_unsigned(buffer, 1, reference.property_identifier.value);
    if (reference.property_array_index) encode_ctx_unsigned(buffer, 2, *reference.property_array_index);
    return {};
}

Result<BACnetSetpointReference> decode_setpoint_reference(Span data) {
    const auto name = setpoint_reference_name;
    TagReader reader(data);
    // The opening tag must be consumed before reader.enclosed(0), which then returns what lies
    // between it and the matching closing tag.
    if (auto start = expect_opening(reader, 0, name); !start) return fail(std::move(start.error()));
    auto enclosed = reader.enclosed(0);
    if (!enclosed) return fail(std::move(enclosed.error()));
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(), fmt::format("{}: trailing content after the closing tag", name)));
    }
    // An empty pair of tags, octets 0E 0F, is valid and means that no reference is set. It has to
    // be caught here, because the reference decoder requires at least [0] and [1].
    if (enclosed->empty()) return BACnetSetpointReference{};
    // Offsets of these errors count from the start of the enclosed contents.
    auto reference = decode_object_property_reference(*enclosed);
    if (!reference) return fail(std::move(reference.error()));
    return BACnetSetpointReference{*reference};
}

Result<BACnetDeviceObjectReference> decode_device_object_reference(TagReader& reader) {
    // The four contents octets after a header just read.
    const auto identifier_after = [&reader]() -> Result<ObjectIdentifier> {
        auto octets = reader.take(4);
        // A short read is reported as the offset where the four octets would end, against the size
        // of the data.
        if (!octets) return fail(Error::buffer_too_short(reader.offset() + 4, reader.data().size()));
        return ObjectIdentifier::decode(*octets);
    };

    BACnetDeviceObjectReference reference;
    std::size_t pos = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The device [0] is optional and the object [1] is not. One header is read and tried as [0]
    // first; if it is not, the same header is tested as [1] below, so no look-ahead is needed.
    if (header->is_context(0)) {
        if (header->lvt != 4) {
            return fail(Error::decoding(
                pos, fmt::format("device-object reference [{}] must contain a 4-octet object identifier", 0)));
        }
        auto device = identifier_after();
        if (!device) return fail(std::move(device.error()));
        reference.device_identifier = *device;
        // Position and header are replaced together, so that the check of [1] reports the place of
        // the second header.
        pos = reader.offset();
        header = reader.tag();
        if (!header) return fail(std::move(header.error()));
    }
    if (!header->is_context(1) || header->lvt != 4) {
        return fail(Error::decoding(pos, "device-object reference requires object-identifier [1]"));
    }
    auto object = identifier_after();
    if (!object) return fail(std::move(object.error()));
    reference.object_identifier = *object;
    return reference;
}

Result<void> encode_device_object_reference(ByteBuffer& buffer, const BACnetDeviceObjectReference& reference) {
    // The object identifier is written after the optional device, so it is checked up front to
    // keep a lone [0] out of the buffer. The device identifier needs no such step, being the first
    // thing written.
    if (auto checked = check_object_identifier(reference.object_identifier); !checked) return checked;
    if (reference.device_identifier) {
        if (auto written = encode_ctx_object_id(buffer, 0, *reference.device_identifier); !written) return written;
    }
    return encode_ctx_object_id(buffer, 1, reference.object_identifier);
}

}  // namespace bacnet
