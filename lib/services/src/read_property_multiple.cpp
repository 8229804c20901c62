#include "bacnet/services/read_property_multiple.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The contents of the primitive whose header is `header`, or nothing when
// they run past the end of the data.
std::optional<Octets> contents_of(Octets data, const Decoded<Tag>& header) {
    const std::size_t start = header.next;
    if (start > data.size() || header.value.lvt > data.size() - start) return std::nullopt;
    return data.subspan(start, header.value.lvt);
}

// The [0] object identifier that begins a specification or a result;
// `production` begins the messages.
Result<Decoded<ObjectIdentifier>> decode_object(Octets data, std::size_t offset, std::string_view production) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_context(0)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag 0", production)));
    }
    auto contents = contents_of(data, *header);
    if (!contents) return fail(Error::decoding(header->next, fmt::format("{} truncated at object-id", production)));
    auto object = ObjectIdentifier::decode(*contents);
    if (!object) return fail(std::move(object.error()));
    return Decoded<ObjectIdentifier>{*object, header->next + contents->size()};
}

// The opening tag 1 that follows the object identifier.
Result<std::size_t> expect_list_opening(Octets data, std::size_t offset, std::string_view production) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_opening_of(1)) {
        return fail(Error::decoding(offset, fmt::format("{} expected opening tag 1", production)));
    }
    return header->next;
}

// An Unsigned of 32 bits in a primitive whose header has been decoded;
// `field` names it in "RPM ACK truncated at {field}" and "RPM ACK {field}
// exceeds u32", both at the contents.
Result<Decoded<std::uint32_t>> ack_u32(Octets data, const Decoded<Tag>& header, std::string_view field) {
    auto contents = contents_of(data, header);
    if (!contents) return fail(Error::decoding(header.next, fmt::format("RPM ACK truncated at {}", field)));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > u32_max) return fail(Error::decoding(header.next, fmt::format("RPM ACK {} exceeds u32", field)));
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), header.next + contents->size()};
}

// One application ENUMERATED of the error pair; `field` is "class" or "code".
Result<Decoded<std::uint16_t>> error_enumerated(Octets data, std::size_t offset, std::string_view field) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_application(9)) {
        return fail(
            Error::decoding(offset, fmt::format("RPM error {}: expected application-tagged enumerated", field)));
    }
    auto contents = contents_of(data, *header);
    if (!contents) return fail(Error::decoding(header->next, fmt::format("RPM error truncated at error-{}", field)));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > u16_max) {
        return fail(Error::decoding(header->next, fmt::format("RPM error {} {} exceeds u16", field, *number)));
    }
    return Decoded<std::uint16_t>{static_cast<std::uint16_t>(*number), header->next + contents->size()};
}

// The property references of one specification, after its opening tag 1.
Result<std::size_t> decode_references(Octets data, std::size_t pos, std::vector<PropertyReference>& references) {
    while (true) {
        if (pos >= data.size()) return fail(Error::decoding(pos, "RPM request missing closing tag 1"));
        auto header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
        if (header->value.is_closing_of(1)) return header->next;
        if (references.size() == max_list_items) {
            return fail(Error::decoding(pos, "RPM property refs exceeds max"));
        }
        auto reference = PropertyReference::decode(data, pos);
        if (!reference) return fail(std::move(reference.error()));
        references.push_back(reference->value);
        pos = reference->next;
    }
}

// One result element at `pos`, whose [2] header is `header`.
Result<Decoded<ReadResultElement>> decode_element(Octets data, std::size_t pos, const Decoded<Tag>& header) {
    if (!header.value.is_context(2)) return fail(Error::decoding(pos, "RPM ACK expected context tag 2"));
    auto property = ack_u32(data, header, "property-id");
    if (!property) return fail(std::move(property.error()));
    ReadResultElement element{PropertyIdentifier{property->value}, std::nullopt, std::nullopt, std::nullopt};
    pos = property->next;

    auto next = decode_tag(data, pos);
    if (!next) return fail(std::move(next.error()));
    const auto is_value_or_error = [](const Tag& tag) { return tag.is_opening_of(4) || tag.is_opening_of(5); };
    if (next->value.is_context(3)) {
        auto index = ack_u32(data, *next, "array-index");
        if (!index) return fail(std::move(index.error()));
        element.array_index = index->value;
        pos = index->next;
        next = decode_tag(data, pos);
        if (!next) return fail(std::move(next.error()));
        if (!is_value_or_error(next->value)) return fail(Error::decoding(pos, "RPM ACK expected tag 4 or 5"));
    } else if (!is_value_or_error(next->value)) {
        return fail(Error::decoding(pos, "RPM ACK expected tag 3, 4, or 5"));
    }

    if (next->value.is_opening_of(4)) {
        static constexpr PropertyValueBoundary boundaries[] = {PropertyValueBoundary::context_tag(2),
                                                               PropertyValueBoundary::closing_tag(1)};
        auto value = extract_property_value(data, next->next, 4, element.property_id, boundaries);
        if (!value) return fail(std::move(value.error()));
        element.value.emplace(value->value.begin(), value->value.end());
        return Decoded<ReadResultElement>{std::move(element), value->next};
    }
    auto error = decode_error_pair(data, next->next);
    if (!error) return fail(std::move(error.error()));
    element.error = error->value;
    return Decoded<ReadResultElement>{std::move(element), error->next};
}

// The elements of one result, after its opening tag 1.
Result<std::size_t> decode_elements(Octets data, std::size_t pos, std::vector<ReadResultElement>& elements) {
    while (true) {
        if (pos >= data.size()) return fail(Error::decoding(pos, "RPM ACK missing closing tag 1"));
        auto header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
        if (header->value.is_closing_of(1)) return header->next;
        if (elements.size() == max_list_items) return fail(Error::decoding(pos, "RPM ACK results exceeds max"));
        auto element = decode_element(data, pos, *header);
        if (!element) return fail(std::move(element.error()));
        elements.push_back(std::move(element->value));
        pos = element->next;
    }
}

}  // namespace

Result<void> ReadPropertyMultipleRequest::encode(const ReadPropertyMultipleRequest& request, ByteBuffer& buffer) {
    for (const ReadAccessSpecification& spec : request.read_access_specs) {
        if (auto checked = check_object_identifier(spec.object_id); !checked) return checked;
    }
    for (const ReadAccessSpecification& spec : request.read_access_specs) {
        if (auto written = encode_ctx_object_id(buffer, 0, spec.object_id); !written) return written;
        encode_opening_tag(buffer, 1);
        for (const PropertyReference& reference : spec.property_references) {
            PropertyReference::encode(reference, buffer);
        }
        encode_closing_tag(buffer, 1);
    }
    return {};
}

Result<ReadPropertyMultipleRequest> ReadPropertyMultipleRequest::decode(Octets data) {
    ReadPropertyMultipleRequest request;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (request.read_access_specs.size() == max_list_items) {
            return fail(Error::decoding(pos, "RPM request exceeds max decoded items"));
        }
        auto object = decode_object(data, pos, "RPM request");
        if (!object) return fail(std::move(object.error()));
        auto list = expect_list_opening(data, object->next, "RPM request");
        if (!list) return fail(std::move(list.error()));
        ReadAccessSpecification spec{object->value, {}};
        auto end = decode_references(data, *list, spec.property_references);
        if (!end) return fail(std::move(end.error()));
        request.read_access_specs.push_back(std::move(spec));
        pos = *end;
    }
    return request;
}

Result<void> ReadPropertyMultipleACK::encode(const ReadPropertyMultipleACK& ack, ByteBuffer& buffer) {
    for (const ReadAccessResult& result : ack.read_access_results) {
        if (auto checked = check_object_identifier(result.object_id); !checked) return checked;
    }
    for (const ReadAccessResult& result : ack.read_access_results) {
        if (auto written = encode_ctx_object_id(buffer, 0, result.object_id); !written) return written;
        encode_opening_tag(buffer, 1);
        for (const ReadResultElement& element : result.results) {
            encode_ctx_unsigned(buffer, 2, element.property_id.value);
            if (element.array_index) encode_ctx_unsigned(buffer, 3, *element.array_index);
            if (element.value) {
                encode_opening_tag(buffer, 4);
                buffer.append(*element.value);
                encode_closing_tag(buffer, 4);
            } else if (element.error) {
                encode_opening_tag(buffer, 5);
                encode_app_enumerated(buffer, element.error->error_class.value);
                encode_app_enumerated(buffer, element.error->error_code.value);
                encode_closing_tag(buffer, 5);
            }
        }
        encode_closing_tag(buffer, 1);
    }
    return {};
}

Result<ReadPropertyMultipleACK> ReadPropertyMultipleACK::decode(Octets data) {
    ReadPropertyMultipleACK ack;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (ack.read_access_results.size() == max_list_items) {
            return fail(Error::decoding(pos, "RPM ACK exceeds max decoded items"));
        }
        auto object = decode_object(data, pos, "RPM ACK");
        if (!object) return fail(std::move(object.error()));
        auto list = expect_list_opening(data, object->next, "RPM ACK");
        if (!list) return fail(std::move(list.error()));
        ReadAccessResult result{object->value, {}};
        auto end = decode_elements(data, *list, result.results);
        if (!end) return fail(std::move(end.error()));
        ack.read_access_results.push_back(std::move(result));
        pos = *end;
    }
    return ack;
}

Result<Decoded<PropertyAccessError>> decode_error_pair(Octets data, std::size_t offset) {
    auto error_class = error_enumerated(data, offset, "class");
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = error_enumerated(data, error_class->next, "code");
    if (!error_code) return fail(std::move(error_code.error()));
    const std::size_t closing_at = error_code->next;
    auto closing = decode_tag(data, closing_at);
    if (!closing) return fail(std::move(closing.error()));
    if (!closing->value.is_closing_of(5)) return fail(Error::decoding(closing_at, "RPM error expected closing tag 5"));
    return Decoded<PropertyAccessError>{{ErrorClass{error_class->value}, ErrorCode{error_code->value}}, closing->next};
}

}  // namespace bacnet
