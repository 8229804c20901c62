/*
 * Encodes and decodes a list of audit notifications enclosed in context tag 0; the request type
 * only wraps these two list functions. Both directions enforce a maximum count and refuse an empty
 * list. The encoder builds the list in a scratch buffer, and the decoder delimits the whole list
 * before it reads the first notification.
 */
#include "bacnet/services/audit_notification_service.hpp"

#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <utility>

namespace bacnet {

Result<void> encode_audit_notification_list(std::span<const BACnetAuditNotification> notifications,
                                            ByteBuffer& buffer) {
    // Checked before encoding starts, so a list that is empty or too long costs no work.
    if (!is_audit_notification_count(notifications.size())) {
        return fail(Error::out_of_range(fmt::format("AuditNotification notifications count {} is outside 1..={}",
                                                    notifications.size(), max_audit_notifications)));
    }
    ByteBuffer scratch;
    encode_opening_tag(scratch, 0);
    for (const BACnetAuditNotification& notification : notifications) {
        if (auto written = encode_audit_notification(notification, scratch); !written) return written;
    }
    encode_closing_tag(scratch, 0);
    // Reached only when each notification was encoded, so a failure part way leaves the caller's
    // buffer as it was.
    buffer.append(scratch.span());
    return {};
}

Result<std::vector<BACnetAuditNotification>> decode_audit_notification_list(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto opening = reader.tag();
    if (!opening) return fail(std::move(opening.error()));
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(0))) {
        return fail(Error::decoding(0, "AuditNotification expected notifications opening tag [0]"));
    }
    const std::size_t start = reader.offset();
    auto contents = reader.enclosed(0);
    if (!contents) return fail(std::move(contents.error()));
    // Anything after the closing tag is refused here, before time is spent on the notifications
    // themselves.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    const std::size_t end = start + contents->size();
    // An opening tag followed directly by its closing tag gives contents of size 0, so start and
    // end coincide.
    if (start == end) return fail(Error::decoding(start, "AuditNotification notifications must not be empty"));

    // Notifications are read within the list, at their offsets in the service data.
    std::vector<BACnetAuditNotification> notifications;
    for (TagReader list(data.first(end), start); !list.at_end();) {
        const std::size_t pos = list.offset();
        // The maximum itself is allowed; the check fails only when a further notification follows
        // it.
        if (notifications.size() == max_audit_notifications) {
            return fail(Error::decoding(pos, "AuditNotification notifications count exceeds limit"));
        }
        auto notification = decode_audit_notification(list);
        if (!notification) return fail(std::move(notification.error()));
        // Each pass must consume at least one octet, or the loop would never reach the end of the
        // list.
        if (list.offset() <= pos) return fail(Error::decoding(pos, "AuditNotification decoder made no progress"));
        notifications.push_back(std::move(*notification));
    }
    return notifications;
}

Result<void> AuditNotificationRequest::try_encode(const AuditNotificationRequest& request, ByteBuffer& buffer) {
    return encode_audit_notification_list(request.notifications, buffer);
}

// The limits and the end-of-data check are those of the list decoder; this only wraps its result.
Result<AuditNotificationRequest> AuditNotificationRequest::decode(std::span<const std::uint8_t> data) {
    auto notifications = decode_audit_notification_list(data);
    if (!notifications) return fail(std::move(notifications.error()));
    return AuditNotificationRequest{std::move(*notifications)};
}

}  // namespace bacnet
