// The host's say on requests that act on the building or on its records:
// LifeSafetyOperation and the received audit notifications. A callback
// decides; without one, or when it fails, the request is refused.
#pragma once

#include "bacnet/encoding/audit_notification.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace bacnet {

/// Who asks for a LifeSafetyOperation, and what.
struct LifeSafetyOperationAuthorizationContext {
    SmallOctets source_mac;
    std::optional<NpduAddress> routed_source;
    std::uint8_t invoke_id = 0;
    std::string requesting_source;
    std::optional<ObjectIdentifier> object_identifier;
    std::uint32_t requesting_process_identifier = 0;
    LifeSafetyOperation operation{0};
};

/// A ConfirmedAuditNotification about to be stored in `audit_log`.
struct AuditNotificationAuthorizationContext {
    SmallOctets source_mac;
    std::optional<NpduAddress> routed_source;
    std::uint8_t invoke_id = 0;
    ObjectIdentifier audit_log;
    std::span<const BACnetAuditNotification> notifications;
};

/// An UnconfirmedAuditNotification about to be stored in `audit_log`.
struct UnconfirmedAuditNotificationAuthorizationContext {
    SmallOctets source_mac;
    std::optional<NpduAddress> routed_source;
    ObjectIdentifier audit_log;
    std::span<const BACnetAuditNotification> notifications;
};

/// Called from any thread of the run time, possibly several at once.
template <typename Context>
using Authorization = std::function<bool(const Context&)>;

/// The callback's answer; absent, or ending with an exception, is no.
template <typename Context>
bool fail_closed_authorize(const Authorization<Context>& callback, const Context& context) noexcept {
    if (!callback) return false;
    try {
        return callback(context);
    } catch (...) {
        return false;
    }
}

}  // namespace bacnet
