/*
 * Implements three log objects on the common base LogObject, which holds the record buffer, the
 * enable and stop-when-full flags and the interval, and serves the properties that rest on them.
 * Reads that a concrete class does not answer itself go to LogObject and from there to
 * TableObject. Records enter through add_sample, and each concrete class projects the same kind of
 * buffer into its own Log_Buffer form. Reliability, Event_State and Logging_Type are kept in the
 * table's store instead, filled by the constructor. A write can be undone by capturing a snapshot
 * before it and restoring that afterwards.
 */
#include "bacnet/objects/trend_log.hpp"

#include "bacnet/objects/common.hpp"
#include "bacnet/objects/io_common.hpp"
#include "bacnet/objects/reference.hpp"

#include "bacnet/types/bytes.hpp"

namespace bacnet {

namespace {

using namespace table_notation;

// Builds a row marked computed, whose value comes from read_computed rather than from the store.
// The defaults describe a required, read-only scalar, so a row spells out only where it departs
// from that.
constexpr PropertySpec log_row(PropertyIdentifier property, PropertyValue::Kind kind, std::uint8_t access = R,
                               PropertyShape shape = Shape::Scalar, std::uint8_t conformance = Q) {
    return {property, kind, access, shape, conformance, no_group, computed};
}

// The rows are named once and shared by the three tables below, so a change to one of them reaches
// every table that lists it.
constexpr PropertySpec object_identifier_row{P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier};
constexpr PropertySpec object_name_row{P::OBJECT_NAME, Kind::CharacterString};
constexpr PropertySpec description_row{P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O};
constexpr PropertySpec object_type_row{P::OBJECT_TYPE, Kind::Enumerated};
constexpr PropertySpec log_enable_row = log_row(P::LOG_ENABLE, Kind::Boolean, W);
// Optional in a Trend Log, required in a Trend Log Multiple.
constexpr PropertySpec log_interval_row = log_row(P::LOG_INTERVAL, Kind::Unsigned, W, Shape::Scalar, O);
constexpr PropertySpec required_log_interval_row = log_row(P::LOG_INTERVAL, Kind::Unsigned, W);
constexpr PropertySpec stop_when_full_row = log_row(P::STOP_WHEN_FULL, Kind::Boolean, W);
// Read-only, as the size is handed to the buffer at construction.
constexpr PropertySpec buffer_size_row = log_row(P::BUFFER_SIZE, Kind::Unsigned);
constexpr PropertySpec log_buffer_row = log_row(P::LOG_BUFFER, Kind::ApplicationData, R, Shape::List);
constexpr PropertySpec record_count_row = log_row(P::RECORD_COUNT, Kind::Unsigned, W);
constexpr PropertySpec total_record_count_row = log_row(P::TOTAL_RECORD_COUNT, Kind::Unsigned);
// Computed, so that it can follow the stored Reliability without being updated alongside it.
constexpr PropertySpec status_flags_row = log_row(P::STATUS_FLAGS, Kind::BitString);
// This row and the next two are not marked computed; the LogObject constructor stores their first
// values.
constexpr PropertySpec event_state_row{P::EVENT_STATE, Kind::Enumerated};
constexpr PropertySpec reliability_row{P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O};
constexpr PropertySpec logging_type_row{P::LOGGING_TYPE, Kind::Enumerated};
// The monitored reference in its encoding; the Trend Log Multiple's an
// array of them.
constexpr PropertySpec log_device_object_property_row = constructed(
    P::LOG_DEVICE_OBJECT_PROPERTY, productions::device_object_property_reference, R, Shape::Scalar, O, computed);
// Unlike the Trend Log's row this one is an array and required, and its read_computed therefore
// has to honour the index.
constexpr PropertySpec log_device_object_properties_row = constructed(
    P::LOG_DEVICE_OBJECT_PROPERTY, productions::device_object_property_reference, R, Shape::Array, Q, computed);
constexpr PropertySpec property_list_row{P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group,
                                         computed | unlisted};

// Each in the order of Property_List; Property_List itself is not listed.
// None of the three has Out_Of_Service, and the Event Log, which logs the
// notifications it is given rather than samples, has no Log_Interval: the
// standard's objects have not.
constexpr PropertySpec trend_log_properties[] = {
    object_identifier_row, object_name_row, description_row, object_type_row, log_enable_row,
    log_interval_row, stop_when_full_row, buffer_size_row, log_buffer_row, record_count_row,
    total_record_count_row, status_flags_row, event_state_row, reliability_row,
    logging_type_row, log_device_object_property_row, property_list_row,
};

constexpr PropertySpec trend_log_multiple_properties[] = {
    object_identifier_row, object_name_row, description_row, object_type_row, log_enable_row,
    required_log_interval_row, stop_when_full_row, buffer_size_row, log_buffer_row, record_count_row,
    total_record_count_row, status_flags_row, event_state_row,
    reliability_row, logging_type_row, log_device_object_properties_row, property_list_row,
};

// The Trend Log Multiple's order without the sampling rows.
constexpr PropertySpec event_log_properties[] = {
    object_identifier_row, object_name_row, description_row, object_type_row, log_enable_row,
    stop_when_full_row, buffer_size_row, log_buffer_row, record_count_row,
    total_record_count_row, status_flags_row, event_state_row,
    reliability_row, property_list_row,
};

// Status_Flags octet: fault.
constexpr std::uint8_t fault_flag = 0x40;

// The four flags sit in the upper half of the octet, first flag in the highest bit. The order is
// in-alarm, fault, overridden, out-of-service, so 0x40, binary 0100 0000, sets fault alone.
PropertyValue flags_value(std::uint8_t octet) { return V::BitString{4, {octet}}; }

}  // namespace

LogObject::LogObject(ObjectIdentifier identifier, std::string name, PropertyTable table, std::uint32_t buffer_size)
    : TableObject(identifier, std::move(name), table), buffer_(buffer_size) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    // The Event Log's table has no Logging_Type row, so the lookup keeps the base from storing a
    // property that the object lacks.
    if (find_spec(P::LOGGING_TYPE) != nullptr) store(P::LOGGING_TYPE, V::Enumerated{polled_logging_type});
}

// Follows the table alone: a property without a row, or with any access other than W, is not
// writable. Making a property writable therefore starts with its row.
bool LogObject::is_writable_property(PropertyIdentifier property) const {
    const auto* spec = find_spec(property);
    return spec != nullptr && spec->access == W;
}

// The base reports no flag at all; TrendLogObject and EventLogObject replace this with a fault
// flag taken from Reliability.
PropertyValue LogObject::status_flags() const { return flags_value(0); }

// Answers from live members, so a read shows the buffer's counts as they are at that moment.
// Log_Buffer and Status_Flags go through log_buffer_value and status_flags, which the concrete
// classes define.
Result<PropertyValue> LogObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::LOG_ENABLE.value:
            return PropertyValue(V::Boolean{enable_});
        case P::STOP_WHEN_FULL.value:
            return PropertyValue(V::Boolean{stop_when_full_});
        case P::LOG_INTERVAL.value:
            return PropertyValue(V::Unsigned{log_interval_});
        case P::BUFFER_SIZE.value:
            return PropertyValue(V::Unsigned{buffer_.buffer_size()});
        case P::LOG_BUFFER.value:
            return log_buffer_value();
        case P::RECORD_COUNT.value:
            return PropertyValue(V::Unsigned{buffer_.record_count()});
        case P::TOTAL_RECORD_COUNT.value:
            return PropertyValue(V::Unsigned{buffer_.total_record_count()});
        case P::STATUS_FLAGS.value:
            return status_flags();
        default:
            return TableObject::read_computed(spec, index);
    }
}

Result<void> LogObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                       Priority priority) {
    // LogControl gathers the state that a write may touch, with the clock passed as a plain
    // pointer while clock_ keeps ownership.
    auto written = write_log_property(spec.property, value,
                                      LogControl{buffer_, enable_, stop_when_full_, log_interval_, clock_.get()});
    // A result is present when write_log_property has dealt with the property, whether it
    // succeeded or failed. Only otherwise does the value move on to TableObject, which is why it
    // is not moved in the first call.
    if (written) return *written;
    return TableObject::write_computed(spec, index, std::move(value), priority);
}

Result<void> LogObject::add_sample(BACnetLogRecord record) {
    // The lifecycle object is made for this one call over the members, so the current enable and
    // stop-when-full settings govern the record. The caller gets an error passed on, but no detail
    // about a success.
    auto added = LogLifecycle(buffer_, enable_, stop_when_full_, clock_.get()).try_add_ordinary(std::move(record));
    if (!added) return fail(added.error());
    return {};
}

std::unique_ptr<WritePropertyRollback> LogObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                 ArrayIndex index) const {
    (void)index;
    // Only these three have a snapshot; for others, Log_Interval included, the null return means
    // there is nothing to restore. The buffer is captured along with the flags because restoring a
    // flag or a count alone could not bring back records, for instance after a Record_Count of 0
    // has cleared the log.
    if (property != P::LOG_ENABLE && property != P::STOP_WHEN_FULL && property != P::RECORD_COUNT) return nullptr;
    return std::make_unique<LogLifecycleSnapshot>(buffer_, enable_, stop_when_full_);
}

Result<void> LogObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    // Takes the token over, so it serves for one restore. A token of another type is reported as
    // an error before any member changes.
    auto snapshot = WritePropertyRollback::downcast<LogLifecycleSnapshot>(std::move(token));
    if (!snapshot) return fail(snapshot.error());
    // The buffer and both flags are put back together, so that they again match the moment of
    // capture. log_interval_ is not part of the snapshot and keeps its value.
    buffer_ = std::move((*snapshot)->buffer);
    enable_ = (*snapshot)->enable;
    stop_when_full_ = (*snapshot)->stop_when_full;
    return {};
}

TrendLogObject::TrendLogObject(ObjectIdentifier identifier, std::string name, std::uint32_t buffer_size)
    : SampledLogObject(identifier, std::move(name), trend_log_properties, buffer_size) {}

// Fails when the instance number does not give a valid identifier; the constructor itself has no
// way to report that.
Result<TrendLogObject> TrendLogObject::create(std::uint32_t instance, std::string name, std::uint32_t buffer_size) {
    auto identifier = ObjectIdentifier::create(ObjectType::TREND_LOG, instance);
    if (!identifier) return fail(identifier.error());
    return TrendLogObject(*identifier, std::move(name), buffer_size);
}

Result<PropertyValue> TrendLogObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Handled ahead of LogObject because only this class knows reference_. The row is a scalar, so
    // the index plays no part.
    if (spec.property == P::LOG_DEVICE_OBJECT_PROPERTY) {
        // Without a reference, the unconfigured one.
        return device_object_property_reference_value(reference_, ObjectType::TREND_LOG);
    }
    return LogObject::read_computed(spec, index);
}

// The projection mode is what sets the three logs apart here; the stored records are left as they
// are.
PropertyValue TrendLogObject::log_buffer_value() const { return log_buffer().project(LogProjectionMode::TrendLog); }

// Replaces the polled type stored by the constructor. The value is stored as given, without a
// range check, so the caller must pass a valid logging type.
void TrendLogObject::set_logging_type(std::uint32_t logging_type) {
    store(P::LOGGING_TYPE, V::Enumerated{logging_type});
}

Result<void> TrendLogObject::update_reliability(Reliability reliability) {
    // Checked before storing, so a refused value leaves the old Reliability, and with it the fault
    // flag, in place.
    if (!is_accepted_reliability(reliability.value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    store(P::RELIABILITY, V::Enumerated{reliability.value});
    return {};
}

PropertyValue TrendLogObject::status_flags() const {
    // Dereferences the stored value directly, which relies on the LogObject constructor having
    // stored a Reliability. The flag is worked out at each read, so update_reliability need not
    // touch Status_Flags.
    const auto* reliability = stored(P::RELIABILITY)->as<V::Enumerated>();
    const bool fault = reliability != nullptr && reliability->value != Reliability::NO_FAULT_DETECTED.value;
    return flags_value(fault ? fault_flag : 0);
}

TrendLogMultipleObject::TrendLogMultipleObject(ObjectIdentifier identifier, std::string name,
                                               std::uint32_t buffer_size)
    : SampledLogObject(identifier, std::move(name), trend_log_multiple_properties, buffer_size) {}

Result<TrendLogMultipleObject> TrendLogMultipleObject::create(std::uint32_t instance, std::string name,
                                                              std::uint32_t buffer_size) {
    auto identifier = ObjectIdentifier::create(ObjectType::TREND_LOG_MULTIPLE, instance);
    if (!identifier) return fail(identifier.error());
    return TrendLogMultipleObject(*identifier, std::move(name), buffer_size);
}

Result<PropertyValue> TrendLogMultipleObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::LOG_DEVICE_OBJECT_PROPERTY) {
        // read_array applies the index, and the lambda turns a single reference into its encoded
        // value, so an element read and a whole read give the same form.
        return read_array(references_.size(), index, [&](std::size_t i) {
            return device_object_property_reference_value(references_[i], ObjectType::TREND_LOG_MULTIPLE);
        });
    }
    return LogObject::read_computed(spec, index);
}

PropertyValue TrendLogMultipleObject::log_buffer_value() const {
    return log_buffer().project(LogProjectionMode::TrendLogMultiple);
}

// Built on LogObject directly instead of SampledLogObject, with the table that has neither an
// interval nor a monitored reference.
EventLogObject::EventLogObject(ObjectIdentifier identifier, std::string name, std::uint32_t buffer_size)
    : LogObject(identifier, std::move(name), event_log_properties, buffer_size) {}

Result<EventLogObject> EventLogObject::create(std::uint32_t instance, std::string name, std::uint32_t buffer_size) {
    auto identifier = ObjectIdentifier::create(ObjectType::EVENT_LOG, instance);
    if (!identifier) return fail(identifier.error());
    return EventLogObject(*identifier, std::move(name), buffer_size);
}

PropertyValue EventLogObject::log_buffer_value() const { return log_buffer().project(LogProjectionMode::EventLog); }

// Follows the same rule as the Trend Log: NO_FAULT_DETECTED gives an octet of 0, any other
// Reliability gives 0x40. It too needs the Reliability that the base constructor stores.
PropertyValue EventLogObject::status_flags() const {
    const auto* reliability = stored(P::RELIABILITY)->as<V::Enumerated>();
    std::uint8_t octet = 0;
    if (reliability != nullptr && reliability->value != Reliability::NO_FAULT_DETECTED.value) octet |= fault_flag;
    return flags_value(octet);
}

}  // namespace bacnet
