/*
 * Serialises log records as tagged octets appended to a ByteBuffer. The timestamp goes first, then
 * the datum inside its own tag pair, then, for single records on request, the status flags. One
 * visitor writes the contents for each kind of datum, while the caller supplies the context
 * number, because the single and multiple forms number and nest the same data differently. The
 * order of the alternatives in the LogDatum variant is part of the wire format, as the numbers are
 * derived from the variant's index.
 */
#include "bacnet/encoding/log_record.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <array>
#include <type_traits>

namespace bacnet {

namespace {

using Record = BACnetLogRecord;

// Context tags of the record's fields and of the datum's choices.
constexpr std::uint8_t timestamp_tag = 0;
constexpr std::uint8_t datum_tag = 1;
constexpr std::uint8_t status_flags_tag = 2;

// Three flags in one octet leave five bits unused; the four status flags leave four.
constexpr std::uint8_t log_status_unused_bits = 5;
constexpr std::uint8_t status_flags_unused_bits = 4;

// The first flag takes the top bit, as bit strings count from there: disabled and interrupted
// without purged gives 0x80 | 0x20 = 0xA0.
std::uint8_t log_status_octet(const Record::LogStatus& status) noexcept {
    return static_cast<std::uint8_t>((status.log_disabled ? 0x80 : 0) | (status.buffer_purged ? 0x40 : 0) |
                                     (status.log_interrupted ? 0x20 : 0));
}

// The datum under the context tag `choice`.
void encode_datum(const LogDatum& datum, std::uint8_t choice, ByteBuffer& out) {
    // The branch is chosen at compile time for each alternative, so each sees its own fields. The
    // stored type decides the layout, and `choice` only sets the tag number.
    std::visit(
        [&](const auto& value) {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Record::LogStatus>) {
                const std::array<std::uint8_t, 1> octet{log_status_octet(value)};
                encode_ctx_bit_string(out, choice, log_status_unused_bits, octet);
            } else if constexpr (std::is_same_v<T, Record::Boolean>) {
                encode_ctx_boolean(out, choice, value.value);
            } else if constexpr (std::is_same_v<T, Record::Real> || std::is_same_v<T, Record::TimeChange>) {
                // Both hold a float and are written alike; the choice number alone tells a reader
                // which one it is.
                encode_ctx_real(out, choice, value.value);
            } else if constexpr (std::is_same_v<T, Record::Enumerated>) {
                encode_ctx_enumerated(out, choice, value.value);
            } else if constexpr (std::is_same_v<T, Record::Unsigned>) {
                encode_ctx_unsigned(out, choice, value.value);
            } else if constexpr (std::is_same_v<T, Record::Signed>) {
                encode_ctx_signed(out, choice, value.value);
            } else if constexpr (std::is_same_v<T, Record::BitString>) {
                encode_ctx_bit_string(out, choice, value.unused_bits, value.data);
            } else if constexpr (std::is_same_v<T, Record::Null>) {
                // A null is a bare header with length 0 and no contents.
                encode_tag(out, choice, TagClass::Context, 0);
            } else if constexpr (std::is_same_v<T, Record::Failure>) {
                // BACnetError: error class and error code.
                encode_opening_tag(out, choice);
                encode_app_enumerated(out, value.error_class);
                encode_app_enumerated(out, value.error_code);
                encode_closing_tag(out, choice);
            } else {
                // Turns a new, unhandled alternative into a compile error; otherwise it would fall
                // into the raw-octet branch.
                static_assert(std::is_same_v<T, Record::AnyValue>);
                encode_opening_tag(out, choice);
                // Copied as they are, so they must already be encoded and their own tags balanced,
                // or the closing tag below would not match.
                out.append(value.octets);
                encode_closing_tag(out, choice);
            }
        },
        datum);
}

// The choices of a multiple record's log data, and of each logged value
// inside its log-data sequence.
constexpr std::uint8_t log_data_status_tag = 0;
constexpr std::uint8_t log_data_values_tag = 1;
constexpr std::uint8_t log_data_time_change_tag = 2;

// Expects a logged value. LogStatus and TimeChange have no number at this level, and the
// multiple-record encoder handles both before calling here.
std::uint8_t logged_value_choice(const LogDatum& datum) noexcept {
    if (std::holds_alternative<Record::AnyValue>(datum)) return 8;
    // Boolean [0] up to failure [7]: one below the datum's own choice.
    return static_cast<std::uint8_t>(datum.index() - 1);
}

void encode_timestamp(const DateTime& timestamp, ByteBuffer& buffer) {
    // The tag pair encloses two application-tagged values, date before time.
    encode_opening_tag(buffer, timestamp_tag);
    encode_app_date(buffer, timestamp.date);
    encode_app_time(buffer, timestamp.time);
    encode_closing_tag(buffer, timestamp_tag);
}

}  // namespace

void encode_log_multiple_record(const BACnetLogRecord& record, ByteBuffer& buffer) {
    encode_timestamp(record.timestamp, buffer);
    encode_opening_tag(buffer, datum_tag);
    // Status and time change are direct choices of the log data. Other kinds sit one level deeper,
    // in the list of values: a Boolean becomes opening [1] for the datum, opening [1] for the
    // values, context [0] with the value, then two closing tags.
    if (std::holds_alternative<Record::LogStatus>(record.datum)) {
        encode_datum(record.datum, log_data_status_tag, buffer);
    } else if (std::holds_alternative<Record::TimeChange>(record.datum)) {
        encode_datum(record.datum, log_data_time_change_tag, buffer);
    } else {
        encode_opening_tag(buffer, log_data_values_tag);
        encode_datum(record.datum, logged_value_choice(record.datum), buffer);
        encode_closing_tag(buffer, log_data_values_tag);
    }
    encode_closing_tag(buffer, datum_tag);
}

void encode_log_record(const BACnetLogRecord& record, ByteBuffer& buffer, bool include_status_flags) {
    encode_timestamp(record.timestamp, buffer);
    encode_opening_tag(buffer, datum_tag);
    // Here the variant index is the choice number, so a Boolean, at index 1, is written under
    // context tag [1]. Reordering the alternatives would change the octets.
    encode_datum(record.datum, static_cast<std::uint8_t>(record.datum.index()), buffer);
    encode_closing_tag(buffer, datum_tag);
    // Needs both the caller's request and a stored value. Otherwise the field is left out
    // entirely, not written as empty.
    if (include_status_flags && record.status_flags) {
        // The flags are held in the low bits, while a bit string starts at the top, so they move
        // up by the four unused positions: 0x8 becomes 0x80.
        const std::array<std::uint8_t, 1> octet{
            static_cast<std::uint8_t>((*record.status_flags & Record::status_flags_mask) << 4)};
        encode_ctx_bit_string(buffer, status_flags_tag, status_flags_unused_bits, octet);
    }
}

}  // namespace bacnet
