/*
 * Encodes and decodes BACnetTimeStamp, a choice of a time (context tag 0), a sequence number
 * (context tag 1) or a date with time (constructed tag 2). The choice functions handle the bare
 * value, and the other pair wraps it in an opening and closing tag numbered by the caller.
 * Decoding consumes the reader step by step and does not rewind on failure, so a caller that wants
 * to try something else must keep a copy.
 */
#include "bacnet/encoding/timestamp.hpp"

#include "bacnet/encoding/primitives.hpp"

#include <fmt/format.h>


namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// The contents of a primitive whose header `tag` was just read; `what` names
// the field in the failure message.
Result<Span> contents_at(TagReader& reader, const Tag& tag, const char* what) {
    // Taken after the header, so a truncation error points at the missing contents and not at the
    // tag.
    const std::size_t start = reader.offset();
    auto contents = reader.take(tag.lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("BACnetTimeStamp {} truncated", what)));
    return *contents;
}

// Application tag `number` holding `what` of a DateTime, else `refusal`.
Result<Span> date_time_part(TagReader& reader, std::uint8_t number, const char* what, const char* refusal) {
    // Saved before the header is read, so a refusal points at the unexpected tag itself.
    const std::size_t at = reader.offset();
    auto tag = reader.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (!tag->is_application(number)) return fail(Error::decoding(at, refusal));
    return contents_at(reader, *tag, what);
}

}  // namespace

// Tests the alternatives in turn and leaves DateTime for last, where std::get must succeed for any
// timestamp that holds a value.
void encode_timestamp_choice(ByteBuffer& buffer, const BACnetTimeStamp& timestamp) {
    if (const auto* time = std::get_if<Time>(&timestamp)) {
        // The four octets follow the context tag directly, without an application tag of their
        // own; inside a DateTime the time does get one.
        encode_tag(buffer, 0, TagClass::Context, 4);
        buffer.put_u8(time->hour);
        buffer.put_u8(time->minute);
        buffer.put_u8(time->second);
        buffer.put_u8(time->hundredths);
    } else if (const auto* sequence = std::get_if<std::uint16_t>(&timestamp)) {
        encode_ctx_unsigned(buffer, 1, *sequence);
    } else {
        const auto& date_time = std::get<DateTime>(timestamp);
        encode_opening_tag(buffer, 2);
        encode_app_date(buffer, date_time.date);
        encode_app_time(buffer, date_time.time);
        encode_closing_tag(buffer, 2);
    }
}

// Two layers result: for number 3 and a time, the octets are 0x3E, 0x0C, the four time octets and
// 0x3F.
void encode_timestamp(ByteBuffer& buffer, std::uint8_t number, const BACnetTimeStamp& timestamp) {
    encode_opening_tag(buffer, number);
    encode_timestamp_choice(buffer, timestamp);
    encode_closing_tag(buffer, number);
}

// Reads one header and lets its tag number pick the alternative. The enclosing tag, if there is
// one, belongs to the caller.
Result<BACnetTimeStamp> decode_timestamp_choice(TagReader& reader) {
    const std::size_t offset = reader.offset();
    auto choice = reader.tag();
    if (!choice) return fail(std::move(choice.error()));
    const Tag& tag = *choice;

    if (tag.is_context(0)) {
        auto contents = contents_at(reader, tag, "Time");
        if (!contents) return fail(std::move(contents.error()));
        return Time::decode(*contents);
    }

    if (tag.is_context(1)) {
        // Kept for the range error below, which should point at the number's octets after they
        // have been consumed.
        const std::size_t start = reader.offset();
        auto contents = contents_at(reader, tag, "SequenceNumber");
        if (!contents) return fail(std::move(contents.error()));
        auto value = decode_unsigned(*contents);
        if (!value) return fail(std::move(value.error()));
        // decode_unsigned can yield more than 16 bits, and the cast below would silently wrap:
        // 65536 would turn into 0.
        if (*value > 0xFFFF) {
            return fail(
                Error::decoding(start, fmt::format("BACnetTimeStamp sequence-number {} exceeds 65535", *value)));
        }
        return static_cast<std::uint16_t>(*value);
    }

    if (tag.is_opening_of(2) && tag.tag_class == TagClass::Context) {
        // Application tags 10 and 11 are Date and Time. The order is fixed, so a time placed first
        // is refused.
        auto date_contents = date_time_part(reader, 10, "DateTime Date", "BACnetTimeStamp DateTime expected Date");
        if (!date_contents) return fail(std::move(date_contents.error()));
        auto date = Date::decode(*date_contents);
        if (!date) return fail(std::move(date.error()));

        auto time_contents = date_time_part(reader, 11, "DateTime Time", "BACnetTimeStamp DateTime expected Time");
        if (!time_contents) return fail(std::move(time_contents.error()));
        auto time = Time::decode(*time_contents);
        if (!time) return fail(std::move(time.error()));

        // Anything after the time other than closing tag 2 is an error, so extra fields are not
        // skipped.
        const std::size_t close_at = reader.offset();
        auto close = reader.tag();
        if (!close) return fail(std::move(close.error()));
        if (!close->is_closing_of(2)) {
            return fail(Error::decoding(close_at, "BACnetTimeStamp DateTime missing closing tag 2"));
        }
        return DateTime{*date, *time};
    }

    return fail(Error::decoding(offset, "BACnetTimeStamp: unexpected inner choice tag"));
}

// Both wrapper tags must carry the given number. An absent timestamp is an error here, so callers
// with an optional field must check for the opening tag beforehand.
Result<BACnetTimeStamp> decode_timestamp(TagReader& reader, std::uint8_t number) {
    const std::size_t offset = reader.offset();
    auto open = reader.tag();
    if (!open) return fail(std::move(open.error()));
    if (!open->is_opening_of(number)) {
        return fail(Error::decoding(offset, fmt::format("expected opening tag {} for BACnetTimeStamp", number)));
    }
    auto choice = decode_timestamp_choice(reader);
    if (!choice) return fail(std::move(choice.error()));
    // The choice decoder stops right after its own value, so the next header has to be the
    // wrapper's closing tag.
    const std::size_t close_at = reader.offset();
    auto close = reader.tag();
    if (!close) return fail(std::move(close.error()));
    if (!close->is_closing_of(number)) {
        return fail(Error::decoding(close_at, fmt::format("expected closing tag {} for BACnetTimeStamp", number)));
    }
    return choice;
}

}  // namespace bacnet
