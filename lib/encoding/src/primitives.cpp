/*
 * Converts BACnet primitive values to and from their big-endian octets. Decoders take just the
 * contents of a value, with the tag already removed, check the length and report errors at offsets
 * within those contents. Most encoders write a tag and then the contents, in an application form,
 * where the tag number names the type, or a context form, where the caller supplies the number.
 * Integers use the shortest length that keeps their value, and text is held as UTF-8 whatever
 * charset it arrived in.
 */
#include "bacnet/encoding/primitives.hpp"

#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <bit>
#include <optional>

namespace bacnet {

namespace {

// Callers keep the input to eight octets; with more, the leading ones would be shifted out. No
// octets give 0.
std::uint64_t read_be(std::span<const std::uint8_t> octets) noexcept {
    std::uint64_t v = 0;
    for (std::uint8_t b : octets) v = (v << 8) | b;
    return v;
}

std::size_t unsigned_length(std::uint64_t value) noexcept {
    const auto bits = static_cast<std::size_t>(std::bit_width(value));
    // Zero has bit width 0 but still needs one octet. 255 has 8 bits and takes one, 256 has 9 and
    // takes (9 + 7) / 8 = 2.
    return bits == 0 ? 1 : (bits + 7) / 8;
}

// Shortest two's complement form that keeps the sign. 128 needs two octets, 00 80, since 80 alone
// reads back as -128.
std::size_t signed_length(std::int32_t value) noexcept {
    if (value >= -128 && value <= 127) return 1;
    if (value >= -32768 && value <= 32767) return 2;
    if (value >= -8388608 && value <= 8388607) return 3;
    return 4;
}

// Handles code points up to 0xFFFF, which covers what the UCS-2 and ISO 8859-1 branches pass in.
// Surrogates must be filtered out by the caller.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        // Splits the 16 bits as 4, 6 and 6: 0x20AC becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The first ill-formed sequence, described the way Rust's `Utf8Error` does:
// an invalid sequence reports the length of its maximal valid prefix (1 to
// 3), input that stops inside a sequence is "incomplete".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        std::uint8_t lo = 0x80;  // allowed range of the second octet
        std::uint8_t hi = 0xBF;
        // C0 and C1 are left out, as they could only begin overlong forms of ASCII; they end in
        // the invalid branch below.
        if (first >= 0xC2 && first <= 0xDF) {
            width = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            width = 3;
            if (first == 0xE0) lo = 0xA0;  // overlong
            if (first == 0xED) hi = 0x9F;  // surrogates
        } else if (first >= 0xF0 && first <= 0xF4) {
            width = 4;
            if (first == 0xF0) lo = 0x90;  // overlong
            if (first == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            // No sequence can start with this octet: a stray continuation octet, C0, C1, or F5 and
            // above.
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k < width; ++k) {
            // The end of input is tested before the octet is read. E2 82 with nothing after it is
            // incomplete, not invalid.
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const std::uint8_t b = s[i + k];
            // The narrowed range applies to the second octet alone; later ones may be any
            // continuation octet.
            const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
            // k octets were good when this one failed, so k is the length to report: E2 82 41
            // fails at k = 2 and is reported as 2 bytes.
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace

// Leading zero octets are accepted, so 00 05 and 05 both give 5.
Result<std::uint64_t> decode_unsigned(std::span<const std::uint8_t> contents) {
    if (contents.empty() || contents.size() > 8) {
        return fail(Error::decoding(0, fmt::format("unsigned requires 1-8 bytes, got {}", contents.size())));
    }
    return read_be(contents);
}

Result<std::int32_t> decode_signed(std::span<const std::uint8_t> contents) {
    if (contents.empty() || contents.size() > 4) {
        return fail(Error::decoding(0, fmt::format("signed requires 1-4 bytes, got {}", contents.size())));
    }
    // Filling with the sign first makes short values extend correctly: for FE, all ones shifted by
    // 8 and joined with FE give FFFFFFFE, which is -2. The work is done unsigned to keep the
    // shifts well defined.
    std::uint32_t v = (contents[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0u;
    for (std::uint8_t b : contents) v = (v << 8) | b;
    return static_cast<std::int32_t>(v);
}

// A stricter form of decode_signed for callers that accept only the shortest encoding.
Result<std::int32_t> decode_signed_canonical(std::span<const std::uint8_t> contents) {
    if (contents.size() >= 2) {
        const bool top_clear = (contents[1] & 0x80) == 0;
        // The first octet is redundant when it merely repeats the sign of the second. 00 7F is
        // refused because 7F is already 127, but 00 80 is needed for 128; likewise FF 80 is
        // refused and FF 7F is kept for -129.
        if ((contents[0] == 0x00 && top_clear) || (contents[0] == 0xFF && !top_clear)) {
            return fail(Error::decoding(0, "signed contains a redundant sign octet"));
        }
    }
    return decode_signed(contents);
}

Result<float> decode_real(std::span<const std::uint8_t> contents) {
    if (contents.size() != 4) {
        return fail(Error::decoding(0, fmt::format("Real expects exactly 4 bytes, got {}", contents.size())));
    }
    // Reinterprets the bits without converting the number: 41 20 00 00 gives 10.0. NaN and
    // infinities pass through.
    return std::bit_cast<float>(static_cast<std::uint32_t>(read_be(contents)));
}

Result<double> decode_double(std::span<const std::uint8_t> contents) {
    if (contents.size() != 8) {
        return fail(Error::decoding(0, fmt::format("Double expects exactly 8 bytes, got {}", contents.size())));
    }
    return std::bit_cast<double>(read_be(contents));
}

// Checks the count's range but does not relate it to the data: a lone count octet gives an empty
// string, and padding bits are not examined. AuditOperationFlags::from_bacnet makes those tests
// for its own strings.
Result<PropertyValue::BitString> decode_bit_string(std::span<const std::uint8_t> contents) {
    if (contents.empty()) return fail(Error::decoding(0, "BitString requires at least 1 byte for unused-bits count"));
    const std::uint8_t unused = contents[0];
    if (unused > 7) return fail(Error::decoding(0, fmt::format("BitString unused_bits must be 0-7, got {}", unused)));
    const auto bits = contents.subspan(1);
    return PropertyValue::BitString{unused, {bits.begin(), bits.end()}};
}

// The first octet selects the charset and the rest is text, possibly empty. Each supported charset
// comes out as UTF-8.
Result<std::string> decode_character_string(std::span<const std::uint8_t> contents) {
    if (contents.empty()) return fail(Error::decoding(0, "CharacterString requires at least 1 byte for charset"));
    const std::uint8_t charset = contents[0];
    const auto rest = contents.subspan(1);

    switch (charset) {
        case static_cast<std::uint8_t>(CharacterSet::Utf8): {
            // Offset 1 is where the text begins, while the index inside the message counts from
            // the start of the text.
            if (auto error = utf8_error(rest)) return fail(Error::decoding(1, fmt::format("invalid UTF-8: {}", *error)));
            return std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
        }
        case static_cast<std::uint8_t>(CharacterSet::Ucs2): {
            // The loop reads octets in pairs, so an odd length would run past the end.
            if (rest.size() % 2 != 0) return fail(Error::decoding(1, "UCS-2 data must have even length"));
            std::string text;
            // A starting size only; a two-octet unit can grow to three in UTF-8.
            text.reserve(rest.size());
            for (std::size_t i = 0; i < rest.size(); i += 2) {
                const std::uint32_t unit = (std::uint32_t{rest[i]} << 8) | rest[i + 1];
                // UCS-2 has no surrogate pairs, and encoding a lone surrogate would yield
                // ill-formed UTF-8. The 1 added to the offset is the charset octet.
                if (unit >= 0xD800 && unit <= 0xDFFF) return fail(Error::decoding(1 + i, "invalid UCS-2 code point"));
                append_utf8(text, unit);
            }
            return text;
        }
        case static_cast<std::uint8_t>(CharacterSet::Iso8859_1): {
            std::string text;
            text.reserve(rest.size());
            // ISO 8859-1 values equal their Unicode code points, so E9 becomes C3 A9 without a
            // table.
            for (std::uint8_t b : rest) append_utf8(text, b);
            return text;
        }
        case static_cast<std::uint8_t>(CharacterSet::IbmMicrosoftDbcs):
        case static_cast<std::uint8_t>(CharacterSet::JisX0208):
        case static_cast<std::uint8_t>(CharacterSet::Ucs4):
            return fail(Error::decoding(0, fmt::format("unsupported charset: {}", charset)));
        default:
            return fail(Error::decoding(0, fmt::format("unknown charset: {}", charset)));
    }
}

// Writes contents without a tag; the caller supplies any framing.
void encode_unsigned(ByteBuffer& buffer, std::uint64_t value) { buffer.put_be(value, unsigned_length(value)); }

// An application Boolean has no contents: its value sits in the length bits of the tag octet, tag
// number 1 with 0 or 1.
void encode_app_boolean(ByteBuffer& buffer, bool value) { buffer.put_u8(value ? 0x11 : 0x10); }

// The context form cannot use that shortcut and spends one contents octet on the value.
void encode_ctx_boolean(ByteBuffer& buffer, std::uint8_t number, bool value) {
    encode_tag(buffer, number, TagClass::Context, 1);
    buffer.put_u8(value ? 1 : 0);
}

void encode_app_unsigned(ByteBuffer& buffer, std::uint64_t value) {
    // The same length goes into the tag and the contents, and the two must agree or a reader loses
    // its place. 300 takes two octets, 01 2C.
    const std::size_t length = unsigned_length(value);
    encode_tag(buffer, 2, TagClass::Application, static_cast<std::uint32_t>(length));
    buffer.put_be(value, length);
}

void encode_ctx_unsigned(ByteBuffer& buffer, std::uint8_t number, std::uint64_t value) {
    const std::size_t length = unsigned_length(value);
    encode_tag(buffer, number, TagClass::Context, static_cast<std::uint32_t>(length));
    buffer.put_be(value, length);
}

void encode_app_signed(ByteBuffer& buffer, std::int32_t value) {
    const std::size_t length = signed_length(value);
    encode_tag(buffer, 3, TagClass::Application, static_cast<std::uint32_t>(length));
    // The low octets of the two's complement pattern are written: -129 has length 2 and becomes FF
    // 7F.
    buffer.put_be(static_cast<std::uint32_t>(value), length);
}

void encode_ctx_signed(ByteBuffer& buffer, std::uint8_t number, std::int32_t value) {
    const std::size_t length = signed_length(value);
    encode_tag(buffer, number, TagClass::Context, static_cast<std::uint32_t>(length));
    buffer.put_be(static_cast<std::uint32_t>(value), length);
}

void encode_ctx_real(ByteBuffer& buffer, std::uint8_t number, float value) {
    // The length is fixed at 4, which decode_ctx_real insists on.
    encode_tag(buffer, number, TagClass::Context, 4);
    buffer.put_u32(std::bit_cast<std::uint32_t>(value));
}

void encode_ctx_double(ByteBuffer& buffer, std::uint8_t number, double value) {
    encode_tag(buffer, number, TagClass::Context, 8);
    buffer.put_u64(std::bit_cast<std::uint64_t>(value));
}

// An empty string is valid and leaves just a tag of length 0.
void encode_app_octet_string(ByteBuffer& buffer, std::span<const std::uint8_t> octets) {
    encode_tag(buffer, 6, TagClass::Application, static_cast<std::uint32_t>(octets.size()));
    buffer.append(octets);
}

void encode_ctx_octet_string(ByteBuffer& buffer, std::uint8_t number, std::span<const std::uint8_t> octets) {
    encode_tag(buffer, number, TagClass::Context, static_cast<std::uint32_t>(octets.size()));
    buffer.append(octets);
}

namespace {

Result<void> encode_character_string(ByteBuffer& buffer, std::uint8_t number, TagClass tag_class,
                                     std::string_view text) {
    // The length counts the charset octet as well and must fit in 32 bits.
    if (text.size() >= 0xFFFFFFFFu) return fail(Error::encoding("CharacterString too long for BACnet encoding"));
    // Reached only after the size check, so a refused text leaves the buffer untouched. Three
    // octets of text give length 4.
    encode_tag(buffer, number, tag_class, static_cast<std::uint32_t>(text.size() + 1));
    buffer.put_u8(static_cast<std::uint8_t>(CharacterSet::Utf8));
    buffer.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return {};
}

}  // namespace

Result<void> encode_app_character_string(ByteBuffer& buffer, std::string_view text) {
    return encode_character_string(buffer, 7, TagClass::Application, text);
}

Result<void> encode_ctx_character_string(ByteBuffer& buffer, std::uint8_t number, std::string_view text) {
    return encode_character_string(buffer, number, TagClass::Context, text);
}

// The added octet is the count of unused bits, which goes in front of the data. It is written as
// given, so the caller must keep it within 0-7 and consistent with the last octet.
void encode_app_bit_string(ByteBuffer& buffer, std::uint8_t unused_bits, std::span<const std::uint8_t> octets) {
    encode_tag(buffer, 8, TagClass::Application, static_cast<std::uint32_t>(octets.size() + 1));
    buffer.put_u8(unused_bits);
    buffer.append(octets);
}

void encode_ctx_bit_string(ByteBuffer& buffer, std::uint8_t number, std::uint8_t unused_bits,
                           std::span<const std::uint8_t> octets) {
    // One data octet A0 with 5 unused bits gives length 2 and contents 05 A0.
    encode_tag(buffer, number, TagClass::Context, static_cast<std::uint32_t>(octets.size() + 1));
    buffer.put_u8(unused_bits);
    buffer.append(octets);
}

// Same contents as an Unsigned; only tag number 9 sets it apart. A 32-bit value takes at most four
// octets.
void encode_app_enumerated(ByteBuffer& buffer, std::uint32_t value) {
    const std::size_t length = unsigned_length(value);
    encode_tag(buffer, 9, TagClass::Application, static_cast<std::uint32_t>(length));
    buffer.put_be(value, length);
}

void encode_ctx_enumerated(ByteBuffer& buffer, std::uint8_t number, std::uint32_t value) {
    const std::size_t length = unsigned_length(value);
    encode_tag(buffer, number, TagClass::Context, static_cast<std::uint32_t>(length));
    buffer.put_be(value, length);
}

// The four fields are copied without a range check, so the special value 0xFF for "unspecified"
// goes out unchanged. encode_app_time does the same.
void encode_app_date(ByteBuffer& buffer, const Date& date) {
    encode_tag(buffer, 10, TagClass::Application, 4);
    buffer.put_u8(date.year);
    buffer.put_u8(date.month);
    buffer.put_u8(date.day);
    buffer.put_u8(date.day_of_week);
}

void encode_app_time(ByteBuffer& buffer, const Time& time) {
    encode_tag(buffer, 11, TagClass::Application, 4);
    buffer.put_u8(time.hour);
    buffer.put_u8(time.minute);
    buffer.put_u8(time.second);
    buffer.put_u8(time.hundredths);
}

// Type and instance share one 32-bit word as 10 and 22 bits, so neither may outgrow its part. Type
// 8 with instance 1 is 02 00 00 01.
Result<void> check_object_identifier(const ObjectIdentifier& id) {
    if (id.object_type.value > 1023) {
        return fail(
            Error::encoding(fmt::format("object type {} exceeds the 10-bit maximum 1023", id.object_type.value)));
    }
    if (id.instance > ObjectIdentifier::max_instance) {
        return fail(Error::encoding(fmt::format("instance number {} exceeds max 4194303", id.instance)));
    }
    return {};
}

Result<void> encode_app_object_id(ByteBuffer& buffer, const ObjectIdentifier& id) {
    // Checked before the tag is written, so a refused identifier adds nothing to the buffer.
    if (auto checked = check_object_identifier(id); !checked) return checked;
    encode_tag(buffer, 12, TagClass::Application, 4);
    buffer.put_u32(id.to_wire());
    return {};
}

Result<void> encode_ctx_object_id(ByteBuffer& buffer, std::uint8_t number, const ObjectIdentifier& id) {
    if (auto checked = check_object_identifier(id); !checked) return checked;
    encode_tag(buffer, number, TagClass::Context, 4);
    buffer.put_u32(id.to_wire());
    return {};
}

}  // namespace bacnet
