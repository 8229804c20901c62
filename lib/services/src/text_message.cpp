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

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The one element after the opening tag 1, whose contents start at
// `contents_start`, up to its closing tag. Offsets count in the whole
// service data.
Result<Decoded<MessageClass>> read_message_class(Octets data, std::size_t contents_start) {
    auto extracted = extract_context_value(data, contents_start, 1);
    if (!extracted) return fail(std::move(extracted.error()));
    if (extracted->value.empty()) return fail(Error::decoding(contents_start, "TextMessage messageClass is empty"));
    const std::size_t contents_end = contents_start + extracted->value.size();
    const Octets bounded = data.first(contents_end);

    auto header = decode_tag(bounded, contents_start);
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = header->value;
    if (!tag.is_context(0) && !tag.is_context(1)) {
        return fail(Error::decoding(contents_start, "TextMessage messageClass expected context tag 0 or 1"));
    }
    const std::size_t start = header->next;
    if (tag.lvt > contents_end - start) return fail(Error::decoding(start, "TextMessage messageClass is truncated"));
    const std::size_t end = start + tag.lvt;
    if (end != contents_end) return fail(Error::decoding(end, "TextMessage messageClass has trailing data"));
    const Octets contents = data.subspan(start, tag.lvt);

    MessageClass message_class;
    if (tag.number == 0) {
        auto number = decode_unsigned(contents);
        if (!number) return fail(std::move(number.error()));
        if (*number > u32_max) return fail(Error::decoding(contents_start, "TextMessage numeric class exceeds u32"));
        message_class.choice = MessageClass::Numeric{static_cast<std::uint32_t>(*number)};
    } else {
        auto text = decode_character_string(contents);
        if (!text) return fail(std::move(text.error()));
        message_class.choice = MessageClass::Text{std::move(*text)};
    }
    return Decoded<MessageClass>{std::move(message_class), extracted->next};
}

}  // namespace

Result<void> TextMessageRequest::encode(const TextMessageRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_ctx_object_id(buffer, 0, request.source_device); !written) return written;
    if (request.message_class) {
        encode_opening_tag(buffer, 1);
        if (const auto* numeric = request.message_class->as<MessageClass::Numeric>()) {
            encode_ctx_unsigned(buffer, 0, numeric->value);
        } else {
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

    auto source = detail::message_field(data, 0, 0, "TextMessage expected context tag 0",
                                        "TextMessage truncated at sourceDevice");
    if (!source) return fail(std::move(source.error()));
    auto device = ObjectIdentifier::decode(source->value);
    if (!device) return fail(std::move(device.error()));
    request.source_device = *device;
    std::size_t pos = source->next;

    if (pos < data.size()) {
        auto header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
        if (header->value.is_opening_of(1)) {
            auto message_class = read_message_class(data, header->next);
            if (!message_class) return fail(std::move(message_class.error()));
            request.message_class = std::move(message_class->value);
            pos = message_class->next;
        }
    }

    auto priority = detail::message_field(data, pos, 2, "TextMessage expected context tag 2",
                                          "TextMessage truncated at messagePriority");
    if (!priority) return fail(std::move(priority.error()));
    auto number = decode_unsigned(priority->value);
    if (!number) return fail(std::move(number.error()));
    if (*number > u32_max) return fail(Error::decoding(pos, "TextMessage priority exceeds u32"));
    request.message_priority = MessagePriority{static_cast<std::uint32_t>(*number)};
    pos = priority->next;

    auto message = detail::message_field(data, pos, 3, "TextMessage expected context tag 3",
                                         "TextMessage truncated at message");
    if (!message) return fail(std::move(message.error()));
    auto text = decode_character_string(message->value);
    if (!text) return fail(std::move(text.error()));
    request.message = std::move(*text);
    pos = message->next;

    if (auto end = expect_end_of_request(data, pos); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
