/*
 * Reads and writes BACnet tag headers and walks the data they frame. Every reading method goes
 * through the header decoder, which accepts just the shortest form of a tag number or length, the
 * form the encoders produce. Methods that test for an optional field work on a copy of the reader
 * and adopt its position only on a match, so a miss or an error leaves the original in place. The
 * plain decoder and the enclosed-data walk advance the reader itself, even when they fail partway.
 */
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace bacnet {

namespace {

// A tag number of 15 in the first octet means the real number is in the next octet.
constexpr std::uint8_t extended_number = 15;
// L/V/T values 0 to 4 are the length itself, 5 means the length follows, and 6 and 7 mark opening
// and closing tags.
constexpr std::uint8_t lvt_extended = 5;
constexpr std::uint8_t lvt_opening = 6;
constexpr std::uint8_t lvt_closing = 7;
// Counts the outermost tag too, so 31 further levels fit inside it.
constexpr std::size_t max_nesting = 32;

// Contents start at `start` and run `length` octets; false when their end is
// not representable.
bool contents_end(std::size_t start, std::uint32_t length, std::size_t& end) noexcept {
    // Compares by subtraction because start + length could wrap where size_t is 32 bits wide.
    if (length > std::numeric_limits<std::size_t>::max() - start) return false;
    end = start + length;
    return true;
}

}  // namespace

// Reads one header and leaves the cursor on the first content octet. For example, 0x2C is context
// tag 2 with length 4: number 2 in the high four bits, class bit 0x08, and 4 in the low three.
Result<Tag> TagReader::tag() {
    const std::size_t offset = cursor_.offset();
    if (cursor_.at_end()) return fail(Error::decoding(offset, "tag decode: offset beyond buffer length"));

    const std::uint8_t first = cursor_.u8();
    const bool context = (first & 0x08) != 0;
    const std::uint8_t lvt = first & 0x07;
    // Opening and closing marks exist only for context tags.
    if (!context && lvt >= lvt_opening) return fail(Error::decoding(offset, "reserved application tag L/V/T"));

    Tag tag;
    tag.tag_class = context ? TagClass::Context : TagClass::Application;
    tag.number = first >> 4;

    if (tag.number == extended_number) {
        if (cursor_.at_end()) return fail(Error::decoding(cursor_.offset(), "truncated extended tag number"));
        const std::uint8_t n = cursor_.peek();
        // Numbers below 15 belong in the first octet; 255 is reserved.
        if (n < extended_number || n == 0xFF) {
            return fail(Error::decoding(cursor_.offset(), fmt::format("invalid extended tag number {}", n)));
        }
        tag.number = cursor_.u8();
    }

    // These marks have no length, so lvt keeps its default. The check follows the extended number
    // because that octet comes before any length.
    if (lvt == lvt_opening || lvt == lvt_closing) {
        tag.is_opening = lvt == lvt_opening;
        tag.is_closing = lvt == lvt_closing;
        return tag;
    }
    if (lvt < lvt_extended) {
        tag.lvt = lvt;
        return tag;
    }

    if (cursor_.at_end()) return fail(Error::decoding(cursor_.offset(), "truncated extended length"));
    const std::uint8_t ext = cursor_.peek();
    // Lengths 0 to 4 must sit in the first octet, so a length of 3 spelled out here is refused.
    if (ext < lvt_extended) {
        return fail(Error::decoding(cursor_.offset(), fmt::format("non-canonical extended tag length {}", ext)));
    }
    cursor_.skip(1);
    const std::size_t pos = cursor_.offset();

    // Up to 253 this octet is the length itself; 254 announces a 2-octet length and 255 a 4-octet
    // one. Each wider form is refused if a narrower one would do, so 65535 must use two octets and
    // 65536 four.
    if (ext <= 253) {
        tag.lvt = ext;
    } else if (ext == 254) {
        if (!cursor_.has(2)) return fail(Error::decoding(pos, "truncated 2-byte extended length"));
        const std::uint32_t length = cursor_.u16();
        if (length < 254) {
            return fail(Error::decoding(pos, fmt::format("non-canonical 2-byte extended tag length {}", length)));
        }
        tag.lvt = length;
    } else {
        if (!cursor_.has(4)) return fail(Error::decoding(pos, "truncated 4-byte extended length"));
        const std::uint32_t length = cursor_.u32();
        if (length < 65536) {
            return fail(Error::decoding(pos, fmt::format("non-canonical 4-byte extended tag length {}", length)));
        }
        // Limits what a header may claim before anyone acts on the length. The error points at the
        // start of the tag rather than at the length field.
        if (length > max_tag_length) {
            return fail(Error::decoding(
                offset, fmt::format("tag length ({}) exceeds sanity limit ({})", length, max_tag_length)));
        }
        tag.lvt = length;
    }
    return tag;
}

// Decodes on a copy because tag() moves the cursor even when it fails.
Result<Tag> TagReader::peek() const {
    TagReader ahead = *this;
    return ahead.tag();
}

// End of data is an error here, unlike in at_context, because a caller waiting for a closing tag
// has not finished its construct.
Result<bool> TagReader::at_closing(std::uint8_t number) const {
    auto header = peek();
    if (!header) return fail(std::move(header.error()));
    return header->is_closing_of(number);
}

Result<bool> TagReader::at_context(std::uint8_t number) const {
    if (at_end()) return false;
    auto header = peek();
    if (!header) return fail(std::move(header.error()));
    return header->is_context(number);
}

// Three outcomes: the header, with the reader moved past it; nothing, at the end of data or on
// another tag; or an error for a malformed header. The reader moves only in the first case.
Result<std::optional<Tag>> TagReader::context_header(std::uint8_t number) {
    if (at_end()) return std::nullopt;
    TagReader ahead = *this;
    auto header = ahead.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(number)) return std::nullopt;
    *this = ahead;
    return *header;
}

// Consumes the opening tag only if it matches; false means the optional construct is absent.
Result<bool> TagReader::skip_opening(std::uint8_t number) {
    if (at_end()) return false;
    TagReader ahead = *this;
    auto header = ahead.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_opening_of(number)) return false;
    *this = ahead;
    return true;
}

// Nothing is consumed when too few octets remain.
std::optional<TagReader::Octets> TagReader::take(std::size_t length) noexcept {
    if (!cursor_.has(length)) return std::nullopt;
    return cursor_.take(length);
}

// Call this right after reading the header, while the cursor is on the contents. It treats lvt as
// a length, so it does not suit an application Boolean, whose lvt is the value.
Result<TagReader::Octets> TagReader::contents(const Tag& header) {
    const std::size_t start = cursor_.offset();
    std::size_t end = 0;
    if (!contents_end(start, header.lvt, end)) return fail(Error::decoding(start, "tag length overflow"));
    auto octets = take(header.lvt);
    if (!octets) return fail(Error::buffer_too_short(end, data().size()));
    return *octets;
}

Result<std::optional<TagReader::Octets>> TagReader::optional_context(std::uint8_t number) {
    TagReader ahead = *this;
    auto header = ahead.context_header(number);
    if (!header) return fail(std::move(header.error()));
    if (!*header) return std::nullopt;
    // The header alone is not enough: if the contents are cut short, the caller's reader stays
    // before the tag.
    auto octets = ahead.contents(**header);
    if (!octets) return fail(std::move(octets.error()));
    *this = ahead;
    return *octets;
}

// Returns the raw octets up to the closing tag that matches an opening tag the caller has already
// consumed, and leaves the reader after that closing tag. For number 2, the octets 21 05 2F return
// 21 05. Inner tags are checked for framing only; their values are not interpreted.
Result<TagReader::Octets> TagReader::enclosed(std::uint8_t number) {
    std::array<std::uint8_t, max_nesting> open{};
    open[0] = number;
    std::size_t depth = 1;

    const std::size_t offset = cursor_.offset();
    while (!at_end()) {
        const std::size_t pos = cursor_.offset();
        auto decoded = tag();
        if (!decoded) return fail(std::move(decoded.error()));
        const Tag& tag = *decoded;

        if (tag.is_opening) {
            if (depth == max_nesting) {
                return fail(Error::decoding(
                    pos, fmt::format("context tag nesting depth exceeds maximum ({})", max_nesting)));
            }
            open[depth++] = tag.number;
            continue;
        }
        if (tag.is_closing) {
            // The stack keeps the numbers still open, so crossed pairs are caught and not just a
            // wrong count.
            if (tag.number != open[depth - 1]) {
                return fail(Error::decoding(pos, fmt::format("closing tag {} does not match opening tag {}",
                                                             tag.number, open[depth - 1])));
            }
            // pos was taken before the closing tag was read, which keeps that tag out of the
            // result.
            if (--depth == 0) return data().subspan(offset, pos - offset);
            continue;
        }

        // An application Boolean carries its value in the L/V/T, not in contents.
        if (tag.is_application(1)) continue;
        const std::size_t start = cursor_.offset();
        std::size_t end = 0;
        if (!contents_end(start, tag.lvt, end)) return fail(Error::decoding(start, "tag length overflow"));
        // Contents must be skipped as a block, or octets that look like tags would be parsed as
        // such.
        if (!take(tag.lvt)) {
            return fail(Error::decoding(
                start, fmt::format("tag data overflows buffer: need {} bytes at offset {}", tag.lvt, start)));
        }
    }
    return fail(Error::decoding(offset, fmt::format("missing closing tag {}", number)));
}

// Writes a header for a primitive value and always picks the shortest form, which tag() insists
// on. Context tag 20 with length 300 becomes 0xFD, 20, 254 and then 300 in two octets. It cannot
// produce opening or closing marks, since L/V/T stops at 5.
void encode_tag(ByteBuffer& buffer, std::uint8_t number, TagClass tag_class, std::uint32_t length) {
    const bool extended = number >= extended_number;
    std::uint8_t first = extended ? 0xF0 : static_cast<std::uint8_t>(number << 4);
    if (tag_class == TagClass::Context) first |= 0x08;
    first |= length < lvt_extended ? static_cast<std::uint8_t>(length) : lvt_extended;
    buffer.put_u8(first);
    if (extended) buffer.put_u8(number);
    // Short lengths are already in the first octet, so nothing may follow.
    if (length < lvt_extended) return;
    if (length <= 253) {
        buffer.put_u8(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        buffer.put_u8(254);
        buffer.put_u16(static_cast<std::uint16_t>(length));
    } else {
        buffer.put_u8(255);
        buffer.put_u32(length);
    }
}

// Tag 2 becomes 0x2E: the number, the class bit 0x08 and mark 6. From 15 up, the number moves to a
// second octet after 0xFE.
void encode_opening_tag(ByteBuffer& buffer, std::uint8_t number) {
    if (number < extended_number) {
        buffer.put_u8(static_cast<std::uint8_t>((number << 4) | 0x0E));
    } else {
        buffer.put_u8(0xFE);
        buffer.put_u8(number);
    }
}

// Same layout as the opening tag with mark 7, so tag 2 becomes 0x2F.
void encode_closing_tag(ByteBuffer& buffer, std::uint8_t number) {
    if (number < extended_number) {
        buffer.put_u8(static_cast<std::uint8_t>((number << 4) | 0x0F));
    } else {
        buffer.put_u8(0xFF);
        buffer.put_u8(number);
    }
}

}  // namespace bacnet
