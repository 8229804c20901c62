/*
 * Encodes and decodes WriteProperty requests, whose value travels as raw, already encoded octets
 * between opening and closing tag 3. The decoder reads object, property and optional array index,
 * cuts out the value without interpreting it into a typed result, and accepts one optional
 * priority behind it.
 */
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
    TagReader reader(data);
    auto object = detail::decode_property_access_object(reader, "WriteProperty");
    if (!object) return fail(std::move(object.error()));
    auto property = detail::decode_property_access_u32(reader, 1, "WriteProperty property-id");
    if (!property) return fail(std::move(property.error()));
    WritePropertyRequest request{*object, PropertyIdentifier{*property}, std::nullopt, {}, std::nullopt};

    // Where opening tag 3 is expected, for the error below. It moves on when an array index comes
    // first.
    std::size_t pos = reader.offset();
    // Only a peek, because the index reader consumes the tag itself. The opening tag, by contrast,
    // is consumed below, since the value is extracted from behind it.
    auto header = reader.peek();
    if (!header) return fail(std::move(header.error()));
    if (header->is_context(2)) {
        auto index = detail::decode_property_access_u32(reader, 2, "WriteProperty array-index");
        if (!index) return fail(std::move(index.error()));
        request.array_index = *index;
        pos = reader.offset();
    }
    header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!(header->tag_class == TagClass::Context && header->is_opening_of(3))) {
        return fail(Error::decoding(pos, "WriteProperty expected opening tag 3"));
    }

    // What may follow the value's closing tag: the end of the request, or a priority as the last
    // element. The extraction uses this to settle where the value ends.
    static constexpr std::array boundaries{PropertyValueBoundary::end_of_data(),
                                           PropertyValueBoundary::last_context_tag(4)};
    auto value = extract_property_value(reader, 3, request.property_id, boundaries);
    if (!value) return fail(std::move(value.error()));
    request.value.assign(value->begin(), value->end());
    // A request that ends with its value is complete, and the priority stays unset.
    if (reader.at_end()) return request;

    auto priority = reader.tag();
    if (!priority) return fail(std::move(priority.error()));
    // Anything but the priority is an argument too many.
    if (!priority->is_context(4)) return fail(Error::reject(RejectReason::TOO_MANY_ARGUMENTS.value));
    const std::size_t start = reader.offset();
    auto contents = reader.take(priority->lvt);
    if (!contents) return fail(Error::decoding(start, "WriteProperty truncated at priority"));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    // Tested on the full 64-bit number, so 257 is refused here and cannot turn into 1 in the cast
    // to one octet below.
    if (!is_write_priority(*number)) {
        return fail(Error::decoding(start, fmt::format("WriteProperty priority {} out of range 1-16", *number)));
    }
    // The priority must be the last element; octets behind it fail the whole request.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    request.priority = static_cast<std::uint8_t>(*number);
    return request;
}

}  // namespace bacnet
