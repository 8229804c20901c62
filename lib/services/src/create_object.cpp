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
Result<Decoded<ObjectSpecifier>> decode_specifier(Octets data, std::size_t offset) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = header->value;
    const std::size_t start = header->next;
    const std::uint32_t length = tag.lvt;
    if (length > data.size() - start) {
        return fail(Error::decoding(start, "CreateObject truncated at object-specifier"));
    }
    const Octets contents = data.subspan(start, length);
    if (tag.is_context(0)) {
        auto type = decode_unsigned(contents);
        if (!type) return fail(std::move(type.error()));
        if (*type > std::numeric_limits<std::uint32_t>::max()) {
            return fail(Error::decoding(offset, "CreateObject object-type exceeds u32"));
        }
        return Decoded<ObjectSpecifier>{{ObjectSpecifier::ByType{ObjectType{static_cast<std::uint32_t>(*type)}}},
                                        start + length};
    }
    if (tag.is_context(1)) {
        auto id = ObjectIdentifier::decode(contents);
        if (!id) return fail(std::move(id.error()));
        return Decoded<ObjectSpecifier>{{ObjectSpecifier::ByIdentifier{*id}}, start + length};
    }
    return fail(Error::decoding(offset, "CreateObject expected context tag 0 or 1 inside object-specifier"));
}

// Whether the tag at `offset` is `wanted`; tag decoder errors pass through.
template <class Wanted>
Result<std::size_t> expect_tag(Octets data, std::size_t offset, Wanted wanted, const char* refusal) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!wanted(header->value)) return fail(Error::decoding(offset, refusal));
    return header->next;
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
    auto pos = expect_tag(data, 0, [](const Tag& t) { return t.is_opening_of(0); },
                          "CreateObject expected opening tag 0");
    if (!pos) return fail(std::move(pos.error()));
    auto specifier = decode_specifier(data, *pos);
    if (!specifier) return fail(std::move(specifier.error()));
    pos = expect_tag(data, specifier->next, [](const Tag& t) { return t.is_closing_of(0); },
                     "CreateObject expected closing tag 0");
    if (!pos) return fail(std::move(pos.error()));

    CreateObjectRequest request{.object_specifier = std::move(specifier->value), .initial_values = {}};
    if (*pos == data.size()) return request;

    pos = expect_tag(data, *pos, [](const Tag& t) { return t.is_opening_of(1); },
                     "CreateObject expected opening tag 1");
    if (!pos) return fail(std::move(pos.error()));
    const std::size_t list_start = *pos;
    std::size_t at = list_start;
    while (true) {
        if (at >= data.size()) return fail(Error::decoding(list_start, "CreateObject missing closing tag 1"));
        auto header = decode_tag(data, at);
        if (!header) return fail(std::move(header.error()));
        if (header->value.is_closing_of(1)) {
            at = header->next;
            break;
        }
        if (request.initial_values.size() == max_list_items) {
            return fail(Error::decoding(at, "CreateObject values exceeds max"));
        }
        auto value = BACnetPropertyValue::decode_in_list(data, at, 1);
        if (!value) return fail(std::move(value.error()));
        request.initial_values.push_back(std::move(value->value));
        at = value->next;
    }
    if (auto end = expect_end_of_request(data, at); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
