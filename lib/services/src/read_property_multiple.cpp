/*
 * Encodes and decodes ReadPropertyMultiple requests and acknowledgements. Both are a plain
 * sequence of entries up to the end of the data, each an object identifier followed by a list
 * between opening and closing tag 1: property references in a request, result elements in an
 * acknowledgement. Decoding shares the helpers for the entry's start and the list loop, which is
 * given the function that reads one item. Each result element carries a value or an error pair,
 * chosen by its opening tag.
 */
#include "bacnet/services/read_property_multiple.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// Both limits are 64 bits wide, so a decoded number is compared at full width before it is
// narrowed.
constexpr std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The [0] object identifier that begins a specification or a result;
// `production` begins the messages.
Result<ObjectIdentifier> decode_object(TagReader& reader, std::string_view production) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(0)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag 0", production)));
    }
    // Behind the header, so truncation is reported at the contents while a wrong tag is reported
    // at the tag.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("{} truncated at object-id", production)));
    return ObjectIdentifier::decode(*contents);
}

// The opening tag 1 that follows the object identifier.
Result<void> expect_list_opening(TagReader& reader, std::string_view production) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // Consumes the opening tag, which leaves the reader at the first item or, for an empty list,
    // at closing tag 1, as read_until_closing expects.
    if (!header->is_opening_of(1)) {
        return fail(Error::decoding(offset, fmt::format("{} expected opening tag 1", production)));
    }
    return {};
}

// An Unsigned of 32 bits in a primitive whose header `header` was just read;
// `field` names it in "RPM ACK truncated at {field}" and "RPM ACK {field}
// exceeds u32", both at the contents.
Result<std::uint32_t> ack_u32(TagReader& reader, const Tag& header, std::string_view field) {
    // The caller has already read the header to decide which field this is, so the reader must
    // stand at the contents.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header.lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("RPM ACK truncated at {}", field)));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > u32_max) return fail(Error::decoding(start, fmt::format("RPM ACK {} exceeds u32", field)));
    return static_cast<std::uint32_t>(*number);
}

// One application ENUMERATED of the error pair; `field` is "class" or "code".
Result<std::uint16_t> error_enumerated(TagReader& reader, std::string_view field) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_application(9)) {
        return fail(
            Error::decoding(offset, fmt::format("RPM error {}: expected application-tagged enumerated", field)));
    }
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("RPM error truncated at error-{}", field)));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    // Error classes and codes are kept in 16 bits. The octets 01 00 00 give 65536 and are refused,
    // where a cast would have made them 0.
    if (*number > u16_max) {
        return fail(Error::decoding(start, fmt::format("RPM error {} {} exceeds u16", field, *number)));
    }
    return static_cast<std::uint16_t>(*number);
}

// Reads items with `read_item` up to closing tag 1, which it then passes:
// `missing` at the end of the data, `too_many` past the list limit.
template <class T, class ReadItem>
Result<void> read_until_closing(TagReader& reader, std::vector<T>& items, std::string_view missing,
                                std::string_view too_many, ReadItem read_item) {
    while (true) {
        const std::size_t pos = reader.offset();
        // Tested before looking for the closing tag, so a list cut off between two items gets the
        // caller's own message instead of a tag error.
        if (reader.at_end()) return fail(Error::decoding(pos, std::string(missing)));
        auto closing = reader.at_closing(1);
        if (!closing) return fail(std::move(closing.error()));
        if (*closing) {
            // at_closing only looked, so the tag is consumed here and the reader moves on to the
            // next object or the end.
            if (auto tag = reader.tag(); !tag) return fail(std::move(tag.error()));
            return {};
        }
        // Comes after the closing tag test, so a list of exactly max_list_items is accepted and
        // one more item is refused before it is read.
        if (items.size() == max_list_items) return fail(Error::decoding(pos, std::string(too_many)));
        // The item reader has to consume its item completely, because the next round starts
        // wherever it leaves the reader.
        auto item = read_item(reader);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(*item));
    }
}

// One result element at the reader.
Result<ReadResultElement> decode_element(TagReader& reader) {
    // The fields come as property in tag 2, optional index in tag 3, then a value in tag 4 or an
    // error in tag 5. For example, 29 55 39 01 4E 21 03 4F gives property 85, index 1 and the
    // value octets 21 03.
    std::size_t pos = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(2)) return fail(Error::decoding(pos, "RPM ACK expected context tag 2"));
    auto property = ack_u32(reader, *header, "property-id");
    if (!property) return fail(std::move(property.error()));
    ReadResultElement element{PropertyIdentifier{*property}, std::nullopt, std::nullopt, std::nullopt};
    // From here pos and next move together: pos is where the tag in next began, so a refusal
    // points at the offending tag.
    pos = reader.offset();
    auto next = reader.tag();
    if (!next) return fail(std::move(next.error()));
    const auto is_value_or_error = [](const Tag& tag) { return tag.is_opening_of(4) || tag.is_opening_of(5); };
    if (next->is_context(3)) {
        auto index = ack_u32(reader, *next, "array-index");
        if (!index) return fail(std::move(index.error()));
        element.array_index = *index;
        pos = reader.offset();
        // The index used up the first tag, so another is read. Only a value or an error may follow
        // now, hence the shorter list of tags in the refusal.
        next = reader.tag();
        if (!next) return fail(std::move(next.error()));
        if (!is_value_or_error(*next)) return fail(Error::decoding(pos, "RPM ACK expected tag 4 or 5"));
    } else if (!is_value_or_error(*next)) {
        return fail(Error::decoding(pos, "RPM ACK expected tag 3, 4, or 5"));
    }
    if (next->is_opening_of(4)) {
        // What may follow the value's closing tag: tag 2 of the next element, or closing tag 1 at
        // the end of the list. The end of the data is not a boundary here, unlike in
        // ReadPropertyACK, because the list must still be closed.
        static constexpr PropertyValueBoundary boundaries[] = {PropertyValueBoundary::context_tag(2),
                                                               PropertyValueBoundary::closing_tag(1)};
        auto value = extract_property_value(reader, 4, element.property_id, boundaries);
        if (!value) return fail(std::move(value.error()));
        // Copied from the input. An empty value is still present, which keeps it apart from an
        // element that holds an error.
        element.value.emplace(value->begin(), value->end());
        return element;
    }
    // The tag was neither refused nor an opening tag 4, so it is opening tag 5, already consumed
    // as decode_error_pair requires.
    auto error = decode_error_pair(reader);
    if (!error) return fail(std::move(error.error()));
    element.error = *error;
    return element;
}

}  // namespace

Result<void> ReadPropertyMultipleRequest::encode(const ReadPropertyMultipleRequest& request, ByteBuffer& buffer) {
    // A pass of its own, so that a bad identifier in a later specification is found before the
    // earlier ones are written.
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
    // No step in the loop header: each round advances the reader by one whole specification or
    // returns an error. Empty data gives a request without specifications.
    for (TagReader reader(data); !reader.at_end();) {
        // Limits the number of specifications. The references inside each one are counted
        // separately, against the same limit.
        if (request.read_access_specs.size() == max_list_items) {
            return fail(Error::decoding(reader.offset(), "RPM request exceeds max decoded items"));
        }
        auto object = decode_object(reader, "RPM request");
        if (!object) return fail(std::move(object.error()));
        if (auto list = expect_list_opening(reader, "RPM request"); !list) return fail(std::move(list.error()));
        ReadAccessSpecification spec{*object, {}};
        // Fills the specification in place. It joins the request only once its list has been
        // closed, and a failure drops the whole request.
        auto references = read_until_closing(reader, spec.property_references, "RPM request missing closing tag 1",
                                             "RPM property refs exceeds max", PropertyReference::decode);
        if (!references) return fail(std::move(references.error()));
        request.read_access_specs.push_back(std::move(spec));
    }
    return request;
}

Result<void> ReadPropertyMultipleACK::encode(const ReadPropertyMultipleACK& ack, ByteBuffer& buffer) {
    // Checks the identifiers of all results before the first octet is written, as the request
    // encoder does.
    for (const ReadAccessResult& result : ack.read_access_results) {
        if (auto checked = check_object_identifier(result.object_id); !checked) return checked;
    }
    for (const ReadAccessResult& result : ack.read_access_results) {
        if (auto written = encode_ctx_object_id(buffer, 0, result.object_id); !written) return written;
        encode_opening_tag(buffer, 1);
        for (const ReadResultElement& element : result.results) {
            encode_ctx_unsigned(buffer, 2, element.property_id.value);
            if (element.array_index) encode_ctx_unsigned(buffer, 3, *element.array_index);
            // The value wins if both are set. Callers must set one of the two, since
            // decode_element refuses an element that has neither.
            if (element.value) {
                encode_opening_tag(buffer, 4);
                buffer.append(*element.value);
                encode_closing_tag(buffer, 4);
            } else if (element.error) {
                encode_opening_tag(buffer, 5);
                encode_app_enumerated(buffer, element.error->error_class);
                encode_app_enumerated(buffer, element.error->error_code);
                encode_closing_tag(buffer, 5);
            }
        }
        encode_closing_tag(buffer, 1);
    }
    return {};
}

Result<ReadPropertyMultipleACK> ReadPropertyMultipleACK::decode(Octets data) {
    ReadPropertyMultipleACK ack;
    // Runs like the request's loop: one result per round, and empty data gives an acknowledgement
    // without results.
    for (TagReader reader(data); !reader.at_end();) {
        if (ack.read_access_results.size() == max_list_items) {
            return fail(Error::decoding(reader.offset(), "RPM ACK exceeds max decoded items"));
        }
        auto object = decode_object(reader, "RPM ACK");
        if (!object) return fail(std::move(object.error()));
        if (auto list = expect_list_opening(reader, "RPM ACK"); !list) return fail(std::move(list.error()));
        ReadAccessResult result{*object, {}};
        // The same list loop as for requests, with decode_element reading the items, so the
        // closing tag and the limit are handled alike.
        auto elements = read_until_closing(reader, result.results, "RPM ACK missing closing tag 1",
                                           "RPM ACK results exceeds max", decode_element);
        if (!elements) return fail(std::move(elements.error()));
        ack.read_access_results.push_back(std::move(result));
    }
    return ack;
}

// Expects opening tag 5 to be consumed already and consumes the closing one itself. After that
// opening tag, 91 02 91 20 5F gives class 2 and code 32.
Result<PropertyAccessError> decode_error_pair(TagReader& reader) {
    auto error_class = error_enumerated(reader, "class");
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = error_enumerated(reader, "code");
    if (!error_code) return fail(std::move(error_code.error()));
    const std::size_t closing_at = reader.offset();
    auto closing = reader.tag();
    if (!closing) return fail(std::move(closing.error()));
    // Anything between the code and the closing tag is refused, so the pair holds exactly two
    // values.
    if (!closing->is_closing_of(5)) return fail(Error::decoding(closing_at, "RPM error expected closing tag 5"));
    return PropertyAccessError{ErrorClass{*error_class}, ErrorCode{*error_code}};
}

}  // namespace bacnet
