// AuditLogQuery (confirmed service 33): the records of an Audit Log chosen
// by target or by source, and the acknowledgement that carries them. The
// request's Unsigned fields must be in their fewest octets.
#pragma once

#include "bacnet/encoding/audit_log_record.hpp"
#include "bacnet/encoding/flag_bit_strings.hpp"
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// The most records one acknowledgement carries.
inline constexpr std::size_t max_audit_log_query_records = 10000;

/// A BACnetAddress: network number and MAC, written inside [1] as an
/// application Unsigned and an application OCTET STRING.
using BACnetAddress = BACnetRecipient::Address;

/// [0]: the records whose target matches.
struct AuditLogQueryByTarget {
    ObjectIdentifier target_device_identifier;                 // [0]
    std::optional<BACnetAddress> target_device_address;        // [1]
    std::optional<ObjectIdentifier> target_object_identifier;  // [2]
    std::optional<std::uint32_t> target_property_identifier;   // [3] Enumerated
    std::optional<std::uint64_t> target_array_index;           // [4]
    /// [5]: 1 to 16.
    std::optional<std::uint8_t> target_priority;
    std::optional<AuditOperationFlags> operations;  // [6]
    bool successful_actions_only = false;           // [7]

    friend bool operator==(const AuditLogQueryByTarget&, const AuditLogQueryByTarget&) = default;
};

/// [1]: the records whose source matches.
struct AuditLogQueryBySource {
    ObjectIdentifier source_device_identifier;                 // [0]
    std::optional<BACnetAddress> source_device_address;        // [1]
    std::optional<ObjectIdentifier> source_object_identifier;  // [2]
    std::optional<AuditOperationFlags> operations;             // [3]
    bool successful_actions_only = false;                      // [4]

    friend bool operator==(const AuditLogQueryBySource&, const AuditLogQueryBySource&) = default;
};

/// The query by target [0] or by source [1].
struct BACnetAuditLogQueryParameters {
    using ByTarget = AuditLogQueryByTarget;
    using BySource = AuditLogQueryBySource;

    std::variant<ByTarget, BySource> choice;

    friend bool operator==(const BACnetAuditLogQueryParameters&, const BACnetAuditLogQueryParameters&) = default;
};

/// [0] the Audit Log, [1] the query, [2] optional first sequence number,
/// [3] how many records to return.
struct AuditLogQueryRequest {
    ObjectIdentifier audit_log;
    BACnetAuditLogQueryParameters query_parameters;
    std::optional<std::uint32_t> start_at_sequence_number;
    std::uint16_t requested_count = 0;

    /// Refuses a target priority outside 1 to 16 (`Encoding`) and bad object
    /// identifiers; a failure appends nothing.
    [[nodiscard]] static Result<void> try_encode(const AuditLogQueryRequest& request, ByteBuffer& buffer);
    /// The whole service data.
    static Result<AuditLogQueryRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const AuditLogQueryRequest&, const AuditLogQueryRequest&) = default;
};

/// [0] the Audit Log, [1] up to 10000 records, [2] whether the log holds no
/// more matching records.
struct AuditLogQueryAck {
    ObjectIdentifier audit_log;
    std::vector<BACnetAuditLogRecordResult> records;
    bool no_more_items = false;

    /// More than 10000 records is `OutOfRange`; a failure appends nothing.
    [[nodiscard]] static Result<void> try_encode(const AuditLogQueryAck& ack, ByteBuffer& buffer);
    /// The whole service data.
    static Result<AuditLogQueryAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const AuditLogQueryAck&, const AuditLogQueryAck&) = default;
};

}  // namespace bacnet
