#include "bacnet/services/write_property.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "property_access_fields.hpp"

#include <fmt/format.h>

#include <array>

namespace bacnet {

Result<void> WritePropertyRequest::encode(const WritePropertyRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_ctx_object_id(buffer, 0, request.object_id); !written) return written;
    encode_ctx_unsigned(buffer, 1, request.property_id.value);
    if (request.array_index) encode_ctx_unsigned(buffer, 2, *request.array_index);
    encode_opening_tag(buffer, 3);
    buffer.append(request.value);
    encode_closing_tag(buffer, 3);
    if (request.priority) encode_ctx_unsigned(buffer, 4, *request.priority);
    return {};
}

Result<WritePropertyRequest> WritePropertyRequest::decode(std::span<const std::uint8_t> data) {
    auto object = detail::decode_property_access_object(data, "WriteProperty");
    if (!object) return fail(std::move(object.error()));
    auto property = detail::decode_property_access_u32(data, object->next, 1, "WriteProperty property-id");
    if (!property) return fail(std::move(property.error()));
    WritePropertyRequest request{object->value, PropertyIdentifier{property->value}, std::nullopt, {}, std::nullopt};

    std::size_t pos = property->next;
    auto header = decode_tag(data, pos);
    if (!header) return fail(std::move(header.error()));
    if (header->value.is_context(2)) {
        auto index = detail::decode_property_access_u32(data, pos, 2, "WriteProperty array-index");
        if (!index) return fail(std::move(index.error()));
        request.array_index = index->value;
        pos = index->next;
        header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
    }
    if (!(header->value.tag_class == TagClass::Context && header->value.is_opening_of(3))) {
        return fail(Error::decoding(pos, "WriteProperty expected opening tag 3"));
    }

    static constexpr std::array boundaries{PropertyValueBoundary::end_of_data(),
                                           PropertyValueBoundary::last_context_tag(4)};
    auto value = extract_property_value(data, header->next, 3, request.property_id, boundaries);
    if (!value) return fail(std::move(value.error()));
    request.value.assign(value->value.begin(), value->value.end());
    pos = value->next;
    if (pos == data.size()) return request;

    auto priority = decode_tag(data, pos);
    if (!priority) return fail(std::move(priority.error()));
    // Anything but the priority is an argument too many.
    if (!priority->value.is_context(4)) return fail(Error::reject(RejectReason::TOO_MANY_ARGUMENTS.value));
    const std::size_t start = priority->next;
    const std::uint32_t length = priority->value.lvt;
    if (length > data.size() - start) return fail(Error::decoding(start, "WriteProperty truncated at priority"));
    auto number = decode_unsigned(data.subspan(start, length));
    if (!number) return fail(std::move(number.error()));
    if (*number == 0 || *number > 16) {
        return fail(Error::decoding(start, fmt::format("WriteProperty priority {} out of range 1-16", *number)));
    }
    if (auto end = expect_end_of_request(data, start + length); !end) return fail(std::move(end.error()));
    request.priority = static_cast<std::uint8_t>(*number);
    return request;
}

}  // namespace bacnet
