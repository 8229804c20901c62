#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace bacnet {

namespace {

constexpr std::uint8_t extended_number = 15;
constexpr std::uint8_t lvt_extended = 5;
constexpr std::uint8_t lvt_opening = 6;
constexpr std::uint8_t lvt_closing = 7;
constexpr std::size_t max_nesting = 32;

std::uint32_t read_be(std::span<const std::uint8_t> data, std::size_t at, std::size_t count) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 8) | data[at + i];
    return v;
}

// Contents start at `start` and run `length` octets; false when their end is
// not representable.
bool contents_end(std::size_t start, std::uint32_t length, std::size_t& end) noexcept {
    if (length > std::numeric_limits<std::size_t>::max() - start) return false;
    end = start + length;
    return true;
}

}  // namespace

Result<Decoded<Tag>> decode_tag(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset >= data.size()) return fail(Error::decoding(offset, "tag decode: offset beyond buffer length"));

    const std::uint8_t first = data[offset];
    const bool context = (first & 0x08) != 0;
    const std::uint8_t lvt = first & 0x07;
    if (!context && lvt >= lvt_opening) return fail(Error::decoding(offset, "reserved application tag L/V/T"));

    Tag tag;
    tag.tag_class = context ? TagClass::Context : TagClass::Application;
    tag.number = first >> 4;
    std::size_t pos = offset + 1;

    if (tag.number == extended_number) {
        if (pos >= data.size()) return fail(Error::decoding(pos, "truncated extended tag number"));
        const std::uint8_t n = data[pos];
        // Numbers below 15 belong in the first octet; 255 is reserved.
        if (n < extended_number || n == 0xFF) {
            return fail(Error::decoding(pos, fmt::format("invalid extended tag number {}", n)));
        }
        tag.number = n;
        ++pos;
    }

    if (lvt == lvt_opening || lvt == lvt_closing) {
        tag.is_opening = lvt == lvt_opening;
        tag.is_closing = lvt == lvt_closing;
        return Decoded<Tag>{tag, pos};
    }
    if (lvt < lvt_extended) {
        tag.lvt = lvt;
        return Decoded<Tag>{tag, pos};
    }

    if (pos >= data.size()) return fail(Error::decoding(pos, "truncated extended length"));
    const std::uint8_t ext = data[pos];
    if (ext < lvt_extended) {
        return fail(Error::decoding(pos, fmt::format("non-canonical extended tag length {}", ext)));
    }
    ++pos;

    if (ext <= 253) {
        tag.lvt = ext;
    } else if (ext == 254) {
        if (data.size() - pos < 2) return fail(Error::decoding(pos, "truncated 2-byte extended length"));
        const std::uint32_t length = read_be(data, pos, 2);
        if (length < 254) {
            return fail(Error::decoding(pos, fmt::format("non-canonical 2-byte extended tag length {}", length)));
        }
        tag.lvt = length;
        pos += 2;
    } else {
        if (data.size() - pos < 4) return fail(Error::decoding(pos, "truncated 4-byte extended length"));
        const std::uint32_t length = read_be(data, pos, 4);
        if (length < 65536) {
            return fail(Error::decoding(pos, fmt::format("non-canonical 4-byte extended tag length {}", length)));
        }
        if (length > max_tag_length) {
            return fail(Error::decoding(
                offset, fmt::format("tag length ({}) exceeds sanity limit ({})", length, max_tag_length)));
        }
        tag.lvt = length;
        pos += 4;
    }
    return Decoded<Tag>{tag, pos};
}

void encode_tag(ByteBuffer& buffer, std::uint8_t number, TagClass tag_class, std::uint32_t length) {
    const bool extended = number >= extended_number;
    std::uint8_t first = extended ? 0xF0 : static_cast<std::uint8_t>(number << 4);
    if (tag_class == TagClass::Context) first |= 0x08;
    first |= length < lvt_extended ? static_cast<std::uint8_t>(length) : lvt_extended;
    buffer.put_u8(first);
    if (extended) buffer.put_u8(number);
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

void encode_opening_tag(ByteBuffer& buffer, std::uint8_t number) {
    if (number < extended_number) {
        buffer.put_u8(static_cast<std::uint8_t>((number << 4) | 0x0E));
    } else {
        buffer.put_u8(0xFE);
        buffer.put_u8(number);
    }
}

void encode_closing_tag(ByteBuffer& buffer, std::uint8_t number) {
    if (number < extended_number) {
        buffer.put_u8(static_cast<std::uint8_t>((number << 4) | 0x0F));
    } else {
        buffer.put_u8(0xFF);
        buffer.put_u8(number);
    }
}

Result<Decoded<std::span<const std::uint8_t>>> extract_context_value(std::span<const std::uint8_t> data,
                                                                     std::size_t offset, std::uint8_t number) {
    std::array<std::uint8_t, max_nesting> open{};
    open[0] = number;
    std::size_t depth = 1;

    std::size_t pos = offset;
    while (pos < data.size()) {
        auto decoded = decode_tag(data, pos);
        if (!decoded) return fail(std::move(decoded.error()));
        const Tag& tag = decoded->value;

        if (tag.is_opening) {
            if (depth == max_nesting) {
                return fail(Error::decoding(
                    pos, fmt::format("context tag nesting depth exceeds maximum ({})", max_nesting)));
            }
            open[depth++] = tag.number;
            pos = decoded->next;
            continue;
        }
        if (tag.is_closing) {
            if (tag.number != open[depth - 1]) {
                return fail(Error::decoding(pos, fmt::format("closing tag {} does not match opening tag {}",
                                                             tag.number, open[depth - 1])));
            }
            if (--depth == 0) {
                return Decoded<std::span<const std::uint8_t>>{data.subspan(offset, pos - offset), decoded->next};
            }
            pos = decoded->next;
            continue;
        }

        // An application Boolean carries its value in the L/V/T, not in contents.
        if (tag.is_application(1)) {
            pos = decoded->next;
            continue;
        }
        const std::size_t start = decoded->next;
        std::size_t end = 0;
        if (!contents_end(start, tag.lvt, end)) return fail(Error::decoding(start, "tag length overflow"));
        if (end > data.size()) {
            return fail(Error::decoding(
                start, fmt::format("tag data overflows buffer: need {} bytes at offset {}", tag.lvt, start)));
        }
        pos = end;
    }
    return fail(Error::decoding(offset, fmt::format("missing closing tag {}", number)));
}

Result<std::optional<Decoded<std::span<const std::uint8_t>>>> decode_optional_context(
    std::span<const std::uint8_t> data, std::size_t offset, std::uint8_t number) {
    if (offset >= data.size()) return std::nullopt;
    auto decoded = decode_tag(data, offset);
    if (!decoded) return fail(std::move(decoded.error()));
    if (!decoded->value.is_context(number)) return std::nullopt;

    const std::size_t start = decoded->next;
    std::size_t end = 0;
    if (!contents_end(start, decoded->value.lvt, end)) return fail(Error::decoding(start, "tag length overflow"));
    if (end > data.size()) return fail(Error::buffer_too_short(end, data.size()));
    return Decoded<std::span<const std::uint8_t>>{data.subspan(start, end - start), end};
}

}  // namespace bacnet
