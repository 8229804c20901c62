/*
 * Converts audit log records, each a time stamp plus one of three kinds of datum, to and from
 * tagged octets, either alone or paired with a sequence number. Decoding works from the outside
 * in: a constructed body is cut out first, then a new reader over just those octets has to use
 * them up. Encoding builds each record in a scratch buffer, so the caller's buffer is extended
 * only once everything has succeeded. Both directions share validate_date_time, so the same time
 * stamps are accepted either way.
 */
#include "bacnet/encoding/audit_log_record.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::string_view record_name = "BACnetAuditLogRecord";
// Three status flags in one octet leave the five low bits unused.
constexpr std::uint8_t log_status_unused_bits = 5;

// 255 is BACnet's "unspecified" marker and passes whatever the range.
bool within(std::uint8_t value, std::uint8_t low, std::uint8_t high) noexcept {
    return value == 255 || (value >= low && value <= high);
}

// A four-octet application Date (tag 10) or Time (tag 11) at the reader
// over the time stamp's contents.
Result<Span> four_octets(TagReader& reader, std::uint8_t tag, std::string_view what) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The length is fixed at four here, which is what lets the code below take exactly four
    // octets.
    if (!header->is_application(tag) || header->lvt != 4) {
        return fail(Error::decoding(
            offset, fmt::format("{} timestamp expected four-octet application {}", record_name, what)));
    }
    const std::size_t start = reader.offset();
    auto octets = reader.take(4);
    if (!octets) return fail(Error::decoding(start, fmt::format("timestamp {} is truncated", what)));
    // This is a view, not a copy, so the octets under the reader must outlive it.
    return *octets;
}

Result<DateTime> decode_record_timestamp(Span contents) {
    // The order is fixed, Date and then Time. Offsets in errors from this reader count from the
    // start of the time stamp's contents, not of the record.
    TagReader reader(contents);
    auto date_octets = four_octets(reader, 10, "Date");
    if (!date_octets) return fail(std::move(date_octets.error()));
    auto date = Date::decode(*date_octets);
    if (!date) return fail(std::move(date.error()));
    auto time_octets = four_octets(reader, 11, "Time");
    if (!time_octets) return fail(std::move(time_octets.error()));
    auto time = Time::decode(*time_octets);
    if (!time) return fail(std::move(time.error()));
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(), fmt::format("{} timestamp has trailing fields", record_name)));
    }
    // validate_date_time reports an encoding error, so its message is wrapped in a decoding error
    // for callers on this path.
    if (auto valid = validate_date_time(*date, *time); !valid) {
        return fail(Error::decoding(0, fmt::format("{} timestamp is malformed: {}", record_name, valid.error())));
    }
    return DateTime{*date, *time};
}

Result<BACnetAuditLogRecord::Datum> decode_datum(Span datum) {
    TagReader reader(datum);
    // The tag is only peeked to pick the choice, because the audit_fields helpers receive the
    // reader still standing at that tag.
    auto header = reader.peek();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;

    if (tag.is_context(0)) {
        auto contents = audit_fields::decode_context(reader, 0, fmt::format("{} log-status", record_name));
        if (!contents) return fail(std::move(contents.error()));
        if (!reader.at_end()) {
            return fail(Error::decoding(reader.offset(), "log-status choice has trailing fields"));
        }
        const Span bits = *contents;
        // The first octet counts the unused bits and the second holds the flags at its top. Only
        // one form is accepted for each status: 05 A0 passes, 05 A1 fails because an unused bit is
        // set.
        if (bits.size() != 2 || bits[0] != log_status_unused_bits || (bits[1] & 0x1F) != 0) {
            return fail(Error::decoding(
                0, fmt::format("{} log-status must be a canonical three-bit BitString", record_name)));
        }
        // Moves the three flags down to bits 2 to 0, so 0xA0 becomes 5 and the first flag of the
        // bit string ends up with the weight 4.
        return BACnetAuditLogRecord::LogStatus{static_cast<std::uint8_t>(bits[1] >> 5)};
    }

    if (tag.tag_class == TagClass::Context && tag.is_opening_of(1)) {
        auto contents = audit_fields::decode_constructed_body(reader, 1, "AuditNotification choice");
        if (!contents) return fail(std::move(contents.error()));
        if (!reader.at_end()) {
            return fail(Error::decoding(reader.offset(), "AuditNotification choice has trailing fields"));
        }
        // A separate reader keeps the notification decoder inside the choice's body, and whatever
        // it leaves unread is an error.
        TagReader inside(*contents);
        auto notification = decode_audit_notification(inside);
        if (!notification) return fail(std::move(notification.error()));
        if (!inside.at_end()) {
            return fail(
                Error::decoding(inside.offset(), "AuditNotification choice has trailing notification fields"));
        }
        return std::move(*notification);
    }

    if (tag.is_context(2)) {
        auto contents = audit_fields::decode_context(reader, 2, fmt::format("{} time-change", record_name));
        if (!contents) return fail(std::move(contents.error()));
        if (!reader.at_end()) {
            return fail(Error::decoding(reader.offset(), "time-change choice has trailing fields"));
        }
        auto value = decode_real(*contents);
        if (!value) return fail(std::move(value.error()));
        return BACnetAuditLogRecord::TimeChange{*value};
    }

    // A primitive context tag 1 also ends here, since only an opening tag selects the
    // notification.
    return fail(Error::decoding(
        0, fmt::format("{} datum expected context [0], constructed [1], or context [2]", record_name)));
}

Result<void> encode_datum(const BACnetAuditLogRecord::Datum& datum, ByteBuffer& out) {
    if (const auto* status = std::get_if<BACnetAuditLogRecord::LogStatus>(&datum)) {
        // The field can hold more than the three bits that are sent. Without this check 8 would be
        // shifted to 256 and cut to 0 by the cast below.
        if (status->value > 7) {
            return fail(Error::out_of_range(
                fmt::format("{} log-status {:b} exceeds three bits", record_name, status->value)));
        }
        // The reverse of the shift in decode_datum: 5, binary 101, becomes 0xA0.
        const std::array<std::uint8_t, 1> octet{static_cast<std::uint8_t>(status->value << 5)};
        encode_ctx_bit_string(out, 0, log_status_unused_bits, octet);
        return {};
    }
    if (const auto* notification = std::get_if<BACnetAuditNotification>(&datum)) {
        encode_opening_tag(out, 1);
        // A failure leaves the opening tag in `out` without its closing tag, so the caller must
        // pass a buffer it can throw away, as encode_audit_log_record does.
        if (auto written = encode_audit_notification(*notification, out); !written) return written;
        encode_closing_tag(out, 1);
        return {};
    }
    // TimeChange is what remains after the two checks above; std::get would throw for any other
    // alternative.
    encode_ctx_real(out, 2, std::get<BACnetAuditLogRecord::TimeChange>(datum).value);
    return {};
}

}  // namespace

// Judges each component by itself: the year is not examined, and the day is not compared with the
// month. Months 13 and 14 and days 32 to 34 are BACnet's special patterns, such as odd months or
// the last day of the month, so they are valid here.
Result<void> validate_date_time(const Date& date, const Time& time) {
    const bool valid = within(date.month, 1, 14) && within(date.day, 1, 34) && within(date.day_of_week, 1, 7) &&
                       within(time.hour, 0, 23) && within(time.minute, 0, 59) && within(time.second, 0, 59) &&
                       within(time.hundredths, 0, 99);
    if (!valid) {
        return fail(Error::encoding(fmt::format("{} timestamp contains an invalid Date or Time component", record_name)));
    }
    return {};
}

Result<void> encode_audit_log_record(const BACnetAuditLogRecord& record, ByteBuffer& buffer) {
    if (auto valid = validate_date_time(record.timestamp.date, record.timestamp.time); !valid) return valid;
    ByteBuffer scratch;
    // Context tag 0 encloses the time stamp and tag 1 the datum. The datum has a choice tag of its
    // own inside, so a notification appears as opening tag 1 directly within opening tag 1.
    encode_opening_tag(scratch, 0);
    encode_app_date(scratch, record.timestamp.date);
    encode_app_time(scratch, record.timestamp.time);
    encode_closing_tag(scratch, 0);
    encode_opening_tag(scratch, 1);
    if (auto written = encode_datum(record.datum, scratch); !written) return written;
    encode_closing_tag(scratch, 1);
    buffer.append(scratch.span());
    return {};
}

Result<BACnetAuditLogRecord> decode_audit_log_record(Span data) {
    TagReader reader(data);
    auto stamp_contents = audit_fields::decode_constructed_body(reader, 0, "AuditLogQuery-ACK record timestamp");
    if (!stamp_contents) return fail(std::move(stamp_contents.error()));
    auto stamp = decode_record_timestamp(*stamp_contents);
    if (!stamp) return fail(std::move(stamp.error()));

    auto datum_contents = audit_fields::decode_constructed_body(reader, 1, "AuditLogQuery-ACK record datum");
    if (!datum_contents) return fail(std::move(datum_contents.error()));
    // Checked before the datum is decoded, so leftover octets are reported ahead of any error
    // within the datum.
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(), fmt::format("{} has trailing fields", record_name)));
    }
    auto datum = decode_datum(*datum_contents);
    if (!datum) return fail(std::move(datum.error()));
    return BACnetAuditLogRecord{*stamp, std::move(*datum)};
}

Result<void> encode_audit_log_record_result(const BACnetAuditLogRecordResult& result, ByteBuffer& buffer) {
    // encode_audit_log_record protects only its own output. This second scratch buffer also keeps
    // the sequence number and the opening tag from reaching the caller when the record fails.
    ByteBuffer scratch;
    encode_ctx_unsigned(scratch, 0, result.sequence_number);
    encode_opening_tag(scratch, 1);
    if (auto written = encode_audit_log_record(result.record, scratch); !written) return written;
    encode_closing_tag(scratch, 1);
    buffer.append(scratch.span());
    return {};
}

// Works on the caller's reader and leaves it after one result without requiring the end of the
// data, so several results can be read in a row.
Result<BACnetAuditLogRecordResult> decode_audit_log_record_result(TagReader& reader) {
    const std::size_t offset = reader.offset();
    auto sequence = audit_fields::decode_context(reader, 0, "AuditLogQuery-ACK record sequence-number");
    if (!sequence) return fail(std::move(sequence.error()));
    // Eight octets are the most a 64-bit number can hold, and an empty field has no value to
    // decode.
    if (sequence->empty() || sequence->size() > 8) {
        return fail(Error::decoding(offset, "AuditLogQuery-ACK sequence-number must contain one to eight octets"));
    }
    auto number = audit_fields::decode_shortest_unsigned(*sequence, offset, "AuditLogQuery-ACK sequence-number");
    if (!number) return fail(std::move(number.error()));

    // The record is decoded from this body alone, so it must fill the body exactly;
    // decode_audit_log_record refuses anything left over.
    auto contents = audit_fields::decode_constructed_body(reader, 1, "AuditLogQuery-ACK record value");
    if (!contents) return fail(std::move(contents.error()));
    auto record = decode_audit_log_record(*contents);
    if (!record) return fail(std::move(record.error()));
    return BACnetAuditLogRecordResult{*number, std::move(*record)};
}

}  // namespace bacnet
