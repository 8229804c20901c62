/*
 * Encodes and decodes Who-Has requests and encodes I-Have answers. A Who-Has carries two optional
 * limits under context tags 0 and 1, then the object sought, either by identifier under tag 2 or
 * by name under tag 3. The decoder reads the limits through one helper that leaves an absent field
 * untouched, so the object choice is read from wherever the limits ended.
 */
#include "bacnet/services/who_has.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <limits>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// An optional Who-Has limit at the reader; `field` names it.
Result<std::optional<std::uint32_t>> read_limit(TagReader& reader, std::uint8_t tag, std::string_view field) {
    const std::size_t pos = reader.offset();
    auto contents = reader.optional_context(tag);
    if (!contents) return fail(std::move(contents.error()));
    // An absent limit is a success without a value, which the caller stores as it is.
    if (!*contents) return std::nullopt;
    auto number = decode_unsigned(**contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(pos, fmt::format("WhoHas {} {} exceeds u32", field, *number)));
    }
    return static_cast<std::uint32_t>(*number);
}

}  // namespace

Result<void> WhoHasRequest::encode(const WhoHasRequest& request, ByteBuffer& buffer) {
    const auto* id = request.object.as<WhoHasObject::Identifier>();
    if (id) {
        // Checked before the limits are written, so a refused identifier leaves the buffer as it
        // was.
        if (auto checked = check_object_identifier(id->object_id); !checked) return checked;
    }
    if (request.low_limit) encode_ctx_unsigned(buffer, 0, *request.low_limit);
    if (request.high_limit) encode_ctx_unsigned(buffer, 1, *request.high_limit);
    if (id) return encode_ctx_object_id(buffer, 2, id->object_id);
    // An object that is not an Identifier is taken to be a Name, without a test of the pointer.
    return encode_ctx_character_string(buffer, 3, request.object.as<WhoHasObject::Name>()->object_name);
}

Result<WhoHasRequest> WhoHasRequest::decode(Octets data) {
    WhoHasRequest request;
    TagReader reader(data);
    auto low = read_limit(reader, 0, "low-limit");
    if (!low) return fail(std::move(low.error()));
    request.low_limit = *low;
    auto high = read_limit(reader, 1, "high-limit");
    if (!high) return fail(std::move(high.error()));
    request.high_limit = *high;

    // Two offsets are kept: this one at the tag for a wrong choice, and one behind the header for
    // contents that run past the data.
    const std::size_t pos = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    const std::size_t start = reader.offset();
    // An application Boolean's length bits are its value, not a length.
    auto taken = reader.take(tag.is_application(1) ? 0 : tag.lvt);
    // The contents are taken before the tag is judged, so an unexpected element that is also cut
    // short is reported as truncated.
    if (!taken) return fail(Error::decoding(start, "WhoHas truncated at object choice"));
    const Octets contents = *taken;

    if (tag.is_context(2)) {
        auto id = ObjectIdentifier::decode(contents);
        if (!id) return fail(std::move(id.error()));
        request.object.choice = WhoHasObject::Identifier{*id};
    } else if (tag.is_context(3)) {
        auto name = decode_character_string(contents);
        if (!name) return fail(std::move(name.error()));
        request.object.choice = WhoHasObject::Name{std::move(*name)};
    } else {
        return fail(Error::decoding(pos, "WhoHas expected context tag 2 or 3"));
    }
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

Result<void> IHaveRequest::encode(const IHaveRequest& request, ByteBuffer& buffer) {
    // The object is checked first because the device identifier is written ahead of it; a bad
    // object is thus refused before anything is appended.
    if (auto checked = check_object_identifier(request.object_id); !checked) return checked;
    if (auto written = encode_app_object_id(buffer, request.device_id); !written) return written;
    if (auto written = encode_app_object_id(buffer, request.object_id); !written) return written;
    return encode_app_character_string(buffer, request.object_name);
}

}  // namespace bacnet
