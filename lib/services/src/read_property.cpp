/*
 * Encodes and decodes the ReadProperty request and acknowledgement, and defines the two field
 * readers that property_access_fields.hpp declares. Both messages start with the same reference:
 * object identifier, property identifier and optional array index. The acknowledgement adds the
 * value between opening and closing tag 3 as raw octets. Decoding looks ahead with peek where a
 * field is optional, then lets a field reader consume the tag.
 */
#include "bacnet/services/read_property.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "property_access_fields.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>

namespace bacnet {

namespace detail {

// The contents of the primitive whose header `header` was just read; at
// truncated contents, the failure `truncated()` names (formatted only then).
template <class Truncated>
Result<std::span<const std::uint8_t>> access_contents(TagReader& reader, const Tag& header, Truncated truncated) {
    // The reader must stand directly behind the header, since this offset is reported as the start
    // of the contents.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header.lvt);
    if (!contents) return fail(Error::decoding(start, truncated()));
    return *contents;
}

Result<std::uint32_t> decode_property_access_u32(TagReader& reader, std::uint8_t tag, std::string_view label) {
    // Two positions are kept: this one for a wrong tag, and the one behind the header for a value
    // that is too large.
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(tag)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag {}", label, tag)));
    }
    const std::size_t start = reader.offset();
    auto contents = access_contents(reader, *header, [label] { return fmt::format("{} truncated", label); });
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    // Checked on the wide value, before the cast could cut it: 4294967296 is refused and named in
    // the message instead of turning into 0.
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("{} {} exceeds u32", label, *number)));
    }
    return static_cast<std::uint32_t>(*number);
}

Result<ObjectIdentifier> decode_property_access_object(TagReader& reader, std::string_view production) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(0)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag 0 for object-id", production)));
    }
    auto contents = access_contents(reader, *header,
                                    [production] { return fmt::format("{} truncated at object-id", production); });
    if (!contents) return fail(std::move(contents.error()));
    // Errors about the contents themselves come unchanged from ObjectIdentifier::decode, without
    // the production's name.
    return ObjectIdentifier::decode(*contents);
}

}  // namespace detail

namespace {

// The fields common to the request and the acknowledgement.
Result<void> encode_reference(ByteBuffer& buffer, const ObjectIdentifier& object_id, PropertyIdentifier property_id,
                              const std::optional<std::uint32_t>& array_index) {
    if (auto written = encode_ctx_object_id(buffer, 0, object_id); !written) return written;
    encode_ctx_unsigned(buffer, 1, property_id.value);
    // Tag 2 is left out when there is no index, and both decoders take its absence to mean none
    // was given. An index of 0 is a value like any other and is written.
    if (array_index) encode_ctx_unsigned(buffer, 2, *array_index);
    return {};
}

}  // namespace

Result<void> ReadPropertyRequest::encode(const ReadPropertyRequest& request, ByteBuffer& buffer) {
    return encode_reference(buffer, request.object_id, request.property_id, request.array_index);
}

Result<ReadPropertyRequest> ReadPropertyRequest::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto object = detail::decode_property_access_object(reader, "ReadProperty request");
    if (!object) return fail(std::move(object.error()));
    auto property = detail::decode_property_access_u32(reader, 1, "ReadProperty request property-id");
    if (!property) return fail(std::move(property.error()));
    ReadPropertyRequest request{*object, PropertyIdentifier{*property}, std::nullopt};
    // The index is optional, so data that ends after the property identifier is a complete
    // request.
    if (reader.at_end()) return request;
    // Only looks at the tag, because decode_property_access_u32 has to read the same header again.
    auto header = reader.peek();
    if (!header) return fail(std::move(header.error()));
    // Anything but the array index is an argument too many.
    if (!header->is_context(2)) return fail(Error::reject(RejectReason::TOO_MANY_ARGUMENTS));
    auto index = detail::decode_property_access_u32(reader, 2, "ReadProperty request array-index");
    if (!index) return fail(std::move(index.error()));
    // Reached only when an index was read; without one, the return above has already confirmed the
    // end of the data.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    request.array_index = *index;
    return request;
}

Result<void> ReadPropertyACK::encode(const ReadPropertyACK& ack, ByteBuffer& buffer) {
    if (auto written = encode_reference(buffer, ack.object_id, ack.property_id, ack.array_index); !written) {
        return written;
    }
    encode_opening_tag(buffer, 3);
    // The value must already be encoded with its application or context tags; only the enclosing
    // tag 3 is added here.
    buffer.append(ack.value);
    encode_closing_tag(buffer, 3);
    return {};
}

Result<ReadPropertyACK> ReadPropertyACK::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto object = detail::decode_property_access_object(reader, "ReadPropertyACK");
    if (!object) return fail(std::move(object.error()));
    auto property = detail::decode_property_access_u32(reader, 1, "ReadPropertyACK property-id");
    if (!property) return fail(std::move(property.error()));
    ReadPropertyACK ack{*object, PropertyIdentifier{*property}, std::nullopt, {}};
    // Position where the value's opening tag is expected, used in the refusals below. A five-octet
    // object identifier and a two-octet property identifier put it at 7, and a two-octet index
    // such as 29 01 moves it on to 9.
    std::size_t pos = reader.offset();
    auto header = reader.peek();
    if (!header) return fail(std::move(header.error()));
    // Compares class and number directly so that opening and closing tags 2 are caught as well and
    // get the message about the missing value.
    if (header->tag_class == TagClass::Context && header->number == 2) {
        // A constructed tag 2 cannot be the index; the value is what belongs here.
        if (header->is_opening || header->is_closing) {
            return fail(Error::decoding(pos, "ReadPropertyACK expected opening tag 3"));
        }
        auto index = detail::decode_property_access_u32(reader, 2, "ReadPropertyACK array-index");
        if (!index) return fail(std::move(index.error()));
        ack.array_index = *index;
        pos = reader.offset();
    }
    // Consumes the tag that was peeked at, or the one behind the index if there was one.
    // Extraction below starts behind the opening tag 3.
    header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!(header->tag_class == TagClass::Context && header->is_opening_of(3))) {
        return fail(Error::decoding(pos, "ReadPropertyACK expected opening tag 3"));
    }
    // Tells the extraction what may follow the value's closing tag. Nothing comes after the value
    // in this acknowledgement, so the end of the data is the sole boundary.
    static constexpr std::array boundaries{PropertyValueBoundary::end_of_data()};
    auto value = extract_property_value(reader, 3, ack.property_id, boundaries);
    if (!value) return fail(std::move(value.error()));
    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "ReadPropertyACK has trailing data"));
    // The extracted value is a view into the input, and the copy lets the acknowledgement outlive
    // it.
    ack.value.assign(value->begin(), value->end());
    return ack;
}

}  // namespace bacnet
