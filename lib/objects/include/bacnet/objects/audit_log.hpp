// The Audit Log object, which keeps a bounded, durable record of received
// audit notifications, and the Audit Reporter object, a read-only account
// of the device's own auditing settings.
//
// An Audit Log merges the report of an operation's source and the report of
// its target into one record, numbers every record, answers AuditLogQuery,
// and remembers the confirmed notification batches it stored (their
// receipts) so that a retransmission is not stored twice. Every change is
// committed to its store before the object takes it over: the state in
// memory never runs ahead of the state on disk.
#pragma once

#include "bacnet/encoding/audit_log_record.hpp"
#include "bacnet/encoding/audit_notification.hpp"
#include "bacnet/encoding/flag_bit_strings.hpp"
#include "bacnet/objects/audit_log_persistence.hpp"
#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/property_table.hpp"
// The query parameters are plain records of the AuditLogQuery codec; only
// the header is used here.
#include "bacnet/services/audit_log_query.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

/// What one AuditLogQuery finds: newest first.
struct AuditLogQueryResult {
    std::vector<BACnetAuditLogRecordResult> records;
    /// False exactly when a further matching record exists.
    bool no_more_items = true;

    friend bool operator==(const AuditLogQueryResult&, const AuditLogQueryResult&) = default;
};

/// How AuditLogQuery reads an Audit Log.
class AuditLogStorage {
public:
    virtual ~AuditLogStorage() = default;
    /// The notification records that match, newest first, at most
    /// `requested_count` (and 10000) of them, numbered below
    /// `start_at_sequence_number` when that is given.
    virtual Result<AuditLogQueryResult> query(const BACnetAuditLogQueryParameters& parameters,
                                              std::optional<std::uint32_t> start_at_sequence_number,
                                              std::uint16_t requested_count) const = 0;
};

/// How the audit notification services store into an Audit Log. A batch is
/// stored whole or not at all.
class AuditLogNotificationSink {
public:
    virtual ~AuditLogNotificationSink() = default;
    virtual bool notification_logging_enabled() const = 0;
    /// An unconfirmed batch; time stamps of the two halves of one operation
    /// match within twice `tolerance_ms`.
    virtual Result<void> store_notifications(std::span<const BACnetAuditNotification> notifications,
                                             std::uint64_t tolerance_ms) = 0;
    /// A confirmed batch with its receipt, in one commit; true when the
    /// receipt was already known and nothing was stored.
    virtual Result<bool> store_confirmed_notifications(std::span<const BACnetAuditNotification> notifications,
                                                       std::uint64_t tolerance_ms, CompletedAuditReceipt receipt) = 0;
    /// Whether a batch with this receipt key was stored less than 60 s
    /// before `now_ms`.
    virtual Result<bool> has_completed_confirmed_receipt(std::span<const std::uint8_t> key,
                                                         std::uint64_t now_ms) const = 0;
};

/// The completed receipts as the Audit Log keeps them: a receipt counts for
/// 60 s after its timestamp, and at most 256 are kept.
namespace audit_receipts {
inline constexpr std::uint64_t lifetime_ms = 60000;

/// Some receipt has `key` and a timestamp t with t <= now < t + 60 s. The
/// key is checked first.
Result<bool> contains(std::span<const CompletedAuditReceipt> receipts, std::span<const std::uint8_t> key,
                      std::uint64_t now_ms);
/// Drops the receipts not current at the new receipt's timestamp, then
/// appends it (evicting the earliest when 256 remain); true, with the list
/// left as pruned, when an equal key is still current.
Result<bool> insert(std::vector<CompletedAuditReceipt>& receipts, CompletedAuditReceipt receipt);
}  // namespace audit_receipts

/// How the two halves of one audited operation are recognised by time.
namespace audit_time {
/// Hundredths of a second on a continuous day count for a fully specified,
/// valid date and time whose weekday agrees with the date; absent otherwise.
std::optional<std::int64_t> datetime_centiseconds(const Date& date, const Time& time);
/// Same kind of time stamp, and within `tolerance_ms` (counted in whole
/// hundredths); times of day are compared around midnight.
bool timestamps_within(const BACnetTimeStamp& a, const BACnetTimeStamp& b, std::uint64_t tolerance_ms);
}  // namespace audit_time

class AuditLogObject final : public TableObject,
                             public AuditLogStorage,
                             public AuditLogNotificationSink,
                             public Clocked {
public:
    /// Loads the newest snapshot of the store, or commits the first one
    /// (generation 1, empty, logging enabled) when it holds none. Refuses a
    /// buffer size above 10000, an instance out of range, a snapshot of
    /// another identity or capacity and every error of the store.
    /// `persistence` must not be null.
    static Result<AuditLogObject> create(std::uint32_t instance, std::string name, std::uint32_t buffer_size,
                                         std::shared_ptr<AuditLogPersistence> persistence);

    void bind_clock(SharedClockReader clock) override { clock_ = std::move(clock); }

    /// A token for a write of Log_Enable: the whole current state.
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    /// Commits the saved state as a new generation; generations only grow.
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    // AuditLogStorage
    Result<AuditLogQueryResult> query(const BACnetAuditLogQueryParameters& parameters,
                                      std::optional<std::uint32_t> start_at_sequence_number,
                                      std::uint16_t requested_count) const override;

    // AuditLogNotificationSink
    bool notification_logging_enabled() const override { return state_.log_enable; }
    Result<void> store_notifications(std::span<const BACnetAuditNotification> notifications,
                                     std::uint64_t tolerance_ms) override;
    Result<bool> store_confirmed_notifications(std::span<const BACnetAuditNotification> notifications,
                                               std::uint64_t tolerance_ms, CompletedAuditReceipt receipt) override;
    Result<bool> has_completed_confirmed_receipt(std::span<const std::uint8_t> key,
                                                 std::uint64_t now_ms) const override;

    /// The state as the next commit would start from it.
    const AuditLogSnapshot& current_snapshot() const noexcept { return state_; }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

private:
    AuditLogObject(ObjectIdentifier identifier, std::string name, AuditLogSnapshot state,
                   std::shared_ptr<AuditLogPersistence> persistence);

    /// A copy of the state one generation on.
    Result<AuditLogSnapshot> snapshot_for_next_generation() const;
    /// Validates and commits `snapshot`, then takes it over.
    Result<void> commit_and_apply(AuditLogSnapshot snapshot);
    /// Merges or appends each notification; whether anything changed.
    Result<bool> apply_notification_batch(AuditLogSnapshot& snapshot,
                                          std::span<const BACnetAuditNotification> notifications,
                                          std::uint64_t tolerance_ms) const;
    /// The bound clock's reading, when it is a real instant.
    std::optional<DateTime> clock_now() const;
    Result<void> write_log_enable(bool enable);

    /// Identity, generation, counts, records (oldest first) and receipts.
    AuditLogSnapshot state_;
    std::shared_ptr<AuditLogPersistence> persistence_;
    SharedClockReader clock_;
};

/// A read-only description of the device's auditing: nothing is audited,
/// nothing is sent.
class AuditReporterObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<AuditReporterObject> create(std::uint32_t instance, std::string name);

    bool is_writable_property(PropertyIdentifier property) const override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    AuditReporterObject(ObjectIdentifier identifier, std::string name);

    AuditOperationFlags auditable_operations_;
    /// Shown only in Status_Flags.
    bool out_of_service_ = false;
};

}  // namespace bacnet
