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

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view object_property_reference_name = "BACnetObjectPropertyReference";
constexpr std::string_view setpoint_reference_name = "BACnetSetpointReference";

// The four octets of an identifier whose primitive header is `header`.
Result<ObjectIdentifier> identifier_at(Span data, const Decoded<Tag>& header, std::string_view name) {
    auto contents = element_contents(data, header, name);
    if (!contents) return fail(std::move(contents.error()));
    return ObjectIdentifier::decode(*contents);
}

// The common part of the two reference bodies, [0] to [2].
Result<Decoded<BACnetObjectPropertyReference>> decode_reference_members(Span data, std::size_t offset,
                                                                        std::string_view name) {
    auto object = decode_tag(data, offset);
    if (!object) return fail(std::move(object.error()));
    if (!object->value.is_context(0) || object->value.lvt != 4) {
        return fail(Error::decoding(offset, fmt::format("{}: expected [0] object-identifier (4 octets)", name)));
    }
    BACnetObjectPropertyReference reference;
    auto object_identifier = identifier_at(data, *object, name);
    if (!object_identifier) return fail(std::move(object_identifier.error()));
    reference.object_identifier = *object_identifier;

    const std::size_t property_at = object->next + 4;
    auto property = decode_ctx_unsigned(data, property_at, 1, name);
    if (!property) return fail(std::move(property.error()));
    if (property->value > max_u32) {
        return fail(Error::decoding(property_at, fmt::format("{}: property-identifier exceeds u32", name)));
    }
    reference.property_identifier = PropertyIdentifier{static_cast<std::uint32_t>(property->value)};

    std::size_t pos = property->next;
    // An undecodable header is an error even though [2] is optional.
    if (pos < data.size()) {
        auto index = decode_tag(data, pos);
        if (!index) return fail(std::move(index.error()));
        if (index->value.is_context(2)) {
            auto contents = element_contents(data, *index, name);
            if (!contents) return fail(std::move(contents.error()));
            auto value = decode_unsigned(*contents);
            if (!value) return fail(std::move(value.error()));
            if (*value > max_u32) {
                return fail(Error::decoding(pos, fmt::format("{}: property-array-index exceeds u32", name)));
            }
            reference.property_array_index = static_cast<std::uint32_t>(*value);
            pos = index->next + contents->size();
        }
    }
    return Decoded<BACnetObjectPropertyReference>{reference, pos};
}

}  // namespace

Result<Decoded<BACnetDeviceObjectPropertyReference>> decode_dopr_body(Span data, std::size_t offset,
                                                                      std::string_view name) {
    auto members = decode_reference_members(data, offset, name);
    if (!members) return fail(std::move(members.error()));
    BACnetDeviceObjectPropertyReference reference{members->value.object_identifier,
                                                  members->value.property_identifier,
                                                  members->value.property_array_index, std::nullopt};

    std::size_t pos = members->next;
    if (pos < data.size()) {
        auto device = decode_tag(data, pos);
        if (!device) return fail(std::move(device.error()));
        if (device->value.is_context(3)) {
            if (device->value.lvt != 4) {
                return fail(Error::decoding(pos, fmt::format("{}: expected [3] device-identifier (4 octets)", name)));
            }
            auto device_identifier = identifier_at(data, *device, name);
            if (!device_identifier) return fail(std::move(device_identifier.error()));
            reference.device_identifier = *device_identifier;
            pos = device->next + 4;
        }
    }
    return Decoded<BACnetDeviceObjectPropertyReference>{reference, pos};
}

Result<void> encode_dopr_body(ByteBuffer& buffer, const BACnetDeviceObjectPropertyReference& reference) {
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
    auto body = decode_dopr_body(data, 0, name);
    if (!body) return fail(std::move(body.error()));
    if (body->next != data.size()) {
        return fail(Error::decoding(body->next, fmt::format("{}: trailing content after the reference members", name)));
    }
    if (body->value.device_identifier) {
        return fail(Error::decoding(0, fmt::format("{}: [3] device-identifier is not part of this production", name)));
    }
    return BACnetObjectPropertyReference{body->value.object_identifier, body->value.property_identifier,
                                         body->value.property_array_index};
}

Result<void> encode_object_property_reference(ByteBuffer& buffer, const BACnetObjectPropertyReference& reference) {
    if (auto written = encode_ctx_object_id(buffer, 0, reference.object_identifier); !written) return written;
    encode_ctx_unsigned(buffer, 1, reference.property_identifier.value);
    if (reference.property_array_index) encode_ctx_unsigned(buffer, 2, *reference.property_array_index);
    return {};
}

Result<BACnetSetpointReference> decode_setpoint_reference(Span data) {
    const auto name = setpoint_reference_name;
    auto start = expect_opening(data, 0, 0, name);
    if (!start) return fail(std::move(start.error()));
    auto enclosed = extract_context_value(data, *start, 0);
    if (!enclosed) return fail(std::move(enclosed.error()));
    if (enclosed->next != data.size()) {
        return fail(Error::decoding(enclosed->next, fmt::format("{}: trailing content after the closing tag", name)));
    }
    if (enclosed->value.empty()) return BACnetSetpointReference{};
    // Offsets of these errors count from the start of the enclosed contents.
    auto reference = decode_object_property_reference(enclosed->value);
    if (!reference) return fail(std::move(reference.error()));
    return BACnetSetpointReference{*reference};
}

Result<Decoded<BACnetDeviceObjectReference>> decode_device_object_reference(Span data, std::size_t offset) {
    // The four contents octets after a header ending at `start`.
    const auto identifier_after = [data](std::size_t start) -> Result<ObjectIdentifier> {
        if (start > std::numeric_limits<std::size_t>::max() - 4) {
            return fail(Error::decoding(start, "device-object reference length overflow"));
        }
        if (start + 4 > data.size()) return fail(Error::buffer_too_short(start + 4, data.size()));
        return ObjectIdentifier::decode(data.subspan(start, 4));
    };

    BACnetDeviceObjectReference reference;
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    std::size_t pos = offset;
    if (header->value.is_context(0)) {
        if (header->value.lvt != 4) {
            return fail(Error::decoding(
                offset, fmt::format("device-object reference [{}] must contain a 4-octet object identifier", 0)));
        }
        auto device = identifier_after(header->next);
        if (!device) return fail(std::move(device.error()));
        reference.device_identifier = *device;
        pos = header->next + 4;
        header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
    }
    if (!header->value.is_context(1) || header->value.lvt != 4) {
        return fail(Error::decoding(pos, "device-object reference requires object-identifier [1]"));
    }
    auto object = identifier_after(header->next);
    if (!object) return fail(std::move(object.error()));
    reference.object_identifier = *object;
    return Decoded<BACnetDeviceObjectReference>{reference, header->next + 4};
}

Result<void> encode_device_object_reference(ByteBuffer& buffer, const BACnetDeviceObjectReference& reference) {
    if (auto checked = check_object_identifier(reference.object_identifier); !checked) return checked;
    if (reference.device_identifier) {
        if (auto written = encode_ctx_object_id(buffer, 0, *reference.device_identifier); !written) return written;
    }
    return encode_ctx_object_id(buffer, 1, reference.object_identifier);
}

}  // namespace bacnet
