// The durable state of an Audit Log: the snapshot it commits after every
// change, the completed receipts of the confirmed notifications it stored,
// and the store that keeps snapshots in two alternating slot files, so that
// the previous generation stays intact while the next one is written.
//
// A slot file, all integers most significant octet first:
//   "VBALOG01", schema version (2 bytes), object identifier (4), generation
//   (8), payload length L (4), the payload (L), CRC-32 of all before (4).
// The payload: capacity (4), log enable (1), total record count (8), record
// count N (4), N times [sequence number (8), record length R (4), the
// record (R)], then (version 2) receipt count M (4) and M times [timestamp
// in ms (8), key length K (4), the key (K)].
#pragma once

#include "bacnet/encoding/audit_log_record.hpp"
#include "bacnet/encoding/octet_cursor.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bacnet {

namespace audit_log_limits {
/// The longest slot file.
inline constexpr std::size_t max_snapshot_length = 67108864;
/// Magic, version, object identifier, generation and payload length, then
/// the checksum: the octets of a slot file around its payload.
inline constexpr std::size_t header_length = 26;
inline constexpr std::size_t framing_length = header_length + 4;
/// The longest encoded record, and the longest sum of its variable parts.
inline constexpr std::size_t max_record_length = 1048576;
inline constexpr std::uint32_t max_capacity = 10000;
inline constexpr std::size_t max_completed_receipts = 256;
inline constexpr std::size_t max_receipt_key_length = 66560;
inline constexpr std::uint16_t schema_version = 2;
}  // namespace audit_log_limits

/// A confirmed notification batch already stored, by the key the service
/// layer gave it, with the time it was stored in milliseconds.
class CompletedAuditReceipt {
public:
    /// Refuses an empty key (`Encoding`) and one over 66560 octets
    /// (`OutOfRange`).
    static Result<CompletedAuditReceipt> create(std::vector<std::uint8_t> key, std::uint64_t timestamp_ms);

    const std::vector<std::uint8_t>& key() const noexcept { return key_; }
    std::uint64_t timestamp_ms() const noexcept { return timestamp_ms_; }

    friend bool operator==(const CompletedAuditReceipt&, const CompletedAuditReceipt&) = default;

private:
    CompletedAuditReceipt(std::vector<std::uint8_t> key, std::uint64_t timestamp_ms)
        : key_(std::move(key)), timestamp_ms_(timestamp_ms) {}

    std::vector<std::uint8_t> key_;
    std::uint64_t timestamp_ms_ = 0;
};

/// The key check of `CompletedAuditReceipt::create`.
[[nodiscard]] Result<void> validate_receipt_key(std::span<const std::uint8_t> key);

/// At most 256 receipts, each key valid and unlike every earlier one.
[[nodiscard]] Result<void> validate_receipts(std::span<const CompletedAuditReceipt> receipts);

/// The receipt section of a snapshot: the count, then per receipt its
/// timestamp, key length and key.
namespace completed_receipts {
/// 4 plus, per receipt, 12 plus its key length.
Result<std::size_t> encoded_len(std::span<const CompletedAuditReceipt> receipts);
/// Validates, then appends the whole section, or nothing on failure.
[[nodiscard]] Result<void> encode(std::span<const CompletedAuditReceipt> receipts, ByteBuffer& buffer);
/// The section at the cursor's position, which then follows it.
Result<std::vector<CompletedAuditReceipt>> decode(OctetCursor& cursor);
}  // namespace completed_receipts

/// The whole state of one Audit Log as one generation of its store holds it.
struct AuditLogSnapshot {
    /// Oldest first.
    std::vector<BACnetAuditLogRecordResult> records;
    std::vector<CompletedAuditReceipt> completed_receipts;
    ObjectType object_type{};
    std::uint32_t instance = 0;
    /// Nonzero; raised by 1 per commit.
    std::uint64_t generation = 0;
    /// Total_Record_Count.
    std::uint64_t total_record_count = 0;
    /// Buffer_Size, at most 10000.
    std::uint32_t capacity = 0;
    bool log_enable = false;

    friend bool operator==(const AuditLogSnapshot&, const AuditLogSnapshot&) = default;
};

/// For a record holding a notification: the sum of its MAC addresses (4 for
/// a device recipient), comments and values, at most 1048576.
[[nodiscard]] Result<void> validate_record_dynamic_size(const BACnetAuditLogRecord& record);
/// The record's encoded length, at most 1048576.
Result<std::size_t> validate_record(const BACnetAuditLogRecord& record);
/// The generation, capacity, receipts, sequence numbers and file length of
/// a snapshot about to be committed or just loaded.
[[nodiscard]] Result<void> validate_snapshot(const AuditLogSnapshot& snapshot);

/// The whole slot file of a valid snapshot.
Result<std::vector<std::uint8_t>> encode_snapshot(const AuditLogSnapshot& snapshot);
/// Length, magic, declared length and checksum of a slot file's octets.
[[nodiscard]] Result<void> verify_snapshot_integrity(std::span<const std::uint8_t> octets);
/// The snapshot in octets that passed `verify_snapshot_integrity`, written
/// with schema `version` (1 or 2) for the given identity.
Result<AuditLogSnapshot> decode_verified_snapshot(std::span<const std::uint8_t> octets, ObjectType object_type,
                                                  std::uint32_t instance, std::uint16_t version);

/// Where an Audit Log keeps its snapshots.
class AuditLogPersistence {
public:
    virtual ~AuditLogPersistence() = default;
    /// The newest stored snapshot of the object, none when nothing is stored.
    virtual Result<std::optional<AuditLogSnapshot>> load(ObjectType object_type, std::uint32_t instance) = 0;
    /// Stores the snapshot durably; on failure the previous generation stays.
    virtual Result<void> commit(const AuditLogSnapshot& snapshot) = 0;
};

/// What one slot file holds.
struct AuditLogSlotMissing {};
/// A damaged or unusable slot, which the other slot may outvote.
struct AuditLogSlotInvalid {
    Error error;
};
/// An error that stops the load whatever the other slot holds.
struct AuditLogSlotFatal {
    Error error;
};
using AuditLogSlotRead = std::variant<AuditLogSlotMissing, AuditLogSlotInvalid, AuditLogSlotFatal, AuditLogSnapshot>;

/// Reads the slot file at `path`, expecting the given identity.
AuditLogSlotRead read_slot(const std::string& path, ObjectType object_type, std::uint32_t instance);

/// Two slot files beside a base path, "<base>.slot0" and "<base>.slot1";
/// even generations go to slot 0, odd ones to slot 1. A lock file
/// "<base>.lock", locked on the first load or commit and held until the
/// store is destroyed, keeps a second store (in this process or another)
/// off the same slots.
class FileAuditLogPersistence final : public AuditLogPersistence {
public:
    /// Refuses an empty base path; nothing touches the disk.
    static Result<FileAuditLogPersistence> create(std::string base_path);

    FileAuditLogPersistence(FileAuditLogPersistence&& other) noexcept;
    FileAuditLogPersistence& operator=(FileAuditLogPersistence&& other) noexcept;
    FileAuditLogPersistence(const FileAuditLogPersistence&) = delete;
    FileAuditLogPersistence& operator=(const FileAuditLogPersistence&) = delete;
    ~FileAuditLogPersistence() override;

    Result<std::optional<AuditLogSnapshot>> load(ObjectType object_type, std::uint32_t instance) override;
    Result<void> commit(const AuditLogSnapshot& snapshot) override;

    /// Slot 0 or 1.
    const std::string& slot_path(std::size_t slot) const { return slot_paths_.at(slot); }
    const std::string& lock_path() const noexcept { return lock_path_; }

private:
    explicit FileAuditLogPersistence(std::string base_path);

    /// Takes the lock file unless it is held already.
    Result<void> acquire_lock();

    std::array<std::string, 2> slot_paths_;
    std::string lock_path_;
    int lock_fd_ = -1;
};

}  // namespace bacnet
