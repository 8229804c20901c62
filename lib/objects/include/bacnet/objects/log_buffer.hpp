// The log buffer of the Trend Log, Trend Log Multiple and Event Log objects:
// a bounded ring of log records with a wrapping Total_Record_Count, the
// lifecycle rules of Log_Enable, Stop_When_Full and Record_Count (status
// records, stopping when full, purging), the Log_Buffer items and the record
// identities that ReadRange selects by.
#pragma once

#include "bacnet/encoding/log_record.hpp"
#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet {

/// How a log object shows its records in Log_Buffer: only the Trend Log's
/// items carry the records' status flags, and the Trend Log Multiple's are
/// multiple-value records.
enum class LogProjectionMode : std::uint8_t { EventLog = 0, TrendLog = 1, TrendLogMultiple = 2 };

/// The identity of one log record: its sequence number and its time.
struct LogRecordIdentity {
    std::uint32_t sequence_number = 0;
    DateTime timestamp;
    friend constexpr bool operator==(const LogRecordIdentity&, const LogRecordIdentity&) noexcept = default;
};

/// An object whose Log_Buffer items are numbered and time-stamped records.
class LogRecords {
public:
    virtual ~LogRecords() = default;
    /// One identity per Log_Buffer item, in buffer order.
    virtual std::vector<LogRecordIdentity> log_record_identities() const = 0;
};

/// A log the trend log task hands samples to.
class SampledLog {
public:
    virtual ~SampledLog() = default;
    /// Whether the log refused the sample.
    virtual Result<void> try_add_trend_record(BACnetLogRecord record) = 0;
    /// The same, the refusal dropped.
    void add_trend_record(BACnetLogRecord record) { (void)try_add_trend_record(std::move(record)); }
};

/// One Log_Buffer item: the record in its encoded form, with its status
/// flags only in the Trend Log's mode.
PropertyValue project_record(const BACnetLogRecord& record, LogProjectionMode mode);

class LogRecordBuffer {
public:
    static constexpr std::uint32_t max_total_record_count = std::numeric_limits<std::uint32_t>::max();

    /// An empty buffer holding at most `buffer_size` records.
    explicit LogRecordBuffer(std::uint32_t buffer_size = 0, std::uint32_t total_record_count = 0) noexcept
        : buffer_size_(buffer_size), total_record_count_(total_record_count) {}

    /// Counts the record (after 4294967295 comes 1; 0 is never used again)
    /// and stores it, dropping the oldest when the buffer is full. True when
    /// the record was discarded because the buffer size is 0.
    bool insert_counted(BACnetLogRecord record);
    /// Removes every record; the total record count keeps its value.
    void clear() noexcept { records_.clear(); }

    /// Log_Buffer: a List with one item per record, oldest first.
    PropertyValue project(LogProjectionMode mode) const;
    /// One identity per record, oldest first: the newest record's sequence
    /// number is the total record count, each older one the number before.
    std::vector<LogRecordIdentity> identities() const;

    const std::deque<BACnetLogRecord>& records() const noexcept { return records_; }
    std::size_t record_count() const noexcept { return records_.size(); }
    std::uint32_t buffer_size() const noexcept { return buffer_size_; }
    std::uint32_t total_record_count() const noexcept { return total_record_count_; }
    /// Holds buffer-size records or more.
    bool full() const noexcept { return records_.size() >= buffer_size_; }

    friend bool operator==(const LogRecordBuffer&, const LogRecordBuffer&) = default;

private:
    std::deque<BACnetLogRecord> records_;
    std::uint32_t buffer_size_ = 0;
    std::uint32_t total_record_count_ = 0;
};

/// What became of an ordinary record offered to a log.
enum class LogAddOutcome : std::uint8_t {
    /// The log is disabled; nothing changed.
    Disabled,
    Stored,
    /// Counted in Total_Record_Count but not kept: the buffer size is 0.
    CountedNotKept,
    /// Stop_When_Full: the record was dropped, the log disabled, and a
    /// status record took the last free slot.
    LimitReached,
};

/// The log rules over one object's buffer and flags, made for one call. The
/// enable flag is written through it; stop-when-full is only read. Every
/// refused operation leaves buffer and flags unchanged.
class LogLifecycle {
public:
    LogLifecycle(LogRecordBuffer& buffer, bool& enable, bool stop_when_full, const ClockReader* clock) noexcept
        : buffer_(buffer), enable_(enable), stop_when_full_(stop_when_full), clock_(clock) {}

    /// Log_Enable: an actual change leaves a status record. Enabling a full
    /// stop-when-full log is (OBJECT, LOG_BUFFER_FULL); without a usable
    /// clock reading (DEVICE, OPERATIONAL_PROBLEM).
    Result<void> write_enable(bool enable);
    /// A sample or notification offered to the log.
    Result<LogAddOutcome> try_add_ordinary(BACnetLogRecord record);
    /// Record_Count 0: empties the buffer and leaves one buffer-purged status
    /// record; (DEVICE, OPERATIONAL_PROBLEM) without a usable clock reading.
    Result<void> purge();

private:
    LogRecordBuffer& buffer_;
    bool& enable_;
    bool stop_when_full_;
    const ClockReader* clock_;
};

/// The rollback token of the log objects: their buffer and both flags.
struct LogLifecycleSnapshot final : WritePropertyRollbackOf<LogLifecycleSnapshot> {
    LogLifecycleSnapshot(LogRecordBuffer buffer, bool enable, bool stop_when_full)
        : buffer(std::move(buffer)), enable(enable), stop_when_full(stop_when_full) {}

    LogRecordBuffer buffer;
    bool enable;
    bool stop_when_full;
};

/// Whether a write of `value` to `property` takes a `LogLifecycleSnapshot`:
/// a Boolean to Log_Enable or Stop_When_Full, the Unsigned 0 to
/// Record_Count.
bool captures_log_lifecycle_snapshot(PropertyIdentifier property, const PropertyValue& value) noexcept;

/// The log state of one object, as the writes shared by the log objects
/// reach it.
struct LogControl {
    LogRecordBuffer& buffer;
    bool& enable;
    bool& stop_when_full;
    std::uint32_t& log_interval;
    const ClockReader* clock;
};

/// A write of Log_Enable, Log_Interval, Record_Count or Stop_When_Full;
/// absent for any other property.
std::optional<Result<void>> write_log_property(PropertyIdentifier property, const PropertyValue& value,
                                               LogControl log);

}  // namespace bacnet
