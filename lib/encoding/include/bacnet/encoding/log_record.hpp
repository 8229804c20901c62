// BACnetLogRecord: one entry of a Trend Log, Trend Log Multiple or Event Log
// buffer (a date and time, a log datum and optional status flags), and its
// encoding as an item of Log_Buffer.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace bacnet {

struct BACnetLogRecord {
    /// BACnetLogStatus.
    struct LogStatus {
        bool log_disabled = false;
        bool buffer_purged = false;
        bool log_interrupted = false;
        friend constexpr bool operator==(const LogStatus&, const LogStatus&) noexcept = default;
    };
    struct Boolean {
        bool value = false;
        friend constexpr bool operator==(const Boolean&, const Boolean&) noexcept = default;
    };
    struct Real {
        float value = 0;
        friend constexpr bool operator==(const Real&, const Real&) noexcept = default;
    };
    struct Enumerated {
        std::uint32_t value = 0;
        friend constexpr bool operator==(const Enumerated&, const Enumerated&) noexcept = default;
    };
    struct Unsigned {
        std::uint64_t value = 0;
        friend constexpr bool operator==(const Unsigned&, const Unsigned&) noexcept = default;
    };
    struct Signed {
        std::int32_t value = 0;
        friend constexpr bool operator==(const Signed&, const Signed&) noexcept = default;
    };
    /// `data` most significant bit first; the last `unused_bits` bits of its
    /// last octet are padding.
    struct BitString {
        std::uint8_t unused_bits = 0;
        std::vector<std::uint8_t> data;
        friend bool operator==(const BitString&, const BitString&) = default;
    };
    struct Null {
        friend constexpr bool operator==(const Null&, const Null&) noexcept = default;
    };
    /// The error that kept the sample from being taken.
    struct Failure {
        ErrorClass error_class;
        ErrorCode error_code;
        friend constexpr bool operator==(const Failure&, const Failure&) noexcept = default;
    };
    /// The clock change, in seconds.
    struct TimeChange {
        float value = 0;
        friend constexpr bool operator==(const TimeChange&, const TimeChange&) noexcept = default;
    };
    /// An encoded value of any type, tags included.
    struct AnyValue {
        std::vector<std::uint8_t> octets;
        friend bool operator==(const AnyValue&, const AnyValue&) = default;
    };

    /// In the order of the choice's context tags, 0 to 10.
    using Datum = std::variant<LogStatus, Boolean, Real, Enumerated, Unsigned, Signed, BitString, Null, Failure,
                               TimeChange, AnyValue>;

    /// The four Status_Flags bits: in-alarm 8, fault 4, overridden 2,
    /// out-of-service 1.
    static constexpr std::uint8_t status_flags_mask = 0x0F;

    DateTime timestamp;
    Datum datum;
    std::optional<std::uint8_t> status_flags;

    /// A log-status datum and no status flags.
    bool is_status_record() const noexcept {
        return std::holds_alternative<LogStatus>(datum) && !status_flags.has_value();
    }

    friend bool operator==(const BACnetLogRecord&, const BACnetLogRecord&) = default;
};

using LogDatum = BACnetLogRecord::Datum;

/// Appends the record as a Log_Buffer item: [0] the time stamp (application
/// Date and Time), [1] the datum under its context tag, and [2] the status
/// flags as a four-bit BIT STRING when the record has them and
/// `include_status_flags` is set.
void encode_log_record(const BACnetLogRecord& record, ByteBuffer& buffer, bool include_status_flags = true);

/// Appends the record as a Trend Log Multiple's Log_Buffer item
/// (BACnetLogMultipleRecord): [0] the time stamp, then [1] the log data: a
/// log status under [0], a time change under [2], any other datum as the
/// one value of the [1] log-data sequence, under its choice there (Boolean
/// [0] to failure [7], any value [8]). Status flags have no place in it.
void encode_log_multiple_record(const BACnetLogRecord& record, ByteBuffer& buffer);

}  // namespace bacnet
