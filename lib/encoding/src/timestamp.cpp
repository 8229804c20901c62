#include "bacnet/encoding/timestamp.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// The contents of a primitive whose header ended at `start`; `what` names
// the field in the two failure messages.
Result<Span> contents_at(Span data, std::size_t start, std::uint32_t length, const char* what) {
    if (length > std::numeric_limits<std::size_t>::max() - start) {
        return fail(Error::decoding(start, fmt::format("BACnetTimeStamp {} length overflow", what)));
    }
    if (start + length > data.size()) {
        return fail(Error::decoding(start, fmt::format("BACnetTimeStamp {} truncated", what)));
    }
    return data.subspan(start, length);
}

}  // namespace

void encode_timestamp_choice(ByteBuffer& buffer, const BACnetTimeStamp& timestamp) {
    if (const auto* time = std::get_if<Time>(&timestamp)) {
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

void encode_timestamp(ByteBuffer& buffer, std::uint8_t number, const BACnetTimeStamp& timestamp) {
    encode_opening_tag(buffer, number);
    encode_timestamp_choice(buffer, timestamp);
    encode_closing_tag(buffer, number);
}

Result<Decoded<BACnetTimeStamp>> decode_timestamp_choice(Span data, std::size_t offset) {
    auto choice = decode_tag(data, offset);
    if (!choice) return fail(std::move(choice.error()));
    const Tag& tag = choice->value;

    if (tag.is_context(0)) {
        auto contents = contents_at(data, choice->next, tag.lvt, "Time");
        if (!contents) return fail(std::move(contents.error()));
        auto time = Time::decode(*contents);
        if (!time) return fail(std::move(time.error()));
        return Decoded<BACnetTimeStamp>{*time, choice->next + contents->size()};
    }

    if (tag.is_context(1)) {
        auto contents = contents_at(data, choice->next, tag.lvt, "SequenceNumber");
        if (!contents) return fail(std::move(contents.error()));
        auto value = decode_unsigned(*contents);
        if (!value) return fail(std::move(value.error()));
        if (*value > 0xFFFF) {
            return fail(Error::decoding(choice->next,
                                        fmt::format("BACnetTimeStamp sequence-number {} exceeds 65535", *value)));
        }
        return Decoded<BACnetTimeStamp>{static_cast<std::uint16_t>(*value), choice->next + contents->size()};
    }

    if (tag.is_opening_of(2) && tag.tag_class == TagClass::Context) {
        const std::size_t date_at = choice->next;
        auto date_tag = decode_tag(data, date_at);
        if (!date_tag) return fail(std::move(date_tag.error()));
        if (!date_tag->value.is_application(10)) {
            return fail(Error::decoding(date_at, "BACnetTimeStamp DateTime expected Date"));
        }
        auto date_contents = contents_at(data, date_tag->next, date_tag->value.lvt, "DateTime Date");
        if (!date_contents) return fail(std::move(date_contents.error()));
        auto date = Date::decode(*date_contents);
        if (!date) return fail(std::move(date.error()));

        const std::size_t time_at = date_tag->next + date_contents->size();
        auto time_tag = decode_tag(data, time_at);
        if (!time_tag) return fail(std::move(time_tag.error()));
        if (!time_tag->value.is_application(11)) {
            return fail(Error::decoding(time_at, "BACnetTimeStamp DateTime expected Time"));
        }
        auto time_contents = contents_at(data, time_tag->next, time_tag->value.lvt, "DateTime Time");
        if (!time_contents) return fail(std::move(time_contents.error()));
        auto time = Time::decode(*time_contents);
        if (!time) return fail(std::move(time.error()));

        const std::size_t close_at = time_tag->next + time_contents->size();
        auto close = decode_tag(data, close_at);
        if (!close) return fail(std::move(close.error()));
        if (!close->value.is_closing_of(2)) {
            return fail(Error::decoding(close_at, "BACnetTimeStamp DateTime missing closing tag 2"));
        }
        return Decoded<BACnetTimeStamp>{DateTime{*date, *time}, close->next};
    }

    return fail(Error::decoding(offset, "BACnetTimeStamp: unexpected inner choice tag"));
}

Result<Decoded<BACnetTimeStamp>> decode_timestamp(Span data, std::size_t offset, std::uint8_t number) {
    auto open = decode_tag(data, offset);
    if (!open) return fail(std::move(open.error()));
    if (!open->value.is_opening_of(number)) {
        return fail(Error::decoding(offset, fmt::format("expected opening tag {} for BACnetTimeStamp", number)));
    }
    auto choice = decode_timestamp_choice(data, open->next);
    if (!choice) return fail(std::move(choice.error()));
    auto close = decode_tag(data, choice->next);
    if (!close) return fail(std::move(close.error()));
    if (!close->value.is_closing_of(number)) {
        return fail(
            Error::decoding(choice->next, fmt::format("expected closing tag {} for BACnetTimeStamp", number)));
    }
    return Decoded<BACnetTimeStamp>{std::move(choice->value), close->next};
}

}  // namespace bacnet
