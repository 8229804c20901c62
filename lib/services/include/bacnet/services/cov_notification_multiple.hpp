// ConfirmedCOVNotificationMultiple (confirmed service 31) and
// UnconfirmedCOVNotificationMultiple (unconfirmed service 11): one record
// for both. Only ever encoded: we do not accept these services.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// [0] property, [1] optional array index, [2] one encoded value verbatim,
/// [3] optional time of change (four Time octets).
struct COVNotificationValue {
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    std::vector<std::uint8_t> value;
    std::optional<Time> time_of_change;

    friend bool operator==(const COVNotificationValue&, const COVNotificationValue&) = default;
};

/// [0] the object, [1] its values.
struct COVNotificationItem {
    ObjectIdentifier monitored_object_identifier;
    std::vector<COVNotificationValue> values;

    friend bool operator==(const COVNotificationItem&, const COVNotificationItem&) = default;
};

/// A date and time stamp of the notification.
struct COVNotificationTimestamp {
    Date date;
    Time time;

    friend constexpr bool operator==(const COVNotificationTimestamp&, const COVNotificationTimestamp&) noexcept =
        default;
};

/// [0] process, [1] initiating device, [2] time remaining (seconds), [3]
/// optional timestamp, [4] the items.
struct COVNotificationMultipleRequest {
    std::uint32_t subscriber_process_identifier = 0;
    ObjectIdentifier initiating_device_identifier;
    std::uint32_t time_remaining = 0;
    std::optional<COVNotificationTimestamp> timestamp;
    std::vector<COVNotificationItem> notifications;

    /// Checks every field first (non-empty lists, at most 10000 values in
    /// all, no ALL/REQUIRED/OPTIONAL, balanced value octets, actual dates and
    /// times, a timestamp exactly when some value has a time of change, the
    /// object identifiers); on an `Encoding` error nothing is appended.
    [[nodiscard]] static Result<void> encode(const COVNotificationMultipleRequest& request, ByteBuffer& buffer);

    friend bool operator==(const COVNotificationMultipleRequest&, const COVNotificationMultipleRequest&) = default;
};

/// A specific date and time: no unspecified or special octet, a day that
/// exists in its month (the day of week is not compared with the date).
[[nodiscard]] Result<void> validate_actual_date_time(const Date& date, const Time& time);

/// Non-empty octets whose tags balance, with no closing tag 2 of an
/// enclosing element among them.
[[nodiscard]] Result<void> validate_raw_property_value(std::span<const std::uint8_t> octets);

}  // namespace bacnet
