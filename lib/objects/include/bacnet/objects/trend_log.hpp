// The Trend Log, Trend Log Multiple and Event Log objects: three logs over
// one `LogRecordBuffer` with the lifecycle of `LogLifecycle`. They differ in
// their properties, in whether they take samples from the server's trend
// log task, and in how Log_Buffer shows a record: only the Trend Log's items
// carry status flags, and the Trend Log Multiple's items are multiple
// records.
//
// Nothing sets the monitored references or the logging type: the Trend Log
// starts without a reference, the Trend Log Multiple with none, and both
// log polled.
#pragma once

#include "bacnet/encoding/references.hpp"
#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/log_buffer.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reliability.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet {

/// What the three log types share: the buffer and its flags, the log
/// writes, rollback and the record identities.
class LogObject : public TableObject, public LogRecords, public Clocked {
public:
    /// Value of Logging_Type: polled.
    static constexpr std::uint32_t polled_logging_type = 0;

    /// The writable rows of the type's table.
    bool is_writable_property(PropertyIdentifier property) const override;
    void bind_clock(SharedClockReader clock) override { clock_ = std::move(clock); }

    /// A `LogLifecycleSnapshot` for every write of Log_Enable, Stop_When_Full
    /// and Record_Count (the value is not known here; restoring a snapshot of
    /// a write that changed nothing changes nothing); none for other writes.
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;
    std::vector<LogRecordIdentity> log_record_identities() const override { return buffer_.identities(); }

    const LogRecordBuffer& log_buffer() const noexcept { return buffer_; }
    bool log_enabled() const noexcept { return enable_; }
    bool stop_when_full() const noexcept { return stop_when_full_; }

protected:
    /// Stores Description, Out_Of_Service, Reliability and Event_State when
    /// the table has them; the log starts enabled and empty.
    LogObject(ObjectIdentifier identifier, std::string name, PropertyTable table, std::uint32_t buffer_size);

    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

    /// Log_Buffer, one item per record, oldest first.
    virtual PropertyValue log_buffer_value() const = 0;
    /// Status_Flags; all clear unless the type says otherwise.
    virtual PropertyValue status_flags() const;

    /// A sample offered to the log: kept, counted or dropped by the enable
    /// and stop-when-full flags; (DEVICE, OPERATIONAL_PROBLEM) when reaching
    /// the stop-when-full limit needs a clock reading there is none of.
    Result<void> add_sample(BACnetLogRecord record);

private:
    LogRecordBuffer buffer_;
    bool enable_ = true;
    bool stop_when_full_ = false;
    std::uint32_t log_interval_ = 0;
    SharedClockReader clock_;
};

/// The logs the trend log task hands samples to.
class SampledLogObject : public LogObject, public SampledLog {
public:
    Result<void> try_add_trend_record(BACnetLogRecord record) override { return add_sample(std::move(record)); }

protected:
    using LogObject::LogObject;
};

class TrendLogObject final : public SampledLogObject, public ReliabilityInput {
public:
    /// Fails only for an instance above 4194303.
    static Result<TrendLogObject> create(std::uint32_t instance, std::string name, std::uint32_t buffer_size = 100);

    const std::optional<BACnetDeviceObjectPropertyReference>& log_device_object_property() const noexcept {
        return reference_;
    }
    /// The property the trend log task samples; none leaves the log without
    /// samples.
    void set_log_device_object_property(std::optional<BACnetDeviceObjectPropertyReference> reference) {
        reference_ = std::move(reference);
    }
    /// Logging_Type: 0 polled, 1 by change of value, 2 triggered.
    void set_logging_type(std::uint32_t logging_type);
    /// A Reliability the standard or the proprietary range holds (else
    /// VALUE_OUT_OF_RANGE); any but NO_FAULT_DETECTED sets the fault flag.
    Result<void> update_reliability(Reliability reliability) override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    PropertyValue log_buffer_value() const override;
    /// Fault from Reliability.
    PropertyValue status_flags() const override;

private:
    TrendLogObject(ObjectIdentifier identifier, std::string name, std::uint32_t buffer_size);

    std::optional<BACnetDeviceObjectPropertyReference> reference_;
};

class TrendLogMultipleObject final : public SampledLogObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<TrendLogMultipleObject> create(std::uint32_t instance, std::string name,
                                                 std::uint32_t buffer_size = 100);

    const std::vector<BACnetDeviceObjectPropertyReference>& log_device_object_properties() const noexcept {
        return references_;
    }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    /// Each record as a BACnetLogMultipleRecord, without status flags.
    PropertyValue log_buffer_value() const override;

private:
    TrendLogMultipleObject(ObjectIdentifier identifier, std::string name, std::uint32_t buffer_size);

    std::vector<BACnetDeviceObjectPropertyReference> references_;
};

/// Takes no samples: it holds only the status records of its own lifecycle.
class EventLogObject final : public LogObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<EventLogObject> create(std::uint32_t instance, std::string name, std::uint32_t buffer_size = 100);

protected:
    PropertyValue log_buffer_value() const override;
    /// Fault from Reliability and out-of-service from Out_Of_Service.
    PropertyValue status_flags() const override;

private:
    EventLogObject(ObjectIdentifier identifier, std::string name, std::uint32_t buffer_size);
};

}  // namespace bacnet
