#include "bacnet/services/list_element.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// The contents of the primitive context tag `number` at `offset`; contents
// past the end are `BufferTooShort`.
Result<Decoded<Octets>> context_contents(Octets data, std::size_t offset, std::uint8_t number,
                                         const char* refusal) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_context(number)) return fail(Error::decoding(offset, refusal));
    auto contents = element_contents(data, *header, "ListElement request");
    if (!contents) return fail(std::move(contents.error()));
    return Decoded<Octets>{*contents, header->next + contents->size()};
}

Result<std::uint32_t> unsigned_u32(Octets contents, std::size_t tag_offset, const char* too_large) {
    auto value = decode_unsigned(contents);
    if (!value) return fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint32_t>::max()) return fail(Error::decoding(tag_offset, too_large));
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

Result<void> ListElementRequest::encode(const ListElementRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_ctx_object_id(buffer, 0, request.object_id); !written) return written;
    encode_ctx_enumerated(buffer, 1, request.property_id.value);
    if (request.array_index) encode_ctx_unsigned(buffer, 2, *request.array_index);
    encode_opening_tag(buffer, 3);
    buffer.append(request.list_of_elements);
    encode_closing_tag(buffer, 3);
    return {};
}

Result<ListElementRequest> ListElementRequest::decode(std::span<const std::uint8_t> data) {
    ListElementRequest request;

    auto object = context_contents(data, 0, 0, "ListElement request expected context tag 0");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(object->value);
    if (!id) return fail(std::move(id.error()));
    request.object_id = *id;

    const std::size_t property_at = object->next;
    auto property = context_contents(data, property_at, 1, "ListElement request expected context tag 1");
    if (!property) return fail(std::move(property.error()));
    auto property_id = unsigned_u32(property->value, property_at, "ListElement property-id exceeds u32");
    if (!property_id) return fail(std::move(property_id.error()));
    request.property_id = PropertyIdentifier{*property_id};

    std::size_t pos = property->next;
    auto index = decode_optional_context(data, pos, 2);
    if (!index) return fail(std::move(index.error()));
    if (*index) {
        auto array_index = unsigned_u32((*index)->value, pos, "ListElement array-index exceeds u32");
        if (!array_index) return fail(std::move(array_index.error()));
        request.array_index = *array_index;
        pos = (*index)->next;
    }

    // The list is required: data that ends before it is refused like a wrong tag.
    if (pos >= data.size()) return fail(Error::decoding(pos, "ListElement request expected opening tag 3"));
    auto opening = decode_tag(data, pos);
    if (!opening) return fail(std::move(opening.error()));
    if (!opening->value.is_opening_of(3)) {
        return fail(Error::decoding(pos, "ListElement request expected opening tag 3"));
    }
    auto elements = extract_context_value(data, opening->next, 3);
    if (!elements) return fail(std::move(elements.error()));
    request.list_of_elements.assign(elements->value.begin(), elements->value.end());

    if (auto end = expect_end_of_request(data, elements->next); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
