#include "bacnet/services/read_property.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "property_access_fields.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace bacnet {

namespace detail {

Result<Decoded<std::uint32_t>> decode_property_access_u32(std::span<const std::uint8_t> data, std::size_t offset,
                                                          std::uint8_t tag, std::string_view label) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_context(tag)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag {}", label, tag)));
    }
    const std::size_t start = header->next;
    const std::uint32_t length = header->value.lvt;
    if (length > data.size() - start) return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    auto number = decode_unsigned(data.subspan(start, length));
    if (!number) return fail(std::move(number.error()));
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("{} {} exceeds u32", label, *number)));
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), start + length};
}

Result<Decoded<ObjectIdentifier>> decode_property_access_object(std::span<const std::uint8_t> data,
                                                                std::string_view production) {
    auto header = decode_tag(data, 0);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_context(0)) {
        return fail(Error::decoding(0, fmt::format("{} expected context tag 0 for object-id", production)));
    }
    const std::size_t start = header->next;
    const std::uint32_t length = header->value.lvt;
    if (length > data.size() - start) {
        return fail(Error::decoding(start, fmt::format("{} truncated at object-id", production)));
    }
    auto id = ObjectIdentifier::decode(data.subspan(start, length));
    if (!id) return fail(std::move(id.error()));
    return Decoded<ObjectIdentifier>{*id, start + length};
}

}  // namespace detail

namespace {

// The fields common to the request and the acknowledgement.
Result<void> encode_reference(ByteBuffer& buffer, const ObjectIdentifier& object_id, PropertyIdentifier property_id,
                              const std::optional<std::uint32_t>& array_index) {
    if (auto written = encode_ctx_object_id(buffer, 0, object_id); !written) return written;
    encode_ctx_unsigned(buffer, 1, property_id.value);
    if (array_index) encode_ctx_unsigned(buffer, 2, *array_index);
    return {};
}

}  // namespace

Result<void> ReadPropertyRequest::encode(const ReadPropertyRequest& request, ByteBuffer& buffer) {
    return encode_reference(buffer, request.object_id, request.property_id, request.array_index);
}

Result<ReadPropertyRequest> ReadPropertyRequest::decode(std::span<const std::uint8_t> data) {
    auto object = detail::decode_property_access_object(data, "ReadProperty request");
    if (!object) return fail(std::move(object.error()));
    auto property = detail::decode_property_access_u32(data, object->next, 1, "ReadProperty request property-id");
    if (!property) return fail(std::move(property.error()));
    ReadPropertyRequest request{object->value, PropertyIdentifier{property->value}, std::nullopt};

    const std::size_t pos = property->next;
    if (pos == data.size()) return request;
    auto header = decode_tag(data, pos);
    if (!header) return fail(std::move(header.error()));
    // Anything but the array index is an argument too many.
    if (!header->value.is_context(2)) return fail(Error::reject(RejectReason::TOO_MANY_ARGUMENTS.value));
    auto index = detail::decode_property_access_u32(data, pos, 2, "ReadProperty request array-index");
    if (!index) return fail(std::move(index.error()));
    if (auto end = expect_end_of_request(data, index->next); !end) return fail(std::move(end.error()));
    request.array_index = index->value;
    return request;
}

Result<void> ReadPropertyACK::encode(const ReadPropertyACK& ack, ByteBuffer& buffer) {
    if (auto written = encode_reference(buffer, ack.object_id, ack.property_id, ack.array_index); !written) {
        return written;
    }
    encode_opening_tag(buffer, 3);
    buffer.append(ack.value);
    encode_closing_tag(buffer, 3);
    return {};
}

Result<ReadPropertyACK> ReadPropertyACK::decode(std::span<const std::uint8_t> data) {
    auto object = detail::decode_property_access_object(data, "ReadPropertyACK");
    if (!object) return fail(std::move(object.error()));
    auto property = detail::decode_property_access_u32(data, object->next, 1, "ReadPropertyACK property-id");
    if (!property) return fail(std::move(property.error()));
    ReadPropertyACK ack{object->value, PropertyIdentifier{property->value}, std::nullopt, {}};

    std::size_t pos = property->next;
    auto header = decode_tag(data, pos);
    if (!header) return fail(std::move(header.error()));
    if (header->value.tag_class == TagClass::Context && header->value.number == 2) {
        // A constructed tag 2 cannot be the index; the value is what belongs here.
        if (header->value.is_opening || header->value.is_closing) {
            return fail(Error::decoding(pos, "ReadPropertyACK expected opening tag 3"));
        }
        auto index = detail::decode_property_access_u32(data, pos, 2, "ReadPropertyACK array-index");
        if (!index) return fail(std::move(index.error()));
        ack.array_index = index->value;
        pos = index->next;
        header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
    }
    if (!(header->value.tag_class == TagClass::Context && header->value.is_opening_of(3))) {
        return fail(Error::decoding(pos, "ReadPropertyACK expected opening tag 3"));
    }

    static constexpr std::array boundaries{PropertyValueBoundary::end_of_data()};
    auto value = extract_property_value(data, header->next, 3, ack.property_id, boundaries);
    if (!value) return fail(std::move(value.error()));
    if (value->next != data.size()) return fail(Error::decoding(value->next, "ReadPropertyACK has trailing data"));
    ack.value.assign(value->value.begin(), value->value.end());
    return ack;
}

}  // namespace bacnet
