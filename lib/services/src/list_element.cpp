/*
 * Encodes and decodes the request that names an object, a property, an optional array index and a
 * list of elements. The elements are not interpreted: they are octets already in encoded form,
 * carried between opening and closing tag 3. Decoding reads strictly in tag order, returns the
 * first error it meets and copies the elements, so the request does not depend on the input data
 * afterwards.
 */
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

// The contents of the primitive context tag `number` at the reader;
// contents past the end are `BufferTooShort`.
Result<Octets> context_contents(TagReader& reader, std::uint8_t number, const char* refusal) {
    // Taken before the tag is read, so a refusal points at the tag itself and not past it.
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(number)) return fail(Error::decoding(offset, refusal));
    return reader.contents(*header);
}

Result<std::uint32_t> unsigned_u32(Octets contents, std::size_t tag_offset, const char* too_large) {
    auto value = decode_unsigned(contents);
    if (!value) return fail(std::move(value.error()));
    // The decoded value can be wider than 32 bits and must be compared before the cast, which
    // would drop the high bits. The octets 01 00 00 00 00 give 4294967296, one above the limit,
    // and would be cast to 0.
    if (*value > std::numeric_limits<std::uint32_t>::max()) return fail(Error::decoding(tag_offset, too_large));
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

Result<void> ListElementRequest::encode(const ListElementRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_ctx_object_id(buffer, 0, request.object_id); !written) return written;
    encode_ctx_enumerated(buffer, 1, request.property_id.value);
    if (request.array_index) encode_ctx_unsigned(buffer, 2, *request.array_index);
    encode_opening_tag(buffer, 3);
    // Appended as they are, so the caller must supply complete, properly tagged elements.
    buffer.append(request.list_of_elements);
    encode_closing_tag(buffer, 3);
    return {};
}

Result<ListElementRequest> ListElementRequest::decode(std::span<const std::uint8_t> data) {
    ListElementRequest request;

    TagReader reader(data);
    auto object = context_contents(reader, 0, "ListElement request expected context tag 0");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));
    request.object_id = *id;

    // Kept because unsigned_u32 sees only the contents, while its range error is to point at the
    // tag.
    const std::size_t property_at = reader.offset();
    auto property = context_contents(reader, 1, "ListElement request expected context tag 1");
    if (!property) return fail(std::move(property.error()));
    auto property_id = unsigned_u32(*property, property_at, "ListElement property-id exceeds u32");
    if (!property_id) return fail(std::move(property_id.error()));
    request.property_id = PropertyIdentifier{*property_id};

    const std::size_t index_at = reader.offset();
    auto index = reader.optional_context(2);
    if (!index) return fail(std::move(index.error()));
    // Two layers: the outer result tells whether reading failed, the inner optional whether tag 2
    // was there. Without it array_index stays unset, and the next tag has to open the list.
    if (*index) {
        auto array_index = unsigned_u32(**index, index_at, "ListElement array-index exceeds u32");
        if (!array_index) return fail(std::move(array_index.error()));
        request.array_index = *array_index;
    }

    // The list is required: data that ends before it is refused like a wrong tag.
    const std::size_t pos = reader.offset();
    if (reader.at_end()) return fail(Error::decoding(pos, "ListElement request expected opening tag 3"));
    auto opening = reader.tag();
    if (!opening) return fail(std::move(opening.error()));
    if (!opening->is_opening_of(3)) return fail(Error::decoding(pos, "ListElement request expected opening tag 3"));
    // Needs the opening tag already consumed, and takes everything up to the closing tag 3 that
    // matches it. The end check below relies on the reader then standing past that closing tag.
    auto elements = reader.enclosed(3);
    if (!elements) return fail(std::move(elements.error()));
    request.list_of_elements.assign(elements->begin(), elements->end());

    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
