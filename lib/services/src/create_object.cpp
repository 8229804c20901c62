#include "bacnet/services/create_object.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// The choice between the opening and closing tag 0.
Result<ObjectSpecifier> decode_specifier(TagReader& reader) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    const std::size_t start = reader.offset();
    auto contents = reader.take(tag.lvt);
    if (!contents) return fail(Error::decoding(start, "CreateObject truncated at object-specifier"));
    if (tag.is_context(0)) {
        auto type = decode_unsigned(*contents);
        if (!type) return fail(std::move(type.error()));
        if (*type > std::numeric_limits<std::uint32_t>::max()) {
            return fail(Error::decoding(offset, "CreateObject object-type exceeds u32"));
        }
        return ObjectSpecifier{ObjectSpecifier::ByType{ObjectType{static_cast<std::uint32_t>(*type)}}};
    }
    if (tag.is_context(1)) {
        auto id = ObjectIdentifier::decode(*contents);
        if (!id) return fail(std::move(id.error()));
        return ObjectSpecifier{ObjectSpecifier::ByIdentifier{*id}};
    }
    return fail(Error::decoding(offset, "CreateObject expected context tag 0 or 1 inside object-specifier"));
}

// The tag at the reader, when it is `wanted`; tag decoder errors pass through.
template <class Wanted>
Result<void> expect_tag(TagReader& reader, Wanted wanted, const char* refusal) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!wanted(*header)) return fail(Error::decoding(offset, refusal));
    return {};
}

}  // namespace

Result<void> CreateObjectRequest::encode(const CreateObjectRequest& request, ByteBuffer& buffer) {
    const auto* by_id = request.object_specifier.as<ObjectSpecifier::ByIdentifier>();
    if (by_id) {
        if (auto checked = check_object_identifier(by_id->object_id); !checked) return checked;
    }
    encode_opening_tag(buffer, 0);
    if (by_id) {
        if (auto written = encode_ctx_object_id(buffer, 1, by_id->object_id); !written) return written;
    } else {
        encode_ctx_enumerated(buffer, 0, request.object_specifier.as<ObjectSpecifier::ByType>()->object_type.value);
    }
    encode_closing_tag(buffer, 0);
    if (request.initial_values.empty()) return {};
    encode_opening_tag(buffer, 1);
    for (const BACnetPropertyValue& value : request.initial_values) BACnetPropertyValue::encode(value, buffer);
    encode_closing_tag(buffer, 1);
    return {};
}

Result<CreateObjectRequest> CreateObjectRequest::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto opening = expect_tag(reader, [](const Tag& t) { return t.is_opening_of(0); },
                              "CreateObject expected opening tag 0");
    if (!opening) return fail(std::move(opening.error()));
    auto specifier = decode_specifier(reader);
    if (!specifier) return fail(std::move(specifier.error()));
    auto closing = expect_tag(reader, [](const Tag& t) { return t.is_closing_of(0); },
                              "CreateObject expected closing tag 0");
    if (!closing) return fail(std::move(closing.error()));

    CreateObjectRequest request{.object_specifier = std::move(*specifier), .initial_values = {}};
    if (reader.at_end()) return request;

    auto list = expect_tag(reader, [](const Tag& t) { return t.is_opening_of(1); },
                           "CreateObject expected opening tag 1");
    if (!list) return fail(std::move(list.error()));
    const std::size_t list_start = reader.offset();
    while (true) {
        if (reader.at_end()) return fail(Error::decoding(list_start, "CreateObject missing closing tag 1"));
        const std::size_t at = reader.offset();
        auto header = reader.tag();
        if (!header) return fail(std::move(header.error()));
        if (header->is_closing_of(1)) break;
        if (request.initial_values.size() == max_list_items) {
            return fail(Error::decoding(at, "CreateObject values exceeds max"));
        }
        reader.seek(at);
        auto value = BACnetPropertyValue::decode_in_list(reader, 1);
        if (!value) return fail(std::move(value.error()));
        request.initial_values.push_back(std::move(*value));
    }
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
