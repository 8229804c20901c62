#include "bacnet/encoding/field_readers.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/references.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// The header at `offset` when `accepts` it; otherwise the wrong-tag error
// `refusal` at `offset`.
template <class Accepts, class Refusal>
Result<Decoded<Tag>> header_where(Span data, std::size_t offset, Accepts accepts, Refusal refusal) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!accepts(header->value)) return fail(Error::decoding(offset, refusal()));
    return header;
}

// The contents of an accepted primitive header.
template <class Accepts, class Refusal>
Result<Decoded<Span>> primitive_where(Span data, std::size_t offset, std::string_view name, Accepts accepts,
                                      Refusal refusal) {
    auto header = header_where(data, offset, accepts, refusal);
    if (!header) return fail(std::move(header.error()));
    auto contents = element_contents(data, *header, name);
    if (!contents) return fail(std::move(contents.error()));
    return Decoded<Span>{*contents, header->next + contents->size()};
}

}  // namespace

Result<Span> element_contents(Span data, const Decoded<Tag>& header, std::string_view name) {
    const std::size_t start = header.next;
    const std::uint32_t length = header.value.lvt;
    if (length > std::numeric_limits<std::size_t>::max() - start) {
        return fail(Error::decoding(start, fmt::format("{}: length overflow", name)));
    }
    if (start + length > data.size()) return fail(Error::buffer_too_short(start + length, data.size()));
    return data.subspan(start, length);
}

Result<std::size_t> expect_opening(Span data, std::size_t offset, std::uint8_t tag, std::string_view name) {
    auto header = header_where(
        data, offset, [tag](const Tag& t) { return t.is_opening_of(tag); },
        [&] { return fmt::format("{}: expected opening tag [{}]", name, tag); });
    if (!header) return fail(std::move(header.error()));
    return header->next;
}

Result<std::size_t> expect_closing(Span data, std::size_t offset, std::uint8_t tag, std::string_view name) {
    auto header = header_where(
        data, offset, [tag](const Tag& t) { return t.is_closing_of(tag); },
        [&] { return fmt::format("{}: expected closing tag [{}]", name, tag); });
    if (!header) return fail(std::move(header.error()));
    return header->next;
}

Result<Decoded<float>> decode_ctx_real(Span data, std::size_t offset, std::uint8_t tag, std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [tag](const Tag& t) { return t.is_context(tag) && t.lvt == 4; },
        [&] { return fmt::format("{}: expected context tag [{}] REAL (4 octets)", name, tag); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_real(contents->value);
    if (!value) return fail(std::move(value.error()));
    return Decoded<float>{*value, contents->next};
}

Result<Decoded<std::uint64_t>> decode_ctx_unsigned(Span data, std::size_t offset, std::uint8_t tag,
                                                   std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [tag](const Tag& t) { return t.is_context(tag); },
        [&] { return fmt::format("{}: expected context tag [{}]", name, tag); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_unsigned(contents->value);
    if (!value) return fail(std::move(value.error()));
    return Decoded<std::uint64_t>{*value, contents->next};
}

Result<Decoded<PropertyValue::BitString>> decode_ctx_bit_string(Span data, std::size_t offset, std::uint8_t tag,
                                                                std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [tag](const Tag& t) { return t.is_context(tag); },
        [&] { return fmt::format("{}: expected context tag [{}] BIT STRING", name, tag); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_bit_string(contents->value);
    if (!value) return fail(std::move(value.error()));
    return Decoded<PropertyValue::BitString>{std::move(*value), contents->next};
}

Result<Decoded<std::uint64_t>> decode_app_unsigned(Span data, std::size_t offset, std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [](const Tag& t) { return t.is_application(2); },
        [&] { return fmt::format("{}: expected application-tagged Unsigned", name); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_unsigned(contents->value);
    if (!value) return fail(std::move(value.error()));
    return Decoded<std::uint64_t>{*value, contents->next};
}

Result<Decoded<PropertyValue::BitString>> decode_app_bit_string(Span data, std::size_t offset,
                                                                std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [](const Tag& t) { return t.is_application(8); },
        [&] { return fmt::format("{}: expected application-tagged BIT STRING", name); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_bit_string(contents->value);
    if (!value) return fail(std::move(value.error()));
    return Decoded<PropertyValue::BitString>{std::move(*value), contents->next};
}

Result<Decoded<std::uint32_t>> decode_app_enumerated(Span data, std::size_t offset, std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [](const Tag& t) { return t.is_application(9); },
        [&] { return fmt::format("{}: expected application-tagged ENUMERATED", name); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_unsigned(contents->value);
    if (!value) return fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        const std::size_t start = contents->next - contents->value.size();
        return fail(Error::decoding(start, fmt::format("{}: ENUMERATED exceeds u32", name)));
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*value), contents->next};
}

Result<Decoded<std::string>> decode_app_character_string(Span data, std::size_t offset, std::string_view name) {
    auto contents = primitive_where(
        data, offset, name, [](const Tag& t) { return t.is_application(7); },
        [&] { return fmt::format("{}: expected application-tagged CharacterString", name); });
    if (!contents) return fail(std::move(contents.error()));
    auto text = decode_character_string(contents->value);
    if (!text) return fail(std::move(text.error()));
    return Decoded<std::string>{std::move(*text), contents->next};
}

Result<void> validate_tlv_sequence(Span data, std::string_view name) {
    std::size_t pos = 0;
    for (std::size_t items = 0; pos < data.size(); ++items) {
        if (items == max_list_items) {
            return fail(Error::decoding(pos, fmt::format("{}: sequence exceeds item limit", name)));
        }
        auto header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
        const Tag& tag = header->value;

        Result<std::size_t> next = pos;
        if (tag.is_opening) {
            // Recursion is bounded by the nesting limit extract_context_value enforces.
            auto enclosed = extract_context_value(data, header->next, tag.number);
            if (!enclosed) return fail(std::move(enclosed.error()));
            if (auto inner = validate_tlv_sequence(enclosed->value, name); !inner) return inner;
            next = enclosed->next;
        } else if (tag.tag_class == TagClass::Context) {
            // Keeps a context primitive whole and refuses a stray closing tag.
            next = skip_application_value(data, pos);
        } else {
            next = validate_application_value(data, pos);
        }
        if (!next) return fail(std::move(next.error()));
        pos = *next;
    }
    return {};
}

Result<void> validate_extended_parameters(Span data, std::string_view name) {
    std::size_t pos = 0;
    for (std::size_t items = 0; pos < data.size(); ++items) {
        if (items == max_list_items) {
            return fail(Error::decoding(pos, fmt::format("{}: parameters exceed item limit", name)));
        }
        auto header = decode_tag(data, pos);
        if (!header) return fail(std::move(header.error()));
        const Tag& tag = header->value;

        Result<std::size_t> next = pos;
        if (tag.tag_class == TagClass::Application) {
            next = validate_application_value(data, pos);
        } else if (!tag.is_opening_of(0)) {
            return fail(Error::decoding(pos, fmt::format("{}: expected reference opening tag [0]", name)));
        } else {
            auto body = decode_dopr_body(data, header->next, name);
            if (!body) return fail(std::move(body.error()));
            next = expect_closing(data, body->next, 0, name);
        }
        if (!next) return fail(std::move(next.error()));
        pos = *next;
    }
    return {};
}

}  // namespace bacnet
