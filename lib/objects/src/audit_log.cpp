/*
 * Keeps a bounded log of audit notifications that survives restarts, and answers queries over it.
 * A change is made on a copy of the state with the next generation number, then validated,
 * committed to the persistence and only then made current, so a failure along the way leaves the
 * old state in force. The source's and the target's reports of one operation are merged into a
 * single record when their contents and time stamps fit. Confirmed batches also leave a receipt,
 * committed with the records, by which a repeated delivery is recognized. A second, simpler object
 * publishes reporter settings from stored values and two members.
 */
#include "bacnet/objects/audit_log.hpp"

#include "bacnet/objects/common.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace bacnet {

namespace {

using namespace table_notation;

// Generations do not wrap: once this number is reached, each further change is refused with
// generation_exhausted.
constexpr std::uint64_t max_generation = std::numeric_limits<std::uint64_t>::max();
// 24 * 60 * 60 * 100; time stamps are compared in hundredths of a second, the finest unit Time
// has.
constexpr std::int64_t centiseconds_per_day = 8640000;

// In the order of Property_List; Property_List itself is not listed.
constexpr PropertySpec audit_log_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::LOG_ENABLE, Kind::Boolean, W, Shape::Scalar, Q, no_group, computed},
    {P::BUFFER_SIZE, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed},
    // Each record a BACnetAuditLogRecord in its encoding, oldest first.
    {P::LOG_BUFFER, Kind::ApplicationData, R, Shape::List, Q, no_group, computed},
    {P::RECORD_COUNT, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed},
    {P::TOTAL_RECORD_COUNT, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed},
    {P::STATUS_FLAGS, Kind::BitString, R, Shape::Scalar, Q, no_group, computed},
    {P::EVENT_STATE, Kind::Enumerated},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, computed | unlisted},
};

// The metadata rows of the Audit Reporter, published as they stand.
constexpr PropertySpec audit_reporter_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::STATUS_FLAGS, Kind::BitString, R, Shape::Scalar, Q, no_group, computed},
    {P::RELIABILITY, Kind::Enumerated},
    {P::EVENT_STATE, Kind::Enumerated},
    {P::AUDIT_LEVEL, Kind::Enumerated},
    {P::AUDIT_SOURCE_REPORTER, Kind::Boolean},
    {P::AUDITABLE_OPERATIONS, Kind::BitString, R, Shape::Scalar, Q, no_group, computed},
    {P::AUDIT_PRIORITY_FILTER, Kind::BitString},
    {P::ISSUE_CONFIRMED_NOTIFICATIONS, Kind::Boolean},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, computed},
};

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error operational_problem() { return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM); }
Error generation_exhausted() { return Error::out_of_range("AuditLog persistence generation exhausted"); }

// Status_Flags with every flag clear: four bits in one octet.
PropertyValue clear_status_flags() { return V::BitString{4, {0x00}}; }

// After the largest number the count wraps to 1, so 0 is never given to a record.
constexpr std::uint64_t next_sequence_number(std::uint64_t current) noexcept {
    return current == std::numeric_limits<std::uint64_t>::max() ? 1 : current + 1;
}

// Appends `record` under the next sequence number; with a buffer size of 0
// the number is spent and the record dropped, and a full buffer gives up
// its oldest record.
void append_record(AuditLogSnapshot& snapshot, BACnetAuditLogRecord record) {
    snapshot.total_record_count = next_sequence_number(snapshot.total_record_count);
    if (snapshot.capacity == 0) return;
    // Room is made before the append, so the size never passes the capacity: with capacity 3,
    // records 5, 6, 7 become 6, 7, 8. The oldest-first order matters, as matching and queries walk
    // from the back to meet the newest first.
    if (snapshot.records.size() >= snapshot.capacity) snapshot.records.erase(snapshot.records.begin());
    snapshot.records.push_back({snapshot.total_record_count, std::move(record)});
}

// Also rejects unspecified fields, which BACnet encodes as 255, since no arithmetic can be done
// with them.
bool valid_time_of_day(const Time& time) noexcept {
    return time.hour < 24 && time.minute < 60 && time.second < 60 && time.hundredths < 100;
}

// Needs a time that passed valid_time_of_day. 01:02:03.04 gives ((1 * 60 + 2) * 60 + 3) * 100 + 4
// = 372304.
std::int64_t time_of_day_centiseconds(const Time& time) noexcept {
    return ((std::int64_t{time.hour} * 60 + time.minute) * 60 + time.second) * 100 + time.hundredths;
}

// A field missing on either side is no evidence against a match; only two present and different
// values are.
template <class T>
bool equal_when_both(const std::optional<T>& a, const std::optional<T>& b) {
    return !a || !b || *a == *b;
}

// Whether `incoming` reports the same operation as the stored notification,
// from the other side, close enough in time.
bool same_operation(const BACnetAuditNotification& stored, const BACnetAuditNotification& incoming,
                    std::uint64_t tolerance_ms) {
    // Devices, operation, invoke id and target property must be equal, so a target property given
    // on one side alone is a mismatch. User id, role and target value are looser, because one side
    // may not know them.
    if (!(stored.source_device == incoming.source_device) || stored.operation != incoming.operation ||
        stored.invoke_id != incoming.invoke_id || !(stored.target_device == incoming.target_device) ||
        stored.target_property != incoming.target_property ||
        !equal_when_both(stored.source_user_id, incoming.source_user_id) ||
        !equal_when_both(stored.source_user_role, incoming.source_user_role) ||
        !equal_when_both(stored.target_value, incoming.target_value)) {
        return false;
    }
    // Stamps are compared crosswise, source against target. Two reports that both carry only a
    // source stamp therefore never match here and become separate records, even when all else is
    // equal.
    const auto within = [&](const std::optional<BACnetTimeStamp>& a, const std::optional<BACnetTimeStamp>& b) {
        return a && b && audit_time::timestamps_within(*a, *b, tolerance_ms);
    };
    return within(stored.source_timestamp, incoming.target_timestamp) ||
           within(stored.target_timestamp, incoming.source_timestamp);
}

// The newest record holding a notification of the same operation.
std::optional<std::size_t> matching_record_index(const std::vector<BACnetAuditLogRecordResult>& records,
                                                 const BACnetAuditNotification& notification,
                                                 std::uint64_t tolerance_ms) {
    // Testing before the decrement lets the unsigned index run from size - 1 down to 0 without
    // wrapping; an empty log skips the loop.
    for (std::size_t i = records.size(); i-- > 0;) {
        // Log status entries share the buffer and are passed over.
        const auto* stored = std::get_if<BACnetAuditNotification>(&records[i].record.datum);
        if (stored != nullptr && same_operation(*stored, notification, tolerance_ms)) return i;
    }
    return std::nullopt;
}

// The first value to arrive wins; a later one never overwrites it.
template <class T>
void fill_missing(std::optional<T>& stored, const std::optional<T>& incoming) {
    if (!stored && incoming) stored = incoming;
}

// Completes the stored half with what it lacks; the target's current value
// replaces the source's.
void merge_notification(BACnetAuditNotification& stored, const BACnetAuditNotification& incoming) {
    fill_missing(stored.source_timestamp, incoming.source_timestamp);
    fill_missing(stored.target_timestamp, incoming.target_timestamp);
    fill_missing(stored.source_object, incoming.source_object);
    fill_missing(stored.source_comment, incoming.source_comment);
    fill_missing(stored.target_comment, incoming.target_comment);
    fill_missing(stored.source_user_id, incoming.source_user_id);
    fill_missing(stored.source_user_role, incoming.source_user_role);
    fill_missing(stored.target_object, incoming.target_object);
    fill_missing(stored.target_property, incoming.target_property);
    fill_missing(stored.target_priority, incoming.target_priority);
    fill_missing(stored.target_value, incoming.target_value);
    fill_missing(stored.result, incoming.result);
    // A target stamp marks the incoming half as the target's report. If the source reported 20 and
    // the target then reports 21, 21 is kept; in the reverse order the stored 21 stays, because
    // fill_missing does not replace it.
    if (incoming.target_timestamp && incoming.current_value) {
        stored.current_value = incoming.current_value;
    } else {
        fill_missing(stored.current_value, incoming.current_value);
    }
}

// A recipient against the device identifier and optional address a query
// gives: an address recipient needs the same address, a device recipient
// the same identifier.
bool recipient_matches(const BACnetRecipient& recipient, const ObjectIdentifier& device,
                       const std::optional<BACnetAddress>& address) {
    if (const auto* by_address = recipient.as<BACnetRecipient::Address>()) {
        return address && *address == *by_address;
    }
    // The result is dereferenced untested, which relies on a recipient being either an address or
    // a device. A further kind would need its own branch above.
    return recipient.as<BACnetRecipient::Device>()->device_identifier == device;
}

bool operation_matches(const BACnetAuditNotification& notification,
                       const std::optional<AuditOperationFlags>& operations, bool successful_actions_only) {
    const AuditOperation operation = notification.operation;
    // An operation outside the auditable range is rejected before contains is asked about it.
    if (operations && !(is_auditable_operation(operation) && operations->contains(operation))) return false;
    // A notification without a result counts as successful.
    return !successful_actions_only || !notification.result;
}

// Each filter the query leaves out is passed over; those it gives must all hold.
bool query_matches(const AuditLogQueryByTarget& query, const BACnetAuditNotification& notification) {
    if (!recipient_matches(notification.target_device, query.target_device_identifier, query.target_device_address)) {
        return false;
    }
    // A notification that names no target object fails this filter, since an empty optional
    // differs from any value.
    if (query.target_object_identifier && notification.target_object != query.target_object_identifier) return false;
    const auto& property = notification.target_property;
    if (query.target_property_identifier &&
        (!property || property->property_identifier.value != *query.target_property_identifier)) {
        return false;
    }
    // An index can match only within a property, so a notification without one fails. The property
    // identifier itself is tested separately above.
    if (query.target_array_index && (!property || property->property_array_index != query.target_array_index)) {
        return false;
    }
    // More lenient than the filters above: a notification that carries no priority passes, and
    // only a different one is excluded.
    if (query.target_priority && notification.target_priority &&
        *notification.target_priority != *query.target_priority) {
        return false;
    }
    return operation_matches(notification, query.operations, query.successful_actions_only);
}

// The source side has fewer filters: device, object, operation and success.
bool query_matches(const AuditLogQueryBySource& query, const BACnetAuditNotification& notification) {
    if (!recipient_matches(notification.source_device, query.source_device_identifier, query.source_device_address)) {
        return false;
    }
    if (query.source_object_identifier && notification.source_object != query.source_object_identifier) return false;
    return operation_matches(notification, query.operations, query.successful_actions_only);
}

}  // namespace

namespace audit_receipts {

// Tells whether an unexpired receipt with this key exists. A malformed key is an error, not a
// plain false.
Result<bool> contains(std::span<const CompletedAuditReceipt> receipts, std::span<const std::uint8_t> key,
                      std::uint64_t now_ms) {
    if (auto valid = validate_receipt_key(key); !valid) return fail(valid.error());
    return std::ranges::any_of(receipts, [&](const CompletedAuditReceipt& receipt) {
        const std::uint64_t t = receipt.timestamp_ms();
        // A receipt stamped after now_ms does not count, and one whose age is exactly lifetime_ms
        // has already expired.
        return t <= now_ms && now_ms - t < lifetime_ms && std::ranges::equal(receipt.key(), key);
    });
}

// Returns true when the key is already present and false when the receipt was added. The new
// receipt's own stamp serves as the current time.
Result<bool> insert(std::vector<CompletedAuditReceipt>& receipts, CompletedAuditReceipt receipt) {
    if (auto valid = validate_receipt_key(receipt.key()); !valid) return fail(valid.error());
    const std::uint64_t now = receipt.timestamp_ms();
    // Drops exactly what contains would ignore, so the duplicate test below need not look at ages.
    std::erase_if(receipts, [now](const CompletedAuditReceipt& kept) {
        return kept.timestamp_ms() > now || now - kept.timestamp_ms() >= lifetime_ms;
    });
    if (std::ranges::any_of(receipts, [&](const auto& kept) { return kept.key() == receipt.key(); })) return true;
    if (receipts.size() >= audit_log_limits::max_completed_receipts) {
        // The receipt with the smallest stamp goes, wherever it stands, as the vector is in order
        // of insertion and not necessarily of time.
        receipts.erase(std::ranges::min_element(receipts, {}, &CompletedAuditReceipt::timestamp_ms));
    }
    receipts.push_back(std::move(receipt));
    return false;
}

}  // namespace audit_receipts

namespace audit_time {

// Turns a fully specified date and time into one count of hundredths, so that instants on
// different days can be subtracted. Anything unspecified or inconsistent gives no value.
std::optional<std::int64_t> datetime_centiseconds(const Date& date, const Time& time) {
    if (date.year == Date::unspecified || !valid_time_of_day(time)) return std::nullopt;
    // The year is held as an offset from 1900: 124 means 2024.
    const std::int64_t year = std::int64_t{date.year} + 1900;
    if (date.day == 0 || date.day > calendar::days_in_month(year, date.month)) return std::nullopt;
    const std::int64_t days = calendar::days_from_civil(year, date.month, date.day);
    // The weekday must agree with the date, which also rules out an unspecified weekday.
    if (date.day_of_week != calendar::day_of_week_from_days(days)) return std::nullopt;
    return days * centiseconds_per_day + time_of_day_centiseconds(time);
}

bool timestamps_within(const BACnetTimeStamp& a, const BACnetTimeStamp& b, std::uint64_t tolerance_ms) {
    // Stamps of different kinds have no common scale and never match.
    if (a.index() != b.index()) return false;
    // Milliseconds become hundredths, rounded down: 25 ms allows a difference of 2.
    const std::uint64_t tolerance = tolerance_ms / 10;
    // A sequence number carries no time, so the tolerance plays no part and only equal numbers
    // match.
    if (const auto* sequence = std::get_if<std::uint16_t>(&a)) return *sequence == std::get<std::uint16_t>(b);
    if (const auto* time = std::get_if<Time>(&a)) {
        const Time& other = std::get<Time>(b);
        if (!valid_time_of_day(*time) || !valid_time_of_day(other)) return false;
        const std::int64_t d = std::abs(time_of_day_centiseconds(*time) - time_of_day_centiseconds(other));
        // A time without a date wraps at midnight, so the shorter way round the day counts.
        // 23:59:59.90 and 00:00:00.10 are 8639990 and 10: they differ by 8639980, or 20 the other
        // way, which fits a tolerance of 200 ms.
        return static_cast<std::uint64_t>(std::min(d, centiseconds_per_day - d)) <= tolerance;
    }
    const auto& first = std::get<DateTime>(a);
    const auto& second = std::get<DateTime>(b);
    const auto x = datetime_centiseconds(first.date, first.time);
    const auto y = datetime_centiseconds(second.date, second.time);
    if (!x || !y) return false;
    return static_cast<std::uint64_t>(std::abs(*x - *y)) <= tolerance;
}

}  // namespace audit_time

/// The whole state before a Log_Enable write.
struct AuditLogWriteRollback final : WritePropertyRollbackOf<AuditLogWriteRollback> {
    // Holds records and receipts as well as the switch. Its generation number is not reused; the
    // restore replaces it.
    AuditLogSnapshot snapshot;
};

// Takes the state as it comes; create is the place that validates it and makes sure it has been
// persisted.
AuditLogObject::AuditLogObject(ObjectIdentifier identifier, std::string name, AuditLogSnapshot state,
                               std::shared_ptr<AuditLogPersistence> persistence)
    : TableObject(identifier, std::move(name), audit_log_properties),
      state_(std::move(state)),
      persistence_(std::move(persistence)) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
}

// Resumes the persisted log if there is one, or starts and persists an empty one. The persistence
// must not be null, as it is dereferenced without a test.
Result<AuditLogObject> AuditLogObject::create(std::uint32_t instance, std::string name, std::uint32_t buffer_size,
                                              std::shared_ptr<AuditLogPersistence> persistence) {
    auto identifier = ObjectIdentifier::create(ObjectType::AUDIT_LOG, instance);
    if (!identifier) return fail(identifier.error());
    // Checked before storage is touched, so an oversized configuration neither loads nor commits
    // anything.
    if (buffer_size > audit_log_limits::max_capacity) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog capacity {} exceeds {}", buffer_size, audit_log_limits::max_capacity)));
    }
    auto loaded = persistence->load(ObjectType::AUDIT_LOG, instance);
    if (!loaded) return fail(loaded.error());
    AuditLogSnapshot state;
    if (*loaded) {
        state = std::move(**loaded);
        // A persisted log with a different buffer size is refused rather than trimmed or grown, so
        // changing the configured size makes creation fail while the old snapshot is in storage.
        if (state.object_type != ObjectType::AUDIT_LOG || state.instance != instance ||
            state.capacity != buffer_size) {
            return fail(Error::encoding("AuditLog persisted identity or capacity does not match configuration"));
        }
        if (auto valid = validate_snapshot(state); !valid) return fail(valid.error());
    } else {
        state.object_type = ObjectType::AUDIT_LOG;
        state.instance = instance;
        // The first snapshot is generation 1 and is committed before the object exists. Logging
        // starts enabled here, whereas a loaded log keeps the setting it was saved with.
        state.generation = 1;
        state.capacity = buffer_size;
        state.log_enable = true;
        if (auto valid = validate_snapshot(state); !valid) return fail(valid.error());
        if (auto committed = persistence->commit(state); !committed) return fail(committed.error());
    }
    return AuditLogObject(*identifier, std::move(name), std::move(state), std::move(persistence));
}

Result<PropertyValue> AuditLogObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::LOG_ENABLE.value:
            return PropertyValue(V::Boolean{state_.log_enable});
        case P::BUFFER_SIZE.value:
            return PropertyValue(V::Unsigned{state_.capacity});
        case P::LOG_BUFFER.value: {
            V::List records;
            records.items.reserve(state_.records.size());
            for (const auto& stored : state_.records) {
                ByteBuffer buffer;
                // One record that cannot be encoded fails the whole read, so a client never gets a
                // list with a silent gap.
                if (auto encoded = encode_audit_log_record(stored.record, buffer); !encoded) {
                    return fail(std::move(encoded.error()));
                }
                records.items.emplace_back(V::ApplicationData{std::move(buffer).take()});
            }
            return PropertyValue(std::move(records));
        }
        case P::RECORD_COUNT.value:
            return PropertyValue(V::Unsigned{state_.records.size()});
        case P::TOTAL_RECORD_COUNT.value:
            // Goes on counting after old records are dropped: after five records with capacity 3,
            // RECORD_COUNT is 3 and this is 5.
            return PropertyValue(V::Unsigned{state_.total_record_count});
        case P::STATUS_FLAGS.value:
            return clear_status_flags();
        default:
            return TableObject::read_computed(spec, index);
    }
}

Result<void> AuditLogObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                            Priority priority) {
    if (spec.property != P::LOG_ENABLE) return TableObject::write_computed(spec, index, std::move(value), priority);
    // The dereference relies on the value already having the Boolean kind its row declares.
    return write_log_enable(value.as<V::Boolean>()->value);
}

// Gives no value when no clock is set, when it has no reading, or when the reading is not an
// actual date and time. Callers that must stamp a record then fail instead of storing a made-up
// time.
std::optional<DateTime> AuditLogObject::clock_now() const {
    const auto frame = clock_ ? clock_->read_clock() : std::nullopt;
    if (!frame || !frame->is_valid_actual_datetime()) return std::nullopt;
    return DateTime{frame->date(), frame->time()};
}

// Copies the state for editing. An abandoned copy costs nothing: the next number is spent only
// when commit_and_apply succeeds.
Result<AuditLogSnapshot> AuditLogObject::snapshot_for_next_generation() const {
    if (state_.generation == max_generation) return fail(generation_exhausted());
    AuditLogSnapshot snapshot = state_;
    snapshot.generation = state_.generation + 1;
    return snapshot;
}

// The order is what protects the log: state_ is replaced last, so an invalid snapshot or a failed
// commit leaves the object showing its previous contents.
Result<void> AuditLogObject::commit_and_apply(AuditLogSnapshot snapshot) {
    if (auto valid = validate_snapshot(snapshot); !valid) return valid;
    if (auto committed = persistence_->commit(snapshot); !committed) return committed;
    state_ = std::move(snapshot);
    return {};
}

Result<void> AuditLogObject::write_log_enable(bool enable) {
    // Writing the value already held adds no record, spends no generation and needs no clock.
    if (enable == state_.log_enable) return {};
    const auto now = clock_now();
    if (!now) return fail(operational_problem());
    auto snapshot = snapshot_for_next_generation();
    if (!snapshot) return fail(snapshot.error());
    snapshot->log_enable = enable;
    const std::uint8_t log_disabled = enable ? 0 : 4;
    // The switch itself is logged, so a gap in the records can be explained. Disabling still gets
    // its entry, because this path does not ask whether logging is enabled.
    append_record(*snapshot, {*now, BACnetAuditLogRecord::LogStatus{log_disabled}});
    return commit_and_apply(std::move(*snapshot));
}

// Works on the caller's copy and tells whether anything changed. An error midway leaves a
// half-edited copy that the callers discard, so a batch is stored whole or not at all.
Result<bool> AuditLogObject::apply_notification_batch(AuditLogSnapshot& snapshot,
                                                      std::span<const BACnetAuditNotification> notifications,
                                                      std::uint64_t tolerance_ms) const {
    // The two halves are stamped by two devices' clocks: they match within
    // twice the tolerance.
    constexpr std::uint64_t max_tolerance = std::numeric_limits<std::uint64_t>::max();
    // Doubling saturates instead of overflowing: 5000 becomes 10000, and anything above half the
    // maximum becomes the maximum.
    const std::uint64_t tolerance = tolerance_ms > max_tolerance / 2 ? max_tolerance : tolerance_ms * 2;
    bool changed = false;
    for (const auto& notification : notifications) {
        // The search covers the working copy, so both halves of one operation can meet within a
        // single batch.
        if (const auto index = matching_record_index(snapshot.records, notification, tolerance)) {
            auto& record = snapshot.records[*index].record;
            auto& stored = std::get<BACnetAuditNotification>(record.datum);
            // Both halves are already in, so this is a repeat and adds nothing.
            if (stored.source_timestamp && stored.target_timestamp) continue;
            merge_notification(stored, notification);
            if (auto valid = validate_record(record); !valid) return fail(valid.error());
            changed = true;
            continue;
        }
        // The clock is read only for a new record; a batch that merely completes or repeats stored
        // ones works without it.
        const auto now = clock_now();
        if (!now) return fail(operational_problem());
        BACnetAuditLogRecord record{*now, notification};
        if (auto valid = validate_record(record); !valid) return fail(valid.error());
        append_record(snapshot, std::move(record));
        // Set even with a capacity of 0, where the record is dropped but the advanced total still
        // has to be committed.
        changed = true;
    }
    return changed;
}

// Stores an unconfirmed batch. It leaves no receipt, so a repeat is caught only by matching the
// notifications themselves.
Result<void> AuditLogObject::store_notifications(std::span<const BACnetAuditNotification> notifications,
                                                 std::uint64_t tolerance_ms) {
    if (!state_.log_enable) return fail(services_error(ErrorCode::SERVICE_REQUEST_DENIED));
    if (notifications.empty()) return fail(Error::out_of_range("Audit notification batch must not be empty"));
    auto snapshot = snapshot_for_next_generation();
    if (!snapshot) return fail(snapshot.error());
    auto changed = apply_notification_batch(*snapshot, notifications, tolerance_ms);
    if (!changed) return fail(changed.error());
    // A batch of pure repeats causes no commit and spends no generation.
    if (!*changed) return {};
    return commit_and_apply(std::move(*snapshot));
}

// Returns true if this batch was already completed earlier and false if it was stored now; both
// mean success.
Result<bool> AuditLogObject::store_confirmed_notifications(std::span<const BACnetAuditNotification> notifications,
                                                           std::uint64_t tolerance_ms, CompletedAuditReceipt receipt) {
    if (!state_.log_enable) return fail(services_error(ErrorCode::SERVICE_REQUEST_DENIED));
    if (notifications.empty()) return fail(Error::out_of_range("Audit notification batch must not be empty"));
    auto known = audit_receipts::contains(state_.completed_receipts, receipt.key(), receipt.timestamp_ms());
    if (!known) return fail(known.error());
    // Answered before any copy is made, so a repeated request neither alters the log nor writes to
    // storage.
    if (*known) return true;
    auto snapshot = snapshot_for_next_generation();
    if (!snapshot) return fail(snapshot.error());
    // Whether the records changed is ignored, unlike in store_notifications: the receipt must be
    // committed even when each notification was already known.
    if (auto changed = apply_notification_batch(*snapshot, notifications, tolerance_ms); !changed) {
        return fail(changed.error());
    }
    // The receipt goes into the same snapshot as the records. Committing them separately could,
    // after a failure between the two, leave records without the receipt that marks them as done.
    auto present = audit_receipts::insert(snapshot->completed_receipts, std::move(receipt));
    if (!present) return fail(present.error());
    if (*present) return true;
    if (auto applied = commit_and_apply(std::move(*snapshot)); !applied) return fail(applied.error());
    return false;
}

// A pure lookup that leaves expired receipts in place; they are removed on the next insert.
Result<bool> AuditLogObject::has_completed_confirmed_receipt(std::span<const std::uint8_t> key,
                                                             std::uint64_t now_ms) const {
    return audit_receipts::contains(state_.completed_receipts, key, now_ms);
}

// Returns matches from newest to oldest. With matching records 1 to 5 and a count of 2, the first
// call gives 5 and 4; starting at 4 gives 3 and 2, and starting at 2 gives 1.
Result<AuditLogQueryResult> AuditLogObject::query(const BACnetAuditLogQueryParameters& parameters,
                                                  std::optional<std::uint32_t> start_at_sequence_number,
                                                  std::uint16_t requested_count) const {
    const std::size_t limit = std::min<std::size_t>(requested_count, max_audit_log_query_records);
    AuditLogQueryResult result;
    for (auto it = state_.records.rbegin(); it != state_.records.rend(); ++it) {
        // The start number is exclusive, so the last number received can be passed back unchanged
        // to continue.
        if (start_at_sequence_number && it->sequence_number >= *start_at_sequence_number) continue;
        const auto* notification = std::get_if<BACnetAuditNotification>(&it->record.datum);
        if (notification == nullptr) continue;
        const bool matches =
            std::visit([&](const auto& query) { return query_matches(query, *notification); }, parameters.choice);
        if (!matches) continue;
        // Tested only once a further match is found, so no_more_items turns false just when
        // something remains. With a limit of 0, the first match sets it and the result is empty.
        if (result.records.size() == limit) {
            result.no_more_items = false;
            break;
        }
        result.records.push_back(*it);
    }
    return result;
}

std::unique_ptr<WritePropertyRollback> AuditLogObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                      ArrayIndex index) const {
    (void)index;
    if (property != P::LOG_ENABLE) return nullptr;
    auto token = std::make_unique<AuditLogWriteRollback>();
    // A full copy, because the write also appends a record, may evict the oldest one, and advances
    // the count.
    token->snapshot = state_;
    return token;
}

Result<void> AuditLogObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    auto rollback = WritePropertyRollback::downcast<AuditLogWriteRollback>(std::move(token));
    if (!rollback) return fail(rollback.error());
    AuditLogSnapshot& saved = (*rollback)->snapshot;
    // A snapshot of another log, or of one with another capacity, must not be committed under this
    // object's identity.
    if (saved.object_type != state_.object_type || saved.instance != state_.instance ||
        saved.capacity != state_.capacity) {
        return fail(Error::encoding("AuditLog rollback snapshot does not belong to this object"));
    }
    if (state_.generation == max_generation) return fail(generation_exhausted());
    // Levelling the generation makes the comparison below concern the contents alone.
    saved.generation = state_.generation;
    // The token is taken before the written value is known: a write that
    // left the state as it was has nothing to undo.
    if (saved == state_) return {};
    // Undoing moves forward: a token from generation 7, with the write committed as 8, is restored
    // as generation 9 holding the contents of 7. Reusing 7 would give storage an older number than
    // it already has.
    saved.generation = state_.generation + 1;
    return commit_and_apply(std::move(saved));
}

// Rows not marked computed get their starting values here; Status_Flags and the auditable
// operations come from members in read_computed.
AuditReporterObject::AuditReporterObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), audit_reporter_properties, TableOptions{.publish_metadata = true}) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::AUDIT_LEVEL, V::Enumerated{0});
    store(P::AUDIT_SOURCE_REPORTER, V::Boolean{false});
    // All 16 bits are set, one for each BACnet priority.
    store(P::AUDIT_PRIORITY_FILTER, BACnetPriorityFilter::to_bacnet(BACnetPriorityFilter{0xFFFF}));
    store(P::ISSUE_CONFIRMED_NOTIFICATIONS, V::Boolean{false});
}

Result<AuditReporterObject> AuditReporterObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::AUDIT_REPORTER, instance);
    if (!identifier) return fail(identifier.error());
    return AuditReporterObject(*identifier, std::move(name));
}

// Decides by the published metadata, so the answer agrees with what a reader of that metadata
// sees.
bool AuditReporterObject::is_writable_property(PropertyIdentifier property) const {
    const auto rows = property_metadata();
    return is_writable_in_metadata(rows, property);
}

Result<PropertyValue> AuditReporterObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::STATUS_FLAGS.value:
            // Four flags fill the upper half of the octet, the first at 0x80, so the fourth, out
            // of service, is 0x10. The other three are reported clear.
            return PropertyValue(V::BitString{4, {static_cast<std::uint8_t>(out_of_service_ ? 0x10 : 0x00)}});
        case P::AUDITABLE_OPERATIONS.value:
            return PropertyValue(AuditOperationFlags::to_bacnet(auditable_operations_));
        default:
            return TableObject::read_computed(spec, index);
    }
}

}  // namespace bacnet
