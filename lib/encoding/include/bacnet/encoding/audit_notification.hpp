// BACnetAuditNotification: who did what to which object and property, when,
// with which values and with which result. The decoder is canonical: it
// accepts only the octets the encoder writes for the decoded value (integers
// in their fewest octets, time stamps, recipients and property references as
// the encoder writes them), so a notification has one accepted encoding.
#pragma once

#include "bacnet/encoding/recipients.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet {

/// The fields in the order of the production, each after its context tag.
struct BACnetAuditNotification {
    /// [12]: the property and an optional array index.
    struct TargetProperty {
        PropertyIdentifier property_identifier;
        std::optional<std::uint64_t> property_array_index;
        friend bool operator==(const TargetProperty&, const TargetProperty&) noexcept = default;
    };
    /// [16]: the error the audited operation ended with.
    struct ErrorResult {
        ErrorClass error_class;
        ErrorCode error_code;
        friend bool operator==(const ErrorResult&, const ErrorResult&) noexcept = default;
    };

    std::optional<BACnetTimeStamp> source_timestamp;  // [0]
    std::optional<BACnetTimeStamp> target_timestamp;  // [1]
    BACnetRecipient source_device;                    // [2]
    std::optional<ObjectIdentifier> source_object;    // [3]
    /// [4]: 0 to 15 and 32 to 63; 16 to 31 are reserved, higher values have no
    /// AuditOperationFlags bit.
    AuditOperation operation;
    std::optional<std::string> source_comment;      // [5]
    std::optional<std::string> target_comment;      // [6]
    std::optional<std::uint8_t> invoke_id;          // [7]
    std::optional<std::uint16_t> source_user_id;    // [8]
    std::optional<std::uint8_t> source_user_role;   // [9]
    BACnetRecipient target_device;                  // [10]
    std::optional<ObjectIdentifier> target_object;  // [11]
    std::optional<TargetProperty> target_property;  // [12]
    /// [13]: 1 to 16.
    std::optional<std::uint8_t> target_priority;
    /// [14] and [15]: one or more encoded application values, verbatim.
    std::optional<std::vector<std::uint8_t>> target_value;
    std::optional<std::vector<std::uint8_t>> current_value;
    std::optional<ErrorResult> result;  // [16]

    friend bool operator==(const BACnetAuditNotification&, const BACnetAuditNotification&) = default;
};

/// Whether `operation` may stand in a notification: 0 to 15 or 32 to 63.
constexpr bool is_auditable_operation(AuditOperation operation) noexcept {
    return operation.value <= 15 || (operation.value >= 32 && operation.value <= 63);
}

/// Checks the operation, the priority and the raw values, then appends the
/// whole encoding, or nothing on failure.
[[nodiscard]] Result<void> encode_audit_notification(const BACnetAuditNotification& notification,
                                                     ByteBuffer& buffer);

/// One notification at the reader; what follows it is the caller's.
Result<BACnetAuditNotification> decode_audit_notification(TagReader& reader);

// Field readers of the audit codecs (notifications, log records and their
// query results). `name` is the field's name with its production's prefix
// where the messages carry one.
namespace audit_fields {

/// Whether a primitive, or an opening, context tag `tag` stands at the
/// reader; false at the end of the data or where no tag decodes.
bool next_is_context(const TagReader& reader, std::uint8_t tag);
bool next_is_opening(const TagReader& reader, std::uint8_t tag);

/// The contents of primitive context tag `tag` at the reader: "{name}
/// expected context tag [{tag}]" at the tag, `BufferTooShort` past the end.
Result<std::span<const std::uint8_t>> decode_context(TagReader& reader, std::uint8_t tag, std::string_view name);

/// The contents between opening tag `tag` at the reader and its closing tag:
/// "{name} expected opening tag [{tag}]" at the opening tag.
Result<std::span<const std::uint8_t>> decode_constructed_body(TagReader& reader, std::uint8_t tag,
                                                              std::string_view name);

/// An Unsigned of one to eight octets in its fewest octets: "{field} must use
/// the shortest Unsigned/Enumerated encoding" at `tag_offset` when two or
/// more octets begin with 0x00. Empty contents are the caller's to refuse.
Result<std::uint64_t> decode_shortest_unsigned(std::span<const std::uint8_t> contents, std::size_t tag_offset,
                                               std::string_view field);

}  // namespace audit_fields

}  // namespace bacnet
