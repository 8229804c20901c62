/*
 * Converts a TextMessage request to and from its service octets: the source device under context
 * tag 0, an optional message class wrapped in constructed tag 1, the priority under tag 2 and the
 * text under tag 3. Decoding moves one TagReader forward through the data, so the order of the
 * reads is the wire order and the first failure ends it. The class is parsed by a helper with a
 * second, bounded reader, so that a bad length inside it cannot reach the fields behind it.
 */
#include "bacnet/services/text_message.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "message_fields.hpp"

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// Held in 64 bits so that decoded numbers are compared before they are narrowed; after the cast an
// overflow would no longer show.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The one element after the opening tag 1, at the reader, up to its closing
// tag. Offsets count in the whole service data.
Result<MessageClass> read_message_class(TagReader& reader) {
    // Noted before enclosed() moves the reader past closing tag 1. It is the base of the bounded
    // reader and the offset for errors about the class as a whole.
    const std::size_t contents_start = reader.offset();
    auto extracted = reader.enclosed(1);
    if (!extracted) return fail(std::move(extracted.error()));
    if (extracted->empty()) return fail(Error::decoding(contents_start, "TextMessage messageClass is empty"));
    // The view keeps the octets before the contents, so offsets still count from the start of the
    // service data. With three octets of contents at offset 7 it is the first 10 octets, read from
    // 7, and a length reaching past 10 fails although more data follows.
    TagReader bounded(reader.data().first(contents_start + extracted->size()), contents_start);

    auto header = bounded.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    if (!tag.is_context(0) && !tag.is_context(1)) {
        return fail(Error::decoding(contents_start, "TextMessage messageClass expected context tag 0 or 1"));
    }
    const std::size_t start = bounded.offset();
    auto contents = bounded.take(tag.lvt);
    if (!contents) return fail(Error::decoding(start, "TextMessage messageClass is truncated"));
    // The class is a choice of one element, so a second one before the closing tag is refused, not
    // skipped.
    if (!bounded.at_end()) {
        return fail(Error::decoding(bounded.offset(), "TextMessage messageClass has trailing data"));
    }

    MessageClass message_class;
    // The tag check above leaves 0 and 1 as the possible numbers, so the other branch is the text
    // form.
    if (tag.number == 0) {
        auto number = decode_unsigned(*contents);
        if (!number) return fail(std::move(number.error()));
        // 4294967295 still passes and 4294967296 is refused, reported at the element's tag.
        if (*number > u32_max) return fail(Error::decoding(contents_start, "TextMessage numeric class exceeds u32"));
        message_class.choice = MessageClass::Numeric{static_cast<std::uint32_t>(*number)};
    } else {
        auto text = decode_character_string(*contents);
        if (!text) return fail(std::move(text.error()));
        message_class.choice = MessageClass::Text{std::move(*text)};
    }
    return message_class;
}

}  // namespace

Result<void> TextMessageRequest::encode(const TextMessageRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_ctx_object_id(buffer, 0, request.source_device); !written) return written;
    if (request.message_class) {
        encode_opening_tag(buffer, 1);
        if (const auto* numeric = request.message_class->as<MessageClass::Numeric>()) {
            encode_ctx_unsigned(buffer, 0, numeric->value);
        } else {
            // A choice that is not Numeric is dereferenced as Text without a test, so a further
            // alternative would need its own branch here.
            const auto& text = request.message_class->as<MessageClass::Text>()->value;
            if (auto written = encode_ctx_character_string(buffer, 1, text); !written) return written;
        }
        encode_closing_tag(buffer, 1);
    }
    encode_ctx_enumerated(buffer, 2, request.message_priority.value);
    return encode_ctx_character_string(buffer, 3, request.message);
}

Result<TextMessageRequest> TextMessageRequest::decode(Octets data) {
    TextMessageRequest request;

    TagReader reader(data);
    auto source = detail::message_field(reader, 0, "TextMessage expected context tag 0",
                                        "TextMessage truncated at sourceDevice");
    if (!source) return fail(std::move(source.error()));
    auto device = ObjectIdentifier::decode(*source);
    if (!device) return fail(std::move(device.error()));
    request.source_device = *device;

    auto opening = reader.skip_opening(1);
    if (!opening) return fail(std::move(opening.error()));
    // Without opening tag 1 the class stays unset and the next read expects tag 2 at the same
    // place.
    if (*opening) {
        auto message_class = read_message_class(reader);
        if (!message_class) return fail(std::move(message_class.error()));
        request.message_class = std::move(*message_class);
    }

    // Kept because the range error below must point at the priority's tag, which the reader has
    // passed by then.
    const std::size_t priority_at = reader.offset();
    auto priority = detail::message_field(reader, 2, "TextMessage expected context tag 2",
                                          "TextMessage truncated at messagePriority");
    if (!priority) return fail(std::move(priority.error()));
    auto number = decode_unsigned(*priority);
    if (!number) return fail(std::move(number.error()));
    if (*number > u32_max) return fail(Error::decoding(priority_at, "TextMessage priority exceeds u32"));
    request.message_priority = MessagePriority{static_cast<std::uint32_t>(*number)};

    auto message = detail::message_field(reader, 3, "TextMessage expected context tag 3",
                                         "TextMessage truncated at message");
    if (!message) return fail(std::move(message.error()));
    auto text = decode_character_string(*message);
    if (!text) return fail(std::move(text.error()));
    request.message = std::move(*text);

    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
