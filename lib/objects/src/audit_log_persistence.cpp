/*
 * Stores an audit log snapshot as a framed, checksummed binary image in one of two slot files and
 * reads the newest usable one back. On commit, the snapshot is validated, encoded in full in
 * memory and written to the slot picked by the low bit of its generation, so consecutive
 * generations alternate and the previous image survives a failed write. On load, both slots are
 * read, checked for framing and checksum before their payload is parsed, and compared by
 * generation. Both paths first take an exclusive lock on a third file, which the persistence
 * object then holds until it is destroyed or assigned over. Decoding and encoding share
 * validate_snapshot, so the same limits and sequence rules apply in both directions.
 */
#include "bacnet/objects/audit_log_persistence.hpp"

#include "bacnet/types/object_identifier.hpp"

#include <boost/crc.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace bacnet {

namespace {

using namespace audit_log_limits;

// Occupies the first eight octets of an image. The fixed header offsets used when reading, 8, 10
// and 14, depend on this length.
constexpr std::array<std::uint8_t, 8> magic{'V', 'B', 'A', 'L', 'O', 'G', '0', '1'};
constexpr std::size_t max_payload_length = max_snapshot_length - framing_length;
// Header, checksum and the fixed payload fields.
constexpr std::size_t fixed_snapshot_length = framing_length + 4 + 1 + 8 + 4;
// Sequence number and record length.
constexpr std::size_t record_framing_length = 12;
// Timestamp and key length.
constexpr std::size_t receipt_framing_length = 12;

// Sequence numbers wrap from the largest 64-bit value to 1, because 0 is not a valid record
// identity.
std::uint64_t successor(std::uint64_t sequence_number) {
    return sequence_number == std::numeric_limits<std::uint64_t>::max() ? 1 : sequence_number + 1;
}

// Tests against the remaining room before adding, so the sum itself cannot wrap. On false, total
// keeps its old value.
bool checked_add(std::size_t& total, std::size_t amount) {
    if (amount > std::numeric_limits<std::size_t>::max() - total) return false;
    total += amount;
    return true;
}

// Reads big-endian: octets 01 02 give (1 << 8) | 2 = 258. An empty span gives 0, and beyond eight
// octets the leading ones would be shifted out, so callers pass at most eight.
std::uint64_t read_be(std::span<const std::uint8_t> octets) {
    std::uint64_t value = 0;
    for (const std::uint8_t octet : octets) value = (value << 8) | octet;
    return value;
}

std::uint32_t crc32(std::span<const std::uint8_t> octets) {
    boost::crc_32_type crc;
    crc.process_bytes(octets.data(), octets.size());
    return crc.checksum();
}

Error os_error(int error) { return Error::transport(std::error_code(error, std::system_category())); }
Error last_os_error() { return os_error(errno); }

// The fields of a payload, read in order; each failure names its field.
class PayloadReader {
public:
    // Keeps a reference, not a copy: reads move the caller's cursor, which must outlive the
    // reader. This lets a second reader on the same cursor continue where the first stopped.
    explicit PayloadReader(OctetCursor& cursor) noexcept : cursor_(cursor) {}

    // The end offset is computed only to catch arithmetic overflow, which is reported as out of
    // range; too few remaining octets is an encoding error instead. The returned span is a view
    // into the input, so it must not outlive that buffer.
    Result<std::span<const std::uint8_t>> octets(std::size_t count, std::string_view field) {
        std::size_t end = cursor_.offset();
        if (!checked_add(end, count)) {
            return fail(Error::out_of_range(fmt::format("AuditLog {} length overflow", field)));
        }
        if (!cursor_.has(count)) return fail(Error::encoding(fmt::format("AuditLog snapshot {} is truncated", field)));
        return cursor_.take(count);
    }

    // The width must be at most eight octets, since the value is gathered by read_be into 64 bits.
    // Callers compare the result with a limit before narrowing it.
    Result<std::uint64_t> integer(std::size_t width, std::string_view field) {
        auto field_octets = octets(width, field);
        if (!field_octets) return fail(std::move(field_octets.error()));
        return read_be(*field_octets);
    }

private:
    OctetCursor& cursor_;
};

// A file descriptor closed on destruction.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        // A negative descriptor stands for a failed open or a released one and is left alone.
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const noexcept { return fd_; }
    // Hands ownership to the caller; the destructor then does nothing.
    int release() noexcept { return std::exchange(fd_, -1); }
    /// Closes now, reporting the system's refusal.
    Result<void> close() {
        // The descriptor is released before the result is known, so a failed close is not repeated
        // by the destructor, which could otherwise hit a number the system has since reused.
        if (::close(release()) != 0) return fail(last_os_error());
        return {};
    }

private:
    int fd_;
};

// Repeats the open while a signal interrupts it. On failure it returns a negative value with errno
// still set for the caller to inspect.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Result<void> sync_directory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path, which means the current directory.
    const std::string name = directory.empty() ? std::string(".") : directory.string();
    FileDescriptor fd(open_retrying(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(last_os_error());
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    return fd.close();
}

// Creates the directory and every missing ancestor (0777 before the umask),
// syncing the parent of each one created so that the new entries survive a
// power loss.
Result<void> make_directories(const std::filesystem::path& directory) {
    if (directory.empty()) return {};
    std::vector<std::filesystem::path> missing;
    // Walks upward until an existing ancestor is found. For a/b/c where only a exists, missing
    // becomes a/b/c, a/b. A relative path ends the walk when its parent becomes empty.
    for (std::filesystem::path at = directory; !at.empty(); at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) return fail(os_error(ENOTDIR));
            break;
        }
        // Only a missing entry may be created later; other failures, such as denied permission,
        // end the attempt here.
        if (errno != ENOENT) return fail(last_os_error());
        missing.push_back(at);
        // The root is its own parent, so without this test the walk would never end there.
        if (at == at.parent_path()) break;
    }
    // The list runs from deepest to shallowest, so it is traversed backwards: a/b is made and a
    // synced, then a/b/c is made and a/b synced.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have created the directory since the stat
        // above.
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error());
        if (auto synced = sync_directory(it->parent_path()); !synced) return synced;
    }
    return {};
}

// A write may accept only part of the buffer, so the loop drops what was accepted and continues
// with the rest. An empty span succeeds without a system call.
Result<void> write_all(int fd, std::span<const std::uint8_t> octets) {
    while (!octets.empty()) {
        const ssize_t written = ::write(fd, octets.data(), octets.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // Zero progress on a non-empty buffer is turned into an I/O error; looping on it might
        // never finish.
        if (written == 0) {
            return fail(Error::transport(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
        }
        octets = octets.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::size_t recipient_length(const BACnetRecipient& recipient) {
    // Only an Address has a variable part, its MAC address. Any other recipient counts as a fixed
    // four octets.
    if (const auto* address = recipient.as<BACnetRecipient::Address>()) return address->mac_address.size();
    return 4;
}

// Lays out magic at 0, version at 8, object identifier at 10, generation at 14 and payload length
// at 22, 26 octets in all. read_slot and decode_verified_snapshot read these offsets directly, so
// a change here must be made there too. The buffer must be empty on entry, because encode_snapshot
// later measures and patches from its start.
void put_header(ByteBuffer& out, std::uint16_t version, std::uint32_t object_identifier, std::uint64_t generation) {
    // Octet by octet: g++ 12 at -O3 takes a span append into the empty
    // buffer for an overflow.
    for (const std::uint8_t octet : magic) out.put_u8(octet);
    out.put_u16(version);
    out.put_u32(object_identifier);
    out.put_u64(generation);
    out.put_u32(0);  // the payload length, set once the payload is written
}

}  // namespace

// Accepts lengths from 1 to max_receipt_key_length inclusive. Creation, list validation and
// decoding all rely on this one rule.
Result<void> validate_receipt_key(std::span<const std::uint8_t> key) {
    if (key.empty()) return fail(Error::encoding("AuditLog completed receipt key must not be empty"));
    if (key.size() > max_receipt_key_length) {
        return fail(Error::out_of_range(fmt::format("AuditLog completed receipt key length {} exceeds {}", key.size(),
                                                    max_receipt_key_length)));
    }
    return {};
}

Result<CompletedAuditReceipt> CompletedAuditReceipt::create(std::vector<std::uint8_t> key,
                                                            std::uint64_t timestamp_ms) {
    // The key is checked before it is moved, so a rejected key never reaches the constructor.
    if (auto valid = validate_receipt_key(key); !valid) return fail(std::move(valid.error()));
    return CompletedAuditReceipt(std::move(key), timestamp_ms);
}

Result<void> validate_receipts(std::span<const CompletedAuditReceipt> receipts) {
    // Checking the count first also bounds the pairwise key comparison below, whose cost grows
    // with the square of the count.
    if (receipts.size() > max_completed_receipts) {
        return fail(Error::out_of_range(fmt::format("AuditLog completed receipt count {} exceeds {}", receipts.size(),
                                                    max_completed_receipts)));
    }
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        if (auto valid = validate_receipt_key(receipts[i].key()); !valid) return valid;
        // Each key is compared only with those before it, which covers every pair once. Timestamps
        // play no part: two receipts with equal keys are rejected even when their times differ.
        const auto earlier = receipts.first(i);
        if (std::ranges::any_of(earlier, [&](const auto& other) { return other.key() == receipts[i].key(); })) {
            return fail(Error::encoding("AuditLog completed receipt keys must be unique"));
        }
    }
    return {};
}

namespace completed_receipts {

// Starts with the four-octet count, then adds 12 octets plus the key for each receipt. Keys of 3
// and 5 octets give 4 + 15 + 17 = 36. This must stay in step with encode.
Result<std::size_t> encoded_len(std::span<const CompletedAuditReceipt> receipts) {
    std::size_t total = 4;
    for (const auto& receipt : receipts) {
        if (!checked_add(total, receipt_framing_length) || !checked_add(total, receipt.key().size())) {
            return fail(Error::out_of_range("AuditLog completed receipt length overflow"));
        }
    }
    return total;
}

Result<void> encode(std::span<const CompletedAuditReceipt> receipts, ByteBuffer& buffer) {
    // Validation comes before the first write, so an invalid list leaves the buffer unchanged.
    if (auto valid = validate_receipts(receipts); !valid) return valid;
    buffer.put_u32(static_cast<std::uint32_t>(receipts.size()));
    for (const auto& receipt : receipts) {
        buffer.put_u64(receipt.timestamp_ms());
        buffer.put_u32(static_cast<std::uint32_t>(receipt.key().size()));
        buffer.append(receipt.key());
    }
    return {};
}

// Reads from the cursor's current position and leaves it after the last receipt, so the caller can
// check for trailing octets.
Result<std::vector<CompletedAuditReceipt>> decode(OctetCursor& cursor) {
    PayloadReader reader(cursor);
    auto count = reader.integer(4, "completed-receipt-count");
    if (!count) return fail(std::move(count.error()));
    // The count is checked before reserve, so a corrupt value cannot request a huge allocation.
    if (*count > max_completed_receipts) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog completed receipt count {} exceeds {}", *count, max_completed_receipts)));
    }
    std::vector<CompletedAuditReceipt> receipts;
    receipts.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto timestamp = reader.integer(8, "completed-receipt-timestamp");
        if (!timestamp) return fail(std::move(timestamp.error()));
        auto key_length = reader.integer(4, "completed-receipt-key-length");
        if (!key_length) return fail(std::move(key_length.error()));
        if (*key_length > max_receipt_key_length) {
            return fail(Error::out_of_range(fmt::format("AuditLog completed receipt key length {} exceeds {}",
                                                        *key_length, max_receipt_key_length)));
        }
        auto key = reader.octets(*key_length, "completed-receipt-key");
        if (!key) return fail(std::move(key.error()));
        // Copies the key out of the input buffer. An empty key, which passes the upper limit test
        // above, is rejected here.
        auto receipt = CompletedAuditReceipt::create({key->begin(), key->end()}, *timestamp);
        if (!receipt) return fail(std::move(receipt.error()));
        receipts.push_back(std::move(*receipt));
    }
    // Each receipt has been checked alone by now; this pass adds the uniqueness rule across the
    // whole list.
    if (auto valid = validate_receipts(receipts); !valid) return fail(std::move(valid.error()));
    return receipts;
}

}  // namespace completed_receipts

// Sums the variable-length parts without encoding them, so an oversized record is refused before
// any encoding work. Absent optional parts count as 0. Passing is not enough on its own: tags and
// fixed fields are left out, and encode_checked_record measures the finished encoding as well.
Result<void> validate_record_dynamic_size(const BACnetAuditLogRecord& record) {
    const auto* notification = std::get_if<BACnetAuditNotification>(&record.datum);
    // Other kinds of datum have no parts counted here and pass straight through.
    if (notification == nullptr) return {};
    const std::size_t parts[] = {
        recipient_length(notification->source_device),
        recipient_length(notification->target_device),
        notification->source_comment ? notification->source_comment->size() : 0,
        notification->target_comment ? notification->target_comment->size() : 0,
        notification->target_value ? notification->target_value->size() : 0,
        notification->current_value ? notification->current_value->size() : 0,
    };
    std::size_t total = 0;
    for (const std::size_t part : parts) {
        if (!checked_add(total, part)) return fail(Error::out_of_range("AuditLog record length overflow"));
    }
    if (total > max_record_length) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog record dynamic length {} exceeds {}", total, max_record_length)));
    }
    return {};
}

namespace {

// The record's encoding after its size checks, into `scratch` (cleared first).
Result<void> encode_checked_record(const BACnetAuditLogRecord& record, ByteBuffer& scratch) {
    // A failure here returns before the clear, so scratch may still hold the previous record. Its
    // contents are meaningful only after success.
    if (auto valid = validate_record_dynamic_size(record); !valid) return valid;
    scratch.clear();
    if (auto encoded = encode_audit_log_record(record, scratch); !encoded) return encoded;
    if (scratch.size() > max_record_length) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog record length {} exceeds {}", scratch.size(), max_record_length)));
    }
    return {};
}

Error snapshot_too_long() {
    return Error::out_of_range(fmt::format("AuditLog snapshot length exceeds {}", max_snapshot_length));
}

}  // namespace

// On success returns the encoded length of the record, without the 12 octets of framing that a
// snapshot adds around it.
Result<std::size_t> validate_record(const BACnetAuditLogRecord& record) {
    ByteBuffer scratch;
    if (auto encoded = encode_checked_record(record, scratch); !encoded) return fail(std::move(encoded.error()));
    return scratch.size();
}

Result<void> validate_snapshot(const AuditLogSnapshot& snapshot) {
    // Generation 0 is reserved as invalid; decoding applies the same rule.
    if (snapshot.generation == 0) return fail(Error::out_of_range("AuditLog snapshot generation must be nonzero"));
    if (snapshot.capacity > max_capacity) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog capacity {} exceeds {}", snapshot.capacity, max_capacity)));
    }
    const auto& records = snapshot.records;
    if (records.size() > snapshot.capacity) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog record count {} exceeds capacity {}", records.size(), snapshot.capacity)));
    }
    if (auto valid = validate_receipts(snapshot.completed_receipts); !valid) return valid;

    // The newest record must carry the total count as its sequence number: a total of 7 accepts
    // records 5, 6, 7 but not 5, 6. With no records, the total must be 0 unless the capacity is 0,
    // since a log that can hold nothing may still have counted records.
    const bool identities_match =
        records.empty() ? !(snapshot.capacity != 0 && snapshot.total_record_count != 0)
                        : snapshot.total_record_count != 0 &&
                              records.back().sequence_number == snapshot.total_record_count;
    if (!identities_match) {
        return fail(Error::encoding("AuditLog snapshot record identities do not match Total_Record_Count"));
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::uint64_t earlier = records[i - 1].sequence_number;
        // Each record must follow its predecessor by one, with the largest 64-bit value followed
        // by 1. Gaps, duplicates and reordering all fail here.
        if (earlier == 0 || records[i].sequence_number != successor(earlier)) {
            return fail(Error::encoding("AuditLog snapshot sequence identities are not contiguous"));
        }
    }
    if (!records.empty() && records.front().sequence_number == 0) {
        return fail(Error::encoding("AuditLog snapshot sequence identities must be nonzero"));
    }

    // Starts at 47 octets: 26 of header, 4 of checksum and 17 of fixed payload fields.
    std::size_t total = fixed_snapshot_length;
    const auto add = [&](std::size_t amount) -> Result<void> {
        if (!checked_add(total, amount)) return fail(Error::out_of_range("AuditLog snapshot length overflow"));
        // Testing the limit after each addition stops the loop at the first record that does not
        // fit, before the remaining ones are encoded.
        if (total > max_snapshot_length) return fail(snapshot_too_long());
        return {};
    };
    // One buffer is reused for all records, since only the size of each encoding is needed here.
    ByteBuffer scratch;
    for (const auto& result : records) {
        if (auto encoded = encode_checked_record(result.record, scratch); !encoded) return encoded;
        if (auto added = add(record_framing_length); !added) return added;
        if (auto added = add(scratch.size()); !added) return added;
    }
    // An empty list adds nothing to this sum, although encode_snapshot still writes its four-octet
    // count. That function therefore measures the finished payload again.
    if (!snapshot.completed_receipts.empty()) {
        auto receipts_length = completed_receipts::encoded_len(snapshot.completed_receipts);
        if (!receipts_length) return fail(std::move(receipts_length.error()));
        if (auto added = add(*receipts_length); !added) return added;
    }
    return {};
}

Result<std::vector<std::uint8_t>> encode_snapshot(const AuditLogSnapshot& snapshot) {
    if (auto valid = validate_snapshot(snapshot); !valid) return fail(std::move(valid.error()));
    // The object type must fit the ten bits it has in the packed identifier, hence 1023. Checking
    // both parts first keeps one from spilling into the other.
    if (snapshot.object_type.value > 1023 || snapshot.instance > ObjectIdentifier::max_instance) {
        return fail(Error::out_of_range(fmt::format("AuditLog object identifier {},{} cannot be encoded",
                                                    snapshot.object_type.value, snapshot.instance)));
    }
    const std::uint32_t object_identifier = ObjectIdentifier{snapshot.object_type, snapshot.instance}.to_wire();

    ByteBuffer out;
    put_header(out, schema_version, object_identifier, snapshot.generation);
    out.put_u32(snapshot.capacity);
    out.put_u8(snapshot.log_enable ? 1 : 0);
    out.put_u64(snapshot.total_record_count);
    out.put_u32(static_cast<std::uint32_t>(snapshot.records.size()));
    ByteBuffer scratch;
    for (const auto& result : snapshot.records) {
        if (auto encoded = encode_checked_record(result.record, scratch); !encoded) {
            return fail(std::move(encoded.error()));
        }
        // Everything after the header counts as payload, including the fields written so far.
        const std::size_t payload_length = out.size() - header_length;
        // Compares with the remaining room rather than a new total. The subtraction cannot go
        // below zero because each earlier pass kept the payload within the limit.
        if (record_framing_length + scratch.size() > max_payload_length - payload_length) {
            return fail(snapshot_too_long());
        }
        // A record is stored as its sequence number, its length and then its encoding, the order
        // in which decode_verified_snapshot reads it back.
        out.put_u64(result.sequence_number);
        out.put_u32(static_cast<std::uint32_t>(scratch.size()));
        out.append(scratch);
    }
    // The receipt list is written even when empty, as a count of 0.
    if (auto encoded = completed_receipts::encode(snapshot.completed_receipts, out); !encoded) {
        return fail(std::move(encoded.error()));
    }
    const std::size_t payload_length = out.size() - header_length;
    if (payload_length > max_payload_length) {
        return fail(Error::out_of_range(fmt::format("AuditLog snapshot length {} exceeds {}",
                                                    payload_length + framing_length, max_snapshot_length)));
    }
    // Fills the length placeholder in big-endian order. For 0x1234, the shifts by 24, 16, 8 and 0
    // yield 00 00 12 34.
    for (std::size_t i = 0; i < 4; ++i) {
        out[header_length - 4 + i] = static_cast<std::uint8_t>(payload_length >> (8 * (3 - i)));
    }
    // The checksum covers the header and payload, so it must be computed after the length is
    // filled in. It is not itself covered.
    out.put_u32(crc32(out.span()));
    return std::move(out).take();
}

// Checks framing only: minimum size, magic, exact length and checksum. It does not look at
// version, identity or payload contents. The size test must come first, because the later subspans
// assume at least a full header and checksum.
Result<void> verify_snapshot_integrity(std::span<const std::uint8_t> octets) {
    if (octets.size() < framing_length) return fail(Error::encoding("AuditLog snapshot is truncated"));
    if (!std::ranges::equal(octets.first(magic.size()), magic)) {
        return fail(Error::encoding("AuditLog snapshot magic is invalid"));
    }
    const std::uint64_t payload_length = read_be(octets.subspan(header_length - 4, 4));
    // The sum is done in 64 bits, so a corrupt length cannot wrap. An image without records or
    // receipts has a payload of 17 + 4 = 21 octets and must be 51 long; both shorter and longer
    // files fail.
    if (payload_length + framing_length != octets.size()) {
        return fail(Error::encoding("AuditLog snapshot declared length does not match file length"));
    }
    const std::size_t covered = octets.size() - 4;
    if (crc32(octets.first(covered)) != read_be(octets.subspan(covered))) {
        return fail(Error::encoding("AuditLog snapshot checksum is invalid"));
    }
    return {};
}

// Requires octets that passed verify_snapshot_integrity, since the header is sliced without bounds
// checks. The type and instance are taken from the arguments, so the caller must already have
// matched them to the header, as read_slot does.
Result<AuditLogSnapshot> decode_verified_snapshot(std::span<const std::uint8_t> octets, ObjectType object_type,
                                                  std::uint32_t instance, std::uint16_t version) {
    AuditLogSnapshot snapshot;
    snapshot.object_type = object_type;
    snapshot.instance = instance;
    snapshot.generation = read_be(octets.subspan(14, 8));
    if (snapshot.generation == 0) return fail(Error::encoding("AuditLog snapshot generation must be nonzero"));

    // Excludes both the header and the trailing checksum, so the end of this span is where parsing
    // must finish.
    const auto payload = octets.subspan(header_length, octets.size() - framing_length);
    OctetCursor cursor(payload);
    PayloadReader reader(cursor);
    auto capacity = reader.integer(4, "capacity");
    if (!capacity) return fail(std::move(capacity.error()));
    // Capacity is bounded here and the record count is then bounded by capacity, so the reserve
    // below cannot be driven by a corrupt count.
    if (*capacity > max_capacity) {
        return fail(Error::out_of_range(
            fmt::format("AuditLog persisted capacity {} exceeds {}", *capacity, max_capacity)));
    }
    snapshot.capacity = static_cast<std::uint32_t>(*capacity);
    auto log_enable = reader.integer(1, "log-enable");
    if (!log_enable) return fail(std::move(log_enable.error()));
    // Accepts only 0 and 1, so that each state has a single encoding.
    if (*log_enable > 1) return fail(Error::encoding("AuditLog persisted log-enable is not Boolean"));
    snapshot.log_enable = *log_enable == 1;
    auto total_record_count = reader.integer(8, "total-record-count");
    if (!total_record_count) return fail(std::move(total_record_count.error()));
    snapshot.total_record_count = *total_record_count;
    auto record_count = reader.integer(4, "record-count");
    if (!record_count) return fail(std::move(record_count.error()));
    if (*record_count > snapshot.capacity) {
        return fail(Error::out_of_range(fmt::format("AuditLog persisted record count {} exceeds capacity {}",
                                                    *record_count, snapshot.capacity)));
    }
    snapshot.records.reserve(*record_count);
    for (std::uint64_t i = 0; i < *record_count; ++i) {
        auto sequence_number = reader.integer(8, "sequence-number");
        if (!sequence_number) return fail(std::move(sequence_number.error()));
        auto record_length = reader.integer(4, "record-length");
        if (!record_length) return fail(std::move(record_length.error()));
        // Checked before the octets are taken, so an oversized length is reported as such and not
        // as truncation.
        if (*record_length > max_record_length) {
            return fail(Error::out_of_range(
                fmt::format("AuditLog persisted record length {} exceeds {}", *record_length, max_record_length)));
        }
        auto record_octets = reader.octets(*record_length, "record");
        if (!record_octets) return fail(std::move(record_octets.error()));
        auto record = decode_audit_log_record(*record_octets);
        if (!record) return fail(std::move(record.error()));
        snapshot.records.push_back({*sequence_number, std::move(*record)});
    }
    // A version 1 payload ends after the records, leaving the receipt list empty; reading a count
    // there would fail as truncated.
    if (version >= 2) {
        auto receipts = completed_receipts::decode(cursor);
        if (!receipts) return fail(std::move(receipts.error()));
        snapshot.completed_receipts = std::move(*receipts);
    }
    // Leftover octets mean the declared counts and the payload disagree, even though the checksum
    // matched.
    if (!cursor.at_end()) return fail(Error::encoding("AuditLog snapshot payload has trailing bytes"));
    // Applies the rules the field reads do not cover, such as contiguous sequence numbers. It also
    // encodes each record again, so a record that decodes but cannot be encoded within the limits
    // is refused.
    if (auto valid = validate_snapshot(snapshot); !valid) return fail(std::move(valid.error()));
    return snapshot;
}

// Sorts the outcome into four cases that load treats differently. Missing and invalid slots let
// the other slot be used, while a fatal result stops the load. Damage to the content is invalid;
// system errors, a file changing during the read, an unsupported version or another object's
// identity are fatal.
AuditLogSlotRead read_slot(const std::string& path, ObjectType object_type, std::uint32_t instance) {
    FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return AuditLogSlotMissing{};
        return AuditLogSlotFatal{last_os_error()};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return AuditLogSlotFatal{last_os_error()};
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The reported size is checked before the buffer is allocated from it.
    if (size > max_snapshot_length) {
        return AuditLogSlotInvalid{Error::out_of_range(
            fmt::format("AuditLog snapshot length {} exceeds {}", size, max_snapshot_length))};
    }

    // One octet past the limit tells a file that grew since its size was read.
    constexpr std::size_t read_limit = max_snapshot_length + 1;
    // The spare octet lets end of file be seen without growing the buffer: for a 100-octet file
    // the first read can return 100 and the next, asking for one more, returns 0. It also keeps
    // the buffer non-empty for an empty file, so a read of 0 means end of file.
    std::vector<std::uint8_t> octets(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    while (filled < read_limit) {
        // Reached only when the file has outgrown its reported size. Doubling is capped at the
        // read limit, so a growing file cannot expand the buffer without bound.
        if (filled == octets.size()) octets.resize(std::min(read_limit, octets.size() * 2));
        const ssize_t got = ::read(fd.get(), octets.data() + filled, octets.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return AuditLogSlotFatal{last_os_error()};
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    octets.resize(filled);
    if (filled > max_snapshot_length) return AuditLogSlotInvalid{snapshot_too_long()};
    // Catches a file that shrank or grew within the limit. The octets may mix two states, so they
    // are not judged as damage.
    if (filled != size) return AuditLogSlotFatal{Error::encoding("AuditLog snapshot changed while being read")};

    if (auto intact = verify_snapshot_integrity(octets); !intact) return AuditLogSlotInvalid{std::move(intact.error())};
    // The version is read only after the checksum has matched, so an unknown value comes from an
    // intact image. Being fatal, it keeps load from falling back to the other slot's snapshot.
    const auto version = static_cast<std::uint16_t>(read_be(std::span(octets).subspan(8, 2)));
    if (version != 1 && version != 2) {
        return AuditLogSlotFatal{
            Error::encoding(fmt::format("AuditLog snapshot schema version {} is unsupported", version))};
    }
    auto identifier = ObjectIdentifier::decode(std::span(octets).subspan(10, 4));
    if (!identifier) return AuditLogSlotInvalid{std::move(identifier.error())};
    // An intact image for a different object suggests the path is shared or wrong, so it ends the
    // load instead of being passed over.
    if (identifier->object_type != object_type || identifier->instance != instance) {
        return AuditLogSlotFatal{Error::encoding("AuditLog snapshot object identity does not match")};
    }
    auto snapshot = decode_verified_snapshot(octets, object_type, instance, version);
    if (!snapshot) return AuditLogSlotInvalid{std::move(snapshot.error())};
    return std::move(*snapshot);
}

// An empty base path would yield files named only by their suffixes in the current directory, so
// it is refused. No file is touched until the first load or commit.
Result<FileAuditLogPersistence> FileAuditLogPersistence::create(std::string base_path) {
    if (base_path.empty()) return fail(Error::out_of_range("AuditLog persistence base path must not be empty"));
    return FileAuditLogPersistence(std::move(base_path));
}

FileAuditLogPersistence::FileAuditLogPersistence(std::string base_path)
    : slot_paths_{base_path + ".slot0", base_path + ".slot1"}, lock_path_(base_path + ".lock") {}

// The source is left with -1, so only one object closes the descriptor and the lock stays held
// through the move.
FileAuditLogPersistence::FileAuditLogPersistence(FileAuditLogPersistence&& other) noexcept
    : slot_paths_(std::move(other.slot_paths_)),
      lock_path_(std::move(other.lock_path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

FileAuditLogPersistence& FileAuditLogPersistence::operator=(FileAuditLogPersistence&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor gives up this object's own lock before it takes over the
        // other's paths and lock.
        if (lock_fd_ >= 0) ::close(lock_fd_);
        slot_paths_ = std::move(other.slot_paths_);
        lock_path_ = std::move(other.lock_path_);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

FileAuditLogPersistence::~FileAuditLogPersistence() {
    // Closing the descriptor releases the lock. The lock file itself stays on disk.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Safe to call repeatedly: once the lock is held it returns at once, which is how load and commit
// can each call it in any order. The directory is created first because the lock file lives beside
// the slots.
Result<void> FileAuditLogPersistence::acquire_lock() {
    if (lock_fd_ >= 0) return {};
    if (auto created = make_directories(std::filesystem::path(lock_path_).parent_path()); !created) return created;
    FileDescriptor fd(open_retrying(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(last_os_error());
    int locked = -1;
    do {
        // Does not wait for the holder but fails at once. The lock belongs to this opening of the
        // file, so a second object on the same base path is refused even within one process.
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return fail(Error::transport(std::error_code(errno, std::system_category()),
                                         fmt::format("AuditLog persistence {} is in use by another Audit Log",
                                                     lock_path_)));
        }
        return fail(last_os_error());
    }
    // Ownership passes to the object only after locking succeeds; on the failure paths above, the
    // local descriptor closes the file.
    lock_fd_ = fd.release();
    return {};
}

// Returns the snapshot with the higher generation, or an empty optional when both slots are
// missing. If no slot is usable and at least one is damaged, the damage is reported, so lost data
// is not mistaken for a new log.
Result<std::optional<AuditLogSnapshot>> FileAuditLogPersistence::load(ObjectType object_type,
                                                                      std::uint32_t instance) {
    if (auto locked = acquire_lock(); !locked) return fail(std::move(locked.error()));
    AuditLogSlotRead slots[] = {read_slot(slot_paths_[0], object_type, instance),
                                read_slot(slot_paths_[1], object_type, instance)};
    std::optional<AuditLogSnapshot> kept;
    std::optional<Error> invalid;
    for (auto& slot : slots) {
        // Returns even if the other slot held a good snapshot, because that one might be older
        // than what could not be read.
        if (auto* fatal = std::get_if<AuditLogSlotFatal>(&slot)) return fail(std::move(fatal->error));
        if (auto* damaged = std::get_if<AuditLogSlotInvalid>(&slot)) {
            invalid = std::move(damaged->error);
            continue;
        }
        auto* loaded = std::get_if<AuditLogSnapshot>(&slot);
        if (loaded == nullptr) continue;
        if (!kept || loaded->generation > kept->generation) {
            kept = std::move(*loaded);
        } else if (loaded->generation == kept->generation) {
            // Equal generations are tolerated only if the contents agree. Both are encoded anew
            // rather than compared as file octets, so a version 1 and a version 2 image of the
            // same state count as equal.
            auto kept_octets = encode_snapshot(*kept);
            if (!kept_octets) return fail(std::move(kept_octets.error()));
            auto loaded_octets = encode_snapshot(*loaded);
            if (!loaded_octets) return fail(std::move(loaded_octets.error()));
            if (*kept_octets != *loaded_octets) {
                return fail(Error::encoding("AuditLog slots contain divergent snapshots at the same generation"));
            }
        }
    }
    // A damaged slot is ignored once the other is usable. If writing generation 7 to slot 1 was
    // cut short, generation 6 in slot 0 is returned.
    if (kept) return kept;
    if (invalid) return fail(std::move(*invalid));
    return std::optional<AuditLogSnapshot>{};
}

// The caller must raise the generation by one for each commit. Generation 6 goes to slot 0 and 7
// to slot 1; going from 6 straight to 8 would overwrite the newest snapshot. Encoding comes first,
// so an invalid snapshot fails before any file is touched.
Result<void> FileAuditLogPersistence::commit(const AuditLogSnapshot& snapshot) {
    auto encoded = encode_snapshot(snapshot);
    if (!encoded) return fail(std::move(encoded.error()));
    if (auto locked = acquire_lock(); !locked) return locked;

    const std::string& path = slot_paths_[snapshot.generation & 1];
    const auto directory = std::filesystem::path(path).parent_path();
    if (auto created = make_directories(directory); !created) return created;
    // Tries to create the slot first and truncates an existing one only on EEXIST. Truncation
    // discards the slot's old image, so a failure after this point leaves a partial file that the
    // length or checksum test rejects on load.
    int opened = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (opened < 0 && errno == EEXIST) opened = open_retrying(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (opened < 0) return fail(last_os_error());
    FileDescriptor fd(opened);
    if (auto written = write_all(fd.get(), *encoded); !written) return written;
    // Success must not be reported while the data is only in the system's cache, so the contents
    // are flushed before the close, and a refusal from either is returned.
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    if (auto closed = fd.close(); !closed) return closed;
    // The slot's directory entry must reach the disk too, or a power loss
    // right after its creation can lose the whole file.
    return sync_directory(directory);
}

}  // namespace bacnet
