/*
 * Keeps log records with a running count and carries out writes to the log's control properties.
 * write_log_property picks the action by property, and LogLifecycle does the enabling, purging and
 * adding. Changes of the enabled state and purges leave a status record stamped from the clock, so
 * the clock is read before anything is altered. A stop-when-full log keeps its last slot for the
 * record that says it stopped.
 */
#include "bacnet/objects/log_buffer.hpp"

#include "bacnet/types/bytes.hpp"

namespace bacnet {

namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

Error operational_problem() { return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM); }

// Sequence numbers wrap from the maximum to 1 and skip 0, so the maximum comes before 1.
constexpr std::uint32_t previous_sequence_number(std::uint32_t number) noexcept {
    return number == 1 ? LogRecordBuffer::max_total_record_count : number - 1;
}

// The clock's date and time when a clock is bound and its reading is a real
// instant.
std::optional<DateTime> usable_clock_reading(const ClockReader* clock) {
    if (clock == nullptr) return std::nullopt;
    const auto frame = clock->read_clock();
    if (!frame || !frame->is_valid_actual_datetime()) return std::nullopt;
    return DateTime{frame->date(), frame->time()};
}

BACnetLogRecord status_record(DateTime stamp, BACnetLogRecord::LogStatus status) {
    return BACnetLogRecord{stamp, status, std::nullopt};
}

// Whether one more record still leaves room for the final status record of a
// stop-when-full log.
bool room_before_limit(const LogRecordBuffer& buffer) noexcept {
    // With a size of 10, 8 records leave room for an ordinary one, but 9 do not: the tenth slot is
    // for the status record. Widening to 64 bits keeps the addition from wrapping.
    return buffer.buffer_size() != 0 && std::uint64_t{buffer.record_count()} + 1 < buffer.buffer_size();
}

Result<void> write_stop_when_full(const PropertyValue& value, LogControl log) {
    const auto* flag = value.as<V::Boolean>();
    if (flag == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (flag->value == log.stop_when_full) return {};
    // Only turning the flag on over a full buffer has to stop the log as well. The status record
    // then pushes out the oldest record.
    if (!flag->value || !log.buffer.full()) {
        log.stop_when_full = flag->value;
        return {};
    }
    const auto stamp = usable_clock_reading(log.clock);
    if (!stamp) return fail(operational_problem());
    log.stop_when_full = true;
    log.enable = false;
    log.buffer.insert_counted(status_record(*stamp, {.log_disabled = true}));
    return {};
}

}  // namespace

PropertyValue project_record(const BACnetLogRecord& record, LogProjectionMode mode) {
    ByteBuffer octets;
    if (mode == LogProjectionMode::TrendLogMultiple) {
        encode_log_multiple_record(record, octets);
    } else {
        encode_log_record(record, octets, mode == LogProjectionMode::TrendLog);
    }
    return V::ApplicationData{std::move(octets).take()};
}

// Returns true if the record was counted but not kept, as with a buffer size of 0. A full buffer
// loses its oldest record.
bool LogRecordBuffer::insert_counted(BACnetLogRecord record) {
    total_record_count_ = total_record_count_ == max_total_record_count ? 1 : total_record_count_ + 1;
    if (buffer_size_ == 0) return true;
    if (records_.size() >= buffer_size_) records_.pop_front();
    records_.push_back(std::move(record));
    return false;
}

PropertyValue LogRecordBuffer::project(LogProjectionMode mode) const {
    V::List list;
    list.items.reserve(records_.size());
    for (const auto& record : records_) list.items.push_back(project_record(record, mode));
    return list;
}

// Records do not carry their numbers, so these are counted back from the newest, whose number is
// the total. A total of 12 with three records gives 10, 11, 12; a total of 1 with two gives the
// maximum, then 1.
std::vector<LogRecordIdentity> LogRecordBuffer::identities() const {
    std::vector<LogRecordIdentity> identities(records_.size());
    std::uint32_t number = total_record_count_;
    // Testing before the decrement lets an unsigned index reach 0 without wrapping, and an empty
    // log runs no round.
    for (std::size_t i = records_.size(); i-- > 0;) {
        identities[i] = LogRecordIdentity{number, records_[i].timestamp};
        number = previous_sequence_number(number);
    }
    return identities;
}

Result<void> LogLifecycle::write_enable(bool enable) {
    // A write that changes nothing adds no status record.
    if (enable == enable_) return {};
    if (enable && stop_when_full_ && buffer_.full()) return fail(object_error(ErrorCode::LOG_BUFFER_FULL));
    const auto stamp = usable_clock_reading(clock_);
    if (!stamp) return fail(operational_problem());
    // Enabling a stop-when-full log with one free slot left fills it with the
    // status record, and the log stays disabled.
    const bool stays_disabled = enable && stop_when_full_ && buffer_.buffer_size() != 0 && !room_before_limit(buffer_);
    enable_ = enable && !stays_disabled;
    // The record tells the state the log ended in, not the one asked for.
    buffer_.insert_counted(status_record(*stamp, {.log_disabled = !enable_}));
    return {};
}

Result<LogAddOutcome> LogLifecycle::try_add_ordinary(BACnetLogRecord record) {
    if (!enable_) return LogAddOutcome::Disabled;
    if (!stop_when_full_ || room_before_limit(buffer_)) {
        return buffer_.insert_counted(std::move(record)) ? LogAddOutcome::CountedNotKept : LogAddOutcome::Stored;
    }
    // The ordinary record is not stored: the status record takes the last slot and the log stops.
    // If the clock fails, the log stays enabled and nothing is added.
    const auto stamp = usable_clock_reading(clock_);
    if (!stamp) return fail(operational_problem());
    enable_ = false;
    buffer_.insert_counted(status_record(*stamp, {.log_disabled = true}));
    return LogAddOutcome::LimitReached;
}

Result<void> LogLifecycle::purge() {
    // Read before clearing, since a later failure would lose the records without a trace of the
    // purge.
    const auto stamp = usable_clock_reading(clock_);
    if (!stamp) return fail(operational_problem());
    buffer_.clear();
    // With a single slot the purge record itself fills the log, so it is disabled first and the
    // record says so.
    if (stop_when_full_ && buffer_.buffer_size() == 1) enable_ = false;
    buffer_.insert_counted(status_record(*stamp, {.log_disabled = !enable_, .buffer_purged = true}));
    return {};
}

// True for writes that may add a status record. A value of the wrong kind will be refused and
// needs no snapshot.
bool captures_log_lifecycle_snapshot(PropertyIdentifier property, const PropertyValue& value) noexcept {
    if (property == P::LOG_ENABLE || property == P::STOP_WHEN_FULL) return value.as<V::Boolean>() != nullptr;
    if (property == P::RECORD_COUNT) {
        const auto* count = value.as<V::Unsigned>();
        return count != nullptr && count->value == 0;
    }
    return false;
}

// An empty optional means the property is not handled here; a failed Result inside it means it was
// handled and refused.
std::optional<Result<void>> write_log_property(PropertyIdentifier property, const PropertyValue& value,
                                               LogControl log) {
    if (property == P::LOG_ENABLE) {
        const auto* flag = value.as<V::Boolean>();
        if (flag == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        return LogLifecycle(log.buffer, log.enable, log.stop_when_full, log.clock).write_enable(flag->value);
    }
    if (property == P::LOG_INTERVAL) {
        const auto* interval = value.as<V::Unsigned>();
        if (interval == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        if (interval->value > std::numeric_limits<std::uint32_t>::max()) {
            return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        }
        log.log_interval = static_cast<std::uint32_t>(interval->value);
        return Result<void>{};
    }
    if (property == P::RECORD_COUNT) {
        const auto* count = value.as<V::Unsigned>();
        // Zero is the one count that can be written, and it purges the log.
        if (count == nullptr || count->value != 0) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        return LogLifecycle(log.buffer, log.enable, log.stop_when_full, log.clock).purge();
    }
    if (property == P::STOP_WHEN_FULL) return write_stop_when_full(value, log);
    return std::nullopt;
}

}  // namespace bacnet
