// ConfirmedAuditNotification (confirmed service 32) and
// UnconfirmedAuditNotification (unconfirmed service 12): one request record,
// a list of audit notifications inside context tag 0.
#pragma once

#include "bacnet/encoding/audit_notification.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bacnet {

inline constexpr std::uint8_t confirmed_audit_notification_service = 32;
inline constexpr std::uint8_t unconfirmed_audit_notification_service = 12;

/// The most notifications one request carries.
inline constexpr std::size_t max_audit_notifications = 10000;

/// Whether one request may carry `count` notifications: at least one.
constexpr bool is_audit_notification_count(std::size_t count) noexcept {
    return count >= 1 && count <= max_audit_notifications;
}

/// Opening tag 0, 1 to 10000 notifications, closing tag 0. A count outside
/// that range is `OutOfRange`; a failure appends nothing.
[[nodiscard]] Result<void> encode_audit_notification_list(std::span<const BACnetAuditNotification> notifications,
                                                          ByteBuffer& buffer);
/// The whole service data: the list and nothing after it.
Result<std::vector<BACnetAuditNotification>> decode_audit_notification_list(std::span<const std::uint8_t> data);

struct AuditNotificationRequest {
    std::vector<BACnetAuditNotification> notifications;

    [[nodiscard]] static Result<void> try_encode(const AuditNotificationRequest& request, ByteBuffer& buffer);
    static Result<AuditNotificationRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const AuditNotificationRequest&, const AuditNotificationRequest&) = default;
};

}  // namespace bacnet
