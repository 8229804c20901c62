/*
 * Pulls tagged BACnet fields off a TagReader one at a time. Each field reader takes the next
 * header, tests it against the expected tag, then hands the contents to a decoder for the
 * primitive type, so callers must ask for fields in wire order. The reader's position is the
 * shared state: a successful call leaves it after what was read, ready for the next call. Two
 * validators instead walk a whole buffer and report the first malformed item without returning
 * values. Failures travel back as Result errors, and wrong-tag errors carry the caller's field
 * name.
 */
#include "bacnet/encoding/field_readers.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/references.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// The header at the reader's position when `accepts` it; otherwise the
// wrong-tag error `refusal` at the header's offset.
template <class Accepts, class Refusal>
Result<Tag> header_where(TagReader& reader, Accepts accepts, Refusal refusal) {
    // Taken before tag() moves the reader on, so a refusal points at the header and not at what
    // follows it.
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The message is built by a callable, so formatting costs nothing when the header matches. The
    // reader is not moved back after a refusal; trying another tag at the same place needs a seek
    // or a peek first.
    if (!accepts(*header)) return fail(Error::decoding(offset, refusal()));
    return header;
}

// The contents of an accepted primitive header.
template <class Accepts, class Refusal>
Result<Span> primitive_where(TagReader& reader, Accepts accepts, Refusal refusal) {
    // Must run directly before contents(), which reads from just behind the header.
    auto header = header_where(reader, accepts, refusal);
    if (!header) return fail(std::move(header.error()));
    return reader.contents(*header);
}

}  // namespace

// Consumes the tag and drops the header, since the match itself is the whole result. Pair it with
// expect_closing on the same number once the fields in between are read.
Result<void> expect_opening(TagReader& reader, std::uint8_t tag, std::string_view name) {
    auto header = header_where(
        reader, [tag](const Tag& t) { return t.is_opening_of(tag); },
        [&] { return fmt::format("{}: expected opening tag [{}]", name, tag); });
    if (!header) return fail(std::move(header.error()));
    return {};
}

Result<void> expect_closing(TagReader& reader, std::uint8_t tag, std::string_view name) {
    auto header = header_where(
        reader, [tag](const Tag& t) { return t.is_closing_of(tag); },
        [&] { return fmt::format("{}: expected closing tag [{}]", name, tag); });
    if (!header) return fail(std::move(header.error()));
    return {};
}

// The length is part of the header test, so a REAL of the wrong size is refused at the header's
// offset with the field name, before decode_real makes its own length check.
Result<float> decode_ctx_real(TagReader& reader, std::uint8_t tag, std::string_view name) {
    auto contents = primitive_where(
        reader, [tag](const Tag& t) { return t.is_context(tag) && t.lvt == 4; },
        [&] { return fmt::format("{}: expected context tag [{}] REAL (4 octets)", name, tag); });
    if (!contents) return fail(std::move(contents.error()));
    return decode_real(*contents);
}

// The header test looks at class and number alone. The length is left to decode_unsigned, which
// refuses 0 or more than 8 octets with an offset counted from the start of the contents.
Result<std::uint64_t> decode_ctx_unsigned(TagReader& reader, std::uint8_t tag, std::string_view name) {
    auto contents = primitive_where(
        reader, [tag](const Tag& t) { return t.is_context(tag); },
        [&] { return fmt::format("{}: expected context tag [{}]", name, tag); });
    if (!contents) return fail(std::move(contents.error()));
    return decode_unsigned(*contents);
}

// A context tag does not tell the type of its contents, so the caller must know from the enclosing
// structure that a bit string belongs here.
Result<PropertyValue::BitString> decode_ctx_bit_string(TagReader& reader, std::uint8_t tag, std::string_view name) {
    auto contents = primitive_where(
        reader, [tag](const Tag& t) { return t.is_context(tag); },
        [&] { return fmt::format("{}: expected context tag [{}] BIT STRING", name, tag); });
    if (!contents) return fail(std::move(contents.error()));
    return decode_bit_string(*contents);
}

// Application tags name the type by number: 2 is Unsigned, and the readers below use 7, 8 and 9 in
// the same way.
Result<std::uint64_t> decode_app_unsigned(TagReader& reader, std::string_view name) {
    auto contents = primitive_where(
        reader, [](const Tag& t) { return t.is_application(2); },
        [&] { return fmt::format("{}: expected application-tagged Unsigned", name); });
    if (!contents) return fail(std::move(contents.error()));
    return decode_unsigned(*contents);
}

Result<PropertyValue::BitString> decode_app_bit_string(TagReader& reader, std::string_view name) {
    auto contents = primitive_where(
        reader, [](const Tag& t) { return t.is_application(8); },
        [&] { return fmt::format("{}: expected application-tagged BIT STRING", name); });
    if (!contents) return fail(std::move(contents.error()));
    return decode_bit_string(*contents);
}

Result<std::uint32_t> decode_app_enumerated(TagReader& reader, std::string_view name) {
    auto contents = primitive_where(
        reader, [](const Tag& t) { return t.is_application(9); },
        [&] { return fmt::format("{}: expected application-tagged ENUMERATED", name); });
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_unsigned(*contents);
    if (!value) return fail(std::move(value.error()));
    // decode_unsigned allows eight octets, so the range has to be tested before narrowing.
    // Contents 01 00 00 00 00 give 4294967296 and are refused, while 00 00 00 00 05 pass as 5,
    // because the value counts and not the length.
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        // The reader already stands behind the contents, so their size is subtracted to find their
        // first octet: offset 10 after five octets gives 5.
        const std::size_t start = reader.offset() - contents->size();
        return fail(Error::decoding(start, fmt::format("{}: ENUMERATED exceeds u32", name)));
    }
    return static_cast<std::uint32_t>(*value);
}

Result<std::string> decode_app_character_string(TagReader& reader, std::string_view name) {
    auto contents = primitive_where(
        reader, [](const Tag& t) { return t.is_application(7); },
        [&] { return fmt::format("{}: expected application-tagged CharacterString", name); });
    if (!contents) return fail(std::move(contents.error()));
    return decode_character_string(*contents);
}

// Checks structure only, descending into constructed values by calling itself on what they
// enclose. Empty data is valid, and the first error ends the walk.
Result<void> validate_tlv_sequence(Span data, std::string_view name) {
    TagReader reader(data);
    for (std::size_t items = 0; !reader.at_end(); ++items) {
        const std::size_t pos = reader.offset();
        // Tested before the item is read, so exactly max_list_items items pass and one more fails.
        // Each nesting level starts its own count.
        if (items == max_list_items) {
            return fail(Error::decoding(pos, fmt::format("{}: sequence exceeds item limit", name)));
        }
        auto header = reader.tag();
        if (!header) return fail(std::move(header.error()));

        Result<void> checked;
        if (header->is_opening) {
            // Recursion is bounded by the nesting limit the reader enforces.
            auto enclosed = reader.enclosed(header->number);
            // On success the reader has moved past the matching closing tag, so the loop goes on
            // with the next sibling.
            if (!enclosed) return fail(std::move(enclosed.error()));
            checked = validate_tlv_sequence(*enclosed, name);
        } else {
            // The header was read only to choose the branch. Both calls below start at a header,
            // so the reader must return to it.
            reader.seek(pos);
            // A context primitive is kept whole, and a stray closing tag refused.
            checked = header->tag_class == TagClass::Context ? reader.skip_value() : reader.validate_value();
        }
        if (!checked) return checked;
    }
    return {};
}

// Accepts a mix of application-tagged values and references wrapped in context tag [0]; other
// context tags are an error. Empty data is valid.
Result<void> validate_extended_parameters(Span data, std::string_view name) {
    TagReader reader(data);
    for (std::size_t items = 0; !reader.at_end(); ++items) {
        const std::size_t pos = reader.offset();
        if (items == max_list_items) {
            return fail(Error::decoding(pos, fmt::format("{}: parameters exceed item limit", name)));
        }
        // Peeking leaves the header in place, because validate_value has to read the item from its
        // start.
        auto header = reader.peek();
        if (!header) return fail(std::move(header.error()));

        Result<void> checked;
        if (header->tag_class == TagClass::Application) {
            checked = reader.validate_value();
        } else if (!header->is_opening_of(0)) {
            return fail(Error::decoding(pos, fmt::format("{}: expected reference opening tag [0]", name)));
        } else {
            // The peek has already shown this to be opening tag [0]; reading it here just steps
            // inside.
            if (auto opening = reader.tag(); !opening) return fail(std::move(opening.error()));
            // The decoded reference is thrown away. What matters is that it decodes and leaves the
            // reader at closing tag [0], which expect_closing then consumes.
            auto body = decode_dopr_body(reader, name);
            if (!body) return fail(std::move(body.error()));
            checked = expect_closing(reader, 0, name);
        }
        if (!checked) return checked;
    }
    return {};
}

}  // namespace bacnet
