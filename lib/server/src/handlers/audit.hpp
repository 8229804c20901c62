// The audit services of the hosted device: ConfirmedAuditNotification and
// UnconfirmedAuditNotification store what other devices report into the
// Audit Log the configuration names, once the host's authorization callback
// accepted them; AuditLogQuery reads any Audit Log.
//
// A confirmed notification is stored with a receipt: a key made of where
// the request came from, its header and its octets. A retransmission of a
// request already stored (after a restart, say) finds its receipt in the
// Audit Log and is acknowledged without being stored again.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/audit_notification.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/objects/audit_log_persistence.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bacnet {

namespace audit_notification {

/// The longest notification request served.
inline constexpr std::size_t max_payload_length = 65536;
/// The most notifications one request may carry.
inline constexpr std::size_t max_notifications = 256;

/// More than 65536 octets is `OutOfRange` "{service} payload exceeds 65536 bytes".
[[nodiscard]] Result<void> validate_payload_size(std::string_view service, std::span<const std::uint8_t> octets);
/// The notifications of the request, at most 256.
Result<std::vector<BACnetAuditNotification>> decode_request(std::string_view service,
                                                            std::span<const std::uint8_t> octets);
/// Milliseconds since the Unix epoch of `now`.
Result<std::uint64_t> unix_millis(std::chrono::system_clock::time_point now);
Result<std::uint64_t> current_unix_millis();

}  // namespace audit_notification

namespace durable_receipt {

/// The receipt of one ConfirmedAuditNotification, stamped `now_ms`: the
/// requester (its routed source when it has a usable one, else the
/// datalink MAC), the Confirmed-Request header and the service data.
Result<CompletedAuditReceipt> completed_receipt(std::span<const std::uint8_t> source_mac,
                                                const std::optional<NpduAddress>& routed_source,
                                                const ConfirmedRequest& request, std::uint64_t now_ms);

}  // namespace durable_receipt

/// The Device object's APDU_TIMEOUT in milliseconds; (DEVICE,
/// OPERATIONAL_PROBLEM) unless exactly one Device holds an Unsigned from 1
/// to 4294967295.
Result<std::uint32_t> configured_apdu_timeout(const ObjectDatabase& database);

/// Stores an unconfirmed batch into the Audit Log `audit_log`.
Result<void> handle_audit_notification(ObjectDatabase& database, ObjectIdentifier audit_log,
                                       std::span<const BACnetAuditNotification> notifications);
/// Whether the Audit Log already stored a confirmed batch under `key`.
Result<bool> has_completed_confirmed_audit_receipt(ObjectDatabase& database, ObjectIdentifier audit_log,
                                                   std::span<const std::uint8_t> key, std::uint64_t now_ms);
/// Stores a confirmed batch with its receipt; true when a copy with the
/// same receipt was stored first and nothing was stored now.
Result<bool> handle_confirmed_audit_notification_with_receipt(ObjectDatabase& database, ObjectIdentifier audit_log,
                                                              std::span<const BACnetAuditNotification> notifications,
                                                              CompletedAuditReceipt receipt);
/// Answers an AuditLogQuery: the acknowledgement is appended to `ack`.
Result<void> handle_audit_log_query(const ObjectDatabase& database, std::span<const std::uint8_t> data,
                                    ByteBuffer& ack);

}  // namespace bacnet
