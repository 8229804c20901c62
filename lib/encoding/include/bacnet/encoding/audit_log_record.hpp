// BACnetAuditLogRecord: one entry of an Audit Log's buffer (a date and time
// and a log-status change, an audit notification or a time change), and
// BACnetAuditLogRecordResult, a record with its sequence number as an
// AuditLogQuery answer carries it. Like the notification codec, the decoders
// accept only the octets the encoders write.
#pragma once

#include "bacnet/encoding/audit_notification.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace bacnet {

struct BACnetAuditLogRecord {
    /// [0]: three bits, log-disabled (4), buffer-purged (2) and
    /// log-interrupted (1).
    struct LogStatus {
        std::uint8_t value = 0;
        friend bool operator==(const LogStatus&, const LogStatus&) noexcept = default;
    };
    /// [2]: the clock change, in seconds.
    struct TimeChange {
        float value = 0;
        friend bool operator==(const TimeChange&, const TimeChange&) noexcept = default;
    };
    /// [1] holds an audit notification.
    using Datum = std::variant<LogStatus, BACnetAuditNotification, TimeChange>;

    DateTime timestamp;
    Datum datum;

    friend bool operator==(const BACnetAuditLogRecord&, const BACnetAuditLogRecord&) = default;
};

struct BACnetAuditLogRecordResult {
    std::uint64_t sequence_number = 0;
    BACnetAuditLogRecord record;

    friend bool operator==(const BACnetAuditLogRecordResult&, const BACnetAuditLogRecordResult&) = default;
};

/// Month 1 to 14, day 1 to 34, weekday 1 to 7, hour 0 to 23, minute and
/// second 0 to 59, hundredths 0 to 99, each alternatively 255; any year.
/// An `Encoding` error otherwise.
[[nodiscard]] Result<void> validate_date_time(const Date& date, const Time& time);

/// Appends the whole record, or nothing on failure.
[[nodiscard]] Result<void> encode_audit_log_record(const BACnetAuditLogRecord& record, ByteBuffer& buffer);
/// A record that fills `data` exactly. Offsets of errors inside the time
/// stamp or the datum count from the start of that field's contents.
Result<BACnetAuditLogRecord> decode_audit_log_record(std::span<const std::uint8_t> data);

/// [0] sequence number, [1] the record; appends nothing on failure.
[[nodiscard]] Result<void> encode_audit_log_record_result(const BACnetAuditLogRecordResult& result,
                                                          ByteBuffer& buffer);
Result<BACnetAuditLogRecordResult> decode_audit_log_record_result(TagReader& reader);

}  // namespace bacnet
