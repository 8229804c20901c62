/*
 * Converts property values to and from BACnet application-tagged octets. Reading centres on
 * scan_element, which takes one element from a TagReader, checks it and, when given a destination,
 * builds the value; application_value passes a destination and skip_value does not. validate_value
 * uses the same path except for signed integers and character strings, which have checks of their
 * own. Writing goes through encode_property_value, which picks the encoding from the alternative
 * the value holds and calls itself for list items. decode_whole_property_value repeats the reading
 * until the input ends.
 */
#include "bacnet/encoding/application_value.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// Application tag numbers as compared with Tag::number. scan_element relies on
// tag_object_identifier being the highest, because it rejects every number above it as unknown.
constexpr std::uint8_t tag_null = 0;
constexpr std::uint8_t tag_boolean = 1;
constexpr std::uint8_t tag_unsigned = 2;
constexpr std::uint8_t tag_signed = 3;
constexpr std::uint8_t tag_real = 4;
constexpr std::uint8_t tag_double = 5;
constexpr std::uint8_t tag_octet_string = 6;
constexpr std::uint8_t tag_character_string = 7;
constexpr std::uint8_t tag_bit_string = 8;
constexpr std::uint8_t tag_enumerated = 9;
constexpr std::uint8_t tag_date = 10;
constexpr std::uint8_t tag_time = 11;
constexpr std::uint8_t tag_object_identifier = 12;

void put_u8s(ByteBuffer& buffer, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    buffer.put_u8(a);
    buffer.put_u8(b);
    buffer.put_u8(c);
    buffer.put_u8(d);
}

// Stores `value` in `*out` when the caller keeps the value.
template <class T>
void keep(PropertyValue* out, T&& value) {
    // The value has already been decoded by the time this runs, so a null `out` drops the result
    // but not the check.
    if (out != nullptr) *out = PropertyValue(std::forward<T>(value));
}

// The contents of an application primitive, turned into a value only when
// `out` is set; validation passes null and skips the copies of octets.
Result<void> decode_contents(std::uint8_t number, Span contents, std::size_t start, PropertyValue* out) {
    // The caller must already have dealt with tag_boolean and with numbers above
    // tag_object_identifier: the default case treats any number not listed here as an object
    // identifier.
    switch (number) {
        case tag_null:
            keep(out, PropertyValue::Null{});
            return {};
        case tag_unsigned: {
            auto v = decode_unsigned(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, PropertyValue::Unsigned{*v});
            return {};
        }
        case tag_signed: {
            auto v = decode_signed(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, PropertyValue::Signed{*v});
            return {};
        }
        case tag_real: {
            auto v = decode_real(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, PropertyValue::Real{*v});
            return {};
        }
        case tag_double: {
            auto v = decode_double(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, PropertyValue::Double{*v});
            return {};
        }
        case tag_octet_string:
            // Any octets, including none, form a valid OCTET STRING, so there is nothing to check.
            if (out != nullptr) *out = PropertyValue::OctetString{{contents.begin(), contents.end()}};
            return {};
        case tag_character_string: {
            auto v = decode_character_string(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, PropertyValue::CharacterString{std::move(*v)});
            return {};
        }
        case tag_bit_string: {
            auto v = decode_bit_string(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, std::move(*v));
            return {};
        }
        case tag_enumerated: {
            auto v = decode_unsigned(contents);
            if (!v) return fail(std::move(v.error()));
            // Without this check the cast below would silently drop high bits: 0x100000000, one
            // past the limit, would become 0.
            if (*v > std::numeric_limits<std::uint32_t>::max()) {
                return fail(Error::decoding(start, "ENUMERATED exceeds u32"));
            }
            keep(out, PropertyValue::Enumerated{static_cast<std::uint32_t>(*v)});
            return {};
        }
        case tag_date: {
            auto v = Date::decode(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, *v);
            return {};
        }
        case tag_time: {
            auto v = Time::decode(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, *v);
            return {};
        }
        // Only tag_object_identifier arrives here, since scan_element handles BOOLEAN itself and
        // refuses larger numbers.
        default: {
            auto v = ObjectIdentifier::decode(contents);
            if (!v) return fail(std::move(v.error()));
            keep(out, *v);
            return {};
        }
    }
}

// One element at the reader's position: its checks, its value into `*out`
// when set; the reader moves past it.
Result<void> scan_element(TagReader& reader, PropertyValue* out) {
    // Taken before the tag is read, so that errors point at the tag and the octets copied for a
    // context-tagged element include it.
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;

    // A context tag number does not reveal the datatype of its contents, so such an element is
    // stepped over and kept as raw octets instead of being decoded.
    if (tag.tag_class == TagClass::Context) {
        if (tag.is_opening) {
            if (auto enclosed = reader.enclosed(tag.number); !enclosed) return fail(std::move(enclosed.error()));
        } else if (tag.is_closing) {
            // An element cannot begin with a closing tag; the one that ends a constructed element
            // is dealt with by the opening-tag branch.
            return fail(Error::decoding(offset, "unexpected closing tag"));
        } else if (auto contents = reader.contents(tag); !contents) {
            return fail(std::move(contents.error()));
        }
        // Copies everything from the element's first tag octet to where the reader now stands.
        // encode_property_value appends these octets as they are, so the element is written back
        // unchanged.
        if (out != nullptr) {
            const Span data = reader.data();
            *out = PropertyValue::ApplicationData{{data.begin() + offset, data.begin() + reader.offset()}};
        }
        return {};
    }

    // For NULL the L/V/T is a length, so anything but zero would announce contents.
    if (tag.number == tag_null && tag.lvt != 0) {
        return fail(Error::decoding(offset, "application NULL must have no contents"));
    }
    // This must come before reader.contents: a BOOLEAN's L/V/T is its value, not a length, so true
    // (1) would otherwise swallow the first octet of the next element.
    if (tag.number == tag_boolean) {
        // The value sits in the L/V/T; there are no contents.
        if (tag.lvt >= 2) return fail(Error::decoding(offset, "application BOOLEAN L/V/T must be 0 or 1"));
        keep(out, PropertyValue::Boolean{tag.lvt != 0});
        return {};
    }
    const std::size_t start = reader.offset();
    // Contents are taken before the tag number is judged, so when both are bad the reader's error
    // is the one reported.
    auto contents = reader.contents(tag);
    if (!contents) return fail(std::move(contents.error()));
    // Application tags 13 to 15 are reserved; extended numbers name no datatype either.
    if (tag.number > tag_object_identifier) {
        return fail(Error::decoding(offset, fmt::format("unknown application tag number {}", tag.number)));
    }
    return decode_contents(tag.number, *contents, start, out);
}

// Accepts Unicode scalar values: 0xD7FF and 0xE000 pass, while the surrogates between them and
// anything above 0x10FFFF do not.
bool is_scalar_value(std::uint32_t c) noexcept { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// A CharacterString's contents at `start`; offsets of its own checks are
// absolute, those of the converting decoder pass through as it reports them.
Result<void> validate_character_string(Span contents, std::size_t start) {
    // Even an empty string carries its character-set octet. The check also keeps contents[0] and
    // subspan(1) below within bounds.
    if (contents.empty()) return fail(Error::decoding(start, "CharacterString requires a character-set octet"));
    const std::uint8_t charset = contents[0];
    const std::size_t text_start = start + 1;
    const Span text = contents.subspan(1);
    switch (charset) {
        case static_cast<std::uint8_t>(CharacterSet::IbmMicrosoftDbcs):
            // The code page comes before the text, so exactly two octets mean an empty string.
            // Neither the code page nor the text after it is examined.
            if (text.size() < 2) {
                return fail(Error::decoding(text_start, "DBCS CharacterString requires a two-octet code page"));
            }
            return {};
        case static_cast<std::uint8_t>(CharacterSet::JisX0208):
            return {};
        case static_cast<std::uint8_t>(CharacterSet::Ucs4):
            // Guarantees that text[i + 3] exists in the loop below. Zero is a multiple of four, so
            // an empty text passes.
            if (text.size() % 4 != 0) {
                return fail(
                    Error::decoding(text_start, "UCS-4 CharacterString length must be a multiple of four"));
            }
            for (std::size_t i = 0; i < text.size(); i += 4) {
                // Joins four octets, most significant first: 00 01 F6 00 gives 0x1F600 and is
                // accepted, while 00 00 D8 00 gives 0xD800, a surrogate, and is refused at the
                // offset of its first octet.
                const std::uint32_t c = (std::uint32_t{text[i]} << 24) | (std::uint32_t{text[i + 1]} << 16) |
                                        (std::uint32_t{text[i + 2]} << 8) | text[i + 3];
                if (!is_scalar_value(c)) return fail(Error::decoding(text_start + i, "invalid UCS-4 code point"));
            }
            return {};
        default:
            // Treats Iso8859_1 as the highest defined character set. The sets not handled above go
            // to the full decoder, whose text is discarded and only its success or error used.
            if (charset > static_cast<std::uint8_t>(CharacterSet::Iso8859_1)) {
                return fail(Error::decoding(start, fmt::format("reserved character set: {}", charset)));
            }
            if (auto decoded = decode_character_string(contents); !decoded) return fail(std::move(decoded.error()));
            return {};
    }
}

}  // namespace

// Appends to `buffer` as it goes. If a list item fails, the items before it remain there, so the
// caller must discard the buffer on error.
Result<void> encode_property_value(ByteBuffer& buffer, const PropertyValue& value) {
    return std::visit(
        [&buffer](const auto& v) -> Result<void> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PropertyValue::Null>) {
                buffer.put_u8(0x00);
            } else if constexpr (std::is_same_v<V, PropertyValue::Boolean>) {
                encode_app_boolean(buffer, v.value);
            } else if constexpr (std::is_same_v<V, PropertyValue::Unsigned>) {
                encode_app_unsigned(buffer, v.value);
            } else if constexpr (std::is_same_v<V, PropertyValue::Signed>) {
                encode_app_signed(buffer, v.value);
            } else if constexpr (std::is_same_v<V, PropertyValue::Real>) {
                // The tag number is in the high four bits and the length in the low three: 0x44 is
                // tag 4 with 4 octets. The bit pattern of the float follows, for example
                // 0x3F800000 for 1.0.
                buffer.put_u8(0x44);
                buffer.put_u32(std::bit_cast<std::uint32_t>(v.value));
            } else if constexpr (std::is_same_v<V, PropertyValue::Double>) {
                // A length above 4 does not fit in the tag octet, so the low bits of 0x55 hold 5,
                // meaning that the length follows in the next octet, here 8.
                buffer.put_u8(0x55);
                buffer.put_u8(0x08);
                buffer.put_u64(std::bit_cast<std::uint64_t>(v.value));
            } else if constexpr (std::is_same_v<V, PropertyValue::OctetString>) {
                encode_app_octet_string(buffer, v.value);
            } else if constexpr (std::is_same_v<V, PropertyValue::CharacterString>) {
                return encode_app_character_string(buffer, v.value);
            } else if constexpr (std::is_same_v<V, PropertyValue::BitString>) {
                encode_app_bit_string(buffer, v.unused_bits, v.data);
            } else if constexpr (std::is_same_v<V, PropertyValue::Enumerated>) {
                encode_app_enumerated(buffer, v.value);
            } else if constexpr (std::is_same_v<V, Date>) {
                // Tag 10 with a length of 4; the Time below uses 0xB4, tag 11, in the same way.
                buffer.put_u8(0xA4);
                put_u8s(buffer, v.year, v.month, v.day, v.day_of_week);
            } else if constexpr (std::is_same_v<V, Time>) {
                buffer.put_u8(0xB4);
                put_u8s(buffer, v.hour, v.minute, v.second, v.hundredths);
            } else if constexpr (std::is_same_v<V, ObjectIdentifier>) {
                return encode_app_object_id(buffer, v);
            } else if constexpr (std::is_same_v<V, PropertyValue::List>) {
                // Items are written back to back with no tag or count around them, so an empty
                // list writes nothing and a nested list is flattened into its parent.
                for (const auto& item : v.items) {
                    if (auto written = encode_property_value(buffer, item); !written) return written;
                }
            } else {
                // Turns a newly added alternative into a compile error here, instead of letting it
                // be handled as raw octets.
                static_assert(std::is_same_v<V, PropertyValue::ApplicationData>);
                buffer.append(v.octets);
            }
            return {};
        },
        value.storage());
}

Result<PropertyValue> TagReader::application_value() {
    PropertyValue value;
    if (auto scanned = scan_element(*this, &value); !scanned) return fail(std::move(scanned.error()));
    return value;
}

// Contents are still decoded, so a malformed element fails here just as it does in
// application_value.
Result<void> TagReader::skip_value() { return scan_element(*this, nullptr); }

Result<void> TagReader::validate_value() {
    // Only peeks, because skip_value below has to find the reader still at the tag.
    auto header = peek();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    if (tag.tag_class == TagClass::Context) {
        return fail(Error::decoding(offset(), "expected an application-tagged value"));
    }
    // For every other datatype the checks in scan_element are enough. These two are read by hand
    // below because decode_contents would apply different decoders to them.
    if (tag.number != tag_signed && tag.number != tag_character_string) return skip_value();

    // Moves past the tag that was only peeked, so that offset() gives the start of the contents.
    // The tag just read is the one already in `header`, so only its error matters.
    if (auto read = this->tag(); !read) return fail(std::move(read.error()));
    const std::size_t start = offset();
    auto contents = this->contents(tag);
    if (!contents) return fail(std::move(contents.error()));
    if (tag.number == tag_signed) {
        if (auto v = decode_signed_canonical(*contents); !v) return fail(std::move(v.error()));
    } else if (auto checked = validate_character_string(*contents, start); !checked) {
        return fail(std::move(checked.error()));
    }
    return {};
}

Result<PropertyValue> decode_whole_property_value(std::span<const std::uint8_t> data) {
    std::vector<PropertyValue> items;
    // One bad element fails the whole call, and the elements decoded before it are dropped.
    for (TagReader reader(data); !reader.at_end();) {
        auto element = reader.application_value();
        if (!element) return fail(element.error());
        items.push_back(std::move(*element));
    }
    // A lone element is returned as itself, anything else as a List: 21 05 gives Unsigned 5, 21 05
    // 21 06 gives a List of two, and empty input gives an empty List. A List holding one item
    // therefore does not come back as a List.
    if (items.size() == 1) return std::move(items.front());
    return PropertyValue(PropertyValue::List{std::move(items)});
}

Result<std::vector<std::uint8_t>> encoded_property_value(const PropertyValue& value) {
    // The buffer is local, so a failure part way through leaves no partial output with the caller.
    ByteBuffer buffer;
    if (auto encoded = encode_property_value(buffer, value); !encoded) return fail(std::move(encoded.error()));
    return std::move(buffer).take();
}

}  // namespace bacnet
